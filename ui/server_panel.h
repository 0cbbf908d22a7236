#pragma once

#include "mail/send_service.h"
#include "settings/connection_settings.h"
#include "settings/provider_profiles.h"
#include "settings/sender_domain.h"
#include "settings/server_settings.h"
#include "ui/password_prompt.h"

#include <QFrame>
#include <QPointer>
#include <QSslCertificate>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarvolin {
class AppContext;
class PasswordBook;
} // namespace tarvolin

namespace tarvolin::ui {

namespace serverpaneltext {
inline const QString kCheckDomain = QStringLiteral("检查发件域名");
inline const QString kCheckingDomain = QStringLiteral("正在检查…");
} // namespace serverpaneltext

class AccountsDialog;
class ConnectionTestDialog;
class DatabaseServerDialog;
class LimitsDialog;
class ScheduleDialog;

// pic2, the server settings: server, sender, company and the database path,
// with the save button and the database buttons; and how the server is
// reached: port, security, login name and password, with the connection test.
class ServerPanel final : public QFrame {
    Q_OBJECT
public:
    ServerPanel(AppContext& context, QWidget* parent);

    QLineEdit* txtSmtpServer = nullptr;
    QLineEdit* txtEmail = nullptr;
    QLineEdit* txtCompany = nullptr;
    QLineEdit* txtData = nullptr;
    QPushButton* cmdSelect = nullptr;
    QPushButton* cmdSaveServer = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* cmdCreateDatabase = nullptr;
    QLabel* Label1[4] = {};
    QLabel* Label4_0 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label4_4 = nullptr;
    QLabel* lbActiveDatabase = nullptr; // the full path of the database in use
    QLabel* lbSaved = nullptr; // "服务器配置已保存" after a save, until the next edit
    QLabel* lbPort = nullptr;
    QLineEdit* txtPort = nullptr;
    QLabel* lbRecipients = nullptr;
    QLineEdit* txtRecipients = nullptr; // recipients per transaction
    QComboBox* cboSecurity = nullptr;   // 无 / STARTTLS / SSL/TLS
    QLabel* lbUser = nullptr;
    QLineEdit* txtUser = nullptr;
    QLabel* lbPassword = nullptr;
    QLineEdit* txtPassword = nullptr; // never filled from the store
    QPushButton* cmdTestConnection = nullptr;
    // Below the buttons: the provider, its login form and the limits.
    QLabel* lbProfile = nullptr;
    QComboBox* cboProfile = nullptr;  // the provider profiles, "其他" last
    QPushButton* cmdLimits = nullptr; // 发送限制…
    QLabel* lbLoginHint = nullptr;    // how the provider's login is filled in
    // Beside the path of the database in use: the further sender accounts
    // and when sends may go.
    QPushButton* cmdAccounts = nullptr; // 发送账户…
    QPushButton* cmdSchedule = nullptr; // 发送时间…
    // Beside the database caption: a file, or the address book on a
    // PostgreSQL server (its settings in a window of their own, the URL
    // then in the path box).
    QComboBox* cboDatabaseKind = nullptr; // 文件 / PostgreSQL 服务器
    // Beside the sender's box: its domain's SPF and DMARC records in DNS.
    QPushButton* cmdCheckDomain = nullptr; // 检查发件域名

    // Port, security and login name as the boxes stand; a port that is no
    // number gives the usual port of the security.
    ConnectionSettings connectionSettings() const;
    // The settings of a connection to the server in the box, for a send and
    // for the connection test alike, with the limits stored for the account.
    // Stored limits that cannot be read are told (once while they stay so)
    // and give way to the careful defaults of the server's provider.
    SendSettings sendSettings() const;
    // The passwords of the login, shared with the sending panel.
    void setPasswordBook(std::shared_ptr<PasswordBook> book)
    {
        m_passwords.setPasswordBook(std::move(book));
    }
    std::shared_ptr<PasswordBook> passwordBook() { return m_passwords.passwordBook(); }
    // Certificate authorities a connection trusts besides the system's.
    void setExtraCaCertificates(const QList<QSslCertificate>& certificates)
    {
        m_extraCa = certificates;
    }
    // Shows the path of the active database under the path box (also each
    // time the panel is shown).
    void showActiveDatabase();
    // The most characters the database path box takes.
    static constexpr int kPathBoxMaxLength = 4096;
    // The window of the last connection test, while it is open.
    ConnectionTestDialog* connectionTest() const;

    void cmdTestConnection_Click();
    // Opens the limits of the account in the boxes (server and login name),
    // without blocking the window.
    void cmdLimits_Click();
    // The window of the account's limits, while it is open.
    LimitsDialog* limitsDialog() const;
    // Opens the further sender accounts, without blocking the window.
    void cmdAccounts_Click();
    AccountsDialog* accountsDialog() const;
    // Opens when sends may go, without blocking the window.
    void cmdSchedule_Click();
    ScheduleDialog* scheduleDialog() const;
    // The profiles offered, and the profile chosen.
    const ProviderProfiles& profiles() const { return m_profiles; }
    const ProviderProfile& chosenProfile() const;

    // Looks up the SPF and DMARC records of the sender's domain without
    // blocking the window, and tells what a receiver will think of them.
    void cmdCheckDomain_Click();
    SenderDomainCheck& domainCheck() { return *m_domainCheck; }

    // The Click event of cmdSaveServer.
    void cmdSaveServer_Click();

    // Opens the settings of the database server, without blocking the
    // window; OK puts the server's URL in the path box.
    void openDatabaseServer();
    DatabaseServerDialog* databaseServerDialog() const;
    // Runs then once the password of the server's role that the path box
    // names is known to the engine (read from the secret store); at once for
    // a file.
    void withDatabasePassword(const std::function<void()>& then);

signals:
    // One of the texts that the connect rule reads has changed.
    void connectRuleInputChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* boxOf(ServerField field) const;
    void applySaveRule();
    void txtSmtpServer_Change();
    void txtEmail_Change();
    void txtCompany_Change();
    void txtData_Change();
    void cboSecurity_Change();
    void cboProfile_Change();
    // Chooses the profile of the server in the box ("其他" for none), and
    // shows its login form.
    void followServer();
    void showLoginForm();
    // A profile chosen on the panel gives its limits to an account that has
    // none stored, when the settings are saved.
    Result<> storeProfileLimits();
    void storePassword();
    void runTest(const SendSettings& settings, const QString& password);
    void showDomainReport(const SenderDomainReport& report);

    AppContext& m_context;
    PromptPasswordSource m_passwords;
    QList<QSslCertificate> m_extraCa;
    QPointer<ConnectionTestDialog> m_test;
    QPointer<LimitsDialog> m_limits;
    QPointer<AccountsDialog> m_accounts;
    QPointer<ScheduleDialog> m_schedule;
    QPointer<DatabaseServerDialog> m_databaseServer;
    SenderDomainCheck* m_domainCheck = nullptr;
    ProviderProfiles m_profiles;
    QString m_profilesProblem; // what is wrong with the profile file
    // The fault of the stored limits last told; empty while they read.
    mutable QString m_toldLimitsProblem;
};

} // namespace tarvolin::ui
