/*
 * Exercises the command-line send from option parsing to exit code. Most tests build a fixture
 * that calls runSend in this process, with canned recipients and mail text, while a scripted SMTP
 * server records the commands, messages and recipient counts it receives. Checks then compare the
 * exit code, the two captured output streams and the server's record. The TLS test uses a real
 * server in place of the scripted one, and two tests start the installed programs themselves to
 * see what only a separate process shows. Tests whose outside tools are not available are skipped.
 */
#include "app/ansi_codec.h"
#include "app/settings_store.h"
#include "cli/cli.h"
#include "cli/send_command.h"
#include "mail/smtp_message.h"
#include "settings/account_limits.h"
#include "settings/secret_store.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/secret_service.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using tarvolin::test::Aiosmtpd;
using tarvolin::test::ScriptedSmtpServer;
using tarvolin::test::SecretService;
using tarvolin::test::SmtpSink;
using tarvolin::test::TestCertificates;

namespace {

// Stands in for the address database. It hands back the same rows whatever is asked and keeps only
// the latest query, so a test checks a range or filter by what was requested, not by which
// recipients come back.
class RecordingSource final : public AddressSource {
public:
    QList<Recipient> rows;
    SendSelection query;
    Result<QList<Recipient>> load(const SendSelection& q) override
    {
        query = q;
        return rows;
    }
};

// Stands in for the mail document reader and never touches the disk. The path's ending alone
// decides the result, so "m.tvl" works without any such file and "m.txt" gives the error text that
// a test looks for in the command's output.
class FixedDocuments final : public MailDocumentSource {
public:
    bool read(const QString& path, MailText* mail, QString* error) override
    {
        // On failure only the error is set and the mail is left as it was; on success the error is
        // left alone.
        if (!path.endsWith(QStringLiteral(".tvl"))) {
            *error = QStringLiteral("not a mail document");
            return false;
        }
        *mail = {QStringLiteral("新品"), QStringLiteral("正文\n第二行")};
        return true;
    }
};

// One command environment in its own temporary directory. The services hold plain pointers to the
// sibling members set in the constructor, so the object must stay where it was built for as long
// as runs are made with it.
struct Cli {
    QTemporaryDir dir;
    RecordingSource addresses;
    FixedDocuments documents;
    SendServices services;
    // This is the real keychain store, not a fake, so a run that looks up a password needs a
    // secret service to answer it.
    KeychainSecretStore secrets;
    QString out;
    QString err;

    Cli()
    {
        addresses.rows = {{1, QStringLiteral("a@x.test"), QStringLiteral("甲"), {}},
                          {2, QStringLiteral("bad@x.test"), QStringLiteral("乙"), {}}};
        services.addresses = &addresses;
        services.documents = &documents;
        // Only the path is set here; the file does not exist until writeIni makes it. A test that
        // skips writeIni therefore runs with no stored sender, company or server.
        services.iniFile = dir.filePath(QStringLiteral("email.ini"));
        // The stored database must be there to be chosen; the addresses
        // come from the recording source whatever it holds.
        services.storedDatabase = dir.filePath(QStringLiteral("stored.Mdb"));
        QFile(services.storedDatabase).open(QIODevice::WriteOnly);
        // This database is named but not created, unlike the stored one above, so a run that picks
        // the stored path shows that the choice went to the file that exists.
        services.defaultDatabase = dir.filePath(QStringLiteral("MailData.Mdb"));
        services.localName = QStringLiteral("client.test");
        services.secrets = &secrets;
    }

    // Adds lines at the end of the file, where they fall into the [Config] section that writeIni
    // opened. It must be called after writeIni, which truncates the file. A failed QVERIFY leaves
    // only this helper, although the test is still marked as failed.
    void appendIni(const QByteArray& lines)
    {
        QFile file(services.iniFile);
        QVERIFY(file.open(QIODevice::Append));
        file.write(lines);
    }

    // Replaces the whole ini file. The text goes through toAnsi because company names here can be
    // Chinese. An empty server is allowed and leaves an empty SmtpServer value; tests that do so
    // pass --server themselves.
    void writeIni(const QString& server, const QString& from, const QString& company)
    {
        QFile file(services.iniFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            toAnsi(QStringLiteral("[Config]\r\nSmtpServer=%1\r\nEmail=%2\r\nCompanyName=%3\r\n")
                       .arg(server, from, company)));
    }

    // Runs the command in this process and returns its exit code. Both buffers are emptied first,
    // so after a second run on the same fixture they hold only that run's text.
    int run(const QStringList& arguments)
    {
        out.clear();
        err.clear();
        QTextStream o(&out);
        QTextStream e(&err);
        return runSend(arguments, services, o, e, false);
    }
};

// The least a run needs to reach the scripted server: a document, the host and the port. The
// sender and company are left out on purpose, so they must come from email.ini or from options
// added behind these.
QStringList serverArgs(quint16 port)
{
    return {QStringLiteral("--mail"),    QStringLiteral("m.tvl"),  QStringLiteral("--server"),
            QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(port)};
}

} // namespace

// Qt Test calls each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name, which then runs once per row.
class TestSendCommand : public QObject {
    Q_OBJECT
private slots:
    void wrongArgumentsGiveUsageAndExitTwo_data();
    void wrongArgumentsGiveUsageAndExitTwo();
    void settingsComeFromEmailIniUnlessGiven();
    void recipientsPerMessageComeFromEmailIniUnlessGiven();
    void exitCodeSaysHowTheSendWent_data();
    void exitCodeSaysHowTheSendWent();
    void missingInputsFailBeforeConnecting_data();
    void missingInputsFailBeforeConnecting();
    void senderThatCannotGoEndsTheSendBeforeMail();
    void sendsOverTlsWithLogin_data();
    void sendsOverTlsWithLogin();
    void transcriptReachesARedirectedFileAsItHappens();
    void socketErrorsAreInTheProgramsLanguage();
    void profileGivesServerAndLimitsUnlessTheAccountHasItsOwn();
    void profileThatCannotBeUsedStopsTheSend_data();
    void profileThatCannotBeUsedStopsTheSend();

private:
    // Lives as long as the test object, so a service started for one row stays up for whatever
    // runs after it.
    SecretService m_secrets;
    TestCertificates m_certificates;
    // Remembers that the secret service was started, so that it is started once at most.
    bool m_servicesStarted = false;
};

void TestSendCommand::wrongArgumentsGiveUsageAndExitTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no mail document") << QStringList{};
    QTest::newRow("port zero") << QStringList{QStringLiteral("--mail=m.tvl"),
                                              QStringLiteral("--port=0")};
    // The digits at the front must not be enough: "25a" has to be refused as a whole, not read as
    // 25.
    QTest::newRow("port not a number") << QStringList{
        QStringLiteral("--mail=m.tvl"), QStringLiteral("--port"), QStringLiteral("25a")};
    QTest::newRow("no recipients per message") << QStringList{
        QStringLiteral("--mail=m.tvl"), QStringLiteral("--recipients-per-message=0")};
    QTest::newRow("recipients per message not a number") << QStringList{
        QStringLiteral("--mail=m.tvl"), QStringLiteral("--recipients-per-message=many")};
    QTest::newRow("no connection")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--connections=0")};
    QTest::newRow("more connections than sends may open")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--connections=9")};
    QTest::newRow("range backwards")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--range=5-2")};
    // Rows count from 1, so a range starting at 0 is an error and is not quietly moved to 1.
    QTest::newRow("range from zero")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--range=0-2")};
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--bcc=x")};
    QTest::newRow("stray word") << QStringList{QStringLiteral("--mail=m.tvl"),
                                               QStringLiteral("now")};
    QTest::newRow("option without value") << QStringList{QStringLiteral("--mail")};
    QTest::newRow("unknown security")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--security=tls1")};
    // There is no password option. This row and the one after the next line give the same word
    // joined with "=" and as a separate argument, because an error message could echo either form.
    QTest::newRow("password on the command line")
        << QStringList{QStringLiteral("--mail=m.tvl"), QStringLiteral("--password=geheim")};
    QTest::newRow("password as its own word") << QStringList{
        QStringLiteral("--mail=m.tvl"), QStringLiteral("--password"), QStringLiteral("geheim")};
}

void TestSendCommand::wrongArgumentsGiveUsageAndExitTwo()
{
    QFETCH(QStringList, arguments);
    Cli cli;
    QCOMPARE(cli.run(arguments), kExitFailure);
    QVERIFY(cli.err.contains(QStringLiteral("用法: tarvolin-cli send")));
    // Checked on every row, though only the two password rows contain the word: the usage error
    // must not repeat a password typed by mistake.
    QVERIFY(!cli.err.contains(QStringLiteral("geheim")));
    // Usage errors go to the error stream alone, which leaves standard output empty for anything
    // that reads it.
    QVERIFY(cli.out.isEmpty());
}

// Runs twice against the same server and ini file. The first run gives no server, sender, company
// or database and must find them stored; the second gives a sender and a database, which must win
// over the stored ones.
void TestSendCommand::settingsComeFromEmailIniUnlessGiven()
{
    ScriptedSmtpServer server;
    Cli cli;
    cli.writeIni(QStringLiteral("127.0.0.1"), QStringLiteral("ini@x.test"),
                 QStringLiteral("公司甲"));
    // The port has to be an option because the ini file written above has none and the server's
    // port is known only at run time. The range ends at 9 although the source holds two rows; only
    // the query is checked, so nothing needs to match it.
    QCOMPARE(cli.run({QStringLiteral("--mail"), QStringLiteral("m.tvl"), QStringLiteral("--port"),
                      QString::number(server.port()), QStringLiteral("--range"),
                      QStringLiteral("2-9"), QStringLiteral("--company-match"),
                      QStringLiteral("贸易"), QStringLiteral("--fuzzy")}),
             kExitOk);
    QVERIFY(server.commands.contains("MAIL FROM:<ini@x.test> BODY=8BITMIME"));
    // The Chinese company name cannot stand in a header as it is, so the From line must carry it
    // as a Base64 encoded word marked GBK.
    QVERIFY(server.messages[0].contains("From: =?GBK?B?"));
    // No --db was given, so the stored database is used.
    QCOMPARE(cli.addresses.query.database, cli.services.storedDatabase);
    QCOMPARE(cli.addresses.query.rows.first, 2);
    QCOMPARE(cli.addresses.query.rows.last, 9);
    QCOMPARE(cli.addresses.query.rows.content.company, QStringLiteral("贸易"));
    QVERIFY(cli.addresses.query.rows.content.fuzzy);

    // The server's list grows across runs. Emptying it makes the next check speak for the second
    // run alone.
    server.commands.clear();
    QCOMPARE(cli.run(serverArgs(server.port()) +
                     QStringList{QStringLiteral("--from"), QStringLiteral("opt@x.test"),
                                 QStringLiteral("--db"), QStringLiteral("/tmp/other.Mdb")}),
             kExitOk);
    QVERIFY(server.commands.contains("MAIL FROM:<opt@x.test> BODY=8BITMIME"));
    QCOMPARE(cli.addresses.query.database, QStringLiteral("/tmp/other.Mdb"));
    // The source returned both rows again, so the transcript names each recipient with its company
    // and the closing count is 2 accepted and 0 refused.
    QVERIFY(cli.out.contains(QStringLiteral("发送到接收人: a@x.test  ( 甲 )\n")));
    QVERIFY(cli.out.contains(
        QStringLiteral("------发送完成------\n共 2 个接收人: 服务器接受 2 个, 拒绝 0 个\n")));
}

// Five recipients make the grouping visible. With 2 per message from the ini file the server sees
// 2, 2 and 1; with 4 from the option it sees 4 and 1, so the last message takes the remainder.
void TestSendCommand::recipientsPerMessageComeFromEmailIniUnlessGiven()
{
    ScriptedSmtpServer server;
    Cli cli;
    cli.addresses.rows.clear();
    for (int i = 1; i <= 5; ++i)
        cli.addresses.rows.append(
            {i, QStringLiteral("u%1@x.test").arg(i), QStringLiteral("甲"), {}});
    cli.writeIni(QString(), QStringLiteral("me@x.test"), QStringLiteral("ACME"));
    cli.appendIni("RecipientsPerMessage=2\r\n");
    QCOMPARE(cli.run(serverArgs(server.port())), kExitOk);
    QCOMPARE(server.recipientsPerMessage, (QList<int>{2, 2, 1}));
    // The counts pile up over runs, so without this the second comparison would still begin with
    // 2, 2, 1.
    server.recipientsPerMessage.clear();
    QCOMPARE(cli.run(serverArgs(server.port()) +
                     QStringList{QStringLiteral("--recipients-per-message"), QStringLiteral("4")}),
             kExitOk);
    QCOMPARE(server.recipientsPerMessage, (QList<int>{4, 1}));
}

void TestSendCommand::exitCodeSaysHowTheSendWent_data()
{
    // An empty reply in either of the first two columns means that the server keeps its normal
    // answer at that step.
    QTest::addColumn<QByteArray>("rcptRefusal");
    QTest::addColumn<QByteArray>("dataReply");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("all accepted") << QByteArray() << QByteArray() << kExitOk;
    QTest::newRow("one refused") << QByteArray("550 5.1.1 unknown\r\n") << QByteArray()
                                 << kExitPartial;
    // Both recipients are accepted here and the refusal comes at DATA, so no message gets through.
    // That counts as a failure, not as a partial send.
    QTest::newRow("DATA refused") << QByteArray() << QByteArray("554 5.3.0 no\r\n") << kExitFailure;
}

void TestSendCommand::exitCodeSaysHowTheSendWent()
{
    QFETCH(QByteArray, rcptRefusal);
    QFETCH(QByteArray, dataReply);
    QFETCH(int, exitCode);
    ScriptedSmtpServer server;
    if (!rcptRefusal.isEmpty())
        server.rcptReplies.insert("bad@x.test", rcptRefusal);
    if (!dataReply.isEmpty())
        server.overrides.insert("DATA", dataReply);
    Cli cli;
    cli.writeIni(QString(), QStringLiteral("me@x.test"), QStringLiteral("ACME"));
    QCOMPARE(cli.run(serverArgs(server.port())), exitCode);
    // The transcript opens and closes with the same lines in all three outcomes, and the session
    // ends with QUIT even when DATA was refused: a refusal must not skip the orderly close.
    QVERIFY(cli.out.startsWith(QStringLiteral("------连接到 127.0.0.1------\n")));
    QVERIFY(cli.out.contains(QStringLiteral("------关闭连接------\n")));
    QVERIFY(cli.out.endsWith(QStringLiteral("------连接已经关闭------\n")));
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
}

void TestSendCommand::missingInputsFailBeforeConnecting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // No ini file is written for these rows, so whatever the options leave out really is missing.
    QTest::newRow("no sender") << QStringList{QStringLiteral("--company"), QStringLiteral("A")}
                               << QStringLiteral("没有发件人地址");
    QTest::newRow("no company") << QStringList{QStringLiteral("--from"), QStringLiteral("a@x.test")}
                                << QStringLiteral("没有公司名称");
    // The arguments are added behind serverArgs, which already has --mail m.tvl. The row relies on
    // the later --mail winning, as the expected text names m.txt.
    QTest::newRow("unreadable document")
        << QStringList{QStringLiteral("--from"),    QStringLiteral("a@x.test"),
                       QStringLiteral("--company"), QStringLiteral("A"),
                       QStringLiteral("--mail"),    QStringLiteral("m.txt")}
        << QStringLiteral("无法读取邮件文档 m.txt: not a mail document");
    // Sender and company are complete here, and --user asks for a login, so the password is the
    // one thing left to fail on.
    const QStringList sender{QStringLiteral("--from"),    QStringLiteral("a@x.test"),
                             QStringLiteral("--company"), QStringLiteral("A"),
                             QStringLiteral("--user"),    QStringLiteral("a@x.test")};
    QTest::newRow("login, variable not set")
        << sender + QStringList{QStringLiteral("--password-env"),
                                QStringLiteral("TARVOLIN_TEST_UNSET_VARIABLE")}
        << QStringLiteral("环境变量 TARVOLIN_TEST_UNSET_VARIABLE 没有设置");
    // The text stops after the colon because the port that follows differs from run to run. This
    // is why the test compares the start of the error only.
    QTest::newRow("login, no password in the store")
        << sender << QStringLiteral("系统密码库中没有 a@x.test@127.0.0.1:");
}

void TestSendCommand::missingInputsFailBeforeConnecting()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // Only the row about the password store needs a secret service. The skip applies to that row,
    // and the others run on any machine.
    if (message.contains(QStringLiteral("密码库")) && !SecretService::available())
        QSKIP("no secret service to ask");
    // The message is tested first, so the flag is set only when a row really needs the service;
    // std::exchange then returns the old value and prevents a second start.
    if (message.contains(QStringLiteral("密码库")) && !std::exchange(m_servicesStarted, true))
        QVERIFY(m_secrets.start());
    ScriptedSmtpServer server;
    Cli cli;
    QCOMPARE(cli.run(serverArgs(server.port()) + arguments), kExitFailure);
    QVERIFY2(cli.err.startsWith(message), qPrintable(cli.err));
    // The server was listening all the time, so no client means that the command gave up before it
    // opened a connection.
    QVERIFY(!server.hasClient());
    QVERIFY(cli.out.isEmpty());
}

// A sender the program will not write into MAIL FROM: the transcript says
// so after the connection, and the command fails without a mail command.
void TestSendCommand::senderThatCannotGoEndsTheSendBeforeMail()
{
    ScriptedSmtpServer server;
    Cli cli;
    // The ">" in this address would end the MAIL FROM path early, and the word after it would
    // reach the server as a parameter of the command.
    QCOMPARE(cli.run(serverArgs(server.port()) +
                     QStringList{QStringLiteral("--from"), QStringLiteral("me@x.test> NOTIFY"),
                                 QStringLiteral("--company"), QStringLiteral("ACME")}),
             kExitFailure);
    QVERIFY2(cli.out.startsWith(QStringLiteral("------连接到 127.0.0.1------\n")),
             qPrintable(cli.out));
    // The reason in brackets is taken from addressProblem, so the test follows its wording and
    // fixes only the text around it.
    QVERIFY2(cli.out.endsWith(QStringLiteral("发送失败: 发件人地址无效 (%1): me@x.test> NOTIFY\n")
                                  .arg(smtp::addressProblem(QStringLiteral("me@x.test> NOTIFY")))),
             qPrintable(cli.out));
    // Unlike a missing input, this failure is found after connecting, so it belongs to the
    // transcript and the error stream stays empty.
    QVERIFY(cli.err.isEmpty());
    QVERIFY(std::none_of(server.commands.begin(), server.commands.end(),
                         [](const QByteArray& c) { return c.startsWith("MAIL"); }));
}

void TestSendCommand::sendsOverTlsWithLogin_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("fromIni");
    // The mode is the test server's word for the security type. "implicit" goes with --security
    // ssl in the test body, and "starttls" with the Security key in email.ini.
    QTest::newRow("SSL/TLS from the options") << "implicit" << false;
    QTest::newRow("STARTTLS from email.ini") << "starttls" << true;
}

// The password comes from the environment variable named on the command
// line and shows nowhere in what the command writes.
void TestSendCommand::sendsOverTlsWithLogin()
{
    QFETCH(QString, mode);
    QFETCH(bool, fromIni);
    if (!Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    // The certificates must exist before the server options and the authority file below can refer
    // to them.
    QVERIFY(m_certificates.make());
    // The password has characters outside ASCII, so the login works only if the command and the
    // server agree on its bytes. The variable is set as UTF-8 below.
    const QString password = QStringLiteral("Pa55-授权码");
    Aiosmtpd server;
    QVERIFY(server.start(m_certificates.serverOptions(QStringLiteral("good"), mode) +
                         QStringList{QStringLiteral("--user"), QStringLiteral("me@x.test"),
                                     QStringLiteral("--password"), password}));
    qputenv("TARVOLIN_TEST_PASSWORD", password.toUtf8());
    Cli cli;
    cli.writeIni(QStringLiteral("127.0.0.1"), QStringLiteral("me@x.test"), QStringLiteral("ACME"));
    // Common to both rows. The authority file lets the command verify the server's certificate,
    // which is issued for this test and not known to the system.
    QStringList arguments{
        QStringLiteral("--mail"),         QStringLiteral("m.tvl"),
        QStringLiteral("--password-env"), QStringLiteral("TARVOLIN_TEST_PASSWORD"),
        QStringLiteral("--ca-file"),      m_certificates.authorityFile()};
    // The ini row supplies port, security and user from the file and the other row gives the same
    // three as options, so each path has to carry a full TLS login by itself.
    if (fromIni) {
        cli.appendIni(QStringLiteral("Port=%1\r\nSecurity=starttls\r\nUser=me@x.test\r\n")
                          .arg(server.port())
                          .toUtf8());
    } else {
        arguments << QStringLiteral("--security") << QStringLiteral("ssl")
                  << QStringLiteral("--port") << QString::number(server.port())
                  << QStringLiteral("--user") << QStringLiteral("me@x.test");
    }
    QCOMPARE(cli.run(arguments), kExitOk);
    // The server may list the message a little after the command has returned, so the count is
    // polled.
    QTRY_COMPARE(server.messages().size(), 1);
    // The transcript shows that a login took place but masks its data. The check after it looks
    // for the plain password in both streams.
    QVERIFY(cli.out.contains(QStringLiteral("AUTH PLAIN ****")));
    QVERIFY(!cli.out.contains(password) && !cli.err.contains(password));
    // The variable belongs to this whole test process, so it is removed before other tests run.
    qunsetenv("TARVOLIN_TEST_PASSWORD");
}

// The program itself, with its standard output redirected to a file, and a
// real server that keeps it waiting: what the file holds while it waits,
// and after it is killed.
void TestSendCommand::transcriptReachesARedirectedFileAsItHappens()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start({QStringLiteral("-w"), QStringLiteral("120")})); // slow DATA reply
    QTemporaryDir home;
    const QDir bin(qEnvironmentVariable("TARVOLIN_BIN_DIR"));
    const QString program = bin.filePath(QStringLiteral("tarvolin-cli"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // HOME and the XDG directories point into the temporary directory, so the programs neither
    // read nor change the settings of the user who runs the tests.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QString output;
    // Runs the program to its end and returns its exit code, or -1 if it crashed. Standard output
    // and then standard error are left in the captured string, for use in failure messages.
    auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.start(program, arguments);
        process.waitForFinished(60000);
        output =
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    // A failed open returns from this lambda only; the test goes on, already marked as failed.
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(home.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // A database of two addresses and a mail document, made by the programs.
    const QString database = home.filePath(QStringLiteral("list.Mdb"));
    QCOMPARE(QProcess::execute(bin.filePath(QStringLiteral("tarvolin-mkdb")),
                               {QStringLiteral("--installation"),
                                bin.filePath(QStringLiteral("installation.ini")), database}),
             0);
    // The companies A and B come back in the transcript lines that are checked further down.
    write(QStringLiteral("list.csv"), "email,company\na@example.test,A\nb@example.test,B\n");
    write(QStringLiteral("body.txt"), "Hello\n");
    QVERIFY2(run({QStringLiteral("addr"), QStringLiteral("import"), QStringLiteral("list.csv"),
                  QStringLiteral("--db"), database}) == 0,
             qPrintable(output));
    QCOMPARE(run({QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                  QStringLiteral("Hi"), QStringLiteral("--body-file"), QStringLiteral("body.txt"),
                  QStringLiteral("m.tvl")}),
             0);

    // Started directly and not through run, which would wait for the end; the point is to look at
    // the file while the program is still busy.
    QProcess send;
    send.setProcessEnvironment(environment);
    send.setWorkingDirectory(home.path());
    const QString outFile = home.filePath(QStringLiteral("out.txt"));
    // With a file as its output, a program commonly holds text back in a buffer until the buffer
    // is full or the program ends. The checks below fail if the transcript is held back like that.
    send.setStandardOutputFile(outFile);
    send.setStandardErrorFile(home.filePath(QStringLiteral("err.txt")));
    send.start(program,
               {QStringLiteral("send"), QStringLiteral("--mail"), QStringLiteral("m.tvl"),
                QStringLiteral("--db"), database, QStringLiteral("--server"),
                QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(sink.port()),
                QStringLiteral("--from"), QStringLiteral("sales@tarvolin.test"),
                QStringLiteral("--company"), QStringLiteral("ACME")});
    QVERIFY(send.waitForStarted(10000));
    // Opens the file anew on each call, so every poll sees what has been written by then. A file
    // that cannot be opened yet counts as empty.
    auto written = [&] {
        QFile file(outFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The line for the second recipient shows that the transcript has got past both addresses. The
    // limit of 30 seconds is well below the sink's delay of 120, so the send is still waiting when
    // the line is seen.
    QTRY_VERIFY_WITH_TIMEOUT(
        written().contains(QStringLiteral("发送到接收人: b@example.test  ( B )\n")), 30000);
    QCOMPARE(send.state(), QProcess::Running); // still waiting for the server's reply
    // A killed process has no chance to flush its buffers, so what the file holds afterwards had
    // already been written out.
    send.kill();
    QVERIFY(send.waitForFinished(10000));
    const QString text = written();
    QVERIFY2(
        text.startsWith(QStringLiteral("------连接到 127.0.0.1------\n------连接完成------\n")),
        qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("服务器返回数据 -> 220 ")));
    QVERIFY(text.contains(QStringLiteral("发送到接收人: a@example.test  ( A )\n")));
}

// The program itself against a port where nothing listens: the socket's own
// error text comes in Chinese, as in the window.
void TestSendCommand::socketErrorsAreInTheProgramsLanguage()
{
    QTemporaryDir home;
    const QDir bin(qEnvironmentVariable("TARVOLIN_BIN_DIR"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // The locale is set to one that is not Chinese, so Chinese error text can come only from the
    // program and not from the environment.
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    QString output;
    // Like the runner in the test before, but it takes the program's name and feeds it input.
    // Closing the write channel gives the program an end of file; without it, a program reading
    // standard input would wait until the timeout.
    auto run = [&](const QString& program, const QStringList& arguments, const QByteArray& input) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.start(bin.filePath(program), arguments);
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(60000);
        output =
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    const QString database = home.filePath(QStringLiteral("list.Mdb"));
    QCOMPARE(run(QStringLiteral("tarvolin-mkdb"),
                 {QStringLiteral("--installation"),
                  bin.filePath(QStringLiteral("installation.ini")), database},
                 {}),
             0);
    {
        QFile list(home.filePath(QStringLiteral("list.csv")));
        QVERIFY(list.open(QIODevice::WriteOnly));
        // Only the email column is given here, without a company.
        list.write("email\na@example.test\n");
    }
    QVERIFY2(run(QStringLiteral("tarvolin-cli"),
                 {QStringLiteral("addr"), QStringLiteral("import"), QStringLiteral("list.csv"),
                  QStringLiteral("--db"), database},
                 {}) == 0,
             qPrintable(output));
    // No --body-file is given, so the body is the text piped in on standard input.
    QCOMPARE(run(QStringLiteral("tarvolin-cli"),
                 {QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                  QStringLiteral("Hi"), QStringLiteral("m.tvl")},
                 "Hello\n"),
             0);
    // A port of this machine that nothing listens on.
    QTcpServer closed;
    // Listening without a port number makes the system pick a free one. Closing the socket leaves
    // a number that was just free, so a connection to it should be refused at once.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    QCOMPARE(run(QStringLiteral("tarvolin-cli"),
                 {QStringLiteral("send"), QStringLiteral("--mail"), QStringLiteral("m.tvl"),
                  QStringLiteral("--db"), database, QStringLiteral("--server"),
                  QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(port),
                  QStringLiteral("--from"), QStringLiteral("sales@tarvolin.test"),
                  QStringLiteral("--company"), QStringLiteral("ACME")},
                 {}),
             2);
    // Both directions are checked: the Chinese text must be there and the system's English text
    // must not appear beside it.
    QVERIFY2(output.contains(QStringLiteral("连接被拒绝")), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("Connection refused")), qPrintable(output));
}

namespace {

// A profile file with one provider on the scripted server.
QString writeProfiles(const QTemporaryDir& dir, quint16 port)
{
    const QString path = dir.filePath(QStringLiteral("providers.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QStringLiteral(
                   R"({"profiles": [{"id": "local", "name": "本机", "server": "127.0.0.1",
                        "port": %1, "security": "none", "login": {"fullAddress": true},
                        "limits": {"messagesPerDay": {"value": 50, "source": "test"},
                                   "gapMaxMs": {"value": 10, "source": "test"}}}]})")
                   .arg(port)
                   .toUtf8());
    return path;
}

} // namespace

void TestSendCommand::profileGivesServerAndLimitsUnlessTheAccountHasItsOwn()
{
    ScriptedSmtpServer server;
    Cli cli;
    // The stored server is deliberately a different one, so a message that reaches the scripted
    // server proves that the profile replaced it. The sender still comes from this file.
    cli.writeIni(QStringLiteral("smtp.elsewhere.test"), QStringLiteral("me@x.test"),
                 QStringLiteral("ACME"));
    cli.services.profilesFile = writeProfiles(cli.dir, server.port());
    // The store owns the settings and the services only borrow the pointer, so it has to outlive
    // every later use of them in this test.
    const auto store = UserSettings::inFile(cli.dir.filePath(QStringLiteral("user.conf")));
    cli.services.settings = store.get();

    // The send goes to the profile's server and port, not email.ini's.
    QCOMPARE(cli.run({QStringLiteral("--mail"), QStringLiteral("m.tvl"),
                      QStringLiteral("--profile"), QStringLiteral("local")}),
             kExitOk);
    QVERIFY(server.commands.contains("MAIL FROM:<me@x.test> BODY=8BITMIME"));

    // Works out the settings without sending: parse the options, read the ini defaults, lay the
    // profile over them, then let the options and stored limits decide. The order matters, since
    // each step overrides the one before. An error at any step comes back as a failed result.
    const auto settingsOf = [&](const QStringList& arguments) {
        SendOptions options;
        QString error;
        if (!parseSendOptions(QStringList{QStringLiteral("--mail=m.tvl")} + arguments, &options,
                              &error))
            return Result<SendSettings>(failure(error));
        const Result<SendDefaults> defaults = withProfile(
            readSendDefaults(cli.services.iniFile), options.profile, cli.services.profilesFile);
        if (!defaults)
            return Result<SendSettings>(failure(defaults.error().text));
        return commandSendSettings(options, *defaults, cli.services);
    };
    // The limits as the profile file states them, with everything else at its default, so the
    // comparison also catches a limit that was set without being in the file.
    SendLimits profile;
    profile.perDay.messages = 50;
    profile.gapMaxMs = 10;
    const Result<SendSettings> profiled = settingsOf({QStringLiteral("--profile=local")});
    QVERIFY(profiled);
    QCOMPARE(profiled->server, QStringLiteral("127.0.0.1"));
    QCOMPARE(profiled->port, server.port());
    QCOMPARE(profiled->limits, profile);
    // The options still have the last word on the connection.
    const Result<SendSettings> changed =
        settingsOf({QStringLiteral("--profile=local"), QStringLiteral("--port=2525"),
                    QStringLiteral("--server=smtp.other.test")});
    QVERIFY(changed);
    QCOMPARE(changed->port, quint16(2525));
    QCOMPARE(changed->server, QStringLiteral("smtp.other.test"));
    // Without a profile and nothing stored: no limits, as before.
    const Result<SendSettings> plain = settingsOf({});
    QVERIFY(plain);
    QVERIFY(!plain->limits.any());

    // Limits the user stored for the account come first.
    SendLimits own;
    // Only a per-minute limit is set. Comparing against the whole value shows that stored limits
    // replace the profile's altogether: the 50 messages a day are gone and are not merged in.
    own.perMinute.recipients = 3;
    QVERIFY(saveAccountLimits(*store, QStringLiteral("127.0.0.1"), QString(), own));
    QVERIFY(saveAccountLimits(*store, QStringLiteral("smtp.elsewhere.test"), QString(), own));
    QCOMPARE(settingsOf({QStringLiteral("--profile=local")})->limits, own);
    QCOMPARE(settingsOf({})->limits, own);

    QCOMPARE(cli.run({QStringLiteral("--help")}), kExitOk);
    QVERIFY(cli.out.contains(QStringLiteral("--profile ID")));
}

void TestSendCommand::profileThatCannotBeUsedStopsTheSend_data()
{
    QTest::addColumn<QString>("profile");
    // Empty bytes mean that the valid profile file is kept; otherwise they replace it.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown provider")
        << QStringLiteral("hotmail") << QByteArray()
        << QStringLiteral("中没有服务商 hotmail; 可选的有: local, other");
    // The file is valid JSON, but "profiles" is a number where a list is needed, so the error must
    // name the missing list.
    QTest::newRow("broken file") << QStringLiteral("local") << QByteArray("{\"profiles\": 3}")
                                 << QStringLiteral("有误: 没有服务商列表 (profiles)");
}

void TestSendCommand::profileThatCannotBeUsedStopsTheSend()
{
    QFETCH(QString, profile);
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    ScriptedSmtpServer server;
    Cli cli;
    cli.writeIni(QStringLiteral("127.0.0.1"), QStringLiteral("me@x.test"), QStringLiteral("ACME"));
    cli.services.profilesFile = writeProfiles(cli.dir, server.port());
    // Opening for writing truncates the file, so nothing of the valid profile remains behind the
    // broken text.
    if (!file.isEmpty()) {
        QFile broken(cli.services.profilesFile);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(file);
    }
    // The ini file and --port already lead to the scripted server, so the send could work without
    // a profile. The failure shows that a bad profile stops the command and is not passed over in
    // favour of the other settings.
    QCOMPARE(cli.run({QStringLiteral("--mail"), QStringLiteral("m.tvl"), QStringLiteral("--port"),
                      QString::number(server.port()), QStringLiteral("--profile"), profile}),
             kExitFailure);
    // The error has to name the profile file as well as the problem, so the user knows which file
    // to look at.
    QVERIFY2(cli.err.contains(cli.services.profilesFile) && cli.err.contains(message),
             qPrintable(cli.err));
    QVERIFY(server.commands.isEmpty());
}

// Provides main with a QCoreApplication, so the tests need no display. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSendCommand)
#include "test_send_command.moc"
