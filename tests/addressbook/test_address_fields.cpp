/*
 * Exercises the further address fields end to end against a temporary SQLite database that init()
 * builds anew, so no test depends on what another one stored. Imports go through importCsv(),
 * which writes a CSV file beside the database and hands it to the table reader, the guessed
 * mapping and the SQLite sink. Outcomes are then checked through the import report, through
 * fieldNames() and readFieldValues(), and beneath those by direct SQL or by comparing the bytes of
 * the database file. The byte comparisons show that an operation wrote nothing at all, which a row
 * count could not.
 */
#include "addressbook/address_fields.h"
#include "addressbook/recipient.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/sqlite_address_sink.h"
#include "app/recipient_selection.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::transfer;
using namespace Qt::StringLiterals;
using tarvolin::test::execSql;
using tarvolin::test::insertRows;
using tarvolin::test::makeAddressDatabase;
using tarvolin::test::queryValue;
using tarvolin::test::readBytes;
using tarvolin::test::storedEmails;
using tarvolin::test::testConnect;
using tarvolin::test::writeBytes;

namespace {

// Joins the name of each entry in sqlite_master, so indexes and triggers show up as well as
// tables. The inner query sorts first, which gives the joined text a fixed order; names compare
// bytewise, so capitals come before lower case.
QString tablesOf(const QString& path)
{
    return queryValue(path, u"SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                            "ORDER BY name)"_s);
}

} // namespace

// The further fields of the addresses: kept by an import, read back for a
// list of recipients, deleted with their address, and a file without the
// tables left as it is until a field is stored.
class TestAddressFields : public QObject {
    Q_OBJECT

private slots:
    void init();

    void importKeepsTheOtherColumns();
    // Qt Test pairs a slot ending in _data with the test of the same name and runs that test once
    // for each row it adds.
    void leavesOutColumnsItCannotName_data();
    void leavesOutColumnsItCannotName();
    void keepingColumnsNeedsAHeaderRow();
    void aFileWithoutTheTablesStaysAsItIs();
    void aCancelledImportMakesNoTables();
    void deletedAddressesLoseTheirFields_data();
    void deletedAddressesLoseTheirFields();
    void setsAndClearsValues();
    void damagedTablesAreReportedAndTheAddressesStillRead();
    void worksOnATableWhoseIdIsNotItsKey();

private:
    // Takes a CSV text through the whole import as one call. A file that cannot be opened is
    // reported in the result's end, just like a failed import, so callers have one place to look.
    // It needs the directory and database that init() prepares, and each call uses the same path,
    // in.csv.
    ImportResult importCsv(const QByteArray& csv, bool keep, bool dryRun = false,
                           const ImportProgress& progress = {})
    {
        const QString path = m_dir->filePath(u"in.csv"_s);
        writeBytes(path, csv);
        Result<std::unique_ptr<TableReader>> reader = openTable(path);
        if (!reader) {
            ImportResult failed;
            failed.end = std::unexpected(reader.error());
            return failed;
        }
        // One record is enough to guess the mapping. The same reader then goes on to the import,
        // which still takes the field names from that first record.
        TablePreview preview = previewTable(**reader, 1);
        ImportOptions options;
        // An empty file gives no records, and front() must not be called on an empty list, so the
        // mapping is then guessed from no headers.
        options.mapping =
            guessMapping(preview.records.empty() ? QStringList() : preview.records.front().fields);
        options.keepColumns = keep;
        options.dryRun = dryRun;
        SqliteAddressSink sink(location());
        return importAddresses(**reader, options, sink, progress);
    }
    DatabaseLocation location() const { return {m_db, testConnect()}; }
    // A failed read turns into an empty list, which a size check notices. Callers that take
    // front() rely on the row stored by init().
    QList<Recipient> everyone() const
    {
        const Result<QList<Recipient>> read = readRecipients(location(), RecipientSelection{});
        return read ? *read : QList<Recipient>();
    }

    // Owns the directory that holds both the database and in.csv. Replacing it in init() removes
    // the previous test's directory with its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
};

// Runs before each test function, and again for each data row. If a check fails here, Qt Test
// skips the function that would have followed.
void TestAddressFields::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_db.isEmpty());
    // insertRows() gives back an error text that is empty on success, so comparing it with
    // QString() prints the message when something goes wrong. execSql() is checked the same way
    // below.
    QCOMPARE(insertRows(m_db, {{u"old@example.cn"_s, u"老客户"_s, u"旧"_s}}), QString());
}

void TestAddressFields::importKeepsTheOtherColumns()
{
    // More rows than one insert statement takes, so that the rows of several
    // statements find their IDs; one row the database holds already keeps
    // its values as they were.
    QByteArray csv = "邮件地址,联系人,公司名称,城市,电话\r\n";
    constexpr int kRows = 450;
    // Leaves gaps on purpose: multiples of 3 have no city and multiples of 5 no phone. Row 7 has
    // both, row 9 lacks the city, row 10 lacks the phone, and row 15 lacks both.
    for (int i = 0; i < kRows; ++i)
        csv += QStringLiteral("u%1@example.cn,联系人%1,公司%1,%2,%3\r\n")
                   .arg(i)
                   .arg(i % 3 == 0 ? QString() : u"城市%1"_s.arg(i))
                   .arg(i % 5 == 0 ? QString() : u"010-%1"_s.arg(i))
                   .toUtf8();
    csv += "OLD@example.cn,不该写入,重复,北京,1\r\n";
    const ImportResult result = importCsv(csv, true);
    QVERIFY2(result.imported(), qPrintable(result.end ? QString() : result.end.error().text));
    QCOMPARE(result.report.added, kRows);
    QCOMPARE(result.report.keptFields, (QStringList{u"联系人"_s, u"城市"_s, u"电话"_s}));
    // Positions count from 0. Columns 0 and 2 are missing because the mapping uses them for the
    // address and the company.
    QCOMPARE(result.report.keptColumns, (QList<int>{1, 3, 4}));
    QVERIFY(result.report.droppedColumns.empty());
    QVERIFY2(formatReport(result.report).contains(u"保留为其他字段的列：联系人、城市、电话\n"_s),
             qPrintable(formatReport(result.report)));

    const Result<QStringList> names = fieldNames(location());
    QVERIFY(names);
    QCOMPARE(*names, (QStringList{u"邮件地址"_s, u"公司名称"_s, u"经营范围"_s, u"联系人"_s,
                                  u"城市"_s, u"电话"_s}));

    const QList<Recipient> recipients = everyone();
    QCOMPARE(recipients.size(), kRows + 1);
    // Asks in an order other than the stored one and includes a name that no column had. Value
    // columns follow the request: 0 is 电话, 1 is 联系人, 2 is 城市, and 3 is 传真, which reads as empty
    // without being an error.
    const Result<FieldValueTable> values =
        readFieldValues(location(), recipients, {u"电话"_s, u"联系人"_s, u"城市"_s, u"传真"_s});
    QVERIFY(values);
    for (qsizetype row = 0; row < recipients.size(); ++row) {
        const QString email = recipients[row].address;
        if (email == u"old@example.cn") {
            for (int column = 0; column < 4; ++column)
                QCOMPARE(values->value(row, column).toString(), QString());
            continue;
        }
        const int i = email.mid(1, email.indexOf(u'@') - 1).toInt();
        QCOMPARE(values->value(row, 1).toString(), u"联系人%1"_s.arg(i));
        QCOMPARE(values->value(row, 2).toString(), i % 3 == 0 ? QString() : u"城市%1"_s.arg(i));
        QCOMPARE(values->value(row, 0).toString(), i % 5 == 0 ? QString() : u"010-%1"_s.arg(i));
        QCOMPARE(values->value(row, 3).toString(), QString());
    }
    // An empty cell stores nothing.
    QCOMPARE(queryValue(m_db, u"SELECT count(*) FROM MailListField"_s),
             QString::number(kRows + (kRows - (kRows + 2) / 3) + (kRows - (kRows + 4) / 5)));
    QCOMPARE(queryValue(m_db, u"PRAGMA foreign_key_check"_s), QString());
}

void TestAddressFields::leavesOutColumnsItCannotName_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("report");

    // The report counts columns from 1, unlike keptColumns, so the blank header at index 1 is
    // named as column 2.
    QTest::newRow("empty header") << QByteArray("邮件地址,,城市") << QStringList{u"城市"_s}
                                  << u"第 2 列“”没有保留：标题为空\n"_s;
    // Names are compared after trimming, while the report quotes the header with its spaces as the
    // file has it.
    QTest::newRow("repeated header, spaces trimmed")
        << QByteArray("邮件地址,城市,\" 城市 \"") << QStringList{u"城市"_s}
        << u"第 3 列“ 城市 ”没有保留：与第 2 列的标题相同\n"_s;
    QTest::newRow("brace and bar")
        << QByteArray("邮件地址,{城市},电话|传真,备注") << QStringList{u"备注"_s}
        << u"第 2 列“{城市}”没有保留：字段名中不能有“{”“}”或“|”\n"
           "第 3 列“电话|传真”没有保留：字段名中不能有“{”“}”或“|”\n"_s;
    // The first 公司名称 column fills the built-in field. The second can't become a further field,
    // since that name is taken, and with nothing kept the report says so in a line of its own.
    QTest::newRow("a second column of a built-in field")
        << QByteArray("邮件地址,公司名称,公司名称") << QStringList()
        << u"没有保留为其他字段的列。\n第 3 列“公司名称”没有保留：“公司名称”是固有的字段\n"_s;
    // 51 characters is the shortest name over the limit of 50.
    QTest::newRow("too long") << (QByteArray("邮件地址,") + QByteArray(51, 'x')) << QStringList()
                              << u"没有保留为其他字段的列。\n第 2 列“"_s + QString(51, u'x') +
                                     u"”没有保留：字段名超过 50 个字符\n"_s;
}

void TestAddressFields::leavesOutColumnsItCannotName()
{
    QFETCH(QByteArray, header);
    QFETCH(QStringList, kept);
    QFETCH(QString, report);

    // The data row has five cells, more than any of the headers, so cells without a header above
    // them are covered too; they must not add a kept field.
    const ImportResult result = importCsv(header + "\r\na@example.cn,1,2,3,4\r\n", true);
    QVERIFY(result.imported());
    QCOMPARE(result.report.keptFields, kept);
    // Only the end is compared, because the report has other lines before the ones about columns.
    QVERIFY2(formatReport(result.report).endsWith(report), qPrintable(formatReport(result.report)));
    const Result<QStringList> names = fieldNames(location());
    QVERIFY(names);
    // The first three names are the built-in fields; what follows must be exactly the kept
    // headers, in file order.
    QCOMPARE(names->mid(3), kept);
}

void TestAddressFields::keepingColumnsNeedsAHeaderRow()
{
    const QByteArray before = readBytes(m_db);
    // The first record already holds an address, so there are no titles from which to name the
    // other columns.
    const ImportResult result = importCsv("a@example.cn,甲,五金,北京\r\n", true);
    QVERIFY(!result.end);
    QCOMPARE(result.end.error().text,
             u"文件没有标题行，不能保留其他列：其他字段以列的标题为名。"_s);
    QCOMPARE(readBytes(m_db), before);
}

void TestAddressFields::aFileWithoutTheTablesStaysAsItIs()
{
    const QString tables = tablesOf(m_db);
    const QByteArray before = readBytes(m_db);
    // Reads find no further fields and change nothing.
    const Result<QStringList> names = fieldNames(location());
    QVERIFY(names);
    QCOMPARE(*names, builtInFieldNames());
    const Result<FieldValueTable> values = readFieldValues(location(), everyone(), {u"城市"_s});
    QVERIFY(values);
    QCOMPARE(values->value(0, 0).toString(), QString());
    // Clearing, and storing an empty value, both succeed when there is nothing to remove, and
    // neither may create the tables just to do so.
    QVERIFY(clearFieldValues(location(), everyone().front().id));
    QVERIFY(setFieldValue(location(), everyone().front().id, u"城市"_s, QString()));
    QCOMPARE(readBytes(m_db), before);

    // An import that does not keep columns, and a dry run that would, make
    // no tables either.
    QVERIFY(importCsv("邮件地址,城市\r\na@example.cn,北京\r\n", false).imported());
    QVERIFY(importCsv("邮件地址,城市\r\nb@example.cn,上海\r\n", true, true).imported());
    // The real import has added a row, so the file's bytes no longer match; from here only the
    // list of schema entries can be compared.
    QCOMPARE(tablesOf(m_db), tables);
    // The address a came from the import without kept columns; b is absent because its import was
    // a dry run.
    QCOMPARE(storedEmails(m_db), (QStringList{u"old@example.cn"_s, u"a@example.cn"_s}));

    // The first value stored makes them.
    QVERIFY(setFieldValue(location(), everyone().front().id, u"城市"_s, u"北京"_s));
    QCOMPARE(tablesOf(m_db), u"MailList,MailListField,MailListFieldGone,MailListFieldName,"
                             "MailList_email,TarvolinAccess,sqlite_autoindex_MailListFieldName_1,"
                             "sqlite_sequence"_s);
}

void TestAddressFields::aCancelledImportMakesNoTables()
{
    const QByteArray before = readBytes(m_db);
    // Returning false from the progress callback cancels the import. Doing so at the Writing stage
    // lets the earlier stages pass and stops where the tables might otherwise be made.
    const ImportResult result =
        importCsv("邮件地址,城市\r\na@example.cn,北京\r\n", true, false,
                  [](ImportStage stage, qint64, qint64) { return stage != ImportStage::Writing; });
    QVERIFY(result.cancelled());
    QCOMPARE(readBytes(m_db), before);
}

void TestAddressFields::deletedAddressesLoseTheirFields_data()
{
    QTest::addColumn<bool>("byTheProgram");
    QTest::newRow("deleted by the program") << true;
    QTest::newRow("deleted by another program") << false;
}

void TestAddressFields::deletedAddressesLoseTheirFields()
{
    QFETCH(bool, byTheProgram);
    QVERIFY(importCsv("邮件地址,城市,电话\r\na@example.cn,北京,1\r\nb@example.cn,上海,2\r\n", true)
                .imported());
    // Two addresses with two filled cells each.
    QCOMPARE(queryValue(m_db, u"SELECT count(*) FROM MailListField"_s), u"4"_s);
    // Both routes must end alike, so the clean-up can't rest on the program's own delete code or
    // on foreign keys being enforced.
    if (byTheProgram) {
        QVERIFY(deleteRecords(location(), {u"a@example.cn"_s}, addresstable::kEmail,
                              addresstable::kTable));
    } else {
        // Foreign keys off, as every connection has them unless it asks.
        QCOMPARE(execSql(m_db, u"DELETE FROM MailList WHERE email = 'a@example.cn'"_s), QString());
    }
    QCOMPARE(queryValue(m_db,
                        u"SELECT group_concat(value, ',') FROM (SELECT value FROM MailListField "
                        "ORDER BY value)"_s),
             u"2,上海"_s);
    QCOMPARE(queryValue(m_db, u"PRAGMA foreign_key_check"_s), QString());
    // A new address does not find values of the one deleted.
    QCOMPARE(insertRows(m_db, {{u"c@example.cn"_s, u""_s, u""_s}}), QString());
    const QList<Recipient> recipients = everyone();
    const Result<FieldValueTable> values = readFieldValues(location(), recipients, {u"城市"_s});
    QVERIFY(values);
    QStringList cities;
    for (qsizetype row = 0; row < recipients.size(); ++row)
        cities.append(values->value(row, 0).toString());
    // The expected order follows the addresses, not the order of insertion: old was stored first
    // but comes last.
    QCOMPARE(cities, (QStringList{u"上海"_s, QString(), QString()})); // b, c, old
}

void TestAddressFields::setsAndClearsValues()
{
    const qint64 id = everyone().front().id;
    // The spaces around the name are trimmed, as the lookups below without them show.
    QVERIFY(setFieldValue(location(), id, u" 联系人 "_s, u"王经理"_s));
    QVERIFY(setFieldValue(location(), id, u"城市"_s, u"北京"_s));
    // A second value for the same address and field replaces the first, so 天津 is read back and 北京
    // is gone.
    QVERIFY(setFieldValue(location(), id, u"城市"_s, u"天津"_s));
    const auto valuesOf = [&](const QStringList& names) {
        const Result<FieldValueTable> read = readFieldValues(location(), everyone(), names);
        QStringList values;
        // Testing read in the loop condition keeps a failed read from being dereferenced; the list
        // stays empty and the comparison fails instead.
        for (int column = 0; read && column < names.size(); ++column)
            values.append(read->value(0, column).toString());
        return values;
    };
    QCOMPARE(valuesOf({u"联系人"_s, u"城市"_s}), (QStringList{u"王经理"_s, u"天津"_s}));
    QCOMPARE(*fieldNames(location()), (builtInFieldNames() + QStringList{u"联系人"_s, u"城市"_s}));

    QVERIFY(setFieldValue(location(), id, u"城市"_s, QString()));
    QCOMPARE(valuesOf({u"联系人"_s, u"城市"_s}), (QStringList{u"王经理"_s, QString()}));
    // The name stays for the editor's list.
    QCOMPARE(fieldNames(location())->size(), 5);
    QVERIFY(clearFieldValues(location(), id));
    QCOMPARE(valuesOf({u"联系人"_s}), QStringList{QString()});

    // The database holds a single address, so id + 100 matches none. The call must report that
    // instead of storing a value without an owner.
    const Result<> unknown = setFieldValue(location(), id + 100, u"城市"_s, u"北京"_s);
    QVERIFY(!unknown);
    QCOMPARE(unknown.error().text, u"地址簿中没有编号为 %1 的地址。"_s.arg(id + 100));
    const Result<> badName = setFieldValue(location(), id, u"城{市"_s, u"北京"_s);
    QVERIFY(!badName);
    QCOMPARE(badName.error().text, u"字段“城{市”：字段名中不能有“{”“}”或“|”"_s);
    const Result<> builtIn = setFieldValue(location(), id, u"公司名称"_s, u"甲"_s);
    QVERIFY(!builtIn);
    QCOMPARE(builtIn.error().text, u"字段“公司名称”：“公司名称”是固有的字段"_s);
}

void TestAddressFields::damagedTablesAreReportedAndTheAddressesStillRead()
{
    QVERIFY(setFieldValue(location(), everyone().front().id, u"城市"_s, u"北京"_s));
    // Removes one table of the set and leaves the names table behind. That must be told apart from
    // a file that never had the tables, for which fieldNames() succeeds with the built-in names.
    QCOMPARE(execSql(m_db, u"DROP TABLE MailListField"_s), QString());
    const Result<QStringList> names = fieldNames(location());
    QVERIFY(!names);
    QCOMPARE(names.error().text, u"此数据库中的其他字段记录已损坏（缺少表 MailListField），"
                                 "其他字段不能使用；地址簿不受影响。"_s);
    QCOMPARE(everyone().size(), 1);
    // An import that keeps columns stops before it writes a row.
    const ImportResult result = importCsv("邮件地址,城市\r\na@example.cn,北京\r\n", true);
    QVERIFY(!result.end);
    QVERIFY2(result.end.error().text.contains(u"缺少表 MailListField"_s),
             qPrintable(result.end.error().text));
    QCOMPARE(storedEmails(m_db), QStringList{u"old@example.cn"_s});
}

void TestAddressFields::worksOnATableWhoseIdIsNotItsKey()
{
    // A file made elsewhere: ID a plain column. The values table then has
    // no foreign key, so that a connection that follows foreign keys can
    // still write it; the trigger deletes the values.
    const QString other = m_dir->filePath(u"other.db"_s);
    {
        Result<std::unique_ptr<Database>> made = DatabaseEngine::instance().createDatabase(other);
        QVERIFY(made);
        QString error;
        QVERIFY2((*made)->execute(u"CREATE TABLE MailList (ID INTEGER, email TEXT, company "
                                  "TEXT, product TEXT)"_s,
                                  {}, &error),
                 qPrintable(error));
        // The row's ID is 5 while its internal rowid is 1, so code that confused the two would
        // miss this address.
        QVERIFY2((*made)->execute(u"INSERT INTO MailList VALUES (5, 'x@example.cn', '', '')"_s, {},
                                  &error),
                 qPrintable(error));
    }
    const DatabaseLocation at{other, QString()};
    QVERIFY(setFieldValue(at, 5, u"城市"_s, u"北京"_s));
    // With enforcement on, SQLite refuses writes to a table whose foreign key refers to a column
    // that is neither a primary key nor unique, so the insert passes only without such a key. The
    // delete must then remove both the value inserted here and the one stored by setFieldValue().
    QCOMPARE(execSql(other, u"PRAGMA foreign_keys = ON; INSERT INTO MailListField VALUES (5, "
                            "'电话', '1'); DELETE FROM MailList WHERE ID = 5"_s),
             QString());
    QCOMPARE(queryValue(other, u"SELECT count(*) FROM MailListField"_s), u"0"_s);

    // Its new rows get no ID: an import cannot keep their columns, and
    // says so, writing nothing.
    writeBytes(m_dir->filePath(u"in.csv"_s), "邮件地址,城市\r\na@example.cn,北京\r\n");
    Result<std::unique_ptr<TableReader>> reader = openTable(m_dir->filePath(u"in.csv"_s));
    QVERIFY(reader);
    ImportOptions options;
    options.mapping = guessMapping({u"邮件地址"_s, u"城市"_s});
    options.keepColumns = true;
    SqliteAddressSink sink(at);
    const ImportResult result = importAddresses(**reader, options, sink);
    QVERIFY(!result.end);
    QCOMPARE(result.end.error().text,
             u"写入数据库失败，数据库没有改动：地址表 MailList 没有给新地址编号（ID 列），"
             "不能保留其他列；不保留其他列时可以导入。"_s);
    // Address 5 was deleted above, so a count of 0 shows that the failed import left no row
    // behind.
    QCOMPARE(queryValue(other, u"SELECT count(*) FROM MailList"_s), u"0"_s);
}

// Supplies a main() with a QCoreApplication, so the tests run without a display. The .moc file has
// to be included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestAddressFields)
#include "test_address_fields.moc"
