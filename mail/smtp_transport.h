#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

class QSslSocket;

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
    virtual QHostAddress peerAddress() const { return {}; }

    // Connects and starts TLS from the first byte: connected() follows the
    // handshake, tlsFailed() a handshake that failed.
    virtual void connectToHostEncrypted(const QString& host, quint16 port)
    {
        Q_UNUSED(host);
        Q_UNUSED(port);
        emit tlsFailed(QStringLiteral("此连接不支持 TLS 加密"));
    }
    // Starts TLS over the open connection: encrypted() or tlsFailed() follow.
    virtual void startClientEncryption()
    {
        emit tlsFailed(QStringLiteral("此连接不支持 TLS 加密"));
    }
    virtual bool isEncrypted() const { return false; }
    // Certificate authorities trusted besides the system's.
    virtual void setExtraCaCertificates(const QList<QSslCertificate>& certificates)
    {
        Q_UNUSED(certificates);
    }

signals:
    void connected();
    // The server closed the connection, or it broke.
    void disconnected();
    void readyRead();
    void bytesWritten();
    // A connection attempt failed; description is the system's text.
    void failed(tarvolin::SmtpTransport::Failure failure, const QString& description);
    // TLS started over the open connection.
    void encrypted();
    // The TLS handshake failed; reason says why in plain words. The
    // connection is unusable afterwards.
    void tlsFailed(const QString& reason);
};

// Why the server's certificate was not accepted, in plain words: expired,
// not for this name, issuer not trusted…; one phrase per kind of error.
QString describeCertificateErrors(const QList<QSslError>& errors, const QString& host);

// The transport over a TCP socket, with TLS through QSslSocket. The server's
// certificate is checked against the system's trust store and the server's
// name; a certificate that fails stops the connection.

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
    QHostAddress peerAddress() const override;
    void connectToHostEncrypted(const QString& host, quint16 port) override;
    void startClientEncryption() override;
    bool isEncrypted() const override;
    void setExtraCaCertificates(const QList<QSslCertificate>& certificates) override;

private:
    void configureTls(const QString& host);
    void reportTlsFailure();

    QSslSocket* m_socket = nullptr;
    QList<QSslCertificate> m_extraCa;
    QString m_host;
    QList<QSslError> m_sslErrors;
    bool m_wasConnected = false;
    bool m_implicitTls = false;
    bool m_handshaking = false;
    quint64 m_writes = 0; // calls of write(): a read answered needs no quick acknowledgement
};

} // namespace tarvolin
