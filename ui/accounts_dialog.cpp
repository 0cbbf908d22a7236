/*
 * Lets the user keep the list of accounts that mail is sent from, with one dialog for the list and
 * one form for a single account. The list shows the account of the server settings first, then the
 * stored accounts, then the entries that could not be read, and row numbers are turned into list
 * positions on that order. An accepted form hands its account and password to the list through a
 * callback, and the form closes if the callback returns true. Changes to the list go through
 * AccountsDialog::store, which checks, saves and then redraws, so the members and the rows follow
 * what was saved.
 */
#include "ui/accounts_dialog.h"

#include "app/app_context.h"
#include "settings/account_limits.h"
#include "settings/connection_settings.h"
#include "settings/secret_store.h"
#include "settings/send_settings.h"
#include "settings/server_settings.h"
#include "ui/connection_test_dialog.h"
#include "ui/limits_dialog.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {

const QString kPortRefused = QStringLiteral("对不起, 端口必须是 1 到 65535 之间的数字。");

// The length limit is set before any text is, and QLineEdit applies it to setText as well as to
// typing.
QLineEdit* formBox(QWidget* parent, const QString& objectName, int maxLength)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(objectName);
    box->setMaxLength(maxLength);
    selectAllOnFocus(box);
    return box;
}

} // namespace

// ---- the form of one account ----------------------------------------------

AccountForm::AccountForm(AppContext& context, const AccountsSetup& setup,
                         const SendAccount& account, bool adding, Accept accept, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_setup(setup)
    , m_passwords(context)
    , m_accept(std::move(accept))
{
    setObjectName(QStringLiteral("dlgAccount"));
    setWindowTitle(adding ? QStringLiteral("添加发送账户") : QStringLiteral("修改发送账户"));
    setSizeGripEnabled(true);
    // The connection test looks up kept passwords through m_passwords, so it must use the same
    // password book as the list.
    m_passwords.setPasswordBook(m_setup.passwords);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    txtName = formBox(this, QStringLiteral("txtName"), 50);
    form->addRow(QStringLiteral("名称："), txtName);
    cboProfile = new QComboBox(this);
    cboProfile->setObjectName(QStringLiteral("cboProfile"));
    // The id travels as item data, so entries are found with findData and their order or caption
    // can change freely.
    for (const ProviderProfile& profile : m_setup.profiles->profiles())
        cboProfile->addItem(profile.name, profile.id);
    form->addRow(QStringLiteral("服务商："), cboProfile);
    txtServer = formBox(this, QStringLiteral("txtServer"), 50);
    form->addRow(QStringLiteral("SMTP 邮件服务器："), txtServer);
    auto* portRow = new QHBoxLayout;
    txtPort = formBox(this, QStringLiteral("txtPort"), 5);
    // The validator still lets the box be empty while typing, so checkServerAndPort parses the
    // port again before it is used.
    txtPort->setValidator(new QIntValidator(1, 65535, txtPort));
    txtPort->setMaximumWidth(txtPort->fontMetrics().horizontalAdvance(u'0') * 8);
    cboSecurity = new QComboBox(this);
    cboSecurity->setObjectName(QStringLiteral("cboSecurity"));
    for (ConnectionSecurity security :
         {ConnectionSecurity::None, ConnectionSecurity::StartTls, ConnectionSecurity::Tls})
        cboSecurity->addItem(securityCaption(security), int(security));
    portRow->addWidget(txtPort);
    portRow->addWidget(cboSecurity, 1);
    form->addRow(QStringLiteral("端口 / 加密方式："), portRow);
    txtUser = formBox(this, QStringLiteral("txtUser"), 49);
    form->addRow(QStringLiteral("登录名 (空则不登录)："), txtUser);
    txtPassword = formBox(this, QStringLiteral("txtPassword"), 256);
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setPlaceholderText(QStringLiteral("空则用已保存的密码"));
    form->addRow(QStringLiteral("密码或授权码："), txtPassword);
    lbLoginHint = new QLabel(this);
    lbLoginHint->setObjectName(QStringLiteral("lbLoginHint"));
    lbLoginHint->setWordWrap(true);
    form->addRow(lbLoginHint);
    txtSender = formBox(this, QStringLiteral("txtSender"), 50);
    txtSender->setToolTip(
        QStringLiteral("信封发件人和信头 From 的地址; 服务商大多要求它就是登录的邮箱"));
    form->addRow(QStringLiteral("发件人地址："), txtSender);
    txtCompany = formBox(this, QStringLiteral("txtCompany"), 50);
    form->addRow(QStringLiteral("公司名称 (发件人的显示名字)："), txtCompany);
    chkEnabled = new QCheckBox(QStringLiteral("参与发送"), this);
    chkEnabled->setObjectName(QStringLiteral("chkEnabled"));
    form->addRow(chkEnabled);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    cmdLimits = buttons->addButton(QStringLiteral("发送限制…"), QDialogButtonBox::ActionRole);
    cmdLimits->setObjectName(QStringLiteral("cmdLimits"));
    cmdTest = buttons->addButton(QStringLiteral("测试连接"), QDialogButtonBox::ActionRole);
    cmdTest->setObjectName(QStringLiteral("cmdTest"));
    std::tie(cmdOk, cmdCancel) = addOkCancel(buttons, this);
    layout->addWidget(buttons);

    txtName->setText(account.name);
    txtServer->setText(account.server);
    cboSecurity->setCurrentIndex(cboSecurity->findData(int(account.security)));
    txtPort->setText(QString::number(account.port));
    txtUser->setText(account.user);
    txtSender->setText(account.sender);
    txtCompany->setText(account.company);
    chkEnabled->setChecked(account.enabled);
    // An account without a profile, or with an id the profiles do not know, is shown under the
    // entry for other providers.
    const ProviderProfile* profile =
        account.profile.isEmpty() ? nullptr : m_setup.profiles->find(account.profile);
    cboProfile->setCurrentIndex(cboProfile->findData(profile ? profile->id : kOtherProfileId));
    showLoginForm();

    // Connected only after the boxes are filled. Otherwise selecting the stored account's profile
    // would run cboProfile_Change, which puts the profile's server, port and security over the
    // values stored for the account.
    connect(cboProfile, &QComboBox::currentIndexChanged, this, &AccountForm::cboProfile_Change);
    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &AccountForm::cboSecurity_Change);
    connect(txtServer, &QLineEdit::textChanged, this, &AccountForm::followServer);
    connect(cmdLimits, &QPushButton::clicked, this, &AccountForm::cmdLimits_Click);
    connect(cmdTest, &QPushButton::clicked, this, &AccountForm::cmdTest_Click);
    connect(cmdOk, &QPushButton::clicked, this, &AccountForm::cmdOk_Click);
}

// Builds an account from what the boxes hold now, trimming the texts except the company name. A
// port that does not parse becomes the usual one for the chosen security; cmdOk_Click and
// cmdTest_Click refuse such a port beforehand, so they do not reach that fallback.
SendAccount AccountForm::account() const
{
    SendAccount account;
    account.name = txtName->text().trimmed();
    // The entry for other providers is kept as an empty profile, which the constructor turns back
    // into that entry.
    account.profile = chosenProfile().isOther() ? QString() : chosenProfile().id;
    account.server = txtServer->text().trimmed();
    account.security = ConnectionSecurity(cboSecurity->currentData().toInt());
    account.port = parsePort(txtPort->text()).value_or(defaultPort(account.security));
    account.user = txtUser->text().trimmed();
    account.sender = txtSender->text().trimmed();
    account.company = txtCompany->text();
    account.enabled = chkEnabled->isChecked();
    return account;
}

// Gives a usable profile in every case: when the selected id is not found, the entry for other
// providers stands in, so callers need no null check.
const ProviderProfile& AccountForm::chosenProfile() const
{
    const ProviderProfile* profile = m_setup.profiles->find(cboProfile->currentData().toString());
    return profile ? *profile : m_setup.profiles->other();
}

// Takes over the server, port and security of a newly chosen provider, replacing what was there,
// while the login and the name are filled in only if blank. Choosing the entry for other providers
// leaves the boxes alone and just refreshes the login hint.
void AccountForm::cboProfile_Change()
{
    const ProviderProfile& profile = chosenProfile();
    if (!profile.isOther()) {
        // The security first: its change moves a usual port, which the
        // profile's port then replaces.
        cboSecurity->setCurrentIndex(cboSecurity->findData(int(profile.security)));
        txtPort->setText(QString::number(profile.port));
        {
            // Without the blocker the new text would run followServer, which selects a profile by
            // server name and could move the choice just made by the user.
            const QSignalBlocker blocker(txtServer);
            txtServer->setText(profile.server);
        }
        if (profile.login.fullAddress && txtUser->text().trimmed().isEmpty())
            txtUser->setText(txtSender->text().trimmed());
        if (txtName->text().trimmed().isEmpty())
            txtName->setText(profile.name);
    }
    showLoginForm();
}

// Moves the port along with the security when portForSecurity asks for another one. A box that
// does not parse gives an empty optional, which differs from every number, so the port is then
// always written.
void AccountForm::cboSecurity_Change()
{
    const std::optional<quint16> port = parsePort(txtPort->text());
    if (const quint16 moved =
            portForSecurity(port, ConnectionSecurity(cboSecurity->currentData().toInt()));
        moved != port)
        txtPort->setText(QString::number(moved));
}

// Selects the provider that fits the server as its name is typed. The combo box is blocked because
// cboProfile_Change would write the provider's server and port back into the boxes during typing;
// with that handler silent, the login hint must be refreshed here.
void AccountForm::followServer()
{
    const ProviderProfile* profile = m_setup.profiles->forServer(txtServer->text());
    const QSignalBlocker blocker(cboProfile);
    cboProfile->setCurrentIndex(cboProfile->findData(profile ? profile->id : kOtherProfileId));
    showLoginForm();
}

void AccountForm::showLoginForm()
{
    const ProviderProfile& profile = chosenProfile();
    lbLoginHint->setText(profile.login.hint);
    lbLoginHint->setVisible(!profile.login.hint.isEmpty());
    txtUser->setPlaceholderText(profile.login.fullAddress ? QStringLiteral("完整的邮箱地址")
                                                          : QString());
}

// Checks the server before the port and stops at the first refusal, so the user sees one message
// and the cursor is in the box it concerns. Callers must give up when this returns false, since
// the message has already been shown.
bool AccountForm::checkServerAndPort()
{
    if (!isAcceptableServerName(txtServer->text().trimmed())) {
        m_context.dialogs().inform(
            refusalText({ServerRefusal::Reason::Server, ServerField::Server}),
            MessageIcon::Information);
        txtServer->setFocus();
        return false;
    }
    if (!parsePort(txtPort->text())) {
        m_context.dialogs().inform(kPortRefused, MessageIcon::Information);
        txtPort->setFocus();
        return false;
    }
    return true;
}

// Checks in three stages: server and port, then the account by itself, then the owner's callback,
// which can also compare it with other accounts and save it. A refusal at any stage leaves the
// form open with everything typed still in it.
void AccountForm::cmdOk_Click()
{
    if (!checkServerAndPort())
        return;
    const SendAccount typed = account();
    // The cursor goes to the name if that is blank and otherwise to the sender, so a new kind of
    // problem in accountProblem needs a look at this choice.
    if (const std::optional<QString> problem = accountProblem(typed)) {
        m_context.dialogs().inform(*problem, MessageIcon::Information);
        (typed.name.isEmpty() ? txtName : txtSender)->setFocus();
        return;
    }
    // Without a login name a typed password has no use, so an empty one is passed, which
    // storeAccount does not store.
    if (!m_accept(typed, typed.user.isEmpty() ? QString() : txtPassword->text()))
        return;
    // The password is in the store's hands now and shows nowhere else.
    txtPassword->clear();
    accept();
}

// Works on the server, login and provider now in the form, which may differ from the stored
// account.
void AccountForm::cmdLimits_Click()
{
    openAccountLimits(m_context, txtServer, txtUser->text().trimmed(), chosenProfile(),
                      *m_setup.profiles, m_limits, this);
}

// Tries the connection with the values in the boxes, without storing them, so an account can be
// tested before it is accepted.
void AccountForm::cmdTest_Click()
{
    if (!checkServerAndPort())
        return;
    const SendAccount typed = account();
    ConnectionSettings connection;
    connection.port = typed.port;
    connection.security = typed.security;
    connection.user = typed.user;
    SendSettings settings = sendSettingsFor(typed.server, connection);
    settings.extraCaCertificates = m_setup.extraCaCertificates;
    // A second press replaces the earlier test. deleteLater leaves its destruction to the event
    // loop, and since a closed test deletes itself, m_test has to be null by then for this check
    // to hold.
    if (m_test)
        m_test->deleteLater();
    // A password typed into the box counts before the one kept.
    m_test = new ConnectionTestDialog(
        {settings, typed.user.isEmpty() ? QString() : txtPassword->text(), &m_passwords}, this);
    m_test->setAttribute(Qt::WA_DeleteOnClose);
    m_test->start();
}

// ---- the list of accounts -------------------------------------------------

AccountsDialog::AccountsDialog(AppContext& context, const AccountsSetup& setup, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_setup(setup)
{
    setObjectName(QStringLiteral("dlgAccounts"));
    setWindowTitle(accountsdialogtext::kTitle);
    setSizeGripEnabled(true);
    resize(720, 360);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral("发送时按顺序使用勾选的账户: 一个账户达到发送限制或被服务商限制时, "
                       "接着用下一个。每封邮件的发件人是发送它的账户的发件人。"),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    lbNote = new QLabel(this);
    lbNote->setObjectName(QStringLiteral("lbNote"));
    lbNote->setWordWrap(true);
    layout->addWidget(lbNote);

    lstAccounts = new QTreeWidget(this);
    lstAccounts->setObjectName(QStringLiteral("lstAccounts"));
    lstAccounts->setRootIsDecorated(false);
    lstAccounts->setUniformRowHeights(true);
    lstAccounts->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("服务器"),
                                  QStringLiteral("登录名"), QStringLiteral("发件人"),
                                  QStringLiteral("密码")});
    lstAccounts->header()->setStretchLastSection(true);
    layout->addWidget(lstAccounts, 1);

    auto* buttons = new QHBoxLayout;
    cmdAdd = new QPushButton(QStringLiteral("添加…"), this);
    cmdAdd->setObjectName(QStringLiteral("cmdAdd"));
    cmdChange = new QPushButton(QStringLiteral("修改…"), this);
    cmdChange->setObjectName(QStringLiteral("cmdChange"));
    cmdRemove = new QPushButton(QStringLiteral("删除"), this);
    cmdRemove->setObjectName(QStringLiteral("cmdRemove"));
    cmdClose = new QPushButton(QStringLiteral("关闭"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    for (QPushButton* button : {cmdAdd, cmdChange, cmdRemove})
        buttons->addWidget(button);
    buttons->addStretch(1);
    buttons->addWidget(cmdClose);
    layout->addLayout(buttons);

    connect(cmdAdd, &QPushButton::clicked, this, &AccountsDialog::cmdAdd_Click);
    connect(cmdChange, &QPushButton::clicked, this, &AccountsDialog::cmdChange_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &AccountsDialog::cmdRemove_Click);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(lstAccounts, &QTreeWidget::itemSelectionChanged, this, &AccountsDialog::updateButtons);
    connect(lstAccounts, &QTreeWidget::itemChanged, this, &AccountsDialog::rowChanged);
    // The first row and unreadable entries have the change button disabled, so a double click on
    // them does nothing.
    connect(lstAccounts, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (cmdChange->isEnabled())
            cmdChange_Click();
    });

    // Comes last because filling the list also sets the buttons and the note, which must exist by
    // then.
    reload();
}

// Reads both sources again: the server settings' account from the ini file into m_first, which is
// shown but not edited here, and the other accounts from the settings store. Clearing m_first
// beforehand returns the fields not set below to their defaults.
void AccountsDialog::reload()
{
    const SendDefaults first = readSendDefaults(m_context.state.varIniFile);
    m_first = {};
    m_first.name = QStringLiteral("服务器设置中的帐号");
    m_first.server = first.server.trimmed();
    m_first.port = first.connection.port;
    m_first.security = first.connection.security;
    m_first.user = first.connection.user;
    m_first.sender = first.sender.trimmed();
    m_first.company = first.company;
    StoredSendAccounts stored = readSendAccounts(m_context.settings());
    m_accounts = std::move(stored.accounts);
    m_unreadable = std::move(stored.unreadable);
    fillList();
}

// With two accounts and one unreadable entry, row 0 is the server settings' account, rows 1 and 2
// are accounts 0 and 1, and row 3 is the unreadable one. A position past the end gives null.
QTreeWidgetItem* AccountsDialog::accountRow(int index) const
{
    // The server settings' account is the first row.
    return lstAccounts->topLevelItem(index + 1);
}

// Rebuilds all rows from m_first, m_accounts and m_unreadable in that order, which selectedIndex,
// accountRow and cmdRemove_Click count on. It changes no stored data, so it also serves to undo a
// tick that was refused.
void AccountsDialog::fillList()
{
    // Rows under construction would otherwise reach rowChanged as if the user had ticked them. The
    // selection signal is silent too, which is why updateButtons is called by hand at the end.
    const QSignalBlocker blocker(lstAccounts);
    // Must be read before clear, which drops the current row.
    const int selected = selectedIndex();
    lstAccounts->clear();
    auto* first =
        new QTreeWidgetItem(lstAccounts, {m_first.name, m_first.server, m_first.user,
                                          m_first.sender, accountsdialogtext::kFirstAccount});
    first->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    for (int column = 0; column < lstAccounts->columnCount(); ++column)
        first->setToolTip(column, QStringLiteral("这个帐号在“服务器配置”中修改。"));
    for (const SendAccount& account : m_accounts) {
        auto* row = new QTreeWidgetItem(
            lstAccounts, {account.name, account.server, account.user, account.sender,
                          account.user.isEmpty() ? accountsdialogtext::kNoLogin : QString()});
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        row->setCheckState(Name, account.enabled ? Qt::Checked : Qt::Unchecked);
        row->setToolTip(Name, QStringLiteral("勾选的账户参与发送"));
    }
    QStringList problems;
    // Grey but still enabled, so that these rows can be selected and removed.
    for (const UnreadableSendAccount& entry : m_unreadable) {
        auto* row = new QTreeWidgetItem(lstAccounts, {QStringLiteral("(无法读取)")});
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        row->setText(Password, entry.problem);
        for (int column = 0; column < lstAccounts->columnCount(); ++column) {
            row->setToolTip(column, entry.problem);
            row->setForeground(column, palette().brush(QPalette::Disabled, QPalette::Text));
        }
        problems.append(entry.problem);
    }
    lbNote->setText(
        problems.isEmpty()
            ? QString()
            : problems.join(u'\n') +
                  QStringLiteral("\n无法读取的账户不参与发送; 可以删除它们后重新添加。"));
    lbNote->setVisible(!problems.isEmpty());
    // The last column is left out because it stretches to fill the width.
    for (int column = 0; column < lstAccounts->columnCount() - 1; ++column)
        lstAccounts->resizeColumnToContents(column);
    // Returns to the same row number: with account 1 of three removed, row 2 is selected again and
    // now holds the account that followed. If the row is gone, no row is selected here; on the
    // first fill, -1 leads to row 0.
    if (QTreeWidgetItem* row = lstAccounts->topLevelItem(qMax(selected, -1) + 1))
        lstAccounts->setCurrentItem(row);
    updateButtons();
    showPasswordMarks();
}

// Asks the secret store about each account that has a login and writes the answer into its
// password column. Accounts without a login keep the mark fillList gave them. A failed read shows
// as no password, with the error in the tooltip.
void AccountsDialog::showPasswordMarks()
{
    for (qsizetype i = 0; i < m_accounts.size(); ++i) {
        const SendAccount& account = m_accounts[i];
        if (account.user.isEmpty())
            continue;
        const QString key = secretKey(account.server, account.port, account.user);
        m_setup.passwords->store().read(
            key, this, [this, key, index = int(i)](const SecretRead& read) {
                // The list may have changed before the answer comes, so the row is marked only if
                // the account at this position still has the same key. If account 0 was removed
                // meanwhile, the answer for position 1 finds another account or none there and is
                // dropped.
                QTreeWidgetItem* row = accountRow(index);
                if (index < m_accounts.size() && row &&
                    secretKey(m_accounts[index].server, m_accounts[index].port,
                              m_accounts[index].user) == key) {
                    const QSignalBlocker blocker(lstAccounts);
                    const bool stored = read && read->has_value();
                    row->setText(Password, stored ? accountsdialogtext::kPasswordStored
                                                  : accountsdialogtext::kNoPassword);
                    row->setToolTip(Password, read ? QString() : read.error().text);
                }
            });
    }
}

// Counts from the first stored account, so both the server settings' row and no selection give -1.
// Values from m_accounts.size() upwards mean unreadable entries.
int AccountsDialog::selectedIndex() const
{
    QTreeWidgetItem* row = lstAccounts->currentItem();
    return row ? lstAccounts->indexOfTopLevelItem(row) - 1 : -1;
}

// With two accounts and one unreadable entry, positions 0 and 1 allow both buttons, 2 allows
// removal only, and -1 allows neither.
void AccountsDialog::updateButtons()
{
    const int index = selectedIndex();
    cmdChange->setEnabled(index >= 0 && index < m_accounts.size());
    cmdRemove->setEnabled(index >= 0 && index < m_accounts.size() + m_unreadable.size());
}

// Stores a tick set or cleared by the user. The signal also comes for other columns and other
// kinds of change, so the tick is compared with the stored value and nothing is saved when they
// agree.
void AccountsDialog::rowChanged(QTreeWidgetItem* item, int column)
{
    const int index = lstAccounts->indexOfTopLevelItem(item) - 1;
    if (column != Name || index < 0 || index >= m_accounts.size())
        return;
    const bool enabled = item->checkState(Name) == Qt::Checked;
    if (enabled == m_accounts[index].enabled)
        return;
    QList<SendAccount> changed = m_accounts;
    changed[index].enabled = enabled;
    // Refused: the tick goes back to what is stored.
    if (!store(changed, m_unreadable))
        fillList();
}

// The one place where the list is saved. The members are replaced only after saving succeeds, so
// after a false return they still hold the former state and the user has already been told why. An
// argument may be m_accounts or m_unreadable itself, as assigning a list to itself leaves it
// whole.
bool AccountsDialog::store(const QList<SendAccount>& accounts,
                           const QList<UnreadableSendAccount>& keep)
{
    std::optional<QString> problem = accountsProblem(accounts);
    for (const SendAccount& account : accounts) {
        if (problem)
            break;
        // accountsProblem sees only this list, which does not contain the server settings'
        // account, so a clash with that one is looked for here. Server and login decide; a
        // different port does not make another account.
        if (accountName(account.server, account.user) == accountName(m_first.server, m_first.user))
            problem = QStringLiteral("对不起, 账户“%1”与服务器设置中的帐号相同 (%2); "
                                     "一个帐号只能有一个账户。")
                          .arg(account.name, accountName(account.server, account.user));
    }
    if (problem) {
        m_context.dialogs().inform(*problem, MessageIcon::Information);
        return false;
    }
    if (const Result<> saved = saveSendAccounts(m_context.settings(), accounts, keep); !saved) {
        m_context.dialogs().reportError(accountstext::kSaveError, saved.error().text);
        return false;
    }
    m_accounts = accounts;
    m_unreadable = keep;
    fillList();
    return true;
}

// Saves an account accepted in the form, where a negative index adds it at the end. Only a refusal
// by store returns false and keeps the form open; trouble with the limits or the password comes
// after the account is saved and does not undo it.
bool AccountsDialog::storeAccount(int index, const SendAccount& account, const QString& password)
{
    QList<SendAccount> changed = m_accounts;
    if (index < 0 || index >= changed.size())
        changed.append(account);
    else
        changed[index] = account;
    if (!store(changed, m_unreadable))
        return false;
    // store has rebuilt the rows and gone back to the old selection, so the account is selected
    // afresh. Adding to two accounts makes changed.size() 3, giving position 2 and row 3.
    if (lstAccounts->topLevelItemCount() > 0)
        lstAccounts->setCurrentItem(accountRow(int(index < 0 ? changed.size() - 1 : index)));
    // A provider chosen gives its limits to an account that has none stored.
    if (const ProviderProfile* profile =
            account.profile.isEmpty() ? nullptr : m_setup.profiles->find(account.profile);
        profile && !profile->isOther()) {
        const Result<std::optional<SendLimits>> stored =
            readAccountLimits(m_context.settings(), account.server, account.user);
        // True only if the read worked and found nothing; limits already set, or a failed read,
        // must not lead to the provider's values being written over them.
        if (stored && !*stored) {
            if (const Result<> saved = saveAccountLimits(m_context.settings(), account.server,
                                                         account.user, profile->limits);
                !saved)
                m_context.dialogs().reportError(limitstext::kSaveError, saved.error().text);
        }
    }
    // An empty box means the kept password stays. The marks are refreshed afterwards because those
    // requested by fillList were asked for before this password was stored.
    if (!password.isEmpty() && !account.user.isEmpty())
        storePassword(m_context, m_setup.passwords,
                      secretKey(account.server, account.port, account.user), password, this,
                      [this](bool) { showPasswordMarks(); });
    return true;
}

// Shows one form at a time, closing an earlier one first. The callback remembers the position
// rather than the account, so the list must keep its order while the form is open.
void AccountsDialog::openForm(const SendAccount& account, int index)
{
    if (m_form)
        m_form->close();
    m_form = new AccountForm(
        m_context, m_setup, account, index < 0,
        [this, index](const SendAccount& typed, const QString& password) {
            return storeAccount(index, typed, password);
        },
        this);
    m_form->setAttribute(Qt::WA_DeleteOnClose);
    // Blocks input to the list below, so the user cannot remove or retick accounts while the form
    // holds a position in it.
    m_form->setWindowModality(Qt::WindowModal);
    m_form->show();
}

void AccountsDialog::cmdAdd_Click()
{
    SendAccount account;
    account.company = m_first.company;
    openForm(account, -1);
}

// The range is checked again because an unreadable entry has a position past m_accounts and no
// account to fill the form with.
void AccountsDialog::cmdChange_Click()
{
    const int index = selectedIndex();
    if (index >= 0 && index < m_accounts.size())
        openForm(m_accounts[index], index);
}

// Positions past the accounts belong to the unreadable entries: with two accounts, position 2 is
// entry 0 of m_unreadable. Each branch passes the other list on unchanged, since saving one
// without the other would lose entries. The result of store needs no check, as it reports a
// refusal itself and leaves the members as they were.
void AccountsDialog::cmdRemove_Click()
{
    const int index = selectedIndex();
    if (index < 0)
        return;
    if (index < m_accounts.size()) {
        if (!m_context.dialogs().askYesNo(
                QStringLiteral("删除发送账户“%1”吗?").arg(m_accounts[index].name),
                MessageIcon::Question))
            return;
        QList<SendAccount> changed = m_accounts;
        changed.removeAt(index);
        store(changed, m_unreadable);
    } else if (index < m_accounts.size() + m_unreadable.size()) {
        if (!m_context.dialogs().askYesNo(QStringLiteral("删除这个无法读取的发送账户吗?"),
                                          MessageIcon::Question))
            return;
        QList<UnreadableSendAccount> keep = m_unreadable;
        keep.removeAt(index - m_accounts.size());
        store(m_accounts, keep);
    }
}

} // namespace tarvolin::ui
