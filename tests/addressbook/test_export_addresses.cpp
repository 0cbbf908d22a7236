/*
 * Exports address rows to CSV in UTF-8 or GBK and to xlsx, then checks the bytes, the error texts,
 * the permission bits and the rows that come back through the import. A slot whose name also
 * exists with the ending _data takes its cases from that function, which Qt Test calls first. The
 * tests write into one temporary folder owned by the test object, so a file left by one case is
 * still there for the next. A test that needs a missing or known file has to arrange that itself.
 */
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/memory_address_sink.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tarvolin::transfer;
using tarvolin::Result;
using tarvolin::test::errorText;
using tarvolin::test::readAll;

// Registers the enum with Qt's meta-type system, through which QTest::addColumn stores a column's
// values and QFETCH reads them back.
Q_DECLARE_METATYPE(ExportFormat)

namespace {

// Rows of the kinds an address table holds, the awkward ones included.
std::vector<AddressRow> sampleRows()
{
    // Covers the delimiter, quotes, a line break and a tab inside fields, digits with leading
    // zeros that must stay text, outer spaces, and text that looks like a formula. "_x0041_" has
    // the form xlsx uses to escape a character, here "A", so it comes back unchanged only if the
    // writer escapes it. The characters must all exist in GBK, because the same rows also go
    // through the GBK case. The addresses must be distinct, or the import would skip the repeats.
    return {
        {QStringLiteral("zhang@example.cn"), QStringLiteral("北京张氏贸易有限公司"),
         QStringLiteral("进出口, 批发")},
        {QStringLiteral("li@example.cn"), QStringLiteral("上海\"李记\"商行"), QString()},
        {QStringLiteral("wang@example.cn"), QStringLiteral("广州王家\r\n第二分公司"),
         QStringLiteral("物流;仓储\t运输")},
        {QStringLiteral("num@example.cn"), QStringLiteral("12345"), QStringLiteral("0012")},
        {QStringLiteral("pad@example.cn"), QStringLiteral("  前后空格  "), QStringLiteral("=1+2")},
        {QStringLiteral("esc@example.cn"), QStringLiteral("代码_x0041_照抄"),
         QStringLiteral("制表\t符")},
    };
}

// A file that cannot be opened gives the same empty array as an empty file; comparing with
// non-empty expected bytes fails in both cases.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Writing the rows of the grid or the database to CSV and xlsx, and reading
// them back.
class TestExportAddresses : public QObject {
    Q_OBJECT

private slots:
    void roundTripsThroughImport_data();
    void roundTripsThroughImport();
    void writesTheEncodingAsked();
    void refusesCharactersGbkCannotHold();
    void aFailedOrCancelledExportLeavesTheOldFile_data();
    void aFailedOrCancelledExportLeavesTheOldFile();
    void quotesCsvFieldsOnlyWhereNeeded_data();
    void quotesCsvFieldsOnlyWhereNeeded();
    void writtenFilesGetTheUsualMode_data();
    void writtenFilesGetTheUsualMode();

private:
    QTemporaryDir m_dir;
};

// The format is given only to the export. The reading side gets just the path, so the two CSV
// cases also check that the encoding is recognised from the file itself.
void TestExportAddresses::roundTripsThroughImport_data()
{
    QTest::addColumn<ExportFormat>("format");
    QTest::addColumn<QString>("file");
    QTest::newRow("CSV UTF-8") << ExportFormat::CsvUtf8 << QStringLiteral("out-utf8.csv");
    QTest::newRow("CSV GBK") << ExportFormat::CsvGbk << QStringLiteral("out-gbk.csv");
    QTest::newRow("xlsx") << ExportFormat::Xlsx << QStringLiteral("out.xlsx");
}

void TestExportAddresses::roundTripsThroughImport()
{
    QFETCH(ExportFormat, format);
    QFETCH(QString, file);
    const QString path = m_dir.filePath(file);
    const std::vector<AddressRow> rows = sampleRows();

    const ExportResult written = exportAddresses(path, format, rows);
    QVERIFY2(written.written(), qPrintable(errorText(written.end)));
    // The header line the export writes is not counted: six sample rows give 6.
    QCOMPARE(written.rows, qint64(rows.size()));

    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    QVERIFY2(opened, qPrintable(errorText(opened)));
    // The preview and the import share one reader, so looking at the first record must not take it
    // away from the import that follows.
    const TablePreview preview = previewTable(**opened, 1);
    ImportOptions options;
    // The mapping is guessed from the header the export wrote, which ties the exported column
    // titles to those the import recognises. A title changed on one side only fails here.
    options.mapping = guessMapping(preview.records.at(0).fields);
    QVERIFY(options.mapping.hasHeader);
    MemoryAddressSink empty;
    const ImportResult result = importAddresses(**opened, options, empty);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    // A row refused by the import's checks does not make the import fail, so this has to be
    // checked separately.
    QVERIFY(result.report.skipped.empty());
    TARVOLIN_COMPARE_ROWS(empty.rows(), rows);
}

void TestExportAddresses::writesTheEncodingAsked()
{
    const std::vector<AddressRow> rows{
        {QStringLiteral("a@example.cn"), QStringLiteral("公司"), {}}};
    const QString utf8 = m_dir.filePath(QStringLiteral("enc-utf8.csv"));
    const QString gbk = m_dir.filePath(QStringLiteral("enc-gbk.csv"));
    QVERIFY(exportAddresses(utf8, ExportFormat::CsvUtf8, rows).written());
    QVERIFY(exportAddresses(gbk, ExportFormat::CsvGbk, rows).written());
    // The UTF-8 file opens with the byte order mark EF BB BF. Both the header and the row end in
    // CR LF, and the empty third field still gets its comma.
    QCOMPARE(contents(utf8),
             QByteArray("\xEF\xBB\xBF") + QStringLiteral("邮件地址,公司名称,经营范围\r\n"
                                                         "a@example.cn,公司,\r\n")
                                              .toUtf8());
    // GBK has no byte order mark. The bytes are spelled out, two for each Chinese character (公司 is
    // B9 AB CB BE), so an encoding error shared by export and import cannot hide as it could in a
    // round trip.
    QCOMPARE(contents(gbk), QByteArray("\xD3\xCA\xBC\xFE\xB5\xD8\xD6\xB7,\xB9\xAB\xCB\xBE\xC3\xFB"
                                       "\xB3\xC6,\xBE\xAD\xD3\xAA\xB7\xB6\xCE\xA7\r\n"
                                       "a@example.cn,\xB9\xAB\xCB\xBE,\r\n"));
    // The extension is compared without regard to letter case, and one that names no known format
    // falls back to UTF-8 CSV.
    QCOMPARE(exportFormatForPath(QStringLiteral("/x/list.XLSX")), ExportFormat::Xlsx);
    QCOMPARE(exportFormatForPath(QStringLiteral("/x/list.txt")), ExportFormat::CsvUtf8);
}

void TestExportAddresses::refusesCharactersGbkCannotHold()
{
    const QString path = m_dir.filePath(QStringLiteral("emoji.csv"));
    // The first row fits GBK and the second does not, so the failure comes after a row has already
    // been handled.
    const std::vector<AddressRow> rows{
        {QStringLiteral("a@example.cn"), QStringLiteral("甲"), {}},
        {QStringLiteral("b@example.cn"), QStringLiteral("笑脸\U0001F600公司"), {}}};
    const ExportResult result = exportAddresses(path, ExportFormat::CsvGbk, rows);
    QVERIFY(!result.end);
    QCOMPARE(result.end.error().text,
             QStringLiteral("第 2 个地址（b@example.cn）中有 GBK 无法表示的字符；"
                            "请改用 UTF-8 或 .xlsx 导出。"));
    // Counts the rows finished before the failure: row 1 passed and row 2 stopped the export.
    QCOMPARE(result.rows, qint64(1));
    // The row that did pass must not be left in a partial file under the target name. The same
    // rows and path then succeed in UTF-8, which shows that the encoding alone was the obstacle.
    QVERIFY(!QFile::exists(path));
    QVERIFY(exportAddresses(path, ExportFormat::CsvUtf8, rows).written());
}

void TestExportAddresses::aFailedOrCancelledExportLeavesTheOldFile_data()
{
    QTest::addColumn<ExportFormat>("format");
    QTest::addColumn<QString>("file");
    QTest::newRow("CSV") << ExportFormat::CsvUtf8 << QStringLiteral("keep.csv");
    QTest::newRow("xlsx") << ExportFormat::Xlsx << QStringLiteral("keep.xlsx");
}

void TestExportAddresses::aFailedOrCancelledExportLeavesTheOldFile()
{
    QFETCH(ExportFormat, format);
    QFETCH(QString, file);
    const QString path = m_dir.filePath(file);
    tarvolin::test::writeBytes(path, "the old contents");

    qint64 produced = 0;
    // Supplies one row for each call that returns true. The counter is raised before the test, so
    // calls 1 to 5000 deliver user0 to user4999 and call 5001 ends the source.
    const RowSource many = [&](AddressRow& row) {
        row = {QStringLiteral("user%1@example.cn").arg(produced), QStringLiteral("公司"), {}};
        return ++produced <= 5000;
    };
    // Returning false from the progress function cancels. The exact count of 2000 below holds only
    // while progress is reported at 2000 rows; a different reporting interval could stop the
    // export later.
    const ExportResult cancelled =
        exportAddresses(path, format, many, [](qint64 done, qint64) { return done < 2000; });
    QVERIFY2(cancelled.cancelled(), qPrintable(errorText(cancelled.end)));
    QCOMPARE(cancelled.rows, qint64(2000));
    QCOMPARE(contents(path), QByteArray("the old contents"));

    // A folder that is a file: nothing can be written there.
    const ExportResult failed =
        exportAddresses(path + QStringLiteral("/inside.") + file, format, sampleRows());
    QVERIFY(!failed.end);
    // Only the start of the message is compared, with the path in the platform's separators. What
    // follows the colon is printed on failure but not checked.
    QVERIFY2(failed.end.error().text.startsWith(
                 QStringLiteral("无法写入文件“%1”：")
                     .arg(QDir::toNativeSeparators(path + QStringLiteral("/inside.") + file))),
             qPrintable(failed.end.error().text));
    QCOMPARE(contents(path), QByteArray("the old contents"));

    // Nothing is left behind beside the target.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).filter(file).size(), 1);
}

// Quotes are needed for the delimiter, a quote (which is doubled), a line break and a leading
// space. A semicolon stays bare because the comma is the delimiter written.
void TestExportAddresses::quotesCsvFieldsOnlyWhereNeeded_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << QStringLiteral("甲公司") << QStringLiteral("甲公司");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("comma") << QStringLiteral("a,b") << QStringLiteral("\"a,b\"");
    QTest::newRow("quote") << QStringLiteral("a\"b") << QStringLiteral("\"a\"\"b\"");
    QTest::newRow("line break") << QStringLiteral("a\nb") << QStringLiteral("\"a\nb\"");
    QTest::newRow("leading space") << QStringLiteral(" a") << QStringLiteral("\" a\"");
    QTest::newRow("semicolon is no delimiter here")
        << QStringLiteral("a;b") << QStringLiteral("a;b");
}

void TestExportAddresses::quotesCsvFieldsOnlyWhereNeeded()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    // The second field shows that exactly one comma follows the first and that CR LF ends the
    // record: a"b gives "a""b",x and the line end.
    QCOMPARE(csvRecord({field, QStringLiteral("x")}), written + QStringLiteral(",x\r\n"));
}

// The numbers are octal. A new file is expected to get 0666 without the umask bits: 022 leaves
// 0644, 027 leaves 0640 and 002 leaves 0664. A replaced file keeps its own 0640, although umask
// 022 would give a new one 0644.
void TestExportAddresses::writtenFilesGetTheUsualMode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("before"); // the mode of a file already there; 0 for none
    QTest::addColumn<int>("after");

    for (const auto& [kind, name] : {std::pair{"xlsx", "out.xlsx"}, std::pair{"CSV", "out.csv"},
                                     std::pair{"skipped rows", "skipped.csv"}}) {
        QTest::addRow("%s, new, umask 022", kind) << QString::fromLatin1(name) << 022 << 0 << 0644;
        QTest::addRow("%s, new, umask 027", kind) << QString::fromLatin1(name) << 027 << 0 << 0640;
        QTest::addRow("%s, new, umask 002", kind) << QString::fromLatin1(name) << 002 << 0 << 0664;
        QTest::addRow("%s, replacing a file of mode 0640", kind)
            << QString::fromLatin1(name) << 022 << 0640 << 0640;
    }
}

void TestExportAddresses::writtenFilesGetTheUsualMode()
{
    QFETCH(QString, name);
    QFETCH(int, umask);
    QFETCH(int, before);
    QFETCH(int, after);

    const QString path = m_dir.filePath(name);
    // The cases for one kind share a file name, so without this a "new file" case would find the
    // file of the case before it.
    QFile::remove(path);
    if (before != 0) {
        tarvolin::test::writeBytes(path, "old");
        // chmod() sets the mode exactly, whereas the mode given at creation is reduced by the
        // umask in force.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
    }
    // The umask belongs to the whole process. A failing QVERIFY returns from the function at once,
    // so the result is kept in a variable and checked only after the old mask is back.
    const mode_t saved = ::umask(mode_t(umask));
    bool written = false;
    if (name == u"skipped.csv") {
        ImportReport report;
        report.mapping.email = 0;
        SkippedRow skipped;
        skipped.row = 2;
        skipped.email = QStringLiteral("bad");
        skipped.fields = QStringList{skipped.email};
        report.skipped.push_back(skipped);
        written = writeSkippedRowsCsv(path, report).has_value();
    } else {
        written = exportAddresses(path, exportFormatForPath(path), sampleRows()).written();
    }
    ::umask(saved);
    QVERIFY(written);

    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-ID and sticky
    // bits.
    QCOMPARE(int(status.st_mode & 07777), after);
}

QTEST_GUILESS_MAIN(TestExportAddresses)
#include "test_export_addresses.moc"
