/*
 * Checks how the three search texts become an SQL condition with bound values, first as text and
 * then by running it on a temporary SQLite table. The condition and its values belong together:
 * the fixture puts the condition into its query and binds the values to the question marks in
 * order. The remaining tests call plain functions that judge a typed range of positions and
 * convert a single typed position, without any database.
 */
#include "addressbook/filter_condition.h"
#include "tests/support/result_text.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using tarvolin::checkRange;
using tarvolin::ContentFilter;
using tarvolin::FilterCondition;
using tarvolin::positionFromText;
using tarvolin::RangeCheck;

namespace {

// The address table as the program keeps it, in a temporary SQLite file.
class MailListFixture {
public:
    // The text columns are QVariant so that a row can hold Null: a default QVariant is bound as an
    // SQL NULL, which differs from an empty string.
    struct Row {
        int id;
        QVariant email;
        QVariant company;
        QVariant product;
    };

    // Failures end the process through qFatal(), because a constructor cannot make the running
    // test fail and return the way QVERIFY does.
    MailListFixture()
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnection);
        m_db.setDatabaseName(m_dir.filePath(QStringLiteral("MailData.Mdb")));
        if (!m_db.open())
            qFatal("cannot open the test database");
        exec(QStringLiteral("CREATE TABLE MailList (ID INTEGER PRIMARY KEY, "
                            "email TEXT COLLATE NOCASE, company TEXT COLLATE NOCASE, "
                            "product TEXT COLLATE NOCASE)"));
    }

    // Qt requires that no QSqlDatabase object still refers to a connection when it is removed, so
    // the member is replaced by an empty one first.
    ~MailListFixture()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(kConnection);
    }

    // The IDs are given by the caller instead of being assigned by SQLite, so the tests can name
    // the expected rows by number.
    void insert(const QList<Row>& rows)
    {
        for (const Row& row : rows) {
            QSqlQuery query(m_db);
            query.prepare(QStringLiteral(
                "INSERT INTO MailList (ID, email, company, product) VALUES (?, ?, ?, ?)"));
            query.addBindValue(row.id);
            query.addBindValue(row.email);
            query.addBindValue(row.company);
            query.addBindValue(row.product);
            if (!query.exec())
                qFatal("insert failed: %s", qPrintable(query.lastError().text()));
        }
    }

    // The IDs of the rows the condition keeps, in the grid load's order; an
    // empty condition keeps every row.
    QList<int> select(const FilterCondition& filter, QString* error)
    {
        QString sql = QStringLiteral("SELECT ID FROM MailList");
        // An empty condition must also leave out the word WHERE, or the statement would not parse.
        if (!filter.condition.isEmpty())
            sql += QStringLiteral(" WHERE ") + filter.condition;
        // SQLite sorts Nulls before other values, so a row without an email comes first. The ID
        // settles the order of equal emails.
        sql += QStringLiteral(" ORDER BY email, ID");
        QSqlQuery query(m_db);
        QList<int> ids;
        // On a failure the list returned is empty and the error is set. On success the error is
        // not touched, so the caller must pass an empty string in order to tell a failure from no
        // match.
        if (!query.prepare(sql)) {
            *error = query.lastError().text();
            return ids;
        }
        // The placeholders are positional: the first value goes to the first question mark, so the
        // values must stand in the order of the tests in the condition.
        for (const QString& value : filter.values)
            query.addBindValue(value);
        if (!query.exec()) {
            *error = query.lastError().text();
            return ids;
        }
        while (query.next())
            ids.append(query.value(0).toInt());
        return ids;
    }

private:
    void exec(const QString& sql)
    {
        QSqlQuery query(m_db);
        if (!query.exec(sql))
            qFatal("%s", qPrintable(query.lastError().text()));
    }

    // One fixed name means one fixture at a time, since addDatabase() with a name already in use
    // replaces that connection.
    static inline const QString kConnection = QStringLiteral("filter-condition-test");
    // Declared before the connection and therefore destroyed after it, so the folder is deleted
    // once the database file is closed.
    QTemporaryDir m_dir;
    QSqlDatabase m_db;
};

const QString kFifty = QString(50, QChar(u'电'));

// Several rows differ just where a special character matters. An unescaped % would make "100%"
// match row 3 as well as row 2, an unescaped _ would make "a_b" match row 5 as well as row 4, and
// a bracket or # with a special meaning could bring in row 7 or row 5. Row 9 has a Null company
// and product, row 10 a Null email, and the company in row 8 starts with a space.
const QList<MailListFixture::Row> kRows = {
    {1, QStringLiteral("li@example.com"), QStringLiteral("电子"), QStringLiteral("电子元件")},
    {2, QStringLiteral("wang@example.com"), QStringLiteral("深圳电子有限公司"),
     QStringLiteral("100% cotton")},
    {3, QStringLiteral("zhao@example.cn"), QStringLiteral("电器"), QStringLiteral("100 cotton")},
    {4, QStringLiteral("a_b@example.cn"), QStringLiteral("O'Brien & Sons"),
     QStringLiteral("C# 开发")},
    {5, QStringLiteral("axb@example.cn"), QStringLiteral("A\\B"), QStringLiteral("C1 开发")},
    {6, QStringLiteral("qian@example.cn"), QStringLiteral("[北京]分公司"), QStringLiteral("软件")},
    {7, QStringLiteral("sun@example.cn"), QStringLiteral("北京分公司"), QStringLiteral("软件")},
    {8, QStringLiteral("zhou@example.cn"), QStringLiteral(" 电子"), QStringLiteral("*星号*")},
    {9, QStringLiteral("wu@example.cn"), QVariant(), QVariant()},
    {10, QVariant(), QStringLiteral("电子"), QStringLiteral("软件")},
    {11, QStringLiteral("zheng@example.cn"), kFifty, QStringLiteral("软件")},
};

} // namespace

// The macro specialises a template and so has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(RangeCheck)

class TestFilterCondition : public QObject {
    Q_OBJECT

private slots:
    void conditionForm_data();
    void conditionForm();
    void matchesRows_data();
    void matchesRows();
    void rangeCheck_data();
    void rangeCheck();
    void positionFromText_data();
    void positionFromText();
};

void TestFilterCondition::conditionForm_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("fuzzy");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("all empty: no condition")
        << QString() << QString() << QString() << true << QString() << QStringList();
    QTest::newRow("company alone has no joining word")
        << QString() << QStringLiteral("电子") << QString() << false
        << QStringLiteral("company = ?") << QStringList{QStringLiteral("电子")};
    QTest::newRow("email and product, in that order")
        << QStringLiteral("a@b.cn") << QString() << QStringLiteral("软件") << false
        << QStringLiteral("email = ? AND product = ?")
        << QStringList{QStringLiteral("a@b.cn"), QStringLiteral("软件")};
    // Each text is escaped, has its wildcards translated and is then wrapped in percent signs. In
    // " 1*0%?" the space stays, * becomes %, the typed % becomes \% and ? becomes _, which gives
    // "% 1%0\%_%". A typed backslash is doubled, because it is the escape character named in the
    // condition.
    QTest::newRow("fuzzy: contained text with escapes")
        << QStringLiteral("a_b") << QStringLiteral(" 1*0%?") << QStringLiteral("x\\y") << true
        << QStringLiteral("email LIKE ? ESCAPE '\\' AND company LIKE ? ESCAPE '\\' AND "
                          "product LIKE ? ESCAPE '\\'")
        << QStringList{QStringLiteral("%a\\_b%"), QStringLiteral("% 1%0\\%_%"),
                       QStringLiteral("%x\\\\y%")};
    // Because the text is bound and not pasted into the SQL, the quote needs no doubling.
    QTest::newRow("a quote stays in the bound value")
        << QStringLiteral("o'neil@x.cn") << QString() << QString() << false
        << QStringLiteral("email = ?") << QStringList{QStringLiteral("o'neil@x.cn")};
}

void TestFilterCondition::conditionForm()
{
    QFETCH(QString, email);
    QFETCH(QString, company);
    QFETCH(QString, product);
    QFETCH(bool, fuzzy);
    const FilterCondition built = tarvolin::buildContentCondition({email, company, product, fuzzy});
    QTEST(built.condition, "condition");
    QTEST(built.values, "values");
}

void TestFilterCondition::matchesRows_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("fuzzy");
    QTest::addColumn<QList<int>>("ids"); // in ascending email order

    const QString none;
    // This is the full sort order: the Null email of row 10, then a_b, axb, li, qian, sun, wang,
    // wu, zhao, zheng and zhou. The lists in the other cases follow the same sequence.
    QTest::newRow("no condition keeps every row, Nulls included")
        << none << none << none << false << QList<int>{10, 4, 5, 1, 6, 7, 2, 9, 3, 11, 8};
    // Row 8 holds the same text after a space and is left out, so an exact search does not trim
    // the stored value.
    QTest::newRow("exact company 电子")
        << none << QStringLiteral("电子") << none << false << QList<int>{10, 1};
    QTest::newRow("fuzzy company 电子: contained")
        << none << QStringLiteral("电子") << none << true << QList<int>{10, 1, 2, 8};
    QTest::newRow("exact match ignores letter case")
        << QStringLiteral("LI@Example.COM") << none << none << false << QList<int>{1};
    QTest::newRow("typed spaces are kept: exact")
        << none << QStringLiteral(" 电子") << none << false << QList<int>{8};
    QTest::newRow("a quote is an ordinary character")
        << none << QStringLiteral("O'Brien & Sons") << none << false << QList<int>{4};
    QTest::newRow("a quote, fuzzy")
        << none << QStringLiteral("'B") << none << true << QList<int>{4};
    QTest::newRow("% matches itself")
        << none << none << QStringLiteral("100%") << true << QList<int>{2};
    QTest::newRow("_ matches itself")
        << QStringLiteral("a_b") << none << none << true << QList<int>{4};
    QTest::newRow("backslash matches itself")
        << none << QStringLiteral("A\\B") << none << true << QList<int>{5};
    // The pattern becomes "%深圳%公司%", and the middle % covers 电子有限 in row 2.
    QTest::newRow("* is any run of characters")
        << none << QStringLiteral("深圳*公司") << none << true << QList<int>{2};
    // The pattern "%电_%" needs one character after some 电. Row 11 qualifies too, as its 50 equal
    // characters follow one another.
    QTest::newRow("? is one character")
        << none << QStringLiteral("电?") << none << true << QList<int>{10, 1, 2, 3, 11, 8};
    // The products that contain 件 all end with it, so nothing is left for the ? to stand for.
    QTest::newRow("? needs a character")
        << none << none << QStringLiteral("件?") << true << QList<int>{};
    QTest::newRow("exact * is no wildcard")
        << none << none << QStringLiteral("*星号*") << false << QList<int>{8};
    QTest::newRow("# is a plain character")
        << none << none << QStringLiteral("C#") << true << QList<int>{4};
    QTest::newRow("brackets are plain characters")
        << none << QStringLiteral("[北京]") << none << true << QList<int>{6};
    // Row 9 matches the email, but LIKE on a Null gives Null and not true, so the AND drops the
    // row.
    QTest::newRow("a Null column never matches")
        << QStringLiteral("wu") << QStringLiteral("电") << none << true << QList<int>{};
    // Rows 8 and 10 also contain 电子 but have a .cn address and a Null one, so only the rows that
    // pass both tests remain.
    QTest::newRow("tests are joined by and")
        << QStringLiteral(".com") << QStringLiteral("电子") << none << true << QList<int>{1, 2};
    QTest::newRow("a 50-character text") << none << kFifty << none << false << QList<int>{11};
    QTest::newRow("no match") << QStringLiteral("nobody") << none << none << true << QList<int>{};
}

// Each case fills a new table, so no case depends on another. The comparison covers the order of
// the IDs as well as the set.
void TestFilterCondition::matchesRows()
{
    QFETCH(QString, email);
    QFETCH(QString, company);
    QFETCH(QString, product);
    QFETCH(bool, fuzzy);
    QFETCH(QList<int>, ids);

    MailListFixture table;
    table.insert(kRows);
    QString error;
    const QList<int> found =
        table.select(tarvolin::buildContentCondition({email, company, product, fuzzy}), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(found, ids);
}

void TestFilterCondition::rangeCheck_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<qint64>("total"); // addresses in the database
    QTest::addColumn<RangeCheck>("verdict");

    QTest::newRow("whole list") << QStringLiteral("1") << QStringLiteral("120") << qint64(120)
                                << RangeCheck::Accepted;
    QTest::newRow("start after end")
        << QStringLiteral("5") << QStringLiteral("3") << qint64(120) << RangeCheck::StartAfterEnd;
    QTest::newRow("equal positions")
        << QStringLiteral("3") << QStringLiteral("3") << qint64(120) << RangeCheck::Accepted;
    QTest::newRow("end beyond total")
        << QStringLiteral("1") << QStringLiteral("200") << qint64(120) << RangeCheck::EndAfterTotal;
    // Both rules are broken here, 300 > 200 and 200 > 120; the order of the checks decides which
    // verdict is given.
    QTest::newRow("start after end is checked first")
        << QStringLiteral("300") << QStringLiteral("200") << qint64(120)
        << RangeCheck::StartAfterEnd;
    QTest::newRow("no addresses, end 0")
        << QStringLiteral("1") << QStringLiteral("0") << qint64(0) << RangeCheck::StartAfterEnd;
    // An empty text counts as 0, and 0 to 0 out of 0 breaks neither rule.
    QTest::newRow("empty boxes count 0")
        << QString() << QString() << qint64(0) << RangeCheck::Accepted;
    QTest::newRow("empty start") << QString() << QStringLiteral("5") << qint64(120)
                                 << RangeCheck::Accepted;
    // Reading stops at the first character that is no digit, so this compares 12 with 9.
    QTest::newRow("digits at the start count") << QStringLiteral("12abc") << QStringLiteral("9x")
                                               << qint64(120) << RangeCheck::StartAfterEnd;
}

void TestFilterCondition::rangeCheck()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(qint64, total);
    QTEST(checkRange(start, end, total), "verdict");
}

// The conversion is stricter than the range check: "12a" is refused here, while the range check
// takes the leading digits of such a text. Empty, non-numeric and too large texts each get a
// message of their own.
void TestFilterCondition::positionFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("error"); // empty when the text converts

    const QString notInteger = QStringLiteral("类型不匹配：邮件定位“%1”不是整数。");
    QTest::newRow("1") << QStringLiteral("1") << 1 << QString();
    QTest::newRow("leading zeros") << QStringLiteral("00012") << 12 << QString();
    QTest::newRow("eight digits") << QStringLiteral("99999999") << 99999999 << QString();
    // The largest value of a signed 32-bit integer. The next case is one higher and must be
    // reported as an overflow, not as text that is no number.
    QTest::newRow("largest") << QStringLiteral("2147483647") << 2147483647 << QString();
    QTest::newRow("too large") << QStringLiteral("2147483648") << 0
                               << QStringLiteral("溢出：邮件定位“2147483648”太大。");
    QTest::newRow("empty") << QString() << 0
                           << QStringLiteral("类型不匹配：邮件定位为空，请输入一个整数。");
    QTest::newRow("pasted letters")
        << QStringLiteral("12a") << 0 << notInteger.arg(QStringLiteral("12a"));
    QTest::newRow("pasted space") << QStringLiteral(" 1") << 0
                                  << notInteger.arg(QStringLiteral(" 1"));
    QTest::newRow("pasted sign") << QStringLiteral("-1") << 0
                                 << notInteger.arg(QStringLiteral("-1"));
}

void TestFilterCondition::positionFromText()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QFETCH(QString, error);
    const tarvolin::Result<std::int32_t> position = tarvolin::positionFromText(text);
    // An empty expected error stands for success. The error is compared first, so the value is
    // read only where there is one.
    QCOMPARE(tarvolin::test::errorText(position), error);
    if (position)
        QCOMPARE(*position, value);
}

QTEST_GUILESS_MAIN(TestFilterCondition)
#include "test_filter_condition.moc"
