#include "mail/send_pacer.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <map>
#include <time.h>

using namespace tarvolin;

Q_DECLARE_METATYPE(tarvolin::SendLimits)
Q_DECLARE_METATYPE(tarvolin::DayCount)
Q_DECLARE_METATYPE(tarvolin::SendSchedule)

namespace {

// A clock the test moves: the monotonic time and the wall clock together,
// unless the test makes the wall clock jump.
class TestClock final : public PaceClock {
public:
    explicit TestClock(QDateTime start)
        : m_wall(std::move(start))
    {
    }
    qint64 steadyMs() const override { return m_ms; }
    QDateTime localNow() const override { return m_wall.addMSecs(m_ms); }
    void advance(qint64 ms) { m_ms += ms; }
    void jumpWall(qint64 ms) { m_wall = m_wall.addMSecs(ms); }

private:
    QDateTime m_wall;
    qint64 m_ms = 0;
};

QDateTime at(int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 12, 24), QTime(hour, minute));
}

// 2026-12-24 is a Thursday.
QDateTime on(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute));
}

SendSchedule nineToFive(quint8 days = SendSchedule::kWorkingDays)
{
    SendSchedule schedule;
    schedule.from = QTime(9, 0);
    schedule.to = QTime(17, 0);
    schedule.days = days;
    return schedule;
}

SendLimits limitsOf(RateCap minute, RateCap hour = {}, RateCap day = {})
{
    SendLimits limits;
    limits.perMinute = minute;
    limits.perHour = hour;
    limits.perDay = day;
    return limits;
}

// What a server counts: each accepted message at its time, on the steady
// clock and its wall day.
struct Accepted {
    qint64 atMs;
    QDate day;
    qint64 recipients;
};

// Checks every window over the accepted messages: no window of the span
// ever holds more than the cap.
void checkWindow(const std::vector<Accepted>& accepted, qint64 spanMs, const RateCap& cap)
{
    if (!cap.any())
        return;
    std::size_t first = 0;
    qint64 messages = 0;
    qint64 recipients = 0;
    for (const Accepted& a : accepted) {
        messages += 1;
        recipients += a.recipients;
        while (accepted[first].atMs <= a.atMs - spanMs) {
            messages -= 1;
            recipients -= accepted[first].recipients;
            ++first;
        }
        if (cap.messages > 0)
            QVERIFY2(messages <= cap.messages, qPrintable(QString::number(a.atMs)));
        if (cap.recipients > 0)
            QVERIFY2(recipients <= cap.recipients, qPrintable(QString::number(a.atMs)));
    }
}

} // namespace

class TestSendPacer : public QObject {
    Q_OBJECT

private slots:
    void machineClockTellsLocalTime_data();
    void machineClockTellsLocalTime();
    void noLimitsAlwaysGo();
    void windowWaits_data();
    void windowWaits();
    void perConnectionReconnects();
    void dayCapPausesUntilTomorrow();
    void sentTodayCountsOnlyToday();
    void aCountReadLateAddsToWhatTheSendSent();
    void gapIsDrawnFromRange();
    void wallClockJumpCausesNoBurst();
    void limitsChangeAtNextDecision();
    void randomDaysNeverExceedACap();
    void runAtTheLimitsFinishesAtPlannedTime_data();
    void runAtTheLimitsFinishesAtPlannedTime();
    void scheduleHoldsTheSendBack_data();
    void scheduleHoldsTheSendBack();
    void sendStopsAtTheEndOfTheSpan();
    void dayCapResumesAtTheNextAllowedDay();
    void wallClockJumpsLetOneDayThroughAtMost();
    void machineClockHoursAcrossSummerTime();
};

void TestSendPacer::noLimitsAlwaysGo()
{
    TestClock clock(at(9));
    SendPacer pacer(clock);
    QVERIFY(!pacer.active());
    for (int i = 0; i < 1000; ++i) {
        const PaceDecision decision = pacer.next();
        QCOMPARE(decision.kind, PaceDecision::Kind::Go);
        QCOMPARE(decision.maxRecipients, 0);
        pacer.begin(100);
        pacer.end(100);
    }
}

void TestSendPacer::windowWaits_data()
{
    QTest::addColumn<SendLimits>("limits");
    QTest::addColumn<int>("recipients"); // of each message sent
    QTest::addColumn<int>("messages");   // sent, one a second, before the question
    QTest::addColumn<qint64>("waitMs");  // then the wait (0: go)
    QTest::addColumn<int>("room");       // and, for go, the recipients allowed
    QTest::newRow("minute messages: full") << limitsOf({3, 0}) << 1 << 3 << qint64(57'000) << 0;
    QTest::newRow("minute messages: room") << limitsOf({3, 0}) << 1 << 2 << qint64(0) << 0;
    QTest::newRow("minute recipients: room cut") << limitsOf({0, 10}) << 4 << 2 << qint64(0) << 2;
    QTest::newRow("minute recipients: full") << limitsOf({0, 8}) << 4 << 2 << qint64(58'000) << 0;
    QTest::newRow("hour messages: full")
        << limitsOf({}, {2, 0}) << 1 << 2 << qint64(3'598'000) << 0;
    QTest::newRow("hour recipients: one left") << limitsOf({}, {0, 5}) << 2 << 2 << qint64(0) << 1;
}

void TestSendPacer::windowWaits()
{
    QFETCH(SendLimits, limits);
    QFETCH(int, recipients);
    QFETCH(int, messages);
    QFETCH(qint64, waitMs);
    QFETCH(int, room);
    TestClock clock(at(9));
    SendPacer pacer(clock);
    pacer.setLimits(limits);
    for (int i = 0; i < messages; ++i) {
        QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
        pacer.begin(recipients);
        pacer.end(recipients);
        clock.advance(1000);
    }
    const PaceDecision decision = pacer.next();
    if (waitMs == 0) {
        QCOMPARE(decision.kind, PaceDecision::Kind::Go);
        QCOMPARE(decision.maxRecipients, room);
        return;
    }
    QCOMPARE(decision.kind, PaceDecision::Kind::Wait);
    QCOMPARE(decision.waitMs, waitMs);
    QCOMPARE(decision.resumeAt, clock.localNow().addMSecs(waitMs));
    QVERIFY(!decision.reason.isEmpty());
    clock.advance(waitMs);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
}

void TestSendPacer::perConnectionReconnects()
{
    TestClock clock(at(9));
    SendPacer pacer(clock);
    SendLimits limits;
    limits.messagesPerConnection = 2;
    limits.recipientsPerConnection = 5;
    pacer.setLimits(limits);
    QCOMPARE(pacer.next().maxRecipients, 5);
    pacer.begin(1);
    pacer.end(1);
    QCOMPARE(pacer.next().maxRecipients, 4);
    pacer.begin(4);
    pacer.end(4);
    const PaceDecision full = pacer.next();
    QCOMPARE(full.kind, PaceDecision::Kind::Reconnect);
    QCOMPARE(full.reason, QStringLiteral("已达到每个连接 2 封邮件的限制"));
    pacer.connectionOpened();
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    // A message the server refused counts nothing on the connection.
    pacer.begin(3);
    pacer.end(0);
    QCOMPARE(pacer.next().maxRecipients, 5);
}

void TestSendPacer::dayCapPausesUntilTomorrow()
{
    TestClock clock(at(23, 50));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({}, {}, {0, 10}));
    pacer.setSentToday({QDate(2026, 12, 24), 3, 7});
    const PaceDecision some = pacer.next();
    QCOMPARE(some.kind, PaceDecision::Kind::Go);
    QCOMPARE(some.maxRecipients, 3);
    pacer.begin(3);
    // Under way, the transaction counts already.
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::PauseForDay);
    pacer.end(3);
    const PaceDecision pause = pacer.next();
    QCOMPARE(pause.kind, PaceDecision::Kind::PauseForDay);
    QCOMPARE(pause.resumeAt, QDateTime(QDate(2026, 12, 25), QTime(0, 0)));
    QCOMPARE(pause.reason, QStringLiteral("已达到每天 10 个收件人的限制"));
    QCOMPARE(pacer.sentToday(), (DayCount{QDate(2026, 12, 24), 4, 10}));
    clock.advance(10 * 60'000);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    QCOMPARE(pacer.sentToday(), (DayCount{QDate(2026, 12, 25), 0, 0}));
}

void TestSendPacer::sentTodayCountsOnlyToday()
{
    TestClock clock(at(9));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({}, {}, {5, 0}));
    pacer.setSentToday({QDate(2026, 12, 23), 5, 50}); // yesterday's
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    pacer.setSentToday({QDate(2026, 12, 24), 5, 50});
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::PauseForDay);
}

// The database's count read while a send goes (no cap at its start: the
// read is not waited for) adds to what the send sent meanwhile; the read
// at the next send's start holds that send, which is not counted twice.
void TestSendPacer::aCountReadLateAddsToWhatTheSendSent()
{
    TestClock clock(at(9));
    SendPacer pacer(clock);
    pacer.beginSend();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
        pacer.begin(10);
        pacer.end(10);
    }
    pacer.setSentToday({QDate(2026, 12, 24), 5, 50});
    QCOMPARE(pacer.sentToday(), (DayCount{QDate(2026, 12, 24), 8, 80}));
    // A cap set now counts both.
    pacer.setLimits(limitsOf({}, {}, {0, 85}));
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    QCOMPARE(pacer.next().maxRecipients, 5);
    // The next send reads what the database now holds, this one with it.
    pacer.beginSend();
    pacer.setSentToday({QDate(2026, 12, 24), 8, 80});
    QCOMPARE(pacer.sentToday(), (DayCount{QDate(2026, 12, 24), 8, 80}));
}

void TestSendPacer::gapIsDrawnFromRange()
{
    TestClock clock(at(9));
    QList<QPair<qint64, qint64>> asked;
    SendPacer pacer(clock, [&](qint64 low, qint64 high) {
        asked.append({low, high});
        return high - 1;
    });
    SendLimits limits;
    limits.gapMinMs = 2000;
    limits.gapMaxMs = 5000;
    pacer.setLimits(limits);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    pacer.begin(1);
    clock.advance(1500); // the transaction's own time
    pacer.end(1);
    const PaceDecision gap = pacer.next();
    QCOMPARE(gap.kind, PaceDecision::Kind::Wait);
    QCOMPARE(gap.waitMs, 4999); // from the end of the transaction before
    QCOMPARE(asked, (QList<QPair<qint64, qint64>>{{2000, 5000}}));
    clock.advance(4999);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
}

void TestSendPacer::wallClockJumpCausesNoBurst()
{
    TestClock clock(at(12));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({2, 0}, {3, 0}, {4, 0}));
    for (int i = 0; i < 2; ++i) {
        pacer.begin(1);
        pacer.end(1);
    }
    // Suspend, or a new time zone: the wall clock an hour and more ahead.
    clock.jumpWall(2 * 3'600'000);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Wait);
    // Set back past midnight: still the same day, its count kept.
    clock.jumpWall(-16 * 3'600'000);
    clock.advance(60'000);
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    pacer.begin(1);
    pacer.end(1);
    const PaceDecision hour = pacer.next();
    QCOMPARE(hour.kind, PaceDecision::Kind::Wait);
    QCOMPARE(hour.waitMs, 3'600'000 - 60'000);
    QCOMPARE(pacer.sentToday().messages, 3);
    QCOMPARE(pacer.sentToday().day, QDate(2026, 12, 24));
}

void TestSendPacer::limitsChangeAtNextDecision()
{
    TestClock clock(at(9));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({5, 0}));
    for (int i = 0; i < 3; ++i) {
        pacer.begin(1);
        pacer.end(1);
    }
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    pacer.setLimits(limitsOf({3, 0}));
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Wait);
    pacer.setLimits({});
    QVERIFY(!pacer.active());
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
}

// Over a simulated day with random limits and transactions of random
// length, what the server accepts never goes over a cap of any window.
void TestSendPacer::randomDaysNeverExceedACap()
{
    QRandomGenerator random(20261224);
    for (int round = 0; round < 40; ++round) {
        TestClock clock(at(int(random.bounded(24)), int(random.bounded(60))));
        SendPacer pacer(clock, [&](qint64 low, qint64 high) {
            return low + qint64(random.bounded(quint64(high - low + 1)));
        });
        auto cap = [&](int most) {
            return random.bounded(3) == 0 ? 0 : qint64(1 + random.bounded(most));
        };
        SendLimits limits;
        limits.recipientsPerMessage = int(cap(20));
        limits.messagesPerConnection = int(cap(30));
        limits.recipientsPerConnection = int(cap(80));
        limits.perMinute = {cap(10), cap(40)};
        limits.perHour = {cap(200), cap(600)};
        limits.perDay = {cap(2000), cap(5000)};
        limits.gapMaxMs = random.bounded(3) == 0 ? int(random.bounded(20'000)) : 0;
        limits.gapMinMs = limits.gapMaxMs / 2;
        pacer.setLimits(limits);
        std::vector<Accepted> accepted;
        int onConnection = 0;
        qint64 onConnectionRecipients = 0;
        const qint64 end = 30LL * 3'600'000;
        while (clock.steadyMs() < end) {
            const PaceDecision decision = pacer.next();
            switch (decision.kind) {
            case PaceDecision::Kind::Go: {
                int wanted = 1 + int(random.bounded(25));
                if (decision.maxRecipients > 0)
                    wanted = std::min(wanted, decision.maxRecipients);
                pacer.begin(wanted);
                clock.advance(random.bounded(4000));
                // The server takes some of them, or none.
                const int taken = random.bounded(5) == 0 ? 0 : 1 + int(random.bounded(wanted));
                pacer.end(taken);
                if (taken > 0) {
                    accepted.push_back({clock.steadyMs(), clock.localNow().date(), taken});
                    ++onConnection;
                    onConnectionRecipients += taken;
                }
                if (limits.messagesPerConnection > 0)
                    QVERIFY(onConnection <= limits.messagesPerConnection);
                if (limits.recipientsPerConnection > 0)
                    QVERIFY(onConnectionRecipients <= limits.recipientsPerConnection);
                break;
            }
            case PaceDecision::Kind::Wait:
                QVERIFY(decision.waitMs > 0);
                clock.advance(decision.waitMs);
                break;
            case PaceDecision::Kind::Reconnect:
                pacer.connectionOpened();
                onConnection = 0;
                onConnectionRecipients = 0;
                break;
            case PaceDecision::Kind::PauseForDay: {
                const qint64 ms = clock.localNow().msecsTo(decision.resumeAt);
                QVERIFY(ms > 0);
                clock.advance(ms);
                break;
            }
            }
        }
        QVERIFY(!accepted.empty());
        checkWindow(accepted, 60'000, limits.perMinute);
        checkWindow(accepted, 3'600'000, limits.perHour);
        std::map<QDate, std::pair<qint64, qint64>> days;
        for (const Accepted& a : accepted) {
            days[a.day].first += 1;
            days[a.day].second += a.recipients;
        }
        for (const auto& [day, count] : days) {
            if (limits.perDay.messages > 0)
                QVERIFY(count.first <= limits.perDay.messages);
            if (limits.perDay.recipients > 0)
                QVERIFY(count.second <= limits.perDay.recipients);
        }
    }
}

void TestSendPacer::runAtTheLimitsFinishesAtPlannedTime_data()
{
    QTest::addColumn<SendLimits>("limits");
    QTest::addColumn<qint64>("recipients");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<DayCount>("before");
    QTest::addColumn<QDateTime>("finish"); // worked out by hand
    QTest::addColumn<SendSchedule>("schedule");

    // 10 a minute: the 25th goes at 09:02, two minutes after the first.
    SendLimits minute = limitsOf({10, 0});
    minute.recipientsPerMessage = 1;
    QTest::newRow("per minute") << minute << qint64(25) << at(9) << DayCount{} << at(9, 2)
                                << SendSchedule{};
    // 5 recipients a message, 12 recipients an hour: 2 messages of 5 and
    // one of 2 an hour; 30 recipients: 12 + 12 + 6 -> the third hour.
    SendLimits hourly = limitsOf({}, {0, 12});
    hourly.recipientsPerMessage = 5;
    QTest::newRow("per hour, cut messages")
        << hourly << qint64(30) << at(9) << DayCount{} << at(11) << SendSchedule{};
    // 100 a day, 60 sent already: 40 today, then 100 tomorrow, 60 on the third day.
    QTest::newRow("per day, with the day's count")
        << limitsOf({}, {}, {0, 100}) << qint64(200) << at(20)
        << DayCount{QDate(2026, 12, 24), 3, 60} << QDateTime(QDate(2026, 12, 26), QTime(0, 0))
        << SendSchedule{};
    // A gap of 30 s, one recipient a message: the 11th goes 300 s after the first.
    SendLimits gap;
    gap.recipientsPerMessage = 1;
    gap.gapMinMs = 20'000;
    gap.gapMaxMs = 40'000;
    QTest::newRow("gap") << gap << qint64(11) << at(9) << DayCount{} << at(9, 5) << SendSchedule{};
    QTest::newRow("none") << SendLimits{} << qint64(100000) << at(9) << DayCount{} << at(9)
                          << SendSchedule{};

    // Working days 9-17, 50 recipients an hour from Friday 15:30: 15:30 and
    // 16:30; 17:30 is past the hours, so Monday 9:00, 10:00 and 11:00.
    SendLimits fifty = limitsOf({}, {0, 50});
    fifty.recipientsPerMessage = 50;
    QTest::newRow("per hour in working hours")
        << fifty << qint64(250) << on(25, 15, 30) << DayCount{} << on(28, 11) << nineToFive();
    // 100 a day in working hours from Friday 16:00: Friday, Monday 9:00 and
    // Tuesday 9:00 (the cap's pause ends at the next allowed day, not at
    // midnight).
    SendLimits daily = limitsOf({}, {}, {0, 100});
    daily.recipientsPerMessage = 100;
    QTest::newRow("per day in working hours")
        << daily << qint64(250) << on(25, 16) << DayCount{} << on(29, 9) << nineToFive();
    SendSchedule later;
    later.startAt = on(25, 14);
    QTest::newRow("a start, no limit")
        << SendLimits{} << qint64(1000) << at(9) << DayCount{} << on(25, 14) << later;
    QTest::newRow("overnight hours")
        << limitsOf({}, {0, 100}) << qint64(300) << on(24, 12) << DayCount{} << on(25, 0) << [] {
               SendSchedule night;
               night.from = QTime(22, 0);
               night.to = QTime(6, 0);
               return night;
           }();
}

void TestSendPacer::runAtTheLimitsFinishesAtPlannedTime()
{
    QFETCH(SendLimits, limits);
    QFETCH(qint64, recipients);
    QFETCH(QDateTime, start);
    QFETCH(DayCount, before);
    QFETCH(QDateTime, finish);
    QFETCH(SendSchedule, schedule);
    const QDateTime planned = SendPacer::plannedFinish(recipients, limits, start, before, schedule);
    QCOMPARE(planned, finish);

    // The same run against the pacer, every message as large as allowed.
    TestClock clock(start);
    SendPacer pacer(clock, [](qint64 low, qint64 high) { return (low + high) / 2; });
    SendLimits run = limits;
    if (run.recipientsPerMessage == 0)
        run.recipientsPerMessage = 100;
    pacer.setLimits(run);
    pacer.setSchedule(schedule);
    pacer.setSentToday(before);
    qint64 left = recipients;
    QDateTime last;
    while (left > 0) {
        const PaceDecision decision = pacer.next();
        if (decision.kind == PaceDecision::Kind::Go) {
            const int count = int(std::min<qint64>(left, decision.maxRecipients));
            pacer.begin(count);
            pacer.end(count);
            left -= count;
            last = clock.localNow();
        } else if (decision.kind == PaceDecision::Kind::PauseForDay) {
            clock.advance(clock.localNow().msecsTo(decision.resumeAt));
        } else {
            QCOMPARE(decision.kind, PaceDecision::Kind::Wait);
            clock.advance(decision.waitMs);
        }
    }
    QCOMPARE(last, planned);
}

// The machine's clock tells the local time of the zone in force, east or
// west of UTC, to the second, whatever it keeps between two looks.
void TestSendPacer::machineClockTellsLocalTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("offsetSeconds");
    QTest::newRow("UTC+8") << QByteArray("CST-8") << 8 * 3600;
    QTest::newRow("UTC-5") << QByteArray("EST5") << -5 * 3600;
}

void TestSendPacer::machineClockTellsLocalTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, offsetSeconds);
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([&] {
        qputenv("TZ", before);
        tzset();
    });
    QTest::qWait(1100); // past what the clock keeps of the zone before
    const QDateTime now = SystemPaceClock::instance().localNow();
    QCOMPARE(now.offsetFromUtc(), offsetSeconds);
    QVERIFY(qAbs(now.msecsTo(QDateTime::currentDateTimeUtc())) < 2000);
    QCOMPARE(now.date(), QDateTime::currentDateTimeUtc().addSecs(offsetSeconds).date());
}

// Outside the schedule nothing goes, with limits or without: the pause
// lasts until the next allowed moment and says why.
void TestSendPacer::scheduleHoldsTheSendBack_data()
{
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("resumeAt"); // invalid: Go
    QTest::addColumn<QString>("reason");
    const QString outside = QStringLiteral("不在允许的发送时间内（工作日 9:00–17:00）");
    QTest::newRow("before the hours") << nineToFive() << on(24, 8) << on(24, 9) << outside;
    QTest::newRow("in the hours") << nineToFive() << on(24, 10) << QDateTime() << QString();
    QTest::newRow("friday evening") << nineToFive() << on(25, 17) << on(28, 9) << outside;
    QTest::newRow("saturday") << nineToFive() << on(26, 12) << on(28, 9) << outside;
    SendSchedule later = nineToFive();
    later.startAt = on(28, 14);
    QTest::newRow("before the start")
        << later << on(24, 10) << on(28, 14) << QStringLiteral("未到设定的开始时间");
    SendSchedule broken = nineToFive();
    broken.to = broken.from;
    QTest::newRow("a schedule with a problem holds nothing back")
        << broken << on(26, 3) << QDateTime() << QString();
}

void TestSendPacer::scheduleHoldsTheSendBack()
{
    QFETCH(SendSchedule, schedule);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, resumeAt);
    QFETCH(QString, reason);
    for (const SendLimits& limits : {SendLimits{}, limitsOf({10, 0})}) {
        TestClock clock(now);
        SendPacer pacer(clock);
        pacer.setLimits(limits);
        pacer.setSchedule(schedule);
        const PaceDecision decision = pacer.next();
        if (!resumeAt.isValid()) {
            QCOMPARE(decision.kind, PaceDecision::Kind::Go);
            continue;
        }
        QVERIFY(pacer.active());
        QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
        QCOMPARE(decision.resumeAt, resumeAt);
        QCOMPARE(decision.reason, reason);
        // At the moment it names, it goes.
        clock.advance(now.msecsTo(resumeAt));
        QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    }
}

// The transaction under way at the end of the hours ends; the next waits
// for the next allowed day, and so does a wait that would end after it.
void TestSendPacer::sendStopsAtTheEndOfTheSpan()
{
    TestClock clock(on(24, 16, 59));
    SendPacer pacer(clock);
    pacer.setSchedule(nineToFive());
    QCOMPARE(pacer.next().kind, PaceDecision::Kind::Go);
    pacer.begin(5);
    clock.advance(90'000); // over the end
    pacer.end(5);
    PaceDecision decision = pacer.next();
    QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
    QCOMPARE(decision.resumeAt, on(25, 9));

    TestClock late(on(25, 16, 58));
    SendPacer gapped(late, [](qint64, qint64 high) { return high; });
    SendLimits gap;
    gap.gapMinMs = 60'000;
    gap.gapMaxMs = 180'000;
    gapped.setLimits(gap);
    gapped.setSchedule(nineToFive());
    QCOMPARE(gapped.next().kind, PaceDecision::Kind::Go);
    gapped.begin(1);
    gapped.end(1);
    decision = gapped.next(); // 3 minutes: 17:01
    QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
    QCOMPARE(decision.resumeAt, on(28, 9));
    QCOMPARE(decision.reason, QStringLiteral("不在允许的发送时间内（工作日 9:00–17:00）"));
}

void TestSendPacer::dayCapResumesAtTheNextAllowedDay()
{
    TestClock clock(on(25, 15));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({}, {}, {3, 0}));
    pacer.setSchedule(nineToFive());
    pacer.setSentToday({QDate(2026, 12, 25), 3, 30});
    const PaceDecision decision = pacer.next();
    QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
    QCOMPARE(decision.resumeAt, on(28, 9));
    QCOMPARE(decision.reason, QStringLiteral("已达到每天 3 封邮件的限制"));
    QCOMPARE(pacer.nextDayResume(QDate(2026, 12, 25)), on(28, 9));
    // Without a schedule: midnight.
    pacer.setSchedule({});
    QCOMPARE(pacer.next().resumeAt, on(26, 0));
}

// However the wall clock jumps, into the allowed hours or back, no more
// than one day's cap goes before the pause, and the minute's window holds
// on the steady clock.
void TestSendPacer::wallClockJumpsLetOneDayThroughAtMost()
{
    TestClock clock(on(24, 10));
    SendPacer pacer(clock);
    pacer.setLimits(limitsOf({4, 0}, {}, {10, 0}));
    pacer.setSchedule(nineToFive(SendSchedule::kEveryDay));
    const auto sendAll = [&] {
        int sent = 0;
        for (int i = 0; i < 100; ++i) {
            const PaceDecision decision = pacer.next();
            if (decision.kind == PaceDecision::Kind::PauseForDay)
                break;
            if (decision.kind == PaceDecision::Kind::Wait) {
                clock.advance(decision.waitMs);
                continue;
            }
            if (decision.kind != PaceDecision::Kind::Go)
                return -1;
            pacer.begin(1);
            pacer.end(1);
            ++sent;
        }
        return sent;
    };
    QCOMPARE(sendAll(), 10);
    clock.jumpWall(3 * 86'400'000LL); // suspended over days, in the hours again
    const qint64 before = clock.steadyMs();
    PaceDecision decision = pacer.next();
    QCOMPARE(decision.kind, PaceDecision::Kind::Go);
    QCOMPARE(sendAll(), 10);
    QVERIFY(clock.steadyMs() - before >= 2 * 60'000); // 4 a minute still
    clock.jumpWall(-3 * 86'400'000LL);                // and set back: the later day's count holds
    decision = pacer.next();
    QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
    QCOMPARE(pacer.sentToday().day, QDate(2026, 12, 27));
    QCOMPARE(sendAll(), 0);
}

// The machine's clock tells a fixed offset; the schedule reads the hours of
// a day after the change to summer time in the zone's own rules.
void TestSendPacer::machineClockHoursAcrossSummerTime()
{
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const auto restore = qScopeGuard([&] {
        qputenv("TZ", before);
        tzset();
    });
    // Saturday 2026-03-28 18:00 in winter time, as the machine's clock tells it.
    TestClock clock(QDateTime(QDate(2026, 3, 28), QTime(18, 0), Qt::OffsetFromUTC, 3600));
    SendPacer pacer(clock);
    pacer.setSchedule(nineToFive(SendSchedule::kEveryDay));
    const PaceDecision decision = pacer.next();
    QCOMPARE(decision.kind, PaceDecision::Kind::PauseForDay);
    // Sunday 9:00 in summer time is 7:00 UTC, not 8:00.
    QCOMPARE(decision.resumeAt.toUTC(), QDateTime(QDate(2026, 3, 29), QTime(7, 0), Qt::UTC));
}

QTEST_GUILESS_MAIN(TestSendPacer)
#include "test_send_pacer.moc"
