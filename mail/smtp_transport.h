#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpSocket;

namespace tarvolin {

// The byte stream to the mail server. The client speaks SMTP over it and
// never touches a socket itself, so that an encrypted socket can take the
// place of the plain one and tests can put in a stream of their own.
class SmtpTransport : public QObject {
    Q_OBJECT
public:
    enum class Failure { HostNotFound, Refused, TimedOut, Closed, Other };

    using QObject::QObject;

    // Starts connecting and returns at once: connected() or failed() follow.
    virtual void connectToHost(const QString& host, quint16 port) = 0;
    // Ends whatever connection or attempt exists at once; no signal follows.
    virtual void abort() = 0;
    // No connection exists and none is being made or closed.
    virtual bool isIdle() const = 0;
    virtual bool isConnected() const = 0;
    // Queues the bytes; false when the stream is not connected.
    virtual bool write(const QByteArray& bytes) = 0;
    // At most maxSize of the bytes received and not yet read.
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual qint64 bytesAvailable() const = 0;
    // Bytes queued and not yet handed to the network.
    virtual qint64 bytesToWrite() const = 0;
    virtual QHostAddress localAddress() const = 0;

signals:
    void connected();
    // The server closed the connection, or it broke.
    void disconnected();
    void readyRead();
    void bytesWritten();
    // A connection attempt failed; description is the system's text.
    void failed(tarvolin::SmtpTransport::Failure failure, const QString& description);
};

// The transport over a plain TCP socket.
class TcpSmtpTransport final : public SmtpTransport {
    Q_OBJECT
public:
    explicit TcpSmtpTransport(QObject* parent = nullptr);
    ~TcpSmtpTransport() override;

    void connectToHost(const QString& host, quint16 port) override;
    void abort() override;
    bool isIdle() const override;
    bool isConnected() const override;
    bool write(const QByteArray& bytes) override;
    QByteArray read(qint64 maxSize) override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    QHostAddress localAddress() const override;

private:
    QTcpSocket* m_socket = nullptr;
    bool m_wasConnected = false;
};

} // namespace tarvolin
