#include "addressbook/send_run_writer.h"

#include <QDateTime>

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
    JournalRecord record;
    record.changes = std::move(batch);
    QByteArray bytes;
    {
        std::unique_lock lock(m_mutex);
        if (!m_journal)
            return failure(m_failure ? m_failure->text : QString());
        record.sequence = m_next++;
        journalformat::appendChanges(bytes, record.sequence, record.changes);
        m_submitted = record.sequence;
        if (!m_ready) {
            // The snapshot is still being written: the writer's thread
            // writes this after it.
            m_early.append(std::move(bytes));
            m_queue.append(std::move(record));
            return m_submitted;
        }
    }
    // Once the snapshot is there, this thread alone writes to the journal.
    if (Result<> written = m_journal->append(bytes); !written) {
        fail(written.error());
        return std::unexpected(written.error());
    }
    const quint64 sequence = record.sequence;
    const std::lock_guard lock(m_mutex);
    m_journaled = sequence;
    m_queue.append(std::move(record));
    return sequence;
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
    const Result<> folded = flush();
    stop();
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
    // In writes of about a megabyte: few calls, little memory.
    QByteArray bytes;
    for (const JournalRecord& part : parts) {
        journalformat::appendRecipients(bytes, part.sequence, part.first, part.recipients,
                                        part.offset, part.count);
        if (bytes.size() >= (1 << 20) || &part == &parts.back()) {
            if (Result<> written = m_journal->append(bytes); !written) {
                fail(written.error());
                return false;
            }
            bytes.clear();
        }
    }
    std::unique_lock lock(m_mutex);
    for (const QByteArray& early : std::as_const(m_early)) {
        if (Result<> written = m_journal->append(early); !written) {
            lock.unlock();
            fail(written.error());
            return false;
        }
    }
    m_early.clear();
    m_ready = true;
    m_journaled = m_submitted;
    const quint64 journaled = m_journaled;
    lock.unlock();
    emit journaledUpTo(journaled);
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
        m_ready = snapshot.isEmpty();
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
    const struct JournalRestore {
        Database& database;
        ~JournalRestore()
        {
            (void)database.execute(QStringLiteral("PRAGMA journal_mode = DELETE"), {}, nullptr);
        }
    } restore{*database};

    qint64 leaseUntil = 0;
    for (bool last = false; !last;) {
        QList<JournalRecord> records = std::move(snapshot);
        snapshot.clear();
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(kFoldMs),
                               [&] { return m_stopping || m_failure || m_flushTo > m_folded; });
            if (m_failure)
                return;
            last = m_stopping;
            records.append(std::move(m_queue));
            m_queue.clear();
        }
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
        // survives) loses at most the marks of the last kFoldMs, and the
        // recipients these name may then be sent again by a resume.
        if (done)
            done = m_journal->sync();
        if (!done) {
            fail(done.error());
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (!records.isEmpty())
                m_folded = records.back().sequence;
        }
        m_changed.notify_all();
    }
}

} // namespace tarvolin
