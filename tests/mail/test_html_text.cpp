#include "mail/html_text.h"
#include "tests/mail/mime_reference.h"
#include "tests/support/result_text.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

using namespace tarvolin;
using namespace tarvolin::test;

class TestHtmlText : public QObject {
    Q_OBJECT

private slots:
    void toText_data();
    void toText();
    void fromQtRichText();
    void scriptsRemoved_data();
    void scriptsRemoved();
    void remotePicturesLeftWithWarning();
    void localPicturesInline();
    void fileThatIsNoPicture();
    void missingPicture();
    void charsetDeclarationRemoved();
    void fileEncodings_data();
    void fileEncodings();
    void openedFromElsewhere();
    void unreadableFile();

private:
    QTemporaryDir m_dir;
};

void TestHtmlText::toText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::newRow("paragraphs") << "<p>第一段</p><p>第二段</p>"
                                << "第一段\n\n第二段";
    QTest::newRow("line breaks") << "<div>一<br>二<br><br>三</div>"
                                 << "一\n二\n\n三";
    QTest::newRow("white space collapsed") << "<p>  Hello,\n   world  </p>\n\n  <p>again</p>"
                                           << "Hello, world\n\nagain";
    QTest::newRow("list") << "<p>产品：</p><ul><li>茶叶</li><li>瓷器</li></ul><p>谢谢</p>"
                          << "产品：\n\n- 茶叶\n- 瓷器\n\n谢谢";
    QTest::newRow("numbered and nested") << "<ol><li>一<ul><li>甲</li></ul></li><li>二</li></ol>"
                                         << "1. 一\n  - 甲\n2. 二";
    QTest::newRow("link") << "<p>见<a href=\"https://example.test/目录\">目录</a>。</p>"
                          << "见目录 (https://example.test/目录)。";
    QTest::newRow("link that shows its url")
        << "<a href=\"https://example.test/\">https://example.test/</a>"
        << "https://example.test/";
    QTest::newRow("mail link") << "<a href=\"mailto:sales@example.test\">sales@example.test</a>"
                               << "sales@example.test";
    QTest::newRow("link to a place in the page") << "<a href=\"#top\">回到顶部</a>"
                                                 << "回到顶部";
    QTest::newRow("picture alt text") << "<p><img src=\"cid:x\" alt=\"公司标志\"> 您好</p>"
                                      << "公司标志 您好";
    QTest::newRow("head, script and style left out")
        << "<html><head><title>标题</title><style>p{color:red}</style></head>"
           "<body><script>alert(1)</script><p>正文</p></body></html>"
        << "正文";
    QTest::newRow("entities") << "<p>A &amp; B &lt;C&gt;&nbsp;&#x4E2D;</p>"
                              << "A & B <C> 中";
    QTest::newRow("preformatted") << "<pre>  a\n    b</pre>"
                                  << "  a\n    b";
    QTest::newRow("table") << "<table><tr><td>名称</td><td>价格</td></tr>"
                              "<tr><td>茶</td><td>10</td></tr></table>"
                           << "名称 价格\n茶 10";
    // As Qt's rich-text editor writes lines and an empty line.
    QTest::newRow("lines without margins")
        << "<body><p style=\" margin-top:0px; margin-bottom:0px; -qt-block-indent:0;\">一</p>"
           "<p style=\"margin-top:0px; margin-bottom:0px;\">二</p>"
           "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px;\"><br /></p>"
           "<p style=\"margin-top:0px; margin-bottom:0px;\">三</p></body>"
        << "一\n二\n\n三";
    QTest::newRow("margins of 0 on one side only")
        << "<p style=\"margin-top:0px; margin-bottom:12px\">一</p><p>二</p>"
        << "一\n\n二";
    QTest::newRow("empty") << ""
                           << "";
}

void TestHtmlText::toText()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(htmlToText(html), text);
}

// What Qt's rich-text editor writes (QTextDocument::toHtml) reads as its
// lines, lists and links.
void TestHtmlText::fromQtRichText()
{
    QTextDocument document;
    QTextCursor cursor(&document);
    cursor.insertText(QStringLiteral("尊敬的客户："));
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("您好！"));
    cursor.insertBlock();
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("我们的产品："));
    cursor.insertList(QTextListFormat::ListDisc);
    cursor.insertText(QStringLiteral("茶叶"));
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("瓷器"));
    cursor.insertBlock(QTextBlockFormat());
    cursor.insertHtml(QStringLiteral("详见<a href=\"https://example.test/\">网站</a>"));
    QCOMPARE(htmlToText(document.toHtml()),
             QStringLiteral("尊敬的客户：\n您好！\n\n我们的产品：\n\n- 茶叶\n- 瓷器\n\n详见网站 "
                            "(https://example.test/)"));
}

void TestHtmlText::scriptsRemoved_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("gone");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("removed");
    QTest::newRow("script element") << "<p>您好</p><script>alert('x')</script>"
                                    << "alert"
                                    << "您好" << 1;
    QTest::newRow("event attributes") << "<p onclick=\"steal()\" ONMOUSEOVER='x()'>您好</p>"
                                      << "steal"
                                      << "您好" << 2;
    QTest::newRow("javascript link") << "<a href=\"javascript:steal()\">点击</a>"
                                     << "javascript"
                                     << "点击" << 1;
    QTest::newRow("scheme with white space") << "<a href=\" java\tscript:steal()\">点击</a>"
                                             << "steal"
                                             << "点击" << 1;
    QTest::newRow("vbscript picture") << "<img src=\"vbscript:msgbox(1)\" alt=\"图\">"
                                      << "vbscript"
                                      << "alt=\"图\"" << 1;
    QTest::newRow("ordinary link kept") << "<a href=\"https://example.test/js\">链接</a>"
                                        << "script"
                                        << "https://example.test/js" << 0;
}

void TestHtmlText::scriptsRemoved()
{
    QFETCH(QString, html);
    QFETCH(QString, gone);
    QFETCH(QString, kept);
    QFETCH(int, removed);
    const Result<PreparedHtml> prepared = prepareHtml(html, m_dir.path());
    QVERIFY2(prepared, qPrintable(errorText(prepared)));
    QVERIFY2(!prepared->html.contains(gone, Qt::CaseInsensitive), qPrintable(prepared->html));
    QVERIFY2(prepared->html.contains(kept), qPrintable(prepared->html));
    QCOMPARE(prepared->removedScripts, removed);
    QCOMPARE(prepared->warnings.size(), removed > 0 ? 1 : 0);
    if (removed > 0)
        QVERIFY(prepared->warnings[0].contains(QString::number(removed)));
}

void TestHtmlText::remotePicturesLeftWithWarning()
{
    const QString url = QStringLiteral("https://cdn.example.test/banner.png");
    const Result<PreparedHtml> prepared = prepareHtml(
        QStringLiteral("<p><img src=\"%1\"><img src=\"%1\"><img src=\"http://x.test/a.gif\">"
                       "<img src=\"//cdn.example.test/b.png\"></p>")
            .arg(url),
        m_dir.path());
    QVERIFY(prepared);
    QVERIFY(prepared->html.contains(url));
    QVERIFY(prepared->pictures.isEmpty());
    QCOMPARE(prepared->remotePictures, (QStringList{url, QStringLiteral("http://x.test/a.gif"),
                                                    QStringLiteral("//cdn.example.test/b.png")}));
    QCOMPARE(prepared->warnings.size(), 3);
    QCOMPARE(
        prepared->warnings[0],
        QStringLiteral("远程图片“%1”没有随邮件发送：许多邮件程序默认不显示远程图片。").arg(url));
}

// Local pictures, named in the ways HTML files and editors name them,
// become inline parts that the built message resolves by cid.
void TestHtmlText::localPicturesInline()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("图片"));
    const QString logo = m_dir.filePath(QStringLiteral("图片/公司 标志.png"));
    const QString photo = m_dir.filePath(QStringLiteral("photo.png"));
    QVERIFY(writeFile(logo, pngPicture()));
    QVERIFY(writeFile(photo, pngPicture() + "2"));
    const QString html = QStringLiteral("<p><img src=\"图片/公司%20标志.png\">"
                                        "<img src=\"%1\"><img src=\"%2\">"
                                        "<img src=\"cid:kept@x\"></p>")
                             .arg(QUrl::fromLocalFile(photo).toString(), logo);
    const Result<PreparedHtml> prepared = prepareHtml(html, m_dir.path());
    QVERIFY2(prepared, qPrintable(errorText(prepared)));
    QCOMPARE(prepared->pictures.size(), 2); // the logo is named twice
    QCOMPARE(prepared->pictures[0].path, logo);
    QCOMPARE(prepared->pictures[0].fileName, QStringLiteral("公司 标志.png"));
    QCOMPARE(prepared->pictures[1].path, photo);
    QVERIFY(prepared->warnings.isEmpty());
    for (const MimeFile& picture : prepared->pictures)
        QCOMPARE(prepared->html.count(QStringLiteral("cid:") + picture.contentId),
                 picture.path == logo ? 2 : 1);
    QVERIFY(prepared->html.contains(QStringLiteral("cid:kept@x")));
    QVERIFY(!prepared->html.contains(m_dir.path()));

    RichMail mail;
    mail.sender = QStringLiteral("a@example.test");
    mail.subject = QStringLiteral("图");
    mail.html = prepared->html;
    mail.pictures = prepared->pictures;
    const Result<MimeMessage> message = buildMimeMessage(mail, {});
    QVERIFY(message);
    const QJsonObject described = describeMessage(message->bytes);
    QStringList ids;
    QString sentHtml;
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject part = value.toObject();
        if (part.value(QStringLiteral("content_type")).toString() == u"image/png")
            ids << part.value(QStringLiteral("content_id")).toString();
        if (part.value(QStringLiteral("content_type")).toString() == u"text/html")
            sentHtml = part.value(QStringLiteral("text")).toString();
    }
    QCOMPARE(ids.size(), 2);
    for (const QString& id : ids)
        QVERIFY(sentHtml.contains(QStringLiteral("cid:") + id));
}

// A picture source that names a file that is no picture is refused: it
// would go to every recipient.
void TestHtmlText::fileThatIsNoPicture()
{
    const QString secret = m_dir.filePath(QStringLiteral("id_rsa"));
    QVERIFY(writeFile(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n"));
    const QString disguised = m_dir.filePath(QStringLiteral("notes.png"));
    QVERIFY(writeFile(disguised, "just some text\n"));
    for (const QString& path : {secret, disguised}) {
        const Result<PreparedHtml> prepared =
            prepareHtml(QStringLiteral("<img src=\"%1\">").arg(path), m_dir.path());
        QVERIFY(!prepared);
        QVERIFY2(prepared.error().text.startsWith(QStringLiteral("“%1”不是图片文件").arg(path)),
                 qPrintable(prepared.error().text));
    }
}

void TestHtmlText::missingPicture()
{
    const QString missing = m_dir.filePath(QStringLiteral("不存在.png"));
    const Result<PreparedHtml> prepared =
        prepareHtml(QStringLiteral("<img src=\"不存在.png\">"), m_dir.path());
    QVERIFY(!prepared);
    QCOMPARE(prepared.error().text, QStringLiteral("图片“%1”无法读取：文件不存在").arg(missing));
}

// The message names its charset; a <meta> that names another goes, and
// libxml2 reads the text as it is whatever the <meta> says.
void TestHtmlText::charsetDeclarationRemoved()
{
    const QString html = QStringLiteral(
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
        "<meta charset=\"gbk\"><title>目录</title></head><body><p>中文 charset</p></body></html>");
    const QString cleaned = withoutCharsetDeclaration(html);
    QVERIFY(!cleaned.contains(QStringLiteral("<meta"), Qt::CaseInsensitive));
    QVERIFY(cleaned.contains(QStringLiteral("<title>目录</title>")));
    QVERIFY(cleaned.contains(QStringLiteral("<p>中文 charset</p>")));
    const Result<PreparedHtml> prepared = prepareHtml(html, m_dir.path());
    QVERIFY(prepared);
    QVERIFY(!prepared->html.contains(QStringLiteral("<meta"), Qt::CaseInsensitive));
    QVERIFY(prepared->html.contains(QStringLiteral("<p>中文 charset</p>")));
    // What the built message carries.
    RichMail mail;
    mail.sender = QStringLiteral("a@example.test");
    mail.html = html;
    MessageOptions options;
    options.eightBitMime = true;
    const Result<MimeMessage> message = buildMimeMessage(mail, options);
    QVERIFY(message);
    QVERIFY(message->bytes.contains("<p>"));
    QVERIFY(!message->bytes.contains("<meta"));
    const QString plain = QStringLiteral("<p>没有声明</p>");
    QCOMPARE(withoutCharsetDeclaration(plain), plain);
}

void TestHtmlText::fileEncodings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QString html = QStringLiteral(
        "<html><head>%1<title>报价</title></head><body><p>您好，𠀀</p></body></html>");
    const auto encoded = [](const char* name, const QString& text) {
        QStringEncoder encoder(name, QStringEncoder::Flag::WriteBom);
        return QByteArray(encoder.encode(text));
    };
    const QString noMeta = html.arg(QString());
    QTest::newRow("utf-8") << noMeta.toUtf8();
    QTest::newRow("utf-8 with byte-order mark") << encoded("UTF-8", noMeta);
    QTest::newRow("utf-16le with byte-order mark") << encoded("UTF-16LE", noMeta);
    QTest::newRow("utf-16be with byte-order mark") << encoded("UTF-16BE", noMeta);
    QTest::newRow("gb18030 without declaration")
        << QStringEncoder("GB18030").encode(noMeta).operator QByteArray();
    QTest::newRow("gbk declared") << QByteArray(
        QStringEncoder("GB18030").encode(html.arg(u"<meta charset=\"gbk\">")));
    QTest::newRow("gb2312 declared the old way") << QByteArray(QStringEncoder("GB18030").encode(
        html.arg(u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">")));
    QTest::newRow("big5 declared") << QByteArray(
        QStringEncoder("Big5").encode(QStringLiteral("<meta charset=big5><p>您好，臺灣</p>")));
}

void TestHtmlText::fileEncodings()
{
    QFETCH(QByteArray, bytes);
    const QString path = m_dir.filePath(QStringLiteral("mail.html"));
    QVERIFY(writeFile(path, bytes));
    const Result<QString> html = readHtmlFile(path);
    QVERIFY2(html, qPrintable(errorText(html)));
    const QString text = htmlToText(*html);
    if (QByteArray(QTest::currentDataTag()).startsWith("big5"))
        QCOMPARE(text, QStringLiteral("您好，臺灣"));
    else
        QCOMPARE(text, QStringLiteral("您好，𠀀"));
}

// A GBK page saved by another program, its picture in a folder beside it.
void TestHtmlText::openedFromElsewhere()
{
    QTemporaryDir site;
    QDir(site.path()).mkpath(QStringLiteral("目录_files"));
    QVERIFY(writeFile(site.filePath(QStringLiteral("目录_files/标志.png")), pngPicture()));
    const QString path = site.filePath(QStringLiteral("目录.htm"));
    QVERIFY(writeFile(path, QStringEncoder("GB18030").encode(QStringLiteral(
                                "<html><head><meta http-equiv=Content-Type content=\"text/html; "
                                "charset=gb2312\"></head><body onload=\"track()\"><p>新品"
                                "</p><img src=\"目录_files/标志.png\"></body></html>"))));
    const Result<PreparedHtml> prepared = openHtmlFile(path);
    QVERIFY2(prepared, qPrintable(errorText(prepared)));
    QCOMPARE(prepared->pictures.size(), 1);
    QCOMPARE(prepared->pictures[0].fileName, QStringLiteral("标志.png"));
    QVERIFY(prepared->html.contains(QStringLiteral("<p>新品</p>")));
    QVERIFY(prepared->html.contains(QStringLiteral("cid:") + prepared->pictures[0].contentId));
    QVERIFY(!prepared->html.contains(QStringLiteral("track")));
    QCOMPARE(prepared->removedScripts, 1);
}

void TestHtmlText::unreadableFile()
{
    const QString missing = m_dir.filePath(QStringLiteral("没有.html"));
    Result<QString> html = readHtmlFile(missing);
    QVERIFY(!html);
    QCOMPARE(html.error().text, QStringLiteral("无法读取 HTML 文件“%1”：文件不存在").arg(missing));
    html = readHtmlFile(m_dir.path());
    QVERIFY(!html);
    QVERIFY(html.error().text.contains(m_dir.path()));
}

QTEST_MAIN(TestHtmlText)
#include "test_html_text.moc"
