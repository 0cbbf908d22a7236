#pragma once

#include "settings/provider_profiles.h"
#include "settings/send_accounts.h"
#include "ui/password_prompt.h"

#include <QDialog>
#include <QPointer>
#include <QSslCertificate>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarvolin {
class AppContext;
class PasswordBook;
} // namespace tarvolin

namespace tarvolin::ui {

class ConnectionTestDialog;
class LimitsDialog;

// What the accounts windows share with the server panel.
struct AccountsSetup {
    const ProviderProfiles* profiles = nullptr; // must outlive the windows
    std::shared_ptr<PasswordBook> passwords;
    QList<QSslCertificate> extraCaCertificates;
};

// One further sender account: its name, the provider profile (choosing one
// fills server, port and security and tells the login), the connection, the
// password (into the secret store on OK), the sender and the company, and
// whether it takes part in sends; its limits and the connection test a
// button away. OK hands the account and the typed password to `accept`,
// which stores them and says whether the window may close.
class AccountForm final : public QDialog {
    Q_OBJECT
public:
    using Accept = std::function<bool(const SendAccount& account, const QString& password)>;

    AccountForm(AppContext& context, const AccountsSetup& setup, const SendAccount& account,
                bool adding, Accept accept, QWidget* parent);

    // The account as the boxes stand; a port that is no number gives the
    // usual port of the security.
    SendAccount account() const;
    const ProviderProfile& chosenProfile() const;
    LimitsDialog* limitsDialog() const { return m_limits; }
    ConnectionTestDialog* connectionTest() const { return m_test; }

    QLineEdit* txtName = nullptr;
    QComboBox* cboProfile = nullptr;
    QLineEdit* txtServer = nullptr;
    QLineEdit* txtPort = nullptr;
    QComboBox* cboSecurity = nullptr;
    QLineEdit* txtUser = nullptr;
    QLineEdit* txtPassword = nullptr; // never filled from the store
    QLabel* lbLoginHint = nullptr;
    QLineEdit* txtSender = nullptr;
    QLineEdit* txtCompany = nullptr;
    QCheckBox* chkEnabled = nullptr;
    QPushButton* cmdLimits = nullptr; // 发送限制…
    QPushButton* cmdTest = nullptr;   // 测试连接
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    void cmdOk_Click();
    void cmdLimits_Click();
    void cmdTest_Click();

private:
    void cboProfile_Change();
    void cboSecurity_Change();
    void followServer();
    void showLoginForm();
    // The server box's name, or nothing (the user told) when it is none.
    bool checkServerAndPort();

    AppContext& m_context;
    AccountsSetup m_setup;
    PromptPasswordSource m_passwords;
    Accept m_accept;
    QPointer<LimitsDialog> m_limits;
    QPointer<ConnectionTestDialog> m_test;
};

// 发送账户: the accounts a send may use. The account of the server settings
// (email.ini) comes first and is changed there; the further accounts below
// it are added, changed, removed and switched on and off here, each change
// stored at once. An account with a login and no password in the secret
// store is marked "未保存密码"; an entry of the store that cannot be read is
// shown with what is wrong and may be removed.
class AccountsDialog final : public QDialog {
    Q_OBJECT
public:
    AccountsDialog(AppContext& context, const AccountsSetup& setup, QWidget* parent);

    QLabel* lbNote = nullptr; // the entries that cannot be read
    QTreeWidget* lstAccounts = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdChange = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdClose = nullptr;

    // The further accounts as stored.
    const QList<SendAccount>& accounts() const { return m_accounts; }
    // The row of the further account at index; the rows of the entries that
    // cannot be read follow the accounts.
    QTreeWidgetItem* accountRow(int index) const;
    // The open form, while there is one.
    AccountForm* form() const { return m_form; }

    void cmdAdd_Click();
    void cmdChange_Click();
    void cmdRemove_Click();

    // The columns of the list.
    enum Column { Name, Server, User, Sender, Password };

private:
    void reload();
    void fillList();
    void showPasswordMarks();
    void updateButtons();
    void rowChanged(QTreeWidgetItem* item, int column);
    void openForm(const SendAccount& account, int index);
    bool storeAccount(int index, const SendAccount& account, const QString& password);
    // Stores the list; tells the user and gives false when it cannot be.
    bool store(const QList<SendAccount>& accounts, const QList<UnreadableSendAccount>& keep);
    int selectedIndex() const;

    AppContext& m_context;
    AccountsSetup m_setup;
    SendAccount m_first; // the server settings' account, as email.ini has it
    QList<SendAccount> m_accounts;
    QList<UnreadableSendAccount> m_unreadable;
    QPointer<AccountForm> m_form;
};

namespace accountsdialogtext {
inline const QString kTitle = QStringLiteral("发送账户");
inline const QString kNoPassword = QStringLiteral("未保存密码");
inline const QString kPasswordStored = QStringLiteral("已保存密码");
inline const QString kNoLogin = QStringLiteral("不登录");
inline const QString kFirstAccount = QStringLiteral("在服务器设置中修改");
} // namespace accountsdialogtext

} // namespace tarvolin::ui
