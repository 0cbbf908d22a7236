#include "app/ansi_codec.h"
#include "mail/smtp_message.h"
#include "mail/smtp_reply.h"

#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

using namespace tarvolin;

namespace {

// Decodes a header value of B-encoded words (and plain text between them).
QString decodeWords(const QByteArray& value)
{
    static const QRegularExpression word(QStringLiteral("=\\?([A-Za-z0-9-]+)\\?B\\?([^?]*)\\?="));
    QString result;
    const QString text = QString::fromLatin1(value).remove(QStringLiteral("\r\n "));
    qsizetype last = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        result += text.mid(last, m.capturedStart() - last);
        result += fromAnsi(QByteArray::fromBase64(m.captured(2).toLatin1()));
        last = m.capturedEnd();
    }
    return result + text.mid(last);
}

QByteArray header(const QByteArray& headers, const QByteArray& name)
{
    const qsizetype start = headers.indexOf("\r\n" + name + ": ") >= 0
                                ? headers.indexOf("\r\n" + name + ": ") + 2
                                : (headers.startsWith(name + ": ") ? 0 : -1);
    if (start < 0)
        return {};
    qsizetype end = start;
    while ((end = headers.indexOf("\r\n", end)) >= 0 && end + 2 < headers.size() &&
           headers[end + 2] == ' ')
        end += 2;
    return headers.mid(start + name.size() + 2, end - start - name.size() - 2);
}

} // namespace

class TestSmtpMessage : public QObject {
    Q_OBJECT
private slots:
    void anInternationalisedSenderIsWrittenInAsciiForm();
    void lineBreaksBecomeCrLf_data();
    void lineBreaksBecomeCrLf();
    void periodAtLineStartIsDoubled_data();
    void periodAtLineStartIsDoubled();
    void headerTextsSurviveEncoding_data();
    void headerTextsSurviveEncoding();
    void transferEncodingFitsTheServer_data();
    void transferEncodingFitsTheServer();
    void messageHasTheHeadersReceiversExpect();
    void ehloNameNamesTheHost_data();
    void ehloNameNamesTheHost();
    void addressesThatWouldChangeACommandAreRefused_data();
    void addressesThatWouldChangeACommandAreRefused();
    void repliesAreSplitWhateverThePieces_data();
    void repliesAreSplitWhateverThePieces();
    void malformedRepliesFailTheReader_data();
    void malformedRepliesFailTheReader();
};

void TestSmtpMessage::lineBreaksBecomeCrLf_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("LF") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("CR") << QByteArray("a\rb") << QByteArray("a\r\nb");
    QTest::newRow("CR LF kept") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
    QTest::newRow("LF CR is two") << QByteArray("a\n\rb") << QByteArray("a\r\n\r\nb");
    QTest::newRow("mixed") << QByteArray("\r\r\n\n") << QByteArray("\r\n\r\n\r\n");
}

void TestSmtpMessage::lineBreaksBecomeCrLf()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(smtp::normalizeLineBreaks(in), out);
}

void TestSmtpMessage::periodAtLineStartIsDoubled_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("lone period") << QByteArray(".") << QByteArray("..");
    QTest::newRow("first and later lines")
        << QByteArray(".a\r\nb.\r\n..c") << QByteArray("..a\r\nb.\r\n...c");
    QTest::newRow("period after a bare LF is no line start")
        << QByteArray("a\n.b") << QByteArray("a\n.b");
    QTest::newRow("terminator look-alike")
        << QByteArray("x\r\n.\r\ny") << QByteArray("x\r\n..\r\ny");
}

void TestSmtpMessage::periodAtLineStartIsDoubled()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(smtp::dotStuff(in), out);
}

void TestSmtpMessage::headerTextsSurviveEncoding_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("charset");
    QTest::newRow("Chinese") << QStringLiteral("深圳市特沃林贸易有限公司") << QByteArray("GBK");
    QTest::newRow("long Chinese")
        << QStringLiteral(
               "关于二零二七年春季广州国际贸易博览会参展商报名及展位预订的重要通知，请各位客户查收")
        << QByteArray("GBK");
    QTest::newRow("mixed") << QStringLiteral("Tarvolin 新品 (2027) \"特价\"") << QByteArray("GBK");
    QTest::newRow("outside GBK") << QStringLiteral("新年快乐 😀 𠀀") << QByteArray("GB18030");
}

void TestSmtpMessage::headerTextsSurviveEncoding()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, charset);
    QCOMPARE(smtp::charsetFor(text), charset);
    const QByteArray words = smtp::encodedWords(text);
    QCOMPARE(decodeWords(words), text);
    for (const QByteArray& line : words.split('\n')) {
        QVERIFY2(line.size() <= 64, line.constData());
        QVERIFY(line.trimmed().startsWith("=?" + charset + "?B?"));
    }
}

void TestSmtpMessage::transferEncodingFitsTheServer_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<bool>("bodyFlag");
    QTest::newRow("ASCII") << QStringLiteral("Hello\nWorld") << false << QByteArray("7bit")
                           << false;
    QTest::newRow("Chinese, 8BITMIME")
        << QStringLiteral("你好") << true << QByteArray("8bit") << true;
    QTest::newRow("Chinese, no 8BITMIME")
        << QStringLiteral("你好") << false << QByteArray("base64") << false;
    QTest::newRow("line too long for SMTP")
        << QString(1200, u'x') << true << QByteArray("base64") << false;
}

void TestSmtpMessage::transferEncodingFitsTheServer()
{
    QFETCH(QString, body);
    QFETCH(bool, eightBitMime);
    QFETCH(QByteArray, encoding);
    QFETCH(bool, bodyFlag);
    MessageOptions options;
    options.eightBitMime = eightBitMime;
    const SmtpMessage m = buildMessage(
        {QStringLiteral("a@x.test"), QStringLiteral("A"), QStringLiteral("s"), body}, options);
    QCOMPARE(header(m.headers, "Content-Transfer-Encoding"), encoding);
    QCOMPARE(m.needsEightBitMime, bodyFlag);
    const QByteArray bodyOnWire = m.data.mid(m.headers.size() + 2);
    for (const QByteArray& line : bodyOnWire.split('\n'))
        QVERIFY(line.size() <= 999);
    if (!eightBitMime) {
        for (char c : m.data)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
    }
    if (encoding == "base64") {
        const QByteArray encoded = bodyOnWire.chopped(3); // ".\r\n"
        QCOMPARE(fromAnsi(QByteArray::fromBase64(encoded)), body);
    }
    QVERIFY(!m.data.mid(0, m.data.size() - 3).contains("\r\n.\r\n"));
    QVERIFY(m.data.endsWith("\r\n.\r\n"));
}

void TestSmtpMessage::messageHasTheHeadersReceiversExpect()
{
    MessageOptions options;
    options.date = QDateTime(QDate(2026, 12, 22), QTime(18, 5, 9), QTimeZone(8 * 3600));
    options.messageId = QStringLiteral("id-1@x.test");
    const SmtpMessage m =
        buildMessage({QStringLiteral("sales@x.test"), QStringLiteral("特沃林公司"),
                      QStringLiteral("新品介绍"), QStringLiteral("正文\n第二行")},
                     options);
    QCOMPARE(header(m.headers, "Date"), QByteArray("Tue, 22 Dec 2026 18:05:09 +0800"));
    QCOMPARE(header(m.headers, "Message-ID"), QByteArray("<id-1@x.test>"));
    QCOMPARE(decodeWords(header(m.headers, "From")), QStringLiteral("特沃林公司 <sales@x.test>"));
    QCOMPARE(decodeWords(header(m.headers, "To")), QStringLiteral("特沃林公司:;"));
    QCOMPARE(decodeWords(header(m.headers, "Subject")), QStringLiteral("新品介绍"));
    QCOMPARE(header(m.headers, "MIME-Version"), QByteArray("1.0"));
    QCOMPARE(header(m.headers, "Content-Type"), QByteArray("text/plain; charset=GBK"));
    QVERIFY(!m.headers.contains("sales@x.test>\r\nTo: <"));

    // Plain ASCII names stay readable; names with specials are quoted.
    const SmtpMessage ascii = buildMessage({QStringLiteral("a@x.test"),
                                            QStringLiteral("ACME, \"Best\" Ltd."),
                                            QStringLiteral("Hi"),
                                            {}},
                                           options);
    QCOMPARE(header(ascii.headers, "From"), QByteArray("\"ACME, \\\"Best\\\" Ltd.\" <a@x.test>"));
    QCOMPARE(header(ascii.headers, "Subject"), QByteArray("Hi"));
}

void TestSmtpMessage::ehloNameNamesTheHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("qualified") << QStringLiteral("pc1.office.example") << QStringLiteral("10.0.0.5")
                               << QStringLiteral("pc1.office.example");
    QTest::newRow("bare host name")
        << QStringLiteral("pc1") << QStringLiteral("127.0.0.1") << QStringLiteral("[127.0.0.1]");
    QTest::newRow("IPv4-mapped") << QStringLiteral("pc1") << QStringLiteral("::ffff:192.0.2.7")
                                 << QStringLiteral("[192.0.2.7]");
    QTest::newRow("IPv6") << QString() << QStringLiteral("::1") << QStringLiteral("[IPv6:::1]");
    QTest::newRow("odd characters") << QStringLiteral("my pc.local") << QStringLiteral("127.0.0.1")
                                    << QStringLiteral("[127.0.0.1]");
}

void TestSmtpMessage::ehloNameNamesTheHost()
{
    QFETCH(QString, host);
    QFETCH(QString, address);
    QFETCH(QString, name);
    QCOMPARE(smtp::ehloName(host, QHostAddress(address)), name);
}

void TestSmtpMessage::addressesThatWouldChangeACommandAreRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("refused");
    QTest::newRow("plain") << QStringLiteral("a.b@x.test") << false;
    QTest::newRow("CR LF") << QStringLiteral("a@x.test\r\nRSET") << true;
    QTest::newRow("LF") << QStringLiteral("a@x.test\n") << true;
    QTest::newRow("bracket") << QStringLiteral("a@x.test> NOTIFY=NEVER") << true;
    QTest::newRow("NUL") << QStringLiteral("a@x") + QChar(0) << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("dot early") << QStringLiteral("li.na@qq.com") << false;
    QTest::newRow("no domain") << QStringLiteral("abcde.fg@") << true;
    QTest::newRow("space inside") << QStringLiteral("li na@qq.com") << true;
}

void TestSmtpMessage::addressesThatWouldChangeACommandAreRefused()
{
    QFETCH(QString, address);
    QFETCH(bool, refused);
    QCOMPARE(!smtp::addressProblem(address).isEmpty(), refused);
}

void TestSmtpMessage::repliesAreSplitWhateverThePieces_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("linesOfFirst");
    QTest::newRow("one") << QByteArray("220 hi\r\n") << QList<int>{220} << 1;
    QTest::newRow("multi-line") << QByteArray(
                                       "250-a\r\n250-PIPELINING\r\n250 8BITMIME\r\n354 go\r\n")
                                << QList<int>{250, 354} << 3;
    QTest::newRow("bare LF, code alone")
        << QByteArray("250\n221 bye\n") << QList<int>{250, 221} << 1;
    QTest::newRow("incomplete last") << QByteArray("250 ok\r\n250-more") << QList<int>{250} << 1;
}

void TestSmtpMessage::repliesAreSplitWhateverThePieces()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<int>, codes);
    QFETCH(int, linesOfFirst);
    // Whole, and one byte at a time.
    for (int step : {int(stream.size()), 1}) {
        SmtpReplyReader reader;
        QList<SmtpReply> replies;
        for (qsizetype i = 0; i < stream.size(); i += step)
            QVERIFY(reader.feed(
                QByteArrayView(stream).sliced(i, std::min<qsizetype>(step, stream.size() - i)),
                replies));
        QList<int> got;
        for (const SmtpReply& r : replies)
            got << r.code;
        QCOMPARE(got, codes);
        QCOMPARE(replies[0].lines.size(), linesOfFirst);
    }
}

void TestSmtpMessage::malformedRepliesFailTheReader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("not a reply") << QByteArray("HTTP/1.1 400 Bad Request\r\n");
    QTest::newRow("code changes inside a reply") << QByteArray("250-a\r\n251 b\r\n");
    QTest::newRow("line without end") << QByteArray(SmtpReplyReader::kMaxLineLength + 1, '2');
    QTest::newRow("overlong line") << QByteArray("250 ") + QByteArray(20000, 'x') + "\r\n";
    QByteArray many;
    for (int i = 0; i <= SmtpReplyReader::kMaxLines; ++i)
        many += "250-line\r\n";
    QTest::newRow("too many lines") << many;
}

void TestSmtpMessage::malformedRepliesFailTheReader()
{
    QFETCH(QByteArray, stream);
    SmtpReplyReader reader;
    QList<SmtpReply> replies;
    QVERIFY(!reader.feed(stream, replies));
    QVERIFY(reader.failed());
    QVERIFY(!reader.error().isEmpty());
    QVERIFY(!reader.feed("250 ok\r\n", replies));
}

void TestSmtpMessage::anInternationalisedSenderIsWrittenInAsciiForm()
{
    const SmtpMessage m = buildMessage(
        {QStringLiteral("info@例子.中国"), QString(), QStringLiteral("s"), QStringLiteral("b")},
        {});
    QCOMPARE(header(m.headers, "From"), QByteArray("<info@xn--fsqu00a.xn--fiqs8s>"));
    QVERIFY2(header(m.headers, "Message-ID").endsWith("@xn--fsqu00a.xn--fiqs8s>"),
             header(m.headers, "Message-ID").constData());
}

QTEST_GUILESS_MAIN(TestSmtpMessage)
#include "test_smtp_message.moc"
