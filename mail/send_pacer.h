#pragma once

#include "mail/send_limits.h"
#include "mail/send_schedule.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <deque>
#include <functional>
#include <map>

namespace tarvolin {

// The clocks a pacer reads: a monotonic one for every wait and window, and
// the wall clock in local time for the calendar day alone. Tests give one
// of their own, so that hours of pacing take milliseconds.
class PaceClock {
public:
    virtual ~PaceClock() = default;
    // Milliseconds from some fixed point; never goes back.
    virtual qint64 steadyMs() const = 0;
    // The wall clock, in local time; may jump either way.
    virtual QDateTime localNow() const = 0;
};

// The machine's clocks.
class SystemPaceClock final : public PaceClock {
public:
    qint64 steadyMs() const override;
    QDateTime localNow() const override;
    static const SystemPaceClock& instance();
};

// What one account has sent on one calendar day.
struct DayCount {
    QDate day;
    qint64 messages = 0;
    qint64 recipients = 0;
    bool operator==(const DayCount&) const = default;
};

// What the send does before its next transaction.
struct PaceDecision {
    enum class Kind {
        Go,          // now, with at most maxRecipients recipients (0: no bound)
        Wait,        // not before waitMs from now (a window or the gap)
        Reconnect,   // the connection has carried what it may: a new one first
        PauseForDay, // the day's cap is reached, or the schedule allows no
                     // send now: not before resumeAt
    };
    Kind kind = Kind::Go;
    int maxRecipients = 0;
    qint64 waitMs = 0;
    // Wait and PauseForDay: the wall time the send goes on, for the user.
    QDateTime resumeAt;
    // Wait, Reconnect, PauseForDay: which limit, in words for the user
    // ("已达到每分钟 20 封邮件的限制").
    QString reason;
};

// Paces one account's sends by its limits (SendLimits): before each
// transaction it decides whether the transaction may go now (and with how
// many recipients), must wait, needs a new connection, or must wait for the
// next day. The minute and hour windows slide over what the server
// accepted, timed by the monotonic clock, so that a wall clock that jumps
// changes none of them; the day is the calendar day of the local wall clock
// and only ever moves on (a clock set back does not give the day's count
// again). A transaction counts from the moment it begins until its end, and
// then at the time of its end for what the server accepted, so that no
// window is ever over its cap, whatever the transaction's length.
class SendPacer {
public:
    using Random = std::function<qint64(qint64 low, qint64 high)>; // in [low, high]

    explicit SendPacer(const PaceClock& clock = SystemPaceClock::instance(), Random random = {});

    // Take effect at the next decision; what was sent stays counted.
    void setLimits(const SendLimits& limits);
    const SendLimits& limits() const { return m_limits; }
    // When the send may go (SendSchedule), also during a send: outside it
    // every decision is PauseForDay until the next allowed moment, and a
    // wait that would end outside it is one too. A send under way thus stops
    // at the end of the allowed span, after the transaction under way. A
    // schedule with a problem() holds nothing back: the front ends refuse
    // it before the send.
    void setSchedule(const SendSchedule& schedule);
    const SendSchedule& schedule() const { return m_schedule; }
    // Whether any limit or schedule is set: without one every decision is
    // Go, and the send need not ask.
    bool active() const { return m_active; }
    // The moment the pause at the day's cap of `day` ends: the first moment
    // the schedule allows from the start of the next day on.
    QDateTime nextDayResume(const QDate& day) const;

    // A send begins: what it sends from now on is its own, beside what the
    // database holds of the account's day.
    void beginSend();
    // What the account had sent on its day before this send (read from the
    // database at the start of a send, or a little later while it goes):
    // today's count is that and what this send has sent since it began. A
    // count of another day than today is not today's and counts nothing.
    void setSentToday(const DayCount& count);
    // What the account has sent on the current day, this send's
    // transactions under way included.
    DayCount sentToday();

    // Several connections of one send may share the pacer, each with a
    // number of its own: the windows, the gap and the day hold for all of
    // them together, the share of a connection (messagesPerConnection,
    // recipientsPerConnection) for each. One connection alone is 0.
    PaceDecision next(int connection = 0);
    // A transaction of this many recipients begins (after Go).
    void begin(int recipients, int connection = 0);
    // The oldest transaction under way on the connection has ended: the
    // server accepted the message for this many recipients (0: no message
    // went).
    void end(int acceptedRecipients, int connection = 0);
    // The transactions under way end unanswered: each is counted as taken,
    // which is what a server that got the message would have counted.
    void endAllTaken();
    // A new connection is open: its counts start at zero.
    void connectionOpened(int connection = 0);
    // Told of each message the server accepted, with the day it counts on
    // (for the day's counts kept in the database).
    using Accepted = std::function<void(const QDate& day, qint64 recipients)>;
    void setOnAccepted(Accepted accepted) { m_onAccepted = std::move(accepted); }

    // When the last of `recipients` recipients would go at this pace and
    // schedule, starting now with sentToday already sent on its day: each
    // transaction taken to last no time, the random gap taken at the middle
    // of its range (see send_plan.h for several accounts).
    static QDateTime plannedFinish(qint64 recipients, const SendLimits& limits,
                                   const QDateTime& now, const DayCount& sentToday,
                                   const SendSchedule& schedule = {});

private:
    struct Sent {
        qint64 atMs = 0;
        qint64 recipients = 0;
    };
    struct InFlight {
        qint64 recipients = 0;
        QDate day;
        int connection = 0;
    };
    // What one connection has carried since it was opened.
    struct ConnectionShare {
        int messages = 0;
        qint64 recipients = 0;
    };
    // The current day, moved on to the wall clock's when that is later.
    QDate today();
    void trim(qint64 now);
    // The wait until a window of windowMs with this cap has room for one
    // more message (and one more recipient); 0 when it has.
    qint64 windowWait(const RateCap& cap, qint64 windowMs, qint64 now, qint64* room) const;
    QDateTime wallAfter(qint64 waitMs) const;
    // The wall clock as the schedule reads it: in the local zone's rules
    // where the clock tells a fixed offset (the machine's does), so that
    // the hours of the days after a change of summer time are right.
    QDateTime scheduleNow() const;
    // The pause for a moment the schedule does not allow.
    PaceDecision outsideSchedule(const QDateTime& now) const;

    const PaceClock& m_clock;
    Random m_random;
    Accepted m_onAccepted;
    SendLimits m_limits;
    SendSchedule m_schedule;
    bool m_scheduled = false; // a schedule without a problem is set
    // The allowed span the last decision found the wall clock in, so that
    // the decisions within it ask the schedule nothing (a plan over months
    // makes millions of them); the end invalid for none.
    bool m_spanKnown = false;
    QDateTime m_spanFrom;
    QDateTime m_spanUntil;
    bool m_active = false;
    std::deque<Sent> m_sent; // accepted, oldest first, within the last hour
    std::deque<InFlight> m_inFlight;
    qint64 m_flightRecipients = 0;
    DayCount m_day;
    DayCount m_thisSend; // accepted since beginSend(), on m_day's day
    std::map<int, ConnectionShare> m_connections;
    // The gap: not before this steady time (0: no gap due).
    qint64 m_gapUntil = 0;
};

} // namespace tarvolin
