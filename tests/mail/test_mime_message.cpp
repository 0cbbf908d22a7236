/*
 * Builds mails with buildMimeMessage and checks the bytes through independent readers: the JSON
 * description from describeMessage, the parser parseEml and, at the end, a real SMTP server. A
 * test starts from richMail() and fixedOptions(), changes only the fields it is about, builds, and
 * compares what the readers report with what went in. The description lists parts depth first with
 * the multipart containers counted, so the index given to part() depends on the mail's structure.
 * Adding a picture or an attachment to a test shifts those indexes.
 */
#include "mail/eml_document.h"
#include "mail/mime_message.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/result_text.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

// The cid: here has to equal the Content-ID given to the picture in textPartsAndHeaders(), which
// checks that the two match.
const QString kHtml = QStringLiteral(
    "<html><body><p>尊敬的客户：</p><p><img src=\"cid:logo@tarvolin.test\"> 新品目录见附件。</p>"
    "</body></html>\n");

// A mail with both an HTML and a text body but no recipient, pictures or attachments. Tests clear
// html to get a text-only mail, or clear text to have it derived from the HTML.
RichMail richMail()
{
    RichMail mail;
    mail.sender = QStringLiteral("sales@example.test");
    mail.company = QStringLiteral("华光贸易有限公司");
    mail.subject = QStringLiteral("2027 年新品目录");
    mail.html = kHtml;
    mail.text = QStringLiteral("尊敬的客户：\n\n新品目录见附件。\n");
    return mail;
}

// Fixing the date and the identifier keeps the headers the same from run to run. The identifier is
// given without angle brackets; the header is expected to have them.
MessageOptions fixedOptions(bool eightBitMime = false)
{
    MessageOptions options;
    options.eightBitMime = eightBitMime;
    // The offset is in seconds: 8 * 3600 = 28800, which is UTC+8.
    options.date = QDateTime(QDate(2026, 12, 24), QTime(10, 0), QTimeZone(8 * 3600));
    options.messageId = QStringLiteral("fixed.1@example.test");
    return options;
}

// An index past the end gives an empty object, and field() then gives an empty string, so a
// missing part shows up as a failed comparison and not as a crash.
QJsonObject part(const QJsonObject& described, qsizetype index)
{
    return messageParts(described).at(index).toObject();
}

// Gives an empty string when the key is absent or its value is not a string. Numbers and booleans
// therefore have to be read from the object directly, as the tests do for "size" and "bare_lf".
QString field(const QJsonObject& object, const char* name)
{
    return object.value(QLatin1String(name)).toString();
}

} // namespace

class TestMimeMessage : public QObject {
    Q_OBJECT

private slots:
    void structure_data();
    void structure();
    void textPartsAndHeaders();
    void transferEncodings_data();
    void transferEncodings();
    void attachmentNames_data();
    void attachmentNames();
    void filesThatCannotBeRead_data();
    void filesThatCannotBeRead();
    void sizeLimit();
    void sentThroughAiosmtpd();

private:
    // One folder for all tests of the class, removed with it. Files written for one data row are
    // still there for the next.
    QTemporaryDir m_dir;
};

// Only the levels a mail needs: mixed for attachments, alternative for the
// text and the HTML, related for the HTML's pictures.
void TestMimeMessage::structure_data()
{
    QTest::addColumn<bool>("html");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("attachments");
    QTest::addColumn<QStringList>("types");
    // A space separates the types, and a container comes before the parts inside it, in the order
    // in which the description lists them.
    const auto types = [](const char* text) {
        return QString::fromLatin1(text).split(u' ');
    };
    QTest::newRow("text only") << false << 0 << 0 << types("text/plain");
    QTest::newRow("text and attachment")
        << false << 0 << 1 << types("multipart/mixed text/plain application/pdf");
    // Without HTML nothing can refer to a picture by its Content-ID, so it is expected as an
    // ordinary attachment under multipart/mixed.
    QTest::newRow("pictures without html")
        << false << 1 << 0 << types("multipart/mixed text/plain image/png");
    QTest::newRow("html") << true << 0 << 0 << types("multipart/alternative text/plain text/html");
    QTest::newRow("html and pictures")
        << true << 2 << 0
        << types("multipart/alternative text/plain multipart/related text/html image/png "
                 "image/png");
    // Reads as mixed { alternative { text, related { html, picture } }, pdf, pdf }.
    QTest::newRow("everything")
        << true << 1 << 2
        << types("multipart/mixed multipart/alternative text/plain multipart/related text/html "
                 "image/png application/pdf application/pdf");
}

// Each mail is checked twice, through the JSON description and through parseEml, so an error would
// have to escape both readers to go unnoticed.
void TestMimeMessage::structure()
{
    QFETCH(bool, html);
    QFETCH(int, pictures);
    QFETCH(int, attachments);
    QFETCH(QStringList, types);
    RichMail mail = richMail();
    if (!html)
        mail.html.clear();
    const QString picturePath = m_dir.filePath(QStringLiteral("logo.png"));
    QVERIFY(writeFile(picturePath, pngPicture()));
    // All pictures share one file and differ only in the Content-ID: pic0@t, pic1@t. The name and
    // type are left empty, so the expected image/png has to be worked out by the builder.
    for (int i = 0; i < pictures; ++i)
        mail.pictures << MimeFile{picturePath, {}, {}, {}, QStringLiteral("pic%1@t").arg(i)};
    const QByteArray pdf = binaryContent(70000);
    const QString pdfPath = m_dir.filePath(QStringLiteral("目录.pdf"));
    QVERIFY(writeFile(pdfPath, pdf));
    for (int i = 0; i < attachments; ++i)
        mail.attachments << MimeFile{pdfPath, {}, {}, {}, {}};

    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions());
    QVERIFY2(message, qPrintable(errorText(message)));
    const QJsonObject described = describeMessage(message->bytes);
    QCOMPARE(contentTypes(described), types);
    // SMTP requires CRLF line ends, so a lone LF anywhere in the message is an error.
    QVERIFY(!described.value(QStringLiteral("bare_lf")).toBool());
    // 998 characters, without the CRLF, is the most a line may have under RFC 5322.
    QVERIFY(described.value(QStringLiteral("longest_line")).toInt() <= 998);
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject entry = value.toObject();
        QCOMPARE(entry.value(QStringLiteral("defects")).toArray(), QJsonArray());
        if (field(entry, "content_type") == u"application/pdf") {
            QCOMPARE(field(entry, "filename"), QStringLiteral("目录.pdf"));
            QCOMPARE(entry.value(QStringLiteral("size")).toInt(), pdf.size());
            QCOMPARE(field(entry, "sha256"), sha256(pdf));
            QCOMPARE(field(entry, "disposition"), QStringLiteral("attachment"));
        }
        if (field(entry, "content_type") == u"image/png") {
            QCOMPARE(field(entry, "sha256"), sha256(pngPicture()));
            QCOMPARE(field(entry, "disposition"),
                     html ? QStringLiteral("inline") : QStringLiteral("attachment"));
            // Compares two booleans: a picture has its Content-ID exactly when the mail has HTML,
            // and must not have it when sent as an attachment.
            QCOMPARE(field(entry, "content_id").startsWith(u"pic"), html);
        }
    }

    // GMime reads the same parts back.
    const Result<EmlDocument> read = parseEml(message->bytes);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(read->mail.html, mail.html);
    QCOMPARE(read->mail.text, mail.text);
    QCOMPARE(read->mail.pictures.size(), html ? pictures : 0);
    // The row with one picture and no HTML gives 0 + 1 = 1 attachment and no pictures; the row
    // with everything gives 2 + 0 = 2.
    QCOMPARE(read->mail.attachments.size(), attachments + (html ? 0 : pictures));
    for (const MimeFile& file : read->mail.attachments)
        QCOMPARE(file.data, file.mimeType == u"image/png" ? pngPicture() : pdf);
}

void TestMimeMessage::textPartsAndHeaders()
{
    RichMail mail = richMail();
    mail.toAddress = QStringLiteral("buyer@example.test");
    // The name contains 𠀀, which GBK cannot represent, so it only comes back intact if the header
    // uses a wider charset.
    mail.toName = QStringLiteral("深圳市𠀀科技有限公司");
    mail.text.clear(); // made from the HTML
    // Uses no path: the bytes are given in memory together with a name, the other way of filling a
    // MimeFile.
    mail.pictures << MimeFile{
        {}, pngPicture(), QStringLiteral("logo.png"), {}, QStringLiteral("logo@tarvolin.test")};
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions());
    QVERIFY(message);
    const QJsonObject described = describeMessage(message->bytes);
    QCOMPARE(field(described, "subject"), mail.subject);
    QCOMPARE(field(described, "from_name"), mail.company);
    QCOMPARE(field(described, "from_addr"), mail.sender);
    QCOMPARE(field(described, "to_name"), mail.toName);
    QCOMPARE(field(described, "to_addr"), mail.toAddress);
    QVERIFY(described.value(QStringLiteral("has_date")).toBool());
    QCOMPARE(field(described, "message_id"), QStringLiteral("<fixed.1@example.test>"));
    QCOMPARE(field(described, "mime_version"), QStringLiteral("1.0"));
    for (const QJsonValue& defects : described.value(QStringLiteral("header_defects")).toObject())
        QCOMPARE(defects.toArray(), QJsonArray());

    // With HTML and one picture the parts are 0 alternative, 1 text, 2 related, 3 HTML and 4
    // picture.
    const QJsonObject text = part(described, 1);
    QCOMPARE(field(text, "content_type"), QStringLiteral("text/plain"));
    QCOMPARE(field(text, "charset"), QStringLiteral("gbk"));
    // The text derived from the HTML separates paragraphs by an empty line, leaves out the picture
    // along with the space after it, and has no line end after the last paragraph.
    QCOMPARE(field(text, "text"), QStringLiteral("尊敬的客户：\r\n\r\n新品目录见附件。"));
    const QJsonObject html = part(described, 3);
    // Text inside a mail uses CRLF line ends, so the LF of kHtml comes back as CRLF, including the
    // one at its end.
    QCOMPARE(field(html, "text"),
             QString(kHtml).replace(QStringLiteral("\n"), QStringLiteral("\r\n")));
    // The HTML's cid: reference names the picture part.
    QCOMPARE(field(part(described, 4), "content_id"), QStringLiteral("logo@tarvolin.test"));
    QVERIFY(field(html, "text")
                .contains(QStringLiteral("cid:") + field(part(described, 4), "content_id")));
}

// The charset and transfer encoding of the text parts as the plain builder
// chooses them.
void TestMimeMessage::transferEncodings_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QString>("transfer");
    // True only in the rows that use 8bit: a server without 8BITMIME must not be given such a
    // message.
    QTest::addColumn<bool>("needsEightBitMime");
    const QString chinese = QStringLiteral("<p>您好</p>");
    QTest::newRow("ascii") << QStringLiteral("<p>Hello</p>") << false << "gbk"
                           << "7bit" << false;
    QTest::newRow("chinese, no 8BITMIME") << chinese << false << "gbk"
                                          << "base64" << false;
    QTest::newRow("chinese, 8BITMIME") << chinese << true << "gbk"
                                       << "8bit" << true;
    // Neither character exists in GBK, so the charset widens to gb18030, which covers all of
    // Unicode.
    QTest::newRow("outside GBK") << QStringLiteral("<p>𠀀😀</p>") << true << "gb18030"
                                 << "8bit" << true;
    // The line is 3 + 1200 + 4 = 1207 characters long. Sent as it is, it would break the limit of
    // 998 although it is plain ASCII, so base64 is expected even where 8BITMIME is offered, and
    // 8BITMIME is then not needed.
    QTest::newRow("a line over 998 bytes")
        << QStringLiteral("<p>") + QString(1200, u'x') + QStringLiteral("</p>") << true << "gbk"
        << "base64" << false;
}

void TestMimeMessage::transferEncodings()
{
    QFETCH(QString, html);
    QFETCH(bool, eightBitMime);
    QFETCH(QString, charset);
    QFETCH(QString, transfer);
    QFETCH(bool, needsEightBitMime);
    RichMail mail = richMail();
    mail.html = html;
    // Plain ASCII, so that needsEightBitMime is decided by the HTML part alone.
    mail.text = QStringLiteral("Hello");
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions(eightBitMime));
    QVERIFY(message);
    QCOMPARE(message->needsEightBitMime, needsEightBitMime);
    const QJsonObject described = describeMessage(message->bytes);
    // Without pictures there is no related level, so the HTML is part 2: 0 alternative, 1 text, 2
    // HTML.
    const QJsonObject htmlPart = part(described, 2);
    QCOMPARE(field(htmlPart, "charset"), charset);
    QCOMPARE(field(htmlPart, "transfer"), transfer);
    QCOMPARE(field(htmlPart, "text"), html);
    QVERIFY(described.value(QStringLiteral("longest_line")).toInt() <= 998);
}

// Names go as RFC 2231 (UTF-8) and as RFC 2047 in quotes; both decode to
// the original, also beyond GBK and over several header lines.
void TestMimeMessage::attachmentNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::newRow("ascii") << QStringLiteral("catalog 2027.pdf") << "application/pdf";
    QTest::newRow("chinese") << QStringLiteral("报价单（华南区）.xlsx")
                             << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    QTest::newRow("outside GBK") << QStringLiteral("𠀀😀合同.docx")
                                 << "application/vnd.openxmlformats-officedocument"
                                    ".wordprocessingml.document";
    QTest::newRow("long") << QStringLiteral("深圳市华光贸易有限公司二零二七年度全部产品价格目录及"
                                            "订货须知与售后服务条款说明.pdf")
                          << "application/pdf";
    QTest::newRow("long, mostly ascii")
        << QStringLiteral("Quotation_for_customer_number_20270001_and_the_price_list_of_2027_"
                          "年.pdf")
        << "application/pdf";
    // Entirely ASCII, yet quotes and semicolons have a meaning in a header parameter. Unless they
    // are quoted and escaped, a reader would end the name early or see a parameter c.
    QTest::newRow("quotes and semicolon") << QStringLiteral("a \"b\"; c=d.txt") << "text/plain";
}

// The name is taken from the path of a file that is really written, so the file system has to
// allow every name in the table, quotes included.
void TestMimeMessage::attachmentNames()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    const QByteArray content = binaryContent(3000);
    const QString path = m_dir.filePath(name);
    QVERIFY(writeFile(path, content));
    RichMail mail = richMail();
    mail.attachments << MimeFile{path, {}, {}, {}, {}};
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions());
    QVERIFY(message);
    const QJsonObject described = describeMessage(message->bytes);
    const QJsonObject attachment = messageParts(described).last().toObject();
    QCOMPARE(field(attachment, "filename"), name);
    QCOMPARE(field(attachment, "name"), name);
    QCOMPARE(field(attachment, "content_type"), type);
    QCOMPARE(attachment.value(QStringLiteral("defects")).toArray(), QJsonArray());
    QCOMPARE(field(attachment, "sha256"), sha256(content));
    // Both forms stand in the file part's header when the name needs them.
    const QByteArray headers = message->bytes.mid(message->bytes.lastIndexOf("Content-Type:"));
    // A character such as 𠀀 is two QChars in UTF-16, both above 0x80, so it counts as not plain
    // without special treatment.
    const bool plain = std::all_of(name.begin(), name.end(), [](QChar c) { return c < u'\x80'; });
    // The comparison works both ways: a non-ASCII name has to use both encoded forms, and a plain
    // one must use neither.
    QCOMPARE(headers.contains("filename*"), !plain);
    QCOMPARE(headers.contains("filename=\"=?"), !plain);
    // Header lines stay short enough for every reader.
    for (const QByteArray& line : message->bytes.split('\n')) {
        // Keeps header lines and their folded continuations, which begin with a space. Body lines
        // starting with either are let through too, but the next condition passes over those
        // without an encoded name.
        if (!line.startsWith("Content-") && !line.startsWith(' '))
            continue;
        // Splitting at LF leaves the CR on the line, so 78 here means 77 visible characters, one
        // fewer than the 78 that RFC 5322 recommends.
        if (line.contains("=?") || line.contains("*="))
            QVERIFY2(line.size() <= 78, line.constData());
    }

    const Result<EmlDocument> read = parseEml(message->bytes);
    QVERIFY(read);
    QCOMPARE(read->mail.attachments.size(), 1);
    QCOMPARE(read->mail.attachments[0].fileName, name);
    QCOMPARE(read->mail.attachments[0].mimeType, type);
    QCOMPARE(read->mail.attachments[0].data, content);
}

// The expected text names the kind of file and its full path, so the reader of the error can tell
// which of several files is meant.
void TestMimeMessage::filesThatCannotBeRead_data()
{
    QTest::addColumn<bool>("picture");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    const QString missing = m_dir.filePath(QStringLiteral("没有这个文件.png"));
    QTest::newRow("missing picture")
        << true << missing << QStringLiteral("图片“%1”无法读取：文件不存在").arg(missing);
    QTest::newRow("missing attachment")
        << false << missing << QStringLiteral("附件“%1”无法读取：文件不存在").arg(missing);
    // The folder exists, so this row shows that being there is not enough: the path has to lead to
    // a file.
    QTest::newRow("a folder") << false << m_dir.path()
                              << QStringLiteral("附件“%1”无法读取：不是文件").arg(m_dir.path());
}

// One unreadable file has to fail the whole build with an error, so that no mail goes out silently
// lacking it.
void TestMimeMessage::filesThatCannotBeRead()
{
    QFETCH(bool, picture);
    QFETCH(QString, path);
    QFETCH(QString, error);
    RichMail mail = richMail();
    (picture ? mail.pictures : mail.attachments) << MimeFile{path, {}, {}, {}, {}};
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions());
    QVERIFY(!message);
    QCOMPARE(message.error().text, error);
}

void TestMimeMessage::sizeLimit()
{
    RichMail mail = richMail();
    // Base64 turns 3 bytes into 4, so 300000 bytes become exactly 400000 characters. The line
    // breaks and headers on top of that take the message over the 400000 used below.
    mail.attachments << MimeFile{{}, binaryContent(300000), QStringLiteral("big.bin"), {}, {}};
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions());
    QVERIFY(message);
    QCOMPARE(message->size(), message->bytes.size());
    // Base64 makes the file about a third larger.
    QVERIFY(message->size() > 400000);
    QVERIFY(message->exceeds(400000));
    QVERIFY(!message->exceeds(kDefaultMaxMessageBytes));
    // 0 stands for no limit given. The default then applies, or the second argument when there is
    // one; a limit other than 0 wins even when it is larger than that argument, as 35882577 is
    // over 5000.
    QCOMPARE(messageSizeLimit(0), kDefaultMaxMessageBytes);
    QCOMPARE(messageSizeLimit(0, 5000), 5000);
    QCOMPARE(messageSizeLimit(35882577, 5000), 35882577);
    // The sizes are in units of 1048576 bytes with one decimal: 400000 / 1048576 is about 0.38,
    // shown as 0.4.
    QCOMPARE(sizeWarning(message->size(), 400000),
             QStringLiteral("邮件大小为 %1 MB，超过了服务商的限制 0.4 MB，服务器可能会拒收。")
                 .arg(QString::number(double(message->size()) / 1048576.0, 'f', 1)));
}

// The message through a real server: the DATA phase's dot-stuffing and the
// final "." line, and what the server stores is the message as built.
void TestMimeMessage::sentThroughAiosmtpd()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    Aiosmtpd server;
    QVERIFY(server.start());
    RichMail mail = richMail();
    mail.toAddress = QStringLiteral("buyer@example.test");
    mail.toName = QStringLiteral("客户");
    // A text line that starts with a period must come through whole.
    mail.text = QStringLiteral(".hidden line\n..two\n.\nend");
    mail.attachments << MimeFile{{}, binaryContent(50000), QStringLiteral("目录.pdf"), {}, {}};
    // Built for a server with 8BITMIME, which is why the MAIL command below has to announce
    // BODY=8BITMIME.
    const Result<MimeMessage> message = buildMimeMessage(mail, fixedOptions(true));
    QVERIFY(message);
    // This form already has the dots doubled and the closing line added, so it is written to the
    // socket unchanged. Adding either again would alter the mail or end it early.
    const SmtpMessage data = message->smtpMessage();
    QVERIFY(data.data.endsWith("\r\n.\r\n"));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(5000));
    // Reads one whole reply and returns its three-digit code. After five seconds of silence it
    // returns an empty array, which fails the comparison that follows.
    const auto reply = [&socket]() -> QByteArray {
        for (;;) {
            while (!socket.canReadLine()) {
                if (!socket.waitForReadyRead(5000))
                    return {};
            }
            const QByteArray line = socket.readLine();
            // A hyphen after the code announces another line: "250-SIZE" is followed by more, "250
            // HELP" is the last. Stopping at the first line of the EHLO reply would leave the rest
            // to be taken for the answers to later commands.
            if (line.size() < 4 || line[3] != '-')
                return line.left(3);
        }
    };
    QCOMPARE(reply(), QByteArray("220"));
    // The commands go one at a time, each after the reply to the one before, in the order SMTP
    // prescribes.
    for (const QByteArray& command :
         {QByteArray("EHLO [127.0.0.1]\r\n"),
          QByteArray("MAIL FROM:<sales@example.test> BODY=8BITMIME\r\n"),
          QByteArray("RCPT TO:<buyer@example.test>\r\n"), QByteArray("DATA\r\n")}) {
        socket.write(command);
        // 354 is the server's invitation to send the message; the other commands are answered with
        // 250.
        QVERIFY(reply().startsWith(command.startsWith("DATA") ? "354" : "250"));
    }
    socket.write(data.data);
    QCOMPARE(reply(), QByteArray("250"));
    socket.write("QUIT\r\n");
    reply();

    const QList<QJsonObject> stored = server.messages();
    QCOMPARE(stored.size(), 1);
    // The server's record holds the message as base64 inside JSON, so its bytes, including line
    // ends, can be compared exactly.
    const QByteArray raw =
        QByteArray::fromBase64(stored[0].value(QStringLiteral("raw")).toString().toLatin1());
    QCOMPARE(raw, message->bytes);
    QCOMPARE(raw.size(), message->size());
    const QJsonObject described = describeMessage(raw);
    // With an attachment but no picture, the parts are 0 mixed, 1 alternative, 2 text. The line
    // with a lone period is the hardest case: undoubled, it would have ended the message there.
    QCOMPARE(field(part(described, 2), "text"),
             QStringLiteral(".hidden line\r\n..two\r\n.\r\nend"));
    QCOMPARE(field(described, "to_addr"), mail.toAddress);
    QCOMPARE(field(messageParts(described).last().toObject(), "filename"),
             QStringLiteral("目录.pdf"));
}

// No test here needs a window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestMimeMessage)
#include "test_mime_message.moc"
