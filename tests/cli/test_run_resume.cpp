#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "app/settings_store.h"
#include "settings/account_limits.h"
#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/file_faults.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <functional>
#include <optional>
#include <sqlite3.h>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

// What the server has received, by its record: the messages it took and
// the recipients it accepted.
struct Received {
    qint64 messages = 0;
    qint64 recipients = 0;
};

// Waits until the server has received `until` (or the process has ended),
// then kills the process with SIGKILL. True when it was killed.
bool killAt(QProcess& process, const QString& envelopeFile, const QString& rcptFile, Received until)
{
    QElapsedTimer waited;
    waited.start();
    while (lineCount(envelopeFile) < until.messages || lineCount(rcptFile) < until.recipients) {
        if (process.state() == QProcess::NotRunning || process.waitForFinished(0)) {
            qWarning("ended before it was killed: %s",
                     qPrintable(QString::fromUtf8(process.readAllStandardError()).right(500)));
            return false;
        }
        if (waited.elapsed() > 120000)
            break;
        QThread::usleep(200); // a poll of the server's record, not a timed kill
    }
    ::kill(pid_t(process.processId()), SIGKILL);
    process.waitForFinished(10000);
    return true;
}

// A run to 127.0.0.1:25 of the home's first address, made in its
// database; `then` is given the run in the same open of the database. 0 when
// it could not be made.
qint64 createOneRecipientRun(const CliHome& home,
                             const std::function<bool(SendRunStore&, qint64)>& then = {})
{
    const Result<std::unique_ptr<Database>> database =
        openAddressDatabase({home.database(), kConnect});
    if (!database)
        return 0;
    SendRunStore store(**database);
    const Result<qint64> made = store.createRun({0,
                                                 QStringLiteral("Hi"),
                                                 QStringLiteral("Hello"),
                                                 {},
                                                 QStringLiteral("127.0.0.1"),
                                                 25,
                                                 QStringLiteral("none"),
                                                 {},
                                                 QStringLiteral("s@example.test"),
                                                 QStringLiteral("Co")},
                                                {{0, CliHome::address(0), {}, {}}});
    if (!made || (then && !then(store, *made)))
        return 0;
    return *made;
}

} // namespace

class TestRunResume : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void killedSendsResumedReachEveryoneOnce();
    void refusalsEndInTheirStatesAndRetryResendsTheDeferred();
    void aRunHeldByAnotherProcessIsRefusedAtOnce();
    void aResumeKeepsToTheAccountsLimitsAndTheProfileNamed();
    void aLogThatCannotBeWrittenStopsTheSend_data();
    void aLogThatCannotBeWrittenStopsTheSend();
};

// A send of 20,000 recipients is killed at many moments, each chosen by
// what the server has taken, and resumed until the run is finished: every
// recipient has the mail once, apart from those the log named 未确认, which
// were not sent again.
void TestRunResume::killedSendsResumedReachEveryoneOnce()
{
    constexpr int kCount = 20000;
    CliHome home(kCount);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    Aiosmtpd server;
    const QString file = envelopeFile(dir);
    const QString rcpts = dir.filePath(QStringLiteral("rcpts.txt"));
    QVERIFY(server.start({QStringLiteral("--pipelining"), QStringLiteral("--envelopes"), file,
                          QStringLiteral("--rcpt-log"), rcpts}));

    // The moments of the kills, after this many more messages and this many
    // more recipients accepted (of 100 a message): just after a message was
    // taken (its reply unread), amid the RCPT commands, once all RCPT
    // commands of a message are accepted (DATA on its way).
    const QList<Received> kills{{1, 100}, {3, 300},   {1, 137}, {10, 1000}, {2, 299},
                                {0, 100}, {25, 2500}, {1, 1},   {0, 50},    {40, 4001}};
    QSet<QString> unconfirmed;
    qint64 killed = 0;
    const auto receivedNow = [&] {
        return Received{lineCount(file), lineCount(rcpts)};
    };
    const auto later = [&](Received by) {
        const Received now = receivedNow();
        return Received{now.messages + by.messages, now.recipients + by.recipients};
    };
    {
        QProcess send;
        home.start(send, home.sendArguments(server.port()));
        QVERIFY(killAt(send, file, rcpts, kills[0]));
        ++killed;
    }
    const qint64 run = 1;
    for (qsizetype round = 1;; ++round) {
        QVERIFY2(round < 40, "the run never finished");
        unconfirmed += home.inState(run, QStringLiteral("unconfirmed"));
        QProcess resume;
        const Received at = round < kills.size() ? later(kills[round]) : Received{};
        home.start(resume, home.takeOnArguments(QStringLiteral("resume"), run,
                                                CliHome::server(server.port())));
        if (round < kills.size() && killAt(resume, file, rcpts, at)) {
            ++killed;
            continue;
        }
        QVERIFY(resume.waitForFinished(240000));
        const QString output =
            QString::fromUtf8(resume.readAllStandardOutput() + resume.readAllStandardError());
        QVERIFY2(resume.exitCode() == 0, qPrintable(output.right(2000)));
        if (output.contains(QStringLiteral("已完成")))
            break;
    }
    QVERIFY(killed >= 5);
    unconfirmed += home.inState(run, QStringLiteral("unconfirmed"));

    QHash<QString, int> received;
    for (const QStringList& message : envelopes(file)) {
        for (const QString& address : message)
            ++received[address];
    }
    int missing = 0;
    for (int i = 0; i < kCount; ++i) {
        const QString address = CliHome::address(i);
        const int copies = received.value(address);
        QVERIFY2(copies <= 1, qPrintable(address + QStringLiteral(" got %1 copies").arg(copies)));
        if (copies == 0) {
            QVERIFY2(unconfirmed.contains(address),
                     qPrintable(address + QStringLiteral(" got no copy")));
            ++missing;
        }
    }
    // Everyone else is accepted in the log; nobody is left to send.
    const QSet<QString> accepted = home.inState(run, QStringLiteral("accepted"));
    QCOMPARE(accepted.size() + unconfirmed.size(), qsizetype(kCount));
    QVERIFY(home.inState(run, QStringLiteral("waiting")).isEmpty());
    qInfo("%lld kills, %lld named 未确认, %d of them without a copy", killed,
          qint64(unconfirmed.size()), missing);
}

// 550 ends as 永久失败 with its code and text, 450 as 暂时失败; retry sends
// the deferred one again and not the refused one, with the document
// deleted; a database that never sent gets its run tables.
void TestRunResume::refusalsEndInTheirStatesAndRetryResendsTheDeferred()
{
    CliHome home(6);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    {
        const Result<std::unique_ptr<Database>> database =
            openAddressDatabase({home.database(), kConnect});
        QVERIFY(database);
        const Result<bool> tables = SendRunStore(**database).hasRunTables();
        QVERIFY(tables && !*tables);
    }
    QTemporaryDir dir;
    {
        Aiosmtpd server;
        QVERIFY(server.start({QStringLiteral("--refuse"), CliHome::address(1),
                              QStringLiteral("--defer"), CliHome::address(3),
                              QStringLiteral("--envelopes"), envelopeFile(dir)}));
        QCOMPARE(home.run(home.sendArguments(server.port())), 1);
        QVERIFY2(home.output().contains(QStringLiteral("发送任务 1\n")), qPrintable(home.output()));
    }
    QCOMPARE(home.inState(1, QStringLiteral("failed")), QSet<QString>{CliHome::address(1)});
    QCOMPARE(home.inState(1, QStringLiteral("deferred")), QSet<QString>{CliHome::address(3)});
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 4);
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("show"), QStringLiteral("1"),
                       QStringLiteral("--state"), QStringLiteral("failed"), QStringLiteral("--db"),
                       home.database()}),
             0);
    QVERIFY2(home.output().contains(QStringLiteral("550\t5.1.1\t<u1@example.test>: Recipient")),
             qPrintable(home.output()));

    QVERIFY(QFile::remove(home.mail())); // the run holds its mail
    {
        Aiosmtpd server;
        QVERIFY(server.start({QStringLiteral("--refuse"), CliHome::address(1),
                              QStringLiteral("--envelopes"), envelopeFile(dir)}));
        QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("retry"), 1,
                                               CliHome::server(server.port()))),
                 0);
        QCOMPARE(home.inState(1, QStringLiteral("failed")), QSet<QString>{CliHome::address(1)});
        QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 5);
        // Nothing left to retry: a finished run exits with 0 and sends nothing.
        QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("retry"), 1,
                                               CliHome::server(server.port()))),
                 0);
        QVERIFY2(home.output().contains(QStringLiteral("已完成")), qPrintable(home.output()));
        // --permanent tries the refused one again; the server still refuses it.
        QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("retry"), 1,
                                               CliHome::server(server.port())
                                                   << QStringLiteral("--permanent"))),
                 2);
        QCOMPARE(home.inState(1, QStringLiteral("failed")), QSet<QString>{CliHome::address(1)});
    }
    QList<QStringList> messages = envelopes(envelopeFile(dir));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[1], QStringList{CliHome::address(3)});
    QVERIFY(!messages[0].contains(CliHome::address(1)));
    QVERIFY(!messages[0].contains(CliHome::address(3)));
}

// Another process's lease is respected: resume exits at once with who
// holds the run and sends nothing.
void TestRunResume::aRunHeldByAnotherProcessIsRefusedAtOnce()
{
    CliHome home(3);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    const qint64 run = createOneRecipientRun(home, [](SendRunStore& store, qint64 made) {
        // A live process of this host (this test) with a lease of a minute.
        LeaseHolder other = LeaseHolder::thisProcess();
        other.token = QStringLiteral("another");
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        return bool(store.takeLease(made, other, now, now + 60000));
    });
    QVERIFY(run > 0);
    QTemporaryDir dir;
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--envelopes"), envelopeFile(dir)}));
    QElapsedTimer took;
    took.start();
    QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("resume"), run,
                                           CliHome::server(server.port()))),
             2);
    QVERIFY2(home.output().contains(QStringLiteral("正由另一个进程处理")),
             qPrintable(home.output()));
    QVERIFY(took.elapsed() < 30000);
    QVERIFY(envelopes(envelopeFile(dir)).isEmpty());
}

// The command reads the limits the window stored for the account; stored
// limits nobody can read, or a profile the file does not have, stop the
// take-on before anything is sent and leave the run to the next one.
void TestRunResume::aResumeKeepsToTheAccountsLimitsAndTheProfileNamed()
{
    CliHome home(1);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    const qint64 run = createOneRecipientRun(home);
    QVERIFY(run > 0);
    QTemporaryDir dir;
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--envelopes"), envelopeFile(dir)}));
    const QStringList resume =
        home.takeOnArguments(QStringLiteral("resume"), run, CliHome::server(server.port()));
    {
        const auto settings = UserSettings::inFile(home.userSettingsFile());
        QVERIFY(settings->save({userkeys::kLimitsSection, QStringLiteral("@127.0.0.1")},
                               QStringLiteral("messagesPerMinute=lots")));
    }
    QCOMPARE(home.run(resume), 2);
    QVERIFY2(home.output().contains(QStringLiteral("Limits/@127.0.0.1")) &&
                 home.output().contains(QStringLiteral("“lots”不是整数")),
             qPrintable(home.output()));
    {
        const auto settings = UserSettings::inFile(home.userSettingsFile());
        SendLimits limits;
        limits.perDay.messages = 1000;
        QVERIFY(saveAccountLimits(*settings, QStringLiteral("127.0.0.1"), QString(), limits));
    }
    QCOMPARE(home.run(resume + QStringList{QStringLiteral("--profile"), QStringLiteral("nosuch")}),
             2);
    QVERIFY2(home.output().contains(QStringLiteral("中没有服务商 nosuch; 可选的有: qq, ")),
             qPrintable(home.output()));
    QVERIFY(envelopes(envelopeFile(dir)).isEmpty());

    // "other" changes nothing: the run's own server, with the options.
    QCOMPARE(home.run(resume + QStringList{QStringLiteral("--profile"), QStringLiteral("other")}),
             0);
    QCOMPARE(envelopes(envelopeFile(dir)), (QList<QStringList>{{CliHome::address(0)}}));
}

void TestRunResume::aLogThatCannotBeWrittenStopsTheSend_data()
{
    QTest::addColumn<bool>("fullDisk");
    QTest::newRow("locked past the busy timeout") << false;
    QTest::newRow("disk full") << true;
}

// The database locked by another connection past the busy timeout, or its
// disk full, during a send: the send stops with the reason, and every
// recipient the server took is known to the log (not 待发).
void TestRunResume::aLogThatCannotBeWrittenStopsTheSend()
{
    QFETCH(bool, fullDisk);
    constexpr int kCount = 20000;
    CliHome home(kCount);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    std::optional<SmallDisk> disk;
    if (fullDisk) {
        disk.emplace(dir.filePath(QStringLiteral("disk")), 64 * 1024);
        if (!disk->isMounted())
            QSKIP("a small tmpfs cannot be mounted here (needs root)");
        QVERIFY(home.moveDatabase(disk->filePath(QStringLiteral("list.Mdb"))));
    }
    Aiosmtpd server;
    QVERIFY(server.start(
        {QStringLiteral("--pipelining"), QStringLiteral("--envelopes"), envelopeFile(dir)}));
    QProcess send;
    home.start(send, home.sendArguments(server.port()));
    QElapsedTimer waited;
    waited.start();
    while (lineCount(envelopeFile(dir)) < 2 && waited.elapsed() < 60000)
        QThread::usleep(200);
    sqlite3* lock = nullptr;
    if (fullDisk) {
        QVERIFY(disk->fill());
    } else {
        QCOMPARE(sqlite3_open(QFile::encodeName(home.database()).constData(), &lock), SQLITE_OK);
        sqlite3_busy_timeout(lock, 10000);
        QCOMPARE(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const bool ended = send.waitForFinished(60000);
    if (lock) {
        sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(lock);
    }
    QVERIFY(ended);
    const QString output =
        QString::fromUtf8(send.readAllStandardOutput() + send.readAllStandardError());
    QCOMPARE(send.exitCode(), 2);
    QVERIFY2(output.contains(QStringLiteral("无法写入发送记录")), qPrintable(output.right(2000)));

    // Read once the holder is gone: what its journal held is folded in.
    const QSet<QString> waiting = home.inState(1, QStringLiteral("waiting"));
    // A full disk stops the journal's next write, far from the end. A
    // locked database stops the send only when a fold has waited past the
    // busy timeout, by when a fast send may have reached its end.
    QVERIFY(!fullDisk || !waiting.isEmpty());
    qint64 sent = 0;
    for (const QStringList& message : envelopes(envelopeFile(dir))) {
        for (const QString& address : message) {
            QVERIFY2(!waiting.contains(address),
                     qPrintable(address + QStringLiteral(" sent, logged 待发")));
            ++sent;
        }
    }
    QVERIFY(!fullDisk || sent < kCount);
}

QTEST_GUILESS_MAIN(TestRunResume)
#include "test_run_resume.moc"
