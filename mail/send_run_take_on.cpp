/*
 * Takes a stored send run on again: reads what is left of it under a lease and builds the job that
 * sends it, with the messages made anew from the mail the run kept. prepare() goes from the
 * database through the lease and the recipients to the messages, and hands the lease on to its
 * caller only when there is something to send. The object it returns keeps no database open, so
 * the later calls that need one open it themselves. runMailOf() works at the other end: it makes
 * the stored mail whose eml, empty or filled, decides which way prepare() rebuilds the messages.
 */
#include "mail/send_run_take_on.h"

#include "addressbook/address_fields.h"
#include "mail/eml_document.h"

#include <QDateTime>
#include <QHash>

namespace tarvolin {

namespace takeontext {
QString cannotOpen(const QString& path, const QString& detail)
{
    // Both texts go in with one arg() call: a %2 inside the path stays as it is, where chained
    // calls would put the detail there.
    return QStringLiteral("无法打开地址库 %1: %2").arg(path, detail);
}
QString mailUnreadable(qint64 run, const QString& detail)
{
    return QStringLiteral("无法读出发送任务 %1 的邮件: %2").arg(run).arg(detail);
}
} // namespace takeontext

namespace {

// connectionChange() compares this text as well as showing it, so a difference in any of the four
// parts counts as another connection.
QString connectionText(const QString& server, int port, const QString& security,
                       const QString& login)
{
    return QStringLiteral("%1:%2 (%3), 登录名 %4")
        .arg(server)
        .arg(port)
        .arg(security, login.isEmpty() ? QStringLiteral("无") : login);
}

// A run keeps its recipients' addresses, not the numbers of their rows: a
// mail whose further fields are read by those numbers finds each
// recipient's row again by the address (its first row where the list holds
// it twice). Only where the database has further fields and the mail may
// name one (a rich mail's parts are encoded: it may).
Result<> findAddressRows(Database& database, const DatabaseLocation& location,
                         const SendRunMail& kept, const MailContent& mail,
                         QList<Recipient>& recipients)
{
    if (kept.eml.isEmpty() && !mayUseFields(mail.subject) && !mayUseFields(mail.body))
        return {};
    const Result<QStringList> names = templateFieldNames(location);
    if (!names)
        return std::unexpected(names.error());
    if (names->size() <= builtInFieldNames().size())
        return {};
    Result<std::unique_ptr<RecordSet>> rows =
        query(database, QStringLiteral("SELECT %1, %2 FROM %3 ORDER BY %1")
                            .arg(addresstable::kId, addresstable::kEmail, addresstable::kTable));
    if (!rows)
        return std::unexpected(rows.error());
    // 0 stands for a row not found yet. Recipients with the same address share one entry and so
    // get the same row.
    QHash<QString, qint64> ids;
    ids.reserve(recipients.size());
    for (const Recipient& recipient : std::as_const(recipients))
        ids.insert(recipient.address, 0);
    for (QString error; !(*rows)->eof();) {
        // The rows come in ascending id, so taking only the first hit keeps the lowest id of an
        // address listed twice. The lookup is exact: an address spelled otherwise in the list
        // leaves its recipient at 0.
        const auto found = ids.find((*rows)->text(1));
        if (found != ids.end() && *found == 0)
            *found = (*rows)->integer(0).value_or(0);
        // A false moveNext() is a failure only when it leaves an error text; otherwise eof() ends
        // the loop.
        if (!(*rows)->moveNext(&error) && !error.isEmpty())
            return failure(error);
    }
    for (Recipient& recipient : recipients)
        recipient.id = ids.value(recipient.address);
    return {};
}

} // namespace

Result<RunTakeOn> RunTakeOn::prepare(const TakeOnRequest& request)
{
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(request.location);
    if (!database)
        return failure(takeontext::cannotOpen(request.location.path, database.error().text));
    SendRunStore store(**database);
    const qint64 run = request.run;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Another process at work on the run: refused at once.
    if (const Result<SendRunLease> lease = store.takeLease(run, LeaseHolder::thisProcess(), now,
                                                           now + SendRunStore::kDefaultLeaseMs);
        !lease)
        return std::unexpected(lease.error());
    // From here on the lease is held, so a return that hands out no job has to call this first,
    // and so must any early return added below. The last return keeps the lease for the send.
    const auto release = [&] {
        (void)store.releaseLease(run, LeaseHolder::thisProcess());
    };
    // Read only after the lease is taken, so a run held elsewhere is refused before its recipients
    // are loaded.
    const Result<SendRunSnapshot> snapshot = store.snapshot(run);
    // permanent counts only for a retry; unconfirmed goes into both sets.
    const Result<QList<SendRunRecipient>> set =
        request.kind == TakeOnKind::Retry
            ? store.retrySet(run, request.permanent, request.unconfirmed)
            : store.resumeSet(run, request.unconfirmed);
    const Result<SendRunSummary> summary = store.summary(run, now);
    if (!snapshot || !set || !summary) {
        release();
        return failure(!snapshot ? snapshot.error().text
                       : !set    ? set.error().text
                                 : summary.error().text);
    }
    RunTakeOn takeOn;
    takeOn.m_request = request;
    takeOn.m_snapshot = *snapshot;
    takeOn.m_summary = *summary;
    // This is a success, not an error: the job stays empty, which is what finished() looks at, and
    // the snapshot and counts can still be shown.
    if (set->isEmpty()) {
        release();
        return takeOn;
    }
    SendJob& job = takeOn.m_job;
    const SendRunMail& kept = snapshot->mail;
    job.mail = {snapshot->sender, snapshot->company, snapshot->subject, snapshot->body,
                kept.refusalAddress};
    job.recipients.reserve(set->size());
    takeOn.m_positions.reserve(set->size());
    for (const SendRunRecipient& recipient : *set) {
        // Recipient and position are appended together because the send names a recipient by its
        // index in the job: with run positions 3 and 7 left, an event for index 1 belongs to
        // position 7. The id is 0 until findAddressRows() fills it in.
        job.recipients.append({0, recipient.address, recipient.company, recipient.scope});
        takeOn.m_positions.append(recipient.position);
        ++takeOn.m_jobStates[std::size_t(recipient.state)];
    }
    if (Result<> found =
            findAddressRows(**database, request.location, kept, job.mail, job.recipients);
        !found) {
        release();
        return std::unexpected(found.error());
    }
    // The messages go on as they began: a mail with fields (or sent to each
    // on their own) to each recipient with their values, never its fields
    // as they are written; a rich mail with its HTML, pictures and
    // attachments.
    Result<std::shared_ptr<const RecipientMessages>> messages = nullptr;
    if (!kept.eml.isEmpty()) {
        Result<EmlDocument> document = parseEml(kept.eml);
        if (!document) {
            release();
            return failure(takeontext::mailUnreadable(run, document.error().text));
        }
        // The file supplies the content; sender, company and refusal address are taken from the
        // run, and a recipient named in the file is dropped.
        RichMail& rich = document->mail;
        rich.sender = job.mail.sender;
        rich.company = job.mail.company;
        rich.toAddress.clear();
        rich.toName.clear();
        rich.refusalAddress = kept.refusalAddress;
        messages = richMessagesFor(request.location, rich, job.mail, job.recipients, kept.each,
                                   kept.attachmentFolder);
    } else {
        messages = recipientMessagesFor(request.location, job.mail, job.recipients, kept.each);
    }
    if (!messages) {
        release();
        return std::unexpected(messages.error());
    }
    // A null pointer takes the second branch and leaves job.each null; toEach() is asked only of a
    // real one.
    if (*messages && !(*messages)->toEach())
        job.richToAll = std::move(*messages);
    else
        job.each = std::move(*messages);
    return takeOn;
}

Result<qint64> RunTakeOn::newestFor(const DatabaseLocation& location, TakeOnKind kind,
                                    bool permanent)
{
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return failure(takeontext::cannotOpen(location.path, database.error().text));
    SendRunStore store(**database);
    const Result<bool> present = store.hasRunTables();
    if (!present)
        return std::unexpected(present.error());
    // A database without the run tables simply has no run to take on, which is 0 and not an error.
    if (!*present)
        return 0;
    const Result<QList<SendRunSummary>> runs = store.runs(QDateTime::currentMSecsSinceEpoch());
    if (!runs)
        return std::unexpected(runs.error());
    // The first match wins, so this relies on runs() listing the newest run first. No lease is
    // taken here: prepare() can still find the run held by another process.
    for (const SendRunSummary& run : *runs) {
        const bool wanted = kind == TakeOnKind::Resume
                                ? run.unfinished
                                : run.count(RecipientState::Deferred) > 0 ||
                                      (permanent && run.count(RecipientState::Failed) > 0);
        if (wanted)
            return run.id;
    }
    return 0;
}

// Call it once. The positions are moved out, and a second record would carry an empty list, which
// SendRunLog reads as job index i being run position i.
SendRecord RunTakeOn::takeRecord()
{
    SendRecord record;
    record.location = m_request.location;
    record.run = m_request.run;
    record.positions = std::exchange(m_positions, {});
    return record;
}

Result<> RunTakeOn::recordSession(const SendRunSession& session) const
{
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(m_request.location);
    if (!database)
        return failure(takeontext::cannotOpen(m_request.location.path, database.error().text));
    // The qualified name is needed: inside the class, recordSession alone finds this member and
    // not the free function.
    return tarvolin::recordSession(**database, m_request.run, session);
}

QString RunTakeOn::connectionChange(const SendRunSession& session) const
{
    const QString now =
        connectionText(session.server, session.port, session.security, session.login);
    const QString then =
        connectionText(m_snapshot.server, m_snapshot.port, m_snapshot.security, m_snapshot.login);
    // The comparison is with the connection the run was made with, not with that of its last
    // take-on. The company is not compared.
    if (now == then && session.sender == m_snapshot.sender)
        return {};
    return QStringLiteral("这次经 %1 发送, 发件人 %2 (发送任务建立时: %3, 发件人 %4)")
        .arg(now, session.sender, then, m_snapshot.sender);
}

// Repeats the takeLease() of prepare() as the same holder, with the term counted from now. The
// snapshot and the job are not read again.
Result<> RunTakeOn::renewLease() const
{
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(m_request.location);
    if (!database)
        return failure(takeontext::cannotOpen(m_request.location.path, database.error().text));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunLease> lease = SendRunStore(**database)
                                           .takeLease(m_request.run, LeaseHolder::thisProcess(),
                                                      now, now + SendRunStore::kDefaultLeaseMs);
    if (!lease)
        return std::unexpected(lease.error());
    return {};
}

void RunTakeOn::releaseLease(const DatabaseLocation& location, qint64 run)
{
    // Best effort: neither a database that does not open nor a failed release is reported to the
    // caller.
    if (Result<std::unique_ptr<Database>> database = openAddressDatabase(location); database)
        (void)SendRunStore(**database).releaseLease(run, LeaseHolder::thisProcess());
}

Result<SendRunMail> runMailOf(const MailContent& mail, const RichMail* rich, bool each,
                              const QString& attachmentFolder)
{
    SendRunMail kept;
    kept.each = each;
    kept.refusalAddress = mail.refusalAddress;
    // A plain mail leaves eml empty, and prepare() takes that as the sign to build from the
    // snapshot's subject and body.
    if (!rich)
        return kept;
    Result<QByteArray> eml = emlBytes(*rich);
    if (!eml)
        return std::unexpected(eml.error());
    kept.eml = std::move(*eml);
    kept.refusalAddress = rich->refusalAddress;
    kept.attachmentFolder = attachmentFolder;
    return kept;
}

SendRunSession runSession(const SendSettings& settings, const QString& security,
                          const MailContent& mail, qint64 atMs)
{
    // The values are matched by position, so their order has to follow the fields of
    // SendRunSession.
    return {atMs,          settings.server, settings.port, security,
            settings.user, mail.sender,     mail.company};
}

} // namespace tarvolin
