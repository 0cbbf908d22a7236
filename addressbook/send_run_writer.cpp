#include "addressbook/send_run_writer.h"

#include <QDateTime>

namespace tarvolin {

SendRunWriter::SendRunWriter(qint64 run, const LeaseHolder& holder, qint64 leaseMs)
    : m_run(run)
    , m_holder(holder)
    , m_leaseMs(leaseMs)
{
}

Result<std::unique_ptr<SendRunWriter>> SendRunWriter::start(const DatabaseLocation& location,
                                                            qint64 run, const LeaseHolder& holder,
                                                            qint64 leaseMs)
{
    std::unique_ptr<SendRunWriter> writer(new SendRunWriter(run, holder, leaseMs));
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
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

quint64 SendRunWriter::submit(SendRunBatch batch)
{
    quint64 number = 0;
    {
        const std::lock_guard lock(m_mutex);
        number = ++m_submitted;
        m_queue.emplace_back(number, std::move(batch));
    }
    m_changed.notify_all();
    return number;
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
    m_changed.wait(lock, [&] { return m_failure || m_written >= target; });
    if (m_failure)
        return std::unexpected(*m_failure);
    return {};
}

quint64 SendRunWriter::written() const
{
    const std::lock_guard lock(m_mutex);
    return m_written;
}

void SendRunWriter::work(DatabaseLocation location)
{
    // The connection is made, used and closed on this thread alone.
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    std::unique_ptr<Database> database;
    std::optional<SendRunStore> store;
    if (opened) {
        database = std::move(*opened);
        store.emplace(*database);
        if (const Result<bool> present = store->hasRunTables(); !present)
            opened = std::unexpected(present.error());
        else if (!*present)
            opened = std::unexpected(Error{sendruntext::noSuchRun(m_run)});
    }
    {
        const std::lock_guard lock(m_mutex);
        m_opened = true;
        if (!opened)
            m_failure = opened.error();
    }
    m_changed.notify_all();
    if (!opened)
        return;

    // Each batch is a commit of its own, many a second: the rollback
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
    for (;;) {
        std::pair<quint64, SendRunBatch> next;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            // The batches that came in while the last was written go in
            // one transaction, in their order: a writer that falls behind
            // catches up with one commit, and the batch a message waits
            // for is not queued behind others' commits.
            next = std::move(m_queue.front());
            m_queue.pop_front();
            for (; !m_queue.empty(); m_queue.pop_front()) {
                next.first = m_queue.front().first;
                next.second.append(std::move(m_queue.front().second));
            }
        }
        // The lease is renewed once a quarter of its term has gone by, not
        // by every batch: most commits of a send then touch the
        // recipients' pages alone. Every batch still checks that the lease
        // is this writer's.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now + m_leaseMs - leaseUntil >= m_leaseMs / 4)
            leaseUntil = now + m_leaseMs;
        const Result<> done = store->write(m_run, next.second, &m_holder, leaseUntil);
        {
            const std::lock_guard lock(m_mutex);
            if (done)
                m_written = next.first;
            else
                m_failure = done.error();
        }
        m_changed.notify_all();
        if (!done) {
            emit writeFailed(done.error().text);
            return;
        }
        emit batchWritten(next.first);
    }
}

} // namespace tarvolin
