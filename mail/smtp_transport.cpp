#include "mail/smtp_transport.h"

#include <QTcpSocket>

namespace tarvolin {

TcpSmtpTransport::TcpSmtpTransport(QObject* parent)
    : SmtpTransport(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_wasConnected = true;
        // Commands go out as soon as they are written: the client writes
        // whole groups at once, so there are no small writes to gather.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit connected();
    });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (std::exchange(m_wasConnected, false))
            emit disconnected();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &SmtpTransport::readyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &SmtpTransport::bytesWritten);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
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
        emit failed(failure, m_socket->errorString());
    });
}

TcpSmtpTransport::~TcpSmtpTransport()
{
    m_socket->disconnect(this);
}

void TcpSmtpTransport::connectToHost(const QString& host, quint16 port)
{
    m_wasConnected = false;
    m_socket->connectToHost(host, port);
}

void TcpSmtpTransport::abort()
{
    m_wasConnected = false;
    const QSignalBlocker blocker(m_socket);
    m_socket->abort();
}

bool TcpSmtpTransport::isIdle() const
{
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

bool TcpSmtpTransport::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

bool TcpSmtpTransport::write(const QByteArray& bytes)
{
    if (!isConnected())
        return false;
    return m_socket->write(bytes) == bytes.size();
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
    return m_socket->bytesToWrite();
}

QHostAddress TcpSmtpTransport::localAddress() const
{
    return m_socket->localAddress();
}

} // namespace tarvolin
