/*
 * Runs the mailbox scan of the command line program against real mail servers and checks what it
 * prints, which exit code it gives, what lands in the suppression list and what the mail files
 * look like afterwards. Before each test a new home and database are made and seeded with one
 * marked run; reports filled in from that run are delivered to Dovecot, scanned through
 * m_home->run, and the same database is then opened directly to see what was stored. The
 * certificates and password variables have to exist before the first scan, because the scan's
 * arguments refer to them. Where a genuine bounce is needed, Postfix produces it and Dovecot is
 * started on the Maildir it was delivered to.
 */
#include "addressbook/address_records.h"
#include "addressbook/send_run_findings.h"
#include "addressbook/send_runs.h"
#include "addressbook/suppression_list.h"
#include "mail/mailbox_scan.h"
#include "tests/cli/cli_home.h"
#include "tests/mail/dovecot_server.h"
#include "tests/mail/marked_run.h"
#include "tests/mail/test_certificates.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// The command line is given the name of an environment variable, not the password itself.
// initTestCase() puts the values in.
const QString kPasswordVariable = u"TARVOLIN_TEST_IMAP_PASSWORD"_s;
const QString kWrongPasswordVariable = u"TARVOLIN_TEST_IMAP_WRONG_PASSWORD"_s;

// The recipients of the test's run.
const QStringList kRecipients = {u"nobody@example.test"_s, u"Li.Ming@Example.cn"_s,
                                 u"soft@example.cn"_s, u"refuser@example.org"_s,
                                 u"token@example.org"_s, u"kept@example.cn"_s,
                                 // kept in the run as 未发送; a report naming it must not
                                 // stop the scan
                                 u"no such address"_s};

QByteArray fixture(const QString& name)
{
    return bounceFixture(name);
}

} // namespace

// tarvolin-cli mailbox scan against a real Dovecot, with a real Postfix
// bounce in the mailbox beside provider bounces and refusals: the right
// addresses suppressed, the mailbox as it was, the next scan going on where
// the last ended, and the connection's faults.
class TestMailboxScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scanSuppressesWhatTheReportsProveAndChangesNothing();
    void bouncesOfASendAreReadBeforeTheNextAndLeftOutOfIt();
    void connectionFaultsAreToldClearly_data();
    void connectionFaultsAreToldClearly();
    void aDropMidFetchKeepsWhatWasRead();
    void withoutAServerTheWindowsMailboxIsScanned();
    void aHugeAnswerIsRefused_data();
    void aHugeAnswerIsRefused();

private:
    // Other tests edit this list by position: connectionFaultsAreToldClearly() removes "--ca-file"
    // together with the entry after it and overwrites the entry equal to kPasswordVariable. So an
    // option has to stay directly before its value, and the variable's name may appear only once.
    QStringList scanArguments(quint16 port, const QString& security = u"ssl"_s) const
    {
        return {u"mailbox"_s,        u"scan"_s,
                u"--server"_s,       u"127.0.0.1"_s,
                u"--port"_s,         QString::number(port),
                u"--security"_s,     security,
                u"--user"_s,         QString::fromLatin1(DovecotServer::kUser),
                u"--password-env"_s, kPasswordVariable,
                u"--ca-file"_s,      m_certificates.authorityFile(),
                u"--db"_s,           m_home->database()};
    }
    // The tests' own connection to the database that the command line program uses. It is null
    // when opening fails, so callers check it before use.
    std::unique_ptr<Database> open() const
    {
        Result<std::unique_ptr<Database>> database =
            openAddressDatabase({m_home->database(), kConnect});
        return database ? std::move(*database) : nullptr;
    }
    // A report for a recipient of the run, its placeholders filled in.
    QByteArray report(const QString& name, const QString& recipient) const
    {
        return m_marked.report(name, recipient);
    }
    QMap<QString, SuppressionReason> suppressed() const
    {
        QMap<QString, SuppressionReason> found;
        std::unique_ptr<Database> database = open();
        if (!database)
            return found;
        for (const SuppressionEntry& entry :
             SuppressionList(*database).list(0, 1000).value_or(QList<SuppressionEntry>()))
            found.insert(entry.address.toLower(), entry.reason);
        return found;
    }

    TestCertificates m_certificates;
    // Held by pointer so that init() can make a new one for each test, and a test can put another
    // in its place.
    std::unique_ptr<CliHome> m_home;
    // Belongs to the database that init() made. Once a test replaces m_home, its reports no longer
    // refer to a run in the current database.
    MarkedRun m_marked;
    qint64 m_run = 0;
};

// A skip here skips the whole class, so a machine without Dovecot reports no failures.
void TestMailboxScan::initTestCase()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(m_certificates.make());
    qputenv(kPasswordVariable.toLatin1().constData(), DovecotServer::kPassword);
    qputenv(kWrongPasswordVariable.toLatin1().constData(), "wrong");
}

// Qt Test calls this before each test function and again for each data row, so no row sees the
// scan position or suppressions of another. The home has to come first, because open() takes the
// database path from it.
void TestMailboxScan::init()
{
    m_home = std::make_unique<CliHome>(1);
    QVERIFY(m_home->ok());
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    QVERIFY(m_marked.make(*database, kRecipients));
    m_run = m_marked.run;
}

void TestMailboxScan::cleanup()
{
    m_home.reset();
}

void TestMailboxScan::scanSuppressesWhatTheReportsProveAndChangesNothing()
{
    // A real bounce: Postfix told to deliver to an address it does not
    // have reports it to the sender, into the sender's Maildir.
    if (const QString why = PostfixServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    PostfixServer postfix;
    QString error;
    QVERIFY2(postfix.start({u"virtual_mailbox_maps = inline:{ sender@example.test=box/ }"_s,
                            u"smtpd_reject_unlisted_recipient = no"_s},
                           &error),
             qPrintable(error));
    // The bounce quotes the headers of the mail it is about, so sending with an identifier made
    // for this run is what lets the scan tie the bounce to m_run.
    const QString id = m_marked.marks->messageId(m_run, u"example.test"_s);
    QProcess send;
    // The doubled backslashes reach Python as \r\n escapes inside its string literals. smtplib
    // raises an error when every recipient is refused, so exit code 0 also shows that Postfix
    // accepted the unknown address.
    send.start(python(), {u"-c"_s, u"import smtplib,sys\n"
                                   "s=smtplib.SMTP('127.0.0.1',%1)\n"
                                   "s.sendmail('sender@example.test',['nobody@example.test'],"
                                   "'From: sender@example.test\\r\\nTo: nobody@example.test\\r\\n"
                                   "Subject: hello\\r\\nMessage-ID: <%2>\\r\\n\\r\\nHello\\r\\n')\n"
                                   "s.quit()\n"_s.arg(postfix.port())
                                       .arg(id)});
    QVERIFY(send.waitForFinished(30000));
    QCOMPARE(send.exitCode(), 0);
    // Delivery goes on after the SMTP client has finished, so the bounce has to be waited for.
    // Starting Dovecot earlier could let the scan run before the bounce is in the Maildir.
    QTRY_VERIFY2_WITH_TIMEOUT(postfix.deliveredCount() == 1, qPrintable(postfix.log()), 60000);

    DovecotServer dovecot;
    QVERIFY2(dovecot.start(m_certificates.certificate(u"good"_s), m_certificates.key(u"good"_s),
                           &error, postfix.maildir()),
             qPrintable(error));
    QVERIFY(dovecot.deliver(report(u"qq-not-found.eml"_s, u"Li.Ming@Example.cn"_s)));
    // Three reports of a temporary failure, each its own.
    for (int i = 1; i <= 3; ++i) {
        QByteArray delayed = report(u"dsn-delayed.eml"_s, u"soft@example.cn"_s);
        // The first pass replaces the identifier with itself; the next two give dsn-delayed-2@ and
        // dsn-delayed-3@. The three soft bounces expected below therefore come from three distinct
        // reports.
        delayed.replace("dsn-delayed-1@", "dsn-delayed-" + QByteArray::number(i) + '@');
        QVERIFY(dovecot.deliver(delayed));
    }
    QVERIFY(dovecot.deliver(report(u"refusal-reply.eml"_s, u"refuser@example.org"_s)));
    QVERIFY(dovecot.deliver(report(u"refusal-token.eml"_s, u"token@example.org"_s)));
    // Not to be trusted: forged, of no run, from a stranger; and broken.
    QVERIFY(dovecot.deliver(report(u"forged-provider.eml"_s, u"kept@example.cn"_s)));
    // This address is not in kRecipients, so the report is about somebody the run never wrote to,
    // and the expected list below leaves it out.
    QVERIFY(dovecot.deliver(report(u"dsn-delayed.eml"_s, u"victim@example.net"_s)));
    QVERIFY(dovecot.deliver(report(u"refusal-no-reference.eml"_s, u"kept@example.cn"_s)));
    QVERIFY(dovecot.deliver(fixture(u"broken-mime.eml"_s)));
    QVERIFY(dovecot.deliver(report(u"dsn-delayed.eml"_s, u"no such address"_s)));
    QVERIFY(dovecot.deliver("From: friend@example.org\r\nSubject: lunch?\r\n\r\nHi\r\n"));
    // Taken before the first scan. A Maildir keeps flags such as "seen" in the file name, so
    // comparing the files later also notices a message that was only marked.
    const QMap<QString, QByteArray> before = dovecot.mailFiles();
    // One Postfix bounce, one provider bounce, three delays and two refusals make 7; the six
    // messages that must have no effect bring it to 13.
    QCOMPARE(before.size(), 13);

    QCOMPARE(m_home->run(scanArguments(dovecot.imapsPort())), 0);
    const QString output = m_home->output();
    // The fields are separated by tabs: kind, address, run and status. 5.1.1 is the enhanced
    // status code for a mailbox that does not exist, a permanent failure, hence HardBounce below.
    QVERIFY2(output.contains(u"退信\tnobody@example.test\t任务 %1\t5.1.1"_s.arg(m_run)),
             qPrintable(output));
    // The 7 findings are 2 bounces, 3 delays and 2 refusals. The three delays concern one address,
    // so only 5 addresses are suppressed.
    QVERIFY2(
        output.contains(u"读取 13 封邮件; 新发现 7 条; 加入屏蔽名单 5 个地址; 软退信计数 3 次"_s),
        qPrintable(output));
    QVERIFY(output.contains(u"未采信"_s));
    QVERIFY2(output.contains(u"不是有效的邮件地址: no such address"_s), qPrintable(output));
    const QMap<QString, SuppressionReason> expected = {
        {u"nobody@example.test"_s, SuppressionReason::HardBounce},
        {u"li.ming@example.cn"_s, SuppressionReason::HardBounce},
        {u"soft@example.cn"_s, SuppressionReason::SoftBounces},
        {u"refuser@example.org"_s, SuppressionReason::Refused},
        {u"token@example.org"_s, SuppressionReason::Refused},
    };
    QCOMPARE(suppressed(), expected);
    // Nothing in the mailbox was changed, moved or marked.
    QCOMPARE(dovecot.mailFiles(), before);

    // The next scan reads nothing it read before.
    QCOMPARE(m_home->run(scanArguments(dovecot.imapsPort())), 0);
    QVERIFY2(m_home->output().contains(u"读取 0 封邮件; 新发现 0 条"_s),
             qPrintable(m_home->output()));

    // A new UIDVALIDITY: the mailbox is read again, and what was found
    // before counts once.
    QVERIFY(dovecot.forgetUids());
    QCOMPARE(m_home->run(scanArguments(dovecot.imapsPort())), 0);
    QVERIFY2(m_home->output().contains(u"UIDVALIDITY 已改变"_s), qPrintable(m_home->output()));
    QVERIFY2(m_home->output().contains(
                 u"读取 13 封邮件; 新发现 0 条; 加入屏蔽名单 0 个地址; 软退信计数 0 次"_s),
             qPrintable(m_home->output()));
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    // The fallback of -1 cannot be mistaken for a count, so a failed query fails the comparison.
    QCOMPARE(SuppressionList(*database).softBounces(u"soft@example.cn"_s).value_or(-1), 3);
    QCOMPARE(suppressed(), expected);
    QCOMPARE(dovecot.mailFiles(), before);
}

// Three sends follow each other on one database. Run 1 causes the bounce, run 2 scans first and
// leaves the bounced addresses out, and run 3 cannot scan but still leaves them out, because the
// suppressions from run 2 are stored.
void TestMailboxScan::bouncesOfASendAreReadBeforeTheNextAndLeftOutOfIt()
{
    // A send through a real Postfix that has a mailbox for u2 alone: its
    // bounce of u0 and u1 comes back to the sender's Maildir carrying the
    // run's Message-ID.
    if (const QString why = PostfixServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    // Replaces the home from init(), whose database already holds the marked run. In this new one
    // the first send is run 1, which the numbers 1, 2 and 3 below rely on.
    m_home = std::make_unique<CliHome>(3);
    QVERIFY2(m_home->ok(), qPrintable(m_home->output()));
    PostfixServer postfix;
    QString error;
    QVERIFY2(postfix.start({u"virtual_mailbox_maps = inline:{ sender@example.test=box/, "
                            u"u2@example.test=box2/ }"_s,
                            u"smtpd_reject_unlisted_recipient = no"_s},
                           &error),
             qPrintable(error));
    // The port is left out because it differs: the first send goes to Postfix, the later ones to
    // the aiosmtpd server.
    const QStringList sendArguments = {u"send"_s,
                                       u"--mail"_s,
                                       m_home->mail(),
                                       u"--db"_s,
                                       m_home->database(),
                                       u"--from"_s,
                                       u"sender@example.test"_s,
                                       u"--company"_s,
                                       u"Co"_s,
                                       u"--server"_s,
                                       u"127.0.0.1"_s};
    QCOMPARE(m_home->run(sendArguments + QStringList{u"--port"_s, QString::number(postfix.port())}),
             0);
    // One bounce message reports both u0 and u1, so a count of 1 is enough here although two
    // findings are expected from it.
    QTRY_VERIFY2_WITH_TIMEOUT(postfix.deliveredCount() == 1, qPrintable(postfix.log()), 60000);

    DovecotServer dovecot;
    QVERIFY2(dovecot.start(m_certificates.certificate(u"good"_s), m_certificates.key(u"good"_s),
                           &error, postfix.maildir()),
             qPrintable(error));
    const QMap<QString, QByteArray> before = dovecot.mailFiles();
    // Ends with an option that still lacks its value. Whatever is appended next has to be the name
    // of a password variable, as both sends below do; anything else put there would be taken as
    // that name.
    const QStringList scanFirst = {u"--scan-first"_s,
                                   u"--imap-server"_s,
                                   u"127.0.0.1"_s,
                                   u"--imap-port"_s,
                                   QString::number(dovecot.imapsPort()),
                                   u"--imap-user"_s,
                                   QString::fromLatin1(DovecotServer::kUser),
                                   u"--imap-ca-file"_s,
                                   m_certificates.authorityFile(),
                                   u"--imap-password-env"_s};
    QTemporaryDir dir;
    const QString rcpts = dir.filePath(u"rcpts"_s);
    Aiosmtpd server;
    QVERIFY(server.start({u"--rcpt-log"_s, rcpts}));
    const QStringList next =
        sendArguments + scanFirst +
        QStringList{kPasswordVariable, u"--port"_s, QString::number(server.port())};
    QCOMPARE(m_home->run(next), 0);
    const QString output = m_home->output();
    QVERIFY2(output.contains(u"发送前读取退信"_s), qPrintable(output));
    QVERIFY2(output.contains(u"退信\tu0@example.test\t任务 1\t5.1.1"_s), qPrintable(output));
    QVERIFY2(output.contains(u"已屏蔽 2 位收件人"_s), qPrintable(output));
    QFile log(rcpts);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The log is compared whole, so it shows not only that u2 was sent to but also that u0 and u1
    // were never offered to the server.
    QCOMPARE(log.readAll(), QByteArray("u2@example.test\n"));
    // The addresses left out are still recorded in run 2, with their own state, rather than
    // dropped from it.
    QCOMPARE(m_home->inState(2, u"已屏蔽"_s),
             (QSet<QString>{u"u0@example.test"_s, u"u1@example.test"_s}));
    QCOMPARE(dovecot.mailFiles(), before);

    // The findings are in the log of the run they came from, with their proof.
    QCOMPARE(m_home->run({u"run"_s, u"show"_s, u"1"_s, u"--db"_s, m_home->database()}), 0);
    QVERIFY2(m_home->output().contains(u"邮箱扫描的发现：2 条"_s), qPrintable(m_home->output()));
    QVERIFY2(m_home->output().contains(u"退信 u1@example.test：5.1.1"_s),
             qPrintable(m_home->output()));
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    const Result<QList<SendRunFinding>> findings = runFindings(*database, 1);
    QVERIFY(findings && findings->size() == 2);
    QVERIFY2(!findings->at(0).proof.isEmpty(), qPrintable(findingText(findings->at(0))));
    // Run 2 did the scanning, but the findings belong to run 1, whose mail bounced.
    QVERIFY(runFindings(*database, 2)->isEmpty());
    // Lets go of the test's connection before the program opens the same database and writes to it
    // again.
    database.reset();

    // A scan that cannot log in is a warning: the send goes on.
    const QStringList refused =
        sendArguments + scanFirst +
        QStringList{kWrongPasswordVariable, u"--port"_s, QString::number(server.port())};
    // The failed login does not change the exit code; only the warning in the output tells of it.
    QCOMPARE(m_home->run(refused), 0);
    QVERIFY2(m_home->output().contains(u"注意: 发送前读取退信没有完成, 照样发送"_s),
             qPrintable(m_home->output()));
    QVERIFY2(m_home->output().contains(u"拒绝了登录"_s), qPrintable(m_home->output()));
    // u0 and u1 stay blocked without a new scan, from the suppression list that run 2 filled.
    QCOMPARE(m_home->inState(3, u"已屏蔽"_s).size(), 2);
    QCOMPARE(m_home->inState(3, u"accepted"_s), QSet<QString>{u"u2@example.test"_s});
}

void TestMailboxScan::connectionFaultsAreToldClearly_data()
{
    QTest::addColumn<QString>("security");
    QTest::addColumn<bool>("starttlsPort");
    QTest::addColumn<QString>("password"); // the variable that holds it, when not the right one
    QTest::addColumn<bool>("trustAuthority");
    // In these tests 0 is a scan that finished and 2 one that read nothing, whether the arguments,
    // the encryption or the login failed. A scan that stops after saving part of its work gives 1,
    // as aDropMidFetchKeepsWhatWasRead() checks.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::newRow("STARTTLS") << u"starttls"_s << true << QString() << true << 0
                              << u"读取 1 封邮件"_s;
    QTest::newRow("wrong password") << u"ssl"_s << false << kWrongPasswordVariable << true << 2
                                    << u"拒绝了登录 sender@example.test"_s;
    // The server and its certificate are the same as in the other rows. Only the --ca-file option
    // is missing, so the program has no reason to accept the test's own authority.
    QTest::newRow("untrusted certificate")
        << u"ssl"_s << false << QString() << false << 2 << u"TLS 加密失败"_s;
    // The port here would accept an unencrypted connection, so the refusal comes from the
    // program's check of its option and not from the server.
    QTest::newRow("plain text refused")
        << u"none"_s << true << QString() << true << 2 << u"--security 只能是 ssl 或 starttls"_s;
}

void TestMailboxScan::connectionFaultsAreToldClearly()
{
    QFETCH(QString, security);
    QFETCH(bool, starttlsPort);
    QFETCH(QString, password);
    QFETCH(bool, trustAuthority);
    QFETCH(int, code);
    QFETCH(QString, said);
    DovecotServer dovecot;
    QString error;
    QVERIFY2(
        dovecot.start(m_certificates.certificate(u"good"_s), m_certificates.key(u"good"_s), &error),
        qPrintable(error));
    // The only message in the mailbox, which is why the STARTTLS row expects exactly one to be
    // read.
    QVERIFY(dovecot.deliver("From: friend@example.org\r\nSubject: hi\r\n\r\nHi\r\n"));
    QStringList arguments =
        scanArguments(starttlsPort ? dovecot.imapPort() : dovecot.imapsPort(), security);
    // Removes two entries, the option and the file name after it. Removing one would leave the
    // file name standing as a stray argument.
    if (!trustAuthority)
        arguments.remove(arguments.indexOf(u"--ca-file"_s), 2);
    if (!password.isEmpty())
        arguments[arguments.indexOf(kPasswordVariable)] = password;
    QCOMPARE(m_home->run(arguments), code);
    QVERIFY2(m_home->output().contains(said), qPrintable(m_home->output()));
    // The password never shows.
    QVERIFY(!m_home->output().contains(QLatin1StringView(DovecotServer::kPassword)));
}

// Needs more than one batch of mail: the first has to be saved before the connection is cut, and
// the second has to be unfinished.
void TestMailboxScan::aDropMidFetchKeepsWhatWasRead()
{
    DovecotServer dovecot;
    QString error;
    QVERIFY2(
        dovecot.start(m_certificates.certificate(u"good"_s), m_certificates.key(u"good"_s), &error),
        qPrintable(error));
    // The first batch holds a bounce; the connection drops in the second.
    QVERIFY(dovecot.deliver(report(u"qq-not-found.eml"_s, u"Li.Ming@Example.cn"_s)));
    // Sets where the cut falls. At about 20,000 bytes a message, the first 50 come to roughly 1 MB
    // and the first 100 to roughly 2 MB, so a cut at 1,500,000 lands in the second batch. Changing
    // the filler, the count or the limit alone can move it out of there.
    const QByteArray filler(20'000, 'x');
    for (int i = 0; i < 119; ++i)
        QVERIFY(dovecot.deliver("From: friend@example.org\r\nSubject: note " +
                                QByteArray::number(i) + "\r\n\r\n" + filler + "\r\n"));
    ScriptServer proxy;
    QVERIFY(proxy.start(u"cutting_proxy.py"_s,
                        {QString::number(dovecot.imapsPort()), QString::number(1'500'000)}));
    // Exit code 1, not 2, because part of the mailbox was read and kept.
    QCOMPARE(m_home->run(scanArguments(proxy.port())), 1);
    QVERIFY2(m_home->output().contains(
                 u"扫描中途停止: 与邮箱服务器 127.0.0.1 的连接中断了; 已读的 50 封已保存"_s),
             qPrintable(m_home->output()));
    QVERIFY(suppressed().contains(u"li.ming@example.cn"_s));

    // This scan goes straight to Dovecot, on another port than the proxy's, and still continues
    // after the saved 50: 120 - 50 = 70. Nothing new is found because the only bounce was in the
    // first batch.
    QCOMPARE(m_home->run(scanArguments(dovecot.imapsPort())), 0);
    QVERIFY2(m_home->output().contains(u"读取 70 封邮件; 新发现 0 条"_s),
             qPrintable(m_home->output()));
}

void TestMailboxScan::aHugeAnswerIsRefused_data()
{
    // Passed on to the scripted server, which chooses its oversized answer by it.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    // A literal of 4 GB in a fetch: the scan stops, keeping what it read.
    QTest::newRow("literal") << u"literal"_s << 1
                             << u"邮箱服务器发来的一段数据过大 (4000000000 字节)"_s;
    // A search answer that never ends: nothing could be read.
    QTest::newRow("line") << u"line"_s << 2 << u"邮箱服务器发来的一段数据过大"_s;
}

// The size of 4000000000 is above 2147483647, the largest signed 32-bit number, so it can only
// appear correctly in the message if it is parsed into a wider type. The "line" row expects no
// size, since an answer without an end has none to quote.
void TestMailboxScan::aHugeAnswerIsRefused()
{
    QFETCH(QString, mode);
    QFETCH(int, code);
    QFETCH(QString, said);
    ScriptServer server;
    QVERIFY(server.start(u"huge_literal_imap_server.py"_s, {m_certificates.certificate(u"good"_s),
                                                            m_certificates.key(u"good"_s), mode}));
    QCOMPARE(m_home->run(scanArguments(server.port())), code);
    QVERIFY2(m_home->output().contains(said), qPrintable(m_home->output()));
}

// Server, port, security and user come from the settings file here; only the password variable,
// the authority and the database are given as options.
void TestMailboxScan::withoutAServerTheWindowsMailboxIsScanned()
{
    DovecotServer dovecot;
    QString error;
    QVERIFY2(
        dovecot.start(m_certificates.certificate(u"good"_s), m_certificates.key(u"good"_s), &error),
        qPrintable(error));
    QVERIFY(dovecot.deliver(report(u"qq-not-found.eml"_s, u"Li.Ming@Example.cn"_s)));
    // The account as the 读取退信 window keeps it.
    QDir().mkpath(QFileInfo(m_home->userSettingsFile()).path());
    QFile settings(m_home->userSettingsFile());
    QVERIFY(settings.open(QIODevice::WriteOnly));
    // The keys and the [Mailbox] group have to match what the program reads. The port has to be
    // written at run time, because Dovecot's is known only once it has started.
    settings.write(
        u"[Mailbox]\nServer=127.0.0.1\nPort=%1\nSecurity=ssl\nUser=%2\n"_s.arg(dovecot.imapsPort())
            .arg(QLatin1StringView(DovecotServer::kUser))
            .toUtf8());
    // Closing flushes the buffered text to disk, so the program finds the whole file when it
    // starts.
    settings.close();
    const QStringList arguments = {u"mailbox"_s,        u"scan"_s,
                                   u"--password-env"_s, kPasswordVariable,
                                   u"--ca-file"_s,      m_certificates.authorityFile(),
                                   u"--db"_s,           m_home->database()};
    QCOMPARE(m_home->run(arguments), 0);
    QVERIFY2(m_home->output().contains(u"读取 1 封邮件; 新发现 1 条; 加入屏蔽名单 1 个地址"_s),
             qPrintable(m_home->output()));
    // An option takes its part's place: another port is another server.
    QCOMPARE(m_home->run(arguments + QStringList{u"--port"_s, u"1"_s}), 2);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file has to be
// included because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMailboxScan)
#include "test_mailbox_scan.moc"
