#include "mail/eml_document.h"
#include "tests/mail/mime_reference.h"
#include "tests/support/result_text.h"

#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

RichMail fullMail(const QString& folder)
{
    const QString logo = QDir(folder).filePath(QStringLiteral("标志.png"));
    const QString catalogue = QDir(folder).filePath(QStringLiteral("产品目录（2027）.pdf"));
    const QString sheet = QDir(folder).filePath(QStringLiteral("𠀀报价😀.xlsx"));
    writeFile(logo, pngPicture());
    writeFile(catalogue, binaryContent(120000));
    writeFile(sheet, binaryContent(777));
    RichMail mail;
    mail.sender = QStringLiteral("sales@example.test");
    mail.company = QStringLiteral("华光贸易有限公司");
    mail.toAddress = QStringLiteral("buyer@example.test");
    mail.toName = QStringLiteral("深圳市客户有限公司");
    mail.subject = QStringLiteral("2027 年新品目录与报价（请查收）");
    mail.html = QStringLiteral("<html><body><p>尊敬的客户：</p><p><img src=\"cid:logo.1@tarvolin."
                               "localhost\"></p><p>目录与报价见附件。</p></body></html>\n");
    mail.text = QStringLiteral("尊敬的客户：\n\n目录与报价见附件。\n");
    mail.pictures << MimeFile{logo, {}, {}, {}, QStringLiteral("logo.1@tarvolin.localhost")};
    mail.attachments << MimeFile{catalogue, {}, {}, {}, {}} << MimeFile{sheet, {}, {}, {}, {}};
    return mail;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestEmlDocument : public QObject {
    Q_OBJECT

private slots:
    void roundTrip();
    void readByOtherPrograms();
    void openFromElsewhere();
    void emptyPartsAndForeignValues();
    void textWithoutCharset();
    void notAMail_data();
    void notAMail();
    void fileErrors();

private:
    QTemporaryDir m_dir;
};

// What is saved comes back: texts, the pictures with their ids, the
// attachments with their names and bytes.
void TestEmlDocument::roundTrip()
{
    const RichMail mail = fullMail(m_dir.path());
    MessageOptions options;
    options.date = QDateTime(QDate(2026, 12, 24), QTime(9, 30, 15), QTimeZone(8 * 3600));
    options.messageId = QStringLiteral("saved.7@example.test");
    const QString path = m_dir.filePath(QStringLiteral("新品目录.eml"));
    const Result<> saved = writeEmlFile(path, mail, options);
    QVERIFY2(saved, qPrintable(errorText(saved)));

    const Result<EmlDocument> read = readEmlFile(path);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(read->date, options.date);
    QCOMPARE(read->messageId, options.messageId);
    const RichMail& back = read->mail;
    QCOMPARE(back.sender, mail.sender);
    QCOMPARE(back.company, mail.company);
    QCOMPARE(back.toAddress, mail.toAddress);
    QCOMPARE(back.toName, mail.toName);
    QCOMPARE(back.subject, mail.subject);
    QCOMPARE(back.html, mail.html);
    QCOMPARE(back.text, mail.text);
    QCOMPARE(back.pictures.size(), 1);
    QCOMPARE(back.pictures[0].contentId, mail.pictures[0].contentId);
    QCOMPARE(back.pictures[0].fileName, QStringLiteral("标志.png"));
    QCOMPARE(back.pictures[0].mimeType, QStringLiteral("image/png"));
    QCOMPARE(back.pictures[0].data, pngPicture());
    QCOMPARE(back.attachments.size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        QCOMPARE(back.attachments[i].fileName, QFileInfo(mail.attachments[i].path).fileName());
        QCOMPARE(back.attachments[i].data, fileBytes(mail.attachments[i].path));
    }

    // Saved again from what was read, the file is the same byte for byte
    // but for the boundaries.
    const QString again = m_dir.filePath(QStringLiteral("again.eml"));
    QVERIFY(writeEmlFile(again, back, options));
    const Result<EmlDocument> readAgain = readEmlFile(again);
    QVERIFY(readAgain);
    QCOMPARE(readAgain->mail, back);
    QCOMPARE(fileBytes(again).size(), fileBytes(path).size());
}

// The saved file as Python's email package reads it: 7-bit, every part in
// place, the names decoded.
void TestEmlDocument::readByOtherPrograms()
{
    const RichMail mail = fullMail(m_dir.path());
    const QString path = m_dir.filePath(QStringLiteral("other.eml"));
    QVERIFY(writeEmlFile(path, mail));
    const QByteArray bytes = fileBytes(path);
    QVERIFY(std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; }));
    const QJsonObject described = describeMessageFile(path);
    QCOMPARE(described.value(QStringLiteral("subject")).toString(), mail.subject);
    QCOMPARE(contentTypes(described),
             QString::fromLatin1("multipart/mixed multipart/alternative text/plain "
                                 "multipart/related text/html image/png application/pdf "
                                 "application/vnd.openxmlformats-officedocument.spreadsheetml."
                                 "sheet")
                 .split(u' '));
    const QJsonArray parts = messageParts(described);
    QCOMPARE(parts[6].toObject().value(QStringLiteral("filename")).toString(),
             QStringLiteral("产品目录（2027）.pdf"));
    QCOMPARE(parts[7].toObject().value(QStringLiteral("filename")).toString(),
             QStringLiteral("𠀀报价😀.xlsx"));
    QCOMPARE(parts[7].toObject().value(QStringLiteral("size")).toInt(), 777);
    QCOMPARE(described.value(QStringLiteral("defects")).toArray(), QJsonArray());
}

// A message written by another program (Python's email package) opens.
void TestEmlDocument::openFromElsewhere()
{
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("logo.png")), pngPicture()));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("目录.pdf")), binaryContent(5000)));
    const QString path = folder.filePath(QStringLiteral("elsewhere.eml"));
    QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/python3"),
                               {mimeReference(), QStringLiteral("make"), path, folder.path()}),
             0);
    const Result<EmlDocument> read = readEmlFile(path);
    QVERIFY2(read, qPrintable(errorText(read)));
    const RichMail& mail = read->mail;
    QCOMPARE(mail.subject, QStringLiteral("产品目录 2027"));
    QCOMPARE(mail.company, QStringLiteral("华光贸易"));
    QCOMPARE(mail.sender, QStringLiteral("sales@example.test"));
    QCOMPARE(mail.toAddress, QStringLiteral("buyer@example.test"));
    QCOMPARE(mail.text, QStringLiteral("您好，\n请看附件中的目录。\n"));
    QVERIFY(mail.html.contains(QStringLiteral("cid:logo@example.test")));
    QCOMPARE(mail.pictures.size(), 1);
    QCOMPARE(mail.pictures[0].contentId, QStringLiteral("logo@example.test"));
    QCOMPARE(mail.pictures[0].data, pngPicture());
    QCOMPARE(mail.attachments.size(), 1);
    QCOMPARE(mail.attachments[0].fileName, QStringLiteral("产品目录（2027）.pdf"));
    QCOMPARE(mail.attachments[0].data, binaryContent(5000));
    QCOMPARE(read->messageId, QStringLiteral("elsewhere.1@example.test"));
}

// An empty file is a part like any other; a type or an id read from
// another program's file cannot add header lines or parameters.
void TestEmlDocument::emptyPartsAndForeignValues()
{
    RichMail mail;
    mail.sender = QStringLiteral("a@example.test");
    mail.subject = QStringLiteral("空");
    mail.html = QStringLiteral("<p><img src=\"cid:pic@x\"></p>");
    mail.pictures << MimeFile{
        {}, pngPicture(), QStringLiteral("p.png"), {}, QStringLiteral("<pic@x>\r\nX-Injected: 1")};
    mail.attachments << MimeFile{{}, {}, QStringLiteral("空.txt"), {}, {}}
                     << MimeFile{{},
                                 "abc",
                                 QStringLiteral("a.bin"),
                                 QStringLiteral("text/plain; name=\"x\"\r\nX-Injected: 2"),
                                 {}};
    const QString path = m_dir.filePath(QStringLiteral("empty-parts.eml"));
    const Result<> saved = writeEmlFile(path, mail);
    QVERIFY2(saved, qPrintable(errorText(saved)));
    QVERIFY(!fileBytes(path).contains("\nX-Injected"));
    QVERIFY(!fileBytes(path).contains("name=\"x\""));
    const QJsonObject described = describeMessageFile(path);
    const QJsonArray parts = messageParts(described);
    QCOMPARE(parts.last().toObject().value(QStringLiteral("content_type")).toString(),
             mime::mimeTypeFor(QStringLiteral("a.bin"), "abc"));
    QCOMPARE(parts.last().toObject().value(QStringLiteral("filename")).toString(),
             QStringLiteral("a.bin"));

    const Result<EmlDocument> read = readEmlFile(path);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(read->mail.text, QString()); // the HTML holds no text
    QCOMPARE(read->mail.pictures.size(), 1);
    QVERIFY(read->mail.pictures[0].contentId.startsWith(QStringLiteral("pic@x")));
    QCOMPARE(read->mail.attachments.size(), 2);
    QCOMPARE(read->mail.attachments[0].fileName, QStringLiteral("空.txt"));
    QCOMPARE(read->mail.attachments[0].data, QByteArray());
    QCOMPARE(read->mail.attachments[1].data, QByteArray("abc"));
}

// Text parts without a charset, in GBK as some Chinese mail programs write
// them: read as the import reads a text file.
void TestEmlDocument::textWithoutCharset()
{
    QByteArray bytes = "From: <a@example.test>\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                       "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    bytes += QStringEncoder("GB18030").encode(QStringLiteral("您好，客户"));
    bytes += "\r\n--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    bytes +=
        QStringEncoder("GB18030").encode(QStringLiteral("<meta charset=\"gbk\"><p>您好，客户</p>"));
    bytes += "\r\n--b--\r\n";
    const Result<EmlDocument> read = parseEml(bytes);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(read->mail.text, QStringLiteral("您好，客户"));
    QCOMPARE(read->mail.html, QStringLiteral("<meta charset=\"gbk\"><p>您好，客户</p>"));
}

void TestEmlDocument::notAMail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    const QString notMail = QStringLiteral("文件不是邮件（没有邮件头）");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("文件是空的，不是邮件");
    QTest::newRow("only blank lines")
        << QByteArray("\r\n\r\n  \n") << QStringLiteral("文件是空的，不是邮件");
    QTest::newRow("a picture") << pngPicture() << notMail;
    QTest::newRow("plain text") << QByteArray("尊敬的客户：\n您好！\n") << notMail;
    QTest::newRow("a mail document")
        << QByteArray("\x9e\x8c\x8f//subject\r\n\r\nContent//x\r\n") << notMail;
    QTest::newRow("json") << QByteArray("{\"subject\": \"x\"}\n") << notMail;

    // A saved mail cut off in its attachment.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cut.eml"));
    writeEmlFile(path, fullMail(dir.path()));
    const QByteArray whole = fileBytes(path);
    QTest::newRow("cut off") << whole.first(whole.size() * 2 / 3)
                             << QStringLiteral("邮件已损坏：邮件不完整（在中途截断）");
    QTest::newRow("multipart without boundary")
        << QByteArray("From: <a@example.test>\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
                      "\r\nhi\r\n--b--\r\n")
        << QStringLiteral("邮件已损坏：邮件的 MIME 结构已损坏（多部分内容缺少分隔符）");
}

void TestEmlDocument::notAMail()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const QString path = m_dir.filePath(QStringLiteral("bad.eml"));
    QVERIFY(writeFile(path, bytes));
    const Result<EmlDocument> read = readEmlFile(path);
    QVERIFY(!read);
    QCOMPARE(read.error().text, QStringLiteral("无法打开邮件文件“%1”：%2").arg(path, error));
}

void TestEmlDocument::fileErrors()
{
    const QString missing = m_dir.filePath(QStringLiteral("没有.eml"));
    Result<EmlDocument> read = readEmlFile(missing);
    QVERIFY(!read);
    QCOMPARE(read.error().text, QStringLiteral("无法打开邮件文件“%1”：文件不存在").arg(missing));
    read = readEmlFile(m_dir.path());
    QVERIFY(!read);
    QCOMPARE(read.error().text, QStringLiteral("无法打开邮件文件“%1”：不是文件").arg(m_dir.path()));

    // Saving where the folder is a file fails and says where.
    const QString blocker = m_dir.filePath(QStringLiteral("a-file"));
    QVERIFY(writeFile(blocker, "x"));
    const Result<> saved =
        writeEmlFile(blocker + QStringLiteral("/mail.eml"), fullMail(m_dir.path()));
    QVERIFY(!saved);
    QVERIFY(saved.error().text.startsWith(
        QStringLiteral("无法保存邮件文件“%1/mail.eml”：").arg(blocker)));
    // A missing attachment keeps the file from being written at all.
    RichMail mail = fullMail(m_dir.path());
    mail.attachments << MimeFile{m_dir.filePath(QStringLiteral("gone.pdf")), {}, {}, {}, {}};
    const QString target = m_dir.filePath(QStringLiteral("unsaved.eml"));
    const Result<> refused = writeEmlFile(target, mail);
    QVERIFY(!refused);
    QVERIFY(refused.error().text.contains(QStringLiteral("gone.pdf")));
    QVERIFY(!QFile::exists(target));
}

QTEST_GUILESS_MAIN(TestEmlDocument)
#include "test_eml_document.moc"
