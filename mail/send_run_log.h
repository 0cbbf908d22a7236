#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_run_writer.h"
#include "addressbook/send_runs.h"
#include "app/result.h"
#include "mail/smtp_client.h"

#include <QList>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvolin {

// Where a send is logged: the address database, and either the snapshot of
// a new run or the run taken on again (its lease already held by this
// process) with the run position of each recipient of the job, in order.
struct SendRecord {
    DatabaseLocation location;
    SendRunSnapshot snapshot; // for a new run
    qint64 run = 0;           // 0: a new run
    QList<qint64> positions;  // for a run taken on: of job recipient i
    // The log keeps the run's lease when it closes after a send that paused
    // or could not log in (keepsLeaseAfter()), for a run that goes on from
    // another account at once: whoever set it gives the lease up then.
    bool keepLease = false;
};

// The log of one send as a run (发送任务) of the address database: each
// event of the send becomes a change of its recipient's state, appended to
// the run's journal by a SendRunWriter on this thread (no wait for another
// thread or for the disk) and folded into the tables by the writer's own
// thread. The recipients accepted by RCPT are marked Sending before the
// message's final "." goes out: the client writes the message only once the
// journal holds the marks, which is at once, except before a new run's
// recipients are in the journal (the first message waits for that).
class SendRunLog final : public QObject, public SmtpSendLog {
    Q_OBJECT
public:
    // Makes the run (a new one: its row and its lease, in one small
    // transaction; its recipients go into the journal on the writer's
    // thread) and starts its writer. Fails, nothing made to send, when the
    // database cannot be written.
    static Result<std::unique_ptr<SendRunLog>> start(const SendRecord& record,
                                                     const QList<Recipient>& recipients);
    ~SendRunLog() override;

    qint64 run() const { return m_run; }
    // Leaves the job's recipients at these indices (ascending) out of the
    // send: each is logged 已屏蔽 with why, and the indices of the job that
    // the client is given from now on are those of the others, in order.
    void leaveOut(const std::vector<qsizetype>& indices, qsizetype jobSize, const QString& why);
    // Logs the job's recipients at these indices 已屏蔽 with why while the
    // client has the whole job (it leaves them out itself, SendJob::gate):
    // the indices stay as they are.
    void markLeftOut(const std::vector<qsizetype>& indices, const QString& why);
    // Whether the close gives the lease up after all (see SendRecord).
    void setKeepLease(bool keep) { m_keepLease = keep; }
    // Folds what is left, removes the journal, then gives the lease up
    // (unless the record keeps it); the first failure of the log, if any.
    Result<> finish();
    // The same, with the wait for the last fold and the database on a
    // thread of its own, so that the caller's thread (the window's) goes
    // on meanwhile; done gets the outcome on this object's thread. Nothing
    // more may be recorded once it is called, and the log must be kept
    // until done has been called.
    using Finished = std::function<void(const Result<>&)>;
    void finishLater(Finished done);

    // SmtpSendLog
    void record(const SendEvent& event) override;
    void settled() override;
    Result<> status() override;
    bool messageMayGo(Cleared cleared) override;

private:
    SendRunLog(const SendRecord& record, qint64 run, std::unique_ptr<SendRunWriter> writer);
    void update(int index, RecipientState state, RecipientReply reply, bool attempt);
    // The stored form of a reply; the one before again when the server
    // repeats it (every RCPT's "250 2.1.5 Ok"), its texts shared.
    const RecipientReply& replyOf(const SmtpReply& reply);
    // The reply an event's recipients are stored with: the one kept for
    // the last reply of a recipient, or one made into `made`.
    const RecipientReply& eventReply(const SendEvent& event, RecipientReply& made);
    Result<> submit();
    // What finish() does once what was recorded has been submitted.
    Result<> close(Result<> written);
    void onRowsJournaled();
    void onFailed(const QString& text);

    DatabaseLocation m_location;
    qint64 m_run = 0;
    std::atomic<bool> m_keepLease = false; // read by the closer's thread
    QList<qint64> m_positions;             // empty: job position i is run position i
    std::unique_ptr<SendRunWriter> m_writer;
    SendRunBatch m_pending;
    SmtpReply m_lastReply;
    RecipientReply m_lastStored;
    qint64 m_burstMs = 0;    // when the first change of m_pending was made
    quint64 m_submitted = 0; // the sequence of the last batch submitted
    // The message waiting for the journal to hold m_awaited, and who is told.
    quint64 m_awaited = 0;
    Cleared m_cleared;
    bool m_finished = false;
    std::thread m_closer; // finishLater()'s
};

// The reply of a recipient as the run stores it: the code, the enhanced
// status code at the start of the text ("5.1.1"), and the text after it.
RecipientReply recipientReply(const SmtpReply& reply);

// The state a send's event leaves its recipients in: a refusal of a
// recipient, and a transaction that failed.
RecipientState refusedState(const SmtpReply& reply);
RecipientState failedState(const send_event::TransactionFailed& failed);

// The states an event of a send moves its recipients to, as the run's log
// writes them: change(index, state, attempt) for each recipient the event
// moves, in the event's order; attempt says that the change is a reply to
// the recipient's own RCPT (counted as an attempt at it).
template <typename Change>
void forEachStateChange(const SendEvent& event, Change&& change)
{
    std::visit(Overloaded{
                   [&](const send_event::RecipientAccepted& e) {
                       change(e.index, RecipientState::Sending, true);
                   },
                   [&](const send_event::RecipientRefused& e) {
                       // A refusal by the program (code 0) is no attempt.
                       change(e.index, refusedState(e.reply), e.reply.code != 0);
                   },
                   [&](const send_event::TransactionQueued& e) {
                       for (const int index : e.recipients)
                           change(index, RecipientState::Accepted, false);
                   },
                   [&](const send_event::TransactionFailed& e) {
                       const RecipientState state = failedState(e);
                       for (const int index : e.recipients)
                           change(index, state, false);
                   },
                   [](const auto&) {},
               },
               event);
}

} // namespace tarvolin
