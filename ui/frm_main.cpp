#include "ui/frm_main.h"

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "app/app_context.h"
#include "app/conversions.h"
#include "app/settings_store.h"
#include "app/startup.h"
#include "mail/composed_mail.h"
#include "settings/enabling_rules.h"
#include "settings/secret_store.h"
#include "settings/send_accounts.h"
#include "settings/send_schedule_settings.h"
#include "settings/send_settings.h"
#include "ui/about_help.h"
#include "ui/address_panel.h"
#include "ui/compose_panel.h"
#include "ui/database_buttons.h"
#include "ui/frm_search.h"
#include "ui/send_panel.h"
#include "ui/server_panel.h"
#include "ui/status_widgets.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tarvolin::ui {

namespace {

// A step of InitMainForm that cannot go on; caught in one place.
struct StepFailure {
    QString description;
};

struct ToolbarButton {
    const char16_t* key;
    const char16_t* caption;
    const char16_t* toolTip;
    const char16_t* icon;
};

// The panel buttons of tbTVL in toolbar order; separators stand between them.
constexpr ToolbarButton kToolbarButtons[] = {
    {u"mailserver", u"服务器配置", u"配置邮件地址", u"toolbar-server"},
    {u"mailaddress", u"邮件配置", u"配置邮件发送服务器", u"toolbar-address"},
    {u"mailedit", u"编辑邮件", u"编辑邮件内容", u"toolbar-edit"},
    {u"mailsend", u"发送邮件", u"群发邮件所有邮件", u"toolbar-send"},
    {u"about", u"关于我们", u"", u"toolbar-about"},
    {u"help", u"使用帮助", u"", u"toolbar-help"},
};

// The keys in the order they are compared, with the panel each one shows.
constexpr const char16_t* kPanelKeys[6] = {u"mailaddress", u"mailserver", u"mailedit",
                                           u"mailsend",    u"about",      u"help"};

constexpr int kPanelLeftTwips = 30;
constexpr int kPanelTopTwips = 885;
constexpr int kPanelWidthTwips = 9795;
constexpr int kPanelHeightTwips = 5010;

float storedSingle(UserSettings& settings, const SettingKey& key, double defaultValue)
{
    const QString text = settings.get(key, defaultValue);
    const std::optional<float> value = textToSingle(text);
    if (!value)
        throw StepFailure{notANumberDescription(key, text)};
    return *value;
}

Qt::CheckState storedCheckState(UserSettings& settings, const SettingKey& key)
{
    const QString text = settings.getOrDefault(key);
    const std::optional<std::int16_t> value = textToInteger16(text);
    if (!value)
        throw StepFailure{notANumberDescription(key, text)};
    switch (*value) {
    case 0:
        return Qt::Unchecked;
    case 1:
        return Qt::Checked;
    case 2:
        return Qt::PartiallyChecked;
    default:
        throw StepFailure{QStringLiteral("无效的属性值：设置 %1/%2 的值“%3”不是 0、1 或 2。")
                              .arg(key.section, key.key, text)};
    }
}

void setCheckState(QCheckBox* box, Qt::CheckState state)
{
    if (state == Qt::PartiallyChecked)
        box->setTristate(true);
    box->setCheckState(state);
}

// The width, in pixels, that a line of the box's text may take unwrapped.
int textWidthRoom(const QPlainTextEdit* box)
{
    const int scrollBar = box->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, box);
    const qreal margins = 2 * box->document()->documentMargin();
    return box->width() - 2 * box->frameWidth() - scrollBar - int(std::ceil(margins)) -
           box->cursorWidth();
}

// A font, at most as large as the box's own, in which the longest line of
// text fits the box's width, so that nothing needs a horizontal scroll bar.
// Below a legible size the text is wrapped instead.
void fitTextToWidth(QPlainTextEdit* box, const QString& text)
{
    constexpr qreal kSmallestPointSize = 7.0;
    const QStringList lines = text.split(u'\n');
    QFont font = box->font();
    const int room = textWidthRoom(box);
    auto widest = [&lines](const QFont& f) {
        const QFontMetricsF metrics(f);
        qreal width = 0;
        for (const QString& line : lines)
            width = std::max(width, metrics.horizontalAdvance(line));
        return width;
    };
    while (widest(font) > room && font.pointSizeF() - 0.5 >= kSmallestPointSize)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    box->setFont(font);
}

QPlainTextEdit* makeTextPanelBox(QWidget* panel, const QString& objectName, const QString& text)
{
    auto* box = new QPlainTextEdit(panel);
    box->setObjectName(objectName);
    box->setReadOnly(true);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The text fits the fixed width of the window: no horizontal scrolling.
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setGeometry(panel->rect());
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, QColor(0, 128, 0));
    palette.setColor(QPalette::Text, QColor(255, 255, 255));
    box->setPalette(palette);
    // Kept whole, CR LF included: the box shows each line on its own.
    const QString shown = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    fitTextToWidth(box, shown);
    box->setPlainText(shown);
    return box;
}

} // namespace

FrmMain::FrmMain(AppContext& context, QStringList arguments, QWidget* parent)
    : QWidget(parent)
    , m_context(context)
    , m_arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Tarvolin"));
    setWindowIcon(programIcon(QStringLiteral("tarvolin")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The window keeps one size: dragging its border changes nothing.
    setFixedSize(twipsSize(kClientWidthTwips, kClientHeightTwips));
    setMouseTracking(true);

    buildToolbar();

    const QRect panelRect =
        twipsRect(kPanelLeftTwips, kPanelTopTwips, kPanelWidthTwips, kPanelHeightTwips);
    m_addressPanel = new AddressPanel(context, this);
    m_serverPanel = new ServerPanel(context, this);
    m_composePanel = new ComposePanel(context, this);
    m_sendPanel = new SendPanel(context, this);
    pic[0] = m_addressPanel;
    pic[1] = m_serverPanel;
    pic[2] = m_composePanel;
    pic[3] = m_sendPanel;
    pic[4] = new QFrame(this);
    pic[4]->setObjectName(QStringLiteral("pic5"));
    pic[5] = new QFrame(this);
    pic[5]->setObjectName(QStringLiteral("pic6"));
    for (QWidget* panel : pic) {
        panel->setGeometry(panelRect);
        panel->setVisible(panel == m_serverPanel);
    }
    txtAbout = makeTextPanelBox(pic[4], QStringLiteral("txtAbout"), aboutText());
    txtHelp = makeTextPanelBox(pic[5], QStringLiteral("txtHelp"), helpText());

    buildStatusLine();
    m_addressPanel->setCounterLabels(lbCount, lbCounts);
    new DatabaseButtons(
        context, *m_serverPanel, [this] { ConfigGrid(); }, this);
    m_sendPanel->setConnectionIndicators({shStatus, lbStatus, panelButtons(), lbLink});
    // The send panel reads the list on a worker thread: it is told before
    // the list changes (a load hands its rows over, an edit), and when a
    // load it waits for has ended.
    const AddressGrid* grid = &m_addressPanel->shownGrid();
    m_sendPanel->setRecipientSource([grid] { return gridRecipientRows(*grid); });
    m_sendPanel->setRecipientLoading([this] { return m_addressPanel->isLoading(); });
    connect(m_addressPanel, &AddressPanel::loadFinished, m_sendPanel,
            &SendPanel::recipientListReady);
    SendPanel* send = m_sendPanel;
    connect(grid, &AddressGrid::modelAboutToBeReset, send, &SendPanel::recipientListChanging);
    connect(grid, &AddressGrid::layoutAboutToBeChanged, send, &SendPanel::recipientListChanging);
    connect(grid, &AddressGrid::rowsAboutToBeInserted, send, &SendPanel::recipientListChanging);
    connect(grid, &AddressGrid::rowsAboutToBeRemoved, send, &SendPanel::recipientListChanging);
    connect(grid, &AddressGrid::dataChanged, send, &SendPanel::recipientListChanging);
    m_sendPanel->setSettingsSource([this] { return m_serverPanel->sendSettings(); });
    // The further accounts and the schedule of the 发送账户 and 发送时间
    // windows, read at the start of each send.
    m_sendPanel->setFurtherAccounts([this](const SendSettings& first, const QString& sender) {
        return furtherSenderAccounts(m_context.settings(), m_serverPanel->profiles(), first,
                                     sender);
    });
    m_sendPanel->setScheduleSource([this] { return readSendSchedule(m_context.settings()); });
    // The rich mail of the editor, when there is one, and the largest
    // message the provider of the server takes.
    m_sendPanel->setRichMailSource([this] { return m_composePanel->composedMail().richMail(); });
    m_sendPanel->setRichMailFolderSource(
        [this] { return m_composePanel->composedMail().folder(); });
    m_sendPanel->setSizeLimitSource([this]() -> qint64 {
        const ProviderProfile* profile =
            m_serverPanel->profiles().forServer(m_serverPanel->sendSettings().server);
        return profile ? profile->maxMessageBytes : 0;
    });
    const auto passwords = std::make_shared<PasswordBook>();
    m_serverPanel->setPasswordBook(passwords);
    m_addressPanel->setMailboxScanSetup({&m_serverPanel->profiles(), passwords, {}});
    m_sendPanel->setPasswordBook(passwords);
    // 发送前读取退信 reads the mailbox of the 读取退信 window; what it puts on
    // the suppression list is marked in the grid.
    m_sendPanel->setMailboxScan(&m_serverPanel->profiles(), {});
    connect(m_sendPanel, &SendPanel::mailboxScanned, m_addressPanel, &AddressPanel::refreshMarks);
    m_composePanel->setRichEditorSources(
        {[this] {
             return DatabaseLocation{m_context.state.strDataPath, m_context.state.strConnect};
         },
         [grid] { return gridRecipientRows(*grid); },
         [this] { return m_serverPanel->sendSettings(); },
         passwords,
         {}});

    connect(m_serverPanel, &ServerPanel::connectRuleInputChanged, this, &FrmMain::applyConnectRule);
    connect(m_sendPanel, &SendPanel::subjectLabelled, m_composePanel->txtSubject,
            &QLineEdit::setText);
    connect(m_composePanel, &ComposePanel::connectRuleInputChanged, this,
            &FrmMain::applyConnectRule);
    connect(&m_composePanel->composedMail(), &ComposedMail::richMailChanged, this,
            &FrmMain::applyConnectRule);
    applyConnectRule(); // the boxes start empty: the button says which

    // A window closed during a connection closes once the connection ends,
    // or once the grace time after the send's end has passed.
    m_quitGrace = new QTimer(this);
    m_quitGrace->setSingleShot(true);
    m_quitGrace->setInterval(kQuitGraceMs);
    connect(m_quitGrace, &QTimer::timeout, this, &QWidget::close);
    SendService* socket = &m_sendPanel->MailSock();
    connect(socket, &SendService::closed, this, [this] {
        if (m_closeWhenDisconnected)
            QTimer::singleShot(0, this, [this] {
                if (m_closeWhenDisconnected)
                    close();
            });
    });
    connect(socket, &SendService::sendFinished, this, [this] {
        if (m_closeWhenDisconnected)
            m_quitGrace->start();
    });

    m_frmSearch = new SearchDialogHost(
        context, [this] { ConfigGrid(); }, this);
    // The dialog's bounds are those of the list being loaded, once it is.
    connect(m_addressPanel->cmdSearch, &QPushButton::clicked, m_frmSearch, [this] {
        m_addressPanel->waitForLoad();
        m_frmSearch->cmdSearch_Click();
    });
}

FrmMain::~FrmMain()
{
    // The send panel's worker may be reading the address list, which goes
    // first.
    m_sendPanel->stopReadingRecipients();
}

void FrmMain::buildToolbar()
{
    tbTVL = new QToolBar(this);
    tbTVL->setObjectName(QStringLiteral("tbTVL"));
    tbTVL->setMovable(false);
    tbTVL->setFloatable(false);
    tbTVL->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tbTVL->setIconSize(QSize(24, 24));
    tbTVL->setGeometry(0, 0, px(kClientWidthTwips), px(795));
    bool first = true;
    for (const ToolbarButton& button : kToolbarButtons) {
        if (!first)
            tbTVL->addSeparator();
        first = false;
        QAction* action = tbTVL->addAction(programIcon(QString::fromUtf16(button.icon)),
                                           QString::fromUtf16(button.caption));
        const QString key = QString::fromUtf16(button.key);
        action->setObjectName(key);
        action->setToolTip(QString::fromUtf16(button.toolTip));
        connect(action, &QAction::triggered, this, [this, key] { tbTVL_ButtonClick(key); });
    }
}

void FrmMain::buildStatusLine()
{
    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("statusSeparator"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(twipsRect(30, 5925, 9795, 30));
    line->setAttribute(Qt::WA_TransparentForMouseEvents);

    const int top = 6045;
    shStatus = new StatusLamp(this);
    shStatus->setObjectName(QStringLiteral("shStatus"));
    shStatus->setGeometry(twipsRect(120, top + 30, 210, 210));

    lbStatus = makeLabel(this, QStringLiteral("lbStatus"), QStringLiteral("=> 未连接"),
                         twipsRect(420, top, 1800, 270));
    QPalette blue = lbStatus->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    lbStatus->setPalette(blue);

    QPalette darkGreen = palette();
    darkGreen.setColor(QPalette::WindowText, QColor(0, 64, 0));
    QPalette darkRed = palette();
    darkRed.setColor(QPalette::WindowText, QColor(192, 0, 0));
    auto words = [&](const QString& name, const QString& text, const QRect& r) {
        QLabel* label = makeLabel(this, name, text, r);
        label->setPalette(darkGreen);
        return label;
    };
    auto count = [&](const QString& name, const QRect& r) {
        QLabel* label = makeLabel(this, name, QStringLiteral("0"), r);
        label->setPalette(darkRed);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    Label10_1 = words(QStringLiteral("Label10(1)"), QStringLiteral("邮件总数："),
                      twipsRect(2400, top, 1200, 270));
    lbCounts = count(QStringLiteral("lbCounts"), twipsRect(3600, top, 1050, 270));
    Label11 =
        words(QStringLiteral("Label11"), QStringLiteral("份"), twipsRect(4650, top, 300, 270));
    Label10_0 = words(QStringLiteral("Label10(0)"), QStringLiteral("待发邮件数："),
                      twipsRect(5100, top, 1350, 270));
    lbCount = count(QStringLiteral("lbCount"), twipsRect(6450, top, 1050, 270));
    Label12 =
        words(QStringLiteral("Label12"), QStringLiteral("份"), twipsRect(7500, top, 300, 270));

    lbLink = new LinkLabel(QStringLiteral("Kestrine"), this);
    lbLink->setObjectName(QStringLiteral("lbLink"));
    lbLink->move(px(8700), px(top));
    lbLink->adjustSize();
    setLinkLook(false);
    connect(lbLink, &LinkLabel::pointerMoved, this, &FrmMain::lbLink_MouseMove);
    connect(lbLink, &LinkLabel::clicked, this, [this] { showOnlyPanel(4); });
}

bool FrmMain::load()
{
    m_context.state.blnMainLoaded = false;
    try {
        m_context.state.strCrLf = QStringLiteral("\r\n");
        InitMainForm();
    } catch (const std::exception& error) {
        m_context.dialogs().reportError(QStringLiteral("装载表单错误!    "),
                                        QString::fromLocal8Bit(error.what()));
        return false;
    }
    m_context.state.blnMainLoaded = true;
    return true;
}

void FrmMain::InitMainForm()
{
    AppState& state = m_context.state;
    UserSettings& settings = m_context.settings();
    try {
        // 1. The panels are placed by the constructor.
        // 2, 3. Position, centred on the screen by default.
        const QRect screenRect = screen()->geometry();
        const double defaultLeft =
            (toTwips(screenRect.width()) - toTwips(frameGeometry().width())) / 2.0;
        const float left = storedSingle(settings, userkeys::kLeft, defaultLeft);
        move(int(left / kTwipsPerPixel), y());
        const double defaultTop =
            (toTwips(screenRect.height()) - toTwips(frameGeometry().height())) / 2.0;
        const float top = storedSingle(settings, userkeys::kTop, defaultTop);
        move(x(), int(top / kTwipsPerPixel));

        // 4 to 6. The sending options.
        setCheckState(m_sendPanel->chkNotify, storedCheckState(settings, userkeys::kNotify));
        setCheckState(m_sendPanel->chkShutDown, storedCheckState(settings, userkeys::kShutDown));
        setCheckState(m_sendPanel->chkCloseOnline,
                      storedCheckState(settings, userkeys::kCloseOnline));

        // 7 to 9. The server settings from email.ini, as tarvolin-cli send
        // takes them.
        const SendDefaults stored = readSendDefaults(state.varIniFile);
        m_serverPanel->txtSmtpServer->setText(stored.server);
        m_serverPanel->txtEmail->setText(stored.sender);
        m_serverPanel->txtCompany->setText(stored.company);

        // 10. The database path box.
        m_serverPanel->txtData->setText(settings.get(userkeys::kDataBase, QString()));

        // 11, 12. The address grid from its first record on, loaded while
        // the window shows.
        state.listSelection.first = 1;
        // On a server, once its role's password is read from the secret store.
        m_serverPanel->withDatabasePassword([this] { ConfigGrid(); });

        // 13. Nothing to save yet.
        m_serverPanel->cmdSaveServer->setEnabled(false);

        // 14. A mail document named on the command line.
        if (m_arguments.join(u' ').isEmpty())
            return;
        showOnlyPanel(2);
        OpenEmail(documentPathFromArguments(m_arguments));
        m_composePanel->cmdSaveMail->setEnabled(false);
    } catch (const StepFailure& failure) {
        m_context.dialogs().reportError(QStringLiteral("系统初始化错误!    "), failure.description);
    }
}

QList<Recipient> FrmMain::recipientRows() const
{
    return gridRecipientRows(m_addressPanel->grid());
}

void FrmMain::ConfigGrid()
{
    m_addressPanel->ConfigGrid();
}

void FrmMain::OpenEmail(const QString& path)
{
    m_composePanel->OpenEmail(path);
}

void FrmMain::AddText(const QString& text)
{
    m_sendPanel->AddText(text);
}

void FrmMain::tbTVL_ButtonClick(const QString& key)
{
    for (int index = 0; index < 6; ++index) {
        if (key != QString::fromUtf16(kPanelKeys[index]))
            continue;
        pic[index]->setVisible(true);
        if (index == 0)
            m_addressPanel->txtPM->setFocus();
        else if (index == 1)
            m_serverPanel->txtSmtpServer->setFocus();
        else if (index == 2)
            m_composePanel->txtSubject->setFocus();
        for (int other = 0; other < 6; ++other) {
            if (other != index)
                pic[other]->setVisible(false);
        }
        return;
    }
}

void FrmMain::showOnlyPanel(int index)
{
    pic[index]->setVisible(true);
    for (int other = 0; other < 6; ++other) {
        if (other != index)
            pic[other]->setVisible(false);
    }
}

QWidget* FrmMain::visiblePanel() const
{
    for (QWidget* panel : pic) {
        if (panel->isVisibleTo(const_cast<FrmMain*>(this)))
            return panel;
    }
    return nullptr;
}

QList<QAction*> FrmMain::panelButtons() const
{
    QList<QAction*> buttons;
    for (QAction* action : tbTVL->actions()) {
        if (!action->isSeparator())
            buttons.append(action);
    }
    return buttons;
}

void FrmMain::applyConnectRule()
{
    // A rich mail of the editor is the one sent: its subject and its parts
    // stand for the compose panel's.
    const std::optional<RichMail>& rich = m_composePanel->composedMail().richMail();
    const bool hasMessage = rich
                                ? !rich->html.trimmed().isEmpty() || !rich->text.trimmed().isEmpty()
                                : !m_composePanel->txtMessage->document()->isEmpty();
    m_sendPanel->applyConnectRule(
        connectRuleMissing(hasMessage, rich ? rich->subject : m_composePanel->txtSubject->text(),
                           m_serverPanel->txtSmtpServer->text(), m_serverPanel->txtEmail->text(),
                           m_serverPanel->txtCompany->text()));
}

void FrmMain::setLinkLook(bool hover)
{
    QPalette palette = lbLink->palette();
    palette.setColor(QPalette::WindowText, hover ? QColor(255, 0, 0) : QColor(0, 0, 0));
    lbLink->setPalette(palette);
    QFont font = lbLink->font();
    font.setUnderline(hover);
    lbLink->setFont(font);
}

void FrmMain::lbLink_MouseMove()
{
    if (m_blnLinkHover)
        return;
    setLinkLook(true);
    m_blnLinkHover = true;
}

void FrmMain::surface_MouseMove()
{
    if (!m_blnLinkHover)
        return;
    setLinkLook(false);
    m_blnLinkHover = false;
}

void FrmMain::mouseMoveEvent(QMouseEvent* event)
{
    // Moves over controls that have no mouse handling of their own reach the
    // window too; only the window's own surface turns the link look off.
    if (childAt(event->position().toPoint()) == nullptr)
        surface_MouseMove();
    QWidget::mouseMoveEvent(event);
}

bool FrmMain::userAgreesToClose()
{
    // The mail first: saving it takes nothing from a send that runs on.
    if (!m_composePanel->queryClose())
        return false;
    if (m_sendPanel->MailSock().isSending() &&
        !m_context.dialogs().askYesNo(mainwindowtext::kStopSendQuestion, MessageIcon::Question))
        return false;
    return true;
}

bool FrmMain::endConnectionBeforeClosing()
{
    SendService& socket = m_sendPanel->MailSock();
    if (!socket.isConnected())
        return false;
    if (m_closeWhenDisconnected) {
        // Closed again while waiting: a send still under way is cut short
        // (a second Stop closes the connection at once); otherwise the
        // window closes now.
        if (socket.isSending())
            m_sendPanel->cmdStop_Click();
        return false;
    }
    m_closeWhenDisconnected = true;
    m_sendPanel->cmdStop_Click();
    if (!socket.isConnected())
        return false;
    // Once the send has ended, only the server's answer to QUIT is awaited,
    // and not for long: its close ends the wait, or the grace time does.
    if (!socket.isSending())
        m_quitGrace->start();
    return true;
}

void FrmMain::saveWindowOptions()
{
    UserSettings& settings = m_context.settings();
    const QPoint position = frameGeometry().topLeft();
    settings.save(userkeys::kLeft, singleToText(float(toTwips(position.x()))));
    settings.save(userkeys::kTop, singleToText(float(toTwips(position.y()))));
    settings.save(userkeys::kNotify, checkStateText(m_sendPanel->chkNotify));
    settings.save(userkeys::kCloseOnline, checkStateText(m_sendPanel->chkCloseOnline));
    settings.save(userkeys::kShutDown, checkStateText(m_sendPanel->chkShutDown));
}

void FrmMain::closeEvent(QCloseEvent* event)
{
    if (!m_closeWhenDisconnected && !userAgreesToClose()) {
        event->ignore();
        return;
    }
    if (endConnectionBeforeClosing()) {
        event->ignore();
        return;
    }
    m_quitGrace->stop();
    m_closeWhenDisconnected = false;
    m_sendPanel->stopReadingRecipients(); // a connection not yet begun never begins
    saveWindowOptions();
    event->accept();
}

} // namespace tarvolin::ui
