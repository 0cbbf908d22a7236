/*
 * Checks the commercial settings and the sending of commercial mail by calling runCommercial and
 * runSend in process, with strings taking their output. Each test builds its own CommercialCli,
 * whose temporary folder holds the address database, the settings store and any dry-run messages.
 * A typical test saves a footer and refusal address, runs a send, then compares the exit code, the
 * captured text and the messages as readCommercialMessage parses them. The last test delivers over
 * SMTP to a local smtp-sink, while the other sends only write .eml files.
 */
#include "app/settings_store.h"
#include "cli/cli.h"
#include "cli/commercial_command.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"
#include "settings/commercial_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/commercial_reference.h"
#include "tests/mail/real_smtp_servers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// Serves both as --from and as the sender given to runCommercial. With no refusal address saved,
// the refusal check falls back to this address.
const QString kSender = u"sales@tarvolin.test"_s;
const QString kFooter = u"特沃林 电话 010-12345678\n退订请发邮件到 stop@tarvolin.test\n"_s;

// Ignores the path it is asked for, so the m.tvl that send() names need not exist.
class TextDocuments final : public MailDocumentSource {
public:
    // The subject has no advertising label, so a commercial send needs --add-ad-label unless a
    // test replaces this text first.
    MailText text{u"新品目录"_s, u"您好\n"_s};
    bool read(const QString&, MailText* mail, QString*) override
    {
        *mail = text;
        return true;
    }
};

// tarvolin-cli send and commercial over a real address database of two
// rows and a per-user store of their own.
struct CommercialCli {
    // Must stay the first member: the store's initializer takes a path from it, and reverse
    // destruction removes the folder only after the store is gone.
    QTemporaryDir dir;
    QString database;
    std::unique_ptr<UserSettings> store = UserSettings::inFile(dir.filePath(u"user.conf"_s));
    DatabaseAddressSource addresses{testConnect()};
    TextDocuments documents;
    // Holds bare pointers to addresses, documents and the store, so those members must outlive it.
    SendServices services;
    // Output of the latest command only, since send() and commercial() clear both strings before
    // they run.
    QString out;
    QString err;

    CommercialCli()
    {
        // A constructor cannot end the calling test, so a failure shows as an empty path and
        // leaves services unset. Each test therefore checks database before its first command.
        database = makeAddressDatabase(QDir(dir.path()), u"list.Mdb"_s);
        if (database.isEmpty())
            return;
        // The second row has no company name, which makes a footer field with a fallback take the
        // fallback for that recipient.
        insertRows(database, {{u"li@example.test"_s, u"乙电子公司"_s, u"电子"_s},
                              {u"wang@example.test"_s, QString(), u"五金"_s}});
        services.addresses = &addresses;
        services.documents = &documents;
        services.iniFile = dir.filePath(u"email.ini"_s);
        services.connect = testConnect();
        services.keepRuns = true;
        services.localName = u"client.test"_s;
        services.settings = store.get();
    }

    // Appends the options that every send shares to those of the test and returns the exit code.
    // The list is taken by value because it is extended here.
    int send(QStringList arguments)
    {
        out.clear();
        err.clear();
        arguments << u"--db"_s << database << u"--mail"_s << u"m.tvl"_s << u"--from"_s << kSender
                  << u"--company"_s << u"特沃林"_s;
        QTextStream o(&out);
        QTextStream e(&err);
        return runSend(arguments, services, o, e, false);
    }

    // Needs only the store and the sender, not the database or services, and returns the exit
    // code.
    int commercial(const QStringList& arguments)
    {
        out.clear();
        err.clear();
        QTextStream o(&out);
        QTextStream e(&err);
        return runCommercial(arguments, *store, kSender, o, e);
    }

    // Returns the full path, or an empty string if the file could not be opened or written. The
    // QFile closes on return, so the bytes are on disk before a command reads them.
    QString file(const QString& name, const QByteArray& bytes) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // Full paths in name order, which lets a test match files to recipients by index. A folder
    // that was never created gives an empty list.
    QStringList written(const QString& folder) const
    {
        QStringList paths;
        for (const QString& name : QDir(folder).entryList({u"*.eml"_s}, QDir::Files, QDir::Name))
            paths << QDir(folder).filePath(name);
        return paths;
    }
};

} // namespace

class TestCommercialCommand : public QObject {
    Q_OBJECT
private slots:
    void settingsAreSetAndShown();
    void settingsThatCannotBeSet_data();
    void settingsThatCannotBeSet();
    void aSendMissingWhatTheLawWantsIsRefused_data();
    void aSendMissingWhatTheLawWantsIsRefused();
    void eachRecipientsMessageHasTheirFooter();
    void aCommercialSendReachesARealServer();
};

// Takes one store through four steps: show it empty, set both values, show them, then change the
// refusal address alone.
void TestCommercialCommand::settingsAreSetAndShown()
{
    CommercialCli cli;
    QVERIFY(!cli.database.isEmpty());
    QCOMPARE(cli.commercial({}), kExitOk);
    QVERIFY2(cli.out.contains(u"页脚: (未设置)"_s) && cli.out.contains(u"(发件人地址)"_s),
             qPrintable(cli.out));
    // A file with a byte order mark and CR LF, as Windows editors write.
    const QString footer =
        cli.file(u"footer.txt"_s, "\xEF\xBB\xBF" + kFooter.toUtf8().replace("\n", "\r\n"));
    QCOMPARE(cli.commercial({u"--footer-file"_s, footer, u"--refusal"_s, u"stop@tarvolin.test"_s}),
             kExitOk);
    QVERIFY2(cli.out.contains(u"已保存"_s) && !cli.out.contains(u"注意"_s), qPrintable(cli.out));
    // kFooter has neither a byte order mark nor CR, so equality shows that both were removed when
    // the file was read.
    QCOMPARE(readCommercialSettings(*cli.store),
             (CommercialSettings{kFooter, u"stop@tarvolin.test"_s}));
    QCOMPARE(cli.commercial({}), kExitOk);
    QVERIFY2(cli.out.contains(u"退订地址: stop@tarvolin.test"_s) && cli.out.contains(kFooter),
             qPrintable(cli.out));
    // The refusal address alone changed; a footer that lacks it is stored
    // and what a send would refuse is said.
    QCOMPARE(cli.commercial({u"--refusal"_s, u"other@tarvolin.test"_s}), kExitOk);
    QVERIFY2(cli.out.contains(u"注意: 页脚中没有退订办法"_s), qPrintable(cli.out));
    QCOMPARE(readCommercialSettings(*cli.store).footer, kFooter);
}

void TestCommercialCommand::settingsThatCannotBeSet_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("footer"); // the content of footer.txt
    QTest::addColumn<QString>("said");
    QTest::newRow("no such file") << QStringList{u"--footer-file"_s, u"missing.txt"_s}
                                  << QByteArray() << u"无法读取页脚文件"_s;
    // In UTF-8 the byte B9 can only continue a character, so the text is already invalid at its
    // first byte.
    QTest::newRow("not UTF-8") << QStringList{u"--footer-file"_s, u"footer.txt"_s}
                               << "\xB9\xE3\xB8\xE6 GBK"_ba << u"不是 UTF-8 文本"_s;
    QTest::newRow("a refusal address that is none") << QStringList{u"--refusal"_s, u"stop at x"_s}
                                                    << QByteArray() << u"退订地址“stop at x”无效"_s;
    QTest::newRow("a word too many") << QStringList{u"show"_s} << QByteArray() << u"多余的参数"_s;
}

// Saves a known footer first, so the last comparison shows that a failed command left the stored
// settings as they were.
void TestCommercialCommand::settingsThatCannotBeSet()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, footer);
    QFETCH(QString, said);
    CommercialCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(saveCommercialSettings(*cli.store, {kFooter, {}}));
    const QString path = cli.file(u"footer.txt"_s, footer);
    // The rows are made before the temporary folder exists and hold bare file names. Only
    // arguments ending in .txt become full paths; options pass unchanged.
    for (QString& argument : arguments) {
        if (argument.endsWith(u".txt"_s))
            argument = QDir(cli.dir.path()).filePath(argument);
    }
    QVERIFY(!path.isEmpty());
    QCOMPARE(cli.commercial(arguments), kExitFailure);
    QVERIFY2(cli.err.contains(said), qPrintable(cli.err));
    QCOMPARE(readCommercialSettings(*cli.store), (CommercialSettings{kFooter, {}}));
}

void TestCommercialCommand::aSendMissingWhatTheLawWantsIsRefused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QStringList>("said");
    QTest::newRow("no label") << QStringList{} << kFooter << u"stop@tarvolin.test"_s
                              << QStringList{u"邮件主题没有以“广告”或“AD”开头"_s,
                                             u"--add-ad-label"_s};
    QTest::newRow("no footer, the label added")
        << QStringList{u"--add-ad-label"_s} << QString() << QString()
        << QStringList{u"没有设置广告邮件的页脚"_s, u"tarvolin-cli commercial"_s};
    QTest::newRow("the footer names another refusal address")
        << QStringList{u"--add-ad-label"_s} << kFooter << QString()
        << QStringList{u"页脚中没有退订办法: 要写明发邮件到退订地址 sales@tarvolin.test"_s};
    QTest::newRow("a field the database does not have")
        << QStringList{u"--add-ad-label"_s} << kFooter + u"{电话}"_s << u"stop@tarvolin.test"_s
        << QStringList{u"页脚：第 3 行第 1 列：未知字段 {电话}"_s};
}

// Refused with the reasons and exit code 2 before anything is written or
// sent: the dry run's folder stays empty and no run is made.
void TestCommercialCommand::aSendMissingWhatTheLawWantsIsRefused()
{
    QFETCH(QStringList, options);
    QFETCH(QString, footer);
    QFETCH(QString, refusal);
    QFETCH(QStringList, said);
    CommercialCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(saveCommercialSettings(*cli.store, {footer, refusal}));
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.send(options + QStringList{u"--commercial"_s, u"--dry-run"_s, folder}),
             kExitFailure);
    for (const QString& part : said)
        QVERIFY2(cli.err.contains(part), qPrintable(cli.err));
    QVERIFY(cli.written(folder).isEmpty());
    // Without --commercial the same mail is no commercial one.
    QCOMPARE(cli.send({u"--dry-run"_s, folder}), kExitOk);
    // The saved settings are still the ones just refused, so leaving out --commercial is what lets
    // this send through, and its message lists no way to unsubscribe.
    QCOMPARE(
        readCommercialMessage(cli.written(folder).value(0)).value(u"list_unsubscribe"_s).toArray(),
        QJsonArray());
}

void TestCommercialCommand::eachRecipientsMessageHasTheirFooter()
{
    CommercialCli cli;
    QVERIFY(!cli.database.isEmpty());
    // The field is filled for each recipient, and the text after the bar stands in for a missing
    // value: 乙电子公司 for the first row, 贵公司 for the second.
    QVERIFY(saveCommercialSettings(
        *cli.store, {u"本邮件发给 {公司名称|贵公司}。\n"_s + kFooter, u"stop@tarvolin.test"_s}));
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.send({u"--commercial"_s, u"--add-ad-label"_s, u"--dry-run"_s, folder}), kExitOk);
    QVERIFY2(cli.out.contains(u"主题前已加上“广告”: 广告：新品目录"_s), qPrintable(cli.out));
    QVERIFY2(cli.out.contains(u"30 天内, 请每天查看退订地址 stop@tarvolin.test"_s),
             qPrintable(cli.out));
    const QStringList files = cli.written(folder);
    QCOMPARE(files.size(), 2);
    const QStringList names{u"乙电子公司"_s, u"贵公司"_s};
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject read = readCommercialMessage(files[i]);
        QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
        QCOMPARE(read.value(u"subject"_s).toString(), u"广告：新品目录"_s);
        QCOMPARE(read.value(u"unsubscribe"_s).toObject().value(u"address"_s).toString(),
                 u"stop@tarvolin.test"_s);
        // The body ends in one line break and a second one follows, so a blank line separates it
        // from the footer.
        QCOMPARE(read.value(u"texts"_s).toArray().at(0).toString(),
                 u"您好\n\n本邮件发给 "_s + names[i] + u"。\n"_s + kFooter);
    }
}

void TestCommercialCommand::aCommercialSendReachesARealServer()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    CommercialCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(saveCommercialSettings(*cli.store, {kFooter, u"stop@tarvolin.test"_s}));
    // The subject already carries the label, here in brackets, so the send passes without
    // --add-ad-label and must not add another.
    cli.documents.text = {u"【广告】新品目录"_s, u"您好\n"_s};
    QCOMPARE(cli.send({u"--commercial"_s, u"--server"_s, u"127.0.0.1"_s, u"--port"_s,
                       QString::number(sink.port())}),
             kExitOk);
    QVERIFY2(!cli.out.contains(u"主题前已加上"_s), qPrintable(cli.out));
    // The dump may appear a little after the send returns, so this polls instead of comparing
    // once.
    QTRY_COMPARE(sink.dumps().size(), 1);
    const QJsonObject read = readCommercialMessage(sink.dumps().first());
    // Both rows went out as one message with two envelope recipients, whereas the dry run with a
    // personal footer wrote a file for each.
    QCOMPARE(read.value(u"rcpt_tos"_s).toArray().size(), 2);
    QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
    QCOMPARE(read.value(u"subject"_s).toString(), u"【广告】新品目录"_s);
    const QJsonObject url = read.value(u"unsubscribe"_s).toObject();
    QCOMPARE(url.value(u"address"_s).toString(), u"stop@tarvolin.test"_s);
    QCOMPARE(url.value(u"subject"_s).toString(), u"退订"_s);
    // smtp-sink's dump ends in a line break of its own.
    QCOMPARE(read.value(u"texts"_s).toArray().at(0).toString().trimmed(),
             (u"您好\n\n"_s + kFooter).trimmed());
}

// A guiless main is enough because nothing here opens a window. The moc include has to follow
// since the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCommercialCommand)
#include "test_commercial_command.moc"
