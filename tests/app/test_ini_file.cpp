/*
 * Pins down how INI files are read and written, byte for byte. Reading is checked through
 * ini::getString, which hands back a buffer of fixed size and a count, and writing through
 * ini::writeString, ini::writeStrings and WriteIni. The write tests put known bytes in a file,
 * change one or more entries and compare the whole file, so comments, blank lines, line endings
 * and foreign sections have to survive. Refused writes must name their cause and leave the file
 * unchanged. All tests share one temporary folder and keep apart by using file names of their own.
 */
#include "app/ansi_codec.h"
#include "app/app_state.h"
#include "app/ini_file.h"
#include "app/settings_store.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using tarvolin::test::readBytes;
using tarvolin::test::writeBytes;

using namespace tarvolin;

namespace {

} // namespace

class TestIniFile : public QObject {
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
    void cutsAtSizeMinusOne();
    void missingFileGivesDefaultAndZero();
    void writing_data();
    void writing();
    void writeCreatesMissingFile();
    void writeKeepsHandWrittenFileByteForByte();
    void writeFailureNamesTheFile();
    void readOnlyFileIsNotReplaced();
    void survivesGarbageAndLongLines();
    void lineBreakIsNeverWritten_data();
    void lineBreakIsNeverWritten();
    void severalEntriesAsSuccessiveWrites_data();
    void severalEntriesAsSuccessiveWrites();
    void lineBreakInOneEntryWritesNone();

private:
    // One folder for the whole run, not one per test. A test that needs a file to be missing must
    // remove it first or use a name that no other test writes.
    QTemporaryDir m_dir;
};

void TestIniFile::reading_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    // The count is the length of the value found, without the NUL bytes behind it. A missing key
    // and an empty value both give 0, so a caller cannot tell them apart by the count.
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("value");

    const QByteArray basic = "[Config]\r\nSmtpServer=mail.example.com\r\nEmail=a@b.cn\r\n";
    QTest::newRow("plain value") << basic << QByteArray("Config") << QByteArray("SmtpServer") << 16
                                 << QByteArray("mail.example.com");
    QTest::newRow("section and key ignore letter case")
        << basic << QByteArray("CONFIG") << QByteArray("smtpserver") << 16
        << QByteArray("mail.example.com");
    QTest::newRow("missing key") << basic << QByteArray("Config") << QByteArray("CompanyName") << 0
                                 << QByteArray();
    QTest::newRow("missing section")
        << basic << QByteArray("Other") << QByteArray("Email") << 0 << QByteArray();
    QTest::newRow("empty value") << QByteArray("[Config]\nEmail=\n") << QByteArray("Config")
                                 << QByteArray("Email") << 0 << QByteArray();
    QTest::newRow("white space around key and value")
        << QByteArray("[Config]\n  Email \t=   a@b.cn  \t\n") << QByteArray("Config")
        << QByteArray("Email") << 6 << QByteArray("a@b.cn");
    // Quotes protect the spaces inside them: the two spaces on either side of ACME survive, which
    // gives 2 + 4 + 2 = 8 bytes, while unquoted values are trimmed.
    QTest::newRow("double quotes dropped, spaces inside kept")
        << QByteArray("[Config]\nCompanyName=\"  ACME  \"\n") << QByteArray("Config")
        << QByteArray("CompanyName") << 8 << QByteArray("  ACME  ");
    QTest::newRow("single quotes dropped")
        << QByteArray("[Config]\nCompanyName='x y'\n") << QByteArray("Config")
        << QByteArray("CompanyName") << 3 << QByteArray("x y");
    // The value in the file is x between two double quotes on each side. Only the outer pair goes,
    // which leaves three bytes, the x with one quote on each side.
    QTest::newRow("only one pair of quotes dropped")
        << QByteArray("[Config]\nCompanyName=\"\"x\"\"\n") << QByteArray("Config")
        << QByteArray("CompanyName") << 3 << QByteArray("\"x\"");
    // A quote is dropped only if the same character stands at both ends; here a double quote opens
    // and a single quote closes, so all 3 bytes stay.
    QTest::newRow("unmatched quotes kept")
        << QByteArray("[Config]\nCompanyName=\"x'\n") << QByteArray("Config")
        << QByteArray("CompanyName") << 3 << QByteArray("\"x'");
    // The same key stands before and after the wanted section, so a search that ignored where the
    // section starts or ends would return a or b.
    QTest::newRow("key in another section not found")
        << QByteArray("[A]\nEmail=a\n[Config]\nOther=1\n[B]\nEmail=b\n") << QByteArray("Config")
        << QByteArray("Email") << 0 << QByteArray();
    QTest::newRow("first of duplicate keys")
        << QByteArray("[Config]\nEmail=first\nEmail=second\n") << QByteArray("Config")
        << QByteArray("Email") << 5 << QByteArray("first");
    // The line is split at its first equals sign, and the rest, a=b, is the value.
    QTest::newRow("value holding an equals sign")
        << QByteArray("[Config]\nEmail=a=b\n") << QByteArray("Config") << QByteArray("Email") << 3
        << QByteArray("a=b");
    QTest::newRow("file without sections") << QByteArray("Email=a@b.cn\n") << QByteArray("Config")
                                           << QByteArray("Email") << 0 << QByteArray();
}

void TestIniFile::reading()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(int, count);
    QFETCH(QByteArray, value);

    const QString path = m_dir.filePath(QStringLiteral("read.ini"));
    writeBytes(path, content);
    // The size of 50 covers the value and its closing NUL. The default is empty, so rows that find
    // nothing expect an empty buffer.
    const ini::ReadResult result = ini::getString(section, key, QByteArrayView(), 50, path);
    QCOMPARE(result.count, count);
    QCOMPARE(result.buffer.size(), 50);
    QCOMPARE(QByteArray(result.buffer.constData()), value); // up to the first NUL
    // All bytes behind the value must be NUL, not just the first one. For mail.example.com, 16
    // bytes long, that makes 34 of them.
    QVERIFY(result.buffer.mid(value.size()).count('\0') == 50 - value.size());
}

void TestIniFile::cutsAtSizeMinusOne()
{
    // 25 Chinese characters are 50 bytes of GBK: 49 of them come back.
    const QByteArray value = toAnsi(QString(25, QChar(0x4E2D)));
    QCOMPARE(value.size(), 50);
    const QString path = m_dir.filePath(QStringLiteral("long.ini"));
    writeBytes(path, "[Config]\r\nCompanyName=" + value + "\r\n");
    const ini::ReadResult result = ini::getString("Config", "CompanyName", "", 50, path);
    // The cut counts bytes, not characters: 24 whole characters take 48 bytes, and byte 49 is the
    // first half of the 25th. Whoever decodes the buffer must expect half a character at its end.
    QCOMPARE(result.count, 49);
    QCOMPARE(result.buffer.left(49), value.left(49));
    QCOMPARE(result.buffer.at(49), '\0');
}

void TestIniFile::missingFileGivesDefaultAndZero()
{
    const ini::ReadResult result = ini::getString(
        "Config", "Email", "fallback", 50, m_dir.filePath(QStringLiteral("does-not-exist.ini")));
    // The count stays 0 although the buffer holds the default, so the count tells a value that was
    // found from a default that was filled in.
    QCOMPARE(result.count, 0);
    QCOMPARE(QByteArray(result.buffer.constData()), QByteArray("fallback"));
}

void TestIniFile::writing_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("empty file") << QByteArray() << QByteArray("Config") << QByteArray("Email")
                                << QByteArray("a@b.cn")
                                << QByteArray("[Config]\r\nEmail=a@b.cn\r\n");
    QTest::newRow("replace existing value, own line ending kept")
        << QByteArray("[Config]\nEmail=old\nOther=1\n") << QByteArray("Config")
        << QByteArray("Email") << QByteArray("new") << QByteArray("[Config]\nEmail=new\nOther=1\n");
    // The matching line is rewritten with the key as the caller spells it and without the spaces
    // around the equals sign, while the section header keeps its own spelling.
    QTest::newRow("key compared without case")
        << QByteArray("[config]\r\nEMAIL = old\r\n") << QByteArray("Config") << QByteArray("Email")
        << QByteArray("new") << QByteArray("[config]\r\nEmail=new\r\n");
    // The entry goes behind A=1 and not at the end of the section's lines, so the blank line still
    // separates it from the next section.
    QTest::newRow("new key follows the section's last entry, before blank lines")
        << QByteArray("[Config]\r\nA=1\r\n\r\n[Next]\r\nB=2\r\n") << QByteArray("Config")
        << QByteArray("Email") << QByteArray("x")
        << QByteArray("[Config]\r\nA=1\r\nEmail=x\r\n\r\n[Next]\r\nB=2\r\n");
    QTest::newRow("new section appended")
        << QByteArray("; comment\r\n[Other]\r\nA=1\r\n") << QByteArray("Config")
        << QByteArray("Email") << QByteArray("x")
        << QByteArray("; comment\r\n[Other]\r\nA=1\r\n[Config]\r\nEmail=x\r\n");
    // The open last line must be closed first, otherwise the result would be A=1B=2 on a single
    // line.
    QTest::newRow("file without final line break")
        << QByteArray("[Config]\r\nA=1") << QByteArray("Config") << QByteArray("B")
        << QByteArray("2") << QByteArray("[Config]\r\nA=1\r\nB=2\r\n");
    // Replacing keeps the line's own ending, and here that is none, so no line break is added.
    QTest::newRow("replacing the last line without line break")
        << QByteArray("[Config]\r\nA=1") << QByteArray("Config") << QByteArray("A")
        << QByteArray("2") << QByteArray("[Config]\r\nA=2");
}

void TestIniFile::writing()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);

    const QString path = m_dir.filePath(QStringLiteral("write.ini"));
    writeBytes(path, before);
    const Result<> written = ini::writeString(section, key, value, path);
    QVERIFY2(written, qPrintable(test::errorText(written)));
    QCOMPARE(readBytes(path), after);
}

void TestIniFile::writeCreatesMissingFile()
{
    const QString path = m_dir.filePath(QStringLiteral("created.ini"));
    // Makes sure that the write starts with no file, whatever an earlier run of the test left in
    // the shared folder.
    QFile::remove(path);
    QVERIFY(ini::writeString("Config", "SmtpServer", "smtp.example.com", path));
    QCOMPARE(readBytes(path), QByteArray("[Config]\r\nSmtpServer=smtp.example.com\r\n"));
}

void TestIniFile::writeKeepsHandWrittenFileByteForByte()
{
    const QByteArray handWritten = "; Tarvolin settings, edited by hand\r\n"
                                   "[Proxy]\r\n"
                                   "Host = proxy.local   ; trailing comment\r\n"
                                   "\r\n"
                                   "[Config]\r\n"
                                   "# a note\r\n"
                                   "SmtpServer=old.example.com\r\n"
                                   "Email =  \"me@example.com\"\r\n"
                                   "\r\n"
                                   "[Tail]\n"
                                   "Mixed=line endings\n";
    const QString path = m_dir.filePath(QStringLiteral("hand.ini"));
    writeBytes(path, handWritten);

    QVERIFY(ini::writeString("Config", "SmtpServer", "new.example.com", path));
    QVERIFY(ini::writeString("Config", "CompanyName", toAnsi(u"中文公司"), path));

    // The expected bytes come from the original text with just two edits, so any other change
    // shows up. CompanyName was not there before and belongs directly behind Email, ahead of the
    // blank line and the [Tail] section, whose bare LF endings must stay.
    QByteArray expected = handWritten;
    expected.replace("SmtpServer=old.example.com", "SmtpServer=new.example.com");
    expected.replace("Email =  \"me@example.com\"\r\n",
                     "Email =  \"me@example.com\"\r\nCompanyName=" + toAnsi(u"中文公司") + "\r\n");
    QCOMPARE(readBytes(path), expected);

    // The line for Email was not touched by the writes and still has its odd spacing and quotes;
    // reading it must drop both.
    const ini::ReadResult email = ini::getString("Config", "Email", "", 50, path);
    QCOMPARE(QByteArray(email.buffer.constData()), QByteArray("me@example.com"));
}

void TestIniFile::writeFailureNamesTheFile()
{
    // The parent of the file is a regular file: no one can write there, root included.
    const QString notADir = m_dir.filePath(QStringLiteral("not-a-dir"));
    writeBytes(notADir, "x");
    const QString path = notADir + QStringLiteral("/email.ini");
    const Result<> refused = ini::writeString("Config", "Email", "a@b.cn", path);
    QVERIFY(!refused);
    const QString error = refused.error().text;
    QVERIFY2(error.contains(path), qPrintable(error));
}

void TestIniFile::readOnlyFileIsNotReplaced()
{
    const QString path = m_dir.filePath(QStringLiteral("readonly.ini"));
    writeBytes(path, "[Config]\r\nEmail=old\r\n");
    // Replacing a file by renaming another onto it needs, on Unix, only a writable folder. The
    // refusal therefore has to come from looking at the permissions of the file itself.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const Result<> refused = ini::writeString("Config", "Email", "new", path);
    QVERIFY(!refused);
    const QString error = refused.error().text;
    QVERIFY2(error.contains(path), qPrintable(error));
    QCOMPARE(readBytes(path), QByteArray("[Config]\r\nEmail=old\r\n"));
    // Made writable again because some platforms will not delete a read-only file, and m_dir has
    // to remove it at the end.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

void TestIniFile::survivesGarbageAndLongLines()
{
    QByteArray garbage;
    // Since 37 and 256 have no common factor, the sequence runs through all 256 byte values, 16
    // times over in 4096 steps. It thus holds NUL bytes, line breaks, brackets and equals signs.
    for (int i = 0; i < 4096; ++i)
        garbage += char((i * 37 + 11) % 256);
    // The wanted section lies between a line of 2 MiB and more garbage, so the reader must neither
    // stop at a NUL byte nor limit the length of a line.
    const QByteArray content = garbage + "\n" + QByteArray(2 * 1024 * 1024, 'x') + "\n" +
                               "[Config]\nEmail=" + QByteArray(100000, 'y') + "\n" + garbage + "\n";
    const QString path = m_dir.filePath(QStringLiteral("garbage.ini"));
    writeBytes(path, content);

    const ini::ReadResult result = ini::getString("Config", "Email", "", 50, path);
    QCOMPARE(result.count, 49);
    QCOMPARE(result.buffer.left(49), QByteArray(49, 'y'));

    QVERIFY(ini::writeString("Config", "SmtpServer", "mail.example.com", path));
    const QByteArray after = readBytes(path);
    // Everything but the one new line is kept as it was.
    const QByteArray entry = "SmtpServer=mail.example.com";
    const qsizetype at = after.indexOf(entry);
    QVERIFY(at > 0);
    QByteArray without = after;
    // Cuts the new entry out again with its line ending, two bytes for CRLF and one for LF. The
    // test thus leaves open where the entry went and which ending it got, but nothing else may
    // differ.
    without.remove(at, entry.size() + (after.mid(at + entry.size(), 2) == "\r\n" ? 2 : 1));
    QCOMPARE(without.size(), content.size());
    QVERIFY(without == content);
    const ini::ReadResult server = ini::getString("Config", "SmtpServer", "", 50, path);
    QCOMPARE(QByteArray(server.buffer.constData()), QByteArray("mail.example.com"));
}

void TestIniFile::lineBreakIsNeverWritten_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    // Written as it stands, this value would become two lines, the second an entry that nobody
    // asked for.
    QTest::newRow("value with a second entry")
        << QByteArray("Config") << QByteArray("SmtpServer")
        << QByteArray("smtp.example.cn\r\nSmtpServer=evil.example.cn");
    // This one would open a new section in the middle, and entries behind it would then belong to
    // Other instead of Config.
    QTest::newRow("value with a new section")
        << QByteArray("Config") << QByteArray("CompanyName") << QByteArray("a\n[Other]");
    // A lone carriage return counts as a line break too, not only LF or CRLF.
    QTest::newRow("value with a carriage return")
        << QByteArray("Config") << QByteArray("Email") << QByteArray("a\rb");
    QTest::newRow("key with a line break")
        << QByteArray("Config") << QByteArray("Email\nUser") << QByteArray("x");
    QTest::newRow("section with a line break")
        << QByteArray("Config]\n[Other") << QByteArray("Email") << QByteArray("x");
}

void TestIniFile::lineBreakIsNeverWritten()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    const QString path = m_dir.filePath(QStringLiteral("breaks.ini"));
    const QByteArray before = "[Config]\r\nEmail=old@example.cn\r\n";
    writeBytes(path, before);
    const Result<> refused = ini::writeString(section, key, value, path);
    QVERIFY(!refused);
    const QString error = refused.error().text;
    // The message has to give both the file and the reason; the word looked for means line break.
    QVERIFY2(error.contains(path) && error.contains(QStringLiteral("换行")), qPrintable(error));
    QCOMPARE(readBytes(path), before);

    // Through the INI fields of the application state alike.
    AppState state;
    // WriteIni() takes its file, section, key and value from these four fields. Latin-1 is enough
    // for the conversion because all rows are plain ASCII.
    state.varIniFile = path;
    state.varIniSection = QString::fromLatin1(section);
    state.varIniKey = QString::fromLatin1(key);
    state.varIniValue = QString::fromLatin1(value);
    QVERIFY(!WriteIni(state));
    QCOMPARE(readBytes(path), before);
}

void TestIniFile::severalEntriesAsSuccessiveWrites_data()
{
    QTest::addColumn<QByteArray>("before");
    // Empty bytes stand for a missing file here, not for an empty one: the test writes the two
    // files only if there is something to put in them.
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("keys replaced in place, LF kept")
        << QByteArray("[Config]\nSmtpServer=old\nEmail=old@b.cn\n");
    QTest::newRow("hand-written with other sections and blank lines")
        << QByteArray("; note\r\n[Proxy]\r\nHost = p ; c\r\n\r\n[config]\r\n# x\r\n"
                      "EMAIL = \"old@b.cn\"\r\n\r\n\r\n[Tail]\nA=1\n");
    QTest::newRow("no final line break") << QByteArray("[Config]\r\nPort=25");
    QTest::newRow("section missing") << QByteArray("[Other]\r\nA=1\r\n");
}

// One save of several entries gives the bytes that one write per entry gave.
void TestIniFile::severalEntriesAsSuccessiveWrites()
{
    QFETCH(QByteArray, before);
    // Port comes twice, so the later 465 must win over 587 and leave a single line. The entry for
    // Other in between makes the batch change section and come back. In the row with the [Tail]
    // section, its A=1 must stay, as the A to be set belongs to Other.
    const std::vector<ini::Entry> entries = {
        {"Config", "SmtpServer", "smtp.example.cn"},
        {"Config", "Email", "sales@example.cn"},
        {"Config", "CompanyName", toAnsi(u"示例贸易公司")},
        {"Config", "Port", "587"},
        {"Other", "A", "2"},
        {"Config", "Port", "465"},
    };
    const QString oneByOne = m_dir.filePath(QStringLiteral("one-by-one.ini"));
    const QString together = m_dir.filePath(QStringLiteral("together.ini"));
    QFile::remove(oneByOne);
    QFile::remove(together);
    if (!before.isEmpty()) {
        writeBytes(oneByOne, before);
        writeBytes(together, before);
    }
    for (const ini::Entry& entry : entries)
        QVERIFY(ini::writeString(entry.section, entry.key, entry.value, oneByOne));
    const Result<> written = ini::writeStrings(entries, together);
    QVERIFY2(written, qPrintable(test::errorText(written)));
    // Order matters as well as content. For the row without a final line break both files should
    // begin with Port=465 in its old place, followed by SmtpServer, Email and CompanyName, and end
    // with the new section Other.
    QCOMPARE(readBytes(together), readBytes(oneByOne));
}

void TestIniFile::lineBreakInOneEntryWritesNone()
{
    const QString path = m_dir.filePath(QStringLiteral("break-in-batch.ini"));
    const QByteArray before = "[Config]\r\nEmail=old@example.cn\r\n";
    writeBytes(path, before);
    // The bad entry stands between two good ones. SmtpServer, which comes before it, must not
    // reach the file either, so a batch is written as a whole or not at all.
    const Result<> refused = ini::writeStrings({{"Config", "SmtpServer", "smtp.example.cn"},
                                                {"Config", "CompanyName", "A\r\n[Config]"},
                                                {"Config", "Email", "new@example.cn"}},
                                               path);
    QVERIFY(!refused);
    const QString error = refused.error().text;
    // With several entries in one call, the message must name the key at fault for the user to
    // find it.
    QVERIFY2(error.contains(QStringLiteral("CompanyName")), qPrintable(error));
    QCOMPARE(readBytes(path), before);
}

// Supplies main() with a QCoreApplication and runs the private slots in the order of their
// declaration.
QTEST_GUILESS_MAIN(TestIniFile)
#include "test_ini_file.moc"
