#include "addressbook/send_runs.h"

#include "addressbook/send_run_sessions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSysInfo>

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
        // No index on the state: every change of a recipient would update
        // it while the run is sent. The reads by state (the filtered grid,
        // the resume and retry sets, the counts) go through the run's rows
        // in order of position instead.
    };
    return statements;
}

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

// Whether another holder than `holder` works on the run now: its lease runs
// and it is not a process of this host that is gone.
bool heldByAnother(const SendRunLease& lease, const LeaseHolder& holder, qint64 nowMs)
{
    if (lease.holder.token == holder.token || !leaseRuns(lease, nowMs))
        return false;
    return !(lease.holder.host == holder.host && processIsGone(lease.holder.pid));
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

// Binds a number as its decimal text, which the INTEGER column stores as a
// number. The text lives in the given buffer until the next bind.
bool bindNumber(PreparedStatement& statement, int position, qint64 value, char (&buffer)[24],
                QString* error)
{
    const auto [end, code] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return statement.bindText(position, std::string_view(buffer, std::size_t(end - buffer)), error);
}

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

} // namespace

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

Result<> SendRunStore::requireRunTables(qint64 run)
{
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return failure(sendruntext::noSuchRun(run));
    return {};
}

Result<qint64> SendRunStore::createRun(const SendRunSnapshot& snapshot,
                                       const QList<Recipient>& recipients)
{
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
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

    const qint64 created =
        snapshot.createdMs ? snapshot.createdMs : QDateTime::currentMSecsSinceEpoch();
    if (Result<> inserted = tarvolin::run(
            m_database,
            QStringLiteral(
                "INSERT INTO SendRun (created, subject, body, document, server, port, "
                "security, login, sender, company) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {created, snapshot.subject, snapshot.body, snapshot.documentPath, snapshot.server,
             qint64(snapshot.port), snapshot.security, snapshot.login, snapshot.sender,
             snapshot.company});
        !inserted)
        return std::unexpected(inserted.error());
    Result<std::unique_ptr<RecordSet>> id =
        query(m_database, QStringLiteral("SELECT last_insert_rowid()"));
    if (!id)
        return std::unexpected(id.error());
    const qint64 runId = number(**id, 0);
    id->reset();

    QString error;
    const std::unique_ptr<PreparedStatement> insert = m_database.prepare(
        QStringLiteral("INSERT INTO SendRunRecipient (run, position, email, company, product) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)"),
        &error);
    if (!insert)
        return failure(error);
    char runText[24];
    char positionText[24];
    if (!bindNumber(*insert, 1, runId, runText, &error))
        return failure(error);
    Utf8Cache companies;
    Utf8Cache scopes;
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        const Recipient& recipient = recipients.at(i);
        const QByteArray address = recipient.address.toUtf8();
        if (!bindNumber(*insert, 2, i, positionText, &error) ||
            !insert->bindText(3, std::string_view(address.constData(), std::size_t(address.size())),
                              &error) ||
            !insert->bindText(4, companies.of(recipient.company), &error) ||
            !insert->bindText(5, scopes.of(recipient.scope), &error))
            return failure(error);
        if (insert->step(&error) == PreparedStatement::Step::Failed)
            return failure(error);
        insert->reset();
    }
    if (Result<> session = recordSession(m_database, runId, startSession(snapshot, created));
        !session)
        return std::unexpected(session.error());
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    return runId;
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

Result<> SendRunStore::write(qint64 run, const SendRunBatch& batch, const LeaseHolder* holder,
                             qint64 leaseUntilMs)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (holder) {
        const Result<SendRunLease> lease = leaseOf(run);
        if (!lease)
            return std::unexpected(lease.error());
        if (lease->holder.token != holder->token)
            return failure(sendruntext::leaseLost(run));
        if (lease->untilMs < leaseUntilMs) {
            if (Result<> renewed = tarvolin::run(
                    m_database, QStringLiteral("UPDATE SendRun SET lease_until = ? WHERE ID = ?"),
                    {leaseUntilMs, run});
                !renewed)
                return std::unexpected(renewed.error());
        }
    }

    // One statement for each stretch of the batch that gives neighbouring
    // positions, one after the other, the same change (the marks of a
    // transaction's recipients, its outcome): a few statements per batch
    // instead of one per recipient. The stretches keep the batch's order.
    QString error;
    if (!m_update)
        m_update = m_database.prepare(
            QStringLiteral(
                "UPDATE SendRunRecipient SET state = ?1, reply_code = ?2, "
                "enhanced_code = ?3, reply_text = ?4, at = ?5, "
                "attempts = attempts + ?6 WHERE run = ?7 AND position BETWEEN ?8 AND ?9"),
            &error);
    if (!m_update)
        return failure(error);
    PreparedStatement* const update = m_update.get();
    char numbers[6][24];
    char runText[24];
    if (!bindNumber(*update, 7, run, runText, &error))
        return failure(error);
    const auto sameChange = [](const RecipientUpdate& a, const RecipientUpdate& b) {
        return a.state == b.state && a.atMs == b.atMs && a.attempt == b.attempt &&
               a.reply == b.reply;
    };
    for (qsizetype first = 0; first < batch.size();) {
        const RecipientUpdate& change = batch.at(first);
        qsizetype end = first + 1;
        while (end < batch.size() && batch.at(end).position == batch.at(end - 1).position + 1 &&
               sameChange(batch.at(end), change))
            ++end;
        const QByteArray enhanced = change.reply.enhancedCode.toUtf8();
        const QByteArray text = change.reply.text.toUtf8();
        if (!bindNumber(*update, 1, qint64(change.state), numbers[0], &error) ||
            !bindNumber(*update, 2, change.reply.code, numbers[1], &error) ||
            !update->bindText(
                3, std::string_view(enhanced.constData(), std::size_t(enhanced.size())), &error) ||
            !update->bindText(4, std::string_view(text.constData(), std::size_t(text.size())),
                              &error) ||
            !bindNumber(*update, 5, change.atMs, numbers[2], &error) ||
            !bindNumber(*update, 6, change.attempt ? 1 : 0, numbers[3], &error) ||
            !bindNumber(*update, 8, change.position, numbers[4], &error) ||
            !bindNumber(*update, 9, batch.at(end - 1).position, numbers[5], &error))
            return failure(error);
        if (update->step(&error) == PreparedStatement::Step::Failed)
            return failure(error);
        update->reset();
        first = end;
    }
    return transaction.commit();
}

Result<SendRunLease> SendRunStore::takeLease(qint64 run, const LeaseHolder& holder, qint64 nowMs,
                                             qint64 untilMs)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    const Result<SendRunLease> current = leaseOf(run);
    if (!current)
        return std::unexpected(current.error());
    const bool renewing = current->holder.token == holder.token && !holder.token.isEmpty();
    if (heldByAnother(*current, holder, nowMs))
        return failure(sendruntext::leaseHeld(run, *current));

    if (Result<> taken = tarvolin::run(
            m_database,
            QStringLiteral("UPDATE SendRun SET lease_host = ?, lease_pid = ?, lease_token = ?, "
                           "lease_until = ? WHERE ID = ?"),
            {holder.host, holder.pid, holder.token, untilMs, run});
        !taken)
        return std::unexpected(taken.error());
    // The marks of the holder before are all that is known of the messages
    // it was ending: they may or may not have been accepted.
    if (!renewing) {
        if (Result<> marked = tarvolin::run(
                m_database,
                QStringLiteral("UPDATE SendRunRecipient SET state = ? WHERE run = ? AND state = ?"),
                {qint64(RecipientState::Unconfirmed), run, qint64(RecipientState::Sending)});
            !marked)
            return std::unexpected(marked.error());
    }
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    return SendRunLease{holder, untilMs};
}

Result<> SendRunStore::releaseLease(qint64 run, const LeaseHolder& holder)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    return tarvolin::run(m_database,
                         QStringLiteral("UPDATE SendRun SET lease_host = '', lease_pid = 0, "
                                        "lease_token = '', lease_until = 0 WHERE ID = ? AND "
                                        "lease_token = ?"),
                         {run, holder.token});
}

Result<SendRunSummary> SendRunStore::summaryOf(qint64 run, qint64 createdMs, const QString& subject,
                                               const SendRunLease& lease, qint64 nowMs)
{
    SendRunSummary summary;
    summary.id = run;
    summary.createdMs = createdMs;
    summary.subject = subject;
    const bool inWork = leaseRuns(lease, nowMs);
    if (inWork)
        summary.lease = lease;
    Result<std::unique_ptr<RecordSet>> rows =
        query(m_database,
              QStringLiteral("SELECT state, count(*) FROM SendRunRecipient WHERE run = ? GROUP BY "
                             "state"),
              {run});
    if (!rows)
        return std::unexpected(rows.error());
    if (Result<> read =
            forEachRow(**rows,
                       [&](const RecordSet& row) -> Result<> {
                           qint64 state = number(row, 0);
                           const qint64 count = number(row, 1);
                           if (state < 0 || state >= kRecipientStateCount)
                               return failure(sendruntext::damaged(
                                   QStringLiteral("发送任务 %1 有无效的状态").arg(run)));
                           if (!inWork && state == qint64(RecipientState::Sending))
                               state = qint64(RecipientState::Unconfirmed);
                           summary.counts[std::size_t(state)] += count;
                           summary.total += count;
                           return {};
                       });
        !read)
        return std::unexpected(read.error());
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
    return summaryOf(run, number(row, 0), row.text(1), leaseAt(row, 2), nowMs);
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
    const bool inWork = leaseRuns(*lease, nowMs);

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
    Result<std::unique_ptr<RecordSet>> rows =
        query(m_database,
              QStringLiteral("SELECT ") + kRecipientColumns +
                  QStringLiteral(" FROM SendRunRecipient WHERE run = ? AND state IN (?, ?, ?) "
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
    // The recipients go by their own statement: the engine follows the
    // foreign key's cascade only where a connection has turned it on.
    if (Result<> gone = tarvolin::run(
            m_database, QStringLiteral("DELETE FROM SendRunRecipient WHERE run = ?"), {run});
        !gone)
        return std::unexpected(gone.error());
    if (Result<> gone =
            tarvolin::run(m_database, QStringLiteral("DELETE FROM SendRun WHERE ID = ?"), {run});
        !gone)
        return std::unexpected(gone.error());
    return transaction.commit();
}

} // namespace tarvolin
