#pragma once

#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/bounce_reader.h"
#include "mail/smtp_client.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <future>
#include <optional>
#include <vector>

namespace tarvolin {

// The readers of a send's suppression check, at most: while the send goes,
// more of them slow it down (they hold the file's locks the run's writer
// waits for, and take the send's processors) more than they speed it up.
inline constexpr int kMostCheckParts = 2;

// The checks of a send that goes on while they are read: a thread of their
// own reads the key and whether there is a list at all first (head()),
// then clears the recipients in order, a range at a time (the first ones
// small, so that the send begins soon, doubling up to
// kRecipientsPerGateRange), on up to kMostCheckParts connections of its
// own, each range joined in the order of its keys. What is cleared is told on the thread
// the gate was made on (advanced()): the recipients [0, cleared()) are
// checked, and isSuppressed() says which of them are on the list. A send
// takes only cleared recipients (SendJob::gate) and waits for the others.
// The thread is waited for when the gate goes.
class SendCheckGate final : public RecipientGate {
    Q_OBJECT
public:
    inline static constexpr qsizetype kRecipientsPerGateRange = 20'000;

    // rangeSize: the recipients of one join (a test's smaller ranges).
    SendCheckGate(DatabaseLocation location, QList<Recipient> recipients,
                  qsizetype rangeSize = kRecipientsPerGateRange);
    ~SendCheckGate() override;

    bool isFor(const DatabaseLocation& location, const QList<Recipient>& recipients) const;
    // Waits for the key of the run's marks and whether there is a list at
    // all (one connection); once. Without a list nothing more is read.
    struct Head {
        QByteArray markKey;
        bool listed = false;
    };
    Result<Head> head();

    qsizetype size() const { return m_recipients.size(); }
    // The recipients before this one are checked.
    qsizetype cleared() const { return m_cleared; }
    bool isCleared(qsizetype index) const override { return index < m_cleared; }
    bool isSuppressed(qsizetype index) const override
    {
        return index < qsizetype(m_suppressed.size()) && m_suppressed[std::size_t(index)];
    }
    bool isDone() const { return m_cleared >= m_recipients.size() || m_failure.has_value(); }
    // The reading failed: the text of the send's failure.
    const std::optional<QString>& failure() const override { return m_failure; }
    qint64 suppressedCount() const { return m_suppressedCount; }
    // Those of the cleared recipients that are on the list, ascending.
    std::vector<qsizetype> suppressedSoFar() const;

private:
    void read();
    void rangeRead(qsizetype range, std::vector<qsizetype> found);
    void failed(const QString& text);

    DatabaseLocation m_location;
    QList<Recipient> m_recipients;
    qsizetype m_rangeSize = kRecipientsPerGateRange;
    // Where each range begins, and the end of the list last.
    std::vector<qsizetype> m_starts;
    std::promise<Result<Head>> m_headPromise;
    std::future<Result<Head>> m_head;
    std::future<void> m_thread;
    std::atomic<bool> m_cancelled{false};
    // The gate's thread's: ranges read out of order wait for those before.
    std::vector<std::optional<std::vector<qsizetype>>> m_ranges;
    qsizetype m_nextRange = 0;
    qsizetype m_cleared = 0;
    std::vector<bool> m_suppressed;
    qint64 m_suppressedCount = 0;
    std::optional<QString> m_failure;
};

namespace sendcheckstext {
// Why a recipient on the suppression list is not sent to, as its run keeps it.
inline const QString kSuppressed = QStringLiteral("在屏蔽名单中, 不发送");
QString notRead(const QString& detail);
// The check failed while the send went: it stops.
QString stopped(const QString& detail);
} // namespace sendcheckstext

} // namespace tarvolin
