#pragma once

#include "mail/smtp_transport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTimer>

#include <functional>

namespace tarvolin::test {

// An in-process stream to the client for tests of order and timing: the
// test hands over the server's bytes on cue (serve()), or lets answer()
// reply to each command line the client writes, in the next event-loop
// turn as a network would. Every write is kept as it came.
class FakeSmtpTransport final : public SmtpTransport {
public:
    QList<QByteArray> writes; // each write() call's bytes
    qint64 unsent = 0;        // what bytesToWrite() says
    // The reply to a command line (without its line break; "." ends the
    // message); empty: no reply. Unset: nothing is answered by itself.
    std::function<QByteArray(const QByteArray& line)> answer;

    QByteArray written() const { return writes.join(); }

    void connectToHost(const QString&, quint16) override
    {
        m_open = true;
        QTimer::singleShot(0, this, [this] {
            if (m_open)
                emit connected();
        });
    }
    void abort() override { m_open = false; }
    bool isIdle() const override { return !m_open; }
    bool isConnected() const override { return m_open; }
    bool write(const QByteArray& bytes) override
    {
        if (!m_open)
            return false;
        writes << bytes;
        if (answer) {
            m_lineBuffer += bytes;
            qsizetype end;
            while ((end = m_lineBuffer.indexOf("\r\n")) >= 0) {
                const QByteArray line = m_lineBuffer.left(end);
                m_lineBuffer.remove(0, end + 2);
                if (m_inData && line != ".")
                    continue;
                const QByteArray reply = answer(line);
                m_inData = line.toUpper() == "DATA" && reply.startsWith("354");
                if (!reply.isEmpty())
                    QTimer::singleShot(0, this, [this, reply] { serve(reply); });
            }
        }
        return true;
    }
    QByteArray read(qint64 maxSize) override
    {
        const QByteArray part = m_incoming.left(maxSize);
        m_incoming.remove(0, part.size());
        return part;
    }
    qint64 bytesAvailable() const override { return m_incoming.size(); }
    qint64 bytesToWrite() const override { return unsent; }
    QHostAddress localAddress() const override { return QHostAddress(QHostAddress::LocalHost); }
    QHostAddress peerAddress() const override { return QHostAddress(QHostAddress::LocalHost); }

    // The server sends bytes; the client reads them at once.
    void serve(const QByteArray& bytes)
    {
        if (!m_open)
            return;
        m_incoming += bytes;
        emit readyRead();
    }
    // The server closes the connection.
    void hangUp()
    {
        m_open = false;
        emit disconnected();
    }

private:
    QByteArray m_incoming;
    QByteArray m_lineBuffer;
    bool m_open = false;
    bool m_inData = false;
};

// Answers as a willing server does; replies by command word replace the
// usual ones, and a word mapped to an empty reply is never answered.
inline std::function<QByteArray(const QByteArray&)>
willingServer(QByteArray ehlo, QHash<QByteArray, QByteArray> replies = {})
{
    return [ehlo = std::move(ehlo), replies = std::move(replies)](const QByteArray& line) {
        qsizetype stop = 0;
        while (stop < line.size() && line[stop] != ' ' && line[stop] != ':')
            ++stop;
        const QByteArray verb = line == "." ? QByteArray("MESSAGE") : line.left(stop).toUpper();
        if (replies.contains(verb))
            return replies.value(verb);
        if (verb == "EHLO")
            return ehlo;
        if (verb == "DATA")
            return QByteArray("354 End data with <CR><LF>.<CR><LF>\r\n");
        if (verb == "MESSAGE")
            return QByteArray("250 2.0.0 Ok: queued\r\n");
        if (verb == "QUIT")
            return QByteArray("221 2.0.0 Bye\r\n");
        return QByteArray("250 2.0.0 Ok\r\n");
    };
}

} // namespace tarvolin::test
