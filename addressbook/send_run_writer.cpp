#include "addressbook/send_run_writer.h"

#include <QDateTime>

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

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
    // The writer takes them at its next fold: the sender wakes nobody.
    for (;;) {
        Pending next;
        {
            const std::lock_guard lock(m_mutex);
            // Nothing is sent before the whole list is in the journal: a
            // run whose making is cut short has sent nothing, and is undone.
            if (m_pending.empty() || !m_listJournaled)
                return {};
            next = std::move(m_pending.front());
            m_pending.pop_front();
        }
        if (Result<> written = m_journal->append(next.bytes); !written) {
            fail(written.error());
            return written;
        }
        // The very bytes the journal has are the record the fold stores.
        next.record.frame = std::move(next.bytes);
        {
            const std::lock_guard lock(m_mutex);
            m_journaled = next.record.sequence;
            m_queue.append(std::move(next.record));
        }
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
        m_changed.wait(lock, [&] { return m_failure || m_listJournaled; });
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

Result<> SendRunWriter::finish(bool releaseLease)
{
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_failure || m_listJournaled; });
    }
    Result<> folded = drain();
    if (folded) {
        const std::lock_guard lock(m_mutex);
        m_releaseAtEnd = releaseLease;
    }
    // The last fold takes everything submitted, in one commit with the
    // lease given up: the send's end waits for that one transaction.
    stop();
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

bool SendRunWriter::writeSnapshot(QList<JournalRecord>& parts)
{
    // The first message waits for the whole list: its parts are encoded on
    // a few threads at once (each part keeps its frame, for the fold to
    // store), then written in order, in writes of about a megabyte.
    JournalRecord* const records = parts.data();
    const qsizetype count = parts.size();
    const qsizetype threads = std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 4);
    const qsizetype share = (count + threads - 1) / threads;
    const auto encode = [records, count](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < std::min(to, count); ++i) {
            JournalRecord& part = records[i];
            journalformat::appendRecipients(part.frame, part.sequence, part.first, part.recipients,
                                            part.offset, part.count);
        }
    };
    std::vector<std::thread> helpers;
    for (qsizetype from = share; from < count; from += share)
        helpers.emplace_back(encode, from, from + share);
    encode(0, share);
    for (std::thread& helper : helpers)
        helper.join();

    QByteArray bytes;
    for (qsizetype i = 0; i < count; ++i) {
        bytes += records[i].frame;
        if (bytes.size() < (1 << 20) && i + 1 < count)
            continue;
        if (Result<> written = m_journal->append(bytes); !written) {
            fail(written.error());
            return false;
        }
        bytes.clear();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_listJournaled = true;
    }
    m_changed.notify_all();
    emit rowsJournaled();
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
        m_listJournaled = snapshot.isEmpty();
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

    // A new run's recipients are stored by the first fold, as the parts
    // the journal has them in: a reader soon sees every recipient of the
    // run, and the changes of any of them can be folded from then on.
    QList<JournalRecord> parts = std::move(snapshot);
    snapshot.clear();
    qint64 leaseUntil = 0;
    auto foldStart = std::chrono::steady_clock::now();
    for (bool last = false; !last;) {
        QList<JournalRecord> records;
        bool release = false;
        {
            std::unique_lock lock(m_mutex);
            // kFoldMs from the start of the fold before, or at once when
            // the log is flushed or ends: each fold is a commit with its
            // syncs, and a fold of what a fast send journaled meanwhile
            // costs little more than one of a few changes.
            m_changed.wait_until(lock, foldStart + std::chrono::milliseconds(kFoldMs),
                                 [&] { return m_stopping || m_failure || m_flushTo > m_folded; });
            if (m_failure)
                return;
            last = m_stopping;
            release = last && m_releaseAtEnd;
            records = std::move(m_queue);
            m_queue.clear();
        }
        foldStart = std::chrono::steady_clock::now();
        if (!parts.isEmpty())
            records = std::exchange(parts, {}) + records;
        // The lease is renewed once a quarter of its term has gone by, not
        // by every fold: most commits of a send then touch the recipients'
        // pages alone. Every fold still checks that the lease is this
        // writer's; an idle send's folds renew it all the same.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const bool renew = now + m_leaseMs - leaseUntil >= m_leaseMs / 4;
        if (records.isEmpty() && !renew && !release)
            continue;
        if (renew)
            leaseUntil = now + m_leaseMs;
        // The run's change records are one a fold, replaced by one record
        // of where every recipient stands once they pass kCompactBytes:
        // not at the send's end, which waits for it.
        Result<> done = store->fold(m_run, records, &m_holder, leaseUntil, false, release);
        // The journal is made durable here, once a fold, never on the
        // send's path: a power loss (not a kill, which the kernel's copy
        // survives) loses at most the marks that came in since the fold
        // before (at most kFoldMs of a slow send's), and the
        // recipients these name may then be sent again by a resume. A
        // journal that holds nothing beyond what the tables now hold (the
        // last fold of a send) need not be.
        bool beyond = false;
        {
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
