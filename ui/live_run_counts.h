#pragma once

#include "addressbook/send_runs.h"
#include "mail/send_events.h"

#include <QString>

#include <array>
#include <vector>

namespace tarvolin::ui {

// The counts per state of a run while one of its sends goes on, kept from
// the send's own events (the database is not read for them): the counts
// the run had before, with the recipients of the send as 待发, each moved
// to the state its replies put it in, as the run's log writes it.
class LiveRunCounts {
public:
    using Counts = std::array<qint64, kRecipientStateCount>;

    // A send of `recipients` recipients of the run, whose other recipients
    // stand as `others` (the run's counts without those of the send).
    void start(qint64 run, const Counts& others, int recipients);
    void clear();
    void add(SendEvents events);

    qint64 run() const { return m_run; }
    bool isActive() const { return m_run != 0; }
    qint64 count(RecipientState state) const { return m_counts[std::size_t(state)]; }
    // "发送任务 3：已接受 8，暂时失败 1，永久失败 1，未确认 0，待发 10".
    QString text() const;

private:
    void move(int index, RecipientState state);

    qint64 m_run = 0;
    Counts m_counts{};
    std::vector<quint8> m_states; // of each recipient of the send
};

} // namespace tarvolin::ui
