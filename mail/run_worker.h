#pragma once

#include "addressbook/address_records.h"
#include "addressbook/shared_runs.h"
#include "app/result.h"
#include "mail/send_service.h"
#include "mail/sender_account.h"
#include "mail/smtp_client.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvolin {

// Milliseconds of a clock that never goes back (for leases: the server's
// clock and this machine's need not agree, only the lengths of time).
qint64 steadyMs();

// Keeps the lease of the batch a sender works on: a thread of its own with
// a connection of its own renews it every quarter of its length, so that a
// send that waits on its server (or the database's) renews it all the same.
// deadline() is when the lease runs out at the earliest, as this machine
// sees it: counted from before each renewal that went through.
class BatchLeaseKeeper {
public:
    BatchLeaseKeeper(DatabaseLocation location, LeaseHolder holder, qint64 leaseMs);
    // A renewal that waits on a server that does not answer (a network
    // partition) is not waited for: its thread is left to end on its own.
    ~BatchLeaseKeeper();
    BatchLeaseKeeper(const BatchLeaseKeeper&) = delete;
    BatchLeaseKeeper& operator=(const BatchLeaseKeeper&) = delete;

    // The batch taken at takenMs (steadyMs() before the take) is kept from
    // now on; 0 keeps none.
    void hold(qint64 batch, qint64 takenMs);
    qint64 deadline() const { return m_state->deadline.load(); }
    qint64 leaseMs() const { return m_leaseMs; }
    // How long before its deadline a sender stops sending: another sender
    // may take the batch once the lease has run out.
    qint64 marginMs() const { return m_leaseMs / 4; }
    // Success while the lease runs beyond the margin; else why the sender
    // must stop.
    Result<> check() const;

private:
    // What the keeper's thread shares with it, kept by the thread for as
    // long as it runs.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<qint64> deadline{0};
        qint64 batch = 0;
        bool stop = false;
        bool busy = false; // in a call to the server
    };
    static void work(std::shared_ptr<State> state, DatabaseLocation location, LeaseHolder holder,
                     qint64 leaseMs);

    const qint64 m_leaseMs;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The log of a batch's send: each event's changes are written into the run
// on the server, through SharedRunStore::write() (which checks the lease
// first), by a thread of its own with a connection of its own: those that
// the client has settled on as they come, and before the message of
// recipients goes, their marks 发送中, waited for. The wait ends, the message
// held back, when the lease comes within its margin of running out: a
// database out of reach never makes the client send a message whose marks
// may not be there, nor wait without end.
class SharedRunLog final : public QObject, public SmtpSendLog {
    Q_OBJECT
public:
    SharedRunLog(DatabaseLocation location, const BatchLeaseKeeper& lease, LeaseHolder holder,
                 QString account);
    // A write that waits on a server that does not answer is not waited
    // for: its thread is left to end on its own.
    ~SharedRunLog() override;

    // The batch whose send is logged from now on (its recipients are the
    // job's, in order); null for none.
    void setBatch(const SharedRunBatch* batch);
    // Writes what is recorded and not written yet, and waits for it (no
    // longer than the lease allows).
    Result<> flush();

    void record(const SendEvent& event) override;
    void settled() override;
    Result<> status() override;
    bool messageMayGo(Cleared cleared) override;

private:
    struct Write {
        SharedRunBatch batch;
        SendRunBatch changes;
        quint64 sequence = 0;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable written;
        std::deque<Write> queue;
        quint64 done = 0; // the sequence of the last write made
        std::optional<Error> failure;
        bool stop = false;
        bool busy = false;
    };
    static void work(std::shared_ptr<State> state, DatabaseLocation location, LeaseHolder holder,
                     QString account);
    // Queues what is pending; the sequence to wait for.
    quint64 submit();
    // Waits for the writes up to sequence, as long as the lease allows.
    Result<> waitFor(quint64 sequence);

    const BatchLeaseKeeper& m_lease;
    const SharedRunBatch* m_batch = nullptr;
    SendRunBatch m_pending;
    quint64 m_submitted = 0;
    qint64 m_lastWriteMs = 0;
    std::optional<Error> m_failure;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// How a sender works on a run of a server.
struct RunWorkOptions {
    DatabaseLocation location;
    qint64 run = 0;
    SenderAccount account; // its connection, limits and sender
    qint64 batchSize = SharedRunStore::kDefaultBatch;
    qint64 leaseMs = SendRunStore::kDefaultLeaseMs;
    // How long to wait, at most, before looking again for recipients that
    // other senders hold.
    qint64 pollMs = 2000;
};

// One sender of a run on a server (tarvolin-cli run work, the window):
// takes a batch after another, sends each over the account's connection
// (kept between batches) and gives it back, until nothing is left to take,
// the account's limits pause it, or something fails. While other senders
// hold what is left, it waits for them: their batches come back to the run
// if their leases run out. Nobody on the suppression list is sent to: each
// take leaves them out (SharedRunStore::takeBatch()).
class RunWorker final : public QObject {
    Q_OBJECT
public:
    RunWorker(SendService& service, RunWorkOptions options, QObject* parent = nullptr);
    ~RunWorker() override;

    // Opens the run; finished() follows unless it fails at once.
    Result<> start(const MailContent& mail);
    void stop();
    const LeaseHolder& holder() const { return m_holder; }

signals:
    // A batch taken, with how many recipients.
    void batchTaken(qint64 batch, int recipients);
    // Recipients of a take that are on the suppression list, marked 已屏蔽
    // in the run rather than sent.
    void recipientsSuppressed(qint64 count);
    // The end: the sends' totals; Completed once nothing is left, with the
    // pause or the failure otherwise.
    void finished(const tarvolin::SendResult& result);

private:
    void takeNext();
    void sendBatch();
    void onSendFinished(const SendResult& result);
    void end(SendResult result);
    // Gives the batch up, when one is held; its failure, if any.
    Result<> giveBack();

    SendService& m_service;
    const RunWorkOptions m_options;
    const LeaseHolder m_holder;
    MailContent m_mail;
    QString m_accountName; // as the run names who sent
    std::unique_ptr<Database> m_database;
    std::unique_ptr<SharedRunStore> m_store;
    std::unique_ptr<BatchLeaseKeeper> m_lease;
    std::unique_ptr<SharedRunLog> m_log;
    std::optional<SharedRunBatch> m_batch;
    SendResult m_total;
    bool m_stopping = false;
    bool m_ended = false;
    QTimer m_wait;
};

} // namespace tarvolin
