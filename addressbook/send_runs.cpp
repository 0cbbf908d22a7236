/*
 * Stores send runs in an SQLite file: each run's head with its lease, its recipients in encoded
 * parts, a log of state changes and one row of counts. write() and fold() go through change(),
 * which under one write lock checks the lease, applies the records to a replay held in memory, and
 * stores frames and counts together. Readers replay the log over the parts, after dealing with a
 * journal that a holder now gone left beside the database. Taking a lease folds such a journal and
 * turns sends in progress into unconfirmed ones. The layout version read by checkSchema() decides
 * which tables are used.
 */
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
#include <numeric>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace tarvolin {

namespace sendruntext {
// Returned by checkSchema() as an error, so the methods that need the run tables stop with this
// text before they read or write any of them.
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
// The text doubles as a signal: settleLeftJournal() and runs() compare an error's text with this
// one to recognise a run that was undone. It must therefore depend on the run's number alone.
QString interrupted(qint64 run)
{
    return QStringLiteral("发送任务 %1 在建立时被中断, 没有发送任何邮件, 已撤销。请重新发送。")
        .arg(run);
}
// The counterpart of interrupted(): the list is incomplete too, but the counts show a recipient
// beyond waiting or not sent, so takeLease() keeps the run and gives up its lease.
QString listCutShort(qint64 run, qint64 made, qint64 total)
{
    return QStringLiteral("发送任务 %1 的收件人名单只写入了 %2 / %3 位, 但已有邮件发出。"
                          "任务已保留以便查看, 不能继续发送。")
        .arg(run)
        .arg(made)
        .arg(total);
}
QString leaseHeld(qint64 run, const SendRunLease& lease)
{
    return QStringLiteral("发送任务 %1 正由另一个进程处理：主机 %2，进程 %3，租约到 %4 为止。")
        .arg(run)
        .arg(lease.holder.host)
        .arg(lease.holder.pid)
        .arg(QDateTime::fromMSecsSinceEpoch(lease.untilMs).toString(u"yyyy-MM-dd HH:mm:ss"));
}
// Comes from checkHolder() inside the transaction of a write, which is then rolled back: nothing
// of the records it carried is stored.
QString leaseLost(qint64 run)
{
    return QStringLiteral("发送任务 %1 已被另一个进程接手，本进程不再写入它。").arg(run);
}
} // namespace sendruntext

namespace {

constexpr auto kSchemaTable = "SendRunSchema";
constexpr auto kRunTable = "SendRun";
constexpr auto kRecipientTable = "SendRunRecipient"; // the layout before parts
constexpr auto kPartTable = "SendRunPart";
constexpr auto kChangeTable = "SendRunChange";
constexpr auto kMailTable = "SendRunMail";

// The columns each run table must have, as the layout of a version made
// them.
struct TableColumns {
    const char* table;
    QList<const char*> columns;
};
// Gives the tables and columns that checkSchema() looks for in a file of that version. Columns
// beyond these are allowed. SendRunCounts is not among them, because a file of the first layout
// may lack it; tallyOf() looks for it on its own.
const QList<TableColumns>& requiredColumns(int version)
{
    static const TableColumns schema{kSchemaTable, {"version"}};
    static const TableColumns runs{kRunTable,
                                   {"ID", "created", "subject", "body", "document", "server",
                                    "port", "security", "login", "sender", "company", "lease_host",
                                    "lease_pid", "lease_token", "lease_until"}};
    static const QList<TableColumns> first = {
        schema,
        runs,
        {kRecipientTable,
         {"run", "position", "email", "company", "product", "state", "reply_code", "enhanced_code",
          "reply_text", "at", "attempts"}},
    };
    static const QList<TableColumns> parts = {
        schema,
        runs,
        {kPartTable, {"run", "first", "count", "data"}},
        {kChangeTable, {"run", "seq", "data"}},
    };
    static const QList<TableColumns> mail =
        parts + QList<TableColumns>{{kMailTable, {"run", "eml", "each", "refusal", "folder"}}};
    // Version 1 gives the rows per recipient, 2 and 3 the parts, 4 the parts with the mail table.
    // Version 3 needs no list of its own, since it added only a column of SendRunCounts.
    return version < 2 ? first : version < 4 ? parts : mail;
}

// The recipients of a run in parts, each the frame of a record of them as
// the run's journal holds it: `count` recipients from position `first` on.
const QString kPartTableStatement =
    QStringLiteral("CREATE TABLE SendRunPart ("
                   "run INTEGER NOT NULL REFERENCES SendRun (ID) ON DELETE CASCADE, "
                   "first INTEGER NOT NULL, count INTEGER NOT NULL, data BLOB NOT NULL, "
                   "PRIMARY KEY (run, first))");
// What became of a run's recipients, in the order of seq: each row the
// frames of the change records of one write, as the journal encodes them,
// or one record of where every recipient stands, which replaces the rows
// before it.
const QString kChangeTableStatement =
    QStringLiteral("CREATE TABLE SendRunChange ("
                   "run INTEGER NOT NULL REFERENCES SendRun (ID) ON DELETE CASCADE, "
                   "seq INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (run, seq))");

// The counts of a run's recipients per state, kept up by every write, so
// that the list of runs and a run's report read one row, not every
// recipient's; with the last journal sequence folded into the tables, and
// how many of a new run's recipients are stored yet (the first ones; the
// others are still only in its journal). A file whose runs were made
// before counts were kept has them counted from its rows once.
const QString kCountsTableStatement =
    QStringLiteral("CREATE TABLE IF NOT EXISTS SendRunCounts ("
                   "run INTEGER PRIMARY KEY REFERENCES SendRun (ID) ON DELETE CASCADE, "
                   "journal_seq INTEGER NOT NULL DEFAULT 0, total INTEGER NOT NULL DEFAULT 0, "
                   "rows_made INTEGER NOT NULL DEFAULT 0, "
                   "waiting INTEGER NOT NULL DEFAULT 0, accepted INTEGER NOT NULL DEFAULT 0, "
                   "deferred INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, "
                   "not_sent INTEGER NOT NULL DEFAULT 0, unconfirmed INTEGER NOT NULL DEFAULT 0, "
                   "sending INTEGER NOT NULL DEFAULT 0, suppressed INTEGER NOT NULL DEFAULT 0)");

// What a run's take-ons need to send the messages it began with (SendRunMail
// of send_runs.h), for a run that needs more than its subject and body:
// the rich mail as the text of its 7-bit mail file, empty for a plain one.
const QString kMailTableStatement =
    QStringLiteral("CREATE TABLE IF NOT EXISTS SendRunMail ("
                   "run INTEGER PRIMARY KEY REFERENCES SendRun (ID) ON DELETE CASCADE, "
                   "eml TEXT NOT NULL, each INTEGER NOT NULL, refusal TEXT NOT NULL, "
                   "folder TEXT NOT NULL)");

// Run by makeRun() in a file that has no run tables. The part and change statements have no IF NOT
// EXISTS and would fail on a table already there, so the caller must have looked under the write
// lock. The two session statements are taken by index, table before trigger; a third one added to
// that list would have to be named here as well.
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
        kPartTableStatement,
        kChangeTableStatement,
        kCountsTableStatement,
        kMailTableStatement,
        sendRunSessionStatements()[0],
        sendRunSessionStatements()[1],
    };
    return statements;
}

// Its count columns, in the order of the states' numbers.
const QStringList kCountColumns = {QStringLiteral("waiting"),  QStringLiteral("accepted"),
                                   QStringLiteral("deferred"), QStringLiteral("failed"),
                                   QStringLiteral("not_sent"), QStringLiteral("unconfirmed"),
                                   QStringLiteral("sending"),  QStringLiteral("suppressed")};

// The rows of the layout before parts that one read takes at a time.
constexpr qint64 kRecipientPage = 8192;

// RecipientReader::read() takes the fields by their place in this list (position is 0, state 4,
// attempts 9), so the two must change together.
const QString kRecipientColumns =
    QStringLiteral("position, email, company, product, state, reply_code, enhanced_code, "
                   "reply_text, at, attempts");

// A write transaction taken at once: the lock is had before the first read,
// so that what the transaction reads is still true when it writes (a
// deferred one would meet another writer only at its first write, and then
// without waiting). Rolled back unless committed.
class WriteTransaction {
public:
    // Nothing is begun yet: until begin() has succeeded, the destructor has nothing to roll back.
    explicit WriteTransaction(Database& database)
        : m_database(database)
    {
    }
    // Takes on a transaction begun by another (which let it go).
    enum Begun { begun };
    // Open from the start, so that an early return of the new owner rolls back what the other one
    // began.
    WriteTransaction(Database& database, Begun)
        : m_database(database)
        , m_open(true)
    {
    }
    // Leaves the open transaction to another WriteTransaction.
    void letGo() { m_open = false; }
    // The way out of each early return in the methods below: they need no rollback of their own,
    // but what they wrote is lost unless commit() was reached and succeeded.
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
    // The flag is cleared only on success, so a commit that fails is followed by the destructor's
    // rollback.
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

// Hands every row of the record set to `each`, from the one it stands on.
Result<> forEachRow(RecordSet& rows, const std::function<Result<>(const RecordSet&)>& each)
{
    // An empty record set gives success without a call. The first failure of `each` ends the walk
    // and is handed on as it is; the record set stays open either way, and closing it is left to
    // the caller.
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
    // Stays 0 when the field is empty or does not start with a number, because from_chars then
    // leaves the value alone. Such a field is not told apart from a stored 0.
    qint64 value = 0;
    std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
    return value;
}

bool processIsGone(qint64 pid)
{
#ifdef Q_OS_UNIX
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it is
    // gone: a process of another user gives EPERM and counts as running. Numbers of 0 and below
    // are left out because kill() takes them for groups of processes.
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#else
    Q_UNUSED(pid);
    // Without this test a holder that died keeps its run until the lease has run out.
    return false;
#endif
}

// An empty token is nobody's lease, whatever its time. The end is not included: a lease until 5000
// no longer runs at 5000.
bool leaseRuns(const SendRunLease& lease, qint64 nowMs)
{
    return !lease.holder.token.isEmpty() && lease.untilMs > nowMs;
}

// Whether someone works on the run now, as seen from `host`: its lease runs
// and its holder is not a process of that host that is gone.
bool heldAlive(const SendRunLease& lease, const QString& host, qint64 nowMs)
{
    // A process number means something only on its own host, so a lease of another host counts
    // until its time is up. A lease until 5000 seen at 4000, its process dead, is over for that
    // host and still held for any other.
    return leaseRuns(lease, nowMs) &&
           !(lease.holder.host == host && processIsGone(lease.holder.pid));
}

// Whether another holder than `holder` works on the run now.
bool heldByAnother(const SendRunLease& lease, const LeaseHolder& holder, qint64 nowMs)
{
    // Holders are told apart by token, not by process number, which a system may give out again.
    // The host of `holder` is the one the other process is looked for on.
    return lease.holder.token != holder.token && heldAlive(lease, holder.host, nowMs);
}

// The lease held in four fields from `first` on: host, pid, token, until.
SendRunLease leaseAt(const RecordSet& row, int first)
{
    // The four fields must stand side by side in the query: leaseOf() has them from 0, summary()
    // from 2 and runs() from 3.
    return SendRunLease{LeaseHolder{row.text(first), number(row, first + 1), row.text(first + 2)},
                        number(row, first + 3)};
}

// A text field that is often the same as in the row before (a company, a
// scope, a reply): the same bytes give the text made for them before, so
// that the rows of a long list share one copy.
class RepeatedText {
public:
    // Only the row before is remembered, which is enough for runs of equal values. m_made is
    // needed because an empty first value would equal the still empty m_bytes.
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
    // Each repeated column has a RepeatedText of its own; one shared by all would meet another
    // column's text at nearly every call. The state is converted without a check of its range,
    // which loadEarlierLayout() makes before it uses the recipient.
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

std::string_view bytesOf(QByteArrayView bytes)
{
    return std::string_view(bytes.data(), std::size_t(bytes.size()));
}

QString unreadable(qint64 run)
{
    return sendruntext::damaged(QStringLiteral("发送任务 %1 的记录无法读取").arg(run));
}

} // namespace

// Where the recipients at positions first to end (not included) of a run
// stand: what the replay of its records tells, one array per field.
class SendRunStore::Outcomes {
public:
    // Each position starts as waiting, without attempts, time or reply, which is also what a
    // replay takes for granted about positions no record names. Outcomes(100, 300) holds 200
    // entries, with position 150 at index 50; an end before the start gives none. The empty reply
    // put in first makes index 0 mean "no reply".
    Outcomes(qint64 first, qint64 end)
        : m_first(first)
    {
        const std::size_t size = std::size_t(std::max<qint64>(0, end - first));
        m_state.assign(size, quint8(RecipientState::Waiting));
        m_attempts.assign(size, 0);
        m_at.assign(size, 0);
        m_reply.assign(size, 0);
        m_replies.append(RecipientReply{});
    }
    qint64 first() const { return m_first; }
    qint64 end() const { return m_first + qint64(m_state.size()); }
    bool contains(qint64 position) const { return position >= m_first && position < end(); }
    // Has no check of its own: the position must be from first() up to, but not including, end().
    RecipientState state(qint64 position) const
    {
        return RecipientState(m_state[std::size_t(position - m_first)]);
    }

    // A batch of changes in its order; the counts, when given, kept up.
    void apply(const SendRunBatch& changes, Counts* counts)
    {
        // Positions outside the range are passed over, so that a reader of a few recipients can
        // apply records about all of them. With counts, one recipient moves from the old state to
        // the new: 10 waiting and 2 accepted become 9 and 3. A change to the same state takes one
        // away and adds it again.
        for (const RecipientUpdate& change : changes) {
            if (!contains(change.position))
                continue;
            const std::size_t i = std::size_t(change.position - m_first);
            if (counts) {
                --(*counts)[m_state[i]];
                ++(*counts)[std::size_t(change.state)];
            }
            m_state[i] = quint8(change.state);
            m_at[i] = change.atMs;
            m_reply[i] = replyIndex(change.reply);
            // State, time and reply are those of the latest change, while attempts add up, and
            // only for changes marked as one.
            if (change.attempt)
                ++m_attempts[i];
        }
    }
    // The start of a record of where every recipient stands: what was
    // known before goes.
    void restart()
    {
        std::fill(m_state.begin(), m_state.end(), quint8(RecipientState::Waiting));
        std::fill(m_attempts.begin(), m_attempts.end(), 0);
        std::fill(m_at.begin(), m_at.end(), 0);
        std::fill(m_reply.begin(), m_reply.end(), 0);
        // Keeps the empty reply that index 0 stands for. The indexes were all set to 0 above, so
        // none points at a reply that goes here.
        m_replies.resize(1);
    }
    // A stretch of such a record, or of a record of changes (which adds
    // its attempts).
    void apply(const OutcomeStretch& stretch, bool change)
    {
        // The last position of a stretch is included, hence the 1 added. With 100 to 200 (not
        // included) held here, a stretch from 150 to 250 is cut to 150 up to 200, and one from 300
        // on to nothing.
        const qint64 from = std::max(stretch.first, m_first);
        const qint64 to = std::min(stretch.last + 1, end());
        if (from >= to)
            return;
        // Looked up once, so that all positions of the stretch share one stored reply.
        const quint32 reply = replyIndex(stretch.reply);
        for (std::size_t i = std::size_t(from - m_first); i < std::size_t(to - m_first); ++i) {
            m_state[i] = quint8(stretch.state);
            // In a record of changes the attempts are those made since, so 2 known and 1 new give
            // 3. In a record of where all stand they are the whole number and replace what was
            // there.
            m_attempts[i] = change ? m_attempts[i] + stretch.attempts : stretch.attempts;
            m_at[i] = stretch.atMs;
            m_reply[i] = reply;
        }
    }
    // Takes over a row of the first layout as it stands: the attempts are set, not added, and no
    // counts are kept.
    void set(const SendRunRecipient& recipient)
    {
        if (!contains(recipient.position))
            return;
        const std::size_t i = std::size_t(recipient.position - m_first);
        m_state[i] = quint8(recipient.state);
        m_attempts[i] = recipient.attempts;
        m_at[i] = recipient.atMs;
        m_reply[i] = replyIndex(recipient.reply);
    }
    // Changes the state alone; reply, time and attempts remain. The position must be in range, and
    // the counts are for the caller to move, as takeLease() does.
    void setState(qint64 position, RecipientState state)
    {
        m_state[std::size_t(position - m_first)] = quint8(state);
    }
    // The recipient's position must be set before the call and be in range. Address, company and
    // scope are not touched, since they come from the parts.
    void fill(SendRunRecipient& recipient) const
    {
        const std::size_t i = std::size_t(recipient.position - m_first);
        recipient.state = RecipientState(m_state[i]);
        recipient.reply = m_replies.at(m_reply[i]);
        recipient.atMs = m_at[i];
        recipient.attempts = m_attempts[i];
    }
    // Stretches of neighbours that stand alike, those never changed left
    // out.
    QList<OutcomeStretch> stretches() const
    {
        // Each pass takes the longest run of equal neighbours from i; j ends one past it. If
        // positions 0 to 2 were accepted alike, 3 still waits untouched and 4 failed, the result
        // is the stretches 0 to 2 and 4 to 4.
        QList<OutcomeStretch> out;
        for (std::size_t i = 0; i < m_state.size();) {
            std::size_t j = i + 1;
            // Replies are compared by index first, which is cheap, and then by value, because
            // replyIndex() can give equal replies different indexes.
            while (
                j < m_state.size() && m_state[j] == m_state[i] && m_attempts[j] == m_attempts[i] &&
                m_at[j] == m_at[i] &&
                (m_reply[j] == m_reply[i] || m_replies.at(m_reply[j]) == m_replies.at(m_reply[i])))
                ++j;
            // What is left out is just what the constructor and restart() fill in, so a replay of
            // the record gives it back.
            if (m_state[i] != quint8(RecipientState::Waiting) || m_attempts[i] != 0 ||
                m_at[i] != 0 || m_reply[i] != 0)
                out.append(OutcomeStretch{m_first + qint64(i), m_first + qint64(j) - 1,
                                          RecipientState(m_state[i]), m_attempts[i], m_at[i],
                                          m_replies.at(m_reply[i])});
            i = j;
        }
        return out;
    }

private:
    // Compares with the latest reply and the empty one only, so a call costs the same however many
    // replies are held. Replies A, B, A get indexes 1, 2 and 3: some are held twice, and equal
    // indexes mean equal replies but not the other way round.
    quint32 replyIndex(const RecipientReply& reply)
    {
        if (m_replies.back() == reply)
            return quint32(m_replies.size() - 1);
        if (reply == m_replies.front())
            return 0;
        m_replies.append(reply);
        return quint32(m_replies.size() - 1);
    }

    qint64 m_first = 0;
    std::vector<quint8> m_state;
    std::vector<qint32> m_attempts;
    std::vector<qint64> m_at;
    // Indexes into m_replies; the four arrays run in step, one entry for each position.
    std::vector<quint32> m_reply;
    QList<RecipientReply> m_replies; // the first: none
};

// What a reader has of a run's recipients: where they stand and the parts
// of their list, in order (in SendRunPart, or in memory when read from a
// journal or from the layout before parts).
struct SendRunStore::RunRecords {
    struct Part {
        qint64 first = 0;
        qint64 count = 0;
        // Empty when the recipients must be fetched from SendRunPart by `first`, as emitRows()
        // then does.
        std::optional<JournalRecord> held;
    };
    // May cover fewer positions than the parts, which load() takes whole even where the range
    // asked for cuts through one.
    Outcomes outcomes;
    std::vector<Part> parts;
};

// Where the recipients of the run a store last wrote stand, as of its
// change row `row` (-1: while a transaction changes them).
struct SendRunStore::Cache {
    qint64 run = 0;
    // Compared with the highest seq in the table: when another connection has added a row the two
    // differ, and the states are replayed.
    qint64 row = -1;
    qint64 pendingRow = -1; // the row once the transaction is committed
    qint64 changeBytes = 0; // the change records since the last record of all
    qint64 stateBytes = 0;  // that record's
    Outcomes outcomes;
};

// Reads nothing yet: the layout is looked at by the first method that needs it, and its errors
// come from there.
SendRunStore::SendRunStore(Database& database)
    : m_database(database)
{
}

// Defined here because Cache, which the store deletes through m_cache, is complete only in this
// file.
SendRunStore::~SendRunStore() = default;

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
    case RecipientState::Suppressed:
        return QStringLiteral("已屏蔽");
    }
    // Reached only by a number that is none of the states.
    return QString();
}

std::optional<RecipientState> recipientStateFromName(const QString& name)
{
    // Goes through recipientStateName() itself, so that a name needs changing in one place only.
    // It relies on the states being numbered from 0 without gaps; a text that is no state's name
    // gives nothing.
    for (int i = 0; i < kRecipientStateCount; ++i) {
        if (recipientStateName(RecipientState(i)) == name)
            return RecipientState(i);
    }
    return std::nullopt;
}

// The token is two random 64-bit numbers, each as 16 hexadecimal digits with leading zeros, so 32
// characters. Being static, it is made once: every store in this process works under the same
// holder, and a process started later has another even if it gets the same number.
LeaseHolder LeaseHolder::thisProcess()
{
    static const QString token =
        QStringLiteral("%1%2")
            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
            .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    return LeaseHolder{QSysInfo::machineHostName(), QCoreApplication::applicationPid(), token};
}

// Has three results: true for run tables this program can use, false for a file that has none, and
// an error for tables it must leave alone. It sets m_version, on which the choice of tables in the
// other methods depends.
Result<bool> SendRunStore::checkSchema()
{
    // Only a success is remembered. A file without run tables is looked at again at the next call,
    // as another program may have made them by then.
    if (m_checked)
        return true;
    Result<std::unique_ptr<RecordSet>> tables =
        query(m_database,
              QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('SendRunSchema', 'SendRun', 'SendRunRecipient', 'SendRunPart', "
                             "'SendRunChange', 'SendRunMail')"));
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
    // The record set is closed before the next statement; it would otherwise stay open through the
    // checks below.
    tables->reset();
    if (present.isEmpty())
        return false;
    // Run tables without the version table cannot be told to be of any layout, so they are refused
    // rather than guessed at.
    if (!present.contains(QLatin1StringView(kSchemaTable)))
        return failure(sendruntext::damaged(QStringLiteral("没有版本记录")));

    Result<std::unique_ptr<RecordSet>> version =
        query(m_database, QStringLiteral("SELECT version, typeof(version), (SELECT count(*) FROM "
                                         "SendRunSchema) FROM SendRunSchema"));
    if (!version)
        return std::unexpected(version.error());
    // There must be exactly one row, and SQLite must hold its value as an integer: a text such as
    // "4" is refused, because number() would read it without a complaint.
    if ((*version)->eof() || (*version)->text(1) != QStringLiteral("integer") ||
        number(**version, 2) != 1)
        return failure(sendruntext::damaged(QStringLiteral("版本记录无效")));
    const qint64 stored = number(**version, 0);
    version->reset();
    // Comes before the columns are checked: a later layout may lack tables of this one, and would
    // then be reported as damaged.
    if (stored > kSchemaVersion)
        return failure(sendruntext::newerSchema(int(stored)));
    if (stored < 1)
        return failure(sendruntext::damaged(QStringLiteral("版本记录无效")));

    // One column missing is enough to refuse the runs, here and once, rather than at some later
    // statement in the middle of a send.
    for (const TableColumns& table : requiredColumns(int(stored))) {
        const QString name = QString::fromLatin1(table.table);
        if (!present.contains(name))
            return failure(sendruntext::damaged(QStringLiteral("缺少表 %1").arg(name)));
        for (const char* column : table.columns) {
            if (!m_database.columnDeclaration(name, QString::fromLatin1(column)))
                return failure(sendruntext::damaged(
                    QStringLiteral("表 %1 缺少列 %2").arg(name, QString::fromLatin1(column))));
        }
    }
    // Set only after each check has passed, so a failure leaves the version known before.
    m_version = int(stored);
    m_checked = true;
    return true;
}

Result<bool> SendRunStore::hasRunTables()
{
    return checkSchema();
}

std::optional<QString> runTablesNotice(Database& database)
{
    // A server keeps its runs in tables of their own (shared runs): it has
    // no run tables of a file to tell about.
    if (database.engine() == Database::Engine::Postgres)
        return std::nullopt;
    // Both answers, tables or none, mean there is nothing to tell; only the error carries a text.
    const Result<bool> present = SendRunStore(database).hasRunTables();
    if (present)
        return std::nullopt;
    return present.error().text;
}

// A file without run tables has no run of any number, so that case becomes the same error as an
// unknown run. A success also means that m_version is set, which load() and snapshot() rely on.
Result<> SendRunStore::requireRunTables(qint64 run)
{
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return failure(sendruntext::noSuchRun(run));
    return {};
}

// Runs its statement once per store. It also marks the table as present, so that tallyOf() need
// not look for it.
Result<> SendRunStore::makeCountsTable()
{
    if (m_countsMade)
        return {};
    if (Result<> made = tarvolin::run(m_database, kCountsTableStatement); !made)
        return made;
    m_countsTable = m_countsMade = true;
    return {};
}

// Brings an older file up to the current layout in the transaction of the caller, who must hold
// the write lock. The new version is stored last, so a failure on the way rolls the file back to
// its old layout as a whole. A file without run tables is a success: makeRun() makes them in the
// current layout.
Result<> SendRunStore::upgradeLayout()
{
    if (m_checked && m_version >= kSchemaVersion)
        return {};
    // Read again under the write lock: another process may have brought
    // the file up meanwhile.
    m_checked = false;
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    if (!*present || m_version >= kSchemaVersion)
        return {};
    // What the cache holds belongs to rows the steps below may replace.
    m_cache.reset();
    // Must come before the look at the column: a table made just now has it already, and only one
    // from before layout 3 is altered.
    if (Result<> made = makeCountsTable(); !made)
        return made;
    // Layout 3 counts the recipients left out for the suppression list.
    if (!m_database.columnDeclaration(QStringLiteral("SendRunCounts"),
                                      QStringLiteral("suppressed"))) {
        if (Result<> added = tarvolin::run(
                m_database,
                QStringLiteral("ALTER TABLE SendRunCounts ADD COLUMN suppressed INTEGER "
                               "NOT NULL DEFAULT 0"));
            !added)
            return added;
    }
    m_suppressedColumn = true;
    // Layout 4 keeps what the take-ons of a run of a rich, commercial or
    // each-their-own mail need.
    if (Result<> made = tarvolin::run(m_database, kMailTableStatement); !made)
        return made;
    // A file of version 1 goes through all the steps, one of version 3 gets only the mail table
    // and the new number. m_version keeps the old number meanwhile, because tallyOf() counts the
    // old rows only while it is below 2.
    if (m_version < 2) {
        if (Result<> upgraded = upgradeFirstLayout(); !upgraded)
            return upgraded;
    }
    if (Result<> stored =
            tarvolin::run(m_database, QStringLiteral("UPDATE SendRunSchema SET version = ?"),
                          {qint64(kSchemaVersion)});
        !stored)
        return stored;
    m_cache.reset();
    m_version = kSchemaVersion;
    return {};
}

// Turns the rows per recipient into parts and one record of states for each run. Each run is read
// back and counted again before its counts are stored, and the old table goes only after the last
// run. Any mismatch ends in the caller's rollback, with the old rows still there.
Result<> SendRunStore::upgradeFirstLayout()
{
    for (const QString& statement : {kPartTableStatement, kChangeTableStatement}) {
        if (Result<> made = tarvolin::run(m_database, statement); !made)
            return made;
    }
    // The numbers are collected and the record set closed before the loop, which writes to tables
    // and runs many queries of its own.
    Result<std::unique_ptr<RecordSet>> ids =
        query(m_database, QStringLiteral("SELECT ID FROM SendRun ORDER BY ID"));
    if (!ids)
        return std::unexpected(ids.error());
    QList<qint64> runs;
    if (Result<> read = forEachRow(**ids,
                                   [&](const RecordSet& row) -> Result<> {
                                       runs.append(number(row, 0));
                                       return {};
                                   });
        !read)
        return read;
    ids->reset();
    for (const qint64 run : std::as_const(runs)) {
        Result<Tally> tally = tallyOf(run);
        if (!tally)
            return std::unexpected(tally.error());
        RunRecords records{Outcomes(0, tally->total), {}};
        if (Result<> read = loadEarlierLayout(run, records); !read)
            return read;
        // The rows tell the counts: those stored are made again from them.
        Counts counts{};
        qint64 rows = 0;
        // The frames get sequence 0, as they come from no journal. After the loop `rows` is the
        // end of the last part, which equals the number of recipients only if no position is
        // missing.
        for (const RunRecords::Part& part : records.parts) {
            QByteArray frame;
            journalformat::appendRecipients(frame, 0, part.first, part.held->recipients, 0,
                                            part.count);
            if (Result<> stored = storePart(run, part.first, part.count, frame); !stored)
                return stored;
            for (qint64 position = part.first; position < part.first + part.count; ++position)
                ++counts[std::size_t(records.outcomes.state(position))];
            rows = part.first + part.count;
        }
        // Positions 0 to 9 and 12 to 14 give 13 counted recipients but an end of 15. Such a run is
        // refused, since rows_made says how many recipients from the start are stored and cannot
        // express a gap.
        if (rows != std::accumulate(counts.begin(), counts.end(), qint64(0)))
            return failure(
                sendruntext::damaged(QStringLiteral("发送任务 %1 的收件人位置不连续").arg(run)));
        if (Result<> stored = compact(run, records.outcomes); !stored)
            return stored;
        // Read back as every reader will read it, and counted again.
        Outcomes check(0, tally->total);
        // Tests the encoding by the same path that readers take later, while the old rows can
        // still be restored.
        if (Result<> replayed = replay(run, check); !replayed)
            return replayed;
        Counts again{};
        for (qint64 position = 0; position < rows; ++position)
            ++again[std::size_t(check.state(position))];
        if (again != counts)
            return failure(sendruntext::damaged(
                QStringLiteral("发送任务 %1 转换后的计数与原记录不符").arg(run)));
        tally->total = std::max(tally->total, rows);
        // Recipients the run announced but has no rows for count as waiting: a total of 100 with
        // 60 rows adds 40. With rows_made at 60 below the total, takeLease() then sees a list that
        // was cut short.
        counts[std::size_t(RecipientState::Waiting)] += tally->total - rows;
        tally->counts = counts;
        tally->made = rows;
        if (Result<> stored = storeTally(run, *tally); !stored)
            return stored;
    }
    // The index may be absent, the table may not: checkSchema() has found it in a file of this
    // version.
    for (const QString& statement : {QStringLiteral("DROP INDEX IF EXISTS SendRunRecipientOpen"),
                                     QStringLiteral("DROP TABLE SendRunRecipient")}) {
        if (Result<> dropped = tarvolin::run(m_database, statement); !dropped)
            return dropped;
    }
    return {};
}

// Looked up at most once per store; upgradeLayout() sets the answer itself after it has seen to
// the column.
Result<bool> SendRunStore::hasSuppressedColumn()
{
    if (!m_suppressedColumn)
        m_suppressedColumn =
            m_database
                .columnDeclaration(QStringLiteral("SendRunCounts"), QStringLiteral("suppressed"))
                .has_value();
    return *m_suppressedColumn;
}

// Reads the run's row of counts, and for a run of the first layout without one counts its rows
// instead. The result is a copy: a caller that changes it must hand it to storeTally() in the same
// transaction.
Result<SendRunStore::Tally> SendRunStore::tallyOf(qint64 run)
{
    // Only a table that was found is remembered; a missing one is looked for again, since another
    // connection may make it.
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
        // A file of the layout before has no column of 已屏蔽: none is.
        const Result<bool> suppressed = hasSuppressedColumn();
        if (!suppressed)
            return std::unexpected(suppressed.error());
        // The suppressed column is the last in the list, so dropping the last name is enough; its
        // count then stays 0.
        const QStringList columns =
            *suppressed ? kCountColumns : kCountColumns.mid(0, kCountColumns.size() - 1);
        Result<std::unique_ptr<RecordSet>> rows =
            query(m_database,
                  QStringLiteral("SELECT journal_seq, total, rows_made, ") + columns.join(u", ") +
                      QStringLiteral(" FROM SendRunCounts WHERE run = ?"),
                  {run});
        if (!rows)
            return std::unexpected(rows.error());
        if (!(*rows)->eof()) {
            tally.folded = quint64(number(**rows, 0));
            tally.total = number(**rows, 1);
            tally.made = number(**rows, 2);
            // The first three fields are the sequence and the two totals, so count i is field 3 +
            // i, in the order of the states' numbers.
            for (int i = 0; i < int(columns.size()); ++i)
                tally.counts[std::size_t(i)] = number(**rows, 3 + i);
            return tally;
        }
    }
    // From layout 2 on the counts are written with the run, in one transaction, so a run without
    // them is damaged. Counting again could not tell which journal records were folded.
    if (m_version >= 2)
        return failure(sendruntext::damaged(QStringLiteral("发送任务 %1 没有收件人计数").arg(run)));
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
                           // Checked before the number is used as an index into the counts.
                           if (state < 0 || state >= kRecipientStateCount)
                               return failure(sendruntext::damaged(
                                   QStringLiteral("发送任务 %1 有无效的状态").arg(run)));
                           tally.counts[std::size_t(state)] += number(row, 1);
                           tally.total += number(row, 1);
                           return {};
                       });
        !read)
        return std::unexpected(read.error());
    // In the first layout the rows found are all there is of the list, so it counts as complete.
    tally.made = tally.total;
    return tally;
}

// Writes the whole row anew, so `tally` must hold every field, not only what changed. Run,
// sequence and the two totals with eight states make the twelve placeholders; another state would
// need one more and a column.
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
                             QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                         values);
}

// Stores the head of a run, without its recipients or counts. The caller must hold the write
// transaction, with upgradeLayout() done, and must store the counts before it commits: in this
// layout tallyOf() takes a run without them for damaged.
Result<qint64> SendRunStore::makeRun(const SendRunSnapshot& snapshot, const LeaseHolder* holder,
                                     qint64 untilMs)
{
    // Read under the write lock: two first runs of one file make the
    // tables once.
    const Result<bool> present = checkSchema();
    if (!present)
        return std::unexpected(present.error());
    // The version row goes in with the tables, in one transaction, so no other connection sees
    // them without it.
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
    // A run made without a holder gets an end of 0 for its lease, and is free to be taken.
    const LeaseHolder nobody;
    const LeaseHolder& lease = holder ? *holder : nobody;
    // A creation time of 0 stands for "now"; the same value is used for the first session, so both
    // agree.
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
    // ID is the table's INTEGER PRIMARY KEY and so its rowid. The value belongs to this
    // connection's latest insert, so no other may come between the two statements.
    Result<std::unique_ptr<RecordSet>> id =
        query(m_database, QStringLiteral("SELECT last_insert_rowid()"));
    if (!id)
        return std::unexpected(id.error());
    const qint64 runId = number(**id, 0);
    id->reset();
    // The mail file is 7-bit: each of its bytes stands as one character.
    if (const SendRunMail& mail = snapshot.mail; !mail.isEmpty()) {
        // Latin-1 maps each byte to one character and back, and snapshot() undoes it with
        // toLatin1(). A plain run gets no row at all, which snapshot() reads as an empty mail.
        if (Result<> stored = tarvolin::run(
                m_database,
                QStringLiteral("INSERT INTO SendRunMail (run, eml, each, refusal, folder) "
                               "VALUES (?, ?, ?, ?, ?)"),
                {runId, QString::fromLatin1(mail.eml), qint64(mail.each ? 1 : 0),
                 mail.refusalAddress, mail.attachmentFolder});
            !stored)
            return std::unexpected(stored.error());
    }
    // The connection the run is made with is its first session.
    if (Result<> session = recordSession(m_database, runId, startSession(snapshot, created));
        !session)
        return std::unexpected(session.error());
    return runId;
}

// Makes a complete run that nobody holds: head, parts and counts are committed together, so a
// reader sees all of it or nothing. An empty list gives a run without parts and with counts of 0.
Result<qint64> SendRunStore::createRun(const SendRunSnapshot& snapshot,
                                       const QList<Recipient>& recipients)
{
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (Result<> current = upgradeLayout(); !current)
        return std::unexpected(current.error());
    const Result<qint64> runId = makeRun(snapshot, nullptr, 0);
    if (!runId)
        return runId;
    Tally tally;
    tally.total = recipients.size();
    tally.made = tally.total;
    tally.counts[std::size_t(RecipientState::Waiting)] = tally.total;
    // The last part takes what is left: if a part held 1000, a list of 2500 would give parts from
    // 0, 1000 and 2000, the last of 500.
    for (qsizetype first = 0; first < recipients.size();
         first += journalformat::kRecipientsPerRecord) {
        const qsizetype count =
            std::min(journalformat::kRecipientsPerRecord, recipients.size() - first);
        QByteArray frame;
        journalformat::appendRecipients(frame, 0, first, recipients, first, count);
        if (Result<> stored = storePart(*runId, first, count, frame); !stored)
            return std::unexpected(stored.error());
    }
    if (Result<> stored = storeTally(*runId, tally); !stored)
        return std::unexpected(stored.error());
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    return runId;
}

// Stores only how many recipients there will be; rows_made stays 0 until the first fold brings the
// list from the journal. The lease is set in the same transaction because a free run with an
// incomplete list would be undone by the next reader.
Result<qint64> SendRunStore::createJournaledRun(const SendRunSnapshot& snapshot, qint64 recipients,
                                                const LeaseHolder& holder, qint64 untilMs)
{
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (Result<> current = upgradeLayout(); !current)
        return std::unexpected(current.error());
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

// The statement is prepared once and kept, as a long list stores many parts. The frame is bound as
// text with its length and cast, so that the column holds a blob. A part that starts where one is
// stored already fails on the primary key rather than replacing it.
Result<> SendRunStore::storePart(qint64 run, qint64 first, qint64 count, QByteArrayView frame)
{
    QString error;
    if (!m_insertPart)
        m_insertPart =
            m_database.prepare(QStringLiteral("INSERT INTO SendRunPart (run, first, count, data) "
                                              "VALUES (?1, ?2, ?3, CAST(?4 AS BLOB))"),
                               &error);
    if (!m_insertPart)
        return failure(error);
    PreparedStatement& insert = *m_insertPart;
    if (!insert.bindInt64(1, run, &error) || !insert.bindInt64(2, first, &error) ||
        !insert.bindInt64(3, count, &error) || !insert.bindText(4, bytesOf(frame), &error))
        return failure(error);
    const PreparedStatement::Step step = insert.step(&error);
    // Comes before the look at the result, so that the kept statement is ready for its next use
    // after a failure too.
    insert.reset();
    if (step == PreparedStatement::Step::Failed)
        return failure(error);
    return {};
}

// Gives 0 for a run without changes, so that the first row becomes 1. The primary key begins with
// run and seq, so the highest seq is found without going through the rows.
Result<qint64> SendRunStore::lastChangeRow(qint64 run)
{
    QString error;
    if (!m_lastChange)
        m_lastChange = m_database.prepare(
            QStringLiteral("SELECT coalesce(max(seq), 0) FROM SendRunChange WHERE run = ?1"),
            &error);
    if (!m_lastChange || !m_lastChange->bindInt64(1, run, &error))
        return failure(error);
    const PreparedStatement::Step step = m_lastChange->step(&error);
    qint64 last = 0;
    // The text is parsed before the reset, since it may point into the statement's current row.
    if (step == PreparedStatement::Step::Row) {
        const std::string_view text = m_lastChange->utf8(0);
        std::from_chars(text.data(), text.data() + text.size(), last);
    }
    m_lastChange->reset();
    if (step == PreparedStatement::Step::Failed)
        return failure(error);
    return last;
}

// Appends one row behind the highest. Reading that number and inserting the next are two steps, so
// the caller must hold the write lock or two writers could choose the same one.
Result<> SendRunStore::storeChanges(qint64 run, QByteArrayView frames)
{
    const Result<qint64> last = lastChangeRow(run);
    if (!last)
        return std::unexpected(last.error());
    QString error;
    if (!m_insertChange)
        m_insertChange = m_database.prepare(
            QStringLiteral(
                "INSERT INTO SendRunChange (run, seq, data) VALUES (?1, ?2, CAST(?3 AS BLOB))"),
            &error);
    if (!m_insertChange)
        return failure(error);
    PreparedStatement& insert = *m_insertChange;
    if (!insert.bindInt64(1, run, &error) || !insert.bindInt64(2, *last + 1, &error) ||
        !insert.bindText(3, bytesOf(frames), &error))
        return failure(error);
    const PreparedStatement::Step step = insert.step(&error);
    insert.reset();
    if (step == PreparedStatement::Step::Failed)
        return failure(error);
    // Noted as pending only: were the transaction rolled back, a cache marked with this row would
    // describe a row that does not exist.
    if (m_cache && m_cache->run == run)
        m_cache->pendingRow = *last + 1;
    return {};
}

// Writes where all recipients stand as a new row and deletes the rows before it. `outcomes` must
// already include every change stored for the run, since what it lacks is lost with those rows.
Result<> SendRunStore::compact(qint64 run, const Outcomes& outcomes)
{
    QByteArray frame;
    journalformat::appendOutcomes(frame, 0, outcomes.stretches());
    if (Result<> stored = storeChanges(run, frame); !stored)
        return stored;
    const Result<qint64> last = lastChangeRow(run);
    if (!last)
        return std::unexpected(last.error());
    // With rows 1 to 5, the new record is row 6 and rows 1 to 5 go. The numbers never start again,
    // so a store elsewhere whose cache stands at row 5 finds 6 and replays.
    if (Result<> gone = tarvolin::run(
            m_database, QStringLiteral("DELETE FROM SendRunChange WHERE run = ? AND seq < ?"),
            {run, *last});
        !gone)
        return gone;
    if (m_cache && m_cache->run == run) {
        m_cache->changeBytes = 0;
        m_cache->stateBytes = frame.size();
    }
    return {};
}

// Builds the states by applying the run's rows in order to `outcomes`, which must be as newly
// made, because attempts are added to what is there. `bytes`, when given, points to two numbers:
// the size of the changes since the last full record, and the size of that record.
Result<> SendRunStore::replay(qint64 run, Outcomes& outcomes, qint64* bytes)
{
    Result<std::unique_ptr<RecordSet>> rows =
        query(m_database,
              QStringLiteral("SELECT data FROM SendRunChange WHERE run = ? ORDER BY seq"), {run});
    if (!rows)
        return std::unexpected(rows.error());
    qint64 changeBytes = 0;
    qint64 stateBytes = 0;
    if (Result<> read = forEachRow(**rows,
                                   [&](const RecordSet& row) -> Result<> {
                                       const QByteArrayView data = row.utf8(0);
                                       bool restarted = false;
                                       if (!journalformat::walkStretches(
                                               data, outcomes.first(), outcomes.end(),
                                               [&] {
                                                   outcomes.restart();
                                                   restarted = true;
                                               },
                                               [&](const OutcomeStretch& stretch, bool change) {
                                                   outcomes.apply(stretch, change);
                                               }))
                                           return failure(unreadable(run));
                                       // A row with a full record starts the sum anew: rows of 300
                                       // and 200 bytes, a full one of 1000 and then one of 50 give
                                       // 50 and 1000.
                                       if (restarted) {
                                           changeBytes = 0;
                                           stateBytes = data.size();
                                       } else {
                                           changeBytes += data.size();
                                       }
                                       return {};
                                   });
        !read)
        return read;
    if (bytes) {
        bytes[0] = changeBytes;
        bytes[1] = stateBytes;
    }
    return {};
}

// Gives the states of all recipients for changing, from the cache when it is current and else by a
// replay. The pointer leads into m_cache and ends with it. To be called under the write lock, or
// another writer could add a row after the check.
Result<SendRunStore::Outcomes*> SendRunStore::outcomesFor(qint64 run, const Tally& tally)
{
    const Result<qint64> last = lastChangeRow(run);
    if (!last)
        return std::unexpected(last.error());
    // The cache serves only for the same run, the same last row and the same total. A row of -1,
    // left by a transaction that did not commit, equals no number the table can give, so it forces
    // a replay.
    if (!m_cache || m_cache->run != run || m_cache->row != *last ||
        m_cache->outcomes.end() != tally.total) {
        m_cache.reset(new Cache{run, -1, -1, 0, 0, Outcomes(0, tally.total)});
        qint64 bytes[2] = {0, 0};
        if (Result<> replayed = replay(run, m_cache->outcomes, bytes); !replayed) {
            // A replay that failed halfway must not stay behind as the state of the run.
            m_cache.reset();
            return std::unexpected(replayed.error());
        }
        m_cache->changeBytes = bytes[0];
        m_cache->stateBytes = bytes[1];
    }
    // Changed from now on, and trusted again once the change is committed.
    m_cache->row = -1;
    // Starts at the present row, so a transaction that stores no change brings the cache back to
    // the number it had.
    m_cache->pendingRow = *last;
    return &m_cache->outcomes;
}

// Collects what emitRows() needs for a range, without decoding any address in the stored parts.
// The range is clamped: with a total of 100, 90 to 250 becomes 90 to 100, and a start past the
// total gives an empty range.
Result<SendRunStore::RunRecords> SendRunStore::load(qint64 run, const Tally& tally,
                                                    PositionRange range)
{
    const qint64 first = std::max<qint64>(0, range.first);
    const qint64 end = std::max(first, std::min(tally.total, range.end));
    RunRecords records{Outcomes(first, end), {}};
    if (m_version < 2) {
        if (Result<> read = loadEarlierLayout(run, records); !read)
            return std::unexpected(read.error());
        return records;
    }
    Result<std::unique_ptr<RecordSet>> parts =
        query(m_database,
              QStringLiteral("SELECT first, count FROM SendRunPart WHERE run = ? AND first < ? "
                             "ORDER BY first"),
              {run, end});
    if (!parts)
        return std::unexpected(parts.error());
    if (Result<> read = forEachRow(**parts,
                                   [&](const RecordSet& row) -> Result<> {
                                       const qint64 at = number(row, 0);
                                       const qint64 count = number(row, 1);
                                       // The query bounds only the start of a part. This drops the
                                       // parts that end before the range, and keeps one that
                                       // merely reaches into it.
                                       if (at + count > first)
                                           records.parts.push_back({at, count, std::nullopt});
                                       return {};
                                   });
        !read)
        return std::unexpected(read.error());
    parts->reset();
    // The whole log is read even for a small range, since any row may hold a change for it;
    // `outcomes` ignores the rest.
    if (Result<> replayed = replay(run, records.outcomes); !replayed)
        return std::unexpected(replayed.error());
    return records;
}

// Fills the same structure load() gives from the rows per recipient, with the addresses held in
// memory. Readers and the upgrade can then treat both layouts alike.
Result<> SendRunStore::loadEarlierLayout(qint64 run, RunRecords& records)
{
    // Read a page at a time, in order of position: each page's statement
    // ended before the next (no lock held on the file meanwhile).
    Outcomes& outcomes = records.outcomes;
    RecipientReader reader;
    for (qint64 from = outcomes.first(); from < outcomes.end();) {
        Result<std::unique_ptr<RecordSet>> rows =
            query(m_database,
                  QStringLiteral("SELECT ") + kRecipientColumns +
                      QStringLiteral(" FROM SendRunRecipient WHERE run = ? AND position >= ? AND "
                                     "position < ? ORDER BY position LIMIT ?"),
                  {run, from, outcomes.end(), kRecipientPage});
        if (!rows)
            return std::unexpected(rows.error());
        qint64 read = 0;
        if (Result<> each = forEachRow(
                **rows,
                [&](const RecordSet& row) -> Result<> {
                    const SendRunRecipient recipient = reader.read(row);
                    if (int(recipient.state) < 0 || int(recipient.state) >= kRecipientStateCount)
                        return failure(sendruntext::damaged(
                            QStringLiteral("发送任务 %1 有无效的状态").arg(run)));
                    ++read;
                    // The next page starts after the last position seen rather than at a row
                    // count, so gaps are passed over and no row is read twice.
                    from = recipient.position + 1;
                    // A new part begins at the first row, after a gap, or when the part is full.
                    // Rows 0, 1, 2 and 5 give a part from 0 with three recipients and one from 5
                    // with one.
                    if (records.parts.empty() ||
                        records.parts.back().first + records.parts.back().count !=
                            recipient.position ||
                        records.parts.back().count >= journalformat::kRecipientsPerRecord) {
                        JournalRecord part;
                        part.first = recipient.position;
                        records.parts.push_back({recipient.position, 0, std::move(part)});
                    }
                    RunRecords::Part& part = records.parts.back();
                    part.held->recipients.append(
                        Recipient{0, recipient.address, recipient.company, recipient.scope});
                    // Both counts must grow together: upgradeFirstLayout() uses the part's,
                    // emitRows() the record's.
                    part.held->count = ++part.count;
                    outcomes.set(recipient);
                    return {};
                });
            !each)
            return each;
        // A page that is not full was the last: 10000 rows are read as 8192 and 1808, without a
        // third query.
        if (read < kRecipientPage)
            break;
    }
    return {};
}

// Hands the recipients whose state `take` accepts to `row`, in order of position, one part at a
// time. `inWork` tells whether someone is sending: if not, a recipient marked as sending is shown
// and chosen as unconfirmed, because nobody will finish it.
Result<> SendRunStore::emitRows(qint64 run, const RunRecords& records, bool inWork,
                                const std::function<bool(RecipientState)>& take,
                                const std::function<void(const SendRunRecipient&)>& row,
                                PositionRange range)
{
    const Outcomes& outcomes = records.outcomes;
    // Asked once for each state: a run of a million is gone through for
    // the few it holds in them.
    std::array<bool, kRecipientStateCount> takes{};
    for (int state = 0; state < kRecipientStateCount; ++state)
        takes[std::size_t(state)] = take(RecipientState(state));
    // The choice must follow what is shown: a caller asking for unconfirmed gets the stale sending
    // ones too, and one asking for sending gets none.
    if (!inWork)
        takes[std::size_t(RecipientState::Sending)] =
            takes[std::size_t(RecipientState::Unconfirmed)];
    const auto shown = [&](qint64 position) {
        const RecipientState state = outcomes.state(position);
        return !inWork && state == RecipientState::Sending ? RecipientState::Unconfirmed : state;
    };
    const auto taken = [&](qint64 position) {
        return takes[std::size_t(outcomes.state(position))];
    };
    QList<SendRunRecipient> page;
    for (const RunRecords::Part& part : records.parts) {
        // A part can reach past the states loaded and past the range asked for, so the three
        // bounds are cut to what they share.
        const qint64 from = std::max({part.first, outcomes.first(), range.first});
        const qint64 to = std::min({part.first + part.count, outcomes.end(), range.end});
        bool any = false;
        // Looks at the states first, so a part with nothing to show is neither read from the file
        // nor decoded.
        for (qint64 position = from; position < to && !any; ++position)
            any = taken(position);
        if (!any)
            continue;
        page.clear();
        const auto want = [&](qint64 position) {
            return position >= from && position < to && taken(position);
        };
        const auto make = [&](qint64 position, const Recipient& recipient) {
            // The position is set before fill(), which finds the entry by it; the state comes
            // after, since fill() writes the stored one.
            SendRunRecipient& made = page.emplace_back();
            made.position = position;
            made.address = recipient.address;
            made.company = recipient.company;
            made.scope = recipient.scope;
            outcomes.fill(made);
            made.state = shown(position);
        };
        if (part.held) {
            const JournalRecord& held = *part.held;
            // The recipients' list may be longer than the part, so the index into it starts at the
            // offset, while the position starts at the part's first.
            for (qint64 i = 0; i < held.count; ++i) {
                if (want(held.first + i))
                    make(held.first + i, held.recipients.at(held.offset + i));
            }
        } else {
            // The statement is ended before the rows are handed on:
            // however slowly `row` takes them, no lock is held on the file.
            Result<std::unique_ptr<RecordSet>> data =
                query(m_database,
                      QStringLiteral("SELECT data FROM SendRunPart WHERE run = ? AND first = ?"),
                      {run, part.first});
            if (!data)
                return std::unexpected(data.error());
            // Ends as a success, with the rows of the earlier parts already handed on.
            if ((*data)->eof())
                return {}; // the run was deleted meanwhile
            const bool read = journalformat::readRecipients((*data)->utf8(0), want, make);
            data->reset();
            if (!read)
                return failure(unreadable(run));
        }
        for (const SendRunRecipient& recipient : std::as_const(page))
            row(recipient);
    }
    return {};
}

// Gives the record set standing on the run's row, or an error when there is none, so callers can
// read fields at once. The statement must take the run's number as its one parameter.
Result<std::unique_ptr<RecordSet>> SendRunStore::runRow(qint64 run, const QString& sql)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    Result<std::unique_ptr<RecordSet>> rows = query(m_database, sql, {run});
    if (rows && (*rows)->eof())
        return failure(sendruntext::noSuchRun(run));
    return rows;
}

// The fields are filled by place, so the order of the columns must stay that of the members of
// SendRunSnapshot.
Result<SendRunSnapshot> SendRunStore::snapshot(qint64 run)
{
    Result<std::unique_ptr<RecordSet>> rows =
        runRow(run, QStringLiteral("SELECT created, subject, body, document, server, port, "
                                   "security, login, sender, company FROM SendRun WHERE ID = ?"));
    if (!rows)
        return std::unexpected(rows.error());
    const RecordSet& row = **rows;
    SendRunSnapshot snapshot{number(row, 0), row.text(1),         row.text(2), row.text(3),
                             row.text(4),    int(number(row, 5)), row.text(6), row.text(7),
                             row.text(8),    row.text(9)};
    // `row` refers into this record set and must not be used after it; the values were copied out
    // above.
    rows->reset();
    // A run of a layout before 4 takes on with its subject and body alone.
    if (m_version < 4)
        return snapshot;
    Result<std::unique_ptr<RecordSet>> mail = query(
        m_database,
        QStringLiteral("SELECT eml, each, refusal, folder FROM SendRunMail WHERE run = ?"), {run});
    if (!mail)
        return std::unexpected(mail.error());
    // No row is the usual case of a plain mail, which leaves snapshot.mail empty.
    if (!(*mail)->eof()) {
        const RecordSet& parts = **mail;
        snapshot.mail = {parts.text(0).toLatin1(), number(parts, 1) != 0, parts.text(2),
                         parts.text(3)};
    }
    return snapshot;
}

// The lease as stored, which may have run out or belong to a dead process; heldAlive() is what
// judges it.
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

// Asks the connection for the file of its main database and derives the journal's path from it and
// the run's number. The answer is kept, as the file of a connection stays the same. A database in
// memory has no file, and so no place for a journal.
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

// SendRunWriter numbers its records from the one after this, so that applyRecords() can tell new
// records from those already stored. It is 0 for a run that has folded none.
Result<quint64> SendRunStore::foldedSequence(qint64 run)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    const Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    return tally->folded;
}

// Compares the token alone and not the time: a holder that is late keeps its run as long as nobody
// has taken it, because takeLease() puts in another token.
Result<> SendRunStore::checkHolder(qint64 run, const LeaseHolder& holder, qint64 leaseUntilMs)
{
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    if (lease->holder.token != holder.token)
        return failure(sendruntext::leaseLost(run));
    // Only ever makes the lease longer. With an end of 5000 stored, a call with 5000 writes
    // nothing and one with 8000 writes 8000, which lets folds skip the renewal.
    if (lease->untilMs < leaseUntilMs)
        return tarvolin::run(m_database,
                             QStringLiteral("UPDATE SendRun SET lease_until = ? WHERE ID = ?"),
                             {leaseUntilMs, run});
    return {};
}

Result<> SendRunStore::write(qint64 run, const SendRunBatch& batch, const LeaseHolder* holder,
                             qint64 leaseUntilMs)
{
    // Not of a journal: sequence 0, which no journal's record has.
    JournalRecord record;
    // A record with sequence 0 is applied whatever was folded before, and leaves the folded
    // sequence alone. Nothing recognises a batch that is written twice, which would count its
    // attempts twice.
    record.changes = batch;
    return change(run, holder, leaseUntilMs, {record}, false);
}

Result<> SendRunStore::fold(qint64 run, const QList<JournalRecord>& records,
                            const LeaseHolder* holder, qint64 leaseUntilMs, bool settle,
                            bool releaseLease)
{
    // Without a holder no lease was checked, so none is given up either.
    return change(run, holder, leaseUntilMs, records, settle, releaseLease && holder);
}

// Does not ask whose lease it is: the callers have compared the token before, in the same
// transaction, or have just taken the lease themselves.
Result<> SendRunStore::clearLease(qint64 run)
{
    return tarvolin::run(m_database,
                         QStringLiteral("UPDATE SendRun SET lease_host = '', lease_pid = 0, "
                                        "lease_token = '', lease_until = 0 WHERE ID = ?"),
                         {run});
}

// The one way for batches and folds into the tables. States, counts, folded sequence and lease are
// committed together, so a reader never finds counts that disagree with the changes. Any failure
// rolls back all of it, and the cache is then left at -1, to be replayed next time.
Result<> SendRunStore::change(qint64 run, const LeaseHolder* holder, qint64 leaseUntilMs,
                              const QList<JournalRecord>& records, bool settle, bool releaseLease)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (Result<> current = upgradeLayout(); !current)
        return current;
    if (holder) {
        // Checked under the write lock, so that no other process can take the run between this
        // check and the commit.
        if (Result<> held = checkHolder(run, *holder, leaseUntilMs); !held)
            return held;
    }
    // A copy that applyRecords() changes in memory; it becomes the run's only by storeTally()
    // below.
    Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    const Result<Outcomes*> outcomes = outcomesFor(run, *tally);
    if (!outcomes)
        return std::unexpected(outcomes.error());
    if (Result<> applied = applyRecords(run, records, *tally, **outcomes); !applied)
        return applied;
    // The replay of a run's records stays short: past a bound, where all
    // stand is written once and replaces them.
    if (m_cache->changeBytes > 0 &&
        (settle || m_cache->changeBytes >= std::max(kCompactBytes, m_cache->stateBytes))) {
        if (Result<> compacted = compact(run, **outcomes); !compacted)
            return compacted;
    }
    if (Result<> stored = storeTally(run, *tally); !stored)
        return stored;
    if (releaseLease) {
        if (Result<> released = clearLease(run); !released)
            return released;
    }
    if (Result<> committed = transaction.commit(); !committed)
        return committed;
    // Only now do the cached states match the file. The next fold finds this row as the last and
    // needs no replay.
    if (m_cache && m_cache->run == run)
        m_cache->row = m_cache->pendingRow;
    return {};
}

// Brings records, from a writer's memory or from a left journal, into the tables and into `tally`
// and `outcomes`. Both kinds may be given again after they were stored: recipients are skipped by
// position and changes by sequence. Records with a sequence must come in rising order, since a
// lower one after a higher counts as folded.
Result<> SendRunStore::applyRecords(qint64 run, const QList<JournalRecord>& records, Tally& tally,
                                    Outcomes& outcomes)
{
    // The parts of the recipients not stored yet, each the frame the
    // journal has; the changes not folded before (each is applied once),
    // their frames together as one record of the run's changes.
    QByteArray frames;
    for (const JournalRecord& record : records) {
        if (record.isRecipients()) {
            const qint64 end = record.first + record.count;
            // The list is stored from the front without gaps, so an end within what is made means
            // the whole part is there.
            if (end <= tally.made)
                continue;
            // With 500 stored, a part of 300 from 400 on has its first 100 skipped: 200 recipients
            // are stored from position 500.
            const qint64 skip = std::max<qint64>(0, tally.made - record.first);
            Result<> stored;
            // The ready frame holds the whole part, so it serves only when nothing is skipped;
            // otherwise a shorter one is encoded.
            if (skip == 0 && !record.frame.isEmpty()) {
                stored = storePart(run, record.first, record.count, record.frame);
            } else {
                QByteArray frame;
                journalformat::appendRecipients(frame, record.sequence, record.first + skip,
                                                record.recipients, record.offset + skip,
                                                record.count - skip);
                stored = storePart(run, record.first + skip, record.count - skip, frame);
            }
            if (!stored)
                return stored;
            tally.made = end;
        } else if (record.sequence == 0 || record.sequence > tally.folded) {
            // With sequence 7 folded, record 7 is passed over and 8 is applied and becomes the
            // folded one. The test matters for attempts above all, which would grow with each
            // repeat.
            outcomes.apply(record.changes, &tally.counts);
            if (record.frame.isEmpty())
                journalformat::appendChanges(frames, record.sequence, record.changes);
            else
                frames += record.frame;
            if (record.sequence > 0)
                tally.folded = record.sequence;
        }
    }
    // Recipients alone, or records that were all known, leave no empty row in the log.
    if (frames.isEmpty())
        return {};
    // Counted before storeChanges() runs; the sum is what change() compares with its bound.
    if (m_cache && m_cache->run == run)
        m_cache->changeBytes += frames.size();
    return storeChanges(run, frames);
}

// Reads the journal and checks that it belongs to the run, without changing anything. The run's
// number in it must match; when its token does not, it passes only if it holds nothing beyond
// `tally`.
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
            // A list record is known when its end is within the recipients made, a change record
            // when its sequence is folded. One that goes beyond either makes the whole journal an
            // error.
            if (record.isRecipients() ? record.first + record.count > tally.made
                                      : record.sequence > tally.folded)
                return failure(journaltext::ofAnotherHolder(path, run));
        }
    }
    return contents;
}

// Brings the journal into the tables within the caller's transaction, and tells whether there was
// one. The caller must still store `tally`, and may delete the file only after its commit: until
// then the journal is the sole lasting copy of those records.
Result<bool> SendRunStore::foldLeftJournal(qint64 run, const QString& path,
                                           const QString& holderToken, Tally& tally)
{
    if (!QFileInfo::exists(path))
        return false;
    const Result<JournalContents> contents = leftJournal(run, path, holderToken, tally);
    if (!contents)
        return std::unexpected(contents.error());
    const Result<Outcomes*> outcomes = outcomesFor(run, tally);
    if (!outcomes)
        return std::unexpected(outcomes.error());
    if (Result<> applied = applyRecords(run, contents->records, tally, **outcomes); !applied)
        return std::unexpected(applied.error());
    // The story of that holder is told: one record of where all stand.
    if (Result<> compacted = compact(run, **outcomes); !compacted)
        return std::unexpected(compacted.error());
    return true;
}

// The common start of takeLease() and releaseLease(). On success the write transaction is left
// open, and the caller must take it on at once with WriteTransaction::begun; on failure it was
// rolled back here.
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
    if (Result<> current = upgradeLayout(); !current)
        return std::unexpected(current.error());
    // Read under the write lock, so that the holder found cannot change before the caller has
    // acted on it.
    Result<SendRunLease> current = leaseOf(run);
    if (!current)
        return std::unexpected(current.error());
    // From here no object owns the transaction until the caller makes its own.
    transaction.letGo();
    return LeaseChange{std::move(*journal), std::move(*current)};
}

// Makes `holder` the run's holder if nobody else works on it, or renews a lease it has. A change
// of holder also settles what the one before left: its journal is folded, sends in progress become
// unconfirmed, and a run whose list is incomplete is undone or closed with an error. All of this
// is one transaction, so two processes cannot both take a run.
Result<SendRunLease> SendRunStore::takeLease(qint64 run, const LeaseHolder& holder, qint64 nowMs,
                                             qint64 untilMs)
{
    const Result<LeaseChange> change = beginLeaseChange(run);
    if (!change)
        return std::unexpected(change.error());
    WriteTransaction transaction(m_database, WriteTransaction::begun);
    // Told by token. A renewal must leave journal and states alone, since the sends in progress
    // are then the caller's own.
    const bool renewing = change->current.holder.token == holder.token && !holder.token.isEmpty();
    if (heldByAnother(change->current, holder, nowMs))
        return failure(sendruntext::leaseHeld(run, change->current));

    // Written before the journal is folded: if the fold fails, the rollback gives the lease back
    // to the holder before.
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
        // The token passed is that of the holder before, read ahead of the update, because the
        // journal names the one who wrote it.
        const Result<bool> left =
            foldLeftJournal(run, change->journal, change->current.holder.token, *tally);
        if (!left)
            return std::unexpected(left.error());
        folded = *left;
        // The counts tell whether there are any: a run of a million has
        // its records gone through only when there are.
        if (tally->counts[std::size_t(RecipientState::Sending)] > 0) {
            const Result<Outcomes*> outcomes = outcomesFor(run, *tally);
            if (!outcomes)
                return std::unexpected(outcomes.error());
            Outcomes& all = **outcomes;
            for (qint64 position = all.first(); position < all.end(); ++position) {
                if (all.state(position) == RecipientState::Sending)
                    all.setState(position, RecipientState::Unconfirmed);
            }
            // States set one by one are in no record yet; writing where all stand is what stores
            // them.
            if (Result<> compacted = compact(run, all); !compacted)
                return std::unexpected(compacted.error());
        }
        // Moves the count as the loop moved the states: 3 sending and 1 unconfirmed become 0 and
        // 4.
        tally->counts[std::size_t(RecipientState::Unconfirmed)] +=
            std::exchange(tally->counts[std::size_t(RecipientState::Sending)], 0);
        // A holder killed before all of a new run's recipients were in its
        // journal sent nothing (its first message waits for the whole
        // list to be in the journal): the run was never made, and is
        // undone as a transaction cut short would be.
        // Cut down to the part written, it would drop the rest of the list
        // without a word. A run whose journal tells of replies all the same
        // (a disk that lost what it had said was written) did send: it is
        // kept for its report, and not sent on from a list it no longer has.
        if (tally->made < tally->total) {
            // Uses the counts after the move above: a recipient that was being sent to is now
            // unconfirmed, so the sum falls short of the total and the run is kept.
            const bool sentNothing = tally->counts[std::size_t(RecipientState::Waiting)] +
                                         tally->counts[std::size_t(RecipientState::NotSent)] ==
                                     tally->total;
            // Deleting the run and keeping it are both committed below, although the call then
            // returns an error: the error tells of a run that cannot be sent, not of a failed
            // write.
            if (sentNothing) {
                if (Result<> undone = removeRunRows(run); !undone)
                    return std::unexpected(undone.error());
            } else {
                if (Result<> stored = storeTally(run, *tally); !stored)
                    return std::unexpected(stored.error());
                if (Result<> released = clearLease(run); !released)
                    return std::unexpected(released.error());
            }
            if (Result<> committed = transaction.commit(); !committed)
                return std::unexpected(committed.error());
            if (m_cache && m_cache->run == run)
                m_cache->row = m_cache->pendingRow;
            // Only after the commit, as the file may still be needed if that fails.
            QFile::remove(change->journal);
            return failure(sentNothing ? sendruntext::interrupted(run)
                                       : sendruntext::listCutShort(run, tally->made, tally->total));
        }
        if (Result<> stored = storeTally(run, *tally); !stored)
            return std::unexpected(stored.error());
    }
    // A process that ends between this commit and the removal of the file leaves a journal whose
    // records are all folded. The next take-on skips them by sequence and position, so they are
    // not applied twice.
    if (Result<> committed = transaction.commit(); !committed)
        return std::unexpected(committed.error());
    if (m_cache && m_cache->run == run)
        m_cache->row = m_cache->pendingRow;
    // Folded for good: the journal has nothing more to tell.
    if (folded)
        QFile::remove(change->journal);
    return SendRunLease{holder, untilMs};
}

// Gives up the lease of `holder`, after folding a journal it may have left. When the fold fails,
// the rollback keeps the lease in its name, so that token and journal still belong together for
// whoever comes next.
Result<> SendRunStore::releaseLease(qint64 run, const LeaseHolder& holder)
{
    const Result<LeaseChange> change = beginLeaseChange(run);
    if (!change)
        return std::unexpected(change.error());
    WriteTransaction transaction(m_database, WriteTransaction::begun);
    // Counts as done: another holder has the run, or nobody, so there is nothing of this holder's
    // to give up.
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
        // Without a journal the counts are as they were read, and need no write.
        if (Result<> stored = storeTally(run, *tally); !stored)
            return stored;
    }
    if (Result<> released = clearLease(run); !released)
        return released;
    // Changes of the log and the freed lease appear together; a reader does not see a free run
    // that lacks what its journal told.
    if (Result<> committed = transaction.commit(); !committed)
        return committed;
    if (m_cache && m_cache->run == run)
        m_cache->row = m_cache->pendingRow;
    if (*left)
        QFile::remove(change->journal);
    return {};
}

// Lets a reader see what a holder now gone had only in its journal. An empty result means the
// tables tell everything, perhaps because they were just brought up to date; a value holds the
// records to read instead. Callers must therefore read lease and counts after this call, not
// before.
Result<std::optional<SendRunStore::RunRecords>>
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
    // With no journal and a complete list there is nothing to settle, so the usual read takes no
    // write lock here.
    if (!journaled && tally->made >= tally->total)
        return std::nullopt;
    // Taken on for a moment when the file can be written: that folds a
    // journal left by the holder, or undoes a run whose holder was killed
    // before it had written its whole list.
    if (const Result<SendRunLease> taken = takeLease(run, me, nowMs, nowMs + kDefaultLeaseMs);
        taken) {
        // Taking the lease has already folded the journal. It is given back at once, so that the
        // run is free for the process that wants to send it.
        if (Result<> released = releaseLease(run, me); !released)
            return std::unexpected(released.error());
        return std::nullopt;
    } else if (taken.error().text == sendruntext::interrupted(run)) {
        // The run no longer exists, so there is nothing to fall back on. Other failures, such as a
        // file that cannot be written, go on below to a reading in memory.
        return std::unexpected(taken.error());
    }
    // The list is incomplete and no journal has the rest: the tables are all there is to show.
    if (!journaled)
        return std::nullopt;
    // Read only now: the take-on reads the journal itself.
    const Result<JournalContents> contents = leftJournal(run, *path, lease.holder.token, *tally);
    if (!contents)
        return std::unexpected(contents.error());
    // Else read as the tables and the journal together tell it, in memory,
    // by the replay a fold would make: the parts not stored yet after
    // those stored, the changes not folded yet after those folded.
    Result<RunRecords> records = load(run, *tally);
    if (!records)
        return std::unexpected(records.error());
    qint64 made = tally->made;
    for (const JournalRecord& record : contents->records) {
        if (record.isRecipients()) {
            const qint64 end = record.first + record.count;
            // Passes over a part that is stored already, and one that would leave a gap after
            // those known.
            if (end <= made || record.first > made)
                continue;
            // As in applyRecords(), a part that overlaps is cut at its start: `first` and `offset`
            // move together, so that each position keeps its address.
            const qint64 skip = made - record.first;
            JournalRecord part = record;
            part.first += skip;
            part.offset += skip;
            part.count -= skip;
            // The frame encodes the part before the cut and no longer fits it.
            part.frame.clear();
            records->parts.push_back({part.first, part.count, std::move(part)});
            made = end;
        } else if (record.sequence > tally->folded) {
            // No counts are passed: the stored ones lack this journal, and summaryOf() counts from
            // the states.
            records->outcomes.apply(record.changes, nullptr);
        }
    }
    return std::optional<RunRecords>(std::move(*records));
}

// Makes the summary from one of two sources: the records in memory when a journal could not be
// folded, or the stored counts. In both, sending is shown as unconfirmed when nobody works on the
// run, without that being stored.
Result<SendRunSummary> SendRunStore::summaryOf(qint64 run, qint64 createdMs, const QString& subject,
                                               const SendRunLease& lease, qint64 nowMs)
{
    SendRunSummary summary;
    summary.id = run;
    summary.createdMs = createdMs;
    summary.subject = subject;
    // Must come first: it may fold a journal, and so change the counts and the lease read below.
    const Result<std::optional<RunRecords>> overlay = settleLeftJournal(run, lease, nowMs);
    if (!overlay)
        return std::unexpected(overlay.error());
    if (*overlay) {
        // The recipients the tables and the journal know, as a reader sees
        // them: nobody works on the run.
        const Outcomes& outcomes = (*overlay)->outcomes;
        for (const RunRecords::Part& part : (*overlay)->parts) {
            const qint64 end = std::min(part.first + part.count, outcomes.end());
            for (qint64 position = std::max(part.first, outcomes.first()); position < end;
                 ++position) {
                const RecipientState state = outcomes.state(position);
                ++summary.counts[std::size_t(
                    state == RecipientState::Sending ? RecipientState::Unconfirmed : state)];
                // Only recipients that are known are counted, so with a list cut short the total
                // is below what the run announced.
                ++summary.total;
            }
        }
    } else {
        // The lease as it is now: a reader that folded a journal has given
        // it up again, and a holder whose process is gone works on nothing.
        const Result<SendRunLease> now = leaseOf(run);
        if (!now)
            return std::unexpected(now.error());
        // summary.lease is set only for a holder at work, so an entry there can be read as "being
        // sent now".
        if (heldAlive(*now, LeaseHolder::thisProcess().host, nowMs))
            summary.lease = *now;
        const Result<Tally> tally = tallyOf(run);
        if (!tally)
            return std::unexpected(tally.error());
        summary.counts = tally->counts;
        summary.total = tally->total;
        // With a lease that is alive, the sending ones are really under way and stay as they are.
        if (!summary.lease) {
            summary.counts[std::size_t(RecipientState::Unconfirmed)] +=
                std::exchange(summary.counts[std::size_t(RecipientState::Sending)], 0);
        }
    }
    // Unconfirmed, failed and suppressed recipients do not make a run unfinished; the states that
    // do are those resumeSet() takes by default, with the ones being sent.
    summary.unfinished = summary.count(RecipientState::Waiting) > 0 ||
                         summary.count(RecipientState::Deferred) > 0 ||
                         summary.count(RecipientState::Sending) > 0;
    return summary;
}

// Lists the runs with the newest first. Although it reads, it may write: each run goes through
// summaryOf(), which can fold a left journal or undo a run. One run that cannot be read fails the
// whole list.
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
    // The rows are copied and the record set closed before any summary is made, since a summary
    // may need the write lock on the same file.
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
        // Told by its text, as the error has no other mark here. The run was deleted on the way
        // and is simply left out.
        if (!summary && summary.error().text == sendruntext::interrupted(head.id))
            continue; // never made: undone as it was read
        if (!summary)
            return std::unexpected(summary.error());
        summaries.append(std::move(*summary));
    }
    return summaries;
}

// In contrast to runs(), a run undone while it is read comes back as an error, since the caller
// asked for that one.
Result<SendRunSummary> SendRunStore::summary(qint64 run, qint64 nowMs)
{
    Result<std::unique_ptr<RecordSet>> rows =
        runRow(run, QStringLiteral("SELECT created, subject, lease_host, lease_pid, lease_token, "
                                   "lease_until FROM SendRun WHERE ID = ?"));
    if (!rows)
        return std::unexpected(rows.error());
    // Refers into the record set, so each field is copied before the reset below; summaryOf() may
    // write.
    const RecordSet& row = **rows;
    const qint64 created = number(row, 0);
    const QString subject = row.text(1);
    const SendRunLease lease = leaseAt(row, 2);
    rows->reset();
    return summaryOf(run, created, subject, lease, nowMs);
}

// Calls `row` for each recipient in the range that stands in `state`, or for all without one. The
// state meant is the one shown: when nobody sends, asking for unconfirmed also gives those left as
// sending.
Result<> SendRunStore::recipients(qint64 run, std::optional<RecipientState> state, qint64 nowMs,
                                  const std::function<void(const SendRunRecipient&)>& row,
                                  PositionRange range)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    const auto take = [&](RecipientState shown) {
        return !state || shown == *state;
    };
    // The lease read before serves only to decide whether a journal is to be settled.
    Result<std::optional<RunRecords>> overlay = settleLeftJournal(run, *lease, nowMs);
    if (!overlay)
        return std::unexpected(overlay.error());
    // A result in memory exists only when nobody else works on the run, hence false for a run in
    // work.
    if (*overlay)
        return emitRows(run, **overlay, false, take, row, range);
    // Read again, because settling may have taken the lease and given it up since.
    const Result<SendRunLease> now = leaseOf(run);
    if (!now)
        return std::unexpected(now.error());
    const Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    const Result<RunRecords> records = load(run, *tally, range);
    if (!records)
        return std::unexpected(records.error());
    return emitRows(run, *records, heldAlive(*now, LeaseHolder::thisProcess().host, nowMs), take,
                    row, range);
}

// Finds recipients by their stored state and leaves journals alone, so it gives the full picture
// only to a caller that has taken the lease first, which folds them.
Result<QList<SendRunRecipient>> SendRunStore::recipientsIn(qint64 run,
                                                           const QList<RecipientState>& states)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    // Only asks whether the run exists; an unknown number fails here as such, rather than as a run
    // without counts.
    if (const Result<SendRunLease> lease = leaseOf(run); !lease)
        return std::unexpected(lease.error());
    const Result<Tally> tally = tallyOf(run);
    if (!tally)
        return std::unexpected(tally.error());
    const Result<RunRecords> records = load(run, *tally);
    if (!records)
        return std::unexpected(records.error());
    // The states as stored: only the parts that hold one asked for are
    // read (in a finished run, few).
    QList<SendRunRecipient> found;
    // Passing true keeps the states as stored, so a recipient marked as sending is not chosen when
    // unconfirmed ones are asked for.
    if (Result<> read = emitRows(
            run, *records, true, [&](RecipientState state) { return states.contains(state); },
            [&](const SendRunRecipient& recipient) { found.append(recipient); });
        !read)
        return std::unexpected(read.error());
    return found;
}

// Whom a continued send still has to reach: those not tried yet and those put off. Unconfirmed
// ones may have had the message already, so sending to them again is the caller's decision.
Result<QList<SendRunRecipient>> SendRunStore::resumeSet(qint64 run, bool withUnconfirmed)
{
    QList<RecipientState> states{RecipientState::Waiting, RecipientState::Deferred};
    if (withUnconfirmed)
        states.append(RecipientState::Unconfirmed);
    return recipientsIn(run, states);
}

// Unlike resumeSet() it leaves out the waiting ones: it repeats attempts that failed, it does not
// go on with the list.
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

// Deletes a run with its records and journal unless another process works on it. The lease is
// checked under the write lock, so that nobody can take the run while it goes.
Result<> SendRunStore::deleteRun(qint64 run, qint64 nowMs)
{
    if (Result<> ready = requireRunTables(run); !ready)
        return std::unexpected(ready.error());
    WriteTransaction transaction(m_database);
    if (Result<> begun = transaction.begin(); !begun)
        return std::unexpected(begun.error());
    if (Result<> current = upgradeLayout(); !current)
        return current;
    const Result<SendRunLease> lease = leaseOf(run);
    if (!lease)
        return std::unexpected(lease.error());
    // A lease of this very process does not stand in the way: its token is the same, so it is not
    // another's.
    if (heldByAnother(*lease, LeaseHolder::thisProcess(), nowMs))
        return failure(sendruntext::leaseHeld(run, *lease));
    // A journal left beside it goes with the run, once it is known to be
    // the run's: a file that is not is never deleted unread.
    const Result<QString> journal = journalPath(run);
    if (!journal)
        return std::unexpected(journal.error());
    const bool journaled = QFileInfo::exists(*journal);
    if (journaled) {
        // A journal that cannot be read makes the whole deletion fail, and the run stays.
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
    // The file goes after the commit: were it removed first and the commit failed, the run would
    // stay without its last records.
    if (journaled)
        QFile::remove(*journal);
    return {};
}

// Runs in the caller's transaction. The rows of sessions and plans are not named here: the
// triggers made with their tables delete them when the row of SendRun goes.
Result<> SendRunStore::removeRunRows(qint64 run)
{
    // The records go by statements of their own: the engine follows the
    // foreign key's cascade only where a connection has turned it on.
    if (m_cache && m_cache->run == run)
        m_cache.reset();
    // The run itself goes last, so that no record refers to a missing run at any step, also where
    // foreign keys are enforced.
    for (const QString& statement : {QStringLiteral("DELETE FROM SendRunPart WHERE run = ?"),
                                     QStringLiteral("DELETE FROM SendRunChange WHERE run = ?"),
                                     QStringLiteral("DELETE FROM SendRunCounts WHERE run = ?"),
                                     QStringLiteral("DELETE FROM SendRun WHERE ID = ?")}) {
        if (Result<> gone = tarvolin::run(m_database, statement, {run}); !gone)
            return gone;
    }
    // The table is sure to exist only from layout 4 on; the statement would fail without it.
    if (m_version >= 4) {
        if (Result<> gone = tarvolin::run(
                m_database, QStringLiteral("DELETE FROM SendRunMail WHERE run = ?"), {run});
            !gone)
            return gone;
    }
    return {};
}

} // namespace tarvolin
