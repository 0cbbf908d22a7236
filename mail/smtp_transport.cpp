#include "mail/smtp_transport.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarvolin {

namespace {

// Acknowledges what the server sent at once rather than after the delayed
// acknowledgement (40 ms on Linux). While the client waits for the replies
// of a pipelined group it has nothing to send that would carry the
// acknowledgement, and a server that writes each reply by itself (with
// Nagle's algorithm on, as most do) holds back the next ones, the 354
// among them, until the acknowledgement comes. Linux turns the mode off
// again on its own, so it is set after every read that the client answers
// with nothing (bytes it writes carry the acknowledgement themselves).
void acknowledgeAtOnce(const QSslSocket* socket)
{
#ifdef TCP_QUICKACK
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return;
    const int on = 1;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    Q_UNUSED(socket);
#endif
}

// Hands as much of bytes to the network as it takes now, without waiting;
// returns how many it took (0 when it takes none now or the write fails:
// the socket then writes them and reports the failure).
qsizetype sendNow(qintptr descriptor, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (descriptor >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(int(descriptor), bytes.constData() + sent,
                                 std::size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return sent;
}

} // namespace

QString describeCertificateErrors(const QList<QSslError>& errors, const QString& host)
{
    QStringList reasons;
    auto add = [&reasons](const QString& reason) {
        if (!reasons.contains(reason))
            reasons << reason;
    };
    for (const QSslError& error : errors) {
        switch (error.error()) {
        case QSslError::CertificateExpired:
            add(QStringLiteral("服务器证书已过期 (有效期至 %1)")
                    .arg(error.certificate().expiryDate().toString(Qt::ISODate)));
            break;
        case QSslError::CertificateNotYetValid:
            add(QStringLiteral("服务器证书尚未生效"));
            break;
        case QSslError::HostNameMismatch:
            add(QStringLiteral("服务器证书的名称不符: 证书不属于 %1").arg(host));
            break;
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::InvalidCaCertificate:
            add(QStringLiteral("服务器证书的颁发者不受信任"));
            break;
        case QSslError::CertificateRevoked:
            add(QStringLiteral("服务器证书已被吊销"));
            break;
        case QSslError::NoPeerCertificate:
            add(QStringLiteral("服务器没有出示证书"));
            break;
        default:
            add(QStringLiteral("服务器证书无效 (%1)").arg(error.errorString()));
            break;
        }
    }
    return reasons.join(QStringLiteral("; "));
}

TcpSmtpTransport::TcpSmtpTransport(QObject* parent)
    : SmtpTransport(parent)
    , m_socket(new QSslSocket(this))
{
    connect(m_socket, &QSslSocket::connected, this, [this] {
        // Commands go out as soon as they are written: the client writes
        // whole groups at once, so there are no small writes to gather.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        acknowledgeAtOnce(m_socket);
        if (m_implicitTls)
            return; // connected once the handshake is done
        m_wasConnected = true;
        emit connected();
    });
    connect(m_socket, &QSslSocket::encrypted, this, [this] {
        m_handshaking = false;
        if (!m_wasConnected) {
            m_wasConnected = true;
            emit connected();
        } else {
            emit encrypted();
        }
    });
    connect(m_socket, &QSslSocket::sslErrors, this,
            [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        if (m_handshaking) {
            reportTlsFailure();
            return;
        }
        if (std::exchange(m_wasConnected, false))
            emit disconnected();
    });
    connect(m_socket, &QSslSocket::readyRead, this, [this] {
        const QPointer<TcpSmtpTransport> self(this);
        const quint64 writes = m_writes;
        emit readyRead();
        if (self && m_writes == writes)
            acknowledgeAtOnce(m_socket);
    });
    connect(m_socket, &QSslSocket::bytesWritten, this, &SmtpTransport::bytesWritten);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_handshaking && (m_socket->state() == QAbstractSocket::ConnectedState ||
                              error == QAbstractSocket::SslHandshakeFailedError ||
                              error == QAbstractSocket::RemoteHostClosedError)) {
            reportTlsFailure();
            return;
        }
        if (m_wasConnected)
            return; // a broken connection ends in disconnected()
        Failure failure = Failure::Other;
        switch (error) {
        case QAbstractSocket::HostNotFoundError:
            failure = Failure::HostNotFound;
            break;
        case QAbstractSocket::ConnectionRefusedError:
            failure = Failure::Refused;
            break;
        case QAbstractSocket::SocketTimeoutError:
            failure = Failure::TimedOut;
            break;
        case QAbstractSocket::RemoteHostClosedError:
            failure = Failure::Closed;
            break;
        default:
            break;
        }
        m_handshaking = false;
        emit failed(failure, m_socket->errorString());
    });
}

TcpSmtpTransport::~TcpSmtpTransport()
{
    m_socket->disconnect(this);
}

void TcpSmtpTransport::reportTlsFailure()
{
    if (!m_handshaking)
        return;
    m_handshaking = false;
    m_wasConnected = false;
    QString reason = describeCertificateErrors(m_sslErrors, m_host);
    if (reason.isEmpty())
        reason = QStringLiteral("TLS 握手失败 (%1)").arg(m_socket->errorString());
    {
        const QSignalBlocker blocker(m_socket);
        m_socket->abort();
    }
    emit tlsFailed(reason);
}

void TcpSmtpTransport::configureTls(const QString& host)
{
    m_host = host;
    m_sslErrors.clear();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_extraCa.isEmpty())
        configuration.addCaCertificates(m_extraCa);
    m_socket->setSslConfiguration(configuration);
    m_socket->setPeerVerifyName(host);
}

void TcpSmtpTransport::connectToHost(const QString& host, quint16 port)
{
    m_wasConnected = false;
    m_implicitTls = false;
    m_handshaking = false;
    m_host = host;
    m_socket->connectToHost(host, port);
}

void TcpSmtpTransport::connectToHostEncrypted(const QString& host, quint16 port)
{
    m_wasConnected = false;
    m_implicitTls = true;
    m_handshaking = true;
    configureTls(host);
    m_socket->connectToHostEncrypted(host, port, host);
}

void TcpSmtpTransport::startClientEncryption()
{
    if (!isConnected()) {
        emit tlsFailed(QStringLiteral("连接已经断开"));
        return;
    }
    m_handshaking = true;
    configureTls(m_host.isEmpty() ? m_socket->peerName() : m_host);
    m_socket->startClientEncryption();
}

bool TcpSmtpTransport::isEncrypted() const
{
    return m_socket->isEncrypted();
}

void TcpSmtpTransport::setExtraCaCertificates(const QList<QSslCertificate>& certificates)
{
    m_extraCa = certificates;
}

void TcpSmtpTransport::abort()
{
    m_wasConnected = false;
    m_handshaking = false;
    const QSignalBlocker blocker(m_socket);
    m_socket->abort();
}

bool TcpSmtpTransport::isIdle() const
{
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

bool TcpSmtpTransport::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState && m_wasConnected;
}

bool TcpSmtpTransport::write(const QByteArray& bytes)
{
    if (!isConnected() || m_handshaking)
        return false;
    ++m_writes;
    // Unencrypted, with nothing queued before them, the bytes go to the
    // network at once rather than in the event loop's next turn: the
    // server starts on a group while the client is still busy with the
    // replies before it. What the network does not take now is queued.
    qsizetype sent = 0;
    if (m_socket->mode() == QSslSocket::UnencryptedMode && m_socket->bytesToWrite() == 0)
        sent = sendNow(m_socket->socketDescriptor(), bytes);
    if (sent == bytes.size())
        return true;
    const QByteArray rest = sent > 0 ? bytes.sliced(sent) : bytes;
    return m_socket->write(rest) == rest.size();
}

QByteArray TcpSmtpTransport::read(qint64 maxSize)
{
    return m_socket->read(maxSize);
}

qint64 TcpSmtpTransport::bytesAvailable() const
{
    return m_socket->bytesAvailable();
}

qint64 TcpSmtpTransport::bytesToWrite() const
{
    return m_socket->isEncrypted() ? m_socket->encryptedBytesToWrite() + m_socket->bytesToWrite()
                                   : m_socket->bytesToWrite();
}

QHostAddress TcpSmtpTransport::localAddress() const
{
    return m_socket->localAddress();
}

QHostAddress TcpSmtpTransport::peerAddress() const
{
    return m_socket->peerAddress();
}

} // namespace tarvolin
