#include "addressbook/transfer/xlsx_reader.h"
#include "tests/addressbook/transfer_test_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin::transfer;
using tarvolin::test::fieldsOf;
using tarvolin::test::importFixture;
using tarvolin::test::readAll;

// .xlsx workbooks: the cell kinds a spreadsheet writes, sheet choice, and
// files that are no workbook.
class TestImportXlsx : public QObject {
    Q_OBJECT

private slots:
    void readsCellsOfEveryKind();
    void readsTheSheetTheUserPicks_data();
    void readsTheSheetTheUserPicks();
    void rejectsFilesThatAreNoWorkbook_data();
    void rejectsFilesThatAreNoWorkbook();
    void readsCellReferences_data();
    void readsCellReferences();
    void readsTheWorkbookAgainWhenItChanged();
};

void TestImportXlsx::readsCellsOfEveryKind()
{
    const auto all = readAll(importFixture(QStringLiteral("shared_strings.xlsx")));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QCOMPARE(all.info.kind, TableKind::Workbook);
    QCOMPARE(all.info.sheets, (QStringList{QStringLiteral("地址"), QStringLiteral("备用")}));
    QCOMPARE(all.info.sheet, 0);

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
    QCOMPARE(rows, (QList<qint64>{1, 2, 3, 5, 6}));
}

void TestImportXlsx::readsTheSheetTheUserPicks_data()
{
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("firstCell");
    QTest::addColumn<QString>("error");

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
    QVERIFY2(all.error.contains(message), qPrintable(all.error));
}

void TestImportXlsx::readsCellReferences_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("column");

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
    OpenResult opened = openTable(path);
    QVERIFY2(opened.reader, qPrintable(opened.error));
    const auto firstAddress = [&] {
        QString address;
        const ReadResult result = opened.reader->read([&](const TableRecord& record) {
            if (record.row == 2)
                address = record.fields.value(0);
            return true;
        });
        return result.ok() ? address : result.error;
    };
    QCOMPARE(firstAddress(), QStringLiteral("ma@example.cn"));
    QCOMPARE(firstAddress(), QStringLiteral("ma@example.cn"));

    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::copy(importFixture(QStringLiteral("shared_strings_changed.xlsx")), path));
    QCOMPARE(firstAddress(), QStringLiteral("ma.xiaoling@example.cn"));
}

QTEST_GUILESS_MAIN(TestImportXlsx)
#include "test_import_xlsx.moc"
