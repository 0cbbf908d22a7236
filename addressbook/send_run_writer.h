#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "app/result.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvolin {

// Writes the state changes of a run while it is sent, off the thread that
// sends: a thread of its own with a connection of its own takes the batches
// in the order given and writes each in one transaction (the batches that
// waited together, in one), which also checks the sender's lease of the run
// and renews it as it runs down. The first failure stops it: no
// later batch is written, status() tells the failure from then on, and
// writeFailed() reports it, so that the send stops before it sends more.
//
//     auto writer = SendRunWriter::start(location, run, holder);
//     writer->submit(batch);              // never waits
//     if (!writer->status()) stop(...);   // never waits
//     writer->flush();                    // waits for what was submitted
class SendRunWriter final : public QObject {
    Q_OBJECT
public:
    // Opens the database on the writer's thread; fails when it cannot be
    // opened there or holds no run tables that this program can write.
    static Result<std::unique_ptr<SendRunWriter>>
    start(const DatabaseLocation& location, qint64 run, const LeaseHolder& holder,
          qint64 leaseMs = SendRunStore::kDefaultLeaseMs);
    // Writes what was submitted (unless a write failed), then ends the thread.
    ~SendRunWriter() override;
    SendRunWriter(const SendRunWriter&) = delete;
    SendRunWriter& operator=(const SendRunWriter&) = delete;

    // Queues a batch; its number, counting from 1. An empty batch still
    // renews the lease.
    quint64 submit(SendRunBatch batch);
    // Success while every write so far has succeeded; else the first
    // failure.
    Result<> status() const;
    // Waits until every batch submitted so far is written, or a write has
    // failed.
    Result<> flush();
    // The number of the last batch written.
    quint64 written() const;

signals:
    // Emitted from the writer's thread (receivers on other threads get it
    // queued).
    void batchWritten(quint64 number);
    void writeFailed(const QString& text);

private:
    SendRunWriter(qint64 run, const LeaseHolder& holder, qint64 leaseMs);
    void work(DatabaseLocation location);

    const qint64 m_run;
    const LeaseHolder m_holder;
    const qint64 m_leaseMs;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<quint64, SendRunBatch>> m_queue;
    quint64 m_submitted = 0;
    quint64 m_written = 0;
    bool m_opened = false; // the thread has tried to open the database
    bool m_stopping = false;
    std::optional<Error> m_failure;
    std::thread m_thread;
};

} // namespace tarvolin
