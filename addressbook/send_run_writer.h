#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_run_journal.h"
#include "addressbook/send_runs.h"
#include "app/result.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvolin {

// Keeps the log of a run while it is sent. Each batch of state changes is
// appended to the run's journal at once, on the thread that submits it (a
// plain write: the kernel has it when submit() returns, whatever becomes of
// the process); a thread of its own with a connection of its own folds the
// journal's records into the run's tables, from memory, in one transaction
// each, which also checks the sender's lease of the run and renews it as it
// runs down. It folds every kFoldMs, one commit at a time, each storing the
// frames of the change records that came in meanwhile (the first one a new
// run's recipients too): the send's end waits only for what came in since
// the last one. A new run's recipients
// are written into the journal by that thread first, and are stored by its
// first fold: until they are in the journal, what is submitted waits
// in memory (journaled() tells how far the journal goes; rowsJournaled()
// when the whole list is there, for drain()).
//
// A fold that fails (the database locked past the busy timeout, a full
// disk, the lease taken over) stops the folds: status() tells the failure
// from then on and writeFailed() reports it, so that the send stops before
// it sends more; the journal keeps taking what is submitted, and is left
// for whoever takes the run on next to fold.
//
//     auto writer = SendRunWriter::start(location, run, holder, recipients);
//     writer->submit(batch);              // a write, never a wait
//     if (!writer->status()) stop(...);   // never waits
//     writer->finish();                   // the last fold; the journal removed
class SendRunWriter final : public QObject {
    Q_OBJECT
public:
    // How often the writer looks at the journal when nothing wakes it
    // (the lease renewed, the rows of a slow send made ahead).
    static constexpr int kFoldMs = 50;

    // Opens the database on the writer's thread and makes the run's
    // journal (the holder must have the run's lease); with recipients, the
    // snapshot of a new run, written into the journal before anything
    // submitted. Fails when the database cannot be opened there, holds no
    // run tables this program can write, or the journal cannot be made.
    static Result<std::unique_ptr<SendRunWriter>>
    start(const DatabaseLocation& location, qint64 run, const LeaseHolder& holder,
          QList<Recipient> recipients = {}, qint64 leaseMs = SendRunStore::kDefaultLeaseMs);
    // Folds what was submitted (unless a fold failed), then ends the
    // thread; the journal stays unless finish() has removed it.
    ~SendRunWriter() override;
    SendRunWriter(const SendRunWriter&) = delete;
    SendRunWriter& operator=(const SendRunWriter&) = delete;

    // Appends a batch to the journal (or holds it until a new run's whole
    // list is there: its first message waits for that) and queues it for
    // the fold; its sequence number. Fails
    // when the journal cannot be written: the batch is not logged.
    Result<quint64> submit(SendRunBatch batch);
    // Writes what submit() held, as far as the snapshot in the journal
    // allows; on the thread that submits, when rowsJournaled() is told.
    Result<> drain();
    // The sequence number up to which the journal holds what was submitted.
    quint64 journaled() const;
    // Success while every write so far has succeeded; else the first
    // failure.
    Result<> status() const;
    // Folds everything submitted so far now and waits for it, or for a
    // failure.
    Result<> flush();
    // The last fold, then the journal removed: what is left of the send's
    // log is the tables. With releaseLease, the holder's lease of the run
    // is given up by that fold's own transaction (when it fails, the lease
    // stays with the journal, for the next holder to fold).
    Result<> finish(bool releaseLease = false);
    // The journal's file.
    QString journalPath() const;

signals:
    // Emitted from the writer's thread (receivers on other threads get them
    // queued).
    // A new run's whole list is in the journal: drain() may write what
    // waits.
    void rowsJournaled();
    void writeFailed(const QString& text);

private:
    SendRunWriter(qint64 run, const LeaseHolder& holder, qint64 leaseMs,
                  QList<Recipient> recipients);
    void work(DatabaseLocation location);
    bool writeSnapshot(QList<JournalRecord>& parts);
    void fail(const Error& error);
    void stop();

    const qint64 m_run;
    const LeaseHolder m_holder;
    const qint64 m_leaseMs;
    const QList<Recipient> m_recipients; // a new run's snapshot

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<SendRunJournalFile> m_journal;
    QString m_journalPath;
    // A batch submitted, with its record for the journal.
    struct Pending {
        QByteArray bytes;
        JournalRecord record;
    };
    std::deque<Pending> m_pending; // submitted, not in the journal yet
    QList<JournalRecord> m_queue;  // in the journal, not folded yet
    // A new run's whole list is in the journal (nothing submitted is
    // written before it).
    bool m_listJournaled = false;
    quint64 m_next = 0; // the sequence of the next record
    quint64 m_journaled = 0;
    quint64 m_submitted = 0;
    quint64 m_folded = 0;
    quint64 m_flushTo = 0; // a fold asked for now, up to this sequence
    bool m_opened = false; // the thread has tried to open the database
    bool m_stopping = false;
    bool m_releaseAtEnd = false; // the last fold gives the lease up
    std::optional<Error> m_failure;
    std::thread m_thread;
};

} // namespace tarvolin
