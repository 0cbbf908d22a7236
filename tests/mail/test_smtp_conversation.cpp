#include "mail/smtp_client.h"
#include "tests/mail/scripted_smtp_server.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace tarvolin;
using tarvolin::test::ScriptedSmtpServer;

namespace {

const QByteArray kPipelining = "250-scripted.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
const QByteArray kNoPipelining = "250-scripted.test\r\n250 8BITMIME\r\n";

// A client with its transcript and result recorded.
struct Session {
    SmtpClient client;
    QStringList lines;
    std::optional<SendResult> result;
    int closedCount = 0;

    explicit Session(std::unique_ptr<SmtpTransport> transport = {})
        : client(std::move(transport))
    {
        client.setLocalName(QStringLiteral("client.test"));
        QObject::connect(&client, &SmtpClient::transcript,
                         [this](const QString& l) { lines << l; });
        QObject::connect(&client, &SmtpClient::sendFinished,
                         [this](const SendResult& r) { result = r; });
        QObject::connect(&client, &SmtpClient::closed, [this] { ++closedCount; });
    }

    bool connectTo(quint16 port)
    {
        QSignalSpy spy(&client, &SmtpClient::connected);
        client.connectToServer(QStringLiteral("127.0.0.1"), port, nullptr);
        return spy.wait(5000);
    }

    // Starts the send and waits for its end.
    bool sendAndWait(const SendJob& job)
    {
        QSignalSpy spy(&client, &SmtpClient::sendFinished);
        QString error;
        if (!client.send(job, &error))
            return false;
        return result || spy.wait(10000);
    }
};

SendJob job(const QStringList& addresses, const QString& body = QStringLiteral("Hello"))
{
    SendJob j;
    j.mail = {QStringLiteral("sender@example.com"), QStringLiteral("ACME"), QStringLiteral("Hi"),
              body};
    for (const QString& a : addresses)
        j.recipients.append({0, a, QStringLiteral("Co ") + a.left(1), {}});
    return j;
}

QStringList numbered(int count)
{
    QStringList result;
    for (int i = 1; i <= count; ++i)
        result << QStringLiteral("u%1@x.test").arg(i);
    return result;
}

// A stream whose bytes the test hands over itself: what the client writes
// is kept, what it reads is what the test gave, in the same event-loop turn.
class ManualTransport final : public SmtpTransport {
public:
    QByteArray written;
    qint64 unsent = 0; // what bytesToWrite() says

    void connectToHost(const QString&, quint16) override
    {
        m_open = true;
        QTimer::singleShot(0, this, [this] { emit connected(); });
    }
    void abort() override { m_open = false; }
    bool isIdle() const override { return !m_open; }
    bool isConnected() const override { return m_open; }
    bool write(const QByteArray& bytes) override
    {
        if (!m_open)
            return false;
        written += bytes;
        return true;
    }
    QByteArray read(qint64 maxSize) override
    {
        const QByteArray part = m_incoming.left(maxSize);
        m_incoming.remove(0, part.size());
        return part;
    }
    qint64 bytesAvailable() const override { return m_incoming.size(); }
    qint64 bytesToWrite() const override { return unsent; }
    QHostAddress localAddress() const override { return QHostAddress(QHostAddress::LocalHost); }

    void receive(const QByteArray& bytes)
    {
        m_incoming += bytes;
        emit readyRead();
    }

private:
    QByteArray m_incoming;
    bool m_open = false;
};

QList<QByteArray> rcptCommands(const ScriptedSmtpServer& server)
{
    QList<QByteArray> result;
    for (const QByteArray& c : server.commands) {
        if (c.startsWith("RCPT"))
            result << c;
    }
    return result;
}

} // namespace

class TestSmtpConversation : public QObject {
    Q_OBJECT
private slots:
    void conversationWithoutPipeliningIsOneCommandAtATime();
    void nothingIsSentBeforeTheGreeting();
    void refusedGreetingFailsTheSendWithoutCommands();
    void pipelinedGroupGoesTogetherAndMessageWaitsFor354_data();
    void pipelinedGroupGoesTogetherAndMessageWaitsFor354();
    void refusedDataKeepsTheMessageOffTheWire_data();
    void refusedDataKeepsTheMessageOffTheWire();
    void refusedRecipientIsLoggedAndTheSendGoesOn_data();
    void refusedRecipientIsLoggedAndTheSendGoesOn();
    void noAcceptedRecipientMeansNoMessage_data();
    void noAcceptedRecipientMeansNoMessage();
    void tooManyRecipientsCarryOverIntoFurtherTransactions_data();
    void tooManyRecipientsCarryOverIntoFurtherTransactions();
    void announcedRecipientLimitSplitsFromTheStart();
    void refusedEhloFallsBackToHelo();
    void silentServerEndsTheSendWithATimeout_data();
    void silentServerEndsTheSendWithATimeout();
    void droppedConnectionEndsTheSend();
    void endlessReplyLineIsBoundedAndEndsTheSend();
    void stopEndsTheTransactionThenQuits();
    void stopDuringAPipelinedGroupSendsToThoseAcceptedOnly();
    void lineBreaksNeverReachTheWireAsCommands();
    void emptyListFailsWithoutCommands();
    void failedConnectionAttemptSaysWhy();
    void recipientsPerTransactionAreBounded_data();
    void recipientsPerTransactionAreBounded();
    void repliesBeforeTheirCommandFailTheSend_data();
    void repliesBeforeTheirCommandFailTheSend();
    void finalReplyBeforeTheMessageIsOutFailsTheSend_data();
    void finalReplyBeforeTheMessageIsOutFailsTheSend();
    void messageIsWrittenInTheTurnThe354IsRead();
    void trickledReplyTimesOutAsAWhole_data();
    void trickledReplyTimesOutAsAWhole();
    void transcriptShowsWholeLinesWithControlsVisible();
    void recipientsAreTestedAndSentInTheirAsciiForm();
};

void TestSmtpConversation::conversationWithoutPipeliningIsOneCommandAtATime()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    SendJob j = job({QStringLiteral("  a@x.test "), QStringLiteral("b@x.test")},
                    QStringLiteral("Line 1\n.dot\r\nLine 3"));
    j.recipients =
        recipientsFromRows({{0, QStringLiteral("  a@x.test "), QStringLiteral(" A Co "), {}},
                            {0, QStringLiteral("b@x.test"), QStringLiteral("B"), {}},
                            {0, QString(), QStringLiteral("ignored"), {}},
                            {0, QStringLiteral("c@x.test"), QStringLiteral("C"), {}}});
    QVERIFY(s.sendAndWait(j));

    QCOMPARE(server.commands,
             (QList<QByteArray>{"EHLO client.test", "MAIL FROM:<sender@example.com>",
                                "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>", "DATA"}));
    // One read per command: each was written only after the last reply.
    QCOMPARE(server.messages.size(), 1);
    QVERIFY(server.received.contains("\r\n\r\nLine 1\r\n..dot\r\nLine 3\r\n.\r\n"));
    QVERIFY(server.messages[0].endsWith("\r\n\r\nLine 1\r\n.dot\r\nLine 3\r\n"));
    QVERIFY(s.lines.contains(QStringLiteral("发送到接收人: a@x.test  (  A Co  )")));
    QVERIFY(s.lines.contains(QStringLiteral("发送到接收人: b@x.test  ( B )")));
    QCOMPARE(s.lines.value(s.lines.size() - 2), QStringLiteral("------发送完成------"));
    QCOMPARE(s.lines.last(), QStringLiteral("共 2 个接收人: 服务器接受 2 个, 拒绝 0 个"));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result->accepted, 2);

    // A second send on the same connection starts again with EHLO.
    s.result.reset();
    server.commands.clear();
    QVERIFY(s.sendAndWait(j));
    QCOMPARE(server.commands.value(0), QByteArray("EHLO client.test"));
    QCOMPARE(server.messages.size(), 2);
}

void TestSmtpConversation::nothingIsSentBeforeTheGreeting()
{
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    server.greetingDelayMs = 300;
    server.greetingStart = "220-scripted.test wait for it\r\n";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(server.bytesBeforeGreeting, 0);
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QVERIFY(s.lines.contains(QStringLiteral("等待服务器的问候……")));
}

void TestSmtpConversation::refusedGreetingFailsTheSendWithoutCommands()
{
    ScriptedSmtpServer server;
    server.greeting = "554 5.7.1 no service for you\r\n";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QVERIFY(s.lines.last().startsWith(
        QStringLiteral("发送失败: 服务器拒绝了连接: 554 5.7.1 no service for you")));
    QVERIFY(server.commands.isEmpty());
}

void TestSmtpConversation::pipelinedGroupGoesTogetherAndMessageWaitsFor354_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("mailCommand");
    QTest::newRow("8bit") << kPipelining
                          << QByteArray("MAIL FROM:<sender@example.com> BODY=8BITMIME");
    QTest::newRow("7bit") << QByteArray("250-x\r\n250 PIPELINING\r\n")
                          << QByteArray("MAIL FROM:<sender@example.com>");
}

void TestSmtpConversation::pipelinedGroupGoesTogetherAndMessageWaitsFor354()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(QByteArray, mailCommand);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.dataReplyDelayMs = 300;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")},
                              QStringLiteral("你好，世界"))));
    const QByteArray group =
        mailCommand + "\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\n";
    QCOMPARE(server.receivedAtDataReply, "EHLO client.test\r\n" + group);
    QVERIFY(server.readSizes.contains(group.size()));
    QCOMPARE(server.recipientsPerMessage, QList<int>{2});
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
}

void TestSmtpConversation::refusedDataKeepsTheMessageOffTheWire_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::newRow("pipelined") << kPipelining;
    QTest::newRow("one at a time") << kNoPipelining;
}

void TestSmtpConversation::refusedDataKeepsTheMessageOffTheWire()
{
    QFETCH(QByteArray, ehlo);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.overrides.insert("DATA", "554 5.3.0 not now\r\n");
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")}, QStringLiteral("QUIT\nRSET"))));
    QVERIFY(!server.received.contains("Subject:"));
    QVERIFY(!server.commands.contains("QUIT"));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QVERIFY(s.lines.last().startsWith(QStringLiteral("发送失败: ")));
    QVERIFY(s.lines.last().contains(QStringLiteral("554 5.3.0 not now")));
    QVERIFY(!s.lines.contains(QStringLiteral("------发送完成------")));
}

void TestSmtpConversation::refusedRecipientIsLoggedAndTheSendGoesOn_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("pipelined, hard")
        << kPipelining << QByteArray("550 5.1.1 <bad@x.test>: unknown");
    QTest::newRow("pipelined, soft")
        << kPipelining << QByteArray("450 4.2.0 <bad@x.test>: greylisted");
    QTest::newRow("one at a time")
        << kNoPipelining << QByteArray("550 5.1.1 <bad@x.test>: unknown");
}

void TestSmtpConversation::refusedRecipientIsLoggedAndTheSendGoesOn()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(QByteArray, refusal);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.rcptReplies.insert("bad@x.test", refusal + "\r\n");
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job(
        {QStringLiteral("a@x.test"), QStringLiteral("bad@x.test"), QStringLiteral("c@x.test")})));
    QCOMPARE(server.recipientLists, (QList<QList<QByteArray>>{{"a@x.test", "c@x.test"}}));
    QVERIFY(s.lines.contains(QStringLiteral("接收人被拒绝: bad@x.test  服务器返回: ") +
                             QString::fromLatin1(refusal)));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result->accepted, 2);
    QCOMPARE(s.result->refused, 1);
    QCOMPARE(s.lines.last(), QStringLiteral("共 3 个接收人: 服务器接受 2 个, 拒绝 1 个"));
}

void TestSmtpConversation::noAcceptedRecipientMeansNoMessage_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<bool>("serverSays354");
    QTest::newRow("one at a time") << kNoPipelining << false;
    QTest::newRow("pipelined, DATA refused") << kPipelining << false;
    QTest::newRow("pipelined, 354 all the same") << kPipelining << true;
}

void TestSmtpConversation::noAcceptedRecipientMeansNoMessage()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(bool, serverSays354);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.rcptReply = "550 5.1.1 unknown user\r\n";
    if (serverSays354)
        server.overrides.insert("DATA", "354 go ahead\r\n");
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")})));
    QVERIFY(!server.received.contains("Subject:"));
    if (ehlo == kNoPipelining) {
        QVERIFY(!server.commands.contains("DATA"));
        QCOMPARE(server.commands.last(), QByteArray("RSET"));
    }
    if (serverSays354)
        QCOMPARE(server.messages, QList<QByteArray>{QByteArray()});
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result->refused, 2);
    QVERIFY(s.lines.last().startsWith(QStringLiteral("发送失败: 服务器拒绝了所有接收人")));
}

void TestSmtpConversation::tooManyRecipientsCarryOverIntoFurtherTransactions_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::newRow("pipelined") << kPipelining;
    QTest::newRow("one at a time") << kNoPipelining;
}

void TestSmtpConversation::tooManyRecipientsCarryOverIntoFurtherTransactions()
{
    QFETCH(QByteArray, ehlo);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.rcptLimit = 2;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(
        job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test"), QStringLiteral("c@x.test"),
             QStringLiteral("d@x.test"), QStringLiteral("e@x.test")})));
    QCOMPARE(server.recipientLists,
             (QList<QList<QByteArray>>{
                 {"a@x.test", "b@x.test"}, {"c@x.test", "d@x.test"}, {"e@x.test"}}));
    // The same message each time.
    QCOMPARE(server.messages.size(), 3);
    QCOMPARE(server.messages[1], server.messages[0]);
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result->accepted, 5);
    QCOMPARE(s.result->refused, 0);
    // Each recipient is logged once, however often its command is written.
    QCOMPARE(s.lines.filter(QStringLiteral("发送到接收人: c@x.test")).size(), 1);
}

void TestSmtpConversation::announcedRecipientLimitSplitsFromTheStart()
{
    ScriptedSmtpServer server;
    server.ehloReply = "250-scripted.test\r\n250-PIPELINING\r\n250 LIMITS RCPTMAX=2 MAILMAX=10\r\n";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(
        job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test"), QStringLiteral("c@x.test"),
             QStringLiteral("d@x.test"), QStringLiteral("e@x.test")})));
    QCOMPARE(rcptCommands(server).size(), 5);
    QCOMPARE(server.recipientsPerMessage, (QList<int>{2, 2, 1}));
    QCOMPARE(s.result->accepted, 5);
}

void TestSmtpConversation::refusedEhloFallsBackToHelo()
{
    ScriptedSmtpServer server;
    server.ehloReply.clear();
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")}, QStringLiteral("正文"))));
    QCOMPARE(server.commands.mid(0, 3), (QList<QByteArray>{"EHLO client.test", "HELO client.test",
                                                           "MAIL FROM:<sender@example.com>"}));
    // No 8BITMIME without EHLO: the Chinese body goes base64.
    QVERIFY(server.messages[0].contains("Content-Transfer-Encoding: base64"));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
}

void TestSmtpConversation::silentServerEndsTheSendWithATimeout_data()
{
    QTest::addColumn<QByteArray>("silentOn");
    QTest::addColumn<QString>("what");
    QTest::newRow("greeting") << QByteArray("GREETING") << QStringLiteral("等待服务器的问候超时");
    QTest::newRow("RCPT") << QByteArray("RCPT") << QStringLiteral("等待服务器的应答超时");
    QTest::newRow("DATA") << QByteArray("DATA") << QStringLiteral("等待DATA 命令的应答超时");
    QTest::newRow("message") << QByteArray("MESSAGE") << QStringLiteral("等待邮件内容的应答超时");
}

void TestSmtpConversation::silentServerEndsTheSendWithATimeout()
{
    QFETCH(QByteArray, silentOn);
    QFETCH(QString, what);
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    if (silentOn == "GREETING")
        server.greetingDelayMs = 60'000;
    else if (silentOn == "MESSAGE")
        server.overrides.insert("MESSAGE", QByteArray());
    else
        server.silentOn = silentOn;
    Session s;
    SmtpTimeouts timeouts;
    timeouts.greeting = timeouts.command = timeouts.dataStart = timeouts.dataEnd = 300;
    s.client.setTimeouts(timeouts);
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    const QString failure = s.lines.value(s.lines.size() - 2);
    QVERIFY2(failure.startsWith(QStringLiteral("发送失败: ") + what), qPrintable(failure));
    QVERIFY(failure.contains(QStringLiteral("服务器已接受 0 个接收人的邮件")));
    QCOMPARE(s.lines.last(), QStringLiteral("------连接已经关闭------"));
    QCOMPARE(s.closedCount, 1);
    QVERIFY(!s.client.isConnected());
}

void TestSmtpConversation::droppedConnectionEndsTheSend()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    server.rcptLimit = 1;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    // The first message goes out; the server drops the line on the next MAIL.
    int mails = 0;
    QObject::connect(&s.client, &SmtpClient::transcript, [&](const QString& line) {
        if (line.startsWith(QStringLiteral("服务器限制")) && ++mails == 1)
            server.dropOn = "MAIL";
    });
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result->accepted, 1);
    const int failure = s.lines.indexOf(QStringLiteral(
        "发送失败: 服务器关闭了连接 (服务器已接受 1 个接收人的邮件, 共 2 个接收人)"));
    QVERIFY(failure >= 0);
    QCOMPARE(s.lines.value(failure + 1), QStringLiteral("------连接已经关闭------"));
    QCOMPARE(s.closedCount, 1);
}

void TestSmtpConversation::endlessReplyLineIsBoundedAndEndsTheSend()
{
    ScriptedSmtpServer server;
    server.overrides.insert("EHLO", QByteArray(10 * 1024 * 1024, 'x'));
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QVERIFY(
        s.lines.filter(QStringLiteral("发送失败: 服务器返回的数据无法识别: 服务器返回的一行超过"))
            .size() == 1);
    QTRY_COMPARE(s.closedCount, 1);
}

void TestSmtpConversation::stopEndsTheTransactionThenQuits()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QObject::connect(&s.client, &SmtpClient::transcript, [&](const QString& line) {
        if (line.startsWith(QStringLiteral("发送到接收人: c@x.test")))
            s.client.quit();
    });
    QSignalSpy closed(&s.client, &SmtpClient::closed);
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test"),
                               QStringLiteral("c@x.test"), QStringLiteral("d@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(server.recipientLists,
             (QList<QList<QByteArray>>{{"a@x.test", "b@x.test", "c@x.test"}}));
    QVERIFY(closed.wait(5000));
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
    const int stopped = s.lines.indexOf(
        QStringLiteral("发送已停止: 服务器已接受 3 个接收人的邮件, 拒绝 0 个, 余下 1 个未发送"));
    QVERIFY(stopped > 0);
    QCOMPARE(s.lines.value(stopped + 1), QStringLiteral("------关闭连接------"));
    QCOMPARE(s.lines.last(), QStringLiteral("------连接已经关闭------"));
}

void TestSmtpConversation::stopDuringAPipelinedGroupSendsToThoseAcceptedOnly()
{
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QStringList many;
    for (int i = 0; i < 20000; ++i)
        many << QStringLiteral("u%1@x.test").arg(i);
    QObject::connect(&s.client, &SmtpClient::transcript, [&](const QString& line) {
        if (line.startsWith(QStringLiteral("发送到接收人: u10@x.test")))
            s.client.quit();
    });
    QSignalSpy closed(&s.client, &SmtpClient::closed);
    QVERIFY(s.sendAndWait(job(many)));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Stopped);
    QVERIFY(closed.wait(5000));
    const QList<QByteArray> written = rcptCommands(server);
    QVERIFY(written.size() < many.size());
    QCOMPARE(server.commands.count("DATA"), 1);
    QCOMPARE(server.recipientLists.size(), 1);
    QCOMPARE(server.recipientLists[0].size(), written.size());
    QCOMPARE(s.result->accepted, int(written.size()));
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
}

void TestSmtpConversation::lineBreaksNeverReachTheWireAsCommands()
{
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    SendJob j =
        job({QStringLiteral("a@x.test"), QStringLiteral("evil@x.test>\r\nRCPT TO:<injected@x.test"),
             QStringLiteral("b@x.test\n")});
    j.mail.subject = QStringLiteral("Hi\r\nBcc: victim@x.test");
    j.mail.company = QStringLiteral("ACME\nReply-To: thief@x.test");
    QVERIFY(s.sendAndWait(j));
    QCOMPARE(rcptCommands(server), QList<QByteArray>{"RCPT TO:<a@x.test>"});
    QVERIFY(!server.received.contains("\nBcc:"));
    QVERIFY(!server.received.contains("\nReply-To:"));
    QVERIFY(server.messages[0].contains("Subject: Hi  Bcc: victim@x.test\r\n"));
    QCOMPARE(s.lines.filter(QStringLiteral("接收人地址无效, 未发送: ")).size(), 2);
    QVERIFY(
        s.lines.contains(QStringLiteral("接收人地址无效, 未发送: b@x.test\\n (地址中含有换行符)")));
    QCOMPARE(s.result->accepted, 1);
    QCOMPARE(s.result->refused, 2);

    // A sender with a line break does not start at all.
    j.mail.sender = QStringLiteral("me@x.test\r\nRSET");
    QString error;
    QVERIFY(!s.client.send(j, &error));
    QVERIFY(error.startsWith(QStringLiteral("发件人地址无效")));
}

void TestSmtpConversation::emptyListFailsWithoutCommands()
{
    ScriptedSmtpServer server;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QVERIFY(s.lines.last().startsWith(QStringLiteral("发送失败: 地址列表中没有接收人")));
    QVERIFY(server.commands.isEmpty());
}

class SilentTransport final : public SmtpTransport {
public:
    void connectToHost(const QString&, quint16) override { m_connecting = true; }
    void abort() override { m_connecting = false; }
    bool isIdle() const override { return !m_connecting; }
    bool isConnected() const override { return false; }
    bool write(const QByteArray&) override { return false; }
    QByteArray read(qint64) override { return {}; }
    qint64 bytesAvailable() const override { return 0; }
    qint64 bytesToWrite() const override { return 0; }
    QHostAddress localAddress() const override { return {}; }

private:
    bool m_connecting = false;
};

void TestSmtpConversation::failedConnectionAttemptSaysWhy()
{
    // Refused: a port on which nobody listens any more.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    Session refused;
    QSignalSpy lines(&refused.client, &SmtpClient::transcript);
    refused.client.connectToServer(QStringLiteral("127.0.0.1"), closedPort, nullptr);
    QTRY_COMPARE(lines.size(), 2);
    QCOMPARE(refused.lines[0], QStringLiteral("------连接到 127.0.0.1------"));
    QVERIFY2(refused.lines[1].startsWith(QStringLiteral("连接失败: 服务器拒绝连接")),
             qPrintable(refused.lines[1]));
    QCOMPARE(refused.closedCount, 0);

    // No answer at all within the connect timeout.
    SmtpClient silent(std::make_unique<SilentTransport>());
    SmtpTimeouts timeouts;
    timeouts.connect = 200;
    silent.setTimeouts(timeouts);
    QSignalSpy silentLines(&silent, &SmtpClient::transcript);
    silent.connectToServer(QStringLiteral("mail.example"), 25, nullptr);
    QTRY_COMPARE(silentLines.size(), 2);
    QCOMPARE(silentLines[1][0].toString(), QStringLiteral("连接失败: 服务器在 1 秒内没有应答"));

    // No host at all cannot even start.
    QString error;
    QVERIFY(!silent.connectToServer(QStringLiteral("  "), 25, &error));
    QVERIFY(!error.isEmpty());
}

void TestSmtpConversation::recipientsPerTransactionAreBounded_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<int>("setting"); // 0: not set
    QTest::addColumn<int>("recipients");
    QTest::addColumn<QList<int>>("perMessage");
    QTest::newRow("100 unless told") << kPipelining << 0 << 250 << QList<int>{100, 100, 50};
    QTest::newRow("100 one at a time") << kNoPipelining << 0 << 150 << QList<int>{100, 50};
    QTest::newRow("100 after HELO") << QByteArray() << 0 << 150 << QList<int>{100, 50};
    QTest::newRow("setting lowers it") << kPipelining << 40 << 100 << QList<int>{40, 40, 20};
    QTest::newRow("setting raises it") << kPipelining << 300 << 250 << QList<int>{250};
    QTest::newRow("announced limit counts")
        << QByteArray("250-scripted.test\r\n250-PIPELINING\r\n250 LIMITS RCPTMAX=60\r\n") << 300
        << 130 << QList<int>{60, 60, 10};
}

void TestSmtpConversation::recipientsPerTransactionAreBounded()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(int, setting);
    QFETCH(int, recipients);
    QFETCH(QList<int>, perMessage);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    Session s;
    if (setting > 0)
        s.client.setRecipientsPerMessage(setting);
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job(numbered(recipients))));
    QCOMPARE(server.recipientsPerMessage, perMessage);
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result->accepted, recipients);
    QCOMPARE(rcptCommands(server).size(), recipients);
}

void TestSmtpConversation::repliesBeforeTheirCommandFailTheSend_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("verb");  // the command whose reply carries more
    QTest::addColumn<QByteArray>("reply"); // its reply, with what comes too early
    const QByteArray greeting = "220 scripted.test ESMTP\r\n";
    QTest::newRow("354 and 250 together, pipelined")
        << kPipelining << greeting << QByteArray("DATA")
        << QByteArray("354 go ahead\r\n250 2.0.0 Ok: queued\r\n");
    QTest::newRow("354 and 250 together, one at a time")
        << kNoPipelining << greeting << QByteArray("DATA")
        << QByteArray("354 go ahead\r\n250 2.0.0 Ok: queued\r\n");
    QTest::newRow("354 with the last RCPT reply, one at a time")
        << kNoPipelining << greeting << QByteArray("RCPT")
        << QByteArray("250 2.1.5 Ok\r\n354 go ahead\r\n");
    QTest::newRow("greeting and EHLO reply in one burst")
        << kPipelining
        << QByteArray("220 scripted.test ESMTP\r\n250-scripted.test\r\n250 PIPELINING\r\n")
        << QByteArray() << QByteArray();
}

void TestSmtpConversation::repliesBeforeTheirCommandFailTheSend()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, reply);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.greeting = greeting;
    server.greetingDelayMs = 200; // the send waits for the greeting
    if (!verb.isEmpty())
        server.overrides.insert(verb, reply);
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result->accepted, 0);
    QVERIFY2(s.lines.filter(QStringLiteral("发送失败: 服务器不按顺序应答")).size() == 1,
             qPrintable(s.lines.join(u'\n')));
    QVERIFY(!s.lines.contains(QStringLiteral("------发送完成------")));
    QTRY_COMPARE(s.closedCount, 1);
}

void TestSmtpConversation::finalReplyBeforeTheMessageIsOutFailsTheSend_data()
{
    QTest::addColumn<qint64>("unsent"); // bytes of the message not yet handed over
    QTest::addColumn<bool>("completed");
    QTest::newRow("message handed to the network") << qint64(0) << true;
    QTest::newRow("final dot still queued") << qint64(3) << false;
}

void TestSmtpConversation::finalReplyBeforeTheMessageIsOutFailsTheSend()
{
    QFETCH(qint64, unsent);
    QFETCH(bool, completed);
    auto owned = std::make_unique<ManualTransport>();
    ManualTransport* wire = owned.get();
    Session s(std::move(owned));
    QSignalSpy connected(&s.client, &SmtpClient::connected);
    s.client.connectToServer(QStringLiteral("mail.test"), 25, nullptr);
    QVERIFY(connected.wait(5000));
    wire->receive("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(s.client.send(job({QStringLiteral("a@x.test")}), &error));
    wire->receive("250-mail.test\r\n250 PIPELINING\r\n");
    wire->receive("250 ok\r\n250 ok\r\n354 go ahead\r\n");
    wire->unsent = unsent;
    wire->receive("250 2.0.0 Ok: queued\r\n");
    QVERIFY(s.result);
    QCOMPARE(s.result->outcome,
             completed ? SendResult::Outcome::Completed : SendResult::Outcome::Failed);
    QCOMPARE(s.lines.contains(QStringLiteral("------发送完成------")), completed);
    QCOMPARE(s.lines.filter(QStringLiteral("服务器不按顺序应答")).isEmpty(), completed);
}

void TestSmtpConversation::messageIsWrittenInTheTurnThe354IsRead()
{
    auto owned = std::make_unique<ManualTransport>();
    ManualTransport* wire = owned.get();
    Session s(std::move(owned));
    QSignalSpy connected(&s.client, &SmtpClient::connected);
    s.client.connectToServer(QStringLiteral("mail.test"), 25, nullptr);
    QVERIFY(connected.wait(5000));
    wire->receive("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(s.client.send(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}), &error));
    QCOMPARE(wire->written, QByteArray("EHLO client.test\r\n"));
    wire->written.clear();
    wire->receive("250-mail.test\r\n250 PIPELINING\r\n");
    QCOMPARE(wire->written, QByteArray("MAIL FROM:<sender@example.com>\r\nRCPT TO:<a@x.test>\r\n"
                                       "RCPT TO:<b@x.test>\r\nDATA\r\n"));
    wire->written.clear();
    // No event-loop turn, no timer: the message is out when the read of
    // the 354 returns.
    wire->receive("250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    QVERIFY(wire->written.contains("\r\nSubject: Hi\r\n"));
    QVERIFY(wire->written.endsWith("\r\n.\r\n"));
}

void TestSmtpConversation::trickledReplyTimesOutAsAWhole_data()
{
    QTest::addColumn<QByteArray>("after"); // the command the trickle answers; empty: greeting
    QTest::addColumn<QString>("failure");
    QTest::newRow("greeting") << QByteArray() << QStringLiteral("等待服务器的问候超时 (1 秒)");
    QTest::newRow("EHLO") << QByteArray("EHLO") << QStringLiteral("等待服务器的应答超时 (1 秒)");
    QTest::newRow("DATA") << QByteArray("DATA") << QStringLiteral("等待DATA 命令的应答超时 (1 秒)");
}

void TestSmtpConversation::trickledReplyTimesOutAsAWhole()
{
    QFETCH(QByteArray, after);
    QFETCH(QString, failure);
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    if (after.isEmpty())
        server.greetingDelayMs = 60000;
    else
        server.silentOn = after;
    // One byte each 40 ms: the whole reply takes about 1.5 s, far beyond
    // the 300 ms the client waits for it, though no gap comes near that.
    const QByteArray reply = after == "DATA" ? QByteArray("354 End data with <CR><LF>.<CR><LF>\r\n")
                                             : QByteArray("250 slow.test trickles its reply\r\n");
    const QByteArray text = after.isEmpty() ? "220 slow.test ESMTP trickles\r\n" : reply;
    qsizetype sent = 0;
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        const bool due = after.isEmpty() ||
                         (!server.commands.isEmpty() && server.commands.last().startsWith(after));
        if (due && sent < text.size() && server.hasClient())
            server.writeRaw(text.mid(sent++, 1));
    });
    trickle.start(40);
    Session s;
    SmtpTimeouts timeouts;
    timeouts.greeting = timeouts.command = timeouts.dataStart = 300;
    s.client.setTimeouts(timeouts);
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result->failure, failure);
    QVERIFY(sent < text.size());
}

void TestSmtpConversation::transcriptShowsWholeLinesWithControlsVisible()
{
    ScriptedSmtpServer server;
    server.silentOn = "EHLO";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    SendJob j = job({QStringLiteral("a@x.test")});
    j.recipients[0].company =
        QStringLiteral("Evil\r\n服务器返回数据 -> 250 forged\x1B[2J") + QChar(u'\0') + u'!';
    QString error;
    QVERIFY(s.client.send(j, &error));
    QTRY_VERIFY(!server.commands.isEmpty());
    // The reply comes in two pieces, cut inside a line.
    server.writeRaw("250-scripted.te");
    QTest::qWait(100);
    server.writeRaw("st\r\n250-hello \x1B[31mred\x07\r\n250 8BITMIME\r\n");
    QTRY_VERIFY(s.result);
    QCOMPARE(s.result->outcome, SendResult::Outcome::Completed);
    QVERIFY2(s.lines.contains(QStringLiteral("服务器返回数据 -> 250-scripted.test")),
             qPrintable(s.lines.join(u'\n')));
    QVERIFY(s.lines.contains(QStringLiteral("服务器返回数据 -> 250-hello \\x1B[31mred\\x07")));
    QVERIFY(s.lines.contains(QStringLiteral("发送到接收人: a@x.test  ( Evil\\r\\n服务器返回数据 -> "
                                            "250 forged\\x1B[2J\\x00! )")));
    for (const QString& line : std::as_const(s.lines)) {
        QVERIFY(!line.startsWith(QStringLiteral("服务器返回数据 -> 250 forged")));
        for (const QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(line));
    }
}

void TestSmtpConversation::recipientsAreTestedAndSentInTheirAsciiForm()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("info@例子.中国"), QStringLiteral("abcde.fg@"),
                               QStringLiteral("li.na@qq.com")})));
    QCOMPARE(server.commands,
             (QList<QByteArray>{"EHLO client.test", "MAIL FROM:<sender@example.com>",
                                "RCPT TO:<info@xn--fsqu00a.xn--fiqs8s>", "RCPT TO:<li.na@qq.com>",
                                "DATA"}));
    QVERIFY2(s.lines.contains(QStringLiteral(
                 "接收人地址无效, 未发送: abcde.fg@ (地址格式不正确: “@”后面没有域名)")),
             qPrintable(s.lines.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestSmtpConversation)
#include "test_smtp_conversation.moc"
