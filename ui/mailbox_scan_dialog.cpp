/*
 * Lets the user enter a mailbox account, runs a bounce scan of it on a worker thread and shows the
 * outcome as text. A click on scan checks and saves the account, gets a password from the box or
 * through the password book, and only then starts the job. The job works on copies of the inputs
 * and leaves its result in two members, which the window reads once the job reports that it has
 * finished. Two flags, one for a pending password request and one for a close asked for during a
 * scan, keep these asynchronous steps from overlapping.
 */
#include "ui/mailbox_scan_dialog.h"

#include "app/app_context.h"
#include "settings/provider_profiles.h"
#include "settings/secret_store.h"
#include "ui/password_prompt.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvolin::ui {

using namespace scandialogtext;

QString scandialogtext::passwordPrompt(const QString& user, const QString& server)
{
    return QStringLiteral("请输入邮箱 %1 (%2) 的密码或授权码:").arg(user, server);
}

QString scandialogtext::progress(qint64 done, qint64 total)
{
    return QStringLiteral("读取邮件 %1 / %2").arg(done).arg(total);
}

// Puts the restart notice first, then the findings, the reports not believed, the totals and last
// the reason for an early stop. The totals line is written even when nothing was found, so the
// text is never empty.
QString scandialogtext::reportText(const MailboxScanReport& report, const QString& mailbox)
{
    QStringList lines;
    if (report.restarted)
        lines.append(QStringLiteral("邮箱 %1 的 UIDVALIDITY 已改变, 已从头重新扫描 "
                                    "(已有的发现不重复计)")
                         .arg(mailbox));
    for (const Finding& finding : report.findings)
        lines.append(QStringLiteral("%1  %2  (发送任务 %3)  %4  %5")
                         .arg(findingKindText(finding.kind), finding.address)
                         .arg(finding.run)
                         .arg(finding.status, finding.subject));
    for (const QString& line : report.untrusted)
        lines.append(QStringLiteral("未采信: ") + line);
    lines.append(QStringLiteral("读取 %1 封邮件; 新发现 %2 条; 加入屏蔽名单 %3 个地址; "
                                "软退信计数 %4 次; 未采信的报告 %5 封")
                     .arg(report.read)
                     .arg(report.findings.size())
                     .arg(report.suppressed)
                     .arg(report.softCounted)
                     .arg(report.untrusted.size()));
    if (!report.stopped.isEmpty())
        lines.append(QStringLiteral("扫描中途停止: %1; 已读的 %2 封已保存, 下次扫描从这里继续")
                         .arg(report.stopped)
                         .arg(report.read));
    return lines.join(u'\n');
}

// The database location is taken once, here, so the scans of this window keep to the database that
// was active when it opened. The boxes are filled before their change signals are connected, so
// showing the stored account triggers neither a save nor a port change.
MailboxScanDialog::MailboxScanDialog(AppContext& context, Setup setup, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_setup(std::move(setup))
    , m_location(activeDatabase(context))
{
    setObjectName(QStringLiteral("MailboxScanDialog"));
    setWindowTitle(kTitle);
    resize(640, 460);
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(
        QStringLiteral("只读地读取发件人自己的邮箱 (IMAP, 加密): 退信和退订的地址加入屏蔽名单, "
                       "同一地址第 3 次软退信时加入。邮件不删除、不移动、不标记; "
                       "每次从上次结束处继续。"),
        this);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* form = new QFormLayout;
    txtServer = new QLineEdit(this);
    txtServer->setObjectName(QStringLiteral("txtServer"));
    auto* portRow = new QHBoxLayout;
    txtPort = new QLineEdit(this);
    txtPort->setObjectName(QStringLiteral("txtPort"));
    // The validator still lets an unfinished entry stand, such as an empty box, so settings()
    // checks the number again.
    txtPort->setValidator(new QIntValidator(1, 65535, txtPort));
    txtPort->setMaximumWidth(80);
    cboSecurity = new QComboBox(this);
    cboSecurity->setObjectName(QStringLiteral("cboSecurity"));
    cboSecurity->addItem(QStringLiteral("SSL/TLS"), int(MailboxSecurity::Ssl));
    cboSecurity->addItem(QStringLiteral("STARTTLS"), int(MailboxSecurity::StartTls));
    portRow->addWidget(txtPort);
    portRow->addWidget(cboSecurity);
    portRow->addStretch(1);
    txtUser = new QLineEdit(this);
    txtUser->setObjectName(QStringLiteral("txtUser"));
    txtPassword = new QLineEdit(this);
    txtPassword->setObjectName(QStringLiteral("txtPassword"));
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setPlaceholderText(QStringLiteral("空则用已保存的密码"));
    txtMailbox = new QLineEdit(this);
    txtMailbox->setObjectName(QStringLiteral("txtMailbox"));
    form->addRow(QStringLiteral("邮箱 (IMAP) 服务器:"), txtServer);
    form->addRow(QStringLiteral("端口 / 加密方式:"), portRow);
    form->addRow(QStringLiteral("登录名:"), txtUser);
    form->addRow(QStringLiteral("密码或授权码:"), txtPassword);
    form->addRow(QStringLiteral("邮箱文件夹:"), txtMailbox);
    layout->addLayout(form);
    chkScanBeforeSend = new QCheckBox(kScanBeforeSend, this);
    chkScanBeforeSend->setObjectName(QStringLiteral("chkScanBeforeSend"));
    chkScanBeforeSend->setToolTip(
        QStringLiteral("每次发送邮件前先读取这个邮箱, 新的退信和退订地址不再发送"));
    layout->addWidget(chkScanBeforeSend);

    auto* buttons = new QHBoxLayout;
    cmdScan = new QPushButton(kScan, this);
    cmdScan->setObjectName(QStringLiteral("cmdScan"));
    cmdStop = new QPushButton(QStringLiteral("停止"), this);
    cmdStop->setObjectName(QStringLiteral("cmdStop"));
    cmdClose = new QPushButton(QStringLiteral("关闭"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    // In a dialog, Enter in a line edit would otherwise press an auto-default button, so finishing
    // a field could start a scan.
    for (QPushButton* button : {cmdScan, cmdStop, cmdClose})
        button->setAutoDefault(false);
    prgRead = new QProgressBar(this);
    prgRead->setObjectName(QStringLiteral("prgRead"));
    // A range of 0 to 1 at value 0 draws an empty bar; a range of 0 to 0 would show the moving
    // busy bar before any scan.
    prgRead->setRange(0, 1);
    prgRead->setValue(0);
    lbProgress = new QLabel(this);
    lbProgress->setObjectName(QStringLiteral("lbProgress"));
    buttons->addWidget(cmdScan);
    buttons->addWidget(cmdStop);
    buttons->addWidget(prgRead, 1);
    buttons->addWidget(lbProgress);
    buttons->addWidget(cmdClose);
    layout->addLayout(buttons);

    txtReport = new QPlainTextEdit(this);
    txtReport->setObjectName(QStringLiteral("txtReport"));
    txtReport->setReadOnly(true);
    txtReport->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(txtReport, 1);

    // The account as stored, else as the provider and email.ini give it.
    const ProviderProfiles none;
    const Result<MailboxSettings> stored =
        mailboxSettings(m_context.settings(), m_setup.profiles ? *m_setup.profiles : none,
                        m_context.paths.iniFile());
    // When the stored account cannot be read, the boxes show the default values and the report box
    // gives the reason, so the window stays usable.
    MailboxSettings shown;
    if (stored)
        shown = *stored;
    else
        txtReport->setPlainText(stored.error().text);
    txtServer->setText(shown.server);
    txtPort->setText(QString::number(shown.port));
    cboSecurity->setCurrentIndex(cboSecurity->findData(int(shown.security)));
    txtUser->setText(shown.user);
    txtMailbox->setText(shown.mailbox);
    chkScanBeforeSend->setChecked(readScanBeforeSend(m_context.settings()));
    // The choice is saved at each toggle and does not wait for a scan. If saving fails, the box
    // keeps its new state and the user is told.
    connect(chkScanBeforeSend, &QCheckBox::toggled, this, [this](bool on) {
        if (const Result<> saved = saveScanBeforeSend(m_context.settings(), on); !saved)
            m_context.dialogs().reportError(QStringLiteral("邮箱设置未能保存"), saved.error().text);
    });

    connect(cboSecurity, &QComboBox::currentIndexChanged, this, [this] {
        // The usual port of the other security takes the usual one's place.
        const MailboxSecurity chosen = MailboxSecurity(cboSecurity->currentData().toInt());
        const MailboxSecurity other =
            chosen == MailboxSecurity::Ssl ? MailboxSecurity::StartTls : MailboxSecurity::Ssl;
        // Only a port equal to the other security's usual one is replaced. A port of the user's
        // own, say 1993, stays when the security is switched.
        if (txtPort->text() == QString::number(usualMailboxPort(other)))
            txtPort->setText(QString::number(usualMailboxPort(chosen)));
    });
    connect(cmdScan, &QPushButton::clicked, this, &MailboxScanDialog::cmdScan_Click);
    connect(cmdStop, &QPushButton::clicked, this, &MailboxScanDialog::cmdStop_Click);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
    connect(&m_job, &BackgroundJob::progressed, this, &MailboxScanDialog::showProgress);
    connect(&m_job, &BackgroundJob::finished, this, &MailboxScanDialog::scanReturned);
    applyEnablingRule();
}

// A scan still running is stopped and waited for (BackgroundJob).
MailboxScanDialog::~MailboxScanDialog() = default;

// Reads the boxes afresh at each call and fills the gaps: outer spaces are dropped, an unusable
// port becomes the usual one of the chosen security, and a blank folder becomes INBOX.
MailboxSettings MailboxScanDialog::settings() const
{
    MailboxSettings settings;
    settings.server = txtServer->text().trimmed();
    settings.security = MailboxSecurity(cboSecurity->currentData().toInt());
    bool ok = false;
    const uint port = txtPort->text().toUInt(&ok);
    // An empty box fails the conversion and "0" converts but is out of range; both take the usual
    // port. The upper bound keeps the cast to quint16 from wrapping, as 65537 would turn into 1.
    settings.port =
        ok && port > 0 && port <= 65535 ? quint16(port) : usualMailboxPort(settings.security);
    settings.user = txtUser->text().trimmed();
    settings.mailbox = txtMailbox->text().trimmed().isEmpty() ? QStringLiteral("INBOX")
                                                              : txtMailbox->text().trimmed();
    return settings;
}

// Derives the enabled state from the job and m_asking, so it must be called after either changes.
// The account boxes are locked during a scan, which lets scanReturned() read from them the folder
// that was scanned.
void MailboxScanDialog::applyEnablingRule()
{
    const bool running = m_job.isRunning();
    cmdScan->setEnabled(!running && !m_asking);
    cmdStop->setEnabled(running && !m_job.isCancelling());
    for (QWidget* box : std::initializer_list<QWidget*>{txtServer, txtPort, cboSecurity, txtUser,
                                                        txtPassword, txtMailbox})
        box->setEnabled(!running);
}

void MailboxScanDialog::cmdScan_Click()
{
    // The method is public and can be called without the button, so the disabled button alone
    // would not keep out a second scan or a second password request.
    if (m_job.isRunning() || m_asking)
        return;
    const MailboxSettings account = settings();
    if (const std::optional<QString> problem = mailboxSettingsProblem(account)) {
        m_context.dialogs().message(
            {*problem, MessageIcon::Exclamation, kTitle, MessageButtons::Ok, std::nullopt});
        return;
    }
    // A failed save is reported but does not stop the scan, which takes its account from the boxes
    // and not from the store.
    if (const Result<> saved = saveMailboxSettings(m_context.settings(), account); !saved)
        m_context.dialogs().reportError(QStringLiteral("邮箱设置未能保存"), saved.error().text);
    const QString key = secretKey(account.server, account.port, account.user);
    if (!txtPassword->text().isEmpty()) {
        // A typed password goes to the secret store, as the server panel's.
        const QString password = txtPassword->text();
        // The scan does not wait for the password to be stored. Without a password book the typed
        // password serves this scan and is not stored.
        if (m_setup.passwords)
            storePassword(m_context, m_setup.passwords, key, password, this);
        startScan(password);
        return;
    }
    // The new book is kept in the setup, so a password the user is asked for can be found again by
    // later scans from this window.
    if (!m_setup.passwords)
        m_setup.passwords = std::make_shared<PasswordBook>();
    // Set before the request is made, so the callback clears it whether the answer comes at once
    // or later. A cancelled request starts no job, hence the callback restores the buttons itself.
    m_asking = true;
    applyEnablingRule();
    findPassword(m_context, *m_setup.passwords, this, account.server, account.port, account.user,
                 [this](const std::optional<QString>& password) {
                     m_asking = false;
                     if (password)
                         startScan(*password);
                     else
                         applyEnablingRule();
                 });
}

// Starts the job with everything it needs copied into the lambda, so the worker reads no widget.
// The old results are reset first, so that nothing from an earlier scan can show up in the new
// report.
void MailboxScanDialog::startScan(const QString& password)
{
    MailboxAccount account = settings();
    account.extraCaCertificates = m_setup.extraCaCertificates;
    m_result = MailboxScanReport();
    m_rulesProblem.clear();
    const DatabaseLocation location = m_location;
    const QString rulesFile = bounceRulesFile();
    txtReport->clear();
    prgRead->setRange(0, 0); // busy until the count is known
    lbProgress->setText(QStringLiteral("正在连接 %1 …").arg(account.server));
    m_job.start([this, location, account, password, rulesFile](JobControl& control) {
        MailboxScanOutcome outcome = scanMailboxAt(
            location, account, password, rulesFile,
            [&control](qint64 done, qint64 total) { control.report(done, total); },
            [&control] { return control.cancelled(); });
        // These two members are written on the worker thread. They need no lock as long as the
        // window reads them only after the job has finished, as scanReturned() does.
        m_rulesProblem = std::move(outcome.rulesProblem);
        m_result = std::move(outcome.report);
    });
    applyEnablingRule();
}

void MailboxScanDialog::showProgress()
{
    const JobProgress now = m_job.progress();
    // Progress can still arrive between the stop request and the end of the job; it must not
    // overwrite the stopping text.
    if (m_job.isCancelling()) {
        lbProgress->setText(QStringLiteral("正在停止…"));
        return;
    }
    // Nothing is known yet, so the busy bar set by startScan() goes on moving.
    if (now.total <= 0 && now.done == 0)
        return;
    // The bar counts in thousands past what an int holds.
    const qint64 scale = now.total > 1'000'000'000 ? 1000 : 1;
    // With a total of 3,000,000,000 the scale is 1000 and the range ends at 3,000,000;
    // 1,500,000,000 done then gives 1,500,000, half the bar. The lower limit of 1 avoids the range
    // 0 to 0, which would bring back the busy bar. The label shows the unscaled counts.
    prgRead->setRange(0, int(std::max<qint64>(now.total / scale, 1)));
    prgRead->setValue(int(now.done / scale));
    lbProgress->setText(progress(now.done, now.total));
}

// Only asks the job to stop. The window returns to its idle state in scanReturned(), when the job
// has really ended.
void MailboxScanDialog::cmdStop_Click()
{
    if (!m_job.isRunning())
        return;
    m_job.cancel();
    lbProgress->setText(QStringLiteral("正在停止…"));
    applyEnablingRule();
}

// Ignoring the event keeps the hidden window alive for the job, which still uses its members.
// scanReturned() later calls close() again, and with the job ended that call takes the ordinary
// path.
void MailboxScanDialog::closeEvent(QCloseEvent* event)
{
    if (m_job.isRunning()) {
        m_job.cancel();
        m_closeWhenDone = true;
        hide();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void MailboxScanDialog::scanReturned()
{
    // The user has already closed the window, so no report is built. The signal is still sent,
    // since what was read before the stop may have changed the suppression list.
    if (m_closeWhenDone) {
        m_closeWhenDone = false;
        emit scanFinished();
        close();
        return;
    }
    // Gives the bar a real range again, which ends the busy display; without this a scan that
    // failed before its first count would seem to go on.
    prgRead->setRange(0, 1);
    prgRead->setValue(1);
    // A problem with the rules file does not replace the report but stands above it.
    QString text = m_rulesProblem;
    if (!text.isEmpty())
        text += u'\n';
    // A scan stopped midway still counts as a result here, with its reason in stopped; the other
    // branch is for a scan that returned an error in place of a report.
    if (m_result) {
        text += reportText(*m_result, settings().mailbox);
        lbProgress->setText(m_result->stopped.isEmpty() ? QStringLiteral("完成")
                                                        : QStringLiteral("已停止"));
    } else {
        text += QStringLiteral("扫描失败: ") + m_result.error().text;
        lbProgress->setText(QStringLiteral("失败"));
    }
    txtReport->setPlainText(text);
    m_rulesProblem.clear();
    applyEnablingRule();
    // The message comes after the report and buttons are up to date, so the window behind it
    // already shows the final state.
    if (!m_result)
        m_context.dialogs().reportError(QStringLiteral("读取退信失败"), m_result.error().text);
    emit scanFinished();
}

} // namespace tarvolin::ui
