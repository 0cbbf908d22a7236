#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "app/result.h"
#include "mail/mime_message.h"
#include "mail/send_run_log.h"
#include "mail/send_service.h"

#include <QList>
#include <QString>

#include <array>

namespace tarvolin {

// What a take-on of a run sends: 继续发送 the 待发 and 暂时失败 recipients,
// 重发失败 the 暂时失败 ones (and the 永久失败 ones where chosen).
enum class TakeOnKind { Resume, Retry };

struct TakeOnRequest {
    DatabaseLocation location;
    qint64 run = 0;
    TakeOnKind kind = TakeOnKind::Resume;
    bool permanent = false;   // 重发失败: the 永久失败 recipients too
    bool unconfirmed = false; // the 未确认 recipients too
};

// A run taken on by this process, for tarvolin-cli and the window alike:
// the run's lease held, its snapshot and counts read, and the send of what
// is left made ready (the run's own mail, the recipients in the run's
// order with their run positions). Reads the whole set of recipients to
// send: made on a worker thread where a window waits.
class RunTakeOn {
public:
    // Takes the run's lease and reads it. Fails with the reason (the lease
    // given up again) when the database cannot be opened, another holder
    // works on the run, or the run cannot be read. Nothing to send (the
    // run is finished for this request) gives up the lease at once.
    static Result<RunTakeOn> prepare(const TakeOnRequest& request);

    // The newest run of the database that the kind of take-on has
    // recipients to send to: for 继续发送 one that is not finished, for
    // 重发失败 one with 暂时失败 recipients (or 永久失败 ones, where chosen).
    // 0 for none.
    static Result<qint64> newestFor(const DatabaseLocation& location, TakeOnKind kind,
                                    bool permanent);

    qint64 run() const { return m_request.run; }
    const SendRunSnapshot& snapshot() const { return m_snapshot; }
    // The counts as they were when the run was taken on.
    const SendRunSummary& summary() const { return m_summary; }
    // The run's 未确认 recipients, sent again only where the request says so.
    qint64 unconfirmed() const { return m_summary.count(RecipientState::Unconfirmed); }
    // Nothing is left to send; the lease has been given up.
    bool finished() const { return m_job.recipients.isEmpty(); }

    // The run's mail to the recipients to send, in the run's order.
    SendJob& job() { return m_job; }
    // The recipients of the job by the state they were in.
    const std::array<qint64, kRecipientStateCount>& jobStates() const { return m_jobStates; }
    // The record of the send (SendService::setRecord); the positions move
    // into it.
    SendRecord takeRecord();

    // Records the connection of this take-on among the run's sessions.
    Result<> recordSession(const SendRunSession& session) const;
    // The line that says the run goes over another connection or from
    // another sender than it was made with; empty when it does not.
    QString connectionChange(const SendRunSession& session) const;
    // Takes the lease anew for its full term (after a question kept the
    // run waiting); fails with the store's text when another holder has
    // taken the run over meanwhile.
    Result<> renewLease() const;
    // Gives the lease up (when the send does not start).
    void release() const { releaseLease(m_request.location, m_request.run); }
    // Gives this process's lease of the run up.
    static void releaseLease(const DatabaseLocation& location, qint64 run);

private:
    TakeOnRequest m_request;
    SendRunSnapshot m_snapshot;
    SendRunSummary m_summary;
    SendJob m_job;
    QList<qint64> m_positions;
    std::array<qint64, kRecipientStateCount> m_jobStates{};
};

// What a run's take-ons need to send the messages of a send of mail (the
// content as sent, with its refusal address) again: whether each recipient
// gets their own, and a rich mail (none: a plain one) as its mail file,
// with the pictures and the attachments for everyone read, and where a
// recipient's own file of a relative name is. A file that cannot be read
// is the error that names it.
Result<SendRunMail> runMailOf(const MailContent& mail, const RichMail* rich, bool each,
                              const QString& attachmentFolder);

// The session of a send over these settings (the security as the settings
// name it) with this mail, at atMs.
SendRunSession runSession(const SendSettings& settings, const QString& security,
                          const MailContent& mail, qint64 atMs);

namespace takeontext {
QString cannotOpen(const QString& path, const QString& detail);
QString mailUnreadable(qint64 run, const QString& detail);
} // namespace takeontext

} // namespace tarvolin
