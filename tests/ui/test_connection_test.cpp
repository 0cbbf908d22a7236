#include "app/ansi_codec.h"
#include "mail/smtp_reply.h"
#include "settings/connection_check.h"
#include "settings/secret_store.h"
#include "settings/server_settings.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/test_context.h"
#include "ui/connection_test_dialog.h"
#include "ui/server_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tarvolin;
using namespace tarvolin::ui;
using tarvolin::test::Aiosmtpd;
using tarvolin::test::TestCertificates;
using tarvolin::test::TestContext;

namespace {

const QString kUser = QStringLiteral("sales@tarvolin.test");
const QString kPassword = QStringLiteral("Pa55-授权码");

using tarvolin::test::MissingSecretStore;

// The server panel filled for a STARTTLS server with login on 127.0.0.1.
struct Panel {
    TestContext t;
    QWidget host;
    ServerPanel* panel = nullptr;

    Panel(quint16 port, const QList<QSslCertificate>& authority)
    {
        t.state().varIniFile = t.context->paths.iniFile();
        panel = new ServerPanel(*t.context, &host);
        panel->setPasswordBook(
            std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>()));
        panel->setExtraCaCertificates(authority);
        panel->txtSmtpServer->setText(QStringLiteral("127.0.0.1"));
        panel->cboSecurity->setCurrentIndex(
            panel->cboSecurity->findData(int(ConnectionSecurity::StartTls)));
        panel->txtPort->setText(QString::number(port));
        panel->txtUser->setText(kUser);
    }

    // Runs the test to its end; the window of the test, or null.
    ConnectionTestDialog* run()
    {
        panel->cmdTestConnection->click();
        if (!QTest::qWaitFor([this] { return panel->connectionTest() != nullptr; }, 5000))
            return nullptr;
        ConnectionTestDialog* dialog = panel->connectionTest();
        if (!QTest::qWaitFor([dialog] { return !dialog->isRunning(); }, 20000))
            return nullptr;
        return dialog;
    }
};

// The server greets with greeting, offers AUTH and answers it with
// authReply.
void answerWith(QTcpServer& server, const QByteArray& greeting, const QByteArray& authReply)
{
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, greeting, authReply] {
        QTcpSocket* socket = server.nextPendingConnection();
        socket->write(greeting);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, authReply] {
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine().toUpper();
                if (line.startsWith("EHLO"))
                    socket->write("250-smtp.test\r\n250 AUTH PLAIN LOGIN\r\n");
                else if (line.startsWith("AUTH"))
                    socket->write(authReply);
                else if (line.startsWith("QUIT"))
                    socket->write("221 bye\r\n");
            }
        });
    });
}

// Set in the copy of this test that tableProblemInCopy runs in.
constexpr char kNoTable[] = "TARVOLIN_TEST_NO_REPLY_TABLE";

} // namespace

class TestConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!Aiosmtpd::available())
            QSKIP("python3-aiosmtpd is not installed");
        QVERIFY(m_certificates.make());
    }

    void listsEachStepAndSendsNoMail_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("step");
        QTest::newRow("right password") << kPassword << true << "------登录成功------";
        QTest::newRow("wrong password")
            << QStringLiteral("wrong-one") << false
            << "    (535: 登录名或密码不正确; 有的邮箱要求使用授权码代替登录密码。)";
    }
    void listsEachStepAndSendsNoMail()
    {
        QFETCH(QString, password);
        QFETCH(bool, ok);
        QFETCH(QString, step);
        Aiosmtpd server;
        QVERIFY(server.start(
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls")) +
            QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword}));
        Panel p(server.port(), m_certificates.authority());
        p.panel->txtPassword->setText(password);
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        const QString steps = dialog->txtSteps->toPlainText();
        QVERIFY2(steps.split(u'\n').contains(step), qPrintable(steps));
        QVERIFY(steps.contains(QStringLiteral("------TLS 加密已建立------")));
        QVERIFY(steps.contains(QStringLiteral("AUTH PLAIN ****")));
        QVERIFY(!steps.contains(password));
        QCOMPARE(dialog->lbResult->text().startsWith(QStringLiteral("连接测试成功")), ok);
        QVERIFY(server.messages().isEmpty());
        QVERIFY(p.t.dialogs.shown().isEmpty());
    }

    void asksForThePasswordWhenNoneIsKept()
    {
        Aiosmtpd server;
        QVERIFY(server.start(
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls")) +
            QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword}));
        Panel p(server.port(), m_certificates.authority());
        p.t.dialogs.answerInput(kPassword);
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        QVERIFY2(dialog->lbResult->text().startsWith(QStringLiteral("连接测试成功")),
                 qPrintable(dialog->txtSteps->toPlainText()));
        QCOMPARE(p.t.dialogs.shown().size(), 1);
        QVERIFY(p.t.dialogs.shown()[0].input.password);
    }

    // No password, no test: no window shows and nothing connects.
    void declinedPasswordShowsNoTestWindow()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        Panel p(listener.serverPort(), {});
        p.t.dialogs.answerInput(std::nullopt);
        p.panel->cmdTestConnection->click();
        QTRY_COMPARE(p.t.dialogs.shown().size(), 1);
        QVERIFY(p.t.dialogs.shown()[0].input.password);
        QTRY_VERIFY(!p.panel->connectionTest());
        const QWidgetList windows = QApplication::topLevelWidgets();
        QVERIFY(std::none_of(windows.begin(), windows.end(), [](QWidget* w) {
            return w->objectName() == u"frmConnectionTest" && w->isVisible();
        }));
        QVERIFY(!listener.waitForNewConnection(200));
    }

    void untrustedCertificateFailsTheTest()
    {
        Aiosmtpd server;
        QVERIFY(server.start(
            m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("implicit"))));
        Panel p(server.port(), {});
        p.panel->cboSecurity->setCurrentIndex(
            p.panel->cboSecurity->findData(int(ConnectionSecurity::Tls)));
        p.panel->txtPort->setText(QString::number(server.port()));
        p.panel->txtUser->clear();
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        QVERIFY(dialog->lbResult->text().startsWith(QStringLiteral("连接测试失败")));
        QVERIFY2(dialog->lbResult->text().contains(QStringLiteral("颁发者不受信任")),
                 qPrintable(dialog->lbResult->text()));
    }

    void refusedServerNameStartsNoTest()
    {
        Panel p(25, {});
        p.panel->txtSmtpServer->setText(QStringLiteral("mailhost"));
        p.panel->cmdTestConnection->click();
        QCOMPARE(p.t.dialogs.messageTexts(),
                 QStringList{QStringLiteral("对不起,您输入的邮件服务器不正确。\r\n\r\n") +
                             servertext::kBadServerReason});
        QVERIFY(!p.panel->connectionTest());
    }

    // The result names only what was tried.
    void successSaysWhatWasTested_data()
    {
        QTest::addColumn<QString>("tls");  // the server's: "none" or "starttls"
        QTest::addColumn<int>("security"); // the panel's choice
        QTest::addColumn<bool>("login");   // a login name given
        QTest::addColumn<QString>("result");
        QTest::newRow("plain, no login")
            << "none" << int(ConnectionSecurity::None) << false
            << QStringLiteral("连接测试成功: 可以连接 (没有选择加密, 没有登录)。");
        QTest::newRow("STARTTLS, no login")
            << "starttls" << int(ConnectionSecurity::StartTls) << false
            << QStringLiteral("连接测试成功: 可以连接和加密 (没有登录)。");
        QTest::newRow("plain with login on this machine")
            << "none" << int(ConnectionSecurity::None) << true
            << QStringLiteral("连接测试成功: 可以连接和登录 (没有选择加密)。");
        QTest::newRow("STARTTLS with login")
            << "starttls" << int(ConnectionSecurity::StartTls) << true
            << QStringLiteral("连接测试成功: 可以连接、加密和登录。");
    }
    void successSaysWhatWasTested()
    {
        QFETCH(QString, tls);
        QFETCH(int, security);
        QFETCH(bool, login);
        QFETCH(QString, result);
        QStringList options =
            tls == u"none"
                ? QStringList{}
                : m_certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls"));
        if (login)
            options << QStringLiteral("--user") << kUser << QStringLiteral("--password")
                    << kPassword;
        Aiosmtpd server;
        QVERIFY(server.start(options));
        Panel p(server.port(), m_certificates.authority());
        p.panel->cboSecurity->setCurrentIndex(p.panel->cboSecurity->findData(security));
        p.panel->txtPort->setText(QString::number(server.port()));
        p.panel->txtUser->setText(login ? kUser : QString());
        p.panel->txtPassword->setText(login ? kPassword : QString());
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        QVERIFY2(dialog->lbResult->text() == result,
                 qPrintable(dialog->lbResult->text() + u'\n' + dialog->txtSteps->toPlainText()));
    }

    void refusedConnectionGetsAHintAboutPortAndSecurity()
    {
        // A port on this machine where nothing listens.
        quint16 closed = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            closed = probe.serverPort();
        }
        Panel p(closed, {});
        p.panel->txtUser->clear();
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        const QString text = dialog->lbResult->text();
        QVERIFY2(text.startsWith(QStringLiteral("连接测试失败: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("提示: 服务器的端口 %1 没有接受连接").arg(closed)),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("465 端口用 SSL/TLS, 587 端口用 STARTTLS")));
    }

    // The hint follows what happened, not the words of the failure: a server
    // that turns the client away in its own words was reached on its port.
    void serverRefusingInWordsGetsNoPortHint()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, &server, [&server] {
            QTcpSocket* socket = server.nextPendingConnection();
            socket->write(toAnsi(u"554 5.7.1 服务器拒绝连接\r\n"));
        });
        Panel p(server.serverPort(), {});
        p.panel->txtUser->clear();
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        const QString text = dialog->lbResult->text();
        QVERIFY2(text.startsWith(QStringLiteral("连接测试失败: ")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("没有接受连接")), qPrintable(text));
    }

    // The server's error replies are explained by the reply table where it
    // knows them (at the stage they come), else by the meaning of the code.
    void errorRepliesAreExplainedByTheTable_data()
    {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QByteArray>("authReply"); // empty: the greeting fails
        QTest::addColumn<QString>("explanation");
        QTest::newRow("provider's greeting")
            << QByteArray("421 HL:ICC 127.0.0.1 too many connections\r\n") << QByteArray()
            << QStringLiteral(
                   "    (网易邮箱：这个网络地址连接或发送太多，被暂时禁止连接（421 HL），"
                   "暂停 30 分钟后重新连接)");
        QTest::newRow("standard greeting of two lines")
            << QByteArray("554-5.7.1 Client host blocked\r\n554 see http://x.test\r\n")
            << QByteArray() << QStringLiteral("    (服务器拒绝了这次连接（554），发送已停止)");
        QTest::newRow("provider's login reply")
            << QByteArray("220 smtp.test\r\n")
            << QByteArray("451 Requested mail action not taken: too much fail authentication\r\n")
            << QStringLiteral("    (网易邮箱：登录失败的次数太多，被暂时禁止登录（451），"
                              "请检查密码或授权码；30 分钟后再试)");
        QTest::newRow("the login's words in the greeting")
            << QByteArray("451 too much fail authentication\r\n") << QByteArray()
            << QStringLiteral("    (服务器处理时出错（451），5 分钟后再试)");
        QTest::newRow("a reply the table does not know")
            << QByteArray("220 smtp.test\r\n") << QByteArray("535 5.7.8 Error\r\n")
            << QStringLiteral(
                   "    (535: 登录名或密码不正确; 有的邮箱要求使用授权码代替登录密码。)");
    }
    void errorRepliesAreExplainedByTheTable()
    {
        QFETCH(QByteArray, greeting);
        QFETCH(QByteArray, authReply);
        QFETCH(QString, explanation);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        answerWith(server, greeting, authReply);
        Panel p(server.serverPort(), {});
        p.panel->cboSecurity->setCurrentIndex(
            p.panel->cboSecurity->findData(int(ConnectionSecurity::None)));
        p.panel->txtPassword->setText(kPassword);
        ConnectionTestDialog* dialog = p.run();
        QVERIFY(dialog);
        const QStringList steps = dialog->txtSteps->toPlainText().split(u'\n');
        QVERIFY2(steps.count(explanation) == 1, qPrintable(steps.join(u'\n')));
        QVERIFY(dialog->lbResult->text().startsWith(QStringLiteral("连接测试失败")));
    }

    // The window in a program whose reply table is missing: a copy of this
    // test in a folder of its own, without the table, runs tableProblemInCopy.
    void missingTableIsSaidOnce()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("test_connection_test"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QFile ini(dir.filePath(QStringLiteral("installation.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.close();
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(
            QString::fromLatin1(kNoTable),
            QStringLiteral("回复规则文件 %1 不存在。发送按回复代码的标准含义处理。")
                .arg(QDir::toNativeSeparators(dir.filePath(QStringLiteral("smtp_replies.json")))));
        process.setProcessEnvironment(env);
        process.start(copy, {QStringLiteral("tableProblemInCopy")});
        QVERIFY(process.waitForFinished(120'000));
        const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output);
        QVERIFY2(output.contains("PASS   : TestConnectionTest::tableProblemInCopy"), output);
    }
    void tableProblemInCopy()
    {
        if (!qEnvironmentVariableIsSet(kNoTable))
            QSKIP("run by missingTableIsSaidOnce in a copy of this test");
        const QString problem = qEnvironmentVariable(kNoTable);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        answerWith(server, "451 MI:SFQ too many mails\r\n", {});
        Panel p(server.serverPort(), {});
        p.panel->cboSecurity->setCurrentIndex(
            p.panel->cboSecurity->findData(int(ConnectionSecurity::None)));
        p.panel->txtPassword->setText(kPassword);
        const QString standard = QStringLiteral("    (451: ") + explainReplyCode(451) + u')';
        for (const bool first : {true, false}) {
            ConnectionTestDialog* dialog = p.run();
            QVERIFY(dialog);
            const QStringList steps = dialog->txtSteps->toPlainText().split(u'\n');
            QVERIFY2(steps.contains(problem) == first, qPrintable(steps.join(u'\n')));
            QVERIFY2(steps.contains(standard), qPrintable(steps.join(u'\n')));
            dialog->close();
            QTRY_VERIFY(!p.panel->connectionTest());
        }
    }

    void hintFollowsPortAndSecurity_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("security");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("hint"); // the start of it; empty for none
        QTest::newRow("465 without SSL/TLS")
            << 465 << int(ConnectionSecurity::StartTls) << false
            << QStringLiteral("提示: 465 端口通常要求 SSL/TLS 加密");
        QTest::newRow("465 with no security")
            << 465 << int(ConnectionSecurity::None) << false
            << QStringLiteral("提示: 465 端口通常要求 SSL/TLS 加密");
        QTest::newRow("587 with SSL/TLS") << 587 << int(ConnectionSecurity::Tls) << false
                                          << QStringLiteral("提示: 587 端口通常不用 SSL/TLS");
        QTest::newRow("25 with SSL/TLS") << 25 << int(ConnectionSecurity::Tls) << false
                                         << QStringLiteral("提示: 25 端口通常不用 SSL/TLS");
        QTest::newRow("usual pair, other fault")
            << 587 << int(ConnectionSecurity::StartTls) << false << QString();
        QTest::newRow("refused on the usual pair")
            << 465 << int(ConnectionSecurity::Tls) << true
            << QStringLiteral("提示: 服务器的端口 465 没有接受连接");
    }
    void hintFollowsPortAndSecurity()
    {
        QFETCH(int, port);
        QFETCH(int, security);
        QFETCH(bool, refused);
        QFETCH(QString, hint);
        ConnectionSettings settings;
        settings.port = quint16(port);
        settings.security = ConnectionSecurity(security);
        const QString given = connectionFailureHint(settings, refused);
        if (hint.isEmpty())
            QVERIFY2(given.isEmpty(), qPrintable(given));
        else
            QVERIFY2(given.startsWith(hint), qPrintable(given));
    }

private:
    TestCertificates m_certificates;
};

QTEST_MAIN(TestConnectionTest)
#include "test_connection_test.moc"
