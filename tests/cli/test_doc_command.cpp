/*
 * Runs the built tarvolin-cli as a separate process and checks doc make and doc show by exit code,
 * output and the bytes of the documents. Results are compared with the library's own encoder and
 * decoder, and documents are also exchanged in both directions with a Python implementation, which
 * would expose a mistake that the program's writer and reader share. TARVOLIN_BIN_DIR and
 * TARVOLIN_SOURCE_DIR must be set, as they locate the program and the Python script. The tests
 * share one temporary folder, so each test function keeps to file names of its own.
 */
#include "mail/mail_document.h"
#include "tests/support/file_faults.h"
#include "tests/support/file_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using tarvolin::test::readBytes;
using tarvolin::test::writeBytes;

using namespace tarvolin;

namespace {

// An exitCode of -1 means the program did not start, ran out of time or crashed; out and err are
// then empty. The tests expect 0 or 2, so such a run cannot pass for a result.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Feeds input to the program, waits for its end and collects both streams. On an early return the
// QProcess destructor kills a child that is still running.
Run runProgram(const QString& program, const QStringList& arguments,
               const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    Run run;
    if (!process.waitForStarted(30000))
        return run;
    process.write(input);
    // Gives the child end of file on standard input. Without it, a doc make that reads its body
    // there would wait until the timeout below.
    process.closeWriteChannel();
    // The exit status is checked as well because the exit code means nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// With no input given, the program finds its standard input empty and at its end, so it cannot
// wait for a terminal.
Run cli(const QStringList& arguments, const QByteArray& input = QByteArray())
{
    return runProgram(
        QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR")).filePath(QStringLiteral("tarvolin-cli")),
        arguments, input);
}

// The independent implementation of the format, kept beside the tests.
Run reference(const QStringList& arguments)
{
    const QString script = QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                               .filePath(QStringLiteral("tests/mail/tvl_reference.py"));
    return runProgram(QStringLiteral("/usr/bin/python3"), QStringList{script} + arguments);
}

// What doc show must print: the subject, one blank line, then the body with its line breaks
// untouched and nothing added after it. An empty subject and body therefore give just two line
// breaks.
QByteArray showOutput(const QString& subject, const QString& body)
{
    return (subject + QStringLiteral("\n\n") + body).toUtf8();
}

} // namespace

class TestDocCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void makeThenShow_data();
    void makeThenShow();
    void crlfOptionWritesEditorLineBreaks();
    void showsDocumentsOfTheReferenceImplementation();
    void madeDocumentsOpenInTheReferenceImplementation();
    void helpDocumentsTheCommand_data();
    void helpDocumentsTheCommand();
    void failures_data();
    void failures();
    void failedMakeKeepsExistingDocument();
    void subjectThatWouldNotReadBackIsRefused();
    void makeOntoAFullDiskKeepsExistingDocument();

private:
    // Only builds the name; nothing is created, so a path can also stand for a file that must be
    // missing.
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Lives as long as the test object, so files written by one test or data row are still there
    // for the later ones.
    QTemporaryDir m_dir;
};

// Qt Test runs this before the other tests and skips them if it fails, so a missing program or
// interpreter is reported once and not as a string of failed runs.
void TestDocCommand::initTestCase()
{
    QVERIFY(QFile::exists(
        QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR")).filePath(QStringLiteral("tarvolin-cli"))));
    QVERIFY2(QFile::exists(QStringLiteral("/usr/bin/python3")),
             "Debian's python3 runs the reference implementation");
}

void TestDocCommand::makeThenShow_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("fromFile");

    QTest::newRow("body from a file")
        << QStringLiteral("春季新品 Spring") << QStringLiteral("您好：\r\n新品上市。\r\n") << true;
    QTest::newRow("body from standard input")
        << QStringLiteral("主题") << QStringLiteral("第一行\n第二行 😀 €") << false;
    // The empty subject is still passed as an argument of its own, so --subject has a value here,
    // unlike in the failures row that ends at --subject.
    QTest::newRow("empty subject and body") << QString() << QString() << false;
    QTest::newRow("subject over fifty characters kept whole")
        << QString(60, u'长') << QStringLiteral("b") << true;
}

// Makes a document, compares its bytes with encodeMailDocument for the same texts, then has doc
// show print it back. Checking the bytes first tells a fault in writing from one in reading.
void TestDocCommand::makeThenShow()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(bool, fromFile);
    // The row's name goes into the file name, so no row can pass on a document that an earlier one
    // left behind.
    const QString out =
        path(QStringLiteral("made %1.tvl").arg(QString::fromUtf8(QTest::currentDataTag())));
    QStringList arguments{QStringLiteral("doc"), QStringLiteral("make"),
                          QStringLiteral("--subject"), subject};
    QByteArray input;
    if (fromFile) {
        const QString bodyFile = path(QStringLiteral("body.txt"));
        writeBytes(bodyFile, body.toUtf8());
        arguments << QStringLiteral("--body-file") << bodyFile;
    } else {
        // With no --body-file among the arguments, doc make takes the body from standard input.
        input = body.toUtf8();
    }
    arguments << out;
    const Run made = cli(arguments, input);
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QCOMPARE(readBytes(out), encodeMailDocument({subject, body}));

    const Run shown = cli({QStringLiteral("doc"), QStringLiteral("show"), out});
    QCOMPARE(shown.exitCode, 0);
    QCOMPARE(shown.out, showOutput(subject, body));
}

void TestDocCommand::crlfOptionWritesEditorLineBreaks()
{
    const QString out = path(QStringLiteral("crlf.tvl"));
    // The input mixes both kinds of line break: the lone LF after a and c must become CR LF, while
    // the CR LF after b must not be doubled. The subject is given in the --subject=s form here.
    const Run made = cli({QStringLiteral("doc"), QStringLiteral("make"),
                          QStringLiteral("--subject=s"), QStringLiteral("--crlf"), out},
                         "a\nb\r\nc\n");
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QCOMPARE(decodeMailDocument(readBytes(out)).body, QStringLiteral("a\r\nb\r\nc\r\n"));
}

void TestDocCommand::showsDocumentsOfTheReferenceImplementation()
{
    const QString bodyFile = path(QStringLiteral("reference body.txt"));
    // Mixes CR LF, an emoji that takes two UTF-16 units, and slashes around words inside the text;
    // doc show must give all of it back unchanged.
    const QString body = QStringLiteral("尊敬的客户：\r\n价格 100 元 🎉\r\n//subject Content// 尾");
    writeBytes(bodyFile, body.toUtf8());
    const QString document = path(QStringLiteral("by reference.tvl"));
    const Run made =
        reference({QStringLiteral("make"), document, QStringLiteral("问候 😀 Hello"), bodyFile});
    QVERIFY2(made.exitCode == 0, made.err.constData());

    const Run shown = cli({QStringLiteral("doc"), QStringLiteral("show"), document});
    QCOMPARE(shown.exitCode, 0);
    QCOMPARE(shown.out, showOutput(QStringLiteral("问候 😀 Hello"), body));
}

// The opposite direction: the program writes and the Python script reads. The body goes in through
// standard input without --crlf, so its CR LF pairs must arrive as they are.
void TestDocCommand::madeDocumentsOpenInTheReferenceImplementation()
{
    const QString subject = QStringLiteral("报价 Quote 😀");
    const QString body = QStringLiteral("第一行\r\n二 € ₹\r\nlast");
    const QString document = path(QStringLiteral("for reference.tvl"));
    const Run made = cli({QStringLiteral("doc"), QStringLiteral("make"),
                          QStringLiteral("--subject"), subject, document},
                         body.toUtf8());
    QVERIFY2(made.exitCode == 0, made.err.constData());

    const Run read = reference({QStringLiteral("show"), document});
    QVERIFY2(read.exitCode == 0, read.err.constData());
    // The script prints a JSON object, so subject and body can be compared separately without
    // relying on a layout of the output.
    const QJsonObject texts = QJsonDocument::fromJson(read.out).object();
    QCOMPARE(texts.value(QStringLiteral("subject")).toString(), subject);
    QCOMPARE(texts.value(QStringLiteral("body")).toString(), body);
}

void TestDocCommand::helpDocumentsTheCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("tarvolin-cli --help") << QStringList{QStringLiteral("--help")};
    QTest::newRow("doc --help") << QStringList{QStringLiteral("doc"), QStringLiteral("--help")};
    QTest::newRow("doc make --help")
        << QStringList{QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--help")};
}

// The same two usage lines must appear on standard output whether help is asked of the program, of
// doc or of doc make.
void TestDocCommand::helpDocumentsTheCommand()
{
    QFETCH(QStringList, arguments);
    const Run run = cli(arguments);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains("doc show FILE.tvl"));
    QVERIFY(run.out.contains("doc make --subject TEXT [--body-file FILE]"));
}

// Also creates the files that the rows refer to. missing.tvl, no-body.txt and out.tvl are
// deliberately not created.
void TestDocCommand::failures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");

    const QString missing = path(QStringLiteral("missing.tvl"));
    // A regular file used as if it were a folder in the last row. Opening a path below it fails
    // even for root, which a folder without write permission would not ensure.
    writeBytes(path(QStringLiteral("plain-file")), "x");
    // C3 opens a two-byte UTF-8 character, but 28 is a plain parenthesis and cannot complete it.
    writeBytes(path(QStringLiteral("bad-utf8.txt")), "\xC3\x28 abc");
    const QString doc = QStringLiteral("doc");
    const QString show = QStringLiteral("show");
    const QString make = QStringLiteral("make");
    const QString subject = QStringLiteral("--subject");
    const QString out = path(QStringLiteral("out.tvl"));

    QTest::newRow("doc without subcommand") << QStringList{doc} << QByteArray();
    QTest::newRow("unknown subcommand")
        << QStringList{doc, QStringLiteral("print")} << QByteArray();
    QTest::newRow("show without a file") << QStringList{doc, show} << QByteArray();
    QTest::newRow("show of a missing file") << QStringList{doc, show, missing} << QByteArray();
    QTest::newRow("show of a folder") << QStringList{doc, show, m_dir.path()} << QByteArray();
    QTest::newRow("show with two files") << QStringList{doc, show, out, out} << QByteArray();
    QTest::newRow("make without --subject") << QStringList{doc, make, out} << QByteArray("b");
    QTest::newRow("make without output")
        << QStringList{doc, make, subject, QStringLiteral("s")} << QByteArray("b");
    QTest::newRow("--subject without its value") << QStringList{doc, make, subject} << QByteArray();
    QTest::newRow("unknown option")
        << QStringList{doc, make, subject, QStringLiteral("s"), QStringLiteral("--html"), out}
        << QByteArray("b");
    QTest::newRow("missing body file") << QStringList{doc,
                                                      make,
                                                      subject,
                                                      QStringLiteral("s"),
                                                      QStringLiteral("--body-file"),
                                                      path(QStringLiteral("no-body.txt")),
                                                      out}
                                       << QByteArray();
    QTest::newRow("body that is not UTF-8") << QStringList{doc,
                                                           make,
                                                           subject,
                                                           QStringLiteral("s"),
                                                           QStringLiteral("--body-file"),
                                                           path(QStringLiteral("bad-utf8.txt")),
                                                           out}
                                            << QByteArray();
    QTest::newRow("output that cannot be written")
        << QStringList{doc, make, subject, QStringLiteral("s"),
                       path(QStringLiteral("plain-file/out.tvl"))}
        << QByteArray("b");
}

// Every row must end with exit code 2, a message on standard error and nothing on standard output.
void TestDocCommand::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    const Run run = cli(arguments, input);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(!run.err.trimmed().isEmpty());
    QVERIFY(run.out.isEmpty());
    // The rows share this path, so if one of them created the file, the rows after it would fail
    // here too.
    QVERIFY(!QFile::exists(path(QStringLiteral("out.tvl"))));
}

void TestDocCommand::failedMakeKeepsExistingDocument()
{
    const QString out = path(QStringLiteral("existing.tvl"));
    const QByteArray old = encodeMailDocument({QStringLiteral("旧"), QStringLiteral("旧")});
    writeBytes(out, old);
    // Neither FF nor FE can occur in UTF-8, so reading the body fails while a valid document
    // already stands at the output path.
    writeBytes(path(QStringLiteral("bad.txt")), "\xFF\xFE");
    const Run run = cli({QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                         QStringLiteral("新"), QStringLiteral("--body-file"),
                         path(QStringLiteral("bad.txt")), out});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(readBytes(out), old);
}

void TestDocCommand::subjectThatWouldNotReadBackIsRefused()
{
    const QString out = path(QStringLiteral("marker.tvl"));
    const Run run = cli({QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                         QStringLiteral("Our new Content"), out},
                        "body");
    QCOMPARE(run.exitCode, 2);
    // Compared with the library's own constant, so the wording can change without breaking this
    // test.
    QVERIFY2(QString::fromUtf8(run.err).contains(documenttext::kSubjectHoldsBodyMarker),
             run.err.constData());
    QVERIFY(!QFile::exists(out));
}

// Replaces a document on a full disk: the command must fail, name the full disk as the reason and
// leave the old bytes in place.
void TestDocCommand::makeOntoAFullDiskKeepsExistingDocument()
{
    test::SmallDisk disk(path(QStringLiteral("disk")), 256);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString out = disk.filePath(QStringLiteral("mail.tvl"));
    const QByteArray old = encodeMailDocument({QStringLiteral("旧"), QStringLiteral("旧正文")});
    // The old document has to be written before fill() uses up the space.
    writeBytes(out, old);
    QVERIFY(disk.fill());
    const Run run = cli({QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                         QStringLiteral("新"), out},
                        "new body");
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(QString::fromUtf8(run.err).contains(QStringLiteral("磁盘已满")), run.err.constData());
    QCOMPARE(readBytes(out), old);
    // The old document must be the only entry, so a partly written or temporary file left beside
    // it would fail the test.
    QCOMPARE(disk.entries(), QStringList{QStringLiteral("mail.tvl")});
}

// The tests only start processes and read files, so no GUI application is needed.
QTEST_GUILESS_MAIN(TestDocCommand)
#include "test_doc_command.moc"
