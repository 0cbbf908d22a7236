#pragma once

#include "mail/smtp_client.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvolin {

// What the further connections of a send are made with: the same server,
// security, login and rules as its first.
struct ConnectionSetup {
    QString host;
    quint16 port = 25;
    ConnectionSecurity security = ConnectionSecurity::None;
    SmtpLogin login;
    SmtpTimeouts timeouts;
    int recipientsPerMessage = kDefaultRecipientsPerMessage;
    QList<QSslCertificate> extraCaCertificates;
    QString localName;
    SmtpClient::ReplyMeaning replyMeaning; // none: the client's own table
    qint64 longestIdleMs = SmtpClient::kLongestIdleMs;
    qint64 longestWaitMs = 0;
};

// The log of a send as its several connections share it: each client asks
// the send's log for leave before its messages, and every one of them that
// waits hears the answer (the log itself keeps one waiter).
class SharedSendLog final : public SmtpSendLog {
public:
    explicit SharedSendLog(SmtpSendLog& log)
        : m_log(log)
    {
    }
    void record(const SendEvent& event) override { m_log.record(event); }
    void settled() override { m_log.settled(); }
    Result<> status() override { return m_log.status(); }
    bool messageMayGo(Cleared cleared) override;

private:
    SmtpSendLog& m_log;
    // The waiters since the log last cleared; the log's one waiter tells
    // them all, as what it clears holds the marks of every message before.
    std::shared_ptr<std::vector<Cleared>> m_waiting = std::make_shared<std::vector<Cleared>>();
};

// One send of a message to each recipient over several connections at once:
// the send's first connection (the client the caller connected and started
// the send on) and further ones made once the first has logged in, each
// taking the next recipients from the job's queue, all of them under the
// account's one pacer (each connection with its share), their events
// told together in the order they come. A connection that fails gives the
// recipients it took and never wrote back to the queue, for the others; a
// connection that has finished takes on what another gave back. The send
// has ended when no connection sends any more; its result counts them all.
class SendConnections final : public QObject {
    Q_OBJECT
public:
    // count: the connections in all, the first among them (2 or more).
    SendConnections(SmtpClient& first, ConnectionSetup setup, int count, SendPacer* pacer,
                    QObject* parent = nullptr);
    ~SendConnections() override;

    // The job to start on the first connection: the queue set.
    SendJob prepare(SendJob job);
    // The log of the send (none: not logged); the first connection's, too,
    // is to be shared(). Before the first's send starts.
    void setSendLog(SmtpSendLog* log);
    SmtpSendLog* shared() { return m_shared ? &*m_shared : nullptr; }

    // The first connection's events and end, as the caller hears them:
    // firstFinished() gives the send's result once every connection has
    // ended, or nothing while another still sends.
    void observeFirst(SendEvents events);
    std::optional<SendResult> firstFinished(const SendResult& result);
    // The recipients with a final answer over all connections, the first
    // having answered this many in its send under way.
    int answered(int firstAnswered);
    // The stop command for every further connection (the first's is the
    // caller's): each ends after its transaction under way.
    void stop();
    bool sending() const { return !m_ended; }

signals:
    // The further connections' events, as they give them.
    void reportedBatch(tarvolin::SendEvents events);
    // Their answered recipients changed: the total over all connections.
    void progress(int answered, int total);
    // A further connection is open (for the run's record of connections).
    void connectionOpened();
    // The send has ended on a further connection's end.
    void finished(const tarvolin::SendResult& result);

private:
    struct Connection {
        SmtpClient* client = nullptr;      // the first: the caller's
        std::unique_ptr<SmtpClient> owned; // the further ones
        bool sending = false;              // a send of the job under way
        bool connecting = false;           // not yet open
        bool gone = false;                 // failed or closed: takes nothing more
        int took = 0;                      // recipients its send under way took
        int failed = 0;   // of them, left by a failed transaction (暂时失败, 未确认…)
        int answered = 0; // by its send under way
        int answeredBefore = 0; // by its sends that have ended
    };

    void openFurther();
    void observe(Connection& connection, SendEvents events);
    // A send of a connection has ended: its counts kept, the queue's
    // recipients given to whoever is free; the result once all have ended.
    // sent: the connection's send ended with result (else it did not start).
    std::optional<SendResult> ended(Connection& connection, const SendResult& result, bool sent);
    // Starts the job on the connection when recipients wait.
    void startOn(Connection& connection);
    SendResult outcome() const;
    void quitFurther();

    SmtpClient& m_first;
    ConnectionSetup m_setup;
    int m_count = 1;
    SendPacer* m_pacer = nullptr;
    SendJob m_job;
    std::optional<SharedSendLog> m_shared;
    std::vector<Connection> m_connections; // [0] is the first
    bool m_furtherOpened = false;
    bool m_stopped = false;
    // A connection's server stopped the send (not a lost connection): the
    // others end too.
    bool m_halted = false;
    bool m_ended = false;
    // What the sends that have ended came to.
    int m_accepted = 0;
    int m_refused = 0;
    QString m_failure;     // the first failure that left recipients unsent
    QString m_lastFailure; // of any send
    bool m_firstSessionFailed = false;
    bool m_tookAny = false; // a send took recipients
    QDateTime m_pausedUntil;
    QString m_pauseReason;
};

} // namespace tarvolin
