#include "addressbook/send_run_journal.h"
#include "addressbook/send_runs.h"
#include "mail/reply_classifier.h"
#include "mail/send_service.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/send_event_log.h"
#include "tests/mail/test_certificates.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

using namespace tarvolin;
using tarvolin::test::Aiosmtpd;
using tarvolin::test::ScriptedSmtpServer;
using tarvolin::test::SmtpSink;
using tarvolin::test::TestCertificates;

namespace {

SendJob job(const QStringList& addresses, const QString& sender = QStringLiteral("me@x.test"))
{
    SendJob j;
    j.mail = {sender, QStringLiteral("ACME"), QStringLiteral("新品"), QStringLiteral("正文")};
    for (const QString& address : addresses)
        j.recipients.append({0, address, QStringLiteral("甲"), {}});
    return j;
}

SendSettings settingsFor(quint16 port, const QString& user = QString())
{
    SendSettings settings;
    settings.server = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.user = user;
    settings.localName = QStringLiteral("client.test");
    return settings;
}

const QString kLoginPassword = QStringLiteral("Pa55-授权码");

// A STARTTLS server on this machine with the login me@x.test and
// kLoginPassword, and the settings that reach it.
struct LoginServer {
    TestCertificates certificates;
    Aiosmtpd aiosmtpd;

    bool start()
    {
        return certificates.make() &&
               aiosmtpd.start(
                   certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls")) +
                   QStringList{QStringLiteral("--user"), QStringLiteral("me@x.test"),
                               QStringLiteral("--password"), kLoginPassword});
    }
    SendSettings settings() const
    {
        SendSettings s = settingsFor(aiosmtpd.port(), QStringLiteral("me@x.test"));
        s.security = ConnectionSecurity::StartTls;
        s.extraCaCertificates = certificates.authority();
        return s;
    }
};

// A password source that answers when the test says so, and counts the
// questions.
class HeldPasswords final : public PasswordSource {
public:
    int asked = 0;
    void findPassword(const SendSettings&, QObject*, Done done) override
    {
        ++asked;
        m_done = std::move(done);
    }
    void answer(const PasswordAnswer& answer) { std::exchange(m_done, nullptr)(answer); }

private:
    Done m_done;
};

// What a service reported, in the order it came.
struct Events {
    test::SendEventLog log;
    QStringList& transcript = log.lines; // as the front ends make it
    QStringList notConnected;
    QStringList notStarted;
    QList<SendResult> results;
    int connected = 0;
    int connectFailed = 0;
    int ended = 0;

    explicit Events(SendService& service)
    {
        log.watch(service);
        QObject::connect(&service, &SendService::notConnected,
                         [this](const QString& reason) { notConnected << reason; });
        QObject::connect(&service, &SendService::sendNotStarted,
                         [this](const QString& reason) { notStarted << reason; });
        QObject::connect(&service, &SendService::sendFinished,
                         [this](const SendResult& r) { results << r; });
        QObject::connect(&service, &SendService::connected, [this] { ++connected; });
        QObject::connect(&service, &SendService::connectFailed, [this] { ++connectFailed; });
        QObject::connect(&service, &SendService::ended, [this] { ++ended; });
        QObject::connect(
            &service, &SendService::testFinished,
            [this](bool ok, const QString& failure) { tests << qMakePair(ok, failure); });
    }
    QList<QPair<bool, QString>> tests;

    // The kinds of the events, by their place in SendEvent.
    QList<qsizetype> kinds() const
    {
        QList<qsizetype> out;
        for (const SendEvent& e : log.events)
            out << qsizetype(e.index());
        return out;
    }
};

template <class T>
qsizetype kind()
{
    return qsizetype(SendEvent(T{}).index());
}

// A service with a held password source, and the login server it goes to.
struct LoginRun {
    LoginServer server;
    HeldPasswords passwords;
    SendService service;
    Events events{service};

    LoginRun() { service.setPasswordSource(&passwords); }
};

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QStringList addresses(int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list << QStringLiteral("user%1@example.test").arg(i);
    return list;
}

// A service connected to a scripted server, its sends logged as runs of an
// address database of its own.
struct LoggedSend {
    QTemporaryDir dir;
    QString path = test::makeAddressDatabase(QDir(dir.path()));
    ScriptedSmtpServer server;
    SendService service;
    Events events{service};
    SendRecord record;

    // Connects and sets the record; false when either fails.
    bool connect()
    {
        if (path.isEmpty())
            return false;
        QSignalSpy connected(&service, &SendService::connected);
        service.connectToServer(settingsFor(server.port()));
        if (!connected.wait(5000))
            return false;
        record.location = {path, test::testConnect()};
        record.snapshot.subject = QStringLiteral("新品");
        service.setRecord(record);
        return true;
    }
    Result<SendRunSummary> summary(qint64 run) const
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(record.location);
        if (!database)
            return std::unexpected(database.error());
        return SendRunStore(**database).summary(run, QDateTime::currentMSecsSinceEpoch());
    }
};

} // namespace

class TestSendService : public QObject {
    Q_OBJECT
private slots:
    void sendAndQuitDeliversAndEndsWithTheClose();
    void sendAndQuitEndsOnWhatKeepsTheSendFromGoing_data();
    void sendAndQuitEndsOnWhatKeepsTheSendFromGoing();
    void serverThatKeepsTheConnectionAfterQuitIsNotWaitedForLong();
    void loginAsksThePasswordSourceBeforeConnecting_data();
    void loginAsksThePasswordSourceBeforeConnecting();
    void passwordFromTheSourceLogsIn();
    void passwordThatComesAfterStopConnectsNothing();
    void connectionServesSeveralSends();
    void aSendLoggedOnADatabaseServerIsRefusedWithTheWayToSend();
    void sendRefusedWhileOneIsUnderWayLeavesItsLogAlone();
    void loggedSendEndsOnceItsRunIsClosedWithoutHoldingTheThread();
    void messageHeldBackByTheServersLimitIsLoggedToGoAgain();
    void stopForTodayGoesOnAtTheNextAllowedDay();
    void connectionTestLogsInAndSendsNoMail_data();
    void connectionTestLogsInAndSendsNoMail();
    void eventsOneAtATimeAndInBatchesComeInTheSameOrder();
};

// The real smtp-sink: every recipient arrives, the transcript ends with the
// close after QUIT, and the end is reported once.
void TestSendService::sendAndQuitDeliversAndEndsWithTheClose()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    SendService service;
    Events events(service);
    QSignalSpy ended(&service, &SendService::ended);
    SendSettings settings = settingsFor(sink.port());
    settings.recipientsPerMessage = 2;
    service.sendAndQuit(settings, job(addresses(5)));
    QVERIFY(ended.wait(20000));
    QCOMPARE(events.ended, 1);
    QCOMPARE(events.results.size(), 1);
    QCOMPARE(events.results[0].outcome, SendResult::Outcome::Completed);
    QCOMPARE(events.results[0].accepted, 5);
    QVERIFY(events.transcript.contains(QStringLiteral("------关闭连接------")));
    QCOMPARE(events.transcript.last(), QStringLiteral("------连接已经关闭------"));
    // The run's end is the service's last word, after the close.
    const QList<qsizetype> kinds = events.kinds();
    QCOMPARE(kinds.count(kind<send_event::RunEnded>()), 1);
    QCOMPARE(kinds.last(), kind<send_event::RunEnded>());
    QCOMPARE(kinds[kinds.size() - 2], kind<send_event::Closed>());
    QVERIFY(!service.isConnected());
    // Two recipients a transaction, as the settings say.
    QTRY_COMPARE(sink.dumps().size(), 3);
    QStringList delivered;
    for (const QString& dump : sink.dumps()) {
        const QJsonArray rcpts = test::parseMail(dump).value(QStringLiteral("rcpt_tos")).toArray();
        for (const QJsonValue& rcpt : rcpts)
            delivered << rcpt.toString();
    }
    delivered.sort();
    QCOMPARE(delivered, addresses(5));
    QCOMPARE(test::parseMail(sink.dumps().first()).value(QStringLiteral("helo")).toString(),
             QStringLiteral("client.test"));
}

void TestSendService::sendAndQuitEndsOnWhatKeepsTheSendFromGoing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("nothing listens") << "closed port";
    QTest::newRow("no server named") << "no server";
    QTest::newRow("a sender that cannot go") << "bad sender";
    QTest::newRow("the server drops the connection at MAIL") << "drop";
}

void TestSendService::sendAndQuitEndsOnWhatKeepsTheSendFromGoing()
{
    QFETCH(QString, fault);
    ScriptedSmtpServer server;
    if (fault == u"drop")
        server.dropOn = "MAIL";
    SendSettings settings = settingsFor(fault == u"closed port" ? closedPort() : server.port());
    if (fault == u"no server")
        settings.server.clear();
    SendService service;
    Events events(service);
    QSignalSpy ended(&service, &SendService::ended);
    service.sendAndQuit(settings, job({QStringLiteral("a@x.test")},
                                      fault == u"bad sender" ? QStringLiteral("me@x.test> X")
                                                             : QStringLiteral("me@x.test")));
    QTRY_COMPARE_WITH_TIMEOUT(events.ended, 1, 10000);
    QTest::qWait(50);
    QCOMPARE(events.ended, 1);
    if (fault == u"closed port") {
        QCOMPARE(events.connectFailed, 1);
        QVERIFY(events.results.isEmpty());
    } else if (fault == u"no server") {
        QCOMPARE(events.notConnected, QStringList{QStringLiteral("没有指定邮件服务器")});
        QVERIFY(events.transcript.isEmpty());
        QCOMPARE(events.kinds(), (QList<qsizetype>{kind<send_event::NotConnected>(),
                                                   kind<send_event::RunEnded>()}));
    } else if (fault == u"bad sender") {
        QCOMPARE(events.notStarted.size(), 1);
        QVERIFY(!events.notStarted[0].isEmpty());
        // The front ends' line says so, right after the connection.
        const auto notStarted = events.log.all<send_event::SendNotStarted>();
        QCOMPARE(notStarted.size(), 1);
        QCOMPARE(notStarted[0].reason, events.notStarted[0]);
        QVERIFY(events.transcript.contains(QStringLiteral("发送失败: ") + events.notStarted[0]));
        const QList<qsizetype> kinds = events.kinds();
        QCOMPARE(kinds.indexOf(kind<send_event::RunEnded>()),
                 kinds.indexOf(kind<send_event::SendNotStarted>()) + 1);
        QVERIFY(events.results.isEmpty());
        QVERIFY(!server.commands.contains("QUIT"));
        QVERIFY(std::none_of(server.commands.begin(), server.commands.end(),
                             [](const QByteArray& c) { return c.startsWith("MAIL"); }));
    } else {
        QCOMPARE(events.results.size(), 1);
        QCOMPARE(events.results[0].outcome, SendResult::Outcome::Failed);
    }
}

// QUIT goes once the send has ended; a server that never closes after it
// does not keep the run from ending.
void TestSendService::serverThatKeepsTheConnectionAfterQuitIsNotWaitedForLong()
{
    ScriptedSmtpServer server;
    server.silentOn = "QUIT";
    SendService service;
    QCOMPARE(service.quitWait(), SendService::kQuitWaitMs);
    service.setQuitWait(300);
    Events events(service);
    service.sendAndQuit(settingsFor(server.port()), job({QStringLiteral("a@x.test")}));
    QTRY_COMPARE_WITH_TIMEOUT(events.ended, 1, 10000);
    QCOMPARE(events.results.size(), 1);
    QCOMPARE(events.results[0].outcome, SendResult::Outcome::Completed);
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
    QVERIFY(server.hasClient()); // ended without the server's close
}

void TestSendService::loginAsksThePasswordSourceBeforeConnecting_data()
{
    QTest::addColumn<QString>("error"); // of the source; empty: the user declined
    QTest::newRow("the source has none") << QStringLiteral("环境变量 X 没有设置");
    QTest::newRow("the user declined") << QString();
}

void TestSendService::loginAsksThePasswordSourceBeforeConnecting()
{
    QFETCH(QString, error);
    ScriptedSmtpServer server;
    HeldPasswords passwords;
    SendService service;
    service.setPasswordSource(&passwords);
    Events events(service);
    service.sendAndQuit(settingsFor(server.port(), QStringLiteral("me@x.test")),
                        job({QStringLiteral("a@x.test")}));
    QCOMPARE(passwords.asked, 1);
    QVERIFY(events.transcript.isEmpty()); // nothing before the answer
    QCOMPARE(events.kinds(), QList<qsizetype>{kind<send_event::PasswordAsked>()});
    QCOMPARE(events.log.all<send_event::PasswordAsked>()[0].user, QStringLiteral("me@x.test"));
    passwords.answer(error.isEmpty() ? PasswordAnswer(std::optional<QString>())
                                     : PasswordAnswer(failure(error)));
    QCOMPARE(events.notConnected, QStringList{error});
    QCOMPARE(events.ended, 1);
    QCOMPARE(events.kinds(),
             (QList<qsizetype>{kind<send_event::PasswordAsked>(), kind<send_event::NotConnected>(),
                               kind<send_event::RunEnded>()}));
    QCOMPARE(events.log.all<send_event::NotConnected>()[0].reason, error);
    QTest::qWait(100);
    QVERIFY(!server.hasClient());
}

// The password reaches the login of a real server, and only there.
void TestSendService::passwordFromTheSourceLogsIn()
{
    if (!Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    const QString password = kLoginPassword;
    LoginRun run;
    QVERIFY(run.server.start());
    auto& [server, passwords, service, events] = run;
    service.sendAndQuit(server.settings(), job({QStringLiteral("a@x.test")}));
    QCOMPARE(passwords.asked, 1);
    passwords.answer(std::optional(password));
    QTRY_COMPARE_WITH_TIMEOUT(events.ended, 1, 20000);
    QCOMPARE(events.results.size(), 1);
    QCOMPARE(events.results[0].outcome, SendResult::Outcome::Completed);
    QTRY_COMPARE(server.aiosmtpd.messages().size(), 1);
    QVERIFY(events.transcript.contains(QStringLiteral("AUTH PLAIN ****")));
    QVERIFY(!events.transcript.join(u'\n').contains(password));
}

// A password answered for an attempt the user has stopped meanwhile, or
// replaced by a newer one, connects nothing.
void TestSendService::passwordThatComesAfterStopConnectsNothing()
{
    ScriptedSmtpServer server;
    HeldPasswords passwords;
    SendService service;
    service.setPasswordSource(&passwords);
    Events events(service);
    service.connectToServer(settingsFor(server.port(), QStringLiteral("me@x.test")));
    service.stop();
    passwords.answer(std::optional(QStringLiteral("geheim")));
    QTest::qWait(200);
    QVERIFY(!server.hasClient());
    QVERIFY(events.notConnected.isEmpty());
    QVERIFY(std::none_of(events.transcript.begin(), events.transcript.end(),
                         [](const QString& line) { return line.startsWith(u"------连接到"); }));
}

// The window's way: one connection, a send, another send, then Stop.
void TestSendService::connectionServesSeveralSends()
{
    ScriptedSmtpServer server;
    SendService service;
    Events events(service);
    QSignalSpy connected(&service, &SendService::connected);
    service.connectToServer(settingsFor(server.port()));
    QVERIFY(connected.wait(5000));
    QVERIFY(service.send(job({QStringLiteral("a@x.test")})));
    QVERIFY(!service.send(job({QStringLiteral("b@x.test")}))); // one at a time
    QTRY_COMPARE(events.results.size(), 1);
    QVERIFY(service.isConnected());
    QVERIFY(service.send(job({QStringLiteral("b@x.test")})));
    QTRY_COMPARE(events.results.size(), 2);
    QVERIFY(service.lastHeaders().contains("MIME-Version: 1.0"));
    QCOMPARE(server.recipientLists, (QList<QList<QByteArray>>{{"a@x.test"}, {"b@x.test"}}));
    service.stop();
    QTRY_VERIFY(!service.isConnected());
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
    QCOMPARE(events.ended, 0); // no run to end
}

// A run of an address book on a database server is no file run: the send is
// refused with the commands that send it, and nothing reaches the server.
void TestSendService::aSendLoggedOnADatabaseServerIsRefusedWithTheWayToSend()
{
    LoggedSend logged;
    QVERIFY(logged.connect());
    SendRecord record = logged.record;
    record.location = {QStringLiteral("postgresql://tarvolin@127.0.0.1:1/book"), QString()};
    logged.service.setRecord(record);
    const Result<> sent = logged.service.send(job({QStringLiteral("a@x.test")}));
    QVERIFY(!sent);
    QCOMPARE(sent.error().text, sendservicetext::kServerRunsElsewhere);
    QTest::qWait(100);
    QVERIFY(logged.server.recipientLists.isEmpty());
    QVERIFY(logged.service.isConnected());
}

// A second send asked for while the first is under way is refused, and
// the first send's run goes on being logged to its end.
void TestSendService::sendRefusedWhileOneIsUnderWayLeavesItsLogAlone()
{
    LoggedSend logged;
    QVERIFY(logged.connect());
    auto& [dir, path, server, service, events, record] = logged;
    QVERIFY(service.send(job({QStringLiteral("a@x.test")})));
    const qint64 run = service.lastRun();
    QVERIFY(run > 0);
    QVERIFY(!service.send(job({QStringLiteral("b@x.test")}))); // one at a time
    QTRY_COMPARE(events.results.size(), 1);
    QCOMPARE(service.lastRun(), run);
    service.stop();
    QTRY_VERIFY(!service.isConnected());

    const Result<SendRunSummary> summary = logged.summary(run);
    QVERIFY2(summary, summary ? "" : qPrintable(summary.error().text));
    QCOMPARE(summary->total, qint64(1));
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(1));
    QVERIFY(!summary->lease);
}

// The end of a logged send waits for its run's last write, but not on the
// service's thread: with the database locked by another connection at the
// end of the send, the thread goes on (timers fire, the lock is let go by
// one), and the end is told once the run is closed, its lease given up.
// The server's close right after the message comes after the end, as the
// client told it.
void TestSendService::loggedSendEndsOnceItsRunIsClosedWithoutHoldingTheThread()
{
    LoggedSend logged;
    logged.server.closeAfterMessage = true;
    QVERIFY(logged.connect());
    auto& [dir, path, server, service, events, record] = logged;

    // Another connection takes the write lock once the message is accepted
    // and lets it go 700 ms later, on a timer of this thread.
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    const auto closeOther = qScopeGuard([&] { sqlite3_close(other); });
    sqlite3_busy_timeout(other, 5000); // the run's writer may be folding
    QElapsedTimer clock;
    qint64 letGoAt = -1;
    QStringList order;
    connect(&service, &SendService::reported, this, [&](const SendEvent& event) {
        if (!std::holds_alternative<send_event::TransactionQueued>(event) || letGoAt >= 0)
            return;
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        clock.start();
        letGoAt = 0;
        QTimer::singleShot(700, this, [&] {
            QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            letGoAt = clock.elapsed();
            order << QStringLiteral("let go");
        });
    });
    qint64 endedAt = -1;
    connect(&service, &SendService::sendFinished, this, [&] {
        endedAt = clock.elapsed();
        order << QStringLiteral("finished");
    });
    connect(&service, &SendService::closed, this, [&] { order << QStringLiteral("closed"); });
    QVERIFY(service.send(job(addresses(3))));
    const qint64 run = service.lastRun();
    QTRY_COMPARE_WITH_TIMEOUT(events.results.size(), 1, 10000);
    QCOMPARE(events.results[0].outcome, SendResult::Outcome::Completed);
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order, (QStringList{QStringLiteral("let go"), QStringLiteral("finished"),
                                 QStringLiteral("closed")}));
    QVERIFY(endedAt >= letGoAt);

    const Result<SendRunSummary> summary = logged.summary(run);
    QVERIFY2(summary, summary ? "" : qPrintable(summary.error().text));
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(3));
    QVERIFY(!summary->lease);
    QVERIFY(!QFileInfo::exists(sendRunJournalPath(path, run)));
}

// A rule as the reply table has it: NetEase's day's count, stop for today.
static ReplyAction stopForTodayOnMiStc(const SmtpReply& reply, ReplyStage stage)
{
    if (!reply.toString().contains(QStringLiteral("MI:STC")))
        return ReplyClassifier().classify(reply, stage);
    ReplyAction action;
    action.kind = ReplyActionKind::StopForToday;
    action.rule = QStringLiteral("MI:STC");
    action.explanation = QStringLiteral("今天的发送数量已满");
    return action;
}

// A message the server refuses with 5xx for a limit of its own (a rule
// says: the day's count, stop for today) was not refused for good: its
// recipients are logged 暂时失败, for a resume to send them again.
void TestSendService::messageHeldBackByTheServersLimitIsLoggedToGoAgain()
{
    LoggedSend logged;
    logged.server.overrides.insert("MESSAGE", "554 MI:STC daily count exceeded\r\n");
    auto& [dir, path, server, service, events, record] = logged;
    service.setReplyMeaning(stopForTodayOnMiStc);
    QVERIFY(logged.connect());
    QVERIFY(service.send(job(addresses(3))));
    const qint64 run = service.lastRun();
    QTRY_COMPARE_WITH_TIMEOUT(events.results.size(), 1, 10000);
    QCOMPARE(events.results[0].outcome, SendResult::Outcome::Stopped);

    const Result<SendRunSummary> summary = logged.summary(run);
    QVERIFY2(summary, summary ? "" : qPrintable(summary.error().text));
    QCOMPARE(summary->count(RecipientState::Deferred), qint64(3));
    QCOMPARE(summary->count(RecipientState::Failed), qint64(0));
}

// The server's "no more today" pauses the send until the first moment the
// schedule allows on the account's next day by the pace's clock: not at
// the machine's midnight.
void TestSendService::stopForTodayGoesOnAtTheNextAllowedDay()
{
    // The machine's steady clock; the wall clock of a Friday afternoon.
    class FridayClock final : public PaceClock {
    public:
        qint64 steadyMs() const override { return SystemPaceClock::instance().steadyMs(); }
        QDateTime localNow() const override
        {
            return QDateTime(QDate(2026, 12, 25), QTime(15, 0)).addMSecs(steadyMs());
        }
    } clock;
    LoggedSend logged;
    logged.server.overrides.insert("MESSAGE", "554 MI:STC daily count exceeded\r\n");
    auto& [dir, path, server, service, events, record] = logged;
    service.setReplyMeaning(stopForTodayOnMiStc);
    service.setPaceClock(clock);
    SendSchedule working;
    working.from = QTime(9, 0);
    working.to = QTime(17, 0);
    working.days = SendSchedule::kWorkingDays;
    service.setSchedule(working);
    QVERIFY(logged.connect());
    QVERIFY(service.send(job(addresses(2))));
    QTRY_COMPARE_WITH_TIMEOUT(events.results.size(), 1, 10000);
    QVERIFY2(events.results[0].outcome == SendResult::Outcome::Stopped,
             qPrintable(events.results[0].failure));
    QCOMPARE(events.results[0].pausedUntil, QDateTime(QDate(2026, 12, 28), QTime(9, 0)));
}

// The server panel's connection test runs through the service: the
// password from the source, TLS and the login, then QUIT; no mail.
void TestSendService::connectionTestLogsInAndSendsNoMail_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::newRow("right password") << kLoginPassword << true;
    QTest::newRow("wrong password") << QStringLiteral("wrong") << false;
}

void TestSendService::connectionTestLogsInAndSendsNoMail()
{
    QFETCH(QString, password);
    QFETCH(bool, ok);
    if (!Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    LoginRun run;
    QVERIFY(run.server.start());
    auto& [server, passwords, service, events] = run;
    service.testConnection(server.settings());
    QCOMPARE(passwords.asked, 1);
    passwords.answer(std::optional(password));
    QTRY_COMPARE_WITH_TIMEOUT(events.ended, 1, 20000);
    QCOMPARE(events.tests.size(), 1);
    QCOMPARE(events.tests[0].first, ok);
    if (!ok)
        QVERIFY2(events.tests[0].second.contains(QStringLiteral("535")),
                 qPrintable(events.tests[0].second));
    QVERIFY(events.results.isEmpty());
    QVERIFY(events.log.has(send_event::Note::Kind::TlsEstablished));
    QCOMPARE(events.log.has(send_event::Note::Kind::LoggedIn), ok);
    QVERIFY(!events.transcript.join(u'\n').contains(password));
    const QList<qsizetype> kinds = events.kinds();
    QCOMPARE(kinds.first(), kind<send_event::PasswordAsked>());
    QCOMPARE(kinds.count(kind<send_event::RunEnded>()), 1);
    const qsizetype end = kinds.indexOf(kind<send_event::RunEnded>());
    // A test that passed quits and ends with the server's close; one that
    // failed ends with its outcome.
    QCOMPARE(events.log.has(send_event::Note::Kind::Quitting), ok);
    QCOMPARE(kinds[end - 1], ok ? kind<send_event::Closed>() : kind<send_event::TestFinished>());
    QTest::qWait(100);
    QVERIFY(server.aiosmtpd.messages().isEmpty());
}

// A receiver of single events and one of batches learn the same events in
// the same order, and the signals that follow from an event (connected(),
// progress(), closed()) or end a send (sendFinished()) come after it and
// before the next, whichever way the events are taken.
void TestSendService::eventsOneAtATimeAndInBatchesComeInTheSameOrder()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    SendService service;
    QStringList single;
    QStringList batched;
    int batches = 0;
    auto name = [](const SendEvent& e) {
        return QString::number(e.index());
    };
    QObject::connect(&service, &SendService::reported,
                     [&](const SendEvent& e) { single << name(e); });
    QObject::connect(&service, &SendService::reportedBatch, [&](SendEvents events) {
        ++batches;
        for (const SendEvent& e : events)
            batched << name(e);
    });
    auto mark = [&](const QString& signal) {
        single << signal;
        batched << signal;
    };
    QObject::connect(&service, &SendService::connected, [&] { mark(QStringLiteral("connected")); });
    QObject::connect(&service, &SendService::progress,
                     [&](int, int) { mark(QStringLiteral("progress")); });
    QObject::connect(&service, &SendService::closed, [&] { mark(QStringLiteral("closed")); });
    QObject::connect(&service, &SendService::sendFinished,
                     [&](const SendResult&) { mark(QStringLiteral("finished")); });
    QSignalSpy ended(&service, &SendService::ended);
    SendSettings settings = settingsFor(sink.port());
    settings.recipientsPerMessage = 3;
    service.sendAndQuit(settings, job(addresses(10) + QStringList{QStringLiteral("bad@")}));
    QVERIFY(ended.wait(20000));
    QCOMPARE(batched, single);
    QVERIFY(batches < single.size() / 2); // several events to a batch
    for (const auto& [signal, event] :
         {std::pair{QStringLiteral("connected"), kind<send_event::Connected>()},
          std::pair{QStringLiteral("progress"), kind<send_event::Progress>()},
          std::pair{QStringLiteral("closed"), kind<send_event::Closed>()}}) {
        QVERIFY(single.contains(signal));
        for (qsizetype i = 0; i < single.size(); ++i) {
            if (single[i] == signal)
                QCOMPARE(single.value(i - 1), QString::number(event));
        }
    }
    // The send's end follows its last progress and comes before QUIT.
    const qsizetype finished = single.indexOf(QStringLiteral("finished"));
    QCOMPARE(single.value(finished - 1), QStringLiteral("progress"));
    QCOMPARE(single.value(finished + 1), QString::number(kind<send_event::Note>()));
}

QTEST_GUILESS_MAIN(TestSendService)
#include "test_send_service.moc"
