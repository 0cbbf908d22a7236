#include "mail/run_worker.h"

#include "mail/recipient_messages.h"
#include "mail/send_run_log.h"

#include <QDateTime>

#include <chrono>

namespace tarvolin {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Tells a thread that calls the database server to stop, and waits for it
// unless it is in such a call (the server out of reach): then it is left to
// end on its own once the call returns, holding its state.
template <typename State>
void endThread(State& state, std::thread& thread)
{
    bool busy = false;
    {
        const std::lock_guard lock(state.mutex);
        state.stop = true;
        busy = state.busy;
    }
    state.wake.notify_all();
    if (busy)
        thread.detach();
    else
        thread.join();
}

} // namespace

BatchLeaseKeeper::BatchLeaseKeeper(DatabaseLocation location, LeaseHolder holder, qint64 leaseMs)
    : m_leaseMs(leaseMs)
    , m_state(std::make_shared<State>())
{
    m_thread = std::thread(&BatchLeaseKeeper::work, m_state, std::move(location), std::move(holder),
                           leaseMs);
}

BatchLeaseKeeper::~BatchLeaseKeeper()
{
    endThread(*m_state, m_thread);
}

void BatchLeaseKeeper::hold(qint64 batch, qint64 takenMs)
{
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->batch = batch;
        m_state->deadline = batch != 0 ? takenMs + m_leaseMs : 0;
    }
    m_state->wake.notify_all();
}

Result<> BatchLeaseKeeper::check() const
{
    const qint64 left = m_state->deadline.load() - steadyMs();
    if (left > marginMs())
        return {};
    return failure(QStringLiteral("无法续订发送任务的租约 (与数据库服务器失去联系?): 租约%1, "
                                  "为免别的发送者接手后重发, 已停止发送。")
                       .arg(left > 0 ? QStringLiteral("将在 %1 秒内到期").arg((left + 999) / 1000)
                                     : QStringLiteral("已经到期")));
}

void BatchLeaseKeeper::work(std::shared_ptr<State> state, DatabaseLocation location,
                            LeaseHolder holder, qint64 leaseMs)
{
    std::unique_ptr<Database> database;
    std::unique_ptr<SharedRunStore> store;
    std::unique_lock lock(state->mutex);
    while (!state->stop) {
        state->wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(leaseMs / 4, 10)));
        const qint64 batch = state->batch;
        if (state->stop || batch == 0)
            continue;
        state->busy = true;
        lock.unlock();
        const qint64 before = steadyMs();
        Result<> renewed = failure(QString());
        if (!database) {
            Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
            if (opened) {
                database = std::move(*opened);
                store = std::make_unique<SharedRunStore>(*database);
            }
        }
        if (store)
            renewed = store->renew(batch, holder, leaseMs);
        if (!renewed) {
            // A connection that failed is made anew at the next turn.
            store.reset();
            database.reset();
        }
        lock.lock();
        state->busy = false;
        if (renewed && state->batch == batch)
            state->deadline = std::max(state->deadline.load(), before + leaseMs);
    }
}

SharedRunLog::SharedRunLog(DatabaseLocation location, const BatchLeaseKeeper& lease,
                           LeaseHolder holder, QString account)
    : m_lease(lease)
    , m_state(std::make_shared<State>())
{
    m_thread = std::thread(&SharedRunLog::work, m_state, std::move(location), std::move(holder),
                           std::move(account));
}

SharedRunLog::~SharedRunLog()
{
    endThread(*m_state, m_thread);
}

void SharedRunLog::work(std::shared_ptr<State> state, DatabaseLocation location, LeaseHolder holder,
                        QString account)
{
    std::unique_ptr<Database> database;
    std::unique_ptr<SharedRunStore> store;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
        if (state->stop)
            return;
        Write write = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        lock.unlock();
        Result<> written;
        if (!database) {
            Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
            if (opened) {
                database = std::move(*opened);
                store = std::make_unique<SharedRunStore>(*database);
            } else {
                written = std::unexpected(opened.error());
            }
        }
        if (store)
            written = store->write(write.batch, holder, account, write.changes);
        lock.lock();
        state->busy = false;
        state->done = write.sequence;
        if (!written && !state->failure)
            state->failure = written.error();
        state->written.notify_all();
    }
}

void SharedRunLog::setBatch(const SharedRunBatch* batch)
{
    m_batch = batch;
    m_pending.clear();
    m_failure.reset();
    const std::lock_guard lock(m_state->mutex);
    m_state->failure.reset();
}

void SharedRunLog::record(const SendEvent& event)
{
    if (!m_batch)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    forEachStateChange(event, [&](int index, RecipientState state, bool attempt) {
        RecipientUpdate& change = m_pending.emplace_back();
        change.position = m_batch->recipients.value(index).position;
        change.state = state;
        change.atMs = now;
        change.attempt = attempt;
        std::visit(Overloaded{
                       [&](const send_event::RecipientAccepted& e) {
                           change.reply = recipientReply(e.reply);
                       },
                       [&](const send_event::RecipientRefused& e) {
                           change.reply = e.reply.code != 0 ? recipientReply(e.reply)
                                                            : RecipientReply{0, {}, e.reason};
                       },
                       [&](const send_event::TransactionQueued& e) {
                           change.reply = recipientReply(e.reply);
                       },
                       [&](const send_event::TransactionFailed& e) {
                           change.reply = e.reply.code != 0 ? recipientReply(e.reply)
                                                            : RecipientReply{0, {}, e.failure};
                       },
                       [](const auto&) {},
                   },
                   event);
    });
}

quint64 SharedRunLog::submit()
{
    if (m_pending.isEmpty() || !m_batch)
        return m_submitted;
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->queue.push_back({*m_batch, std::exchange(m_pending, {}), ++m_submitted});
    }
    m_state->wake.notify_all();
    m_lastWriteMs = steadyMs();
    return m_submitted;
}

Result<> SharedRunLog::waitFor(quint64 sequence)
{
    if (m_failure)
        return std::unexpected(*m_failure);
    std::unique_lock lock(m_state->mutex);
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(m_lease.deadline() - m_lease.marginMs()));
    m_state->written.wait_until(
        lock, until, [&] { return m_state->failure.has_value() || m_state->done >= sequence; });
    if (m_state->failure)
        m_failure = m_state->failure;
    else if (m_state->done < sequence)
        m_failure = m_lease.check() ? Error{QStringLiteral("数据库服务器没有及时应答。")}
                                    : m_lease.check().error();
    if (m_failure)
        return std::unexpected(*m_failure);
    return {};
}

Result<> SharedRunLog::flush()
{
    return waitFor(submit());
}

void SharedRunLog::settled()
{
    // What the replies told is written now and then, not waited for; the
    // marks before a message are waited for in any case.
    if (!m_pending.isEmpty() && steadyMs() - m_lastWriteMs >= 200)
        (void)submit();
}

Result<> SharedRunLog::status()
{
    if (m_failure)
        return std::unexpected(*m_failure);
    {
        const std::lock_guard lock(m_state->mutex);
        if (m_state->failure)
            return std::unexpected(*m_state->failure);
    }
    return m_lease.check();
}

bool SharedRunLog::messageMayGo(Cleared cleared)
{
    // The lease must outlast the message: checked before the marks are
    // written and again after, as the write may have waited on the server.
    Result<> state = m_lease.check();
    if (state)
        state = flush();
    if (state)
        state = m_lease.check();
    if (state)
        return true;
    if (!m_failure)
        m_failure = state.error();
    // Told in turn, not inside the client's own call.
    QMetaObject::invokeMethod(
        this, [cleared = std::move(cleared), state] { cleared(state); }, Qt::QueuedConnection);
    return false;
}

RunWorker::RunWorker(SendService& service, RunWorkOptions options, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_options(std::move(options))
    , m_holder(LeaseHolder::thisProcess())
{
    m_wait.setSingleShot(true);
    connect(&m_wait, &QTimer::timeout, this, &RunWorker::takeNext);
    connect(&m_service, &SendService::sendFinished, this, &RunWorker::onSendFinished);
    connect(&m_service, &SendService::connected, this, [this] {
        if (m_batch && !m_service.isSending())
            sendBatch();
    });
    const auto notConnected = [this](const QString& reason) {
        SendResult result = m_total;
        result.outcome = SendResult::Outcome::Failed;
        result.sessionFailed = true;
        result.failure = reason;
        end(result);
    };
    connect(&m_service, &SendService::connectFailed, this, notConnected);
    connect(&m_service, &SendService::notConnected, this, notConnected);
}

RunWorker::~RunWorker()
{
    m_service.setSendLog(nullptr);
    (void)giveBack();
}

Result<> RunWorker::start(const MailContent& mail)
{
    m_mail = mail;
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(m_options.location);
    if (!opened)
        return std::unexpected(opened.error());
    m_database = std::move(*opened);
    m_store = std::make_unique<SharedRunStore>(*m_database);
    if (const Result<SendRunSummary> run = m_store->summary(m_options.run); !run)
        return std::unexpected(run.error());
    m_lease = std::make_unique<BatchLeaseKeeper>(m_options.location, m_holder, m_options.leaseMs);
    const QString account = m_options.account.settings.user.isEmpty()
                                ? m_options.account.sender
                                : m_options.account.settings.user;
    m_accountName = QStringLiteral("%1 (%2:%3)")
                        .arg(account, m_options.account.settings.server)
                        .arg(m_options.account.settings.port);
    m_log = std::make_unique<SharedRunLog>(m_options.location, *m_lease, m_holder, m_accountName);
    m_service.setSendLog(m_log.get());
    m_total.outcome = SendResult::Outcome::Completed;
    QMetaObject::invokeMethod(this, &RunWorker::takeNext, Qt::QueuedConnection);
    return {};
}

void RunWorker::stop()
{
    m_stopping = true;
    m_wait.stop();
    if (m_service.isSending()) {
        m_service.stop(); // the send ends after its transaction, then the batch goes back
        return;
    }
    end(m_total);
}

void RunWorker::takeNext()
{
    if (m_ended)
        return;
    if (m_stopping) {
        end(m_total);
        return;
    }
    const qint64 before = steadyMs();
    Result<SharedRunTake> take = m_store->takeBatch(m_options.run, m_holder, m_accountName,
                                                    m_options.batchSize, m_options.leaseMs);
    if (!take) {
        SendResult result = m_total;
        result.outcome = SendResult::Outcome::Failed;
        result.failure = take.error().text;
        end(result);
        return;
    }
    if (take->suppressed > 0)
        emit recipientsSuppressed(take->suppressed);
    if (!take->batch) {
        if (take->heldElsewhere == 0) {
            end(m_total);
            return;
        }
        // Others hold what is left: their batches come back if they die.
        m_wait.start(int(std::clamp<qint64>(take->nextExpiryMs + 50, 50, m_options.pollMs)));
        return;
    }
    m_batch = std::move(take->batch);
    m_lease->hold(m_batch->id, before);
    m_log->setBatch(&*m_batch);
    emit batchTaken(m_batch->id, int(m_batch->recipients.size()));
    if (m_service.isConnected())
        sendBatch();
    else
        m_service.connectToServer(m_options.account.settings);
}

void RunWorker::sendBatch()
{
    SendJob job;
    job.mail = m_mail;
    job.mail.sender = m_options.account.sender;
    job.mail.company = m_options.account.company;
    job.recipients.reserve(m_batch->recipients.size());
    for (const SendRunRecipient& recipient : m_batch->recipients)
        job.recipients.append({0, recipient.address, recipient.company, recipient.scope});
    // The fields a run's mail may use are those of the recipient's own row.
    Result<std::shared_ptr<const RecipientMessages>> each =
        recipientMessagesFor({}, job.mail, job.recipients, false);
    Result<> started = each ? Result<>() : Result<>(std::unexpected(each.error()));
    if (started) {
        job.each = std::move(*each);
        started = m_service.send(job);
    }
    if (!started) {
        SendResult result = m_total;
        result.outcome = SendResult::Outcome::Failed;
        result.failure = started.error().text;
        end(result);
    }
}

void RunWorker::onSendFinished(const SendResult& sent)
{
    if (!m_batch || m_ended)
        return;
    // A lease that could not be renewed: the server is not to be waited
    // for, and the batch returns to the run when the lease runs out, its
    // marked recipients 未确认.
    if (const Result<> held = m_lease->check(); !held) {
        m_batch.reset();
        m_log->setBatch(nullptr);
        m_lease->hold(0, 0);
        SendResult result = m_total;
        result.outcome = SendResult::Outcome::Failed;
        result.failure = held.error().text;
        end(result);
        return;
    }
    const Result<> written = m_log->flush();
    if (!written) {
        // The server is not to be waited for again: the batch returns to
        // the run when its lease runs out.
        m_batch.reset();
        m_log->setBatch(nullptr);
        m_lease->hold(0, 0);
    }
    const Result<> given = giveBack();
    m_total.total += sent.total;
    m_total.accepted += sent.accepted;
    m_total.refused += sent.refused;
    SendResult result = m_total;
    if (!written || !given) {
        result.outcome = SendResult::Outcome::Failed;
        result.failure = QStringLiteral("无法写入发送记录: ") +
                         (written ? given.error().text : written.error().text);
        end(result);
        return;
    }
    if (sent.pausedUntil.isValid() || sent.outcome != SendResult::Outcome::Completed) {
        result.outcome = sent.outcome;
        result.failure = sent.failure;
        result.pausedUntil = sent.pausedUntil;
        result.pauseReason = sent.pauseReason;
        result.sessionFailed = sent.sessionFailed;
        end(result);
        return;
    }
    // The next batch once the client has settled after this end.
    QMetaObject::invokeMethod(this, &RunWorker::takeNext, Qt::QueuedConnection);
}

Result<> RunWorker::giveBack()
{
    if (!m_batch)
        return {};
    if (m_log)
        m_log->setBatch(nullptr);
    if (m_lease)
        m_lease->hold(0, 0);
    const SharedRunBatch batch = *std::exchange(m_batch, std::nullopt);
    return m_store ? m_store->release(batch, m_holder) : Result<>();
}

void RunWorker::end(SendResult result)
{
    if (std::exchange(m_ended, true))
        return;
    m_wait.stop();
    if (const Result<> given = giveBack();
        !given && result.outcome != SendResult::Outcome::Failed) {
        result.outcome = SendResult::Outcome::Failed;
        result.failure = QStringLiteral("无法写入发送记录: ") + given.error().text;
    }
    m_service.setSendLog(nullptr);
    emit finished(result);
}

} // namespace tarvolin
