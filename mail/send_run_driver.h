#pragma once

#include "app/background_job.h"
#include "app/result.h"
#include "mail/send_run_take_on.h"
#include "mail/send_schedule.h"
#include "mail/send_service.h"
#include "mail/sender_account.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tarvolin {

// How an account is named in the transcript: its login at its server, or
// its sender where it has no login.
QString accountName(const SenderAccount& account);

// Carries one run (发送任务) to its end over an ordered list of sender
// accounts, for the window and tarvolin-cli alike. It sends with the first
// account that may send; when that one's send ends paused (its day's cap,
// a reply that stops it for the day, a wait longer than it may wait) or
// the account cannot send at all (no password, no connection, the login
// refused), the account is set aside (paused until when, or failed for
// this run) and the same run is taken on at once from the next account: a
// new session of the run, its mail sent from that account's sender. What
// the run holds decides who is sent to, so that nobody 已接受 is sent the
// mail again and 未确认 recipients are not resent. The run's lease is kept
// from one account to the next and given up at the end.
//
// When every account is set aside, the run pauses until the earliest
// account may send again: paused() and a transcript line say until when
// and why; with waitWhenPaused (the window) the driver goes on by itself
// at that time (the wall clock read again when its timer fires, so that a
// clock that jumped neither starts it early nor makes it send a burst),
// else the run ends there (tarvolin-cli: run resume goes on).
class SendRunDriver final : public QObject {
    Q_OBJECT
public:
    // A wait longer than this ends an account's send when another account
    // could go on meanwhile.
    static constexpr qint64 kSwitchOverWaitMs = 5 * 60'000;
    // The timer of a pause fires at least this often to read the clock.
    static constexpr int kLongestTimerMs = 60'000;

    // Drives the sends of the service (the window's own, or one of its
    // own), which must outlive the driver; made before the front end
    // connects to the service's signals.
    explicit SendRunDriver(SendService& service, QObject* parent = nullptr);
    ~SendRunDriver() override;

    // The accounts, in the order they are used; the first is the one the
    // run starts from.
    void setAccounts(std::vector<SenderAccount> accounts) { m_accounts = std::move(accounts); }
    const std::vector<SenderAccount>& accounts() const { return m_accounts; }
    // The clocks of the pace and of the pause (tests give their own); the
    // service's pace clock is set with it. It must outlive the driver.
    void setPaceClock(const PaceClock& clock);
    // Whether a run whose accounts are all at a limit waits and goes on by
    // itself (the window), or ends paused (tarvolin-cli).
    void setWaitWhenPaused(bool wait) { m_waitWhenPaused = wait; }
    // When the run may send: every account's send keeps to it, and a pause
    // ends no earlier than the schedule's next allowed moment.
    void setSchedule(const SendSchedule& schedule)
    {
        m_schedule = schedule;
        m_service.setSchedule(schedule);
    }
    void setLongestTimer(int milliseconds) { m_longestTimerMs = milliseconds; }
    // The first account's send goes over the service's connection, open
    // already (the window's: start() fails as SendService::send() does
    // when it is not); else each account's send connects and quits.
    void setFirstOverConnection(bool over) { m_firstOverConnection = over; }

    // Sends the job as a run: a new one (record.run 0, its snapshot made
    // from the account that sends first), or the run of record taken on
    // (its lease held, the job and positions of RunTakeOn, the run's other
    // recipients standing as `others`), of this kind. Fails with the
    // reason, nothing started and the lease given up, when there is no
    // account or the first send cannot start.
    // Without a record the send is not logged: an account that cannot
    // send before any mail went is followed by the next, but a pause ends
    // the send (who got the mail is not known).
    Result<> start(const SendJob& job, std::optional<SendRecord> record,
                   TakeOnKind kind = TakeOnKind::Resume,
                   const std::array<qint64, kRecipientStateCount>& others = {});
    // Ends after the transaction under way, as SendService::stop() does; a
    // pause being waited out ends at once.
    void stop();

    bool isActive() const { return m_active; }
    // Waits out a pause (until waitingUntil()).
    bool isWaiting() const { return m_waitingUntil.isValid(); }
    QDateTime waitingUntil() const { return m_waitingUntil; }
    // The run; 0 before the first send has made it.
    qint64 run() const { return m_record.run; }
    // The account sending now (an index of accounts()); -1 for none.
    int currentAccount() const { return m_current; }
    // The pause timer's check: goes on when the wall clock has reached the
    // pause's end, else waits on. The timer calls it; a test may.
    void checkPause();

signals:
    // The service's events and the driver's own, in order.
    void reportedBatch(tarvolin::SendEvents events);
    // Recipients with a final answer, of all recipients of the run's send.
    void progress(int answered, int total);
    // A send of the run starts (at each account): its `recipients` in the
    // job, the run's other recipients standing as `others`.
    void sessionStarted(qint64 run, const std::array<qint64, kRecipientStateCount>& others,
                        int recipients);
    // Every account is at a limit: the run pauses until `until`.
    void paused(const QDateTime& until, const QString& reason);
    // The run's send is over: the counts over all its accounts.
    void finished(const tarvolin::SendResult& result);

private:
    struct AccountState {
        QDateTime pausedUntil;
        QString pauseReason;
        bool failed = false;
    };
    struct TakeOnWork {
        TakeOnRequest request;
        SendRunSession session;
        Result<RunTakeOn> takeOn = failure(QString());
        Result<> recorded;
    };

    void report(const SendEvent& event);
    QDateTime now() const;
    // The first account not set aside; -1 when every one is.
    int nextAccount() const;
    Result<> startSession(int account, SendJob job, SendRecord record,
                          const std::array<qint64, kRecipientStateCount>& others);
    void connectService();
    // Whether the run goes on from another account after this send.
    bool continues(const SendResult& result) const;
    // The session is over: what comes next.
    void sessionOver();
    void accountFailed(const QString& reason);
    // Goes on from the next account, or pauses.
    void goOn();
    void takeOn(int account);
    void takenOn();
    void pause();
    void armPause();
    // The first moment from `at` on that the schedule allows.
    QDateTime allowedFrom(const QDateTime& at) const;
    void finish(SendResult::Outcome outcome, const QString& failure = {});
    void releaseLease();

    SendService& m_service;
    std::vector<SenderAccount> m_accounts;
    std::vector<AccountState> m_states;
    const PaceClock* m_clock = &SystemPaceClock::instance();
    SendSchedule m_schedule;
    bool m_waitWhenPaused = false;
    bool m_firstOverConnection = false;
    int m_longestTimerMs = kLongestTimerMs;

    bool m_active = false;
    bool m_stopRequested = false;
    SendJob m_job; // of a new run that has not been made yet
    SendRecord m_record;
    bool m_logged = false;
    TakeOnKind m_kind = TakeOnKind::Resume;
    bool m_leaseHeld = false;
    int m_total = 0;
    int m_accepted = 0;
    int m_refused = 0;
    int m_sessionTotal = 0;
    int m_current = -1;
    bool m_quitting = false; // the session is sendAndQuit()'s: ended() ends it
    std::optional<SendResult> m_sessionResult;
    std::optional<QString> m_sessionProblem; // no connection, no password
    std::optional<QString> m_notStarted;     // the send could not start on the connection
    bool m_firstSession = true;
    std::array<qint64, kRecipientStateCount> m_sessionOthers{};
    std::optional<SendResult> m_lastPause;
    QDateTime m_waitingUntil;
    QTimer m_pauseTimer;
    BackgroundJob m_takeOnJob;
    std::shared_ptr<TakeOnWork> m_work;
    QString m_lastFailure; // of the last account that could not send
};

} // namespace tarvolin
