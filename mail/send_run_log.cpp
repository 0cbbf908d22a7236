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
        const Result<qint64> made = store.createRun(record.snapshot, recipients);
        if (!made)
            return std::unexpected(made.error());
        run = *made;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (const Result<SendRunLease> lease =
                store.takeLease(run, holder, now, now + SendRunStore::kDefaultLeaseMs);
            !lease)
            return std::unexpected(lease.error());
    }
    Result<std::unique_ptr<SendRunWriter>> writer =
        SendRunWriter::start(record.location, run, holder);
    if (!writer)
        return std::unexpected(writer.error());
    return std::unique_ptr<SendRunLog>(new SendRunLog(record, run, std::move(*writer)));
}

SendRunLog::SendRunLog(const SendRecord& record, qint64 run, std::unique_ptr<SendRunWriter> writer)
    : m_location(record.location)
    , m_run(run)
    , m_positions(record.run == 0 ? QList<qint64>() : record.positions)
    , m_writer(std::move(writer))
{
    // The writer's signals come from its thread: they are taken here on
    // this one, in turn, never waited for.
    connect(m_writer.get(), &SendRunWriter::batchWritten, this, &SendRunLog::onWritten,
            Qt::QueuedConnection);
    connect(m_writer.get(), &SendRunWriter::writeFailed, this, &SendRunLog::onFailed,
            Qt::QueuedConnection);
    m_renew.setInterval(kRenewMs);
    connect(&m_renew, &QTimer::timeout, this, [this] { m_submitted = m_writer->submit({}); });
    m_renew.start();
    m_hold.setSingleShot(true);
    m_hold.setInterval(kHoldMs);
    connect(&m_hold, &QTimer::timeout, this, &SendRunLog::submit);
}

SendRunLog::~SendRunLog()
{
    if (!m_finished)
        (void)finish();
}

void SendRunLog::update(int index, RecipientState state, RecipientReply reply, bool attempt)
{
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

void SendRunLog::record(const SendEvent& event)
{
    std::visit(
        Overloaded{
            [&](const send_event::RecipientAccepted& e) {
                update(e.index, RecipientState::Sending, recipientReply(e.reply), true);
            },
            [&](const send_event::RecipientRefused& e) {
                if (e.reply.code == 0) {
                    update(e.index, RecipientState::NotSent, {0, {}, e.reason}, false);
                    return;
                }
                update(e.index,
                       e.reply.code >= 500 ? RecipientState::Failed : RecipientState::Deferred,
                       recipientReply(e.reply), true);
            },
            [&](const send_event::TransactionQueued& e) {
                const RecipientReply reply = recipientReply(e.reply);
                for (const int index : e.recipients)
                    update(index, RecipientState::Accepted, reply, false);
            },
            [&](const send_event::TransactionFailed& e) {
                // A refusal of the message itself with 5xx is final;
                // a 4xx, a timeout or a lost connection is not.
                const RecipientReply reply =
                    e.reply.code != 0 ? recipientReply(e.reply) : RecipientReply{0, {}, e.failure};
                const RecipientState state =
                    e.reply.code >= 500 ? RecipientState::Failed : RecipientState::Deferred;
                for (const int index : e.recipients)
                    update(index, state, reply, false);
            },
            [](const auto&) {},
        },
        event);
}

void SendRunLog::submit()
{
    if (m_pending.isEmpty())
        return;
    m_hold.stop();
    m_submitted = m_writer->submit(std::exchange(m_pending, {}));
    m_renew.start(); // the batch renews the lease
}

void SendRunLog::settled()
{
    // What the replies told is written with the marks of the next message,
    // which the client asks for soon after (one commit for both), or once
    // kHoldMs have gone by without one.
    if (!m_pending.isEmpty() && !m_hold.isActive())
        m_hold.start();
}

Result<> SendRunLog::status()
{
    return m_writer->status();
}

bool SendRunLog::messageMayGo(Cleared cleared)
{
    submit();
    if (const Result<> state = m_writer->status(); !state) {
        // Told in turn, not inside the client's own call.
        QMetaObject::invokeMethod(
            this, [cleared = std::move(cleared), state] { cleared(state); }, Qt::QueuedConnection);
        return false;
    }
    // The last batch submitted holds the marks.
    const quint64 last = m_submitted;
    if (m_writer->written() >= last)
        return true;
    m_awaited = last;
    m_cleared = std::move(cleared);
    return false;
}

void SendRunLog::onWritten(quint64 number)
{
    if (!m_cleared || number < m_awaited)
        return;
    std::exchange(m_cleared, {})(Result<>{});
}

void SendRunLog::onFailed(const QString& text)
{
    if (m_cleared)
        std::exchange(m_cleared, {})(failure(text));
}

Result<> SendRunLog::finish()
{
    m_finished = true;
    m_renew.stop();
    m_hold.stop();
    submit();
    Result<> written = m_writer->flush();
    m_writer.reset(); // its connection closed before the lease is given up
    Result<std::unique_ptr<Database>> database = openAddressDatabase(m_location);
    if (!database)
        return written ? std::unexpected(database.error()) : written;
    SendRunStore store(**database);
    const Result<> released = store.releaseLease(m_run, LeaseHolder::thisProcess());
    if (!written)
        return written;
    return released;
}

} // namespace tarvolin
