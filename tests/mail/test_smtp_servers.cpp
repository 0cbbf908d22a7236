/*
 * Sends mail through SmtpClient to SMTP servers started on the local machine and compares the
 * client's account of the send with what the server received. Each test starts its own server
 * first, because the client needs its port, and then makes a fresh Run, which connects, sends one
 * job and gathers the events in its log. The tests then check the result and events on one side
 * and the dumps, messages or deliveries on the other. A test is skipped when its server is not
 * available.
 */
#include "mail/smtp_client.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/send_event_log.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

// Subject and company name hold no ASCII at all, so they come back intact only if the headers were
// encoded properly.
const QString kSubject = QStringLiteral("新品发布：二零二七年春季目录（请查收）");
const QString kCompany = QStringLiteral("深圳特沃林贸易有限公司");
// A line holding a single dot would end the message in SMTP, and a leading dot is removed by the
// receiver, so both survive only if the client doubles them. The mix of LF and CR LF checks that
// line breaks are made uniform.
const QString kBody =
    QStringLiteral("尊敬的客户：\n\n.以句点开头的一行\n.\n谢谢！\r\n第五行 Tarvolin");

// One client with its log for a single send. The log watches from construction on, so it also sees
// the events of connecting.
struct Run {
    SmtpClient client;
    SendEventLog log;
    // lines and result are references into log, which is why log is declared before them.
    QStringList& lines = log.lines; // the transcript
    std::optional<SendResult>& result = log.result;

    Run() { log.watch(client); }

    bool send(quint16 port, const QStringList& addresses)
    {
        // True means that the send came to an end, not that it succeeded; callers must still look
        // at the outcome. False means no connection within 10 seconds, a job the client would not
        // take, or no end within 30 seconds.
        QSignalSpy connected(&client, &SmtpClient::connected);
        client.connectToServer(QStringLiteral("127.0.0.1"), port, nullptr);
        if (!connected.wait(10000))
            return false;
        SendJob job;
        job.mail = {QStringLiteral("sales@tarvolin.test"), kCompany, kSubject, kBody};
        for (const QString& a : addresses)
            job.recipients.append({0, a, QStringLiteral("客户"), {}});
        QSignalSpy finished(&client, &SmtpClient::sendFinished);
        if (!client.send(job, nullptr))
            return false;
        // wait() counts only signals that arrive while it waits. If the send ended inside
        // client.send(), the log already holds the result and waiting would run into the timeout.
        return result || finished.wait(30000);
    }
};

QStringList addresses(int count)
{
    // Numbering starts at 1 while recipient indexes start at 0, so user3 has index 2.
    QStringList result;
    for (int i = 1; i <= count; ++i)
        result << QStringLiteral("user%1@example.test").arg(i);
    return result;
}

QStringList strings(const QJsonValue& value)
{
    // A value that is missing or is no array gives an empty list.
    QStringList result;
    for (const QJsonValue& v : value.toArray())
        result << v.toString();
    return result;
}

// What a standard mail library makes of the message: the texts as written.
void verifyParsed(const QJsonObject& mail)
{
    // A failed check returns from this function only; the test is marked as failed but the caller
    // goes on.
    QCOMPARE(mail.value(QStringLiteral("subject")).toString(), kSubject);
    QCOMPARE(mail.value(QStringLiteral("from_name")).toString(), kCompany);
    QCOMPARE(mail.value(QStringLiteral("from_addr")).toString(),
             QStringLiteral("sales@tarvolin.test"));
    // The To header names a group with no members, so no recipient sees the addresses of the
    // others.
    QCOMPARE(strings(mail.value(QStringLiteral("to_groups"))), QStringList{kCompany});
    QVERIFY(strings(mail.value(QStringLiteral("to_addresses"))).isEmpty());
    QVERIFY(mail.value(QStringLiteral("has_date")).toBool());
    QVERIFY(mail.value(QStringLiteral("has_message_id")).toBool());
    QCOMPARE(mail.value(QStringLiteral("charset")).toString().toLower(), QStringLiteral("gbk"));
    QVERIFY2(strings(mail.value(QStringLiteral("defects"))).isEmpty(),
             qPrintable(strings(mail.value(QStringLiteral("defects"))).join(u',')));
    QString body = mail.value(QStringLiteral("body")).toString();
    // Line breaks are reduced to LF on both sides, and the trailing ones are dropped because the
    // transfer ends the last line with a break that kBody does not have.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (body.endsWith(u'\n'))
        body.chop(1);
    QCOMPARE(body, QString(kBody).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

} // namespace

// The last slot has no _data partner and runs once; the others run once for each row of their
// table.
class TestSmtpServers : public QObject {
    Q_OBJECT
private slots:
    void smtpSinkGetsEveryRecipientAndAReadableMessage_data();
    void smtpSinkGetsEveryRecipientAndAReadableMessage();
    void smtpSinkRefusalsAndDropsEndTheSendHonestly_data();
    void smtpSinkRefusalsAndDropsEndTheSendHonestly();
    void aiosmtpdRefusalsAndRecipientLimit_data();
    void aiosmtpdRefusalsAndRecipientLimit();
    void realPostfixGetsEveryRecipient_data();
    void realPostfixGetsEveryRecipient();
    void realPostfixBelowTheSettingSaysWhichSettingToLower();
};

// The options switch off what the server announces or delay its answer. The message and the
// recipients must come out the same in every row.
void TestSmtpServers::smtpSinkGetsEveryRecipientAndAReadableMessage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("pipelining, 8BITMIME") << QStringList{};
    QTest::newRow("no pipelining") << QStringList{QStringLiteral("-p")};
    QTest::newRow("no 8BITMIME") << QStringList{QStringLiteral("-8")};
    QTest::newRow("no ESMTP") << QStringList{QStringLiteral("-e")};
    QTest::newRow("slow DATA reply") << QStringList{QStringLiteral("-w"), QStringLiteral("1")};
}

void TestSmtpServers::smtpSinkGetsEveryRecipientAndAReadableMessage()
{
    // The check comes before the start, so a machine without the server reports a skip and not a
    // failure.
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    SmtpSink sink;
    QVERIFY(sink.start(options));
    Run run;
    const QStringList to = addresses(250);
    QVERIFY(run.send(sink.port(), to));
    QCOMPARE(run.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(run.result->accepted, 250);
    // 100 recipients per transaction, as every server must take them.
    QTRY_COMPARE(sink.dumps().size(), 3);
    // The order of the dumps is not relied on, so the recipients are gathered from all three and
    // both lists are sorted. Plain text order puts user10 before user2, which does no harm as long
    // as both sides use it.
    QStringList delivered;
    for (const QString& dump : sink.dumps()) {
        const QStringList rcpts = strings(parseMail(dump).value(QStringLiteral("rcpt_tos")));
        QVERIFY(rcpts.size() <= 100);
        delivered += rcpts;
    }
    delivered.sort();
    QStringList sorted = to;
    sorted.sort();
    QCOMPARE(delivered, sorted);
    const QJsonObject mail = parseMail(sink.dumps().first());
    // A real name: the fully qualified host name or the address literal.
    const QString helo = mail.value(QStringLiteral("helo")).toString();
    QVERIFY2(helo == QStringLiteral("[127.0.0.1]") || helo.contains(u'.'), qPrintable(helo));
    verifyParsed(mail);
}

// With smtp-sink, -r answers with a temporary error and -f with a permanent one, while -q hangs up
// without a reply and -Q sends a 421 first. All of them must end in a failed send with nothing
// accepted.
void TestSmtpServers::smtpSinkRefusalsAndDropsEndTheSendHonestly_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("failure");
    QTest::newRow("all recipients refused")
        << QStringList{QStringLiteral("-r"), QStringLiteral("RCPT")}
        << QStringLiteral("服务器拒绝了所有接收人");
    QTest::newRow("DATA refused") << QStringList{QStringLiteral("-f"), QStringLiteral("DATA")}
                                  << QStringLiteral("服务器拒绝了 DATA 命令");
    QTest::newRow("sender refused") << QStringList{QStringLiteral("-f"), QStringLiteral("MAIL")}
                                    << QStringLiteral("服务器拒绝了发件人");
    QTest::newRow("drop after RCPT") << QStringList{QStringLiteral("-q"), QStringLiteral("RCPT")}
                                     << QStringLiteral("服务器关闭了连接");
    QTest::newRow("421 after MAIL") << QStringList{QStringLiteral("-Q"), QStringLiteral("MAIL")}
                                    << QStringLiteral("服务器结束了服务");
    // Without pipelining DATA goes out after the RCPT replies are in, so the server has already
    // taken the three recipients when it hangs up. The accepted count must be 0 all the same.
    QTest::newRow("drop after DATA, no pipelining")
        << QStringList{QStringLiteral("-p"), QStringLiteral("-q"), QStringLiteral("DATA")}
        << QStringLiteral("服务器关闭了连接");
}

void TestSmtpServers::smtpSinkRefusalsAndDropsEndTheSendHonestly()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    QFETCH(QString, failure);
    SmtpSink sink;
    QVERIFY(sink.start(options));
    Run run;
    QVERIFY(run.send(sink.port(), addresses(3)));
    QCOMPARE(run.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(run.result->accepted, 0);
    // Only the start is compared, which leaves room for details after it.
    QVERIFY2(run.result->failure.startsWith(failure), qPrintable(run.result->failure));
    QCOMPARE(run.log.count<send_event::TransactionQueued>(), 0);
    // smtp-sink may dump an envelope; no dump holds a message.
    for (const QString& dump : sink.dumps()) {
        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("Subject:"));
    }
}

void TestSmtpServers::aiosmtpdRefusalsAndRecipientLimit_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("one at a time") << false;
    QTest::newRow("pipelined") << true;
}

void TestSmtpServers::aiosmtpdRefusalsAndRecipientLimit()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    QFETCH(bool, pipelining);
    Aiosmtpd server;
    QStringList options{QStringLiteral("--refuse"), QStringLiteral("user3@example.test"),
                        QStringLiteral("--limit"), QStringLiteral("100")};
    if (pipelining)
        options << QStringLiteral("--pipelining");
    QVERIFY(server.start(options));
    Run run;
    QVERIFY(run.send(server.port(), addresses(250)));
    QCOMPARE(run.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(run.result->accepted, 249);
    QCOMPARE(run.result->refused, 1);
    // The refusal of one address is an event of its own and does not fail the send: 249 accepted
    // and 1 refused make up the total of 250.
    const auto refused = run.log.all<send_event::RecipientRefused>();
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused[0].index, 2);
    QCOMPARE(refused[0].address, QStringLiteral("user3@example.test"));
    QCOMPARE(refused[0].reply.code, 550);
    QCOMPARE(run.result->total, 250);
    // 100 per transaction; the refused one was in the first.
    const QList<QList<int>> queued = run.log.queued();
    // The refused address uses up its place in the first transaction and no later one moves up to
    // fill it. Users 1 to 100 give 99, users 101 to 200 give 100 and users 201 to 250 give 50,
    // which makes 249.
    QCOMPARE(queued.size(), 3);
    QCOMPARE(queued[0].size(), 99);
    QCOMPARE(queued[1].size(), 100);
    QCOMPARE(queued[2].size(), 50);
    QVERIFY(!queued[0].contains(2));

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 3); // 100 + 100 + 49
    QStringList received;
    for (const QJsonObject& mail : messages) {
        QVERIFY(strings(mail.value(QStringLiteral("rcpt_tos"))).size() <= 100);
        received << strings(mail.value(QStringLiteral("rcpt_tos")));
        QCOMPARE(mail.value(QStringLiteral("mail_from")).toString(),
                 QStringLiteral("sales@tarvolin.test"));
        // verifyParsed() treats LF and CR LF alike, so a bare LF on the wire has to be looked for
        // here. kBody contains some, which the client must have converted.
        QVERIFY(!mail.value(QStringLiteral("raw_has_bare_lf")).toBool());
        verifyParsed(mail);
    }
    QStringList expected = addresses(250);
    expected.removeAll(QStringLiteral("user3@example.test"));
    // Nothing is sorted here: the recipients must arrive in the order of the job, across the
    // messages too.
    QCOMPARE(received, expected);
}

void TestSmtpServers::realPostfixGetsEveryRecipient_data()
{
    QTest::addColumn<QStringList>("settings"); // of Postfix's main.cf
    QTest::addColumn<int>("perMessage");       // the client's setting; 0: not set
    QTest::addColumn<int>("recipients");
    const QStringList limit100 = {QStringLiteral("smtpd_recipient_limit = 100")};
    QTest::newRow("limit 100, 1125 recipients") << limit100 << 0 << 1125;
    QTest::newRow("default limit, 2500 recipients") << QStringList{} << 0 << 2500;
    // Each full transaction offers 150 recipients and the server takes 100. The 50 answered with
    // 452 must be offered again later and must not count as refused.
    QTest::newRow("limit 100, client set to 150: 452s carry over") << limit100 << 150 << 1125;
    // At 1000 per message, 2500 recipients go out as 1000, 1000 and 500.
    QTest::newRow("default limit, client set to it") << QStringList{} << 1000 << 2500;
}

void TestSmtpServers::realPostfixGetsEveryRecipient()
{
    if (const QString reason = PostfixServer::unavailable(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QFETCH(QStringList, settings);
    QFETCH(int, perMessage);
    QFETCH(int, recipients);
    PostfixServer postfix;
    QString error;
    QVERIFY2(postfix.start(settings, &error), qPrintable(error));
    Run run;
    // With 0 the setter is not called, so the client's own default is what gets tested.
    if (perMessage > 0)
        run.client.setRecipientsPerMessage(perMessage);
    const QStringList to = addresses(recipients);
    QVERIFY(run.send(postfix.port(), to));
    // On failure the last five lines of the transcript are printed, which show how the session
    // ended.
    QVERIFY2(run.result->outcome == SendResult::Outcome::Completed,
             qPrintable(run.lines.mid(run.lines.size() - 5).join(u'\n')));
    QCOMPARE(run.result->accepted, recipients);
    QCOMPARE(run.result->refused, 0);
    // Every one delivered, once.
    QTRY_COMPARE_WITH_TIMEOUT(postfix.deliveredCount(), qsizetype(recipients), 180000);
    // Postfix delivers after it has accepted the mail, hence the wait for the count above.
    // Comparing the sorted lists then also catches an address delivered twice in place of another.
    QStringList delivered = postfix.deliveredTo();
    delivered.sort();
    QStringList expected = to;
    expected.sort();
    QCOMPARE(delivered, expected);
    // Recipients over the limit must not be so many that Postfix starts to count them as errors.
    QVERIFY(!postfix.log().contains(QStringLiteral("too many errors")));
}

// A setting far above the server's limit: Postfix counts the recipients
// past its overshoot as errors and hangs up. The send fails, and says which
// setting to lower and to what.
void TestSmtpServers::realPostfixBelowTheSettingSaysWhichSettingToLower()
{
    if (const QString reason = PostfixServer::unavailable(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    PostfixServer postfix;
    QString error;
    QVERIFY2(postfix.start({QStringLiteral("smtpd_recipient_limit = 100")}, &error),
             qPrintable(error));
    Run run;
    // This offers 1100 recipients past the limit of 100, more than the 1000 that Postfix tolerates
    // by default. The 50 past it in the table above stay well below that.
    run.client.setRecipientsPerMessage(1200);
    QVERIFY(run.send(postfix.port(), addresses(1200)));
    QCOMPARE(run.result->outcome, SendResult::Outcome::Failed);
    // The server did take 100 recipients, but the transaction broke off before a message was
    // queued, so none of them counts as accepted.
    QCOMPARE(run.result->accepted, 0);
    QVERIFY2(run.result->failure.contains(QStringLiteral("421")), qPrintable(run.result->failure));
    // The advised value of 100 is the number of recipients the server took in this transaction,
    // and 1200 is the client's setting.
    QVERIFY2(run.result->failure.endsWith(
                 QStringLiteral("; 服务器在一封邮件中只接受了 100 个接收人, 而每封邮件接收人数设为 "
                                "1200: 请把它改为 100 或更小后再发送")),
             qPrintable(run.result->failure));
    // The recipients the server had accepted in the transaction that broke.
    const auto failed = run.log.all<send_event::TransactionFailed>();
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0].recipients.size(), 100);
    // The event and the final result carry the same text, advice included.
    QCOMPARE(failed[0].failure, run.result->failure);
}

// Sockets and QSignalSpy::wait() need an event loop, which the QCoreApplication made here provides
// without a window system.
QTEST_GUILESS_MAIN(TestSmtpServers)
#include "test_smtp_servers.moc"
