#include "mail/recipient_messages.h"
#include "mail/smtp_client.h"
#include "tests/mail/each_reference.h"
#include "tests/mail/fake_smtp_transport.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/send_event_log.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

const QString kSender = u"sales@tarvolin.test"_s;
const QString kCompany = u"深圳特沃林贸易有限公司"_s;
const QString kSubject = u"{公司名称|贵公司}：春季目录"_s;
const QString kBody = u"尊敬的 {公司名称|客户}：\n贵公司经营{经营范围|各类产品}。\n"
                      u".以句点开头\n{{这不是字段}} 发往 {邮件地址}"_s;

// Recipients u1…u<count>@example.test, every third without a company and
// every fourth without a business scope.
QList<Recipient> recipients(int count)
{
    QList<Recipient> list;
    for (int i = 1; i <= count; ++i)
        list.append({i, u"u%1@example.test"_s.arg(i),
                     i % 3 == 0 ? QString() : u"客户%1公司"_s.arg(i),
                     i % 4 == 0 ? QString() : u"五金%1"_s.arg(i)});
    return list;
}

QString subjectOf(const Recipient& r)
{
    return (r.company.isEmpty() ? u"贵公司"_s : r.company) + u"：春季目录"_s;
}

QString bodyOf(const Recipient& r)
{
    return u"尊敬的 %1：\n贵公司经营%2。\n.以句点开头\n{这不是字段} 发往 %3\n"_s.arg(
        r.company.isEmpty() ? u"客户"_s : r.company, r.scope.isEmpty() ? u"各类产品"_s : r.scope,
        r.address);
}

SendJob eachJob(const QList<Recipient>& list)
{
    SendJob job;
    job.mail = {kSender, kCompany, kSubject, kBody};
    job.recipients = list;
    Result<MailTemplates> templates = MailTemplates::parse(job.mail, builtInFieldNames());
    if (templates)
        job.each = std::make_shared<const RecipientMessages>(std::move(*templates), list);
    return job;
}

// A body without the line breaks at its end: one sent as 8bit gets the
// line break before the final ".", and smtp-sink's dump another.
QString withoutEnd(QString body)
{
    while (body.endsWith(u'\n'))
        body.chop(1);
    return body;
}

// A recipient's message as the server stored it is theirs: To: them with
// their company as display name, the subject and the body filled for them.
void verifyOwnMessage(const QJsonObject& message, const Recipient& r)
{
    QVERIFY2(message.value(u"defects"_s).toArray().isEmpty(),
             QJsonDocument(message.value(u"defects"_s).toArray()).toJson().constData());
    QCOMPARE(toOf(message), QStringList{u"%1 <%2>"_s.arg(r.company, r.address)});
    QCOMPARE(message.value(u"subject"_s).toString(), subjectOf(r));
    // A body sent as 8bit ends in the line break before the final ".".
    QCOMPARE(withoutEnd(message.value(u"body"_s).toString()), withoutEnd(bodyOf(r)));
}

struct Client {
    SmtpClient client;
    SendEventLog log;

    explicit Client(std::unique_ptr<SmtpTransport> transport = {})
        : client(std::move(transport))
    {
        client.setLocalName(u"client.test"_s);
        log.watch(client);
    }
    bool connectTo(const QString& host, quint16 port)
    {
        QSignalSpy connected(&client, &SmtpClient::connected);
        client.connectToServer(host, port, nullptr);
        return connected.wait(10000);
    }
    bool send(const SendJob& job)
    {
        QSignalSpy finished(&client, &SmtpClient::sendFinished);
        QString error;
        if (!client.send(job, &error))
            return false;
        return log.result || finished.wait(60000);
    }
};

} // namespace

class TestRecipientMessages : public QObject {
    Q_OBJECT
private slots:
    void templatesNameThePartOfAFault_data();
    void templatesNameThePartOfAFault();
    void furtherFieldsAreFoundByTheAddressesId();
    void emptyFieldsAreListedByRow();
    void pipelinedTransactionsGoOneGroupAfterAnother();
    void smtpSinkStoresEachRecipientsOwnMessage_data();
    void smtpSinkStoresEachRecipientsOwnMessage();
    void aiosmtpdGetsEachRecipientsOwnMessage();
    void messageFileNamesAreSafe_data();
    void messageFileNamesAreSafe();
};

void TestRecipientMessages::templatesNameThePartOfAFault_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("failure");
    QTest::newRow("subject") << u"你好 {联系人}"_s << u"正文"_s
                             << u"主题：第 1 行第 4 列：未知字段 {联系人}"_s;
    QTest::newRow("body") << u"你好"_s << u"第一行\n贵公司 {城市"_s << u"正文：第 2 行第 5 列："_s;
}

void TestRecipientMessages::templatesNameThePartOfAFault()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, failure);
    const Result<MailTemplates> parsed =
        MailTemplates::parse({kSender, kCompany, subject, body}, builtInFieldNames());
    QVERIFY(!parsed);
    QVERIFY2(parsed.error().text.startsWith(failure), qPrintable(parsed.error().text));
}

void TestRecipientMessages::furtherFieldsAreFoundByTheAddressesId()
{
    const QStringList known = builtInFieldNames() + QStringList{u"联系人"_s, u"城市"_s};
    Result<MailTemplates> templates = MailTemplates::parse(
        {kSender, kCompany, u"{联系人|经理}您好"_s, u"{城市}的{公司名称}\n"_s}, known);
    QVERIFY(templates);
    QCOMPARE(templates->furtherFields(), (QStringList{u"联系人"_s, u"城市"_s}));
    const QList<Recipient> list = recipients(3);
    FieldValueTable further(templates->furtherFields(), list.size());
    further.setValue(0, 0, u"王经理"_s);
    further.setValue(0, 1, u"北京"_s);
    further.setValue(2, 1, u"天津\r\n"_s);
    const RecipientMessages messages(std::move(*templates), list, std::move(further));
    // A later account sends the rest of the list: the values follow the ID.
    const MailContent mail{kSender, kCompany, {}, {}};
    const MailContent third = messages.contentFor(mail, list.at(2));
    QCOMPARE(third.subject, u"经理您好"_s);
    QCOMPARE(third.body, u"天津\r\n的\n"_s); // a plain body takes the value as it is
    QCOMPARE(messages.contentFor(mail, list.at(0)).subject, u"王经理您好"_s);
    QCOMPARE(messages.contentFor(mail, list.at(0)).body, u"北京的客户1公司\n"_s);
    // An address the table does not hold reads as empty.
    const MailContent stranger = messages.contentFor(mail, {99, u"x@y.test"_s, u"某"_s, {}});
    QCOMPARE(stranger.subject, u"经理您好"_s);
    QCOMPARE(stranger.body, u"的某\n"_s);
}

void TestRecipientMessages::emptyFieldsAreListedByRow()
{
    const SendJob job = eachJob(recipients(4));
    QVERIFY(job.each);
    QVERIFY(job.each->rowsWithEmptyFields(job.recipients).empty()); // every field has a default
    Result<MailTemplates> templates = MailTemplates::parse(
        {kSender, kCompany, u"{公司名称}"_s, u"{经营范围}"_s}, builtInFieldNames());
    QVERIFY(templates);
    const RecipientMessages messages(std::move(*templates), job.recipients);
    const std::vector<EmptyFieldRow> gaps = messages.rowsWithEmptyFields(job.recipients);
    QCOMPARE(gaps.size(), 2u);
    QCOMPARE(gaps[0], (EmptyFieldRow{3, u"u3@example.test"_s, {u"公司名称"_s}}));
    QCOMPARE(gaps[1], (EmptyFieldRow{4, u"u4@example.test"_s, {u"经营范围"_s}}));
}

void TestRecipientMessages::pipelinedTransactionsGoOneGroupAfterAnother()
{
    auto owned = std::make_unique<FakeSmtpTransport>();
    FakeSmtpTransport* wire = owned.get();
    wire->answer = willingServer("250-mail.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    Client c(std::move(owned));
    QVERIFY(c.connectTo(u"mail.test"_s, 25));
    wire->serve("220 mail.test ESMTP\r\n");
    const QList<Recipient> list = recipients(3);
    QVERIFY(c.send(eachJob(list)));
    QCOMPARE(c.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(c.log.result->accepted, 3);

    // After EHLO: the first group, then each message with the next group
    // in the same write, then the last message alone.
    QList<QByteArray> writes = wire->writes;
    while (!writes.isEmpty() && !writes.front().startsWith("MAIL"))
        writes.removeFirst();
    QCOMPARE(writes.size(), 4);
    const QByteArray mail = "MAIL FROM:<sales@tarvolin.test> BODY=8BITMIME\r\n";
    auto group = [&](int i) {
        return mail + "RCPT TO:<" + list.at(i).address.toLatin1() + ">\r\nDATA\r\n";
    };
    QCOMPARE(writes[0], group(0));
    for (int i = 0; i < 3; ++i) {
        const QByteArray& write = writes[i + 1];
        QVERIFY(write.contains("\r\nTo: "));
        QVERIFY(write.contains("<" + list.at(i).address.toLatin1() + ">\r\nSubject:"));
        if (i < 2)
            QVERIFY2(write.endsWith("\r\n.\r\n" + group(i + 1)), write.right(200).constData());
        else
            QVERIFY(write.endsWith("\r\n.\r\n"));
    }
}

void TestRecipientMessages::smtpSinkStoresEachRecipientsOwnMessage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("pipelining, 8BITMIME") << QStringList{};
    QTest::newRow("no pipelining") << QStringList{u"-p"_s};
    QTest::newRow("no 8BITMIME") << QStringList{u"-8"_s};
}

void TestRecipientMessages::smtpSinkStoresEachRecipientsOwnMessage()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    SmtpSink sink;
    QVERIFY(sink.start(options));
    Client c;
    QVERIFY(c.connectTo(u"127.0.0.1"_s, sink.port()));
    const QList<Recipient> list = recipients(24);
    QVERIFY(c.send(eachJob(list)));
    QCOMPARE(c.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(c.log.result->accepted, 24);
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == 24; }, 10000));
    QSet<QString> seen;
    for (const QString& dump : sink.dumps()) {
        const QJsonObject message = readEachMessage(dump);
        const QJsonArray rcpts = message.value(u"rcpt_tos"_s).toArray();
        QCOMPARE(rcpts.size(), 1);
        const QString address = rcpts.at(0).toString();
        const int i = address.mid(1, address.indexOf(u'@') - 1).toInt();
        QVERIFY(i >= 1 && i <= 24);
        verifyOwnMessage(message, list.at(i - 1));
        seen.insert(address);
    }
    QCOMPARE(seen.size(), 24);
}

void TestRecipientMessages::aiosmtpdGetsEachRecipientsOwnMessage()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QVERIFY(server.start());
    Client c;
    QVERIFY(c.connectTo(u"127.0.0.1"_s, server.port()));
    const QList<Recipient> list = recipients(12);
    QVERIFY(c.send(eachJob(list)));
    QCOMPARE(c.log.result->accepted, 12);
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 12);
    for (int i = 0; i < 12; ++i) {
        const QJsonObject& m = messages[i];
        QCOMPARE(m.value(u"rcpt_tos"_s).toArray().size(), 1);
        QCOMPARE(m.value(u"rcpt_tos"_s).toArray().at(0).toString(), list.at(i).address);
        QCOMPARE(m.value(u"to_addresses"_s).toArray().at(0).toString(), list.at(i).address);
        QCOMPARE(m.value(u"subject"_s).toString(), subjectOf(list.at(i)));
        QCOMPARE(withoutEnd(m.value(u"body"_s).toString().replace(u"\r\n"_s, u"\n"_s)),
                 withoutEnd(bodyOf(list.at(i))));
    }
}

void TestRecipientMessages::messageFileNamesAreSafe_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << u"Li.Ming+x@example.com"_s << u"007-Li.Ming+x@example.com.eml"_s;
    QTest::newRow("separators") << u"a/../b\\c:d@x"_s << u"007-a_.._b_c_d@x.eml"_s;
    QTest::newRow("dots alone") << u".."_s << u"007-_.eml"_s;
    QTest::newRow("chinese") << u"王@例子.中国"_s << u"007-_@__.__.eml"_s;
}

void TestRecipientMessages::messageFileNamesAreSafe()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    QCOMPARE(messageFileName(7, address, 3), name);
}

QTEST_GUILESS_MAIN(TestRecipientMessages)
#include "test_recipient_messages.moc"
