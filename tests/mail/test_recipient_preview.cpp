#include "addressbook/address_fields.h"
#include "addressbook/recipient.h"
#include "mail/mime_message.h"
#include "mail/recipient_preview.h"
#include "mail/test_mail_sender.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// A picture of one red point, as PNG.
QByteArray onePointPng()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8"
                                  "DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}

// The mail of the tests: fields in the subject, the HTML and the text part,
// a picture, an attachment for everyone and each recipient's quotation.
RichMail fieldMail(const QString& attachment)
{
    RichMail mail;
    mail.sender = u"sales@tarvolin.test"_s;
    mail.company = u"特沃林贸易"_s;
    mail.subject = u"{公司名称|贵公司}：报价"_s;
    mail.html = u"<p>尊敬的{联系人}： {公司名称|贵公司}<img src=\"cid:logo@tarvolin\"></p>"_s;
    mail.text = u"尊敬的{联系人}：{公司名称|贵公司}"_s;
    mail.pictures = {
        MimeFile{{}, onePointPng(), u"logo.png"_s, u"image/png"_s, u"logo@tarvolin"_s}};
    mail.attachments = {MimeFile{attachment, {}, {}, {}, {}}};
    mail.attachmentField = u"报价单"_s;
    return mail;
}

// A database of three rows with the further fields 联系人 and 报价单, and
// the folder of the quotations (q-wang.pdf is there, q-li.pdf is not).
struct PreviewFixture {
    QTemporaryDir dir;
    DatabaseLocation location;
    QList<Recipient> rows;
    QString attachment;

    bool make()
    {
        const QString path = makeAddressDatabase(QDir(dir.path()), u"list.Mdb"_s);
        if (path.isEmpty())
            return false;
        insertRows(path, {{u"wang@example.test"_s, u"甲<贸易>&公司"_s, u"五金"_s},
                          {u"li@example.test"_s, u"乙电子"_s, u"电子"_s},
                          {u"zhao@example.test"_s, QString(), u"灯具"_s}});
        location = {path, testConnect()};
        Result<QList<Recipient>> read = readRecipients(location, {});
        if (!read || read->size() != 3)
            return false;
        rows = *read; // li, wang, zhao
        if (!setFieldValue(location, rows[1].id, u"联系人"_s, u"王经理"_s) ||
            !setFieldValue(location, rows[1].id, u"报价单"_s, u"q-wang.pdf"_s) ||
            !setFieldValue(location, rows[0].id, u"报价单"_s, u"q-li.pdf"_s) ||
            !setFieldValue(location, rows[2].id, u"联系人"_s, u"赵总"_s))
            return false;
        attachment = dir.filePath(u"目录.pdf"_s);
        return writeFile(attachment, "%PDF-1.4 catalogue") &&
               writeFile(dir.filePath(u"q-wang.pdf"_s), "%PDF-1.4 wang");
    }
};

// A password source that knows one password.
class FixedPassword final : public PasswordSource {
public:
    explicit FixedPassword(QString password)
        : m_password(std::move(password))
    {
    }
    void findPassword(const SendSettings&, QObject*, Done done) override
    {
        done(std::optional(m_password));
    }

private:
    QString m_password;
};

SendSettings localServer(quint16 port, const QString& user = {})
{
    SendSettings settings;
    settings.server = u"127.0.0.1"_s;
    settings.port = port;
    settings.user = user;
    settings.localName = u"client.test"_s;
    return settings;
}

} // namespace

class TestRecipientPreview : public QObject {
    Q_OBJECT

private slots:
    void eachRowGetsItsOwnMail_data();
    void eachRowGetsItsOwnMail();
    void faultsNameTheirPart_data();
    void faultsNameTheirPart();
    void filesThatCannotGoAreTold();
    void testMailArrivesAsTheRecipientWouldGetIt();
    void testMailThatCannotGoSaysWhy_data();
    void testMailThatCannotGoSaysWhy();
};

void TestRecipientPreview::eachRowGetsItsOwnMail_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("htmlValues");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("emptyFields");
    QTest::addColumn<QString>("attachmentProblem");
    QTest::addColumn<int>("attachments");
    // The company's "<" and "&" escaped in the HTML alone.
    QTest::newRow("all fields, own file there")
        << 1 << u"甲<贸易>&公司：报价"_s << u"尊敬的王经理： 甲&lt;贸易&gt;&amp;公司"_s
        << u"尊敬的王经理：甲<贸易>&公司"_s << QStringList() << QString() << 2;
    QTest::newRow("contact empty, own file missing")
        << 0 << u"乙电子：报价"_s << u"尊敬的： 乙电子"_s << u"尊敬的：乙电子"_s
        << QStringList{u"联系人"_s} << u"附件不存在：q-li.pdf"_s << 1;
    QTest::newRow("no company (the default), no file named")
        << 2 << u"贵公司：报价"_s << u"尊敬的赵总： 贵公司"_s << u"尊敬的赵总：贵公司"_s
        << QStringList{u"报价单"_s} << QString() << 1;
}

void TestRecipientPreview::eachRowGetsItsOwnMail()
{
    QFETCH(int, row);
    PreviewFixture fixture;
    QVERIFY(fixture.make());
    const Recipient& recipient = fixture.rows[row];
    Result<RecipientPreview> preview = previewRecipient(
        fixture.location, fieldMail(fixture.attachment), recipient, fixture.dir.path());
    QVERIFY2(preview, preview ? "" : qPrintable(preview.error().text));
    QCOMPARE(preview->mail.toAddress, recipient.address);
    QCOMPARE(preview->mail.toName, recipient.company);
    QTEST(preview->mail.subject, "subject");
    QFETCH(QString, htmlValues);
    QVERIFY2(preview->mail.html.contains(htmlValues), qPrintable(preview->mail.html));
    QTEST(preview->mail.text, "text");
    QTEST(preview->emptyFields, "emptyFields");
    QTEST(preview->attachmentProblem, "attachmentProblem");
    QTEST(int(preview->mail.attachments.size()), "attachments");
    if (preview->mail.attachments.size() == 2)
        QCOMPARE(preview->mail.attachments[1].path, fixture.dir.filePath(u"q-wang.pdf"_s));

    // The message as it would go: the picture resolved, the files named.
    Result<MimeMessage> built = buildMimeMessage(preview->mail, {});
    QVERIFY(built);
    const QJsonObject described = describeMessage(built->bytes);
    QCOMPARE(described.value(u"to_addr"_s).toString(), recipient.address);
    QStringList names;
    for (const QJsonValue& part : messageParts(described)) {
        if (const QString name = part.toObject().value(u"filename"_s).toString(); !name.isEmpty())
            names << name;
    }
    QStringList expected{u"logo.png"_s, u"目录.pdf"_s};
    if (preview->mail.attachments.size() == 2)
        expected << u"q-wang.pdf"_s;
    QCOMPARE(names, expected);
}

void TestRecipientPreview::faultsNameTheirPart_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    QTest::newRow("subject") << u"{电话}"_s << QString() << QString() << QString()
                             << u"主题：第 1 行第 1 列：未知字段 {电话}"_s;
    QTest::newRow("html") << QString() << u"<p>\n {电话}</p>"_s << QString() << QString()
                          << u"HTML 正文：第 2 行第 2 列：未知字段 {电话}"_s;
    QTest::newRow("text part") << QString() << QString() << u"您好 {电话"_s << QString()
                               << u"纯文本：第 1 行第 4 列："_s;
    QTest::newRow("attachment field")
        << QString() << QString() << QString() << u"合同"_s << u"附件字段：未知字段 {合同}"_s;
}

void TestRecipientPreview::faultsNameTheirPart()
{
    RichMail mail;
    QFETCH(QString, subject);
    QFETCH(QString, html);
    QFETCH(QString, text);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    mail.subject = subject;
    mail.html = html;
    mail.text = text;
    mail.attachmentField = field;
    Result<RichMailTemplates> parsed = RichMailTemplates::parse(mail, builtInFieldNames());
    QVERIFY(!parsed);
    QVERIFY2(parsed.error().text.startsWith(expected), qPrintable(parsed.error().text));
}

void TestRecipientPreview::filesThatCannotGoAreTold()
{
    QTemporaryDir dir;
    const QString outside = dir.filePath(u"报价😀.pdf"_s);
    QVERIFY(writeFile(outside, "x"));
    RichMail mail;
    mail.attachments = {MimeFile{dir.filePath(u"没有.pdf"_s), {}, {}, {}, {}},
                        MimeFile{dir.path(), {}, {}, {}, {}}, MimeFile{outside, {}, {}, {}, {}}};
    QCOMPARE(
        fileProblems(mail),
        (QStringList{u"附件“%1”无法读取：文件不存在"_s.arg(dir.filePath(u"没有.pdf"_s)),
                     u"附件“%1”无法读取：不是文件"_s.arg(dir.path()),
                     u"附件名“报价😀.pdf”含有 GBK 以外的字符，较旧的邮件程序可能显示不正确。"_s}));
}

void TestRecipientPreview::testMailArrivesAsTheRecipientWouldGetIt()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd is not installed");
    PreviewFixture fixture;
    QVERIFY(fixture.make());
    Aiosmtpd server;
    QVERIFY(server.start({u"--user"_s, u"tester"_s, u"--password"_s, u"秘密"_s}));
    Result<RecipientPreview> preview = previewRecipient(
        fixture.location, fieldMail(fixture.attachment), fixture.rows[1], fixture.dir.path());
    QVERIFY(preview);

    TestMailSender sender;
    FixedPassword password(u"秘密"_s);
    QSignalSpy finished(&sender, &TestMailSender::finished);
    QVERIFY(sender.start(localServer(server.port(), u"tester"_s), &password, preview->mail,
                         u" me@tarvolin.test "_s));
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().at(0).toBool(), true);
    QCOMPARE(finished.first().at(1).toString(), u"测试邮件已发送到 me@tarvolin.test。"_s);

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].value(u"rcpt_tos"_s).toArray(), QJsonArray{u"me@tarvolin.test"_s});
    QCOMPARE(messages[0].value(u"mail_from"_s).toString(), u"sales@tarvolin.test"_s);
    const QJsonObject described =
        describeMessage(QByteArray::fromBase64(messages[0].value(u"raw"_s).toString().toLatin1()));
    // To: the recipient, as they will get it; their values in every part.
    QCOMPARE(described.value(u"to_addr"_s).toString(), u"wang@example.test"_s);
    QCOMPARE(described.value(u"subject"_s).toString(), u"甲<贸易>&公司：报价"_s);
    QStringList texts;
    QString pictureId;
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject part = value.toObject();
        if (part.contains(u"text"_s))
            texts << part.value(u"text"_s).toString().trimmed();
        if (part.value(u"content_type"_s).toString() == u"image/png"_s)
            pictureId = part.value(u"content_id"_s).toString();
    }
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[0], u"尊敬的王经理：甲<贸易>&公司"_s);
    QVERIFY2(texts[1].contains(u"尊敬的王经理： 甲&lt;贸易&gt;&amp;公司"_s), qPrintable(texts[1]));
    QVERIFY2(texts[1].contains(u"cid:logo@tarvolin"_s), qPrintable(texts[1]));
    QCOMPARE(pictureId, u"logo@tarvolin"_s);
}

void TestRecipientPreview::testMailThatCannotGoSaysWhy_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("missingFile");
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<QString>("atOnce"); // the failure of start(), or empty
    QTest::addColumn<QString>("told");   // the start of finished()'s text
    QTest::newRow("no address") << u"  "_s << false << QStringList() << u"没有测试邮件的收件地址"_s
                                << QString();
    QTest::newRow("not an address")
        << u"me.tarvolin.test"_s << false << QStringList()
        << u"测试邮件的收件地址“me.tarvolin.test”不能使用："_s << QString();
    QTest::newRow("a file gone") << u"me@tarvolin.test"_s << true << QStringList() << u"附件“"_s
                                 << QString();
    QTest::newRow("the server refuses the address")
        << u"me@tarvolin.test"_s << false << QStringList{u"--refuse"_s, u"me@tarvolin.test"_s}
        << QString() << u"测试邮件没有发送：550"_s;
    QTest::newRow("the server refuses the message")
        << u"me@tarvolin.test"_s << false << QStringList{u"--answer-data"_s, u"1=554 5.7.1 spam"_s}
        << QString() << u"测试邮件没有发送："_s;
}

void TestRecipientPreview::testMailThatCannotGoSaysWhy()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd is not installed");
    QFETCH(QString, address);
    QFETCH(bool, missingFile);
    QFETCH(QStringList, serverOptions);
    QFETCH(QString, atOnce);
    QFETCH(QString, told);
    Aiosmtpd server;
    QVERIFY(server.start(serverOptions));
    QTemporaryDir dir;
    RichMail mail;
    mail.sender = u"sales@tarvolin.test"_s;
    mail.subject = u"测试"_s;
    mail.html = u"<p>您好</p>"_s;
    if (missingFile)
        mail.attachments = {MimeFile{dir.filePath(u"走了.pdf"_s), {}, {}, {}, {}}};

    TestMailSender sender;
    QSignalSpy finished(&sender, &TestMailSender::finished);
    const Result<> started = sender.start(localServer(server.port()), nullptr, mail, address);
    if (!atOnce.isEmpty()) {
        QVERIFY(!started);
        QVERIFY2(started.error().text.startsWith(atOnce), qPrintable(started.error().text));
        QVERIFY(!sender.isRunning());
        return;
    }
    QVERIFY(started);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().at(0).toBool(), false);
    const QString text = finished.first().at(1).toString();
    QVERIFY2(text.startsWith(told) && text.size() > told.size(), qPrintable(text));
    qDebug().noquote() << text;
    QVERIFY(server.messages().isEmpty());
    // Told once, though the connection's end comes after.
    QTest::qWait(200);
    QCOMPARE(finished.size(), 1);
}

QTEST_GUILESS_MAIN(TestRecipientPreview)
#include "test_recipient_preview.moc"
