#pragma once

#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/mime_message.h"
#include "mail/recipient_messages.h"
#include "mail/reply_classifier.h"
#include "mail/send_events.h"
#include "mail/send_pacer.h"
#include "mail/smtp_message.h"
#include "mail/smtp_options.h"
#include "mail/smtp_reply.h"
#include "mail/smtp_session.h"
#include "mail/smtp_transaction.h"
#include "mail/smtp_transport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tarvolin {

// The recipients still to go of a send over several connections at once,
// by their place in the send's list: each connection's send takes the next
// ones as it goes, and gives back at its end those it took and never wrote
// to the server (their RCPT command, or the message after it, never went),
// so that another connection sends them. One thread's.
class RecipientQueue {
public:
    // All of a list of count recipients, in order.
    explicit RecipientQueue(int count);
    bool empty() const { return m_indices.empty(); }
    int size() const { return int(m_indices.size()); }
    int take();
    int front() const { return m_indices.front(); }
    // Back to the front, in their order.
    void giveBack(const std::vector<int>& indices);

private:
    std::deque<int> m_indices;
};

class RunMessageMarks;

// Which recipients of a send may go yet (SendJob::gate), told on the
// client's thread: the send takes only cleared ones, in order, leaves out
// the suppressed among them without a command, waits for advanced() when
// it reaches one not cleared yet, and fails with failure() once there is
// one.
class RecipientGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isCleared(qsizetype index) const = 0;
    virtual bool isSuppressed(qsizetype index) const = 0;
    virtual const std::optional<QString>& failure() const = 0;

signals:
    // More are cleared (newly suppressed: those of them that are left
    // out, ascending), or it failed.
    void advanced(const std::vector<qsizetype>& newlySuppressed);
};

struct SendJob {
    MailContent mail;
    QList<Recipient> recipients;
    // Set: each recipient gets a message of their own (To: them, the fields
    // filled), one transaction each; none: one message to all.
    std::shared_ptr<const RecipientMessages> each;
    // Set (and each not): this message, as built, to all instead of one
    // built from mail, whose sender still makes the envelope.
    std::shared_ptr<const MimeMessage> built;
    // Set: the send takes its recipients from the queue, which other
    // connections' sends of the same job share; none: all of them.
    std::shared_ptr<RecipientQueue> queue;
    // Set for a logged send: the Message-IDs (and, each their own, the
    // refusal tokens) of its run's messages.
    std::shared_ptr<const RunMessageMarks> marks;
    // Set without each: the one message to all is this rich mail's
    // (RecipientMessages::messageToAll()); none: the plain mail's.
    std::shared_ptr<const RecipientMessages> richToAll;
    // Set: the suppression check is still being read. The send takes only
    // the recipients it has cleared, waits for the others, leaves out
    // those on the list (the log tells them) and fails when it fails.
    std::shared_ptr<RecipientGate> gate;
};

struct SendResult {
    enum class Outcome { Completed, Failed, Stopped };
    Outcome outcome = Outcome::Failed;
    int total = 0;
    int accepted = 0; // recipients whose message the server accepted
    int refused = 0;  // refused by the server, or not sent for a bad address
    QString failure;  // what went wrong, for Failed
    // Stopped at the day's cap of the account (or a wait longer than the
    // client may wait, see SmtpClient::setLongestWait()): when it may go
    // on, and why it stopped, in the user's words.
    QDateTime pausedUntil;
    QString pauseReason;
    // Failed before mail could go on a connection of the send: the
    // connection, its greeting, TLS or the login. What failed is the
    // account's (its server, its login), not the mail's.
    bool sessionFailed = false;
};

// What keeps the log of a send (SendRunLog): it hears each event of a send
// as the client reports it, before the client has settled; it may stop the
// send before each transaction; and the message of a transaction goes out
// only once the log has what it is about to send.
class SmtpSendLog {
public:
    using Cleared = std::function<void(const Result<>&)>;
    virtual ~SmtpSendLog() = default;
    // An event of the send under way, at the moment it is reported.
    virtual void record(const SendEvent& event) = 0;
    // The client has settled after a reply, a timer or a call: what was
    // recorded since the last time may be written.
    virtual void settled() = 0;
    // Asked before each transaction and each group of commands: a failure
    // stops the send, with its text as the send's failure.
    virtual Result<> status() = 0;
    // The message of the recipients accepted so far is about to be written
    // (the server has answered 354): true when the log holds their marks
    // already; else false, and cleared gets, later on the client's thread,
    // success once it does or the failure that keeps it from doing so.
    virtual bool messageMayGo(Cleared cleared) = 0;
};

// One connection to a mail server and the sends over it.
//
// The client reports what happens as typed events (send_events.h): the
// connection, each recipient accepted or refused with the server's reply,
// each transaction queued or failed, progress and the end of each send;
// the front ends make the transcript from them (SendTranscript). Events
// go out only once the client has settled after a reply, a timer or a
// call: a handler may call back into it (stop, send, delete it) and meets
// a consistent object, and the events it causes follow those already due.
// (A handler that runs an event loop of its own holds the client's later
// events until it returns.)
//
// The client reads every reply and matches it to its command: nothing is sent
// before the server's greeting, commands are written in groups only when the
// server offers PIPELINING, and the message goes only after the server's 354
// and the send log's leave (SmtpSendLog::messageMayGo()): until the log has
// cleared it, nothing more goes. With PIPELINING the next transaction's MAIL,
// RCPT commands and DATA follow the final "." at once (RFC 2920), so that a
// transaction costs one round trip: never more than one transaction ahead,
// and its events held until the one before it has ended, so that they come in
// the order they would without it. A reply that comes before its command was
// written (or, for the message, before its final "." was handed to the
// network) ends the send as failed: the server answered out of turn. The
// greeting, EHLO, STARTTLS and AUTH are a SmtpSession's; each MAIL … final
// reply is a SmtpTransaction's.
class SmtpClient final : public QObject, private SmtpWire {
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
    bool isSending() const { return m_run.has_value(); }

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
    // The largest message the server said it takes (SIZE) when last
    // greeted; 0 for none said or not yet greeted.
    qint64 announcedSize() const { return m_session.capabilities().sizeLimit; }

    // The log of the sends from now on (it must outlive them); none: no log.
    void setSendLog(SmtpSendLog* log) { m_log = log; }

    // The pace of the sends from now on (it must outlive them): asked
    // before each transaction, told of each one's end; none: no pace. A
    // wait is a timer on this thread; a new connection goes to the same
    // server with the same login; the day's cap stops the send with
    // SendResult::pausedUntil.
    // Several connections of one send share a pacer, each with a number of
    // its own (see SendPacer::next()).
    void setPacer(SendPacer* pacer, int connection = 0)
    {
        m_pacer = pacer;
        m_paceConnection = connection;
    }
    // What the replies of the server to the steps of a transaction mean,
    // for those that are not a plain yes; by default the program's table
    // (ReplyClassifier::shipped()). A rule the table knows that asks the
    // send to wait, reconnect, send fewer recipients per message, stop for
    // the day or stop is acted on, unless it only explains (the standard
    // codes' rules); otherwise (and for every reply the table does not
    // know) the reply counts as it always has: the recipient refused or
    // put off, the transaction failed.
    using ReplyMeaning = std::function<ReplyAction(const SmtpReply&, ReplyStage)>;
    void setReplyMeaning(ReplyMeaning meaning) { m_replyMeaning = std::move(meaning); }
    // A wait longer than this closes the connection first and makes a new
    // one at its end: servers drop a connection idle for minutes.
    static constexpr qint64 kLongestIdleMs = 60'000;
    void setLongestIdle(qint64 milliseconds) { m_longestIdleMs = milliseconds; }
    // A wait longer than this (of the pace or asked by a reply) is not
    // waited: the send stops, paused until the wait's end
    // (SendResult::pausedUntil), so that another account can go on
    // meanwhile. 0: every wait is waited.
    void setLongestWait(qint64 milliseconds) { m_longestWaitMs = milliseconds; }

signals:
    // Every event, in order; the signals below follow from them.
    void reported(const tarvolin::SendEvent& event);
    // The same events, several at a time: those due together up to the
    // next one with a signal of its own (connected(), progress()…) or the
    // next sendFinished(), which come after them. A receiver takes one or
    // the other; the events are valid for the call.
    void reportedBatch(tarvolin::SendEvents events);
    void connected();
    // A connection attempt failed; reason is its transcript line.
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
    // A reply awaited, in the order the commands were written.
    struct Awaited {
        SmtpStep step;
        int recipient = -1;
        quint64 seq = 0; // order of writing; see m_expectSeq
        // Written for a send or test that has ended since: its reply is
        // matched, and left alone.
        bool orphan = false;
        // For the message (or the final "." alone): the bytes handed to the
        // transport up to its end, and the writes by then (0: not written yet).
        quint64 end = 0;
        quint64 writes = 0;
    };
    // The connection as the client sees it: Idle once the client has
    // given it up (or before the first attempt), so that what the
    // transport still reports of it is not taken for a new one.
    enum class Link { Idle, Connecting, Open };

    // A send or a connection test, from the call to its end.
    struct Run {
        enum class Kind { Send, Test };
        enum class State {
            Greeting,     // waits for the server's greeting
            Session,      // EHLO, STARTTLS, AUTH
            Transactions, // mail goes (or waits for its pace)
            Renewing,     // QUIT written for a new connection; its close awaited
            Reconnecting  // closed: a new connection is made when the timer ends
        };
        Kind kind = Kind::Send;
        State state = State::Greeting;
        SendJob job;
        SmtpMessage message; // one to all; empty when each has their own
        // Each their own: the message of the recipient cutChunk() cut.
        SmtpMessage eachMessage;
        // Why every recipient is refused without a command (the one
        // message to all is over the server's SIZE); empty: none.
        QString refusal;
        QByteArray mailCommand;    // MAIL FROM without BODY= for each their own
        bool eightBitMime = false; // the server's 8BITMIME, for each their own
        // The Date of each their own: the local time read again once a
        // second has passed (reading it reads the time zone's file), kept
        // with its offset from UTC.
        QDateTime messageDate;
        QElapsedTimer messageDateAge;
        std::deque<int> pending;   // recipients still to go, in order
        std::vector<bool> written; // the recipient's first RCPT was reported
        int recipientLimit = 0;    // per transaction; 0 for none
        // Lowered on a server's word (fewer recipients per message): kept
        // over new connections; 0 for none.
        int replyLimit = 0;
        qint64 renewAfterMs = 0; // Renewing: the wait before the new connection
        QDateTime pausedUntil;
        QString pauseReason;
        // What a reply asked, done once the transaction has ended.
        std::optional<ReplyAction> replyAction;
        // The connection is closed, not ended with QUIT, once the send has
        // ended: a transaction ahead has its commands out.
        bool closeAfter = false;
        bool stopRequested = false;
        // No transaction: the next recipient is not cleared yet by the
        // job's gate.
        bool gateWaiting = false;
        int leftOut = 0; // on the suppression list, by the gate
        QString failure;
        int answered = 0;
        int queued = 0;
        int refused = 0;
        std::optional<SmtpTransaction> transaction; // the one under way
        // With PIPELINING, once the message of the one under way is written:
        // the recipients it did not take carried over, the next chunk cut
        // and its commands written. Its effects on the send (the recipient
        // limit, the events) wait for the end of the one under way; if that
        // one fails, the send ends without them, as it would had the next
        // never begun.
        struct Ahead {
            std::optional<SmtpTransaction> transaction; // none: nobody left
            int recipientLimit = 0;
            std::vector<SendEvent> carried; // the carry-over's events
            std::vector<SendEvent> held;    // the cut's and the transaction's
        };
        std::optional<Ahead> ahead;
    };
    class Settle;
    class HeldWire;

    // SmtpWire
    void write(const QByteArray& bytes) override;
    // Hands bytes to the transport and counts them; false when it takes none.
    bool put(const QByteArray& bytes);
    void await(SmtpStep step, int recipient = -1) override;
    void report(SendEvent event) override;

    void onConnected();
    void onDisconnected();
    void onFailed(SmtpTransport::Failure failure, const QString& description);
    void onEncrypted();
    void onTlsFailed(const QString& reason);
    void onBytesWritten();
    // Tells the transaction once its message has all gone to the network.
    void noteMessageOut();
    void readSome();
    void handleReply(const SmtpReply& reply, quint64 sentBefore);
    void sessionStep(const SmtpSession::Outcome& outcome);
    void startTls();
    void outOfTurn(const SmtpReply& reply, const QString& why);
    void armReplyTimer(bool restart = false);
    void onReplyTimeout();
    void onConnectTimeout();
    void connectFailure(const QString& reason, bool refused = false);
    void fatal(const QString& reason);
    void closeByClient();
    void flushEvents();
    void deliver(SendEvents events, const QPointer<SmtpClient>& self);

    void startRun();
    void greeted();
    void sessionReady();
    void startTransaction();
    // Asks the pacer before a transaction: true to go now, with limit
    // lowered to what it allows; false when the send waits, renews its
    // connection or pauses (each said in the transcript).
    bool paceAllows(int& limit);
    void waitThenGo(qint64 ms, send_event::Paced event);
    void onPaceTimer();
    // QUIT, then a new connection after delayMs once the server has closed.
    void renewConnection(qint64 delayMs);
    // The old connection is gone: the new one is made after the delay.
    void connectionRenewed();
    void openConnection();
    void pauseForDay(const QDateTime& until, const QString& reason,
                     send_event::Paced::Kind kind = send_event::Paced::Kind::PauseForDay,
                     qint64 waitMs = 0);
    // What a reply that is not a plain yes asks of the send, by the
    // classifier: true when the send did something else than the usual
    // (it waits, renews, pauses or sends fewer per message).
    bool actOnReply(const SmtpReply& reply, ReplyStage stage);
    // The transaction's end told to the pacer.
    void paceEnded(const SmtpTransaction& transaction);
    // After a transaction: what a reply asked, then the next transaction.
    void goOn();
    // The recipients a transaction did not take go back to the front of
    // those still to go; a 452 lowers the limit.
    void carryOver(const SmtpTransaction& transaction, int& recipientLimit, SmtpWire& wire);
    // The next recipients, up to the limit; bad addresses are refused.
    // The transaction of a chunk: its message the one to all, or the
    // recipient's own.
    SmtpTransaction::Setup transactionSetup(std::vector<int> chunk, bool pipelining);
    std::vector<int> cutChunk(int recipientLimit, SmtpWire& wire);
    // The job's gate has cleared more recipients, or failed.
    void onGateAdvanced();
    // How a send that ran out of recipients ends.
    SendResult::Outcome endOfList() const;
    // Recipients still to go: its own, or in the shared queue.
    bool hasPending() const;
    // The recipients this send took from its shared queue and never wrote
    // go back to it.
    void giveBackUnsent();
    // The message of a recipient of each their own, with the Date of the run.
    Result<SmtpMessage> eachMessage(const Recipient& recipient);
    // The server has answered 354: the message goes once the log has
    // cleared it (writeCleared()); until then the transaction is Gated.
    void writeMessage();
    // Asks the log, once for each message, right before it and its final
    // "." are written: false holds the message back until messageCleared().
    bool messageMayGo();
    void messageCleared(const Result<>& cleared);
    // Writes the message, and with PIPELINING the next transaction's
    // commands in the same write.
    void writeCleared();
    void beginAhead();
    void takeAhead();
    // The transport has taken the awaited message's end into the network.
    bool messageHandedOver(const Awaited& awaited) const;
    void writeGroups();
    void transactionEnded();
    // False, the send ended as failed, when its log can no longer be written.
    bool logWritable();
    void finishRun(SendResult::Outcome outcome);
    void writeQuit();
    void reportProgress();
    QString localName() const;

    std::unique_ptr<SmtpTransport> m_transport;
    SmtpTimeouts m_timeouts;
    QString m_localName;
    QTimer m_connectTimer;
    QTimer m_replyTimer;
    QTimer m_readTimer;  // reads on in the next turn what one read left
    QTimer m_writeTimer; // writes the next pipelined group in the next turn
    QTimer m_failTimer;  // gives the connection up after a write failed
    SmtpReplyReader m_reader;
    std::deque<Awaited> m_expected;
    Link m_link = Link::Idle;
    SmtpSession m_session;
    // Each expected reply gets the next number when its command is written;
    // a reply may answer only a command whose number was given out before
    // the bytes of the reply were read.
    quint64 m_expectSeq = 0;
    // The expected reply the reply timer runs for: the timer bounds the
    // whole reply, however its bytes trickle in.
    quint64 m_timedSeq = 0;
    // For a message: the timer waits for the reply to its final ".", which
    // has gone (rather than for the next piece to go).
    bool m_timedToEnd = false;
    // Bytes already received when a read left them for the next one, and
    // the number given out by then.
    qint64 m_earlyBytes = 0;
    quint64 m_earlySeq = 0;
    // A reply begun in an earlier read: the number given out when it began.
    std::optional<quint64> m_partialSeq;
    // Its complete lines reported by then.
    qsizetype m_partialLines = 0;
    // Bytes handed to the transport, and its writes, since it was made.
    quint64 m_bytesQueued = 0;
    quint64 m_writeCount = 0;
    // Writes gathered into one while the message and the commands ahead
    // are made.
    bool m_gathering = false;
    QByteArray m_gathered;
    std::optional<Run> m_run;
    // What waits to go out once the client has settled: the events, and
    // the ends of sends, each before the event of its index.
    std::vector<SendEvent> m_events;
    std::vector<std::pair<std::size_t, SendResult>> m_results;
    int m_busy = 0; // calls and handlers under way; events wait for the outermost
    bool m_flushing = false;
    QByteArray m_lastHeaders;
    ConnectionSecurity m_security = ConnectionSecurity::None;
    SmtpLogin m_login;
    bool m_closeAfterQuit = false;
    bool m_heardFromServer = false;
    int m_recipientsPerMessage = kDefaultRecipientsPerMessage;
    SmtpSendLog* m_log = nullptr;
    SendPacer* m_pacer = nullptr;
    int m_paceConnection = 0;
    ReplyMeaning m_replyMeaning;
    qint64 m_longestIdleMs = kLongestIdleMs;
    qint64 m_longestWaitMs = 0;
    QTimer m_paceTimer; // a wait of the pace, or before a new connection
    QMetaObject::Connection m_gateConnection;
    QString m_host;
    quint16 m_port = 0;
    // Counts the messages the log was asked to clear: an answer for one
    // whose send has ended since clears nothing.
    quint64 m_gate = 0;
};

} // namespace tarvolin
