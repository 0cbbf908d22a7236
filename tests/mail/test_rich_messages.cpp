/*
 * Builds rich mails, with HTML, a picture, a text part and attachments, whose fields take each
 * recipient's values, and checks the bytes that come out. RichFixture writes the files and a mail
 * template into a temporary folder; its messages() parses the templates, fills the table of
 * quotation values, reads the shared files and returns one object for the whole list. Tests
 * without a server mostly take messages straight from that object and read them back with
 * describeMessage or parseEml. The others wrap it with richJob, send it through a connected Client
 * to a real SMTP server and compare what arrived with the fixture's own bytes.
 */
#include "mail/eml_document.h"
#include "mail/recipient_messages.h"
#include "mail/smtp_client.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/send_event_log.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

const QString kSender = u"sales@tarvolin.test"_s;
const QString kCompany = u"深圳特沃林贸易有限公司"_s;
// The names a template may use. 报价单 is added to the built-in ones and gets its values from the
// table filled in messages(). A name outside this list makes the parse fail, as {电话} does in
// faultsNameTheirPart.
const QStringList kKnown = builtInFieldNames() + QStringList{u"报价单"_s};

// A rich mail with fields in its subject, HTML, text part and an
// attachment's name, a picture, a catalogue for everyone and a quotation
// of each recipient's own, in a folder of their files.
struct RichFixture {
    QTemporaryDir dir;
    // Kept in memory beside the files, so a test can compare what arrives with what was written
    // even after it has removed the file.
    QByteArray catalogue = binaryContent(30'000);
    QByteArray picture = pngPicture();
    RichMail mail;

    RichFixture()
    {
        writeFile(path(u"logo.png"_s), picture);
        writeFile(path(u"目录.pdf"_s), catalogue);
        mail.sender = kSender;
        mail.company = kCompany;
        // The text after the bar stands in when a recipient has no value. The subject falls back
        // to 贵公司 but the body to 客户, so the third recipient, who has no company, gets the subject
        // 贵公司：春季目录 and the greeting 尊敬的 客户.
        mail.subject = u"{公司名称|贵公司}：春季目录"_s;
        mail.html = u"<html><head><style>p { margin: 0 }</style></head><body>"
                    u"<p>尊敬的 {公司名称|客户}：</p><p><img src=\"cid:logo\"></p>"
                    u"<p>经营{经营范围|各类产品}</p></body></html>"_s;
        mail.text = u"尊敬的 {公司名称|客户}：\n经营{经营范围|各类产品}\n"_s;
        // The last member is the content ID that cid:logo in the HTML points to. The two have to
        // stay equal, or the HTML no longer finds its picture.
        mail.pictures << MimeFile{path(u"logo.png"_s), {}, {}, {}, u"logo"_s};
        // The content comes from 目录.pdf, while the name that recipients see is the third member.
        // That name is a template too, so it differs from one recipient to the next.
        mail.attachments << MimeFile{
            path(u"目录.pdf"_s), {}, u"产品目录-{公司名称|客户}.pdf"_s, {}, {}};
        // The value of this field is the name of a file in the fixture's folder, attached for that
        // recipient alone after the shared attachments.
        mail.attachmentField = u"报价单"_s;
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    // The messages for recipients, the quotation field's values given row
    // for row.
    std::shared_ptr<const RecipientMessages>
    messages(const QList<Recipient>& list, const QStringList& quotations, bool each = false) const
    {
        // The parse happens on each call, so what a test changes in mail takes effect only if it
        // is changed before the call. A failed parse or a failed read of the files gives null.
        Result<RichTemplates> templates = RichTemplates::parse(mail, kKnown);
        if (!templates)
            return nullptr;
        // The rows follow the places in list, not the ids. furtherFields() has to be read here,
        // before templates is moved from at the end.
        FieldValueTable further(templates->furtherFields(), list.size());
        const int column = further.column(u"报价单"_s);
        // Nothing is set when column is negative. QStringList::value gives a null string past the
        // end, so quotations may be shorter than list: with the single entry 报价单-张三.pdf, row 0 has
        // a file and rows 1 and 2 have none.
        for (qsizetype row = 0; row < list.size() && column >= 0; ++row)
            further.setValue(row, column, quotations.value(row));
        Result<QList<PreparedFile>> pictures = prepareFiles(mail.pictures, true);
        Result<QList<PreparedFile>> attachments = prepareFiles(mail.attachments, false);
        if (!pictures || !attachments)
            return nullptr;
        return std::make_shared<const RecipientMessages>(std::move(*templates), *pictures,
                                                         *attachments, dir.path(), each, list,
                                                         std::move(further));
    }
};

// The three cover the cases of a value. The first has a company and a 经营范围, and the company holds
// &, < and >, which HTML has to escape; the second lacks the 经营范围; the third lacks the company.
QList<Recipient> threeRecipients()
{
    return {{1, u"zhang@example.test"_s, u"张三 & 李四 <贸易>"_s, u"五金"_s},
            {2, u"wang@example.test"_s, u"王五公司"_s, {}},
            {3, u"zhao@example.test"_s, {}, u"灯具"_s}};
}

// Counts nth down at each part of the wanted type; nth-- runs only when the type matches, because
// && stops early. With nth = 1 the first match makes it 0 and the second match is returned.
// Without such a part the result is an empty object, so its text or checksum reads as an empty
// string and the caller's comparison fails.
QJsonObject partOfType(const QJsonObject& described, const QString& type, int nth = 0)
{
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject part = value.toObject();
        if (part.value(u"content_type"_s).toString() == type && nth-- == 0)
            return part;
    }
    return {};
}

// The text of the first part of the type, its line breaks as "\n".
QString textOf(const QJsonObject& described, const QString& type)
{
    return partOfType(described, type).value(u"text"_s).toString().replace(u"\r\n"_s, u"\n"_s);
}

// The attachments of a described message by their decoded names, with the
// checksum of their content.
QMap<QString, QString> attachmentsOf(const QJsonObject& described)
{
    QMap<QString, QString> result;
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject part = value.toObject();
        // The picture is left out, since it is not marked as an attachment. Two attachments of the
        // same name would leave one entry, the later one.
        if (part.value(u"disposition"_s).toString() == u"attachment")
            result.insert(part.value(u"filename"_s).toString(), part.value(u"sha256"_s).toString());
    }
    return result;
}

// One SMTP connection driven step by step. connectTo() has to succeed before send(), and the log
// then holds the events and the result that a test looks at. client is declared before log, so the
// log is destroyed while the client it watches still exists.
struct Client {
    SmtpClient client;
    SendEventLog log;

    Client()
    {
        client.setLocalName(u"client.test"_s);
        // Watching starts before any connection is made, so no event of the session is missed.
        log.watch(client);
    }
    bool connectTo(quint16 port)
    {
        QSignalSpy connected(&client, &SmtpClient::connected);
        client.connectToServer(u"127.0.0.1"_s, port, nullptr);
        return connected.wait(10000);
    }
    bool send(const SendJob& job)
    {
        QSignalSpy finished(&client, &SmtpClient::sendFinished);
        QString error;
        if (!client.send(job, &error))
            return false;
        // QSignalSpy::wait counts only a signal that comes while it waits. A send that finished
        // inside client.send() is therefore recognised by the result in the log; without that
        // check this would wait the full minute and return false.
        return log.result || finished.wait(60000);
    }
    // The recipients refused and the reasons, "address: reason".
    QStringList refusals() const
    {
        QStringList result;
        for (const SendEvent& event : log.events) {
            // get_if gives null for an event of another kind, so the loop passes over everything
            // but refusals and keeps their order.
            if (const auto* refused = std::get_if<send_event::RecipientRefused>(&event))
                result << refused->address + u": "_s + refused->reason;
        }
        return result;
    }
};

// Puts the messages where the job looks for them: each when every recipient gets their own,
// richToAll when one message serves all. Null messages leave both pointers empty, and the job then
// has only its plain mail.
SendJob richJob(const std::shared_ptr<const RecipientMessages>& messages,
                const QList<Recipient>& list)
{
    SendJob job;
    // This subject and text are unlike those of the rich mails sent here, so a message made from
    // them would fail the comparisons.
    job.mail = {kSender, kCompany, u"主题"_s, u"正文"_s};
    job.recipients = list;
    if (messages && messages->toEach())
        job.each = messages;
    else
        job.richToAll = messages;
    return job;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with _data adds. The slots
// that need a server skip themselves where it is not installed, so a run can pass without having
// sent anything.
class TestRichMessages : public QObject {
    Q_OBJECT
private slots:
    void eachRecipientsRichMessageReadsBack();
    void filesForEveryoneAreReadOnce();
    void ownFileFaultsAreThatRecipients_data();
    void ownFileFaultsAreThatRecipients();
    void faultsNameTheirPart_data();
    void faultsNameTheirPart();
    void longValuesFoldInTheHeaders();
    void withoutFieldsOneRichMessageGoesToAll();
    void largestSizeIsEstimatedWithoutBuilding();
    void emlKeepsTheAttachmentField();
    void smtpSinkStoresEachRecipientsRichMessage();
    void aMissingOwnFileFailsThatRecipientAlone();
    void overTheServersSizeIsRefusedPerRecipient();
    void postfixDeliversEachRecipientsRichMessage();
};

void TestRichMessages::eachRecipientsRichMessageReadsBack()
{
    RichFixture fixture;
    const QByteArray quotation = binaryContent(5'000);
    QVERIFY(writeFile(fixture.path(u"报价单-张三.pdf"_s), quotation));
    const QList<Recipient> list = threeRecipients();
    // Only the first recipient gets a quotation; the rows of the other two stay empty.
    const auto messages = fixture.messages(list, {u"报价单-张三.pdf"_s});
    QVERIFY(messages && messages->isRich() && messages->toEach());
    // Subject and text are left empty because the rich templates supply them; only the sender and
    // the company are taken from here.
    const MailContent mail{kSender, kCompany, {}, {}};

    const Result<QByteArray> first = messages->recipientFile(mail, list.at(0), {});
    QVERIFY2(first, first ? "" : qPrintable(first.error().text));
    const QJsonObject zhang = describeMessage(*first);
    QCOMPARE(zhang.value(u"defects"_s).toArray(), QJsonArray());
    QCOMPARE(zhang.value(u"subject"_s).toString(), u"张三 & 李四 <贸易>：春季目录"_s);
    QCOMPARE(zhang.value(u"to_addr"_s).toString(), u"zhang@example.test"_s);
    QCOMPARE(zhang.value(u"to_name"_s).toString(), u"张三 & 李四 <贸易>"_s);
    // The list shows the nesting from the outside in. mixed holds the alternative part and the two
    // PDFs, alternative holds the plain text and the related part, and related ties the HTML to
    // its picture. The plain text comes first because mail programs prefer the last alternative
    // they can show.
    QCOMPARE(contentTypes(zhang),
             (QStringList{u"multipart/mixed"_s, u"multipart/alternative"_s, u"text/plain"_s,
                          u"multipart/related"_s, u"text/html"_s, u"image/png"_s,
                          u"application/pdf"_s, u"application/pdf"_s}));
    // The HTML takes the value escaped, the text part as it is; the
    // style sheet's braces are no field.
    const QString html = partOfType(zhang, u"text/html"_s).value(u"text"_s).toString();
    QVERIFY2(html.contains(u"<p>尊敬的 张三 &amp; 李四 &lt;贸易&gt;：</p>"_s), qPrintable(html));
    QVERIFY(html.contains(u"<style>p { margin: 0 }</style>"_s));
    QVERIFY(html.contains(u"<p>经营五金</p>"_s));
    QCOMPARE(textOf(zhang, u"text/plain"_s), u"尊敬的 张三 & 李四 <贸易>：\n经营五金\n"_s);
    // The picture is found by the HTML's cid.
    QVERIFY(html.contains(u"cid:logo"_s));
    const QJsonObject logo = partOfType(zhang, u"image/png"_s);
    QCOMPARE(logo.value(u"content_id"_s).toString(), u"logo"_s);
    QCOMPARE(logo.value(u"sha256"_s).toString(), sha256(fixture.picture));
    // The catalogue named with the recipient's company, and their own
    // quotation, both exact.
    const QMap<QString, QString> files = attachmentsOf(zhang);
    // QMap sorts its keys by code unit, so 产 (U+4EA7) comes before 报 (U+62A5), whatever the order
    // in the message.
    QCOMPARE(files.keys(),
             (QStringList{u"产品目录-张三 & 李四 <贸易>.pdf"_s, u"报价单-张三.pdf"_s}));
    QCOMPARE(files.value(u"产品目录-张三 & 李四 <贸易>.pdf"_s), sha256(fixture.catalogue));
    QCOMPARE(files.value(u"报价单-张三.pdf"_s), sha256(quotation));

    // GMime reads the same mail back.
    const Result<EmlDocument> read = parseEml(*first);
    QVERIFY(read);
    QCOMPARE(read->mail.pictures.size(), 1);
    QCOMPARE(read->mail.pictures.at(0).data, fixture.picture);
    QCOMPARE(read->mail.attachments.size(), 2);
    // parseEml keeps the order of the message, so the recipient's own file is at index 1, after
    // the shared catalogue.
    QCOMPARE(read->mail.attachments.at(1).fileName, u"报价单-张三.pdf"_s);
    QCOMPARE(read->mail.attachments.at(1).data, quotation);

    // The second recipient: the defaults, and no own file (the field is
    // empty for them).
    const Result<QByteArray> second = messages->recipientFile(mail, list.at(1), {});
    QVERIFY(second);
    const QJsonObject wang = describeMessage(*second);
    QCOMPARE(wang.value(u"subject"_s).toString(), u"王五公司：春季目录"_s);
    QCOMPARE(textOf(wang, u"text/plain"_s), u"尊敬的 王五公司：\n经营各类产品\n"_s);
    QCOMPARE(attachmentsOf(wang).keys(), QStringList{u"产品目录-王五公司.pdf"_s});
}

void TestRichMessages::filesForEveryoneAreReadOnce()
{
    RichFixture fixture;
    const QList<Recipient> list = threeRecipients();
    const auto messages = fixture.messages(list, {});
    QVERIFY(messages);
    // Once made, the messages no longer need the files of everyone.
    QVERIFY(QFile::remove(fixture.path(u"logo.png"_s)));
    QVERIFY(QFile::remove(fixture.path(u"目录.pdf"_s)));
    for (const Recipient& recipient : list) {
        const Result<QByteArray> file =
            messages->recipientFile({kSender, kCompany, {}, {}}, recipient, {});
        QVERIFY(file);
        const QJsonObject described = describeMessage(*file);
        QCOMPARE(partOfType(described, u"image/png"_s).value(u"sha256"_s).toString(),
                 sha256(fixture.picture));
        // Nobody has a quotation in this test, so the catalogue has to be the single attachment of
        // each message.
        QCOMPARE(attachmentsOf(described).values(), QStringList{sha256(fixture.catalogue)});
    }
}

void TestRichMessages::ownFileFaultsAreThatRecipients_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("failure"); // empty: the message is made
    // Nothing writes this file in the test, so the name leads nowhere when the message is built.
    QTest::newRow("missing") << u"报价单-张三.pdf"_s << u"附件不存在：报价单-张三.pdf"_s;
    QTest::newRow("a folder") << u"子文件夹"_s << u"附件无法读取：子文件夹（不是文件）"_s;
    // Two spaces count as no value at all: the message is made, just without an own file.
    QTest::newRow("white space only") << u"  "_s << QString();
}

void TestRichMessages::ownFileFaultsAreThatRecipients()
{
    QFETCH(QString, value);
    QFETCH(QString, failure);
    RichFixture fixture;
    QVERIFY(QDir(fixture.dir.path()).mkdir(u"子文件夹"_s));
    const QList<Recipient> list = threeRecipients();
    const auto messages = fixture.messages(list, {value});
    // The messages are made even with a bad file name among the values. The fault comes out only
    // when that recipient's message is asked for, which is what lets a send go on with the others.
    QVERIFY(messages);
    const Result<SmtpMessage> message =
        messages->recipientMessage({kSender, kCompany, {}, {}}, list.at(0), {});
    if (failure.isEmpty()) {
        QVERIFY(message);
        return;
    }
    QVERIFY(!message);
    QCOMPARE(message.error().text, failure);
}

void TestRichMessages::faultsNameTheirPart_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("attachmentName");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("failure");
    QTest::newRow("html") << u"<p>第一行</p>\n<p>{电话}</p>"_s << u"a.pdf"_s << QString()
                          << u"HTML：第 2 行第 4 列：未知字段 {电话}"_s;
    // The same count within a name: 目, 录 and - come first, so the brace is at column 4. The name
    // itself is quoted in the error, which tells several attachments apart.
    QTest::newRow("attachment's name")
        << u"<p>x</p>"_s << u"目录-{城市}.pdf"_s << QString()
        << u"附件名“目录-{城市}.pdf”：第 1 行第 4 列：未知字段 {城市}"_s;
    // The attachment field is a bare name and not a template, so its fault has no line or column
    // to give.
    QTest::newRow("attachment field")
        << u"<p>x</p>"_s << u"a.pdf"_s << u"合同"_s << u"附件字段：未知字段 {合同}"_s;
}

void TestRichMessages::faultsNameTheirPart()
{
    QFETCH(QString, html);
    QFETCH(QString, attachmentName);
    QFETCH(QString, field);
    QFETCH(QString, failure);
    RichMail mail;
    mail.subject = u"主题"_s;
    mail.html = html;
    // The content is given directly in place of a path, so this test needs no folder.
    mail.attachments << MimeFile{{}, "x", attachmentName, {}, {}};
    mail.attachmentField = field;
    const Result<RichTemplates> parsed = RichTemplates::parse(mail, kKnown);
    QVERIFY(!parsed);
    QCOMPARE(parsed.error().text, failure);
}

void TestRichMessages::longValuesFoldInTheHeaders()
{
    RichFixture fixture;
    fixture.mail.attachmentField.clear();
    fixture.mail.subject = u"{公司名称} {邮件地址} 敬启"_s;
    // The seven characters thirty times make 210, far more than one encoded word of at most 75
    // characters can hold, so the header has to be split over several lines. The line break in the
    // value would end the header early if it were written as it is.
    const QString company = QString(u"很长的公司名称"_s).repeated(30) + u"\n第二行"_s;
    // Forty-six characters six times make 276, with a space at the end. That space stays in the
    // subject, which then has two spaces before the address.
    const QString ascii = u"Very Long Trading Company Limited of Shenzhen "_s.repeated(6);
    const QList<Recipient> list{{1, u"a@example.test"_s, company, {}},
                                {2, u"b@example.test"_s, ascii, {}}};
    const auto messages = fixture.messages(list, {});
    QVERIFY(messages);
    for (const Recipient& recipient : list) {
        const Result<QByteArray> file =
            messages->recipientFile({kSender, kCompany, {}, {}}, recipient, {});
        QVERIFY(file);
        const QJsonObject described = describeMessage(*file);
        // RFC 5322 says that lines should be no longer than 78 characters, not counting the CRLF.
        QVERIFY2(described.value(u"longest_line"_s).toInt() <= 78,
                 qPrintable(QString::number(described.value(u"longest_line"_s).toInt())));
        QCOMPARE(described.value(u"header_defects"_s).toObject().value(u"Subject"_s).toArray(),
                 QJsonArray());
        // The line break of the value is gone from the header.
        const QString flat = QString(recipient.company).replace(u'\n', u' ');
        QCOMPARE(described.value(u"subject"_s).toString(),
                 flat + u' ' + recipient.address + u" 敬启"_s);
        // Python's address parser keeps the white space between the encoded
        // words of a display name (RFC 2047 section 6.2 says to ignore it):
        // GMime reads it as written.
        const Result<EmlDocument> read = parseEml(*file);
        QVERIFY(read);
        // The display name loses white space at its ends, so the trailing space of the second
        // company is trimmed here, while the subject above was compared with it.
        QCOMPARE(read->mail.toName, flat.trimmed());
        QCOMPARE(read->mail.toAddress, recipient.address);
    }
}

void TestRichMessages::withoutFieldsOneRichMessageGoesToAll()
{
    RichFixture fixture;
    // The fixture has fields in five places: the subject, the HTML, the text, the attachment's
    // name and the attachment field. Each is replaced or cleared here, so that toEach() can be
    // false.
    fixture.mail.subject = u"春季目录"_s;
    fixture.mail.html = u"<p>您好</p><p><img src=\"cid:logo\"></p>"_s;
    fixture.mail.text.clear(); // made from the HTML
    fixture.mail.attachments.first().fileName = u"产品目录.pdf"_s;
    fixture.mail.attachmentField.clear();
    const QList<Recipient> list = threeRecipients();
    const auto toAll = fixture.messages(list, {});
    QVERIFY(toAll && toAll->isRich());
    QVERIFY(!toAll->toEach());
    const MimeMessage message = toAll->messageToAll({kSender, kCompany, {}, {}}, {});
    const QJsonObject described = describeMessage(message.bytes);
    QCOMPARE(described.value(u"to_addr"_s).toString(), QString()); // the company as a group
    QCOMPARE(described.value(u"subject"_s).toString(), u"春季目录"_s);
    // The picture adds no words to the text made from the HTML; only 您好 is left once the white
    // space around it is trimmed.
    QCOMPARE(partOfType(described, u"text/plain"_s).value(u"text"_s).toString().trimmed(),
             u"您好"_s);
    QCOMPARE(attachmentsOf(described).keys(), QStringList{u"产品目录.pdf"_s});
    // The same mail, each their own because the send asks for it.
    QVERIFY(fixture.messages(list, {}, true)->toEach());
}

void TestRichMessages::largestSizeIsEstimatedWithoutBuilding()
{
    RichFixture fixture;
    QVERIFY(writeFile(fixture.path(u"小.pdf"_s), binaryContent(1'000)));
    QVERIFY(writeFile(fixture.path(u"大.pdf"_s), binaryContent(400'000)));
    const QList<Recipient> list = threeRecipients();
    // The three files are small, large and missing. The large one has to decide the estimate, and
    // the missing one must not make it fail.
    const auto messages = fixture.messages(list, {u"小.pdf"_s, u"大.pdf"_s, u"不存在.pdf"_s});
    QVERIFY(messages);
    const MailContent mail{kSender, kCompany, {}, {}};
    MessageOptions options;
    // The real message is built with 8-bit content allowed. The estimate takes no options, so it
    // has to fit without being told.
    options.eightBitMime = true;
    const Result<QByteArray> largest = messages->recipientFile(mail, list.at(1), options);
    QVERIFY(largest);
    const qint64 estimate = messages->largestMessageSize(mail, list);
    // The estimate may be up to 2,048 bytes too high but not a byte too low. In base64 the 400,000
    // bytes alone take 533,336 characters before line breaks, so an estimate from the plain file
    // size would fall far short.
    QVERIFY2(estimate >= largest->size() && estimate <= largest->size() + 2048,
             qPrintable(u"%1 against %2"_s.arg(estimate).arg(largest->size())));
}

void TestRichMessages::emlKeepsTheAttachmentField()
{
    RichFixture fixture;
    const QString path = fixture.path(u"邮件.eml"_s);
    // This writes the template itself, not a recipient's message, so the subject and the
    // attachment's name come back with their fields unfilled.
    QVERIFY(writeEmlFile(path, fixture.mail));
    const Result<EmlDocument> read = readEmlFile(path);
    QVERIFY(read);
    QCOMPARE(read->mail.attachmentField, u"报价单"_s);
    QCOMPARE(read->mail.subject, fixture.mail.subject);
    QCOMPARE(read->mail.attachments.at(0).fileName, fixture.mail.attachments.at(0).fileName);
    // Other mail programs see the header as text.
    QCOMPARE(describeMessageFile(path).value(u"defects"_s).toArray(), QJsonArray());
}

void TestRichMessages::smtpSinkStoresEachRecipientsRichMessage()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    RichFixture fixture;
    const QByteArray quotation = binaryContent(2'000);
    QVERIFY(writeFile(fixture.path(u"报价单-张三.pdf"_s), quotation));
    SmtpSink sink;
    QVERIFY(sink.start());
    Client c;
    QVERIFY(c.connectTo(sink.port()));
    const QList<Recipient> list = threeRecipients();
    QVERIFY(c.send(richJob(fixture.messages(list, {u"报价单-张三.pdf"_s}), list)));
    QCOMPARE(c.log.result->accepted, 3);
    // The accepted count comes from the server's replies, while the dumps are files written by
    // another process, so their number is waited for.
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == 3; }, 10000));
    QStringList seen;
    for (const QString& dump : sink.dumps()) {
        const QJsonObject described = describeMessageFile(dump);
        // The dumps are not tied to the order of the list, so each is recognised by its To
        // address, and the addresses are sorted before they are compared.
        const QString to = described.value(u"to_addr"_s).toString();
        seen << to;
        const QString html = partOfType(described, u"text/html"_s).value(u"text"_s).toString();
        const QMap<QString, QString> files = attachmentsOf(described);
        QCOMPARE(partOfType(described, u"image/png"_s).value(u"sha256"_s).toString(),
                 sha256(fixture.picture));
        if (to == u"zhang@example.test") {
            QVERIFY(html.contains(u"张三 &amp; 李四 &lt;贸易&gt;"_s));
            QCOMPARE(files.value(u"报价单-张三.pdf"_s), sha256(quotation));
        } else if (to == u"zhao@example.test") {
            QVERIFY(html.contains(u"尊敬的 客户"_s));
            QCOMPARE(files.keys(), QStringList{u"产品目录-客户.pdf"_s});
        }
    }
    seen.sort();
    QCOMPARE(seen, (QStringList{u"wang@example.test"_s, u"zhang@example.test"_s,
                                u"zhao@example.test"_s}));
}

void TestRichMessages::aMissingOwnFileFailsThatRecipientAlone()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    RichFixture fixture;
    QVERIFY(writeFile(fixture.path(u"报价单-王五.pdf"_s), "quotation"));
    Aiosmtpd server;
    QVERIFY(server.start({u"--pipelining"_s}));
    Client c;
    QVERIFY(c.connectTo(server.port()));
    const QList<Recipient> list = threeRecipients();
    // Three cases go in one send: the first recipient's file is missing, the second's exists, and
    // the third has no value. The last two have to be accepted.
    QVERIFY(c.send(
        richJob(fixture.messages(list, {u"报价单-张三.pdf"_s, u"报价单-王五.pdf"_s}), list)));
    QCOMPARE(c.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(c.log.result->accepted, 2);
    QCOMPARE(c.log.result->refused, 1);
    // The reason is the text from building the message, the same as in
    // ownFileFaultsAreThatRecipients, and not a reply of the server.
    QCOMPARE(c.refusals(), QStringList{u"zhang@example.test: 附件不存在：报价单-张三.pdf"_s});
    QStringList received;
    for (const QJsonObject& message : server.messages())
        received << message.value(u"rcpt_tos"_s).toArray().at(0).toString();
    // No sorting is needed here: one connection sends in the order of the list.
    QCOMPARE(received, (QStringList{u"wang@example.test"_s, u"zhao@example.test"_s}));
}

void TestRichMessages::overTheServersSizeIsRefusedPerRecipient()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    RichFixture fixture;
    QVERIFY(writeFile(fixture.path(u"大.pdf"_s), binaryContent(200'000)));
    Aiosmtpd server;
    // The limit is 100,000 bytes. The catalogue's 30,000 bytes take about 40,000 in base64, so the
    // first and third recipients stay below it, while the second's 200,000 are over it even before
    // encoding.
    QVERIFY(server.start({u"--size"_s, u"100000"_s}));
    Client c;
    QVERIFY(c.connectTo(server.port()));
    const QList<Recipient> list = threeRecipients();
    QVERIFY(c.send(richJob(fixture.messages(list, {{}, u"大.pdf"_s}), list)));
    QCOMPARE(c.log.result->accepted, 2);
    const QStringList refusals = c.refusals();
    QCOMPARE(refusals.size(), 1);
    // The size in the middle depends on how the message is built, so only the two ends of the
    // reason are compared.
    QVERIFY2(refusals.at(0).startsWith(u"wang@example.test: 邮件大小 "_s) &&
                 refusals.at(0).endsWith(u"超过了服务器的限制 100000 字节"_s),
             qPrintable(refusals.at(0)));
    QCOMPARE(server.messages().size(), 2);

    // One message to all over the SIZE goes to nobody.
    RichFixture big;
    // No field is left in this mail, so richJob sends it as one message to all. Its attachment of
    // 120,000 bytes is over the limit by itself.
    big.mail.subject = u"目录"_s;
    big.mail.html = u"<p>目录</p>"_s;
    big.mail.text.clear();
    big.mail.attachmentField.clear();
    big.mail.attachments = {MimeFile{{}, binaryContent(120'000), u"大.pdf"_s, {}, {}}};
    Client all;
    QVERIFY(all.connectTo(server.port()));
    QVERIFY(all.send(richJob(big.messages(list, {}), list)));
    QCOMPARE(all.log.result->outcome, SendResult::Outcome::Failed);
    QCOMPARE(all.log.result->refused, 3);
    // Still the two messages of the first send: the server has taken nothing from the second.
    QCOMPARE(server.messages().size(), 2);
}

void TestRichMessages::postfixDeliversEachRecipientsRichMessage()
{
    // unavailable() gives the reason why Postfix cannot run here, and an empty string when it can.
    if (const QString why = PostfixServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    RichFixture fixture;
    const QByteArray quotation = binaryContent(3'000);
    QVERIFY(writeFile(fixture.path(u"报价单-张三.pdf"_s), quotation));
    PostfixServer postfix;
    QString error;
    QVERIFY2(postfix.start({}, &error), qPrintable(error));
    Client c;
    QVERIFY(c.connectTo(postfix.port()));
    const QList<Recipient> list = threeRecipients();
    QVERIFY(c.send(richJob(fixture.messages(list, {u"报价单-张三.pdf"_s}), list)));
    QCOMPARE(c.log.result->accepted, 3);
    // Postfix accepts a message into its queue first and delivers it afterwards, so three accepted
    // recipients do not yet mean three files. Its log is shown when the wait runs out.
    QVERIFY2(QTest::qWaitFor([&] { return postfix.deliveredCount() == 3; }, 30000),
             qPrintable(postfix.log()));
    // In a Maildir, newly delivered messages are in the folder new.
    const QDir box(postfix.maildir() + u"/new"_s);
    QStringList subjects;
    for (const QFileInfo& info : box.entryInfoList(QDir::Files)) {
        const QJsonObject described = describeMessageFile(info.filePath());
        subjects << described.value(u"subject"_s).toString();
        QCOMPARE(partOfType(described, u"image/png"_s).value(u"sha256"_s).toString(),
                 sha256(fixture.picture));
        if (described.value(u"to_addr"_s).toString() == u"zhang@example.test")
            QCOMPARE(attachmentsOf(described).value(u"报价单-张三.pdf"_s), sha256(quotation));
    }
    subjects.sort();
    // Sorted by code unit: 张 (U+5F20), 王 (U+738B), 贵 (U+8D35). The last is the third recipient,
    // with the subject's default in place of a company.
    QCOMPARE(subjects, (QStringList{u"张三 & 李四 <贸易>：春季目录"_s, u"王五公司：春季目录"_s,
                                    u"贵公司：春季目录"_s}));
}

// The event loop this starts is what lets signals and timers run during the waits above. No
// display is needed for it.
QTEST_GUILESS_MAIN(TestRichMessages)
#include "test_rich_messages.moc"
