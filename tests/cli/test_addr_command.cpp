#include "cli/addr_command.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using tarvolin::test::importFixture;
using tarvolin::test::insertRows;
using tarvolin::test::makeAddressDatabase;
using tarvolin::test::readBytes;
using tarvolin::test::storedEmails;
using tarvolin::test::storedRows;
using tarvolin::test::testConnect;
using tarvolin::test::writeBytes;

using namespace Qt::StringLiterals;

namespace {

QStringList words(std::initializer_list<QAnyStringView> items)
{
    QStringList list;
    for (const QAnyStringView item : items)
        list.append(item.toString());
    return list;
}

QList<QStringList> table(std::initializer_list<std::initializer_list<QAnyStringView>> rows)
{
    QList<QStringList> list;
    for (const auto& row : rows)
        list.append(words(row));
    return list;
}

struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// tarvolin-cli addr: import with its options and exit codes, export, list,
// and the database it works on.
class TestAddrCommand : public QObject {
    Q_OBJECT

private slots:
    void init();

    void importExitsByTheRowsAdded_data();
    void importExitsByTheRowsAdded();
    void importReadsTheFileAsTheOptionsSay_data();
    void importReadsTheFileAsTheOptionsSay();
    void dryRunReportsWithoutWriting();
    void skippedRowsAreSavedWholeForAnotherImport();
    void skippedRowsNeverReplaceTheFileOrTheDatabase_data();
    void skippedRowsNeverReplaceTheFileOrTheDatabase();
    void badArgumentsFailWithoutTouchingTheDatabase_data();
    void badArgumentsFailWithoutTouchingTheDatabase();
    void listWritesTheRowsTheRangeAndConditionPick_data();
    void listWritesTheRowsTheRangeAndConditionPick();
    void exportThenImportGivesTheSameRows_data();
    void exportThenImportGivesTheSameRows();
    void worksOnTheStoredDatabaseWithoutDb();
    void keptColumnsAreListedExportedAndImportedBack();

private:
    Outcome run(const QStringList& arguments)
    {
        Outcome outcome;
        QTextStream out(&outcome.out);
        QTextStream err(&outcome.err);
        outcome.code = runAddr(arguments, m_services, out, err, false);
        return outcome;
    }
    QString file(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
    AddrServices m_services;
};

void TestAddrCommand::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_db.isEmpty());
    QCOMPARE(insertRows(m_db, {{QStringLiteral("old@example.cn"), QStringLiteral("老客户"),
                                QStringLiteral("旧")}}),
             QString());
    m_services = {testConnect(), QString(), QString()};
}

void TestAddrCommand::importExitsByTheRowsAdded_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QString>("said"); // on standard output, or standard error on failure

    QTest::newRow("every row added")
        << QByteArray("邮件地址,公司名称\r\nzhang@example.cn,张\r\nli@example.cn,李\r\n") << 0
        << QStringList{QStringLiteral("zhang@example.cn"), QStringLiteral("li@example.cn")}
        << QStringLiteral("已导入 2 个地址。");
    QTest::newRow("some skipped")
        << QByteArray("邮件地址,公司名称\r\nzhang@example.cn,张\r\nOLD@example.cn,重\r\n"
                      "bad,坏\r\nZhang@Example.cn,张二\r\n")
        << 1 << QStringList{QStringLiteral("zhang@example.cn")}
        << QStringLiteral("第 3 行“OLD@example.cn”：数据库中已有该邮件地址\n"
                          "第 4 行“bad”：邮件地址不正确（没有“@”）\n"
                          "第 5 行“Zhang@Example.cn”：与第 2 行的邮件地址重复\n");
    QTest::newRow("empty file") << QByteArray() << 2 << QStringList() << QString();
    QTest::newRow("header row only") << QByteArray("邮件地址,公司名称\r\n") << 2 << QStringList()
                                     << QStringLiteral("只有标题行");
    QTest::newRow("unclosed quote") << QByteArray("邮件地址,公司名称\r\nzhang@example.cn,\"张\r\n")
                                    << 2 << QStringList() << QString();
}

void TestAddrCommand::importExitsByTheRowsAdded()
{
    QFETCH(QByteArray, csv);
    QFETCH(int, code);
    QFETCH(QStringList, added);
    QFETCH(QString, said);
    writeBytes(file(QStringLiteral("in.csv")), csv);

    const Outcome outcome = run(
        {QStringLiteral("import"), file(QStringLiteral("in.csv")), QStringLiteral("--db"), m_db});
    QCOMPARE(outcome.code, code);
    if (code == 2) {
        QVERIFY(!outcome.err.isEmpty());
        QCOMPARE(outcome.out, QString());
    }
    QVERIFY2((code == 2 ? outcome.err : outcome.out).contains(said),
             qPrintable(outcome.out + outcome.err));
    QCOMPARE(storedEmails(m_db), QStringList{QStringLiteral("old@example.cn")} + added);
}

void TestAddrCommand::importReadsTheFileAsTheOptionsSay_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<QStringList>>("rows"); // email, company, product of the rows added

    QTest::newRow("GBK found by itself")
        << "gbk_spreadsheet.csv" << QStringList()
        << table({{"chen@example.cn", "深圳陈氏电子厂", "电子元件"},
                  {"zhao@example.cn", "杭州赵家丝绸", "丝绸、茶叶"}});
    QTest::newRow("GBK named") << "gbk_spreadsheet.csv" << words({"--encoding", "gbk"})
                               << table({{"chen@example.cn", "深圳陈氏电子厂", "电子元件"},
                                         {"zhao@example.cn", "杭州赵家丝绸", "丝绸、茶叶"}});
    QTest::newRow("semicolons, columns by position")
        << "semicolon_no_header.csv" << words({"--delimiter", ";"})
        << table({{"wu@example.cn", "武汉吴氏", "钢材"},
                  {"zheng@example.cn", "西安郑氏; 分号公司", "面粉"}});
    QTest::newRow("mapping by number and letter")
        << "semicolon_no_header.csv" << words({"--map", "email=1,company=C,product=-"})
        << table({{"wu@example.cn", "钢材", ""}, {"zheng@example.cn", "面粉", ""}});
    QTest::newRow("mapping by header text")
        << "utf8_bom_header.csv" << words({"--map", "company=经营范围,product=公司名称"})
        << table({{"zhang@example.cn", "进出口, 批发", "北京张氏贸易有限公司"},
                  {"li@example.cn", "零售", "上海\"李记\"商行"}});
    QTest::newRow("workbook") << "shared_strings.xlsx" << QStringList() << QList<QStringList>();
}

void TestAddrCommand::importReadsTheFileAsTheOptionsSay()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, options);
    QFETCH(QList<QStringList>, rows);

    const Outcome outcome = run(QStringList{QStringLiteral("import"), importFixture(fixture),
                                            QStringLiteral("--db"), m_db} +
                                options);
    QVERIFY2(outcome.code == 0 || outcome.code == 1, qPrintable(outcome.err));
    QList<QStringList> stored = storedRows(m_db).mid(1);
    for (QStringList& row : stored)
        row.removeFirst(); // ID
    if (rows.isEmpty()) {
        // A workbook: every row it holds is in the database with its Chinese intact.
        QVERIFY(!stored.isEmpty());
        QVERIFY2(outcome.out.contains(QStringLiteral("工作表：")), qPrintable(outcome.out));
        return;
    }
    QCOMPARE(stored.mid(0, rows.size()), rows);
}

void TestAddrCommand::dryRunReportsWithoutWriting()
{
    const QByteArray before = readBytes(m_db);
    const Outcome outcome =
        run({QStringLiteral("import"), importFixture(QStringLiteral("bad_addresses.csv")),
             QStringLiteral("--db"), m_db, QStringLiteral("--dry-run")});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.out.contains(QStringLiteral("试运行")), qPrintable(outcome.out));
    QVERIFY2(outcome.out.contains(QStringLiteral("数据库中已有该邮件地址")),
             qPrintable(outcome.out));
    QCOMPARE(readBytes(m_db), before);
}

void TestAddrCommand::skippedRowsAreSavedWholeForAnotherImport()
{
    const QString in = file(QStringLiteral("in.csv"));
    writeBytes(in, "编号,邮件地址,公司名称,电话\r\n"
                   "1,li.na@qq.com,李,0755\r\n"
                   "2,ma.xiaoming@163,马,0756\r\n"
                   "3,old@example.cn,老,0757\r\n");
    const QString skipped = file(QStringLiteral("skipped.csv"));
    Outcome outcome = run({QStringLiteral("import"), in, QStringLiteral("--db"), m_db,
                           QStringLiteral("--skipped"), skipped});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.out.contains(QStringLiteral("已导入 1 个地址")), qPrintable(outcome.out));
    QVERIFY2(outcome.out.contains(QStringLiteral("域名中没有“.”")), qPrintable(outcome.out));
    QVERIFY2(outcome.out.contains(skipped), qPrintable(outcome.out));
    QCOMPARE(readBytes(skipped),
             QByteArray("\xEF\xBB\xBF行号,编号,邮件地址,公司名称,电话,原因\r\n"
                        "3,2,ma.xiaoming@163,马,0756,邮件地址不正确（域名中没有“.”）\r\n"
                        "4,3,old@example.cn,老,0757,数据库中已有该邮件地址\r\n"));

    // Mended, the saved file imports as it stands.
    QByteArray mended = readBytes(skipped);
    mended.replace("ma.xiaoming@163,", "ma.xiaoming@163.com,");
    writeBytes(skipped, mended);
    outcome = run({QStringLiteral("import"), skipped, QStringLiteral("--db"), m_db});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.out.contains(QStringLiteral("已导入 1 个地址")), qPrintable(outcome.out));
    QVERIFY(storedEmails(m_db).contains(QStringLiteral("ma.xiaoming@163.com")));
}

void TestAddrCommand::skippedRowsNeverReplaceTheFileOrTheDatabase_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("said");
    QTest::newRow("the file imported") << "in"
                                       << "跳过的行不能另存为要导入的文件";
    QTest::newRow("the file imported, named another way") << "in-other"
                                                          << "跳过的行不能另存为要导入的文件";
    QTest::newRow("the database") << "db"
                                  << "跳过的行不能另存为地址库";
}

// --skipped naming the file being imported or the database would replace it
// with the few skipped rows, unasked: refused before anything is read.
void TestAddrCommand::skippedRowsNeverReplaceTheFileOrTheDatabase()
{
    QFETCH(QString, target);
    QFETCH(QString, said);
    const QString in = file(QStringLiteral("in.csv"));
    const QByteArray source("邮件地址,公司名称\r\nli.na@qq.com,李\r\nma.xiaoming@163,马\r\n");
    writeBytes(in, source);
    const QString skipped = target == u"in"         ? in
                            : target == u"in-other" ? file(QStringLiteral("./x/../in.csv"))
                                                    : m_db;
    QVERIFY(QDir().mkpath(file(QStringLiteral("x"))));
    const QByteArray before = readBytes(m_db);
    for (const QString& mode : {QStringLiteral("--dry-run"), QString()}) {
        QStringList arguments{QStringLiteral("import"),    in,     QStringLiteral("--db"), m_db,
                              QStringLiteral("--skipped"), skipped};
        if (!mode.isEmpty())
            arguments << mode;
        const Outcome outcome = run(arguments);
        QCOMPARE(outcome.code, 2);
        QVERIFY2(outcome.err.contains(said), qPrintable(outcome.err));
        QCOMPARE(readBytes(in), source);
        QCOMPARE(readBytes(m_db), before);
    }
}

void TestAddrCommand::badArgumentsFailWithoutTouchingTheDatabase_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");

    const QString csv = importFixture(QStringLiteral("utf8_bom_header.csv"));
    QTest::newRow("no action") << QStringList() << "缺少";
    QTest::newRow("unknown action") << words({"merge", csv}) << "merge";
    QTest::newRow("no file") << words({"import"}) << "缺少文件名";
    QTest::newRow("missing file") << words({"import", "/nonexistent/in.csv"}) << "in.csv";
    QTest::newRow("unknown encoding") << words({"import", csv, "--encoding", "latin9"}) << "latin9";
    QTest::newRow("unknown delimiter") << words({"import", csv, "--delimiter", "|"}) << "|";
    QTest::newRow("bad mapping") << words({"import", csv, "--map", "email=邮政编码"}) << "邮政编码";
    QTest::newRow("range on import") << words({"import", csv, "--range", "1-2"}) << "--range";
    QTest::newRow("dry run on export") << words({"export", "out.csv", "--dry-run"}) << "--dry-run";
    QTest::newRow("keep columns on export")
        << words({"export", "out.csv", "--keep-columns"}) << "--keep-columns";
    QTest::newRow("fields on import") << words({"import", csv, "--with-fields"}) << "--with-fields";
    QTest::newRow("range on fields") << words({"fields", "--range", "1-2"}) << "--range";
    QTest::newRow("no header to name kept columns")
        << words({"import", importFixture(QStringLiteral("semicolon_no_header.csv")),
                  "--keep-columns"})
        << "文件没有标题行";
    QTest::newRow("bad range") << words({"list", "--range", "5-2"}) << "FIRST-LAST";
    QTest::newRow("missing database")
        << words({"import", csv, "--db", "/nonexistent/MailData.Mdb"}) << "找不到数据库文件";
}

void TestAddrCommand::badArgumentsFailWithoutTouchingTheDatabase()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const QByteArray before = readBytes(m_db);
    if (!arguments.contains(QStringLiteral("--db")))
        arguments << QStringLiteral("--db") << m_db;
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.contains(said), qPrintable(outcome.err));
    QCOMPARE(readBytes(m_db), before);
}

void TestAddrCommand::listWritesTheRowsTheRangeAndConditionPick_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expected");

    const QString header = QStringLiteral("ID\t邮件地址\t公司名称\t经营范围\n");
    QTest::newRow("every row, by address")
        << QStringList()
        << header + QStringLiteral("3\tb@example.cn\t北京电子\t\"制表\t符\"\n"
                                   "2\tc@example.cn\t天津电子\t两行\n"
                                   "1\told@example.cn\t老客户\t旧\n");
    QTest::newRow("range") << words({"--range", "2-2"})
                           << header + QStringLiteral("2\tc@example.cn\t天津电子\t两行\n");
    QTest::newRow("condition") << words({"--company-match", "电子", "--fuzzy"})
                               << header +
                                      QStringLiteral("3\tb@example.cn\t北京电子\t\"制表\t符\"\n"
                                                     "2\tc@example.cn\t天津电子\t两行\n");
}

void TestAddrCommand::listWritesTheRowsTheRangeAndConditionPick()
{
    QFETCH(QStringList, options);
    QFETCH(QString, expected);
    QCOMPARE(insertRows(m_db, {{QStringLiteral("c@example.cn"), QStringLiteral("天津电子"),
                                QStringLiteral("两行")},
                               {QStringLiteral("b@example.cn"), QStringLiteral("北京电子"),
                                QStringLiteral("制表\t符")}}),
             QString());
    const Outcome outcome =
        run(QStringList{QStringLiteral("list"), QStringLiteral("--db"), m_db} + options);
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, expected);
}

void TestAddrCommand::exportThenImportGivesTheSameRows_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");

    QTest::newRow("CSV UTF-8") << "out.csv" << QStringList();
    QTest::newRow("CSV GBK") << "out.csv" << words({"--format", "gbk"});
    QTest::newRow("xlsx") << "out.xlsx" << QStringList();
}

void TestAddrCommand::exportThenImportGivesTheSameRows()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QCOMPARE(insertRows(m_db, {{QStringLiteral("zhang@example.cn"), QStringLiteral("北京张氏"),
                                QStringLiteral("进出口, 批发")},
                               {QStringLiteral("li@example.cn"), QStringLiteral("上海\"李记\""),
                                QStringLiteral("两行\r\n说明")}}),
             QString());
    Outcome outcome = run(
        QStringList{QStringLiteral("export"), file(name), QStringLiteral("--db"), m_db} + options);
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.out.contains(QStringLiteral("已导出 3 个地址")), qPrintable(outcome.out));

    const QString empty = makeAddressDatabase(QDir(m_dir->path()), QStringLiteral("empty.Mdb"));
    outcome = run({QStringLiteral("import"), file(name), QStringLiteral("--db"), empty});
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    // The export is in the order of the list (by address); so is the import.
    QStringList exported;
    for (const QStringList& row : storedRows(empty))
        exported.append(row.mid(1).join(u'|'));
    QCOMPARE(exported, (QStringList{QStringLiteral("li@example.cn|上海\"李记\"|两行\r\n说明"),
                                    QStringLiteral("old@example.cn|老客户|旧"),
                                    QStringLiteral("zhang@example.cn|北京张氏|进出口, 批发")}));
}

void TestAddrCommand::worksOnTheStoredDatabaseWithoutDb()
{
    m_services.storedDatabase = m_db;
    m_services.defaultDatabase = file(QStringLiteral("default.Mdb"));
    Outcome outcome = run({QStringLiteral("list")});
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.out.contains(QStringLiteral("old@example.cn")), qPrintable(outcome.out));

    m_services.storedDatabase.clear();
    outcome = run({QStringLiteral("list")});
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.contains(QStringLiteral("default.Mdb")), qPrintable(outcome.err));
}

void TestAddrCommand::keptColumnsAreListedExportedAndImportedBack()
{
    writeBytes(file(u"in.csv"_s), "邮件地址,公司名称,联系人,城市,,电话\r\n"
                                  "zhang@example.cn,张,张经理,北京,x,010-1\r\n"
                                  "li@example.cn,李,,上海,y,\r\n");
    Outcome outcome = run({u"import"_s, file(u"in.csv"_s), u"--db"_s, m_db, u"--keep-columns"_s});
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.out.endsWith(u"已导入 2 个地址。\n保留为其他字段的列：联系人、城市、电话\n"
                                  "第 5 列“”没有保留：标题为空\n"_s),
             qPrintable(outcome.out));

    outcome = run({u"fields"_s, u"--db"_s, m_db});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, u"邮件地址\n公司名称\n经营范围\n联系人\n城市\n电话\n"_s);

    // Without --with-fields the export is the three columns it always was.
    QCOMPARE(run({u"export"_s, file(u"plain.csv"_s), u"--db"_s, m_db}).code, 0);
    QCOMPARE(readBytes(file(u"plain.csv"_s)),
             QByteArray("\xEF\xBB\xBF邮件地址,公司名称,经营范围\r\nli@example.cn,李,\r\n"
                        "old@example.cn,老客户,旧\r\nzhang@example.cn,张,\r\n"));
    QCOMPARE(run({u"export"_s, file(u"fields.csv"_s), u"--db"_s, m_db, u"--with-fields"_s}).code,
             0);
    QCOMPARE(readBytes(file(u"fields.csv"_s)),
             QByteArray("\xEF\xBB\xBF邮件地址,公司名称,经营范围,联系人,城市,电话\r\n"
                        "li@example.cn,李,,,上海,\r\nold@example.cn,老客户,旧,,,\r\n"
                        "zhang@example.cn,张,,张经理,北京,010-1\r\n"));

    // The workbook with fields, imported into another database, keeps them.
    QCOMPARE(run({u"export"_s, file(u"fields.xlsx"_s), u"--db"_s, m_db, u"--with-fields"_s}).code,
             0);
    const QString other = makeAddressDatabase(QDir(m_dir->path()), u"other.Mdb"_s);
    QCOMPARE(run({u"import"_s, file(u"fields.xlsx"_s), u"--db"_s, other, u"--keep-columns"_s}).code,
             0);
    outcome = run({u"export"_s, file(u"again.csv"_s), u"--db"_s, other, u"--with-fields"_s});
    QCOMPARE(outcome.code, 0);
    QCOMPARE(readBytes(file(u"again.csv"_s)), readBytes(file(u"fields.csv"_s)));
}

QTEST_GUILESS_MAIN(TestAddrCommand)
#include "test_addr_command.moc"
