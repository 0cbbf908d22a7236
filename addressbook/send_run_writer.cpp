#include "addressbook/send_run_writer.h"

#include <QDateTime>

#include <deque>
#include <limits>

namespace tarvolin {

SendRunWriter::SendRunWriter(qint64 run, const LeaseHolder& holder, qint64 leaseMs,
                             QList<Recipient> recipients)
    : m_run(run)
    , m_holder(holder)
    , m_leaseMs(leaseMs)
    , m_recipients(std::move(recipients))
{
}

Result<std::unique_ptr<SendRunWriter>> SendRunWriter::start(const DatabaseLocation& location,
                                                            qint64 run, const LeaseHolder& holder,
                                                            QList<Recipient> recipients,
                                                            qint64 leaseMs)
{
    std::unique_ptr<SendRunWriter> writer(
        new SendRunWriter(run, holder, leaseMs, std::move(recipients)));
    writer->m_thread = std::thread(&SendRunWriter::work, writer.get(), location);
    std::unique_lock lock(writer->m_mutex);
    writer->m_changed.wait(lock, [&] { return writer->m_opened; });
    if (writer->m_failure) {
        const Error error = *writer->m_failure;
        lock.unlock();
        return std::unexpected(error); // the thread has ended: the destructor joins it
    }
    lock.unlock();
    return writer;
}

SendRunWriter::~SendRunWriter()
{
    stop();
}

void SendRunWriter::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

Result<quint64> SendRunWriter::submit(SendRunBatch batch)
{
    Pending pending;
    pending.record.changes = std::move(batch);
    quint64 sequence = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_journal)
            return failure(m_failure ? m_failure->text : QString());
        sequence = pending.record.sequence = m_next++;
        m_submitted = sequence;
        journalformat::appendChanges(pending.bytes, sequence, pending.record.changes);
        m_pending.push_back(std::move(pending));
    }
    if (Result<> written = drain(); !written)
        return std::unexpected(written.error());
    return sequence;
}

Result<> SendRunWriter::drain()
{
    // Only the thread that submits writes changes to the journal, in the
    // order submitted; each once the rows it changes are in the journal.
    // The writer is woken when the first change it can fold comes in.
    bool wake = false;
    for (;;) {
        Pending next;
        {
            const std::lock_guard lock(m_mutex);
            // Nothing is sent before the whole list is in the journal: a
            // run whose making is cut short has sent nothing, and is undone.
            if (m_pending.empty() || m_rowsJournaled != std::numeric_limits<qint64>::max())
                return {};
            next = std::move(m_pending.front());
            m_pending.pop_front();
        }
        if (Result<> written = m_journal->append(next.bytes); !written) {
            fail(written.error());
            return written;
        }
        {
            const std::lock_guard lock(m_mutex);
            m_journaled = next.record.sequence;
            m_queue.append(std::move(next.record));
            wake = !std::exchange(m_foldable, true);
        }
        if (std::exchange(wake, false))
            m_changed.notify_all();
    }
}

quint64 SendRunWriter::journaled() const
{
    const std::lock_guard lock(m_mutex);
    return m_journaled;
}

Result<> SendRunWriter::status() const
{
    const std::lock_guard lock(m_mutex);
    if (m_failure)
        return std::unexpected(*m_failure);
    return {};
}

Result<> SendRunWriter::flush()
{
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_failure || m_rowsJournaled == std::numeric_limits<qint64>::max();
        });
    }
    if (Result<> written = drain(); !written)
        return written;
    std::unique_lock lock(m_mutex);
    const quint64 target = m_submitted;
    m_flushTo = std::max(m_flushTo, target);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_failure || m_folded >= target; });
    if (m_failure)
        return std::unexpected(*m_failure);
    return {};
}

Result<> SendRunWriter::finish()
{
    Result<> folded = flush();
    stop(); // the last fold: the rows of every recipient made
    if (folded)
        folded = status();
    if (!folded)
        return folded; // the journal stays, for the next holder to fold
    return m_journal ? m_journal->remove() : Result<>{};
}

QString SendRunWriter::journalPath() const
{
    const std::lock_guard lock(m_mutex);
    return m_journalPath;
}

void SendRunWriter::fail(const Error& error)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_failure)
            return;
        m_failure = error;
    }
    m_changed.notify_all();
    emit writeFailed(error.text);
}

bool SendRunWriter::writeSnapshot(const QList<JournalRecord>& parts)
{
    // In writes of about a megabyte: few calls, little memory. Each write
    // tells the submitting thread how far it goes; the first message waits
    // for the last.
    QByteArray bytes;
    for (const JournalRecord& part : parts) {
        journalformat::appendRecipients(bytes, part.sequence, part.first, part.recipients,
                                        part.offset, part.count);
        if (bytes.size() >= (1 << 20) || &part == &parts.front() || &part == &parts.back()) {
            if (Result<> written = m_journal->append(bytes); !written) {
                fail(written.error());
                return false;
            }
            bytes.clear();
            const qint64 end = &part == &parts.back() ? std::numeric_limits<qint64>::max()
                                                      : part.first + part.count;
            {
                const std::lock_guard lock(m_mutex);
                m_rowsJournaled = end;
            }
            m_changed.notify_all();
            emit rowsJournaled();
        }
    }
    return true;
}

void SendRunWriter::work(DatabaseLocation location)
{
    // The connection is made, used and closed on this thread alone.
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    std::unique_ptr<Database> database;
    std::optional<SendRunStore> store;
    QList<JournalRecord> snapshot;
    const auto open = [&]() -> Result<> {
        if (!opened)
            return std::unexpected(opened.error());
        database = std::move(*opened);
        store.emplace(*database);
        if (const Result<bool> present = store->hasRunTables(); !present)
            return std::unexpected(present.error());
        else if (!*present)
            return failure(sendruntext::noSuchRun(m_run));
        const Result<quint64> folded = store->foldedSequence(m_run);
        if (!folded)
            return std::unexpected(folded.error());
        const Result<QString> path = store->journalPath(m_run);
        if (!path)
            return std::unexpected(path.error());
        Result<std::unique_ptr<SendRunJournalFile>> journal =
            SendRunJournalFile::create(*path, m_run, m_holder.token);
        if (!journal)
            return std::unexpected(journal.error());
        // The records count on from the last one folded, so that the
        // folded sequence tells which of them the tables hold.
        quint64 next = *folded + 1;
        for (qsizetype at = 0; at < m_recipients.size();
             at += journalformat::kRecipientsPerRecord) {
            JournalRecord& part = snapshot.emplace_back();
            part.sequence = next++;
            part.recipients = m_recipients;
            part.offset = at;
            part.first = at;
            part.count = std::min(journalformat::kRecipientsPerRecord, m_recipients.size() - at);
        }
        const std::lock_guard lock(m_mutex);
        m_journal = std::move(*journal);
        m_journalPath = *path;
        m_next = next;
        m_submitted = m_journaled = m_folded = next - 1;
        m_rowsJournaled = snapshot.isEmpty() ? std::numeric_limits<qint64>::max() : 0;
        return {};
    };
    const Result<> ready = open();
    {
        const std::lock_guard lock(m_mutex);
        m_opened = true;
        if (!ready)
            m_failure = ready.error();
    }
    m_changed.notify_all();
    if (!ready)
        return;
    if (!snapshot.isEmpty() && !writeSnapshot(snapshot))
        return;

    // Each fold is a commit of its own, several a second: the rollback
    // journal is kept between them (its header cleared at each commit)
    // rather than made and unlinked again for each. When the writer ends,
    // the usual mode comes back, which removes the journal file. Both are
    // this connection's alone; a failure leaves the usual mode in place.
    (void)database->execute(QStringLiteral("PRAGMA journal_mode = PERSIST"), {}, nullptr);
    (void)database->execute(QStringLiteral("PRAGMA cache_size = -32768"), {}, nullptr);
    const struct JournalRestore {
        Database& database;
        ~JournalRestore()
        {
            (void)database.execute(QStringLiteral("PRAGMA journal_mode = DELETE"), {}, nullptr);
        }
    } restore{*database};

    // A new run's recipients get their rows as the send reaches them, each
    // part with the changes it has had by then: most rows are written once,
    // with their outcome, rather than made 待发 and changed again. A fold
    // with few changes (a slow send, or none yet) makes one part more
    // ahead, so that a reader soon sees every row of a slow send; the last
    // fold makes the rest.
    std::deque<JournalRecord> parts(std::make_move_iterator(snapshot.begin()),
                                    std::make_move_iterator(snapshot.end()));
    snapshot.clear();
    qint64 leaseUntil = 0;
    auto foldStart = std::chrono::steady_clock::now();
    // The changes counted over a kFoldMs, for the rows made ahead.
    auto windowStart = foldStart;
    qsizetype windowChanges = 0;
    bool flushing = false;
    for (bool last = false; !last;) {
        QList<JournalRecord> records;
        {
            std::unique_lock lock(m_mutex);
            // At once when there is something to fold (a writer behind a
            // fast send folds again as soon as it is done), else kFoldMs
            // from the start of the fold before.
            m_changed.wait_until(lock, foldStart + std::chrono::milliseconds(kFoldMs), [&] {
                return m_stopping || m_failure || m_flushTo > m_folded || m_foldable;
            });
            if (m_failure)
                return;
            last = m_stopping;
            flushing = m_flushTo > m_folded;
            records = std::move(m_queue);
            m_queue.clear();
            m_foldable = false;
        }
        foldStart = std::chrono::steady_clock::now();
        // The highest position each record changes.
        std::vector<qint64> reaches;
        reaches.reserve(std::size_t(records.size()));
        qint64 reach = -1;
        qsizetype changed = 0;
        for (const JournalRecord& record : std::as_const(records)) {
            qint64 highest = -1;
            for (const RecipientUpdate& change : record.changes)
                highest = std::max(highest, change.position);
            reaches.push_back(highest);
            reach = std::max(reach, highest);
            changed += record.changes.size();
        }
        // The parts the send has gone through; with few changes in the
        // last kFoldMs, one more ahead; when all is to be folded, the part
        // it is in as well.
        windowChanges += changed;
        bool ahead = false;
        if (foldStart - windowStart >= std::chrono::milliseconds(kFoldMs)) {
            ahead = windowChanges < kFewChanges;
            windowStart = foldStart;
            windowChanges = 0;
        }
        QList<JournalRecord> made;
        while (!parts.empty() &&
               (last || parts.front().first + parts.front().count <= reach + 1 ||
                (flushing && parts.front().first <= reach) || std::exchange(ahead, false))) {
            made.append(std::move(parts.front()));
            parts.pop_front();
        }
        // Of the part the send is in, the rows it has reached: the changes
        // need not wait for the rest, and each fold holds what came in
        // during the one before.
        if (!parts.empty() && parts.front().first <= reach) {
            JournalRecord& rest = parts.front();
            JournalRecord& piece = made.emplace_back(rest);
            piece.count = reach + 1 - rest.first;
            rest.first += piece.count;
            rest.offset += piece.count;
            rest.count -= piece.count;
        }
        // The changes of recipients whose rows are not made yet wait, in
        // their order, for the fold that makes them.
        if (!parts.empty()) {
            const qint64 rowsEnd = parts.front().first;
            qsizetype held = 0;
            while (held < records.size() && reaches[std::size_t(held)] < rowsEnd)
                ++held;
            if (held < records.size()) {
                const std::lock_guard lock(m_mutex);
                m_queue = records.mid(held) + m_queue;
                records.resize(held);
            }
        }
        if (!made.isEmpty())
            records = std::move(made) + records;
        // The lease is renewed once a quarter of its term has gone by, not
        // by every fold: most commits of a send then touch the recipients'
        // pages alone. Every fold still checks that the lease is this
        // writer's; an idle send's folds renew it all the same.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const bool renew = now + m_leaseMs - leaseUntil >= m_leaseMs / 4;
        if (records.isEmpty() && !renew)
            continue;
        if (renew)
            leaseUntil = now + m_leaseMs;
        Result<> done = store->fold(m_run, records, &m_holder, leaseUntil);
        // The journal is made durable here, once a fold, never on the
        // send's path: a power loss (not a kill, which the kernel's copy
        // survives) loses at most the marks that came in since the fold
        // before (at most kFoldMs of a slow send's), and the
        // recipients these name may then be sent again by a resume. A
        // journal that holds nothing beyond what the tables now hold (the
        // last fold of a send) need not be.
        bool beyond = !parts.empty();
        if (!beyond) {
            const std::lock_guard lock(m_mutex);
            beyond = !records.isEmpty() && !records.back().isRecipients()
                         ? m_journaled > records.back().sequence
                         : m_journaled > m_folded;
        }
        if (done && beyond)
            done = m_journal->sync();
        if (!done) {
            fail(done.error());
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (!records.isEmpty() && !records.back().isRecipients())
                m_folded = records.back().sequence;
        }
        m_changed.notify_all();
    }
}

} // namespace tarvolin
