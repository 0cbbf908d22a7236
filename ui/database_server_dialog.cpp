#include "ui/database_server_dialog.h"

#include "addressbook/postgres_database.h"
#include "app/dialog_service.h"
#include "settings/secret_store.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace tarvolin::ui {

namespace dbservertext {
QString testPassed(const QString& url)
{
    return QStringLiteral("已连接数据库服务器, 地址簿可以使用：%1").arg(url);
}
} // namespace dbservertext

DatabaseServerDialog::DatabaseServerDialog(DialogService& dialogs,
                                           std::shared_ptr<PasswordBook> passwords,
                                           const DatabaseServer& current, Chosen chosen,
                                           QWidget* parent)
    : QDialog(parent)
    , m_dialogs(dialogs)
    , m_passwords(std::move(passwords))
    , m_chosen(std::move(chosen))
{
    setObjectName(QStringLiteral("DatabaseServerDialog"));
    setWindowTitle(dbservertext::kTitle);
    const auto box = [this](const QString& name, const QString& text) {
        auto* line = new QLineEdit(text, this);
        line->setObjectName(name);
        return line;
    };
    txtHost = box(QStringLiteral("txtHost"), current.host);
    txtPort = box(QStringLiteral("txtPort"), QString::number(current.port));
    txtPort->setValidator(new QIntValidator(1, 65535, txtPort));
    txtDatabase = box(QStringLiteral("txtDatabase"), current.database);
    txtUser = box(QStringLiteral("txtUser"), current.user);
    txtPassword = box(QStringLiteral("txtPassword"), QString());
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setPlaceholderText(QStringLiteral("空则用已保存的密码"));
    cboTls = new QComboBox(this);
    cboTls->setObjectName(QStringLiteral("cboTls"));
    for (DatabaseTls tls : {DatabaseTls::Disable, DatabaseTls::Require, DatabaseTls::VerifyFull})
        cboTls->addItem(databaseTlsCaption(tls), int(tls));
    cboTls->setCurrentIndex(cboTls->findData(int(current.tls)));
    txtCaFile = box(QStringLiteral("txtCaFile"), current.caFile);
    cmdCaFile = new QPushButton(QStringLiteral("选择…"), this);
    cmdCaFile->setObjectName(QStringLiteral("cmdCaFile"));
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(txtCaFile, 1);
    caRow->addWidget(cmdCaFile);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("服务器地址："), txtHost);
    form->addRow(QStringLiteral("端口："), txtPort);
    form->addRow(QStringLiteral("数据库："), txtDatabase);
    form->addRow(QStringLiteral("用户名："), txtUser);
    form->addRow(QStringLiteral("密码："), txtPassword);
    form->addRow(QStringLiteral("加密方式："), cboTls);
    form->addRow(QStringLiteral("CA 证书文件："), caRow);

    auto* buttons = new QDialogButtonBox(this);
    cmdTest = buttons->addButton(QStringLiteral("测试连接(&T)"), QDialogButtonBox::ActionRole);
    cmdTest->setObjectName(QStringLiteral("cmdTest"));
    cmdOk = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdCancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    const auto followTls = [this] {
        const bool verify = DatabaseTls(cboTls->currentData().toInt()) == DatabaseTls::VerifyFull;
        txtCaFile->setEnabled(verify);
        cmdCaFile->setEnabled(verify);
    };
    followTls();
    connect(cboTls, &QComboBox::currentIndexChanged, this, followTls);
    connect(cmdCaFile, &QPushButton::clicked, this, [this] {
        const std::optional<QString> path =
            m_dialogs.openFile({QStringLiteral("选择 CA 证书文件"),
                                QStringLiteral("证书 (*.pem *.crt)"),
                                txtCaFile->text(),
                                true,
                                false,
                                {}});
        if (path)
            txtCaFile->setText(*path);
    });
    connect(cmdTest, &QPushButton::clicked, this, &DatabaseServerDialog::cmdTest_Click);
    // The buttons of the box would close it at once: OK closes only once the
    // settings are whole.
    disconnect(buttons, &QDialogButtonBox::accepted, nullptr, nullptr);
    connect(cmdOk, &QPushButton::clicked, this, &DatabaseServerDialog::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

DatabaseServer DatabaseServerDialog::server() const
{
    DatabaseServer server;
    server.host = txtHost->text().trimmed();
    server.port = quint16(std::clamp(txtPort->text().toInt(), 0, 65535));
    server.database = txtDatabase->text().trimmed();
    server.user = txtUser->text().trimmed();
    server.tls = DatabaseTls(cboTls->currentData().toInt());
    server.caFile = server.tls == DatabaseTls::VerifyFull ? txtCaFile->text().trimmed() : QString();
    return server;
}

void DatabaseServerDialog::withPassword(const std::function<void(const QString& password)>& then)
{
    if (!txtPassword->text().isEmpty() || !m_passwords) {
        then(txtPassword->text());
        return;
    }
    m_passwords->find(databaseServerSecretKey(server()), this,
                      [then](const SecretRead& read) { then(read && *read ? **read : QString()); });
}

void DatabaseServerDialog::cmdTest_Click()
{
    const DatabaseServer typed = server();
    if (const QString problem = databaseServerProblem(typed); !problem.isEmpty()) {
        m_dialogs.inform(problem, MessageIcon::Information);
        return;
    }
    withPassword([this, typed](const QString& password) {
        if (const Result<> tested = testDatabaseServer(typed, password); !tested)
            m_dialogs.reportError(dbservertext::kTestFailed, tested.error().text);
        else
            m_dialogs.inform(dbservertext::testPassed(databaseServerUrl(typed)),
                             MessageIcon::Information);
    });
}

void DatabaseServerDialog::cmdOk_Click()
{
    const DatabaseServer typed = server();
    if (const QString problem = databaseServerProblem(typed); !problem.isEmpty()) {
        m_dialogs.inform(problem, MessageIcon::Information);
        return;
    }
    const QString url = databaseServerUrl(typed);
    const QString password = txtPassword->text();
    if (!password.isEmpty()) {
        rememberServerPassword(url, password);
        if (m_passwords) {
            m_passwords->rememberForRun(databaseServerSecretKey(typed), password);
            m_passwords->store().write(databaseServerSecretKey(typed), password, parentWidget(),
                                       [&dialogs = m_dialogs](const Result<>& written) {
                                           if (!written)
                                               dialogs.inform(
                                                   secrettext::kNotStored.arg(written.error().text),
                                                   MessageIcon::Exclamation);
                                       });
        }
    }
    if (m_chosen)
        m_chosen(url);
    accept();
}

} // namespace tarvolin::ui
