#include "addressbook/send_runs.h"

#include "addressbook/send_run_journal.h"
#include "addressbook/send_run_sessions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <charconv>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace tarvolin {

namespace sendruntext {
QString newerSchema(int version)
{
    return QStringLiteral(
               "此数据库中的发送任务由更新版本的 Tarvolin 记录（版本 %1，本程序只认识到版本 "
               "%2）。此文件只作地址簿使用，发送任务不能查看，也不会写入。")
        .arg(version)
        .arg(SendRunStore::kSchemaVersion);
}
QString damaged(const QString& detail)
{
    return QStringLiteral(
               "此数据库中的发送任务记录已损坏（%1），发送任务不能使用；地址簿不受影响。")
        .arg(detail);
}
QString noSuchRun(qint64 run)
{
    return QStringLiteral("没有编号为 %1 的发送任务。").arg(run);
}
QString interrupted(qint64 run)
{
    return QStringLiteral("发送任务 %1 在建立时被中断, 没有发送任何邮件, 已撤销。请重新发送。")
        .arg(run);
}
QString leaseHeld(qint64 run, const SendRunLease& lease)
{
    return QStringLiteral("发送任务 %1 正由另一个进程处理：主机 %2，进程 %3，租约到 %4 为止。")
        .arg(run)
        .arg(lease.holder.host)
        .arg(lease.holder.pid)
        .arg(QDateTime::fromMSecsSinceEpoch(lease.untilMs).toString(u"yyyy-MM-dd HH:mm:ss"));
}
QString leaseLost(qint64 run)
{
    return QStringLiteral("发送任务 %1 已被另一个进程接手，本进程不再写入它。").arg(run);
}
} // namespace sendruntext

namespace {

constexpr auto kSchemaTable = "SendRunSchema";
constexpr auto kRunTable = "SendRun";
constexpr auto kRecipientTable = "SendRunRecipient";

// The columns each run table must have, as this layout made them.
struct TableColumns {
    const char* table;
    QList<const char*> columns;
};
const QList<TableColumns>& requiredColumns()
{
    static const QList<TableColumns> tables = {
        {kSchemaTable, {"version"}},
        {kRunTable,
         {"ID", "created", "subject", "body", "document", "server", "port", "security", "login",
          "sender", "company", "lease_host", "lease_pid", "lease_token", "lease_until"}},
        {kRecipientTable,
         {"run", "position", "email", "company", "product", "state", "reply_code", "enhanced_code",
          "reply_text", "at", "attempts"}},
    };
    return tables;
}

const QStringList& schemaStatements()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE SendRunSchema (version INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE SendRun ("
                       "ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "created INTEGER NOT NULL, "
                       "subject TEXT NOT NULL, body TEXT NOT NULL, document TEXT NOT NULL, "
                       "server TEXT NOT NULL, port INTEGER NOT NULL, security TEXT NOT NULL, "
                       "login TEXT NOT NULL, sender TEXT NOT NULL, company TEXT NOT NULL, "
                       "lease_host TEXT NOT NULL DEFAULT '', "
                       "lease_pid INTEGER NOT NULL DEFAULT 0, "
                       "lease_token TEXT NOT NULL DEFAULT '', "
                       "lease_until INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE TABLE SendRunRecipient ("
                       "run INTEGER NOT NULL REFERENCES SendRun (ID) ON DELETE CASCADE, "
                       "position INTEGER NOT NULL, "
                       "email TEXT NOT NULL, company TEXT NOT NULL, product TEXT NOT NULL, "
                       "state INTEGER NOT NULL DEFAULT 0, "
                       "reply_code INTEGER NOT NULL DEFAULT 0, "
                       "enhanced_code TEXT NOT NULL DEFAULT '', "
                       "reply_text TEXT NOT NULL DEFAULT '', "
                       "at INTEGER NOT NULL DEFAULT 0, "
                       "attempts INTEGER NOT NULL DEFAULT 0, "
                       "PRIMARY KEY (run, position)) WITHOUT ROWID"),
        sendRunSessionStatements()[0],
        sendRunSessionStatements()[1],
        // No index on the state itself: every change of a recipient would
        // update it while the run is sent. The counts are kept in
        // SendRunCounts; the recipients not accepted have an index of
        // their own (kOpenIndexStatement).
    };
    return statements;
}

// The counts of a run's recipients per state, kept up by every write, so
// that the list of runs and a run's report read one row, not every
// recipient's; with the last journal sequence folded into the tables, and
// how many of a new run's recipients have their rows yet (the first ones;
// the others are still only in its journal). Made
// by the first write of a program that keeps them (a file whose runs were
// made before has them counted from the rows once).
const QString kCountsTableStatement =
    QStringLiteral("CREATE TABLE IF NOT EXISTS SendRunCounts ("
                   "run INTEGER PRIMARY KEY REFERENCES SendRun (ID) ON DELETE CASCADE, "
                   "journal_seq INTEGER NOT NULL DEFAULT 0, total INTEGER NOT NULL DEFAULT 0, "
                   "rows_made INTEGER NOT NULL DEFAULT 0, "
                   "waiting INTEGER NOT NULL DEFAULT 0, accepted INTEGER NOT NULL DEFAULT 0, "
                   "deferred INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, "
                   "not_sent INTEGER NOT NULL DEFAULT 0, unconfirmed INTEGER NOT NULL DEFAULT 0, "
                   "sending INTEGER NOT NULL DEFAULT 0)");
// The recipients of a run not accepted, in order: what resume and retry
// send, and the Sending marks a takeover turns into 未确认, found without
// going through the accepted ones (in a finished run, nearly all). A
// recipient whose row is made 已接受, as most of a send's are, has no entry
// to write; one accepted later leaves it. Its condition stands in the
// queries that use it, word for word.
const QString kOpenIndexStatement =
    QStringLiteral("CREATE INDEX IF NOT EXISTS SendRunRecipientOpen ON SendRunRecipient (run, "
                   "position) WHERE state <> 1");
// Its count columns, in the order of the states' numbers.
const QStringList kCountColumns = {QStringLiteral("waiting"),  QStringLiteral("accepted"),
                                   QStringLiteral("deferred"), QStringLiteral("failed"),
                                   QStringLiteral("not_sent"), QStringLiteral("unconfirmed"),
                                   QStringLiteral("sending")};

// The recipients one read of a run's list takes at a time.
constexpr qint64 kRecipientPage = 4096;

const QString kRecipientColumns =
    QStringLiteral("position, email, company, product, state, reply_code, enhanced_code, "
                   "reply_text, at, attempts");

// A write transaction taken at once: the lock is had before the first read,
// so that what the transaction reads is still true when it writes (a
// deferred one would meet another writer only at its first write, and then
// without waiting). Rolled back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(Database& database)
        : m_database(database)
    {
    }
    // Takes on a transaction begun by another (which let it go).
    enum Begun { begun };
    WriteTransaction(Database& database, Begun)
        : m_database(database)
        , m_open(true)
    {
    }
    // Leaves the open transaction to another WriteTransaction.
    void letGo() { m_open = false; }
    ~WriteTransaction()
    {
        if (m_open)
            m_database.rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    Result<> begin()
    {
        QString error;
        if (!m_database.execute(QStringLiteral("BEGIN IMMEDIATE"), {}, &error))
            return failure(error);
        m_open = true;
        return {};
    }
    Result<> commit()
    {
        QString error;
        if (!m_database.commitTrans(&error))
            return failure(error);
        m_open = false;
        return {};
    }

private:
    Database& m_database;
    bool m_open = false;
};

Result<> run(Database& database, const QString& sql, const QList<SqlValue>& values = {})
{
    QString error;
    if (!database.execute(sql, values, &error))
        return failure(error);
    return {};
}

Result<std::unique_ptr<RecordSet>> query(Database& database, const QString& sql,
                                         const QList<SqlValue>& values = {})
{
    QString error;
    std::unique_ptr<RecordSet> rows = database.openRecordset(sql, values, &error);
    if (!rows)
        return failure(error);
    return rows;
}

// Hands every row of the record set to `each`, from the one it stands on.
Result<> forEachRow(RecordSet& rows, const std::function<Result<>(const RecordSet&)>& each)
{
    for (QString error; !rows.eof();) {
        if (Result<> done = each(rows); !done)
            return done;
        if (!rows.moveNext(&error))
            return failure(error);
    }
    return {};
}

// A number field, read from its bytes (no text is made for it).
qint64 number(const RecordSet& rows, int field)
{
    const QByteArrayView bytes = rows.utf8(field);
    qint64 value = 0;
    std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
    return value;
}

bool processIsGone(qint64 pid)
{
#ifdef Q_OS_UNIX
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#else
    Q_UNUSED(pid);
    return false;
#endif
}

bool leaseRuns(const SendRunLease& lease, qint64 nowMs)
{
    return !lease.holder.token.isEmpty() && lease.untilMs > nowMs;
}

// Whether someone works on the run now, as seen from `host`: its lease runs
// and its holder is not a process of that host that is gone.
bool heldAlive(const SendRunLease& lease, const QString& host, qint64 nowMs)
{
    return leaseRuns(lease, nowMs) &&
           !(lease.holder.host == host && processIsGone(lease.holder.pid));
}

// Whether another holder than `holder` works on the run now.
bool heldByAnother(const SendRunLease& lease, const LeaseHolder& holder, qint64 nowMs)
{
    return lease.holder.token != holder.token && heldAlive(lease, holder.host, nowMs);
}

// The lease held in four fields from `first` on: host, pid, token, until.
SendRunLease leaseAt(const RecordSet& row, int first)
{
    return SendRunLease{LeaseHolder{row.text(first), number(row, first + 1), row.text(first + 2)},
                        number(row, first + 3)};
}

// A text field that is often the same as in the row before (a company, a
// scope, a reply): the same bytes give the text made for them before, so
// that the rows of a long list share one copy.
class RepeatedText {
public:
    QString of(const RecordSet& rows, int field)
    {
        const QByteArrayView bytes = rows.utf8(field);
        if (!m_made || bytes != QByteArrayView(m_bytes)) {
            m_bytes = bytes.toByteArray();
            m_text = QString::fromUtf8(bytes);
            m_made = true;
        }
        return m_text;
    }

private:
    QByteArray m_bytes;
    QString m_text;
    bool m_made = false;
};

// Reads the recipients of a query over kRecipientColumns.
class RecipientReader {
public:
    SendRunRecipient read(const RecordSet& rows)
    {
        SendRunRecipient recipient;
        recipient.position = number(rows, 0);
        recipient.address = rows.text(1);
        recipient.company = m_company.of(rows, 2);
        recipient.scope = m_scope.of(rows, 3);
        recipient.state = RecipientState(number(rows, 4));
        recipient.reply.code = int(number(rows, 5));
        recipient.reply.enhancedCode = m_enhanced.of(rows, 6);
        recipient.reply.text = m_reply.of(rows, 7);
        recipient.atMs = number(rows, 8);
        recipient.attempts = int(number(rows, 9));
        return recipient;
    }

private:
    RepeatedText m_company;
    RepeatedText m_scope;
    RepeatedText m_enhanced;
    RepeatedText m_reply;
};

// A text's UTF-8, made again only when the text is not the one before (the
// recipients of one company share one copy of its text).
class Utf8Cache {
public:
    std::string_view of(const QString& text)
    {
        if (text.constData() != m_source.constData() || text.size() != m_source.size()) {
            m_source = text;
            m_bytes = text.toUtf8();
        }
        return std::string_view(m_bytes.constData(), std::size_t(m_bytes.size()));
    }

private:
    QString m_source;
    QByteArray m_bytes;
};

// A number as the engine gives it in text.
qint64 integerOf(std::string_view text)
{
    qint64 value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Whether two changes leave a recipient the same (attempts aside).
bool sameEnd(const RecipientUpdate& a, const RecipientUpdate& b)
{
    return a.state == b.state && a.atMs == b.atMs && a.reply == b.reply;
}

} // namespace

// The last change of each recipient that the batches change, in order of
// position, with the attempts they count for it together.
std::vector<SendRunStore::FinalChange>
SendRunStore::finalChanges(const QList<const SendRunBatch*>& batches)
{
    std::vector<FinalChange> changes;
    qsizetype size = 0;
    for (const SendRunBatch* batch : batches)
        size += batch->size();
    changes.reserve(std::size_t(size));
    for (const SendRunBatch* batch : batches) {
        for (const RecipientUpdate& change : *batch)
            changes.push_back(FinalChange{change.position, &change, change.attempt ? 1 : 0});
    }
    // In order of position, a recipient's changes in the order given.
    std::stable_sort(
        changes.begin(), changes.end(),
        [](const FinalChange& a, const FinalChange& b) { return a.position < b.position; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (kept > 0 && changes[kept - 1].position == changes[i].position) {
            changes[kept - 1].last = changes[i].last;
            changes[kept - 1].attempts += changes[i].attempts;
        } else {
            changes[kept++] = changes[i];
        }
    }
    changes.resize(kept);
    return changes;
}

QString recipientStateName(RecipientState state)
{
    switch (state) {
    case RecipientState::Waiting:
        return QStringLiteral("待发");
    case RecipientState::Accepted:
        return QStringLiteral("已接受");
    case RecipientState::Deferred:
        return QStringLiteral("暂时失败");
    case RecipientState::Failed:
        return QStringLiteral("永久失败");
    case RecipientState::NotSent:
        return QStringLiteral("未发送");
    case RecipientState::Unconfirmed:
        return QStringLiteral("未确认");
    case RecipientState::Sending:
        return QStringLiteral("发送中");
    }
    return QString();
}

std::optional<RecipientState> recipientStateFromName(const QString& name)
{
    for (int i = 0; i < kRecipientStateCount; ++i) {
        if (recipientStateName(RecipientState(i)) == name)
            return RecipientState(i);
    }
    return std::nullopt;
}

LeaseHolder LeaseHolder::thisProcess()
{
    static const QString token =
        QStringLiteral("%1%2")
            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    return LeaseHolder{QSysInfo::machineHostName(), QCoreApplication::applicationPid(), token};
}

Result<bool> SendRunStore::checkSchema()
{
    if (m_checked)
        return true;
    Result<std::unique_ptr<RecordSet>> tables = query(
        m_database, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                   "name IN ('SendRunSchema', 'SendRun', 'SendRunRecipient')"));
    if (!tables)
        return std::unexpected(tables.error());
    QStringList present;
    if (Result<> read = forEachRow(**tables,
                                   [&](const RecordSet& row) -> Result<> {
                                       present << row.text(0);
                                       return {};
                                   });
        !read)
        return std::unexpected(read.error());
    tables->reset();
    if (present.isEmpty())
        return false;
    if (!present.contains(QLatin1StringView(kSchemaTable)))
        return failure(sendruntext::damaged(QStringLiteral("没有版本记录")));

    Result<std::unique_ptr<RecordSet>> version =
        query(m_database, QStringLiteral("SELECT version, typeof(version), (SELECT count(*) FROM "
                                         "SendRunSchema) FROM SendRunSchema"));
    if (!version)
        return std::unexpected(version.error());
    if ((*version)->eof() || (*version)->text(1) != QStringLiteral("integer") ||
        number(**version, 2) != 1)
        return failure(sendruntext::damaged(QStringLiteral("版本记录无效")));
    const qint64 stored = number(**version, 0);
    version->reset();
    if (stored > kSchemaVersion)
        return failure(sendruntext::newerSchema(int(stored)));
    if (stored < 1)
        return failure(sendruntext::damaged(QStringLiteral("版本记录无效")));

    for (const TableColumns& table : requiredColumns()) {
        const QString name = QString::fromLatin1(table.table);
        if (!present.contains(name))
            return failure(sendruntext::damaged(QStringLiteral("缺少表 %1").arg(name)));
        for (const char* column : table.columns) {
            if (!m_database.columnDeclaration(name, QString::fromLatin1(column)))
                return failure(sendruntext::damaged(
                    QStringLiteral("表 %1 缺少列 %2").arg(name, QString::fromLatin1(column))));
        }
    }
    m_checked = true;
    return true;
}

Result<bool> SendRunStore::hasRunTables()
{
    return checkSchema();
}

std::optional<QString> runTablesNotice(Database& database)
{
    const Result<bool> present = SendRunStore(database).hasRunTables();
    if (present)
        return std::nullopt;
    return present.error().text;
}

Result<> SendRunStore::requireRunTables(qint64 run)
{
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return failure(sendruntext::noSuchRun(run));
    return {};
}

Result<> SendRunStore::makeCountsTable()
{
    if (m_countsMade)
        return {};
    if (Result<> made = tarvolin::run(m_database, kCountsTableStatement); !made)
        return made;
    if (Result<> made = tarvolin::run(m_database, kOpenIndexStatement); !made)
        return made;
    m_countsTable = m_countsMade = true;
    return {};
}

Result<SendRunStore::Tally> SendRunStore::tallyOf(qint64 run)
{
    if (!m_countsTable) {
        Result<std::unique_ptr<RecordSet>> present =
            query(m_database, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = "
                                             "'table' AND name = 'SendRunCounts'"));
        if (!present)
            return std::unexpected(present.error());
        m_countsTable = number(**present, 0) > 0;
    }
    Tally tally;
    if (m_countsTable) {
        Result<std::unique_ptr<RecordSet>> rows = query(
            m_database,
            QStringLiteral("SELECT journal_seq, total, rows_made, ") + kCountColumns.join(u", ") +
                QStringLiteral(" FROM SendRunCounts WHERE run = ?"),
            {run});
        if (!rows)
            return std::unexpected(rows.error());
        if (!(*rows)->eof()) {
            tally.folded = quint64(number(**rows, 0));
            tally.total = number(**rows, 1);
            tally.made = number(**rows, 2);
            for (int i = 0; i < kRecipientStateCount; ++i)
                tally.counts[std::size_t(i)] = number(**rows, 3 + i);
            return tally;
        }
    }
    // A run made before its counts were kept: counted from its rows.
    Result<std::unique_ptr<RecordSet>> rows = query(
        m_database,
        QStringLiteral("SELECT state, count(*) FROM SendRunRecipient WHERE run = ? GROUP BY state"),
        {run});
    if (!rows)
        return std::unexpected(rows.error());
    if (Result<> read =
            forEachRow(**rows,
                       [&](const RecordSet& row) -> Result<> {
                           const qint64 state = number(row, 0);
                           if (state < 0 || state >= kRecipientStateCount)
                               return failure(sendruntext::damaged(
                                   QStringLiteral("发送任务 %1 有无效的状态").arg(run)));
                           tally.counts[std::size_t(state)] += number(row, 1);
                           tally.total += number(row, 1);
                           return {};
                       });
        !read)
        return std::unexpected(read.error());
    tally.made = tally.total;
    return tally;
}

Result<> SendRunStore::storeTally(qint64 run, const Tally& tally)
{
    if (Result<> made = makeCountsTable(); !made)
        return made;
    QList<SqlValue> values{run, qint64(tally.folded), tally.total, tally.made};
    for (const qint64 count : tally.counts)
        values.append(count);
    return tarvolin::run(m_database,
                         QStringLiteral("INSERT OR REPLACE INTO SendRunCounts (run, journal_seq, "
                                        "total, rows_made, ") +
                             kCountColumns.join(u", ") +
                             QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                         values);
}

Result<qint64> SendRunStore::makeRun(const SendRunSnapshot& snapshot, const LeaseHolder* holder,
                                     qint64 untilMs)
{
    // Read under the write lock: two first runs of one file make the
    // tables once.
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    if (!*present) {
        for (const QString& statement : schemaStatements()) {
            if (Result<> made = tarvolin::run(m_database, statement); !made)
                return std::unexpected(made.error());
        }
        if (Result<> made =
                tarvolin::run(m_database, QStringLiteral("INSERT INTO SendRunSchema VALUES (?)"),
                              {qint64(kSchemaVersion)});
            !made)
            return std::unexpected(made.error());
    }
    const LeaseHolder nobody;
    const LeaseHolder& lease = holder ? *holder : nobody;
    const qint64 created =
        snapshot.createdMs ? snapshot.createdMs : QDateTime::currentMSecsSinceEpoch();
    if (Result<> inserted = tarvolin::run(
            m_database,
            QStringLiteral("INSERT INTO SendRun (created, subject, body, document, server, port, "
                           "security, login, sender, company, lease_host, lease_pid, "
                           "lease_token, lease_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                           "?, ?)"),
            {created, snapshot.subject, snapshot.body, snapshot.documentPath, snapshot.server,
             qint64(snapshot.port), snapshot.security, snapshot.login, snapshot.sender,
             snapshot.company, lease.host, lease.pid, lease.token, holder ? untilMs : 0});
        !inserted)
        return std::unexpected(inserted.error());
    Result<std::unique_ptr<RecordSet>> id =
        query(m_database, QStringLiteral("SELECT last_insert_rowid()"));
    if (!id)
        return std::unexpected(id.error());
    const qint64 runId = number(**id, 0);
    id->reset();
    // The connection the run is made with is its first session.
    if (Result<> session = recordSession(m_database, runId, startSession(snapshot, created));
        !session)
        return std::unexpected(session.error());
    return runId;
}

Result<qint64> SendRunStore::createRun(const SendRunSnapshot& snapshot,
                                       const QList<Recipient>& recipients)
{
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    const Result<qint64> runId = makeRun(snapshot, nullptr, 0);
    if (!runId)
        return runId;
    Tally tally;
    tally.total = recipients.size();
    tally.made = tally.total;
    tally.counts[std::size_t(RecipientState::Waiting)] = tally.total;
    if (!recipients.isEmpty()) {
        JournalRecord all;
        all.recipients = recipients;
        all.count = recipients.size();
        if (Result<> inserted = insertRecipients(*runId, all, {}, tally); !inserted)
            return std::unexpected(inserted.error());
    }
    if (Result<> stored = storeTally(*runId, tally); !stored)
        return std::unexpected(stored.error());
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    return runId;
}

Result<qint64> SendRunStore::createJournaledRun(const SendRunSnapshot& snapshot, qint64 recipients,
                                                const LeaseHolder& holder, qint64 untilMs)
{
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    const Result<qint64> runId = makeRun(snapshot, &holder, untilMs);
    if (!runId)
        return runId;
    Tally tally;
    tally.total = recipients;
    tally.counts[std::size_t(RecipientState::Waiting)] = recipients;
    if (Result<> stored = storeTally(*runId, tally); !stored)
        return std::unexpected(stored.error());
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    return runId;
}

Result<> SendRunStore::insertRecipients(qint64 run, const JournalRecord& record,
                                        std::span<const FinalChange> changes, Tally& tally)
{
    QString error;
    if (!m_insert)
        m_insert = m_database.prepare(
            QStringLiteral("INSERT INTO SendRunRecipient (run, position, email, company, product, "
                           "state, reply_code, enhanced_code, reply_text, at, attempts) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
            &error);
    if (!m_insert)
        return failure(error);
    PreparedStatement& insert = *m_insert;
    if (!insert.bindInt64(1, run, &error))
        return failure(error);
    Utf8Cache companies;
    Utf8Cache scopes;
    Utf8Cache enhanced;
    Utf8Cache texts;
    const RecipientUpdate untouched;
    auto change = changes.begin();
    for (qsizetype i = 0; i < record.count; ++i) {
        const Recipient& recipient = record.recipients.at(record.offset + i);
        const qint64 position = record.first + i;
        const bool changed = change != changes.end() && change->position == position;
        const RecipientUpdate& to = changed ? *change->last : untouched;
        const int attempts = changed ? change->attempts : 0;
        if (changed) {
            ++change;
            --tally.counts[std::size_t(RecipientState::Waiting)];
            ++tally.counts[std::size_t(to.state)];
        }
        const QByteArray address = recipient.address.toUtf8();
        if (!insert.bindInt64(2, position, &error) ||
            !insert.bindText(3, std::string_view(address.constData(), std::size_t(address.size())),
                             &error) ||
            !insert.bindText(4, companies.of(recipient.company), &error) ||
            !insert.bindText(5, scopes.of(recipient.scope), &error) ||
            !insert.bindInt64(6, qint64(to.state), &error) ||
            !insert.bindInt64(7, to.reply.code, &error) ||
            !insert.bindText(8, enhanced.of(to.reply.enhancedCode), &error) ||
            !insert.bindText(9, texts.of(to.reply.text), &error) ||
            !insert.bindInt64(10, to.atMs, &error) || !insert.bindInt64(11, attempts, &error))
            return failure(error);
        const PreparedStatement::Step step = insert.step(&error);
        insert.reset();
        if (step == PreparedStatement::Step::Failed)
            return failure(error);
    }
    return {};
}

Result<std::unique_ptr<RecordSet>> SendRunStore::runRow(qint64 run, const QString& sql)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    Result<std::unique_ptr<RecordSet>> rows = query(m_database, sql, {run});
    if (rows && (*rows)->eof())
        return failure(sendruntext::noSuchRun(run));
    return rows;
}

Result<SendRunSnapshot> SendRunStore::snapshot(qint64 run)
{
    Result<std::unique_ptr<RecordSet>> rows =
        runRow(run, QStringLiteral("SELECT created, subject, body, document, server, port, "
                                   "security, login, sender, company FROM SendRun WHERE ID = ?"));
    if (!rows)
        return std::unexpected(rows.error());
    const RecordSet& row = **rows;
    return SendRunSnapshot{number(row, 0),      row.text(1), row.text(2), row.text(3), row.text(4),
                           int(number(row, 5)), row.text(6), row.text(7), row.text(8), row.text(9)};
}

Result<SendRunLease> SendRunStore::leaseOf(qint64 run)
{
    Result<std::unique_ptr<RecordSet>> rows = runRow(
        run,
        QStringLiteral(
            "SELECT lease_host, lease_pid, lease_token, lease_until FROM SendRun WHERE ID = ?"));
    if (!rows)
        return std::unexpected(rows.error());
    return leaseAt(**rows, 0);
}

Result<QString> SendRunStore::journalPath(qint64 run)
{
    if (m_path.isEmpty()) {
        Result<std::unique_ptr<RecordSet>> rows =
            query(m_database,
                  QStringLiteral("SELECT file FROM pragma_database_list WHERE name = 'main'"));
        if (!rows)
            return std::unexpected(rows.error());
        m_path = (*rows)->eof() ? QString() : (*rows)->text(0);
        if (m_path.isEmpty())
            return failure(sendruntext::damaged(QStringLiteral("数据库没有文件路径")));
    }
    return sendRunJournalPath(m_path, run);
}

Result<quint64> SendRunStore::foldedSequence(qint64 run)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    const Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    return tally->folded;
}

Result<> SendRunStore::checkHolder(qint64 run, const LeaseHolder& holder, qint64 leaseUntilMs)
{
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    if (lease->holder.token != holder.token)
        return failure(sendruntext::leaseLost(run));
    if (lease->untilMs < leaseUntilMs)
        return tarvolin::run(m_database,
                             QStringLiteral("UPDATE SendRun SET lease_until = ? WHERE ID = ?"),
                             {leaseUntilMs, run});
    return {};
}

Result<> SendRunStore::apply(qint64 run, const std::vector<FinalChange>& changes, Tally& tally)
{
    // One statement for each stretch of neighbouring positions that end
    // with the same change (the marks of a transaction's recipients, its
    // outcome): a few statements per fold instead of one per recipient. The
    // states a stretch had are counted first, for the run's counts.
    QString error;
    if (!m_update)
        m_update = m_database.prepare(
            QStringLiteral(
                "UPDATE SendRunRecipient SET state = ?1, reply_code = ?2, "
                "enhanced_code = ?3, reply_text = ?4, at = ?5, "
                "attempts = attempts + ?6 WHERE run = ?7 AND position BETWEEN ?8 AND ?9"),
            &error);
    if (!m_stateCounts && m_update)
        m_stateCounts = m_database.prepare(
            QStringLiteral("SELECT state, count(*) FROM SendRunRecipient WHERE run = ?1 AND "
                           "position BETWEEN ?2 AND ?3 GROUP BY state"),
            &error);
    if (!m_update || !m_stateCounts)
        return failure(error);
    PreparedStatement& update = *m_update;
    PreparedStatement& before = *m_stateCounts;
    if (!update.bindInt64(7, run, &error) || !before.bindInt64(1, run, &error))
        return failure(error);
    for (std::size_t first = 0; first < changes.size();) {
        const FinalChange& change = changes[first];
        std::size_t end = first + 1;
        while (end < changes.size() && changes[end].position == changes[end - 1].position + 1 &&
               changes[end].attempts == change.attempts &&
               sameEnd(*changes[end].last, *change.last))
            ++end;
        const qint64 last = changes[end - 1].position;
        if (!before.bindInt64(2, change.position, &error) || !before.bindInt64(3, last, &error))
            return failure(error);
        qint64 changed = 0;
        for (;;) {
            const PreparedStatement::Step step = before.step(&error);
            if (step == PreparedStatement::Step::Failed) {
                before.reset();
                return failure(error);
            }
            if (step == PreparedStatement::Step::Done)
                break;
            const qint64 state = integerOf(before.utf8(0));
            const qint64 count = integerOf(before.utf8(1));
            if (state >= 0 && state < kRecipientStateCount)
                tally.counts[std::size_t(state)] -= count;
            changed += count;
        }
        before.reset();
        const RecipientUpdate& to = *change.last;
        tally.counts[std::size_t(to.state)] += changed;

        const QByteArray enhanced = to.reply.enhancedCode.toUtf8();
        const QByteArray text = to.reply.text.toUtf8();
        if (!update.bindInt64(1, qint64(to.state), &error) ||
            !update.bindInt64(2, to.reply.code, &error) ||
            !update.bindText(
                3, std::string_view(enhanced.constData(), std::size_t(enhanced.size())), &error) ||
            !update.bindText(4, std::string_view(text.constData(), std::size_t(text.size())),
                             &error) ||
            !update.bindInt64(5, to.atMs, &error) ||
            !update.bindInt64(6, change.attempts, &error) ||
            !update.bindInt64(8, change.position, &error) || !update.bindInt64(9, last, &error))
            return failure(error);
        const PreparedStatement::Step step = update.step(&error);
        update.reset();
        if (step == PreparedStatement::Step::Failed)
            return failure(error);
        first = end;
    }
    return {};
}

Result<> SendRunStore::write(qint64 run, const SendRunBatch& batch, const LeaseHolder* holder,
                             qint64 leaseUntilMs)
{
    return change(run, holder, leaseUntilMs,
                  [&](Tally& tally) { return apply(run, finalChanges({&batch}), tally); });
}

Result<> SendRunStore::fold(qint64 run, const QList<JournalRecord>& records,
                            const LeaseHolder* holder, qint64 leaseUntilMs)
{
    return change(run, holder, leaseUntilMs,
                  [&](Tally& tally) { return applyRecords(run, records, tally); });
}

Result<> SendRunStore::change(qint64 run, const LeaseHolder* holder, qint64 leaseUntilMs,
                              const std::function<Result<>(Tally&)>& changes)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (holder) {
        if (Result<> held = checkHolder(run, *holder, leaseUntilMs); !held)
            return held;
    }
    Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    if (Result<> applied = changes(*tally); !applied)
        return applied;
    if (Result<> stored = storeTally(run, *tally); !stored)
        return stored;
    return transaction.commit();
}

Result<> SendRunStore::applyRecords(qint64 run, const QList<JournalRecord>& records, Tally& tally)
{
    // The changes not folded before (each is applied once) and the parts of
    // the recipients that have no rows yet, taken together: a recipient
    // changed several times in them is written once, with its last change
    // and the attempts of all; one whose row they make is made with it.
    QList<JournalRecord> parts;
    QList<const SendRunBatch*> batches;
    for (const JournalRecord& record : records) {
        if (record.isRecipients()) {
            const qint64 end = record.first + record.count;
            if (end <= tally.made)
                continue;
            JournalRecord part = record;
            const qint64 skip = std::max<qint64>(0, tally.made - record.first);
            part.first += skip;
            part.offset += skip;
            part.count -= skip;
            tally.made = end;
            parts.append(std::move(part));
        } else if (record.sequence > tally.folded) {
            batches.append(&record.changes);
            tally.folded = record.sequence;
        }
    }
    std::vector<FinalChange> changes = finalChanges(batches);
    std::vector<FinalChange> left;
    left.reserve(changes.size());
    auto next = changes.cbegin();
    for (const JournalRecord& part : std::as_const(parts)) {
        const qint64 end = part.first + part.count;
        for (; next != changes.cend() && next->position < part.first; ++next)
            left.push_back(*next);
        const auto from = next;
        while (next != changes.cend() && next->position < end)
            ++next;
        if (Result<> made = insertRecipients(run, part, {from, next}, tally); !made)
            return made;
    }
    left.insert(left.end(), next, changes.cend());
    return apply(run, left, tally);
}

Result<JournalContents> SendRunStore::leftJournal(qint64 run, const QString& path,
                                                  const QString& holderToken, const Tally& tally)
{
    Result<JournalContents> contents = readSendRunJournal(path);
    if (!contents)
        return contents;
    if (contents->run != run)
        return failure(journaltext::ofAnotherRun(path, contents->run, run));
    // A journal of another holder than the one the run names can only be
    // one whose records were all folded before (its removal was cut
    // short); one that holds more is not this run's story to apply.
    if (contents->token != holderToken) {
        for (const JournalRecord& record : contents->records) {
            if (record.isRecipients() ? record.first + record.count > tally.made
                                      : record.sequence > tally.folded)
                return failure(journaltext::ofAnotherHolder(path, run));
        }
    }
    return contents;
}

Result<bool> SendRunStore::foldLeftJournal(qint64 run, const QString& path,
                                           const QString& holderToken, Tally& tally)
{
    if (!QFileInfo::exists(path))
        return false;
    const Result<JournalContents> contents = leftJournal(run, path, holderToken, tally);
    if (!contents)
        return std::unexpected(contents.error());
    if (Result<> applied = applyRecords(run, contents->records, tally); !applied)
        return std::unexpected(applied.error());
    return true;
}

Result<SendRunStore::LeaseChange> SendRunStore::beginLeaseChange(qint64 run)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    Result<QString> journal = journalPath(run);
    if (!journal)
        return std::unexpected(journal.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    Result<SendRunLease> current = leaseOf(run);
    if (!current)
        return std::unexpected(current.error());
    transaction.letGo();
    return LeaseChange{std::move(*journal), std::move(*current)};
}

Result<SendRunLease> SendRunStore::takeLease(qint64 run, const LeaseHolder& holder, qint64 nowMs,
                                             qint64 untilMs)
{
    const Result<LeaseChange> change = beginLeaseChange(run);
    if (!change)
        return std::unexpected(change.error());
    WriteTransaction transaction(m_database, WriteTransaction::begun);
    const bool renewing = change->current.holder.token == holder.token && !holder.token.isEmpty();
    if (heldByAnother(change->current, holder, nowMs))
        return failure(sendruntext::leaseHeld(run, change->current));

    if (Result<> taken = tarvolin::run(
            m_database,
            QStringLiteral("UPDATE SendRun SET lease_host = ?, lease_pid = ?, lease_token = ?, "
                           "lease_until = ? WHERE ID = ?"),
            {holder.host, holder.pid, holder.token, untilMs, run});
        !taken)
        return std::unexpected(taken.error());
    bool folded = false;
    if (!renewing) {
        // What the holder before wrote in its journal and had not folded
        // yet comes first; then its marks are all that is known of the
        // messages it was ending: they may or may not have been accepted.
        Result<Tally> tally = tallyOf(run);
        if (!tally)
            return std::unexpected(tally.error());
        const Result<bool> left =
            foldLeftJournal(run, change->journal, change->current.holder.token, *tally);
        if (!left)
            return std::unexpected(left.error());
        folded = *left;
        // The counts tell whether there are any: a run of a million has
        // its rows gone through only when there are.
        if (tally->counts[std::size_t(RecipientState::Sending)] > 0) {
            if (Result<> made = makeCountsTable(); !made) // with its index
                return std::unexpected(made.error());
            if (Result<> marked = tarvolin::run(
                    m_database,
                    QStringLiteral("UPDATE SendRunRecipient INDEXED BY SendRunRecipientOpen SET "
                                   "state = ? WHERE run = ? AND state <> 1 AND state = ?"),
                    {qint64(RecipientState::Unconfirmed), run, qint64(RecipientState::Sending)});
                !marked)
                return std::unexpected(marked.error());
        }
        tally->counts[std::size_t(RecipientState::Unconfirmed)] +=
            std::exchange(tally->counts[std::size_t(RecipientState::Sending)], 0);
        // A holder killed before all of a new run's recipients were in its
        // journal sent nothing (its first message waits for the whole
        // list): the run was never made, and is undone as a transaction
        // cut short would be. Cut down to the part written, it would drop
        // the rest of the list without a word.
        if (tally->made < tally->total) {
            if (Result<> undone = removeRunRows(run); !undone)
                return std::unexpected(undone.error());
            if (Result<> committed = transaction.commit(); !committed)
                return std::unexpected(committed.error());
            QFile::remove(change->journal);
            return failure(sendruntext::interrupted(run));
        }
        if (Result<> stored = storeTally(run, *tally); !stored)
            return std::unexpected(stored.error());
    }
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    // Folded for good: the journal has nothing more to tell.
    if (folded)
        QFile::remove(change->journal);
    return SendRunLease{holder, untilMs};
}

Result<> SendRunStore::releaseLease(qint64 run, const LeaseHolder& holder)
{
    const Result<LeaseChange> change = beginLeaseChange(run);
    if (!change)
        return std::unexpected(change.error());
    WriteTransaction transaction(m_database, WriteTransaction::begun);
    if (change->current.holder.token != holder.token)
        return {};
    // A journal of this holder not folded yet (its send stopped on a
    // failure of the fold) is folded now, or the lease kept with it.
    Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    const Result<bool> left = foldLeftJournal(run, change->journal, holder.token, *tally);
    if (!left)
        return std::unexpected(left.error());
    if (*left) {
        if (Result<> stored = storeTally(run, *tally); !stored)
            return stored;
    }
    if (Result<> released = tarvolin::run(
            m_database,
            QStringLiteral("UPDATE SendRun SET lease_host = '', lease_pid = 0, lease_token = '', "
                           "lease_until = 0 WHERE ID = ?"),
            {run});
        !released)
        return released;
    if (Result<> committed = transaction.commit(); !committed)
        return committed;
    if (*left)
        QFile::remove(change->journal);
    return {};
}

Result<std::optional<QList<SendRunRecipient>>>
SendRunStore::settleLeftJournal(qint64 run, const SendRunLease& lease, qint64 nowMs)
{
    const LeaseHolder me = LeaseHolder::thisProcess();
    // The holder's own journal is its writer's to fold.
    if (lease.holder.token == me.token || heldByAnother(lease, me, nowMs))
        return std::nullopt;
    const Result<QString> path = journalPath(run);
    if (!path)
        return std::unexpected(path.error());
    const bool journaled = QFileInfo::exists(*path);
    const Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    if (!journaled && tally->made >= tally->total)
        return std::nullopt;
    // Taken on for a moment when the file can be written: that folds a
    // journal left by the holder, or undoes a run whose holder was killed
    // before it had written its whole list.
    if (const Result<SendRunLease> taken = takeLease(run, me, nowMs, nowMs + kDefaultLeaseMs);
        taken) {
        if (Result<> released = releaseLease(run, me); !released)
            return std::unexpected(released.error());
        return std::nullopt;
    } else if (taken.error().text == sendruntext::interrupted(run)) {
        return std::unexpected(taken.error());
    }
    if (!journaled)
        return std::nullopt;
    // Read only now: the take-on reads the journal itself.
    const Result<JournalContents> contents = leftJournal(run, *path, lease.holder.token, *tally);
    if (!contents)
        return std::unexpected(contents.error());
    // Else read as the tables and the journal tell it together, in memory.
    QList<SendRunRecipient> all;
    if (Result<> read = readRows(run, std::nullopt, false,
                                 [&](const SendRunRecipient& row) { all.append(row); });
        !read)
        return std::unexpected(read.error());
    // The rows first (a change may come before the part of the snapshot
    // it changes), then the changes in their order.
    for (const JournalRecord& record : contents->records) {
        if (record.isRecipients()) {
            for (qsizetype i = 0; i < record.count; ++i) {
                const Recipient& recipient = record.recipients.at(record.offset + i);
                SendRunRecipient row;
                row.position = record.first + i;
                row.address = recipient.address;
                row.company = recipient.company;
                row.scope = recipient.scope;
                if (row.position == all.size())
                    all.append(std::move(row));
            }
        }
    }
    for (const JournalRecord& record : contents->records) {
        if (record.isRecipients() || record.sequence <= tally->folded)
            continue;
        for (const RecipientUpdate& change : record.changes) {
            if (change.position < 0 || change.position >= all.size())
                continue;
            SendRunRecipient& row = all[change.position];
            row.state = change.state;
            row.reply = change.reply;
            row.atMs = change.atMs;
            row.attempts += change.attempt ? 1 : 0;
        }
    }
    for (SendRunRecipient& row : all) {
        if (row.state == RecipientState::Sending)
            row.state = RecipientState::Unconfirmed;
    }
    return all;
}

Result<SendRunSummary> SendRunStore::summaryOf(qint64 run, qint64 createdMs, const QString& subject,
                                               const SendRunLease& lease, qint64 nowMs)
{
    SendRunSummary summary;
    summary.id = run;
    summary.createdMs = createdMs;
    summary.subject = subject;
    const Result<std::optional<QList<SendRunRecipient>>> overlay =
        settleLeftJournal(run, lease, nowMs);
    if (!overlay)
        return std::unexpected(overlay.error());
    if (*overlay) {
        for (const SendRunRecipient& row : **overlay)
            ++summary.counts[std::size_t(row.state)];
        summary.total = (*overlay)->size();
    } else {
        // The lease as it is now: a reader that folded a journal has given
        // it up again, and a holder whose process is gone works on nothing.
        const Result<SendRunLease> now = leaseOf(run);
        if (!now)
            return std::unexpected(now.error());
        if (heldAlive(*now, LeaseHolder::thisProcess().host, nowMs))
            summary.lease = *now;
        const Result<Tally> tally = tallyOf(run);
        if (!tally)
            return std::unexpected(tally.error());
        summary.counts = tally->counts;
        summary.total = tally->total;
        if (!summary.lease) {
            summary.counts[std::size_t(RecipientState::Unconfirmed)] +=
                std::exchange(summary.counts[std::size_t(RecipientState::Sending)], 0);
        }
    }
    summary.unfinished = summary.count(RecipientState::Waiting) > 0 ||
                         summary.count(RecipientState::Deferred) > 0 ||
                         summary.count(RecipientState::Sending) > 0;
    return summary;
}

Result<QList<SendRunSummary>> SendRunStore::runs(qint64 nowMs)
{
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    QList<SendRunSummary> summaries;
    if (!*present)
        return summaries;
    Result<std::unique_ptr<RecordSet>> rows =
        query(m_database, QStringLiteral("SELECT ID, created, subject, lease_host, lease_pid, "
                                         "lease_token, lease_until FROM SendRun ORDER BY ID DESC"));
    if (!rows)
        return std::unexpected(rows.error());
    struct Head {
        qint64 id;
        qint64 created;
        QString subject;
        SendRunLease lease;
    };
    QList<Head> heads;
    if (Result<> read = forEachRow(
            **rows,
            [&](const RecordSet& row) -> Result<> {
                heads.append(Head{number(row, 0), number(row, 1), row.text(2), leaseAt(row, 3)});
                return {};
            });
        !read)
        return std::unexpected(read.error());
    rows->reset();
    for (const Head& head : heads) {
        Result<SendRunSummary> summary =
            summaryOf(head.id, head.created, head.subject, head.lease, nowMs);
        if (!summary && summary.error().text == sendruntext::interrupted(head.id))
            continue; // never made: undone as it was read
        if (!summary)
            return std::unexpected(summary.error());
        summaries.append(std::move(*summary));
    }
    return summaries;
}

Result<SendRunSummary> SendRunStore::summary(qint64 run, qint64 nowMs)
{
    Result<std::unique_ptr<RecordSet>> rows =
        runRow(run, QStringLiteral("SELECT created, subject, lease_host, lease_pid, lease_token, "
                                   "lease_until FROM SendRun WHERE ID = ?"));
    if (!rows)
        return std::unexpected(rows.error());
    const RecordSet& row = **rows;
    const qint64 created = number(row, 0);
    const QString subject = row.text(1);
    const SendRunLease lease = leaseAt(row, 2);
    rows->reset();
    return summaryOf(run, created, subject, lease, nowMs);
}

Result<> SendRunStore::recipients(qint64 run, std::optional<RecipientState> state, qint64 nowMs,
                                  const std::function<void(const SendRunRecipient&)>& row,
                                  PositionRange range)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    const Result<std::optional<QList<SendRunRecipient>>> overlay =
        settleLeftJournal(run, *lease, nowMs);
    if (!overlay)
        return std::unexpected(overlay.error());
    if (*overlay) {
        for (const SendRunRecipient& recipient : **overlay) {
            if (recipient.position >= range.first && recipient.position < range.end &&
                (!state || recipient.state == *state))
                row(recipient);
        }
        return {};
    }
    const Result<SendRunLease> now = leaseOf(run);
    if (!now)
        return std::unexpected(now.error());
    return readRows(run, state, heldAlive(*now, LeaseHolder::thisProcess().host, nowMs), row,
                    range);
}

Result<> SendRunStore::readRows(qint64 run, std::optional<RecipientState> state, bool inWork,
                                const std::function<void(const SendRunRecipient&)>& row,
                                PositionRange range)
{
    // Read a page at a time, each page's statement ended before its rows
    // are handed on: however slowly `row` takes them (a file, a pager, a
    // window), no lock is held on the file meanwhile, and a send's log is
    // written at once.
    const QString select =
        QStringLiteral("SELECT ") + kRecipientColumns +
        QStringLiteral(" FROM SendRunRecipient WHERE run = ? AND position >= ? AND position < ?");
    const QString order = QStringLiteral(" ORDER BY position LIMIT ?");
    const auto pageFrom = [&](qint64 from) {
        if (!state)
            return query(m_database, select + order, {run, from, range.end, kRecipientPage});
        if (*state == RecipientState::Unconfirmed && !inWork)
            return query(m_database, select + QStringLiteral(" AND state IN (?, ?)") + order,
                         {run, from, range.end, qint64(RecipientState::Unconfirmed),
                          qint64(RecipientState::Sending), kRecipientPage});
        return query(m_database, select + QStringLiteral(" AND state = ?") + order,
                     {run, from, range.end, qint64(*state), kRecipientPage});
    };
    RecipientReader reader;
    QList<SendRunRecipient> page;
    page.reserve(kRecipientPage);
    for (qint64 from = range.first;;) {
        page.clear();
        {
            Result<std::unique_ptr<RecordSet>> rows = pageFrom(from);
            if (!rows)
                return std::unexpected(rows.error());
            if (Result<> read = forEachRow(**rows,
                                           [&](const RecordSet& read) -> Result<> {
                                               page.append(reader.read(read));
                                               return {};
                                           });
                !read)
                return read;
        }
        for (SendRunRecipient& recipient : page) {
            if (!inWork && recipient.state == RecipientState::Sending)
                recipient.state = RecipientState::Unconfirmed;
            row(recipient);
        }
        if (page.size() < kRecipientPage)
            return {};
        from = page.back().position + 1;
    }
}

Result<QList<SendRunRecipient>> SendRunStore::recipientsIn(qint64 run,
                                                           const QList<RecipientState>& states)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    if (const Result<SendRunLease> lease = leaseOf(run); !lease)
        return std::unexpected(lease.error());
    // One fixed statement for up to three states; a state not asked for
    // is given as -1, which no recipient has.
    QList<SqlValue> values{run};
    for (int i = 0; i < 3; ++i)
        values.append(i < states.size() ? qint64(states.at(i)) : qint64(-1));
    // Through the index of the recipients not accepted where the file has
    // it (the engine would go through every row in order of position).
    Result<std::unique_ptr<RecordSet>> indexed =
        query(m_database, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                         "AND name = 'SendRunRecipientOpen'"));
    if (!indexed)
        return std::unexpected(indexed.error());
    const bool useIndex = number(**indexed, 0) > 0;
    indexed->reset();
    Result<std::unique_ptr<RecordSet>> rows = query(
        m_database,
        QStringLiteral("SELECT ") + kRecipientColumns + QStringLiteral(" FROM SendRunRecipient") +
            (useIndex ? QStringLiteral(" INDEXED BY SendRunRecipientOpen") : QString()) +
            QStringLiteral(" WHERE run = ? AND state <> 1 AND state IN (?, ?, ?) "
                           "ORDER BY position"),
        values);
    if (!rows)
        return std::unexpected(rows.error());
    QList<SendRunRecipient> found;
    RecipientReader reader;
    if (Result<> read = forEachRow(**rows,
                                   [&](const RecordSet& row) -> Result<> {
                                       found.append(reader.read(row));
                                       return {};
                                   });
        !read)
        return std::unexpected(read.error());
    return found;
}

Result<QList<SendRunRecipient>> SendRunStore::resumeSet(qint64 run, bool withUnconfirmed)
{
    QList<RecipientState> states{RecipientState::Waiting, RecipientState::Deferred};
    if (withUnconfirmed)
        states.append(RecipientState::Unconfirmed);
    return recipientsIn(run, states);
}

Result<QList<SendRunRecipient>> SendRunStore::retrySet(qint64 run, bool withPermanent,
                                                       bool withUnconfirmed)
{
    QList<RecipientState> states{RecipientState::Deferred};
    if (withPermanent)
        states.append(RecipientState::Failed);
    if (withUnconfirmed)
        states.append(RecipientState::Unconfirmed);
    return recipientsIn(run, states);
}

Result<> SendRunStore::deleteRun(qint64 run, qint64 nowMs)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    if (heldByAnother(*lease, LeaseHolder::thisProcess(), nowMs))
        return failure(sendruntext::leaseHeld(run, *lease));
    // A journal left beside it goes with the run, once it is known to be
    // the run's: a file that is not is never deleted unread.
    const Result<QString> journal = journalPath(run);
    if (!journal)
        return std::unexpected(journal.error());
    const bool journaled = QFileInfo::exists(*journal);
    if (journaled) {
        const Result<JournalContents> contents = readSendRunJournal(*journal);
        if (!contents)
            return std::unexpected(contents.error());
        if (contents->run != run)
            return failure(journaltext::ofAnotherRun(*journal, contents->run, run));
    }
    if (Result<> gone = removeRunRows(run); !gone)
        return gone;
    if (Result<> committed = transaction.commit(); !committed)
        return committed;
    if (journaled)
        QFile::remove(*journal);
    return {};
}

Result<> SendRunStore::removeRunRows(qint64 run)
{
    // The recipients go by their own statement: the engine follows the
    // foreign key's cascade only where a connection has turned it on.
    if (Result<> gone = tarvolin::run(
            m_database, QStringLiteral("DELETE FROM SendRunRecipient WHERE run = ?"), {run});
        !gone)
        return gone;
    if (const Result<Tally> counted = tallyOf(run); !counted)
        return std::unexpected(counted.error());
    if (m_countsTable) {
        if (Result<> gone = tarvolin::run(
                m_database, QStringLiteral("DELETE FROM SendRunCounts WHERE run = ?"), {run});
            !gone)
            return gone;
    }
    return tarvolin::run(m_database, QStringLiteral("DELETE FROM SendRun WHERE ID = ?"), {run});
}

} // namespace tarvolin
