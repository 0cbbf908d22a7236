/*
 * Runs tables from files through the import and checks which rows are stored, which are skipped
 * and why, and how an import ends. The usual path is to open a reader, put a column mapping into
 * the options, call importAddresses() with a sink that takes the place of the database, and then
 * compare the result's end, its report and the sink's rows. The mapping must be set before the
 * import, and the reader used to guess it is the one then imported. Sinks can start with rows,
 * fail on demand or block, which brings out duplicates, rollback and the interplay of reading and
 * writing.
 */
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/memory_address_sink.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/result_text.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace tarvolin::transfer;
using tarvolin::Result;
using tarvolin::test::errorText;
using tarvolin::test::importFixture;
using tarvolin::test::readAll;

Q_DECLARE_METATYPE(ColumnMapping)
Q_DECLARE_METATYPE(SkipReason)
Q_DECLARE_METATYPE(AddressField)

namespace {

// Builds a mapping in one expression for the test tables. Columns count from 0, and -1 means that
// the field has no column. With header set, the first row of the file holds titles and is not
// imported.
ColumnMapping mapping(bool header, int email, int company, int product)
{
    ColumnMapping m;
    m.hasHeader = header;
    m.email = email;
    m.company = company;
    m.product = product;
    return m;
}

struct Imported {
    ImportResult result;
    std::vector<AddressRow> rows;
};

// A file that fails to open is logged and gives a null pointer, so the caller must check the
// reader before using it.
std::unique_ptr<TableReader> openFixture(const QString& name)
{
    Result<std::unique_ptr<TableReader>> opened = openTable(importFixture(name));
    if (!opened) {
        qWarning("%s", qPrintable(opened.error().text));
        return nullptr;
    }
    // The pointer sits inside the Result and cannot be copied, so it has to be moved out
    // explicitly.
    return std::move(*opened);
}

// An empty table has no first record; an empty list is then passed on in place of reading past the
// end.
ColumnMapping guessFromFirstRow(TableReader& reader)
{
    const TablePreview preview = previewTable(reader, 1);
    return guessMapping(preview.records.empty() ? QStringList() : preview.records[0].fields);
}

// A CSV file of numbered addresses under an English header, large enough to
// be read in many pieces, opened with its mapping.
struct ManyRows {
    // Null when the file could not be opened, which the tests check before they import.
    std::unique_ptr<TableReader> reader;
    ImportOptions options;
};
// Writes the rows user0, user1 and so on, which are distinct and valid, so nothing is skipped for
// its content. The mapping is set by hand: a header, the address in column 0, the company in
// column 1 and no scope. Each call overwrites the same many.csv in the given folder.
ManyRows openManyRows(const QTemporaryDir& dir, int rows)
{
    QByteArray bytes("email,company\r\n");
    for (int i = 0; i < rows; ++i)
        bytes += QStringLiteral("user%1@example.cn,公司%1\r\n").arg(i).toUtf8();
    const QString path = dir.filePath(QStringLiteral("many.csv"));
    tarvolin::test::writeBytes(path, bytes);
    ManyRows many{openTable(path).value_or(nullptr), {}};
    many.options.mapping = mapping(true, 0, 1, -1);
    return many;
}

// A sink whose every call waits until the test lets it go on, as a database
// busy with another program would.
class GatedSink final : public AddressSink {
public:
    bool begin(bool write, SinkError* error) override { return m_inner.begin(write, error); }
    // The flag is raised before the wait, so the test can see that a batch has arrived while the
    // call is still blocked. Each call uses up one permit of the semaphore. Only add() waits; the
    // other calls record what happened or go straight to the inner sink.
    bool add(const AddressBatch& rows, std::vector<qsizetype>* held, SinkError* error) override
    {
        m_entered = true;
        m_gate.acquire();
        return m_inner.add(rows, held, error);
    }
    bool commit(SinkError* error) override
    {
        m_committed = true;
        return m_inner.commit(error);
    }
    void rollback() override
    {
        m_rolledBack = true;
        m_inner.rollback();
    }

    // Releases 1,048,576 permits at once, more than the 100,000 rows of the largest file here, so
    // no later add() waits even if each batch held a single row.
    void open() { m_gate.release(1 << 20); }
    bool entered() const { return m_entered; }
    bool committed() const { return m_committed; }
    bool rolledBack() const { return m_rolledBack; }
    // Not guarded against a running import, so it is to be read only after importAddresses() has
    // returned.
    const std::vector<AddressRow>& rows() const { return m_inner.rows(); }

private:
    MemoryAddressSink m_inner;
    QSemaphore m_gate;
    // Atomic because the progress function asks entered() while a call to add() is still blocked
    // on another thread.
    std::atomic<bool> m_entered = false;
    std::atomic<bool> m_committed = false;
    std::atomic<bool> m_rolledBack = false;
};

} // namespace

// From the rows of a table to the rows of the address table: the column
// mapping, the checks of every row, the report and the one transaction.
class TestImportRows : public QObject {
    Q_OBJECT

private slots:
    void guessesTheMappingFromTheFirstRow_data();
    void guessesTheMappingFromTheFirstRow();
    void parsesAMappingGivenByTheUser_data();
    void parsesAMappingGivenByTheUser();

    void checksEachRow_data();
    void checksEachRow();

    void reportsEverySkippedRowByNumberAndReason();
    void saysWhyAnAddressIsInvalid_data();
    void saysWhyAnAddressIsInvalid();
    void importsSpreadsheetFilesWithTheirChineseIntact_data();
    void importsSpreadsheetFilesWithTheirChineseIntact();
    void aDryRunReportsWithoutWriting();
    void bothSpellingsOfADomainAreOneAddress();
    void cancellingLeavesTheDatabaseAsItWas_data();
    void cancellingLeavesTheDatabaseAsItWas();
    void aFailingDatabaseLeavesItAsItWas();
    void aDatabaseThatFallsBehindHoldsUpTheReading();
    void aDatabaseFailureStopsTheReading();
    void failsOnFilesWithoutAddresses_data();
    void failsOnFilesWithoutAddresses();
    void exitCodeTellsAddedSkippedAndFailed();
    void skippedRowsAreSavedWholeAndImportAgainWhenMended_data();
    void skippedRowsAreSavedWholeAndImportAgainWhenMended();
    void theReportCutsAHugeCell();

private:
    QTemporaryDir m_dir;
};

void TestImportRows::guessesTheMappingFromTheFirstRow_data()
{
    QTest::addColumn<QStringList>("firstRow");
    QTest::addColumn<ColumnMapping>("expected");

    // Spaces around a title are ignored, and the expected columns count from 0.
    QTest::newRow("the grid's own headers")
        << QStringList{QStringLiteral(" 邮件地址 "), QStringLiteral(" 公司名称 "),
                       QStringLiteral(" 经营范围")}
        << mapping(true, 0, 1, 2);
    // A title that belongs to no field, here 序号, is passed over. The address is found in the
    // fourth column, which is number 3.
    QTest::newRow("other names, other order")
        << QStringList{QStringLiteral("序号"), QStringLiteral("单位名称"), QStringLiteral("产品"),
                       QStringLiteral("E-mail")}
        << mapping(true, 3, 1, 2);
    QTest::newRow("English, letter case and colons")
        << QStringList{QStringLiteral("Company:"), QStringLiteral("EMAIL")}
        << mapping(true, 1, 0, -1);
    QTest::newRow("邮箱 and 公司 only")
        << QStringList{QStringLiteral("公司"), QStringLiteral("邮箱")} << mapping(true, 1, 0, -1);
    // One recognised title is enough to make the row a header, even if the address column is
    // missing. The mapping then has -1 for the email, which the import itself refuses.
    QTest::newRow("a header without an address column")
        << QStringList{QStringLiteral("联系人"), QStringLiteral("公司名称")}
        << mapping(true, -1, 1, -1);
    QTest::newRow("the first of two address columns")
        << QStringList{QStringLiteral("邮箱"), QStringLiteral("邮件地址")}
        << mapping(true, 0, -1, -1);
    // Without a recognised title the row counts as data and the first three columns are taken in
    // the order address, company, scope. The fourth is left unused.
    QTest::newRow("no header: by position")
        << QStringList{QStringLiteral("a@b.cn"), QStringLiteral("甲"), QStringLiteral("乙"),
                       QStringLiteral("丙")}
        << mapping(false, 0, 1, 2);
    // The positions are the same even if the first row is too short for them. Later rows may be
    // longer, and a missing field counts as empty.
    QTest::newRow("no header, a short first row")
        << QStringList{QStringLiteral("a@b.cn")} << mapping(false, 0, 1, 2);
}

void TestImportRows::guessesTheMappingFromTheFirstRow()
{
    QFETCH(QStringList, firstRow);
    QFETCH(ColumnMapping, expected);
    QCOMPARE(guessMapping(firstRow), expected);
}

// The cases are parsed against a first row of 公司, 邮箱, 备注 and a starting mapping without a header
// and with columns 0, 1, 2. A field that the text does not name keeps its starting column.
void TestImportRows::parsesAMappingGivenByTheUser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<ColumnMapping>("expected");
    QTest::addColumn<QString>("error");

    // Fills the expected column of the failing cases, where it is not compared.
    const ColumnMapping none = mapping(false, 0, 1, 2);
    // Typed numbers count from 1 and stored columns from 0, so 3, 1 and 2 become 2, 0 and 1.
    QTest::newRow("numbers") << QStringLiteral("email=3,company=1,product=2")
                             << mapping(false, 2, 0, 1) << QString();
    // C is the third column, so it becomes 2, and a dash turns the field off. The company is not
    // named and stays at 1; the space after the comma does no harm.
    QTest::newRow("letters") << QStringLiteral("email=C, product=-") << mapping(false, 2, 1, -1)
                             << QString();
    // 邮箱 is the second text of the first row, so the email becomes column 1. Finding a column by
    // its title also marks the first row as a header. The company keeps column 1, so two fields
    // may share a column.
    QTest::newRow("a header text")
        << QStringLiteral("email=邮箱") << mapping(true, 1, 1, 2) << QString();
    QTest::newRow("unknown field")
        << QStringLiteral("phone=2") << none << QStringLiteral("未知的字段“phone”");
    QTest::newRow("no column") << QStringLiteral("email=电话") << none
                               << QStringLiteral("找不到列“电话”");
    QTest::newRow("column 0") << QStringLiteral("email=0") << none << QStringLiteral("应从 1 起");
    QTest::newRow("no equals sign")
        << QStringLiteral("email") << none << QStringLiteral("应写成 字段=列");
}

void TestImportRows::parsesAMappingGivenByTheUser()
{
    QFETCH(QString, text);
    QFETCH(ColumnMapping, expected);
    QFETCH(QString, error);
    const QStringList firstRow{QStringLiteral("公司"), QStringLiteral("邮箱"),
                               QStringLiteral("备注")};
    const Result<ColumnMapping> parsed = parseMapping(text, firstRow, mapping(false, 0, 1, 2));
    // Only a part of the message is compared, and the function returns before the mapping is read,
    // because a failed result has none.
    if (!error.isEmpty()) {
        QVERIFY(!parsed);
        QVERIFY2(parsed.error().text.contains(error), qPrintable(parsed.error().text));
        return;
    }
    QVERIFY2(parsed, qPrintable(errorText(parsed)));
    QCOMPARE(*parsed, expected);
}

void TestImportRows::checksEachRow_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<SkipReason>("reason");
    QTest::addColumn<AddressField>("field");
    QTest::addColumn<QString>("storedEmail");

    const auto ok = SkipReason::InvalidAddress; // not looked at for accepted rows
    const QString fifty = QString(38, u'x') + QStringLiteral("@example.cn"); // 49
    QTest::newRow("a plain row") << QStringList{QStringLiteral("a@example.cn"),
                                                QStringLiteral("甲")}
                                 << true << ok << AddressField::Email
                                 << QStringLiteral("a@example.cn");
    // The ideographic space U+3000 and the tab are trimmed like an ordinary space.
    QTest::newRow("spaces at both ends are removed")
        << QStringList{QStringLiteral(" \u3000a@example.cn\t ")} << true << ok
        << AddressField::Email << QStringLiteral("a@example.cn");
    // The base text has 49 characters, so one more gives 50, the longest that is accepted, and two
    // more give 51, which is refused.
    QTest::newRow("50 characters")
        << QStringList{fifty + u'x'} << true << ok << AddressField::Email << QString(fifty + u'x');
    QTest::newRow("51 characters") << QStringList{fifty + QStringLiteral("xx")} << false
                                   << SkipReason::TooLong << AddressField::Email << QString();
    // A text that is too long refuses the whole row instead of being cut, and the field in the
    // result tells which of the three it was.
    QTest::newRow("a company of 51 characters")
        << QStringList{QStringLiteral("a@example.cn"), QString(51, u'公')} << false
        << SkipReason::TooLong << AddressField::Company << QString();
    QTest::newRow("a scope of 51 characters")
        << QStringList{QStringLiteral("a@example.cn"), QString(), QString(51, u'范')} << false
        << SkipReason::TooLong << AddressField::Product << QString();
    QTest::newRow("empty") << QStringList{QString(), QStringLiteral("甲")} << false
                           << SkipReason::EmptyAddress << AddressField::Email << QString();
    QTest::newRow("spaces only") << QStringList{QStringLiteral("   ")} << false
                                 << SkipReason::EmptyAddress << AddressField::Email << QString();
    // A field missing from a short row is treated as empty, so a record without any fields is
    // reported as having no address.
    QTest::newRow("row shorter than the mapping")
        << QStringList{} << false << SkipReason::EmptyAddress << AddressField::Email << QString();
    QTest::newRow("a space inside")
        << QStringList{QStringLiteral("a b@example.cn")} << false << SkipReason::UnsafeCharacters
        << AddressField::Email << QString();
    // SMTP commands end at a line break, so a break kept inside an address would split the command
    // that carries it.
    QTest::newRow("a line break inside")
        << QStringList{QStringLiteral("a@example.cn\r\nRCPT")} << false
        << SkipReason::UnsafeCharacters << AddressField::Email << QString();
    // The character cannot be seen on screen, so it gets the reason for unsafe characters and not
    // the general one for a malformed address.
    QTest::newRow("a zero-width space inside")
        << QStringList{QStringLiteral("a@exa\u200Bmple.cn")} << false
        << SkipReason::UnsafeCharacters << AddressField::Email << QString();
    QTest::newRow("full-width at sign")
        << QStringList{QStringLiteral("abc＠example.cn")} << false << SkipReason::InvalidAddress
        << AddressField::Email << QString();
    QTest::newRow("short but valid") << QStringList{QStringLiteral("a@b.cn")} << true << ok
                                     << AddressField::Email << QStringLiteral("a@b.cn");
    QTest::newRow("early dot") << QStringList{QStringLiteral("li.na@qq.com")} << true << ok
                               << AddressField::Email << QStringLiteral("li.na@qq.com");
    QTest::newRow("nothing after @")
        << QStringList{QStringLiteral("abcde.fg@")} << false << SkipReason::InvalidAddress
        << AddressField::Email << QString();
}

void TestImportRows::checksEachRow()
{
    QFETCH(QStringList, fields);
    QFETCH(bool, accepted);
    QFETCH(SkipReason, reason);
    QFETCH(AddressField, field);
    QFETCH(QString, storedEmail);

    // The row number 7 is arbitrary. It only has to come back unchanged in the skipped row, since
    // the report names rows by it.
    const RowCheck check = checkRecord({7, fields}, mapping(false, 0, 1, 2));
    QCOMPARE(check.row.has_value(), accepted);
    if (accepted) {
        QCOMPARE(check.row->email, storedEmail);
        // value(1) gives an empty string when the row has no second field, which is what the
        // company must then be.
        QCOMPARE(check.row->company, fields.value(1));
        return;
    }
    QCOMPARE(check.skipped.row, 7);
    QCOMPARE(check.skipped.reason, reason);
    QCOMPARE(check.skipped.field, field);
}

void TestImportRows::reportsEverySkippedRowByNumberAndReason()
{
    auto reader = openFixture(QStringLiteral("bad_addresses.csv"));
    QVERIFY(reader);
    MemoryAddressSink sink({{QStringLiteral("OLD@example.cn"), QStringLiteral("旧"), QString()}});
    ImportOptions options;
    options.mapping = guessFromFirstRow(*reader);
    QVERIFY(options.mapping.hasHeader);

    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));

    // Number and reason are gathered in pairs so that one comparison covers the order of the
    // skipped rows too.
    QList<QPair<qint64, SkipReason>> skipped;
    for (const SkippedRow& row : result.report.skipped)
        skipped.append({row.row, row.reason});
    const QList<QPair<qint64, SkipReason>> expected{
        {3, SkipReason::InvalidAddress},   {4, SkipReason::InvalidAddress},
        {5, SkipReason::UnsafeCharacters}, {6, SkipReason::UnsafeCharacters},
        {7, SkipReason::EmptyAddress},     {8, SkipReason::InvalidAddress},
        {9, SkipReason::DuplicateInFile},  {10, SkipReason::DuplicateInDatabase},
        {11, SkipReason::TooLong},         {12, SkipReason::TooLong}};
    QCOMPARE(skipped, expected);
    // Index 6 is row 9, the repeat within the file, and it must point back to row 2, where the
    // address first appeared.
    QCOMPARE(result.report.skipped[6].firstRow, 2);
    QCOMPARE(result.report.added, 3);
    // The data rows are the 3 added and the 10 skipped. The blank row is counted apart and belongs
    // to neither.
    QCOMPARE(result.report.dataRows, 13);
    QCOMPARE(result.report.blankRows, 1);

    // The row whose company was too long did not take its address: the later row did.
    QCOMPARE(sink.rows().size(), 4u);
    // Index 0 is the row the sink started with; the imported rows follow it in the order of the
    // file.
    QCOMPARE(sink.rows()[1], (AddressRow{QStringLiteral("cao@example.cn"),
                                         QStringLiteral("曹氏（前后有空格）"), QString()}));
    // A company of exactly 50 characters is stored in full, so the limit itself is still allowed.
    QCOMPARE(sink.rows()[2].company, QString(50, u'白'));
    QCOMPARE(sink.rows()[3],
             (AddressRow{QStringLiteral("yu@example.cn"), QStringLiteral("喻氏"), QString()}));

    const QString text = formatReport(result.report);
    QVERIFY2(text.startsWith(QStringLiteral("已导入 3 个地址。\n跳过 10 行：\n")),
             qPrintable(text));
    // The expected lines show how the text is built. A line break within an address is printed as
    // \r\n, which keeps each skipped row on one line. An empty address has no quoted part, and a
    // duplicate within the file names the earlier row.
    for (const QString& line :
         {QStringLiteral("第 4 行“tao＠example.cn”：邮件地址不正确（含全角的“＠”，应为半角的“@”）"),
          QStringLiteral("第 6 行“zou@exam\\r\\nple.cn”：邮件地址中有空格、换行或其他控制字符"),
          QStringLiteral("第 7 行：邮件地址为空"),
          QStringLiteral("第 9 行“CAO@Example.CN”：与第 2 行的邮件地址重复"),
          QStringLiteral("第 10 行“old@example.cn”：数据库中已有该邮件地址"),
          QStringLiteral("第 11 行“yu@example.cn”：公司名称超过 50 个字符，整行未导入（没有截断）"),
          QStringLiteral("另有 1 个空行，已略过。")})
        QVERIFY2(text.contains(line), qPrintable(line));
}

// These addresses all share one skip reason; the text in brackets tells the user what exactly is
// wrong, such as a missing dot in the domain or a full-width at sign.
void TestImportRows::saysWhyAnAddressIsInvalid_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no @") << "bad.example.cn" << QStringLiteral("邮件地址不正确（没有“@”）");
    QTest::newRow("@ first") << "@example.cn"
                             << QStringLiteral("邮件地址不正确（“@”前面没有内容）");
    QTest::newRow("nothing after @")
        << "abcde.fg@" << QStringLiteral("邮件地址不正确（“@”后面没有域名）");
    QTest::newRow("no dot") << "user@examplecn"
                            << QStringLiteral("邮件地址不正确（域名中没有“.”）");
    QTest::newRow("double dot") << "li..si@example.cn"
                                << QStringLiteral("邮件地址不正确（“@”前面的部分含有连续的“.”）");
    QTest::newRow("hyphen ends a label")
        << "li.si@example-.cn" << QStringLiteral("邮件地址不正确（域名的一段不能以“-”开头或结尾）");
    QTest::newRow("angle brackets")
        << "<li.si@example.cn>" << QStringLiteral("邮件地址不正确（含有尖括号）");
    QTest::newRow("full-width @") << QStringLiteral("tao＠example.cn")
                                  << QStringLiteral(
                                         "邮件地址不正确（含全角的“＠”，应为半角的“@”）");
}

void TestImportRows::saysWhyAnAddressIsInvalid()
{
    QFETCH(QString, email);
    QFETCH(QString, reason);
    TableRecord record;
    record.row = 2;
    record.fields = {email};
    // Only the email has a column, so neither the company nor the scope can be the cause of a
    // refusal.
    const RowCheck check = checkRecord(record, mapping(true, 0, -1, -1));
    QVERIFY(!check.row);
    QCOMPARE(check.skipped.reason, SkipReason::InvalidAddress);
    // describeSkip() gets nothing but the skipped row, so the check must have recorded enough in
    // it to name the exact fault.
    QCOMPARE(describeSkip(check.skipped), reason);
}

void TestImportRows::importsSpreadsheetFilesWithTheirChineseIntact_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QList<AddressRow>>("expected");

    QTest::newRow("GBK CSV") << QStringLiteral("gbk_spreadsheet.csv")
                             << QList<AddressRow>{
                                    {QStringLiteral("chen@example.cn"),
                                     QStringLiteral("深圳陈氏电子厂"), QStringLiteral("电子元件")},
                                    {QStringLiteral("zhao@example.cn"),
                                     QStringLiteral("杭州赵家丝绸"), QStringLiteral("丝绸、茶叶")}};
    // The fixtures differ in encoding and delimiter, yet the test tells openTable() neither of
    // them.
    QTest::newRow("UTF-16 text") << QStringLiteral("utf16_unicode_text.txt")
                                 << QList<AddressRow>{
                                        {QStringLiteral("sun@example.cn"),
                                         QStringLiteral("南京孙氏"), QStringLiteral("软件")},
                                        {QStringLiteral("zhou@example.cn"),
                                         QStringLiteral("成都周记"), QStringLiteral("火锅底料")}};
    // The second company contains a semicolon itself and must come through as one field. There is
    // no header either, so the first row has to be imported as data.
    QTest::newRow("no header") << QStringLiteral("semicolon_no_header.csv")
                               << QList<AddressRow>{{QStringLiteral("wu@example.cn"),
                                                     QStringLiteral("武汉吴氏"),
                                                     QStringLiteral("钢材")},
                                                    {QStringLiteral("zheng@example.cn"),
                                                     QStringLiteral("西安郑氏; 分号公司"),
                                                     QStringLiteral("面粉")}};
    // Fields beyond the mapped columns are ignored and missing ones become empty. Neither makes
    // the row a skipped one.
    QTest::newRow("more and fewer fields than the header")
        << QStringLiteral("ragged_rows.csv")
        << QList<AddressRow>{
               {QStringLiteral("lv@example.cn"), QStringLiteral("吕氏"), QStringLiteral("纸张")},
               {QStringLiteral("shi@example.cn"), QStringLiteral("施氏"), QString()},
               {QStringLiteral("kong@example.cn"), QString(), QString()}};
    // The values arrive as plain text whatever they look like: the telephone number keeps all its
    // digits without an exponent, 0.25 keeps its decimal point and TRUE is a word. A line break
    // inside a cell comes out as CR LF.
    QTest::newRow("xlsx")
        << QStringLiteral("shared_strings.xlsx")
        << QList<AddressRow>{
               {QStringLiteral("ma@example.cn"), QStringLiteral("马氏 集团"),
                QStringLiteral("第一行\r\n第二行")},
               {QStringLiteral("niu@example.cn"), QStringLiteral("13800138000"), QString()},
               {QStringLiteral("yang@example.cn"), QStringLiteral("1500"), QStringLiteral("TRUE")},
               {QStringLiteral("qian@example.cn"), QStringLiteral("0.25"), QString()}};
}

void TestImportRows::importsSpreadsheetFilesWithTheirChineseIntact()
{
    QFETCH(QString, file);
    QFETCH(QList<AddressRow>, expected);
    auto reader = openFixture(file);
    QVERIFY(reader);
    MemoryAddressSink sink;
    ImportOptions options;
    options.mapping = guessFromFirstRow(*reader);
    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    // A row that was misread and then refused would leave the import successful, so the list of
    // skipped rows is checked as well.
    QVERIFY(result.report.skipped.empty());
    TARVOLIN_COMPARE_ROWS(sink.rows(), expected);
}

// The figures must equal those of the real import of the same file, 3 added and 10 skipped. One of
// the ten is a duplicate of a stored address, so a dry run still has to compare with the database
// although it writes nothing.
void TestImportRows::aDryRunReportsWithoutWriting()
{
    auto reader = openFixture(QStringLiteral("bad_addresses.csv"));
    QVERIFY(reader);
    MemoryAddressSink sink({{QStringLiteral("old@example.cn"), QString(), QString()}});
    ImportOptions options;
    options.mapping = guessFromFirstRow(*reader);
    options.dryRun = true;
    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    QCOMPARE(result.report.added, 3);
    QCOMPARE(result.report.skipped.size(), 10u);
    // Only the row the sink was created with is left, although the report speaks of 3 that could
    // be added.
    QCOMPARE(sink.rows().size(), 1u);
    QVERIFY(formatReport(result.report).startsWith(QStringLiteral("试运行：可导入 3 个地址")));
}

// An internationalised domain names one mailbox in either spelling, in the
// file as against the database.
void TestImportRows::bothSpellingsOfADomainAreOneAddress()
{
    const QString path = m_dir.filePath(QStringLiteral("idn.csv"));
    // XN--FSQU00A.XN--FIQS8S is the ASCII form of 例子.中国. Row 3 therefore repeats row 2 in another
    // spelling and letter case, row 4 repeats the stored Wang address, and rows 2 and 5 are new
    // because the part before the at sign differs.
    tarvolin::test::writeBytes(path, QStringLiteral("email,company\r\n"
                                                    "li.na@例子.中国,甲\r\n"
                                                    "LI.NA@XN--FSQU00A.XN--FIQS8S,乙\r\n"
                                                    "wang@xn--fsqu00a.xn--fiqs8s,丙\r\n"
                                                    "zhao@例子.中国,丁\r\n")
                                         .toUtf8());
    auto reader = openTable(path).value_or(nullptr);
    QVERIFY(reader);
    MemoryAddressSink sink({{QStringLiteral("Wang@例子.中国"), QStringLiteral("旧"), QString()}});
    ImportOptions options;
    options.mapping = mapping(true, 0, 1, -1);
    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    QList<QPair<qint64, SkipReason>> skipped;
    for (const SkippedRow& row : result.report.skipped)
        skipped.append({row.row, row.reason});
    const QList<QPair<qint64, SkipReason>> expected{{3, SkipReason::DuplicateInFile},
                                                    {4, SkipReason::DuplicateInDatabase}};
    QCOMPARE(skipped, expected);
    // The new ones are li.na and zhao. Sharing a domain with a stored address does not make an
    // address a duplicate.
    QCOMPARE(result.report.added, 2);
}

void TestImportRows::cancellingLeavesTheDatabaseAsItWas_data()
{
    QTest::addColumn<ImportStage>("stage");
    QTest::newRow("while reading") << ImportStage::Reading;
    QTest::newRow("while writing") << ImportStage::Writing;
}

void TestImportRows::cancellingLeavesTheDatabaseAsItWas()
{
    QFETCH(ImportStage, stage);
    // Large enough for progress to be reported in both stages.
    ManyRows many = openManyRows(m_dir, 5000);
    QVERIFY(many.reader);
    const std::vector<AddressRow> before{
        {QStringLiteral("first@example.cn"), QString(), QString()}};
    MemoryAddressSink sink(before);
    // Records that the wanted stage was reported at all, which tells missing progress reports
    // apart from a cancel that was ignored.
    bool asked = false;
    const ImportResult result =
        importAddresses(*many.reader, many.options, sink, [&](ImportStage now, qint64, qint64) {
            asked = asked || now == stage;
            // Returning false cancels. In the writing case the reading stage is answered with
            // true, so the import gets far enough to be stopped in the second stage.
            return now != stage;
        });
    QVERIFY(asked);
    QVERIFY(result.cancelled());
    // Holds for both stages: rows that were already handed over when the cancel came must be
    // undone.
    QCOMPARE(sink.rows(), before);
    // A cancelled import gives the same exit code as a failed one.
    QCOMPARE(result.exitCode(), 2);
}

void TestImportRows::aFailingDatabaseLeavesItAsItWas()
{
    auto reader = openFixture(QStringLiteral("gbk_spreadsheet.csv"));
    QVERIFY(reader);
    ImportOptions options;
    options.mapping = guessFromFirstRow(*reader);

    MemoryAddressSink locked;
    // The file has two addresses, so a failure after the first falls in the middle of the writing.
    // The row already taken must be gone afterwards, which rows() shows below.
    locked.failInsertAfter(1, QStringLiteral("database is locked"));
    ImportResult result = importAddresses(*reader, options, locked);
    QVERIFY(!result.end);
    QVERIFY2(errorText(result.end).contains(QStringLiteral("数据库没有改动：database is locked")),
             qPrintable(errorText(result.end)));
    QVERIFY(locked.rows().empty());

    MemoryAddressSink unreadable;
    // Here the failure comes from looking up the stored addresses and not from inserting, and its
    // text must reach the caller as well.
    unreadable.failLookupWith(QStringLiteral("file is not a database"));
    result = importAddresses(*reader, options, unreadable);
    QVERIFY(!result.end);
    QVERIFY(errorText(result.end).contains(QStringLiteral("file is not a database")));
    QVERIFY(unreadable.rows().empty());
}

void TestImportRows::aDatabaseThatFallsBehindHoldsUpTheReading()
{
    // Many more rows than the reading may hand over before the database has taken them.
    ManyRows many = openManyRows(m_dir, 100000);
    QVERIFY(many.reader);
    GatedSink sink;

    // The reading, held up, keeps asking whether to go on, with the place it
    // stopped at; the cancel is given then.
    qint64 lastDone = -1;
    // Stays at -1 if the reading was never held up, and the check after the import then fails.
    qint64 heldAt = -1;
    qint64 fileSize = 0;
    // The first add() blocks while the reading goes on, until it may hand over no more. From then
    // on the progress function is called again with the same position, and the test takes that as
    // the sign that the reading is waiting.
    const ImportResult result = importAddresses(*many.reader, many.options, sink,
                                                [&](ImportStage stage, qint64 done, qint64 total) {
                                                    if (stage != ImportStage::Reading)
                                                        return true;
                                                    fileSize = total;
                                                    // Both parts are needed. The same position could be
                                                    // reported twice for another reason; only with a
                                                    // batch stuck in the sink does it show that the
                                                    // database is what holds up the reading. The first
                                                    // report cannot match, because lastDone starts at
                                                    // -1.
                                                    if (done == lastDone && sink.entered()) {
                                                        heldAt = done;
                                                        // The gate is opened before the cancel is given,
                                                        // since the blocked add() could not return
                                                        // otherwise.
                                                        sink.open();
                                                        return false;
                                                    }
                                                    lastDone = done;
                                                    return true;
                                                });
    QVERIFY(result.cancelled());
    // The reading must have started but stopped in the first half of the file. Going further would
    // mean that rows pile up in memory while the database is behind.
    QVERIFY2(heldAt > 0 && heldAt < fileSize / 2, qPrintable(QString::number(heldAt)));
    // The batch let through by the open gate may still reach the sink, so the cancel has to end in
    // a rollback without a commit, and the sink must be empty.
    QVERIFY(sink.rolledBack());
    QVERIFY(!sink.committed());
    QVERIFY(sink.rows().empty());
}

void TestImportRows::aDatabaseFailureStopsTheReading()
{
    ManyRows many = openManyRows(m_dir, 100000);
    QVERIFY(many.reader);
    MemoryAddressSink sink;
    // The failure comes after 10 of 100,000 rows, so nearly the whole file is still unread at that
    // point.
    sink.failInsertAfter(10, QStringLiteral("disk I/O error"));

    qint64 lastDone = 0;
    qint64 fileSize = 0;
    const ImportResult result = importAddresses(*many.reader, many.options, sink,
                                                [&](ImportStage stage, qint64 done, qint64 total) {
                                                    if (stage == ImportStage::Reading) {
                                                        lastDone = done;
                                                        fileSize = total;
                                                    }
                                                    // The progress function never cancels, so only the
                                                    // database failure can end the import early.
                                                    return true;
                                                });
    QVERIFY(!result.end);
    // The whole message is compared: what failed, that the database is unchanged, and then the
    // database's own text.
    QCOMPARE(errorText(result.end),
             QStringLiteral("写入数据库失败，数据库没有改动：disk I/O error"));
    // Compares the last reported position with the total. The reading may go a little further
    // after the failure but must not reach the end of the file.
    QVERIFY2(lastDone < fileSize, "the reading went on to the end of the file");
    QVERIFY(sink.rows().empty());
}

void TestImportRows::failsOnFilesWithoutAddresses_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<ColumnMapping>("mapping");
    QTest::addColumn<QString>("error");

    QTest::newRow("header only") << QStringLiteral("header_only.csv") << mapping(true, 0, 1, 2)
                                 << QStringLiteral("只有标题行");
    // The file itself is good; the import is refused because the mapping gives no column for the
    // address.
    QTest::newRow("no address column")
        << QStringLiteral("gbk_spreadsheet.csv") << mapping(true, -1, 1, 2)
        << QStringLiteral("没有指定邮件地址所在的列");
    // The file opens without an error, as the check of the reader requires, and the missing quote
    // is found only during the import.
    QTest::newRow("a damaged file") << QStringLiteral("unclosed_quote.csv")
                                    << mapping(true, 0, 1, -1) << QStringLiteral("没有闭合的引号");
}

void TestImportRows::failsOnFilesWithoutAddresses()
{
    QFETCH(QString, file);
    // The fetched variable takes the name of the helper function mapping(), which cannot be called
    // in this function after this point.
    QFETCH(ColumnMapping, mapping);
    QFETCH(QString, error);
    auto reader = openFixture(file);
    QVERIFY(reader);
    MemoryAddressSink sink;
    ImportOptions options;
    options.mapping = mapping;
    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY(!result.end);
    QVERIFY2(errorText(result.end).contains(error), qPrintable(errorText(result.end)));
    QVERIFY(sink.rows().empty());
}

// The codes form an order of severity: 0 when all went well, 1 when rows were skipped and 2 when
// the import failed. At the end the result has both a skipped row and a failure, and the failure
// decides.
void TestImportRows::exitCodeTellsAddedSkippedAndFailed()
{
    ImportResult result;
    QCOMPARE(result.exitCode(), 0);
    result.report.skipped.push_back({});
    QCOMPARE(result.exitCode(), 1);
    result.end = tarvolin::failure(QStringLiteral("写入数据库失败"));
    QCOMPARE(result.exitCode(), 2);
}

void TestImportRows::skippedRowsAreSavedWholeAndImportAgainWhenMended_data()
{
    // The columns are the source file's bytes, a mapping text (empty to use the guess), the header
    // expected in the saved file, its rows without the closing reason, and the place of the
    // address column in the saved file.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("map");
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<QList<QStringList>>("rows");
    QTest::addColumn<int>("emailColumn");

    // Row 2 imports; 3 breaks the address rule, 4 repeats 2, 5 is in the
    // database already, 6 is ragged and has a company too long.
    const QString longCompany(51, u'公');
    // The saved file puts the row number before the five source columns and the reason after them.
    // The address therefore moves from index 3 to 4. The remark with a line break takes two lines
    // but is one record, so the next row is still number 4. The last row has only four fields and
    // is filled up with an empty one.
    QTest::newRow("header, extra columns, mapped by header")
        << QByteArray("序号,公司名称,电话,邮件地址,备注\r\n"
                      "1,甲,0755-1,jia@example.cn,老客户\r\n"
                      "2,乙,0755-2,\"yi,@example.cn\",\"多行\r\n备注\"\r\n"
                      "3,丙,0755-3,JIA@example.cn,\r\n"
                      "4,丁,0755-4,old@example.cn,\r\n"
                      "5,") +
               longCompany.toUtf8() + QByteArray(",,wu@example.cn\r\n")
        << QString() << QStringList{QStringLiteral("行号"),     QStringLiteral("序号"),
                                    QStringLiteral("公司名称"), QStringLiteral("电话"),
                                    QStringLiteral("邮件地址"), QStringLiteral("备注"),
                                    QStringLiteral("原因")}
        << QList<QStringList>{{QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("乙"),
                               QStringLiteral("0755-2"), QStringLiteral("yi,@example.cn"),
                               QStringLiteral("多行\r\n备注")},
                              {QStringLiteral("4"), QStringLiteral("3"), QStringLiteral("丙"),
                               QStringLiteral("0755-3"), QStringLiteral("JIA@example.cn"),
                               QString()},
                              {QStringLiteral("5"), QStringLiteral("4"), QStringLiteral("丁"),
                               QStringLiteral("0755-4"), QStringLiteral("old@example.cn"),
                               QString()},
                              {QStringLiteral("6"), QStringLiteral("5"), longCompany, QString(),
                               QStringLiteral("wu@example.cn"), QString()}}
        << 4;
    // The unquoted comma cuts the address in row 2 into two fields and moves the others along.
    // That row and row 4 have four fields, so the saved file needs four source columns. The mapped
    // ones get the titles of their fields and the rest are named by position. Without a header in
    // the source, the row numbers start at 1.
    QTest::newRow("no header, mapped by position")
        << QByteArray("jia@example.cn,甲,x\r\n"
                      "yi,@example.cn,乙,y\r\n"
                      "JIA@example.cn,丙,z\r\n"
                      "old@example.cn,丁,w,额外\r\n"
                      "wu@example.cn,") +
               longCompany.toUtf8() + QByteArray("\r\n")
        << QStringLiteral("email=A,company=B,product=-")
        << QStringList{QStringLiteral("行号"),     QStringLiteral("邮件地址"),
                       QStringLiteral("公司名称"), QStringLiteral("第 3 列"),
                       QStringLiteral("第 4 列"),  QStringLiteral("原因")}
        << QList<QStringList>{{QStringLiteral("2"), QStringLiteral("yi"),
                               QStringLiteral("@example.cn"), QStringLiteral("乙"),
                               QStringLiteral("y")},
                              {QStringLiteral("3"), QStringLiteral("JIA@example.cn"),
                               QStringLiteral("丙"), QStringLiteral("z"), QString()},
                              {QStringLiteral("4"), QStringLiteral("old@example.cn"),
                               QStringLiteral("丁"), QStringLiteral("w"), QStringLiteral("额外")},
                              {QStringLiteral("5"), QStringLiteral("wu@example.cn"), longCompany,
                               QString(), QString()}}
        << 1;
}

void TestImportRows::skippedRowsAreSavedWholeAndImportAgainWhenMended()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, map);
    QFETCH(QStringList, header);
    QFETCH(QList<QStringList>, rows);
    QFETCH(int, emailColumn);

    const QString source = m_dir.filePath(QStringLiteral("source.csv"));
    tarvolin::test::writeBytes(source, file);
    std::unique_ptr<TableReader> reader = openTable(source).value_or(nullptr);
    QVERIFY(reader);
    ImportOptions options;
    options.mapping = guessFromFirstRow(*reader);
    // A mapping text is applied on top of the guess, so a field it does not name keeps the guessed
    // column.
    if (!map.isEmpty()) {
        const TablePreview preview = previewTable(*reader, 1);
        options.mapping = parseMapping(map, preview.records[0].fields, options.mapping).value();
    }
    MemoryAddressSink sink({{QStringLiteral("old@example.cn"), QString(), QString()}});
    const ImportResult result = importAddresses(*reader, options, sink);
    QVERIFY2(result.imported(), qPrintable(errorText(result.end)));
    // Of the five source rows only the first is good; the other four make up the saved file.
    QCOMPARE(result.report.added, 1);
    QCOMPARE(result.report.skipped.size(), 4u);

    const QString saved = m_dir.filePath(QStringLiteral("skipped.csv"));
    const Result<> written = writeSkippedRowsCsv(saved, result.report);
    QVERIFY2(written, qPrintable(errorText(written)));
    QFile bytes(saved);
    QVERIFY(bytes.open(QIODevice::ReadOnly));
    // The file must start with the UTF-8 byte order mark, by which spreadsheet programs recognise
    // the encoding. peek() looks at the bytes without moving the read position.
    QVERIFY(bytes.peek(3) == "\xEF\xBB\xBF");
    const auto all = readAll(saved);
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    // One record more than the skipped rows, for the header.
    QCOMPARE(all.records.size(), std::size_t(rows.size() + 1));
    QCOMPARE(all.records[0].fields, header);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QStringList& fields = all.records[std::size_t(i + 1)].fields;
        // Short rows are filled up to the width of the header, so the reason stands in the same
        // last column in each row.
        QCOMPARE(fields.size(), header.size());
        // The expected rows leave out the reason, so only the fields before it are compared here.
        // The last field is then checked against the text that describes the skip.
        QCOMPARE(fields.mid(0, rows[i].size()), rows[i]);
        QCOMPARE(fields.constLast(), describeSkip(result.report.skipped[std::size_t(i)]));
    }

    // Mend the first skipped row and import the saved file: its columns are
    // found by their headers, and only the mended row is new.
    QList<QStringList> mended;
    for (const auto& record : all.records)
        mended.append(record.fields);
    // In this case the first skipped row holds "yi" in the address column and "@example.cn" in the
    // company column. The second piece is emptied, so it does not stay behind as a company name.
    // Index 0 is the header, so index 1 is the first skipped row.
    if (emailColumn == 1) // the address was cut in two by its comma
        mended[1][2] = QString();
    mended[1][emailColumn] = QStringLiteral("yi@example.cn");
    QByteArray again;
    // The records are joined without a byte order mark, so the second file must be recognised as
    // UTF-8 without one.
    for (const QStringList& fields : mended)
        again += csvRecord(fields).toUtf8();
    const QString againPath = m_dir.filePath(QStringLiteral("mended.csv"));
    tarvolin::test::writeBytes(againPath, again);
    std::unique_ptr<TableReader> second = openTable(againPath).value_or(nullptr);
    QVERIFY(second);
    ImportOptions secondOptions;
    secondOptions.mapping = guessFromFirstRow(*second);
    QVERIFY(secondOptions.mapping.hasHeader);
    // The row number column in front must not be taken for a field, and the address must be found
    // at its new place by its title.
    QCOMPARE(secondOptions.mapping.email, emailColumn);
    // The sink still holds the rows of the first import. The two repeated addresses are therefore
    // skipped again, now both against stored ones, and the long company is refused as before,
    // which makes three. Only the mended address is new.
    const ImportResult reimported = importAddresses(*second, secondOptions, sink);
    QVERIFY2(reimported.imported(), qPrintable(errorText(reimported.end)));
    QCOMPARE(reimported.report.added, 1);
    QCOMPARE(sink.rows().back().email, QStringLiteral("yi@example.cn"));
    QCOMPARE(reimported.report.skipped.size(), 3u);

    // The path treats the saved file as a folder, so nothing can be created there. The function
    // must report this with a text and not just fail.
    const Result<> refused =
        writeSkippedRowsCsv(m_dir.filePath(QStringLiteral("skipped.csv/x.csv")), result.report);
    QVERIFY(!refused);
    QVERIFY(!refused.error().text.isEmpty());
}

void TestImportRows::theReportCutsAHugeCell()
{
    ImportReport report;
    SkippedRow huge;
    huge.row = 2;
    // A cell of 1,048,576 characters, as a damaged or wrongly delimited file can produce.
    huge.email = QString(1 << 20, u'a');
    huge.reason = SkipReason::TooLong;
    report.skipped.push_back(huge);
    const QString text = formatReport(report);
    // The failure message is itself cut to 300 characters, so a report that was not shortened does
    // not flood the test log.
    QVERIFY2(text.size() < 300, qPrintable(text.left(300)));
    // The address is cut after 100 characters, and the ellipsis stands before the closing
    // quotation mark, so the quoted part is visibly incomplete.
    QVERIFY(text.contains(QString(100, u'a') + QStringLiteral("…”")));
}

QTEST_GUILESS_MAIN(TestImportRows)
#include "test_import_rows.moc"
