#pragma once

#include "addressbook/database.h"
#include "addressbook/recipient.h"
#include "addressbook/send_runs.h"
#include "app/result.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tarvolin {

// Send runs (发送任务) on a PostgreSQL server, which several senders on
// several machines work on at once. The run's row holds its snapshot as the
// file stores it; its recipients are rows of their own with their state and
// last reply, and with who sent them (host, process, account). A sender
// takes the next batch of recipients still 待发 under a lease of its own
// (SELECT ... FOR UPDATE SKIP LOCKED: two senders never take one
// recipient), renews it while it works and gives it up at the end; every
// change it writes checks first that its lease still runs, so a sender
// whose lease has run out writes nothing. A batch whose lease runs out
// returns to the run: its recipients marked 发送中 (their message's final
// "." may have gone) become 未确认, the others are free for the next
// sender. Made by the program on first use, under a version record of its
// own (SharedRunSchema).
//
// The tables are made with the database role's rights to create them; a
// role that may only read and write tables works on runs once they are
// there.

// A batch of a run leased to one sender. Its recipients on the
// suppression list were left out as it was taken: they are 已屏蔽 in the
// run, never sent.
struct SharedRunBatch {
    qint64 id = 0;
    qint64 run = 0;
    QList<SendRunRecipient> recipients; // in the run's order
};

// What taking a batch came to: a batch, or none with how many 待发 are in
// batches that other senders hold now (0: nothing left to take) and when
// the first of their leases runs out.
struct SharedRunTake {
    std::optional<SharedRunBatch> batch;
    qint64 heldElsewhere = 0;
    qint64 nextExpiryMs = 0; // from now, when something is held elsewhere
    // How many recipients the take found on the suppression list and
    // marked 已屏蔽 instead.
    qint64 suppressed = 0;
};

// Who sent how many of a run's recipients, in each state.
struct SharedRunSender {
    QString host;
    qint64 pid = 0;
    QString account;
    std::array<qint64, kRecipientStateCount> counts{};
    qint64 total = 0;
};

class SharedRunStore {
public:
    // The layout of the run tables on the server that this program knows.
    static constexpr int kSchemaVersion = 1;
    static constexpr qint64 kDefaultBatch = 500;

    explicit SharedRunStore(Database& database);

    // Whether the server holds the run tables; fails for a newer layout.
    Result<bool> hasTables();
    // Makes the run tables when the server has none (two programs at once
    // make them once).
    Result<> makeTables();

    // Makes a run of the snapshot and the recipients in their order, all
    // 待发, in one transaction (the tables first when there are none).
    Result<qint64> createRun(const SendRunSnapshot& snapshot, const QList<Recipient>& recipients);
    Result<SendRunSnapshot> snapshot(qint64 run);

    // In one transaction: the batches of the run whose leases have run out
    // returned to it, then up to `size` recipients still 待发 and in no
    // batch leased to holder (as account) for leaseMs. Those of them on the
    // suppression list as it stands then (compared as the list compares)
    // are marked 已屏蔽 and left out; when that leaves none, the next are
    // taken.
    Result<SharedRunTake> takeBatch(qint64 run, const LeaseHolder& holder, const QString& account,
                                    qint64 size, qint64 leaseMs);
    // Renews the batch's lease for leaseMs from now; fails when it has run
    // out (or the batch was taken back) already.
    Result<> renew(qint64 batch, const LeaseHolder& holder, qint64 leaseMs);
    // Writes the changes of recipients of the batch (by their positions in
    // the run), the later change of one recipient standing, in one
    // transaction that first checks the batch's lease still runs; fails,
    // writing nothing, when it has run out or a recipient is not in the
    // batch.
    Result<> write(const SharedRunBatch& batch, const LeaseHolder& holder, const QString& account,
                   const SendRunBatch& changes);
    // Gives the batch up: its recipients still 待发 return to the run; any
    // still marked 发送中 become 未确认.
    Result<> release(const SharedRunBatch& batch, const LeaseHolder& holder);

    // Every run, the newest first; 发送中 of a batch whose lease has run
    // out counted as 未确认.
    Result<QList<SendRunSummary>> runs();
    Result<SendRunSummary> summary(qint64 run);
    // Who sent what: each sender's recipients by state, in the order they
    // first sent.
    Result<QList<SharedRunSender>> senders(qint64 run);
    // The senders whose leases run now.
    Result<QList<SendRunLease>> leases(qint64 run);
    // The recipients of the run in order (only those in state, if given).
    Result<> recipients(qint64 run, std::optional<RecipientState> state,
                        const std::function<void(const SendRunRecipient&)>& row);

private:
    Result<> requireTables();
    // Marks the recipients just taken that are on the suppression list
    // 已屏蔽, out of any batch, and removes them from the list; how many.
    Result<qint64> leaveOutSuppressed(qint64 run, QList<SendRunRecipient>& recipients);
    Result<SendRunSummary> summaryOf(qint64 run, qint64 createdMs, const QString& subject,
                                     qint64 total);

    Database& m_database;
    bool m_checked = false;
    // Where the next take of the run looks first.
    qint64 m_takeRun = 0;
    qint64 m_takeFrom = 0;
};

// The texts of the shared run store's failures.
namespace sharedruntext {
QString newerSchema(int version);
QString noTables();
QString leaseLost(qint64 run, qint64 batch);
// Why a recipient is 已屏蔽, as its run keeps it (the words of a send from a
// file).
inline const QString kSuppressed = QStringLiteral("在屏蔽名单中, 不发送");
} // namespace sharedruntext

} // namespace tarvolin
