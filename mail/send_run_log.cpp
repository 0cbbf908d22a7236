#include "mail/send_run_log.h"

#include <QDateTime>
#include <QRegularExpression>

namespace tarvolin {

RecipientReply recipientReply(const SmtpReply& reply)
{
    RecipientReply stored;
    stored.code = reply.code;
    QStringList lines;
    for (const QByteArray& line : reply.texts())
        lines.append(wireText(line));
    QString text = lines.join(u' ');
    static const QRegularExpression enhanced(QStringLiteral("^([245]\\.\\d{1,3}\\.\\d{1,3})\\s*"));
    if (const QRegularExpressionMatch m = enhanced.match(text); m.hasMatch()) {
        stored.enhancedCode = m.captured(1);
        text = text.mid(m.capturedEnd());
    }
    stored.text = text;
    return stored;
}

Result<std::unique_ptr<SendRunLog>> SendRunLog::start(const SendRecord& record,
                                                      const QList<Recipient>& recipients)
{
    const LeaseHolder holder = LeaseHolder::thisProcess();
    qint64 run = record.run;
    if (run == 0) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(record.location);
        if (!database)
            return std::unexpected(database.error());
        SendRunStore store(**database);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const Result<qint64> made = store.createJournaledRun(
            record.snapshot, recipients.size(), holder, now + SendRunStore::kDefaultLeaseMs);
        if (!made)
            return std::unexpected(made.error());
        run = *made;
    }
    // A new run's recipients go into its journal on the writer's thread:
    // the list is shared, not copied.
    Result<std::unique_ptr<SendRunWriter>> writer = SendRunWriter::start(
        record.location, run, holder, record.run == 0 ? recipients : QList<Recipient>());
    if (!writer)
        return std::unexpected(writer.error());
    return std::unique_ptr<SendRunLog>(new SendRunLog(record, run, std::move(*writer)));
}

SendRunLog::SendRunLog(const SendRecord& record, qint64 run, std::unique_ptr<SendRunWriter> writer)
    : m_location(record.location)
    , m_run(run)
    , m_keepLease(record.keepLease)
    , m_positions(record.run == 0 ? QList<qint64>() : record.positions)
    , m_writer(std::move(writer))
{
    // The writer's signals come from its thread: they are taken here on
    // this one, in turn, never waited for.
    connect(m_writer.get(), &SendRunWriter::rowsJournaled, this, &SendRunLog::onRowsJournaled,
            Qt::QueuedConnection);
    connect(m_writer.get(), &SendRunWriter::writeFailed, this, &SendRunLog::onFailed,
            Qt::QueuedConnection);
}

SendRunLog::~SendRunLog()
{
    if (m_closer.joinable())
        m_closer.join();
    if (!m_finished)
        (void)finish();
}

void SendRunLog::leaveOut(const std::vector<qsizetype>& indices, qsizetype jobSize,
                          const QString& why)
{
    if (indices.empty())
        return;
    const auto positionOf = [this](qsizetype index) {
        return m_positions.isEmpty() ? qint64(index) : m_positions.value(index, -1);
    };
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const RecipientReply reply{0, {}, why};
    QList<qint64> kept;
    kept.reserve(jobSize - qsizetype(indices.size()));
    auto left = indices.begin();
    for (qsizetype index = 0; index < jobSize; ++index) {
        if (left != indices.end() && *left == index) {
            ++left;
            RecipientUpdate& change = m_pending.emplace_back();
            change.position = positionOf(index);
            change.state = RecipientState::Suppressed;
            change.reply = reply;
            change.atMs = now;
            continue;
        }
        kept.append(positionOf(index));
    }
    m_positions = std::move(kept);
    (void)submit(); // a failure is the writer's status, told at the first gate
}

void SendRunLog::markLeftOut(const std::vector<qsizetype>& indices, const QString& why)
{
    if (indices.empty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const RecipientReply reply{0, {}, why};
    for (const qsizetype index : indices) {
        RecipientUpdate& change = m_pending.emplace_back();
        change.position = m_positions.isEmpty() ? qint64(index) : m_positions.value(index, -1);
        change.state = RecipientState::Suppressed;
        change.reply = reply;
        change.atMs = now;
    }
    (void)submit(); // a failure is the writer's status, told at the first gate
}

void SendRunLog::update(int index, RecipientState state, RecipientReply reply, bool attempt)
{
    if (m_pending.isEmpty())
        m_pending.reserve(256);
    RecipientUpdate& change = m_pending.emplace_back();
    change.position = m_positions.isEmpty() ? qint64(index) : m_positions.value(index, -1);
    change.state = state;
    change.reply = std::move(reply);
    // The changes of one burst of replies carry one time, so that the
    // changes of a transaction's recipients are written as one.
    if (m_pending.size() == 1)
        m_burstMs = QDateTime::currentMSecsSinceEpoch();
    change.atMs = m_burstMs;
    change.attempt = attempt;
}

const RecipientReply& SendRunLog::replyOf(const SmtpReply& reply)
{
    if (reply.code != m_lastReply.code || reply.lines != m_lastReply.lines) {
        m_lastReply = reply;
        m_lastStored = recipientReply(reply);
    }
    return m_lastStored;
}

const RecipientReply& SendRunLog::eventReply(const SendEvent& event, RecipientReply& made)
{
    return std::visit(Overloaded{
                          [&](const send_event::RecipientAccepted& e) -> const RecipientReply& {
                              return replyOf(e.reply);
                          },
                          [&](const send_event::RecipientRefused& e) -> const RecipientReply& {
                              if (e.reply.code != 0)
                                  return replyOf(e.reply);
                              return made = RecipientReply{0, {}, e.reason};
                          },
                          [&](const send_event::TransactionQueued& e) -> const RecipientReply& {
                              return made = recipientReply(e.reply);
                          },
                          [&](const send_event::TransactionFailed& e) -> const RecipientReply& {
                              return made = e.reply.code != 0 ? recipientReply(e.reply)
                                                              : RecipientReply{0, {}, e.failure};
                          },
                          [&](const auto&) -> const RecipientReply& { return made; },
                      },
                      event);
}

void SendRunLog::record(const SendEvent& event)
{
    // The reply is made once for all the recipients of the event.
    RecipientReply made;
    const RecipientReply* reply = nullptr;
    forEachStateChange(event, [&](int index, RecipientState state, bool attempt) {
        if (!reply)
            reply = &eventReply(event, made);
        update(index, state, *reply, attempt);
    });
}

Result<> SendRunLog::submit()
{
    if (m_pending.isEmpty())
        return {};
    const Result<quint64> submitted = m_writer->submit(std::exchange(m_pending, {}));
    if (!submitted)
        return std::unexpected(submitted.error());
    m_submitted = *submitted;
    return {};
}

void SendRunLog::settled()
{
    // What the replies told goes into the journal as soon as the client
    // has settled: one write for the burst.
    (void)submit(); // a failure is the writer's status, told at the next gate
}

Result<> SendRunLog::status()
{
    return m_writer->status();
}

bool SendRunLog::messageMayGo(Cleared cleared)
{
    Result<> state = submit();
    if (state)
        state = m_writer->status();
    if (!state) {
        // Told in turn, not inside the client's own call.
        QMetaObject::invokeMethod(
            this, [cleared = std::move(cleared), state] { cleared(state); }, Qt::QueuedConnection);
        return false;
    }
    // The marks are in the journal once the write has returned; only a new
    // run's first message may wait for its recipients to be written first.
    if (m_writer->journaled() >= m_submitted)
        return true;
    m_awaited = m_submitted;
    m_cleared = std::move(cleared);
    return false;
}

void SendRunLog::onRowsJournaled()
{
    const Result<> drained = m_writer->drain();
    if (!m_cleared || (drained && m_writer->journaled() < m_awaited))
        return;
    std::exchange(m_cleared, {})(drained ? m_writer->status() : drained);
}

void SendRunLog::onFailed(const QString& text)
{
    if (m_cleared)
        std::exchange(m_cleared, {})(failure(text));
}

Result<> SendRunLog::finish()
{
    m_finished = true;
    const Result<> closed = close(submit());
    m_writer.reset();
    return closed;
}

void SendRunLog::finishLater(Finished done)
{
    m_finished = true;
    // What the send recorded goes to the writer from this thread, as every
    // submit does; the rest is waiting, done on the closer's.
    m_closer = std::thread([this, written = submit(), done = std::move(done)]() mutable {
        const Result<> closed = close(std::move(written));
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done), closed] {
                m_closer.join();
                m_writer.reset(); // on the thread it was made on
                done(closed);
            },
            Qt::QueuedConnection);
    });
}

Result<> SendRunLog::close(Result<> written)
{
    // The writer's last fold gives the lease up, in its own transaction,
    // when everything the send recorded was written and the run is not
    // kept for the next account; otherwise a journal the writer could not
    // fold stays, and so does the lease with it: the next holder folds it.
    const Result<> finished = m_writer->finish(written.has_value() && !m_keepLease);
    if (!written)
        return written;
    return finished;
}

RecipientState refusedState(const SmtpReply& reply)
{
    if (reply.code == 0)
        return RecipientState::NotSent; // refused by the program
    return reply.code >= 500 ? RecipientState::Failed : RecipientState::Deferred;
}

RecipientState failedState(const send_event::TransactionFailed& failed)
{
    // A refusal of the message itself with 5xx is final; a 4xx, a timeout
    // or a lost connection is not. But once the whole message with its
    // final "." had gone out and no reply came, the server may have taken
    // it: sent again, it could arrive twice, so it is for the user to
    // decide.
    if (failed.messageOut)
        return RecipientState::Unconfirmed;
    // Held back by the server's own limit (554 MI:STC, the day's count):
    // refused for now, whatever the code says, and sent again later.
    if (failed.heldBack)
        return RecipientState::Deferred;
    return failed.reply.code >= 500 ? RecipientState::Failed : RecipientState::Deferred;
}

} // namespace tarvolin
