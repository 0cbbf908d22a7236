/*
 * Runs .xlsx fixtures through the whole reading path and checks the rows, row numbers and messages
 * that come out. Most tests read a table in one go and compare its cells with expected lists;
 * others open a reader and pass it a callback, to see repeated reads, early stops and a full
 * import into a memory sink. Files that are damaged or inflate hugely are read on a separate
 * thread with a time limit. The last test drives the fast scanner directly, because its fallback
 * to the XML reader can't be seen from the rows alone.
 */
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/memory_address_sink.h"
#include "addressbook/transfer/xlsx_xml_scanner.h"
#include "addressbook/transfer/xlsx_reader.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/result_text.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace tarvolin::transfer;
using tarvolin::Result;
using tarvolin::test::errorText;
using tarvolin::test::fieldsOf;
using tarvolin::test::importFixture;
using tarvolin::test::readAll;

namespace {

// Reads a whole table in a thread of its own, so that a read that never ends
// fails the test instead of holding it. A guard against a hang, not a
// measure of speed: a sound read ends in well under a second.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Returns an empty optional when the time runs out, so callers check the result before they look
// inside it. An exception thrown by the read is not lost: it is stored with the task and thrown
// again by get().
std::optional<tarvolin::test::ReadAll> readAllOrHang(const QString& path)
{
    // The task is held by a shared pointer because the thread may outlive this function after a
    // timeout; the thread's copy then keeps the task alive. The path is captured by value for the
    // same reason.
    auto task = std::make_shared<std::packaged_task<tarvolin::test::ReadAll()>>(
        [path] { return readAll(path); });
    std::future<tarvolin::test::ReadAll> result = task->get_future();
    // Detached, since joining would wait for the very hang this guards against, and destroying a
    // joinable thread ends the process. A future from std::async would not do either, as its
    // destructor waits for the task.
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(kHangGuard) != std::future_status::ready)
        return std::nullopt; // the thread is left to the end of the process
    return result.get();
}

} // namespace

// .xlsx workbooks: the cell kinds a spreadsheet writes, sheet choice, and
// files that are no workbook.
class TestImportXlsx : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as test functions. A slot whose name ends in _data is not a
    // test itself: it fills the table for the slot of the same name without the suffix, which then
    // runs once for each row. Renaming one of such a pair means renaming the other.
    void readsCellsOfEveryKind();
    void readsTheSheetTheUserPicks_data();
    void readsTheSheetTheUserPicks();
    void rejectsFilesThatAreNoWorkbook_data();
    void rejectsFilesThatAreNoWorkbook();
    void readsCellReferences_data();
    void readsCellReferences();
    void readsTheWorkbookAgainWhenItChanged();
    void damagedExportsEndAtOnce_data();
    void damagedExportsEndAtOnce();
    void workbooksThatInflateHugelyAreRefused_data();
    void workbooksThatInflateHugelyAreRefused();
    void aLongCellIsSkippedAndShownCut();
    void readsEveryFormOfTheXml_data();
    void readsEveryFormOfTheXml();
    void readsRowsAcrossThePiecesOfTheInflatedPart();
    void aPreviewStopsWhereItWants();
    void theScannerIsSureOfPlainXmlOnly_data();
    void theScannerIsSureOfPlainXmlOnly();
};

void TestImportXlsx::readsCellsOfEveryKind()
{
    const auto all = readAll(importFixture(QStringLiteral("shared_strings.xlsx")));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QCOMPARE(all.info.kind, TableKind::Workbook);
    QCOMPARE(all.info.sheets, (QStringList{QStringLiteral("地址"), QStringLiteral("备用")}));
    // With no sheet asked for, the first one is read. This index counts from 0, while the sheet
    // number a user gives counts from 1.
    QCOMPARE(all.info.sheet, 0);

    // Rows keep their own length: a gap before a later cell becomes an empty field, but short rows
    // are not padded to the width of the header.
    const QList<QStringList> expected{
        {QStringLiteral("邮件地址"), QStringLiteral("公司名称"), QStringLiteral("经营范围")},
        // rich text runs joined, the phonetic run left out, _x000D_ undone
        {QStringLiteral("ma@example.cn"), QStringLiteral("马氏 集团"),
         QStringLiteral("第一行\r\n第二行")},
        // inline string, a number as its digits, an empty cell kept in place
        {QStringLiteral("niu@example.cn"), QStringLiteral("13800138000"), QString(),
         QStringLiteral("邮件地址")},
        // a formula's cached text, a number in exponent form, a boolean
        {QStringLiteral("yang@example.cn"), QStringLiteral("1500"), QStringLiteral("TRUE")},
        // cells without a reference follow one another
        {QStringLiteral("qian@example.cn"), QStringLiteral("0.25")}};
    QCOMPARE(fieldsOf(all.records), expected);

    // Row numbers as the sheet gives them: row 4 is not in the file.
    QList<qint64> rows;
    for (const auto& record : all.records)
        rows.append(record.row);
    // The number is not the position in the list: the record at index 3 is row 5. Skipped rows
    // thus don't shift the numbers of those after them.
    QCOMPARE(rows, (QList<qint64>{1, 2, 3, 5, 6}));
}

void TestImportXlsx::readsTheSheetTheUserPicks_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("firstCell");
    QTest::addColumn<QString>("error");

    // The same option takes a name or a number. The fixture has two sheets, so "2" and the second
    // sheet's name must lead to the same first cell, and "3" is the first number out of range.
    QTest::newRow("by name") << QStringLiteral("备用") << QStringLiteral("second@example.cn")
                             << QString();
    QTest::newRow("by number") << QStringLiteral("2") << QStringLiteral("second@example.cn")
                               << QString();
    QTest::newRow("the first") << QStringLiteral("1") << QStringLiteral("邮件地址") << QString();
    QTest::newRow("no such sheet")
        << QStringLiteral("3") << QString() << QStringLiteral("没有工作表“3”");
}

void TestImportXlsx::readsTheSheetTheUserPicks()
{
    QFETCH(QString, sheet);
    QFETCH(QString, firstCell);
    QFETCH(QString, error);
    TableOptions options;
    options.sheet = sheet;
    const auto all = readAll(importFixture(QStringLiteral("shared_strings.xlsx")), options);
    // Rows that expect an error end here, because a failed read may have no record for the check
    // of the first cell below.
    if (!error.isEmpty()) {
        QVERIFY2(all.error.contains(error), qPrintable(all.error));
        return;
    }
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QCOMPARE(all.records.at(0).fields.at(0), firstCell);
}

void TestImportXlsx::rejectsFilesThatAreNoWorkbook_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");

    // The rows fail at successively deeper stages: the zip container, its content, the list of
    // sheets, then the XML of one sheet. The last message also names the damaged part within the
    // zip.
    QTest::newRow("not a zip") << QStringLiteral("not_a_zip.xlsx")
                               << QStringLiteral("不是有效的 .xlsx 工作簿（它不是 zip 压缩文件）");
    QTest::newRow("a zip cut off")
        << QStringLiteral("truncated.xlsx") << QStringLiteral("zip 文件已损坏");
    QTest::newRow("a zip without a workbook")
        << QStringLiteral("zip_without_workbook.xlsx") << QStringLiteral("其中没有工作簿");
    QTest::newRow("a workbook without a sheet")
        << QStringLiteral("no_sheet.xlsx") << QStringLiteral("中没有工作表");
    QTest::newRow("a sheet cut off in the middle")
        << QStringLiteral("damaged_sheet.xlsx")
        << QStringLiteral("已损坏（xl/worksheets/sheet1.xml");
}

void TestImportXlsx::rejectsFilesThatAreNoWorkbook()
{
    QFETCH(QString, file);
    QFETCH(QString, message);
    const auto all = readAll(importFixture(file));
    // Only a piece of the message is compared. A read that wrongly succeeds is caught as well,
    // since its empty error contains none of the pieces.
    QVERIFY2(all.error.contains(message), qPrintable(all.error));
}

void TestImportXlsx::readsCellReferences_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("column");

    // Columns are counted from 0, with letters as digits from 1 to 26. AA is 1*26 + 1 = 27, less
    // one gives 26. XFD is 24*676 + 6*26 + 4 = 16384, less one gives 16383, the last column
    // accepted; XFE would be 16384 and gives -1, as does a reference without letters.
    QTest::newRow("A1") << QStringLiteral("A1") << 0;
    QTest::newRow("Z9") << QStringLiteral("Z9") << 25;
    QTest::newRow("AA10") << QStringLiteral("AA10") << 26;
    QTest::newRow("XFD1") << QStringLiteral("XFD1") << 16383;
    QTest::newRow("beyond XFD") << QStringLiteral("XFE1") << -1;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("digits only") << QStringLiteral("12") << -1;
}

void TestImportXlsx::readsCellReferences()
{
    QFETCH(QString, reference);
    QFETCH(int, column);
    QCOMPARE(XlsxReader::columnOfReference(reference), column);
}

void TestImportXlsx::readsTheWorkbookAgainWhenItChanged()
{
    // A preview, then the import: the shared strings are read once, unless
    // the workbook was saved anew in between.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("book.xlsx"));
    QVERIFY(QFile::copy(importFixture(QStringLiteral("shared_strings.xlsx")), path));
    // One reader is kept for the whole test. Opening a new one for each read would leave nothing
    // remembered from the earlier read, and the test would prove nothing.
    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    QVERIFY2(opened, qPrintable(errorText(opened)));
    // Takes the address from row 2, as row 1 holds the headings. The callback returns true
    // throughout, so the sheet is read to its end. A failed read returns its message in place of
    // the address, which makes the comparison fail with the reason in view.
    const auto firstAddress = [&] {
        QString address;
        const ReadResult result = (*opened)->read([&](const TableRecord& record) {
            if (record.row == 2)
                address = record.fields.value(0);
            return true;
        });
        return result ? address : result.error().text;
    };
    QCOMPARE(firstAddress(), QStringLiteral("ma@example.cn"));
    QCOMPARE(firstAddress(), QStringLiteral("ma@example.cn"));

    // QFile::copy does not overwrite an existing file, so the old workbook has to go first. The
    // path stays the same, and the reader must notice the change by itself.
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::copy(importFixture(QStringLiteral("shared_strings_changed.xlsx")), path));
    QCOMPARE(firstAddress(), QStringLiteral("ma.xiaoling@example.cn"));
}

void TestImportXlsx::damagedExportsEndAtOnce_data()
{
    QTest::addColumn<QString>("path");
    const QDir damaged(importFixture(QStringLiteral("damaged")));
    const QStringList names = damaged.entryList({QStringLiteral("*.xlsx")}, QDir::Files);
    // A missing directory yields an empty list rather than an error. The lower bound makes that
    // fail here, instead of letting the test pass with little or nothing read.
    QVERIFY2(names.size() >= 20, qPrintable(damaged.path()));
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << damaged.filePath(name);
}

void TestImportXlsx::damagedExportsEndAtOnce()
{
    QFETCH(QString, path);
    // The undamaged workbook is the reference for each damaged one. Its row count is fixed first,
    // so that two empty results can't pass as equal.
    const auto original = readAll(importFixture(QStringLiteral("program_export.xlsx")));
    QVERIFY2(original.error.isEmpty(), qPrintable(original.error));
    QCOMPARE(original.records.size(), 8u);

    const auto all = readAllOrHang(path);
    QVERIFY2(all, "the read did not end");
    // Either a message for the user, or the workbook's rows, whole and
    // unchanged: never part of them as if they were all.
    if (!all->error.isEmpty()) {
        // An error is a valid outcome for a damaged file, but it has to tell the user which file
        // is meant.
        QVERIFY2(all->error.contains(QFileInfo(path).fileName()), qPrintable(all->error));
        return;
    }
    // No error means that the damage did not matter, so the cells must equal the original's in
    // full; a read that quietly lost the last rows fails here.
    QCOMPARE(fieldsOf(all->records), fieldsOf(original.records));
}

void TestImportXlsx::workbooksThatInflateHugelyAreRefused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");

    // Each file is some 100 to 500 KB and inflates to 100 MB or more.
    QTest::newRow("a cell of 100 MB")
        << QStringLiteral("bomb_cell.xlsx") << QStringLiteral("其中一段文字超过 8 MB");
    QTest::newRow("a shared string of 100 MB")
        << QStringLiteral("bomb_shared_string.xlsx") << QStringLiteral("其中一段文字超过 8 MB");
    // No single run is long, so the limit of 8 MB on one piece of text doesn't catch this file.
    // The limit of 1 MB on the joined string does, and the message counts shared strings from 1.
    QTest::newRow("a shared string of 100 MB in short runs")
        << QStringLiteral("bomb_rich_text_runs.xlsx")
        << QStringLiteral("第 1 个共享字符串超过 1 MB");
    QTest::newRow("eight million shared strings")
        << QStringLiteral("bomb_shared_strings.xlsx") << QStringLiteral("解压后过大");
    QTest::newRow("millions of cells naming a long shared string")
        << QStringLiteral("bomb_many_cells.xlsx") << QStringLiteral("解压后过大");
    // Lies between the two limits: 2 MB is under the 8 MB for one piece of text, but over the 1 MB
    // for a cell, so the message names the row instead.
    QTest::newRow("a cell of 2 MB")
        << QStringLiteral("cell_of_2mb.xlsx") << QStringLiteral("第 1 行的一个单元格超过 1 MB");
}

void TestImportXlsx::workbooksThatInflateHugelyAreRefused()
{
    QFETCH(QString, file);
    QFETCH(QString, error);
    // Goes through the guarded read, so a limit that fails to stop the inflating shows as a test
    // failure and not as a stuck run.
    const auto all = readAllOrHang(importFixture(file));
    QVERIFY2(all, "the read did not end");
    QVERIFY2(all->error.contains(error), qPrintable(all->error));
    QVERIFY2(all->error.contains(file), qPrintable(all->error));
}

// Two limits meet here. The cell of 900011 characters is short enough for the reader, which would
// otherwise refuse the whole workbook, but far over the 50 characters allowed for an address, so
// the import drops that row alone.
void TestImportXlsx::aLongCellIsSkippedAndShownCut()
{
    const Result<std::unique_ptr<TableReader>> opened =
        openTable(importFixture(QStringLiteral("long_address_cell.xlsx")));
    QVERIFY2(opened, qPrintable(errorText(opened)));
    ImportOptions options;
    options.mapping = guessMapping({QStringLiteral("邮件地址")});
    MemoryAddressSink sink;
    const ImportResult result = importAddresses(**opened, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    // One address is still added: the long cell costs its own row and does not end the import.
    QCOMPARE(result.report.added, 1);
    QCOMPARE(result.report.skipped.size(), 1u);
    QCOMPARE(result.report.skipped[0].reason, SkipReason::TooLong);
    // The saved rows keep the cell whole; the report shows it cut.
    QCOMPARE(result.report.skipped[0].fields.value(0).size(), 900000 + 11);
    const QString report = formatReport(result.report);
    // The bound proves that the long cell is not written out in the report. The failure message is
    // cut to 400 characters too, or it could print the whole cell.
    QVERIFY2(report.size() < 400, qPrintable(report.left(400)));
    QVERIFY2(report.contains(QString(100, u'd') + QStringLiteral("…”：邮件地址超过 50 个字符")),
             qPrintable(report));
}

void TestImportXlsx::readsEveryFormOfTheXml_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QList<QStringList>>("fields");
    QTest::addColumn<QList<qint64>>("rows");
    QTest::addColumn<QString>("error");

    const QString forms = QStringLiteral("xml_forms.xlsx");
    // The texts as they must come out: entities and character references decoded, quotes kept, and
    // the space at the start of the second one not trimmed.
    const QStringList shared{QStringLiteral("甲&乙 <丙>"), QStringLiteral(" 前 中文"),
                             QStringLiteral("\"引'号\"")};
    QTest::newRow("entities, references, rich text")
        << forms << QStringLiteral("plain") << QList<QStringList>{shared} << QList<qint64>{1}
        << QString();
    // Expects the same cells as the row above, though the comment makes the scanner give up on the
    // shared strings, so that they come from the XML reader. The two ways of reading must agree.
    QTest::newRow("the same strings beside a comment")
        << QStringLiteral("xml_forms_commented_strings.xlsx") << QString()
        << QList<QStringList>{shared} << QList<qint64>{1} << QString();
    // The sheet starts at row 2, with cells in columns B and E only, so A, C and D become empty
    // fields. The next row carries no number and counts on from the one before: 2 + 1 = 3.
    QTest::newRow("gaps, empty cells, a row without its number")
        << forms << QStringLiteral("gaps")
        << QList<QStringList>{{QString(), QStringLiteral("b@x.cn"), QString(), QString(),
                               QStringLiteral("7")},
                              {QStringLiteral("TRUE"), QStringLiteral("1500")}}
        << QList<qint64>{2, 3} << QString();
    QTest::newRow("prefixes, single quotes, spaces around =")
        << forms << QStringLiteral("prefixed")
        << QList<QStringList>{{QStringLiteral("p@x.cn"), shared[2]}} << QList<qint64>{1}
        << QString();
    // XML reads a line end of CRLF as a line feed.
    QTest::newRow("CRLF line ends")
        << forms << QStringLiteral("crlf")
        << QList<QStringList>{{QStringLiteral("一\n二")}, {QStringLiteral("三")}}
        << QList<qint64>{1, 2} << QString();
    // Each row once, those before the comment too.
    QTest::newRow("a comment, CDATA, a formula")
        << forms << QStringLiteral("comment")
        << QList<QStringList>{{QStringLiteral("first@x.cn")},
                              {QStringLiteral("a<b&c")},
                              {QStringLiteral("xAy")}}
        << QList<qint64>{1, 2, 3} << QString();
    // The row read before the break is still handed over, together with the error. Code that uses
    // the reader therefore can't take the rows it received as the full table until the read has
    // ended well.
    QTest::newRow("a sheet that ends early")
        << forms << QStringLiteral("cut") << QList<QStringList>{{QStringLiteral("kept@x.cn")}}
        << QList<qint64>{1}
        << QStringLiteral(
               "工作簿“xml_forms.xlsx”已损坏（xl/worksheets/sheet6.xml：内容在中途结束）。");
}

void TestImportXlsx::readsEveryFormOfTheXml()
{
    QFETCH(QString, file);
    QFETCH(QString, sheet);
    QFETCH(QList<QStringList>, fields);
    QFETCH(QList<qint64>, rows);
    QFETCH(QString, error);
    TableOptions options;
    options.sheet = sheet;
    const auto all = readAll(importFixture(file), options);
    // The error is compared in full, and a row that expects one does not return early: what was
    // read before the failure is checked as well.
    QCOMPARE(all.error, error);
    QCOMPARE(fieldsOf(all.records), fields);
    QList<qint64> numbers;
    for (const auto& record : all.records)
        numbers.append(record.row);
    QCOMPARE(numbers, rows);
}

void TestImportXlsx::readsRowsAcrossThePiecesOfTheInflatedPart()
{
    const auto all = readAll(importFixture(QStringLiteral("many_rows.xlsx")));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    const QStringList shared{QStringLiteral("甲&乙 <丙>"), QStringLiteral(" 前 中文"),
                             QStringLiteral("\"引'号\"")};
    constexpr int kRows = 30000;
    QCOMPARE(all.records.size(), std::size_t(kRows));
    // The expected cells are worked out from the row number. For i = 5 they are 用户 with five 长 and
    // "5&@例子.cn", then 15 / 2 = 7 with ".5" added, so "7.5", then shared[2]. For i = 4 the number
    // is "6". The changing length of the name shifts where the rows fall against the borders of
    // the inflated pieces.
    for (int i = 1; i <= kRows; ++i) {
        const TableRecord& record = all.records[std::size_t(i - 1)];
        const QString number =
            QString::number(i * 3 / 2) + (i % 2 ? QStringLiteral(".5") : QString());
        const QStringList expected{QStringLiteral("用户") + QString(i % 7, u'长') +
                                       QString::number(i) + QStringLiteral("&@例子.cn"),
                                   number, shared[i % 3]};
        // Compares by hand and fails at the first wrong row, with its index, its row number and
        // its cells in the message. A lost or doubled row shows up here as a row number that
        // differs from i.
        if (record.row != i || record.fields != expected) {
            QFAIL(qPrintable(QStringLiteral("row %1: %2 %3")
                                 .arg(i)
                                 .arg(record.row)
                                 .arg(record.fields.join(u'|'))));
        }
    }
}

void TestImportXlsx::aPreviewStopsWhereItWants()
{
    const Result<std::unique_ptr<TableReader>> opened =
        openTable(importFixture(QStringLiteral("many_rows.xlsx")));
    QVERIFY2(opened, qPrintable(errorText(opened)));
    // The second round uses the same reader and must start at row 1 again: a stopped read leaves
    // no position behind for the next one.
    for (int round = 0; round < 2; ++round) {
        QList<qint64> rows;
        const ReadResult end = (*opened)->read([&](const TableRecord& record) {
            rows.append(record.row);
            // The row for which the callback returns false has already been delivered. Sizes 1 and
            // 2 ask for more and size 3 stops, so exactly three rows arrive.
            return rows.size() < 3;
        });
        QVERIFY(end);
        // Stopping on request counts as success, with its own end value, so a caller can tell a
        // preview from a table read to its end.
        QCOMPARE(*end, ReadEnd::Stopped);
        QCOMPARE(rows, (QList<qint64>{1, 2, 3}));
    }
}

// The scanner reads the plain XML of a sheet to its end, a part of many
// pieces too, and is unsure of every other form (which the XML reader then
// reads): were it unsure of plain XML, the rows would still come right, but
// from the XML reader alone.
void TestImportXlsx::theScannerIsSureOfPlainXmlOnly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("sure");
    // Counts the row elements that were closed before the scanner finished or gave up, not the
    // rows of the sheet.
    QTest::addColumn<int>("rows");

    const QString forms = QStringLiteral("xml_forms.xlsx");
    QTest::newRow("many rows") << QStringLiteral("many_rows.xlsx")
                               << QStringLiteral("xl/worksheets/sheet1.xml") << true << 30000;
    // Plain XML, but a part without row elements, hence sure with a count of 0.
    QTest::newRow("shared strings")
        << QStringLiteral("many_rows.xlsx") << QStringLiteral("xl/sharedStrings.xml") << true << 0;
    QTest::newRow("gaps") << forms << QStringLiteral("xl/worksheets/sheet2.xml") << true << 2;
    QTest::newRow("prefixed") << forms << QStringLiteral("xl/worksheets/sheet3.xml") << true << 1;
    QTest::newRow("CRLF") << forms << QStringLiteral("xl/worksheets/sheet4.xml") << false << 0;
    // This sheet has three rows, yet only the first is closed when the comment is met. The rows
    // after it depend on the XML reader.
    QTest::newRow("comment") << forms << QStringLiteral("xl/worksheets/sheet5.xml") << false << 1;
    // Input that ends early makes the scanner unsure rather than done, so a sheet cut short is
    // never taken for a complete one.
    QTest::newRow("cut") << forms << QStringLiteral("xl/worksheets/sheet6.xml") << false << 1;
    QTest::newRow("comment in the strings") << QStringLiteral("xml_forms_commented_strings.xlsx")
                                            << QStringLiteral("xl/sharedStrings.xml") << false << 0;
    QTest::newRow("a cell of 100 MB") << QStringLiteral("bomb_cell.xlsx")
                                      << QStringLiteral("xl/worksheets/sheet1.xml") << false << 0;
}

void TestImportXlsx::theScannerIsSureOfPlainXmlOnly()
{
    QFETCH(QString, file);
    QFETCH(QString, part);
    QFETCH(bool, sure);
    QFETCH(int, rows);
    InflatingPart inflating(importFixture(file), part, qint64(32) << 20, 100, qint64(8) << 20);
    QVERIFY(inflating.open());
    PartScanner scanner(inflating);
    int ended = 0;
    PartScanner::Token token{};
    // Done and Unsure both end the loop, and the one that ended it is then compared with the
    // expected value.
    while ((token = scanner.next()) != PartScanner::Token::Done &&
           token != PartScanner::Token::Unsure) {
        // Counts end tags, so a row broken off in the middle is not included. The local name
        // leaves out a namespace prefix, which is how the prefixed sheet reaches its count of 1.
        if (token == PartScanner::Token::End && scanner.localName() == "row")
            ++ended;
    }
    QCOMPARE(token == PartScanner::Token::Done, sure);
    QCOMPARE(ended, rows);
}

// Supplies a main function with a QCoreApplication, so the tests run without a display. The moc
// output is included at the end because it needs the full definition of the class, which lives in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestImportXlsx)
#include "test_import_xlsx.moc"
