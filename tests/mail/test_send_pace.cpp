/*
 * Runs whole sends through SendService against local SMTP servers and checks how they are paced:
 * gaps, caps per connection and per day, stops, and replies that ask for less. A test starts its
 * server first, because settingsFor needs the port, then sets limits and hooks on the service, and
 * PacedSend blocks in an event loop until the send has ended. Results are compared from two sides:
 * the events and transcript lines gathered by SendEventLog, and the arrivals file written by the
 * server. The logged sends at the end add a third side, the day count and run records in an
 * address database that is reopened after the send.
 */
#include "addressbook/address_records.h"
#include "addressbook/send_account_days.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "mail/send_service.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/recorded_arrivals.h"
#include "tests/mail/send_event_log.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::Aiosmtpd;
using tarvolin::test::SendEventLog;

namespace {

QStringList addresses(int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("u%1@x.test").arg(i);
    return out;
}

SendJob jobFor(const QStringList& to)
{
    SendJob job;
    job.mail = {QStringLiteral("me@x.test"), QStringLiteral("Co"), QStringLiteral("Hi"),
                QStringLiteral("Hello")};
    for (const QString& address : to)
        job.recipients.append({0, address, QString(), {}});
    return job;
}

SendSettings settingsFor(quint16 port, const SendLimits& limits)
{
    SendSettings settings;
    settings.server = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.localName = QStringLiteral("client.test");
    settings.limits = limits;
    return settings;
}

// The record of a logged send into the database at location.
SendRecord recordIn(const DatabaseLocation& location)
{
    // The subject and host repeat those of jobFor and settingsFor. The snapshot is needed again
    // after the send, when runSessions takes it together with the run's id.
    SendRecord record;
    record.location = location;
    record.snapshot.subject = QStringLiteral("Hi");
    record.snapshot.server = QStringLiteral("127.0.0.1");
    record.snapshot.security = QStringLiteral("none");
    return record;
}

// A server that records when each message came and on which connection.
struct RecordingServer {
    Aiosmtpd server;
    QTemporaryDir dir;
    // The file lies in this object's own temporary directory, so a test that starts several
    // servers in turn, as the pipelining loop does, never counts messages of an earlier one.
    QString arrivals() const { return dir.filePath(QStringLiteral("arrivals.jsonl")); }
    bool start(QStringList options = {})
    {
        return server.start(QStringList{QStringLiteral("--arrivals"), arrivals()} + options);
    }
    // The file is read again at each call, so a result is a picture of that moment; tests that
    // index into it keep one copy.
    QList<test::Arrival> received() const { return test::arrivals(arrivals()); }
    // Every address of the list exactly once.
    bool everyoneOnce(const QStringList& list) const
    {
        // Flattens the messages into one list and compares it sorted, so neither the grouping into
        // messages nor their order matters. Lists rather than sets are compared, so a repeat
        // shows: for u0 and u1, arrivals of u0 and then u0, u1 give u0, u0, u1 and fail.
        QStringList got;
        for (const test::Arrival& a : received())
            got += a.to;
        got.sort();
        QStringList want = list;
        want.sort();
        // The caller's QVERIFY reports no more than a false value, so the addresses that came are
        // printed here.
        if (got != want)
            qWarning("received %s", qPrintable(got.join(u' ')));
        return got == want;
    }
};

// Runs one send from connection to close.
struct PacedSend {
    SendService service;
    SendEventLog log;
    // The log is attached before a send can begin, so the first Connected event is counted too.
    PacedSend() { log.watch(service); }
    // True means that the service reported its end within the timeout, not that anything was
    // delivered: a send refused for bad limits also returns true. Callers must check log.result or
    // the server's arrivals themselves. The spy's wait() counts just the signals that come after
    // it is called, so it relies on ended being emitted from the event loop and not from inside
    // sendAndQuit.
    bool run(const SendSettings& settings, const QStringList& to, int timeoutMs = 30000)
    {
        QSignalSpy ended(&service, &SendService::ended);
        service.sendAndQuit(settings, jobFor(to));
        return ended.wait(timeoutMs);
    }
    // Matches a part of a line, so a test can leave out what varies, such as the clock time after
    // a wait.
    bool transcriptHas(const QString& text) const
    {
        return std::any_of(log.lines.begin(), log.lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }
    // Counts connections as the client saw them; the tests that group arrivals by port get the
    // server's view of the same thing.
    int connections() const { return int(log.count<send_event::Connected>()); }
};

// The provider rules of the test: a text in the reply, what it asks.
ReplyAction ruleFor(const SmtpReply& reply, ReplyStage stage)
{
    // The rules are tried in order and the first key found anywhere in the reply decides, whatever
    // the stage or the reply code. "550 RP:RCL too many recipients" thus becomes FewerRecipients
    // although 550 is a permanent refusal. The explanation built here is the text the transcript
    // checks look for.
    const QString text = reply.toString();
    const QList<std::pair<QString, ReplyActionKind>> rules{
        {QStringLiteral("RP:RCL"), ReplyActionKind::FewerRecipients},
        {QStringLiteral("RP:DRC"), ReplyActionKind::Reconnect},
        {QStringLiteral("MI:STC"), ReplyActionKind::StopForToday},
        {QStringLiteral("DT:SPM"), ReplyActionKind::StopRun},
    };
    for (const auto& [key, kind] : rules) {
        if (text.contains(key)) {
            ReplyAction action;
            action.kind = kind;
            action.rule = key;
            action.explanation = QStringLiteral("规则 %1").arg(key);
            return action;
        }
    }
    // A reply without a key, such as "451 4.7.1 slow down", gets the ordinary classification, the
    // one place where the stage counts.
    return ReplyClassifier().classify(reply, stage);
}

} // namespace

class TestSendPace : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so without aiosmtpd they are
    // skipped rather than failed.
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void perConnectionLimitReconnectsAndKeepsTheGap();
    void longWaitClosesTheConnectionFirst();
    void dayCapPausesTheSend();
    void stopDuringAWaitEndsAtOnce();
    void repliesThatAskToSlowDown_data();
    void repliesThatAskToSlowDown();
    void limitsChangedDuringTheSendApplyToTheNext();
    void badLimitsRefuseTheSend();
    void loggedSendKeepsTheDayCountAndEachConnection();
    void aConnectionLostBeforeTheMessageCountsNothingForTheDay_data();
    void aConnectionLostBeforeTheMessageCountsNothingForTheDay();
};

// The one test in real time: 2 messages a connection, a gap of 0.2 s.
void TestSendPace::perConnectionLimitReconnectsAndKeepsTheGap()
{
    // Nine recipients at two a message make five messages (2, 2, 2, 2, 1), and two messages a
    // connection make three connections (2, 2, 1). The server is started with the same bound of
    // two.
    RecordingServer server;
    QVERIFY(server.start({QStringLiteral("--pipelining"), QStringLiteral("--most-per-connection"),
                          QStringLiteral("2")}));
    SendLimits limits;
    limits.recipientsPerMessage = 2;
    limits.messagesPerConnection = 2;
    limits.gapMinMs = limits.gapMaxMs = 200;
    const QStringList to = addresses(9);
    PacedSend send;
    QVERIFY(send.run(settingsFor(server.server.port(), limits), to));
    QVERIFY(send.log.result);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(send.log.result->accepted, 9);
    QVERIFY(server.everyoneOnce(to));
    const auto received = server.received();
    QCOMPARE(received.size(), 5);
    QMap<int, int> perConnection;
    // The client's port stands for the connection. The gap is checked between all neighbouring
    // messages, also those on either side of a reconnect, so a new connection must not cut the
    // wait short. Arrival times are in seconds; 0.19 leaves 10 ms of tolerance below the 200 ms
    // gap.
    for (qsizetype i = 0; i < received.size(); ++i) {
        ++perConnection[received[i].port];
        if (i > 0)
            QVERIFY2(received[i].at - received[i - 1].at >= 0.19,
                     qPrintable(QString::number(received[i].at - received[i - 1].at)));
    }
    QCOMPARE(perConnection.size(), 3);
    for (const int count : perConnection)
        QVERIFY(count <= 2);
    QCOMPARE(send.connections(), 3);
    QVERIFY(send.transcriptHas(
        QStringLiteral("已达到每个连接 2 封邮件的限制: 关闭这个连接, 马上重新连接后继续发送")));
    // The transcript shows the 200 ms wait as one second.
    QVERIFY(send.transcriptHas(QStringLiteral("按设定的间隔: 等待 1 秒, 在 ")));
}

void TestSendPace::longWaitClosesTheConnectionFirst()
{
    RecordingServer server;
    QVERIFY(server.start());
    SendLimits limits;
    limits.recipientsPerMessage = 1;
    limits.gapMinMs = limits.gapMaxMs = 150;
    const QStringList to = addresses(3);
    PacedSend send;
    // The gap of 150 ms is longer than the 50 ms a connection may stay idle, so it is closed
    // before each wait. Three messages have two waits between them, which gives three connections
    // even though no limit per connection is set.
    send.service.setLongestIdle(50);
    QVERIFY(send.run(settingsFor(server.server.port(), limits), to));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QVERIFY(server.everyoneOnce(to));
    QCOMPARE(send.connections(), 3);
    QVERIFY(send.transcriptHas(QStringLiteral("先关闭连接, 在 ")));
    QVERIFY(send.transcriptHas(QStringLiteral("------连接已经关闭, 将重新连接------")));
}

void TestSendPace::dayCapPausesTheSend()
{
    RecordingServer server;
    QVERIFY(server.start({QStringLiteral("--most-recipients"), QStringLiteral("3")}));
    SendLimits limits;
    limits.recipientsPerMessage = 2;
    limits.perDay.recipients = 3;
    const QStringList to = addresses(5);
    PacedSend send;
    QVERIFY(send.run(settingsFor(server.server.port(), limits), to));
    QVERIFY(send.log.result);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(send.log.result->accepted, 3);
    // The pause ends at the next local midnight, when a new day's count begins.
    const QDateTime tomorrow(QDate::currentDate().addDays(1), QTime(0, 0));
    QCOMPARE(send.log.result->pausedUntil, tomorrow);
    // Two and then one: the cap is never reached by the server's count.
    const auto received = server.received();
    // The second message is cut to what the cap leaves: 3 - 2 = 1 recipient, although two fit in a
    // message and three are still to go. No refusal may appear, as the client has to stop by its
    // own count before the server does.
    QCOMPARE(received.size(), 2);
    QCOMPARE(received[1].to.size(), 1);
    QCOMPARE(send.log.refused().size(), 0);
    QVERIFY(send.transcriptHas(
        QStringLiteral(
            "已达到每天 3 个收件人的限制: 今天不再发送, 发送任务暂停; %1 以后可以继续发送")
            .arg(tomorrow.toString(QStringLiteral("yyyy-MM-dd HH:mm")))));
    // Reaching the cap still closes the session in the normal way instead of just dropping it.
    QVERIFY(send.log.has(send_event::Note::Kind::Quitting));
}

void TestSendPace::stopDuringAWaitEndsAtOnce()
{
    RecordingServer server;
    QVERIFY(server.start());
    SendLimits limits;
    limits.recipientsPerMessage = 1;
    limits.gapMinMs = limits.gapMaxMs = 20'000;
    PacedSend send;
    // run() would block until the end, so the send is started by hand to leave room for a stop in
    // the middle.
    QSignalSpy ended(&send.service, &SendService::ended);
    send.service.sendAndQuit(settingsFor(server.server.port(), limits), jobFor(addresses(3)));
    // The Paced event marks the start of the first wait, after one message. Stopping earlier could
    // interrupt a transaction instead of the wait this test is about.
    QTRY_COMPARE_WITH_TIMEOUT(send.log.count<send_event::Paced>(), 1, 10000);
    QElapsedTimer stopped;
    stopped.start();
    send.service.stop();
    QVERIFY(ended.wait(5000));
    // Five seconds is far below the 20 s gap, so an end within it shows that the wait was cut off
    // and not sat out.
    QVERIFY(stopped.elapsed() < 5000);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(send.log.result->accepted, 1);
    QCOMPARE(server.received().size(), 1);
}

void TestSendPace::repliesThatAskToSlowDown_data()
{
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<int>("outcome");     // SendResult::Outcome
    QTest::addColumn<int>("delivered");   // recipients the server took
    QTest::addColumn<int>("connections"); // made by the send
    QTest::addColumn<QString>("line");    // in the transcript
    // Builds the option for a scripted answer: rcpt(3, "550 ...") gives "--answer-rcpt" and "3=550
    // ...", so the third RCPT gets that reply. The data helper below does the same for the DATA
    // stage.
    const auto rcpt = [](int n, const char* text) {
        return QStringList{QStringLiteral("--answer-rcpt"),
                           QStringLiteral("%1=%2").arg(n).arg(QLatin1String(text))};
    };
    const auto data = [](int n, const char* text) {
        return QStringList{QStringLiteral("--answer-data"),
                           QStringLiteral("%1=%2").arg(n).arg(QLatin1String(text))};
    };
    // All rows send eight recipients, four a message. Here two were taken before the third was
    // answered, so two becomes the new maximum, and the one answered with 550 must still be
    // delivered later on the same connection.
    QTest::newRow("fewer recipients")
        << rcpt(3, "550 RP:RCL too many recipients") << int(SendResult::Outcome::Completed) << 8
        << 1 << QStringLiteral("规则 RP:RCL: 以后每封邮件最多 2 个收件人");
    QTest::newRow("reconnect") << rcpt(2, "450 RP:DRC too many on this connection")
                               << int(SendResult::Outcome::Completed) << 8 << 2
                               << QStringLiteral("规则 RP:DRC: 关闭这个连接, 马上重新连接");
    // The first message of four has gone through when the second is answered with this reply,
    // hence four delivered.
    QTest::newRow("stop for today")
        << data(2, "554 MI:STC daily count") << int(SendResult::Outcome::Stopped) << 4 << 1
        << QStringLiteral("规则 MI:STC: 今天不再发送");
    QTest::newRow("stop the run") << data(1, "554 DT:SPM content refused")
                                  << int(SendResult::Outcome::Failed) << 0 << 1
                                  << QStringLiteral("发送失败: 规则 DT:SPM");
    // A reply no rule knows: as always, the recipient is put off.
    QTest::newRow("unknown") << rcpt(2, "451 4.7.1 slow down")
                             << int(SendResult::Outcome::Completed) << 7 << 1
                             << QStringLiteral("451 4.7.1 slow down");
}

void TestSendPace::repliesThatAskToSlowDown()
{
    QFETCH(QStringList, serverOptions);
    QFETCH(int, outcome);
    QFETCH(int, delivered);
    QFETCH(int, connections);
    QFETCH(QString, line);
    // With pipelining the client may have sent further commands before it reads the scripted
    // reply; the outcome has to be the same either way. Each pass starts a new server and a new
    // service, so no state carries over.
    for (const bool pipelining : {false, true}) {
        RecordingServer server;
        QVERIFY(
            server.start(serverOptions + (pipelining ? QStringList{QStringLiteral("--pipelining")}
                                                     : QStringList{})));
        SendLimits limits;
        limits.recipientsPerMessage = 4;
        const QStringList to = addresses(8);
        PacedSend send;
        // The provider's rules of the test in place of the table's.
        send.service.setReplyMeaning(ruleFor);
        QVERIFY(send.run(settingsFor(server.server.port(), limits), to));
        QVERIFY(send.log.result);
        QCOMPARE(int(send.log.result->outcome), outcome);
        int got = 0;
        for (const auto& arrival : server.received())
            got += int(arrival.to.size());
        QCOMPARE(got, delivered);
        QCOMPARE(send.connections(), connections);
        QVERIFY2(send.transcriptHas(line), qPrintable(send.log.lines.join(u'\n')));
        // The rows that stop early or put a recipient off leave addresses out on purpose, so the
        // full list is compared just for those that deliver all eight.
        if (outcome == int(SendResult::Outcome::Completed) && delivered == 8)
            QVERIFY(server.everyoneOnce(to));
    }
}

// A send that began with no limit gets one when its first message has
// gone: the transactions after it keep to it.
void TestSendPace::limitsChangedDuringTheSendApplyToTheNext()
{
    RecordingServer server;
    QVERIFY(server.start());
    SendLimits none;
    none.recipientsPerMessage = 1;
    const QStringList to = addresses(7);
    PacedSend send;
    SendLimits perConnection = none;
    perConnection.messagesPerConnection = 2;
    // Changes the limits from inside the report of a queued message, while the send is running.
    // The comparison makes this happen once: after the first change the service's limits equal
    // perConnection.
    QObject::connect(&send.service, &SendService::reported, [&](const SendEvent& event) {
        if (std::holds_alternative<send_event::TransactionQueued>(event) &&
            send.service.limits() != perConnection)
            send.service.setLimits(perConnection);
    });
    QVERIFY(send.run(settingsFor(server.server.port(), none), to));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QVERIFY(server.everyoneOnce(to));
    QMap<int, int> perPort;
    for (const auto& arrival : server.received())
        ++perPort[arrival.port];
    // The first connection carried what went before the change was heard.
    QVERIFY2(perPort.size() >= 3, qPrintable(QString::number(perPort.size())));
    // The first connection is left out because it began without a limit. If it carried three of
    // the seven messages, four remain, as 2 and 2 on two more connections; that is the least that
    // both this count and the three ports above allow.
    int after = 0;
    for (const auto& [port, count] : perPort.asKeyValueRange()) {
        if (port != server.received().first().port) {
            QVERIFY(count <= 2);
            after += count;
        }
    }
    QVERIFY(after >= 4);
}

void TestSendPace::badLimitsRefuseTheSend()
{
    RecordingServer server;
    QVERIFY(server.start());
    SendLimits limits;
    // One negative limit is enough to refuse the send before any mail goes out. The service then
    // emits sendNotStarted with the reason and still emits ended, which is why run() returns true
    // here.
    limits.perMinute.messages = -1;
    PacedSend send;
    QSignalSpy notStarted(&send.service, &SendService::sendNotStarted);
    QVERIFY(send.run(settingsFor(server.server.port(), limits), addresses(1)));
    QCOMPARE(notStarted.size(), 1);
    QCOMPARE(notStarted[0][0].toString(), QStringLiteral("发送限制不能是负数。"));
    QCOMPARE(server.received().size(), 0);
}

// A logged send reads the account's day count, adds to it and records each
// connection with its run.
void TestSendPace::loggedSendKeepsTheDayCountAndEachConnection()
{
    QTemporaryDir dir;
    const QString path = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    const DatabaseLocation location{path, test::testConnect()};
    const QString account =
        sendAccountKey(QStringLiteral("127.0.0.1"), QString(), QStringLiteral("me@x.test"));
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        QVERIFY(database);
        // Seeds today with 4 messages and 7 recipients. The block closes this database connection
        // before the send opens its own.
        QVERIFY(addToAccountDay(**database, account, QDate::currentDate(), {4, 7}));
    }
    RecordingServer server;
    QVERIFY(server.start());
    SendLimits limits;
    limits.recipientsPerMessage = 1;
    limits.messagesPerConnection = 2;
    limits.perDay.recipients = 10; // 7 sent already today: 3 more
    PacedSend send;
    const SendRecord record = recordIn(location);
    send.service.setRecord(record);
    QVERIFY(send.run(settingsFor(server.server.port(), limits), addresses(5)));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(send.log.result->accepted, 3);
    QCOMPARE(server.received().size(), 3);

    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    QVERIFY(database);
    const Result<AccountDayCount> today = readAccountDay(**database, account, QDate::currentDate());
    QVERIFY(today);
    // Three messages of one recipient each were added: 4 + 3 = 7 messages and 7 + 3 = 10
    // recipients, exactly the cap.
    QCOMPARE(*today, (AccountDayCount{7, 10}));
    const Result<QList<SendRunSession>> sessions =
        runSessions(**database, send.service.lastRun(), record.snapshot);
    QVERIFY(sessions);
    QCOMPARE(sessions->size(), 2); // the run's start and the second connection
    const Result<SendRunSummary> summary =
        SendRunStore(**database)
            .summary(send.service.lastRun(), QDateTime::currentMSecsSinceEpoch());
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(3));
    // The two recipients the cap held back stay waiting in the run and are not recorded as failed,
    // so 3 + 2 accounts for all five.
    QCOMPARE(summary->count(RecipientState::Waiting), qint64(2));
}

void TestSendPace::aConnectionLostBeforeTheMessageCountsNothingForTheDay_data()
{
    // Where the server drops the first message's connection, and what the
    // day then counts of its three recipients: before its content nothing
    // reached the server; amid or after it, the server may have kept it.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("counted");
    QTest::newRow("amid its recipients") << QStringLiteral("rcpt") << qint64(0);
    QTest::newRow("after its final dot") << QStringLiteral("dot") << qint64(3);
}

// A logged send whose connection is lost in its first transaction adds to
// the account's day what the server may have accepted, and no more.
void TestSendPace::aConnectionLostBeforeTheMessageCountsNothingForTheDay()
{
    QFETCH(QString, fault);
    QFETCH(qint64, counted);
    QTemporaryDir dir;
    const QString path = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    const DatabaseLocation location{path, test::testConnect()};
    test::ScriptServer server;
    QVERIFY(server.start(QStringLiteral("dropping_smtp_server.py"),
                         {QStringLiteral("--fault"), fault, QStringLiteral("--message"),
                          QStringLiteral("1"), QStringLiteral("--after"), QStringLiteral("3")}));
    SendLimits limits;
    // The cap lies far above three recipients, so it cannot end the send; what is counted depends
    // on the moment of the drop alone.
    limits.perDay.recipients = 100;
    PacedSend send;
    const SendRecord record = recordIn(location);
    send.service.setRecord(record);
    QVERIFY(send.run(settingsFor(server.port(), limits), addresses(3)));
    QVERIFY(send.log.result);
    // Zero in both rows, since the client never read a reply that accepted the message. After the
    // final dot the day count must still rise by three, so it cannot be taken from this number.
    QCOMPARE(send.log.result->accepted, 0);

    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    QVERIFY(database);
    const QString account =
        sendAccountKey(QStringLiteral("127.0.0.1"), QString(), QStringLiteral("me@x.test"));
    const Result<AccountDayCount> today = readAccountDay(**database, account, QDate::currentDate());
    // The error is read only when the result failed. In the row with a count of zero the read must
    // still succeed and give 0.
    QVERIFY2(today, qPrintable(today ? QString() : today.error().text));
    QCOMPARE(today->recipients, counted);
}

// Creates a QCoreApplication, which provides the event loop that the signal waits need without a
// display. The .moc include below is required because a class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestSendPace)
#include "test_send_pace.moc"
