#include "mail/send_run_driver.h"

#include <algorithm>
#include <limits>

namespace tarvolin {

QString accountName(const SenderAccount& account)
{
    if (account.settings.user.isEmpty())
        return QStringLiteral("%1 (%2)").arg(account.sender, account.settings.server);
    return QStringLiteral("%1 (%2)").arg(account.settings.user, account.settings.server);
}

SendRunDriver::SendRunDriver(SendService& service, QObject* parent)
    : QObject(parent)
    , m_service(service)
{
    m_pauseTimer.setSingleShot(true);
    connect(&m_pauseTimer, &QTimer::timeout, this, &SendRunDriver::checkPause);
    connect(&m_takeOnJob, &BackgroundJob::finished, this, &SendRunDriver::takenOn);
    connectService();
}

SendRunDriver::~SendRunDriver()
{
    m_service.disconnect(this);
    m_takeOnJob.cancelAndWait();
    if (m_work && m_work->takeOn)
        m_leaseHeld = true; // taken by the worker, never used
    // A send under way gives the lease up itself, once its log is written.
    if (m_active && m_service.giveLeaseUpAtClose())
        m_leaseHeld = false;
    releaseLease();
}

void SendRunDriver::setPaceClock(const PaceClock& clock)
{
    m_clock = &clock;
    m_service.setPaceClock(clock);
}

QDateTime SendRunDriver::now() const
{
    return m_clock->localNow();
}

void SendRunDriver::report(const SendEvent& event)
{
    emit reportedBatch(SendEvents(&event, 1));
}

void SendRunDriver::connectService()
{
    // Made before the front ends connect theirs, so that the driver has
    // heard of a send's end (and given the lease up when nothing follows)
    // before they show it.
    connect(&m_service, &SendService::runStarted, this,
            [this](qint64 run) {
                if (!m_active)
                    return;
                m_record.run = run;
                m_leaseHeld = true;
                emit sessionStarted(run, m_sessionOthers, m_sessionTotal);
            }),
        connect(&m_service, &SendService::progress, this, [this](int answered, int total) {
            if (m_active)
                emit progress(m_total - total + answered, m_total);
        });
    connect(&m_service, &SendService::sendFinished, this, [this](const SendResult& result) {
        if (!m_active)
            return;
        m_sessionResult = result;
        // The log gave the lease up unless another account may go on; a
        // send after which none does gives it up at once: nobody waits for
        // the QUIT to take the run on.
        if (!keepsLeaseAfter(result))
            m_leaseHeld = false;
        else if (!continues(result))
            releaseLease();
        if (!m_quitting) // the send over the window's connection
            QMetaObject::invokeMethod(this, &SendRunDriver::sessionOver, Qt::QueuedConnection);
    });
    connect(&m_service, &SendService::notConnected, this, [this](const QString& reason) {
        if (m_active)
            m_sessionProblem = reason.isEmpty() ? QStringLiteral("没有给出登录密码") : reason;
    });
    connect(&m_service, &SendService::connectFailed, this, [this](const QString& reason) {
        if (m_active)
            m_sessionProblem = reason;
    });
    connect(&m_service, &SendService::sendNotStarted, this, [this](const QString& reason) {
        if (m_active)
            m_notStarted = reason;
    });
    // The send is over once the service has ended its run: the next
    // account's connection is made in the next turn, not inside the
    // service's own call.
    connect(&m_service, &SendService::ended, this, [this] {
        if (m_active && m_quitting)
            QMetaObject::invokeMethod(this, &SendRunDriver::sessionOver, Qt::QueuedConnection);
    });
}

bool SendRunDriver::continues(const SendResult& result) const
{
    if (m_stopRequested)
        return false;
    bool others = false; // another account may yet send
    for (std::size_t i = 0; i < m_states.size(); ++i)
        others = others || (int(i) != m_current && !m_states[i].failed);
    // Without a log, only a send that sent nothing can go on from another
    // account.
    const bool canGoOn = m_logged || result.accepted + result.refused == 0;
    if (result.outcome == SendResult::Outcome::Failed)
        return result.sessionFailed && canGoOn && others;
    // Another account goes on, or the run pauses (and says so).
    return result.pausedUntil.isValid() && m_logged;
}

Result<> SendRunDriver::start(const SendJob& job, std::optional<SendRecord> record, TakeOnKind kind,
                              const std::array<qint64, kRecipientStateCount>& others)
{
    if (m_active)
        return failure(QStringLiteral("发送任务正在发送"));
    m_logged = record.has_value();
    m_record = record ? std::move(*record) : SendRecord{};
    m_leaseHeld = m_record.run != 0; // taken on: the caller holds it
    if (m_accounts.empty()) {
        releaseLease();
        return failure(QStringLiteral("没有可以发送的账户"));
    }
    m_states.assign(m_accounts.size(), {});
    m_kind = kind;
    m_total = int(job.recipients.size());
    m_accepted = 0;
    m_refused = 0;
    m_stopRequested = false;
    m_lastPause.reset();
    m_firstSession = true;
    m_active = true;
    // A new run's mail and recipients, for an account after the first when
    // the first made no run.
    if (m_record.run == 0)
        m_job = job;
    const Result<> started = startSession(0, job, m_record, others);
    if (!started) {
        m_active = false;
        m_job = {};
        releaseLease();
    }
    return started;
}

Result<> SendRunDriver::startSession(int account, SendJob job, SendRecord record,
                                     const std::array<qint64, kRecipientStateCount>& others)
{
    m_current = account;
    const SenderAccount& from = m_accounts[std::size_t(account)];
    // Providers refuse a From that is not the login's: each account sends
    // as itself.
    if (!from.sender.isEmpty())
        job.mail.sender = from.sender;
    if (!from.company.isEmpty())
        job.mail.company = from.company;
    if (record.run == 0) {
        SendRunMail kept = std::move(record.snapshot.mail);
        record.snapshot =
            runSnapshot(from.settings, job.mail, from.security, record.snapshot.documentPath);
        record.snapshot.mail = std::move(kept);
    }
    record.keepLease = true;
    m_sessionOthers = others;
    m_sessionTotal = int(job.recipients.size());
    m_sessionResult.reset();
    m_sessionProblem.reset();
    m_notStarted.reset();
    m_service.setRecord(m_logged ? std::optional(std::move(record)) : std::nullopt);
    const bool over = std::exchange(m_firstSession, false) && m_firstOverConnection;
    m_quitting = !over;
    if (over)
        return m_service.send(job);
    m_service.sendAndQuit(from.settings, job);
    return {};
}

void SendRunDriver::sessionOver()
{
    if (!m_active || m_current < 0)
        return;
    const std::optional<SendResult> result = std::exchange(m_sessionResult, std::nullopt);
    if (result) {
        m_accepted += result->accepted;
        m_refused += result->refused;
    }
    if (m_stopRequested)
        return finish(SendResult::Outcome::Stopped);
    if (m_notStarted)
        return finish(SendResult::Outcome::Failed, *m_notStarted);
    if (m_sessionProblem && !result) {
        accountFailed(*m_sessionProblem);
        if (m_accounts.size() == 1)
            return finish(SendResult::Outcome::Failed, *m_sessionProblem);
        return goOn();
    }
    if (!result)
        return finish(SendResult::Outcome::Failed, QStringLiteral("发送没有开始"));
    if (!continues(*result)) {
        if (result->pausedUntil.isValid()) {
            m_lastPause = result;
            m_lastPause->pausedUntil = allowedFrom(result->pausedUntil);
        }
        return finish(result->outcome, result->failure);
    }
    if (result->outcome == SendResult::Outcome::Failed) {
        accountFailed(result->failure);
        return goOn();
    }
    AccountState& state = m_states[std::size_t(m_current)];
    state.pausedUntil = allowedFrom(result->pausedUntil);
    state.pauseReason = result->pauseReason;
    // Outside the schedule no account may send: the run waits for its next
    // allowed moment rather than connecting from the others to hear it.
    if (const QDateTime at = now(); !m_schedule.problem() && !m_schedule.allows(at)) {
        const QDateTime allowed = m_schedule.nextAllowed(at);
        for (AccountState& other : m_states) {
            if (!other.failed && (!other.pausedUntil.isValid() || other.pausedUntil < allowed)) {
                other.pausedUntil = allowed;
                other.pauseReason = result->pauseReason;
            }
        }
    }
    goOn();
}

void SendRunDriver::accountFailed(const QString& reason)
{
    m_states[std::size_t(m_current)].failed = true;
    m_lastFailure = reason;
    // One account alone: its own lines have said it.
    if (m_accounts.size() > 1)
        report(send_event::AccountFailed{accountName(m_accounts[std::size_t(m_current)]), reason});
}

int SendRunDriver::nextAccount() const
{
    const QDateTime at = now();
    for (std::size_t i = 0; i < m_states.size(); ++i) {
        const AccountState& state = m_states[i];
        if (!state.failed && (!state.pausedUntil.isValid() || state.pausedUntil <= at))
            return int(i);
    }
    return -1;
}

void SendRunDriver::goOn()
{
    const int next = nextAccount();
    if (next < 0) {
        if (std::any_of(m_states.begin(), m_states.end(),
                        [](const AccountState& state) { return !state.failed; }))
            return pause();
        return finish(SendResult::Outcome::Failed,
                      m_accounts.size() > 1
                          ? QStringLiteral("没有账户可以发送这个发送任务: ") + m_lastFailure
                          : m_lastFailure);
    }
    const SenderAccount& to = m_accounts[std::size_t(next)];
    report(send_event::AccountSwitched{
        m_current >= 0 ? accountName(m_accounts[std::size_t(m_current)]) : QString(),
        accountName(to), to.sender});
    takeOn(next);
}

void SendRunDriver::takeOn(int account)
{
    m_current = account;
    if (m_record.run == 0) {
        // No run was made yet (the account before could not connect): the
        // new run is made from this account.
        SendRecord record = m_record;
        if (const Result<> started = startSession(account, m_job, std::move(record), {}); !started)
            finish(SendResult::Outcome::Failed, started.error().text);
        return;
    }
    m_job = {};
    // What is left is read from the run: nobody it holds as 已接受 is sent
    // to again, and 未确认 ones are not resent. The lease is renewed by the
    // read (this process holds it).
    auto work = std::make_shared<TakeOnWork>();
    work->request = {m_record.location, m_record.run, m_kind, false, false};
    const SenderAccount& from = m_accounts[std::size_t(account)];
    work->session = runSession(from.settings, from.security, {from.sender, from.company, {}, {}},
                               QDateTime::currentMSecsSinceEpoch());
    m_work = work;
    m_takeOnJob.start([work](JobControl&) {
        work->takeOn = RunTakeOn::prepare(work->request);
        if (work->takeOn && !work->takeOn->finished())
            work->recorded = work->takeOn->recordSession(work->session);
    });
}

void SendRunDriver::takenOn()
{
    const std::shared_ptr<TakeOnWork> work = std::exchange(m_work, nullptr);
    if (!work || !m_active)
        return;
    if (!work->takeOn) {
        // Another holder has the run now, or it cannot be read; the lease
        // is not this process's any longer.
        m_leaseHeld = false;
        return finish(SendResult::Outcome::Failed, work->takeOn.error().text);
    }
    RunTakeOn& takenOn = *work->takeOn;
    if (takenOn.finished()) {
        m_leaseHeld = false; // given up by the read
        return finish(SendResult::Outcome::Completed);
    }
    m_leaseHeld = true;
    if (m_stopRequested)
        return finish(SendResult::Outcome::Stopped);
    if (!work->recorded)
        return finish(SendResult::Outcome::Failed, work->recorded.error().text);
    std::array<qint64, kRecipientStateCount> others = takenOn.summary().counts;
    for (std::size_t k = 0; k < others.size(); ++k)
        others[k] -= takenOn.jobStates()[k];
    SendJob job = std::move(takenOn.job());
    if (const Result<> started =
            startSession(m_current, std::move(job), takenOn.takeRecord(), others);
        !started)
        finish(SendResult::Outcome::Failed, started.error().text);
}

void SendRunDriver::pause()
{
    const AccountState* first = nullptr;
    for (const AccountState& state : m_states) {
        if (!state.failed && (!first || state.pausedUntil < first->pausedUntil))
            first = &state;
    }
    const QDateTime until = first->pausedUntil;
    m_current = -1;
    // Nobody works on the run while it waits: another process (run resume
    // from cron) may take it on meanwhile.
    releaseLease();
    report(send_event::RunPaused{until, first->pauseReason, m_waitWhenPaused, m_record.run,
                                 int(m_accounts.size())});
    emit paused(until, first->pauseReason);
    if (!m_waitWhenPaused) {
        SendResult pausedResult;
        pausedResult.pausedUntil = until;
        pausedResult.pauseReason = first->pauseReason;
        m_lastPause = pausedResult;
        return finish(SendResult::Outcome::Stopped);
    }
    m_waitingUntil = until;
    armPause();
}

QDateTime SendRunDriver::allowedFrom(const QDateTime& at) const
{
    if (!m_schedule.any() || m_schedule.problem())
        return at;
    return m_schedule.nextAllowed(at);
}

void SendRunDriver::armPause()
{
    const qint64 ms = std::max<qint64>(0, now().msecsTo(m_waitingUntil));
    m_pauseTimer.start(int(std::min<qint64>(ms, m_longestTimerMs)));
}

void SendRunDriver::checkPause()
{
    if (!isWaiting())
        return;
    // The wall clock, read again: a clock set back waits on.
    if (now() < m_waitingUntil) {
        armPause();
        return;
    }
    m_waitingUntil = {};
    report(send_event::RunGoesOn{});
    goOn();
}

void SendRunDriver::stop()
{
    if (!m_active)
        return;
    m_stopRequested = true;
    if (isWaiting())
        return finish(SendResult::Outcome::Stopped);
    if (m_takeOnJob.isRunning())
        return; // takenOn() ends it
    m_service.stop();
}

void SendRunDriver::releaseLease()
{
    if (!std::exchange(m_leaseHeld, false) || m_record.run == 0)
        return;
    RunTakeOn::releaseLease(m_record.location, m_record.run);
}

void SendRunDriver::finish(SendResult::Outcome outcome, const QString& failure)
{
    m_active = false;
    m_current = -1;
    m_waitingUntil = {};
    m_pauseTimer.stop();
    m_job = {};
    releaseLease();
    m_service.setRecord(std::nullopt);
    SendResult result;
    result.outcome = outcome;
    result.total = m_total;
    result.accepted = m_accepted;
    result.refused = m_refused;
    result.failure = failure;
    if (const std::optional<SendResult> pause = std::exchange(m_lastPause, std::nullopt)) {
        result.pausedUntil = pause->pausedUntil;
        result.pauseReason = pause->pauseReason;
    }
    emit finished(result);
}

} // namespace tarvolin
