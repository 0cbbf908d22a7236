/*
 * Checks that a send schedule survives being stored as text, and that stored text which gives no
 * usable schedule is refused with a message naming the file and the fault. saveSendSchedule, or a
 * raw save of one key, puts the text in and readSendSchedule takes it out. Where a restart()
 * stands in between, the values must come from the file. The text form of the weekdays is also
 * tested alone, through daysFromText and daysText, with the days as a bit mask.
 */
#include "app/settings_store.h"
#include "settings/send_schedule_settings.h"
#include "tests/support/file_helpers.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::readBytes;

namespace {

// Members are built in this order, each from the one before it, and destroyed in reverse, so the
// settings close before their directory goes.
struct Store {
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("user.conf"));
    std::unique_ptr<UserSettings> settings = UserSettings::inFile(file);
    void restart() { settings = UserSettings::inFile(file); }
};

// Sets the start, both ends of the daily span and the days, so losing one on the way shows. The
// start at 8:30 lies before the span opens at 9:00 and must still come back unchanged.
SendSchedule workingHours()
{
    SendSchedule schedule;
    schedule.startAt = QDateTime(QDate(2026, 3, 2), QTime(8, 30));
    schedule.from = QTime(9, 0);
    schedule.to = QTime(17, 30);
    schedule.days = SendSchedule::kWorkingDays;
    return schedule;
}

} // namespace

class TestSendScheduleSettings : public QObject {
    Q_OBJECT
private slots:
    void nothingStoredAllowsEveryMoment();
    void aScheduleIsKeptAcrossARestartInItsStoredForm();
    void daysGoThroughTheirText_data();
    void daysGoThroughTheirText();
    void storedTextThatCannotBeReadIsTold_data();
    void storedTextThatCannotBeReadIsTold();
    void whatProblemRefusesIsNotStored();
};

// A file without a schedule is no error: it reads as a default SendSchedule, whose any() is false.
void TestSendScheduleSettings::nothingStoredAllowsEveryMoment()
{
    Store s;
    const Result<SendSchedule> read = readSendSchedule(*s.settings);
    QVERIFY(read);
    QCOMPARE(*read, SendSchedule());
    QVERIFY(!read->any());
}

void TestSendScheduleSettings::aScheduleIsKeptAcrossARestartInItsStoredForm()
{
    Store s;
    QVERIFY(saveSendSchedule(*s.settings, workingHours()));
    const QByteArray bytes = readBytes(s.file);
    QVERIFY2(bytes.contains("StartAt=2026-03-02T08:30:00") && bytes.contains("From=09:00") &&
                 bytes.contains("To=17:30") && bytes.contains("Days=1-5"),
             bytes.constData());
    s.restart();
    Result<SendSchedule> read = readSendSchedule(*s.settings);
    QVERIFY(read);
    QCOMPARE(*read, workingHours());

    // Back to every moment: nothing of the old schedule stays.
    QVERIFY(saveSendSchedule(*s.settings, SendSchedule()));
    s.restart();
    read = readSendSchedule(*s.settings);
    QVERIFY(read);
    QCOMPARE(*read, SendSchedule());
    // Of what was stored, only the start contains 2026, so the old value is gone from the file and
    // not merely ignored.
    QVERIFY(!readBytes(s.file).contains("2026"));
}

// Day n is bit n-1 of the mask: 1,3,5 gives 0x01 + 0x04 + 0x10 = 0x15, and 6,7 gives 0x20 + 0x40 =
// 0x60.
void TestSendScheduleSettings::daysGoThroughTheirText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("stored");
    QTest::newRow("working days") << "1-5" << 0x1f << "1-5";
    QTest::newRow("every day") << "1-7" << 0x7f << "1-7";
    QTest::newRow("one by one") << "1,3,5" << 0x15 << "1,3,5";
    QTest::newRow("weekend") << "6,7" << 0x60 << "6,7";
    // Spaces do not matter and day 3 counts once: days 1 to 3 give 0x07, day 7 adds 0x40, together
    // 0x47.
    QTest::newRow("mixed, spaces, twice") << " 1 - 3 , 3,7" << 0x47 << "1-3,7";
    // A span of two days is read but written back with a comma; as the row above shows, three days
    // in a row become a span.
    QTest::newRow("a span of two") << "4-5" << 0x18 << "4,5";
}

void TestSendScheduleSettings::daysGoThroughTheirText()
{
    QFETCH(QString, text);
    QFETCH(int, days);
    QFETCH(QString, stored);
    // Compared as an optional, so text that cannot be read fails the comparison and no missing
    // value is dereferenced.
    QCOMPARE(daysFromText(text), std::optional<quint8>(quint8(days)));
    QCOMPARE(daysText(quint8(days)), stored);
}

void TestSendScheduleSettings::storedTextThatCannotBeReadIsTold_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("told");
    QTest::newRow("start no date") << "StartAt"
                                   << "tomorrow"
                                   << "Schedule/StartAt 有误";
    QTest::newRow("from no time") << "From"
                                  << "9 o'clock"
                                  << "Schedule/From 有误";
    QTest::newRow("to out of range") << "To"
                                     << "25:00"
                                     << "Schedule/To 有误";
    QTest::newRow("day 0") << "Days"
                           << "0-4"
                           << "Schedule/Days 有误";
    QTest::newRow("day 8") << "Days"
                           << "1,8"
                           << "Schedule/Days 有误";
    QTest::newRow("span backwards") << "Days"
                                    << "5-1"
                                    << "Schedule/Days 有误";
    QTest::newRow("no day") << "Days"
                            << ""
                            << "至少要允许一周中的一天发送";
    // The time itself is readable. It is refused because To is missing, as a daily span needs both
    // ends.
    QTest::newRow("from without to") << "From"
                                     << "09:00"
                                     << "开始和结束两个时间";
}

void TestSendScheduleSettings::storedTextThatCannotBeReadIsTold()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(QString, told);
    Store s;
    // Goes past saveSendSchedule, because a SendSchedule has no way to hold text such as "25:00".
    // The other keys stay absent, so the fault can come only from this one.
    QVERIFY(s.settings->save({userkeys::kScheduleSection, key}, text));
    const Result<SendSchedule> read = readSendSchedule(*s.settings);
    QVERIFY(!read);
    QVERIFY2(read.error().text.contains(s.settings->location()) && read.error().text.contains(told),
             qPrintable(read.error().text));
}

// A span that ends when it begins is refused on saving, in the words of problem(), and the
// schedule stored before stays in force.
void TestSendScheduleSettings::whatProblemRefusesIsNotStored()
{
    Store s;
    QVERIFY(saveSendSchedule(*s.settings, workingHours()));
    SendSchedule same = workingHours();
    same.to = same.from;
    const Result<> saved = saveSendSchedule(*s.settings, same);
    QVERIFY(!saved);
    QCOMPARE(saved.error().text, *same.problem());
    s.restart();
    const Result<SendSchedule> read = readSendSchedule(*s.settings);
    QVERIFY(read);
    QCOMPARE(*read, workingHours());
}

QTEST_MAIN(TestSendScheduleSettings)
#include "test_send_schedule_settings.moc"
