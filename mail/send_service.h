#pragma once

#include "addressbook/send_account_days.h"
#include "app/result.h"
#include "mail/reply_classifier.h"
#include "mail/send_checks.h"
#include "mail/send_connections.h"
#include "mail/send_limits.h"
#include "mail/send_pacer.h"
#include "mail/send_run_log.h"
#include "mail/smtp_client.h"
#include "mail/smtp_options.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarvolin {

namespace sendservicetext {
// A send logged as a run of an address book on a database server.
inline const QString kServerRunsElsewhere = QStringLiteral(
    "地址库在数据库服务器上: 窗口还不能在服务器上发送。请用 tarvolin-cli send --db 地址库 或 "
    "tarvolin-cli run work 发送任务 发送, 没有发送。");
} // namespace sendservicetext

// Everything a connection to the mail server needs besides the password.
struct SendSettings {
    QString server;
    quint16 port = 25;
    ConnectionSecurity security = ConnectionSecurity::None;
    QString user; // the login name; empty for no login
    // Recipients per transaction when the server announces no limit.
    int recipientsPerMessage = kDefaultRecipientsPerMessage;
    SmtpTimeouts timeouts;
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's
    QString localName;                          // the EHLO name; empty for the machine's
    // The account's pace: what its provider allows (see send_limits.h);
    // none set by default.
    SendLimits limits;
};

// The snapshot of a run of a send with these settings (the security as
// the settings name it) and this mail.
SendRunSnapshot runSnapshot(const SendSettings& settings, const MailContent& mail,
                            const QString& security, const QString& documentPath);

// Whether a send's log whose record keeps the lease (SendRecord::keepLease)
// keeps it after this end: the send paused, or failed before mail could go
// (its connection, its login); after any other end it gives the lease up.
bool keepsLeaseAfter(const SendResult& result);

// The password of a login: the password; nothing when the user declined to
// give one (there is nothing to tell); an error when none can be had.
using PasswordAnswer = Result<std::optional<QString>>;

// Where the password of a login comes from: the window asks its password
// book and then the user, tarvolin-cli an environment variable or the
// secret store.
class PasswordSource {
public:
    using Done = std::function<void(const PasswordAnswer&)>;
    virtual ~PasswordSource() = default;
    // Finds the password of settings.user at settings.server and
    // settings.port; done gets the answer, at once or later on the thread's
    // event loop, and is not called once context has gone.
    virtual void findPassword(const SendSettings& settings, QObject* context, Done done) = 0;
};

// The whole of a send over one connection, for the window and tarvolin-cli
// alike: the settings and the password of the login, the connection, the
// sends over it, stop, and what each send came to.
//
// Two ways to use it. The window connects, sends as often as the user asks
// and stops: connectToServer(), send(), stop(). tarvolin-cli runs one send
// from end to end: sendAndQuit() connects, sends, sends QUIT once the send
// has ended and reports ended() when the server has closed the connection,
// or after quitWait() without that close. The server panel's connection
// test runs the same way with testConnection().
class SendService final : public QObject {
    Q_OBJECT
public:
    // How long a run waits for the server to close after QUIT.
    static constexpr int kQuitWaitMs = 10'000;

    explicit SendService(std::unique_ptr<SmtpTransport> transport = {}, QObject* parent = nullptr);
    ~SendService() override;

    // The source asked for the password of a login; it must outlive the
    // service. Without one a login cannot connect.
    void setPasswordSource(PasswordSource* source) { m_passwords = source; }
    void setQuitWait(int milliseconds) { m_quitWait.setInterval(milliseconds); }
    int quitWait() const { return m_quitWait.interval(); }

    // Closes whatever connection or attempt there is and connects with the
    // settings, first asking for the password when there is a login.
    // connected() or connectFailed() follows; notConnected() when no attempt
    // could start.
    void connectToServer(const SendSettings& settings);
    bool isConnected() const { return m_client.isConnected(); }
    bool isSending() const { return m_client.isSending(); }
    // Starts a send over the connection; sendFinished() reports its end.
    // Fails with the reason when it cannot start (no connection, a send
    // under way, a sender address that cannot be sent).
    Result<> send(const SendJob& job);
    // The stop command: a password still being looked up is no longer
    // waited for; with no send under way QUIT; during a send the send ends
    // after the transaction under way, then QUIT (see SmtpClient::quit()).
    void stop();

    // Connects, sends the job and then QUIT; ended() when it is all over.
    void sendAndQuit(const SendSettings& settings, const SendJob& job);
    // The connection test: connects as a send would (the password from
    // the source), greets the server, starts TLS and logs in, then QUIT;
    // sends no mail. testFinished() tells the outcome unless no attempt
    // was made (notConnected()) or it failed (connectFailed(), closed());
    // ended() when it is all over.
    void testConnection(const SendSettings& settings);

    // The header block of the last message sent.
    QByteArray lastHeaders() const { return m_client.lastHeaders(); }
    // The server's SIZE (SmtpClient::announcedSize()).
    qint64 announcedSize() const { return m_client.announcedSize(); }

    // The account's pace from now on, also during a send: it takes effect
    // at the next transaction. connectToServer() sets the settings' limits.
    void setLimits(const SendLimits& limits) { m_pacer->setLimits(limits); }
    const SendLimits& limits() const { return m_pacer->limits(); }
    // When the sends may go (see SendPacer::setSchedule()), also during a
    // send. A logged send keeps a schedule that holds anything back with
    // its run (SendRunPlan), for the take-ons after it; a send whose
    // schedule cannot be kept does not start.
    void setSchedule(const SendSchedule& schedule)
    {
        m_schedule = schedule;
        m_pacer->setSchedule(schedule);
    }
    const SendSchedule& schedule() const { return m_pacer->schedule(); }
    // What the replies of the server mean (the table of provider replies).
    void setReplyClassifier(const ReplyClassifier& classifier);
    void setReplyMeaning(SmtpClient::ReplyMeaning meaning)
    {
        m_replyMeaning = meaning;
        m_client.setReplyMeaning(std::move(meaning));
    }
    // The clocks of the pace (tests give their own); before a send.
    void setPaceClock(const PaceClock& clock);
    // Waits longer than this close the connection and make a new one after.
    void setLongestIdle(qint64 milliseconds)
    {
        m_longestIdleMs = milliseconds;
        m_client.setLongestIdle(milliseconds);
    }
    // Waits longer than this end the send paused (SmtpClient::setLongestWait()).
    void setLongestWait(qint64 milliseconds)
    {
        m_longestWaitMs = milliseconds;
        m_client.setLongestWait(milliseconds);
    }

    // Logs the sends from now on as runs (发送任务) of the record's
    // database: each send makes a run of its recipients (or, with the
    // record's run, takes that one on), and a send whose run cannot be
    // made or written does not start or stops. None: no log. A logged send
    // leaves out the recipients on the database's suppression list (logged
    // 已屏蔽, told by RecipientsSuppressed) and marks its messages with the
    // run's Message-IDs (RunMessageMarks). The list is checked while the
    // send goes (SendCheckGate): the client takes only the recipients
    // checked so far. One whose list cannot be opened does not start; one
    // whose check fails later stops with its failure.
    void setRecord(std::optional<SendRecord> record) { m_record = std::move(record); }
    // Without a record, the sends from now on are logged by `log` (which
    // must outlive them): a sender of a run on a database server logs each
    // batch into it so. Null: none.
    void setSendLog(SmtpSendLog* log) { m_outsideLog = log; }
    // The run of the last send that was logged; 0 for none.
    qint64 lastRun() const { return m_lastRun; }
    // The log of the send under way (or closing) gives the run's lease up
    // when it closes, though its record kept it; false when no log is open.
    bool giveLeaseUpAtClose();

signals:
    // Every event, in order: the client's as it gives them and the
    // service's own (the password asked for, no connection, the end of a
    // run). The signals below follow from them; a send's end comes with
    // sendFinished().
    void reported(const tarvolin::SendEvent& event);
    // The same events, several at a time (see SmtpClient::reportedBatch()):
    // a receiver takes one or the other.
    void reportedBatch(tarvolin::SendEvents events);
    // The connection of connectToServer() (or of a run) is open; not the
    // new connections a send makes for its pace, which keep it connected.
    void connected();
    // A connection attempt failed; reason is its transcript line.
    void connectFailed(const QString& reason);
    // No connection attempt was made: the password source gave no password
    // (reason empty when the user declined to give one), or the attempt
    // could not start.
    void notConnected(const QString& reason);
    // The connection ended (the server closed it, it broke, or the client
    // gave it up).
    void closed();
    // Recipients with a final answer, of all recipients of the send.
    void progress(int answered, int total);
    void sendFinished(const tarvolin::SendResult& result);
    // A logged send has made (or taken on) its run and starts.
    void runStarted(qint64 run);
    // sendAndQuit(): the send could not start on the connection.
    void sendNotStarted(const QString& reason);
    // testConnection(): the test has ended; failure says why it failed.
    void testFinished(bool ok, const QString& failure);
    // sendAndQuit() or testConnection(): everything is over, the way it
    // went reported before.
    void ended();

private:
    void relay(SendEvents events);
    void report(const SendEvent& event);
    void startConnecting(const SendSettings& settings, const QString& password);
    void onConnected();
    void onSendFinished(const SendResult& result);
    // The send has ended on every connection it had.
    void finishSend(const SendResult& result);
    // A send of one message to each recipient goes over the connections
    // the account's limits ask for (SendLimits::connections, at most
    // kMaxSendConnections), the first being the client's: the job to
    // start on it.
    SendJob overConnections(const SendJob& job);
    // The send's end, once its log is closed (logged: how the close went).
    void sendEnded(const SendResult& sent, const Result<>& logged);
    void onTestFinished(bool ok, const QString& failure);
    void startRun();
    void refuseConnection(const QString& reason);
    void endRun();
    // Writes what the log of the send holds and closes it.
    Result<> closeLog();

    // The day's count of the send's account: read from the database at the
    // start of a logged send, kept up by a writer of its own.
    void startDayCount(const SendJob& job);
    // The writer is told to write what is left (stop), then waited for
    // (end), which reports a failure to write.
    void stopDayCount();
    void endDayCount();
    // A new connection of the send under way, recorded with its run.
    void recordSession();

    // The checks of the job of sendAndQuit(), begun while it connects.
    std::shared_ptr<SendCheckGate> m_checks;
    // The checks of a logged send's job: those begun meanwhile when they
    // are of this job, else begun now.
    std::shared_ptr<SendCheckGate> checksOf(const SendJob& job);
    // Those of the send under way, while it goes.
    std::shared_ptr<SendCheckGate> m_gate;
    // The gate has cleared more: those on the list are logged, and once
    // it is done their count is told.
    void onChecksAdvanced(const std::vector<qsizetype>& newlySuppressed);
    void logLeftOut(const SendCheckGate& gate, const std::vector<qsizetype>& suppressed);
    // Lets the send's gate go once its signal is over.
    void releaseGate();
    std::optional<SendRecord> m_record;
    SmtpSendLog* m_outsideLog = nullptr;
    SendSettings m_settings; // of the last connection
    // The pace of the account of the last connection, and those of the
    // accounts before it, by account.
    std::unique_ptr<SendPacer> m_pacer;
    std::map<QString, std::unique_ptr<SendPacer>> m_otherPacers;
    QString m_pacerAccount;
    const PaceClock* m_clock = nullptr;
    std::unique_ptr<SendPacer> makePacer();
    SendSchedule m_schedule; // every account's pacer keeps it
    // The pacer of the settings' account becomes the client's.
    void usePacerOf(const SendSettings& settings);
    std::unique_ptr<AccountDayWriter> m_days;
    std::unique_ptr<AccountDayWriter> m_endingDays; // stopped, not yet waited for
    QString m_sender;                               // of the logged send under way
    QString m_company;
    std::unique_ptr<SendRunLog> m_log; // of the send under way
    // The log of the send that has ended, while its close waits for the
    // last fold.
    std::unique_ptr<SendRunLog> m_closingLog;
    // What the client tells meanwhile, told after the send's end.
    std::vector<std::function<void()>> m_heldBack;
    qint64 m_lastRun = 0;
    SmtpClient m_client;
    // The login and rules of the connection, for the further connections
    // of a send.
    SmtpLogin m_login;
    SmtpClient::ReplyMeaning m_replyMeaning;
    qint64 m_longestIdleMs = SmtpClient::kLongestIdleMs;
    qint64 m_longestWaitMs = 0;
    // The send under way over several connections (or the last one, while
    // its further connections quit).
    std::unique_ptr<SendConnections> m_connections;
    bool sendingOverConnections() const { return m_connections && m_connections->sending(); }
    PasswordSource* m_passwords = nullptr;
    // Counts the connection attempts: a password that comes for an
    // attempt given up meanwhile connects nothing.
    quint64 m_attempt = 0;
    // The job of sendAndQuit(), until the connection has it.
    std::optional<SendJob> m_runJob;
    bool m_runTest = false; // testConnection(), until the connection has it
    bool m_running = false; // sendAndQuit() or testConnection() has not yet ended
    QTimer m_quitWait;
};

} // namespace tarvolin
