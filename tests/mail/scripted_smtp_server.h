#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace tarvolin::test {

// A small SMTP server on 127.0.0.1 for byte-exact tests: it records every
// byte it receives and answers each command line from a script that a test
// can change. One connection at a time.
class ScriptedSmtpServer final : public QObject {
    Q_OBJECT
public:
    QByteArray greeting = "220 scripted.test ESMTP\r\n";
    int greetingDelayMs = 0;
    // Written at once on accepting, before the delayed greeting (as
    // Postfix's postscreen starts a multi-line greeting to catch clients
    // that talk too early).
    QByteArray greetingStart;
    // The EHLO reply; empty answers "502 5.5.2 Error: command not recognized".
    QByteArray ehloReply = "250-scripted.test\r\n250 8BITMIME\r\n";
    QByteArray heloReply = "250 scripted.test\r\n";
    QByteArray mailReply = "250 2.1.0 Ok\r\n";
    QByteArray rcptReply = "250 2.1.5 Ok\r\n";
    QHash<QByteArray, QByteArray> rcptReplies; // by address, without brackets
    int rcptLimit = 0;                         // 452 after this many per transaction
    QByteArray dataReply = "354 End data with <CR><LF>.<CR><LF>\r\n";
    QByteArray messageReply = "250 2.0.0 Ok: queued\r\n";
    // A reply to give instead of the usual one, by command word (e.g. "DATA").
    QHash<QByteArray, QByteArray> overrides;
    // Close the connection on receiving this command word, without a reply.
    QByteArray dropOn;
    // Never answer this command word.
    QByteArray silentOn;
    // Close the connection as soon as the reply to a message is written.
    bool closeAfterMessage = false;

    QByteArray received;        // every byte, in order
    QList<QByteArray> messages; // each message received, dot-stuffing undone
    QList<int> recipientsPerMessage;
    QList<QList<QByteArray>> recipientLists; // accepted addresses of each message
    int dataReplyDelayMs = 0;
    QByteArray receivedAtDataReply; // what had come when the 354 was written
    qsizetype bytesBeforeGreeting = -1;
    QList<qsizetype> readSizes; // how much came in each read

    ScriptedSmtpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, &ScriptedSmtpServer::accept);
    }

    quint16 port() const { return m_server.serverPort(); }
    bool hasClient() const
    {
        return m_client && m_client->state() == QAbstractSocket::ConnectedState;
    }
    void closeClient()
    {
        if (m_client)
            m_client->disconnectFromHost();
    }
    void writeRaw(const QByteArray& bytes)
    {
        if (m_client)
            m_client->write(bytes);
    }

    // The command lines received, without their line breaks, message text
    // excluded.
    QList<QByteArray> commands;

private:
    void accept()
    {
        QTcpSocket* socket = m_server.nextPendingConnection();
        if (m_client)
            m_client->deleteLater();
        m_client = socket;
        m_buffer.clear();
        m_inData = false;
        m_accepted = 0;
        connect(socket, &QTcpSocket::readyRead, this, &ScriptedSmtpServer::read);
        if (!greetingStart.isEmpty())
            socket->write(greetingStart);
        QTimer::singleShot(greetingDelayMs, socket, [this, socket] {
            bytesBeforeGreeting = received.size();
            socket->write(greeting);
        });
    }

    void reply(const QByteArray& bytes) { m_client->write(bytes); }

    void read()
    {
        const QByteArray data = m_client->readAll();
        readSizes.append(data.size());
        received += data;
        m_buffer += data;
        qsizetype end;
        while (m_client && (end = m_buffer.indexOf("\r\n")) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            if (m_inData) {
                if (line == ".") {
                    m_inData = false;
                    messages.append(m_message);
                    recipientsPerMessage.append(m_accepted);
                    recipientLists.append(m_acceptedList);
                    m_accepted = 0;
                    m_acceptedList.clear();
                    reply(overrides.value("MESSAGE", messageReply));
                    if (closeAfterMessage) {
                        m_client->disconnectFromHost();
                        return;
                    }
                } else {
                    m_message += (line.startsWith('.') ? line.mid(1) : line) + "\r\n";
                }
                continue;
            }
            commands.append(line);
            qsizetype stop = 0;
            while (stop < line.size() && line[stop] != ' ' && line[stop] != ':')
                ++stop;
            const QByteArray verb = line.left(stop).toUpper();
            if (verb == dropOn) {
                m_client->abort();
                m_client = nullptr;
                return;
            }
            if (verb == silentOn)
                continue;
            if (overrides.contains(verb)) {
                reply(overrides.value(verb));
                if (verb == "DATA" && overrides.value(verb).startsWith("354"))
                    startData();
                continue;
            }
            if (verb == "EHLO") {
                reply(ehloReply.isEmpty()
                          ? QByteArray("502 5.5.2 Error: command not recognized\r\n")
                          : ehloReply);
            } else if (verb == "HELO") {
                reply(heloReply);
            } else if (verb == "MAIL") {
                m_accepted = 0;
                m_acceptedList.clear();
                reply(mailReply);
            } else if (verb == "RCPT") {
                const qsizetype open = line.indexOf('<');
                const QByteArray address = line.mid(open + 1, line.indexOf('>') - open - 1);
                if (rcptLimit > 0 && m_accepted >= rcptLimit) {
                    reply("452 4.5.3 Error: too many recipients\r\n");
                } else if (rcptReplies.contains(address)) {
                    reply(rcptReplies.value(address));
                } else {
                    ++m_accepted;
                    m_acceptedList.append(address);
                    reply(rcptReply);
                }
            } else if (verb == "DATA") {
                if (m_accepted == 0) {
                    reply("554 5.5.1 Error: no valid recipients\r\n");
                } else {
                    startData();
                    QTimer::singleShot(dataReplyDelayMs, m_client, [this] {
                        receivedAtDataReply = received;
                        reply(dataReply);
                    });
                }
            } else if (verb == "RSET") {
                m_accepted = 0;
                reply("250 2.0.0 Ok\r\n");
            } else if (verb == "QUIT") {
                reply("221 2.0.0 Bye\r\n");
                m_client->disconnectFromHost();
                return;
            } else {
                reply("502 5.5.2 Error: command not recognized\r\n");
            }
        }
    }

    void startData()
    {
        m_inData = true;
        m_message.clear();
    }

    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    QByteArray m_buffer;
    QByteArray m_message;
    bool m_inData = false;
    int m_accepted = 0;
    QList<QByteArray> m_acceptedList;
};

} // namespace tarvolin::test
