#include "app/settings_store.h"
#include "settings/account_limits.h"
#include "settings/secret_store.h"
#include "settings/send_accounts.h"
#include "settings/send_settings.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/file_helpers.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/secret_service.h"
#include "tests/support/test_context.h"
#include "tests/ui/main_window.h"
#include "ui/accounts_dialog.h"
#include "ui/connection_test_dialog.h"
#include "ui/limits_dialog.h"
#include "ui/server_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

using namespace tarvolin;
using tarvolin::test::MissingSecretStore;
using tarvolin::test::readBytes;
using tarvolin::test::TestContext;
using tarvolin::ui::AccountForm;
using tarvolin::ui::AccountsDialog;
namespace text = tarvolin::ui::accountsdialogtext;

namespace {

const QString kPassword = QStringLiteral("Pa55-授权码-acct");

// An installation with the shipped provider profiles and email.ini's
// account filled in.
void prepare(TestContext& t)
{
    const QString profiles = t.context->paths.providerProfilesFile();
    QFile::remove(profiles);
    QVERIFY(QFile::copy(
        QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR")).filePath(QStringLiteral("providers.json")),
        profiles));
    tarvolin::test::writeBytes(t.context->paths.iniFile(),
                               "[Config]\r\nSmtpServer=smtp.example.com\r\nEmail=me@example.com\r\n"
                               "CompanyName=ACME\r\nUser=me\r\n");
}

ProviderProfile shippedProfile(const QString& id)
{
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(
        QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR")).filePath(QStringLiteral("providers.json")));
    return profiles && profiles->find(id) ? *profiles->find(id) : ProviderProfile();
}

SendAccount account(const QString& name, const QString& server, const QString& user = {})
{
    SendAccount account;
    account.name = name;
    account.server = server;
    account.user = user;
    account.sender = (user.isEmpty() ? QStringLiteral("news") : user) + u'@' + server;
    if (user.contains(u'@'))
        account.sender = user;
    return account;
}

// The main window with the accounts window open over it.
struct Window : tarvolin::test::MainWindow {
    Window(TestContext& t, std::unique_ptr<SecretStore> secrets = {})
        : MainWindow(t)
    {
        panel->setPasswordBook(std::make_shared<PasswordBook>(
            secrets ? std::move(secrets) : std::make_unique<MissingSecretStore>()));
        panel->cmdAccounts->click();
        dialog = panel->accountsDialog();
    }
    AccountForm* add() const
    {
        dialog->cmdAdd->click();
        return dialog->form();
    }
    AccountForm* change(int index) const
    {
        dialog->lstAccounts->setCurrentItem(dialog->accountRow(index));
        dialog->cmdChange->click();
        return dialog->form();
    }
    void choose(AccountForm* form, const QString& id) const
    {
        form->cboProfile->setCurrentIndex(form->cboProfile->findData(id));
    }
    AccountsDialog* dialog = nullptr;
};

QList<SendAccount> stored(TestContext& t)
{
    return readSendAccounts(t.settings()).accounts;
}

} // namespace

class TestAccountsDialog : public QObject {
    Q_OBJECT
private slots:
    void theServerSettingsAccountComesFirstAndIsChangedThere();
    void anAddedAccountIsStoredWithItsProvidersConnectionAndLimits();
    void thePasswordEndsInTheSecretStoreAndNowhereElse();
    void withoutASecretStoreThePasswordHoldsForTheRun();
    void accountsAreChangedSwitchedAndRemoved();
    void theSameAccountTwiceIsRefused_data();
    void theSameAccountTwiceIsRefused();
    void anUnreadableEntryIsShownKeptAndRemovable();
    void limitsAreThoseOfTheAccountInTheForm();
    void theConnectionTestTriesTheAccountInTheForm();

private:
    bool startSecrets();
    tarvolin::test::SecretService m_secrets;
    std::optional<bool> m_secretsStarted;
};

bool TestAccountsDialog::startSecrets()
{
    if (!m_secretsStarted)
        m_secretsStarted = tarvolin::test::SecretService::available() && m_secrets.start();
    return *m_secretsStarted;
}

void TestAccountsDialog::theServerSettingsAccountComesFirstAndIsChangedThere()
{
    TestContext t;
    prepare(t);
    Window w(t);
    QVERIFY(w.dialog);
    QVERIFY(w.dialog->isVisible());
    QCOMPARE(w.dialog->windowTitle(), QStringLiteral("发送账户"));
    QCOMPARE(w.dialog->lstAccounts->topLevelItemCount(), 1);
    const QTreeWidgetItem* first = w.dialog->lstAccounts->topLevelItem(0);
    QCOMPARE(first->text(AccountsDialog::Server), QStringLiteral("smtp.example.com"));
    QCOMPARE(first->text(AccountsDialog::Sender), QStringLiteral("me@example.com"));
    QCOMPARE(first->text(AccountsDialog::Password), text::kFirstAccount);
    QVERIFY(!(first->flags() & Qt::ItemIsUserCheckable));
    w.dialog->lstAccounts->setCurrentItem(w.dialog->lstAccounts->topLevelItem(0));
    QVERIFY(!w.dialog->cmdChange->isEnabled());
    QVERIFY(!w.dialog->cmdRemove->isEnabled());
    // The window may be made larger.
    QVERIFY(w.dialog->isSizeGripEnabled());
    QVERIFY(w.dialog->maximumWidth() > 2000);
}

void TestAccountsDialog::anAddedAccountIsStoredWithItsProvidersConnectionAndLimits()
{
    TestContext t;
    prepare(t);
    Window w(t);
    AccountForm* form = w.add();
    QVERIFY(form);
    QVERIFY(form->isVisible());
    form->txtSender->setText(QStringLiteral("shop@qq.com"));
    w.choose(form, QStringLiteral("qq"));
    const ProviderProfile qq = shippedProfile(QStringLiteral("qq"));
    QCOMPARE(form->txtServer->text(), qq.server);
    QCOMPARE(form->txtPort->text(), QString::number(qq.port));
    QCOMPARE(ConnectionSecurity(form->cboSecurity->currentData().toInt()), qq.security);
    // The full address as the login, and the 授权码 told.
    QCOMPARE(form->txtUser->text(), QStringLiteral("shop@qq.com"));
    QVERIFY(!form->lbLoginHint->isHidden());
    QCOMPARE(form->lbLoginHint->text(), qq.login.hint);
    QVERIFY(form->lbLoginHint->text().contains(QStringLiteral("授权码")));
    form->txtName->setText(QStringLiteral("QQ 网店"));
    form->txtCompany->setText(QStringLiteral("网店"));
    form->cmdOk->click();
    QTRY_VERIFY(!w.dialog->form());

    SendAccount expected;
    expected.name = QStringLiteral("QQ 网店");
    expected.profile = QStringLiteral("qq");
    expected.server = qq.server;
    expected.port = qq.port;
    expected.security = qq.security;
    expected.user = QStringLiteral("shop@qq.com");
    expected.sender = QStringLiteral("shop@qq.com");
    expected.company = QStringLiteral("网店");
    QCOMPARE(stored(t), QList<SendAccount>{expected});
    const Result<std::optional<SendLimits>> limits =
        readAccountLimits(t.settings(), qq.server, QStringLiteral("shop@qq.com"));
    QVERIFY(limits && *limits);
    QCOMPARE(**limits, qq.limits);
    QCOMPARE(w.dialog->lstAccounts->topLevelItemCount(), 2);
    QCOMPARE(w.dialog->accountRow(0)->text(AccountsDialog::Name), expected.name);
    QCOMPARE(w.dialog->accountRow(0)->checkState(AccountsDialog::Name), Qt::Checked);
    // No password was given, and the system has no secret store.
    QTRY_COMPARE(w.dialog->accountRow(0)->text(AccountsDialog::Password), text::kNoPassword);
    QVERIFY(t.dialogs.shown().isEmpty());

    // A server typed by hand chooses its provider.
    form = w.add();
    form->txtServer->setText(QStringLiteral("SMTP.QQ.COM"));
    QCOMPARE(form->chosenProfile().id, QStringLiteral("qq"));
    form->txtServer->setText(QStringLiteral("mail.example.cn"));
    QVERIFY(form->chosenProfile().isOther());
    QVERIFY(form->lbLoginHint->isHidden());
}

void TestAccountsDialog::thePasswordEndsInTheSecretStoreAndNowhereElse()
{
    if (!startSecrets())
        QSKIP("no secret service to run");
    TestContext t;
    prepare(t);
    Window w(t, std::make_unique<KeychainSecretStore>());
    AccountForm* form = w.add();
    form->txtName->setText(QStringLiteral("163"));
    form->txtServer->setText(QStringLiteral("smtp.163.com"));
    form->txtSender->setText(QStringLiteral("shop@163.com"));
    form->txtUser->setText(QStringLiteral("shop@163.com"));
    form->txtPassword->setText(kPassword);
    QCOMPARE(form->txtPassword->echoMode(), QLineEdit::Password);
    form->cmdOk->click();
    QTRY_VERIFY(!w.dialog->form());
    KeychainSecretStore store;
    const QString key =
        secretKey(QStringLiteral("smtp.163.com"), 25, QStringLiteral("shop@163.com"));
    QTRY_COMPARE_WITH_TIMEOUT(readSecret(store, key).value_or(std::nullopt).value_or(QString()),
                              kPassword, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(w.dialog->accountRow(0)->text(AccountsDialog::Password),
                              text::kPasswordStored, 20000);
    QVERIFY(t.dialogs.shown().isEmpty());
    for (const QByteArray& bytes :
         {readBytes(t.settingsFile()), readBytes(t.context->paths.iniFile())}) {
        QVERIFY(!bytes.contains(kPassword.toUtf8()));
        QVERIFY(!bytes.contains(kPassword.toUtf8().toBase64()));
        QVERIFY(!bytes.contains("Pa55"));
    }
    QVERIFY(readBytes(t.settingsFile()).contains("smtp.163.com"));

    // The form of a stored account never shows the password.
    form = w.change(0);
    QVERIFY(form->txtPassword->text().isEmpty());
}

void TestAccountsDialog::withoutASecretStoreThePasswordHoldsForTheRun()
{
    TestContext t;
    prepare(t);
    Window w(t);
    AccountForm* form = w.add();
    form->txtName->setText(QStringLiteral("own"));
    form->txtServer->setText(QStringLiteral("mail.example.cn"));
    form->txtSender->setText(QStringLiteral("news@example.cn"));
    form->txtUser->setText(QStringLiteral("news"));
    form->txtPassword->setText(QStringLiteral("run-only"));
    form->cmdOk->click();
    QTRY_COMPARE(t.dialogs.shown().size(), 1);
    QCOMPARE(t.dialogs.shown()[0].message.text,
             secrettext::kNotStored.arg(secrettext::kNoStoreReason));
    std::optional<SecretRead> found;
    w.panel->passwordBook()->find(
        secretKey(QStringLiteral("mail.example.cn"), 25, QStringLiteral("news")), this,
        [&](const SecretRead& r) { found = r; });
    QTRY_VERIFY(found.has_value());
    QCOMPARE(found->value_or(std::nullopt).value_or(QString()), QStringLiteral("run-only"));
    // Kept for the run is not stored.
    QTRY_COMPARE(w.dialog->accountRow(0)->text(AccountsDialog::Password), text::kNoPassword);
    QVERIFY(!readBytes(t.settingsFile()).contains("run-only"));
}

void TestAccountsDialog::accountsAreChangedSwitchedAndRemoved()
{
    TestContext t;
    prepare(t);
    QVERIFY(saveSendAccounts(
        t.settings(),
        {account(QStringLiteral("one"), QStringLiteral("a.example.cn")),
         account(QStringLiteral("two"), QStringLiteral("b.example.cn"), QStringLiteral("two"))}));
    Window w(t);
    QCOMPARE(w.dialog->lstAccounts->topLevelItemCount(), 3);
    QCOMPARE(w.dialog->accountRow(0)->text(AccountsDialog::Password), text::kNoLogin);

    // Off: stored at once.
    w.dialog->accountRow(0)->setCheckState(AccountsDialog::Name, Qt::Unchecked);
    QVERIFY(!stored(t)[0].enabled);
    QVERIFY(stored(t)[1].enabled);

    // Changed through the form, which shows what is stored.
    AccountForm* form = w.change(1);
    QVERIFY(form);
    QCOMPARE(form->account(), stored(t)[1]);
    form->txtName->setText(QStringLiteral("二"));
    form->txtPort->setText(QStringLiteral("2525"));
    form->chkEnabled->setChecked(false);
    form->cmdOk->click();
    QTRY_VERIFY(!w.dialog->form());
    QCOMPARE(stored(t)[1].name, QStringLiteral("二"));
    QCOMPARE(stored(t)[1].port, quint16(2525));
    QVERIFY(!stored(t)[1].enabled);
    QCOMPARE(w.dialog->accountRow(1)->checkState(AccountsDialog::Name), Qt::Unchecked);

    // A form cancelled changes nothing.
    form = w.change(0);
    form->txtName->setText(QStringLiteral("changed"));
    form->cmdCancel->click();
    QTRY_VERIFY(!w.dialog->form());
    QCOMPARE(stored(t)[0].name, QStringLiteral("one"));

    // Removed after a Yes; a No keeps it.
    w.dialog->lstAccounts->setCurrentItem(w.dialog->accountRow(0));
    t.dialogs.answerMessage(MessageAnswer::No);
    w.dialog->cmdRemove->click();
    QCOMPARE(stored(t).size(), 2);
    t.dialogs.answerMessage(MessageAnswer::Yes);
    w.dialog->cmdRemove->click();
    QCOMPARE(stored(t).size(), 1);
    QCOMPARE(stored(t)[0].name, QStringLiteral("二"));
    QCOMPARE(w.dialog->lstAccounts->topLevelItemCount(), 2);
    QVERIFY(!readBytes(t.settingsFile()).contains("a.example.cn"));

    // The window and the store agree after a restart of the window.
    w.dialog->close();
    w.panel->cmdAccounts->click();
    QCOMPARE(w.panel->accountsDialog()->accounts(), stored(t));
}

void TestAccountsDialog::theSameAccountTwiceIsRefused_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("told");
    QTest::newRow("the server settings' account") << " SMTP.example.com"
                                                  << "me"
                                                  << "x@example.cn"
                                                  << "与服务器设置中的帐号相同";
    // Without a login, an account is its sender.
    QTest::newRow("a further account") << "A.example.cn "
                                       << ""
                                       << "News@a.example.cn"
                                       << "服务器和登录名相同";
}

void TestAccountsDialog::theSameAccountTwiceIsRefused()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, sender);
    QFETCH(QString, told);
    TestContext t;
    prepare(t);
    QVERIFY(saveSendAccounts(t.settings(),
                             {account(QStringLiteral("one"), QStringLiteral("a.example.cn"))}));
    Window w(t);
    AccountForm* form = w.add();
    form->txtName->setText(QStringLiteral("again"));
    form->txtServer->setText(server);
    form->txtUser->setText(user);
    form->txtSender->setText(sender);
    form->cmdOk->click();
    QCOMPARE(t.dialogs.messages().size(), 1);
    QCOMPARE(t.dialogs.messages()[0].icon, MessageIcon::Information);
    QVERIFY2(t.dialogs.messages()[0].text.contains(told), qPrintable(t.dialogs.messages()[0].text));
    // The form stays open with what was typed; nothing is stored.
    QVERIFY(w.dialog->form());
    QCOMPARE(stored(t).size(), 1);
}

void TestAccountsDialog::anUnreadableEntryIsShownKeptAndRemovable()
{
    TestContext t;
    prepare(t);
    QVERIFY(saveSendAccounts(t.settings(),
                             {account(QStringLiteral("one"), QStringLiteral("a.example.cn"))}));
    QVERIFY(t.settings().save({userkeys::kAccountsSection, QStringLiteral("2/Name")},
                              QStringLiteral("broken")));
    QVERIFY(t.settings().save({userkeys::kAccountsSection, QStringLiteral("2/Server")},
                              QStringLiteral("b.example.cn")));
    QVERIFY(t.settings().save({userkeys::kAccountsSection, QStringLiteral("2/Port")},
                              QStringLiteral("abc")));
    QVERIFY(t.settings().save({userkeys::kAccountsSection, QStringLiteral("size")},
                              QStringLiteral("2")));
    Window w(t);
    QVERIFY(!w.dialog->lbNote->isHidden());
    QVERIFY2(w.dialog->lbNote->text().contains(QStringLiteral("发送账户 2 (broken) 有误")) &&
                 w.dialog->lbNote->text().contains(QStringLiteral("“abc”")),
             qPrintable(w.dialog->lbNote->text()));
    QCOMPARE(w.dialog->lstAccounts->topLevelItemCount(), 3);
    QTreeWidgetItem* broken = w.dialog->lstAccounts->topLevelItem(2);
    w.dialog->lstAccounts->setCurrentItem(broken);
    QVERIFY(!w.dialog->cmdChange->isEnabled());
    QVERIFY(w.dialog->cmdRemove->isEnabled());

    // A change of another account keeps the entry as it was stored.
    w.dialog->accountRow(0)->setCheckState(AccountsDialog::Name, Qt::Unchecked);
    QVERIFY(!stored(t)[0].enabled);
    QVERIFY(readBytes(t.settingsFile()).contains("2\\Port=abc"));

    w.dialog->lstAccounts->setCurrentItem(w.dialog->lstAccounts->topLevelItem(2));
    t.dialogs.answerMessage(MessageAnswer::Yes);
    w.dialog->cmdRemove->click();
    QVERIFY(!readBytes(t.settingsFile()).contains("broken"));
    QVERIFY(w.dialog->lbNote->isHidden());
    QCOMPARE(readSendAccounts(t.settings()).unreadable.size(), 0);
    QCOMPARE(stored(t).size(), 1);
}

void TestAccountsDialog::limitsAreThoseOfTheAccountInTheForm()
{
    TestContext t;
    prepare(t);
    Window w(t);
    AccountForm* form = w.add();
    form->cmdLimits->click();
    QVERIFY(!form->limitsDialog());
    QCOMPARE(t.dialogs.messages().size(), 1);
    form->txtServer->setText(QStringLiteral("smtp.163.com"));
    form->txtUser->setText(QStringLiteral("shop@163.com"));
    form->cmdLimits->click();
    ui::LimitsDialog* limits = form->limitsDialog();
    QVERIFY(limits);
    QVERIFY2(limits->lbAccount->text().contains(QStringLiteral("shop@163.com @ smtp.163.com")),
             qPrintable(limits->lbAccount->text()));
    // The provider's defaults are offered for an account that has none.
    QCOMPARE(limits->limits(), shippedProfile(QStringLiteral("163")).limits);
    limits->box(QStringLiteral("messagesPerMinute"))->setValue(2);
    limits->cmdOk->click();
    QTRY_VERIFY(!form->limitsDialog());
    const Result<std::optional<SendLimits>> read = readAccountLimits(
        t.settings(), QStringLiteral("smtp.163.com"), QStringLiteral("shop@163.com"));
    QVERIFY(read && *read);
    QCOMPARE((*read)->perMinute.messages, qint64(2));

    // Stored limits are not replaced by the profile's when the account is.
    form->txtName->setText(QStringLiteral("163"));
    form->txtSender->setText(QStringLiteral("shop@163.com"));
    form->cmdOk->click();
    QTRY_VERIFY(!w.dialog->form());
    const Result<SendLimits> kept = accountSendLimits(t.settings(), QStringLiteral("smtp.163.com"),
                                                      QStringLiteral("shop@163.com"), {});
    QVERIFY(kept);
    QCOMPARE(kept->perMinute.messages, qint64(2));
}

void TestAccountsDialog::theConnectionTestTriesTheAccountInTheForm()
{
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--user"), QStringLiteral("shop"),
                          QStringLiteral("--password"), kPassword}));
    TestContext t;
    prepare(t);
    Window w(t);
    AccountForm* form = w.add();
    form->txtServer->setText(QStringLiteral("127.0.0.1"));
    form->txtPort->setText(QString::number(server.port()));
    form->txtUser->setText(QStringLiteral("shop"));
    form->txtPassword->setText(kPassword);
    form->cmdTest->click();
    ui::ConnectionTestDialog* test = form->connectionTest();
    QVERIFY(test);
    QSignalSpy done(test, &ui::ConnectionTestDialog::testDone);
    QVERIFY(done.wait(20000));
    QCOMPARE(done[0][0].toBool(), true);
    QVERIFY2(test->txtSteps->toPlainText().contains(QString::number(server.port())) &&
                 test->txtSteps->toPlainText().contains(QStringLiteral("登录成功")),
             qPrintable(test->txtSteps->toPlainText()));
    // A test stores nothing: neither the account nor its password.
    QVERIFY(stored(t).isEmpty());
    QVERIFY(server.messages().isEmpty());
}

QTEST_MAIN(TestAccountsDialog)
#include "test_accounts_dialog.moc"
