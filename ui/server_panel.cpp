/*
 * Builds the settings page for the mail server, the sender and the database path, and turns its
 * boxes into the settings that a connection test, a send or a save uses. Edits flow through
 * textChanged slots into the context's state and applySaveRule(), which decides whether saving is
 * possible and withdraws the saved message. The provider list and the server box drive each other,
 * so one direction runs with signals blocked. Saving goes in a fixed order: checks, server
 * settings, provider limits, then the password. Side dialogs are opened one of a kind and delete
 * themselves when closed.
 */
#include "ui/server_panel.h"

#include "addressbook/postgres_database.h"
#include "app/app_context.h"
#include "settings/account_limits.h"
#include "settings/database_server.h"
#include "settings/enabling_rules.h"
#include "settings/secret_store.h"
#include "settings/send_schedule_settings.h"
#include "settings/send_settings.h"
#include "settings/server_settings.h"
#include "ui/accounts_dialog.h"
#include "ui/connection_test_dialog.h"
#include "ui/database_server_dialog.h"
#include "ui/enter_key.h"
#include "ui/limits_dialog.h"
#include "ui/schedule_dialog.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIntValidator>

#include <exception>
#include <utility>

namespace tarvolin::ui {

namespace {

// Makes one of the grey, framed explanation boxes at the right of a row. They differ from plain
// labels in wrapping their text and in painting a background of their own.
QLabel* makeHint(QWidget* parent, const QString& objectName, const QString& text, const QRect& r)
{
    QLabel* hint = makeLabel(parent, objectName, text, r);
    hint->setWordWrap(true);
    hint->setFrameShape(QFrame::StyledPanel);
    hint->setMargin(2);
    // Narrow beside the connection boxes: three lines must fit.
    QFont font = hint->font();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    hint->setFont(font);
    // A child widget leaves its background to its parent unless it fills it itself, so without
    // this the grey set in the palette below would not show.
    hint->setAutoFillBackground(true);
    QPalette palette = hint->palette();
    palette.setColor(QPalette::Window, QColor(224, 224, 224));
    hint->setPalette(palette);
    return hint;
}

} // namespace

// Builds in an order that matters: first all widgets, then the stored values, and the signal
// connections last. Filling the port, security and login boxes before their slots are connected
// keeps the loading from counting as an edit, which would move the port or enable saving.
ServerPanel::ServerPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
    , m_passwords(context)
{
    setObjectName(QStringLiteral("pic2"));

    const QString captions[4] = {
        QStringLiteral("请输入 SMTP 邮件服务器地址："), QStringLiteral("请您的 E-Mail 地址："),
        QStringLiteral("请您的公司名称："), QStringLiteral("邮件数据库：")};
    // Tops of the four rows in twips, 915 apart. A caption stands at the top and its box 300 below
    // it, so row 0 has its box from 450 to 780 and leaves 285 free before the caption of row 1 at
    // 1065.
    constexpr int rowTop[4] = {150, 1065, 1980, 2895};
    // The hints leave the right of the panel to the connection boxes.
    constexpr int kHintWidth = 2160;
    // The hints end at 5100 + 2160 = 7260, which leaves a gap of 120 before this column. The
    // column itself ends at 7380 + 2070 = 9450.
    constexpr int kRightLeft = 7380;
    constexpr int kRightWidth = 2070;
    for (int i = 0; i < 4; ++i)
        Label1[i] = makeLabel(this, QStringLiteral("Label1(%1)").arg(i), captions[i],
                              twipsRect(300, rowTop[i], 4500, 270));

    txtSmtpServer = makeLineEdit(this, QStringLiteral("txtSmtpServer"), 50,
                                 twipsRect(300, rowTop[0] + 300, 4500, 330));
    txtEmail = makeLineEdit(this, QStringLiteral("txtEmail"), 50,
                            twipsRect(300, rowTop[1] + 300, 3150, 330));
    // Shares the row with the address box: that box ends at 3450, the button runs from 3510 to
    // 4800, the right edge of the full-width boxes.
    cmdCheckDomain =
        makeTextButton(this, QStringLiteral("cmdCheckDomain"), serverpaneltext::kCheckDomain,
                       twipsRect(3510, rowTop[1] + 300, 1290, 330));
    cmdCheckDomain->setToolTip(
        QStringLiteral("查询发件人域名在 DNS 中的 SPF 和 DMARC 记录, 说明收件服务器会怎样看待"
                       "这个发件人; 仅供参考, 发送并不需要"));
    m_domainCheck = new SenderDomainCheck(this);
    txtCompany = makeLineEdit(this, QStringLiteral("txtCompany"), 50,
                              twipsRect(300, rowTop[2] + 300, 4500, 330));
    // The path box takes a whole path (a picked file's path is put in as
    // it is): a path cut at 50 characters would name another file.
    txtData = makeLineEdit(this, QStringLiteral("txtData"), kPathBoxMaxLength,
                           twipsRect(300, rowTop[3] + 300, 4140, 330));
    lbActiveDatabase = makeLabel(this, QStringLiteral("lbActiveDatabase"), QString(),
                                 twipsRect(300, rowTop[3] + 660, 4500, 270));
    cmdSelect = makePictureButton(this, QStringLiteral("cmdSelect"), QStringLiteral("folder"),
                                  QStringLiteral("选择数据库文件"),
                                  twipsRect(4455, rowTop[3] + 300, 345, 330));

    Label4_0 =
        makeHint(this, QStringLiteral("Label4(0)"),
                 QStringLiteral("SMTP 电子邮件发送服务器，良好带宽的服务器，将加快邮件发送速度。"),
                 twipsRect(5100, rowTop[0], kHintWidth, 630));
    Label6 = makeHint(this, QStringLiteral("Label6"),
                      QStringLiteral("邮件地址：发送邮件的时候件的发件人。"),
                      twipsRect(5100, rowTop[1], kHintWidth, 630));
    Label7 =
        makeHint(this, QStringLiteral("Label7"), QStringLiteral("公司名称：发件人的显示名字。"),
                 twipsRect(5100, rowTop[2], kHintWidth, 630));
    Label4_4 = makeHint(this, QStringLiteral("Label4(4)"),
                        QStringLiteral("邮件数据库更换之后，请按刷新数据库按来刷新邮件。"),
                        twipsRect(5100, rowTop[3], kHintWidth, 630));

    lbPort = makeLabel(this, QStringLiteral("lbPort"), QStringLiteral("端口 / 加密方式："),
                       twipsRect(kRightLeft, rowTop[0], kRightWidth, 270));
    txtPort = makeLineEdit(this, QStringLiteral("txtPort"), 5,
                           twipsRect(kRightLeft, rowTop[0] + 300, 660, 330));
    // The validator refuses letters but lets the box be empty while the user types, so testing and
    // saving still parse the port themselves.
    txtPort->setValidator(new QIntValidator(1, 65535, txtPort));
    txtPort->setText(QStringLiteral("25"));
    cboSecurity = new QComboBox(this);
    cboSecurity->setObjectName(QStringLiteral("cboSecurity"));
    // Each entry carries its security as item data. Readers go by currentData() and findData(), so
    // the order of the entries can change without touching them.
    for (ConnectionSecurity security :
         {ConnectionSecurity::None, ConnectionSecurity::StartTls, ConnectionSecurity::Tls})
        cboSecurity->addItem(securityCaption(security), int(security));
    // Fills what the port box leaves of the column: from 7380 + 735 = 8115, 1335 wide, to the
    // common right edge at 9450.
    cboSecurity->setGeometry(twipsRect(kRightLeft + 735, rowTop[0] + 300, kRightWidth - 735, 330));
    lbUser = makeLabel(this, QStringLiteral("lbUser"), QStringLiteral("登录名 (空则不登录)："),
                       twipsRect(kRightLeft, rowTop[1], kRightWidth, 270));
    txtUser = makeLineEdit(this, QStringLiteral("txtUser"), 49,
                           twipsRect(kRightLeft, rowTop[1] + 300, kRightWidth, 330));
    lbPassword = makeLabel(this, QStringLiteral("lbPassword"), QStringLiteral("密码或授权码："),
                           twipsRect(kRightLeft, rowTop[2], kRightWidth, 270));
    txtPassword = makeLineEdit(this, QStringLiteral("txtPassword"), 256,
                               twipsRect(kRightLeft, rowTop[2] + 300, kRightWidth, 330));
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setPlaceholderText(QStringLiteral("空则用已保存的密码"));
    lbRecipients =
        makeLabel(this, QStringLiteral("lbRecipients"), QStringLiteral("每封邮件接收人数："),
                  twipsRect(kRightLeft, rowTop[3], kRightWidth, 270));
    txtRecipients = makeLineEdit(this, QStringLiteral("txtRecipients"), 5,
                                 twipsRect(kRightLeft, rowTop[3] + 300, 660, 330));
    txtRecipients->setValidator(new QIntValidator(1, kMaxRecipientsPerMessage, txtRecipients));
    txtRecipients->setToolTip(
        QStringLiteral("一封邮件 (一次邮件事务) 最多发给多少个接收人; 服务器声明了上限 "
                       "(LIMITS RCPTMAX) 时按服务器的。RFC 5321 要求服务器至少接受 100 个。"));
    // In the row of the panel's buttons: the box above has a whole row.
    cmdTestConnection =
        makeTextButton(this, QStringLiteral("cmdTestConnection"), QStringLiteral("测试连接(&T)"),
                       twipsRect(kRightLeft, 4110, kRightWidth, 450));

    cmdSaveServer =
        makePictureButton(this, QStringLiteral("cmdSaveServer"), QStringLiteral("save"),
                          QStringLiteral("保存服务器设置"), twipsRect(300, 4110, 1080, 450));
    // Nothing has been edited yet. applySaveRule() enables the button once a change leaves the
    // boxes in a state that can be saved.
    cmdSaveServer->setEnabled(false);
    Command1 = makeTextButton(this, QStringLiteral("Command1"), QStringLiteral("刷新数据库(&R)"),
                              twipsRect(1560, 4110, 1650, 450));
    cmdCreateDatabase =
        makeTextButton(this, QStringLiteral("cmdCreateDatabase"), QStringLiteral("复制数据库(&C)"),
                       twipsRect(3390, 4110, 1650, 450));
    lbSaved = makeLabel(this, QStringLiteral("lbSaved"), QString(),
                        twipsRect(5100, 4200, kHintWidth, 270));

    // The row below the buttons: the provider, the limits and the login form.
    constexpr int kProfileTop = 4620;
    lbProfile = makeLabel(this, QStringLiteral("lbProfile"), QStringLiteral("服务商："),
                          twipsRect(300, kProfileTop + 45, 720, 270));
    cboProfile = new QComboBox(this);
    cboProfile->setObjectName(QStringLiteral("cboProfile"));
    cboProfile->setGeometry(twipsRect(1020, kProfileTop, 2190, 330));
    cmdLimits = makeTextButton(this, QStringLiteral("cmdLimits"), QStringLiteral("发送限制…"),
                               twipsRect(3390, kProfileTop, 1650, 330));
    cmdLimits->setToolTip(QStringLiteral("本帐号 (服务器和登录名) 每分钟、每小时、每天最多发多少, "
                                         "每个连接发多少, 两封邮件之间等多久"));
    // Spans both right columns, 9450 - 5100 = 4350 wide. Its text, tooltip and visibility belong
    // to showLoginForm().
    lbLoginHint = makeHint(this, QStringLiteral("lbLoginHint"), QString(),
                           twipsRect(5100, kProfileTop - 30, kRightLeft + kRightWidth - 5100, 420));
    // The row of the path in use has room in the two right columns.
    constexpr int kAccountsTop = rowTop[3] + 690;
    // The row starts at 2895 + 690 = 3585, just under the path box, which ends at 3525, and ends
    // at 3915, clear of the buttons at 4110.
    cmdAccounts = makeTextButton(this, QStringLiteral("cmdAccounts"), QStringLiteral("发送账户…"),
                                 twipsRect(5100, kAccountsTop, kHintWidth, 330));
    cmdAccounts->setToolTip(QStringLiteral("除了上面的帐号, 发送还可以轮流使用的其他发件帐号"));
    cmdSchedule = makeTextButton(this, QStringLiteral("cmdSchedule"), QStringLiteral("发送时间…"),
                                 twipsRect(kRightLeft, kAccountsTop, kRightWidth, 330));
    cmdSchedule->setToolTip(QStringLiteral("发送从何时开始, 每天哪些时间、一周哪些天可以发送"));
    cboDatabaseKind = new QComboBox(this);
    cboDatabaseKind->setObjectName(QStringLiteral("cboDatabaseKind"));
    // The order of these two entries is fixed: index 0 is a file and index 1 a server, and both
    // the activated handler below and txtData_Change() use the bare numbers.
    cboDatabaseKind->addItem(QStringLiteral("文件"));
    cboDatabaseKind->addItem(QStringLiteral("PostgreSQL 服务器"));
    // The caption of the path box leaves the rest of its row to the choice.
    Label1[3]->setGeometry(twipsRect(300, rowTop[3], 2000, 270));
    cboDatabaseKind->setGeometry(twipsRect(2400, rowTop[3] - 45, 2400, 330));
    // A fault in reading the profiles does not stop the panel. Its text is kept in
    // m_profilesProblem, and showLoginForm() shows it in place of the hint while no particular
    // provider is chosen.
    m_profiles = loadProviderProfiles(m_context.paths.providerProfilesFile(), &m_profilesProblem);
    for (const ProviderProfile& profile : m_profiles.profiles())
        cboProfile->addItem(profile.name, profile.id);
    // Chosen before cboProfile is connected, so cboProfile_Change() does not run; the login form
    // is therefore brought up to date by hand.
    cboProfile->setCurrentIndex(cboProfile->findData(kOtherProfileId));
    showLoginForm();

    for (QLineEdit* box : {txtSmtpServer, txtEmail, txtCompany, txtData, txtPort, txtUser,
                           txtPassword, txtRecipients})
        selectAllOnFocus(box);

    // The connection as email.ini has it; port 25 and no login when it
    // has nothing.
    const ConnectionSettings stored = readConnectionSettings(m_context.state);
    // Set before cboSecurity is, and before either is connected, so a stored port that is unusual
    // for its security is shown as stored.
    txtPort->setText(QString::number(stored.port));
    cboSecurity->setCurrentIndex(cboSecurity->findData(int(stored.security)));
    txtUser->setText(stored.user);
    txtRecipients->setText(QString::number(stored.recipientsPerMessage));
    // These four boxes have no Change slot of their own. The server, address, company and path
    // boxes reach applySaveRule() through theirs.
    for (QLineEdit* box : {txtPort, txtUser, txtPassword, txtRecipients})
        connect(box, &QLineEdit::textChanged, this, &ServerPanel::applySaveRule);
    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &ServerPanel::cboSecurity_Change);
    connect(cmdTestConnection, &QPushButton::clicked, this, &ServerPanel::cmdTestConnection_Click);
    connect(cboProfile, &QComboBox::currentIndexChanged, this, &ServerPanel::cboProfile_Change);
    connect(cmdLimits, &QPushButton::clicked, this, &ServerPanel::cmdLimits_Click);
    connect(cmdAccounts, &QPushButton::clicked, this, &ServerPanel::cmdAccounts_Click);
    connect(cmdSchedule, &QPushButton::clicked, this, &ServerPanel::cmdSchedule_Click);
    connect(cmdCheckDomain, &QPushButton::clicked, this, &ServerPanel::cmdCheckDomain_Click);
    connect(m_domainCheck, &SenderDomainCheck::finished, this, &ServerPanel::showDomainReport);
    connect(txtSmtpServer, &QLineEdit::textChanged, this, &ServerPanel::txtSmtpServer_Change);
    connect(txtEmail, &QLineEdit::textChanged, this, &ServerPanel::txtEmail_Change);
    connect(txtCompany, &QLineEdit::textChanged, this, &ServerPanel::txtCompany_Change);
    connect(txtData, &QLineEdit::textChanged, this, &ServerPanel::txtData_Change);
    connect(cmdSaveServer, &QPushButton::clicked, this, &ServerPanel::cmdSaveServer_Click);
    // activated comes only from a choice by the user, not from setCurrentIndex(), so
    // txtData_Change() can move the list without opening the dialog. It also comes when the
    // current entry is chosen again, which lets the user reopen the server dialog.
    connect(cboDatabaseKind, &QComboBox::activated, this, [this](int index) {
        if (index == 1)
            openDatabaseServer();
        else if (isPostgresLocation(txtData->text()))
            txtData->clear(); // a file's path goes in its place
    });

    // Enter moves on from a filled box; in the company box it saves when
    // saving is enabled; in the database path box it opens the file picker.
    onEnterKey(txtSmtpServer, [this] {
        if (txtSmtpServer->text().isEmpty())
            return false;
        txtEmail->setFocus();
        return true;
    });
    onEnterKey(txtEmail, [this] {
        if (txtEmail->text().isEmpty())
            return false;
        txtCompany->setFocus();
        return true;
    });
    onEnterKey(txtCompany, [this] {
        if (cmdSaveServer->isEnabled())
            cmdSaveServer->click();
        return false;
    });
    // The connection boxes: port to login name to password, which saves.
    onEnterKey(txtPort, [this] {
        txtUser->setFocus();
        return true;
    });
    onEnterKey(txtUser, [this] {
        txtPassword->setFocus();
        return true;
    });
    onEnterKey(txtPassword, [this] {
        if (cmdSaveServer->isEnabled())
            cmdSaveServer->click();
        return false;
    });
    onEnterKey(txtData, [this] {
        cmdSelect->click();
        return false;
    });
}

// Reads the connection boxes and always gives usable settings: a port or recipient count that does
// not parse is replaced by its default without a word. Callers that must not hide such a mistake
// from the user, like the test and the save, parse the boxes first.
ConnectionSettings ServerPanel::connectionSettings() const
{
    ConnectionSettings settings;
    // Read before the port, because the port's default depends on the security.
    settings.security = ConnectionSecurity(cboSecurity->currentData().toInt());
    settings.port = parsePort(txtPort->text()).value_or(defaultPort(settings.security));
    settings.user = txtUser->text().trimmed();
    settings.recipientsPerMessage =
        parseRecipientsPerMessage(txtRecipients->text()).value_or(kDefaultRecipientsPerMessage);
    return settings;
}

// Gathers what a send or a test needs: the server from the state, the connection from the boxes
// and the limits stored for that server and login. Though const, it may open a message box and it
// updates m_toldLimitsProblem, so calling it is not without effect.
SendSettings ServerPanel::sendSettings() const
{
    // The server as the state has it: the server box's Change event copies
    // each edit there.
    SendSettings settings = sendSettingsFor(m_context.state.strSmtpServer, connectionSettings());
    settings.extraCaCertificates = m_extraCa;
    // The limits stored for the account; none when none are.
    const Result<SendLimits> limits =
        accountSendLimits(m_context.settings(), settings.server, settings.user, SendLimits());
    if (limits) {
        settings.limits = *limits;
        // Forgetting the last fault after a good read means that the same fault is told again
        // should it come back later.
        m_toldLimitsProblem.clear();
        return settings;
    }
    // Stored ones that cannot be read give way to the careful defaults of
    // the server's provider, and the user is told so, once for each fault:
    // the connection and the send both ask.
    const ProviderProfile* provider = m_profiles.forServer(settings.server);
    settings.limits = provider ? provider->limits : SendLimits();
    // exchange() stores the new fault and returns the one told before. The first call with a fault
    // compares it with an empty text and tells the user; a second call with the same fault finds
    // it equal and stays silent, while a different fault is told again.
    if (limits.error().text != std::exchange(m_toldLimitsProblem, limits.error().text)) {
        const QString instead =
            provider ? QStringLiteral("本次发送按 %1 的默认限制。").arg(provider->name)
                     : QStringLiteral("本次发送不限制发送速度。");
        m_context.dialogs().inform(
            QStringLiteral("本帐号的发送限制无法读取: %1\n%2请在“发送限制…”中重新保存。")
                .arg(limits.error().text, instead),
            MessageIcon::Exclamation);
    }
    return settings;
}

// The profile behind the current entry, or the catch-all one when the entry's id is not found, so
// callers need no null check. The reference points into m_profiles and holds as long as that is
// not replaced.
const ProviderProfile& ServerPanel::chosenProfile() const
{
    const ProviderProfile* profile = m_profiles.find(cboProfile->currentData().toString());
    return profile ? *profile : m_profiles.other();
}

// Copies the chosen provider's security, port and server into the boxes. The catch-all profile has
// nothing to copy and leaves them as they are.
void ServerPanel::cboProfile_Change()
{
    const ProviderProfile& profile = chosenProfile();
    if (!profile.isOther()) {
        // The security first: its change moves a usual port, which the
        // profile's port then replaces.
        cboSecurity->setCurrentIndex(cboSecurity->findData(int(profile.security)));
        txtPort->setText(QString::number(profile.port));
        // This fires txtSmtpServer_Change() and through it followServer(), which finds the box
        // matching the chosen profile and leaves the choice alone.
        txtSmtpServer->setText(profile.server);
        // The sender's address is offered as the login only where the provider wants a full
        // address and the box is blank; a login already typed is kept.
        if (profile.login.fullAddress && txtUser->text().trimmed().isEmpty())
            txtUser->setText(txtEmail->text().trimmed());
    }
    // Called here as well because the catch-all profile changes no box, so no other slot would
    // refresh the hint.
    showLoginForm();
    applySaveRule();
}

// The other direction of cboProfile_Change(): picks the provider that fits a typed server name, or
// the catch-all one when none fits.
void ServerPanel::followServer()
{
    // A choice that already fits the typed server stands, so if two profiles share a server the
    // user's pick is not swapped for the other. The catch-all profile is left out of this, so that
    // a match is looked for whenever it is the current one.
    if (chosenProfile().server.compare(txtSmtpServer->text().trimmed(), Qt::CaseInsensitive) == 0 &&
        !chosenProfile().isOther())
        return;
    const ProviderProfile* profile = m_profiles.forServer(txtSmtpServer->text());
    // Without the blocker the new index would run cboProfile_Change(), which would overwrite the
    // port and security the user may have set by hand. As the slot is silenced, the login form is
    // refreshed directly.
    const QSignalBlocker blocker(cboProfile);
    cboProfile->setCurrentIndex(cboProfile->findData(profile ? profile->id : kOtherProfileId));
    showLoginForm();
}

// Brings the hint and the login box's placeholder in line with the chosen profile. It has to run
// after each change of cboProfile, including those made while its signals are blocked.
void ServerPanel::showLoginForm()
{
    const ProviderProfile& profile = chosenProfile();
    QString hint = profile.login.hint;
    if (profile.isOther() && !m_profilesProblem.isEmpty())
        hint = m_profilesProblem;
    lbLoginHint->setText(hint);
    lbLoginHint->setToolTip(hint);
    lbLoginHint->setVisible(!hint.isEmpty());
    txtUser->setPlaceholderText(profile.login.fullAddress ? QStringLiteral("完整的邮箱地址")
                                                          : QString());
}

LimitsDialog* ServerPanel::limitsDialog() const
{
    return m_limits;
}

// The login is trimmed as in connectionSettings(), so the dialog and sendSettings() mean the same
// account.
void ServerPanel::cmdLimits_Click()
{
    openAccountLimits(m_context, txtSmtpServer, txtUser->text().trimmed(), chosenProfile(),
                      m_profiles, m_limits, this);
}

AccountsDialog* ServerPanel::accountsDialog() const
{
    return m_accounts;
}

// Closes a dialog still open before making the next, so there is one at a time; WA_DeleteOnClose
// makes the closed one delete itself.
void ServerPanel::cmdAccounts_Click()
{
    if (m_accounts)
        m_accounts->close();
    m_accounts =
        new AccountsDialog(m_context, {&m_profiles, m_passwords.passwordBook(), m_extraCa}, this);
    m_accounts->setAttribute(Qt::WA_DeleteOnClose);
    // Set before show(), since changing window flags hides a widget that is already visible.
    m_accounts->setWindowFlag(Qt::Window);
    m_accounts->show();
}

ScheduleDialog* ServerPanel::scheduleDialog() const
{
    return m_schedule;
}

// Opens the schedule for editing. A stored schedule that cannot be read does not block the dialog:
// it starts from a default SendSchedule, with the error and what confirming will do given in the
// note.
void ServerPanel::cmdSchedule_Click()
{
    if (m_schedule)
        m_schedule->close();
    const Result<SendSchedule> stored = readSendSchedule(m_context.settings());
    const QString note =
        stored ? QString()
               : stored.error().text +
                     QStringLiteral("\n下面是不限时间的设置; 按确定保存新的发送时间。");
    UserSettings& store = m_context.settings();
    // The callback holds the settings store by reference, so the store has to outlive the dialog.
    // The dialog is a child of this panel, which itself works on the context that owns the store.
    m_schedule = new ScheduleDialog(
        m_context.dialogs(), stored.value_or(SendSchedule()), note,
        [&store](const SendSchedule& schedule) { return saveSendSchedule(store, schedule); }, this);
    m_schedule->setAttribute(Qt::WA_DeleteOnClose);
    m_schedule->show();
}

// Gives an account its provider's limits when it is saved without any of its own. It succeeds
// without writing for the catch-all profile and for an account that already has limits.
Result<> ServerPanel::storeProfileLimits()
{
    const ProviderProfile& profile = chosenProfile();
    if (profile.isOther())
        return {};
    const QString server = txtSmtpServer->text().trimmed();
    const QString user = txtUser->text().trimmed();
    const Result<std::optional<SendLimits>> stored =
        readAccountLimits(m_context.settings(), server, user);
    // Two cases end here: limits that are stored but cannot be read, and limits that are there.
    // The first are left untouched, and sendSettings() tells the user about them; only a good read
    // that found nothing goes on to write.
    if (!stored || *stored)
        return {};
    return saveAccountLimits(m_context.settings(), server, user, profile.limits);
}

void ServerPanel::cboSecurity_Change()
{
    // A usual port follows the security; a port of the user's stays.
    const std::optional<quint16> port = parsePort(txtPort->text());
    // port is empty when the box does not parse, and an empty optional is unequal to every number,
    // so a blank port box is always filled here.
    if (const quint16 moved = portForSecurity(port, connectionSettings().security); moved != port)
        txtPort->setText(QString::number(moved));
    applySaveRule();
}

// Hands a typed password to the password book under a key of server, port and login. An empty box
// means that the stored password stays as it is, and without a login there is no account to keep
// one for.
void ServerPanel::storePassword()
{
    const ConnectionSettings settings = connectionSettings();
    const QString password = txtPassword->text();
    if (settings.user.isEmpty() || password.isEmpty())
        return;
    const QString key = secretKey(txtSmtpServer->text(), settings.port, settings.user);
    // The box empties now: the password is in the store's hands (or this
    // run's) and shows nowhere else.
    txtPassword->clear();
    // The ui:: prefix is needed: inside the class the plain name finds this method, which hides
    // the free function.
    ui::storePassword(m_context, m_passwords.passwordBook(), key, password, this);
}

// Tests the connection as typed, without saving it first. Only the server name and port are
// checked here; a recipient count that does not parse falls back to its default.
void ServerPanel::cmdTestConnection_Click()
{
    const QString server = txtSmtpServer->text().trimmed();
    if (!isAcceptableServerName(server)) {
        m_context.dialogs().inform(
            refusalText({ServerRefusal::Reason::Server, ServerField::Server}),
            MessageIcon::Information);
        txtSmtpServer->setFocus();
        return;
    }
    if (!parsePort(txtPort->text())) {
        m_context.dialogs().inform(QStringLiteral("对不起, 端口必须是 1 到 65535 之间的数字。"),
                                   MessageIcon::Information);
        txtPort->setFocus();
        return;
    }
    const SendSettings settings = sendSettings();
    // Without a login no password is passed on, even if one has been typed.
    runTest(settings, settings.user.isEmpty() ? QString() : txtPassword->text());
}

ConnectionTestDialog* ServerPanel::connectionTest() const
{
    return m_test.data();
}

// Starts a test in a new dialog and discards the previous one, whatever state it is in.
// deleteLater() leaves the deletion to the event loop, so the old dialog is not destroyed in the
// middle of a call.
void ServerPanel::runTest(const SendSettings& settings, const QString& password)
{
    if (m_test)
        m_test->deleteLater();
    // A password typed into the box counts before the one kept.
    m_test = new ConnectionTestDialog({settings, password, &m_passwords}, window());
    m_test->setAttribute(Qt::WA_DeleteOnClose);
    m_test->start();
}

// The box to focus when a field is refused. The server case leaves the switch for the final
// return, which also catches any other value, so the result is never null.
QLineEdit* ServerPanel::boxOf(ServerField field) const
{
    switch (field) {
    case ServerField::Email:
        return txtEmail;
    case ServerField::Company:
        return txtCompany;
    case ServerField::User:
        return txtUser;
    case ServerField::Server:
        break;
    }
    return txtSmtpServer;
}

// Shows the database in use, which comes from the state and can differ from what is typed in
// txtData. The label gets a text shortened in the middle, the tooltip the whole of it.
void ServerPanel::showActiveDatabase()
{
    // A server's URL as it stands (it holds no password); a file's full path.
    const QString& active = m_context.state.strDataPath;
    const QString path = active.isEmpty()             ? QString()
                         : isPostgresLocation(active) ? active
                                                      : QFileInfo(active).absoluteFilePath();
    const QString text = path.isEmpty() ? QString() : QStringLiteral("正在使用: ") + path;
    lbActiveDatabase->setToolTip(text);
    // The label measures its text by the glyphs' bounding boxes, which may
    // reach a few pixels past their advances: elide until the text fits the
    // label as the label itself measures it, so that no glyph is cut.
    const QFontMetrics metrics = lbActiveDatabase->fontMetrics();
    int room = lbActiveDatabase->contentsRect().width() - 2 * lbActiveDatabase->margin();
    lbActiveDatabase->setText(metrics.elidedText(text, Qt::ElideMiddle, room));
    // Each pass gives up one average character. Say the label is 300 pixels wide, the text
    // measures 304 and a character 7: the text is elided again for 293 and measured anew. The
    // check on room ends the loop when even the shortest text does not fit.
    while (room > 0 && lbActiveDatabase->sizeHint().width() > lbActiveDatabase->width()) {
        room -= metrics.averageCharWidth();
        lbActiveDatabase->setText(metrics.elidedText(text, Qt::ElideMiddle, room));
    }
}

// The state may have taken another database since the panel was last visible, so the line is made
// anew at each showing.
void ServerPanel::showEvent(QShowEvent* event)
{
    showActiveDatabase();
    QFrame::showEvent(event);
}

// Runs after every edit, including those of boxes the rule does not look at, because any edit
// makes the saved message untrue. Port and recipient count do not hold the button back; they are
// checked when it is clicked.
void ServerPanel::applySaveRule()
{
    // An edit since the last save: the confirmation no longer holds.
    lbSaved->clear();
    cmdSaveServer->setEnabled(
        saveRule(txtSmtpServer->text(), txtEmail->text(), txtCompany->text()));
}

// Passes an edit of the server on to the state, from which sendSettings() takes it, so a test or
// send uses the typed server even before it is saved.
void ServerPanel::txtSmtpServer_Change()
{
    applySaveRule();
    emit connectRuleInputChanged();
    m_context.state.strSmtpServer = txtSmtpServer->text();
    followServer();
}

void ServerPanel::txtEmail_Change()
{
    applySaveRule();
    emit connectRuleInputChanged();
    m_context.state.strMailFrom = txtEmail->text();
}

void ServerPanel::txtCompany_Change()
{
    // Qt does not support exceptions passing through its signal emission, so one thrown here, or
    // by a slot directly connected to connectRuleInputChanged, is caught and reported.
    try {
        applySaveRule();
        emit connectRuleInputChanged();
        m_context.state.strCompany = txtCompany->text();
    } catch (const std::exception& error) {
        m_context.dialogs().reportError(servertext::kChangeError,
                                        QString::fromLocal8Bit(error.what()));
    }
}

// Keeps the kind list in step with the path: a server URL selects index 1, anything else index 0.
// Unlike the slots of the server, address and company boxes it does not write to the state, so
// typing a path does not change the database in use.
void ServerPanel::txtData_Change()
{
    cboDatabaseKind->setCurrentIndex(isPostgresLocation(txtData->text()) ? 1 : 0);
    applySaveRule();
}

DatabaseServerDialog* ServerPanel::databaseServerDialog() const
{
    return m_databaseServer;
}

// Starts from the server in the path box, or from a blank one when the box holds a file's path. An
// accepted URL goes into the box, and txtData_Change() then sets the kind.
void ServerPanel::openDatabaseServer()
{
    if (m_databaseServer)
        m_databaseServer->close();
    const DatabaseServer current = databaseServerOfUrl(txtData->text()).value_or(DatabaseServer{});
    m_databaseServer = new DatabaseServerDialog(
        m_context.dialogs(), passwordBook(), current,
        [this](const QString& url) { txtData->setText(url); }, this);
    m_databaseServer->setAttribute(Qt::WA_DeleteOnClose);
    // Cancel leaves the kind as the path box has it.
    connect(m_databaseServer, &QDialog::rejected, this, &ServerPanel::txtData_Change);
    m_databaseServer->show();
}

// Calls then once the password for the server in the path box has been looked up. It runs at once
// when there is nothing to look up (a file, no password book, or a password already remembered)
// and otherwise later, when the book answers, so callers must put whatever depends on it into
// then.
void ServerPanel::withDatabasePassword(const std::function<void()>& then)
{
    const QString url = txtData->text();
    const std::optional<DatabaseServer> server = databaseServerOfUrl(url);
    const std::shared_ptr<PasswordBook> passwords = passwordBook();
    if (!server || !passwords || !rememberedServerPassword(url).isEmpty()) {
        then();
        return;
    }
    // url is captured by value, so the password is remembered for the server it was looked up for,
    // even if the box has changed meanwhile.
    passwords->find(databaseServerSecretKey(*server), this, [url, then](const SecretRead& read) {
        // The read must have succeeded and also have found a password. then runs in either case,
        // so a missing password does not hold up the caller.
        if (read && *read)
            rememberServerPassword(url, **read);
        then();
    });
}

// Saves in steps, each of which must succeed before the next: the number boxes, the rules for all
// settings, the settings, the provider's limits and finally the password. A failed step ends the
// save with a message and without the saved text.
void ServerPanel::cmdSaveServer_Click()
{
    // Checked before connectionSettings() is called below, which would put the default port in
    // place of a bad one and save that.
    if (!parsePort(txtPort->text())) {
        m_context.dialogs().inform(QStringLiteral("对不起, 端口必须是 1 到 65535 之间的数字。"),
                                   MessageIcon::Information);
        txtPort->setFocus();
        return;
    }
    if (!parseRecipientsPerMessage(txtRecipients->text())) {
        m_context.dialogs().inform(
            QStringLiteral("对不起, 每封邮件接收人数必须是 1 到 %1 之间的数字。")
                .arg(kMaxRecipientsPerMessage),
            MessageIcon::Information);
        txtRecipients->setFocus();
        return;
    }
    const ServerSettings typed{txtSmtpServer->text(), txtEmail->text(), txtCompany->text(),
                               txtData->text(), connectionSettings()};
    if (const std::optional<ServerRefusal> refusal = checkServerSettings(typed)) {
        m_context.dialogs().inform(refusalText(*refusal), MessageIcon::Information);
        boxOf(refusal->field)->setFocus();
        // A refused server name locks the button until the next edit, when applySaveRule() judges
        // the boxes again.
        if (refusal->reason == ServerRefusal::Reason::Server)
            cmdSaveServer->setEnabled(false);
        return;
    }
    // Nothing claims the settings saved after a failure: the button stays
    // enabled.
    if (const Result<> saved = saveServerSettings(m_context, typed); !saved) {
        m_context.dialogs().reportError(servertext::kSaveError, saved.error().text);
        return;
    }
    // The server settings are already written at this point. A failure here keeps the button
    // enabled and the password in its box, so that a second click can finish the work.
    if (const Result<> limits = storeProfileLimits(); !limits) {
        m_context.dialogs().reportError(limitstext::kSaveError, limits.error().text);
        return;
    }
    storePassword();
    // Must follow storePassword(): emptying the password box there fires applySaveRule(), which
    // may enable the button again and clears lbSaved. The message below is set last for the same
    // reason.
    cmdSaveServer->setEnabled(false);
    txtSmtpServer->setFocus();
    lbSaved->setText(servertext::kSaved);
}

// Starts the DNS check of the sender's domain, one at a time. An address without a usable domain
// is reported at once and leaves the button as it was.
void ServerPanel::cmdCheckDomain_Click()
{
    if (m_domainCheck->isRunning())
        return;
    const Result<QString> domain = senderDomain(txtEmail->text());
    if (!domain) {
        m_context.dialogs().message({domain.error().text, MessageIcon::Exclamation,
                                     serverpaneltext::kCheckDomain, MessageButtons::Ok,
                                     std::nullopt});
        return;
    }
    // The button stays disabled with its waiting caption until the check's finished signal runs
    // showDomainReport().
    cmdCheckDomain->setEnabled(false);
    cmdCheckDomain->setText(serverpaneltext::kCheckingDomain);
    m_domainCheck->start(*domain);
}

void ServerPanel::showDomainReport(const SenderDomainReport& report)
{
    cmdCheckDomain->setEnabled(true);
    cmdCheckDomain->setText(serverpaneltext::kCheckDomain);
    const QString text = report.text();
    // The report takes the place of the button's explanation, so the last result can be read again
    // after the message is closed.
    cmdCheckDomain->setToolTip(text);
    MessageIcon icon = MessageIcon::Information;
    // Unknown gets the warning icon like Problem, so a check without a clear answer does not look
    // like a good result.
    if (report.level() == DomainFindingLevel::Problem ||
        report.level() == DomainFindingLevel::Unknown)
        icon = MessageIcon::Exclamation;
    m_context.dialogs().message(
        {text, icon, serverpaneltext::kCheckDomain, MessageButtons::Ok, std::nullopt});
}

} // namespace tarvolin::ui
