#include "settings/secret_store.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/test_context.h"
#include "ui/connection_test_dialog.h"
#include "ui/server_panel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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
        p.panel->txtSmtpServer->setText(QStringLiteral("localhost"));
        p.panel->cmdTestConnection->click();
        QCOMPARE(p.t.dialogs.messageTexts(),
                 QStringList{QStringLiteral("对不起,您输入的邮件服务器不正确。")});
        QVERIFY(!p.panel->connectionTest());
    }

private:
    TestCertificates m_certificates;
};

QTEST_MAIN(TestConnectionTest)
#include "test_connection_test.moc"
