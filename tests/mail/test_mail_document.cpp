/*
 * Checks that a mail document, a subject and a body, survives being stored as scrambled ANSI bytes
 * and read back. The codec tests compare encodeMailDocument and decodeMailDocument with fixed
 * bytes, fixture files and hand-built stored forms, so that a mistake made alike in both
 * directions still shows. The file tests write and read inside one temporary folder that the test
 * object keeps for its whole life, so files of earlier rows stay there. The test that mounts a
 * file system in that folder notes it in m_mountPoint, and cleanup() unmounts it.
 */
#include "app/ansi_codec.h"
#include "mail/mail_document.h"
#include "tests/support/file_helpers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using tarvolin::test::readBytes;

using namespace tarvolin;

namespace {

// With TARVOLIN_SOURCE_DIR unset the path is relative to the working directory, so the fixtures
// are then found only from the top of the source tree.
QString fixturePath(const QString& name)
{
    return QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/mail/fixtures/") + name);
}

// WriteOnly empties an existing file first. Comparing the count with the size makes a short write
// fail the setup.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The stored form of a plain text, without the final CR LF.
QByteArray storedForm(const QString& plainText)
{
    return scrambleDocumentBytes(toAnsi(plainText));
}

// True only when the program starts, ends within 30 seconds and exits normally with code 0. A
// program that is not installed gives false too, so the caller can skip its test.
bool runCommand(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

Q_DECLARE_METATYPE(tarvolin::MailDocument)

class TestMailDocument : public QObject {
    Q_OBJECT

private slots:
    void emptyDocumentIsTwentyFourBytes();
    // QtTest finds the rows of a test by its name plus _data, so each fixture test needs its own
    // function even though both fill the same table.
    void writerMatchesReferenceFixture_data() { referenceFixtures(); }
    void writerMatchesReferenceFixture();
    void readerReadsReferenceFixture_data() { referenceFixtures(); }
    void readerReadsReferenceFixture();
    void reading_data();
    void reading();
    void roundTrip_data();
    void roundTrip();
    void leadByteCutOffAtTheEndIsKept();
    void writesOnlyWhatReadsBack_data();
    void writesOnlyWhatReadsBack();
    void fileRoundTripReplacesExistingContent();
    void missingFileFailsAndCreatesNothing();
    void directoryIsNoDocument();
    void unwritablePathFailsWithDescription();
    void fullDiskKeepsPreviousDocument();
    // QtTest knows this slot by its name and calls it after each test function and data row.
    void cleanup();

private:
    // Not a slot, so QtTest does not run it as a test.
    void referenceFixtures();

    // Removed with its content when the test object goes; nothing may still be mounted inside it
    // by then.
    QTemporaryDir m_dir;
    // Empty when there is nothing to unmount; cleanup() goes by this alone.
    QString m_mountPoint;
};

// The 24 bytes are 9 for the subject marker, 4 for two line breaks, 9 for the body marker and 2
// for the final CR LF, which is not scrambled. A slash, 0x2F, is stored as 0x02, and an inner CR
// LF as 20 27.
void TestMailDocument::emptyDocumentIsTwentyFourBytes()
{
    // "//subject" CR LF CR LF "Content//", every byte combined with 0x2D, then CR LF.
    const QByteArray expected = QByteArray::fromHex("02025e584f47484e5920272027"
                                                    "6e4243594843590202"
                                                    "0d0a");
    const QByteArray bytes = encodeMailDocument({});
    QCOMPARE(bytes.size(), 24);
    QCOMPARE(bytes, expected);
    QCOMPARE(decodeMailDocument(expected), MailDocument{});
}

void TestMailDocument::referenceFixtures()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    // The same texts as in tvl_reference.py, which made the files.
    QTest::newRow("empty") << QStringLiteral("empty.tvl") << QString() << QString();
    QTest::newRow("Chinese, ASCII and line breaks")
        << QStringLiteral("mixed.tvl") << QStringLiteral("春季新品 Spring 2026 特惠")
        << QStringLiteral(
               "尊敬的客户：\r\n\r\n您好！本店春季新品上市，Visit https://shop.example.cn\r\n"
               "联系人：王小明  Tel 010-12345678\r\n");
    // Each emoji is a surrogate pair in the QString and takes four bytes in the stored text, so
    // this row covers more than one- and two-byte characters.
    QTest::newRow("characters beyond GBK")
        << QStringLiteral("beyond-gbk.tvl") << QStringLiteral("问候 😀")
        << QStringLiteral("表情 😀🎉 and € sign\r\n");
}

void TestMailDocument::writerMatchesReferenceFixture()
{
    QFETCH(QString, file);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    const QByteArray fixture = readBytes(fixturePath(file));
    // Stops at a fixture that gave no bytes, which would otherwise look like a wrong encoding.
    QVERIFY(!fixture.isEmpty());
    // Compared as spaced hex, so that a failure shows readable bytes.
    QCOMPARE(encodeMailDocument({subject, body}).toHex(' '), fixture.toHex(' '));
}

void TestMailDocument::readerReadsReferenceFixture()
{
    QFETCH(QString, file);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    const MailDocument document = decodeMailDocument(readBytes(fixturePath(file)));
    QCOMPARE(document.subject, subject);
    QCOMPARE(document.body, body);
}

// plainText is the whole text before scrambling, markers included, so rows can hold forms the
// writer refuses to make.
void TestMailDocument::reading_data()
{
    QTest::addColumn<QString>("plainText");
    QTest::addColumn<bool>("finalCrLf");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    QTest::newRow("empty file") << QString() << false << QString() << QString();
    // Without a subject marker the body stays empty as well, although a body marker is there.
    QTest::newRow("no subject marker")
        << QStringLiteral("你好 Content// world") << true << QString() << QString();
    // The last two bytes are dropped only if they are CR LF. Cutting them blindly would lose the
    // "ab".
    QTest::newRow("no final CR LF: read in full")
        << QStringLiteral("主题//subject\r\n\r\nContent//正文 ab") << false
        << QStringLiteral("主题") << QStringLiteral("正文 ab");
    // The first subject marker wins in whatever letter case, and the text from there to the body
    // marker is lost.
    QTest::newRow("subject marker in capitals cuts the subject")
        << QStringLiteral("Re: //SUBJECT of it//subject\r\n\r\nContent//body") << true
        << QStringLiteral("Re: ") << QStringLiteral("body");
    QTest::newRow("markers in mixed case")
        << QStringLiteral("主题//SuBjEcT\r\n\r\ncONTENT//正文") << true << QStringLiteral("主题")
        << QStringLiteral("正文");
    // The body starts after the first body marker, even when that one stands before the subject
    // marker. Part of the subject is then read twice.
    QTest::newRow("body marker inside the subject")
        << QStringLiteral("a Content// b//subject\r\n\r\nContent//body") << true
        << QStringLiteral("a Content// b") << QStringLiteral(" b//subject\r\n\r\nContent//body");
    QTest::newRow("markers inside the body stay in it")
        << QStringLiteral("s//subject\r\n\r\nContent//x //subject y Content// z") << true
        << QStringLiteral("s") << QStringLiteral("x //subject y Content// z");
    // The fallback counts eight characters from the start of the whole text, not from the subject
    // marker: "abc//sub" goes and "ject" stays.
    QTest::newRow("no body marker: all but the first eight characters")
        << QStringLiteral("abc//subject\r\n\r\nrest") << true << QStringLiteral("abc")
        << QStringLiteral("ject\r\n\r\nrest");
}

void TestMailDocument::reading()
{
    QFETCH(QString, plainText);
    QFETCH(bool, finalCrLf);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QByteArray bytes = storedForm(plainText);
    // Appended after scrambling, because the final CR LF is stored as it is.
    if (finalCrLf)
        bytes += "\r\n";
    const MailDocument document = decodeMailDocument(bytes);
    QCOMPARE(document.subject, subject);
    QCOMPARE(document.body, body);
}

void TestMailDocument::roundTrip_data()
{
    QTest::addColumn<MailDocument>("document");
    QTest::newRow("subject only") << MailDocument{QStringLiteral("只有主题"), QString()};
    QTest::newRow("body only") << MailDocument{QString(), QStringLiteral("line 1\r\nline 2")};
    // The body's own line breaks are stored as 20 27, so removing the final CR LF must leave them
    // alone.
    QTest::newRow("body ending in line breaks")
        << MailDocument{QStringLiteral("s"), QStringLiteral("结尾\r\n\r\n")};
    // These two characters are a space and an apostrophe, stored as 0D 0A. The file then ends in
    // 0D 0A 0D 0A, and only the last pair may be removed.
    QTest::newRow("body ending in the scrambled form of CR LF")
        << MailDocument{QStringLiteral("s"),
                        QString(QChar(0x0D ^ kDocumentScramble)) + QChar(0x0A ^ kDocumentScramble)};
    QTest::newRow("every byte value below 0x80")
        << MailDocument{QStringLiteral("ascii"), [] {
                            QString all;
                            // Starts at the zero character, so neither direction may stop at a
                            // zero byte.
                            for (char16_t c = 0; c < 0x80; ++c)
                                all += QChar(c);
                            return all;
                        }()};
    // Scrambling can turn a valid trail byte into one GBK does not use, for example 0x52 into
    // 0x7F. The stored bytes must therefore be unscrambled before they are converted to text.
    QTest::newRow("trail bytes that scramble outside the GBK ranges")
        << MailDocument{QStringLiteral("丂亐乣"), QStringLiteral("齄龠鼷 〇 ￥")};
    QTest::newRow("four-byte forms")
        << MailDocument{QStringLiteral("𠀀 😀"), QStringLiteral("€ ₹ 🎉 ﬀ \u00A0 \u2028")};
}

void TestMailDocument::roundTrip()
{
    QFETCH(MailDocument, document);
    QCOMPARE(decodeMailDocument(encodeMailDocument(document)), document);
}

// 0x41 is stored as 0x6C; the 0xB0 would become 0x9D if it were scrambled without its second byte.
void TestMailDocument::leadByteCutOffAtTheEndIsKept()
{
    // A stored form that ends on a lead byte: the byte is kept unscrambled
    // and nothing past the end is read.
    QCOMPARE(scrambleDocumentBytes(QByteArrayView("\x41\xB0", 2)), QByteArray("\x6C\xB0", 2));
    // Combining twice with the same value restores the input, here a two-byte character followed
    // by a single byte.
    QCOMPARE(scrambleDocumentBytes(scrambleDocumentBytes("\xD6\xD0\x41")),
             QByteArray("\xD6\xD0\x41"));
}

void TestMailDocument::writesOnlyWhatReadsBack_data()
{
    QTest::addColumn<MailDocument>("document");
    QTest::addColumn<QString>("refusal"); // empty: written, and it reads back the same

    const QString cut = documenttext::kSubjectHoldsSubjectMarker;
    const QString body = documenttext::kSubjectHoldsBodyMarker;
    const auto withSubject = [](const char16_t* subject) {
        return MailDocument{QString::fromUtf16(subject), QStringLiteral("正文\r\n第二行")};
    };
    QTest::newRow("subject marker") << withSubject(u"春季 //subject 新品") << cut;
    QTest::newRow("subject marker in capitals") << withSubject(u"Re: //SUBJECT") << cut;
    QTest::newRow("body marker") << withSubject(u"a Content// b") << body;
    QTest::newRow("body marker in small letters") << withSubject(u"content//") << body;
    // The subject marker follows the subject directly, so the stored text reads "Our new
    // Content//subject" and holds a body marker that the subject alone does not show.
    QTest::newRow("subject ending in Content") << withSubject(u"Our new Content") << body;
    // Joined with the subject marker this gives "content///subject", which holds the body marker
    // too.
    QTest::newRow("subject ending in content/") << withSubject(u"新 content/") << body;
    // Half a surrogate pair is no character, so no stored form could bring it back.
    QTest::newRow("lone surrogate") << MailDocument{QStringLiteral("s"), QString(QChar(0xD800))}
                                    << documenttext::kUnstorableCharacters;

    QTest::newRow("Content in the middle")
        << withSubject(u"Contents of our catalogue") << QString();
    QTest::newRow("Content with a space before the end") << withSubject(u"Content /") << QString();
    QTest::newRow("subject ending in a slash") << withSubject(u"A/B/") << QString();
    // In "see ////subject" the marker first matches at the last two slashes, so the subject keeps
    // its own two.
    QTest::newRow("subject ending in //") << withSubject(u"see //") << QString();
    QTest::newRow("markers in the body")
        << MailDocument{QStringLiteral("s"), QStringLiteral("x //subject y Content// z")}
        << QString();
}

void TestMailDocument::writesOnlyWhatReadsBack()
{
    QFETCH(MailDocument, document);
    QFETCH(QString, refusal);
    const QString path = m_dir.filePath(QStringLiteral("checked.tvl"));
    // The rows share this path, and a file left by an earlier one would fail the existence check
    // for a refused document.
    QFile::remove(path);
    QString error;
    const bool written = writeMailDocumentFile(path, document, &error);
    if (refusal.isEmpty()) {
        QVERIFY2(written, qPrintable(error));
        QByteArray bytes;
        QVERIFY2(readMailDocumentFile(path, &bytes, &error), qPrintable(error));
        QCOMPARE(decodeMailDocument(bytes), document);
    } else {
        QVERIFY(!written);
        // The whole message is compared: the reason, then the path on its own line.
        QCOMPARE(error, refusal + QStringLiteral("\r\n") + path);
        QVERIFY(!QFile::exists(path));
    }
}

void TestMailDocument::fileRoundTripReplacesExistingContent()
{
    const QString path = m_dir.filePath(QStringLiteral("replace.tvl"));
    // The 5000 old bytes are far more than the new document needs, so a writer that did not drop
    // the old end would leave some of them behind.
    QVERIFY(writeBytes(path, QByteArray(5000, 'x')));
    const MailDocument document{QStringLiteral("新主题"), QStringLiteral("新的正文\r\n")};
    QString error;
    QVERIFY2(writeMailDocumentFile(path, document, &error), qPrintable(error));
    QCOMPARE(readBytes(path), encodeMailDocument(document));

    QByteArray bytes;
    QVERIFY2(readMailDocumentFile(path, &bytes, &error), qPrintable(error));
    QCOMPARE(decodeMailDocument(bytes), document);
}

void TestMailDocument::missingFileFailsAndCreatesNothing()
{
    const QString path = m_dir.filePath(QStringLiteral("no such document.tvl"));
    // Filled beforehand to show that a failed read leaves the caller's buffer as it was.
    QByteArray bytes = "unchanged";
    QString error;
    QVERIFY(!readMailDocumentFile(path, &bytes, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(bytes, QByteArray("unchanged"));
    QVERIFY(!QFile::exists(path));
}

void TestMailDocument::directoryIsNoDocument()
{
    QByteArray bytes;
    QString error;
    // The path exists, so a reader that only tested for existence would not notice the fault.
    QVERIFY(!readMailDocumentFile(m_dir.path(), &bytes, &error));
    QVERIFY(!error.isEmpty());
}

void TestMailDocument::unwritablePathFailsWithDescription()
{
    // A folder in the path that is a regular file: no one can create the document.
    const QString notADir = m_dir.filePath(QStringLiteral("plain-file"));
    QVERIFY(writeBytes(notADir, "x"));
    const QString path = notADir + QStringLiteral("/mail.tvl");
    QString error;
    QVERIFY(!writeMailDocumentFile(path, {QStringLiteral("s"), QStringLiteral("b")}, &error));
    QVERIFY2(error.contains(path), qPrintable(error));
}

void TestMailDocument::fullDiskKeepsPreviousDocument()
{
    // A small file system of its own that the new document does not fit in.
    m_mountPoint = m_dir.filePath(QStringLiteral("small-disk"));
    QVERIFY(QDir().mkpath(m_mountPoint));
    if (!runCommand(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=64k"), QStringLiteral("tmpfs"), m_mountPoint})) {
        // Nothing was mounted, so cleanup() must not call umount.
        m_mountPoint.clear();
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    }
    const QString path = m_mountPoint + QStringLiteral("/mail.tvl");
    const MailDocument old{QStringLiteral("旧主题"), QStringLiteral("旧正文")};
    QString error;
    QVERIFY2(writeMailDocumentFile(path, old, &error), qPrintable(error));
    const QByteArray oldBytes = readBytes(path);

    // 204,800 characters of two bytes each come to 400 KiB, against a file system of 64 KiB.
    const MailDocument big{QStringLiteral("大"), QString(200 * 1024, QChar(u'长'))};
    QVERIFY(!writeMailDocumentFile(path, big, &error));
    QVERIFY2(error.contains(path), qPrintable(error));
    QCOMPARE(readBytes(path), oldBytes);
    // Hidden files are listed too, so a partial or temporary file left by the failed write would
    // show.
    QCOMPARE(QDir(m_mountPoint).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("mail.tvl")});
}

// Also runs after a failed check, which leaves the test function early. A folder that is still a
// mount point cannot be deleted, so this has to come before m_dir is removed.
void TestMailDocument::cleanup()
{
    if (!m_mountPoint.isEmpty()) {
        runCommand(QStringLiteral("umount"), {m_mountPoint});
        m_mountPoint.clear();
    }
}

QTEST_GUILESS_MAIN(TestMailDocument)
#include "test_mail_document.moc"
