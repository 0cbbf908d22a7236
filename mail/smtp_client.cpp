#include "mail/smtp_client.h"

#include "addressbook/address_validation.h"
#include "app/conversions.h"
#include "mail/run_message_marks.h"
#include "mail/send_transcript.h"

#include <QHostInfo>
#include <QMetaMethod>

#include <limits>

namespace tarvolin {

RecipientQueue::RecipientQueue(int count)
{
    for (int i = 0; i < count; ++i)
        m_indices.push_back(i);
}

int RecipientQueue::take()
{
    const int index = m_indices.front();
    m_indices.pop_front();
    return index;
}

void RecipientQueue::giveBack(const std::vector<int>& indices)
{
    m_indices.insert(m_indices.begin(), indices.begin(), indices.end());
}

namespace {

// Why a message goes to nobody: it is larger than the server takes (its
// SIZE, RFC 1870); empty when it may go.
QString oversizeProblem(const SmtpMessage& message, qint64 sizeLimit)
{
    // The bytes after 354 less the final "." line: the message as sent.
    const qint64 size = message.data.size() - 3;
    if (sizeLimit <= 0 || size <= sizeLimit)
        return {};
    return QStringLiteral("邮件大小 %1 字节超过了服务器的限制 %2 字节").arg(size).arg(sizeLimit);
}

// What the client reads from the socket in one go, and how many recipient
// commands one pipelined write carries at most: each event-loop turn stays
// short however long the list is.
constexpr qint64 kReadChunk = 64 * 1024;
constexpr qsizetype kWriteChunk = 64 * 1024;
// Above this many queued bytes the writer waits for the network.
constexpr qint64 kHighWater = 1024 * 1024;

QString seconds(int milliseconds)
{
    return QString::number((milliseconds + 999) / 1000);
}

} // namespace

// Holds events back while the client works; when the outermost call or
// handler ends, the client's state has settled and they go out.
class SmtpClient::Settle {
public:
    explicit Settle(SmtpClient* client)
        : m_client(client)
    {
        ++m_client->m_busy;
    }
    ~Settle()
    {
        if (--m_client->m_busy == 0)
            m_client->flushEvents();
    }
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;

private:
    SmtpClient* m_client;
};

// The wire of a transaction begun ahead: its commands go out at once, its
// events wait until the one before it has ended.
class SmtpClient::HeldWire final : public SmtpWire {
public:
    HeldWire(SmtpClient& client, std::vector<SendEvent>& held)
        : m_client(client)
        , m_held(held)
    {
    }
    void write(const QByteArray& bytes) override { m_client.write(bytes); }
    void await(SmtpStep step, int recipient) override { m_client.await(step, recipient); }
    void report(SendEvent event) override { m_held.push_back(std::move(event)); }

private:
    SmtpClient& m_client;
    std::vector<SendEvent>& m_held;
};

namespace {

bool isMessageStep(SmtpStep step)
{
    return step == SmtpStep::Message || step == SmtpStep::EmptyMessage;
}

} // namespace

SmtpClient::SmtpClient(std::unique_ptr<SmtpTransport> transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport ? std::move(transport) : std::make_unique<TcpSmtpTransport>())
{
    m_connectTimer.setSingleShot(true);
    m_replyTimer.setSingleShot(true);
    m_paceTimer.setSingleShot(true);
    for (QTimer* timer : {&m_readTimer, &m_writeTimer, &m_failTimer}) {
        timer->setSingleShot(true);
        timer->setInterval(0);
    }
    auto settled = [this](void (SmtpClient::*handler)()) {
        return [this, handler] {
            const Settle settle(this);
            (this->*handler)();
        };
    };
    connect(&m_connectTimer, &QTimer::timeout, this, settled(&SmtpClient::onConnectTimeout));
    connect(&m_replyTimer, &QTimer::timeout, this, settled(&SmtpClient::onReplyTimeout));
    connect(&m_readTimer, &QTimer::timeout, this, settled(&SmtpClient::readSome));
    connect(&m_writeTimer, &QTimer::timeout, this, settled(&SmtpClient::writeGroups));
    connect(&m_paceTimer, &QTimer::timeout, this, settled(&SmtpClient::onPaceTimer));
    connect(&m_failTimer, &QTimer::timeout, this, [this] {
        const Settle settle(this);
        if (m_link == Link::Open && m_transport->isConnected())
            fatal(QStringLiteral("无法把命令写到连接上"));
    });
    connect(m_transport.get(), &SmtpTransport::connected, this, settled(&SmtpClient::onConnected));
    connect(m_transport.get(), &SmtpTransport::disconnected, this,
            settled(&SmtpClient::onDisconnected));
    connect(m_transport.get(), &SmtpTransport::readyRead, this, settled(&SmtpClient::readSome));
    connect(m_transport.get(), &SmtpTransport::encrypted, this, settled(&SmtpClient::onEncrypted));
    connect(m_transport.get(), &SmtpTransport::bytesWritten, this,
            settled(&SmtpClient::onBytesWritten));
    connect(m_transport.get(), &SmtpTransport::failed, this,
            [this](SmtpTransport::Failure failure, const QString& description) {
                const Settle settle(this);
                onFailed(failure, description);
            });
    connect(m_transport.get(), &SmtpTransport::tlsFailed, this, [this](const QString& reason) {
        const Settle settle(this);
        onTlsFailed(reason);
    });
}

SmtpClient::~SmtpClient()
{
    m_transport->disconnect(this);
}

bool SmtpClient::isConnected() const
{
    return m_transport->isConnected();
}

// Events

void SmtpClient::report(SendEvent event)
{
    if (m_run) {
        Run& run = *m_run;
        const bool keep = std::visit(Overloaded{
                                         [&](const send_event::RecipientWritten& e) {
                                             // Each recipient is reported once, however often its
                                             // command is written.
                                             if (run.written[std::size_t(e.index)])
                                                 return false;
                                             run.written[std::size_t(e.index)] = true;
                                             return true;
                                         },
                                         [&](const send_event::RecipientAccepted&) {
                                             ++run.answered;
                                             return true;
                                         },
                                         [&](const send_event::RecipientRefused&) {
                                             ++run.answered;
                                             ++run.refused;
                                             return true;
                                         },
                                         [&](const send_event::TransactionQueued& e) {
                                             run.queued += int(e.recipients.size());
                                             return true;
                                         },
                                         [](const auto&) { return true; },
                                     },
                                     event);
        if (!keep)
            return;
        if (m_log)
            m_log->record(event);
    }
    m_events.emplace_back(std::move(event));
}

bool SmtpClient::messageMayGo()
{
    if (!m_log)
        return true;
    const quint64 gate = ++m_gate;
    const QPointer<SmtpClient> self(this);
    return m_log->messageMayGo([self, gate](const Result<>& cleared) {
        if (self && self->m_gate == gate)
            self->messageCleared(cleared);
    });
}

void SmtpClient::messageCleared(const Result<>& cleared)
{
    const Settle settle(this);
    if (!m_run || !m_run->transaction ||
        m_run->transaction->state() != SmtpTransaction::State::Gated)
        return;
    if (!cleared) {
        // The message has not gone: the server drops the transaction with
        // the connection.
        fatal(QStringLiteral("无法写入发送记录, 发送已停止: ") + cleared.error().text);
        return;
    }
    writeCleared();
}

namespace {

// The client's events that have a signal of their own besides reported().
bool hasOwnSignal(const SendEvent& event)
{
    return std::holds_alternative<send_event::Connected>(event) ||
           std::holds_alternative<send_event::ConnectFailed>(event) ||
           std::holds_alternative<send_event::Closed>(event) ||
           std::holds_alternative<send_event::Progress>(event) ||
           std::holds_alternative<send_event::TestFinished>(event);
}

} // namespace

void SmtpClient::flushEvents()
{
    if (m_flushing)
        return; // a handler called in: the loop below goes on
    m_flushing = true;
    if (m_log)
        m_log->settled();
    const QPointer<SmtpClient> self(this);
    std::vector<SendEvent> batch;
    std::vector<std::pair<std::size_t, SendResult>> results;
    while (!m_events.empty() || !m_results.empty()) {
        // What handlers add meanwhile goes out after this batch.
        batch.swap(m_events);
        results.swap(m_results);
        ++m_busy; // what a handler starts waits for this batch's signals
        std::size_t next = 0;
        std::size_t result = 0;
        while (next < batch.size() || result < results.size()) {
            if (result < results.size() && results[result].first == next) {
                emit sendFinished(results[result++].second);
                if (!self)
                    return; // a handler deleted the client
                continue;
            }
            // The events up to the next result, or up to and with the
            // next that has a signal of its own, go out together.
            const std::size_t end = result < results.size() ? results[result].first : batch.size();
            std::size_t last = next;
            while (last + 1 < end && !hasOwnSignal(batch[last]))
                ++last;
            deliver(SendEvents(batch).subspan(next, last + 1 - next), self);
            if (!self)
                return;
            next = last + 1;
        }
        --m_busy;
        batch.clear(); // its room serves the next events
        results.clear();
        if (m_events.empty())
            m_events.swap(batch);
    }
    m_flushing = false;
}

void SmtpClient::deliver(SendEvents events, const QPointer<SmtpClient>& self)
{
    emit reportedBatch(events);
    if (!self)
        return;
    static const QMetaMethod reportedSignal = QMetaMethod::fromSignal(&SmtpClient::reported);
    if (isSignalConnected(reportedSignal)) {
        for (const SendEvent& event : events) {
            emit reported(event);
            if (!self)
                return;
        }
    }
    const SendEvent& event = events.back();
    std::visit(Overloaded{
                   [&](const send_event::Connected&) { emit connected(); },
                   [&](const send_event::ConnectFailed&) {
                       emit connectFailed(SendTranscript::lines(event).value(0));
                   },
                   [&](const send_event::Closed&) { emit closed(); },
                   [&](const send_event::Progress& e) { emit progress(e.answered, e.total); },
                   [&](const send_event::TestFinished& e) { emit testFinished(e.ok, e.failure); },
                   [](const auto&) {},
               },
               event);
}

void SmtpClient::reportProgress()
{
    if (m_run)
        report(send_event::Progress{m_run->answered, int(m_run->job.recipients.size())});
}

// The connection

bool SmtpClient::connectToServer(const QString& host, quint16 port, QString* error)
{
    if (host.trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("没有指定邮件服务器");
        return false;
    }
    const Settle settle(this);
    m_link = Link::Idle;
    if (!m_transport->isIdle())
        m_transport->abort();
    if (m_run)
        finishRun(SendResult::Outcome::Failed);
    m_host = host;
    m_port = port;
    openConnection();
    return true;
}

void SmtpClient::openConnection()
{
    m_replyTimer.stop();
    m_readTimer.stop();
    m_failTimer.stop();
    m_expected.clear();
    m_reader.reset();
    m_earlyBytes = 0;
    m_partialSeq.reset();
    m_partialLines = 0;
    m_session.reset();
    m_closeAfterQuit = false;
    m_heardFromServer = false;
    const bool tls = m_security == ConnectionSecurity::Tls;
    report(send_event::Connecting{m_host, m_port, tls});
    m_link = Link::Connecting;
    if (tls)
        m_transport->connectToHostEncrypted(m_host, m_port);
    else
        m_transport->connectToHost(m_host, m_port);
    m_connectTimer.start(m_timeouts.connect);
}

void SmtpClient::onConnected()
{
    m_connectTimer.stop();
    m_link = Link::Open;
    report(send_event::Connected{});
    await(SmtpStep::Greeting);
}

void SmtpClient::connectFailure(const QString& reason, bool refused)
{
    m_connectTimer.stop();
    m_link = Link::Idle;
    if (m_run) {
        // The new connection of a send under way: the send cannot go on.
        m_run->failure = QStringLiteral("无法重新连接到邮件服务器: ") + reason;
        finishRun(SendResult::Outcome::Failed);
    }
    report(send_event::ConnectFailed{reason, refused});
}

void SmtpClient::onFailed(SmtpTransport::Failure failure, const QString& description)
{
    QString reason;
    switch (failure) {
    case SmtpTransport::Failure::HostNotFound:
        reason = QStringLiteral("找不到服务器");
        break;
    case SmtpTransport::Failure::Refused:
        reason = QStringLiteral("服务器拒绝连接");
        break;
    case SmtpTransport::Failure::TimedOut:
        reason = QStringLiteral("服务器没有应答");
        break;
    case SmtpTransport::Failure::Closed:
        reason = QStringLiteral("服务器关闭了连接");
        break;
    case SmtpTransport::Failure::Other:
        reason = QStringLiteral("网络错误");
        break;
    }
    connectFailure(QStringLiteral("%1 (%2)").arg(reason, description),
                   failure == SmtpTransport::Failure::Refused);
}

void SmtpClient::onConnectTimeout()
{
    m_transport->abort();
    connectFailure(QStringLiteral("服务器在 %1 秒内没有应答").arg(seconds(m_timeouts.connect)));
}

void SmtpClient::onTlsFailed(const QString& reason)
{
    if (m_link == Link::Connecting) {
        // TLS from the first byte: the connection never came about.
        m_transport->abort();
        connectFailure(QStringLiteral("TLS 加密连接没有建立, 没有发送任何内容 (%1)").arg(reason));
        return;
    }
    fatal(QStringLiteral("TLS 加密连接没有建立, 没有发送任何内容: ") + reason);
}

void SmtpClient::onEncrypted()
{
    if (m_expected.empty() || m_expected.front().step != SmtpStep::TlsHandshake)
        return;
    m_expected.clear();
    // Whatever came before the handshake is not the server's word.
    m_reader.reset();
    m_earlyBytes = 0;
    m_partialSeq.reset();
    m_partialLines = 0;
    m_session.tlsEstablished(*this);
}

void SmtpClient::onDisconnected()
{
    // What is still waiting to be read came before the close.
    while (m_transport->bytesAvailable() > 0 && !m_reader.failed() && m_link != Link::Idle)
        readSome();
    if (m_link == Link::Idle)
        return; // the client closed it meanwhile and said so
    m_link = Link::Idle;
    m_replyTimer.stop();
    if (m_run && m_run->state == Run::State::Renewing) {
        m_expected.clear();
        m_session.fail();
        connectionRenewed();
        return;
    }
    if (m_run) {
        m_run->failure = QStringLiteral("服务器关闭了连接");
        finishRun(SendResult::Outcome::Failed);
    }
    m_expected.clear();
    m_session.fail();
    report(send_event::Closed{});
}

void SmtpClient::closeByClient()
{
    m_link = Link::Idle;
    m_transport->abort();
    m_replyTimer.stop();
    m_readTimer.stop();
    m_expected.clear();
    m_session.fail();
    if (m_run && m_run->state == Run::State::Renewing) {
        connectionRenewed();
        return;
    }
    report(send_event::Closed{});
}

void SmtpClient::fatal(const QString& reason)
{
    if (m_run) {
        m_run->failure = reason;
        finishRun(SendResult::Outcome::Failed);
    } else {
        report(send_event::SessionFailed{reason});
    }
    closeByClient();
}

bool SmtpClient::put(const QByteArray& bytes)
{
    if (!m_transport->write(bytes))
        return false;
    m_bytesQueued += quint64(bytes.size());
    ++m_writeCount;
    return true;
}

void SmtpClient::write(const QByteArray& bytes)
{
    if (m_gathering) {
        if (m_gathered.isEmpty())
            m_gathered = bytes;
        else
            m_gathered += bytes;
    } else if (!put(bytes)) {
        // A connection that has just dropped is reported by its close; one
        // that takes no bytes is given up once the caller has settled.
        if (m_transport->isConnected())
            m_failTimer.start();
        return;
    }
    // The message is written right after its reply is awaited: its end is
    // known now.
    if (!m_expected.empty()) {
        Awaited& last = m_expected.back();
        if (isMessageStep(last.step) && last.end == 0) {
            last.end = m_bytesQueued + quint64(m_gathered.size());
            last.writes = m_writeCount + (m_gathering ? 1 : 0);
            if (m_expected.size() == 1 && !m_gathering)
                armReplyTimer(true); // for the next piece, or for the reply
        }
    }
    noteMessageOut();
}

void SmtpClient::noteMessageOut()
{
    // The message under way is awaited first: every reply before its own
    // has come. The commands of a transaction ahead may be queued after it.
    if (m_run && m_run->transaction && !m_expected.empty()) {
        const Awaited& front = m_expected.front();
        if (front.step == SmtpStep::Message && !front.orphan && messageHandedOver(front))
            m_run->transaction->messageHandedOut();
    }
}

bool SmtpClient::messageHandedOver(const Awaited& awaited) const
{
    const quint64 unsent = quint64(m_transport->bytesToWrite());
    if (awaited.end > m_bytesQueued)
        return false; // still gathered, not handed over
    if (awaited.end == 0 || m_bytesQueued == awaited.end)
        return unsent == 0; // nothing was written after it
    // What is still queued may all come after the final ".": the commands
    // of the transaction ahead. Over TLS the queue counts encrypted bytes,
    // which carry each record's framing besides: a few dozen bytes a record,
    // and a record for each write or each 16 KB at most.
    const quint64 after = m_bytesQueued - awaited.end;
    quint64 room = after;
    if (m_transport->isEncrypted())
        room += 128 * ((m_writeCount - awaited.writes) + after / 16384 + 1);
    return unsent <= room;
}

void SmtpClient::await(SmtpStep step, int recipient)
{
    m_expected.push_back({step, recipient, ++m_expectSeq});
    armReplyTimer();
}

void SmtpClient::onBytesWritten()
{
    noteMessageOut();
    // While the message is handed to the network, each piece restarts the
    // data-block timeout; once it is all out, the wait for the reply to the
    // final "." starts.
    if (!m_expected.empty()) {
        const Awaited& front = m_expected.front();
        armReplyTimer(isMessageStep(front.step) && !(m_timedSeq == front.seq && m_timedToEnd));
    }
    if (m_run && !m_writeTimer.isActive() && m_transport->bytesToWrite() < kHighWater) {
        const Run& run = *m_run;
        if ((run.transaction && run.transaction->groupsPending()) ||
            (run.ahead && run.ahead->transaction && run.ahead->transaction->groupsPending()))
            m_writeTimer.start();
    }
}

void SmtpClient::readSome()
{
    m_readTimer.stop();
    // What a reply may answer: the commands written before its bytes came.
    // Bytes a read leaves for the next came before whatever this read's
    // replies make the client write.
    quint64 sentBefore = m_expectSeq;
    qint64 limit = kReadChunk;
    const bool early = m_earlyBytes > 0;
    if (early) {
        sentBefore = m_earlySeq;
        limit = std::min(limit, m_earlyBytes);
    }
    // What is there, not a whole chunk's room for a few replies.
    if (const qint64 available = m_transport->bytesAvailable(); available > 0)
        limit = std::min(limit, available);
    const QByteArray data = m_transport->read(limit);
    if (early)
        m_earlyBytes = std::max<qint64>(0, m_earlyBytes - data.size());
    if (data.isEmpty())
        return;
    const qint64 left = m_transport->bytesAvailable();
    if (left > 0 && m_earlyBytes == 0) {
        m_earlyBytes = left;
        m_earlySeq = sentBefore;
    }
    m_heardFromServer = true;
    if (m_reader.failed())
        return;
    QList<SmtpReply> replies;
    QList<QByteArray> lines;
    const bool ok = m_reader.feed(data, replies, &lines);
    const std::optional<quint64> begunEarlier = m_partialSeq;
    // The lines of the first reply read now, and of all replies completed.
    qsizetype firstLines = 0;
    qsizetype completeLines = 0;
    for (qsizetype i = 0; i < replies.size(); ++i) {
        qsizetype count = replies[i].lines.size();
        if (i == 0) {
            if (begunEarlier)
                count = std::max<qsizetype>(0, count - m_partialLines);
            firstLines = count;
        }
        completeLines += count;
    }
    if (m_reader.midReply()) {
        if (!replies.isEmpty() || !m_partialSeq)
            m_partialSeq = sentBefore;
        m_partialLines = replies.isEmpty() ? m_partialLines + lines.size()
                                           : std::max<qsizetype>(0, lines.size() - completeLines);
    } else {
        m_partialSeq.reset();
        m_partialLines = 0;
    }
    // The lines are reported before the replies are handled, all of a read
    // at once; but behind the final reply of the transaction under way, the
    // lines of the one ahead follow its held events, as they would had they
    // come in a read of their own.
    qsizetype reported = 0;
    auto reportLines = [&](qsizetype end) {
        for (; reported < end; ++reported)
            report(send_event::ReplyLine{wireText(lines[reported])});
    };
    const bool ahead = m_run && m_run->ahead && m_run->ahead->transaction;
    reportLines(ahead && !replies.isEmpty() ? std::min(firstLines, lines.size()) : lines.size());
    for (qsizetype i = 0; i < replies.size(); ++i) {
        handleReply(replies[i], i == 0 && begunEarlier ? *begunEarlier : sentBefore);
        // The client gave the connection up, or the rest of this read came
        // before the TLS handshake and was dropped.
        if (m_link != Link::Open || m_session.state() == SmtpSession::State::TlsHandshake)
            return;
        reportLines(lines.size());
    }
    reportLines(lines.size());
    if (!ok) {
        fatal(QStringLiteral("服务器返回的数据无法识别: ") + m_reader.error());
        return;
    }
    reportProgress();
    armReplyTimer();
    if (m_transport->bytesAvailable() > 0 && !m_readTimer.isActive())
        m_readTimer.start();
}

void SmtpClient::armReplyTimer(bool restart)
{
    if (m_expected.empty()) {
        m_replyTimer.stop();
        return;
    }
    // Bytes of a reply do not restart its timeout: it bounds the whole reply.
    if (!restart && m_replyTimer.isActive() && m_timedSeq == m_expected.front().seq)
        return;
    m_timedSeq = m_expected.front().seq;
    int timeout = m_timeouts.command;
    switch (m_expected.front().step) {
    case SmtpStep::Greeting:
        timeout = m_timeouts.greeting;
        break;
    case SmtpStep::Data:
        timeout = m_timeouts.dataStart;
        break;
    case SmtpStep::Message:
    case SmtpStep::EmptyMessage:
        m_timedToEnd = messageHandedOver(m_expected.front());
        timeout = m_timedToEnd ? m_timeouts.dataEnd : m_timeouts.dataBlock;
        break;
    default:
        break;
    }
    m_replyTimer.start(timeout);
}

void SmtpClient::onReplyTimeout()
{
    if (m_run && m_run->state == Run::State::Renewing) {
        // The old connection's QUIT had no answer: it is given up all the same.
        closeByClient();
        return;
    }
    QString what;
    switch (m_expected.empty() ? SmtpStep::Quit : m_expected.front().step) {
    case SmtpStep::Greeting:
        what = QStringLiteral("服务器的问候");
        break;
    case SmtpStep::Data:
        what = QStringLiteral("DATA 命令的应答");
        break;
    case SmtpStep::TlsHandshake:
        what = QStringLiteral("TLS 握手");
        break;
    case SmtpStep::Message:
    case SmtpStep::EmptyMessage:
        what = QStringLiteral("邮件内容的应答");
        break;
    default:
        what = QStringLiteral("服务器的应答");
        break;
    }
    QString line = QStringLiteral("等待%1超时 (%2 秒)").arg(what, seconds(m_replyTimer.interval()));
    if (!m_expected.empty() && m_expected.front().step == SmtpStep::Greeting &&
        !m_heardFromServer && m_security != ConnectionSecurity::Tls)
        line += QStringLiteral("; 服务器没有发来任何数据, 如果这个端口要求 SSL/TLS 加密 "
                               "(通常是 465), 请选择 SSL/TLS");
    fatal(line);
}

QString SmtpClient::localName() const
{
    if (!m_localName.isEmpty())
        return m_localName;
    return smtp::ehloName(QHostInfo::localHostName(), m_transport->localAddress());
}

void SmtpClient::outOfTurn(const SmtpReply& reply, const QString& why)
{
    fatal(QStringLiteral("服务器不按顺序应答 (%1), 无法确定它回答的是哪个命令: %2")
              .arg(why, reply.toString()));
}

void SmtpClient::handleReply(const SmtpReply& reply, quint64 sentBefore)
{
    if (reply.code == 421 && (m_expected.empty() || m_expected.front().seq > sentBefore)) {
        // The server is closing, whatever it was asked.
        if (m_run)
            fatal(QStringLiteral("服务器结束了服务: ") + reply.toString());
        return;
    }
    if (m_expected.empty()) {
        outOfTurn(reply, QStringLiteral("没有等待应答的命令"));
        return;
    }
    if (m_expected.front().seq > sentBefore) {
        outOfTurn(reply, m_expected.front().step == SmtpStep::Message
                             ? QStringLiteral("应答在邮件内容发出之前就到了")
                             : QStringLiteral("应答在它回答的命令发出之前就到了"));
        return;
    }
    if (isMessageStep(m_expected.front().step) && !messageHandedOver(m_expected.front())) {
        outOfTurn(reply, QStringLiteral("邮件内容的结束符 \".\" 还没有发出就收到了应答"));
        return;
    }
    const Awaited awaited = m_expected.front();
    m_expected.pop_front();
    if (awaited.orphan)
        return;

    switch (awaited.step) {
    case SmtpStep::Greeting:
        m_session.greeted(reply);
        if (m_run && m_run->state == Run::State::Greeting)
            greeted();
        return;
    case SmtpStep::Quit:
        // Over TLS the server may wait for the client to end the session
        // (some never close first): the reply to QUIT is the end.
        if (m_transport->isEncrypted() || m_closeAfterQuit)
            closeByClient();
        return;
    case SmtpStep::Auth:
        if (m_run)
            sessionStep(m_session.onReply(awaited.step, reply, *this, m_transport->isEncrypted(),
                                          m_transport->peerAddress().isLoopback()));
        return;
    default:
        break;
    }
    if (!m_run)
        return;
    if (reply.code == 421) {
        fatal(QStringLiteral("服务器结束了服务: ") + reply.toString());
        return;
    }
    switch (awaited.step) {
    case SmtpStep::Ehlo:
    case SmtpStep::Helo:
    case SmtpStep::StartTls:
        sessionStep(m_session.onReply(awaited.step, reply, *this, m_transport->isEncrypted(),
                                      m_transport->peerAddress().isLoopback()));
        break;
    default:
        // With a transaction ahead, the one under way awaits only its final
        // reply: every reply before that one's is its own.
        if (m_run->transaction) {
            SmtpTransaction& transaction = *m_run->transaction;
            bool holdBack = false;
            if (reply.code >= 400) {
                switch (awaited.step) {
                case SmtpStep::Mail:
                    holdBack = actOnReply(reply, ReplyStage::MailFrom);
                    break;
                case SmtpStep::Rcpt:
                    holdBack = actOnReply(reply, ReplyStage::Recipient);
                    break;
                case SmtpStep::Data:
                    holdBack = actOnReply(reply, ReplyStage::Data);
                    break;
                case SmtpStep::Message:
                    holdBack = actOnReply(reply, ReplyStage::Message);
                    break;
                default:
                    break;
                }
            }
            if (transaction.onReply(awaited.step, awaited.recipient, reply, *this, holdBack))
                transactionEnded();
            else if (transaction.messageDue())
                writeMessage();
        }
        break;
    }
}

void SmtpClient::sessionStep(const SmtpSession::Outcome& outcome)
{
    switch (outcome.kind) {
    case SmtpSession::Outcome::Kind::Waiting:
        break;
    case SmtpSession::Outcome::Kind::Ready:
        sessionReady();
        break;
    case SmtpSession::Outcome::Kind::StartTls:
        startTls();
        break;
    case SmtpSession::Outcome::Kind::Failed:
        m_run->failure = outcome.failure;
        finishRun(SendResult::Outcome::Failed);
        break;
    case SmtpSession::Outcome::Kind::Fatal:
        fatal(outcome.failure);
        break;
    }
}

void SmtpClient::startTls()
{
    // Anything after the 220 came before the handshake: it is dropped
    // unread, and so are the replies of this read still to be handled.
    m_reader.reset();
    m_expected.clear();
    qint64 dropped = 0;
    while (m_transport->bytesAvailable() > 0)
        dropped += m_transport->read(m_transport->bytesAvailable()).size();
    if (dropped > 0)
        report(send_event::BytesDropped{dropped});
    m_earlyBytes = 0;
    m_partialSeq.reset();
    m_partialLines = 0;
    report(send_event::Note{send_event::Note::Kind::TlsStarting});
    await(SmtpStep::TlsHandshake);
    m_transport->startClientEncryption();
}

// Sends and connection tests

bool SmtpClient::testConnection(QString* error)
{
    if (!m_transport->isConnected()) {
        if (error)
            *error = QStringLiteral("没有连接到邮件服务器");
        return false;
    }
    if (m_run) {
        if (error)
            *error = QStringLiteral("上一次发送还没有结束");
        return false;
    }
    const Settle settle(this);
    m_run.emplace();
    m_run->kind = Run::Kind::Test;
    startRun();
    return true;
}

bool SmtpClient::send(const SendJob& job, QString* error)
{
    auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!m_transport->isConnected())
        return fail(QStringLiteral("没有连接到邮件服务器"));
    if (m_run)
        return fail(QStringLiteral("上一次发送还没有结束"));
    if (const QString problem = smtp::addressProblem(job.mail.sender); !problem.isEmpty())
        return fail(
            QStringLiteral("发件人地址无效 (%1): %2").arg(problem, visibleText(job.mail.sender)));

    const Settle settle(this);
    Run& run = m_run.emplace();
    run.job = job;
    disconnect(m_gateConnection);
    if (job.gate)
        m_gateConnection = connect(job.gate.get(), &RecipientGate::advanced, this, [this] {
            const Settle settle(this);
            onGateAdvanced();
        });
    const auto count = static_cast<std::size_t>(job.recipients.size());
    run.written.assign(count, false);
    if (!job.queue) {
        for (int i = 0; i < int(count); ++i)
            run.pending.push_back(i);
    }
    reportProgress();
    if (job.recipients.isEmpty()) {
        run.failure = QStringLiteral("地址列表中没有接收人");
        finishRun(SendResult::Outcome::Failed);
        return true;
    }
    startRun();
    return true;
}

void SmtpClient::startRun()
{
    switch (m_session.state()) {
    case SmtpSession::State::Greeting:
        m_run->state = Run::State::Greeting;
        if (m_run->kind == Run::Kind::Send)
            report(send_event::Note{send_event::Note::Kind::WaitingForGreeting});
        break;
    default:
        greeted();
        break;
    }
}

void SmtpClient::greeted()
{
    Run& run = *m_run;
    if (m_session.state() == SmtpSession::State::GreetingRefused) {
        run.failure = QStringLiteral("服务器拒绝了连接: ") + m_session.greeting().toString();
        finishRun(SendResult::Outcome::Failed);
        return;
    }
    run.state = Run::State::Session;
    run.recipientLimit = m_recipientsPerMessage;
    m_session.open(*this, {m_security, m_login, wireBytes(localName())});
}

void SmtpClient::sessionReady()
{
    Run& run = *m_run;
    if (run.kind == Run::Kind::Test) {
        finishRun(SendResult::Outcome::Completed);
        return;
    }
    const SmtpCapabilities& capabilities = m_session.capabilities();
    run.recipientLimit =
        capabilities.recipientLimit > 0 ? capabilities.recipientLimit : m_recipientsPerMessage;
    if (run.replyLimit > 0)
        run.recipientLimit = std::min(run.recipientLimit, run.replyLimit);
    if (m_pacer)
        m_pacer->connectionOpened(m_paceConnection);
    run.eightBitMime = capabilities.eightBitMime;
    run.mailCommand = "MAIL FROM:<" + wireBytes(asciiEmail(run.job.mail.sender)) + ">";
    if (run.job.each) {
        // One recipient per transaction, each with a message of their own.
        run.recipientLimit = 1;
        run.message = {};
    } else {
        MessageOptions options;
        options.eightBitMime = run.eightBitMime;
        if (run.job.marks)
            options.messageId = run.job.marks->messageId();
        run.message = run.job.built ? run.job.built->smtpMessage()
                      : run.job.richToAll
                          ? run.job.richToAll->messageToAll(run.job.mail, options).smtpMessage()
                          : buildMessage(run.job.mail, options);
        run.refusal = oversizeProblem(run.message, capabilities.sizeLimit);
        m_lastHeaders = run.message.headers;
        if (run.message.needsEightBitMime)
            run.mailCommand += " BODY=8BITMIME";
        run.mailCommand += "\r\n";
    }
    run.state = Run::State::Transactions;
    startTransaction();
}

SmtpTransaction::Setup SmtpClient::transactionSetup(std::vector<int> chunk, bool pipelining)
{
    Run& run = *m_run;
    if (!run.job.each)
        return {&run.job.recipients, std::move(chunk), run.mailCommand, run.message.data,
                pipelining};
    SmtpMessage message = std::exchange(run.eachMessage, {});
    m_lastHeaders = message.headers;
    QByteArray mailCommand = run.mailCommand;
    if (message.needsEightBitMime)
        mailCommand += " BODY=8BITMIME";
    mailCommand += "\r\n";
    return {&run.job.recipients, std::move(chunk), std::move(mailCommand), std::move(message.data),
            pipelining};
}

Result<SmtpMessage> SmtpClient::eachMessage(const Recipient& recipient)
{
    Run& run = *m_run;
    if (!run.messageDateAge.isValid() || run.messageDateAge.hasExpired(1000)) {
        const QDateTime now = QDateTime::currentDateTime();
        run.messageDate = now.toOffsetFromUtc(now.offsetFromUtc());
        run.messageDateAge.start();
    }
    MessageOptions options;
    options.eightBitMime = run.eightBitMime;
    options.date = run.messageDate;
    if (run.job.marks) {
        options.messageId = run.job.marks->messageId();
        options.refusalToken = run.job.marks->refusalToken(recipient.address);
    }
    return run.job.each->recipientMessage(run.job.mail, recipient, options);
}

std::vector<int> SmtpClient::cutChunk(int recipientLimit, SmtpWire& wire)
{
    Run& run = *m_run;
    std::vector<int> chunk;
    const std::size_t limit = recipientLimit > 0 ? std::size_t(recipientLimit) : SIZE_MAX;
    const RecipientGate* const gate = run.job.gate.get();
    while (chunk.size() < limit && hasPending()) {
        int index = !run.pending.empty() ? run.pending.front() : run.job.queue->front();
        if (gate && !gate->isCleared(index))
            break; // the rest once the gate has cleared them
        if (!run.pending.empty())
            run.pending.pop_front();
        else
            (void)run.job.queue->take();
        if (gate && gate->isSuppressed(index)) {
            // Logged 已屏蔽 by the log as the gate clears it: no command.
            ++run.answered;
            ++run.leftOut;
            continue;
        }
        // Read only: the list stays shared with the caller's, not copied.
        const QString& address = std::as_const(run.job.recipients)[index].address;
        if (const QString problem = smtp::addressProblem(address); !problem.isEmpty()) {
            wire.report(send_event::RecipientRefused{index, address, {}, problem});
            continue;
        }
        // A message that cannot be made or is too large for the server
        // is refused for its recipient alone.
        if (!run.refusal.isEmpty()) {
            wire.report(send_event::RecipientRefused{index, address, {}, run.refusal});
            continue;
        }
        if (run.job.each) {
            Result<SmtpMessage> message = eachMessage(std::as_const(run.job.recipients)[index]);
            QString problem = message
                                  ? oversizeProblem(*message, m_session.capabilities().sizeLimit)
                                  : message.error().text;
            if (!problem.isEmpty()) {
                wire.report(send_event::RecipientRefused{index, address, {}, std::move(problem)});
                continue;
            }
            run.eachMessage = std::move(*message);
        }
        chunk.push_back(index);
    }
    return chunk;
}

void SmtpClient::onGateAdvanced()
{
    if (!m_run || !m_run->gateWaiting)
        return;
    Run& run = *m_run;
    run.gateWaiting = false;
    if (run.state == Run::State::Transactions && !run.transaction && !run.stopRequested)
        startTransaction();
}

SendResult::Outcome SmtpClient::endOfList() const
{
    const Run& run = *m_run;
    // Everybody left on the suppression list: nothing was to go.
    return run.queued > 0 || (run.leftOut > 0 && run.refused == 0) ? SendResult::Outcome::Completed
                                                                   : SendResult::Outcome::Failed;
}

bool SmtpClient::hasPending() const
{
    const Run& run = *m_run;
    return !run.pending.empty() || (run.job.queue && !run.job.queue->empty());
}

void SmtpClient::giveBackUnsent()
{
    Run& run = *m_run;
    if (!run.job.queue)
        return;
    // Those carried over, those of a transaction begun ahead (its events
    // never went out) and those the transaction under way has not had an
    // answer for: the server took no message for any of them.
    std::vector<int> unsent(run.pending.begin(), run.pending.end());
    run.pending.clear();
    if (run.ahead && run.ahead->transaction) {
        const std::vector<int> ahead = run.ahead->transaction->untold();
        unsent.insert(unsent.end(), ahead.begin(), ahead.end());
    }
    if (run.transaction) {
        const std::vector<int> untold = run.transaction->untold();
        unsent.insert(unsent.end(), untold.begin(), untold.end());
    }
    std::vector<int> once;
    once.reserve(unsent.size());
    std::vector<bool> seen(std::size_t(run.job.recipients.size()), false);
    for (const int index : unsent) {
        if (!seen[std::size_t(index)]) {
            seen[std::size_t(index)] = true;
            once.push_back(index);
        }
    }
    run.job.queue->giveBack(once);
}

void SmtpClient::startTransaction()
{
    Run& run = *m_run;
    run.transaction.reset();
    if (!logWritable())
        return;
    if (run.job.gate && run.job.gate->failure()) {
        run.failure = *run.job.gate->failure();
        finishRun(SendResult::Outcome::Failed);
        return;
    }
    int limit = run.recipientLimit;
    if (m_pacer && m_pacer->active() && hasPending() && !paceAllows(limit))
        return;
    std::vector<int> chunk = cutChunk(limit, *this);
    if (chunk.empty() && hasPending()) {
        // Only the gate holds them back: the send goes on once it clears
        // the next (onGateAdvanced()).
        run.gateWaiting = true;
        reportProgress();
        return;
    }
    if (chunk.empty()) {
        reportProgress();
        finishRun(endOfList());
        return;
    }
    if (m_pacer)
        m_pacer->begin(int(chunk.size()), m_paceConnection);
    const bool pipelining = m_session.capabilities().pipelining;
    SmtpTransaction& transaction =
        run.transaction.emplace(transactionSetup(std::move(chunk), pipelining));
    transaction.start(*this);
    if (pipelining)
        writeGroups();
}

void SmtpClient::writeMessage()
{
    // The log's leave comes first: until it has come, nothing of the
    // message nor of a transaction ahead goes.
    if (messageMayGo())
        writeCleared();
}

void SmtpClient::writeCleared()
{
    // The message and the commands of the transaction ahead go in one write.
    m_gathering = true;
    m_run->transaction->writeMessage(*this);
    beginAhead();
    m_gathering = false;
    if (m_gathered.isEmpty())
        return;
    write(std::exchange(m_gathered, QByteArray()));
    if (!m_expected.empty() && isMessageStep(m_expected.front().step))
        armReplyTimer(true); // for the next piece, or for the reply
}

void SmtpClient::beginAhead()
{
    Run& run = *m_run;
    // The replies to the RCPT commands are all in at the 354: those the
    // server put off are known, and the next chunk is cut as it would be
    // after the final reply. Never after a stop, and one transaction ahead
    // at most.
    if (!m_session.capabilities().pipelining || run.stopRequested || run.ahead || !run.transaction)
        return;
    // A log that can no longer be written begins nothing ahead: the send
    // stops with its failure once this message has had its reply.
    if (m_log && !m_log->status())
        return;
    if (run.job.gate && run.job.gate->failure())
        return;
    // A reply that asked the send to slow down is acted on first; the pace
    // lets the next go ahead only when it may go now.
    if (run.replyAction || run.transaction->heldRecipients())
        return;
    int paced = 0;
    if (m_pacer && m_pacer->active()) {
        const PaceDecision decision = m_pacer->next(m_paceConnection);
        if (decision.kind != PaceDecision::Kind::Go)
            return;
        paced = decision.maxRecipients;
    }
    Run::Ahead& ahead = run.ahead.emplace();
    ahead.recipientLimit = run.recipientLimit;
    HeldWire carried(*this, ahead.carried);
    carryOver(*run.transaction, ahead.recipientLimit, carried);
    HeldWire held(*this, ahead.held);
    int limit = ahead.recipientLimit;
    if (paced > 0)
        limit = limit > 0 ? std::min(limit, paced) : paced;
    std::vector<int> chunk = cutChunk(limit, held);
    if (chunk.empty())
        return;
    if (m_pacer)
        m_pacer->begin(int(chunk.size()), m_paceConnection);
    SmtpTransaction& next = ahead.transaction.emplace(transactionSetup(std::move(chunk), true));
    next.start(held);
    writeGroups();
}

void SmtpClient::takeAhead()
{
    Run& run = *m_run;
    Run::Ahead ahead = std::move(*run.ahead);
    run.ahead.reset();
    run.transaction.reset();
    run.recipientLimit = ahead.recipientLimit;
    for (SendEvent& event : ahead.carried)
        report(std::move(event));
    if (!ahead.transaction) {
        // Nobody was left: as a stop or the end of the list would have it
        // after this transaction's reply.
        if (run.stopRequested) {
            finishRun(SendResult::Outcome::Stopped);
            return;
        }
        if (hasPending()) {
            // The transaction before was held back: its recipients go on.
            for (SendEvent& event : ahead.held)
                report(std::move(event));
            goOn();
            return;
        }
        for (SendEvent& event : ahead.held)
            report(std::move(event));
        reportProgress();
        finishRun(endOfList());
        return;
    }
    // Begun before any stop, it is the one under way now: it ends as such,
    // and the groups it has still to write go on.
    for (SendEvent& event : ahead.held)
        report(std::move(event));
    run.transaction.emplace(std::move(*ahead.transaction));
}

void SmtpClient::writeGroups()
{
    if (!m_run)
        return;
    Run& run = *m_run;
    if (run.transaction && run.transaction->groupsPending()) {
        if (!logWritable())
            return;
        SmtpTransaction& transaction = *run.transaction;
        const bool more = transaction.writeGroup(*this, kWriteChunk);
        if (transaction.state() == SmtpTransaction::State::Ended)
            transactionEnded();
        else if (more && m_transport->bytesToWrite() < kHighWater)
            m_writeTimer.start();
        return;
    }
    if (run.ahead && run.ahead->transaction && run.ahead->transaction->groupsPending()) {
        if (!logWritable()) {
            // Its commands are out: only closing the connection ends that
            // transaction without a message.
            closeByClient();
            return;
        }
        HeldWire held(*this, run.ahead->held);
        if (run.ahead->transaction->writeGroup(held, kWriteChunk) &&
            m_transport->bytesToWrite() < kHighWater)
            m_writeTimer.start();
    }
}

void SmtpClient::carryOver(const SmtpTransaction& transaction, int& recipientLimit, SmtpWire& wire)
{
    Run& run = *m_run;
    if (transaction.heldWhole()) {
        // The server held the whole transaction back: none of it went.
        const std::vector<int> held = transaction.heldBack();
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            run.pending.push_front(*it);
        run.answered -= transaction.acceptedCount();
        return;
    }
    // The recipients not yet written go back to the front, after those the
    // server put off.
    const std::vector<int> unwritten = transaction.unwritten();
    for (auto it = unwritten.rbegin(); it != unwritten.rend(); ++it)
        run.pending.push_front(*it);
    const auto& deferred = transaction.deferred();
    if (deferred.empty())
        return;
    if (transaction.heldRecipients()) {
        // Held back by the server's limit, not its count per message.
        for (auto it = deferred.rbegin(); it != deferred.rend(); ++it)
            run.pending.push_front(it->first);
        return;
    }
    const int accepted = transaction.acceptedCount();
    if (accepted > 0) {
        if (recipientLimit == 0 || accepted < recipientLimit)
            recipientLimit = accepted;
        for (auto it = deferred.rbegin(); it != deferred.rend(); ++it)
            run.pending.push_front(it->first);
        wire.report(send_event::RecipientsCarriedOver{
            recipientLimit, int(run.pending.size()) + (run.job.queue ? run.job.queue->size() : 0)});
    } else {
        // The server took none of them: it would do the same again.
        for (const auto& [index, reply] : deferred)
            wire.report(send_event::RecipientRefused{
                index, std::as_const(run.job.recipients)[index].address, reply, {}});
    }
}

bool SmtpClient::logWritable()
{
    if (!m_log)
        return true;
    const Result<> status = m_log->status();
    if (status)
        return true;
    m_run->failure = QStringLiteral("无法写入发送记录, 发送已停止: ") + status.error().text;
    finishRun(SendResult::Outcome::Failed);
    return false;
}

void SmtpClient::transactionEnded()
{
    Run& run = *m_run;
    paceEnded(*run.transaction);
    if (const QString failure = run.transaction->failure(); !failure.isEmpty()) {
        run.failure = failure;
        // The commands of the transaction ahead are out: the server may be
        // waiting for its message already. Only closing the connection ends
        // that without a message (QUIT would be taken for its text).
        const bool aheadOut = run.ahead && run.ahead->transaction;
        if (aheadOut)
            run.stopRequested = false;
        finishRun(SendResult::Outcome::Failed);
        if (aheadOut)
            closeByClient();
        return;
    }
    if (run.ahead && run.replyAction &&
        (run.replyAction->kind == ReplyActionKind::StopRun ||
         run.replyAction->kind == ReplyActionKind::StopForToday)) {
        // The send stops at once, the one ahead with it: its commands are
        // out, and only closing the connection ends it without its message.
        const bool aheadOut = run.ahead->transaction.has_value();
        run.ahead.reset();
        if (aheadOut && m_pacer)
            m_pacer->end(0, m_paceConnection);
        run.transaction.reset();
        run.closeAfter = aheadOut;
        goOn();
        if (aheadOut && m_link != Link::Idle)
            closeByClient();
        return;
    }
    if (run.ahead) {
        if (run.transaction->heldWhole()) {
            // Held back after the one ahead began: they go after it.
            const std::vector<int> held = run.transaction->heldBack();
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                run.pending.push_front(*it);
            run.answered -= run.transaction->acceptedCount();
        }
        takeAhead();
        return;
    }
    carryOver(*run.transaction, run.recipientLimit, *this);
    run.transaction.reset();
    if (run.stopRequested) {
        finishRun(SendResult::Outcome::Stopped);
        return;
    }
    goOn();
}

void SmtpClient::goOn()
{
    Run& run = *m_run;
    if (run.replyAction) {
        const ReplyAction action = *std::exchange(run.replyAction, std::nullopt);
        switch (action.kind) {
        case ReplyActionKind::WaitAndGo: {
            send_event::Paced event;
            event.reason = action.explanation;
            waitThenGo(action.waitMs(), std::move(event));
            return;
        }
        case ReplyActionKind::Reconnect: {
            send_event::Paced event;
            event.kind = send_event::Paced::Kind::Reconnect;
            event.reason = action.explanation;
            report(std::move(event));
            renewConnection(0);
            return;
        }
        case ReplyActionKind::FewerRecipients: {
            const int limit = std::max(
                1, (run.recipientLimit > 0 ? run.recipientLimit : m_recipientsPerMessage) / 2);
            run.replyLimit = limit;
            run.recipientLimit = limit;
            send_event::Paced event;
            event.kind = send_event::Paced::Kind::FewerRecipients;
            event.recipients = limit;
            event.reason = action.explanation;
            report(std::move(event));
            break;
        }
        case ReplyActionKind::StopForToday:
            // The account's day by the pace's clock; the next day's first
            // moment its schedule allows.
            pauseForDay(m_pacer ? m_pacer->nextDayResume(m_pacer->sentToday().day)
                                : QDateTime(QDate::currentDate().addDays(1), QTime(0, 0)),
                        action.explanation);
            return;
        case ReplyActionKind::StopRun:
            run.failure = action.explanation;
            finishRun(SendResult::Outcome::Failed);
            return;
        case ReplyActionKind::RecipientFailed:
        case ReplyActionKind::RecipientDeferred:
            break;
        }
    }
    startTransaction();
}

bool SmtpClient::paceAllows(int& limit)
{
    const PaceDecision decision = m_pacer->next(m_paceConnection);
    send_event::Paced event;
    event.reason = decision.reason;
    event.until = decision.resumeAt;
    switch (decision.kind) {
    case PaceDecision::Kind::Go:
        if (decision.maxRecipients > 0)
            limit = limit > 0 ? std::min(limit, decision.maxRecipients) : decision.maxRecipients;
        return true;
    case PaceDecision::Kind::Wait:
        waitThenGo(decision.waitMs, std::move(event));
        return false;
    case PaceDecision::Kind::Reconnect:
        event.kind = send_event::Paced::Kind::Reconnect;
        report(std::move(event));
        renewConnection(0);
        return false;
    case PaceDecision::Kind::PauseForDay:
        pauseForDay(decision.resumeAt, decision.reason);
        return false;
    }
    return false;
}

void SmtpClient::waitThenGo(qint64 ms, send_event::Paced event)
{
    event.waitMs = ms;
    if (!event.until.isValid())
        event.until = QDateTime::currentDateTime().addMSecs(ms);
    if (m_longestWaitMs > 0 && ms > m_longestWaitMs) {
        pauseForDay(event.until, event.reason, send_event::Paced::Kind::PauseAccount, ms);
        return;
    }
    if (ms > m_longestIdleMs) {
        event.kind = send_event::Paced::Kind::ReconnectAfterWait;
        report(std::move(event));
        renewConnection(ms);
        return;
    }
    event.kind = send_event::Paced::Kind::Wait;
    report(std::move(event));
    m_paceTimer.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

void SmtpClient::onPaceTimer()
{
    if (!m_run)
        return;
    Run& run = *m_run;
    if (run.state == Run::State::Reconnecting) {
        run.state = Run::State::Greeting;
        openConnection();
        return;
    }
    if (run.state == Run::State::Transactions && !run.transaction)
        startTransaction();
}

void SmtpClient::renewConnection(qint64 delayMs)
{
    Run& run = *m_run;
    run.state = Run::State::Renewing;
    run.renewAfterMs = delayMs;
    m_closeAfterQuit = true;
    if (put("QUIT\r\n")) {
        await(SmtpStep::Quit);
        report(send_event::Note{send_event::Note::Kind::Quitting});
    } else {
        closeByClient();
    }
}

void SmtpClient::connectionRenewed()
{
    Run& run = *m_run;
    report(send_event::Note{send_event::Note::Kind::ConnectionRenewed});
    run.state = Run::State::Reconnecting;
    m_paceTimer.start(int(std::min<qint64>(run.renewAfterMs, std::numeric_limits<int>::max())));
}

void SmtpClient::pauseForDay(const QDateTime& until, const QString& reason,
                             send_event::Paced::Kind kind, qint64 waitMs)
{
    Run& run = *m_run;
    send_event::Paced event;
    event.kind = kind;
    event.waitMs = waitMs;
    event.until = until;
    event.reason = reason;
    report(std::move(event));
    run.pausedUntil = until;
    run.pauseReason = reason;
    finishRun(SendResult::Outcome::Stopped);
}

void SmtpClient::paceEnded(const SmtpTransaction& transaction)
{
    if (m_pacer)
        m_pacer->end(transaction.failure().isEmpty() && !transaction.heldWhole()
                         ? transaction.acceptedCount()
                         : 0,
                     m_paceConnection);
}

bool SmtpClient::actOnReply(const SmtpReply& reply, ReplyStage stage)
{
    const ReplyAction action = m_replyMeaning ? m_replyMeaning(reply, stage)
                                              : ReplyClassifier::shipped().classify(reply, stage);
    if (!action.known() || action.explainsOnly || action.kind == ReplyActionKind::RecipientFailed ||
        action.kind == ReplyActionKind::RecipientDeferred)
        return false;
    // The weightiest of what the replies of one transaction asked.
    const auto weight = [](ReplyActionKind kind) {
        switch (kind) {
        case ReplyActionKind::StopRun:
            return 5;
        case ReplyActionKind::StopForToday:
            return 4;
        case ReplyActionKind::Reconnect:
            return 3;
        case ReplyActionKind::WaitAndGo:
            return 2;
        case ReplyActionKind::FewerRecipients:
            return 1;
        default:
            return 0;
        }
    };
    Run& run = *m_run;
    if (!run.replyAction || weight(action.kind) > weight(run.replyAction->kind) ||
        (action.kind == run.replyAction->kind && action.waitMs() > run.replyAction->waitMs()))
        run.replyAction = action;
    return true;
}

void SmtpClient::finishRun(SendResult::Outcome outcome)
{
    if (!m_run)
        return;
    m_writeTimer.stop();
    m_paceTimer.stop();
    if (m_pacer) {
        // The one under way may have reached the server once its message
        // is written, and not before; the one ahead carried no message.
        if (m_run->transaction && m_run->transaction->state() != SmtpTransaction::State::Ended)
            m_pacer->end(m_run->transaction->state() == SmtpTransaction::State::Message
                             ? m_run->transaction->acceptedCount()
                             : 0,
                         m_paceConnection);
        if (m_run->ahead && m_run->ahead->transaction)
            m_pacer->end(0, m_paceConnection);
    }
    // Replies still to come for this run (the stop came during EHLO or the
    // login) are no business of the next.
    for (Awaited& awaited : m_expected) {
        if (awaited.step != SmtpStep::Greeting && awaited.step != SmtpStep::Quit)
            awaited.orphan = true;
    }
    Run& run = *m_run;
    giveBackUnsent();
    // A transaction begun ahead never was, for the send's events and counts.
    run.ahead.reset();
    if (run.kind == Run::Kind::Test) {
        const bool ok = outcome == SendResult::Outcome::Completed;
        report(send_event::TestFinished{ok, run.failure});
        m_run.reset();
        if (ok && m_transport->isConnected()) {
            m_closeAfterQuit = true;
            writeQuit();
        }
        return;
    }
    if (outcome == SendResult::Outcome::Failed && run.failure.isEmpty())
        run.failure = run.refused > 0 ? QStringLiteral("服务器拒绝了所有接收人")
                                      : QStringLiteral("没有可发送的接收人");
    if (run.transaction) {
        // A transaction that carried far more recipients than the server
        // takes (a per-message setting raised above its limit) ends with
        // the server giving up on the errors; the user learns which setting
        // to lower.
        const SmtpTransaction& transaction = *run.transaction;
        if (outcome == SendResult::Outcome::Failed && !transaction.deferred().empty() &&
            transaction.acceptedCount() > 0)
            run.failure +=
                QStringLiteral("; 服务器在一封邮件中只接受了 %1 个接收人, 而每封邮件接收人数"
                               "设为 %2: 请把它改为 %1 或更小后再发送")
                    .arg(transaction.acceptedCount())
                    .arg(run.recipientLimit);
        run.transaction->abandon(*this, run.failure);
    }
    SendResult result;
    result.outcome = outcome;
    result.total = int(run.job.recipients.size());
    result.accepted = run.queued;
    result.refused = run.refused;
    result.failure = run.failure;
    result.pausedUntil = run.pausedUntil;
    result.pauseReason = run.pauseReason;
    result.sessionFailed = outcome == SendResult::Outcome::Failed &&
                           (run.state == Run::State::Greeting || run.state == Run::State::Session);
    reportProgress();
    m_results.emplace_back(m_events.size(), result);
    const bool quitAfter = run.stopRequested && !run.closeAfter;
    m_run.reset();
    if (quitAfter && m_transport->isConnected())
        writeQuit();
}

void SmtpClient::writeQuit()
{
    if (put("QUIT\r\n"))
        await(SmtpStep::Quit);
    report(send_event::Note{send_event::Note::Kind::Quitting});
}

void SmtpClient::quit()
{
    const Settle settle(this);
    if (!m_run) {
        writeQuit(); // a failed write changes nothing: the line is written all the same
        return;
    }
    Run& run = *m_run;
    if (run.state == Run::State::Renewing || run.state == Run::State::Reconnecting) {
        // Between two connections: the old one's QUIT is out, or it is gone.
        report(send_event::Note{send_event::Note::Kind::Stopping});
        const bool connecting = run.state == Run::State::Reconnecting && m_link != Link::Idle;
        finishRun(SendResult::Outcome::Stopped);
        if (connecting)
            closeByClient();
        return;
    }
    if (run.stopRequested) {
        finishRun(SendResult::Outcome::Stopped);
        closeByClient();
        return;
    }
    run.stopRequested = true;
    report(send_event::Note{send_event::Note::Kind::Stopping});
    if (!run.transaction) {
        // Only the greeting or EHLO is under way: nothing to end.
        finishRun(SendResult::Outcome::Stopped);
        return;
    }
    run.transaction->stop();
    // The transaction ahead, its commands written before the stop, ends as
    // the one under way does.
    SmtpTransaction* ahead =
        run.ahead && run.ahead->transaction ? &*run.ahead->transaction : nullptr;
    if (ahead)
        ahead->stop();
    // The writer ends the group with DATA in the next turn.
    if (run.transaction->groupsPending() || (ahead && ahead->groupsPending()))
        m_writeTimer.start();
}

} // namespace tarvolin
