/*
 * Checks the bytes that go out for a mail and the way the server's replies are read back. The
 * tests are mostly tables: a row gives the input and the expected result, buildMessage or one of
 * the smtp functions is run on it, and the small helpers at the top take the finished message
 * apart into headers, decoded text and body. One test goes further and sends through SmtpClient to
 * a local aiosmtpd server, then compares what Python's mail parser made of the message. The
 * address tests also hold the send and the address book to the same verdict. The tests keep no
 * state between them: the messages, readers, client and server are local to the test function that
 * uses them.
 */
#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "mail/smtp_client.h"
#include "mail/smtp_message.h"
#include "mail/smtp_reply.h"
#include "tests/mail/real_smtp_servers.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <algorithm>

using namespace tarvolin;

namespace {

// Decodes a header value of B-encoded words (and plain text between them).
QString decodeWords(const QByteArray& value)
{
    // Matches B words alone. A Q-encoded word would come through undecoded, so the comparison in
    // the calling test would fail. The charset is captured but not used: fromAnsi decodes GBK and
    // GB18030 words alike, and the tests that care about the charset name look at the raw bytes.
    static const QRegularExpression word(QStringLiteral("=\\?([A-Za-z0-9-]+)\\?B\\?([^?]*)\\?="));
    QString result;
    // A fold goes out together with its space, so two encoded words on neighbouring lines join
    // with nothing between them, as a mail reader shows them. A fold between a display name and
    // its address loses its space in the same way, which callers have to allow for.
    const QString text = QString::fromLatin1(value).remove(QStringLiteral("\r\n "));
    qsizetype last = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        result += text.mid(last, m.capturedStart() - last);
        // Each word is decoded by itself. A two-byte or four-byte character split over two words
        // would therefore come out damaged, and the round trip would not match.
        result += fromAnsi(QByteArray::fromBase64(m.captured(2).toLatin1()));
        last = m.capturedEnd();
    }
    return result + text.mid(last);
}

// Returns the raw value of a header with its folds still in it, or an empty array when the header
// is missing. For "To: a\r\n b\r\nX: c\r\n" and "To" it stops at the line break before X and gives
// "a\r\n b". The name is matched with its exact upper and lower case.
QByteArray header(const QByteArray& headers, const QByteArray& name)
{
    // The line break in front of the name keeps "To: " from matching inside another header's text.
    // The very first header has no line break before it, so it is tried separately.
    const qsizetype start = headers.indexOf("\r\n" + name + ": ") >= 0
                                ? headers.indexOf("\r\n" + name + ": ") + 2
                                : (headers.startsWith(name + ": ") ? 0 : -1);
    if (start < 0)
        return {};
    qsizetype end = start;
    // A line break followed by a space is a fold and belongs to the value, so the search goes on
    // behind it. The size check keeps the index inside the array at the last line break of the
    // headers. A line that begins with a TAB is not taken as a continuation.
    while ((end = headers.indexOf("\r\n", end)) >= 0 && end + 2 < headers.size() &&
           headers[end + 2] == ' ')
        end += 2;
    return headers.mid(start + name.size() + 2, end - start - name.size() - 2);
}

// The bytes of the body as they go out: between the empty line that ends
// the headers and the final "." line.
QByteArray bodyOnWire(const SmtpMessage& m)
{
    // The headers end in their own CR LF, so the two bytes skipped here are the empty line.
    const QByteArray data = m.data.mid(m.headers.size() + 2);
    // Three bytes come off, not five: the CR LF before the final period stays, because it ends the
    // last line of the body. Without a final period the marker text is returned, which makes the
    // caller's comparison fail with a readable value.
    return data.endsWith(".\r\n") ? data.chopped(3) : QByteArray("(no final line)");
}

// The byte values below 0x20 (but TAB and those of CR LF) and DEL in bytes.
QList<int> controlBytes(const QByteArray& bytes)
{
    // The values are returned rather than a yes or no, so that a failed comparison with the empty
    // list shows how many there were.
    QList<int> found;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Only a CR directly followed by LF is skipped. A CR or LF standing alone is counted, so
        // the check also finds bare line breaks.
        if (c == '\r' && bytes.mid(i, 2) == "\r\n") {
            ++i;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            found << c;
    }
    return found;
}

// A value that is missing or no array gives an empty list, just like an empty array. A caller that
// needs to tell them apart has to ask for the key first.
QStringList strings(const QJsonValue& value)
{
    QStringList result;
    for (const QJsonValue& v : value.toArray())
        result << v.toString();
    return result;
}

// Kept apart and joined with +, because a hex escape in a literal takes in the hex digits that
// follow it: "\x1bc" would be one character number, not ESC and a "c".
const QString kEsc = QStringLiteral("\x1b");

} // namespace

// Qt Test runs the private slots. A slot whose name ends in _data fills the table for the slot of
// the same name, which then runs once for each row, so the two names have to be changed together.
// The international sender test and the header test have no table and run once.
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
    void encodedHeaderLinesStayShort_data();
    void encodedHeaderLinesStayShort();
    void bodyEndsAsWritten_data();
    void bodyEndsAsWritten();
    void controlCharactersNeverReachTheWire_data();
    void controlCharactersNeverReachTheWire();
    void standardParserReadsWhatWasWritten_data();
    void standardParserReadsWhatWasWritten();
    void ehloNameNamesTheHost_data();
    void ehloNameNamesTheHost();
    void addressesThatWouldChangeACommandAreRefused_data();
    void addressesThatWouldChangeACommandAreRefused();
    void refusedAddressesSayWhy_data();
    void refusedAddressesSayWhy();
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
    // An existing pair must count as one break. Replacing CR and LF separately would turn it into
    // two and put empty lines into the mail.
    QTest::newRow("CR LF kept") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
    QTest::newRow("LF CR is two") << QByteArray("a\n\rb") << QByteArray("a\r\n\r\nb");
    // Reads as CR, CR LF, LF, so three breaks come out. The first CR must not be paired with the
    // second CR, nor the last LF with the LF before it.
    QTest::newRow("mixed") << QByteArray("\r\r\n\n") << QByteArray("\r\n\r\n\r\n");
}

void TestSmtpMessage::lineBreaksBecomeCrLf()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(smtp::normalizeLineBreaks(in), out);
}

// A line that is just a period ends the message in SMTP, so a period at the start of a line is
// doubled and the server takes one off again. The stuffing sees line starts only after CR LF,
// which means that the line breaks have to be normalised first.
void TestSmtpMessage::periodAtLineStartIsDoubled_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("lone period") << QByteArray(".") << QByteArray("..");
    QTest::newRow("first and later lines")
        << QByteArray(".a\r\nb.\r\n..c") << QByteArray("..a\r\nb.\r\n...c");
    QTest::newRow("period after a bare LF is no line start")
        << QByteArray("a\n.b") << QByteArray("a\n.b");
    // Without the second period the server would end the message after "x" and read "y" as a
    // command.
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
    // 41 characters make 82 bytes in GBK and 112 in base64, more than one line of 64 holds, so
    // this text has to be split into several words.
    QTest::newRow("long Chinese")
        << QStringLiteral(
               "关于二零二七年春季广州国际贸易博览会参展商报名及展位预订的重要通知，请各位客户查收")
        << QByteArray("GBK");
    QTest::newRow("mixed") << QStringLiteral("Tarvolin 新品 (2027) \"特价\"") << QByteArray("GBK");
    // The emoji and the rare character have no GBK code. The charset changes to GB18030 for the
    // whole text, and the words must carry that name so that a reader picks the right decoder.
    QTest::newRow("outside GBK") << QStringLiteral("新年快乐 😀 𠀀") << QByteArray("GB18030");
}

void TestSmtpMessage::headerTextsSurviveEncoding()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, charset);
    QCOMPARE(smtp::charsetFor(text), charset);
    const QByteArray words = smtp::encodedWords(text);
    QCOMPARE(decodeWords(words), text);
    // Splitting at LF leaves the CR on the line, and continuation lines begin with a space, so the
    // 64 includes both. The trim takes that space off before the start of the word is checked,
    // which also proves that no line begins in the middle of a word.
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
    // Unencoded Chinese text is allowed only when the server offers 8BITMIME. The flag then tells
    // the client that the mail depends on that extension, so it is false in the other rows, base64
    // included.
    QTest::newRow("Chinese, 8BITMIME")
        << QStringLiteral("你好") << true << QByteArray("8bit") << true;
    QTest::newRow("Chinese, no 8BITMIME")
        << QStringLiteral("你好") << false << QByteArray("base64") << false;
    // This text is plain ASCII and the server offers 8BITMIME, yet it is still encoded: 1200
    // characters in one line go beyond the 998 a mail line may have, and base64 breaks the data
    // into short lines without touching the text.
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
    // This local name hides the helper of the same name and holds three bytes more, as the final
    // period and its CR LF are still on it. The line check below so covers the end of the data
    // too.
    const QByteArray bodyOnWire = m.data.mid(m.headers.size() + 2);
    // 998 characters are the limit for a line without its CR LF; the CR that the split leaves
    // makes 999.
    for (const QByteArray& line : bodyOnWire.split('\n'))
        QVERIFY(line.size() <= 999);
    if (!eightBitMime) {
        for (char c : m.data)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
    }
    // The line break left after the encoded text is no base64 character, and fromBase64 skips it.
    // The body has no final line break here and must come back without one, so none may be added
    // inside the encoding.
    if (encoding == "base64") {
        const QByteArray encoded = bodyOnWire.chopped(3); // ".\r\n"
        QCOMPARE(fromAnsi(QByteArray::fromBase64(encoded)), body);
    }
    // The last three bytes are left out, so that the real end of the data does not match. Found
    // any earlier, the sequence would cut the mail short.
    QVERIFY(!m.data.mid(0, m.data.size() - 3).contains("\r\n.\r\n"));
    QVERIFY(m.data.endsWith("\r\n.\r\n"));
}

void TestSmtpMessage::messageHasTheHeadersReceiversExpect()
{
    MessageOptions options;
    // Date and message ID are fixed so that the headers can be compared byte for byte. The offset
    // is given in seconds, 8 * 3600, and has to appear as +0800.
    options.date = QDateTime(QDate(2026, 12, 22), QTime(18, 5, 9), QTimeZone(8 * 3600));
    options.messageId = QStringLiteral("id-1@x.test");
    const SmtpMessage m =
        buildMessage({QStringLiteral("sales@x.test"), QStringLiteral("特沃林公司"),
                      QStringLiteral("新品介绍"), QStringLiteral("正文\n第二行")},
                     options);
    QCOMPARE(header(m.headers, "Date"), QByteArray("Tue, 22 Dec 2026 18:05:09 +0800"));
    QCOMPARE(header(m.headers, "Message-ID"), QByteArray("<id-1@x.test>"));
    QCOMPARE(decodeWords(header(m.headers, "From")), QStringLiteral("特沃林公司 <sales@x.test>"));
    // White space after the encoded word, before the group's colon.
    QVERIFY(header(m.headers, "To").endsWith("?= :;"));
    // The To header is an RFC 5322 group without members, named after the sender's company. It is
    // a valid recipient field and shows no receiver the addresses of the others.
    QCOMPARE(decodeWords(header(m.headers, "To")), QStringLiteral("特沃林公司 :;"));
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
    // The comma and the quotation marks have a meaning in an address list. Unquoted, the comma
    // would split the name into two entries; inside the quoted string the inner quotation marks
    // are escaped with a backslash.
    QCOMPARE(header(ascii.headers, "From"), QByteArray("\"ACME, \\\"Best\\\" Ltd.\" <a@x.test>"));
    QCOMPARE(header(ascii.headers, "Subject"), QByteArray("Hi"));
    // A quoted name may stand directly before the colon of the group, unlike an encoded word, so
    // there is no space here.
    QCOMPARE(header(ascii.headers, "To"), QByteArray("\"ACME, \\\"Best\\\" Ltd.\":;"));
}

void TestSmtpMessage::encodedHeaderLinesStayShort_data()
{
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("sender");
    const QString sender = QStringLiteral("sales@tarvolin.test");
    QTest::newRow("short name") << QStringLiteral("特沃林") << sender;
    // 18 characters are 36 bytes in GBK and 48 in base64, 58 with "=?GBK?B?" and "?=". After
    // "From: " the line has 64 characters, and the 22 of the space and the address in brackets
    // would bring it to 86, so the address must move to the next line.
    QTest::newRow("one full encoded word")
        << QStringLiteral("深圳市特沃林国际贸易有限公司华南区销") << sender;
    QTest::newRow("two words") << QStringLiteral(
                                      "深圳市特沃林国际贸易有限公司华南区销售服务中心客户部")
                               << sender;
    QTest::newRow("fifty characters") << QString(50, QChar(0x7279)) << sender;
    // Here the name is short and the address is long, so the fold depends on the length of the
    // address and not on the number of encoded words.
    QTest::newRow("long sender address")
        << QStringLiteral("特沃林贸易")
        << QStringLiteral("international.sales.department@mail.tarvolin-trading.test");
    QTest::newRow("outside GBK") << QStringLiteral("新年快乐😀𠀀有限公司特沃林国际贸易") << sender;
}

void TestSmtpMessage::encodedHeaderLinesStayShort()
{
    QFETCH(QString, company);
    QFETCH(QString, sender);
    const SmtpMessage m = buildMessage({sender, company, company, QStringLiteral("x\n")}, {});
    for (const QByteArray& line : m.headers.split('\n')) {
        // RFC 2047 limits a line to 76 characters only when it holds an encoded word. Other lines,
        // such as a long address on a line of its own, are not held to that here.
        if (line.contains("=?"))
            QVERIFY2(line.size() <= 76 + 1, line.constData()); // with its CR
    }
    QString from = decodeWords(header(m.headers, "From"));
    // Whether the space between name and address survives decodeWords depends on where the header
    // was folded, so spaces are taken out before comparing. This works because the company names
    // in the table have none.
    QCOMPARE(from.remove(u' '), company + u'<' + sender + u'>');
    QCOMPARE(decodeWords(header(m.headers, "Subject")), company);
}

void TestSmtpMessage::bodyEndsAsWritten_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QByteArray>("wire"); // the body's bytes on the wire
    QTest::newRow("ends in a line break")
        << QStringLiteral("Line one\nend\n") << false << QByteArray("Line one\r\nend\r\n");
    QTest::newRow("ends in CR LF")
        << QStringLiteral("Line one\r\nend\r\n") << false << QByteArray("Line one\r\nend\r\n");
    // Three line breaks go in and three come out: nothing is trimmed at the end, and none is added
    // because the last line is already complete.
    QTest::newRow("empty lines at the end are the body's")
        << QStringLiteral("a\n\n\n") << false << QByteArray("a\r\n\r\n\r\n");
    // SMTP needs a line break before the final "."; it is the one added.
    QTest::newRow("no final line break")
        << QStringLiteral("Line one\nend") << false << QByteArray("Line one\r\nend\r\n");
    QTest::newRow("only a line break") << QStringLiteral("\n") << false << QByteArray("\r\n");
    // The doubled period belongs to the body. The terminator follows on a line of its own, so the
    // data ends in "..\r\n.\r\n".
    QTest::newRow("last line a period")
        << QStringLiteral("a\n.\n") << false << QByteArray("a\r\n..\r\n");
    QTest::newRow("8bit, ends in a line break")
        << QStringLiteral("你好\n再见\n") << true << toAnsi(u"你好\r\n再见\r\n");
    QTest::newRow("8bit, no final line break")
        << QStringLiteral("你好") << true << toAnsi(u"你好\r\n");
    // base64 lines end before the final line break.
    QTest::newRow("base64, ends in a line break")
        << QStringLiteral("你好\n") << false << toAnsi(u"你好\r\n").toBase64() + "\r\n";
}

void TestSmtpMessage::bodyEndsAsWritten()
{
    QFETCH(QString, body);
    QFETCH(bool, eightBitMime);
    QFETCH(QByteArray, wire);
    MessageOptions options;
    options.eightBitMime = eightBitMime;
    const SmtpMessage m = buildMessage(
        {QStringLiteral("a@x.test"), QStringLiteral("A"), QStringLiteral("s"), body}, options);
    QCOMPARE(bodyOnWire(m), wire);
    QVERIFY(m.data.endsWith("\r\n.\r\n"));
}

// Headers and body are treated differently. Control characters are dropped from the subject and
// the company, so the shown texts differ from the input, while a body with such characters keeps
// them and goes out as base64.
void TestSmtpMessage::controlCharactersNeverReachTheWire_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QString>("shownSubject"); // as a reader decodes it
    QTest::addColumn<QString>("shownCompany");
    QTest::addColumn<QByteArray>("encoding");
    const QString nul(QChar(0));
    const QString hello = QStringLiteral("Hello\n");
    QTest::newRow("escape sequence in the subject")
        << QStringLiteral("Hi") + kEsc + QStringLiteral("[31m red") << QStringLiteral("ACME")
        << hello << false << QStringLiteral("Hi[31m red") << QStringLiteral("ACME")
        << QByteArray("7bit");
    // A subject with Chinese text is encoded, so the control characters would not show on the wire
    // in any case. They have to be removed before encoding, or a reader would get them back when
    // it decodes the word.
    QTest::newRow("bell and NUL in a Chinese subject")
        << QStringLiteral("新品\a") + nul + QStringLiteral("目录") << QStringLiteral("ACME")
        << hello << false << QStringLiteral("新品目录") << QStringLiteral("ACME")
        << QByteArray("7bit");
    QTest::newRow("DEL and form feed in the subject")
        << QStringLiteral("a\x7f b\f") << QStringLiteral("ACME") << hello << false
        << QStringLiteral("a b") << QStringLiteral("ACME") << QByteArray("7bit");
    QTest::newRow("escape in an ASCII company")
        << QStringLiteral("s") << QStringLiteral("ACME") + kEsc + QStringLiteral("[2J Ltd") << hello
        << false << QStringLiteral("s") << QStringLiteral("ACME[2J Ltd") << QByteArray("7bit");
    QTest::newRow("NUL in a Chinese company")
        << QStringLiteral("s") << QStringLiteral("特沃林") + nul << hello << false
        << QStringLiteral("s") << QStringLiteral("特沃林") << QByteArray("7bit");
    QTest::newRow("NUL in an ASCII body")
        << QStringLiteral("s") << QStringLiteral("ACME") << QStringLiteral("a") + nul + u'b'
        << false << QStringLiteral("s") << QStringLiteral("ACME") << QByteArray("base64");
    // The server would take this body as 8bit, but the escape character forces base64. That is why
    // the test can demand needsEightBitMime to be false in the rows with 8BITMIME as well.
    QTest::newRow("escape in a body, 8BITMIME")
        << QStringLiteral("s") << QStringLiteral("ACME")
        << QStringLiteral("你好") + kEsc + QStringLiteral("[31m\n") << true << QStringLiteral("s")
        << QStringLiteral("ACME") << QByteArray("base64");
    // The literal is split after \x7f because the following "c" is a hex digit and would otherwise
    // become part of the escape.
    QTest::newRow("bell, form feed and DEL in a body")
        << QStringLiteral("s") << QStringLiteral("ACME")
        << QStringLiteral("a\a\fb\x7f"
                          "c\n")
        << false << QStringLiteral("s") << QStringLiteral("ACME") << QByteArray("base64");
    // TAB is white space in headers and text (RFC 5322 WSP) and stays.
    QTest::newRow("TAB stays as it is")
        << QStringLiteral("a\tb") << QStringLiteral("A\tB") << QStringLiteral("x\ty\n") << false
        << QStringLiteral("a\tb") << QStringLiteral("A\tB") << QByteArray("7bit");
}

void TestSmtpMessage::controlCharactersNeverReachTheWire()
{
    QFETCH(QString, subject);
    QFETCH(QString, company);
    QFETCH(QString, body);
    QFETCH(bool, eightBitMime);
    QFETCH(QString, shownSubject);
    QFETCH(QString, shownCompany);
    QFETCH(QByteArray, encoding);
    MessageOptions options;
    options.eightBitMime = eightBitMime;
    const SmtpMessage m =
        buildMessage({QStringLiteral("a@x.test"), company, subject, body}, options);
    QCOMPARE(controlBytes(m.data), QList<int>{});
    QCOMPARE(header(m.headers, "Content-Transfer-Encoding"), encoding);
    QVERIFY(!m.needsEightBitMime);
    QCOMPARE(decodeWords(header(m.headers, "Subject")), shownSubject);
    QString from = decodeWords(header(m.headers, "From"));
    // A name with a special character such as "[" is written in quotes. They belong to the header
    // syntax and not to the name, so they are removed before the comparison.
    from.remove(u'"');
    QCOMPARE(from, shownCompany + QStringLiteral(" <a@x.test>"));
    // The body goes whole, its line breaks as CR LF.
    if (encoding == "base64")
        QCOMPARE(fromAnsi(QByteArray::fromBase64(bodyOnWire(m))),
                 QString(body).replace(u'\n', QStringLiteral("\r\n")));
}

void TestSmtpMessage::standardParserReadsWhatWasWritten_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("wire"); // the body as received; empty when encoded
    QTest::addColumn<QString>("shownSubject");
    QTest::addColumn<QString>("shownCompany");
    // 26 characters, or 52 bytes in GBK, which the encoder breaks after the 18th. The expected
    // name in the row below has its extra space at that place, so the number has to change if the
    // encoder splits elsewhere.
    const QString longCompany =
        QStringLiteral("深圳市特沃林国际贸易有限公司华南区销售服务中心客户部");
    // The line ".dot" leaves the client with two periods and the server removes one, so the
    // received bytes have a single period again.
    QTest::newRow("Chinese company, ASCII body ending in a line break")
        << QStringLiteral("Spring catalogue") << QStringLiteral("深圳特沃林贸易有限公司")
        << QStringLiteral("Line one\n.dot\nend\n") << QByteArray("Line one\r\n.dot\r\nend\r\n")
        << QStringLiteral("Spring catalogue") << QStringLiteral("深圳特沃林贸易有限公司");
    // Python's address parser keeps the white space between two encoded
    // words of a display name, which RFC 2047 section 6.2 says to ignore.
    QTest::newRow("long company in two encoded words, 8bit body")
        << QStringLiteral("新品发布：二零二七年春季目录（请查收）") << longCompany
        << QStringLiteral("尊敬的客户：\n\n谢谢！\n\n")
        << toAnsi(u"尊敬的客户：\r\n\r\n谢谢！\r\n\r\n")
        << QStringLiteral("新品发布：二零二七年春季目录（请查收）")
        << QString(longCompany).insert(18, u' ');
    QTest::newRow("company filling one encoded word, address on a line of its own")
        << QStringLiteral("s") << QStringLiteral("深圳市特沃林国际贸易有限公司华南区销")
        << QStringLiteral("x\n") << QByteArray("x\r\n") << QStringLiteral("s")
        << QStringLiteral("深圳市特沃林国际贸易有限公司华南区销");
    QTest::newRow("ASCII company needing quotes, no final line break")
        << QStringLiteral("Hi") << QStringLiteral("ACME, \"Best\" Ltd.") << QStringLiteral("end")
        << QByteArray("end\r\n") << QStringLiteral("Hi") << QStringLiteral("ACME, \"Best\" Ltd.");
    // This body goes out as base64, so the expected wire bytes stay empty and the raw comparison
    // is skipped. The decoded body is still compared.
    QTest::newRow("control characters in subject, company and body")
        << QStringLiteral("Hi") + kEsc + QStringLiteral("[31m red\a")
        << QStringLiteral("A\x01"
                          "B")
        << QStringLiteral("a") + QChar(0) + QStringLiteral("b") + kEsc + QStringLiteral("c\n")
        << QByteArray() << QStringLiteral("Hi[31m red") << QStringLiteral("AB");
    QTest::newRow("control characters in a Chinese company")
        << QStringLiteral("s") << QStringLiteral("特沃林") + kEsc + QStringLiteral("公司")
        << QStringLiteral("x\n") << QByteArray("x\r\n") << QStringLiteral("s")
        << QStringLiteral("特沃林公司");
}

void TestSmtpMessage::standardParserReadsWhatWasWritten()
{
    // Without the Python package the rows are reported as skipped, not as failed, so the rest of
    // the tests can run on any machine.
    if (!test::Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    QFETCH(QString, subject);
    QFETCH(QString, company);
    QFETCH(QString, body);
    QFETCH(QByteArray, wire);
    QFETCH(QString, shownSubject);
    QFETCH(QString, shownCompany);
    test::Aiosmtpd server;
    QVERIFY(server.start());
    SmtpClient client;
    client.setLocalName(QStringLiteral("client.test"));
    // The spy is attached before the call so that it cannot miss the signal. Its wait counts only
    // signals emitted while it is waiting, so connectToServer has to return before it reports the
    // connection; the same goes for send and sendFinished below.
    QSignalSpy connected(&client, &SmtpClient::connected);
    QVERIFY(client.connectToServer(QStringLiteral("127.0.0.1"), server.port(), nullptr));
    QVERIFY(connected.wait(10000));
    SendJob job;
    job.mail = {QStringLiteral("sales@tarvolin.test"), company, subject, body};
    // The recipient has a name and an address of its own, but the parsed To header must show the
    // sender's company as a group.
    job.recipients = {{0, QStringLiteral("a@example.test"), QStringLiteral("甲"), {}}};
    QSignalSpy finished(&client, &SmtpClient::sendFinished);
    QVERIFY(client.send(job, nullptr));
    QVERIFY(finished.wait(30000));
    // The client can be finished before the test has the server's record of the mail, so the count
    // is polled instead of being read once.
    QTRY_COMPARE(server.messages().size(), 1);
    const QJsonObject mail = server.messages().first();

    const QJsonObject defects = mail.value(QStringLiteral("header_defects")).toObject();
    for (const QString& name :
         {QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Subject")}) {
        // The key must be there first: strings gives an empty list for a missing entry too, so a
        // header that was never reported would pass as one without defects.
        QVERIFY2(defects.contains(name), qPrintable(name));
        QVERIFY2(strings(defects.value(name)).isEmpty(),
                 qPrintable(name + QStringLiteral(": ") + strings(defects.value(name)).join(u',')));
    }
    QCOMPARE(strings(mail.value(QStringLiteral("defects"))), QStringList{});
    QCOMPARE(mail.value(QStringLiteral("subject")).toString(), shownSubject);
    QCOMPARE(mail.value(QStringLiteral("from_name")).toString(), shownCompany);
    QCOMPARE(strings(mail.value(QStringLiteral("to_groups"))), QStringList{shownCompany});
    // The body as written, with the one line break SMTP adds to a last
    // line that has none.
    QString received = mail.value(QStringLiteral("body")).toString();
    received.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(received, body.endsWith(u'\n') ? body : body + u'\n');

    const QByteArray raw =
        QByteArray::fromBase64(mail.value(QStringLiteral("raw")).toString().toLatin1());
    // Checked again on the bytes the server received, which covers what the client does between
    // buildMessage and the socket.
    QCOMPARE(controlBytes(raw), QList<int>{});
    // The first empty line ends the headers; the four bytes added to its position are the two line
    // breaks that form it.
    if (!wire.isEmpty())
        QCOMPARE(raw.mid(raw.indexOf("\r\n\r\n") + 4), wire);
}

void TestSmtpMessage::ehloNameNamesTheHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    // A host name with a dot is used as it is. The other rows fall back to the address in
    // brackets, the form SMTP provides for a client without a proper domain name.
    QTest::newRow("qualified") << QStringLiteral("pc1.office.example") << QStringLiteral("10.0.0.5")
                               << QStringLiteral("pc1.office.example");
    QTest::newRow("bare host name")
        << QStringLiteral("pc1") << QStringLiteral("127.0.0.1") << QStringLiteral("[127.0.0.1]");
    // An IPv4 address mapped into IPv6 must be written as plain IPv4. True IPv6 addresses need the
    // "IPv6:" prefix inside the brackets.
    QTest::newRow("IPv4-mapped") << QStringLiteral("pc1") << QStringLiteral("::ffff:192.0.2.7")
                                 << QStringLiteral("[192.0.2.7]");
    QTest::newRow("IPv6") << QString() << QStringLiteral("::1") << QStringLiteral("[IPv6:::1]");
    // The name has a dot, but the space would end the argument of the EHLO command, so a dot alone
    // does not make a name usable.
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

// An address is placed between angle brackets in a command line. A line break would start a second
// command and a ">" would let the rest be read as parameters, so such addresses are refused along
// with those of a wrong form.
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
    // The edges of the usual form, where a quick test and the full one must agree.
    const QString label63(63, u'a');
    QTest::newRow("local part of 64") << QString(64, u'a') + QStringLiteral("@x.test") << false;
    QTest::newRow("local part of 65") << QString(65, u'a') + QStringLiteral("@x.test") << true;
    QTest::newRow("label of 63") << QStringLiteral("a@") + label63 + QStringLiteral(".test")
                                 << false;
    QTest::newRow("label of 64") << QStringLiteral("a@a") + label63 + QStringLiteral(".test")
                                 << true;
    // Four labels of 63 and three dots make 255 characters, cut to 253, so the last label has 61.
    // The next row takes 251 and adds ".aa" to get 254. The labels stay within 63 in both, so the
    // total length alone decides.
    QTest::newRow("domain of 253")
        << QStringLiteral("a@") + QStringList(4, label63).join(u'.').left(253) << false;
    QTest::newRow("domain of 254")
        << QStringLiteral("a@") + QStringList(4, label63).join(u'.').left(251) +
               QStringLiteral(".aa")
        << true;
    QTest::newRow("all the signs") << QStringLiteral("!#$%&'*+-/=?^_`{|}~@x.test") << false;
    QTest::newRow("local part begins with a dot") << QStringLiteral(".a@x.test") << true;
    QTest::newRow("local part ends with a dot") << QStringLiteral("a.@x.test") << true;
    QTest::newRow("two dots") << QStringLiteral("a..b@x.test") << true;
    QTest::newRow("one label") << QStringLiteral("a@localhost") << true;
    QTest::newRow("domain ends with a dot") << QStringLiteral("a@x.test.") << true;
    QTest::newRow("empty label") << QStringLiteral("a@x..test") << true;
    QTest::newRow("label begins with a hyphen") << QStringLiteral("a@-x.test") << true;
    QTest::newRow("label ends with a hyphen") << QStringLiteral("a@x-.test") << true;
    QTest::newRow("last label ends with a hyphen") << QStringLiteral("a@x.test-") << true;
    QTest::newRow("hyphen inside") << QStringLiteral("a@x-y.t-st") << false;
    QTest::newRow("two at signs") << QStringLiteral("a@b@x.test") << true;
    QTest::newRow("nothing before the at") << QStringLiteral("@x.test") << true;
    QTest::newRow("underscore in the domain") << QStringLiteral("a@x_y.test") << true;
    // The domain is accepted in its Chinese form. The next row differs from it only in the dot,
    // which must be the ASCII one.
    QTest::newRow("international domain") << QStringLiteral("a@例子.中国") << false;
    QTest::newRow("full-width dot") << QStringLiteral("a@例子。中国") << true;
    QTest::newRow("DEL") << QStringLiteral("a\x7F@x.test") << true;
}

void TestSmtpMessage::addressesThatWouldChangeACommandAreRefused()
{
    QFETCH(QString, address);
    QFETCH(bool, refused);
    QCOMPARE(!smtp::addressProblem(address).isEmpty(), refused);
    // The send and the address book judge an address alike.
    if (!address.contains(u'<') && !address.contains(u'>') &&
        std::none_of(address.begin(), address.end(),
                     [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; }))
        QCOMPARE(IsValidEmail(address), !refused);
}

void TestSmtpMessage::refusedAddressesSayWhy_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("problem");
    QTest::newRow("empty") << QString() << QStringLiteral("地址为空");
    // CR and LF are control characters too, but they get the more exact reason, so the line break
    // has to be recognised before the general case.
    QTest::newRow("line break") << QStringLiteral("a@x.test\r\nRSET")
                                << QStringLiteral("地址中含有换行符");
    QTest::newRow("control character")
        << QStringLiteral("a\x01b@x.test") << QStringLiteral("地址中含有控制字符");
    QTest::newRow("DEL") << QStringLiteral("a@x.test\x7F") << QStringLiteral("地址中含有控制字符");
    QTest::newRow("bracket") << QStringLiteral("a@x.test> NOTIFY=NEVER")
                             << QStringLiteral("地址中含有尖括号");
    // Two things are wrong with this address and one reason is given: the bracket, which comes
    // first in the text.
    QTest::newRow("bracket before a line break")
        << QStringLiteral("<a@x.test\n") << QStringLiteral("地址中含有尖括号");
    // The expected text is built from emailProblem, so the send must pass on the address book's
    // own wording behind its prefix. The next row spells the whole text out.
    QTest::newRow("space") << QStringLiteral("li na@qq.com")
                           << QStringLiteral("地址格式不正确: ") +
                                  emailProblem(QStringLiteral("li na@qq.com"));
    QTest::newRow("no dot") << QStringLiteral("a@localhost")
                            << QStringLiteral("地址格式不正确: 域名中没有“.”");
}

// The reason a send gives for an address it does not send, first what
// would change the command, then the address form.
void TestSmtpMessage::refusedAddressesSayWhy()
{
    QFETCH(QString, address);
    QFETCH(QString, problem);
    QCOMPARE(smtp::addressProblem(address), problem);
}

// In SMTP a hyphen after the code means that more lines follow, and a space or nothing ends the
// reply. The second row so gives one reply of three lines and then 354.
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
    // The unfinished line is neither reported as a reply nor taken as an error; the reader waits
    // for the rest.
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
        // The comparison of the codes comes first and ends the test on a mismatch, so the list is
        // known to have a first reply here.
        QCOMPARE(replies[0].lines.size(), linesOfFirst);
    }
}

void TestSmtpMessage::malformedRepliesFailTheReader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("not a reply") << QByteArray("HTTP/1.1 400 Bad Request\r\n");
    // The lines of one reply must carry the same code. Otherwise it would be unclear whether 250
    // or 251 is the server's answer.
    QTest::newRow("code changes inside a reply") << QByteArray("250-a\r\n251 b\r\n");
    // One character over the limit and no line break at all: the reader has to give up while the
    // line is still open, or a server that never ends its line could make it buffer without bound.
    QTest::newRow("line without end") << QByteArray(SmtpReplyReader::kMaxLineLength + 1, '2');
    QTest::newRow("overlong line") << QByteArray("250 ") + QByteArray(20000, 'x') + "\r\n";
    QByteArray many;
    // The loop runs up to and including kMaxLines, so there is one line more than allowed, and
    // none of them ends the reply.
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
    // A failure is final. After bad input the reader no longer knows where a reply begins, so even
    // a well-formed line is refused and a new connection needs a new reader.
    QVERIFY(!reader.feed("250 ok\r\n", replies));
}

void TestSmtpMessage::anInternationalisedSenderIsWrittenInAsciiForm()
{
    // The empty company leaves the address in brackets without a display name. The options give no
    // message ID, so one is made with the sender's domain, and that too must use the ASCII form.
    const SmtpMessage m = buildMessage(
        {QStringLiteral("info@例子.中国"), QString(), QStringLiteral("s"), QStringLiteral("b")},
        {});
    QCOMPARE(header(m.headers, "From"), QByteArray("<info@xn--fsqu00a.xn--fiqs8s>"));
    QVERIFY2(header(m.headers, "Message-ID").endsWith("@xn--fsqu00a.xn--fiqs8s>"),
             header(m.headers, "Message-ID").constData());
}

// Runs without a GUI but with an application object, which the signal spies and the sockets need
// for their event loop. The moc file has to be included because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSmtpMessage)
#include "test_smtp_message.moc"
