#include "addressbook/address_list.h"
#include "app/app_state.h"
#include "tests/addressbook/address_fixture.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

class TestAddressList : public QObject {
    Q_OBJECT

private slots:
    void init();

    void rangeSelectsPositions_data();
    void rangeSelectsPositions();
    void emptyResultKeepsRowsAndCounts();
    void rowsComeInAddressOrderWithNullAsEmpty();
    void filterConditionRunsWithBoundValues_data();
    void filterConditionRunsWithBoundValues();
    void moreThan32767RowsLoadWhole();
    void columnsInAnotherOrderAreReadByName();
    void failureIsReportedWithItsDescription_data();
    void failureIsReportedWithItsDescription();
    void headlessReaderGivesTheSameRows();

private:
    void addFive();
    QStringList filledEmails(const AddressGrid& grid) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    AppState m_state;
};

void TestAddressList::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    m_state = AppState();
    m_state.strDataPath = m_path;
    m_state.strConnect = testConnect();
    m_state.lngRange = {1, 0};
}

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
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("counts"); // -1: lbCounts does not change
    QTest::addColumn<int>("lastAfter");

    QTest::newRow("start-up shows all") << false << 1 << 0 << "abcde" << 5 << 5 << 5;
    QTest::newRow("first 2, last 3") << true << 2 << 3 << "bc..." << 2 << -1 << 3;
    QTest::newRow("last beyond the result") << true << 4 << 100 << "de..." << 2 << -1 << 100;
    QTest::newRow("first beyond the result") << true << 7 << 9 << "....." << 5 << -1 << 9;
    QTest::newRow("first 0 skips nothing") << true << 0 << 2 << "abc.." << 3 << -1 << 2;
    QTest::newRow("first negative") << true << -2 << 0 << "abc.." << 3 << -1 << 0;
    QTest::newRow("last before first") << true << 3 << 2 << "....." << 5 << -1 << 2;
}

void TestAddressList::rangeSelectsPositions()
{
    QFETCH(bool, filtered);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, shown);
    QFETCH(int, count);
    QFETCH(int, counts);
    QFETCH(int, lastAfter);

    addFive();
    m_state.blnFiltered = filtered;
    m_state.lngRange = {first, last};
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result.ok, qPrintable(outcome.result.error));

    QCOMPARE(grid.Rows(), 6);
    QString letters;
    for (const QString& email : filledEmails(grid))
        letters += email.isEmpty() ? u'.' : email.at(0);
    QCOMPARE(letters, shown);
    QCOMPARE(outcome.count, qint64(count));
    QCOMPARE(outcome.counts.value_or(-1), qint64(counts));
    QCOMPARE(m_state.lngTotal, 5);
    QCOMPARE(m_state.lngRange[1], lastAfter);
    QCOMPARE(grid.TextMatrix(0, 1), QStringLiteral(" 邮件地址 "));
    QCOMPARE(grid.Row(), 1);
    QCOMPARE(grid.Col(), 1);
    QCOMPARE(grid.RowSel(), 1);
    QCOMPARE(grid.ColSel(), 3);
    for (int col = 0; col < 4; ++col)
        QCOMPARE(grid.ColWidth(col), gridtext::kColumnWidths[col]);
    QCOMPARE(grid.ColAlignment(0), AddressGrid::kAlignCenterCenter);
    QCOMPARE(grid.ColAlignment(2), AddressGrid::kAlignLeftCenter);
}

void TestAddressList::emptyResultKeepsRowsAndCounts()
{
    addFive();
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result.ok);
    QCOMPARE(m_state.lngRange[1], 5);

    QCOMPARE(execSql(m_path, QStringLiteral("DELETE FROM MailList")), QString());
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY(outcome.result.ok);
    QCOMPARE(grid.Rows(), 6);
    QCOMPARE(filledEmails(grid), QStringList(5, QString()));
    QCOMPARE(grid.TextMatrix(0, 2), QStringLiteral(" 公司名称 "));
    QCOMPARE(m_state.lngTotal, 0);
    QCOMPARE(outcome.count, 0);
    QVERIFY(!outcome.counts);
    QCOMPARE(m_state.lngRange[1], 5);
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
    QVERIFY(loadAddressGrid(m_state, grid).result.ok);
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
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("emails");

    QTest::newRow("exact, other letter case")
        << QStringLiteral("email = ?") << QStringList{QStringLiteral("B@X.COM")}
        << QStringList{QStringLiteral("b@x.com")};
    QTest::newRow("contained text")
        << QStringLiteral("company LIKE ? ESCAPE '\\'") << QStringList{QStringLiteral("%10\\%%")}
        << QStringList{QStringLiteral("a@x.com")};
    QTest::newRow("value that looks like SQL stays a value")
        << QStringLiteral("email = ?") << QStringList{QStringLiteral("x' OR '1'='1")}
        << QStringList{};
    QTest::newRow("two tests") << QStringLiteral("email = ? AND product = ?")
                               << QStringList{QStringLiteral("c@x.com"), QStringLiteral("p")}
                               << QStringList{QStringLiteral("c@x.com")};
}

void TestAddressList::filterConditionRunsWithBoundValues()
{
    QFETCH(QString, condition);
    QFETCH(QStringList, values);
    QFETCH(QStringList, emails);

    QVERIFY(
        insertRows(m_path, {{QStringLiteral("a@x.com"), QStringLiteral("10% off"), QString()},
                            {QStringLiteral("b@x.com"), QStringLiteral("100 off"), QString()},
                            {QStringLiteral("c@x.com"), QStringLiteral("x"), QStringLiteral("P")}})
            .isEmpty());
    m_state.strFilter = condition;
    m_state.filterValues = values;
    m_state.blnFiltered = true;
    m_state.lngRange = {1, 3};
    AddressGrid grid;
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result.ok, qPrintable(outcome.result.error));
    QCOMPARE(m_state.lngTotal, emails.size());
    QCOMPARE(filledEmails(grid).mid(0, int(emails.size())), emails);
}

void TestAddressList::moreThan32767RowsLoadWhole()
{
    QList<QStringList> rows;
    constexpr int kRows = 40000;
    for (int i = 0; i < kRows; ++i)
        rows.append({QStringLiteral("user%1@x.com").arg(i, 6, 10, QLatin1Char('0')),
                     QStringLiteral("C"), QStringLiteral("P")});
    QVERIFY(insertRows(m_path, rows).isEmpty());
    AddressGrid grid;
    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    QVERIFY2(outcome.result.ok, qPrintable(outcome.result.error));
    QCOMPARE(grid.Rows(), kRows + 1);
    QCOMPARE(outcome.count, kRows);
    QCOMPARE(outcome.counts.value_or(-1), kRows);
    QCOMPARE(grid.TextMatrix(kRows, 1), QStringLiteral("user039999@x.com"));
}

void TestAddressList::columnsInAnotherOrderAreReadByName()
{
    QCOMPARE(execSql(m_path,
                     QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (product TEXT, "
                                    "company TEXT, email TEXT, ID INTEGER PRIMARY KEY);"
                                    "INSERT INTO MailList VALUES ('scope', 'co', 'e@x.com', 7)")),
             QString());
    AddressGrid grid;
    QVERIFY(loadAddressGrid(m_state, grid).result.ok);
    QCOMPARE(grid.TextMatrix(1, 0), QStringLiteral("7"));
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("e@x.com"));
    QCOMPARE(grid.TextMatrix(1, 2), QStringLiteral("co"));
    QCOMPARE(grid.TextMatrix(1, 3), QStringLiteral("scope"));
}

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
    QVERIFY(loadAddressGrid(m_state, grid).result.ok);
    if (change == u"missing")
        m_state.strDataPath = m_dir->filePath(QStringLiteral("gone.Mdb"));
    else if (change == u"password")
        m_state.strConnect = testConnect(QStringLiteral("OtherPassw"));
    else if (change == u"table")
        QCOMPARE(execSql(m_path, QStringLiteral("DROP TABLE MailList")), QString());
    std::optional<HeldLock> lock;
    if (change == u"locked") {
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(m_path);
        QVERIFY(lock->held());
    }

    const GridLoadOutcome outcome = loadAddressGrid(m_state, grid);
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    QVERIFY(!outcome.result.ok);
    QVERIFY2(outcome.result.error.contains(description), qPrintable(outcome.result.error));
    QCOMPARE(outcome.count, 0);
    // What was set before the failure stays.
    QCOMPARE(m_state.lngTotal, 5);
    QCOMPARE(m_state.lngRange[1], 5);
}

void TestAddressList::headlessReaderGivesTheSameRows()
{
    addFive();
    QStringList emails;
    const AddressListResult read = readAddressList(
        {m_path, testConnect()}, {QStringLiteral("product <> ?"), {QStringLiteral("3")}, 2, 3},
        [&emails](const auto& cells) { emails.append(QString::fromUtf8(cells[1])); });
    QVERIFY(read.result.ok);
    QCOMPARE(read.total, 4);
    QCOMPARE(emails, (QStringList{QStringLiteral("b@x.com"), QStringLiteral("d@x.com")}));
}

QTEST_GUILESS_MAIN(TestAddressList)
#include "test_address_list.moc"
