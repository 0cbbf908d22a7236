/*
 * Checks the forecast of when a mailing over several accounts ends, against finish times in a
 * table and against simulated runs. The simulation gives each account its own SendPacer on one
 * shared clock that moves only when told: next() decides, and the loop sends, waits, reconnects or
 * changes accounts accordingly. What each account sent is recorded with its time, so that
 * afterwards the last send can be held against planFinish and the records against the limits. A
 * second table checks the sentence planLine builds from such a forecast.
 */
#include "mail/send_plan.h"

#include <QRandomGenerator>
#include <QTest>

#include <map>
#include <memory>
#include <vector>

using namespace tarvolin;

// QTest stores table values in a QVariant, which needs a metatype for these structs. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(tarvolin::SendLimits)
Q_DECLARE_METATYPE(tarvolin::SendSchedule)

namespace {

// Both times come from one counter, so steady and wall time cannot drift apart: window checks on
// the one and calendar days on the other describe the same run.
class TestClock final : public PaceClock {
public:
    explicit TestClock(QDateTime start)
        : m_start(std::move(start))
    {
    }
    qint64 steadyMs() const override { return m_ms; }
    QDateTime localNow() const override { return m_start.addMSecs(m_ms); }
    void advance(qint64 ms) { m_ms += ms; }

private:
    QDateTime m_start;
    qint64 m_ms = 0;
};

// 2026-12-24 is a Thursday.
QDateTime on(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute));
}

// Caps only the day's recipients; the other limits keep their defaults. With 10 per message, a cap
// of 100 is used up by ten messages.
SendLimits dayCap(qint64 recipients, int perMessage = 10)
{
    SendLimits limits;
    limits.perDay.recipients = recipients;
    limits.recipientsPerMessage = perMessage;
    return limits;
}

SendSchedule workingHours()
{
    SendSchedule schedule;
    schedule.from = QTime(9, 0);
    schedule.to = QTime(17, 0);
    schedule.days = SendSchedule::kWorkingDays;
    return schedule;
}

// One sent message. The steady time serves the sliding minute and hour windows, the wall time the
// calendar day and the schedule.
struct Accepted {
    qint64 atMs;
    QDateTime wall;
    qint64 recipients;
};

// No window of the span ever holds more than the cap.
bool windowKept(const std::vector<Accepted>& accepted, qint64 spanMs, const RateCap& cap)
{
    std::size_t first = 0;
    qint64 messages = 0;
    qint64 recipients = 0;
    for (const Accepted& a : accepted) {
        ++messages;
        recipients += a.recipients;
        // Expects entries in time order. A message exactly one span old has left the window: with
        // 60'000, sends at 0 and 60'000 are not counted together. The loop stops at the current
        // entry at the latest, since its own time is above the limit, so first stays in range.
        while (accepted[first].atMs <= a.atMs - spanMs) {
            --messages;
            recipients -= accepted[first].recipients;
            ++first;
        }
        // A cap of 0 means no limit.
        if ((cap.messages > 0 && messages > cap.messages) ||
            (cap.recipients > 0 && recipients > cap.recipients))
            return false;
    }
    return true;
}

} // namespace

class TestSendPlan : public QObject {
    Q_OBJECT

private slots:
    void accountsOneAfterAnother_data();
    void accountsOneAfterAnother();
    void randomRunsFinishAtThePlannedTime();
    void planLine_data();
    void planLine();
};

void TestSendPlan::accountsOneAfterAnother_data()
{
    QTest::addColumn<QList<PlanAccount>>("accounts");
    QTest::addColumn<qint64>("recipients");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QDateTime>("finish"); // worked out by hand

    // 100 + 50 today: the second account takes over at once.
    QTest::newRow("the second takes over")
        << QList<PlanAccount>{{dayCap(100), {}}, {dayCap(50), {}}} << qint64(150) << on(24, 10)
        << SendSchedule{} << on(24, 10);
    // All at their caps: 150 a day, 400 -> today, tomorrow, 100 on the third day.
    QTest::newRow("all at their caps") << QList<PlanAccount>{{dayCap(100), {}}, {dayCap(50), {}}}
                                       << qint64(400) << on(24, 10) << SendSchedule{} << on(26, 0);
    // The first has sent 90 today already.
    QTest::newRow("with the day's counts")
        << QList<PlanAccount>{{dayCap(100), {QDate(2026, 12, 24), 9, 90}}, {dayCap(50), {}}}
        << qint64(100) << on(24, 10) << SendSchedule{} << on(25, 0);
    // Working hours: Friday's 150, then Monday 9:00.
    QTest::newRow("all at their caps, working hours")
        << QList<PlanAccount>{{dayCap(100), {}}, {dayCap(50), {}}} << qint64(200) << on(25, 16)
        << workingHours() << on(28, 9);
    // Without caps or gaps the plan ends at its start, even for a million recipients: sending
    // itself is taken to need no time.
    QTest::newRow("no limits") << QList<PlanAccount>{{SendLimits{}, {}}} << qint64(1'000'000)
                               << on(24, 10) << SendSchedule{} << on(24, 10);
    // With nobody to send, the finish is an invalid QDateTime rather than the start.
    QTest::newRow("no account") << QList<PlanAccount>{} << qint64(10) << on(24, 10)
                                << SendSchedule{} << QDateTime();
}

void TestSendPlan::accountsOneAfterAnother()
{
    QFETCH(QList<PlanAccount>, accounts);
    QFETCH(qint64, recipients);
    QFETCH(QDateTime, now);
    QFETCH(SendSchedule, schedule);
    QFETCH(QDateTime, finish);
    QCOMPARE(planFinish(recipients, accounts, schedule, now), finish);
}

// For random limits, accounts and schedules, a run through the accounts'
// pacers on a simulated clock, message by message, (each account until its day's cap, then the
// next; all at their caps: wait for the earliest) never exceeds a window
// of any account and finishes at the planned time, within one gap.
void TestSendPlan::randomRunsFinishAtThePlannedTime()
{
    // The fixed seed makes a failing round repeatable. An added or moved draw changes all the
    // cases after it.
    QRandomGenerator random(20261224);
    for (int round = 0; round < 60; ++round) {
        // Gives 0, no cap, in about one case of three, otherwise 1 to most.
        const auto cap = [&](int most) {
            return random.bounded(3) == 0 ? 0 : qint64(1 + random.bounded(most));
        };
        QList<PlanAccount> accounts;
        const int count = 1 + int(random.bounded(3));
        qint64 gapMost = 0;
        for (int i = 0; i < count; ++i) {
            SendLimits limits;
            limits.recipientsPerMessage = int(1 + random.bounded(20));
            limits.messagesPerConnection = int(cap(30));
            limits.perMinute = {cap(10), cap(60)};
            limits.perHour = {cap(200), cap(600)};
            // The day's recipients always get a cap, 1 to 2000, because the check at the end
            // compares the day's sum with it directly, with no exception for 0.
            limits.perDay = {cap(300), 1 + random.bounded(2000)};
            limits.gapMaxMs = random.bounded(3) == 0 ? int(random.bounded(30'000)) : 0;
            limits.gapMinMs = limits.gapMaxMs / 2;
            // The largest gap of any account is the tolerance for the finish. Where no account has
            // a gap, it is 0 and the times must match to the millisecond.
            gapMost = std::max<qint64>(gapMost, limits.gapMaxMs);
            accounts.append({limits, {}});
        }
        SendSchedule schedule;
        if (random.bounded(2) == 0) {
            // Full hours against half hours, so from and to never coincide, though to may be the
            // earlier one. The days value is never 0, which would leave no day to send on.
            schedule.from = QTime(int(random.bounded(24)), 0);
            schedule.to = QTime(int(random.bounded(24)), 30);
            schedule.days = quint8(1 + random.bounded(127));
        }
        const QDateTime start = on(24, int(random.bounded(24)), int(random.bounded(60)));
        // Some runs over many days, whose like days the plan counts.
        const qint64 recipients = 1 + random.bounded(round % 4 == 0 ? 30'000 : 3000);
        const QDateTime planned = planFinish(recipients, accounts, schedule, start);
        QVERIFY(planned.isValid());

        TestClock clock(start);
        std::vector<std::unique_ptr<SendPacer>> pacers;
        std::vector<std::vector<Accepted>> accepted(accounts.size());
        for (const PlanAccount& account : std::as_const(accounts)) {
            // The gap at the middle of its range, as the plan takes it.
            pacers.push_back(std::make_unique<SendPacer>(
                clock, [](qint64 low, qint64 high) { return low + (high - low) / 2; }));
            pacers.back()->setLimits(account.limits);
            pacers.back()->setSchedule(schedule);
        }
        qint64 left = recipients;
        std::size_t current = 0;
        QDateTime last;
        while (left > 0) {
            const PaceDecision decision = pacers[current]->next();
            if (decision.kind == PaceDecision::Kind::Go) {
                // The last message may be smaller than allowed. A size of 0 would leave the
                // remainder unchanged and the loop without an end.
                const int n = int(std::min<qint64>(left, decision.maxRecipients));
                QVERIFY(n > 0);
                // Begin and end fall on the same clock reading, so a message takes no time, as in
                // the plan.
                pacers[current]->begin(n);
                pacers[current]->end(n);
                accepted[current].push_back({clock.steadyMs(), clock.localNow(), n});
                QVERIFY2(schedule.allows(clock.localNow()),
                         qPrintable(clock.localNow().toString(Qt::ISODate)));
                left -= n;
                last = clock.localNow();
            } else if (decision.kind == PaceDecision::Kind::Wait) {
                // A wait stays with the same account; only a pause for the day leads to another.
                clock.advance(decision.waitMs);
            } else if (decision.kind == PaceDecision::Kind::Reconnect) {
                pacers[current]->connectionOpened();
            } else {
                // The search starts at the first account, not after the current one, and takes the
                // first that is not paused for the day. Meanwhile resume collects the earliest
                // time of those passed over.
                std::size_t next = 0;
                QDateTime resume = decision.resumeAt;
                for (; next < pacers.size(); ++next) {
                    const PaceDecision other = pacers[next]->next();
                    if (other.kind != PaceDecision::Kind::PauseForDay)
                        break;
                    resume = std::min(resume, other.resumeAt);
                }
                if (next == pacers.size()) {
                    const qint64 ms = clock.localNow().msecsTo(resume);
                    QVERIFY(ms > 0);
                    clock.advance(ms);
                    // Back to the first account even if another one resumes earlier: if it is
                    // still paused, the next pass searches again and finds the one that is ready.
                    next = 0;
                }
                current = next;
                pacers[current]->connectionOpened();
            }
        }
        const qint64 apart = std::abs(last.msecsTo(planned));
        QVERIFY2(apart <= gapMost, qPrintable(QStringLiteral("round %1: %2 against %3")
                                                  .arg(round)
                                                  .arg(last.toString(Qt::ISODateWithMs),
                                                       planned.toString(Qt::ISODateWithMs))));
        for (qsizetype i = 0; i < accounts.size(); ++i) {
            const SendLimits& limits = accounts[i].limits;
            QVERIFY(windowKept(accepted[i], 60'000, limits.perMinute));
            QVERIFY(windowKept(accepted[i], 3'600'000, limits.perHour));
            // Days are summed by calendar date, not over a sliding 24 hours: sends at 23:59 and
            // 0:00 belong to different days.
            std::map<QDate, qint64> days;
            for (const Accepted& a : accepted[i])
                days[a.wall.date()] += a.recipients;
            for (const auto& [day, sent] : days)
                QVERIFY(sent <= limits.perDay.recipients);
        }
    }
}

void TestSendPlan::planLine_data()
{
    QTest::addColumn<QList<PlanAccount>>("accounts");
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QString>("line"); // empty: none
    // 100 go on Thursday at 16:00, the other 50 on Friday at 9:00.
    QTest::newRow("held back to the next morning")
        << QList<PlanAccount>{{dayCap(100), {}}} << workingHours()
        << QStringLiteral("按此速度，最后一个收件人将在 12月25日 星期五 9:00 发出");
    // 20 a working day: 120 by Thursday the 31st, 140 on Friday, January 1, the last 10 on Monday
    // the 4th. The year appears because it differs from the starting one.
    QTest::newRow("into the next year")
        << QList<PlanAccount>{{dayCap(20), {}}} << workingHours()
        << QStringLiteral("按此速度，最后一个收件人将在 2027年1月4日 星期一 9:00 发出");
    // The cap of 1000 is above the 150 recipients, so there is no delay to report.
    QTest::newRow("nothing holds it back")
        << QList<PlanAccount>{{dayCap(1000), {}}} << SendSchedule{} << QString();
}

// Inside this method the plain name planLine means the method itself, so the tested function is
// called with its namespace.
void TestSendPlan::planLine()
{
    QFETCH(QList<PlanAccount>, accounts);
    QFETCH(SendSchedule, schedule);
    QFETCH(QString, line);
    // 150 recipients from Thursday 2026-12-24 16:00.
    QCOMPARE(tarvolin::planLine(150, accounts, schedule, on(24, 16)).value_or(QString()), line);
}

QTEST_GUILESS_MAIN(TestSendPlan)
#include "test_send_plan.moc"
