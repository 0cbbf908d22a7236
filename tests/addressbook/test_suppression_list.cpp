/*
 * Runs SuppressionList against a database file made anew for each test, so that no test depends on
 * another. A test opens the file through open(), puts a SuppressionList on the Database and calls
 * it; the Database has to outlive the list that refers to it. Answers come back as Result values,
 * often unpacked with a fallback that differs from the expected answer, so that an error fails the
 * comparison. The tests check both the single-address calls and the bulk ones, load() and
 * suppressedAmong(), which have to agree on what counts as the same address.
 */
#include "addressbook/suppression_list.h"
#include "tests/addressbook/address_fixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace Qt::StringLiterals;

// The suppression list's store on a real database file: addresses compared
// as the address book compares them, first reasons kept, removals with
// their reason in the history, soft bounces counted to a suppression, and
// the check of many recipients at once.
class TestSuppressionList : public QObject {
    Q_OBJECT

private slots:
    void init();

    void aFileWithoutTheTablesIsAnEmptyListAndStaysAsItWas();
    void addressesCompareAsTheAddressBookDoes_data();
    void addressesCompareAsTheAddressBookDoes();
    void anAddressKeepsItsFirstReasonUnlessTold();
    void anInvalidAddressFailsTheWholeAdd_data();
    void anInvalidAddressFailsTheWholeAdd();
    void removalNeedsAReasonAndIsKept();
    void theThirdSoftBounceSuppresses();
    void listIsPagedInAddressOrder();
    void suppressedAmongNamesTheRecipientsOnTheList();
    void aNewerListIsNeitherReadNorWritten();

private:
    // Each call makes a separate Database on the same file, which lets a test close and reopen it.
    // A failure to open gives null, so callers check the pointer before they build a list on it.
    std::unique_ptr<Database> open()
    {
        Result<std::unique_ptr<Database>> database =
            openAddressDatabase({m_path, test::testConnect()});
        return database ? std::move(*database) : nullptr;
    }

    // Owns the folder that holds m_path. Replacing it deletes the folder of the test before, whose
    // Database was a local variable and is closed by then.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

// QtTest calls this before each test function and again before each data row, so a row never sees
// the addresses of the row before it.
void TestSuppressionList::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
}

// Without the tables each call has to succeed with an empty answer instead of an error, remove()
// included. The SELECT at the end has to fail: execSql returns an error text, empty on success, so
// a text here means the table still does not exist.
void TestSuppressionList::aFileWithoutTheTablesIsAnEmptyListAndStaysAsItWas()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    // The fallbacks are wrong answers on purpose: -1, true and a list of one default entry. A
    // failed call therefore cannot pass for an empty list.
    QCOMPARE(list.count().value_or(-1), 0);
    QCOMPARE(list.contains(QStringLiteral("a@b.cn")).value_or(true), false);
    QVERIFY(list.list(0, 10).value_or(QList<SuppressionEntry>{{}}).isEmpty());
    QCOMPARE(list.remove(QStringLiteral("a@b.cn"), QStringLiteral("x")).value_or(true), false);
    QVERIFY(list.load());
    // Reading made no table.
    QVERIFY(!test::execSql(m_path, QStringLiteral("SELECT * FROM Suppression")).isEmpty());
}

void TestSuppressionList::addressesCompareAsTheAddressBookDoes_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("same");
    QTest::newRow("ASCII case") << u"Li.Ming@Example.CN"_s << u"li.ming@example.cn"_s << true;
    QTest::newRow("spaces at the ends") << u" a@b.cn\t"_s << u"a@b.cn"_s << true;
    // The domain is stored in Unicode and asked for in its xn-- form, with the local part in
    // another case, so both foldings have to work together.
    QTest::newRow("IDNA domain") << u"x@例子.中国"_s << u"X@xn--fsqu00a.xn--fiqs8s"_s << true;
    // Dots in the local part are significant; they are not dropped as some mail services do.
    QTest::newRow("dots count") << u"a.b@example.cn"_s << u"ab@example.cn"_s << false;
    QTest::newRow("another address") << u"a@b.cn"_s << u"a@b.com"_s << false;
}

void TestSuppressionList::addressesCompareAsTheAddressBookDoes()
{
    QFETCH(QString, stored);
    QFETCH(QString, asked);
    QFETCH(bool, same);
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    // The fields are address, reason, time added, evidence and run; the last three may be left
    // empty.
    const Result<qint64> added = list.add({stored, SuppressionReason::Manual, {}, {}, {}});
    QVERIFY2(added, added ? "" : qPrintable(added.error().text));
    // With !same as the fallback, an error fails the rows that expect true and those that expect
    // false.
    QCOMPARE(list.contains(asked).value_or(!same), same);
    const Result<SuppressedSet> set = list.load();
    QVERIFY(set);
    QCOMPARE(set->contains(asked), same);
    // The string_view only points into this array, so the array needs a name to stay alive through
    // the call.
    const QByteArray utf8 = asked.toUtf8();
    QCOMPARE(set->containsUtf8(std::string_view(utf8.constData(), std::size_t(utf8.size()))), same);
    // The same address added again is not a second entry.
    QCOMPARE(list.add({asked, SuppressionReason::Refused, {}, {}, {}}).value_or(-1), same ? 0 : 1);
}

void TestSuppressionList::anAddressKeepsItsFirstReasonUnlessTold()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    const QDateTime first(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);
    QCOMPARE(list.add({u"a@b.cn"_s, SuppressionReason::HardBounce, first, u"退信 任务 3"_s, 3})
                 .value_or(-1),
             1);
    // Another spelling of the stored address with another reason: by default the stored entry
    // wins, and its reason, time, evidence and run all stay. The call still succeeds, with 0 new
    // entries.
    QCOMPARE(list.add({u"A@B.cn"_s, SuppressionReason::Refused, {}, u"later"_s, {}}).value_or(-1),
             0);
    std::optional<SuppressionEntry> kept = list.lookup(u"a@b.cn"_s).value_or(std::nullopt);
    QVERIFY(kept);
    QCOMPARE(kept->reason, SuppressionReason::HardBounce);
    QCOMPARE(kept->added, first);
    QCOMPARE(kept->evidence, u"退信 任务 3"_s);
    QCOMPARE(kept->run, std::optional<qint64>(3));
    // Replace overwrites the entry, including the spelling of the address, and an empty run clears
    // the stored 3. The result is 0 again because no entry was added.
    QCOMPARE(list.add({u"A@B.cn"_s, SuppressionReason::Refused, {}, u"later"_s, {}},
                      SuppressionList::Existing::Replace)
                 .value_or(-1),
             0);
    kept = list.lookup(u"a@b.cn"_s).value_or(std::nullopt);
    QVERIFY(kept);
    QCOMPARE(kept->reason, SuppressionReason::Refused);
    QCOMPARE(kept->address, u"A@B.cn"_s);
    QCOMPARE(kept->run, std::nullopt);
    QCOMPARE(list.count().value_or(-1), 1);
}

void TestSuppressionList::anInvalidAddressFailsTheWholeAdd_data()
{
    QTest::addColumn<QString>("bad");
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces only") << u"   "_s;
    QTest::newRow("no @") << u"nobody.example.cn"_s;
    // The whole value is refused, not cut at the break; written into a mail header, the second
    // line would become a header of its own.
    QTest::newRow("line break") << u"a@b.cn\r\nBcc: c@d.cn"_s;
}

void TestSuppressionList::anInvalidAddressFailsTheWholeAdd()
{
    QFETCH(QString, bad);
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    // The good address comes first, so the count of 0 below shows that an entry before the bad one
    // is not kept either.
    const Result<qint64> added =
        list.add({{u"good@b.cn"_s, SuppressionReason::Imported, {}, {}, {}},
                  {bad, SuppressionReason::Imported, {}, {}, {}}});
    QVERIFY(!added);
    QVERIFY(!added.error().text.isEmpty());
    QCOMPARE(list.count().value_or(-1), 0);
}

void TestSuppressionList::removalNeedsAReasonAndIsKept()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    QVERIFY(list.add({u"a@b.cn"_s, SuppressionReason::Refused, {}, u"回复 任务 1"_s, 1}));
    // A reason of spaces alone counts as none. This is an error, unlike removing an address that
    // is not on the list, which succeeds with false.
    const Result<bool> noWhy = list.remove(u"a@b.cn"_s, u"  "_s);
    QVERIFY(!noWhy);
    QCOMPARE(noWhy.error().text, suppressiontext::kNoWhy);
    QCOMPARE(list.contains(u"a@b.cn"_s).value_or(false), true);
    QCOMPARE(list.remove(u"A@b.CN "_s, u"客户来电要求恢复"_s).value_or(false), true);
    QCOMPARE(list.contains(u"a@b.cn"_s).value_or(true), false);
    QCOMPARE(list.remove(u"a@b.cn"_s, u"again"_s).value_or(true), false);
    const QList<SuppressionRemoval> history =
        list.removals(u"a@b.cn"_s).value_or(QList<SuppressionRemoval>());
    // One record only: neither the removal refused for want of a reason nor the one that found
    // nothing left a trace in the history.
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].address, u"a@b.cn"_s);
    QCOMPARE(history[0].reason, SuppressionReason::Refused);
    QCOMPARE(history[0].why, u"客户来电要求恢复"_s);
    QVERIFY(history[0].removed.isValid());
}

void TestSuppressionList::theThirdSoftBounceSuppresses()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    // Odd rounds use one spelling and even rounds the other, and both add to one count. suppressed
    // is true only for the bounce that puts the address on the list: false for 1 and 2, true for
    // 3, false again for 4, although the address is still listed.
    for (int i = 1; i <= 4; ++i) {
        const Result<SoftBounceCount> counted =
            list.addSoftBounce(i % 2 ? u"Soft@b.cn"_s : u"soft@B.cn"_s,
                               QStringLiteral("4.2.2 mailbox full #%1").arg(i), 7);
        QVERIFY(counted);
        QCOMPARE(counted->count, i);
        QCOMPARE(counted->suppressed, i == 3);
        QCOMPARE(list.contains(u"soft@b.cn"_s).value_or(false), i >= 3);
    }
    const std::optional<SuppressionEntry> entry =
        list.lookup(u"soft@b.cn"_s).value_or(std::nullopt);
    QVERIFY(entry);
    QCOMPARE(entry->reason, SuppressionReason::SoftBounces);
    // The evidence is that of the third bounce; the fourth did not overwrite it.
    QCOMPARE(entry->evidence, u"4.2.2 mailbox full #3"_s);
    // Taken off the list, the address counts from nothing again.
    QVERIFY(list.remove(u"soft@b.cn"_s, u"mailbox emptied"_s).value_or(false));
    QCOMPARE(list.softBounces(u"soft@b.cn"_s).value_or(-1), 0);
    QCOMPARE(list.addSoftBounce(u"soft@b.cn"_s, u"again"_s)->suppressed, false);
}

void TestSuppressionList::listIsPagedInAddressOrder()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    QList<SuppressionEntry> entries;
    // Added from 24 down to 0, so insertion order cannot pass for address order. Padding to two
    // digits makes text order equal number order; without it u10 would sort before u2.
    for (int i = 24; i >= 0; --i)
        entries.append({QStringLiteral("u%1@example.cn").arg(i, 2, 10, QChar(u'0')),
                        SuppressionReason::Imported,
                        {},
                        {},
                        {}});
    QCOMPARE(list.add(entries).value_or(-1), 25);
    QStringList seen;
    // Offsets 0, 10 and 20 give pages of 10, 10 and 5 entries.
    for (qint64 offset = 0; offset < 30; offset += 10) {
        for (const SuppressionEntry& entry :
             list.list(offset, 10).value_or(QList<SuppressionEntry>()))
            seen.append(entry.address);
    }
    QCOMPARE(seen.size(), 25);
    QCOMPARE(seen.first(), u"u00@example.cn"_s);
    QCOMPARE(seen.last(), u"u24@example.cn"_s);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
}

void TestSuppressionList::suppressedAmongNamesTheRecipientsOnTheList()
{
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    QList<SuppressionEntry> entries;
    // More than one chunk of the in-memory set.
    for (int i = 0; i < 60'000; i += 2)
        entries.append({QStringLiteral("user%1.with.a.long.name@example.cn").arg(i),
                        SuppressionReason::Imported,
                        {},
                        {},
                        {}});
    QVERIFY(list.add(entries));
    QStringList recipients;
    std::vector<qsizetype> expected;
    // The list holds the multiples of 2 and the recipients are the multiples of 3, so those on
    // both are the multiples of 6. Of 20,000 recipients 10,000 are expected, at positions 0, 2, 4
    // and so on.
    for (int i = 0; i < 60'000; i += 3) {
        if (i % 2 == 0)
            expected.push_back(recipients.size());
        // The leading space and the capitals differ from the stored form, so a plain text
        // comparison would find nothing.
        recipients.append(QStringLiteral(" USER%1.with.a.long.name@EXAMPLE.cn").arg(i));
    }
    const Result<std::vector<qsizetype>> found = list.suppressedAmong(recipients);
    QVERIFY(found);
    QCOMPARE(*found, expected);
}

void TestSuppressionList::aNewerListIsNeitherReadNorWritten()
{
    {
        std::unique_ptr<Database> database = open();
        QVERIFY(database);
        QVERIFY(
            SuppressionList(*database).add({u"a@b.cn"_s, SuppressionReason::Manual, {}, {}, {}}));
    }
    // The scope above has closed the first Database, so the version is changed from outside and
    // read afresh by the next open().
    QCOMPARE(test::execSql(m_path, QStringLiteral("UPDATE SuppressionSchema SET version = 9")),
             QString());
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    const Result<qint64> count = list.count();
    QVERIFY(!count);
    QCOMPARE(count.error().text, suppressiontext::newerSchema(9));
    QVERIFY(!list.add({u"c@d.cn"_s, SuppressionReason::Manual, {}, {}, {}}));
    // This has to be an error and not false, which would read as an address that is not on the
    // list.
    QVERIFY(!list.contains(u"a@b.cn"_s));
}

QTEST_GUILESS_MAIN(TestSuppressionList)
#include "test_suppression_list.moc"
