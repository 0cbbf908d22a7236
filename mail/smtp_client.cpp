#include "mail/smtp_client.h"

#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "app/conversions.h"

#include <QHostInfo>

namespace tarvolin {

namespace {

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

// The reply lines of the transcript.
const QString kReplyPrefix = QStringLiteral("服务器返回数据 -> ");

} // namespace

SmtpClient::SmtpClient(std::unique_ptr<SmtpTransport> transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport ? std::move(transport) : std::make_unique<TcpSmtpTransport>())
{
    m_connectTimer.setSingleShot(true);
    m_replyTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &SmtpClient::onConnectTimeout);
    connect(&m_replyTimer, &QTimer::timeout, this, &SmtpClient::onReplyTimeout);
    connect(m_transport.get(), &SmtpTransport::connected, this, &SmtpClient::onConnected);
    connect(m_transport.get(), &SmtpTransport::disconnected, this, &SmtpClient::onDisconnected);
    connect(m_transport.get(), &SmtpTransport::failed, this, &SmtpClient::onFailed);
    connect(m_transport.get(), &SmtpTransport::readyRead, this, &SmtpClient::onReadyRead);
    connect(m_transport.get(), &SmtpTransport::encrypted, this, &SmtpClient::onEncrypted);
    connect(m_transport.get(), &SmtpTransport::tlsFailed, this, &SmtpClient::onTlsFailed);
    connect(m_transport.get(), &SmtpTransport::bytesWritten, this, [this] {
        // While the message is handed to the network, each piece restarts
        // the data-block timeout; once it is all out, the wait for the reply
        // to the final "." starts.
        if (!m_expected.empty())
            armReplyTimer(m_expected.front().kind == Expect::Message ||
                          m_expected.front().kind == Expect::EmptyMessage);
        if (m_send.active && m_send.inTransaction && m_send.pipelining && !m_send.dataWritten &&
            !m_send.writerScheduled && m_transport->bytesToWrite() < kHighWater)
            scheduleWriter();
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

bool SmtpClient::connectToServer(const QString& host, quint16 port, QString* error)
{
    if (host.trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("没有指定邮件服务器");
        return false;
    }
    ++m_epoch;
    if (!m_transport->isIdle())
        m_transport->abort();
    if (m_send.active)
        finishSend(SendResult::Outcome::Failed);
    m_replyTimer.stop();
    m_expected.clear();
    m_reader.reset();
    m_earlyBytes = 0;
    m_partialSeq.reset();
    m_greeting = Greeting::Waiting;
    m_connectedReported = false;
    m_authenticated = false;
    m_closeAfterQuit = false;
    m_heardFromServer = false;
    say(QStringLiteral("------连接到 ") + host + QStringLiteral("------"));
    if (m_security == ConnectionSecurity::Tls) {
        say(QStringLiteral("------端口 %1, SSL/TLS 加密连接------").arg(port));
        m_transport->connectToHostEncrypted(host, port);
    } else {
        m_transport->connectToHost(host, port);
    }
    m_connectTimer.start(m_timeouts.connect);
    return true;
}

void SmtpClient::onConnected()
{
    m_connectTimer.stop();
    m_connectedReported = true;
    say(QStringLiteral("------连接完成------"));
    expect(Expect::Greeting);
    emit connected();
}

void SmtpClient::onFailed(SmtpTransport::Failure failure, const QString& description)
{
    m_connectTimer.stop();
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
    const QString line = QStringLiteral("连接失败: %1 (%2)").arg(reason, description);
    say(line);
    emit connectFailed(line);
}

void SmtpClient::onConnectTimeout()
{
    m_transport->abort();
    const QString line =
        QStringLiteral("连接失败: 服务器在 %1 秒内没有应答").arg(seconds(m_timeouts.connect));
    say(line);
    emit connectFailed(line);
}

void SmtpClient::onTlsFailed(const QString& reason)
{
    if (!m_connectedReported) {
        // TLS from the first byte: the connection never came about.
        m_connectTimer.stop();
        ++m_epoch;
        m_transport->abort();
        const QString line =
            QStringLiteral("连接失败: TLS 加密连接没有建立, 没有发送任何内容 (%1)").arg(reason);
        say(line);
        emit connectFailed(line);
        return;
    }
    fatal(QStringLiteral("TLS 加密连接没有建立, 没有发送任何内容: ") + reason);
}

void SmtpClient::onEncrypted()
{
    if (m_expected.empty() || m_expected.front().kind != Expect::TlsHandshake)
        return;
    m_expected.clear();
    // Whatever came before the handshake is not the server's word.
    m_reader.reset();
    m_earlyBytes = 0;
    m_partialSeq.reset();
    say(QStringLiteral("------TLS 加密已建立------"));
    writeOut("EHLO " + toAnsi(localName()) + "\r\n");
    expect(Expect::Ehlo);
}

void SmtpClient::onDisconnected()
{
    // What is still waiting to be read came before the close.
    const quint64 epoch = m_epoch;
    while (m_transport->bytesAvailable() > 0 && !m_reader.failed() && epoch == m_epoch)
        readSome();
    if (epoch != m_epoch)
        return; // the client closed it meanwhile and said so
    m_replyTimer.stop();
    if (m_send.active) {
        m_send.failure = QStringLiteral("服务器关闭了连接");
        finishSend(SendResult::Outcome::Failed);
    }
    m_expected.clear();
    say(QStringLiteral("------连接已经关闭------"));
    emit closed();
}

void SmtpClient::closeByClient()
{
    ++m_epoch;
    m_transport->abort();
    m_replyTimer.stop();
    m_expected.clear();
    say(QStringLiteral("------连接已经关闭------"));
    emit closed();
}

void SmtpClient::fatal(const QString& reason)
{
    if (m_send.active) {
        m_send.failure = reason;
        finishSend(SendResult::Outcome::Failed);
    } else {
        say(reason);
    }
    closeByClient();
}

void SmtpClient::onReadyRead()
{
    readSome();
}

void SmtpClient::say(const QString& line)
{
    emit transcript(visibleText(line));
}

void SmtpClient::readSome()
{
    m_readScheduled = false;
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
    for (const QByteArray& line : lines)
        say(kReplyPrefix + fromAnsi(line));
    const quint64 epoch = m_epoch;
    const std::optional<quint64> begunEarlier = m_partialSeq;
    if (m_reader.midReply()) {
        if (!replies.isEmpty() || !m_partialSeq)
            m_partialSeq = sentBefore;
    } else {
        m_partialSeq.reset();
    }
    for (qsizetype i = 0; i < replies.size(); ++i) {
        handleReply(replies[i], i == 0 && begunEarlier ? *begunEarlier : sentBefore);
        if (epoch != m_epoch)
            return; // the client gave the connection up
    }
    if (!ok) {
        fatal(QStringLiteral("服务器返回的数据无法识别: ") + m_reader.error());
        return;
    }
    if (m_send.active)
        emitProgress();
    armReplyTimer();
    if (m_transport->bytesAvailable() > 0 && !m_readScheduled) {
        m_readScheduled = true;
        QTimer::singleShot(0, this, &SmtpClient::readSome);
    }
}

void SmtpClient::expect(Expect kind, int recipient)
{
    m_expected.push_back({kind, recipient, ++m_expectSeq});
    armReplyTimer();
}

void SmtpClient::writeOut(const QByteArray& bytes)
{
    if (!m_transport->write(bytes)) {
        // A connection that has just dropped is reported by its close.
        if (m_transport->isConnected())
            fatal(QStringLiteral("无法把命令写到连接上"));
    }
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
    switch (m_expected.front().kind) {
    case Expect::Greeting:
        timeout = m_timeouts.greeting;
        break;
    case Expect::Data:
        timeout = m_timeouts.dataStart;
        break;
    case Expect::Message:
    case Expect::EmptyMessage:
        timeout = m_transport->bytesToWrite() > 0 ? m_timeouts.dataBlock : m_timeouts.dataEnd;
        break;
    default:
        break;
    }
    m_replyTimer.start(timeout);
}

void SmtpClient::onReplyTimeout()
{
    QString what;
    switch (m_expected.empty() ? Expect::Quit : m_expected.front().kind) {
    case Expect::Greeting:
        what = QStringLiteral("服务器的问候");
        break;
    case Expect::Data:
        what = QStringLiteral("DATA 命令的应答");
        break;
    case Expect::TlsHandshake:
        what = QStringLiteral("TLS 握手");
        break;
    case Expect::Message:
    case Expect::EmptyMessage:
        what = QStringLiteral("邮件内容的应答");
        break;
    default:
        what = QStringLiteral("服务器的应答");
        break;
    }
    QString line = QStringLiteral("等待%1超时 (%2 秒)").arg(what, seconds(m_replyTimer.interval()));
    if (!m_expected.empty() && m_expected.front().kind == Expect::Greeting && !m_heardFromServer &&
        m_security != ConnectionSecurity::Tls)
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
        if (m_send.active)
            fatal(QStringLiteral("服务器结束了服务: ") + reply.toString());
        return;
    }
    if (m_expected.empty()) {
        outOfTurn(reply, QStringLiteral("没有等待应答的命令"));
        return;
    }
    if (m_expected.front().seq > sentBefore) {
        outOfTurn(reply, m_expected.front().kind == Expect::Message
                             ? QStringLiteral("应答在邮件内容发出之前就到了")
                             : QStringLiteral("应答在它回答的命令发出之前就到了"));
        return;
    }
    if ((m_expected.front().kind == Expect::Message ||
         m_expected.front().kind == Expect::EmptyMessage) &&
        m_transport->bytesToWrite() > 0) {
        outOfTurn(reply, QStringLiteral("邮件内容的结束符 \".\" 还没有发出就收到了应答"));
        return;
    }
    const Pending pending = m_expected.front();
    m_expected.pop_front();

    if (pending.kind == Expect::Greeting) {
        m_greeting = reply.code == 220 ? Greeting::Ready : Greeting::Refused;
        m_greetingReply = reply;
        if (m_send.active) {
            if (m_greeting == Greeting::Ready) {
                beginSend();
            } else {
                m_send.failure = QStringLiteral("服务器拒绝了连接: ") + reply.toString();
                finishSend(SendResult::Outcome::Failed);
            }
        }
        return;
    }
    if (pending.kind == Expect::Auth) {
        if (m_send.active)
            handleAuthReply(reply);
        return;
    }
    if (pending.kind == Expect::Quit) {
        // Over TLS the server may wait for the client to end the session
        // (some never close first): the reply to QUIT is the end.
        if (m_transport->isEncrypted() || m_closeAfterQuit)
            closeByClient();
        return;
    }
    if (!m_send.active)
        return;
    Send& s = m_send;
    if (reply.code == 421) {
        fatal(QStringLiteral("服务器结束了服务: ") + reply.toString());
        return;
    }

    switch (pending.kind) {
    case Expect::Ehlo:
        if (reply.isPositive()) {
            readCapabilities(reply);
            if (m_security == ConnectionSecurity::StartTls && !m_transport->isEncrypted()) {
                if (!s.startTls) {
                    fatal(QStringLiteral("服务器没有提供 STARTTLS 加密, 为了不以明文发送, "
                                         "连接已经停止, 没有发送任何内容"));
                    return;
                }
                writeOut("STARTTLS\r\n");
                expect(Expect::StartTls);
                return;
            }
            sessionReady();
        } else if (m_security == ConnectionSecurity::StartTls || !m_login.user.isEmpty()) {
            // Without EHLO there is neither STARTTLS nor AUTH.
            fatal(QStringLiteral("服务器拒绝了 EHLO 命令, 无法加密或登录, 没有发送任何内容: ") +
                  reply.toString());
        } else if (reply.code >= 500) {
            writeOut("HELO " + toAnsi(localName()) + "\r\n");
            expect(Expect::Helo);
        } else {
            s.failure = QStringLiteral("服务器拒绝了 EHLO 命令: ") + reply.toString();
            finishSend(SendResult::Outcome::Failed);
        }
        break;
    case Expect::StartTls:
        if (reply.code == 220) {
            // Anything after the 220 came before the handshake: it is
            // dropped unread, and so are the replies of this read still to
            // be handled (the epoch ends that loop).
            ++m_epoch;
            m_reader.reset();
            m_expected.clear();
            qint64 dropped = 0;
            while (m_transport->bytesAvailable() > 0)
                dropped += m_transport->read(m_transport->bytesAvailable()).size();
            if (dropped > 0)
                say(QStringLiteral("丢弃服务器在 TLS 握手之前多发的 %1 个字节").arg(dropped));
            m_earlyBytes = 0;
            m_partialSeq.reset();
            say(QStringLiteral("------开始 TLS 加密------"));
            expect(Expect::TlsHandshake);
            m_transport->startClientEncryption();
        } else {
            fatal(QStringLiteral("服务器拒绝了 STARTTLS 命令, 为了不以明文发送, 连接已经停止, "
                                 "没有发送任何内容: ") +
                  reply.toString());
        }
        break;
    case Expect::Helo:
        if (reply.isPositive()) {
            sessionReady();
        } else {
            s.failure = QStringLiteral("服务器拒绝了 HELO 命令: ") + reply.toString();
            finishSend(SendResult::Outcome::Failed);
        }
        break;
    case Expect::Mail:
        if (reply.isPositive()) {
            if (!s.pipelining)
                writeNextRecipient();
        } else {
            s.failure = QStringLiteral("服务器拒绝了发件人: ") + reply.toString();
            s.stopAdding = true;
            if (!s.pipelining)
                transactionEnded();
        }
        break;
    case Expect::Rcpt: {
        const int index = pending.recipient;
        if (!s.failure.isEmpty()) {
            // Answers to recipients after a refused sender say nothing of them.
        } else if (reply.isPositive()) {
            s.states[index] = RcptState::Accepted;
            ++s.txnAccepted;
            ++s.answered;
        } else if (reply.code == 452) {
            // The server's limit of recipients per message: this one and
            // those after it go into a further transaction.
            s.states[index] = RcptState::Deferred;
            s.deferred.emplace_back(index, reply.toString());
            s.stopAdding = true;
        } else {
            s.states[index] = RcptState::Refused;
            ++s.refused;
            ++s.answered;
            say(QStringLiteral("接收人被拒绝: %1  服务器返回: %2")
                    .arg(s.job.recipients[index].address, reply.toString()));
        }
        if (!s.pipelining) {
            if (s.stopAdding || s.stopRequested || s.written >= s.chunk.size())
                endRecipients();
            else
                writeNextRecipient();
        } else if (s.dataWritten && m_expected.empty()) {
            transactionEnded(); // a group without DATA, after a refused sender
        }
        break;
    }
    case Expect::Data:
        if (reply.code == 354) {
            if (s.txnAccepted > 0 && s.failure.isEmpty()) {
                writeOut(s.message.data);
                expect(Expect::Message);
            } else {
                // Nobody to send to: end the data at once, with no message.
                writeOut(".\r\n");
                expect(Expect::EmptyMessage);
            }
        } else {
            if (s.txnAccepted > 0 && s.failure.isEmpty())
                s.failure = QStringLiteral("服务器拒绝了 DATA 命令: ") + reply.toString();
            transactionEnded();
        }
        break;
    case Expect::Message:
        if (reply.isPositive()) {
            for (int index : s.chunk) {
                if (s.states[index] == RcptState::Accepted) {
                    s.states[index] = RcptState::Queued;
                    ++s.queued;
                }
            }
        } else {
            s.failure = QStringLiteral("服务器拒绝了邮件: ") + reply.toString();
        }
        transactionEnded();
        break;
    case Expect::EmptyMessage:
    case Expect::Rset:
        transactionEnded();
        break;
    case Expect::Greeting:
    case Expect::Quit:
    case Expect::TlsHandshake:
    case Expect::Auth:
        break;
    }
}

void SmtpClient::sessionReady()
{
    if (!m_login.user.isEmpty() && !m_authenticated) {
        startLogin();
        return;
    }
    if (m_send.test) {
        finishSend(SendResult::Outcome::Completed);
        return;
    }
    prepareMessage();
    startTransaction();
}

void SmtpClient::startLogin()
{
    Send& s = m_send;
    if (!m_transport->isEncrypted() && !m_transport->peerAddress().isLoopback()) {
        fatal(QStringLiteral("连接没有加密, 不能以明文发送登录名和密码; "
                             "请选择 STARTTLS 或 SSL/TLS"));
        return;
    }
    if (!s.authPlain && !s.authLogin) {
        fatal(QStringLiteral("服务器没有提供 AUTH PLAIN 或 AUTH LOGIN 登录"));
        return;
    }
    m_authLogin = !s.authPlain;
    m_authStep = 0;
    if (m_authLogin) {
        say(QStringLiteral("AUTH LOGIN ****"));
        writeOut("AUTH LOGIN\r\n");
    } else {
        say(QStringLiteral("AUTH PLAIN ****"));
        const QByteArray credentials =
            QByteArray(1, '\0') + m_login.user.toUtf8() + '\0' + m_login.password.toUtf8();
        writeOut("AUTH PLAIN " + credentials.toBase64() + "\r\n");
    }
    expect(Expect::Auth);
}

void SmtpClient::handleAuthReply(const SmtpReply& reply)
{
    if (reply.code == 235) {
        m_authenticated = true;
        say(QStringLiteral("------登录成功------"));
        sessionReady();
        return;
    }
    if (reply.code == 334) {
        // AUTH LOGIN asks for the name, then the password; PLAIN asks for
        // its one response when the server wants it without the command.
        QByteArray answer;
        if (m_authLogin && m_authStep == 0)
            answer = m_login.user.toUtf8().toBase64();
        else if (m_authLogin && m_authStep == 1)
            answer = m_login.password.toUtf8().toBase64();
        else if (!m_authLogin && m_authStep == 0)
            answer =
                (QByteArray(1, '\0') + m_login.user.toUtf8() + '\0' + m_login.password.toUtf8())
                    .toBase64();
        else
            answer = "*"; // cancels the exchange
        ++m_authStep;
        writeOut(answer + "\r\n");
        expect(Expect::Auth);
        return;
    }
    if (reply.code == 535) {
        fatal(QStringLiteral(
                  "登录失败: 服务器不接受登录名或密码 (有的邮箱要求使用授权码代替密码): ") +
              reply.toString());
        return;
    }
    fatal(QStringLiteral("登录失败: ") + reply.toString());
}

bool SmtpClient::testConnection(QString* error)
{
    if (!m_transport->isConnected()) {
        if (error)
            *error = QStringLiteral("没有连接到邮件服务器");
        return false;
    }
    if (m_send.active) {
        if (error)
            *error = QStringLiteral("上一次发送还没有结束");
        return false;
    }
    m_send = Send{};
    m_send.active = true;
    m_send.test = true;
    if (m_greeting == Greeting::Ready) {
        beginSend();
    } else if (m_greeting == Greeting::Refused) {
        m_send.failure = QStringLiteral("服务器拒绝了连接: ") + m_greetingReply.toString();
        finishSend(SendResult::Outcome::Failed);
    }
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
    if (m_send.active)
        return fail(QStringLiteral("上一次发送还没有结束"));
    if (const QString problem = smtp::addressProblem(job.mail.sender); !problem.isEmpty())
        return fail(
            QStringLiteral("发件人地址无效 (%1): %2").arg(problem, visibleText(job.mail.sender)));

    m_send = Send{};
    Send& s = m_send;
    s.active = true;
    s.job = job;
    const auto count = static_cast<std::size_t>(job.recipients.size());
    s.states.assign(count, RcptState::Waiting);
    s.logged.assign(count, false);
    for (int i = 0; i < int(count); ++i)
        s.pending.push_back(i);
    emitProgress();

    if (job.recipients.isEmpty()) {
        s.failure = QStringLiteral("地址列表中没有接收人");
        finishSend(SendResult::Outcome::Failed);
        return true;
    }
    if (m_greeting == Greeting::Ready) {
        beginSend();
    } else if (m_greeting == Greeting::Refused) {
        s.failure = QStringLiteral("服务器拒绝了连接: ") + m_greetingReply.toString();
        finishSend(SendResult::Outcome::Failed);
    } else {
        say(QStringLiteral("等待服务器的问候……"));
    }
    return true;
}

void SmtpClient::beginSend()
{
    // Without EHLO, and until it is answered, the server's limit is unknown.
    m_send.recipientLimit = m_recipientsPerMessage;
    writeOut("EHLO " + toAnsi(localName()) + "\r\n");
    expect(Expect::Ehlo);
}

void SmtpClient::readCapabilities(const SmtpReply& ehlo)
{
    Send& s = m_send;
    // Only the latest EHLO counts: after STARTTLS the server says again.
    s.pipelining = s.eightBitMime = s.startTls = s.authPlain = s.authLogin = false;
    s.recipientLimit = m_recipientsPerMessage;
    const QList<QByteArray> texts = ehlo.texts();
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const QList<QByteArray> words = texts[i].trimmed().split(' ');
        const QByteArray keyword = words.value(0).toUpper();
        if (keyword == "STARTTLS") {
            s.startTls = true;
        } else if (keyword == "AUTH" || keyword.startsWith("AUTH=")) {
            QList<QByteArray> mechanisms = words.mid(1);
            if (keyword.startsWith("AUTH="))
                mechanisms << keyword.mid(5);
            for (const QByteArray& m : mechanisms) {
                if (m.toUpper() == "PLAIN")
                    s.authPlain = true;
                else if (m.toUpper() == "LOGIN")
                    s.authLogin = true;
            }
        } else if (keyword == "PIPELINING") {
            s.pipelining = true;
        } else if (keyword == "8BITMIME") {
            s.eightBitMime = true;
        } else if (keyword == "LIMITS") {
            for (qsizetype w = 1; w < words.size(); ++w) {
                const QByteArray word = words[w].toUpper();
                if (!word.startsWith("RCPTMAX="))
                    continue;
                bool ok = false;
                const int limit = word.mid(8).toInt(&ok);
                if (ok && limit > 0)
                    s.recipientLimit = limit;
            }
        }
    }
}

void SmtpClient::prepareMessage()
{
    Send& s = m_send;
    MessageOptions options;
    options.eightBitMime = s.eightBitMime;
    s.message = buildMessage(s.job.mail, options);
    m_lastHeaders = s.message.headers;
    s.mailCommand =
        "MAIL FROM:<" + toAnsi(asciiEmail(s.job.mail.sender)) + ">" +
        (s.message.needsEightBitMime ? QByteArrayLiteral(" BODY=8BITMIME") : QByteArray()) + "\r\n";
}

void SmtpClient::refuseRecipient(int index, const QString& why)
{
    Send& s = m_send;
    s.states[index] = RcptState::Refused;
    ++s.refused;
    ++s.answered;
    say(QStringLiteral("接收人地址无效, 未发送: %1 (%2)")
            .arg(visibleText(s.job.recipients[index].address), why));
}

void SmtpClient::startTransaction()
{
    Send& s = m_send;
    s.chunk.clear();
    s.written = 0;
    s.deferred.clear();
    s.txnAccepted = 0;
    s.dataWritten = false;
    s.mailWritten = false;
    s.stopAdding = false;
    const std::size_t limit = s.recipientLimit > 0 ? std::size_t(s.recipientLimit) : SIZE_MAX;
    while (!s.pending.empty() && s.chunk.size() < limit) {
        const int index = s.pending.front();
        s.pending.pop_front();
        const QString problem = smtp::addressProblem(s.job.recipients[index].address);
        if (!problem.isEmpty()) {
            refuseRecipient(index, problem);
            continue;
        }
        s.chunk.push_back(index);
    }
    if (s.chunk.empty()) {
        emitProgress();
        finishSend(s.queued > 0 ? SendResult::Outcome::Completed : SendResult::Outcome::Failed);
        return;
    }
    s.inTransaction = true;
    if (s.pipelining) {
        writePipelined();
    } else {
        writeOut(s.mailCommand);
        expect(Expect::Mail);
    }
}

void SmtpClient::logRecipient(int index)
{
    Send& s = m_send;
    if (s.logged[index])
        return;
    s.logged[index] = true;
    const Recipient& r = s.job.recipients[index];
    say(QStringLiteral("发送到接收人: ") + r.address + QStringLiteral("  ( ") + r.company +
        QStringLiteral(" )"));
}

QByteArray SmtpClient::rcptCommand(int index)
{
    m_send.states[index] = RcptState::Written;
    logRecipient(index);
    return "RCPT TO:<" + toAnsi(asciiEmail(m_send.job.recipients[index].address)) + ">\r\n";
}

void SmtpClient::scheduleWriter()
{
    m_send.writerScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_send.writerScheduled = false;
        if (m_send.active && m_send.inTransaction && !m_send.dataWritten)
            writePipelined();
    });
}

void SmtpClient::writePipelined()
{
    Send& s = m_send;
    QByteArray group;
    if (!s.mailWritten) {
        s.mailWritten = true;
        group = s.mailCommand;
        expect(Expect::Mail);
    }
    const bool senderRefused = !s.failure.isEmpty();
    while (!s.stopAdding && !s.stopRequested && s.written < s.chunk.size() &&
           group.size() < kWriteChunk) {
        const int index = s.chunk[s.written++];
        group += rcptCommand(index);
        expect(Expect::Rcpt, index);
    }
    const bool allWritten = s.stopAdding || s.stopRequested || s.written >= s.chunk.size();
    if (allWritten && !senderRefused) {
        group += "DATA\r\n";
        expect(Expect::Data);
        s.dataWritten = true;
    } else if (allWritten) {
        s.dataWritten = true; // nothing more for this transaction
    }
    if (!group.isEmpty())
        writeOut(group);
    if (!m_send.active)
        return;
    if (allWritten) {
        if (senderRefused && m_expected.empty())
            transactionEnded();
        return;
    }
    if (m_transport->bytesToWrite() < kHighWater)
        scheduleWriter();
}

void SmtpClient::writeNextRecipient()
{
    Send& s = m_send;
    const int index = s.chunk[s.written++];
    writeOut(rcptCommand(index));
    expect(Expect::Rcpt, index);
}

void SmtpClient::endRecipients()
{
    if (m_send.txnAccepted > 0) {
        writeOut("DATA\r\n");
        expect(Expect::Data);
    } else {
        writeOut("RSET\r\n");
        expect(Expect::Rset);
    }
}

void SmtpClient::transactionEnded()
{
    Send& s = m_send;
    if (!m_expected.empty() && s.pipelining)
        return; // answers of this group still to come
    s.inTransaction = false;
    // The recipients not yet written go back to the front, after those the
    // server put off.
    for (std::size_t i = s.chunk.size(); i > s.written; --i)
        s.pending.push_front(s.chunk[i - 1]);
    if (!s.failure.isEmpty()) {
        finishSend(SendResult::Outcome::Failed);
        return;
    }
    if (!s.deferred.empty()) {
        if (s.txnAccepted > 0) {
            if (s.recipientLimit == 0 || s.txnAccepted < s.recipientLimit)
                s.recipientLimit = s.txnAccepted;
            for (auto it = s.deferred.rbegin(); it != s.deferred.rend(); ++it)
                s.pending.push_front(it->first);
            say(QStringLiteral(
                    "服务器限制每封邮件的接收人数 (%1 个), 余下 %2 个接收人在新的邮件事务中发送")
                    .arg(s.recipientLimit)
                    .arg(s.pending.size()));
        } else {
            // The server took none of them: it would do the same again.
            for (const auto& [index, reply] : s.deferred) {
                s.states[index] = RcptState::Refused;
                ++s.refused;
                ++s.answered;
                say(QStringLiteral("接收人被拒绝: %1  服务器返回: %2")
                        .arg(s.job.recipients[index].address, reply));
            }
        }
        s.deferred.clear();
    }
    if (s.stopRequested) {
        finishSend(SendResult::Outcome::Stopped);
        return;
    }
    startTransaction();
}

void SmtpClient::finishSend(SendResult::Outcome outcome)
{
    Send& s = m_send;
    if (!s.active)
        return;
    s.active = false;
    if (s.test) {
        const bool ok = outcome == SendResult::Outcome::Completed;
        if (ok)
            say(QStringLiteral("------连接测试成功------"));
        else if (!s.failure.isEmpty())
            say(QStringLiteral("连接测试失败: ") + s.failure);
        const QString failure = s.failure;
        emit testFinished(ok, failure);
        if (ok && m_transport->isConnected()) {
            m_closeAfterQuit = true;
            writeQuit();
        }
        return;
    }
    if (outcome == SendResult::Outcome::Failed && s.failure.isEmpty())
        s.failure = s.refused > 0 ? QStringLiteral("服务器拒绝了所有接收人")
                                  : QStringLiteral("没有可发送的接收人");
    // A transaction that carried far more recipients than the server takes
    // (a per-message setting raised above its limit) ends with the server
    // giving up on the errors; the user learns which setting to lower.
    if (outcome == SendResult::Outcome::Failed && !s.deferred.empty() && s.txnAccepted > 0)
        s.failure += QStringLiteral("; 服务器在一封邮件中只接受了 %1 个接收人, 而每封邮件接收人数"
                                    "设为 %2: 请把它改为 %1 或更小后再发送")
                         .arg(s.txnAccepted)
                         .arg(s.recipientLimit);
    SendResult result;
    result.outcome = outcome;
    result.total = int(s.states.size());
    result.accepted = s.queued;
    result.refused = s.refused;
    result.failure = s.failure;
    emitProgress();
    switch (outcome) {
    case SendResult::Outcome::Completed:
        say(QStringLiteral("------发送完成------"));
        say(QStringLiteral("共 %1 个接收人: 服务器接受 %2 个, 拒绝 %3 个")
                .arg(result.total)
                .arg(result.accepted)
                .arg(result.refused));
        break;
    case SendResult::Outcome::Failed:
        say(QStringLiteral("发送失败: %1 (服务器已接受 %2 个接收人的邮件, 共 %3 个接收人)")
                .arg(s.failure)
                .arg(result.accepted)
                .arg(result.total));
        break;
    case SendResult::Outcome::Stopped:
        say(QStringLiteral(
                "发送已停止: 服务器已接受 %1 个接收人的邮件, 拒绝 %2 个, 余下 %3 个未发送")
                .arg(result.accepted)
                .arg(result.refused)
                .arg(result.total - result.accepted - result.refused));
        break;
    }
    const bool quitAfter = s.stopRequested;
    s.job.recipients.clear();
    emit sendFinished(result);
    if (quitAfter && m_transport->isConnected())
        writeQuit();
}

void SmtpClient::writeQuit()
{
    if (m_transport->write("QUIT\r\n"))
        expect(Expect::Quit);
    say(QStringLiteral("------关闭连接------"));
}

void SmtpClient::quit()
{
    Send& s = m_send;
    if (!s.active) {
        writeQuit(); // a failed write changes nothing: the line is written all the same
        return;
    }
    if (s.stopRequested) {
        finishSend(SendResult::Outcome::Stopped);
        closeByClient();
        return;
    }
    s.stopRequested = true;
    say(QStringLiteral("正在停止发送……"));
    if (!s.inTransaction) {
        // Only the greeting or EHLO is under way: nothing to end.
        finishSend(SendResult::Outcome::Stopped);
    } else if (s.pipelining && !s.dataWritten && !s.writerScheduled) {
        // The writer ends the group with DATA; it may be running right now
        // (this can be called from a transcript line it wrote), so it is
        // asked to, not called.
        scheduleWriter();
    }
}

void SmtpClient::emitProgress()
{
    emit progress(m_send.answered, int(m_send.states.size()));
}

} // namespace tarvolin
