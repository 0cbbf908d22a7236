/*
 * Drives SmtpClient through whole SMTP conversations and compares the bytes it writes, the events
 * it reports and the result it ends with. Some tests talk to a scripted server over a local port;
 * others use an in-process transport whose replies the test serves by hand, where the client's
 * reaction can be checked as soon as serve returns. The usual order is connect, greeting, send,
 * EHLO, then one or more mail transactions. With PIPELINING a second transaction's commands may
 * follow the first's message at once, and many tests check that replies, events and failures still
 * go to the right one. Session records everything, and AheadSession starts at that overlap.
 */
#include "mail/smtp_client.h"
#include "tests/mail/fake_smtp_transport.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/send_event_log.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <optional>

using namespace tarvolin;
using namespace tarvolin::send_event;
using tarvolin::test::FakeSmtpTransport;
using tarvolin::test::ScriptedSmtpServer;
using tarvolin::test::SendEventLog;
using tarvolin::test::willingServer;

namespace {

// Two replies to EHLO that differ only in PIPELINING, so a test run with both compares grouped
// commands with one command at a time. A hyphen after 250 means more lines follow; a space marks
// the last.
const QByteArray kPipelining = "250-scripted.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
const QByteArray kNoPipelining = "250-scripted.test\r\n250 8BITMIME\r\n";

// A client with its events, transcript and result recorded.
struct Session {
    // The client and what it reported, kept together. The log and the counter are filled by
    // signals, so they hold only what happened since construction.
    SmtpClient client;
    SendEventLog log;
    QStringList& lines = log.lines; // the transcript
    int closedCount = 0;

    // Without a transport the session is used against a real local port; with one, the client
    // takes ownership of it. The fixed local name makes the EHLO command predictable, so that
    // tests can compare it byte for byte.
    explicit Session(std::unique_ptr<SmtpTransport> transport = {})
        : client(std::move(transport))
    {
        client.setLocalName(QStringLiteral("client.test"));
        log.watch(client);
        QObject::connect(&client, &SmtpClient::closed, [this] { ++closedCount; });
    }

    const std::optional<SendResult>& result() const { return log.result; }

    // The spy has to exist before the attempt starts, and wait succeeds only if the signal arrives
    // while it waits. It returns false after five seconds or when the attempt failed.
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
        // A send that cannot start reports no end, so waiting for one would only use up the ten
        // seconds.
        if (!client.send(job, &error))
            return false;
        // The send may already have ended inside send(), as an empty list does, and then no
        // further signal would come to wait for. For the same reason a second send needs
        // log.result reset first: an old result would make this return at once.
        return log.result || spy.wait(10000);
    }
};

// A session over the in-process stream, connected.
struct FakeSession {
    // Borrowed: the client inside s owns the transport, so this pointer is good only while that
    // client lives. It must stay declared before s, because members are initialised in declaration
    // order and s takes the owner away.
    FakeSmtpTransport* wire;
    Session s;

    // Delegates to the private constructor, so that the transport exists as an argument before
    // either member is set up.
    FakeSession()
        : FakeSession(std::make_unique<FakeSmtpTransport>())
    {
    }

    // The connected signal comes from the event loop, not from within connectToServer, so the spy
    // can wait for it. No greeting has been served at this point; each test does that itself.
    bool connect()
    {
        QSignalSpy connected(&s.client, &SmtpClient::connected);
        s.client.connectToServer(QStringLiteral("mail.test"), 25, nullptr);
        return connected.wait(5000);
    }

private:
    // Reads the raw pointer first and moves the owner into the session afterwards. In the opposite
    // order wire would be null.
    explicit FakeSession(std::unique_ptr<FakeSmtpTransport> owned)
        : wire(owned.get())
        , s(std::move(owned))
    {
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

// Connected, greeted and sending to one recipient over PIPELINING: the
// group of MAIL, RCPT and DATA written, its replies still to come.
bool sendOnePipelined(FakeSession& f)
{
    if (!f.connect())
        return false;
    f.wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    if (!f.s.client.send(job({QStringLiteral("a@x.test")}), &error))
        return false;
    f.wire->serve("250-mail.test\r\n250 PIPELINING\r\n");
    return true;
}

QStringList numbered(int count)
{
    QStringList result;
    for (int i = 1; i <= count; ++i)
        result << QStringLiteral("u%1@x.test").arg(i);
    return result;
}

// Keeps every RCPT the server read, in order and with repeats, so its size also shows whether a
// recipient was asked for twice.
QList<QByteArray> rcptCommands(const ScriptedSmtpServer& server)
{
    QList<QByteArray> result;
    for (const QByteArray& c : server.commands) {
        if (c.startsWith("RCPT"))
            result << c;
    }
    return result;
}

// A pipelining session sending to u1…u<count>, two a transaction, whose
// first transaction has had its 354: its message and the second's commands
// are written, in one piece. writes holds only what came after the 354.
struct AheadSession : FakeSession {
    // unsent: what the network holds back of every write from the 354 on.
    explicit AheadSession(int count, SmtpSendLog* sendLog = nullptr, qint64 unsent = 0)
    {
        // With two recipients a transaction, five make the groups u1 and u2, u3 and u4, then u5.
        // The limit and the log must be set before the send starts.
        s.client.setRecipientsPerMessage(2);
        s.client.setSendLog(sendLog);
        // A constructor can't report failure to the test, so it just stops here; the session then
        // lacks the expected writes and the test's own checks fail.
        if (!connect())
            return;
        wire->serve("220 mail.test ESMTP\r\n");
        QString error;
        if (!s.client.send(job(numbered(count)), &error))
            return;
        wire->serve("250-mail.test\r\n250 PIPELINING\r\n");
        // Drops EHLO and the first group, so that index 0 is the write the 354 sets off.
        wire->writes.clear();
        // Set before the replies are served, because the message is written while the 354 is being
        // read. The replies are one 250 for MAIL and one for each recipient of the first group:
        // three for a count of two or more, two for a count of one.
        wire->unsent = unsent;
        // MAIL, RCPT for each of the first two, DATA.
        wire->serve(QByteArray("250 ok\r\n").repeated(1 + std::min(count, 2)) + "354 go ahead\r\n");
    }
};

// Without BODY=8BITMIME, because the server in AheadSession does not announce that extension.
const QByteArray kMail = "MAIL FROM:<sender@example.com>\r\n";

// What a write carries after its message's final ".".
QByteArray afterTheDot(const QByteArray& written)
{
    const qsizetype end = written.lastIndexOf("\r\n.\r\n");
    return end < 0 ? QByteArray() : written.mid(end + 5);
}

// A send log that clears each message only when told to.
struct HeldSendLog : SmtpSendLog {
    std::vector<Cleared> waiting;
    void record(const SendEvent&) override {}
    void settled() override {}
    Result<> state;
    Result<> status() override { return state; }
    // Returning false means "not yet", not "no". The callback is kept and decides later.
    bool messageMayGo(Cleared cleared) override
    {
        waiting.push_back(std::move(cleared));
        return false;
    }
    // Needs a waiting message; calling it with none would read from an empty vector.
    void clear(const Result<>& result)
    {
        // The callback is moved out and its entry removed before it runs, because it goes straight
        // back into the client. Anything the client then adds to the vector can't disturb the
        // callback being run, and its entry can't be used twice.
        const Cleared cleared = std::move(waiting.front());
        waiting.erase(waiting.begin());
        cleared(result);
    }
};

} // namespace

// Qt Test runs the private slots by name. A slot ending in _data fills the table for the one with
// the same name before it, and that one then runs once for each row.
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
    void refusedRecipientIsReportedAndTheSendGoesOn_data();
    void refusedRecipientIsReportedAndTheSendGoesOn();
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
    void secondStopClosesAtOnce();
    void stopDuringAPipelinedGroupSendsToThoseAcceptedOnly();
    void handlersMayCallBackIntoTheClient_data();
    void handlersMayCallBackIntoTheClient();
    void lineBreaksNeverReachTheWireAsCommands();
    void emptyListFailsWithoutCommands();
    void failedConnectionAttemptSaysWhy();
    void recipientsPerTransactionAreBounded_data();
    void recipientsPerTransactionAreBounded();
    void repliesBeforeTheirCommandFailTheSend_data();
    void repliesBeforeTheirCommandFailTheSend();
    void finalReplyBeforeTheMessageIsOutFailsTheSend_data();
    void finalReplyBeforeTheMessageIsOutFailsTheSend();
    void connectionLostAfterTheMessageSaysWhetherItWasOut_data();
    void connectionLostAfterTheMessageSaysWhetherItWasOut();
    void messageIsWrittenInTheTurnThe354IsRead();
    void nextTransactionFollowsTheFinalDot();
    void nextTransactionOfManyGroupsGoesOnAfterTheFirstEnds();
    void finalReplyFailingWhileTheNextIsInFlight_data();
    void finalReplyFailingWhileTheNextIsInFlight();
    void stopWhileTheNextIsInFlightBeginsNoOther();
    void gatedMessageHoldsTheNextTransactionBack_data();
    void gatedMessageHoldsTheNextTransactionBack();
    void logFailingWhileTheMessageWaitsBeginsNothingAhead();
    void connectionLostWithTheNextInFlightSaysWhetherTheMessageWasOut_data();
    void connectionLostWithTheNextInFlightSaysWhetherTheMessageWasOut();
    void trickledReplyTimesOutAsAWhole_data();
    void trickledReplyTimesOutAsAWhole();
    void transcriptShowsWholeLinesWithControlsVisible();
    void recipientsAreTestedAndSentInTheirAsciiForm();
};

// Follows a complete send with one command at a time and checks it from three sides: what the
// server read, which events were reported and what the result counts.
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
    // Checks the raw bytes: the bare newline became CR LF, and the line starting with a dot got a
    // second one. Without that dot, a line holding only "." would end the message early.
    QVERIFY(server.received.contains("\r\n\r\nLine 1\r\n..dot\r\nLine 3\r\n.\r\n"));
    // The same text as the server understood it, with the extra dot removed again.
    QVERIFY(server.messages[0].endsWith("\r\n\r\nLine 1\r\n.dot\r\nLine 3\r\n"));
    const auto written = s.log.all<RecipientWritten>();
    QCOMPARE(written.size(), 2);
    QCOMPARE(written[0].address, QStringLiteral("a@x.test"));
    QCOMPARE(written[0].company, QStringLiteral(" A Co "));
    QCOMPARE(written[1].index, 1);
    const auto accepted = s.log.all<RecipientAccepted>();
    QCOMPARE(accepted.size(), 2);
    QCOMPARE(accepted[1].reply.code, 250);
    // One transaction, queued for the recipients with list indexes 0 and 1.
    QCOMPARE(s.log.queued(), (QList<QList<int>>{{0, 1}}));
    QCOMPARE(s.log.all<TransactionQueued>()[0].reply.toString(),
             QStringLiteral("250 2.0.0 Ok: queued"));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result()->total, 2);
    QCOMPARE(s.result()->accepted, 2);
    QCOMPARE(s.result()->refused, 0);
    const Progress last = s.log.all<Progress>().last();
    QCOMPARE(last.answered, 2);
    QCOMPARE(last.total, 2);

    // A second send on the same connection starts again with EHLO.
    s.log.result.reset();
    // The old commands and the old result are dropped first; otherwise the new send's EHLO could
    // not be told from the first one, and the wait would end with the earlier result.
    server.commands.clear();
    QVERIFY(s.sendAndWait(j));
    QCOMPARE(server.commands.value(0), QByteArray("EHLO client.test"));
    QCOMPARE(server.messages.size(), 2);
}

// The client is given a job before the server has spoken. It may accept the job, but SMTP lets the
// server speak first, so nothing may be written yet.
void TestSmtpConversation::nothingIsSentBeforeTheGreeting()
{
    FakeSession f;
    QVERIFY(f.connect());
    QString error;
    QVERIFY(f.s.client.send(job({QStringLiteral("a@x.test")}), &error));
    QVERIFY(f.s.log.has(Note::Kind::WaitingForGreeting));
    // A greeting begun is not a greeting: the client waits for its end.
    f.wire->serve("220-scripted.test wait for it\r\n");
    QVERIFY(f.wire->writes.isEmpty());
    // Installed between the two halves of the greeting. From here on, commands are answered in
    // later event loop turns, so the EHLO can be checked right after serve while the end of the
    // send needs waiting for.
    f.wire->answer = willingServer(kPipelining);
    f.wire->serve("220 scripted.test ESMTP\r\n");
    QCOMPARE(f.wire->writes.value(0), QByteArray("EHLO client.test\r\n"));
    QTRY_VERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
}

// A greeting of 554 ends the send on the spot. The failure quotes the server's line, and not even
// QUIT is written.
void TestSmtpConversation::refusedGreetingFailsTheSendWithoutCommands()
{
    ScriptedSmtpServer server;
    server.greeting = "554 5.7.1 no service for you\r\n";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result()->failure, QStringLiteral("服务器拒绝了连接: 554 5.7.1 no service for you"));
    QVERIFY(server.commands.isEmpty());
}

void TestSmtpConversation::pipelinedGroupGoesTogetherAndMessageWaitsFor354_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("mailCommand");
    // The body is Chinese, so the BODY parameter may be used only where the server has announced
    // 8BITMIME. The second row offers PIPELINING alone and must get the plain MAIL command.
    QTest::newRow("8bit") << kPipelining
                          << QByteArray("MAIL FROM:<sender@example.com> BODY=8BITMIME");
    QTest::newRow("7bit") << QByteArray("250-x\r\n250 PIPELINING\r\n")
                          << QByteArray("MAIL FROM:<sender@example.com>");
}

void TestSmtpConversation::pipelinedGroupGoesTogetherAndMessageWaitsFor354()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(QByteArray, mailCommand);
    FakeSession f;
    QVERIFY(f.connect());
    f.wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(f.s.client.send(
        job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}, QStringLiteral("你好，世界")),
        &error));
    f.wire->serve(ehlo);
    // The whole group in one write, and nothing of the message yet.
    QCOMPARE(f.wire->writes, (QList<QByteArray>{"EHLO client.test\r\n",
                                                mailCommand + "\r\nRCPT TO:<a@x.test>\r\n"
                                                              "RCPT TO:<b@x.test>\r\nDATA\r\n"}));
    // Answers MAIL and both recipients but not DATA. The message must stay back although every
    // recipient is accepted, since the server is still reading commands.
    f.wire->serve("250 ok\r\n250 ok\r\n250 ok\r\n");
    QCOMPARE(f.wire->writes.size(), 2);
    QCoreApplication::processEvents(); // no timer writes it either
    QCOMPARE(f.wire->writes.size(), 2);
    // The single line that was missing. The message has to be written while this is read, so the
    // count goes from two to three at once.
    f.wire->serve("354 go ahead\r\n");
    QCOMPARE(f.wire->writes.size(), 3);
    QVERIFY(f.wire->writes[2].endsWith("\r\n.\r\n"));
    f.wire->serve("250 2.0.0 Ok: queued\r\n");
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}}));
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
}

void TestSmtpConversation::refusedDataKeepsTheMessageOffTheWire_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::newRow("pipelined") << kPipelining;
    QTest::newRow("one at a time") << kNoPipelining;
}

// The server accepts the recipient and then refuses DATA. The message must not follow, in either
// mode, since the server would take its lines for commands.
void TestSmtpConversation::refusedDataKeepsTheMessageOffTheWire()
{
    QFETCH(QByteArray, ehlo);
    ScriptedSmtpServer server;
    server.ehloReply = ehlo;
    server.overrides.insert("DATA", "554 5.3.0 not now\r\n");
    Session s;
    QVERIFY(s.connectTo(server.port()));
    // The body consists of SMTP verbs. If it went out after the refusal, QUIT would turn up in the
    // server's list of commands.
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")}, QStringLiteral("QUIT\nRSET"))));
    QVERIFY(!server.received.contains("Subject:"));
    QVERIFY(!server.commands.contains("QUIT"));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result()->failure, QStringLiteral("服务器拒绝了 DATA 命令: 554 5.3.0 not now"));
    // The recipient had been accepted, so the failure names it by index and carries the server's
    // 554. The send's refused count is for recipients the server turned down, which is not the
    // case here.
    const auto failed = s.log.all<TransactionFailed>();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].reply.code, 554);
    QCOMPARE(failed[0].recipients, QList<int>{0});
    QCOMPARE(s.log.count<TransactionQueued>(), 0);
}

void TestSmtpConversation::refusedRecipientIsReportedAndTheSendGoesOn_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("refusal");
    // A permanent 550 and a temporary 450 are treated alike within a send: the recipient is
    // reported as refused and isn't tried again.
    QTest::newRow("pipelined, hard")
        << kPipelining << QByteArray("550 5.1.1 <bad@x.test>: unknown");
    QTest::newRow("pipelined, soft")
        << kPipelining << QByteArray("450 4.2.0 <bad@x.test>: greylisted");
    QTest::newRow("one at a time")
        << kNoPipelining << QByteArray("550 5.1.1 <bad@x.test>: unknown");
}

void TestSmtpConversation::refusedRecipientIsReportedAndTheSendGoesOn()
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
    // The message goes once, to the two accepted recipients. The refused one in the middle ends
    // neither the transaction nor the send.
    QCOMPARE(server.recipientLists, (QList<QList<QByteArray>>{{"a@x.test", "c@x.test"}}));
    const auto refused = s.log.all<RecipientRefused>();
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused[0].index, 1);
    QCOMPARE(refused[0].address, QStringLiteral("bad@x.test"));
    QCOMPARE(refused[0].reply.toString(), QString::fromLatin1(refusal));
    // An empty reason marks a refusal by the server. When the program itself turns an address
    // down, the reason is set and the reply's code is 0.
    QVERIFY(refused[0].reason.isEmpty());
    // Indexes keep their place in the whole list. The gap left by the refused recipient isn't
    // closed, so this is 0 and 2, not 0 and 1.
    QCOMPARE(s.log.queued(), (QList<QList<int>>{{0, 2}}));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result()->accepted, 2);
    QCOMPARE(s.result()->refused, 1);
}

void TestSmtpConversation::noAcceptedRecipientMeansNoMessage_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<bool>("serverSays354");
    // With one command at a time the client knows that nobody was accepted before it would write
    // DATA. With PIPELINING, DATA is already out, and the server may answer it either way.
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
    // DATA was never needed, so the open transaction is cancelled with RSET.
    if (ehlo == kNoPipelining) {
        QVERIFY(!server.commands.contains("DATA"));
        QCOMPARE(server.commands.last(), QByteArray("RSET"));
    }
    // After a 354 the server waits for content, and only a final dot gets it back to commands. The
    // client therefore sends an empty message, which the server records as a single empty entry,
    // and not the real one.
    if (serverSays354)
        QCOMPARE(server.messages, QList<QByteArray>{QByteArray()});
    QCOMPARE(s.log.refused(),
             (QStringList{QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}));
    QCOMPARE(s.log.count<TransactionQueued>(), 0);
    // A send in which every recipient is refused counts as failed, while one with at least one
    // accepted recipient can complete.
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result()->refused, 2);
    QCOMPARE(s.result()->failure, QStringLiteral("服务器拒绝了所有接收人"));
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
    // The server announces no limit and simply takes no more than two recipients a transaction.
    // The client has to learn it from the replies and carry the others over: 5 recipients become 2
    // + 2 + 1.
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
    QCOMPARE(s.log.queued(), (QList<QList<int>>{{0, 1}, {2, 3}, {4}}));
    const auto carried = s.log.all<RecipientsCarriedOver>();
    QVERIFY(!carried.isEmpty());
    // After the first transaction, two of five are served, so the limit learned is 2 and 5 - 2 = 3
    // remain. Being over the limit isn't a refusal, hence the refused count of 0 below.
    QCOMPARE(carried[0].limit, 2);
    QCOMPARE(carried[0].remaining, 3);
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result()->accepted, 5);
    QCOMPARE(s.result()->refused, 0);
    // Each recipient is reported once, however often its command is written.
    QCOMPARE(s.log.count<RecipientWritten>(), 5);
}

void TestSmtpConversation::announcedRecipientLimitSplitsFromTheStart()
{
    ScriptedSmtpServer server;
    // Here the limit is announced in the EHLO reply, so the client can split the list before
    // writing any RCPT.
    server.ehloReply = "250-scripted.test\r\n250-PIPELINING\r\n250 LIMITS RCPTMAX=2 MAILMAX=10\r\n";
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(
        job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test"), QStringLiteral("c@x.test"),
             QStringLiteral("d@x.test"), QStringLiteral("e@x.test")})));
    const auto ready = s.log.all<SessionReady>();
    QCOMPARE(ready.size(), 1);
    QCOMPARE(ready[0].capabilities.recipientLimit, 2);
    QVERIFY(ready[0].capabilities.pipelining);
    // Five recipients and five commands: none was written, turned away and written again. For the
    // same reason no recipients are reported as carried over.
    QCOMPARE(rcptCommands(server).size(), 5);
    QCOMPARE(server.recipientsPerMessage, (QList<int>{2, 2, 1}));
    QCOMPARE(s.log.count<RecipientsCarriedOver>(), 0);
    QCOMPARE(s.result()->accepted, 5);
}

void TestSmtpConversation::refusedEhloFallsBackToHelo()
{
    ScriptedSmtpServer server;
    // With an empty reply text the scripted server turns EHLO down, and the client has to try the
    // older HELO before it may send.
    server.ehloReply.clear();
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")}, QStringLiteral("正文"))));
    QCOMPARE(server.commands.mid(0, 3), (QList<QByteArray>{"EHLO client.test", "HELO client.test",
                                                           "MAIL FROM:<sender@example.com>"}));
    // No 8BITMIME without EHLO: the Chinese body goes base64.
    QVERIFY(server.messages[0].contains("Content-Transfer-Encoding: base64"));
    // HELO announces no extensions, so the session is reported ready with default capabilities.
    QCOMPARE(s.log.all<SessionReady>().value(0).capabilities, SmtpCapabilities{});
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Completed);
}

void TestSmtpConversation::silentServerEndsTheSendWithATimeout_data()
{
    QTest::addColumn<QByteArray>("silentOn");
    QTest::addColumn<QString>("failure");
    // GREETING and MESSAGE stand for the two waits that don't follow a command line: the server's
    // first words and its reply to the message content. Each wait has its own wording, so the
    // failure tells where the server went silent.
    QTest::newRow("greeting") << QByteArray("GREETING")
                              << QStringLiteral("等待服务器的问候超时 (1 秒)");
    QTest::newRow("RCPT") << QByteArray("RCPT") << QStringLiteral("等待服务器的应答超时 (1 秒)");
    QTest::newRow("DATA") << QByteArray("DATA") << QStringLiteral("等待DATA 命令的应答超时 (1 秒)");
    QTest::newRow("message") << QByteArray("MESSAGE")
                             << QStringLiteral("等待邮件内容的应答超时 (1 秒)");
}

void TestSmtpConversation::silentServerEndsTheSendWithATimeout()
{
    QFETCH(QByteArray, silentOn);
    QFETCH(QString, failure);
    // Every other reply comes at once: only the silent one can run out.
    FakeSession f;
    // An empty reply in the table means that the command is left unanswered.
    f.wire->answer = willingServer(kNoPipelining, {{silentOn, QByteArray()}});
    SmtpTimeouts timeouts;
    // The waits last 300 ms, yet the texts say one second: the figure shown is rounded up to whole
    // seconds, so that it never reads as 0.
    timeouts.greeting = timeouts.command = timeouts.dataStart = timeouts.dataEnd = 300;
    f.s.client.setTimeouts(timeouts);
    QVERIFY(f.connect());
    // The greeting is served by hand, so leaving it out is what makes the server silent in that
    // row.
    if (silentOn != "GREETING")
        f.wire->serve("220 mail.test ESMTP\r\n");
    QVERIFY(f.s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")})));
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    QVERIFY2(f.s.result()->failure.startsWith(failure), qPrintable(f.s.result()->failure));
    // Neither recipient counts, even where both were accepted before the silence, because no final
    // reply came. The check below uses finishedAt, the position in the log of the first event
    // after the send's end, to show that the connection closes after it.
    QCOMPARE(f.s.result()->accepted, 0);
    // The send's end, then the connection's.
    QCOMPARE(f.s.log.indexOf<Closed>(f.s.log.finishedAt), f.s.log.events.size() - 1);
    QCOMPARE(f.s.closedCount, 1);
    QVERIFY(!f.s.client.isConnected());
}

void TestSmtpConversation::droppedConnectionEndsTheSend()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    // Limits the server to one recipient a transaction, so that two recipients need two, and the
    // second MAIL can be the point at which the line drops.
    server.rcptLimit = 1;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    // The first message goes out; the server drops the line on the next MAIL.
    QObject::connect(&s.client, &SmtpClient::reported, [&](const SendEvent& e) {
        // The carry-over is reported when the first MAIL is long past. Set from the start, the
        // drop would have hit that first MAIL and no message would have been queued.
        if (std::holds_alternative<RecipientsCarriedOver>(e))
            server.dropOn = "MAIL";
    });
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")})));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result()->failure, QStringLiteral("服务器关闭了连接"));
    // The send failed, but the message already queued still counts. A caller must not treat a
    // failed send as one in which nobody was reached.
    QCOMPARE(s.result()->accepted, 1);
    QCOMPARE(s.log.queued(), QList<QList<int>>{{0}});
    // The closing is the very first event after the send's end; no QUIT is announced to a server
    // that has already gone.
    QCOMPARE(s.log.indexOf<Closed>(s.log.finishedAt), s.log.finishedAt);
    QCOMPARE(s.closedCount, 1);
}

void TestSmtpConversation::endlessReplyLineIsBoundedAndEndsTheSend()
{
    ScriptedSmtpServer server;
    // Ten megabytes without a line break. The client has to give up at its limit for one line
    // instead of collecting data until a line end arrives.
    server.overrides.insert("EHLO", QByteArray(10 * 1024 * 1024, 'x'));
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QVERIFY2(s.result()->failure.startsWith(
                 QStringLiteral("服务器返回的数据无法识别: 服务器返回的一行超过")),
             qPrintable(s.result()->failure));
    QTRY_COMPARE(s.closedCount, 1);
}

// A stop during a transaction is gentle: the transaction is finished for the recipients written so
// far, then QUIT is sent. Nobody is left accepted by the server but without a message.
void TestSmtpConversation::stopEndsTheTransactionThenQuits()
{
    ScriptedSmtpServer server;
    server.ehloReply = kNoPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QObject::connect(&s.client, &SmtpClient::reported, [&](const SendEvent& e) {
        // Stops from inside the report of the third recipient. That one still belongs to the
        // transaction, while the fourth is never written.
        if (const auto* w = std::get_if<RecipientWritten>(&e); w && w->index == 2)
            s.client.quit();
    });
    // Created before the send, because the connection closes only after the send's end, and the
    // wait for it comes later.
    QSignalSpy closed(&s.client, &SmtpClient::closed);
    QVERIFY(s.sendAndWait(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test"),
                               QStringLiteral("c@x.test"), QStringLiteral("d@x.test")})));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(s.result()->accepted, 3);
    QCOMPARE(s.result()->refused, 0);
    QCOMPARE(server.recipientLists,
             (QList<QList<QByteArray>>{{"a@x.test", "b@x.test", "c@x.test"}}));
    QVERIFY(s.log.has(Note::Kind::Stopping));
    QVERIFY(closed.wait(5000));
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
    // After the end: QUIT, then the close.
    const SendEvent& quitting = s.log.events.value(s.log.finishedAt);
    QVERIFY(std::holds_alternative<Note>(quitting));
    QCOMPARE(std::get<Note>(quitting).kind, Note::Kind::Quitting);
    QVERIFY(std::holds_alternative<Closed>(s.log.events.last()));
}

// The first quit waits for the transaction to end, and the second gives up on it. Replies are
// served by hand so that the stop falls between the two recipients.
void TestSmtpConversation::secondStopClosesAtOnce()
{
    FakeSession f;
    QVERIFY(f.connect());
    f.wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(f.s.client.send(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}), &error));
    f.wire->serve(kNoPipelining);
    f.wire->serve("250 ok\r\n"); // MAIL
    f.wire->serve("250 ok\r\n"); // a
    f.s.client.quit();
    // Still open after the first stop: the reply for recipient b is outstanding, and the
    // transaction would end normally once it came.
    QVERIFY(!f.s.result());
    QVERIFY(f.s.client.isConnected());
    f.s.client.quit();
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(f.s.result()->accepted, 0);
    // Recipient a was accepted, but its message never went.
    const auto failed = f.s.log.all<TransactionFailed>();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].recipients, QList<int>{0});
    // A code of 0 means that no server reply caused the failure; the connection was closed from
    // this side.
    QCOMPARE(failed[0].reply.code, 0);
    QVERIFY(!f.s.client.isConnected());
    QCOMPARE(f.s.closedCount, 1);
}

// A stop in the middle of grouped commands. RCPT commands already written can't be taken back, so
// the message must go to exactly the recipients the server has been told about.
void TestSmtpConversation::stopDuringAPipelinedGroupSendsToThoseAcceptedOnly()
{
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QStringList many;
    for (int i = 0; i < 20000; ++i)
        many << QStringLiteral("u%1@x.test").arg(i);
    QObject::connect(&s.client, &SmtpClient::reported, [&](const SendEvent& e) {
        // Called from within the report of the eleventh recipient, while the client is still
        // working through its group.
        if (const auto* w = std::get_if<RecipientWritten>(&e); w && w->index == 10)
            s.client.quit();
    });
    QSignalSpy closed(&s.client, &SmtpClient::closed);
    QVERIFY(s.sendAndWait(job(many)));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Stopped);
    QVERIFY(closed.wait(5000));
    const QList<QByteArray> written = rcptCommands(server);
    // The number written isn't fixed here, only that it falls short of the list. Whatever it is,
    // the server's one recipient list, the accepted count and the reported recipients must all
    // match it.
    QVERIFY(written.size() < many.size());
    QCOMPARE(server.commands.count("DATA"), 1);
    QCOMPARE(server.recipientLists.size(), 1);
    QCOMPARE(server.recipientLists[0].size(), written.size());
    QCOMPARE(s.result()->accepted, int(written.size()));
    QCOMPARE(s.log.count<RecipientWritten>(), written.size());
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
}

// Crosses how the first send ends with what its handler does. Completed and stopped ends leave the
// client at different points in its own code when the handler is called.
void TestSmtpConversation::handlersMayCallBackIntoTheClient_data()
{
    QTest::addColumn<bool>("stopped"); // the send is stopped during EHLO, or completes
    QTest::addColumn<QString>("call"); // what the handler of the send's end does
    QTest::newRow("completed, delete the client") << false << QStringLiteral("delete");
    QTest::newRow("stopped, delete the client") << true << QStringLiteral("delete");
    QTest::newRow("completed, send again") << false << QStringLiteral("send");
    QTest::newRow("stopped, send again") << true << QStringLiteral("send");
    QTest::newRow("stopped, stop again") << true << QStringLiteral("quit");
}

void TestSmtpConversation::handlersMayCallBackIntoTheClient()
{
    QFETCH(bool, stopped);
    QFETCH(QString, call);
    // After a send's end the client still has work (reading on, writing
    // QUIT after a stop): a handler of the end that deletes or reuses it
    // meets it mid-way unless it has settled first.
    auto owned = std::make_unique<FakeSmtpTransport>();
    // A guarded pointer that becomes null when the transport is destroyed. This lets the test
    // observe that deleting the client deleted the transport as well.
    QPointer<FakeSmtpTransport> wire = owned.get();
    auto client = std::make_unique<SmtpClient>(std::move(owned));
    client->setLocalName(QStringLiteral("client.test"));
    QList<SendResult> results;
    QObject::connect(client.get(), &SmtpClient::sendFinished, [&](const SendResult& r) {
        results << r;
        // The second send ends through this same handler. Without this return it would start a
        // third one, and so on.
        if (results.size() > 1)
            return;
        // Destroys the client while its own signal is being delivered. This works only if the
        // client touches none of its members after the handler returns.
        if (call == QLatin1String("delete")) {
            client.reset();
        } else if (call == QLatin1String("send")) {
            QString error;
            QVERIFY2(client->send(job({QStringLiteral("c@x.test")}), &error), qPrintable(error));
        } else {
            client->quit();
        }
    });
    QSignalSpy connected(client.get(), &SmtpClient::connected);
    client->connectToServer(QStringLiteral("mail.test"), 25, nullptr);
    QVERIFY(connected.wait(5000));
    wire->answer = willingServer(kPipelining, {{"QUIT", "221 2.0.0 Bye\r\n"}});
    wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(client->send(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}), &error));
    if (stopped) {
        // This end comes inside quit() itself, with no event loop turn, which is why the results
        // can be checked on the next line.
        client->quit(); // EHLO is written, its reply not yet read: ends at once
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0].outcome, SendResult::Outcome::Stopped);
    } else {
        QTRY_VERIFY(!results.isEmpty());
        QCOMPARE(results[0].outcome, SendResult::Outcome::Completed);
    }
    if (call == QLatin1String("delete")) {
        QVERIFY(!client);
        QVERIFY(!wire); // the transport went with it
        return;
    }
    if (call == QLatin1String("send")) {
        // The second send is one of its own, with its own end; the reply
        // to the EHLO of a stopped send is not taken for its own.
        QTRY_COMPARE(results.size(), 2);
        QVERIFY2(results[1].outcome == SendResult::Outcome::Completed,
                 qPrintable(results[1].failure));
        QCOMPARE(results[1].total, 1);
        QCOMPARE(results[1].accepted, 1);
        // A stopped send ended during EHLO and never wrote MAIL, so only the second send's is
        // there. After a completed send there is one from each.
        QCOMPARE(wire->written().count("MAIL FROM:"), stopped ? 1 : 2);
    } else {
        // The QUIT of the stopped send was written before the handler ran,
        // and the handler's own after it.
        QCOMPARE(wire->written().count("QUIT\r\n"), 2);
    }
}

// Line breaks in addresses, subject, company and sender must not start lines of their own on the
// wire. Addresses holding one are turned down, while breaks in the header texts are replaced.
void TestSmtpConversation::lineBreaksNeverReachTheWireAsCommands()
{
    ScriptedSmtpServer server;
    server.ehloReply = kPipelining;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    SendJob j =
        job({QStringLiteral("a@x.test"), QStringLiteral("evil@x.test>\r\nRCPT TO:<injected@x.test"),
             QStringLiteral("b@x.test\n")});
    // CR and LF each become a space, which is why two spaces are expected before "Bcc:" in the
    // subject line below.
    j.mail.subject = QStringLiteral("Hi\r\nBcc: victim@x.test");
    j.mail.company = QStringLiteral("ACME\nReply-To: thief@x.test");
    QVERIFY(s.sendAndWait(j));
    QCOMPARE(rcptCommands(server), QList<QByteArray>{"RCPT TO:<a@x.test>"});
    // Looks for a header at the start of a line. The words themselves are still there inside the
    // subject, so searching for "Bcc:" alone would find them.
    QVERIFY(!server.received.contains("\nBcc:"));
    QVERIFY(!server.received.contains("\nReply-To:"));
    QVERIFY(server.messages[0].contains("Subject: Hi  Bcc: victim@x.test\r\n"));
    // Refused by the program, with its reason and no reply of the server.
    const auto refused = s.log.all<RecipientRefused>();
    QCOMPARE(refused.size(), 2);
    QCOMPARE(refused[1].index, 2);
    QCOMPARE(refused[1].reason, QStringLiteral("地址中含有换行符"));
    QCOMPARE(refused[1].reply.code, 0);
    // Recipients turned down by the program are not reported as written, since no command was made
    // for them, but they do count as refused in the result.
    QCOMPARE(s.log.count<RecipientWritten>(), 1);
    QCOMPARE(s.result()->accepted, 1);
    QCOMPARE(s.result()->refused, 2);

    // A sender with a line break does not start at all.
    j.mail.sender = QStringLiteral("me@x.test\r\nRSET");
    QString error;
    QVERIFY(!s.client.send(j, &error));
    QVERIFY(error.startsWith(QStringLiteral("发件人地址无效")));
}

// An empty list does start: send() returns true and the end arrives as a failed result. This
// differs from an invalid sender, where send() itself returns false. The server sees no command,
// not even EHLO.
void TestSmtpConversation::emptyListFailsWithoutCommands()
{
    ScriptedSmtpServer server;
    Session s;
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job({})));
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(s.result()->failure, QStringLiteral("地址列表中没有接收人"));
    QVERIFY(server.commands.isEmpty());
}

// A transport on which nothing ever happens: it emits no signal, neither connected nor failed.
// Only the client's own timer can end the attempt.
class SilentTransport final : public SmtpTransport {
public:
    // Leaves the idle state and stays out of it until abort, like a socket whose peer never
    // answers.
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
        // Port 0 lets the system choose a free port. The probe closes at the end of this block, so
        // a connection to that port is refused right away instead of running into a timeout.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    Session refused;
    QSignalSpy failed(&refused.client, &SmtpClient::connectFailed);
    refused.client.connectToServer(QStringLiteral("127.0.0.1"), closedPort, nullptr);
    QVERIFY(failed.wait(5000));
    const auto connecting = refused.log.all<Connecting>();
    QCOMPARE(connecting.size(), 1);
    QCOMPARE(connecting[0].host, QStringLiteral("127.0.0.1"));
    QCOMPARE(connecting[0].port, closedPort);
    const QString reason = refused.log.all<ConnectFailed>().value(0).reason;
    QVERIFY2(reason.startsWith(QStringLiteral("服务器拒绝连接")), qPrintable(reason));
    // No connection was ever made, so a failed attempt must be reported without a closed signal.
    QCOMPARE(refused.closedCount, 0);

    // No answer at all within the connect timeout.
    SmtpClient silent(std::make_unique<SilentTransport>());
    SendEventLog silentLog;
    silentLog.watch(silent);
    SmtpTimeouts timeouts;
    // An attempt of 200 ms is described as "within 1 second", because the text rounds up to whole
    // seconds.
    timeouts.connect = 200;
    silent.setTimeouts(timeouts);
    QSignalSpy silentFailed(&silent, &SmtpClient::connectFailed);
    silent.connectToServer(QStringLiteral("mail.example"), 25, nullptr);
    QVERIFY(silentFailed.wait(5000));
    QCOMPARE(silentLog.all<ConnectFailed>().value(0).reason,
             QStringLiteral("服务器在 1 秒内没有应答"));

    // No host at all cannot even start.
    QString error;
    // A host of nothing but spaces is turned down at once through the return value and the error
    // text, so no signal needs waiting for.
    QVERIFY(!silent.connectToServer(QStringLiteral("  "), 25, &error));
    QVERIFY(!error.isEmpty());
}

void TestSmtpConversation::recipientsPerTransactionAreBounded_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<int>("setting"); // 0: not set
    QTest::addColumn<int>("recipients");
    QTest::addColumn<QList<int>>("perMessage");
    // With no setting the limit is 100: 250 recipients split into 100 + 100 + 50.
    QTest::newRow("100 unless told") << kPipelining << 0 << 250 << QList<int>{100, 100, 50};
    QTest::newRow("100 one at a time") << kNoPipelining << 0 << 150 << QList<int>{100, 50};
    QTest::newRow("100 after HELO") << QByteArray() << 0 << 150 << QList<int>{100, 50};
    QTest::newRow("setting lowers it") << kPipelining << 40 << 100 << QList<int>{40, 40, 20};
    // The setting may also go above the default of 100: with 300 allowed, all 250 fit into one
    // message.
    QTest::newRow("setting raises it") << kPipelining << 300 << 250 << QList<int>{250};
    // The smaller of setting and announced limit applies: 60 rather than 300, so 130 become 60 +
    // 60 + 10.
    QTest::newRow("announced limit counts")
        << QByteArray("250-scripted.test\r\n250-PIPELINING\r\n250 LIMITS RCPTMAX=60\r\n") << 300
        << 130 << QList<int>{60, 60, 10};
    // Each transaction's commands take several writes, the next one's
    // written while the one before waits for its final reply.
    QTest::newRow("many groups a transaction")
        << kPipelining << 5000 << 12000 << QList<int>{5000, 5000, 2000};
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
    // For 0 the setter isn't called at all, so those rows test the client's own default and not
    // what it makes of a zero.
    if (setting > 0)
        s.client.setRecipientsPerMessage(setting);
    QVERIFY(s.connectTo(server.port()));
    QVERIFY(s.sendAndWait(job(numbered(recipients))));
    QCOMPARE(server.recipientsPerMessage, perMessage);
    QCOMPARE(s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(s.result()->accepted, recipients);
    // As many RCPT commands as recipients: the limits were known before the first command, so none
    // had to be repeated in a later transaction.
    QCOMPARE(rcptCommands(server).size(), recipients);
    // Each recipient reported once, in the list's order.
    QList<int> written;
    for (const RecipientWritten& w : s.log.all<RecipientWritten>())
        written << w.index;
    // Builds 0, 1, 2 and so on up to the last recipient. Comparing the whole list catches repeats,
    // gaps and a changed order together, also across the borders between transactions.
    QList<int> inOrder(recipients);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    QCOMPARE(written, inOrder);
}

void TestSmtpConversation::repliesBeforeTheirCommandFailTheSend_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("verb");  // the command whose reply carries more
    QTest::addColumn<QByteArray>("reply"); // its reply, with what comes too early
    const QByteArray greeting = "220 scripted.test ESMTP\r\n";
    // In each row a reply arrives for something the client hasn't written yet. Taken at face
    // value, the early 250 would report a message as queued before any of it had been sent.
    QTest::newRow("354 and 250 together, pipelined")
        << kPipelining << greeting << QByteArray("DATA")
        << QByteArray("354 go ahead\r\n250 2.0.0 Ok: queued\r\n");
    QTest::newRow("354 and 250 together, one at a time")
        << kNoPipelining << greeting << QByteArray("DATA")
        << QByteArray("354 go ahead\r\n250 2.0.0 Ok: queued\r\n");
    // The 354 comes with the reply to RCPT, before DATA has been written, so it can't be the
    // answer to that command.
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
    FakeSession f;
    QHash<QByteArray, QByteArray> replies;
    if (!verb.isEmpty())
        replies.insert(verb, reply);
    // For the burst row the table stays empty, because there the greeting itself carries the EHLO
    // reply that comes too early.
    f.wire->answer = willingServer(ehlo, replies);
    QVERIFY(f.connect());
    // The send waits for the greeting, which comes in one piece.
    QString error;
    QVERIFY(f.s.client.send(job({QStringLiteral("a@x.test")}), &error));
    f.wire->serve(greeting);
    QTRY_VERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(f.s.result()->accepted, 0);
    QVERIFY2(f.s.result()->failure.startsWith(QStringLiteral("服务器不按顺序应答")),
             qPrintable(f.s.result()->failure));
    // No recipient may be taken as served on the strength of a reply that came before its message.
    QCOMPARE(f.s.log.count<TransactionQueued>(), 0);
    QTRY_COMPARE(f.s.closedCount, 1);
}

void TestSmtpConversation::finalReplyBeforeTheMessageIsOutFailsTheSend_data()
{
    QTest::addColumn<int>("recipients"); // two a transaction: more begin the next ahead
    QTest::addColumn<qint64>("beyond");  // bytes queued besides the next's commands, if any
    QTest::addColumn<bool>("early");
    QTest::newRow("message handed to the network") << 1 << qint64(0) << false;
    // The 3 is the length of ".\r\n". Holding back that many bytes keeps just the final dot line
    // from the network, so the server can't have seen the end of the message yet.
    QTest::newRow("final dot still queued") << 1 << qint64(3) << true;
    // Four recipients mean two transactions, so the next one's commands are queued behind the dot.
    // They must not be mistaken for unsent parts of the message, or a correct reply would count as
    // early.
    QTest::newRow("only the next's commands still queued") << 4 << qint64(0) << false;
    QTest::newRow("the final dot with them") << 4 << qint64(3) << true;
}

void TestSmtpConversation::finalReplyBeforeTheMessageIsOutFailsTheSend()
{
    QFETCH(int, recipients);
    QFETCH(qint64, beyond);
    QFETCH(bool, early);
    AheadSession f(recipients);
    QCOMPARE(f.wire->writes.size(), 1);
    // What is still unsent is counted from the end of the write: first the next transaction's
    // commands, none with one recipient, then the extra bytes, which reach back into the message.
    f.wire->unsent = afterTheDot(f.wire->writes[0]).size() + beyond;
    f.wire->serve("250 2.0.0 Ok: queued\r\n");
    QCOMPARE(f.s.log.queued().size(), early ? 0 : 1);
    // The send is over if it failed, or if one transaction was all it had. With four recipients
    // the second transaction is still under way after a good reply.
    QCOMPARE(bool(f.s.result()), early || recipients == 1);
    if (f.s.result())
        QCOMPARE(f.s.result()->outcome,
                 early ? SendResult::Outcome::Failed : SendResult::Outcome::Completed);
    if (early)
        QVERIFY2(f.s.result()->failure.startsWith(QStringLiteral("服务器不按顺序应答")),
                 qPrintable(f.s.result()->failure));
}

void TestSmtpConversation::connectionLostAfterTheMessageSaysWhetherItWasOut_data()
{
    // What the network still holds of the message when the line drops, and
    // what it held when it last said it had taken some (-1: it never did).
    QTest::addColumn<qint64>("unsent");
    QTest::addColumn<qint64>("unsentAtLastWrite");
    QTest::addColumn<bool>("messageOut");
    // Nothing is held back when the message is written, so it counts as out even though no later
    // signal ever says so.
    QTest::newRow("taken at once") << qint64(0) << qint64(-1) << true;
    QTest::newRow("part still to go") << qint64(100) << qint64(-1) << false;
    QTest::newRow("the rest taken later") << qint64(100) << qint64(0) << true;
    // A signal that some bytes were taken isn't enough: 40 of the 100 remain, so the end of the
    // message has not gone.
    QTest::newRow("part taken later, part still to go") << qint64(100) << qint64(40) << false;
}

// A connection lost while the client waits for the reply to the message:
// the failure tells whether the message had all gone, its final "." with
// it (the server may have taken it), or not.
void TestSmtpConversation::connectionLostAfterTheMessageSaysWhetherItWasOut()
{
    QFETCH(qint64, unsent);
    QFETCH(qint64, unsentAtLastWrite);
    QFETCH(bool, messageOut);
    FakeSession f;
    QVERIFY(sendOnePipelined(f));
    // Has to be set before the 354 is served, because the client writes the message while reading
    // it.
    f.wire->unsent = unsent;
    f.wire->serve("250 ok\r\n250 ok\r\n354 go ahead\r\n");
    QVERIFY(f.wire->written().contains("Subject:"));
    if (unsentAtLastWrite >= 0) {
        f.wire->unsent = unsentAtLastWrite;
        // The signal tells the client that the network has taken more. Changing the number alone
        // would go unnoticed until the client looks again.
        emit f.wire->bytesWritten();
    }
    f.wire->hangUp();
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    const auto failed = f.s.log.all<TransactionFailed>();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].recipients, QList<int>{0});
    QCOMPARE(failed[0].reply.code, 0);
    // This flag is what a caller needs to decide about sending again: if the message was out, the
    // recipients may have it although no reply says so.
    QCOMPARE(failed[0].messageOut, messageOut);
}

// Checks the timing alone: the group must be written while the EHLO reply is read, and the message
// while the 354 is read. Each check follows serve directly, so work put off to a later turn would
// be missed and fail the test.
void TestSmtpConversation::messageIsWrittenInTheTurnThe354IsRead()
{
    FakeSession f;
    QVERIFY(f.connect());
    f.wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(f.s.client.send(job({QStringLiteral("a@x.test"), QStringLiteral("b@x.test")}), &error));
    QCOMPARE(f.wire->written(), QByteArray("EHLO client.test\r\n"));
    f.wire->writes.clear();
    f.wire->serve("250-mail.test\r\n250 PIPELINING\r\n");
    QCOMPARE(f.wire->written(),
             QByteArray("MAIL FROM:<sender@example.com>\r\nRCPT TO:<a@x.test>\r\n"
                        "RCPT TO:<b@x.test>\r\nDATA\r\n"));
    f.wire->writes.clear();
    // No event-loop turn, no timer: the message is out when the read of
    // the 354 returns.
    f.wire->serve("250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    QVERIFY(f.wire->written().contains("\r\nSubject: Hi\r\n"));
    QVERIFY(f.wire->written().endsWith("\r\n.\r\n"));
}

void TestSmtpConversation::nextTransactionFollowsTheFinalDot()
{
    // Five recipients make three transactions, with u1 and u2, then u3 and u4, then u5. The
    // session starts with the first message written.
    AheadSession f(5);
    // The message, then in the same write the second transaction's whole
    // group, and nothing of a third.
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(f.wire->writes[0].contains("\r\nSubject: Hi\r\n"));
    QCOMPARE(afterTheDot(f.wire->writes[0]),
             kMail + "RCPT TO:<u3@x.test>\r\nRCPT TO:<u4@x.test>\r\nDATA\r\n");
    // Its recipients are reported once the first has ended.
    QCOMPARE(f.s.log.count<RecipientWritten>(), 2);
    // Cleared before each round, so that index 0 is the write which that round's 354 sets off.
    f.wire->writes.clear();
    // The first's final reply and all of the second's in one read: each
    // goes to its own transaction.
    f.wire->serve("250 2.0.0 Ok: queued as A\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}}));
    // One write again holds the second message and all commands of the third transaction, whose
    // group has just one recipient.
    QCOMPARE(f.wire->writes.size(), 1);
    QCOMPARE(afterTheDot(f.wire->writes[0]), kMail + "RCPT TO:<u5@x.test>\r\nDATA\r\n");
    f.wire->writes.clear();
    // The first 250 ends the second transaction. The two that follow are for MAIL and u5, and the
    // 354 releases the last message.
    f.wire->serve("250 2.0.0 Ok: queued as B\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    // Nobody is left for a fourth.
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(f.wire->writes[0].endsWith("\r\n.\r\n"));
    f.wire->serve("250 2.0.0 Ok: queued as C\r\n");
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(f.s.result()->accepted, 5);
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}, {2, 3}, {4}}));
    // The events in the order they would have without the overlap: each
    // transaction's recipients after the final reply of the one before.
    qsizetype thirdWritten = -1;
    // Looks for the report of the recipient with index 2, the first one of the second transaction.
    // If it were never reported, the position would stay at -1 and the comparison after the loop
    // would fail.
    for (qsizetype i = 0; i < f.s.log.events.size() && thirdWritten < 0; ++i) {
        if (const auto* w = std::get_if<RecipientWritten>(&f.s.log.events[i]); w && w->index == 2)
            thirdWritten = i;
    }
    QVERIFY(f.s.log.indexOf<TransactionQueued>() < thirdWritten);
    const QStringList& lines = f.s.lines;
    const QString ok = QStringLiteral("服务器返回数据 -> 250 ok");
    const QString go = QStringLiteral("服务器返回数据 -> 354 go ahead");
    auto to = [](int n) {
        return QStringLiteral("发送到接收人: u%1@x.test  ( Co u )").arg(n);
    };
    // Compares the whole transcript after the end of the EHLO reply. Although u3 and u4 were on
    // the wire early, their lines come after "queued as A", just as they would if the transactions
    // had run one after the other.
    QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("服务器返回数据 -> 250 PIPELINING")) + 1),
             (QStringList{to(1),
                          to(2),
                          ok,
                          ok,
                          ok,
                          go,
                          QStringLiteral("服务器返回数据 -> 250 2.0.0 Ok: queued as A"),
                          to(3),
                          to(4),
                          ok,
                          ok,
                          ok,
                          go,
                          QStringLiteral("服务器返回数据 -> 250 2.0.0 Ok: queued as B"),
                          to(5),
                          ok,
                          ok,
                          go,
                          QStringLiteral("服务器返回数据 -> 250 2.0.0 Ok: queued as C"),
                          QStringLiteral("------发送完成------"),
                          QStringLiteral("共 5 个接收人: 服务器接受 5 个, 拒绝 0 个")}));
}

// Covers transactions too large for one write. The next one is then only partly written when the
// first ends, and its remaining commands must go on from where they stopped.
void TestSmtpConversation::nextTransactionOfManyGroupsGoesOnAfterTheFirstEnds()
{
    FakeSession f;
    f.s.client.setRecipientsPerMessage(3000);
    QVERIFY(f.connect());
    f.wire->serve("220 mail.test ESMTP\r\n");
    QString error;
    QVERIFY(f.s.client.send(job(numbered(6000)), &error));
    f.wire->serve("250-mail.test\r\n250 PIPELINING\r\n");
    // The commands go out in several writes over several event loop turns, so the test has to wait
    // for the DATA that ends them.
    QTRY_VERIFY(f.wire->written().endsWith("DATA\r\n"));
    f.wire->writes.clear();
    const QByteArray ok = "250 ok\r\n";
    // 3001 replies are one for MAIL and 3000 for the recipients; the 354 then answers DATA.
    f.wire->serve(ok.repeated(3001) + "354 go ahead\r\n");
    // The message and the first group of the second's commands; the rest
    // follow in later turns.
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(afterTheDot(f.wire->writes[0]).startsWith(kMail + "RCPT TO:<u3001@x.test>\r\n"));
    QVERIFY(!f.wire->writes[0].endsWith("DATA\r\n"));
    // The first's final reply comes before the rest is written: the second
    // is the one under way from then on.
    f.wire->serve("250 2.0.0 Ok: queued as A\r\n");
    QCOMPARE(f.s.log.queued().size(), 1);
    QTRY_VERIFY(f.wire->written().endsWith("DATA\r\n"));
    // The writes have been collected since before the second transaction began, so its first group
    // and the later ones must add up to exactly 3000 recipients. The single MAIL below shows that
    // it wasn't started afresh when the first one ended.
    QCOMPARE(f.wire->written().count("RCPT TO:"), 3000);
    QCOMPARE(f.wire->written().count("MAIL FROM:"), 1);
    f.wire->serve(ok.repeated(3001) + "354 go ahead\r\n");
    f.wire->serve("250 2.0.0 Ok: queued as B\r\n");
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(f.s.result()->accepted, 6000);
    // Each recipient reported once, in order; the second's after the
    // first's final reply.
    QList<int> written;
    // Goes through the events once and gathers two things: the order of all reported recipients,
    // and where index 3000, the first one of the second transaction, was reported.
    qsizetype secondWritten = -1;
    for (qsizetype i = 0; i < f.s.log.events.size(); ++i) {
        if (const auto* w = std::get_if<RecipientWritten>(&f.s.log.events[i])) {
            written << w->index;
            if (w->index == 3000)
                secondWritten = i;
        }
    }
    QList<int> inOrder(6000);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    QCOMPARE(written, inOrder);
    QVERIFY(f.s.log.indexOf<TransactionQueued>() < secondWritten);
}

void TestSmtpConversation::finalReplyFailingWhileTheNextIsInFlight_data()
{
    QTest::addColumn<QByteArray>("replies"); // what the server sends after the first's message
    QTest::addColumn<bool>("hangUp");        // and then closes
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("replyCode"); // of the first's TransactionFailed
    QTest::newRow("final dot refused")
        << QByteArray("554 5.7.1 rejected\r\n") << false
        << QStringLiteral("服务器拒绝了邮件: 554 5.7.1 rejected") << 554;
    QTest::newRow("final dot put off")
        << QByteArray("451 4.3.0 try later\r\n") << false
        << QStringLiteral("服务器拒绝了邮件: 451 4.3.0 try later") << 451;
    // The server goes on to accept the second transaction, its 354 included. Those replies must be
    // dropped, and the 354 must not release another message.
    QTest::newRow("refused, the next's replies with it")
        << QByteArray("554 5.7.1 rejected\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n")
        << false << QStringLiteral("服务器拒绝了邮件: 554 5.7.1 rejected") << 554;
    // A 421 ends the service as a whole and isn't a verdict on this message. The failure text
    // quotes it, but the transaction's own reply code stays 0, as with a lost connection.
    QTest::newRow("421, then the close")
        << QByteArray("421 4.3.2 shutting down\r\n") << true
        << QStringLiteral("服务器结束了服务: 421 4.3.2 shutting down") << 0;
    QTest::newRow("connection lost")
        << QByteArray() << true << QStringLiteral("服务器关闭了连接") << 0;
}

void TestSmtpConversation::finalReplyFailingWhileTheNextIsInFlight()
{
    QFETCH(QByteArray, replies);
    QFETCH(bool, hangUp);
    QFETCH(QString, failure);
    QFETCH(int, replyCode);
    AheadSession f(5);
    QCOMPARE(f.wire->writes.size(), 1);
    // Only what the client writes after the failure remains to be seen, and the check further down
    // expects that to be nothing, not even QUIT.
    f.wire->writes.clear();
    if (!replies.isEmpty())
        f.wire->serve(replies);
    if (hangUp)
        f.wire->hangUp();
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(f.s.result()->failure, failure);
    // Two recipients were accepted at RCPT, as the events below show, but the result counts a
    // recipient only once its message has its final reply.
    QCOMPARE(f.s.result()->accepted, 0);
    QCOMPARE(f.s.result()->refused, 0);
    // The first transaction failed with the recipients it had; the second
    // never was, as far as the send tells: nobody of it written, accepted
    // or failed, and nothing more goes to the server.
    const auto failed = f.s.log.all<TransactionFailed>();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].recipients, (QList<int>{0, 1}));
    QCOMPARE(failed[0].reply.code, replyCode);
    QCOMPARE(f.s.log.count<RecipientWritten>(), 2);
    QCOMPARE(f.s.log.count<RecipientAccepted>(), 2);
    QCOMPARE(f.s.log.count<TransactionQueued>(), 0);
    QVERIFY(!f.s.lines.join(u'\n').contains(QStringLiteral("u3@x.test")));
    QCOMPARE(f.wire->writes, QList<QByteArray>{});
    // The server may be waiting for the second's message: the connection
    // is closed rather than left in the middle of it.
    QVERIFY(!f.s.client.isConnected());
    QCOMPARE(f.s.closedCount, 1);
    QVERIFY(std::holds_alternative<Closed>(f.s.log.events.last()));
}

void TestSmtpConversation::stopWhileTheNextIsInFlightBeginsNoOther()
{
    // Six recipients would need three transactions. The first message and the second's commands
    // are out, so the third is the one a stop can still prevent.
    AheadSession f(6);
    QCOMPARE(f.wire->writes.size(), 1);
    f.s.client.quit();
    QVERIFY(f.s.log.has(Note::Kind::Stopping));
    f.wire->writes.clear();
    // The second's commands went before the stop: it ends as the one under
    // way, its recipients get the message; no third begins.
    f.wire->serve("250 2.0.0 Ok: queued as A\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(f.wire->writes[0].endsWith("\r\n.\r\n"));
    // The stop doesn't cut off the second message: the send ends only with the final reply to it.
    QVERIFY(!f.s.result());
    f.wire->serve("250 2.0.0 Ok: queued as B\r\n");
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(f.s.result()->accepted, 4);
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}, {2, 3}}));
    QCOMPARE(f.s.log.count<RecipientWritten>(), 4);
    // After the stop there are just two writes, the second message and QUIT. The first of them
    // ends with the final dot, so no commands for u5 and u6 followed it.
    QCOMPARE(f.wire->writes.size(), 2);
    QCOMPARE(f.wire->writes[1], QByteArray("QUIT\r\n"));
    QVERIFY(!f.wire->written().contains("MAIL"));
}

void TestSmtpConversation::gatedMessageHoldsTheNextTransactionBack_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("the log clears it") << true;
    QTest::newRow("the log cannot write") << false;
}

// Until the log has cleared the message, nothing after the 354 goes: not
// the message, not the commands of the transaction that would follow it.
void TestSmtpConversation::gatedMessageHoldsTheNextTransactionBack()
{
    QFETCH(bool, cleared);
    HeldSendLog sendLog;
    // The log is declared before the session and so outlives it, which matters because the client
    // was given its address.
    AheadSession f(4, &sendLog);
    QCOMPARE(sendLog.waiting.size(), std::size_t(1));
    QCOMPARE(f.wire->writes, QList<QByteArray>{});
    QVERIFY(!f.s.result());
    if (!cleared) {
        // The log couldn't record the message, so the message must not go: after a restart nothing
        // would show that it had been sent. The send ends and the connection is closed while the
        // server still waits for content.
        sendLog.clear(failure(QStringLiteral("磁盘已满")));
        QVERIFY(f.s.result());
        QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
        QCOMPARE(f.s.result()->failure, QStringLiteral("无法写入发送记录, 发送已停止: 磁盘已满"));
        QCOMPARE(f.wire->writes, QList<QByteArray>{});
        const auto failed = f.s.log.all<TransactionFailed>();
        QCOMPARE(failed.size(), 1);
        QVERIFY(!failed[0].messageOut);
        QVERIFY(!f.s.client.isConnected());
        return;
    }
    // An empty result means success. The client goes on from inside this call, so the write can be
    // checked right after it.
    sendLog.clear({});
    // Once cleared: the message and the next's commands, in one write.
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(f.wire->writes[0].contains("Subject:"));
    QCOMPARE(afterTheDot(f.wire->writes[0]),
             kMail + "RCPT TO:<u3@x.test>\r\nRCPT TO:<u4@x.test>\r\nDATA\r\n");
    f.wire->writes.clear();
    // The second's message waits for the log in its turn.
    f.wire->serve("250 2.0.0 Ok: queued as A\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
    // The clearance covered one message only. The second has had its 354 as well, but it needs a
    // clearance of its own before any of it is written.
    QCOMPARE(sendLog.waiting.size(), std::size_t(1));
    QCOMPARE(f.wire->writes, QList<QByteArray>{});
    sendLog.clear({});
    QCOMPARE(f.wire->writes.size(), 1);
    QVERIFY(f.wire->writes[0].endsWith("\r\n.\r\n"));
    f.wire->serve("250 2.0.0 Ok: queued as B\r\n");
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}, {2, 3}}));
}

// The log fails once the message is cleared: the message goes, its
// recipients get their reply, and the send stops there with nothing begun
// after it.
void TestSmtpConversation::logFailingWhileTheMessageWaitsBeginsNothingAhead()
{
    HeldSendLog sendLog;
    AheadSession f(4, &sendLog);
    // The log as a whole is now in error, while the waiting message is still cleared with success.
    // The order counts: the client must find the error when it is about to add the next
    // transaction's commands.
    sendLog.state = failure(QStringLiteral("磁盘已满"));
    sendLog.clear({});
    QCOMPARE(f.wire->writes.size(), 1);
    // The write ends with the dot, where in the ordinary case the commands for u3 and u4 would
    // follow it.
    QVERIFY(f.wire->writes[0].endsWith("\r\n.\r\n"));
    QVERIFY(!f.wire->written().contains("MAIL"));
    f.wire->serve("250 2.0.0 Ok: queued\r\n");
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(f.s.result()->failure, QStringLiteral("无法写入发送记录, 发送已停止: 磁盘已满"));
    // The message did go and was answered, so its recipients are reported as queued although the
    // send as a whole ends as failed.
    QCOMPARE(f.s.log.queued(), (QList<QList<int>>{{0, 1}}));
    QVERIFY(!f.wire->written().contains("MAIL"));
}

void TestSmtpConversation::connectionLostWithTheNextInFlightSaysWhetherTheMessageWasOut_data()
{
    // What the network holds when the line drops, beyond the next's
    // commands queued after the final "." (-1: it never took anything).
    QTest::addColumn<qint64>("beyond");
    QTest::addColumn<bool>("firstQueued"); // the first's reply came before the drop
    QTest::addColumn<QList<int>>("failedRecipients");
    QTest::addColumn<bool>("messageOut");
    QTest::newRow("only the next's commands queued")
        << qint64(0) << false << QList<int>{0, 1} << true;
    // Three more bytes are the final dot line. With that still held back the server can't have had
    // the whole message, so it doesn't count as out.
    QTest::newRow("the final dot with them") << qint64(3) << false << QList<int>{0, 1} << false;
    QTest::newRow("nothing taken") << qint64(-1) << false << QList<int>{0, 1} << false;
    // The first message has its reply, and the second transaction is now the current one. Its
    // recipients, 2 and 3, are the ones that fail, with no message out for them.
    QTest::newRow("the next under way, its message not sent")
        << qint64(0) << true << QList<int>{2, 3} << false;
}

void TestSmtpConversation::connectionLostWithTheNextInFlightSaysWhetherTheMessageWasOut()
{
    QFETCH(qint64, beyond);
    QFETCH(bool, firstQueued);
    QFETCH(QList<int>, failedRecipients);
    QFETCH(bool, messageOut);
    // Holds back 65536 bytes, more than this short message and the commands after it come to. At
    // first, therefore, nothing counts as taken by the network.
    AheadSession f(4, nullptr, 1 << 16);
    QCOMPARE(f.wire->writes.size(), 1);
    if (beyond >= 0) {
        // Sets what is still held back and lets the client know through the signal. For -1 this is
        // skipped, and the first state remains.
        f.wire->unsent = afterTheDot(f.wire->writes[0]).size() + beyond;
        emit f.wire->bytesWritten();
    }
    // The first 250 ends the first transaction, and the other three answer MAIL, u3 and u4. The
    // 354 is left out, so the second message is never written.
    if (firstQueued)
        f.wire->serve("250 2.0.0 Ok: queued\r\n250 ok\r\n250 ok\r\n250 ok\r\n");
    f.wire->hangUp();
    QVERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    const auto failed = f.s.log.all<TransactionFailed>();
    // One failure in either case. Before the first reply, the second transaction must go
    // unmentioned; after it, the first is no longer among the failures.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].recipients, failedRecipients);
    QCOMPARE(failed[0].reply.code, 0);
    QCOMPARE(failed[0].messageOut, messageOut);
}

// A slow server that never quite stops sending. If the timer started again with each byte, such a
// reply could hold the client for as long as the server liked.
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
    FakeSession f;
    // The replies before come at once; the one awaited after `after` never
    // comes of itself but trickles.
    bool due = after.isEmpty();
    // The ordinary answers are kept as a callable of their own, so the function installed below
    // can pass on every command but the one under test.
    auto willing = willingServer(kPipelining);
    f.wire->answer = [&](const QByteArray& line) {
        if (!after.isEmpty() && line.startsWith(after)) {
            due = true;
            return QByteArray();
        }
        return willing(line);
    };
    // One byte each 40 ms: the whole reply takes about 1.5 s, far beyond
    // the 300 ms the client waits for it, though no gap comes near that.
    const QByteArray text = after.isEmpty() ? QByteArray("220 slow.test ESMTP trickles\r\n")
                            : after == "DATA"
                                ? QByteArray("354 End data with <CR><LF>.<CR><LF>\r\n")
                                : QByteArray("250 slow.test trickles its reply\r\n");
    qsizetype sent = 0;
    QTimer trickle;
    // Sends nothing until the awaited command has been written. Bytes sent earlier would come
    // before their command and fail the send for another reason.
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (due && sent < text.size())
            f.wire->serve(text.mid(sent++, 1));
    });
    SmtpTimeouts timeouts;
    // At 40 ms a byte, a wait of 300 ms covers about seven bytes, so the timeout falls well inside
    // the reply.
    timeouts.greeting = timeouts.command = timeouts.dataStart = 300;
    f.s.client.setTimeouts(timeouts);
    QVERIFY(f.connect());
    if (!after.isEmpty())
        f.wire->serve("220 mail.test ESMTP\r\n");
    trickle.start(40);
    QVERIFY(f.s.sendAndWait(job({QStringLiteral("a@x.test")})));
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Failed);
    QCOMPARE(f.s.result()->failure, failure);
    // The client gave up while the reply was still coming. Had all of it been sent, the test would
    // say nothing about a timeout in the middle.
    QVERIFY(sent < text.size());
}

void TestSmtpConversation::transcriptShowsWholeLinesWithControlsVisible()
{
    FakeSession f;
    QVERIFY(f.connect());
    f.wire->serve("220 mail.test ESMTP\r\n");
    SendJob j = job({QStringLiteral("a@x.test")});
    // The company holds a line break, a screen-clearing sequence and a null character. Each has to
    // appear as visible text: \r\n, \x1B and \x00.
    j.recipients[0].company =
        QStringLiteral("Evil\r\n服务器返回数据 -> 250 forged\x1B[2J") + QChar(u'\0') + u'!';
    QString error;
    QVERIFY(f.s.client.send(j, &error));
    // The reply comes in two pieces, cut inside a line.
    f.wire->serve("250-scripted.te");
    // Installed after EHLO was written, so the reply to that command is still served by hand, cut
    // after "scripted.te". The commands that follow are answered automatically.
    f.wire->answer = willingServer(kNoPipelining);
    f.wire->serve("st\r\n250-hello \x1B[31mred\x07\r\n250 8BITMIME\r\n");
    QTRY_VERIFY(f.s.result());
    QCOMPARE(f.s.result()->outcome, SendResult::Outcome::Completed);
    const QStringList& lines = f.s.lines;
    // The two pieces must come out as one line. Neither half may be shown by itself.
    QVERIFY2(lines.contains(QStringLiteral("服务器返回数据 -> 250-scripted.test")),
             qPrintable(lines.join(u'\n')));
    QVERIFY(lines.contains(QStringLiteral("服务器返回数据 -> 250-hello \\x1B[31mred\\x07")));
    QVERIFY(lines.contains(QStringLiteral("发送到接收人: a@x.test  ( Evil\\r\\n服务器返回数据 -> "
                                          "250 forged\\x1B[2J\\x00! )")));
    for (const QString& line : lines) {
        QVERIFY(!line.startsWith(QStringLiteral("服务器返回数据 -> 250 forged")));
        // Goes through every character of every line: nothing below 0x20 and no 0x7F may remain,
        // whatever part of the transcript it came from.
        for (const QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(line));
    }
}

// Addresses are judged and sent in their ASCII form. A domain in Chinese characters becomes its
// xn-- form in RCPT, while an address with nothing after the @ is turned down by the program and
// never reaches the server.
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
    const auto refused = s.log.all<RecipientRefused>();
    QCOMPARE(refused.size(), 1);
    // The refusal shows the address as it was given, so that the user can find it in the list.
    QCOMPARE(refused[0].address, QStringLiteral("abcde.fg@"));
    QCOMPARE(refused[0].reason, QStringLiteral("地址格式不正确: “@”后面没有域名"));
    // Reported as given, not in the form sent.
    QCOMPARE(s.log.all<RecipientWritten>().value(0).address, QStringLiteral("info@例子.中国"));
}

// A core application without a GUI is enough: sockets, timers and the waiting spies need an event
// loop but no display.
QTEST_GUILESS_MAIN(TestSmtpConversation)
#include "test_smtp_conversation.moc"
