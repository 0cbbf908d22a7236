/*
 * Calls the suppress command in-process and checks its exit code, its two output streams and the
 * entries it leaves in the database. Each test function and data row starts with a new directory
 * and database from init(), so no entry carries over. run() goes through the command, while
 * entries() reads the list directly, which checks the stored state apart from what the command
 * prints. Both work on the database m_db names at that moment, and the export test uses this to
 * change databases halfway.
 */
#include "addressbook/suppression_list.h"
#include "cli/suppress_command.h"
#include "tests/addressbook/address_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using namespace Qt::StringLiterals;

namespace {

struct Outcome {
    // Stays -1 until the command has returned, a value that none of the tests expects.
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// tarvolin-cli suppress: its commands, exit codes and errors on a real
// database file, and the export read back by the import.
class TestSuppressCommand : public QObject {
    Q_OBJECT

private slots:
    void init();
    void addListAndRemove();
    void badArgumentsFail_data();
    void badArgumentsFail();
    void exportThenImportKeepsReasonsAndDates_data();
    void exportThenImportKeepsReasonsAndDates();
    void importOfAnotherTableSkipsWhatIsNoAddress();

private:
    // Appends --db after the words of the test, so even the "no action" case passes a database and
    // fails for the missing action.
    Outcome run(QStringList arguments)
    {
        arguments << u"--db"_s << m_db;
        Outcome outcome;
        QTextStream out(&outcome.out);
        QTextStream err(&outcome.err);
        outcome.code = runSuppress(arguments, m_services, out, err);
        return outcome;
    }
    // Gives an empty list as well when the database cannot be opened or read.
    QList<SuppressionEntry> entries()
    {
        Result<std::unique_ptr<Database>> database =
            openAddressDatabase({m_db, test::testConnect()});
        if (!database)
            return {};
        return SuppressionList(**database).list(0, 1000).value_or(QList<SuppressionEntry>());
    }
    QString file(const QString& name) const { return m_dir->filePath(name); }

    // Held by pointer so that init() can replace it; the old directory and its files go with the
    // old object.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
    AddrServices m_services;
};

void TestSuppressCommand::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_db = test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_db.isEmpty());
    m_services = {test::testConnect(), QString(), QString()};
}

void TestSuppressCommand::addListAndRemove()
{
    Outcome outcome = run({u"add"_s, u"Zhang@Example.cn"_s, u"--reason"_s, u"退订"_s,
                           u"--evidence"_s, u"回复 任务 4"_s});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, u"已加入屏蔽名单: Zhang@Example.cn (退订)\n"_s);
    // Addresses match without regard to letter case. Adding one again succeeds but changes
    // nothing: the message names the first reason, 退订, and not bounce.
    outcome = run({u"add"_s, u"zhang@example.cn"_s, u"--reason"_s, u"bounce"_s});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, u"zhang@example.cn 已在屏蔽名单中 (退订)\n"_s);
    outcome = run({u"list"_s});
    QCOMPARE(outcome.code, 0);
    const QStringList lines = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    // The heading and one entry; the empty part after the last line break is dropped.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], u"邮件地址\t原因\t日期\t证据"_s);
    // The date is the time of the run, so only the text before and after it is compared.
    QVERIFY2(lines[1].startsWith(u"Zhang@Example.cn\t退订\t"_s), qPrintable(lines[1]));
    QVERIFY(lines[1].endsWith(u"\t回复 任务 4"_s));

    // Without a reason the removal is refused with code 2 and the entry stays, which the next
    // removal relies on.
    outcome = run({u"remove"_s, u"zhang@example.cn"_s});
    QCOMPARE(outcome.code, 2);
    QVERIFY(outcome.err.startsWith(suppressiontext::kNoWhy));
    outcome = run({u"remove"_s, u"ZHANG@example.cn"_s, u"--reason"_s, u"客户要求"_s});
    QCOMPARE(outcome.code, 0);
    QVERIFY(entries().isEmpty());
    outcome = run({u"remove"_s, u"zhang@example.cn"_s, u"--reason"_s, u"again"_s});
    // Code 1 means that the address was not there, apart from code 2 for a wrong call.
    QCOMPARE(outcome.code, 1);
    QCOMPARE(outcome.err, u"zhang@example.cn 不在屏蔽名单中\n"_s);
}

void TestSuppressCommand::badArgumentsFail_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    QTest::newRow("no action") << QStringList() << u"缺少 list"_s;
    QTest::newRow("unknown action") << QStringList{u"purge"_s} << u"未知的 suppress 命令: purge"_s;
    QTest::newRow("add without address") << QStringList{u"add"_s} << u"缺少地址"_s;
    QTest::newRow("unknown reason")
        << QStringList{u"add"_s, u"a@b.cn"_s, u"--reason"_s, u"spam"_s} << u"不认识的原因: spam"_s;
    QTest::newRow("not an address")
        << QStringList{u"add"_s, u"a.b.cn"_s} << u"不是有效的邮件地址: a.b.cn"_s;
    QTest::newRow("extra word") << QStringList{u"list"_s, u"x"_s} << u"多余的参数: x"_s;
    QTest::newRow("format on add")
        << QStringList{u"add"_s, u"a@b.cn"_s, u"--format"_s, u"xlsx"_s} << u"--format 只用于"_s;
}

void TestSuppressCommand::badArgumentsFail()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.contains(said), qPrintable(outcome.err));
    // The SELECT below has to fail: execSql returns the error text, and a text that is not empty
    // means that the table was not created.
    QVERIFY(entries().isEmpty());
    // Nothing was made in the file by a command that failed.
    QVERIFY(!test::execSql(m_db, u"SELECT * FROM Suppression"_s).isEmpty());
}

void TestSuppressCommand::exportThenImportKeepsReasonsAndDates_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("csv") << u"list.csv"_s;
    QTest::newRow("xlsx") << u"list.xlsx"_s;
}

void TestSuppressCommand::exportThenImportKeepsReasonsAndDates()
{
    QFETCH(QString, name);
    // The comma and the quotation marks in the evidence must survive the CSV quoting.
    QVERIFY(run({u"add"_s, u"a@b.cn"_s, u"--reason"_s, u"refused"_s, u"--evidence"_s,
                 u"“退订”, 任务 2"_s})
                .code == 0);
    QVERIFY(run({u"add"_s, u"c@例子.中国"_s, u"--reason"_s, u"退信"_s}).code == 0);
    // Taken before m_db changes, since entries() would then read the other database.
    const QList<SuppressionEntry> before = entries();
    QCOMPARE(before.size(), 2);
    Outcome outcome = run({u"export"_s, file(name)});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, u"已导出 2 个屏蔽的地址到 %1\n"_s.arg(file(name)));

    // A second, empty database in the same directory, so the exported file is still found under
    // its name.
    m_db = test::makeAddressDatabase(QDir(m_dir->path()), u"Other.Mdb"_s);
    outcome = run({u"import"_s, file(name)});
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.out.contains(u"新加入屏蔽名单 2 个"_s), qPrintable(outcome.out));
    QList<SuppressionEntry> after = entries();
    // Dates are kept to the second.
    QCOMPARE(after.size(), 2);
    // Compares by position, so the import must also keep the order of the entries.
    for (qsizetype i = 0; i < 2; ++i) {
        QCOMPARE(after[i].address, before[i].address);
        QCOMPARE(after[i].reason, before[i].reason);
        QCOMPARE(after[i].added.toSecsSinceEpoch(), before[i].added.toSecsSinceEpoch());
        QCOMPARE(after[i].evidence, before[i].evidence);
    }
}

void TestSuppressCommand::importOfAnotherTableSkipsWhatIsNoAddress()
{
    QFile csv(file(u"in.csv"_s));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    // Three rows hold an address: wang, WANG and li. WANG counts as already listed, leaving two
    // new ones. The row with not-an-address is the one skipped, and the row with empty cells is in
    // none of the counts.
    csv.write(
        "E-mail,Name\r\nwang@example.cn,Wang\r\nnot-an-address,X\r\n,\r\nWANG@example.cn,W\r\n"
        "li@example.cn,Li\r\n");
    // Writes the buffered text out before the command opens the file.
    csv.close();
    const Outcome outcome = run({u"import"_s, csv.fileName()});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.out.startsWith(
                 u"读取 3 个地址, 新加入屏蔽名单 2 个, 已在名单中 1 个, 跳过 1 行\n"_s),
             qPrintable(outcome.out));
    QVERIFY(outcome.out.contains(u"第 3 行: 不是有效的邮件地址: not-an-address"_s));
    const QList<SuppressionEntry> stored = entries();
    QCOMPARE(stored.size(), 2);
    // The table has no column for a reason, so the entries get the one for imports, with the file
    // name without its directory as evidence.
    QCOMPARE(stored[0].reason, SuppressionReason::Imported);
    QCOMPARE(stored[0].evidence, u"导入自 in.csv"_s);
}

QTEST_GUILESS_MAIN(TestSuppressCommand)
#include "test_suppress_command.moc"
