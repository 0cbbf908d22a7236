/*
 * Keeps send runs in tables on a PostgreSQL server, so that several senders can work through one
 * run at the same time. createRun() stores the mail and its numbered recipients; a sender then
 * calls takeBatch() for a leased share of them, write() for their changes of state, renew() while
 * it needs longer and release() when done. A recipient belongs to a batch through its batch
 * column, and the batch's row in SharedRunBatch is the lease. Leases are set and judged by the
 * server's clock, so the senders' clocks need not agree. A batch whose lease has run out goes back
 * to its run at the next takeBatch(); until then the reading methods already show its Sending
 * marks as Unconfirmed.
 */
#include "addressbook/shared_runs.h"

#include "addressbook/transfer/address_row.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>

namespace tarvolin {

namespace sharedruntext {

QString newerSchema(int version)
{
    return QStringLiteral("数据库服务器上的发送任务表是较新版本 (%1) 的程序建立的, 请升级本程序。")
        .arg(version);
}

QString noTables()
{
    return QStringLiteral("数据库服务器上还没有发送任务。");
}

// write() gives this text when the rows it changed are fewer than the positions it was handed.
QString leaseLost(qint64 run, qint64 batch)
{
    return QStringLiteral(
               "发送任务 %1 的第 %2 批收件人的租约已经到期, 已由别的发送者接手; 不再发送。")
        .arg(run)
        .arg(batch);
}

} // namespace sharedruntext

namespace {

// This table's presence, with a version above 0 in it, is what hasTables() takes as the sign that
// all the run tables are there. makeTables() creates it in the same transaction as the others, so
// that sign cannot appear without them.
const QString kSchemaTable = QStringLiteral("SharedRunSchema");
// Recipients per statement when a run is made.
constexpr qsizetype kInsertRows = 5000;

// A PostgreSQL array literal of texts, each quoted.
QString textArray(const QStringList& texts)
{
    // Quoting each element keeps commas, braces and spaces inside a text from splitting it, and
    // keeps an empty text or the word NULL a text rather than a missing value. Within the quotes
    // only the quote and the backslash need a backslash before them: a"b and c,d give
    // {"a\"b","c,d"}.
    QString out;
    out.reserve(texts.size() * 24 + 2);
    out += u'{';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += u',';
        out += u'"';
        for (const QChar c : texts[i]) {
            if (c == u'"' || c == u'\\')
                out += u'\\';
            out += c;
        }
        out += u'"';
    }
    out += u'}';
    return out;
}

// The same literal for numbers, which need no quotes: 3 and 7 give {3,7}, and an empty list gives
// {}. One bound value can so carry a whole column to unnest().
QString numberArray(const QList<qint64>& numbers)
{
    QString out;
    out.reserve(numbers.size() * 8 + 2);
    out += u'{';
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        if (i > 0)
            out += u',';
        out += QString::number(numbers[i]);
    }
    out += u'}';
    return out;
}

// A NULL field reads as 0, so a caller cannot tell the two apart here.
qint64 integerOf(const RecordSet& rows, int field)
{
    return rows.integer(field).value_or(0);
}

// The state a stored recipient shows: 发送中 outside a running lease is
// 未确认 (the sender that marked it is gone).
const QString kShownState = QStringLiteral(
    "CASE WHEN r.state = 6 AND (b.id IS NULL OR b.until_at < clock_timestamp()) THEN 5 "
    "ELSE r.state END");

// The batches of a run whose leases have run out, returned to it: what was
// marked 发送中 becomes 未确认, the rest is free again.
const QString kExpire = QStringLiteral(
    "WITH gone AS (DELETE FROM SharedRunBatch WHERE run = ?::bigint AND until_at < "
    "clock_timestamp() RETURNING id) "
    "UPDATE SharedRunRecipient SET batch = NULL, state = CASE WHEN state = 6 THEN 5 ELSE state "
    "END WHERE run = ?::bigint AND batch IN (SELECT id FROM gone)");

// Runs a query and hands its rows to `row` one by one. A failure while moving on is reported only
// after the rows before it were handed over, so what a callback has gathered counts only when
// walk() succeeds. The record set is gone when walk() returns, which leaves the connection free
// for the next query.
Result<> walk(Database& database, const QString& sql, const QList<SqlValue>& values,
              const std::function<void(const RecordSet&)>& row)
{
    Result<std::unique_ptr<RecordSet>> rows = query(database, sql, values);
    if (!rows)
        return std::unexpected(rows.error());
    QString error;
    while (!(*rows)->eof()) {
        row(**rows);
        if (!(*rows)->moveNext(&error))
            return failure(error);
    }
    return {};
}

// Reads by field number, so the select list in recipients() and the RETURNING list in takeBatch()
// must both keep the order given below.
SendRunRecipient recipientOf(const RecordSet& rows)
{
    // position, address, company, scope, state, code, enhanced, reply, at_ms, attempts
    SendRunRecipient recipient;
    recipient.position = integerOf(rows, 0);
    recipient.address = rows.text(1);
    recipient.company = rows.text(2);
    recipient.scope = rows.text(3);
    // A stored number outside the enum is brought to its nearest end, so that it can still index
    // an array of counts: -1 becomes 0 and 9 becomes 7.
    recipient.state =
        RecipientState(std::clamp<qint64>(integerOf(rows, 4), 0, kRecipientStateCount - 1));
    recipient.reply.code = int(integerOf(rows, 5));
    recipient.reply.enhancedCode = rows.text(6);
    recipient.reply.text = rows.text(7);
    recipient.atMs = integerOf(rows, 8);
    recipient.attempts = int(integerOf(rows, 9));
    return recipient;
}

} // namespace

SharedRunStore::SharedRunStore(Database& database)
    : m_database(database)
{
}

// False means that no run was ever stored on this server; tables of a layout newer than
// kSchemaVersion are a failure instead, so that this program neither reads nor writes them. An
// older version number passes.
Result<bool> SharedRunStore::hasTables()
{
    const Result<bool> present = hasTable(m_database, kSchemaTable);
    if (!present || !*present)
        return present;
    const Result<std::unique_ptr<RecordSet>> rows =
        query(m_database, QStringLiteral("SELECT max(version) FROM %1").arg(kSchemaTable));
    if (!rows)
        return std::unexpected(rows.error());
    // max() gives one row even over an empty table, with NULL in it, so no check for the end is
    // needed and an empty table reads as version 0.
    const int version = int((*rows)->integer(0).value_or(0));
    if (version > kSchemaVersion)
        return failure(sharedruntext::newerSchema(version));
    return version > 0;
}

// Makes the tables unless they are there, all in one transaction, so that other connections see
// either the whole layout or none of it. m_checked then spares this store the lock and the queries
// on later calls.
Result<> SharedRunStore::makeTables()
{
    if (m_checked)
        return {};
    QString error;
    Transaction transaction(m_database);
    if (!transaction.beginWrite(&error))
        return failure(error);
    // Two programs making the tables at once make them once.
    if (const Result<> locked = run(m_database, QStringLiteral("SELECT pg_advisory_xact_lock("
                                                               "7461726, 1)"));
        !locked)
        return locked;
    // The check has to come after the lock. Made before it, two programs could both find no tables
    // and both go on to create them. The lock lasts until the transaction ends, so the second
    // program asks only when the first is through.
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present) {
        // SharedRun comes before the tables that refer to it. The recipients' batch column refers
        // to SharedRunBatch without a foreign key, so the server does not clear it when a batch is
        // deleted: whatever deletes a batch that still has recipients must set their batch to NULL
        // in the same step, as kExpire and release() do. Otherwise those recipients would stay out
        // of reach, since a take asks for batch IS NULL.
        const QStringList statements{
            QStringLiteral("CREATE TABLE %1 (version integer NOT NULL)").arg(kSchemaTable),
            QStringLiteral("INSERT INTO %1 (version) VALUES (%2)")
                .arg(kSchemaTable)
                .arg(kSchemaVersion),
            QStringLiteral(
                "CREATE TABLE SharedRun (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                "created_ms bigint NOT NULL, subject text NOT NULL, body text NOT NULL, "
                "document_path text NOT NULL, server text NOT NULL, port integer NOT NULL, "
                "security text NOT NULL, login text NOT NULL, sender text NOT NULL, "
                "company text NOT NULL, total bigint NOT NULL)"),
            QStringLiteral(
                "CREATE TABLE SharedRunBatch (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY "
                "KEY, run bigint NOT NULL REFERENCES SharedRun (id) ON DELETE CASCADE, host text "
                "NOT NULL, pid bigint NOT NULL, token text NOT NULL, account text NOT NULL, "
                "taken_at timestamptz NOT NULL, until_at timestamptz NOT NULL)"),
            QStringLiteral("CREATE INDEX SharedRunBatch_run ON SharedRunBatch (run, until_at)"),
            QStringLiteral(
                "CREATE TABLE SharedRunRecipient (run bigint NOT NULL REFERENCES SharedRun (id) "
                "ON DELETE CASCADE, position bigint NOT NULL, address text NOT NULL, company "
                "text NOT NULL, scope text NOT NULL, state smallint NOT NULL DEFAULT 0, code "
                "integer NOT NULL DEFAULT 0, enhanced text NOT NULL DEFAULT '', reply text NOT "
                "NULL DEFAULT '', at_ms bigint NOT NULL DEFAULT 0, attempts integer NOT NULL "
                "DEFAULT 0, batch bigint, host text NOT NULL DEFAULT '', pid bigint NOT NULL "
                "DEFAULT 0, account text NOT NULL DEFAULT '', sent_ms bigint NOT NULL DEFAULT 0, "
                "PRIMARY KEY (run, position))"),
            // The recipients free to take, found without reading the others.
            QStringLiteral("CREATE INDEX SharedRunRecipient_free ON SharedRunRecipient (run, "
                           "position) WHERE batch IS NULL AND state = 0"),
            QStringLiteral("CREATE INDEX SharedRunRecipient_batch ON SharedRunRecipient (batch) "
                           "WHERE batch IS NOT NULL"),
        };
        for (const QString& statement : statements) {
            if (!m_database.execute(statement, {}, &error))
                return failure(error);
        }
    }
    if (!transaction.commit(&error))
        return failure(error);
    // Set only after the commit, so that a failed attempt is made afresh by the next call.
    m_checked = true;
    return {};
}

// For the methods that work on an existing run: missing tables are a failure here and are not
// created, unlike in createRun().
Result<> SharedRunStore::requireTables()
{
    if (m_checked)
        return {};
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return failure(sharedruntext::noTables());
    m_checked = true;
    return {};
}

// The run's row and all its recipients go into one transaction, so no sender can take from a run
// whose list is only partly written. The recipients keep the order of the list as their position,
// counted from 0, and start with the columns' defaults: state 0, no batch, no attempts.
Result<qint64> SharedRunStore::createRun(const SendRunSnapshot& snapshot,
                                         const QList<Recipient>& recipients)
{
    if (const Result<> made = makeTables(); !made)
        return std::unexpected(made.error());
    QString error;
    Transaction transaction(m_database);
    if (!transaction.beginWrite(&error))
        return failure(error);
    const qint64 created =
        snapshot.createdMs != 0 ? snapshot.createdMs : QDateTime::currentMSecsSinceEpoch();
    const Result<std::unique_ptr<RecordSet>> row = query(
        m_database,
        QStringLiteral("INSERT INTO SharedRun (created_ms, subject, body, document_path, server, "
                       "port, security, login, sender, company, total) VALUES (?::bigint, ?, ?, "
                       "?, ?, ?::integer, ?, ?, ?, ?, ?::bigint) RETURNING id"),
        {created, snapshot.subject, snapshot.body, snapshot.documentPath, snapshot.server,
         qint64(snapshot.port), snapshot.security, snapshot.login, snapshot.sender,
         snapshot.company, qint64(recipients.size())});
    if (!row)
        return std::unexpected(row.error());
    const qint64 id = integerOf(**row, 0);
    // The list goes out in slices to bound the size of one statement. With 12000 recipients, first
    // is 0, 5000 and 10000, and the last slice ends at 12000. An empty list inserts nothing and
    // leaves a run with a total of 0.
    for (qsizetype first = 0; first < recipients.size(); first += kInsertRows) {
        const qsizetype end = std::min(recipients.size(), first + kInsertRows);
        QStringList addresses, companies, scopes;
        addresses.reserve(end - first);
        companies.reserve(end - first);
        scopes.reserve(end - first);
        for (qsizetype i = first; i < end; ++i) {
            addresses.append(recipients[i].address);
            companies.append(recipients[i].company);
            scopes.append(recipients[i].scope);
        }
        // The three arrays have one length and are unnested side by side, so element n of each
        // makes one row. WITH ORDINALITY counts from 1, hence the - 1: in the slice that starts at
        // 5000, n = 1 gives position 5000.
        const Result<> inserted =
            run(m_database,
                QStringLiteral("INSERT INTO SharedRunRecipient (run, position, address, company, "
                               "scope) SELECT ?::bigint, ?::bigint + n - 1, a, c, s FROM "
                               "unnest(?::text[], ?::text[], ?::text[]) WITH ORDINALITY AS "
                               "u(a, c, s, n)"),
                {id, qint64(first), textArray(addresses), textArray(companies), textArray(scopes)});
        if (!inserted)
            return std::unexpected(inserted.error());
    }
    if (!transaction.commit(&error))
        return failure(error);
    // The statistics of the new rows, so that the senders' first takes find
    // the free recipients by their index rather than by reading the run
    // whole. A role that does not own the table is told nothing (the
    // server's own analysis comes later): not a failure.
    (void)run(m_database, QStringLiteral("ANALYZE SharedRunRecipient"));
    return id;
}

Result<SendRunSnapshot> SharedRunStore::snapshot(qint64 run)
{
    if (const Result<> present = requireTables(); !present)
        return std::unexpected(present.error());
    const Result<std::unique_ptr<RecordSet>> rows = query(
        m_database,
        QStringLiteral("SELECT created_ms, subject, body, document_path, server, port, "
                       "security, login, sender, company FROM SharedRun WHERE id = ?::bigint"),
        {run});
    if (!rows)
        return std::unexpected(rows.error());
    const RecordSet& row = **rows;
    // Without this check an unknown run number would be read as a row that is not there.
    if (row.eof())
        return failure(sendruntext::noSuchRun(run));
    SendRunSnapshot snapshot;
    snapshot.createdMs = integerOf(row, 0);
    snapshot.subject = row.text(1);
    snapshot.body = row.text(2);
    snapshot.documentPath = row.text(3);
    snapshot.server = row.text(4);
    snapshot.port = int(integerOf(row, 5));
    snapshot.security = row.text(6);
    snapshot.login = row.text(7);
    snapshot.sender = row.text(8);
    snapshot.company = row.text(9);
    return snapshot;
}

// Gives the sender up to size free recipients under a new lease of leaseMs. The steps share one
// transaction: return what has run out, make the batch's row, mark recipients with its id, drop
// the suppressed ones. When nothing is left to hand out, the result carries no batch but tells how
// many waiting recipients others hold and when the next lease ends, so that the caller can judge
// whether to wait or stop.
Result<SharedRunTake> SharedRunStore::takeBatch(qint64 run, const LeaseHolder& holder,
                                                const QString& account, qint64 size, qint64 leaseMs)
{
    if (const Result<> present = requireTables(); !present)
        return std::unexpected(present.error());
    QString error;
    Transaction transaction(m_database);
    if (!transaction.beginWrite(&error))
        return failure(error);
    {
        const Result<std::unique_ptr<RecordSet>> exists = query(
            m_database, QStringLiteral("SELECT 1 FROM SharedRun WHERE id = ?::bigint"), {run});
        if (!exists)
            return std::unexpected(exists.error());
        if ((*exists)->eof())
            return failure(sendruntext::noSuchRun(run));
    }
    // This runs before the search, so that recipients just returned can be part of this very take.
    // Those marked Sending come back as Unconfirmed and are not taken again, because their final
    // "." may have gone out and a second message could follow. The namespace is spelled out
    // because the parameter `run` hides the function of that name.
    if (const Result<> expired = tarvolin::run(m_database, kExpire, {run, run}); !expired)
        return std::unexpected(expired.error());
    // The row is made before anything is found because the recipients are marked with its id; it
    // is deleted again below when the take stays empty. clock_timestamp() is the time at the
    // moment it is called, where now() would stand still at the transaction's start and shorten
    // the lease by the time spent until here.
    const Result<std::unique_ptr<RecordSet>> made = query(
        m_database,
        QStringLiteral("INSERT INTO SharedRunBatch (run, host, pid, token, account, taken_at, "
                       "until_at) VALUES (?::bigint, ?, ?::bigint, ?, ?, clock_timestamp(), "
                       "clock_timestamp() + ?::float8 * interval '1 millisecond') RETURNING id"),
        {run, holder.host, holder.pid, holder.token, account, leaseMs});
    if (!made)
        return std::unexpected(made.error());
    SharedRunBatch batch;
    batch.id = integerOf(**made, 0);
    batch.run = run;
    // Rows another sender is taking at this moment are passed over, not
    // waited for. The search starts after the last batch this store took
    // (the recipients before it taken since, their old index entries not
    // read again), and from the start when nothing is left after it: the
    // batches given back or run out lie there.
    const auto takeFrom = [&](qint64 from) {
        return walk(
            m_database,
            QStringLiteral("WITH f AS MATERIALIZED (SELECT position FROM SharedRunRecipient WHERE "
                           "run = ?::bigint AND batch IS NULL AND state = 0 AND position >= "
                           "?::bigint ORDER BY position LIMIT ?::bigint FOR UPDATE SKIP LOCKED) "
                           "UPDATE SharedRunRecipient r SET batch = ?::bigint FROM f WHERE r.run = "
                           "?::bigint AND r.position = f.position RETURNING r.position, "
                           "r.address, r.company, r.scope, r.state, r.code, r.enhanced, r.reply, "
                           "r.at_ms, r.attempts"),
            {run, from, size, batch.id, run},
            [&](const RecordSet& row) { batch.recipients.append(recipientOf(row)); });
    };
    SharedRunTake take;
    // The remembered place holds only for the run it was noted for; a take from another run starts
    // at 0. It is merely a hint for speed: should it lie too far on, the search from 0 below still
    // finds what was passed over.
    qint64 from = m_takeRun == run ? m_takeFrom : 0;
    for (;;) {
        Result<> taken = takeFrom(from);
        // With from at 200 and only positions 40 to 49 free, given back by another sender, the
        // first search finds nothing and this one finds those ten. When from was 0 already, a
        // second search would only repeat the first.
        if (taken && batch.recipients.isEmpty() && from > 0)
            taken = takeFrom(0);
        if (!taken)
            return std::unexpected(taken.error());
        if (batch.recipients.isEmpty())
            break;
        // RETURNING promises no order, so the highest position is looked for. This is done before
        // leaveOutSuppressed() shortens the list, so that the next search starts beyond the
        // suppressed ones too: after taking 10 to 14 it starts at 15, even if 14 is then left out.
        qint64 last = 0;
        for (const SendRunRecipient& recipient : batch.recipients)
            last = std::max(last, recipient.position);
        m_takeRun = run;
        m_takeFrom = last + 1;
        const Result<qint64> left = leaveOutSuppressed(run, batch.recipients);
        if (!left)
            return std::unexpected(left.error());
        take.suppressed += *left;
        // A take that was all on the list: the next recipients.
        if (!batch.recipients.isEmpty())
            break;
        // The loop comes to an end because each round that gets here has set its recipients to
        // Suppressed, and the search takes only state 0: they cannot be found again.
        from = m_takeFrom;
    }
    if (batch.recipients.isEmpty()) {
        // The empty batch has to go before the query below, which looks for the earliest end among
        // the run's leases and would otherwise count this one. No recipient carries its id any
        // more, since leaveOutSuppressed() set the batch of those it left out to NULL.
        if (const Result<> removed = tarvolin::run(
                m_database, QStringLiteral("DELETE FROM SharedRunBatch WHERE id = ?::bigint"),
                {batch.id});
            !removed)
            return std::unexpected(removed.error());
        const Result<std::unique_ptr<RecordSet>> held = query(
            m_database,
            QStringLiteral(
                "SELECT count(*), coalesce(ceil(extract(epoch FROM (SELECT min(until_at) FROM "
                "SharedRunBatch WHERE run = ?::bigint) - clock_timestamp()) * 1000), 0)::bigint "
                "FROM SharedRunRecipient WHERE run = ?::bigint AND state = 0"),
            {run, run});
        if (!held)
            return std::unexpected(held.error());
        // Counts the recipients still in state 0, which are in other senders' batches or were
        // locked by a take going on at that moment. Those marked Sending or Deferred are not in
        // it.
        take.heldElsewhere = integerOf(**held, 0);
        // The time until the earliest lease ends, rounded up so that a wait of that length does
        // not fall short: 1500.2 ms gives 1501. It is 0 when no batch is there, and a lease that
        // ran out since the expiry step above gives 0 rather than a negative time.
        take.nextExpiryMs = std::max<qint64>(0, integerOf(**held, 1));
    } else {
        // The rows come back in no promised order; the batch is put in the order of the run's
        // list.
        std::sort(batch.recipients.begin(), batch.recipients.end(),
                  [](const SendRunRecipient& a, const SendRunRecipient& b) {
                      return a.position < b.position;
                  });
        take.batch = std::move(batch);
    }
    // Committed for an empty take as well, so that the returned batches and the recipients newly
    // marked Suppressed are kept. The caller gets the batch only after this, when its lease and
    // its recipients are stored.
    if (!transaction.commit(&error))
        return failure(error);
    return take;
}

// Checks the recipients just taken against the suppression list, stores the matches as Suppressed,
// removes them from `recipients` and returns how many there were. It belongs inside takeBatch()'s
// transaction, where the rows are already locked by the take. Checking at each take, and not when
// the run is made, lets an address that was put on the list in the meantime still be left out.
Result<qint64> SharedRunStore::leaveOutSuppressed(qint64 run, QList<SendRunRecipient>& recipients)
{
    // The addresses in the list's compared form (ends trimmed, A to Z
    // folded, domains in their ASCII form), made here as the list makes its
    // keys, meet the list through its key.
    QList<qint64> positions;
    QStringList keys;
    positions.reserve(recipients.size());
    keys.reserve(recipients.size());
    for (const SendRunRecipient& recipient : recipients) {
        positions.append(recipient.position);
        keys.append(transfer::foldAddress(recipient.address));
    }
    QSet<qint64> left;
    // A match loses its batch and gets state 7 in one step, so it belongs to no lease and is not
    // free either. Its attempts stay as they are, since nothing was sent. Matches are told by
    // position, so an address that stands twice in the run is left out at both places.
    const Result<> marked = walk(
        m_database,
        QStringLiteral("WITH hit AS (SELECT u.position FROM unnest(?::bigint[], ?::text[]) AS "
                       "u(position, folded) JOIN Suppression s ON s.folded = u.folded COLLATE "
                       "\"C\") UPDATE SharedRunRecipient r SET batch = NULL, state = "
                       "?::smallint, code = 0, enhanced = '', reply = ?, at_ms = ?::bigint FROM "
                       "hit WHERE r.run = ?::bigint AND r.position = hit.position RETURNING "
                       "r.position"),
        {numberArray(positions), textArray(keys), qint64(RecipientState::Suppressed),
         sharedruntext::kSuppressed, QDateTime::currentMSecsSinceEpoch(), run},
        [&](const RecordSet& row) { left.insert(integerOf(row, 0)); });
    if (!marked)
        return std::unexpected(marked.error());
    if (!left.isEmpty())
        recipients.removeIf(
            [&](const SendRunRecipient& recipient) { return left.contains(recipient.position); });
    return qint64(left.size());
}

// Moves the end of a lease to leaseMs from now, not from its old end. A lease that has run out is
// refused even when no other sender has taken its recipients back yet, so the sender has to stop
// using the batch once this fails. The token has to match, which keeps one sender from renewing
// the batch of another.
Result<> SharedRunStore::renew(qint64 batch, const LeaseHolder& holder, qint64 leaseMs)
{
    const Result<std::unique_ptr<RecordSet>> renewed =
        query(m_database,
              QStringLiteral("UPDATE SharedRunBatch SET until_at = clock_timestamp() + ?::float8 "
                             "* interval '1 millisecond' WHERE id = ?::bigint AND token = ? AND "
                             "until_at >= clock_timestamp() RETURNING run"),
              {leaseMs, batch, holder.token});
    if (!renewed)
        return std::unexpected(renewed.error());
    if ((*renewed)->eof())
        return failure(QStringLiteral("第 %1 批收件人的租约已经到期。").arg(batch));
    return {};
}

// Stores a batch's changes of state if the holder's lease still runs. They are first reduced to
// one row per recipient, because an UPDATE that joins several source rows to one target row
// applies just one of them, and which one is not defined. An empty list succeeds without asking
// about the lease, so that success does not show that the lease still runs.
Result<> SharedRunStore::write(const SharedRunBatch& batch, const LeaseHolder& holder,
                               const QString& account, const SendRunBatch& changes)
{
    if (changes.isEmpty())
        return {};
    // The later change of a recipient stands; its attempts add up.
    struct Change {
        RecipientUpdate update;
        qint64 attempts = 0;
    };
    std::map<qint64, Change> latest;
    for (const RecipientUpdate& update : changes) {
        // Each update replaces the one before while the attempts are summed. For position 7,
        // Sending with attempt set and then Accepted without it leave one change: state Accepted,
        // attempts 1.
        Change& change = latest[update.position];
        change.attempts += update.attempt ? 1 : 0;
        change.update = update;
    }
    QList<qint64> positions, states, codes, times, attempts, sending;
    QStringList enhanced, texts;
    // The lists are filled in step, so that index i means the same recipient in each; unnest()
    // puts them together by index. They come in order of position, as the map keeps its keys.
    for (const auto& [position, change] : latest) {
        positions.append(position);
        states.append(qint64(change.update.state));
        codes.append(change.update.reply.code);
        enhanced.append(change.update.reply.enhancedCode);
        texts.append(change.update.reply.text);
        times.append(change.update.atMs);
        attempts.append(change.attempts);
    }
    // One statement, one round trip: the lease's row locked first, so that
    // it cannot run out and be taken back while the changes are written;
    // without it (run out, taken back) nothing is written.
    const Result<std::unique_ptr<RecordSet>> counted = query(
        m_database,
        QStringLiteral(
            "WITH lease AS (SELECT id FROM SharedRunBatch WHERE id = ?::bigint AND token = ? AND "
            "until_at > clock_timestamp() FOR UPDATE), changed AS (UPDATE SharedRunRecipient r "
            "SET state = u.state, code = u.code, enhanced = u.enhanced, reply = u.reply, at_ms = "
            "u.at_ms, attempts = r.attempts + u.attempts, host = ?, pid = ?::bigint, account = ?, "
            "sent_ms = CASE WHEN u.state = 6 THEN u.at_ms ELSE r.sent_ms END FROM unnest("
            "?::bigint[], ?::smallint[], ?::integer[], ?::text[], ?::text[], ?::bigint[], "
            "?::integer[]) AS u(position, state, code, enhanced, reply, at_ms, attempts), lease "
            "WHERE r.run = ?::bigint AND r.batch = lease.id AND r.position = u.position "
            "RETURNING 1) SELECT (SELECT count(*) FROM changed)"),
        {batch.id, holder.token, holder.host, holder.pid, account, numberArray(positions),
         numberArray(states), numberArray(codes), textArray(enhanced), textArray(texts),
         numberArray(times), numberArray(attempts), batch.run});
    if (!counted)
        return std::unexpected(counted.error());
    // A missing lease gives no row to join, so the count is 0. A position that is not in this
    // batch is not changed either and leads to the same failure.
    if (integerOf(**counted, 0) != qint64(positions.size()))
        return failure(sharedruntext::leaseLost(batch.run, batch.id));
    return {};
}

// Ends the batch and returns its recipients: those still in state 0 become free for another take,
// a Sending mark becomes Unconfirmed, and other states stay. Deleting the lease and clearing the
// recipients are one statement, so neither happens without the other. A batch already returned, or
// one with another token, matches no row; that is not a failure.
Result<> SharedRunStore::release(const SharedRunBatch& batch, const LeaseHolder& holder)
{
    return run(m_database,
               QStringLiteral("WITH gone AS (DELETE FROM SharedRunBatch WHERE id = ?::bigint AND "
                              "token = ? RETURNING id) UPDATE SharedRunRecipient SET batch = "
                              "NULL, state = CASE WHEN state = 6 THEN 5 ELSE state END WHERE run "
                              "= ?::bigint AND batch IN (SELECT id FROM gone)"),
               {batch.id, holder.token, batch.run});
}

// Counts the recipients by the state they show, not the one stored, so the Sending marks of a
// lease that has run out are counted as Unconfirmed at once. The total is the one stored when the
// run was made.
Result<SendRunSummary> SharedRunStore::summaryOf(qint64 run, qint64 createdMs,
                                                 const QString& subject, qint64 total)
{
    SendRunSummary summary;
    summary.id = run;
    summary.createdMs = createdMs;
    summary.subject = subject;
    summary.total = total;
    const Result<> counted = walk(
        m_database,
        QStringLiteral("SELECT %1 AS shown, count(*) FROM SharedRunRecipient r LEFT JOIN "
                       "SharedRunBatch b ON b.id = r.batch WHERE r.run = ?::bigint GROUP BY shown")
            .arg(kShownState),
        {run}, [&](const RecordSet& row) {
            const qint64 state = integerOf(row, 0);
            if (state >= 0 && state < kRecipientStateCount)
                summary.counts[std::size_t(state)] += integerOf(row, 1);
        });
    if (!counted)
        return std::unexpected(counted.error());
    // Unconfirmed does not make a run unfinished: whether those messages arrived is not known, and
    // a take leaves them alone. Sending counts because its outcome is still to come.
    summary.unfinished = summary.count(RecipientState::Waiting) > 0 ||
                         summary.count(RecipientState::Deferred) > 0 ||
                         summary.count(RecipientState::Sending) > 0;
    const Result<QList<SendRunLease>> held = leases(run);
    if (!held)
        return std::unexpected(held.error());
    // Several senders can hold leases at once, but a summary has room for one: the running lease
    // with the lowest batch id.
    if (!held->isEmpty())
        summary.lease = held->first();
    return summary;
}

// A server without run tables gives an empty list here, where the methods for a single run fail.
Result<QList<SendRunSummary>> SharedRunStore::runs()
{
    QList<SendRunSummary> out;
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return out;
    struct Head {
        qint64 id, created, total;
        QString subject;
    };
    // The runs' rows are read to the end before summaryOf() sends its own queries, so that no
    // query starts on the connection while another is still being read.
    QList<Head> heads;
    const Result<> read = walk(
        m_database,
        QStringLiteral("SELECT id, created_ms, subject, total FROM SharedRun ORDER BY id DESC"), {},
        [&](const RecordSet& row) {
            // Head has its three numbers first and the subject last, so field 3, the total, comes
            // before field 2.
            heads.append({integerOf(row, 0), integerOf(row, 1), integerOf(row, 3), row.text(2)});
        });
    if (!read)
        return std::unexpected(read.error());
    for (const Head& head : heads) {
        const Result<SendRunSummary> summary =
            summaryOf(head.id, head.created, head.subject, head.total);
        if (!summary)
            return std::unexpected(summary.error());
        out.append(*summary);
    }
    return out;
}

Result<SendRunSummary> SharedRunStore::summary(qint64 run)
{
    if (const Result<> present = requireTables(); !present)
        return std::unexpected(present.error());
    const Result<std::unique_ptr<RecordSet>> rows = query(
        m_database,
        QStringLiteral("SELECT created_ms, subject, total FROM SharedRun WHERE id = ?::bigint"),
        {run});
    if (!rows)
        return std::unexpected(rows.error());
    if ((*rows)->eof())
        return failure(sendruntext::noSuchRun(run));
    return summaryOf(run, integerOf(**rows, 0), (*rows)->text(1), integerOf(**rows, 2));
}

// Tells who sent what: one entry per host, process and account, with its recipients by shown
// state. These columns are written by write(), so recipients without any written change have an
// empty host and are left out, and a recipient that a second sender wrote later counts for that
// one alone.
Result<QList<SharedRunSender>> SharedRunStore::senders(qint64 run)
{
    if (const Result<> present = requireTables(); !present)
        return std::unexpected(present.error());
    QList<SharedRunSender> out;
    QHash<QString, qsizetype> index;
    // The query gives one row per sender and state, so a sender with Accepted and Failed
    // recipients comes in two rows, which the callback adds up. The rows are sorted by the
    // earliest sent_ms in each, so a sender takes its place in the list from its earliest row.
    const Result<> read = walk(
        m_database,
        QStringLiteral("SELECT r.host, r.pid, r.account, %1 AS shown, count(*), min(r.sent_ms) "
                       "AS first FROM SharedRunRecipient r LEFT JOIN SharedRunBatch b ON b.id = "
                       "r.batch WHERE r.run = ?::bigint AND r.host <> '' GROUP BY r.host, r.pid, "
                       "r.account, shown ORDER BY first, r.host, r.pid, r.account")
            .arg(kShownState),
        {run}, [&](const RecordSet& row) {
            // The line breaks keep the parts apart: without them host "a1" with process 2 and host
            // "a" with process 12 would share a key.
            const QString key = row.text(0) + u'\n' + row.text(1) + u'\n' + row.text(2);
            auto found = index.find(key);
            if (found == index.end()) {
                SharedRunSender sender;
                sender.host = row.text(0);
                sender.pid = integerOf(row, 1);
                sender.account = row.text(2);
                out.append(sender);
                // The index keeps a place in the list and not a pointer, because a later append
                // may move the entries.
                found = index.insert(key, out.size() - 1);
            }
            SharedRunSender& sender = out[*found];
            const qint64 state = integerOf(row, 3);
            if (state >= 0 && state < kRecipientStateCount) {
                sender.counts[std::size_t(state)] += integerOf(row, 4);
                sender.total += integerOf(row, 4);
            }
        });
    if (!read)
        return std::unexpected(read.error());
    return out;
}

// The leases still running, one for each batch in the order they were made, so a holder with two
// batches appears twice. Batches that have run out but are not returned yet are left out. The end
// is turned into milliseconds since 1970 to fit SendRunLease.
Result<QList<SendRunLease>> SharedRunStore::leases(qint64 run)
{
    QList<SendRunLease> out;
    const Result<> read = walk(
        m_database,
        QStringLiteral("SELECT host, pid, token, (extract(epoch FROM until_at) * 1000)::bigint "
                       "FROM SharedRunBatch WHERE run = ?::bigint AND until_at >= "
                       "clock_timestamp() ORDER BY id"),
        {run}, [&](const RecordSet& row) {
            SendRunLease lease;
            lease.holder.host = row.text(0);
            lease.holder.pid = integerOf(row, 1);
            lease.holder.token = row.text(2);
            lease.untilMs = integerOf(row, 3);
            out.append(lease);
        });
    if (!read)
        return std::unexpected(read.error());
    return out;
}

Result<> SharedRunStore::recipients(qint64 run, std::optional<RecipientState> state,
                                    const std::function<void(const SendRunRecipient&)>& row)
{
    if (const Result<> present = requireTables(); !present)
        return present;
    // Tells an unknown run from one without matching recipients; the query below would give no
    // rows for either.
    const Result<SendRunSummary> exists = summary(run);
    if (!exists)
        return std::unexpected(exists.error());
    QString sql = QStringLiteral("SELECT r.position, r.address, r.company, r.scope, %1 AS shown, "
                                 "r.code, r.enhanced, r.reply, r.at_ms, r.attempts FROM "
                                 "SharedRunRecipient r LEFT JOIN SharedRunBatch b ON b.id = "
                                 "r.batch WHERE r.run = ?::bigint")
                      .arg(kShownState);
    QList<SqlValue> values{run};
    // The filter uses the shown state, so that it agrees with the summary's counts: asking for
    // Unconfirmed also gives the Sending marks whose lease has run out, and asking for Sending
    // gives only those under a running one. The state is bound after the run because its
    // placeholder stands later in the text.
    if (state) {
        sql += QStringLiteral(" AND %1 = ?::integer").arg(kShownState);
        values.append(qint64(*state));
    }
    sql += QStringLiteral(" ORDER BY r.position");
    return walk(m_database, sql, values, [&](const RecordSet& rows) { row(recipientOf(rows)); });
}

} // namespace tarvolin
