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
    ~BatchLeaseKeeper();
    BatchLeaseKeeper(const BatchLeaseKeeper&) = delete;
    BatchLeaseKeeper& operator=(const BatchLeaseKeeper&) = delete;

    // The batch taken at takenMs (steadyMs() before the take) is kept from
    // now on; 0 keeps none.
    void hold(qint64 batch, qint64 takenMs);
    qint64 deadline() const { return m_deadline.load(); }
    qint64 leaseMs() const { return m_leaseMs; }
    // How long before its deadline a sender stops sending: another sender
    // may take the batch once the lease has run out.
    qint64 marginMs() const { return m_leaseMs / 4; }
    // Success while the lease runs beyond the margin; else why the sender
    // must stop.
    Result<> check() const;

private:
    void work();

    const DatabaseLocation m_location;
    const LeaseHolder m_holder;
    const qint64 m_leaseMs;
    std::atomic<qint64> m_deadline{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    qint64 m_batch = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// The log of a batch's send: each event's changes are written into the run
// on the server before the message of its recipients goes (their marks
// 发送中 committed first), and the rest when the send has settled now and
// then, all through SharedRunStore::write(), which checks the lease first.
class SharedRunLog final : public QObject, public SmtpSendLog {
    Q_OBJECT
public:
    SharedRunLog(SharedRunStore& store, const BatchLeaseKeeper& lease, LeaseHolder holder,
                 QString account);

    // The batch whose send is logged from now on (its recipients are the
    // job's, in order); null for none.
    void setBatch(const SharedRunBatch* batch);
    // Writes what is recorded and not written yet.
    Result<> flush();

    void record(const SendEvent& event) override;
    void settled() override;
    Result<> status() override;
    bool messageMayGo(Cleared cleared) override;

private:
    SharedRunStore& m_store;
    const BatchLeaseKeeper& m_lease;
    const LeaseHolder m_holder;
    const QString m_account;
    const SharedRunBatch* m_batch = nullptr;
    SendRunBatch m_pending;
    qint64 m_lastWriteMs = 0;
    std::optional<Error> m_failure;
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
// if their leases run out.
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
