/*
 * Imports CSV and xlsx files into address database files through SqliteAddressSink, and checks
 * that the right rows arrive and that a dry run, a cancel or a failure leaves the file byte for
 * byte as it was. Most tests fill a database, write a table file, and pass both to importFile(),
 * which opens the table, guesses the mapping and runs the import; one test drives the sink
 * directly. Where the file must not change, its bytes are read after the setup and before the
 * import. All files lie in one temporary directory, and the engine's busy timeout is shared by the
 * tests and reset after each.
 */
#include "addressbook/database.h"
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/sqlite_address_sink.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::transfer;
using tarvolin::test::errorText;
using tarvolin::test::execSql;
using tarvolin::test::insertRows;
using tarvolin::test::makeAddressDatabase;
using tarvolin::test::readBytes;
using tarvolin::test::storedEmails;
using tarvolin::test::storedRows;
using tarvolin::test::testConnect;
using tarvolin::test::writeBytes;

// Lets an ExportFormat be a column of a test's data table, for addColumn and QFETCH.
Q_DECLARE_METATYPE(ExportFormat)

namespace {

// If openError is set, the import never ran and result has only its default values, so a test that
// cares looks at openError first.
struct Run {
    ImportResult result;
    QString openError;
};

// Imports a table file into the database through the SQLite sink, with the
// mapping guessed from the file's first row.
Run importFile(const QString& table, const DatabaseLocation& database,
               const ImportProgress& progress = {}, bool dryRun = false, int cacheKiB = 0)
{
    Run run;
    const Result<std::unique_ptr<TableReader>> opened = openTable(table);
    if (!opened) {
        run.openError = opened.error().text;
        return run;
    }
    // One record is enough, as the mapping comes from the header. A file without records gives an
    // empty header list instead of reaching for a first record that is not there.
    const TablePreview preview = previewTable(**opened, 1);
    ImportOptions options;
    options.mapping =
        guessMapping(preview.records.empty() ? QStringList() : preview.records[0].fields);
    options.dryRun = dryRun;
    SqliteAddressSink sink(database);
    // With 0 the sink keeps its own cache size. A small value makes SQLite write pages out early,
    // which the cancel test needs; it has to be set before the import starts.
    if (cacheKiB > 0)
        sink.setCacheSize(cacheKiB);
    run.result = importAddresses(**opened, options, sink, progress);
    return run;
}

// Whether another connection holds a lock that keeps this one from writing.
bool writeLockHeldElsewhere(const QString& path)
{
    // BEGIN IMMEDIATE asks for the write lock at once, and a fresh connection has no busy timeout,
    // so the answer comes without waiting. If the lock was granted, the ROLLBACK gives it back, so
    // that the probe does not itself block anyone; if not, there is nothing to roll back and its
    // result does not matter. Any other error counts as not held.
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return code == SQLITE_BUSY;
}

// A CSV file of numbered addresses under a header row.
QByteArray numberedCsv(int rows, const QString& prefix = QStringLiteral("user"))
{
    QByteArray csv = "邮件地址,公司名称,经营范围\r\n";
    for (int i = 0; i < rows; ++i)
        csv += QStringLiteral("%1%2@example.cn,公司%2,经营范围%2\r\n").arg(prefix).arg(i).toUtf8();
    return csv;
}

} // namespace

// Imports into a real address database file: one transaction, duplicates of
// the stored addresses, the password, a cancel, a database that another
// process holds, and the round trip through an export.
class TestSqliteSink : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(m_dir.isValid()); }
    // The lock test lowers the timeout to 200 ms. Setting it back here rather than at the end of
    // that test also works when a failed check leaves the test early.
    void cleanup()
    {
        DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    }

    void appendsTheRowsAfterTheStoredOnes();
    void findsTheAddressesTheDatabaseHolds_data();
    void findsTheAddressesTheDatabaseHolds();
    void dryRunWritesNothing();
    void refusesAWrongPasswordAndChangesNothing();
    void cancelledImportLeavesTheFileByteIdentical_data();
    void cancelledImportLeavesTheFileByteIdentical();
    void databaseLockedByAnotherProcessFailsAndChangesNothing_data();
    void databaseLockedByAnotherProcessFailsAndChangesNothing();
    void exportThenImportIntoAnEmptyTemplateGivesTheSameRows_data();
    void exportThenImportIntoAnEmptyTemplateGivesTheSameRows();

private:
    // The tests use the same default name in the same directory and expect an empty database each
    // time, so a call for a name that exists already must start afresh.
    QString newDatabase(const QString& name = QStringLiteral("MailData.Mdb"))
    {
        return makeAddressDatabase(QDir(m_dir.path()), name);
    }
    QString file(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

void TestSqliteSink::appendsTheRowsAfterTheStoredOnes()
{
    const QString db = newDatabase();
    QVERIFY(!db.isEmpty());
    QCOMPARE(insertRows(db, {{QStringLiteral("old@example.cn"), QStringLiteral("老客户"),
                              QStringLiteral("旧")}}),
             QString());
    // Puts several hazards into one file: a byte order mark before the first heading, headings
    // other than those of the other tests, spaces around an address, and quoted fields with a
    // comma and a line break. The address must be stored trimmed and the quoted text unchanged.
    writeBytes(file(QStringLiteral("in.csv")), "\xEF\xBB\xBF邮箱,单位名称,产品\r\n"
                                               "  first@example.cn ,第一公司,\"茶叶, 瓷器\"\r\n"
                                               "second@example.cn,第二公司,\"两行\r\n说明\"\r\n");

    const Run run = importFile(file(QStringLiteral("in.csv")), {db, testConnect()});
    QCOMPARE(run.openError, QString());
    QCOMPARE(errorText(run.result.end), QString());
    QVERIFY2(run.result.imported(), qPrintable(errorText(run.result.end)));
    QCOMPARE(run.result.report.added, 2);
    QCOMPARE(storedRows(db), (QList<QStringList>{
                                 {QStringLiteral("1"), QStringLiteral("old@example.cn"),
                                  QStringLiteral("老客户"), QStringLiteral("旧")},
                                 {QStringLiteral("2"), QStringLiteral("first@example.cn"),
                                  QStringLiteral("第一公司"), QStringLiteral("茶叶, 瓷器")},
                                 {QStringLiteral("3"), QStringLiteral("second@example.cn"),
                                  QStringLiteral("第二公司"), QStringLiteral("两行\r\n说明")},
                             }));
}

// States when two addresses count as one: blanks and line breaks at the ends and the case of A to
// Z do not matter, nor does the spelling of an international domain. Any other difference makes
// them two.
void TestSqliteSink::findsTheAddressesTheDatabaseHolds_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("imported");
    QTest::addColumn<bool>("duplicate");

    QTest::newRow("same") << "a@example.cn"
                          << "a@example.cn" << true;
    QTest::newRow("letter case") << "Wang.Li@Example.CN"
                                 << "wang.li@example.cn" << true;
    QTest::newRow("spaces kept in the database") << "  b@example.cn\t"
                                                 << "B@example.cn" << true;
    QTest::newRow("space before") << " c@example.cn"
                                  << "c@example.cn" << true;
    QTest::newRow("line break after") << "d@example.cn\r\n"
                                      << "D@EXAMPLE.CN" << true;
    // The stored address is the beginning of the imported one, and in the next row the imported
    // one is the end of the stored one. A search for parts of addresses would wrongly find both.
    QTest::newRow("longer address") << "a@example.cn"
                                    << "a@example.cn.hk" << false;
    QTest::newRow("shorter address") << "xa@example.cn"
                                     << "a@example.cn" << false;
    QTest::newRow("a character after the spaces") << "a@example.cn x"
                                                  << "a@example.cn" << false;
    // U+0001 is not a blank, so it must not be trimmed away with them.
    QTest::newRow("control character after")
        << QStringLiteral("a@example.cn\u0001") << "a@example.cn" << false;
    // The database's NOCASE folds only A to Z; other letters are compared as they stand.
    QTest::newRow("other letters keep their case")
        << QStringLiteral("ÄRGER@example.de") << QStringLiteral("ärger@example.de") << false;
    QTest::newRow("other letters, same case")
        << QStringLiteral("Ärger@Example.de") << QStringLiteral("Ärger@example.DE") << true;
    // An internationalised domain is one domain in either spelling.
    QTest::newRow("domain stored in Chinese, imported in ASCII")
        << QStringLiteral("x@例子.中国") << QStringLiteral("X@xn--fsqu00a.xn--fiqs8s") << true;
    QTest::newRow("domain stored in ASCII, imported in Chinese")
        << QStringLiteral("x@XN--FSQU00A.xn--fiqs8s") << QStringLiteral("x@例子.中国") << true;
    // Needs both rules at once: the space has to go before the domain can be compared in its other
    // spelling.
    QTest::newRow("domain stored in Chinese with a space after")
        << QStringLiteral("x@例子.中国 ") << QStringLiteral("x@xn--fsqu00a.xn--fiqs8s") << true;
    QTest::newRow("another mailbox of the same domain")
        << QStringLiteral("y@例子.中国") << QStringLiteral("x@xn--fsqu00a.xn--fiqs8s") << false;
}

// Tries each pair of addresses on two table layouts, and on each first without and then with
// writing. The answer must be the same in all four cases, so neither the collation nor the index
// of the table may decide it.
void TestSqliteSink::findsTheAddressesTheDatabaseHolds()
{
    QFETCH(QString, stored);
    QFETCH(QString, imported);
    QFETCH(bool, duplicate);
    // The program's own layout, and a file made elsewhere whose email column
    // has neither the NOCASE collation nor an index.
    for (const bool plainColumn : {false, true}) {
        const QString db =
            newDatabase(plainColumn ? QStringLiteral("plain.Mdb") : QStringLiteral("MailData.Mdb"));
        if (plainColumn) {
            QCOMPARE(execSql(db, QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (ID "
                                                "INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT, "
                                                "company TEXT, product TEXT)")),
                     QString());
        }
        // Other rows around the one compared, an empty and a Null address among them.
        QCOMPARE(insertRows(db, {{QStringLiteral("first@example.cn")},
                                 {stored, QStringLiteral("公司")},
                                 {QString(), QStringLiteral("无地址")},
                                 {QStringLiteral("")},
                                 {QStringLiteral("last@example.cn")}}),
                 QString());

        for (const bool write : {false, true}) {
            SqliteAddressSink sink({db, testConnect()});
            SinkError error;
            QVERIFY(sink.begin(write, &error));
            AddressBatch rows;
            rows.append({imported, QStringLiteral("新公司"), QString()}, 2);
            rows.append({QStringLiteral("LAST@example.cn"), QString(), QString()}, 3);
            rows.append({QStringLiteral("never@example.cn"), QString(), QString()}, 4);
            std::vector<qsizetype> held;
            QVERIFY(sink.add(rows, &held, &error));
            QCOMPARE(error.description, QString());
            const std::vector<qsizetype> expected =
                duplicate ? std::vector<qsizetype>{0, 1} : std::vector<qsizetype>{1};
            QCOMPARE(held, expected);
            QVERIFY(sink.commit(&error));
        }
        // Written once, by the second sink; the first only looked.
        const QStringList emails = storedEmails(db);
        QCOMPARE(emails.count(QStringLiteral("never@example.cn")), 1);
        QCOMPARE(emails.count(imported), duplicate ? int(stored == imported) : 1);
    }
}

// Of user0, user1 and user2 the database holds user1. The report must read as if the import had
// been made, with 2 added and row 3 skipped, while the file stays untouched.
void TestSqliteSink::dryRunWritesNothing()
{
    const QString db = newDatabase();
    QCOMPARE(insertRows(db, {{QStringLiteral("user1@example.cn")}}), QString());
    writeBytes(file(QStringLiteral("in.csv")), numberedCsv(3));
    const QByteArray before = readBytes(db);

    const Run run = importFile(file(QStringLiteral("in.csv")), {db, testConnect()}, {}, true);
    QVERIFY2(run.result.imported(), qPrintable(errorText(run.result.end)));
    QCOMPARE(run.result.report.added, 2);
    QCOMPARE(run.result.report.skipped.size(), std::size_t(1));
    QCOMPARE(run.result.report.skipped[0].reason, SkipReason::DuplicateInDatabase);
    QCOMPARE(run.result.report.skipped[0].row, 3);
    QCOMPARE(readBytes(db), before);
}

// The table file is in order; only the database password is not. The message is searched for the
// password text rather than compared, so it may say more than that.
void TestSqliteSink::refusesAWrongPasswordAndChangesNothing()
{
    const QString db = newDatabase();
    writeBytes(file(QStringLiteral("in.csv")), numberedCsv(3));
    const QByteArray before = readBytes(db);

    const Run run =
        importFile(file(QStringLiteral("in.csv")), {db, testConnect(QStringLiteral("wrong"))});
    QVERIFY(!run.result.end);
    QVERIFY2(errorText(run.result.end).contains(dbtext::kWrongPassword),
             qPrintable(errorText(run.result.end)));
    QCOMPARE(readBytes(db), before);
}

void TestSqliteSink::cancelledImportLeavesTheFileByteIdentical_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cancelAt");
    QTest::addColumn<int>("cacheKiB"); // 0: the sink's own

    // With -1 the import is stopped at the first progress call of the reading stage. Otherwise the
    // number is how many rows must be done in a later stage before the cancel.
    QTest::newRow("while reading") << 2000 << -1 << 0;
    QTest::newRow("after the first statement") << 2000 << 1 << 0;
    // Enough rows for a small page cache that the engine writes pages of the
    // open transaction into the file before the end, so that the rollback
    // has to put them back.
    QTest::newRow("late in a large insert") << 60000 << 55000 << 256;
}

// Cancels through the progress callback, which returns true to go on and false to stop, and then
// demands the old bytes back.
void TestSqliteSink::cancelledImportLeavesTheFileByteIdentical()
{
    QFETCH(int, rows);
    QFETCH(int, cancelAt);
    QFETCH(int, cacheKiB);
    const QString db = newDatabase();
    QList<QStringList> existing;
    for (int i = 0; i < 500; ++i)
        existing.append({QStringLiteral("kept%1@example.cn").arg(i), QStringLiteral("已有")});
    QCOMPARE(insertRows(db, existing), QString());
    writeBytes(file(QStringLiteral("in.csv")), numberedCsv(rows));
    const QByteArray before = readBytes(db);

    bool sawWriting = false;
    bool changedBeforeRollback = false;
    const Run run = importFile(
        file(QStringLiteral("in.csv")), {db, testConnect()},
        [&](ImportStage stage, qint64 done, qint64) {
            if (stage == ImportStage::Reading)
                return cancelAt >= 0;
            sawWriting = true;
            if (done < cancelAt)
                return true;
            // Read from the file itself while the transaction is still open, because returning
            // false is what sets off the rollback. A difference here means that pages of the
            // transaction have already reached the file.
            changedBeforeRollback = readBytes(db) != before;
            return false;
        },
        false, cacheKiB);
    QVERIFY(run.result.cancelled());
    // Makes sure that the cancel came in the intended stage and not, say, in the reading of a row
    // that was meant to test the writing.
    QCOMPARE(sawWriting, cancelAt >= 0);
    // Checks the test's own setup: with no page written before the cancel, the rollback would have
    // nothing to put back, and equal bytes would prove little.
    if (cacheKiB > 0)
        QVERIFY2(changedBeforeRollback, "the transaction was to reach the file before the cancel");
    QCOMPARE(readBytes(db), before);
    // A rollback journal left behind would be taken by the next program to open the file as the
    // sign of a crash, and played back.
    QVERIFY(!QFile::exists(db + QStringLiteral("-journal")));
    QCOMPARE(storedEmails(db).size(), 500);
}

void TestSqliteSink::databaseLockedByAnotherProcessFailsAndChangesNothing_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("stage");

    // A writer in the middle of its transaction: the import waits for the
    // write lock it takes before it reads, and fails.
    QTest::newRow("another writer") << "BEGIN IMMEDIATE"
                                    << "读取";
    // A writer committing: not even the stored addresses can be read.
    QTest::newRow("exclusive lock") << "BEGIN EXCLUSIVE"
                                    << "读取";
}

// Has the sqlite3 shell hold a lock from a process of its own, runs the import against it, and
// lets go only after the failure has been checked.
void TestSqliteSink::databaseLockedByAnotherProcessFailsAndChangesNothing()
{
    QFETCH(QString, lock);
    QFETCH(QString, stage);
    const QString db = newDatabase();
    QCOMPARE(insertRows(db, {{QStringLiteral("kept@example.cn")}}), QString());
    writeBytes(file(QStringLiteral("in.csv")), numberedCsv(50));
    const QByteArray before = readBytes(db);

    QProcess other;
    other.start(QStringLiteral("sqlite3"), {db});
    QVERIFY2(other.waitForStarted(), "the sqlite3 shell is needed (Debian package sqlite3)");
    // No COMMIT is sent, so the transaction stays open for as long as the shell waits for more
    // input.
    other.write(lock.toUtf8() + ";\nINSERT INTO MailList (email) VALUES ('other@example.cn');\n");
    // The shell works through its input in its own time. Without waiting for the lock, the import
    // could get in first and succeed.
    QTRY_VERIFY(writeLockHeldElsewhere(db));

    // Shortens the wait for the lock, so that the import fails soon instead of sitting out the
    // default timeout.
    DatabaseEngine::instance().setBusyTimeout(200);
    const Run run = importFile(file(QStringLiteral("in.csv")), {db, testConnect()});
    QVERIFY(!run.result.end);
    QVERIFY2(errorText(run.result.end).contains(dbtext::locked(db)),
             qPrintable(errorText(run.result.end)));
    QVERIFY2(errorText(run.result.end).contains(stage), qPrintable(errorText(run.result.end)));

    other.closeWriteChannel(); // the shell ends and its transaction rolls back
    // The shell has to be gone before the file is read, or its rollback might still be under way.
    QVERIFY(other.waitForFinished());
    QCOMPARE(readBytes(db), before);
    QCOMPARE(storedEmails(db), QStringList{QStringLiteral("kept@example.cn")});
}

void TestSqliteSink::exportThenImportIntoAnEmptyTemplateGivesTheSameRows_data()
{
    QTest::addColumn<ExportFormat>("format");
    QTest::addColumn<QString>("name");

    QTest::newRow("CSV UTF-8") << ExportFormat::CsvUtf8 << "out.csv";
    QTest::newRow("CSV GBK") << ExportFormat::CsvGbk << "out.csv";
    QTest::newRow("xlsx") << ExportFormat::Xlsx << "out.xlsx";
}

// Sends rows through an export and an import and expects the same table again. The values are
// those that formats tend to change: quotes, separators and line breaks, digits with leading
// zeros, outer spaces and a text that looks like a formula. A new row here must use characters
// that GBK has, or the GBK case cannot bring it back.
void TestSqliteSink::exportThenImportIntoAnEmptyTemplateGivesTheSameRows()
{
    QFETCH(ExportFormat, format);
    QFETCH(QString, name);
    const QString source = newDatabase(QStringLiteral("source.Mdb"));
    const QList<QStringList> rows = {
        {QStringLiteral("zhang@example.cn"), QStringLiteral("北京张氏贸易有限公司"),
         QStringLiteral("进出口, 批发")},
        {QStringLiteral("li@example.cn"), QStringLiteral("上海\"李记\"商行"), QStringLiteral("")},
        {QStringLiteral("wang@example.cn"), QStringLiteral("广州王家\r\n第二分公司"),
         QStringLiteral("物流;仓储\t运输")},
        {QStringLiteral("num@example.cn"), QStringLiteral("12345"), QStringLiteral("0012")},
        {QStringLiteral("pad@example.cn"), QStringLiteral("  前后空格  "), QStringLiteral("=1+2")},
    };
    QCOMPARE(insertRows(source, rows), QString());

    std::vector<AddressRow> exported;
    // The first column is the ID, which is not exported, so the fields start at 1.
    for (const QStringList& row : storedRows(source))
        exported.push_back({row[1], row[2], row[3]});
    const ExportResult written = exportAddresses(file(name), format, exported);
    QVERIFY2(written.written(), qPrintable(errorText(written.end)));

    const QString target = newDatabase(QStringLiteral("empty.Mdb"));
    // Only the file's path is passed on, not its format; the reader has to find out the kind and
    // the encoding by itself.
    const Run run = importFile(file(name), {target, testConnect()});
    QCOMPARE(run.openError, QString());
    QCOMPARE(errorText(run.result.end), QString());
    QCOMPARE(run.result.exitCode(), 0);
    // This compares the IDs too. They agree because both databases number from 1, provided that
    // the export and the import keep the order of the rows.
    QCOMPARE(storedRows(target), storedRows(source));
}

// Needs no display, as main() is made without a GUI application. The generated file is included
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSqliteSink)
#include "test_sqlite_sink.moc"
