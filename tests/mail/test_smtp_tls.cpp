#include "mail/smtp_client.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/send_event_log.h"
#include "tests/mail/test_certificates.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

const QString kUser = QStringLiteral("sales@tarvolin.test");
const QString kPassword = QStringLiteral("S3cret-授权码");

struct Run {
    SmtpClient client;
    SendEventLog log;
    QStringList& lines = log.lines; // the transcript
    std::optional<SendResult>& result = log.result;
    std::optional<bool> tested;

    Run(ConnectionSecurity security, const SmtpLogin& login,
        const QList<QSslCertificate>& authority)
    {
        client.setSecurity(security);
        client.setLogin(login);
        client.setExtraCaCertificates(authority);
        log.watch(client);
        QObject::connect(&client, &SmtpClient::testFinished,
                         [this](bool ok, const QString&) { tested = ok; });
    }

    // Connects and sends one mail; false when it never got to a result.
    bool send(quint16 port, const QString& host = QStringLiteral("127.0.0.1"), int count = 1)
    {
        QSignalSpy connected(&client, &SmtpClient::connected);
        QSignalSpy failed(&client, &SmtpClient::connectFailed);
        client.connectToServer(host, port, nullptr);
        if (!QTest::qWaitFor([&] { return !connected.isEmpty() || !failed.isEmpty(); }, 15000))
            return false;
        if (!failed.isEmpty())
            return true;
        SendJob job;
        job.mail = {kUser, QStringLiteral("特沃林"), QStringLiteral("主题"),
                    QStringLiteral("正文")};
        for (int i = 1; i <= count; ++i)
            job.recipients.append(
                {0, QStringLiteral("user%1@example.test").arg(i), QStringLiteral("客户"), {}});
        if (!client.send(job, nullptr))
            return false;
        return QTest::qWaitFor([&] { return result.has_value(); }, 60000);
    }

    QString text() const { return lines.join(u'\n'); }
    // Why the connection or the send failed.
    QString failure() const
    {
        if (result)
            return result->failure;
        if (const auto failed = log.all<send_event::ConnectFailed>(); !failed.isEmpty())
            return failed.last().reason;
        return {};
    }
    bool loggedInWith(const QString& mechanism) const
    {
        const auto auth = log.all<send_event::AuthStarted>();
        return auth.size() == 1 && auth[0].mechanism == mechanism &&
               log.has(send_event::Note::Kind::LoggedIn);
    }
};

} // namespace

class TestSmtpTls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!Aiosmtpd::available())
            QSKIP("python3-aiosmtpd is not installed");
        QVERIFY(m_certificates.make());
    }

    void sendsOverEncryptedConnectionWithLogin_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("loginOnly");
        QTest::addColumn<QString>("mechanism");
        QTest::newRow("SSL/TLS, PLAIN") << "implicit" << false << "PLAIN";
        QTest::newRow("SSL/TLS, LOGIN only") << "implicit" << true << "LOGIN";
        QTest::newRow("STARTTLS, PLAIN") << "starttls" << false << "PLAIN";
        QTest::newRow("STARTTLS, LOGIN only") << "starttls" << true << "LOGIN";
    }
    void sendsOverEncryptedConnectionWithLogin()
    {
        QFETCH(QString, mode);
        QFETCH(bool, loginOnly);
        QFETCH(QString, mechanism);
        Aiosmtpd server;
        QStringList options = m_certificates.serverOptions(QStringLiteral("good"), mode);
        options << QStringLiteral("--user") << kUser << QStringLiteral("--password") << kPassword;
        if (loginOnly)
            options << QStringLiteral("--no-plain");
        QVERIFY(server.start(options));

        Run run(mode == u"implicit" ? ConnectionSecurity::Tls : ConnectionSecurity::StartTls,
                {kUser, kPassword}, m_certificates.authority());
        QVERIFY(run.send(server.port()));
        QVERIFY2(run.result && run.result->outcome == SendResult::Outcome::Completed,
                 qPrintable(run.text()));
        QCOMPARE(run.result->accepted, 1);
        QTRY_COMPARE(server.messages().size(), 1);
        QVERIFY(run.loggedInWith(mechanism));
        QCOMPARE(run.log.has(send_event::Note::Kind::TlsEstablished), mode == u"starttls");
        // Neither the password nor any encoding of it shows.
        const QString text = run.text();
        QVERIFY(!text.contains(kPassword));
        QVERIFY(!text.contains(QString::fromLatin1(kPassword.toUtf8().toBase64())));
        QVERIFY(!text.contains(QString::fromLatin1(
            (QByteArray(1, '\0') + kUser.toUtf8() + '\0' + kPassword.toUtf8()).toBase64())));
    }

    void refusesCertificateAndSendsNothing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("trustAuthority");
        QTest::addColumn<QString>("reason");
        for (const QString& mode : {QStringLiteral("implicit"), QStringLiteral("starttls")}) {
            QTest::addRow("%s, expired", qPrintable(mode))
                << mode << "expired" << true << QStringLiteral("已过期");
            QTest::addRow("%s, wrong name", qPrintable(mode))
                << mode << "wrongname" << true << QStringLiteral("名称不符");
            QTest::addRow("%s, untrusted issuer", qPrintable(mode))
                << mode << "good" << false << QStringLiteral("颁发者不受信任");
        }
    }
    void refusesCertificateAndSendsNothing()
    {
        QFETCH(QString, mode);
        QFETCH(QString, certificate);
        QFETCH(bool, trustAuthority);
        QFETCH(QString, reason);
        Aiosmtpd server;
        QVERIFY(server.start(m_certificates.serverOptions(certificate, mode)));
        Run run(mode == u"implicit" ? ConnectionSecurity::Tls : ConnectionSecurity::StartTls, {},
                trustAuthority ? m_certificates.authority() : QList<QSslCertificate>{});
        QVERIFY(run.send(server.port()));
        QVERIFY2(run.failure().contains(reason), qPrintable(run.text()));
        QVERIFY2(run.failure().contains(QStringLiteral("没有发送任何内容")),
                 qPrintable(run.text()));
        QCOMPARE(run.log.count<send_event::RecipientWritten>(), 0);
        QVERIFY(!run.result || run.result->outcome == SendResult::Outcome::Failed);
        QVERIFY(!run.client.isConnected());
        QVERIFY(server.messages().isEmpty());
    }

    void stopsWhenStartTlsIsNotOffered()
    {
        Aiosmtpd server;
        QVERIFY(server.start());
        Run run(ConnectionSecurity::StartTls, {}, m_certificates.authority());
        QVERIFY(run.send(server.port()));
        QCOMPARE(run.result->outcome, SendResult::Outcome::Failed);
        QVERIFY2(run.failure().contains(QStringLiteral("没有提供 STARTTLS")),
                 qPrintable(run.text()));
        QVERIFY(!run.client.isConnected());
        QVERIFY(server.messages().isEmpty());
    }

    void wrongPasswordIsReportedAndSendsNothing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("loginOnly");
        QTest::newRow("PLAIN") << "starttls" << false;
        QTest::newRow("LOGIN") << "implicit" << true;
    }
    void wrongPasswordIsReportedAndSendsNothing()
    {
        QFETCH(QString, mode);
        QFETCH(bool, loginOnly);
        Aiosmtpd server;
        QStringList options = m_certificates.serverOptions(QStringLiteral("good"), mode);
        options << QStringLiteral("--user") << kUser << QStringLiteral("--password") << kPassword;
        if (loginOnly)
            options << QStringLiteral("--no-plain");
        QVERIFY(server.start(options));
        Run run(mode == u"implicit" ? ConnectionSecurity::Tls : ConnectionSecurity::StartTls,
                {kUser, QStringLiteral("wrong-password")}, m_certificates.authority());
        QVERIFY(run.send(server.port()));
        QCOMPARE(run.result->outcome, SendResult::Outcome::Failed);
        QVERIFY2(run.failure().contains(QStringLiteral("不接受登录名或密码")),
                 qPrintable(run.text()));
        QVERIFY(!run.text().contains(QStringLiteral("wrong-password")));
        QVERIFY(server.messages().isEmpty());
    }

    // A server (or someone in between) that puts a reply right behind the
    // 220 to STARTTLS: taken as the answer to the EHLO after the handshake,
    // it would hide the server's AUTH and the login would fail.
    void dropsBytesSentBeforeTheHandshake()
    {
        Aiosmtpd server;
        QStringList options =
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls"));
        options << QStringLiteral("--user") << kUser << QStringLiteral("--password") << kPassword
                << QStringLiteral("--inject") << QStringLiteral("250 injected");
        QVERIFY(server.start(options));
        Run run(ConnectionSecurity::StartTls, {kUser, kPassword}, m_certificates.authority());
        QVERIFY(run.send(server.port()));
        QVERIFY2(run.result->outcome == SendResult::Outcome::Completed, qPrintable(run.text()));
        QVERIFY(run.loggedInWith(QStringLiteral("PLAIN")));
        QTRY_COMPARE(server.messages().size(), 1);
    }

    // Pipelined groups wait for the network when much is queued: over TLS
    // the writer must hear of the bytes written, or a long list stalls. In
    // many transactions each one's commands follow the final "." of the one
    // before: its reply is taken though they are still queued, encrypted.
    void longPipelinedListGoesThroughTls_data()
    {
        QTest::addColumn<int>("perMessage");
        QTest::addColumn<int>("recipients");
        // One transaction for the whole list, as a server that takes any
        // number allows.
        QTest::newRow("one transaction") << 60000 << 60000;
        QTest::newRow("transactions of 100") << 100 << 5000;
    }
    void longPipelinedListGoesThroughTls()
    {
        QFETCH(int, perMessage);
        QFETCH(int, recipients);
        Aiosmtpd server;
        QVERIFY(server.start(
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("implicit")) +
            QStringList{QStringLiteral("--pipelining")}));
        Run run(ConnectionSecurity::Tls, {}, m_certificates.authority());
        run.client.setRecipientsPerMessage(perMessage);
        QVERIFY(run.send(server.port(), QStringLiteral("127.0.0.1"), recipients));
        QVERIFY2(run.result->outcome == SendResult::Outcome::Completed,
                 qPrintable(run.lines.last()));
        QCOMPARE(run.result->accepted, recipients);
        QCOMPARE(run.log.count<send_event::TransactionQueued>(), recipients / perMessage);
        QTRY_COMPARE(server.messages().size(), recipients / perMessage);
    }

    // A server that waits for a TLS handshake says nothing to a plain client.
    void silentPortSuggestsSslTls()
    {
        ScriptedSmtpServer server;
        server.greetingDelayMs = 60000;
        Run run(ConnectionSecurity::None, {}, {});
        SmtpTimeouts timeouts;
        timeouts.greeting = 300;
        run.client.setTimeouts(timeouts);
        QVERIFY(run.send(server.port()));
        QVERIFY2(run.failure().contains(QStringLiteral("请选择 SSL/TLS")), qPrintable(run.text()));
    }

    void refusedStartTlsSendsNothingMore()
    {
        ScriptedSmtpServer server;
        server.ehloReply = "250-scripted.test\r\n250 STARTTLS\r\n";
        server.overrides.insert("STARTTLS",
                                "454 4.7.0 TLS not available due to temporary reason\r\n");
        Run run(ConnectionSecurity::StartTls, {kUser, kPassword}, {});
        QVERIFY(run.send(server.port()));
        QCOMPARE(run.result->outcome, SendResult::Outcome::Failed);
        QVERIFY2(run.failure().startsWith(QStringLiteral("服务器拒绝了 STARTTLS 命令")),
                 qPrintable(run.text()));
        QVERIFY(run.failure().endsWith(
            QStringLiteral("454 4.7.0 TLS not available due to temporary reason")));
        QCOMPARE(server.commands.last(), QByteArray("STARTTLS"));
        QVERIFY(!server.received.contains("AUTH") && !server.received.contains("MAIL"));
        QTRY_VERIFY(!server.hasClient());
    }

    // A login over a plain connection goes only to this machine's own server.
    void plainLoginOnlyOnLoopback_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("sent");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << true;
        QString other;
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                other = address.toString();
        }
        if (!other.isEmpty())
            QTest::newRow("another address") << other << false;
    }
    void plainLoginOnlyOnLoopback()
    {
        QFETCH(QString, host);
        QFETCH(bool, sent);
        Aiosmtpd server;
        QVERIFY(server.start({QStringLiteral("--host"), host, QStringLiteral("--user"), kUser,
                              QStringLiteral("--password"), kPassword}));
        Run run(ConnectionSecurity::None, {kUser, kPassword}, {});
        QVERIFY(run.send(server.port(), host));
        QVERIFY2(run.result.has_value(), qPrintable(run.text()));
        QCOMPARE(run.result->outcome == SendResult::Outcome::Completed, sent);
        QCOMPARE(run.loggedInWith(QStringLiteral("PLAIN")), sent);
        QCOMPARE(run.log.count<send_event::AuthStarted>(), sent ? 1 : 0);
        if (!sent)
            QVERIFY(run.failure().contains(QStringLiteral("不能以明文发送登录名和密码")));
        QTRY_COMPARE(server.messages().size(), sent ? 1 : 0);
    }

    void connectionTestLogsInAndSendsNoMail_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ok");
        QTest::newRow("right password") << kPassword << true;
        QTest::newRow("wrong password") << QStringLiteral("nope") << false;
    }
    void connectionTestLogsInAndSendsNoMail()
    {
        QFETCH(QString, password);
        QFETCH(bool, ok);
        Aiosmtpd server;
        QStringList options =
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls"));
        options << QStringLiteral("--user") << kUser << QStringLiteral("--password") << kPassword;
        QVERIFY(server.start(options));
        Run run(ConnectionSecurity::StartTls, {kUser, password}, m_certificates.authority());
        QSignalSpy connected(&run.client, &SmtpClient::connected);
        QSignalSpy closed(&run.client, &SmtpClient::closed);
        run.client.connectToServer(QStringLiteral("127.0.0.1"), server.port(), nullptr);
        QVERIFY(connected.wait(15000));
        QVERIFY(run.client.testConnection(nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(run.tested.has_value(), 15000);
        QCOMPARE(*run.tested, ok);
        QVERIFY(run.log.has(send_event::Note::Kind::TlsEstablished));
        const auto finished = run.log.all<send_event::TestFinished>();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0].ok, ok);
        QCOMPARE(finished[0].failure.contains(QStringLiteral("不接受登录名或密码")), !ok);
        QCOMPARE(run.log.has(send_event::Note::Kind::LoggedIn), ok);
        // The test ends the connection either way.
        QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), 15000);
        QVERIFY(server.messages().isEmpty());
    }

private:
    TestCertificates m_certificates;
};

QTEST_GUILESS_MAIN(TestSmtpTls)
#include "test_smtp_tls.moc"
