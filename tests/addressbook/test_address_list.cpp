/*
 * Runs the address list against a real database file: loads it into a grid, filters it, deletes
 * from it and makes it fail. loadAddressGrid reads with the path, connection and selection held in
 * the AppState, fills the grid and writes the number of matching addresses to lngTotal. Three
 * numbers must stay apart: the outcome's count is the rows filled, lngTotal the addresses matching
 * the condition whatever the range, and counts the addresses in the whole database. Later tests
 * run the load in its two halves, readGridRows and showGridRows. init gives each run a new
 * database and state, so the order of tests does not matter.
 */
#include "addressbook/address_list.h"
#include "app/app_state.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/result_text.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

// Lets the test tables hold a ContentFilter: addColumn and QFETCH store and fetch values through
// Qt's meta-type system.
Q_DECLARE_METATYPE(tarvolin::ContentFilter)

class TestAddressList : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this by its name before each test, and again before each row of a data table.
    void init();

    void rangeSelectsPositions_data();
    void rangeSelectsPositions();
    void emptyResultKeepsRowsAndCountsNothing();
    void countersTellTheTruthUnderAFilter_data();
    void countersTellTheTruthUnderAFilter();
    void clearingTheFilterShowsEveryAddressAgain();
    void deleteRemovesTheRowsTheDatabaseLost();
    void deleteSkipsRowsThatHoldNoStoredAddress();
    void refusedDeleteChangesNothing_data();
    void refusedDeleteChangesNothing();
    void rowsComeInAddressOrderWithNullAsEmpty();
    void filterConditionRunsWithBoundValues_data();
    void filterConditionRunsWithBoundValues();
    void moreThan32767RowsLoadWhole();
    void columnsInAnotherOrderAreReadByName();
    void failureIsReportedWithItsDescription_data();
    void failureIsReportedWithItsDescription();
    void headlessReaderGivesTheSameRows();
    void readingTouchesNoGridUntilTheRowsAreShown();
    void aStoppedReadSaysSo();

private:
    void addFive();
    QStringList filledEmails(const AddressGrid& grid) const;

    // Owns the directory the database lies in, so m_path is good only as long as this object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    AppState m_state;
};

void TestAddressList::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which removes the last test's
    // directory with its files.
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    // A whole new state, so that a filter or total from the test before cannot leak into this one.
    m_state = AppState();
    m_state.strDataPath = m_path;
    m_state.strConnect = testConnect();
    // Positions count from 1 in the sorted result. last keeps the value of a new state.
    m_state.listSelection.first = 1;
}

// Each row is address, company and product, and letter and product number go together: a has 1, e
// has 5. A failed check returns from this helper only; the calling test runs on, already marked as
// failed.
void TestAddressList::addFive()
{
    // Stored out of order; the list is sorted by address.
    QVERIFY(
        insertRows(m_path, {{QStringLiteral("e@x.com"), QStringLiteral("E"), QStringLiteral("5")},
                            {QStringLiteral("b@x.com"), QStringLiteral("B"), QStringLiteral("2")},
                            {QStringLiteral("d@x.com"), QStringLiteral("D"), QStringLiteral("4")},
                            {QStringLiteral("a@x.com"), QStringLiteral("A"), QStringLiteral("1")},
                            {QStringLiteral("c@x.com"), QStringLiteral("C"), QStringLiteral("3")}})
            .isEmpty());
}

// Gives one entry for each data row, empty rows included, so callers that want the filled ones
// alone cut the list with mid().
QStringList TestAddressList::filledEmails(const AddressGrid& grid) const
{
    QStringList emails;
    for (int row = 1; row < grid.Rows(); ++row)
        emails.append(grid.TextMatrix(row, 1));
    return emails;
}

void TestAddressList::rangeSelectsPositions_data()
{
    QTest::addColumn<bool>("filtered");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("shown"); // the email column of rows 1 to 5, first letters
    QTest::addColumn<int>("count");     // lbCount: the rows filled

    QTest::newRow("start-up shows all") << false << 1 << 0 << "abcde" << 5;
    QTest::newRow("first 2, last 3") << true << 2 << 3 << "bc..." << 2;
    // Only d and e are left from position 4 on; a last position past the end is no error.
    QTest::newRow("last beyond the result") << true << 4 << 100 << "de..." << 2;
    QTest::newRow("first beyond the result: nothing to send") << true << 7 << 9 << "....." << 0;
    // A first position of 0 switches the range off, so the last position 2 has no effect and five
    // rows show.
    QTest::newRow("first 0: no range") << true << 0 << 2 << "abcde" << 5;
    // A last position of 0 means no upper end: positions 2 to 5 give four rows.
    QTest::newRow("last 0: up to the end") << true << 2 << 0 << "bcde." << 4;
    // A range turned round selects nothing; the two ends are not swapped.
    QTest::newRow("last before first") << true << 3 << 2 << "....." << 0;
}

void TestAddressList::rangeSelectsPositions()
{
    QFETCH(bool, filtered);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, shown);
    QFETCH(int, count);

    addFive();
    m_state.blnFiltered = filtered;
    m_state.listSelection.first = first;
    m_state.listSelection.last = last;
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result, qPrintable(errorText(outcome.result)));

    // The grid is sized by the five matching addresses and the header, not by the range. Rows the
    // range leaves out stay as empty rows at the bottom.
    QCOMPARE(grid.Rows(), 6);
    QString letters;
    for (const QString& email : filledEmails(grid))
        letters += email.isEmpty() ? u'.' : email.at(0);
    QCOMPARE(letters, shown);
    QCOMPARE(outcome.count, qint64(count));
    // lbCounts: the addresses of the database, whatever the range.
    QCOMPARE(outcome.counts.value_or(-1), 5);
    QCOMPARE(m_state.lngTotal, 5);
    QCOMPARE(grid.TextMatrix(0, 1), QStringLiteral(" 邮件地址 "));
    // The load leaves the cursor on the first data row, selected from the address to the last
    // column, even when the range showed nothing.
    QCOMPARE(grid.Row(), 1);
    QCOMPARE(grid.Col(), 1);
    QCOMPARE(grid.RowSel(), 1);
    QCOMPARE(grid.ColSel(), 3);
    for (int col = 0; col < 4; ++col)
        QCOMPARE(grid.ColWidth(col), gridtext::kColumnWidths[col]);
    QCOMPARE(grid.ColAlignment(0), AddressGrid::kAlignCenterCenter);
    QCOMPARE(grid.ColAlignment(2), AddressGrid::kAlignLeftCenter);
}

void TestAddressList::emptyResultKeepsRowsAndCountsNothing()
{
    addFive();
    AddressGrid grid;
    // This load brings the grid to 6 rows, the size that has to survive the empty result.
    QVERIFY(loadAddressGrid(m_state, grid).result);

    QCOMPARE(execSql(m_path, QStringLiteral("DELETE FROM MailList")), QString());
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY(outcome.result);
    // With nothing found the grid keeps its size, while the old texts go and the header is written
    // again.
    QCOMPARE(grid.Rows(), 6);
    QCOMPARE(filledEmails(grid), QStringList(5, QString()));
    QCOMPARE(grid.TextMatrix(0, 2), QStringLiteral(" 公司名称 "));
    QCOMPARE(m_state.lngTotal, 0);
    QCOMPARE(outcome.count, 0);
    // An empty database is a count of 0, which is not the same as no count.
    QCOMPARE(outcome.counts.value_or(-1), 0);
}

void TestAddressList::rowsComeInAddressOrderWithNullAsEmpty()
{
    QVERIFY(
        insertRows(m_path, {{QStringLiteral("b@x.com"), QString(), QString()},
                            {QStringLiteral("A@x.com"), QStringLiteral("公司"), QString()},
                            {QString(), QStringLiteral("no address"), QStringLiteral("p")},
                            {QStringLiteral("c@x.com"), QStringLiteral("C"), QStringLiteral("P")}})
            .isEmpty());
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    // The row without an address sorts first and shows an empty address cell.
    QCOMPARE(filledEmails(grid),
             (QStringList{QString(), QStringLiteral("A@x.com"), QStringLiteral("b@x.com"),
                          QStringLiteral("c@x.com")}));
    QCOMPARE(grid.TextMatrix(1, 2), QStringLiteral("no address"));
    QCOMPARE(grid.TextMatrix(2, 2), QStringLiteral("公司"));
    QCOMPARE(grid.TextMatrix(3, 2), QString());
    QCOMPARE(grid.TextMatrix(3, 3), QString());
    const QList<QStringList> stored = storedRows(m_path);
    QCOMPARE(grid.TextMatrix(2, 0), stored.at(1).at(0));
}

void TestAddressList::filterConditionRunsWithBoundValues_data()
{
    QTest::addColumn<ContentFilter>("content");
    QTest::addColumn<QStringList>("emails");

    // The fields are address, company, product, and a flag that is true for contained text and
    // false for an exact match.
    QTest::newRow("exact, other letter case")
        << ContentFilter{QStringLiteral("B@X.COM"), {}, {}, false}
        << QStringList{QStringLiteral("b@x.com")};
    QTest::newRow("contained text, % is no wildcard")
        << ContentFilter{{}, QStringLiteral("10%"), {}, true}
        << QStringList{QStringLiteral("a@x.com")};
    // Compared as one whole text it matches no address. Put into the statement as SQL, its OR
    // would match every row.
    QTest::newRow("value that looks like SQL stays a value")
        << ContentFilter{QStringLiteral("x' OR '1'='1"), {}, {}, false} << QStringList{};
    // Both conditions have to hold, and the product "p" finds the stored "P", so letter case is
    // ignored here too.
    QTest::newRow("two tests") << ContentFilter{QStringLiteral("c@x.com"),
                                                {},
                                                QStringLiteral("p"),
                                                false}
                               << QStringList{QStringLiteral("c@x.com")};
}

void TestAddressList::filterConditionRunsWithBoundValues()
{
    QFETCH(ContentFilter, content);
    QFETCH(QStringList, emails);

    QVERIFY(
        insertRows(m_path, {{QStringLiteral("a@x.com"), QStringLiteral("10% off"), QString()},
                            {QStringLiteral("b@x.com"), QStringLiteral("100 off"), QString()},
                            {QStringLiteral("c@x.com"), QStringLiteral("x"), QStringLiteral("P")}})
            .isEmpty());
    // The range 1 to 3 spans the three stored rows, so the condition alone decides what shows.
    m_state.listSelection = {1, 3, content};
    m_state.blnFiltered = true;
    AddressGrid grid;
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result, qPrintable(errorText(outcome.result)));
    // When no address is expected, the list comparison below compares two empty lists, so this
    // total is what proves that nothing matched.
    QCOMPARE(m_state.lngTotal, emails.size());
    QCOMPARE(filledEmails(grid).mid(0, int(emails.size())), emails);
}

void TestAddressList::moreThan32767RowsLoadWhole()
{
    QList<QStringList> rows;
    constexpr int kRows = 40000;
    // Padding to six digits makes text order equal number order, so the last grid row, 40000, must
    // hold number 39999. The row count is beyond the range of a signed 16-bit integer.
    for (int i = 0; i < kRows; ++i)
        rows.append({QStringLiteral("user%1@x.com").arg(i, 6, 10, QLatin1Char('0')),
                     QStringLiteral("C"), QStringLiteral("P")});
    QVERIFY(insertRows(m_path, rows).isEmpty());
    AddressGrid grid;
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result, qPrintable(errorText(outcome.result)));
    QCOMPARE(grid.Rows(), kRows + 1);
    QCOMPARE(outcome.count, kRows);
    QCOMPARE(outcome.counts.value_or(-1), kRows);
    QCOMPARE(grid.TextMatrix(kRows, 1), QStringLiteral("user039999@x.com"));
}

void TestAddressList::columnsInAnotherOrderAreReadByName()
{
    // The columns stand in the reverse of the grid's order, so reading by position would put the
    // product in the ID column. The ID 7 in grid row 1 also shows that column 0 is not a row
    // position.
    QCOMPARE(execSql(m_path,
                     QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (product TEXT, "
                                    "company TEXT, email TEXT, ID INTEGER PRIMARY KEY);"
                                    "INSERT INTO MailList VALUES ('scope', 'co', 'e@x.com', 7)")),
             QString());
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    QCOMPARE(grid.TextMatrix(1, 0), QStringLiteral("7"));
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("e@x.com"));
    QCOMPARE(grid.TextMatrix(1, 2), QStringLiteral("co"));
    QCOMPARE(grid.TextMatrix(1, 3), QStringLiteral("scope"));
}

void TestAddressList::countersTellTheTruthUnderAFilter_data()
{
    QTest::addColumn<QString>("company");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("matching"); // lngTotal

    QTest::newRow("range only") << QString() << 1 << 5 << 5 << 165;
    // Of positions 161 to 170 only 161 to 165 exist, hence 5 rows. "new" sorts before "old", so
    // these are the five old addresses.
    QTest::newRow("range past the first rows") << QString() << 161 << 170 << 5 << 165;
    // The condition matches the five old addresses and the range shows three of them, while the
    // database count is still 165.
    QTest::newRow("content condition") << QStringLiteral("old") << 1 << 3 << 3 << 5;
}

// A filter applied over five addresses, then 160 more stored (an import):
// the next load tells the database's 165 as lbCounts, whatever the filter,
// and the addresses of the list as lbCount.
void TestAddressList::countersTellTheTruthUnderAFilter()
{
    QFETCH(QString, company);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, count);
    QFETCH(int, matching);

    QList<QStringList> old;
    for (int i = 1; i <= 5; ++i)
        old.append({QStringLiteral("old%1@x.com").arg(i), QStringLiteral("old"), QString()});
    QVERIFY(insertRows(m_path, old).isEmpty());
    AddressGrid grid;
    m_state.blnFiltered = true;
    m_state.listSelection = {first, last, {{}, company, {}, false}};
    // The count of the whole database is 5 here even for the range 161 to 170, which shows no row
    // yet.
    QCOMPARE(loadAddressGrid(m_state, grid).counts.value_or(-1), 5);

    QList<QStringList> more;
    for (int i = 1; i <= 160; ++i)
        more.append({QStringLiteral("new%1@x.com").arg(i, 3, 10, QLatin1Char('0')),
                     QStringLiteral("new"), QString()});
    QVERIFY(insertRows(m_path, more).isEmpty());
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result, qPrintable(errorText(outcome.result)));
    QCOMPARE(outcome.counts.value_or(-1), 165);
    QCOMPARE(outcome.count, count);
    QCOMPARE(grid.filledRows(), count);
    QCOMPARE(m_state.lngTotal, matching);

    // Counting on its own must agree with the load: it applies the condition but not the range, so
    // the range 1 to 3 over "old" still gives 5.
    const Result<qint64> counted = countAddresses({m_path, testConnect()}, m_state.listSelection);
    QVERIFY2(counted, qPrintable(errorText(counted)));
    QCOMPARE(*counted, matching);
}

void TestAddressList::clearingTheFilterShowsEveryAddressAgain()
{
    addFive();
    AddressGrid grid;
    m_state.blnFiltered = true;
    m_state.listSelection = {2, 3, {}};
    QCOMPARE(loadAddressGrid(m_state, grid).count, 2);

    // Resets the flag and the selection in the state; the load after it brings the rows back into
    // the grid.
    clearAddressFilter(m_state);
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QCOMPARE(outcome.count, 5);
    QCOMPARE(outcome.counts.value_or(-1), 5);
    QVERIFY(!m_state.blnFiltered);
    QCOMPARE(m_state.listSelection, RecipientSelection{});

    // Later loads follow the database again.
    QVERIFY(insertRows(m_path, {{QStringLiteral("f@x.com"), QStringLiteral("F"), QString()}})
                .isEmpty());
    QCOMPARE(loadAddressGrid(m_state, grid).count, 6);
}

void TestAddressList::deleteRemovesTheRowsTheDatabaseLost()
{
    // b is stored twice (in two letter cases); a range shows rows 1 to 4.
    addFive();
    QVERIFY(insertRows(m_path, {{QStringLiteral("B@X.com"), QStringLiteral("B2"), QString()}})
                .isEmpty());
    // Six addresses are stored now, so the load gives the grid 7 rows, of which the range fills
    // four.
    m_state.blnFiltered = true;
    m_state.listSelection = {1, 4, {}};
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    // Lower case makes the check independent of which copy of b comes first.
    QCOMPARE(filledEmails(grid).mid(0, 4).join(u' ').toLower(),
             QStringLiteral("a@x.com b@x.com b@x.com c@x.com"));

    // Rows 3 and 4 (one b, and c): both copies of b go, the one in row 2
    // included, and c.
    const GridDeleteOutcome outcome = deleteGridRows(m_state, grid, 3, 4);
    QVERIFY2(outcome.result, qPrintable(errorText(outcome.result)));
    QVERIFY(outcome.counted);
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("e@x.com"), QStringLiteral("d@x.com"),
                          QStringLiteral("a@x.com")}));
    QCOMPARE(outcome.removed, 3);
    QCOMPARE(filledEmails(grid).mid(0, 1), QStringList{QStringLiteral("a@x.com")});
    // The grid is not filled up from the database: d and e now fall within positions 1 to 4, yet
    // only a is left.
    QCOMPARE(grid.filledRows(), 1);
    // Seven rows before, less the three grid rows removed: the row 2 copy of b counts although
    // only rows 3 and 4 were asked for.
    QCOMPARE(grid.Rows(), 7 - 3);
    QCOMPARE(outcome.count, 1);
    // a, d and e are left in the database. lngTotal follows in step, from 6 to 3, without another
    // load.
    QCOMPARE(outcome.counts.value_or(-1), 3);
    QCOMPARE(m_state.lngTotal, 3);

    // The last row of the list: one empty data row stays under the header.
    QVERIFY(deleteGridRows(m_state, grid, 1, 1).result);
    QCOMPARE(grid.filledRows(), 0);
    QCOMPARE(grid.TextMatrix(1, 1), QString());
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("e@x.com"), QStringLiteral("d@x.com")}));
}

void TestAddressList::deleteSkipsRowsThatHoldNoStoredAddress()
{
    // A stored row with an empty address sorts first and lies outside the
    // range 2 to 3; the grid rows under the two filled ones hold nothing.
    addFive();
    QVERIFY(insertRows(m_path, {{QStringLiteral(""), QStringLiteral("no address"), QString()}})
                .isEmpty());
    // Sorted, the empty address is at position 1, a at 2 and b at 3, so grid row 1 is a and row 2
    // is b.
    m_state.blnFiltered = true;
    m_state.listSelection = {2, 3, {}};
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    // Rows 3 to 5 have no address. Deleting by their empty text would hit the stored record with
    // the empty address, so they must be skipped.
    const GridDeleteOutcome outcome = deleteGridRows(m_state, grid, 2, 5);
    QVERIFY(outcome.result);
    QCOMPARE(outcome.removed, 1);
    // Only b went: the row that nobody chose stays.
    QCOMPARE(storedRows(m_path).size(), 5);
    QVERIFY(!storedEmails(m_path).contains(QStringLiteral("b@x.com")));
    QVERIFY(storedEmails(m_path).contains(QString()));
    QCOMPARE(outcome.count, 1);
}

void TestAddressList::refusedDeleteChangesNothing_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("description");
    QTest::newRow("one row refused") << "trigger"
                                     << "数据库错误：kept";
    QTest::newRow("held by another program") << "locked"
                                             << "正被另一个程序使用";
}

void TestAddressList::refusedDeleteChangesNothing()
{
    QFETCH(QString, cause);
    QFETCH(QString, description);

    addFive();
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    const QList<QStringList> before = storedRows(m_path);
    // Built only in the locked case, and declared out here so that the lock is still held when the
    // delete runs.
    std::optional<HeldLock> lock;
    if (cause == u"trigger") {
        // The database refuses the last row of the block only.
        QCOMPARE(execSql(m_path, QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON MailList "
                                                "WHEN OLD.email = 'd@x.com' BEGIN "
                                                "SELECT RAISE(ABORT, 'kept'); END")),
                 QString());
    } else {
        // A short wait, so that the refused delete gives up after 50 ms instead of the default
        // time.
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(m_path);
        QVERIFY(lock->held());
    }
    const GridDeleteOutcome outcome = deleteGridRows(m_state, grid, 2, 4);
    // The engine is shared by the tests, so the default wait is put back before the checks, as a
    // failing one leaves the function at once.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    // Ends the lock before the stored rows are read for the comparison.
    lock.reset();

    QVERIFY(!outcome.result);
    QVERIFY2(errorText(outcome.result).contains(description),
             qPrintable(errorText(outcome.result)));
    // The grid may drop only rows the database really lost, so after a refusal it still shows the
    // five addresses.
    QCOMPARE(outcome.removed, 0);
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(filledEmails(grid), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com"),
                                              QStringLiteral("c@x.com"), QStringLiteral("d@x.com"),
                                              QStringLiteral("e@x.com")}));
}

// The change column names what is broken between a good load and the next one; the description is
// a part of the message that load must give.
void TestAddressList::failureIsReportedWithItsDescription_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("description");
    QTest::newRow("missing file") << "missing"
                                  << "找不到数据库文件";
    QTest::newRow("wrong password") << "password" << dbtext::kWrongPassword;
    QTest::newRow("no MailList") << "table"
                                 << "没有地址表 MailList";
    QTest::newRow("held by another program") << "locked"
                                             << "正被另一个程序使用";
}

void TestAddressList::failureIsReportedWithItsDescription()
{
    QFETCH(QString, change);
    QFETCH(QString, description);

    addFive();
    AddressGrid grid;
    // The good load sets lngTotal to 5, the value that must outlast the failure.
    QVERIFY(loadAddressGrid(m_state, grid).result);
    // The file and password cases alter only the state and leave the database alone; the other two
    // alter the database side.
    if (change == u"missing")
        m_state.strDataPath = m_dir->filePath(QStringLiteral("gone.Mdb"));
    else if (change == u"password")
        m_state.strConnect = testConnect(QStringLiteral("OtherPassw"));
    else if (change == u"table")
        QCOMPARE(execSql(m_path, QStringLiteral("DROP TABLE MailList")), QString());
    // Lives until the end of the function, so the lock covers the load below.
    std::optional<HeldLock> lock;
    if (change == u"locked") {
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(m_path);
        QVERIFY(lock->held());
    }

    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    QVERIFY(!outcome.result);
    QVERIFY2(errorText(outcome.result).contains(description),
             qPrintable(errorText(outcome.result)));
    // count tells what this load filled, so it is 0 although the state keeps its earlier total.
    QCOMPARE(outcome.count, 0);
    // What was set before the failure stays.
    QCOMPARE(m_state.lngTotal, 5);
}

void TestAddressList::headlessReaderGivesTheSameRows()
{
    addFive();
    QStringList emails;
    // Reads without a grid: the condition, its bound values and the range are given directly. Four
    // products differ from "3", those of a, b, d and e, and positions 2 to 3 of these four are b
    // and d. So the range is counted after the condition, and the total ignores it.
    const AddressListResult read = readAddressList(
        {m_path, testConnect()}, {QStringLiteral("product <> ?"), {QStringLiteral("3")}, 2, 3},
        [&emails](const auto& cells) { emails.append(QString::fromUtf8(cells[1])); });
    QVERIFY(read.result);
    QCOMPARE(read.total, 4);
    QCOMPARE(emails, (QStringList{QStringLiteral("b@x.com"), QStringLiteral("d@x.com")}));
}

// The load in its two halves: the reading (a worker's) leaves the state
// and the grid as they are; showing hands the rows over.
void TestAddressList::readingTouchesNoGridUntilTheRowsAreShown()
{
    addFive();
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    // Positions 2 to 4 fill three rows, b to d, while lngTotal becomes 5. Both serve as the old
    // state to compare with.
    m_state.listSelection = {2, 4, {}};
    m_state.blnFiltered = true;
    QVERIFY(loadAddressGrid(m_state, grid).result);
    QCOMPARE(filledEmails(grid).mid(0, 3).join(u' '), QStringLiteral("b@x.com c@x.com d@x.com"));

    // Product "5" fits only e so far; the range 1 to 0 has no upper end.
    m_state.listSelection = {1, 0, {{}, {}, QStringLiteral("5"), false}};
    const GridLoadRequest request = gridLoadRequest(m_state);
    // Stored after the request was made but before the reading, so f must be found: the request
    // holds what to ask for, not the rows.
    QVERIFY(
        insertRows(m_path, {{QStringLiteral("f@x.com"), QStringLiteral("F"), QStringLiteral("5")}})
            .isEmpty());
    GridLoadRows loaded = readGridRows(request);
    QVERIFY(loaded.read.result);
    QCOMPARE(loaded.rows.size(), 2);
    QVERIFY2(loaded.all, qPrintable(errorText(loaded.all)));
    QCOMPARE(*loaded.all, 6);
    // The state already has the new selection, but the total and the grid still show the old load.
    QCOMPARE(m_state.lngTotal, 5);
    QCOMPARE(grid.filledRows(), 3);
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("b@x.com"));

    // Hands the rows over by move, so loaded is not to be used after this.
    const GridLoadOutcome outcome = showGridRows(m_state, grid, std::move(loaded));
    QVERIFY(outcome.result);
    QCOMPARE(outcome.count, 2);
    QCOMPARE(outcome.counts.value_or(-1), 6);
    QCOMPARE(m_state.lngTotal, 2);
    // Two matches and the header. The grid shrinks from 6 rows to 3 here, unlike after a load that
    // finds nothing.
    QCOMPARE(grid.Rows(), 3);
    QCOMPARE(filledEmails(grid),
             (QStringList{QStringLiteral("e@x.com"), QStringLiteral("f@x.com")}));
}

void TestAddressList::aStoppedReadSaysSo()
{
    QList<QStringList> rows;
    for (int i = 0; i < 9000; ++i)
        rows.append(
            {QStringLiteral("u%1@x.com").arg(i, 5, 10, QLatin1Char('0')), QString(), QString()});
    QVERIFY(insertRows(m_path, rows).isEmpty());
    int reports = 0;
    // The function given is called during the reading with the numbers of rows read and kept, and
    // returning false stops it. One report in all means that the first comes at 4096 rows and that
    // none follows the stop.
    const GridLoadRows loaded =
        readGridRows(gridLoadRequest(m_state), [&](qint64 read, qint64 kept) {
            ++reports;
            return !(read >= 4096 && kept >= 4096);
        });
    // Being stopped is no failure: the result is good and stopped alone tells that the list is cut
    // short. A caller has to look at both.
    QVERIFY(loaded.read.result);
    QVERIFY(loaded.read.stopped);
    QCOMPARE(reports, 1);
    // After a stop the total is the rows read so far, not the 9000 stored.
    QCOMPARE(loaded.read.total, 4096);
    QCOMPARE(loaded.rows.size(), 4096);

    // 9000 is two times 4096 and 808 more, so this also checks that the rows after the last full
    // 4096 are kept.
    const GridLoadRows whole =
        readGridRows(gridLoadRequest(m_state), [](qint64, qint64) { return true; });
    QVERIFY(!whole.read.stopped);
    QCOMPARE(whole.rows.size(), 9000);
}

// Needs no display either, since only the grid's model is tested and no widget is shown.
QTEST_GUILESS_MAIN(TestAddressList)
#include "test_address_list.moc"
