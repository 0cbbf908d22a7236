/*
 * Checks a weekly send schedule from three sides: which moments it allows, which settings make it
 * unusable, and how it is stored, shown and read from typed text. For each moment, the schedule is
 * asked for the next allowed time, and that answer is then fed back to find where its span ends.
 * The times of day are wall clock times in the zone of the moment asked about, so rows in Berlin
 * cover the clock changes. An unset time or date means "no limit" and differs from midnight.
 */
#include "mail/send_schedule.h"

#include <QTest>
#include <QTimeZone>

using namespace tarvolin;

// The tables carry schedules through Qt's metatype system, which has to know the type. The macro
// must stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(tarvolin::SendSchedule)

namespace {

// Times in named zones, so that the table holds wherever the machine is.
QDateTime shanghai(int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute),
                     QTimeZone(QByteArrayLiteral("Asia/Shanghai")));
}

// A zone with summer time, for the rows where the clocks change; Shanghai has none.
QDateTime berlin(int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute),
                     QTimeZone(QByteArrayLiteral("Europe/Berlin")));
}

// Checks nothing, so it can also build the unusable schedules of problems_data(): QTime() leaves a
// time unset, and days is a bit mask with Monday as bit 0. No start is set.
SendSchedule hours(QTime from, QTime to, quint8 days = SendSchedule::kEveryDay)
{
    SendSchedule schedule;
    schedule.from = from;
    schedule.to = to;
    schedule.days = days;
    return schedule;
}

SendSchedule workingNineToFive()
{
    return hours(QTime(9, 0), QTime(17, 0), SendSchedule::kWorkingDays);
}

} // namespace

// Qt Test runs each slot ending in _data to fill the table of the slot with the same name, then
// runs that slot once per row. The names must stay paired, and so must the column names and the
// QFETCH names.
class TestSendSchedule : public QObject {
    Q_OBJECT

private slots:
    void moments_data();
    void moments();
    void problems_data();
    void problems();
    void storedFormRoundTrips_data();
    void storedFormRoundTrips();
    void hoursAsWritten_data();
    void hoursAsWritten();
    void daysAsWritten_data();
    void daysAsWritten();
};

// 2026-12-24 is a Thursday, 12-28 the Monday after.
void TestSendSchedule::moments_data()
{
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("next");  // nextAllowed(now)
    // An invalid until means the span has no end, as when every day is allowed all day.
    QTest::addColumn<QDateTime>("until"); // allowedUntil(next)

    const SendSchedule work = workingNineToFive();
    QTest::newRow("working day, in the hours")
        << work << shanghai(12, 24, 10) << shanghai(12, 24, 10) << shanghai(12, 24, 17);
    QTest::newRow("working day, before the hours")
        << work << shanghai(12, 24, 8, 59) << shanghai(12, 24, 9) << shanghai(12, 24, 17);
    // Spans are half open: 16:59:59 is allowed, 17:00 already belongs to the wait for the next
    // day.
    QTest::newRow("the end is not in the span")
        << work << shanghai(12, 24, 17) << shanghai(12, 25, 9) << shanghai(12, 25, 17);
    QTest::newRow("friday evening: monday")
        << work << shanghai(12, 25, 18) << shanghai(12, 28, 9) << shanghai(12, 28, 17);
    QTest::newRow("saturday: monday")
        << work << shanghai(12, 26, 12) << shanghai(12, 28, 9) << shanghai(12, 28, 17);

    // With to earlier than from, the span runs past midnight and ends on the following day.
    const SendSchedule night = hours(QTime(22, 0), QTime(6, 0));
    QTest::newRow("overnight, late")
        << night << shanghai(12, 24, 23) << shanghai(12, 24, 23) << shanghai(12, 25, 6);
    QTest::newRow("overnight, after midnight")
        << night << shanghai(12, 25, 3) << shanghai(12, 25, 3) << shanghai(12, 25, 6);
    QTest::newRow("overnight, midday")
        << night << shanghai(12, 24, 12) << shanghai(12, 24, 22) << shanghai(12, 25, 6);
    const SendSchedule workNights = hours(QTime(22, 0), QTime(6, 0), SendSchedule::kWorkingDays);
    // The days count by when a span opens. Saturday 03:00 is allowed because its span opened on
    // Friday at 22:00.
    QTest::newRow("overnight from friday into saturday")
        << workNights << shanghai(12, 26, 3) << shanghai(12, 26, 3) << shanghai(12, 26, 6);
    // The same rule the other way: this span would have opened on Sunday, so Monday 03:00 has to
    // wait until 22:00.
    QTest::newRow("overnight, monday morning belongs to sunday")
        << workNights << shanghai(12, 28, 3) << shanghai(12, 28, 22) << shanghai(12, 29, 6);
    // Midnight as the end is the close of the same day, 15 hours after 9:00.
    QTest::newRow("until midnight") << hours(QTime(9, 0), QTime(0, 0)) << shanghai(12, 24, 23)
                                    << shanghai(12, 24, 23) << shanghai(12, 25, 0);

    SendSchedule later;
    later.startAt = shanghai(12, 25, 14);
    QTest::newRow("start in the future")
        << later << shanghai(12, 24, 10) << shanghai(12, 25, 14) << QDateTime();
    // The search begins at the start and not at now: 10:00 is within the hours, but the start at
    // 20:00 is past them, which leaves Friday 9:00.
    SendSchedule laterInHours = work;
    laterInHours.startAt = shanghai(12, 24, 20);
    QTest::newRow("start in the future, out of the hours")
        << laterInHours << shanghai(12, 24, 10) << shanghai(12, 25, 9) << shanghai(12, 25, 17);
    SendSchedule past = work;
    past.startAt = shanghai(12, 1, 0);
    QTest::newRow("start in the past")
        << past << shanghai(12, 24, 10) << shanghai(12, 24, 10) << shanghai(12, 24, 17);
    // Told in UTC, the start is the same moment.
    SendSchedule utcStart;
    // 06:00 UTC is 14:00 in Shanghai, and the answer is expected in the zone of now.
    utcStart.startAt = QDateTime(QDate(2026, 12, 24), QTime(6, 0), Qt::UTC);
    QTest::newRow("start told in another zone")
        << utcStart << shanghai(12, 24, 10) << shanghai(12, 24, 14) << QDateTime();

    QTest::newRow("every day") << SendSchedule{} << shanghai(12, 26, 3) << shanghai(12, 26, 3)
                               << QDateTime();
    // Whole days that touch are joined, so Thursday's span does not end at its midnight but runs
    // through Friday.
    SendSchedule workDays;
    workDays.days = SendSchedule::kWorkingDays;
    QTest::newRow("working days all day: one span to saturday")
        << workDays << shanghai(12, 24, 10) << shanghai(12, 24, 10) << shanghai(12, 26, 0);
    // Monday to Friday crosses the new year and ends on Saturday 2027-01-02. The date is written
    // out because shanghai() builds dates in 2026 only.
    QTest::newRow("working days all day, on sunday")
        << workDays << shanghai(12, 27, 10) << shanghai(12, 28, 0)
        << QDateTime(QDate(2027, 1, 2), QTime(0, 0), QTimeZone(QByteArrayLiteral("Asia/Shanghai")));

    // Summer time in Berlin begins on 2026-03-29 (a Sunday): 02:00 is 03:00.
    QTest::newRow("a start the clocks skip is when they jump")
        << hours(QTime(2, 30), QTime(4, 0)) << berlin(3, 29, 1) << berlin(3, 29, 3)
        << berlin(3, 29, 4);
    // 02:30 does not exist on this day. The span ends at the jump, 30 real minutes after 01:30.
    QTest::newRow("an end the clocks skip is when they jump")
        << hours(QTime(1, 0), QTime(2, 30)) << berlin(3, 29, 1, 30) << berlin(3, 29, 1, 30)
        << berlin(3, 29, 3);
    // Only 14 real hours lie between 18:00 and 9:00 here; counting 15 would give 10:00.
    QTest::newRow("the hours by the wall clock across the change")
        << hours(QTime(9, 0), QTime(17, 0)) << berlin(3, 28, 18) << berlin(3, 29, 9)
        << berlin(3, 29, 17);
    // It ends on 2026-10-25: the hours stay those of the wall clock.
    QTest::newRow("back to winter time") << hours(QTime(9, 0), QTime(17, 0)) << berlin(10, 24, 18)
                                         << berlin(10, 25, 9) << berlin(10, 25, 17);
}

void TestSendSchedule::moments()
{
    QFETCH(SendSchedule, schedule);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, next);
    QFETCH(QDateTime, until);
    QVERIFY(!schedule.problem());
    const QDateTime got = schedule.nextAllowed(now);
    // Equality of QDateTime compares the moments and ignores the zones, so the text is compared as
    // well.
    QCOMPARE(got, next);
    QCOMPARE(got.toString(Qt::ISODate), next.toString(Qt::ISODate)); // told in now's zone
    // A moment is allowed exactly when the search gives it back unchanged.
    QCOMPARE(schedule.allows(now), next == now);
    QVERIFY(schedule.allows(got));
    QCOMPARE(schedule.allowedUntil(got), until);
    // Holds both sides of the end: the end itself is out, the second before it is in. Where Berlin
    // jumps to 03:00, that second is 01:59:59.
    if (until.isValid()) {
        QVERIFY(!schedule.allows(until));
        QVERIFY(schedule.allows(until.addSecs(-1)));
    }
}

void TestSendSchedule::problems_data()
{
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QString>("problem");
    QTest::newRow("from alone") << hours(QTime(9, 0), QTime())
                                << QStringLiteral("允许发送的时间需要开始和结束两个时间。");
    QTest::newRow("to alone") << hours(QTime(), QTime(9, 0))
                              << QStringLiteral("允许发送的时间需要开始和结束两个时间。");
    // Equal times are no way to say "the whole day"; that is told by leaving both unset.
    QTest::newRow("the same") << hours(QTime(9, 0), QTime(9, 0))
                              << QStringLiteral("允许发送的时间的开始和结束不能相同。");
    QTest::newRow("no day") << hours(QTime(9, 0), QTime(17, 0), 0)
                            << QStringLiteral("至少要允许一周中的一天发送。");
}

void TestSendSchedule::problems()
{
    QFETCH(SendSchedule, schedule);
    QFETCH(QString, problem);
    // The expected texts are not empty, so a schedule reported as usable fails here.
    QCOMPARE(schedule.problem().value_or(QString()), problem);
    // Nothing is ever allowed by a schedule that cannot be used.
    QVERIFY(!schedule.nextAllowed(shanghai(12, 24, 10)).isValid());
    QVERIFY(!schedule.allows(shanghai(12, 24, 10)));
    // An unusable schedule can be written, but reading it back is refused.
    QVERIFY(!SendSchedule::fromData(schedule.toData()));
}

void TestSendSchedule::storedFormRoundTrips_data()
{
    QTest::addColumn<SendSchedule>("schedule");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << SendSchedule{} << QString();
    QTest::newRow("working hours") << workingNineToFive() << QStringLiteral("工作日 9:00–17:00");
    QTest::newRow("nights") << hours(QTime(22, 0), QTime(6, 30))
                            << QStringLiteral("每天 22:00–6:30");
    // Bits 0, 2 and 4 are Monday, Wednesday and Friday. The start is stored but does not appear in
    // the text.
    SendSchedule some = hours(QTime(8, 15), QTime(12, 0), 0b0010101);
    some.startAt = shanghai(12, 28, 9);
    QTest::newRow("some days, a start") << some << QStringLiteral("周一、周三、周五 8:15–12:00");
    SendSchedule weekend;
    // 0x60 sets bits 5 and 6, Saturday and Sunday.
    weekend.days = 0x60;
    QTest::newRow("weekend") << weekend << QStringLiteral("周末 全天");
}

void TestSendSchedule::storedFormRoundTrips()
{
    QFETCH(SendSchedule, schedule);
    QFETCH(QString, text);
    QCOMPARE(schedule.hoursText(), text);
    const std::optional<SendSchedule> back = SendSchedule::fromData(schedule.toData());
    QVERIFY(back);
    QCOMPARE(back->startAt, schedule.startAt);
    QCOMPARE(back->from, schedule.from);
    QCOMPARE(back->to, schedule.to);
    QCOMPARE(back->days, schedule.days);
    // Bad data is refused as a whole, without falling back to defaults: day 0 is outside 1 to 7,
    // and hours need both times.
    for (const char* bad : {"", "[]", "{\"days\":[0]}", "{\"days\":[1],\"from\":\"9:00\"}",
                            "{\"days\":\"1-5\"}", "{\"days\":[1],\"start\":\"x\"}"})
        QVERIFY2(!SendSchedule::fromData(QString::fromUtf8(bad)), bad);
}

void TestSendSchedule::hoursAsWritten_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QTime>("from");
    QTest::addColumn<QTime>("to");
    QTest::newRow("9:00-17:00") << QStringLiteral("9:00-17:00") << true << QTime(9, 0)
                                << QTime(17, 0);
    QTest::newRow("hours alone") << QStringLiteral(" 22 - 6 ") << true << QTime(22, 0)
                                 << QTime(6, 0);
    QTest::newRow("en dash") << QStringLiteral("9:30–17") << true << QTime(9, 30) << QTime(17, 0);
    // QTime cannot hold 24:00, so it becomes 0:00, which a schedule takes as the end of the day.
    QTest::newRow("to 24:00") << QStringLiteral("18:00-24:00") << true << QTime(18, 0)
                              << QTime(0, 0);
    // Both times come back unset: 0:00 to 0:00 would be refused as equal.
    QTest::newRow("the whole day") << QStringLiteral("0-24") << true << QTime() << QTime();
    QTest::newRow("25 o'clock") << QStringLiteral("9:00-25:00") << false << QTime() << QTime();
    QTest::newRow("minute 60") << QStringLiteral("9:60-17:00") << false << QTime() << QTime();
    // 24 is accepted as an end only.
    QTest::newRow("from 24") << QStringLiteral("24:00-6:00") << false << QTime() << QTime();
    QTest::newRow("one time") << QStringLiteral("9:00") << false << QTime() << QTime();
    QTest::newRow("words") << QStringLiteral("mornings") << false << QTime() << QTime();
}

void TestSendSchedule::hoursAsWritten()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QTime, from);
    QFETCH(QTime, to);
    const auto got = parseAllowedHours(text);
    QCOMPARE(bool(got), ok);
    // The times in the refused rows are placeholders and are not compared.
    if (got) {
        QCOMPARE(got->first, from);
        QCOMPARE(got->second, to);
    }
}

void TestSendSchedule::daysAsWritten_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("days"); // -1: refused
    // Day n is bit n - 1, so 1-5 gives 0b0011111.
    QTest::newRow("1-5") << QStringLiteral("1-5") << int(SendSchedule::kWorkingDays);
    QTest::newRow("list") << QStringLiteral("1,3, 5") << 0b0010101;
    QTest::newRow("weekend") << QStringLiteral("6-7") << 0x60;
    // A range may wrap around the week: 5, 6, 7 and 1 set bits 4, 5, 6 and 0.
    QTest::newRow("over sunday") << QStringLiteral("5-1") << 0b1110001;
    QTest::newRow("every day") << QStringLiteral("1-7") << int(SendSchedule::kEveryDay);
    // One day out of range refuses the whole text; it is not cut down to 1-7.
    QTest::newRow("day 8") << QStringLiteral("1-8") << -1;
    QTest::newRow("day 0") << QStringLiteral("0") << -1;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("names") << QStringLiteral("mon-fri") << -1;
}

void TestSendSchedule::daysAsWritten()
{
    QFETCH(QString, text);
    QFETCH(int, days);
    const std::optional<quint8> got = parseAllowedDays(text);
    // A quint8 is never negative, so -1 cannot be mistaken for a mask.
    QCOMPARE(got ? int(*got) : -1, days);
}

// Needs no display. The .moc include below is required because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TestSendSchedule)
#include "test_send_schedule.moc"
