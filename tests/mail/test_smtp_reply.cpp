/*
 * Feeds SMTP reply bytes to a reader and checks the replies, lines and capabilities that come out,
 * along with the conversions between wire bytes, text and displayable text. Bytes enter through
 * feed(), which appends to the caller's lists and keeps an unfinished line for the next call.
 * SmtpCapabilities::fromEhlo() then works on a finished reply, so the reader has to succeed first.
 * The text conversions are checked without a reader. Each test makes its own objects, so nothing
 * carries over from one to the next.
 */
#include "mail/smtp_capabilities.h"
#include "mail/smtp_reply.h"

#include <QTest>

using namespace tarvolin;

namespace {

// The stream cut into pieces of the given sizes, the last size repeated.
QList<QByteArray> cut(const QByteArray& stream, const QList<int>& sizes)
{
    // sizes needs at least one entry, because the last one is looked up by index, and that last
    // size must be above zero or the loop would not end. Ten bytes cut by {7, 4000, 3} give pieces
    // of 7 and 3, since mid() stops at the end of the stream.
    QList<QByteArray> pieces;
    qsizetype at = 0;
    for (int i = 0; at < stream.size(); ++i) {
        const int size = sizes[std::min<qsizetype>(i, sizes.size() - 1)];
        pieces << stream.mid(at, size);
        at += size;
    }
    return pieces;
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row.
class TestSmtpReply : public QObject {
    Q_OBJECT
private slots:
    void lineBoundDoesNotDependOnTheCuts_data();
    void lineBoundDoesNotDependOnTheCuts();
    void completedLinesAreReportedWhole();
    void controlCharactersAreMadeVisible_data();
    void controlCharactersAreMadeVisible();
    void ehloReplyGivesTheCapabilities_data();
    void ehloReplyGivesTheCapabilities();
    void wireTextIsTheCodePageWhateverTheShortcut_data();
    void wireTextIsTheCodePageWhateverTheShortcut();
};

void TestSmtpReply::wireTextIsTheCodePageWhateverTheShortcut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ASCII") << QStringLiteral("250 2.1.5 Ok <a@x.test>")
                           << QByteArray("250 2.1.5 Ok <a@x.test>");
    // The wire conversions leave ESC and DEL alone; replacing them for display is the work of
    // visibleText().
    QTest::newRow("controls stay")
        << QString::fromLatin1("250 \x1B[31m\x7F") << QByteArray("250 \x1B[31m\x7F");
    // Five characters take ten bytes, two for each.
    QTest::newRow("Chinese") << QStringLiteral("550 用户不存在")
                             << QByteArray("550 \xd3\xc3\xbb\xa7\xb2\xbb\xb4\xe6\xd4\xda");
    // The last letter is the single byte E9 in Latin-1 but two bytes here, so a shortcut through
    // Latin-1 would fail this row.
    QTest::newRow("Latin-1 letters are not Latin-1 on the wire")
        << QStringLiteral("José") << QByteArray("Jos\xa8\xa6");
}

void TestSmtpReply::wireTextIsTheCodePageWhateverTheShortcut()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // Both directions are compared, so each row also proves that the text survives the round trip.
    QCOMPARE(wireBytes(text), bytes);
    QCOMPARE(wireText(bytes), text);
}

// A limit of 0 stands for no usable limit. The qint64 casts are needed because Qt Test checks each
// value against its column's type and a plain 0 is an int.
void TestSmtpReply::ehloReplyGivesTheCapabilities_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<QList<QByteArray>>("auth");
    QTest::addColumn<int>("recipientLimit");
    QTest::addColumn<qint64>("sizeLimit");
    QTest::newRow("Postfix") << QByteArray(
                                    "250-mail.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                                    "250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n"
                                    "250 SMTPUTF8\r\n")
                             << true << true << true << QList<QByteArray>{"PLAIN", "LOGIN"} << 0
                             << qint64(10240000);
    // Mechanisms from both spellings go into one list, in the order of the lines and in upper
    // case.
    QTest::newRow("old AUTH= form, lower case")
        << QByteArray("250-mail.test\r\n250-auth login\r\n250 AUTH=PLAIN\r\n") << false << false
        << false << QList<QByteArray>{"LOGIN", "PLAIN"} << 0 << qint64(0);
    // RCPTMAX alone gives the recipient limit; MAILMAX beside it must not be mistaken for it.
    QTest::newRow("LIMITS") << QByteArray("250-mail.test\r\n250 LIMITS MAILMAX=10 RCPTMAX=50\r\n")
                            << false << false << false << QList<QByteArray>{} << 50 << qint64(0);
    QTest::newRow("nonsense limits ignored")
        << QByteArray("250-mail.test\r\n250-LIMITS RCPTMAX=0\r\n250 SIZE lots\r\n") << false
        << false << false << QList<QByteArray>{} << 0 << qint64(0);
    // The first line is the server's name, not a keyword.
    QTest::newRow("greeting line only") << QByteArray("250 PIPELINING\r\n") << false << false
                                        << false << QList<QByteArray>{} << 0 << qint64(0);
}

void TestSmtpReply::ehloReplyGivesTheCapabilities()
{
    QFETCH(QByteArray, ehlo);
    SmtpReplyReader reader;
    QList<SmtpReply> replies;
    QVERIFY(reader.feed(ehlo, replies));
    // The lines starting with "250-" and the last one starting with "250 " together make one
    // reply.
    QCOMPARE(replies.size(), 1);
    const SmtpCapabilities c = SmtpCapabilities::fromEhlo(replies[0]);
    QTEST(c.pipelining, "pipelining");
    QTEST(c.eightBitMime, "eightBitMime");
    QTEST(c.startTls, "startTls");
    QTEST(c.authMechanisms, "auth");
    QTEST(c.recipientLimit, "recipientLimit");
    QTEST(c.sizeLimit, "sizeLimit");
}

void TestSmtpReply::lineBoundDoesNotDependOnTheCuts_data()
{
    QTest::addColumn<int>("length"); // of the line, without its line break
    QTest::addColumn<QByteArray>("lineBreak");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("accepted");
    const qsizetype max = SmtpReplyReader::kMaxLineLength;
    // With the longest line, a cut at max leaves CR LF to the second piece, and a cut at max + 1
    // leaves only the LF. In that case the reader holds max + 1 bytes ending in CR and must not
    // yet call the line too long.
    const QList<std::pair<const char*, QList<int>>> cuts = {
        {"one piece", {100000}},
        {"bytes", {1}},
        {"TCP segments", {1448}},
        {"line apart from its CR LF", {int(max)}},
        {"CR apart from LF", {int(max) + 1}},
        {"odd pieces", {7, 4000, 3}},
    };
    for (const auto& [name, sizes] : cuts) {
        QTest::addRow("%s, longest line", name) << int(max) << QByteArray("\r\n") << sizes << true;
        QTest::addRow("%s, longest line with LF", name)
            << int(max) << QByteArray("\n") << sizes << true;
        // A line of max + 1 bytes is refused with either line break, so the bound counts the
        // line's own bytes and not the CR or LF.
        QTest::addRow("%s, one byte more", name)
            << int(max) + 1 << QByteArray("\r\n") << sizes << false;
        QTest::addRow("%s, one byte more with LF", name)
            << int(max) + 1 << QByteArray("\n") << sizes << false;
    }
}

void TestSmtpReply::lineBoundDoesNotDependOnTheCuts()
{
    QFETCH(int, length);
    QFETCH(QByteArray, lineBreak);
    QFETCH(QList<int>, sizes);
    QFETCH(bool, accepted);
    // The code and space take 4 bytes of the length, so the bound covers the whole line and not
    // just its text.
    const QByteArray line = "250 " + QByteArray(length - 4, 'x');
    const QByteArray stream = line + lineBreak + "250 next\r\n";
    SmtpReplyReader reader;
    QList<SmtpReply> replies;
    bool ok = true;
    // feed() stands before && so that it still runs after a failure. The reader therefore gets
    // "250 next" as well, and must add no reply for it once it has failed.
    for (const QByteArray& piece : cut(stream, sizes))
        ok = reader.feed(piece, replies) && ok;
    QCOMPARE(ok, accepted);
    QCOMPARE(reader.failed(), !accepted);
    if (accepted) {
        // The second reply shows that the bytes after the longest line were read from the right
        // place.
        QCOMPARE(replies.size(), 2);
        QCOMPARE(replies[0].lines, QList<QByteArray>{line});
    } else {
        QVERIFY(replies.isEmpty());
        QVERIFY(reader.error().contains(QString::number(SmtpReplyReader::kMaxLineLength)));
    }
}

void TestSmtpReply::completedLinesAreReportedWhole()
{
    SmtpReplyReader reader;
    QList<SmtpReply> replies;
    QList<QByteArray> lines;
    // Both lists are appended to and not cleared, so the comparisons below see what all the calls
    // so far have added.
    QVERIFY(reader.feed("250-first li", replies, &lines));
    QVERIFY(lines.isEmpty());
    QVERIFY(reader.midReply());
    // The CR at the end does not complete "250 last"; the line is reported when the LF arrives in
    // the next call.
    QVERIFY(reader.feed("ne\r\n250 last\r", replies, &lines));
    QCOMPARE(lines, QList<QByteArray>{"250-first line"});
    QVERIFY(replies.isEmpty());
    QVERIFY(reader.feed("\n", replies, &lines));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(lines, (QList<QByteArray>{"250-first line", "250 last"}));
    QCOMPARE(replies.size(), 1);
    QVERIFY(!reader.midReply());
    // A line that is no reply is reported too, before the reader fails.
    QVERIFY(!reader.feed("HTTP/1.1 400\r\n", replies, &lines));
    QCOMPARE(lines.last(), QByteArray("HTTP/1.1 400"));
}

void TestSmtpReply::controlCharactersAreMadeVisible_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("250 OK 已接受") << QStringLiteral("250 OK 已接受");
    QTest::newRow("line breaks") << QStringLiteral("a\r\nb\rc\nd")
                                 << QStringLiteral("a\\r\\nb\\rc\\nd");
    QTest::newRow("escape sequence") << QStringLiteral("\x1B]0;title\x07\x1B[2J")
                                     << QStringLiteral("\\x1B]0;title\\x07\\x1B[2J");
    QTest::newRow("NUL and tab") << (QStringLiteral("a") + QChar(u'\0') + u'\t' + u'b')
                                 << QStringLiteral("a\\x00\\tb");
    QTest::newRow("DEL and C1") << QStringLiteral("a\x7F") + QChar(0x9B) + QChar(0x85)
                                << QStringLiteral("a\\x7F\\u009B\\u0085");
    QTest::newRow("Unicode line separators")
        << QString(QStringLiteral("a") + QChar(0x2028) + u'b' + QChar(0x2029))
        << QStringLiteral("a\\u2028b\\u2029");
    // A backslash is not escaped itself, so text that already holds an escape comes back
    // unchanged.
    QTest::newRow("already shown stays") << QStringLiteral("a\\x1Bb") << QStringLiteral("a\\x1Bb");
}

void TestSmtpReply::controlCharactersAreMadeVisible()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(visibleText(text), shown);
    // Converting a second time must change nothing, so text may pass through visibleText() twice
    // on its way to the display.
    QCOMPARE(visibleText(shown), shown);
}

// The tests need no window system, so the main function sets up a QCoreApplication only.
QTEST_GUILESS_MAIN(TestSmtpReply)
#include "test_smtp_reply.moc"
