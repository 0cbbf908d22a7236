/*
 * Runs send and resume as processes of their own against a local mail server and checks that
 * limits of pace and time hold. A test makes a CliHome with some recipients, starts a server that
 * notes its arrivals in a file, runs the commands and then compares the exit code (0 finished, 3
 * paused, 2 refused options), the printed text and the arrivals. What one command leaves for the
 * next lives in the home, so the order of commands within a test matters: a resume names its run
 * by number, and that number comes from the sends before it.
 */
#include "app/settings_store.h"
#include "settings/send_schedule_settings.h"
#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/recorded_arrivals.h"

#include <QMap>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

// With one recipient a message, messages and recipients are the same count, so a cap on either can
// be checked by counting arrivals. The options in more are appended after these.
QStringList pace(const QStringList& more)
{
    return QStringList{QStringLiteral("--recipients-per-message"), QStringLiteral("1"),
                       QStringLiteral("--messages-per-connection"), QStringLiteral("2")} +
           more;
}

} // namespace

class TestPacedSend : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so without the server
    // package the refusal rows are skipped too, though they start no server.
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void dayCapHoldsAcrossProcessesAndResumeFinishes();
    void scheduleHoldsTheRunUntilItsTime();
    void badLimitsAreRefused_data();
    void badLimitsAreRefused();
    void storedScheduleAndAccountsReachTheCommand();
};

// A server that refuses the second message of a connection and every
// recipient after the 4th, as providers do at their caps: the send keeps
// under both, pauses at the day's cap of 4, a second process the same day
// sends nobody more, and a resume with a higher cap (on a server without
// caps) finishes the run; every recipient got the mail once.
void TestPacedSend::dayCapHoldsAcrossProcessesAndResumeFinishes()
{
    CliHome home(6);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    const QString capped = dir.filePath(QStringLiteral("capped.jsonl"));
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--pipelining"), QStringLiteral("--arrivals"), capped,
                          QStringLiteral("--most-per-connection"), QStringLiteral("2"),
                          QStringLiteral("--most-recipients"), QStringLiteral("4")}));
    const QStringList dayCap4 = pace({QStringLiteral("--recipients-per-day"), QStringLiteral("4")});

    QCOMPARE(home.run(home.sendArguments(server.port()) + dayCap4), 3);
    const QString first = home.output();
    // The day counted is the local calendar day, so the text names the next date at 00:00: a send
    // on the 31st of a month expects the 1st of the following one.
    const QString tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate);
    QVERIFY2(first.contains(QStringLiteral("已达到每天 4 个收件人的限制: 今天不再发送, 发送任务"
                                           "暂停; %1 00:00 以后可以继续发送")
                                .arg(tomorrow)),
             qPrintable(first));
    QVERIFY(first.contains(
        QStringLiteral("已达到每个连接 2 封邮件的限制: 关闭这个连接, 马上重新连接后继续发送")));
    QList<Arrival> got = arrivals(capped);
    QCOMPARE(got.size(), 4);
    // Four messages at 2 a connection need 4 / 2 = 2 connections. The port sets connections apart
    // here, and the number of distinct ports is what gets checked.
    QMap<int, int> perConnection;
    for (const Arrival& a : got)
        ++perConnection[a.port];
    QCOMPARE(perConnection.size(), 2);
    // Neither refusal text may show up: the command has to stop by its own count before the server
    // says no.
    QVERIFY(!first.contains(QStringLiteral("Connection frequency limited")));
    QVERIFY(!first.contains(QStringLiteral("RP:TRC")));

    // Another process the same day: the day's count is in the database, and
    // it goes no further than saying so, without a connection.
    QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("resume"), 1,
                                           CliHome::server(server.port()) + dayCap4)),
             3);
    QVERIFY2(home.output().contains(QStringLiteral("继续：已达到每天 4 个收件人的限制")),
             qPrintable(home.output()));
    QVERIFY(!home.output().contains(QStringLiteral("连接到")));
    QCOMPARE(arrivals(capped).size(), 4);
    QCOMPARE(home.inState(1, QStringLiteral("waiting")).size(), 2);

    Aiosmtpd open;
    const QString rest = dir.filePath(QStringLiteral("rest.jsonl"));
    QVERIFY(open.start({QStringLiteral("--arrivals"), rest}));
    // The cap of 6 covers the whole day, across processes: 4 are already counted, so 6 - 4 = 2 may
    // still go, just the two that wait. Exit code 0 then means that nobody is left.
    QCOMPARE(home.run(home.takeOnArguments(
                 QStringLiteral("resume"), 1,
                 CliHome::server(open.port()) +
                     pace({QStringLiteral("--recipients-per-day"), QStringLiteral("6")}))),
             0);
    // Both servers' arrivals go into one list, so a recipient served by the first and again by the
    // second would appear twice and fail the comparison.
    got += arrivals(rest);
    QStringList everyone;
    for (const Arrival& a : got)
        everyone += a.to;
    everyone.sort();
    QStringList want;
    for (int i = 0; i < 6; ++i)
        want << CliHome::address(i);
    want.sort();
    QCOMPARE(everyone, want);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 6);
}

// A run whose allowed hours are not now pauses at once with the time it
// may go on (exit 3) and sends nothing; a resume obeys the hours kept with
// the run and does not even connect. A run that may start two seconds
// later pauses the same way, and a resume once the start has come sends
// every recipient once.
void TestPacedSend::scheduleHoldsTheRunUntilItsTime()
{
    CliHome home(3);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    const QString got = dir.filePath(QStringLiteral("arrivals.jsonl"));
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--arrivals"), got}));

    // The window opens at the full hour two hours on, so it lies more than an hour ahead: at 14:59
    // it is 16:00-17:00. Past midnight QTime wraps, so 23:10 gives 1:00-2:00, which is still not
    // now.
    const QTime now = QTime::currentTime();
    const QString hours = QStringLiteral("%1:00-%2:00")
                              .arg(now.addSecs(2 * 3600).hour())
                              .arg(now.addSecs(3 * 3600).hour());
    QCOMPARE(
        home.run(home.sendArguments(server.port()) + QStringList{QStringLiteral("--hours"), hours}),
        3);
    QString output = home.output();
    QVERIFY2(output.contains(QStringLiteral("按此速度，最后一个收件人将在 ")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("发送任务 1 将于 ")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("继续：不在允许的发送时间内（每天 ")),
             qPrintable(output));
    QVERIFY(arrivals(got).isEmpty());
    QCOMPARE(home.inState(1, QStringLiteral("waiting")).size(), 3);

    // From cron: the run's own hours, no connection.
    QCOMPARE(
        home.run(home.takeOnArguments(QStringLiteral("resume"), 1, CliHome::server(server.port()))),
        3);
    output = home.output();
    QVERIFY2(output.startsWith(QStringLiteral("发送任务 1 将于 ")), qPrintable(output));
    QVERIFY(!output.contains(QStringLiteral("连接到")));
    QVERIFY(arrivals(got).isEmpty());

    // The option carries whole seconds while start keeps its milliseconds: 12:00:02.700 goes out
    // as 12:00:02.
    const QDateTime start = QDateTime::currentDateTime().addSecs(2);
    // The home already holds run 1, still paused by its hours, so this send becomes run 2.
    QCOMPARE(home.run(home.sendArguments(server.port()) +
                      QStringList{QStringLiteral("--start-at"),
                                  start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}),
             3);
    QVERIFY2(home.output().contains(QStringLiteral("发送任务 2 将于 ")), qPrintable(home.output()));
    QVERIFY2(home.output().contains(QStringLiteral("继续：未到设定的开始时间")),
             qPrintable(home.output()));
    QVERIFY(arrivals(got).isEmpty());
    // Waiting for the untruncated start, up to 999 ms after the time the command was given, makes
    // sure that the resume is not too early. The 3000 ms leave room for the 2 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() >= start, 3000);
    QCOMPARE(
        home.run(home.takeOnArguments(QStringLiteral("resume"), 2, CliHome::server(server.port()))),
        0);
    QStringList everyone;
    for (const Arrival& a : arrivals(got))
        everyone += a.to;
    everyone.sort();
    QCOMPARE(everyone,
             (QStringList{CliHome::address(0), CliHome::address(1), CliHome::address(2)}));
}

void TestPacedSend::badLimitsAreRefused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative") << QStringList{QStringLiteral("--messages-per-minute"),
                                             QStringLiteral("-5")}
                              << QStringLiteral("发送限制不能是负数。");
    // Twenty digits do not fit in 64 bits; the answer still has to speak of the limit, not of
    // something that is no integer.
    QTest::newRow("absurd") << QStringList{QStringLiteral("--recipients-per-day"),
                                           QStringLiteral("99999999999999999999")}
                            << QStringLiteral("发送限制不能超过 100000000。");
    QTest::newRow("not a number") << QStringList{QStringLiteral("--recipients-per-hour"),
                                                 QStringLiteral("ten")}
                                  << QStringLiteral(
                                         "--recipients-per-hour 应为整数 (0 为不限): ten");
    QTest::newRow("gap backwards") << QStringList{QStringLiteral("--gap"), QStringLiteral("9-3")}
                                   << QStringLiteral("间隔的上限不能小于下限。");
    // 90000 seconds are 25 hours. A single number is a valid form of the gap, so this is refused
    // for its size, unlike the word in the next row.
    QTest::newRow("gap of days") << QStringList{QStringLiteral("--gap"), QStringLiteral("90000")}
                                 << QStringLiteral("两封邮件之间的间隔不能超过 24 小时。");
    QTest::newRow("gap words") << QStringList{QStringLiteral("--gap"), QStringLiteral("soon")}
                               << QStringLiteral("--gap 应写成 MIN-MAX 秒");
    QTest::newRow("start in words")
        << QStringList{QStringLiteral("--start-at"), QStringLiteral("tomorrow")}
        << QStringLiteral("--start-at 应写成 \"YYYY-MM-DD HH:MM\" (本地时间): tomorrow");
    // The shape is right but February has no 30th, so the date must be checked against the
    // calendar too.
    QTest::newRow("no such day") << QStringList{QStringLiteral("--start-at"),
                                                QStringLiteral("2026-02-30 09:00")}
                                 << QStringLiteral("--start-at 应写成");
    QTest::newRow("hours of one moment")
        << QStringList{QStringLiteral("--hours"), QStringLiteral("9:00-9:00")}
        << QStringLiteral("允许发送的时间的开始和结束不能相同。");
    QTest::newRow("hour 25") << QStringList{QStringLiteral("--hours"), QStringLiteral("9-25")}
                             << QStringLiteral("--hours 应写成 开始-结束, 如 9:00-17:00: 9-25");
    QTest::newRow("day 8") << QStringList{QStringLiteral("--days"), QStringLiteral("1-8")}
                           << QStringLiteral("--days 应写成 1-5 或 1,3,5");
    QTest::newRow("days twice") << QStringList{QStringLiteral("--days"), QStringLiteral("1-3"),
                                               QStringLiteral("--working-days")}
                                << QStringLiteral("--days 和 --working-days 只能用一个");
}

void TestPacedSend::badLimitsAreRefused()
{
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    CliHome home(1);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    // No server is started: port 1 merely fills the arguments. The options have to be judged
    // before a connection is needed, for a new send and for a resume alike.
    for (const QString& command : {QStringLiteral("send"), QStringLiteral("resume")}) {
        const QStringList arguments =
            command == u"send"
                ? home.sendArguments(1) + options
                : home.takeOnArguments(QStringLiteral("resume"), 1, CliHome::server(1) + options);
        QCOMPARE(home.run(arguments), 2);
        QVERIFY2(home.output().contains(message), qPrintable(home.output()));
    }
}

// The schedule and the further accounts the user keeps (the window's 发送时间
// and 发送账户) reach tarvolin-cli send: a start tomorrow holds the send
// back, and an account that cannot be read stops it before it connects.
void TestPacedSend::storedScheduleAndAccountsReachTheCommand()
{
    CliHome home(2);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    const QString got = dir.filePath(QStringLiteral("arrivals.jsonl"));
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--arrivals"), got}));
    {
        // The block ends the settings object before the command starts, so the command reads the
        // file after its writer is gone.
        const auto settings = UserSettings::inFile(home.userSettingsFile());
        SendSchedule schedule;
        schedule.startAt = QDateTime(QDate::currentDate().addDays(1), QTime(9, 0));
        QVERIFY(saveSendSchedule(*settings, schedule));
    }
    QCOMPARE(home.run(home.sendArguments(server.port())), 3);
    QVERIFY2(home.output().contains(QStringLiteral("继续：未到设定的开始时间")),
             qPrintable(home.output()));
    QVERIFY(arrivals(got).isEmpty());
    // Options given take the place of the stored schedule.
    QCOMPARE(home.run(home.sendArguments(server.port()) +
                      QStringList{QStringLiteral("--hours"), QStringLiteral("0-24")}),
             0);
    // Both recipients share one message, as no limit on recipients a message is given.
    QCOMPARE(arrivals(got).size(), 1);

    {
        // The account is written by hand in the INI form QSettings uses for arrays: a size, then
        // keys numbered from 1. The block closes the file, which flushes the text before the
        // command reads it.
        QFile file(home.userSettingsFile());
        QVERIFY(file.open(QIODevice::Append));
        file.write("\n[Accounts]\nsize=1\n1\\Name=b\n1\\Server=\n1\\Enabled=true\n");
    }
    // The hours are given again to set the stored start aside; otherwise the send could pause with
    // 3 and not get to show the account's error.
    QCOMPARE(home.run(home.sendArguments(server.port()) +
                      QStringList{QStringLiteral("--hours"), QStringLiteral("0-24")}),
             2);
    QVERIFY2(home.output().contains(QStringLiteral("发送账户 1")), qPrintable(home.output()));
    QCOMPARE(arrivals(got).size(), 1);
}

QTEST_GUILESS_MAIN(TestPacedSend)
#include "test_paced_send.moc"
