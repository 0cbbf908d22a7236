/*
 * Sends one message to each recipient through SendService, over one or several connections to real
 * servers on this machine, and compares what the service told with what the server got. A test
 * makes numbered recipients, turns them into a job with eachJob and into limits with settingsFor,
 * and gives both to Send::run, which waits for the end while the log collects events. Ids and
 * addresses count from 1 and carry the same number, so numberOf leads from a stored message back
 * to its recipient. Events name recipients by their place in the list, which counts from 0.
 */
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "mail/recipient_messages.h"
#include "mail/send_service.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/each_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/recorded_arrivals.h"
#include "tests/mail/send_event_log.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// A clock that stands still: a window of the pace never empties by itself.
class StillClock final : public PaceClock {
public:
    qint64 steadyMs() const override { return 1'000'000; }
    QDateTime localNow() const override { return QDateTime(QDate(2026, 12, 24), QTime(10, 0)); }
};

QList<Recipient> recipients(int count)
{
    QList<Recipient> list;
    for (int i = 1; i <= count; ++i)
        list.append({i, u"u%1@example.test"_s.arg(i), u"客户%1公司"_s.arg(i), {}});
    return list;
}

QString subjectOf(const Recipient& r)
{
    // The expected subject, put together without the template code. It has to change together with
    // the subject in eachJob, and bodyOf with the text there.
    return r.company + u"：春季目录"_s;
}

QString bodyOf(const Recipient& r)
{
    return u"尊敬的 %1：\n本邮件发往 %2。\n"_s.arg(r.company, r.address);
}

SendJob eachJob(const QList<Recipient>& list)
{
    SendJob job;
    job.mail = {u"sales@tarvolin.test"_s, u"特沃林"_s, u"{公司名称}：春季目录"_s,
                u"尊敬的 {公司名称}：\n本邮件发往 {邮件地址}。\n"_s};
    job.recipients = list;
    // job.each decides between a message for each recipient and one message to all. It stays null
    // when the parse fails.
    Result<MailTemplates> templates = MailTemplates::parse(job.mail, builtInFieldNames());
    if (templates)
        job.each = std::make_shared<const RecipientMessages>(std::move(*templates), list);
    return job;
}

SendSettings settingsFor(quint16 port, int connections)
{
    SendSettings settings;
    settings.server = u"127.0.0.1"_s;
    settings.port = port;
    settings.localName = u"client.test"_s;
    // An upper limit and not a promise: a short list may be finished before further connections
    // are ready, and one message to all uses a single one.
    settings.limits.connections = connections;
    return settings;
}

// One send from the connection to its close, watched.
struct Send {
    SendService service;
    SendEventLog log;
    Send() { log.watch(service); }
    bool run(const SendSettings& settings, const SendJob& job, int timeoutMs = 60000)
    {
        // ended comes for a send that failed or was stopped too, so true means only that it ended
        // in time. How it ended is in log.result, which the tests check separately.
        QSignalSpy ended(&service, &SendService::ended);
        service.sendAndQuit(settings, job);
        return ended.wait(timeoutMs);
    }
    // Counts the connections that became ready over the whole send, reconnections included, and
    // not how many were open at one time.
    qsizetype sessions() const { return log.count<send_event::SessionReady>(); }
};

// The number of the recipient of an address u<N>@example.test.
int numberOf(const QString& address)
{
    return address.mid(1, address.indexOf(u'@') - 1).toInt();
}

// The messages a server stored, by the recipient they went to: each one's
// parsed form (see each_reference.py).
using Stored = QMultiMap<int, QJsonObject>;

// Stored keeps several messages for one recipient, so a double is seen instead of replacing the
// first. The total alone would not do: of two recipients, one served twice and one left out still
// make two messages. A failed check returns from this function only; the test that called it goes
// on but counts as failed.
void verifyEachOnceWithTheirText(const Stored& stored, const QList<Recipient>& list)
{
    QCOMPARE(stored.size(), list.size());
    for (const Recipient& r : list) {
        const QList<QJsonObject> got = stored.values(int(r.id));
        QVERIFY2(got.size() == 1, qPrintable(u"%1: %2 messages"_s.arg(r.address).arg(got.size())));
        const QJsonObject& m = got.front();
        QCOMPARE(m.value(u"subject"_s).toString(), subjectOf(r));
        // Line breaks and white space at the end may change on the way through a server, so both
        // sides are evened out before they are compared.
        QCOMPARE(m.value(u"body"_s).toString().replace(u"\r\n"_s, u"\n"_s).trimmed(),
                 bodyOf(r).trimmed());
    }
}

} // namespace

// A send of one message to each recipient over several connections at once,
// against real servers: each recipient gets their own message once, a
// connection that drops loses nobody and sends nobody twice, and the pace
// holds for all connections together.
class TestSendConnections : public QObject {
    Q_OBJECT
private slots:
    void eachGetsTheirOwnMessageOnce_data();
    void eachGetsTheirOwnMessageOnce();
    void aLoggedSendHasEveryoneOnceAndEachConnection();
    void aDroppedConnectionLosesNobodyAndSendsNoneTwice_data();
    void aDroppedConnectionLosesNobodyAndSendsNoneTwice();
    void stopEndsEveryConnectionAfterItsTransaction();
    void theMinuteCapHoldsAcrossConnections();
    void eachConnectionKeepsItsOwnShare();
    void oneMessageToAllGoesOverOneConnection();
};

void TestSendConnections::eachGetsTheirOwnMessageOnce_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("connections");
    for (const QString& server : {u"smtp-sink"_s, u"aiosmtpd"_s, u"postfix"_s}) {
        QTest::addRow("%s, one connection", qPrintable(server)) << server << 1;
        QTest::addRow("%s, four connections", qPrintable(server)) << server << 4;
    }
}

void TestSendConnections::eachGetsTheirOwnMessageOnce()
{
    QFETCH(QString, server);
    QFETCH(int, connections);
    // Enough that the further connections find recipients left once they
    // have logged in.
    const QList<Recipient> list = recipients(server == u"postfix" ? 40 : 80);
    // Whichever server branch runs fills this by recipient number, so the checks after the
    // branches are the same for all three servers.
    Stored stored;
    Send send;
    if (server == u"smtp-sink") {
        if (!SmtpSink::available())
            QSKIP("smtp-sink (package postfix) is not installed");
        SmtpSink sink;
        QVERIFY(sink.start());
        QVERIFY(send.run(settingsFor(sink.port(), connections), eachJob(list)));
        // The wait ends at the expected number or above it. A surplus message does not pass for
        // that reason, as the number stored is compared exactly later.
        QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() >= list.size(); }, 10000));
        for (const QString& dump : sink.dumps()) {
            const QJsonObject m = readEachMessage(dump);
            const QJsonArray rcpts = m.value(u"rcpt_tos"_s).toArray();
            // Each message has to have one envelope recipient, otherwise several people would
            // share one text.
            QCOMPARE(rcpts.size(), 1);
            stored.insert(numberOf(rcpts.at(0).toString()), m);
        }
    } else if (server == u"aiosmtpd") {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
        Aiosmtpd aiosmtpd;
        QVERIFY(aiosmtpd.start({u"--pipelining"_s}));
        QVERIFY(send.run(settingsFor(aiosmtpd.port(), connections), eachJob(list)));
        for (const QJsonObject& m : aiosmtpd.messages()) {
            const QJsonArray rcpts = m.value(u"rcpt_tos"_s).toArray();
            QCOMPARE(rcpts.size(), 1);
            stored.insert(numberOf(rcpts.at(0).toString()), m);
        }
    } else {
        if (const QString why = PostfixServer::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        PostfixServer postfix;
        QString error;
        QVERIFY2(postfix.start({}, &error), qPrintable(error));
        QVERIFY(send.run(settingsFor(postfix.port(), connections), eachJob(list)));
        QVERIFY2(QTest::qWaitFor([&] { return postfix.deliveredCount() >= list.size(); }, 60000),
                 qPrintable(postfix.log()));
        QDirIterator files(postfix.maildir() + u"/new"_s, QDir::Files);
        while (files.hasNext()) {
            const QJsonObject m = readEachMessage(files.next());
            // The delivered files are traced by their To header instead of an envelope. Each entry
            // is a pair with the address second, hence at(1).
            const QJsonArray to = m.value(u"to"_s).toArray();
            QCOMPARE(to.size(), 1);
            stored.insert(numberOf(to.at(0).toArray().at(1).toString()), m);
        }
    }
    QVERIFY(send.log.result);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(send.log.result->accepted, list.size());
    // With a limit of one there must be exactly one session. With four, how many are ready before
    // the list runs out depends on timing, so two are enough to show that the work was shared.
    if (connections == 1)
        QCOMPARE(send.sessions(), 1);
    else
        QVERIFY2(send.sessions() >= 2, qPrintable(send.log.lines.join(u'\n')));
    verifyEachOnceWithTheirText(stored, list);
    // Every recipient is told once, with their own place in the list.
    QList<int> queued;
    for (const QList<int>& transaction : send.log.queued())
        queued += transaction;
    // Several connections take recipients at the same time, so the places arrive mixed and are
    // sorted first. Compared with 0, 1, 2 up to the last, a missing place and a repeated one both
    // show.
    std::sort(queued.begin(), queued.end());
    QList<int> all(list.size());
    std::iota(all.begin(), all.end(), 0);
    QCOMPARE(queued, all);
}

// The run's log holds every recipient once and each connection; what the
// connections tell while the log closes (their QUIT, their close) comes
// after the send's end, each once.
void TestSendConnections::aLoggedSendHasEveryoneOnceAndEachConnection()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    QTemporaryDir dir;
    const QString path = makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    const DatabaseLocation location{path, testConnect()};
    Aiosmtpd server;
    QVERIFY(server.start({u"--pipelining"_s}));
    Send send;
    SendRecord record;
    record.location = location;
    record.snapshot.subject = u"{公司名称}：春季目录"_s;
    record.snapshot.server = u"127.0.0.1"_s;
    record.snapshot.security = u"none"_s;
    // The record has to be set before the send starts, since it says which database the run is
    // written to.
    send.service.setRecord(record);
    const QList<Recipient> list = recipients(120);
    QVERIFY(send.run(settingsFor(server.port(), 4), eachJob(list)));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(server.messages().size(), list.size());

    // Counted from the events and used as the measure for the sessions and for the rows in the
    // database.
    const qsizetype connected = send.log.count<send_event::Connected>();
    QVERIFY(connected >= 2);
    QCOMPARE(send.log.count<send_event::Closed>(), connected);
    QCOMPARE(send.sessions(), connected);
    // The database is opened anew by the test, so the counts below are those that were stored and
    // not what the service still has in memory.
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    QVERIFY(database);
    const Result<SendRunSummary> summary =
        SendRunStore(**database)
            .summary(send.service.lastRun(), QDateTime::currentMSecsSinceEpoch());
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(list.size()));
    const Result<QList<SendRunSession>> sessions =
        runSessions(**database, send.service.lastRun(), record.snapshot);
    QVERIFY(sessions);
    QCOMPARE(sessions->size(), connected);
}

void TestSendConnections::aDroppedConnectionLosesNobodyAndSendsNoneTwice_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<bool>("completed");
    // Nothing of the message went: its recipient goes to another connection.
    QTest::newRow("amid RCPT") << QStringList{u"--fault"_s, u"rcpt"_s, u"--after"_s, u"1"_s}
                               << true;
    QTest::newRow("421 to RCPT") << QStringList{u"--fault"_s, u"421"_s, u"--after"_s, u"1"_s}
                                 << true;
    // Part of the message, or all of it unanswered: its recipient is left as
    // one connection's send leaves it (暂时失败, 未确认), not sent again.
    QTest::newRow("amid the message")
        << QStringList{u"--fault"_s, u"data"_s, u"--after"_s, u"100"_s} << false;
    QTest::newRow("after the final dot") << QStringList{u"--fault"_s, u"dot"_s} << false;
}

void TestSendConnections::aDroppedConnectionLosesNobodyAndSendsNoneTwice()
{
    QFETCH(QStringList, fault);
    QFETCH(bool, completed);
    QTemporaryDir dir;
    const QString envelopes = dir.filePath(u"envelopes.jsonl"_s);
    ScriptServer server;
    QVERIFY(server.start(u"dropping_smtp_server.py"_s,
                         fault + QStringList{u"--message"_s, u"9"_s, u"--envelopes"_s, envelopes}));
    const QList<Recipient> list = recipients(30);
    Send send;
    QVERIFY(send.run(settingsFor(server.port(), 4), eachJob(list)));
    QVERIFY(send.log.result);
    // completed says whether all recipients could still be served. It is false for the two faults
    // that strike once the message has begun to go out.
    QCOMPARE(send.log.result->outcome == SendResult::Outcome::Completed, completed);
    QVERIFY(send.sessions() >= 4);

    QHash<int, int> received;
    QFile file(envelopes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The server writes one JSON object for each message on a line of its own. The split leaves an
    // empty piece after the last line break, which is passed over.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        for (const QJsonValue& to :
             QJsonDocument::fromJson(line).object().value(u"recipients"_s).toArray())
            ++received[numberOf(to.toString())];
    }
    // Those left as a failed transaction leaves them, and how.
    QHash<int, bool> failed; // recipient -> the message had gone out
    for (const send_event::TransactionFailed& f : send.log.all<send_event::TransactionFailed>()) {
        // Events give places from 0 and the addresses count from 1, so place 0 is recipient 1.
        for (const int index : f.recipients)
            failed.insert(index + 1, f.messageOut);
    }
    // A send is complete exactly when no transaction failed. The dropped connections alone do not
    // spoil it, as long as their recipients went to another one.
    QCOMPARE(failed.isEmpty(), completed);
    int accepted = 0;
    for (const Recipient& r : list) {
        const int n = int(r.id);
        // This holds for everyone, whether their transaction failed or not: nobody may get the
        // message a second time.
        QVERIFY2(received.value(n) <= 1, qPrintable(r.address + u" twice"_s));
        if (failed.contains(n)) {
            // The server may have taken it only once its message had all
            // gone out (未确认); before that it has not (暂时失败).
            if (!failed.value(n))
                QCOMPARE(received.value(n), 0);
        } else {
            QVERIFY2(received.value(n) == 1, qPrintable(r.address + u" lost"_s));
            ++accepted;
        }
    }
    // Recipients whose message went out without an answer are not counted as accepted, even if the
    // server did store it.
    QCOMPARE(send.log.result->accepted, accepted);
}

void TestSendConnections::stopEndsEveryConnectionAfterItsTransaction()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QVERIFY(server.start({u"--pipelining"_s}));
    Send send;
    // Stopped once, when the further connections are sending too (a second
    // stop closes every connection at once).
    bool stopped = false;
    // progress comes again and again until the connections have finished, so the flag is what
    // keeps stop() from being called twice.
    QObject::connect(&send.service, &SendService::progress, [&](int answered, int) {
        if (!stopped && answered >= 40 && send.sessions() >= 3) {
            stopped = true;
            send.service.stop();
        }
    });
    // Far more than the 40 answers that trigger the stop, so that plenty of recipients are left
    // when it comes.
    const QList<Recipient> list = recipients(2000);
    QVERIFY(send.run(settingsFor(server.port(), 4), eachJob(list)));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Stopped);
    QVERIFY(send.sessions() >= 3);
    const int accepted = send.log.result->accepted;
    QVERIFY2(accepted >= 40 && accepted < list.size(), qPrintable(QString::number(accepted)));
    // Every message the server took was told as taken, and none twice.
    QStringList to;
    for (const QJsonObject& m : server.messages())
        to << m.value(u"rcpt_tos"_s).toArray().at(0).toString();
    // A message the server took without it being told as accepted would make this number larger.
    // The set on the next line finds an address that was served twice.
    QCOMPARE(to.size(), accepted);
    QCOMPARE(QSet<QString>(to.begin(), to.end()).size(), accepted);
    QCOMPARE(send.log.count<send_event::TransactionFailed>(), 0);
    // Each connection ends with QUIT.
    QTRY_COMPARE(send.log.count<send_event::Closed>(), send.log.count<send_event::Connected>());
}

void TestSendConnections::theMinuteCapHoldsAcrossConnections()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QVERIFY(server.start({u"--pipelining"_s}));
    // Declared before send, so the clock still exists while the service that was given it is
    // destroyed.
    const StillClock clock;
    Send send;
    send.service.setPaceClock(clock);
    // A wait for the window's room pauses the send at once.
    send.service.setLongestWait(1000);
    SendSettings settings = settingsFor(server.port(), 4);
    // With six for each connection, the four together could have sent all 20. Exactly six accepted
    // shows that they count against one shared limit.
    settings.limits.perMinute.messages = 6;
    QVERIFY(send.run(settings, eachJob(recipients(20))));
    QVERIFY(send.log.result);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Stopped);
    // A valid time here marks a pause for the pace, as opposed to a stop that somebody asked for.
    QVERIFY(send.log.result->pausedUntil.isValid());
    QCOMPARE(send.log.result->accepted, 6);
    QCOMPARE(server.messages().size(), 6);
    QVERIFY(send.sessions() >= 2);
}

void TestSendConnections::eachConnectionKeepsItsOwnShare()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QTemporaryDir dir;
    const QString arrivals = dir.filePath(u"arrivals.jsonl"_s);
    QVERIFY(server.start({u"--pipelining"_s, u"--arrivals"_s, arrivals}));
    Send send;
    SendSettings settings = settingsFor(server.port(), 3);
    settings.limits.messagesPerConnection = 3;
    const QList<Recipient> list = recipients(30);
    QVERIFY(send.run(settings, eachJob(list)));
    QVERIFY(send.log.result);
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QHash<int, int> perConnection;
    QStringList to;
    // The test:: is needed because the local variable arrivals hides the function of the same
    // name.
    for (const Arrival& arrival : test::arrivals(arrivals)) {
        ++perConnection[arrival.port];
        to += arrival.to;
    }
    QCOMPARE(to.size(), list.size());
    QCOMPARE(QSet<QString>(to.begin(), to.end()).size(), list.size());
    // Each of the three makes a new connection after its own third message,
    // not after the third of them all: only its last may carry fewer.
    int shortOnes = 0;
    for (auto it = perConnection.begin(); it != perConnection.end(); ++it) {
        QVERIFY2(it.value() <= 3, qPrintable(u"%1 messages on one connection"_s.arg(it.value())));
        shortOnes += it.value() < 3 ? 1 : 0;
    }
    // Thirty recipients need at least ten connections of three. Eight full ones and three with two
    // messages each also make 30 and are allowed, one short connection for each of the three. If
    // the third message of all of them together ended a connection, many more would be short.
    QVERIFY2(shortOnes <= 3,
             qPrintable(u"%1 connections of %2 carried fewer than 3"_s.arg(shortOnes).arg(
                 perConnection.size())));
}

void TestSendConnections::oneMessageToAllGoesOverOneConnection()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QVERIFY(server.start({u"--pipelining"_s}));
    Send send;
    SendJob job = eachJob(recipients(10));
    // Without each, the job is one message for the whole list. Subject and text are replaced as
    // well, since no recipient's values would fill their fields.
    job.each.reset();
    job.mail.subject = u"目录"_s;
    job.mail.body = u"您好"_s;
    QVERIFY(send.run(settingsFor(server.port(), 4), job));
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(send.sessions(), 1);
    // Ten recipients share one stored message, and the limit of four connections makes no
    // difference, because there is nothing to divide.
    QCOMPARE(server.messages().size(), 1);
}

QTEST_GUILESS_MAIN(TestSendConnections)
#include "test_send_connections.moc"
