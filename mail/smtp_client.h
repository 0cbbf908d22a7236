#pragma once

#include "addressbook/recipient.h"
#include "mail/smtp_message.h"
#include "mail/smtp_options.h"
#include "mail/smtp_reply.h"
#include "mail/smtp_transport.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarvolin {

struct SendJob {
    MailContent mail;
    QList<Recipient> recipients;
};

struct SendResult {
    enum class Outcome { Completed, Failed, Stopped };
    Outcome outcome = Outcome::Failed;
    int total = 0;
    int accepted = 0; // recipients whose message the server accepted
    int refused = 0;  // refused by the server, or not sent for a bad address
    QString failure;  // what went wrong, for Failed
};

// One connection to a mail server and the sends over it.
//
// Everything the user should see is reported as transcript lines, in the
// words of the sending panel; the window and the command-line sender both
// show them. Each line is one line: server text and list text in it have
// their control characters made visible (visibleText()). The client reads
// every reply and matches it to its command: nothing is sent before the
// server's greeting, commands are written in groups only when the server
// offers PIPELINING, and the message goes only after the server's 354. A
// reply that comes before its command was written (or, for the message,
// before its final "." was handed to the network) ends the send as failed:
// the server answered out of turn.
class SmtpClient final : public QObject {
    Q_OBJECT
public:
    explicit SmtpClient(std::unique_ptr<SmtpTransport> transport = {}, QObject* parent = nullptr);
    ~SmtpClient() override;

    void setTimeouts(const SmtpTimeouts& timeouts) { m_timeouts = timeouts; }
    // Recipients per transaction when the server announces no limit (see
    // smtp_options.h); a server's announced limit counts instead of it.
    static constexpr int kDefaultRecipientsPerMessage = tarvolin::kDefaultRecipientsPerMessage;
    void setRecipientsPerMessage(int count)
    {
        m_recipientsPerMessage = count > 0 ? count : kDefaultRecipientsPerMessage;
    }
    int recipientsPerMessage() const { return m_recipientsPerMessage; }
    // The name given in EHLO and HELO; by default the machine's fully
    // qualified name or the local address literal.
    void setLocalName(const QString& name) { m_localName = name; }
    // Security and login for the next connections.
    void setSecurity(ConnectionSecurity security) { m_security = security; }
    ConnectionSecurity security() const { return m_security; }
    void setLogin(const SmtpLogin& login) { m_login = login; }
    // Certificate authorities trusted besides the system's.
    void setExtraCaCertificates(const QList<QSslCertificate>& certificates)
    {
        m_transport->setExtraCaCertificates(certificates);
    }

    // Closes whatever connection or attempt exists and starts connecting.
    // Returns false with a description when the attempt cannot start.
    bool connectToServer(const QString& host, quint16 port, QString* error);
    bool isConnected() const;
    bool isSending() const { return m_send.active; }

    // Starts sending the mail to the recipients. The send goes on in the
    // background; sendFinished() reports its end. Returns false with a
    // description when it cannot start (no connection, a send already
    // running, a sender address the program will not send).
    bool send(const SendJob& job, QString* error);
    // Greets the server, starts TLS and logs in as a send would, then sends
    // QUIT; sends no mail. testFinished() reports the outcome.
    bool testConnection(QString* error);
    // The stop command: with no send running, QUIT. While a send runs, it
    // adds no more recipients, ends the transaction under way (recipients
    // already accepted get the message), reports how far it got and then
    // sends QUIT; a second call closes the connection at once.
    void quit();

    // The header block of the last message sent.
    QByteArray lastHeaders() const { return m_lastHeaders; }

signals:
    void transcript(const QString& line);
    void connected();
    // A connection attempt failed (its transcript line says why).
    void connectFailed(const QString& reason);
    // The connection ended: the server closed it, it broke, or the client
    // gave it up after a timeout or an unreadable reply.
    void closed();
    // Recipients with a final answer, of all recipients of the send.
    void progress(int answered, int total);
    void sendFinished(const tarvolin::SendResult& result);
    // A connection test has ended; failure says why it failed.
    void testFinished(bool ok, const QString& failure);

private:
    enum class Expect {
        Greeting,
        Ehlo,
        Helo,
        StartTls,
        TlsHandshake,
        Auth,
        Mail,
        Rcpt,
        Data,
        Message,
        EmptyMessage,
        Rset,
        Quit
    };
    struct Pending {
        Expect kind;
        int recipient = -1;
        quint64 seq = 0; // order of writing; see m_expectSeq
    };
    enum class RcptState { Waiting, Written, Accepted, Deferred, Queued, Refused };
    enum class Greeting { Waiting, Ready, Refused };

    struct Send {
        bool active = false;
        bool test = false; // a connection test: no mail
        bool startTls = false;
        bool authPlain = false;
        bool authLogin = false;
        SendJob job;
        SmtpMessage message;
        QByteArray mailCommand;
        std::vector<RcptState> states;
        std::vector<bool> logged;
        std::deque<int> pending; // recipients still to go, in order
        bool pipelining = false;
        bool eightBitMime = false;
        int recipientLimit = 0; // per transaction; 0 for none
        bool stopRequested = false;
        QString failure;
        int answered = 0;
        int queued = 0;
        int refused = 0;
        // The transaction under way.
        std::vector<int> chunk;
        std::size_t written = 0;
        std::vector<std::pair<int, QString>> deferred;
        int txnAccepted = 0;
        bool inTransaction = false;
        bool mailWritten = false;
        bool dataWritten = false;
        bool stopAdding = false;
        bool writerScheduled = false;
    };

    void onConnected();
    void onDisconnected();
    void onFailed(SmtpTransport::Failure failure, const QString& description);
    void onEncrypted();
    void onTlsFailed(const QString& reason);
    void sessionReady();
    void startLogin();
    void handleAuthReply(const SmtpReply& reply);
    void onReadyRead();
    void readSome();
    void handleReply(const SmtpReply& reply, quint64 sentBefore);
    void outOfTurn(const SmtpReply& reply, const QString& why);
    void say(const QString& line);
    void expect(Expect kind, int recipient = -1);
    void writeOut(const QByteArray& bytes);
    void armReplyTimer(bool restart = false);
    void onReplyTimeout();
    void onConnectTimeout();
    void fatal(const QString& reason);
    void closeByClient();

    void beginSend();
    void readCapabilities(const SmtpReply& ehlo);
    void prepareMessage();
    void startTransaction();
    void writePipelined();
    void scheduleWriter();
    void writeNextRecipient();
    void endRecipients();
    void transactionEnded();
    void finishSend(SendResult::Outcome outcome);
    void writeQuit();
    QByteArray rcptCommand(int index);
    void logRecipient(int index);
    void refuseRecipient(int index, const QString& why);
    void emitProgress();
    QString localName() const;

    std::unique_ptr<SmtpTransport> m_transport;
    SmtpTimeouts m_timeouts;
    QString m_localName;
    QTimer m_connectTimer;
    QTimer m_replyTimer;
    SmtpReplyReader m_reader;
    std::deque<Pending> m_expected;
    Greeting m_greeting = Greeting::Waiting;
    SmtpReply m_greetingReply;
    bool m_readScheduled = false;
    // Each expected reply gets the next number when its command is written;
    // a reply may answer only a command whose number was given out before
    // the bytes of the reply were read.
    quint64 m_expectSeq = 0;
    // The expected reply the reply timer runs for: the timer bounds the
    // whole reply, however its bytes trickle in.
    quint64 m_timedSeq = 0;
    // Bytes already received when a read left them for the next one, and
    // the number given out by then.
    qint64 m_earlyBytes = 0;
    quint64 m_earlySeq = 0;
    // A reply begun in an earlier read: the number given out when it began.
    std::optional<quint64> m_partialSeq;
    // Changes whenever the client drops a connection, so that a handler
    // running over the old one stops.
    quint64 m_epoch = 0;
    Send m_send;
    QByteArray m_lastHeaders;
    ConnectionSecurity m_security = ConnectionSecurity::None;
    SmtpLogin m_login;
    bool m_connectedReported = false;
    bool m_authenticated = false;
    bool m_closeAfterQuit = false;
    bool m_heardFromServer = false;
    bool m_authLogin = false; // AUTH LOGIN under way, rather than PLAIN
    int m_authStep = 0;
    int m_recipientsPerMessage = kDefaultRecipientsPerMessage;
};

} // namespace tarvolin
