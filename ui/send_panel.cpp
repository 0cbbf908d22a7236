#include "ui/send_panel.h"

#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "mail/send_transcript.h"
#include "settings/connection_settings.h"
#include "settings/send_settings.h"
#include "ui/status_widgets.h"
#include "ui/transcript_view.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QGroupBox>
#include <QProgressBar>
#include <QSoundEffect>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace tarvolin::ui {

namespace {

// Lines that arrive during a send go into the transcript's store as they
// come and are shown together a few times a second: a long send adds
// hundreds of thousands of lines a second, and the box is laid out and
// drawn once for a batch, not once for each line.
constexpr int kFlushIntervalMs = 50;
// The progress of a send is shown a few times a second, not for every
// recipient answered.
constexpr int kProgressIntervalMs = 200;

// One transcript line shows as one line, with its control characters
// visible, as the command-line sender shows it.
QString displayText(const QString& line)
{
    return visibleText(line);
}

// Runs work(piece, first, end) over [0, size) in pieces of kPiece items,
// on several threads at once: a list of a million addresses is checked and
// hashed in a fraction of the time one thread takes, while the window
// waits for the question before a send. The pieces are the same however
// many threads there are.
constexpr qsizetype kPiece = 32 * 1024;

template <typename Work>
void forEachPiece(qsizetype size, const Work& work)
{
    const qsizetype pieces = (size + kPiece - 1) / kPiece;
    std::atomic<qsizetype> next{0};
    const auto run = [&] {
        for (qsizetype piece = next++; piece < pieces; piece = next++)
            work(piece, piece * kPiece, std::min(size, (piece + 1) * kPiece));
    };
    const qsizetype threads = std::clamp<qsizetype>(QThread::idealThreadCount(), 1, 8);
    std::vector<std::jthread> helpers;
    for (qsizetype i = 1; i < std::min(threads, pieces); ++i)
        helpers.emplace_back(run);
    run();
}

// Lets a thread of the pool free what a long list holds: freeing a million
// recipients here would hold the window up for tens of milliseconds.
template <typename Held>
void releaseLater(Held&& held)
{
    QThreadPool::globalInstance()->start(
        [held = std::forward<Held>(held)]() mutable { held = {}; });
}

bool sendable(const Recipient& recipient)
{
    return smtp::addressProblem(recipient.address).isEmpty();
}

int sendableCount(const QList<Recipient>& recipients)
{
    std::vector<int> counts(size_t((recipients.size() + kPiece - 1) / kPiece));
    forEachPiece(recipients.size(), [&](qsizetype piece, qsizetype first, qsizetype end) {
        counts[size_t(piece)] =
            int(std::count_if(recipients.begin() + first, recipients.begin() + end, sendable));
    });
    return std::accumulate(counts.begin(), counts.end(), 0);
}

void addField(QCryptographicHash& hash, const QString& text)
{
    const qint64 size = text.size();
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(&size), sizeof size));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(text.utf16()),
                                text.size() * qsizetype(sizeof(char16_t))));
}

} // namespace

QByteArray SendHistory::fingerprint(const SendJob& job)
{
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    addField(hash, job.mail.sender);
    addField(hash, job.mail.company);
    addField(hash, job.mail.subject);
    addField(hash, job.mail.body);
    // The addresses piece by piece, then the pieces' hashes in order.
    // BLAKE2b: a million addresses hash in a seventh of SHA-256's time.
    const QList<Recipient>& recipients = job.recipients;
    std::vector<QByteArray> pieces(size_t((recipients.size() + kPiece - 1) / kPiece));
    forEachPiece(recipients.size(), [&](qsizetype piece, qsizetype first, qsizetype end) {
        QCryptographicHash pieceHash(QCryptographicHash::Blake2b_256);
        for (qsizetype i = first; i < end; ++i)
            addField(pieceHash, recipients[i].address);
        pieces[size_t(piece)] = pieceHash.result();
    });
    for (const QByteArray& piece : pieces)
        hash.addData(piece);
    return hash.result();
}

std::optional<SendResult> SendHistory::last(const QByteArray& fingerprint) const
{
    const auto it = m_results.constFind(fingerprint);
    if (it == m_results.constEnd())
        return std::nullopt;
    return *it;
}

QString sendQuestion(int count, int skipped, const std::optional<SendResult>& earlier)
{
    QStringList parts;
    if (earlier) {
        const int accepted = earlier->accepted;
        switch (earlier->outcome) {
        case SendResult::Outcome::Completed:
            parts << QStringLiteral(
                         "这封邮件已经发送给这个地址列表: 服务器接受了 %1 个接收人的邮件。")
                         .arg(accepted);
            break;
        case SendResult::Outcome::Stopped:
            parts << QStringLiteral(
                         "上次发送已停止: 服务器已接受 %1 个接收人的邮件, 其余的没有发送。")
                         .arg(accepted);
            break;
        case SendResult::Outcome::Failed:
            parts << QStringLiteral("上次发送失败: 服务器已接受 %1 个接收人的邮件。").arg(accepted);
            break;
        }
        parts << (accepted > 0
                      ? QStringLiteral("再次发送会从头开始, 发送给全部 %1 个接收人: 已收到邮件的 "
                                       "%2 个接收人会再收到一次。")
                            .arg(count)
                            .arg(accepted)
                      : QStringLiteral("再次发送会从头开始, 发送给全部 %1 个接收人。").arg(count));
    }
    if (skipped > 0)
        parts << QStringLiteral("地址列表中另有 %1 个地址无法发送, 会被跳过。").arg(skipped);
    parts << QStringLiteral("发送给 %1 个接收人?").arg(count);
    return parts.join(QStringLiteral("\r\n\r\n"));
}

QString connectToolTip(const QStringList& missing)
{
    if (missing.isEmpty())
        return QStringLiteral("连接服务器");
    return QStringLiteral("连接服务器 (请先填写: %1)").arg(missing.join(u'、'));
}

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
    , m_passwords(context)
    , m_mailSock(std::make_unique<SendService>())
    , m_sound(std::make_unique<WavNotificationSound>())
{
    setObjectName(QStringLiteral("pic4"));

    Label8 = makeLabel(this, QStringLiteral("Label8"), QStringLiteral("发送状态 ......"),
                       twipsRect(240, 105, 3000, 270));
    txtCommunication = new TranscriptView(this);
    txtCommunication->setObjectName(QStringLiteral("txtCommunication"));
    txtCommunication->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtCommunication->setGeometry(twipsRect(240, 390, 6900, 4110));

    progressSend = new QProgressBar(this);
    progressSend->setObjectName(QStringLiteral("progressSend"));
    progressSend->setGeometry(twipsRect(240, 4590, 6900, 270));
    showProgress(0, 0);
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
    connect(m_flushTimer, &QTimer::timeout, this, &SendPanel::flushLines);

    connect(cmdConnect, &QPushButton::clicked, this, &SendPanel::cmdConnect_Click);
    connect(cmdSend, &QPushButton::clicked, this, &SendPanel::cmdSend_Click);
    connect(cmdStop, &QPushButton::clicked, this, &SendPanel::cmdStop_Click);
    m_mailSock->setPasswordSource(&m_passwords);
    connect(m_mailSock.get(), &SendService::reportedBatch, this, &SendPanel::queueLines);
    connect(m_mailSock.get(), &SendService::connected, this, &SendPanel::MailSock_Connect);
    connect(m_mailSock.get(), &SendService::notConnected, this, &SendPanel::MailSock_NotConnected);
    connect(m_mailSock.get(), &SendService::closed, this, &SendPanel::MailSock_Close);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setSingleShot(true);
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &SendPanel::showQueuedProgress);
    connect(m_mailSock.get(), &SendService::progress, this, &SendPanel::queueProgress);
    connect(&m_listJob, &BackgroundJob::finished, this, &SendPanel::listRead);
    connect(m_mailSock.get(), &SendService::sendFinished, this, &SendPanel::onSendFinished);
}

SendPanel::~SendPanel()
{
    m_mailSock->disconnect(this);
}

void SendPanel::AddText(const QString& text)
{
    flushLines();
    txtCommunication->appendLine(displayText(text));
}

void SendPanel::queueLines(SendEvents events)
{
    for (const SendEvent& event : events)
        m_transcript.append(event, m_eventLines);
    storeEventLines();
}

void SendPanel::storeEventLines()
{
    if (m_eventLines.isEmpty())
        return;
    txtCommunication->storeUtf8Lines(m_eventLines);
    m_eventLines.resize(0); // keeps its room for the next events
    if (!m_flushTimer->isActive())
        m_flushTimer->start(kFlushIntervalMs);
}

void SendPanel::flushLines()
{
    m_flushTimer->stop();
    txtCommunication->showStoredLines();
    if (m_finished)
        completeSend();
}

void SendPanel::queueProgress(int answered, int total)
{
    m_queuedProgress = {answered, total};
    if (!m_progressTimer->isActive())
        m_progressTimer->start();
}

void SendPanel::showQueuedProgress()
{
    m_progressTimer->stop();
    if (const auto queued = std::exchange(m_queuedProgress, std::nullopt))
        showProgress(queued->first, queued->second);
}

void SendPanel::showProgress(int answered, int total)
{
    m_queuedProgress.reset();
    // The numbers themselves, not the bar's range: a bar needs a range of
    // at least one, and an empty send is not one of one.
    progressSend->setRange(0, std::max(total, 1));
    progressSend->setValue(std::min(answered, std::max(total, 1)));
    progressSend->setFormat(QStringLiteral("已应答 %1 / %2 个接收人").arg(answered).arg(total));
}

void SendPanel::applyConnectRule(const QStringList& missing)
{
    cmdConnect->setEnabled(missing.isEmpty());
    const QString tip = connectToolTip(missing);
    cmdConnect->setToolTip(tip);
    cmdConnect->setAccessibleName(tip);
    txtCommunication->setPlaceholderText(
        missing.isEmpty()
            ? QString()
            : QStringLiteral("要连接服务器, 请先填写: %1。").arg(missing.join(u'、')));
}

bool SendPanel::haveRecipients(qsizetype rows, int sendable)
{
    if (sendable > 0)
        return true;
    m_context.dialogs().inform(
        rows == 0
            ? QStringLiteral("地址列表中没有接收人。\r\n\r\n请先添加或导入地址, 或者改变筛选条件。")
            : QStringLiteral("地址列表中的 %1 个地址都无法发送。").arg(rows),
        MessageIcon::Exclamation);
    return false;
}

void SendPanel::readRecipients(ListUse use)
{
    m_listWanted = use;
    if (listLoading())
        return; // recipientListReady() goes on
    startListRead();
}

void SendPanel::startListRead()
{
    // A read given up may still be returning.
    if (m_listJob.isRunning()) {
        m_listJob.cancelAndWait();
        releaseLater(std::exchange(m_listRun, nullptr));
    }
    auto read = std::make_shared<ListRead>();
    read->use = *m_listWanted;
    const AppState& state = m_context.state;
    read->job.mail = {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage};
    m_listRun = read;
    m_listReadAt = m_listChanges;
    m_listJob.start([read, rows = m_recipients](JobControl& control) {
        read->job.recipients = recipientsFromRows(rows ? rows() : QList<Recipient>());
        QList<Recipient>& recipients = read->job.recipients;
        read->rows = recipients.size();
        if (!control.report(1, 1))
            return;
        if (read->use == ListUse::Connect) {
            // Whether anyone can be sent to is all a connection needs.
            read->sendable = std::any_of(recipients.begin(), recipients.end(), sendable) ? 1 : 0;
            recipients = {};
            return;
        }
        read->sendable = sendableCount(recipients);
        if (!control.report(2, 2))
            return;
        read->fingerprint = SendHistory::fingerprint(read->job);
    });
}

void SendPanel::listRead()
{
    std::shared_ptr<ListRead> read = std::exchange(m_listRun, nullptr);
    if (!read)
        return;
    if (!m_listWanted || *m_listWanted != read->use) {
        releaseLater(std::move(read)); // given up
        return;
    }
    if (m_listReadAt != m_listChanges || listLoading()) {
        // The list changed while it was read, or a load began: read it
        // again as it is now.
        releaseLater(std::move(read));
        readRecipients(*m_listWanted);
        return;
    }
    m_listWanted.reset();
    if (read->use == ListUse::Connect)
        connectWith(*read);
    else
        askAndSend(std::move(read));
}

void SendPanel::recipientListChanging()
{
    ++m_listChanges;
    if (!m_listJob.isRunning())
        return;
    // The worker reads the list itself: it lets go of it before the list
    // changes, and the list is read again once it is ready.
    m_listJob.cancelAndWait();
    releaseLater(std::exchange(m_listRun, nullptr));
    QTimer::singleShot(0, this, [this] {
        if (m_listWanted && !m_listJob.isRunning())
            readRecipients(*m_listWanted);
    });
}

void SendPanel::recipientListReady()
{
    if (m_listWanted && !m_listJob.isRunning() && !listLoading())
        startListRead();
}

void SendPanel::stopReadingRecipients()
{
    const bool sending = m_listWanted == ListUse::Send;
    m_listWanted.reset();
    m_listJob.cancelAndWait();
    releaseLater(std::exchange(m_listRun, nullptr));
    if (sending)
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
}

void SendPanel::cmdConnect_Click()
{
    // While connected the user cannot leave this panel to add addresses:
    // with nobody to send to, there is no point in connecting.
    if (m_listWanted == ListUse::Connect)
        return; // the list is being read for this connection
    readRecipients(ListUse::Connect);
}

void SendPanel::connectWith(const ListRead& read)
{
    if (!haveRecipients(read.rows, read.sendable))
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_waitCursor = true;
    m_mailSock->connectToServer(connectionSettings());
    restoreCursor();
}

SendSettings SendPanel::connectionSettings() const
{
    SendSettings settings =
        m_settings ? m_settings() : sendSettingsFor(m_context.state.strSmtpServer, {});
    if (m_port)
        settings.port = *m_port;
    return settings;
}

void SendPanel::restoreCursor()
{
    if (std::exchange(m_waitCursor, false))
        QGuiApplication::restoreOverrideCursor();
}

void SendPanel::MailSock_NotConnected(const QString& reason)
{
    restoreCursor();
    // Nothing to tell when the user gave no password.
    if (!reason.isEmpty())
        m_context.dialogs().reportError(QStringLiteral("连接到邮件服务器错误!    "), reason);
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
    // A send still waiting for the list has no connection to go over.
    if (m_listWanted == ListUse::Send) {
        m_listWanted.reset();
        m_listJob.cancel();
    }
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
    // A send that can start says first to how many, and whether it repeats
    // an earlier one, once the list is read; one that cannot reports why
    // at once.
    if (!m_mailSock->isConnected() || m_mailSock->isSending()) {
        const AppState& state = m_context.state;
        SendJob job;
        job.mail = {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage};
        m_sendFingerprint.clear();
        startSend(std::move(job));
        return;
    }
    if (m_listWanted == ListUse::Send)
        return; // the question is on its way
    cmdSend->setEnabled(false);
    readRecipients(ListUse::Send);
}

void SendPanel::askAndSend(std::shared_ptr<ListRead> read)
{
    const auto ready = [this] {
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
    };
    // The connection may have ended while the list was read.
    if (!m_mailSock->isConnected() || m_mailSock->isSending()) {
        releaseLater(std::move(read));
        ready();
        return;
    }
    if (!haveRecipients(read->rows, read->sendable)) {
        releaseLater(std::move(read));
        ready();
        return;
    }
    const int count = read->sendable;
    const std::optional<SendResult> earlier = m_history.last(read->fingerprint);
    const quint64 listAsked = m_listChanges;
    if (!m_context.dialogs().askYesNo(
            sendQuestion(count, int(read->job.recipients.size()) - count, earlier),
            earlier ? MessageIcon::Exclamation : MessageIcon::Question)) {
        releaseLater(std::move(read));
        ready();
        return;
    }
    if (listAsked != m_listChanges || listLoading()) {
        // The list changed while the question was open: the user is asked
        // again about the list as it is now.
        releaseLater(std::move(read));
        readRecipients(ListUse::Send);
        return;
    }
    m_sendFingerprint = read->fingerprint;
    SendJob job = std::move(read->job);
    releaseLater(std::move(read));
    startSend(std::move(job));
}

void SendPanel::startSend(SendJob job)
{
    if (m_finished)
        completeSend(); // the last send's end, before its lines go
    txtCommunication->clear();
    if (!job.recipients.isEmpty())
        m_context.state.strRcptTo = job.recipients.last().address;
    showProgress(0, int(job.recipients.size()));
    progressSend->setTextVisible(true);
    // The send is logged as a run of the active database.
    const AppState& state = m_context.state;
    if (!state.strDataPath.isEmpty()) {
        const SendSettings settings = connectionSettings();
        SendRecord record;
        record.location = {state.strDataPath, state.strConnect};
        record.snapshot = runSnapshot(settings, job.mail, securityKey(settings.security), {});
        m_mailSock->setRecord(std::move(record));
    }
    if (const Result<> started = m_mailSock->send(job); !started) {
        m_sendFingerprint.clear();
        releaseLater(std::move(job.recipients));
        m_context.dialogs().reportError(QStringLiteral("发送邮件错误!    "), started.error().text);
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
        return;
    }
    releaseLater(std::move(job.recipients));
    // One send at a time on the connection.
    cmdSend->setEnabled(!m_mailSock->isSending() && m_mailSock->isConnected());
}

void SendPanel::onSendFinished(const SendResult& result)
{
    m_transcript.append(result, m_eventLines);
    storeEventLines();
    if (!m_sendFingerprint.isEmpty())
        m_history.record(std::exchange(m_sendFingerprint, QByteArray()), result);
    m_context.state.strHeaders = fromAnsi(m_mailSock->lastHeaders());
    cmdSend->setEnabled(m_mailSock->isConnected());
    // The end is shown, and rung, with the last lines, at the next turn
    // of the loop.
    m_finished = result;
    m_flushTimer->start(0);
}

void SendPanel::completeSend()
{
    const SendResult result = *std::exchange(m_finished, std::nullopt);
    showQueuedProgress();
    if (result.outcome == SendResult::Outcome::Completed &&
        chkNotify->checkState() == Qt::Checked && m_sound)
        m_sound->play(m_context.paths.soundFile());
    emit sendFinished(result);
}

void SendPanel::cmdStop_Click()
{
    // A connection or a send still waiting for the list does not begin.
    if (m_listWanted) {
        m_listWanted.reset();
        m_listJob.cancel();
    }
    m_mailSock->stop();
}

} // namespace tarvolin::ui
