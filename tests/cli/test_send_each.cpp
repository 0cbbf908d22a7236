#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "app/ansi_codec.h"
#include "cli/cli.h"
#include "cli/run_command.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"
#include "settings/connection_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/each_reference.h"
#include "tests/mail/real_smtp_servers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

class TextDocuments final : public MailDocumentSource {
public:
    MailText text;
    bool read(const QString&, MailText* mail, QString*) override
    {
        *mail = text;
        return true;
    }
};

// tarvolin-cli send on a real address database of three rows, the first
// two with a contact (联系人) as a further field.
struct EachCli {
    QTemporaryDir dir;
    QString database;
    DatabaseAddressSource addresses{testConnect()};
    TextDocuments documents;
    SendServices services;
    QString out;
    QString err;

    EachCli()
    {
        database = makeAddressDatabase(QDir(dir.path()), u"list.Mdb"_s);
        if (database.isEmpty())
            return;
        insertRows(database, {{u"wang@example.test"_s, u"甲贸易公司"_s, u"五金"_s},
                              {u"li@example.test"_s, u"乙电子公司"_s, u"电子"_s},
                              {u"zhao@example.test"_s, QString(), u"灯具"_s}});
        const DatabaseLocation location{database, testConnect()};
        const Result<QList<Recipient>> rows = readRecipients(location, {});
        if (!rows || rows->size() != 3)
            return;
        // The list is in the order of the addresses: li, wang, zhao.
        if (rows->at(1).address != u"wang@example.test"_s ||
            !setFieldValue(location, rows->at(1).id, u"联系人"_s, u"王经理"_s) ||
            !setFieldValue(location, rows->at(2).id, u"联系人"_s, u"赵总"_s)) {
            database.clear();
            return;
        }
        services.addresses = &addresses;
        services.documents = &documents;
        services.iniFile = dir.filePath(u"email.ini"_s);
        services.connect = testConnect();
        services.keepRuns = true;
        services.localName = u"client.test"_s;
    }

    int run(QStringList arguments)
    {
        out.clear();
        err.clear();
        arguments << u"--db"_s << database << u"--mail"_s << u"m.tvl"_s << u"--from"_s
                  << u"sales@tarvolin.test"_s << u"--company"_s << u"特沃林"_s;

        QTextStream o(&out);
        QTextStream e(&err);
        return runSend(arguments, services, o, e, false);
    }

    QStringList files(const QString& folder) const
    {
        return QDir(folder).entryList({u"*.eml"_s}, QDir::Files, QDir::Name);
    }
};

} // namespace

Q_DECLARE_METATYPE(tarvolin::cli::MailText)

class TestSendEach : public QObject {
    Q_OBJECT
private slots:
    void dryRunWritesEachRowsMessage();
    void unknownFieldIsRefusedWithWhereItStands();
    void rowsWithEmptyFields_data();
    void rowsWithEmptyFields();
    void eachSendsEveryoneTheirOwnMessage_data();
    void eachSendsEveryoneTheirOwnMessage();
    void aResumedRunWithFieldsGoesToEachWithTheirValues();
};

void TestSendEach::dryRunWritesEachRowsMessage()
{
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = {u"{联系人|您}好，{公司名称|贵公司}"_s,
                          u"{联系人|尊敬的客户}：\n{公司名称|贵公司}的{经营范围}新品目录。\n"_s};
    // No server is named: a dry run needs none.
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run({u"--dry-run"_s, folder}), kExitOk);
    QVERIFY2(cli.out.contains(u"已写出 3 封邮件"_s), qPrintable(cli.out + cli.err));
    QVERIFY(!cli.out.contains(u"发送任务"_s)); // no run was made
    QCOMPARE(cli.files(folder),
             (QStringList{u"1-li@example.test.eml"_s, u"2-wang@example.test.eml"_s,
                          u"3-zhao@example.test.eml"_s}));
    struct Expected {
        QString to, subject, body;
    };
    const Expected expected[] = {
        {u"乙电子公司 <li@example.test>"_s, u"您好，乙电子公司"_s,
         u"尊敬的客户：\n乙电子公司的电子新品目录。\n"_s},
        {u"甲贸易公司 <wang@example.test>"_s, u"王经理好，甲贸易公司"_s,
         u"王经理：\n甲贸易公司的五金新品目录。\n"_s},
        {u" <zhao@example.test>"_s, u"赵总好，贵公司"_s, u"赵总：\n贵公司的灯具新品目录。\n"_s},
    };
    const QStringList names = cli.files(folder);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject message = readEachMessage(QDir(folder).filePath(names[i]));
        QVERIFY(message.value(u"defects"_s).toArray().isEmpty());
        QCOMPARE(toOf(message), QStringList{expected[i].to});
        QCOMPARE(message.value(u"subject"_s).toString(), expected[i].subject);
        QCOMPARE(message.value(u"body"_s).toString(), expected[i].body);
    }
}

void TestSendEach::unknownFieldIsRefusedWithWhereItStands()
{
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = {u"报价"_s, u"您好\n请致电 {电话}。\n"_s};
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run({u"--dry-run"_s, folder}), kExitFailure);
    QVERIFY2(cli.err.contains(u"正文：第 2 行第 5 列：未知字段 {电话}"_s), qPrintable(cli.err));
    QVERIFY(cli.files(folder).isEmpty());
}

void TestSendEach::rowsWithEmptyFields_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("said");
    QTest::newRow("refused") << QStringList{} << kExitFailure << QStringList{}
                             << u"第 1 行 li@example.test: 字段 {联系人} 为空"_s;
    QTest::newRow("skipped") << QStringList{u"--skip-empty"_s} << kExitOk
                             << QStringList{u"1-wang@example.test.eml"_s,
                                            u"2-zhao@example.test.eml"_s}
                             << u"跳过第 1 行 li@example.test: 字段 {联系人} 为空"_s;
    QTest::newRow("allowed") << QStringList{u"--allow-empty"_s} << kExitOk
                             << QStringList{u"1-li@example.test.eml"_s,
                                            u"2-wang@example.test.eml"_s,
                                            u"3-zhao@example.test.eml"_s}
                             << u"已写出 3 封邮件"_s;
}

void TestSendEach::rowsWithEmptyFields()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, files);
    QFETCH(QString, said);
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = {u"{联系人}您好"_s, u"正文\n"_s};
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run(options + QStringList{u"--dry-run"_s, folder}), exitCode);
    QVERIFY2((cli.out + cli.err).contains(said), qPrintable(cli.out + cli.err));
    QCOMPARE(cli.files(folder), files);
}

void TestSendEach::eachSendsEveryoneTheirOwnMessage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<MailText>("text");
    QTest::addColumn<bool>("each");
    QTest::newRow("--each, no field")
        << QStringList{u"--each"_s} << MailText{u"目录"_s, u"新品\n"_s} << true;
    QTest::newRow("fields") << QStringList{} << MailText{u"{公司名称|贵公司}"_s, u"新品\n"_s}
                            << true;
    QTest::newRow("fields, three connections")
        << QStringList{u"--connections"_s, u"3"_s} << MailText{u"{公司名称|贵公司}"_s, u"新品\n"_s}
        << true;
    QTest::newRow("neither: one message to all")
        << QStringList{} << MailText{u"目录"_s, u"新品\n"_s} << false;
}

void TestSendEach::eachSendsEveryoneTheirOwnMessage()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    QFETCH(MailText, text);
    QFETCH(bool, each);
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = text;
    QCOMPARE(cli.run(options + QStringList{u"--server"_s, u"127.0.0.1"_s, u"--port"_s,
                                           QString::number(sink.port())}),
             kExitOk);
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == (each ? 3 : 1); }, 10000));
    QTest::qWait(200);
    QCOMPARE(sink.dumps().size(), each ? 3 : 1);
    const QStringList companies{u"乙电子公司"_s, u"甲贸易公司"_s, QString()};
    const QStringList addresses{u"li@example.test"_s, u"wang@example.test"_s,
                                u"zhao@example.test"_s};
    for (const QString& dump : sink.dumps()) {
        const QJsonObject message = readEachMessage(dump);
        QStringList rcpts;
        for (const QJsonValue& v : message.value(u"rcpt_tos"_s).toArray())
            rcpts << v.toString();
        if (!each) {
            QCOMPARE(rcpts, addresses);
            QVERIFY(toOf(message).isEmpty()); // the company as a group without members
            continue;
        }
        QCOMPARE(rcpts.size(), 1);
        const qsizetype i = addresses.indexOf(rcpts[0]);
        QVERIFY(i >= 0);
        QCOMPARE(toOf(message), QStringList{companies[i] + u" <"_s + addresses[i] + u'>'});
        if (text.subject.contains(u'{'))
            QCOMPARE(message.value(u"subject"_s).toString(),
                     companies[i].isEmpty() ? u"贵公司"_s : companies[i]);
    }
}

// A run whose mail has fields, taken on: each recipient still gets their
// own message, never the fields as they are written.
void TestSendEach::aResumedRunWithFieldsGoesToEachWithTheirValues()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.services.storedDatabase = cli.database;
    qint64 run = 0;
    {
        Result<std::unique_ptr<Database>> opened =
            openAddressDatabase({cli.database, testConnect()});
        QVERIFY(opened);
        SendRunSnapshot made;
        made.subject = u"{公司名称|贵公司}：目录"_s;
        made.body = u"{公司名称|您}好\n"_s;
        made.server = u"127.0.0.1"_s;
        made.port = sink.port();
        made.security = securityKey(ConnectionSecurity::None);
        made.sender = u"sales@tarvolin.test"_s;
        made.company = u"特沃林"_s;
        const Result<qint64> created = SendRunStore(**opened).createRun(
            made, {Recipient{0, u"li@example.test"_s, u"乙电子公司"_s, {}},
                   Recipient{0, u"zhao@example.test"_s, {}, {}}});
        QVERIFY(created);
        run = *created;
    }
    QString out;
    QString err;
    {
        QTextStream o(&out);
        QTextStream e(&err);
        QCOMPARE(runTakeOn({u"resume"_s, QString::number(run)}, cli.services, o, e, false),
                 kExitOk);
    }
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == 2; }, 10000));
    QStringList seen;
    for (const QString& dump : sink.dumps()) {
        const QJsonObject message = readEachMessage(dump);
        const QString to = toOf(message).value(0);
        seen << to + u' ' + message.value(u"subject"_s).toString();
    }
    seen.sort();
    QCOMPARE(seen, (QStringList{u" <zhao@example.test> 贵公司：目录"_s,
                                u"乙电子公司 <li@example.test> 乙电子公司：目录"_s}));
}

QTEST_GUILESS_MAIN(TestSendEach)
#include "test_send_each.moc"
