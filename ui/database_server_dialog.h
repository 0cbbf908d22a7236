#pragma once

#include "settings/database_server.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tarvolin {
class DialogService;
class PasswordBook;
} // namespace tarvolin

namespace tarvolin::ui {

// The address book on a PostgreSQL server: host, port, database, role, its
// password and the TLS mode (with the CA file for verify-full), a
// connection test, and OK, which stores a typed password in the secret
// store (never in the settings or the URL) and hands the server's URL to
// `chosen`. Shown without blocking the window.
class DatabaseServerDialog final : public QDialog {
    Q_OBJECT
public:
    using Chosen = std::function<void(const QString& url)>;
    DatabaseServerDialog(DialogService& dialogs, std::shared_ptr<PasswordBook> passwords,
                         const DatabaseServer& current, Chosen chosen, QWidget* parent);

    DatabaseServer server() const;

    QLineEdit* txtHost = nullptr;
    QLineEdit* txtPort = nullptr;
    QLineEdit* txtDatabase = nullptr;
    QLineEdit* txtUser = nullptr;
    QLineEdit* txtPassword = nullptr; // never filled from the store
    QComboBox* cboTls = nullptr;
    QLineEdit* txtCaFile = nullptr;
    QPushButton* cmdCaFile = nullptr;
    QPushButton* cmdTest = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    void cmdTest_Click();
    void cmdOk_Click();

private:
    // Runs with the password typed, else the one the secret store keeps.
    void withPassword(const std::function<void(const QString& password)>& then);

    DialogService& m_dialogs;
    std::shared_ptr<PasswordBook> m_passwords;
    Chosen m_chosen;
};

namespace dbservertext {
inline const QString kTitle = QStringLiteral("数据库服务器");
inline const QString kTestFailed = QStringLiteral("连接数据库服务器失败!    ");
QString testPassed(const QString& url);
} // namespace dbservertext

} // namespace tarvolin::ui
