#include "ui/send_panel.h"

#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "settings/secret_store.h"
#include "ui/password_prompt.h"
#include "ui/status_widgets.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace tarvolin::ui {

namespace {

// Lines that arrive during a send are shown together a few times a second:
// a long send adds hundreds of thousands of lines, and one append of many
// lines costs far less than many appends of one. One append takes at most
// kLinesPerAppend entries or about kCharsPerAppend characters (some 15 ms;
// one entry of received data may hold thousands of reply lines), so that
// the window never stalls; a backlog goes on at the next turn of the loop.
constexpr int kFlushIntervalMs = 50;
constexpr qsizetype kLinesPerAppend = 2000;
constexpr qsizetype kCharsPerAppend = 64 * 1024;

// One transcript line shows as one line, with its control characters
// visible, as the command-line sender shows it.
QString displayText(const QString& line)
{
    return visibleText(line);
}

} // namespace

WavNotificationSound::WavNotificationSound() = default;
WavNotificationSound::~WavNotificationSound() = default;

void WavNotificationSound::play(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        QApplication::beep();
        return;
    }
    if (!m_effect)
        m_effect = std::make_unique<QSoundEffect>();
    m_effect->setSource(QUrl::fromLocalFile(path));
    m_effect->play();
}

SendPanel::SendPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
    , m_mailSock(std::make_unique<SmtpClient>())
    , m_sound(std::make_unique<WavNotificationSound>())
{
    setObjectName(QStringLiteral("pic4"));

    Label8 = makeLabel(this, QStringLiteral("Label8"), QStringLiteral("发送状态 ......"),
                       twipsRect(240, 105, 3000, 270));
    txtCommunication = new QPlainTextEdit(this);
    txtCommunication->setObjectName(QStringLiteral("txtCommunication"));
    txtCommunication->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtCommunication->setGeometry(twipsRect(240, 390, 6900, 4110));
    txtCommunication->setUndoRedoEnabled(false);

    progressSend = new QProgressBar(this);
    progressSend->setObjectName(QStringLiteral("progressSend"));
    progressSend->setGeometry(twipsRect(240, 4590, 6900, 270));
    progressSend->setRange(0, 1);
    progressSend->setValue(0);
    progressSend->setFormat(QStringLiteral("已应答 %v / %m 个接收人"));
    progressSend->setTextVisible(false); // until a send starts

    cmdConnect = makePictureButton(this, QStringLiteral("cmdConnect"), QStringLiteral("connect"),
                                   QStringLiteral("连接服务器"), twipsRect(7380, 390, 2100, 540));
    cmdSend = makePictureButton(this, QStringLiteral("cmdSend"), QStringLiteral("send"),
                                QStringLiteral("发送邮件"), twipsRect(7380, 1020, 2100, 540));
    cmdStop = makePictureButton(this, QStringLiteral("cmdStop"), QStringLiteral("stop"),
                                QStringLiteral("断开连接"), twipsRect(7380, 1650, 2100, 540));
    cmdConnect->setEnabled(false);
    cmdStop->setEnabled(false);
    cmdSend->setEnabled(false);

    Frame1 = new QGroupBox(QStringLiteral("发送完之后"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twipsRect(7380, 2370, 2100, 2490));
    chkNotify = makeCheckBox(Frame1, QStringLiteral("chkNotify"), QStringLiteral("声音通知"),
                             twipsRect(180, 330, 1800, 300));
    chkCloseOnline = makeCheckBox(Frame1, QStringLiteral("chkCloseOnline"),
                                  QStringLiteral("自动断线"), twipsRect(180, 690, 1800, 300));
    chkShutDown = makeCheckBox(Frame1, QStringLiteral("chkShutDown"), QStringLiteral("自动关机"),
                               twipsRect(180, 1050, 1800, 300));
    Label13 = makeLabel(Frame1, QStringLiteral("Label13"),
                        QStringLiteral("不同的SMTP服务器返回的代码不同。"),
                        twipsRect(180, 1470, 1800, 900));
    Label13->setWordWrap(true);

    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &SendPanel::flushSome);

    connect(cmdConnect, &QPushButton::clicked, this, &SendPanel::cmdConnect_Click);
    connect(cmdSend, &QPushButton::clicked, this, &SendPanel::cmdSend_Click);
    connect(cmdStop, &QPushButton::clicked, this, &SendPanel::cmdStop_Click);
    connect(m_mailSock.get(), &SmtpClient::transcript, this, &SendPanel::queueLine);
    connect(m_mailSock.get(), &SmtpClient::connected, this, &SendPanel::MailSock_Connect);
    connect(m_mailSock.get(), &SmtpClient::closed, this, &SendPanel::MailSock_Close);
    connect(m_mailSock.get(), &SmtpClient::progress, this, [this](int answered, int total) {
        progressSend->setRange(0, std::max(total, 1));
        progressSend->setValue(answered);
    });
    connect(m_mailSock.get(), &SmtpClient::sendFinished, this, &SendPanel::onSendFinished);
}

SendPanel::~SendPanel()
{
    m_mailSock->disconnect(this);
}

void SendPanel::AddText(const QString& text)
{
    flushLines();
    // One block per line: appending costs the same however long the
    // transcript already is.
    txtCommunication->appendPlainText(displayText(text));
    txtCommunication->moveCursor(QTextCursor::End);
    txtCommunication->verticalScrollBar()->setValue(
        txtCommunication->verticalScrollBar()->maximum());
}

void SendPanel::queueLine(const QString& line)
{
    m_pendingLines.append(displayText(line));
    if (!m_flushTimer->isActive())
        m_flushTimer->start(kFlushIntervalMs);
}

void SendPanel::appendPending(qsizetype maxLines, qsizetype maxChars)
{
    const qsizetype available = m_pendingLines.size() - m_pendingFirst;
    if (available <= 0)
        return;
    QString text;
    qsizetype taken = 0;
    while (taken < available && taken < maxLines && (taken == 0 || text.size() < maxChars)) {
        if (taken > 0)
            text += u'\n';
        text += m_pendingLines[m_pendingFirst + taken];
        ++taken;
    }
    m_pendingFirst += taken;
    if (m_pendingFirst == m_pendingLines.size()) {
        m_pendingLines.clear();
        m_pendingFirst = 0;
    } else if (m_pendingFirst > 4 * kLinesPerAppend) {
        m_pendingLines.remove(0, m_pendingFirst);
        m_pendingFirst = 0;
    }
    txtCommunication->appendPlainText(text);
    txtCommunication->moveCursor(QTextCursor::End);
    txtCommunication->verticalScrollBar()->setValue(
        txtCommunication->verticalScrollBar()->maximum());
}

void SendPanel::flushSome()
{
    appendPending(kLinesPerAppend, kCharsPerAppend);
    if (m_pendingFirst < m_pendingLines.size()) {
        m_flushTimer->start(0);
        return;
    }
    if (m_finished)
        completeSend();
}

void SendPanel::flushLines()
{
    m_flushTimer->stop();
    appendPending(m_pendingLines.size(), std::numeric_limits<qsizetype>::max());
    if (m_finished)
        completeSend();
}

void SendPanel::cmdConnect_Click()
{
    const ConnectionSettings settings = m_connection ? m_connection() : ConnectionSettings{};
    const quint16 port = m_port.value_or(settings.port);
    m_mailSock->setSecurity(settings.security);
    m_mailSock->setRecipientsPerMessage(settings.recipientsPerMessage);
    m_mailSock->setLogin({});
    if (settings.user.isEmpty()) {
        connectTo(port);
        return;
    }
    if (!m_passwords)
        m_passwords = std::make_shared<PasswordBook>();
    const QString server = m_context.state.strSmtpServer;
    findPassword(m_context, *m_passwords, this, server.trimmed(), port, settings.user,
                 [this, settings, port, server](const std::optional<QString>& password) {
                     // The user may have left, or changed the server, meanwhile.
                     if (!password || server != m_context.state.strSmtpServer ||
                         m_mailSock->isConnected())
                         return;
                     m_mailSock->setLogin({settings.user, *password});
                     connectTo(port);
                 });
}

void SendPanel::connectTo(quint16 port)
{
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QString error;
    if (!m_mailSock->connectToServer(m_context.state.strSmtpServer, port, &error)) {
        QGuiApplication::restoreOverrideCursor();
        m_context.dialogs().reportError(QStringLiteral("连接到邮件服务器错误!    "), error);
        return;
    }
    QGuiApplication::restoreOverrideCursor();
}

void SendPanel::MailSock_Connect()
{
    cmdStop->setEnabled(true);
    cmdSend->setEnabled(true);
    cmdConnect->setEnabled(false);
    if (m_indicators.lamp)
        m_indicators.lamp->setFillColor(QColor(0, 255, 0));
    if (m_indicators.status)
        m_indicators.status->setText(QStringLiteral("已经连接"));
    for (QAction* button : std::as_const(m_indicators.panelButtons))
        button->setEnabled(false);
    if (m_indicators.link)
        m_indicators.link->setEnabled(false);
}

void SendPanel::MailSock_Close()
{
    cmdSend->setEnabled(false);
    cmdStop->setEnabled(false);
    cmdConnect->setEnabled(true);
    if (m_indicators.lamp)
        m_indicators.lamp->setFillColor(QColor(255, 0, 0));
    if (m_indicators.status)
        m_indicators.status->setText(QStringLiteral("连接关闭"));
    for (QAction* button : std::as_const(m_indicators.panelButtons))
        button->setEnabled(true);
    if (m_indicators.link)
        m_indicators.link->setEnabled(true);
}

void SendPanel::cmdSend_Click()
{
    AppState& state = m_context.state;
    if (m_finished)
        completeSend(); // the last send's end, before its lines go
    txtCommunication->clear();
    m_pendingLines.clear();
    m_pendingFirst = 0;
    SendJob job;
    job.mail = {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage};
    job.recipients = recipientsFromRows(m_recipients ? m_recipients() : RecipientRows());
    if (!job.recipients.isEmpty())
        state.strRcptTo = job.recipients.last().address;
    progressSend->setRange(0, std::max<int>(int(job.recipients.size()), 1));
    progressSend->setValue(0);
    progressSend->setTextVisible(true);
    QString error;
    if (!m_mailSock->send(job, &error)) {
        m_context.dialogs().reportError(QStringLiteral("发送邮件错误!    "), error);
        return;
    }
    // One send at a time on the connection.
    if (m_mailSock->isSending())
        cmdSend->setEnabled(false);
}

void SendPanel::onSendFinished(const SendResult& result)
{
    m_context.state.strHeaders = fromAnsi(m_mailSock->lastHeaders());
    cmdSend->setEnabled(m_mailSock->isConnected());
    // The end is shown, and rung, once the transcript has caught up.
    m_finished = result;
    if (!m_flushTimer->isActive())
        m_flushTimer->start(0);
}

void SendPanel::completeSend()
{
    const SendResult result = *std::exchange(m_finished, std::nullopt);
    if (result.outcome == SendResult::Outcome::Completed &&
        chkNotify->checkState() == Qt::Checked && m_sound)
        m_sound->play(m_context.paths.soundFile());
    emit sendFinished(result);
}

void SendPanel::cmdStop_Click()
{
    m_mailSock->quit();
}

} // namespace tarvolin::ui
