#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_run_writer.h"
#include "addressbook/send_runs.h"
#include "app/result.h"
#include "mail/smtp_client.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

namespace tarvolin {

// Where a send is logged: the address database, and either the snapshot of
// a new run or the run taken on again (its lease already held by this
// process) with the run position of each recipient of the job, in order.
struct SendRecord {
    DatabaseLocation location;
    SendRunSnapshot snapshot; // for a new run
    qint64 run = 0;           // 0: a new run
    QList<qint64> positions;  // for a run taken on: of job recipient i
};

// The log of one send as a run (发送任务) of the address database: each
// event of the send becomes a change of its recipient's state, written in
// batches by a SendRunWriter on its own thread, one batch for each message
// (the outcome of the one before with the marks of the next; what no
// message follows soon is written on its own). The recipients accepted by
// RCPT are marked Sending before the message's final "." goes out: the
// client writes the message only once the marks are written. The writer's lease of the run is
// renewed by each batch, and by an empty one when the send is idle.
class SendRunLog final : public QObject, public SmtpSendLog {
    Q_OBJECT
public:
    // How often an idle send renews its lease.
    static constexpr int kRenewMs = 20'000;
    // How long the changes told by replies wait for the marks of the next
    // message, to be written in one commit with them.
    static constexpr int kHoldMs = 20;

    // Makes the run (a new one: of the snapshot and the recipients, its
    // lease taken) and starts its writer. Fails, nothing made to send, when
    // the database cannot be written.
    static Result<std::unique_ptr<SendRunLog>> start(const SendRecord& record,
                                                     const QList<Recipient>& recipients);
    ~SendRunLog() override;

    qint64 run() const { return m_run; }
    // Writes what is left, then gives the lease up; the first failure of
    // the log, if any.
    Result<> finish();

    // SmtpSendLog
    void record(const SendEvent& event) override;
    void settled() override;
    Result<> status() override;
    bool messageMayGo(Cleared cleared) override;

private:
    SendRunLog(const SendRecord& record, qint64 run, std::unique_ptr<SendRunWriter> writer);
    void update(int index, RecipientState state, RecipientReply reply, bool attempt);
    void submit();
    void onWritten(quint64 number);
    void onFailed(const QString& text);

    DatabaseLocation m_location;
    qint64 m_run = 0;
    QList<qint64> m_positions; // empty: job position i is run position i
    std::unique_ptr<SendRunWriter> m_writer;
    SendRunBatch m_pending;
    qint64 m_burstMs = 0;    // when the first change of m_pending was made
    quint64 m_submitted = 0; // the number of the last batch submitted
    // The message waiting for batch m_awaited, and who is told.
    quint64 m_awaited = 0;
    Cleared m_cleared;
    QTimer m_renew;
    QTimer m_hold; // runs while m_pending waits for the next message's marks
    bool m_finished = false;
};

// The reply of a recipient as the run stores it: the code, the enhanced
// status code at the start of the text ("5.1.1"), and the text after it.
RecipientReply recipientReply(const SmtpReply& reply);

} // namespace tarvolin
