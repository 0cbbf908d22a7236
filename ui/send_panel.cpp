#include "ui/send_panel.h"

#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/send_account_days.h"
#include "addressbook/send_runs.h"
#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "mail/commercial_mail.h"
#include "mail/mailbox_scan.h"
#include "mail/recipient_messages.h"
#include "mail/reply_classifier.h"
#include "mail/send_plan.h"
#include "mail/send_transcript.h"
#include "settings/commercial_settings.h"
#include "settings/connection_settings.h"
#include "settings/mailbox_settings.h"
#include "settings/provider_profiles.h"
#include "settings/secret_store.h"
#include "settings/send_settings.h"
#include "ui/commercial_dialog.h"
#include "ui/send_run_report.h"
#include "ui/status_widgets.h"
#include "ui/transcript_view.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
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

namespace eachpaneltext {

QString emptyFieldsQuestion(const std::vector<EmptyFieldRow>& rows)
{
    constexpr std::size_t kShown = 10;
    QStringList lines{
        QStringLiteral("有 %1 位收件人的邮件中有字段为空 (没有默认值):").arg(rows.size())};
    for (std::size_t i = 0; i < rows.size() && i < kShown; ++i)
        lines << emptyFieldsLine(rows[i]);
    if (rows.size() > kShown)
        lines << QStringLiteral("…… 另有 %1 行").arg(rows.size() - kShown);
    lines << QString() << QStringLiteral("是 (%1): 这些字段留空, 照样发送").arg(kGoOn)
          << QStringLiteral("否 (%1): 只发送给其他收件人").arg(kSkip)
          << QStringLiteral("取消 (%1): 不发送").arg(kCancel);
    return lines.join(QStringLiteral("\r\n"));
}

} // namespace eachpaneltext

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
    , m_driver(std::make_unique<SendRunDriver>(*m_mailSock))
    , m_sound(std::make_unique<WavNotificationSound>())
{
    setObjectName(QStringLiteral("pic4"));

    Label8 = makeLabel(this, QStringLiteral("Label8"), QStringLiteral("发送状态 ......"),
                       twipsRect(240, 105, 3000, 270));
    txtCommunication = new TranscriptView(this);
    txtCommunication->setObjectName(QStringLiteral("txtCommunication"));
    txtCommunication->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtCommunication->setGeometry(twipsRect(240, 390, 6900, 3330));

    progressSend = new QProgressBar(this);
    progressSend->setObjectName(QStringLiteral("progressSend"));
    progressSend->setGeometry(twipsRect(240, 3810, 6900, 270));
    lbRunCounts =
        makeLabel(this, QStringLiteral("lbRunCounts"), QString(), twipsRect(240, 4140, 6900, 270));
    showProgress(0, 0);
    progressSend->setTextVisible(false); // until a send starts

    // The runs (发送任务) of the database: taken on, and their report.
    cmdResume = makeTextButton(this, QStringLiteral("cmdResume"), QStringLiteral("继续发送"),
                               twipsRect(240, 4470, 1380, 390));
    cmdResume->setToolTip(
        QStringLiteral("继续最近一个未完成的发送任务: 发送待发和暂时失败的收件人"));
    cmdRetry = makeTextButton(this, QStringLiteral("cmdRetry"), QStringLiteral("重发失败"),
                              twipsRect(1740, 4470, 1380, 390));
    cmdRetry->setToolTip(QStringLiteral("只重发最近一个发送任务中暂时失败的收件人"));
    chkPermanent =
        makeCheckBox(this, QStringLiteral("chkPermanent"), QStringLiteral("也重发永久失败的"),
                     twipsRect(3240, 4515, 2160, 300));
    cmdRuns = makeTextButton(this, QStringLiteral("cmdRuns"), QStringLiteral("发送任务"),
                             twipsRect(5760, 4470, 1380, 390));
    cmdRuns->setToolTip(QStringLiteral("查看此数据库的发送任务"));

    chkEach = makeCheckBox(this, QStringLiteral("chkEach"), eachpaneltext::kEach,
                           twipsRect(3480, 90, 3660, 300));
    chkEach->setToolTip(QStringLiteral("每位收件人收到一封自己的邮件 (收件人是他自己); "
                                       "邮件中有字段时总是如此"));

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
    connect(cmdResume, &QPushButton::clicked, this, &SendPanel::cmdResume_Click);
    connect(cmdRetry, &QPushButton::clicked, this, &SendPanel::cmdRetry_Click);
    connect(cmdRuns, &QPushButton::clicked, this, &SendPanel::cmdRuns_Click);
    connect(&m_takeOnJob, &BackgroundJob::finished, this, &SendPanel::takeOnStepDone);
    // A run waits out a pause while the window is open, and each of its
    // sends goes first over the panel's connection.
    m_driver->setWaitWhenPaused(true);
    m_driver->setFirstOverConnection(true);
    connect(m_driver.get(), &SendRunDriver::sessionStarted, this,
            [this](qint64 run, const LiveRunCounts::Counts& others, int recipients) {
                m_live.start(run, others, recipients);
                showLiveCounts();
            });
    connect(m_driver.get(), &SendRunDriver::reportedBatch, this, &SendPanel::queueLines);
    connect(m_driver.get(), &SendRunDriver::progress, this, &SendPanel::queueProgress);
    connect(m_driver.get(), &SendRunDriver::paused, this,
            [this](const QDateTime& until) { onPaused(until); });
    connect(m_driver.get(), &SendRunDriver::finished, this, &SendPanel::onSendFinished);
    updateRunButtons();
    m_mailSock->setPasswordSource(&m_passwords);
    connect(m_mailSock.get(), &SendService::reportedBatch, this, &SendPanel::queueLines);
    connect(m_mailSock.get(), &SendService::connected, this, &SendPanel::MailSock_Connect);
    connect(m_mailSock.get(), &SendService::notConnected, this, &SendPanel::MailSock_NotConnected);
    connect(m_mailSock.get(), &SendService::closed, this, &SendPanel::MailSock_Close);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setSingleShot(true);
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &SendPanel::showQueuedProgress);
    connect(&m_listJob, &BackgroundJob::finished, this, &SendPanel::listRead);
    connect(&m_scanJob, &BackgroundJob::progressed, this, &SendPanel::showScanProgress);
    connect(&m_scanJob, &BackgroundJob::finished, this, &SendPanel::mailboxScanReturned);
    connect(m_mailSock.get(), &SendService::sendFinished, this, &SendPanel::onSessionFinished);
}

SendPanel::~SendPanel()
{
    m_driver->disconnect(this);
    m_mailSock->disconnect(this);
    m_driver.reset(); // before the service it drives
}

void SendPanel::AddText(const QString& text)
{
    flushLines();
    txtCommunication->appendLine(displayText(text));
}

void SendPanel::queueLines(SendEvents events)
{
    m_live.add(events);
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
    showLiveCounts();
}

void SendPanel::showLiveCounts()
{
    const QString live = m_live.text();
    if (!live.isEmpty() || m_runNotice.isEmpty()) {
        lbRunCounts->setText(live);
        lbRunCounts->setToolTip(QString());
        return;
    }
    // The notice is longer than the line: what holds first, the whole of
    // it in the tip.
    lbRunCounts->setText(lbRunCounts->fontMetrics().elidedText(
        QStringLiteral("此文件只作地址簿使用：") + m_runNotice, Qt::ElideRight,
        lbRunCounts->width()));
    lbRunCounts->setToolTip(m_runNotice);
}

void SendPanel::readRunNotice()
{
    // A few small reads of a file the load has just opened (its key known
    // by then), in the turn the load ends: nothing else has the file then.
    m_runNotice.clear();
    const DatabaseLocation location{m_context.state.strDataPath, m_context.state.strConnect};
    if (!location.path.isEmpty()) {
        if (const Result<std::unique_ptr<Database>> opened = openAddressDatabase(location); opened)
            m_runNotice = runTablesNotice(**opened).value_or(QString());
    }
    showLiveCounts();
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
    if (read->use == ListUse::Send && m_commercialMail)
        read->job.mail = *m_commercialMail;
    if (read->use == ListUse::Send) {
        read->rich = m_richMail ? m_richMail() : std::nullopt;
        if (read->rich && m_commercialMail) {
            // The rich mail goes in its commercial form too: the label the
            // check asked for, the footer in both parts, List-Unsubscribe.
            if (!hasAdLabel(read->rich->subject))
                read->rich->subject = withAdLabel(read->rich->subject);
            read->rich = commercialMail(*read->rich, readCommercialSettings(m_context.settings()));
        }
        read->each = chkEach->isChecked();
        read->location = {state.strDataPath, state.strConnect};
        // Each recipient's own file of a relative name is beside the mail
        // document, else beside the address database.
        const QString beside = state.strMailFile.isEmpty() ? state.strDataPath : state.strMailFile;
        read->attachmentFolder =
            beside.isEmpty() ? QDir::currentPath() : QFileInfo(beside).absolutePath();
        if (const QString folder = m_richFolder ? m_richFolder() : QString();
            read->rich && !folder.isEmpty())
            read->attachmentFolder = folder;
    }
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
        if (!control.report(2, 3))
            return;
        makeMessages(*read);
        if (!control.report(3, 3))
            return;
        read->fingerprint = SendHistory::fingerprint(read->job);
    });
}

void SendPanel::makeMessages(ListRead& read)
{
    SendJob& job = read.job;
    Result<std::shared_ptr<const RecipientMessages>> messages =
        read.rich ? richMessagesFor(read.location, *read.rich, job.mail, job.recipients, read.each,
                                    read.attachmentFolder)
                  : recipientMessagesFor(read.location, job.mail, job.recipients, read.each);
    if (!messages) {
        read.problem = messages.error().text;
        return;
    }
    if (read.use == ListUse::Send) {
        Result<SendRunMail> kept = runMailOf(job.mail, read.rich ? &*read.rich : nullptr, read.each,
                                             read.attachmentFolder);
        if (!kept) {
            read.problem = kept.error().text;
            return;
        }
        read.runMail = std::move(*kept);
    }
    if (!*messages)
        return; // the plain one message to all
    if ((*messages)->toEach())
        job.each = std::move(*messages);
    else
        job.richToAll = std::move(*messages);
    const RecipientMessages& made = job.each ? *job.each : *job.richToAll;
    if (job.each)
        read.gaps = made.rowsWithEmptyFields(job.recipients);
    if (made.isRich())
        read.largest = made.largestMessageSize(job.mail, job.recipients);
}

bool SendPanel::askAboutMessages(ListRead& read)
{
    DialogService& dialogs = m_context.dialogs();
    if (read.problem) {
        dialogs.reportError(QStringLiteral("发送邮件错误!    "), *read.problem);
        return false;
    }
    // A mail with fields goes to each on their own: the option says so.
    if (read.job.each)
        chkEach->setChecked(true);
    if (!read.gaps.empty()) {
        MessageRequest question;
        question.text = eachpaneltext::emptyFieldsQuestion(read.gaps);
        question.icon = MessageIcon::Question;
        question.caption = dialogs.applicationTitle();
        question.buttons = MessageButtons::YesNoCancel;
        question.defaultAnswer = MessageAnswer::Cancel;
        const MessageAnswer answer = dialogs.message(question);
        if (answer == MessageAnswer::Cancel)
            return false;
        if (answer == MessageAnswer::No) {
            read.job.recipients = withoutRows(read.job.recipients, read.gaps);
            read.rows = read.job.recipients.size();
            read.sendable = sendableCount(read.job.recipients);
            read.fingerprint = SendHistory::fingerprint(read.job);
            if (read.job.recipients.isEmpty()) {
                dialogs.inform(eachpaneltext::kNobodyLeft, MessageIcon::Exclamation);
                return false;
            }
        }
    }
    if (read.largest > 0) {
        const qint64 limit =
            messageSizeLimit(m_mailSock->announcedSize(), m_sizeLimit ? m_sizeLimit() : 0);
        if (read.largest > limit && !dialogs.askYesNo(sizeWarning(read.largest, limit) +
                                                          QStringLiteral("\r\n\r\n仍然发送吗?"),
                                                      MessageIcon::Exclamation))
            return false;
    }
    return true;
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
    closeReportOfAnotherDatabase();
    readRunNotice();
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
    updateRunButtons();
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
    m_connected = connectionSettings();
    m_mailSock->connectToServer(m_connected);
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
    // The connection of a further account of the run under way.
    cmdSend->setEnabled(!m_driver->isActive());
    cmdConnect->setEnabled(false);
    if (std::exchange(m_showsPause, false))
        Label8->setText(QStringLiteral("发送状态 ......"));
    updateRunButtons();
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
    // Nor one whose mailbox is being read.
    m_sendAfterScan = false;
    cmdSend->setEnabled(false);
    // A run that goes on from another account, or waits, is stopped with
    // 断开连接; nothing else is done meanwhile.
    cmdStop->setEnabled(m_driver->isActive());
    cmdConnect->setEnabled(!m_driver->isActive());
    updateRunButtons();
    if (m_indicators.lamp)
        m_indicators.lamp->setFillColor(QColor(255, 0, 0));
    if (m_indicators.status && !m_driver->isWaiting())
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
    if (!m_mailSock->isConnected() || m_mailSock->isSending() || m_driver->isActive()) {
        const AppState& state = m_context.state;
        SendJob job;
        job.mail = {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage};
        m_sendFingerprint.clear();
        startSend(std::move(job));
        return;
    }
    if (m_listWanted == ListUse::Send || isTakingOn() || isScanningMailbox())
        return; // the question is on its way, a run is taken on, or the mailbox read
    // A commercial mail is checked first, and goes in its commercial form.
    m_commercialMail.reset();
    if (readCommercialMark(m_context.settings())) {
        const AppState& state = m_context.state;
        // The footer's fields as the database has them, when it can be read.
        std::optional<QStringList> known;
        if (!state.strDataPath.isEmpty()) {
            if (Result<QStringList> names = fieldNames({state.strDataPath, state.strConnect}))
                known = std::move(*names);
        }
        m_commercialMail = confirmCommercialSend(
            m_context.dialogs(),
            {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage},
            readCommercialSettings(m_context.settings()), known);
        if (!m_commercialMail)
            return;
        if (m_commercialMail->subject != state.strSubject)
            emit subjectLabelled(m_commercialMail->subject);
    }
    cmdSend->setEnabled(false);
    scanThenSend();
    updateRunButtons();
}

void SendPanel::scanThenSend()
{
    m_scanLines.clear();
    if (!readScanBeforeSend(m_context.settings())) {
        readRecipients(ListUse::Send);
        return;
    }
    scanLine(mailboxscantext::kBeforeSend);
    const ProviderProfiles none;
    const Result<MailboxSettings> account = mailboxSettings(
        m_context.settings(), m_scanProfiles ? *m_scanProfiles : none, m_context.paths.iniFile());
    if (!account) {
        sendWithoutScan(account.error().text);
        return;
    }
    if (const std::optional<QString> problem = mailboxSettingsProblem(*account)) {
        sendWithoutScan(*problem);
        return;
    }
    // The mailbox's password as the send's: this run's, else the secret
    // store's, else asked for.
    m_scanAsking = true;
    m_sendAfterScan = true;
    findPassword(m_context, *m_passwords.passwordBook(), this, account->server, account->port,
                 account->user, [this, account = *account](const std::optional<QString>& password) {
                     m_scanAsking = false;
                     if (!m_sendAfterScan) {
                         // Stopped, or the connection ended, meanwhile.
                         cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
                         updateRunButtons();
                         return;
                     }
                     if (!password) {
                         sendWithoutScan(QStringLiteral("没有邮箱 %1 的密码").arg(account.user));
                         return;
                     }
                     startMailboxScan(account, *password);
                 });
}

void SendPanel::sendWithoutScan(const QString& why)
{
    m_sendAfterScan = false;
    scanLine(QStringLiteral("读取退信失败: ") + why);
    scanLine(mailboxscantext::kBeforeSendNotDone);
    readRecipients(ListUse::Send);
}

void SendPanel::startMailboxScan(const MailboxAccount& account, const QString& password)
{
    MailboxAccount scanned = account;
    scanned.extraCaCertificates = m_scanCertificates;
    const AppState& state = m_context.state;
    const DatabaseLocation location{state.strDataPath, state.strConnect};
    auto run = std::make_shared<MailboxScanOutcome>();
    m_scanRun = run;
    AddText(QStringLiteral("正在读取邮箱 %1 (%2) …").arg(account.user, account.server));
    m_scanShown.start();
    m_scanJob.start(
        [run, location, scanned, password, rulesFile = bounceRulesFile()](JobControl& control) {
            *run = scanMailboxAt(
                location, scanned, password, rulesFile,
                [&control](qint64 done, qint64 total) { control.report(done, total); },
                [&control] { return control.cancelled(); });
        });
}

void SendPanel::showScanProgress()
{
    // A line every few seconds, not one for each batch.
    if (m_scanShown.isValid() && m_scanShown.elapsed() < 2000)
        return;
    const JobProgress now = m_scanJob.progress();
    if (now.total <= 0)
        return;
    m_scanShown.restart();
    AddText(QStringLiteral("读取邮件 %1 / %2").arg(now.done).arg(now.total));
}

void SendPanel::mailboxScanReturned()
{
    const std::shared_ptr<MailboxScanOutcome> run = std::exchange(m_scanRun, nullptr);
    if (run) {
        for (const QString& line : scanBeforeSendLines(*run))
            scanLine(line);
    }
    emit mailboxScanned();
    if (!std::exchange(m_sendAfterScan, false)) {
        // Stopped, or the connection ended, meanwhile: nothing is sent.
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
        updateRunButtons();
        return;
    }
    readRecipients(ListUse::Send);
}

void SendPanel::scanLine(const QString& line)
{
    AddText(line);
    m_scanLines.append(line);
}

void SendPanel::askAndSend(std::shared_ptr<ListRead> read)
{
    const auto ready = [this] {
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
        updateRunButtons();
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
    const quint64 listAsked = m_listChanges;
    if (!askAboutMessages(*read)) {
        releaseLater(std::move(read));
        ready();
        return;
    }
    const int count = read->sendable;
    const std::optional<SendResult> earlier = m_history.last(read->fingerprint);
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
    m_runMail = std::move(read->runMail);
    releaseLater(std::move(read));
    // The transcript of the send begins with what the scan before it said.
    startSend(std::move(job), std::nullopt, {}, std::exchange(m_scanLines, {}));
}

void SendPanel::showPlan(const SendJob& job, const std::vector<SenderAccount>& accounts)
{
    const Result<SendSchedule> stored = m_schedule ? m_schedule() : SendSchedule{};
    if (!stored) {
        m_driver->setSchedule({});
        txtCommunication->appendLine(displayText(
            QStringLiteral("无法读出发送时间的设置, 这次不按它发送: ") + stored.error().text));
        return;
    }
    const SendSchedule& schedule = *stored;
    if (const std::optional<QString> problem = schedule.problem()) {
        m_driver->setSchedule({});
        txtCommunication->appendLine(
            displayText(QStringLiteral("发送时间的设置无效, 这次不按它发送: ") + *problem));
        return;
    }
    m_driver->setSchedule(schedule); // and the send's, through the driver
    // The accounts in the order the run takes them; the day's count of
    // each matters only to a day's cap (the send reads it too).
    const AppState& state = m_context.state;
    std::unique_ptr<Database> database;
    QList<PlanAccount> plan;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const SenderAccount& account = accounts[i];
        PlanAccount& planned = plan.emplace_back();
        planned.limits = i == 0 ? m_mailSock->limits() : account.settings.limits;
        if (!planned.limits.perDay.any() || state.strDataPath.isEmpty())
            continue;
        if (!database) {
            Result<std::unique_ptr<Database>> opened =
                openAddressDatabase({state.strDataPath, state.strConnect});
            if (!opened)
                continue;
            database = std::move(*opened);
        }
        const QDate today = QDate::currentDate();
        const QString sender = account.sender.isEmpty() ? job.mail.sender : account.sender;
        const Result<AccountDayCount> count = readAccountDay(
            *database, sendAccountKey(account.settings.server, account.settings.user, sender),
            today);
        if (count)
            planned.sentToday = {today, count->messages, count->recipients};
    }
    if (const std::optional<QString> line =
            planLine(job.recipients.size(), plan, schedule, QDateTime::currentDateTime()))
        txtCommunication->appendLine(displayText(*line));
}

void SendPanel::startSend(SendJob job, std::optional<SendRecord> takenOn,
                          const LiveRunCounts::Counts& others, const QStringList& intro,
                          TakeOnKind kind)
{
    if (m_finished)
        completeSend(); // the last send's end, before its lines go
    txtCommunication->clear();
    for (const QString& line : intro)
        txtCommunication->appendLine(displayText(line));
    // A table of the servers' replies that cannot be read: each send says
    // so once, and goes on with the standard meanings of the codes.
    if (const QString problem = ReplyClassifier::shippedProblem(); !problem.isEmpty())
        txtCommunication->appendLine(displayText(problem));
    if (!job.recipients.isEmpty())
        m_context.state.strRcptTo = job.recipients.last().address;
    m_live.clear();
    m_liveOthers = others;
    m_liveRecipients = int(job.recipients.size());
    showProgress(0, int(job.recipients.size()));
    progressSend->setTextVisible(true);
    // The send is logged as a run of the active database: a new one, or
    // the run taken on. It goes from the account of the connection (with
    // the job's own sender), then from the further accounts.
    const AppState& state = m_context.state;
    const SendSettings settings = m_mailSock->isConnected() ? m_connected : connectionSettings();
    SendRunMail runMail = std::exchange(m_runMail, {});
    std::optional<SendRecord> record = std::move(takenOn);
    if (!record && !state.strDataPath.isEmpty()) {
        record.emplace();
        record->location = {state.strDataPath, state.strConnect};
        record->snapshot = runSnapshot(settings, job.mail, securityKey(settings.security), {});
        record->snapshot.mail = std::move(runMail);
    }
    std::vector<SenderAccount> accounts{{settings, securityKey(settings.security), {}, {}}};
    if (m_furtherAccounts && !m_driver->isActive()) {
        Result<std::vector<SenderAccount>> further = m_furtherAccounts(settings, job.mail.sender);
        if (!further) {
            // Nothing goes: a run taken on is given up again.
            if (record && record->run != 0)
                RunTakeOn::releaseLease(record->location, record->run);
            m_sendFingerprint.clear();
            releaseLater(std::move(job.recipients));
            m_context.dialogs().reportError(QStringLiteral("发送邮件错误!    "),
                                            further.error().text);
            cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
            updateRunButtons();
            return;
        }
        accounts.insert(accounts.end(), std::make_move_iterator(further->begin()),
                        std::make_move_iterator(further->end()));
    }
    showPlan(job, accounts);
    // With another account to go on from, a long wait is not waited.
    m_mailSock->setLongestWait(accounts.size() > 1 ? SendRunDriver::kSwitchOverWaitMs : 0);
    if (!m_driver->isActive())
        m_driver->setAccounts(std::move(accounts));
    // A run taken on that does not go is given up by the driver.
    if (const Result<> started = m_driver->start(job, std::move(record), kind, others); !started) {
        m_sendFingerprint.clear();
        releaseLater(std::move(job.recipients));
        m_context.dialogs().reportError(QStringLiteral("发送邮件错误!    "), started.error().text);
        cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending() &&
                            !m_driver->isActive());
        updateRunButtons();
        return;
    }
    releaseLater(std::move(job.recipients));
    // One send at a time on the connection.
    cmdSend->setEnabled(false);
    updateRunButtons();
    if (m_report)
        m_report->refresh();
}

void SendPanel::onSessionFinished(const SendResult& result)
{
    m_transcript.append(result, m_eventLines);
    storeEventLines();
    m_context.state.strHeaders = fromAnsi(m_mailSock->lastHeaders());
}

void SendPanel::onPaused(const QDateTime& until)
{
    // The year only when it is another: the label is one short line.
    const bool thisYear = until.date().year() == QDate::currentDate().year();
    const QString text = QStringLiteral("已暂停，将于 %1 继续")
                             .arg(until.toString(thisYear ? QStringLiteral("MM-dd HH:mm")
                                                          : QStringLiteral("yyyy-MM-dd HH:mm")));
    Label8->setText(text);
    if (m_indicators.status)
        m_indicators.status->setText(text);
    m_showsPause = true;
    showRunControls();
    if (m_report)
        m_report->refresh();
}

void SendPanel::showRunControls()
{
    // While a run is under way or waits, 断开连接 stops it and nothing else
    // starts; after it, the controls follow the connection.
    const bool active = m_driver->isActive();
    const bool connected = m_mailSock->isConnected();
    cmdSend->setEnabled(!active && connected && !m_mailSock->isSending());
    cmdStop->setEnabled(active || connected);
    if (active || connected)
        cmdConnect->setEnabled(false);
    else if (!cmdConnect->isEnabled())
        cmdConnect->setEnabled(true); // as the close of the connection leaves it
    updateRunButtons();
}

void SendPanel::onSendFinished(const SendResult& result)
{
    if (!m_sendFingerprint.isEmpty())
        m_history.record(std::exchange(m_sendFingerprint, QByteArray()), result);
    if (std::exchange(m_showsPause, false)) {
        Label8->setText(QStringLiteral("发送状态 ......"));
        if (m_indicators.status)
            m_indicators.status->setText(m_mailSock->isConnected() ? QStringLiteral("已经连接")
                                                                   : QStringLiteral("连接关闭"));
    }
    showRunControls();
    if (m_report)
        m_report->refresh();
    // The end is shown, and rung, with the last lines, at the next turn
    // of the loop.
    m_finished = result;
    m_flushTimer->start(0);
}

void SendPanel::completeSend()
{
    const SendResult result = *std::exchange(m_finished, std::nullopt);
    showQueuedProgress();
    showLiveCounts();
    if (result.outcome == SendResult::Outcome::Completed &&
        chkNotify->checkState() == Qt::Checked && m_sound)
        m_sound->play(m_context.paths.soundFile());
    emit sendFinished(result);
}

void SendPanel::cmdStop_Click()
{
    // A connection or a send still waiting for the list does not begin,
    // nor a run still being taken on.
    if (m_listWanted) {
        m_listWanted.reset();
        m_listJob.cancel();
    }
    if (m_takeOn)
        m_takeOn->stopped = true;
    // A scan before a send stops after the batch it reads, what it read
    // kept, and the send does not begin.
    if (isScanningMailbox()) {
        m_sendAfterScan = false;
        m_scanJob.cancel();
    }
    // A run under way ends after its transaction; one waiting out a pause
    // ends at once.
    if (m_driver->isActive())
        m_driver->stop();
    else
        m_mailSock->stop();
}

// ---- runs taken on ----------------------------------------------------------

namespace takeonpaneltext {
QString noRun(TakeOnKind kind)
{
    return kind == TakeOnKind::Resume ? QStringLiteral("此数据库中没有未完成的发送任务。")
                                      : QStringLiteral("此数据库中没有发送失败的收件人。");
}
QString nothingLeft(qint64 run, TakeOnKind kind)
{
    return kind == TakeOnKind::Resume
               ? QStringLiteral("发送任务 %1 已完成, 没有要发送的收件人。").arg(run)
               : QStringLiteral("发送任务 %1 没有要重发的收件人。").arg(run);
}
QString unconfirmedQuestion(qint64 run, qint64 count)
{
    return QStringLiteral("发送任务 %1 有 %2 个收件人未确认: 邮件已经发出, 但没有读到服务器的"
                          "回答, 服务器可能已收到邮件。\r\n\r\n"
                          "再次发送给这 %2 个收件人吗? 选“否”则这次不发送给他们, "
                          "以免有人收到两次。")
        .arg(run)
        .arg(count);
}
QString starting(qint64 run, TakeOnKind kind, int recipients)
{
    return QStringLiteral("------%1: 发送任务 %2 的 %3 个收件人------")
        .arg(kind == TakeOnKind::Resume ? QStringLiteral("继续发送") : QStringLiteral("重发失败"))
        .arg(run)
        .arg(recipients);
}
} // namespace takeonpaneltext

SendRunReport* SendPanel::runReport() const
{
    return m_report;
}

bool SendPanel::canTakeOn() const
{
    return m_mailSock->isConnected() && !m_mailSock->isSending() && !m_driver->isActive() &&
           !isTakingOn() && m_listWanted != ListUse::Send && !isScanningMailbox() &&
           !m_context.state.strDataPath.isEmpty();
}

void SendPanel::updateRunButtons()
{
    const bool available = canTakeOn();
    cmdResume->setEnabled(available);
    cmdRetry->setEnabled(available);
    if (m_report)
        m_report->setTakeOnAvailable(available);
}

void SendPanel::cmdResume_Click()
{
    takeOnRun(0, TakeOnKind::Resume, false);
}

void SendPanel::cmdRetry_Click()
{
    takeOnRun(0, TakeOnKind::Retry, chkPermanent->isChecked());
}

bool SendPanel::closeReportOfAnotherDatabase()
{
    const AppState& state = m_context.state;
    if (!m_report || (m_report->location().path == state.strDataPath &&
                      m_report->location().connect == state.strConnect))
        return false;
    m_report->close(); // deleted on close
    m_report = nullptr;
    return true;
}

void SendPanel::cmdRuns_Click()
{
    closeReportOfAnotherDatabase();
    if (m_report) {
        m_report->refresh();
        m_report->raise();
        m_report->activateWindow();
        return;
    }
    m_report = SendRunReport::showFor(m_context, this);
    connect(m_report, &SendRunReport::takeOnRequested, this, &SendPanel::takeOnRun);
    updateRunButtons();
}

void SendPanel::takeOnRun(qint64 run, TakeOnKind kind, bool permanent)
{
    if (!m_mailSock->isConnected()) {
        m_context.dialogs().inform(takeonpaneltext::kNotConnected, MessageIcon::Exclamation);
        return;
    }
    if (!canTakeOn())
        return; // a send or a take-on under way
    // A run chosen in the runs window is of the database it shows.
    if (run != 0 && closeReportOfAnotherDatabase())
        return;
    const AppState& state = m_context.state;
    m_takeOn = std::make_shared<TakeOnWork>();
    m_takeOn->request = {{state.strDataPath, state.strConnect}, run, kind, permanent, false};
    m_takeOn->session = runSession(m_connected, securityKey(m_connected.security), {}, 0);
    cmdSend->setEnabled(false);
    updateRunButtons();
    startTakeOnStep();
}

void SendPanel::startTakeOnStep()
{
    // The run's recipients may be a million: read beside the window.
    m_takeOnJob.start([work = m_takeOn](JobControl&) {
        if (work->prepare) {
            TakeOnRequest& request = work->request;
            if (request.run == 0) {
                const Result<qint64> newest =
                    RunTakeOn::newestFor(request.location, request.kind, request.permanent);
                if (!newest) {
                    work->takeOn = std::unexpected(newest.error());
                    return;
                }
                work->noRun = *newest == 0;
                if (work->noRun)
                    return;
                request.run = *newest;
            }
            work->takeOn = RunTakeOn::prepare(request);
            if (!work->takeOn || work->takeOn->finished())
                return;
            if (!work->asked && !request.unconfirmed && work->takeOn->unconfirmed() > 0)
                return; // the user is asked first
        } else if (work->recorded = work->takeOn->renewLease(); !work->recorded) {
            return; // taken over while the question was open
        }
        const MailContent& mail = work->takeOn->job().mail;
        work->session.atMs = QDateTime::currentMSecsSinceEpoch();
        work->session.sender = mail.sender;
        work->session.company = mail.company;
        work->recorded = work->takeOn->recordSession(work->session);
    });
}

void SendPanel::takeOnStepDone()
{
    const std::shared_ptr<TakeOnWork> work = m_takeOn;
    if (!work)
        return;
    if (work->stopped) {
        endTakeOn(true);
        return;
    }
    // The work stays held here until the end: what it says is shown after
    // the take-on has ended.
    const auto refuse = [this](const QString& text, bool release) {
        endTakeOn(release);
        m_context.dialogs().reportError(takeonpaneltext::kError, text);
    };
    const auto tell = [this](const QString& text) {
        endTakeOn(false);
        m_context.dialogs().inform(text, MessageIcon::Information);
    };
    if (work->noRun)
        return tell(takeonpaneltext::noRun(work->request.kind));
    // Refused (another holder works on the run) or unreadable; the lease,
    // if taken, is given up already.
    if (!work->takeOn)
        return refuse(work->takeOn.error().text, false);
    RunTakeOn& takeOn = *work->takeOn;
    const qint64 run = takeOn.run();
    if (work->prepare && !work->asked && !work->request.unconfirmed && takeOn.unconfirmed() > 0) {
        work->asked = true;
        const MessageAnswer answer = m_context.dialogs().message(
            {takeonpaneltext::unconfirmedQuestion(run, takeOn.unconfirmed()), MessageIcon::Question,
             m_context.dialogs().applicationTitle(), MessageButtons::YesNo, MessageAnswer::No});
        if (m_takeOn != work)
            return;
        // Yes: read again with them (the read renews the lease); No: the
        // session is recorded and the rest sent, if there is a rest.
        work->request.unconfirmed = answer == MessageAnswer::Yes;
        work->prepare = work->request.unconfirmed;
        if (work->prepare || !takeOn.finished()) {
            if (work->stopped || !m_mailSock->isConnected())
                return endTakeOn(true);
            return startTakeOnStep();
        }
    }
    if (takeOn.finished())
        return tell(takeonpaneltext::nothingLeft(run, work->request.kind));
    if (!work->recorded)
        return refuse(work->recorded.error().text, true);
    // The connection may have ended meanwhile.
    if (!m_mailSock->isConnected() || m_mailSock->isSending()) {
        endTakeOn(true);
        return;
    }
    // The run's other recipients, as they stand, and those of the send as 待发.
    LiveRunCounts::Counts others = takeOn.summary().counts;
    for (std::size_t k = 0; k < others.size(); ++k)
        others[k] -= takeOn.jobStates()[k];
    QStringList intro{
        takeonpaneltext::starting(run, work->request.kind, int(takeOn.job().recipients.size()))};
    if (const QString change = takeOn.connectionChange(work->session); !change.isEmpty())
        intro.append(change);
    SendJob job = std::move(takeOn.job());
    SendRecord record = takeOn.takeRecord();
    m_takeOn.reset();
    m_sendFingerprint.clear();
    releaseLater(std::move(work));
    startSend(std::move(job), std::move(record), others, intro, work->request.kind);
    emit takeOnEnded();
}

void SendPanel::endTakeOn(bool release)
{
    std::shared_ptr<TakeOnWork> work = std::exchange(m_takeOn, nullptr);
    // The lease is given up, and what was read freed, beside the window.
    if (release && work && work->takeOn)
        QThreadPool::globalInstance()->start([work] { work->takeOn->release(); });
    else
        releaseLater(std::move(work));
    cmdSend->setEnabled(m_mailSock->isConnected() && !m_mailSock->isSending());
    updateRunButtons();
    emit takeOnEnded();
}

} // namespace tarvolin::ui
