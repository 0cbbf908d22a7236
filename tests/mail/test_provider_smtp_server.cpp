#include "mail/reply_classifier.h"
#include "mail/smtp_client.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/send_event_log.h"
#include "tests/support/result_text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <numeric>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

const QString kSender = QStringLiteral("sales@tarvolin.test");
const QString kPassword = QStringLiteral("pw-1");

// A reply the server refused something with, and where it came.
struct Refusal {
    SmtpReply reply;
    ReplyStage stage;
};

// The refusals of a send, in order. A transaction that failed before any
// recipient was written failed on its sender (the client waits for each
// reply: the server announces no pipelining).
QList<Refusal> refusalsOf(const SendEventLog& log)
{
    QList<Refusal> result;
    bool written = false;
    for (const SendEvent& event : log.events) {
        if (std::holds_alternative<send_event::RecipientWritten>(event)) {
            written = true;
        } else if (const auto* refused = std::get_if<send_event::RecipientRefused>(&event)) {
            if (!refused->reply.lines.isEmpty())
                result.append({refused->reply, ReplyStage::Recipient});
        } else if (const auto* failed = std::get_if<send_event::TransactionFailed>(&event)) {
            if (!failed->reply.lines.isEmpty())
                result.append(
                    {failed->reply, written ? ReplyStage::Message : ReplyStage::MailFrom});
            written = false;
        } else if (std::holds_alternative<send_event::TransactionQueued>(event)) {
            written = false;
        }
    }
    return result;
}

// One connection of the program's own SMTP client, one send over it. The
// client takes every reply at its code's standard meaning (it does not act
// on the table): the server's refusals are what is looked at.
struct Connection {
    SmtpClient client;
    SendEventLog log;

    bool send(quint16 port, const QString& login, int perMessage, int recipients)
    {
        log.watch(client);
        client.setReplyMeaning([](const SmtpReply& reply, ReplyStage stage) {
            return ReplyClassifier().classify(reply, stage);
        });
        client.setRecipientsPerMessage(perMessage);
        if (!login.isEmpty())
            client.setLogin({login, kPassword});
        QSignalSpy connected(&client, &SmtpClient::connected);
        client.connectToServer(QStringLiteral("127.0.0.1"), port, nullptr);
        if (!connected.wait(10000))
            return false;
        SendJob job;
        job.mail = {kSender, QStringLiteral("特沃林贸易"), QStringLiteral("目录"),
                    QStringLiteral("您好")};
        for (int i = 1; i <= recipients; ++i)
            job.recipients.append({0, QStringLiteral("user%1@example.test").arg(i), {}, {}});
        QSignalSpy finished(&client, &SmtpClient::sendFinished);
        if (!client.send(job, nullptr))
            return false;
        return log.result || finished.wait(30000);
    }
};

} // namespace

class TestProviderSmtpServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void capsAreAnsweredLikeTheProvider_data();
    void capsAreAnsweredLikeTheProvider();
    void minuteCapSlidesWithTime();

private:
    ReplyClassifier m_table;
};

void TestProviderSmtpServer::initTestCase()
{
    if (!Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    const Result<ReplyClassifier> table =
        ReplyClassifier::load(QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                                  .filePath(QStringLiteral("resources/smtp_replies.json")));
    QVERIFY2(table, qPrintable(errorText(table)));
    m_table = *table;
}

void TestProviderSmtpServer::capsAreAnsweredLikeTheProvider_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("logins"); // one for each connection; empty: none
    QTest::addColumn<int>("perMessage");
    QTest::addColumn<QList<int>>("connections"); // recipients sent over each
    QTest::addColumn<QStringList>("rules");      // of the refusals, each once, in order
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QList<int>>("accepted");  // recipients of each message accepted
    QTest::addColumn<QStringList>("accounts"); // the account of each, as the server saw it
    QTest::addColumn<int>("dropped");
    const QStringList none;
    QTest::newRow("per minute") << QStringList{QStringLiteral("--per-minute"), QStringLiteral("3")}
                                << none << 1 << QList<int>{5}
                                << QStringList{QStringLiteral("netease-451-MI:SFQ")}
                                << QStringList{QStringLiteral("WaitAndGo")} << QList<int>{1, 1, 1}
                                << none << 0;
    QTest::newRow("per day, over two connections")
        << QStringList{QStringLiteral("--per-day"), QStringLiteral("2")} << none << 1
        << QList<int>{3, 2} << QStringList{QStringLiteral("netease-554-MI:STC")}
        << QStringList{QStringLiteral("StopForToday")} << QList<int>{1, 1} << none << 0;
    QTest::newRow("per connection")
        << QStringList{QStringLiteral("--per-connection"), QStringLiteral("2")} << none << 1
        << QList<int>{3, 3} << QStringList{QStringLiteral("qq-550-connection-frequency")}
        << QStringList{QStringLiteral("WaitAndGo")} << QList<int>{1, 1, 1, 1} << none << 0;
    QTest::newRow("recipients per message")
        << QStringList{QStringLiteral("--recipients-per-message"), QStringLiteral("3")} << none
        << 10 << QList<int>{5} << QStringList{QStringLiteral("netease-550-RP:RCL")}
        << QStringList{QStringLiteral("FewerRecipients")} << QList<int>{3} << none << 0;
    QTest::newRow("recipients per day")
        << QStringList{QStringLiteral("--per-day-recipients"), QStringLiteral("4")} << none << 3
        << QList<int>{6} << QStringList{QStringLiteral("netease-550-RP:TRC")}
        << QStringList{QStringLiteral("StopForToday")} << QList<int>{3, 1} << none << 0;
    QTest::newRow("silent drops") << QStringList{QStringLiteral("--drop-every"),
                                                 QStringLiteral("2")}
                                  << none << 1 << QList<int>{4} << none << none
                                  << QList<int>{1, 1, 1, 1} << none << 2;
    QTest::newRow("closes without a reply")
        << QStringList{QStringLiteral("--close-after"), QStringLiteral("2")} << none << 1
        << QList<int>{3, 1} << none << none << QList<int>{1, 1, 1} << none << 0;
    QTest::newRow("sender is not the login")
        << QStringList{QStringLiteral("--check-sender"), QStringLiteral("--account"),
                       kSender + u':' + kPassword, QStringLiteral("--account"),
                       QStringLiteral("other@tarvolin.test:") + kPassword}
        << QStringList{QStringLiteral("other@tarvolin.test")} << 1 << QList<int>{2}
        << QStringList{QStringLiteral("standard-553-sender")}
        << QStringList{QStringLiteral("StopRun")} << QList<int>{} << none << 0;
    const QString other = QStringLiteral("other@tarvolin.test");
    QTest::newRow("each account its own count")
        << QStringList{QStringLiteral("--per-day"), QStringLiteral("1"),
                       QStringLiteral("--account"), kSender + u':' + kPassword,
                       QStringLiteral("--account"), other + u':' + kPassword}
        << QStringList{kSender, other, kSender} << 1 << QList<int>{1, 1, 1}
        << QStringList{QStringLiteral("netease-554-MI:STC")}
        << QStringList{QStringLiteral("StopForToday")} << QList<int>{1, 1}
        << QStringList{kSender, other} << 0;
}

void TestProviderSmtpServer::capsAreAnsweredLikeTheProvider()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, logins);
    QFETCH(int, perMessage);
    QFETCH(QList<int>, connections);
    QFETCH(QStringList, rules);
    QFETCH(QStringList, actions);
    QFETCH(QList<int>, accepted);
    QFETCH(QStringList, accounts);
    QFETCH(int, dropped);
    if (accounts.isEmpty()) // the sender's address stands for the account
        accounts = QList<QString>(accepted.size(), logins.isEmpty() ? kSender : logins[0]);
    ProviderServer server;
    QVERIFY(server.start(options));
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;

    QStringList gotRules;
    QStringList gotActions;
    int acceptedByClient = 0;
    for (qsizetype i = 0; i < connections.size(); ++i) {
        Connection connection;
        QVERIFY(connection.send(server.port(), logins.value(i), perMessage, connections[i]));
        acceptedByClient += connection.log.result->accepted;
        for (const Refusal& refusal : refusalsOf(connection.log)) {
            const ReplyAction action = m_table.classify(refusal.reply, refusal.stage);
            QVERIFY2(action.known(), qPrintable(refusal.reply.toString()));
            if (gotRules.contains(action.rule))
                continue;
            gotRules << action.rule;
            gotActions << replyActionName(action.kind);
        }
    }
    QCOMPARE(gotRules, rules);
    QCOMPARE(gotActions, actions);

    // What the server took, when and from whom: what the client was told.
    const double after = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const QList<QJsonObject> taken = server.log(QStringLiteral("accepted"));
    QList<int> sizes;
    QStringList accountsSeen;
    int droppedSeen = 0;
    double last = before - 1;
    for (const QJsonObject& entry : taken) {
        sizes << int(entry.value(QStringLiteral("rcpt_tos")).toArray().size());
        droppedSeen += entry.value(QStringLiteral("dropped")).toBool() ? 1 : 0;
        const double time = entry.value(QStringLiteral("time")).toDouble();
        QVERIFY(time >= last && time >= before - 1 && time <= after + 1);
        last = time;
        accountsSeen << entry.value(QStringLiteral("account")).toString();
        QCOMPARE(entry.value(QStringLiteral("from_addr")).toString(), kSender);
    }
    QCOMPARE(sizes, accepted);
    QCOMPARE(accountsSeen, accounts);
    QCOMPARE(droppedSeen, dropped);
    QCOMPARE(acceptedByClient, std::accumulate(accepted.begin(), accepted.end(), 0));
    // Each refusal is in the log too, and each close without a reply.
    QCOMPARE(server.log(QStringLiteral("refused")).isEmpty(), rules.isEmpty());
    QCOMPARE(server.log(QStringLiteral("closed")).isEmpty(), !options.contains(u"--close-after"));
}

// The one test in real time: a "minute" of a second and a half.
void TestProviderSmtpServer::minuteCapSlidesWithTime()
{
    ProviderServer server;
    QVERIFY(server.start({QStringLiteral("--per-minute"), QStringLiteral("2"),
                          QStringLiteral("--minute-seconds"), QStringLiteral("1.5")}));
    Connection first;
    QVERIFY(first.send(server.port(), {}, 1, 3));
    QCOMPARE(first.log.result->accepted, 2);
    const QList<Refusal> refusals = refusalsOf(first.log);
    QVERIFY(!refusals.isEmpty());
    QCOMPARE(m_table.classify(refusals[0].reply, refusals[0].stage).rule,
             QStringLiteral("netease-451-MI:SFQ"));

    QTest::qWait(1600);
    Connection second;
    QVERIFY(second.send(server.port(), {}, 1, 2));
    QCOMPARE(second.log.result->accepted, 2);
    QVERIFY(refusalsOf(second.log).isEmpty());

    // No window of 1.5 s holds more than two messages.
    const QList<QJsonObject> taken = server.log(QStringLiteral("accepted"));
    QCOMPARE(taken.size(), 4);
    for (qsizetype i = 2; i < taken.size(); ++i)
        QVERIFY(taken[i].value(QStringLiteral("time")).toDouble() -
                    taken[i - 2].value(QStringLiteral("time")).toDouble() >=
                1.5);
}

QTEST_GUILESS_MAIN(TestProviderSmtpServer)
#include "test_provider_smtp_server.moc"
