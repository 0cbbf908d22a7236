/*
 * Decides when one account's next transaction may go and keeps the counts the decision rests on. A
 * caller asks next(), reports begin() after a Go and end() once the outcome is known; after a
 * Reconnect it calls connectionOpened(), or the same answer comes again. Transactions under way
 * already count against the caps; end() moves what was accepted into the windows, the day and the
 * connection's share, then draws the next gap. Windows and gaps run on the steady clock, days and
 * the schedule on the wall clock.
 */
#include "mail/send_pacer.h"

#include "mail/send_plan.h"
#include "mail/smtp_options.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>

namespace tarvolin {

namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 3'600'000;

QString capText(qint64 count, const QString& span, bool recipients)
{
    return QStringLiteral("已达到%1 %2 %3的限制")
        .arg(span)
        .arg(count)
        .arg(recipients ? QStringLiteral("个收件人") : QStringLiteral("封邮件"));
}

} // namespace

qint64 SystemPaceClock::steadyMs() const
{
    static QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started.elapsed();
}

QDateTime SystemPaceClock::localNow() const
{
    // The local zone's offset is looked up at most once a second: each
    // lookup reads the status of the zone file, and the pacer asks for the
    // day at every transaction. A change of zone or of summer time is seen
    // within that second.
    thread_local bool checked = false;
    // Kept for each thread, so no lock is needed.
    thread_local qint64 checkedAtMs = 0;
    thread_local int offsetSeconds = 0;
    const qint64 steady = steadyMs();
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    if (!checked || steady - checkedAtMs >= 1000) {
        checked = true;
        offsetSeconds = utc.toLocalTime().offsetFromUtc();
        checkedAtMs = steady;
    }
    // The result carries a fixed offset and no zone rules, which is why scheduleNow() turns it
    // back into local time.
    return utc.toOffsetFromUtc(offsetSeconds);
}

const SystemPaceClock& SystemPaceClock::instance()
{
    static const SystemPaceClock clock;
    return clock;
}

SendPacer::SendPacer(const PaceClock& clock, Random random)
    : m_clock(clock)
    , m_random(std::move(random))
{
    if (!m_random)
        m_random = [](qint64 low, qint64 high) {
            // bounded() leaves out its upper end, so 1 is added to make high reachable: 2000 and
            // 5000 give 2000 + bounded(3001), at most 5000. high must not be below low, or the
            // difference wraps to a huge unsigned number.
            return low + qint64(QRandomGenerator::global()->bounded(quint64(high - low) + 1));
        };
}

void SendPacer::setLimits(const SendLimits& limits)
{
    m_limits = limits;
    m_active = limits.any() || m_scheduled;
}

void SendPacer::setSchedule(const SendSchedule& schedule)
{
    m_schedule = schedule;
    m_scheduled = schedule.any() && !schedule.problem();
    // The remembered span came from the old schedule; kept, it would let next() skip asking the
    // new one.
    m_spanKnown = false;
    m_active = m_limits.any() || m_scheduled;
}

QDateTime SendPacer::scheduleNow() const
{
    const QDateTime now = m_clock.localNow();
    return now.timeSpec() == Qt::OffsetFromUTC ? now.toLocalTime() : now;
}

QDateTime SendPacer::nextDayResume(const QDate& day) const
{
    if (!m_scheduled)
        return QDateTime(day.addDays(1), QTime(0, 0));
    // Midnight in the clock's zone; one o'clock where summer time skips it.
    QDateTime start = scheduleNow();
    start.setDate(day.addDays(1));
    for (int hour = 0; hour < 3; ++hour) {
        start.setTime(QTime(hour, 0));
        if (start.isValid())
            break;
    }
    return m_schedule.nextAllowed(start);
}

// The moment given need not be the present: next() also passes the end of the allowed span, for a
// wait that runs past it.
PaceDecision SendPacer::outsideSchedule(const QDateTime& now) const
{
    PaceDecision decision;
    decision.kind = PaceDecision::Kind::PauseForDay;
    decision.resumeAt = m_schedule.nextAllowed(now);
    if (m_schedule.startAt.isValid() && now < m_schedule.startAt)
        decision.reason = QStringLiteral("未到设定的开始时间");
    else
        decision.reason = QStringLiteral("不在允许的发送时间内（%1）").arg(m_schedule.hoursText());
    return decision;
}

QDate SendPacer::today()
{
    const QDate wall = m_clock.localNow().date();
    // Both counts start anew together, on the first call and when the wall clock reaches a later
    // date. Transactions under way are left alone, since each carries the day it began on.
    if (!m_day.day.isValid() || wall > m_day.day) {
        m_day = {wall, 0, 0};
        m_thisSend = {wall, 0, 0};
    }
    return m_day.day;
}

void SendPacer::beginSend()
{
    m_thisSend = {today(), 0, 0};
}

void SendPacer::setSentToday(const DayCount& count)
{
    // today() comes first, as it may empty m_thisSend on a new day. The counts are replaced, not
    // added to: 40 messages in the database and 3 accepted since beginSend() give 43, and setting
    // the same 40 again still gives 43.
    const QDate day = today();
    if (count.day == day) {
        // The database's count holds nothing of this send (its counts are
        // written after the read), and all of the sends before it.
        m_day.messages = count.messages + m_thisSend.messages;
        m_day.recipients = count.recipients + m_thisSend.recipients;
    }
}

DayCount SendPacer::sentToday()
{
    const QDate day = today();
    DayCount count = m_day;
    for (const InFlight& flight : m_inFlight) {
        if (flight.day == day) {
            ++count.messages;
            count.recipients += flight.recipients;
        }
    }
    return count;
}

void SendPacer::trim(qint64 now)
{
    // An hour is the longest window, so older entries matter to none. One exactly an hour old has
    // left, as in windowWait().
    while (!m_sent.empty() && m_sent.front().atMs <= now - kHourMs)
        m_sent.pop_front();
}

qint64 SendPacer::windowWait(const RateCap& cap, qint64 windowMs, qint64 now, qint64* room) const
{
    if (!cap.any())
        return 0;
    // What the window holds now: the accepted in it and those under way.
    auto first = std::partition_point(m_sent.begin(), m_sent.end(), [&](const Sent& sent) {
        // The search needs m_sent ordered by time, which end() keeps by appending readings of a
        // clock that never goes back.
        return sent.atMs <= now - windowMs;
    });
    qint64 messages = qint64(m_inFlight.size()) + qint64(m_sent.end() - first);
    qint64 recipients = m_flightRecipients;
    for (auto it = first; it != m_sent.end(); ++it)
        recipients += it->recipients;
    // The oldest leave first: wait until enough have left for one more
    // message with one more recipient.
    qint64 wait = 0;
    // With a cap of 20 messages a minute, 20 in the window, the oldest from 10,000 and now at
    // 30,000, one has to leave: 19 remain and the wait is 10,000 + 60,000 - 30,000 = 40,000 ms.
    // With room from the start the wait stays 0.
    for (auto it = first; it != m_sent.end(); ++it) {
        const bool messagesFull = cap.messages > 0 && messages >= cap.messages;
        const bool recipientsFull = cap.recipients > 0 && recipients >= cap.recipients;
        if (!messagesFull && !recipientsFull)
            break;
        --messages;
        recipients -= it->recipients;
        wait = it->atMs + windowMs - now;
    }
    if ((cap.messages > 0 && messages >= cap.messages) ||
        (cap.recipients > 0 && recipients >= cap.recipients))
        return windowMs; // those under way fill it: asked again after they end
    // Only a window that is open now narrows the room: 70 of 100 recipients used leave 30. The
    // full case has returned already, so the difference is at least 1.
    if (wait == 0 && cap.recipients > 0)
        *room = std::min(*room, cap.recipients - recipients);
    return wait;
}

QDateTime SendPacer::wallAfter(qint64 waitMs) const
{
    return m_clock.localNow().addMSecs(waitMs);
}

PaceDecision SendPacer::next(int connection)
{
    PaceDecision decision;
    if (!m_active)
        return decision;
    // The schedule first: outside it nothing goes, whatever the limits.
    QDateTime wall;
    if (m_scheduled) {
        wall = scheduleNow();
        // The lower bound matters when the wall clock is set back: a moment before the one that
        // was checked is asked of the schedule again. An invalid end means the span stays open.
        const bool inSpan =
            m_spanKnown && wall >= m_spanFrom && (!m_spanUntil.isValid() || wall < m_spanUntil);
        if (!inSpan) {
            if (!m_schedule.allows(wall))
                return outsideSchedule(wall);
            m_spanKnown = true;
            m_spanFrom = wall;
            m_spanUntil = m_schedule.allowedUntil(wall);
        }
    }
    const qint64 now = m_clock.steadyMs();
    trim(now);
    constexpr qint64 kUnbounded = std::numeric_limits<qint64>::max();
    qint64 room = kUnbounded;

    // The day's cap: until the next day.
    const DayCount day = sentToday();
    const RateCap& perDay = m_limits.perDay;
    const bool dayFull = (perDay.messages > 0 && day.messages >= perDay.messages) ||
                         (perDay.recipients > 0 && day.recipients >= perDay.recipients);
    // Those under way are in the count, so the day can be full before the last of them has ended.
    if (dayFull) {
        decision.kind = PaceDecision::Kind::PauseForDay;
        decision.resumeAt = nextDayResume(day.day);
        decision.reason = perDay.messages > 0 && day.messages >= perDay.messages
                              ? capText(perDay.messages, QStringLiteral("每天"), false)
                              : capText(perDay.recipients, QStringLiteral("每天"), true);
        return decision;
    }
    if (perDay.recipients > 0)
        room = std::min(room, perDay.recipients - day.recipients);

    // The connection's share.
    const ConnectionShare share = m_connections[connection];
    int connectionMessages = share.messages;
    qint64 connectionRecipients = share.recipients;
    for (const InFlight& flight : m_inFlight) {
        if (flight.connection == connection) {
            ++connectionMessages;
            connectionRecipients += flight.recipients;
        }
    }
    const bool messagesDone =
        m_limits.messagesPerConnection > 0 && connectionMessages >= m_limits.messagesPerConnection;
    const bool recipientsDone = m_limits.recipientsPerConnection > 0 &&
                                connectionRecipients >= m_limits.recipientsPerConnection;
    if (messagesDone || recipientsDone) {
        decision.kind = PaceDecision::Kind::Reconnect;
        decision.reason =
            messagesDone
                ? capText(m_limits.messagesPerConnection, QStringLiteral("每个连接"), false)
                : capText(m_limits.recipientsPerConnection, QStringLiteral("每个连接"), true);
        return decision;
    }
    if (m_limits.recipientsPerConnection > 0)
        room = std::min(room, m_limits.recipientsPerConnection - connectionRecipients);

    // The gap and the windows: the longest of their waits. The gap runs
    // from the end of the transaction before: none begins while one is
    // under way.
    qint64 wait = 0;
    if (m_limits.gapMaxMs > 0 && !m_inFlight.empty()) {
        // Neither the end of that transaction nor the gap end() will draw is known yet, so the
        // longest gap is given.
        wait = m_limits.gapMaxMs;
        decision.reason = QStringLiteral("按设定的间隔");
    } else if (m_gapUntil > now) {
        wait = m_gapUntil - now;
        decision.reason = QStringLiteral("按设定的间隔");
    }
    const struct {
        const RateCap& cap;
        qint64 spanMs;
        QString span;
    } windows[] = {{m_limits.perMinute, kMinuteMs, QStringLiteral("每分钟")},
                   {m_limits.perHour, kHourMs, QStringLiteral("每小时")}};
    for (const auto& window : windows) {
        // The call may also lower room. Waits are not added up: a gap of 5,000 and a minute window
        // of 40,000 give 40,000, with the window's reason.
        const qint64 windowMs = windowWait(window.cap, window.spanMs, now, &room);
        if (windowMs > wait) {
            wait = windowMs;
            decision.reason = window.cap.messages > 0
                                  ? capText(window.cap.messages, window.span, false)
                                  : capText(window.cap.recipients, window.span, true);
        }
    }
    // With a span ending at 18:00, a wait of 15 minutes asked for at 17:50 would end at 18:05 and
    // turns into a pause. The end itself is already outside the span, hence the test for equality
    // too.
    if (wait > 0 && m_scheduled) {
        // A wait past the end of the allowed span is the pause until the
        // next one.
        if (m_spanUntil.isValid() && wall.addMSecs(wait) >= m_spanUntil)
            return outsideSchedule(m_spanUntil);
    }
    if (wait > 0) {
        decision.kind = PaceDecision::Kind::Wait;
        decision.waitMs = wait;
        decision.resumeAt = wallAfter(wait);
        return decision;
    }
    decision.reason.clear();
    if (m_limits.recipientsPerMessage > 0)
        room = std::min<qint64>(room, m_limits.recipientsPerMessage);
    // Untouched room leaves maxRecipients at 0, which means no bound, so a bounded room must not
    // come out as 0. With 30 left in the minute and 50 allowed in a message, 30 may go.
    if (room != kUnbounded)
        decision.maxRecipients = int(std::clamp<qint64>(room, 1, std::numeric_limits<int>::max()));
    return decision;
}

void SendPacer::begin(int recipients, int connection)
{
    m_inFlight.push_back({recipients, today(), connection});
    m_flightRecipients += recipients;
}

void SendPacer::end(int acceptedRecipients, int connection)
{
    const auto oldest =
        std::find_if(m_inFlight.begin(), m_inFlight.end(), [connection](const InFlight& flight) {
            return flight.connection == connection;
        });
    if (oldest == m_inFlight.end())
        return;
    const InFlight flight = *oldest;
    m_inFlight.erase(oldest);
    m_flightRecipients -= flight.recipients;
    const qint64 now = m_clock.steadyMs();
    if (acceptedRecipients > 0) {
        trim(now); // what no window holds any more
        m_sent.push_back({now, acceptedRecipients});
        // today() must run before the counts grow: on a new day it sets them to zero, and the
        // message would be lost. One begun at 23:59 and accepted at 00:01 counts on the new day.
        const QDate day = today(); // the day it was accepted on
        ++m_day.messages;
        m_day.recipients += acceptedRecipients;
        ++m_thisSend.messages;
        m_thisSend.recipients += acceptedRecipients;
        if (m_onAccepted)
            m_onAccepted(day, acceptedRecipients);
        ConnectionShare& share = m_connections[flight.connection];
        ++share.messages;
        share.recipients += acceptedRecipients;
    }
    // Drawn even when nothing was accepted, so a failed transaction is followed by a gap as well.
    if (m_limits.gapMaxMs > 0)
        m_gapUntil = now + m_random(m_limits.gapMinMs, m_limits.gapMaxMs);
}

void SendPacer::endAllTaken()
{
    // The front is also the oldest of its own connection, so end() removes exactly that one and
    // the loop comes to its end.
    while (!m_inFlight.empty())
        end(int(m_inFlight.front().recipients), m_inFlight.front().connection);
}

void SendPacer::connectionOpened(int connection)
{
    m_connections[connection] = {};
}

QDateTime SendPacer::plannedFinish(qint64 recipients, const SendLimits& limits,
                                   const QDateTime& now, const DayCount& sentToday,
                                   const SendSchedule& schedule)
{
    return planFinish(recipients, {{limits, sentToday}}, schedule, now);
}

} // namespace tarvolin
