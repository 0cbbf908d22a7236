// The order of a load, checked against the engine: the rows that the
// program reads for a selection are, byte for byte and in order, the rows
// that the engine gives for the same query walking the address index.

#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/result_text.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

Q_DECLARE_METATYPE(tarvolin::RecipientSelection)

namespace {

// One row read: ID, email, company, product as UTF-8 (Null as empty).
using Row = QList<QByteArray>;

// The rows of the query as the engine gives them in the order of the
// address index, positions first to last.
QList<Row> indexedRows(const QString& path, const AddressQuery& query)
{
    QByteArray sql = "SELECT ID, email, company, product FROM MailList INDEXED BY MailList_email";
    if (!query.condition.isEmpty())
        sql += " WHERE (" + query.condition.toUtf8() + ')';
    sql += " ORDER BY email";
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    QList<Row> rows;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        qWarning("%s", sqlite3_errmsg(db));
        sqlite3_close(db);
        return rows;
    }
    QList<QByteArray> values;
    for (const QString& value : query.values)
        values.append(value.toUtf8());
    for (int i = 0; i < values.size(); ++i)
        sqlite3_bind_text(statement, i + 1, values[i].constData(), int(values[i].size()),
                          SQLITE_STATIC);
    qint64 position = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++position;
        if (position < query.first || position > query.last)
            continue;
        Row row;
        for (int k = 0; k < 4; ++k)
            row.append(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, k)),
                                  sqlite3_column_bytes(statement, k)));
        rows.append(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

QList<Row> rowsOf(const AddressRows& rows)
{
    QList<Row> result;
    for (int i = 0; i < rows.size(); ++i) {
        Row row;
        for (int k = 0; k < AddressRows::kColumns; ++k)
            row.append(rows.cell(i, k).toByteArray());
        result.append(row);
    }
    return result;
}

// The rows that the headless reader hands over for the query.
QList<Row> headlessRows(const QString& path, const AddressQuery& query,
                        AddressListResult* outcome = nullptr)
{
    QList<Row> rows;
    const AddressListResult read =
        readAddressList({path, testConnect()}, query, [&rows](const auto& cells) {
            Row row;
            for (const QByteArrayView& cell : cells)
                row.append(cell.toByteArray());
            rows.append(row);
        });
    if (outcome)
        *outcome = read;
    return read.result ? rows : QList<Row>{{"the read failed"}};
}

// The recipients that a read in the given number of parts gives for the
// query, as rows.
QList<Row> recipientRows(const QString& path, const AddressQuery& query, int parts)
{
    QList<Recipient> recipients;
    const Result<> read = readRecipientList({path, testConnect()}, query, recipients, parts);
    if (!read)
        return {{"the read failed: " + read.error().text.toUtf8()}};
    QList<Row> rows;
    for (const Recipient& recipient : std::as_const(recipients))
        rows.append({QByteArray::number(recipient.id), recipient.address.toUtf8(),
                     recipient.company.toUtf8(), recipient.scope.toUtf8()});
    return rows;
}

// Compares row by row first, so that a difference shows where it is.
bool sameRows(const QList<Row>& got, const QList<Row>& expected)
{
    for (qsizetype i = 0; i < std::min(got.size(), expected.size()); ++i) {
        if (got[i] != expected[i]) {
            qWarning("row %lld: %s instead of %s", qlonglong(i), got[i].join(' ').constData(),
                     expected[i].join(' ').constData());
            return false;
        }
    }
    if (got.size() != expected.size())
        qWarning("%lld rows instead of %lld", qlonglong(got.size()), qlonglong(expected.size()));
    return got.size() == expected.size();
}

QByteArray digestOf(const QList<Row>& rows)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (const Row& row : rows) {
        hash.addData(row.join('\t'));
        hash.addData("\n");
    }
    return hash.result().toHex();
}

// Addresses that meet every way two texts can tie or nearly tie in NOCASE:
// letter case, the signs between "Z" and "a", bytes past ASCII, a common
// start longer than eight bytes, one text the start of another, zero bytes
// inside, the empty text, Null and a blob.
const QList<QByteArray> kAwkward = {
    "ann@x.com",
    "Ann@x.com",
    "ANN@X.COM",
    "ann@x.com",
    "ann@x.co",
    "a_n@x.com",
    "aZn@x.com",
    "a[n@x.com",
    "a`n@x.com",
    "a{n@x.com",
    "émile@x.com",
    "Émile@x.com",
    "EMILE@x.com",
    "张三@例子.公司",
    "张三@例子.公司",
    "~tilde@x.com",
    "useraddressbook1@x.com",
    "USERADDRESSBOOK1@x.com",
    "userAddressBook2@x.com",
    "useraddr",
    "USERADDR",
    "user",
    "",
    "",
    QByteArray("nul\0b@x.com", 11),
    QByteArray("NUL\0a@x.com", 11),
    QByteArray("nul\0", 4),
    QByteArray("nul", 3),
    "\x7f@x.com",
    " space@x.com",
    "9@x.com",
    "10@x.com",
};

// A new address database in dir, changed by the SQL given; empty when that
// failed.
QString databaseWith(const QTemporaryDir& dir, const QString& sql)
{
    const QString path = makeAddressDatabase(QDir(dir.path()));
    return !path.isEmpty() && execSql(path, sql).isEmpty() ? path : QString();
}

// The rows of a grid load of the whole list (none when it failed).
QList<Row> loadedRows(const QString& path)
{
    const GridLoadRows loaded = readGridRows({{path, testConnect()}, {1, 0, {}}});
    return loaded.read.result ? rowsOf(loaded.rows) : QList<Row>();
}

} // namespace

class TestAddressOrder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void loadGivesTheIndexOrderExactly_data();
    void loadGivesTheIndexOrderExactly();
    void aRangeEndingInsideTiesTakesTheFirstRowsOfThem();
    void aLongListGivesTheIndexOrder_data();
    void aLongListGivesTheIndexOrder();
    void aColumnInAnotherCollationKeepsItsOrder();
    void recipientsReadInPartsGiveTheIndexOrder_data();
    void recipientsReadInPartsGiveTheIndexOrder();
    void tiesAndLongSharedStartsAcrossParts_data();
    void tiesAndLongSharedStartsAcrossParts();

private:
    // A list of 100,000 rows, made on first use.
    const QString& longPath()
    {
        if (m_longPath.isEmpty()) {
            m_longPath = databaseWith(
                m_longDir, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                          "FROM n WHERE i < 100000) INSERT INTO MailList (email, "
                                          "company, product) SELECT substr('aAbBéÉ_', "
                                          "(i * 7919) % 7 + 1, 1) || ((i * 104729) % 20011) || "
                                          "'@x.com', 'Company ' || (i % 9000), i FROM n"));
        }
        return m_longPath;
    }

    QTemporaryDir m_dir;
    QString m_path;
    QTemporaryDir m_longDir;
    QString m_longPath;
};

void TestAddressOrder::initTestCase()
{
    m_path = makeAddressDatabase(QDir(m_dir.path()));
    QVERIFY(!m_path.isEmpty());
    // Many rows in random order, drawn from few texts in mixed case, so that
    // ties are common; the awkward ones among them, some twice.
    QRandomGenerator random(4242);
    const char* const parts[] = {"li", "LI", "Li", "wang", "WANG", "zhao", "Zhao", "é", "É", "_"};
    const QByteArray companies[] = {"Acme", "acme", "北京华信", "", "Zeta Co."};
    QList<QList<QByteArray>> rows;
    for (int i = 0; i < 3000; ++i) {
        QByteArray email;
        const int pieces = 1 + int(random.bounded(3));
        for (int p = 0; p < pieces; ++p)
            email += parts[random.bounded(10)];
        email += "@x.com";
        rows.append({email, companies[random.bounded(5)], QByteArray::number(i % 7)});
        if (i % 100 == 0)
            rows.append({kAwkward[random.bounded(int(kAwkward.size()))], "Acme", "awkward"});
    }
    for (const QByteArray& email : kAwkward)
        rows.append({email, "Unique Works", QByteArray()});
    rows.append({QByteArray(), "Null Inc", "1"});
    rows.append({QByteArray(), "Null Inc", "2"});
    std::shuffle(rows.begin(), rows.end(), random);
    QCOMPARE(insertBytes(m_path, rows), QString());
    // A blob, which sorts after every text.
    QCOMPARE(insertBytes(m_path, {{"blob@x.com", "Blob", "b"}}, true), QString());
}

void TestAddressOrder::loadGivesTheIndexOrderExactly_data()
{
    QTest::addColumn<RecipientSelection>("selection");
    const auto content = [](const QString& email, const QString& company, bool fuzzy) {
        return ContentFilter{email, company, QString(), fuzzy};
    };
    QTest::newRow("every row") << RecipientSelection{1, 0, {}};
    QTest::newRow("no range") << RecipientSelection{};
    QTest::newRow("a range within") << RecipientSelection{17, 1800, {}};
    QTest::newRow("a range past the end") << RecipientSelection{5000, 6000, {}};
    QTest::newRow("a range across the end") << RecipientSelection{3000, 9000, {}};
    QTest::newRow("the first row") << RecipientSelection{1, 1, {}};
    QTest::newRow("the first ten") << RecipientSelection{1, 10, {}};
    QTest::newRow("a range that ends far past the count") << RecipientSelection{1, 999999999, {}};
    QTest::newRow("one address, any case")
        << RecipientSelection{1, 0, content(QStringLiteral("ANN@x.com"), {}, false)};
    QTest::newRow("company contains")
        << RecipientSelection{1, 0, content({}, QStringLiteral("acme"), true)};
    QTest::newRow("company contains, a range")
        << RecipientSelection{3, 40, content({}, QStringLiteral("cm"), true)};
    QTest::newRow("one row matches")
        << RecipientSelection{1, 0, content({}, QStringLiteral("Blob"), true)};
    QTest::newRow("address pattern")
        << RecipientSelection{1, 0, content(QStringLiteral("l?*@x"), {}, true)};
    QTest::newRow("nothing matches")
        << RecipientSelection{1, 0, content({}, QStringLiteral("no such company"), true)};
    QTest::newRow("nothing matches, a range")
        << RecipientSelection{1, 10, content({}, QStringLiteral("no such company"), true)};
    QTest::newRow("a filter, a range past its end")
        << RecipientSelection{40, 50, content(QStringLiteral("ANN@x.com"), {}, false)};
}

void TestAddressOrder::loadGivesTheIndexOrderExactly()
{
    QFETCH(RecipientSelection, selection);
    const AddressQuery query = selectionQuery(selection);
    const QList<Row> expected = indexedRows(m_path, query);
    if (QTest::currentDataTag() == QByteArray("every row"))
        QVERIFY(expected.size() > 3000);

    const GridLoadRows loaded = readGridRows({{m_path, testConnect()}, selection});
    QVERIFY2(loaded.read.result, qPrintable(errorText(loaded.read.result)));
    const QList<Row> grid = rowsOf(loaded.rows);
    QCOMPARE(loaded.read.kept, qint64(expected.size()));
    // Row by row first, so that a difference shows where it is.
    for (int i = 0; i < std::min(grid.size(), expected.size()); ++i)
        QVERIFY2(grid[i] == expected[i],
                 qPrintable(QStringLiteral("row %1: %2 instead of %3")
                                .arg(i)
                                .arg(QString::fromUtf8(grid[i].join(' ')),
                                     QString::fromUtf8(expected[i].join(' ')))));
    QCOMPARE(grid.size(), expected.size());
    QCOMPARE(digestOf(grid), digestOf(expected));

    AddressListResult read;
    const QList<Row> headless = headlessRows(m_path, query, &read);
    QCOMPARE(read.total, loaded.read.total);
    QCOMPARE(read.kept, loaded.read.kept);
    QCOMPARE(digestOf(headless), digestOf(expected));
}

// A range whose last position falls inside a run of addresses that tie
// (the same but for letter case): of the run, the rows of the lowest IDs
// are kept, as the index gives them, whichever way the range meets it.
void TestAddressOrder::aRangeEndingInsideTiesTakesTheFirstRowsOfThem()
{
    const QList<Row> all = indexedRows(m_path, selectionQuery({1, 0, {}}));
    const auto folded = [](const Row& row) {
        return row[1].toLower();
    };
    // The first run of four ties among texts (runStart 1-based).
    constexpr qint32 runLength = 4;
    qint32 runStart = 0;
    for (qint32 at = 1, start = 0; at < all.size() && runStart == 0; ++at) {
        if (folded(all[at]) != folded(all[at - 1]) || all[at][1].isEmpty())
            start = at;
        else if (at - start + 1 == runLength)
            runStart = start + 1;
    }
    QVERIFY2(runStart > 0, "the fixture has no run of ties");
    const qint32 inside = runStart + 1; // 1-based: the run's second row
    for (const RecipientSelection& selection :
         {RecipientSelection{1, inside, {}}, RecipientSelection{inside, inside, {}},
          RecipientSelection{inside - 1, inside + 1, {}},
          RecipientSelection{runStart, runStart + runLength - 2, {}}}) {
        const AddressQuery query = selectionQuery(selection);
        const QList<Row> expected = indexedRows(m_path, query);
        QCOMPARE(expected.size(), selection.last - selection.first + 1);
        const GridLoadRows loaded = readGridRows({{m_path, testConnect()}, selection});
        QVERIFY(loaded.read.result);
        QCOMPARE(rowsOf(loaded.rows), expected);
        QCOMPARE(headlessRows(m_path, query), expected);
    }
}

void TestAddressOrder::aLongListGivesTheIndexOrder_data()
{
    QTest::addColumn<RecipientSelection>("selection");
    QTest::newRow("every row") << RecipientSelection{1, 0, {}};
    // Ranges that keep many rows while the rest are read, so that the rows
    // kept change many times over.
    QTest::newRow("the first fifth") << RecipientSelection{1, 20000, {}};
    QTest::newRow("a hundred in the middle") << RecipientSelection{50000, 50100, {}};
    QTest::newRow("all but the last") << RecipientSelection{1, 99999, {}};
    QTest::newRow("the last ten and past them") << RecipientSelection{99991, 200000, {}};
}

// A list long enough to be sorted in several slices and merged, with many
// ties in mixed case spread over the whole of it; its companies recur, more
// of them than a read keeps one copy of, and its business scopes never do.
void TestAddressOrder::aLongListGivesTheIndexOrder()
{
    QFETCH(RecipientSelection, selection);
    QVERIFY(!longPath().isEmpty());
    const AddressQuery query = selectionQuery(selection);
    const QList<Row> expected = indexedRows(m_longPath, query);
    constexpr qint32 kRows = 100000;
    QCOMPARE(expected.size(),
             selection.last == 0 ? kRows : std::min(selection.last, kRows) - selection.first + 1);
    const GridLoadRows loaded = readGridRows({{m_longPath, testConnect()}, selection});
    QVERIFY(loaded.read.result);
    QCOMPARE(digestOf(rowsOf(loaded.rows)), digestOf(expected));
    QCOMPARE(digestOf(headlessRows(m_longPath, query)), digestOf(expected));
}

// A table whose address column was declared without NOCASE sorts as it was
// declared: by the bytes.
void TestAddressOrder::aColumnInAnotherCollationKeepsItsOrder()
{
    QTemporaryDir dir;
    const QString path =
        databaseWith(dir, QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (ID INTEGER "
                                         "PRIMARY KEY, email TEXT, company TEXT, product TEXT); "
                                         "CREATE INDEX MailList_email ON MailList (email)"));
    QVERIFY(!path.isEmpty());
    QList<QList<QByteArray>> rows;
    for (const QByteArray& email : kAwkward)
        rows.append({email, "C", "P"});
    QCOMPARE(insertBytes(path, rows), QString());
    const QList<Row> expected = indexedRows(path, selectionQuery({1, 0, {}}));
    QCOMPARE(expected.size(), kAwkward.size());
    QCOMPARE(loadedRows(path), expected);
}

void TestAddressOrder::recipientsReadInPartsGiveTheIndexOrder_data()
{
    QTest::addColumn<RecipientSelection>("selection");
    QTest::addColumn<int>("parts");
    const RecipientSelection all{1, 0, {}};
    const RecipientSelection acme{1, 0, ContentFilter{{}, QStringLiteral("acme"), {}, true}};
    QTest::newRow("every row, one part") << all << 1;
    QTest::newRow("every row, two parts") << all << 2;
    QTest::newRow("every row, three parts") << all << 3;
    QTest::newRow("every row, seven parts") << all << 7;
    QTest::newRow("every row, as the machine suits") << all << 0;
    QTest::newRow("no range, four parts") << RecipientSelection{} << 4;
    QTest::newRow("company contains, three parts") << acme << 3;
    QTest::newRow("nothing matches, three parts")
        << RecipientSelection{1, 0, ContentFilter{{}, QStringLiteral("no such"), {}, true}} << 3;
    QTest::newRow("a range within") << RecipientSelection{17, 1800, {}} << 3;
    QTest::newRow("a range past the end") << RecipientSelection{5000, 6000, {}} << 3;
}

// The recipients of a send or a listing, read in parts on several threads
// and merged: the rows the engine's index gives, in its order, whatever
// the number of parts.
void TestAddressOrder::recipientsReadInPartsGiveTheIndexOrder()
{
    QFETCH(RecipientSelection, selection);
    QFETCH(int, parts);
    const AddressQuery query = selectionQuery(selection);
    const QList<Row> expected = indexedRows(m_path, query);
    QVERIFY(sameRows(recipientRows(m_path, query, parts), expected));
    if (selection.first <= 1) {
        // The long list, whose parts hold many rows each.
        QVERIFY(!longPath().isEmpty());
        QCOMPARE(digestOf(recipientRows(m_longPath, query, parts)),
                 digestOf(indexedRows(m_longPath, query)));
    }
}

void TestAddressOrder::tiesAndLongSharedStartsAcrossParts_data()
{
    QTest::addColumn<int>("parts");
    for (const int parts : {1, 2, 3, 5, 8, 13})
        QTest::newRow(qPrintable(QStringLiteral("%1 parts").arg(parts))) << parts;
}

// Addresses that all begin with the same forty bytes in mixed case, longer
// than any key of the sort holds, and that tie in runs placed across the
// boundaries of the parts; among them the shared start alone, one a byte
// longer, a zero byte right after the start, and row IDs with gaps.
void TestAddressOrder::tiesAndLongSharedStartsAcrossParts()
{
    QFETCH(int, parts);
    static QTemporaryDir dir;
    static QString path;
    if (path.isEmpty()) {
        path = makeAddressDatabase(QDir(dir.path()));
        QVERIFY(!path.isEmpty());
        const QByteArray start = "subscriber.newsletter.department.sales.";
        QRandomGenerator random(77);
        QList<QList<QByteArray>> rows;
        for (int i = 0; i < 260; ++i) {
            QByteArray email = start;
            for (qsizetype k = 0; k < email.size(); ++k) {
                if (random.bounded(3) == 0)
                    email[k] = char(QChar::toUpper(uint(uchar(email[k]))));
            }
            // Runs of the same address in other cases side by side, so that
            // every cut between parts falls into some run.
            email += QByteArray::number((i / 6) % 17) + "@x.com";
            rows.append({email, "C" + QByteArray::number(i % 3), QByteArray::number(i)});
        }
        rows.append({start, "short", "s"});
        rows.append({start.toUpper(), "short", "S"});
        rows.append({start + 'a', "longer", "a"});
        rows.append({start + QByteArray("\0z", 2), "zero", "z"});
        rows.append({start + QByteArray("\0", 1), "zero", "0"});
        rows.append({QByteArray(), "null", "n"});
        QCOMPARE(insertBytes(path, rows), QString());
        QCOMPARE(insertBytes(path, {{start + "blob", "blob", "b"}}, true), QString());
        // Gaps in the row IDs: some parts hold few rows or none.
        QCOMPARE(execSql(path, QStringLiteral("DELETE FROM MailList WHERE ID % 11 IN (2, 3, 4) "
                                              "OR ID BETWEEN 100 AND 160")),
                 QString());
    }
    const AddressQuery query = selectionQuery({1, 0, {}});
    const QList<Row> expected = indexedRows(path, query);
    QVERIFY(expected.size() > 100);
    QVERIFY(sameRows(recipientRows(path, query, parts), expected));
}

QTEST_GUILESS_MAIN(TestAddressOrder)
#include "test_address_order.moc"
