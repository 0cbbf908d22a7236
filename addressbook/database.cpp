/*
 * Implements the database interface on SQLite, together with the helpers for statements,
 * transactions, passwords and file copies. DatabaseEngine opens a file, checks its password record
 * and hands out a SqliteDatabase, which owns the connection; the record sets and prepared
 * statements made from it borrow that connection. SQLite's result codes are turned into texts for
 * the user by describe, and travel through an error pointer inside the classes and as a Result
 * outside them. The engine also keeps derived password keys under a mutex, so that opening the
 * same database again skips the slow derivation.
 */
#include "addressbook/database.h"

#include <QFile>
#include <QFileInfo>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <sqlite3.h>

namespace tarvolin {

namespace dbtext {
QString missingFile(const QString& path)
{
    return QStringLiteral("找不到数据库文件“%1”。").arg(path);
}
QString notADatabase(const QString& path)
{
    return QStringLiteral("文件“%1”不是有效的数据库。").arg(path);
}
QString emptyFile(const QString& path)
{
    return QStringLiteral("数据库文件“%1”是空的（0 字节），不是 Tarvolin 的地址数据库。").arg(path);
}
QString diskFull(const QString& path)
{
    return QStringLiteral("磁盘已满，数据库“%1”无法写入。").arg(path);
}
QString locked(const QString& path)
{
    return QStringLiteral("数据库“%1”正被另一个程序使用，请稍后再试。").arg(path);
}
QString readOnly(const QString& path)
{
    return QStringLiteral("数据库“%1”是只读的，不能修改。").arg(path);
}
} // namespace dbtext

namespace {

// The file name as the engine takes it: always an absolute path, so that no
// name is ever read as one of the engine's URI forms.
QByteArray engineFileName(const QString& path)
{
    return QFile::encodeName(QFileInfo(path).absoluteFilePath());
}

// The description of the connection's last failure.
QString describe(sqlite3* db, int code, const QString& path)
{
    // Extended codes carry the basic code in their low byte, and the mask reduces them to it:
    // SQLITE_BUSY_SNAPSHOT is 517, or 0x205, and gives 5, SQLITE_BUSY.
    switch (code & 0xff) {
    case SQLITE_NOTADB:
        return dbtext::notADatabase(path);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return dbtext::locked(path);
    case SQLITE_READONLY:
        return dbtext::readOnly(path);
    case SQLITE_FULL:
        return dbtext::diskFull(path);
    default:
        break;
    }
    // The connection's message belongs to its latest call, so describe has to run before anything
    // else uses the connection. Without a connection, the general text for the code is used.
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return QStringLiteral("数据库错误：%1").arg(QString::fromUtf8(message));
}

// The owner of an open connection: the connection is closed when it goes.
struct SqliteCloser {
    // This form of closing waits for statements not yet finalised, so a record set destroyed after
    // its database still finalises against a live connection.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

enum class OpenMode { Existing, Create };

// Opens a connection to the file at path, writable, with the busy timeout and
// extended result codes. Returns null with a description; nothing stays open.
SqliteHandle openHandle(const QString& path, OpenMode mode, int busyTimeoutMs, QString* error)
{
    // Without the create flag a missing file is an error instead of a new empty database. NOMUTEX
    // leaves out the connection's own locking, so two threads must not use one connection at the
    // same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (mode == OpenMode::Create)
        flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(engineFileName(path).constData(), &db, flags, nullptr);
    // The engine gives a connection even when it could not open the file.
    SqliteHandle handle(db);
    if (code != SQLITE_OK) {
        // The description is made while the handle still holds the connection, because the message
        // is read from it; the handle closes it on return.
        if (error)
            *error = describe(handle.get(), code, path);
        return nullptr;
    }
    // A call that meets another program's lock keeps trying for up to this many milliseconds
    // before it reports SQLITE_BUSY.
    sqlite3_busy_timeout(handle.get(), busyTimeoutMs);
    sqlite3_extended_result_codes(handle.get(), 1);
    return handle;
}

// Owns one compiled statement and finalises it at the end. It cannot be copied, as two owners
// would finalise the same statement twice.
class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement() { sqlite3_finalize(m_statement); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Compiles the SQL and binds the values to the question marks in their order. It is for one
    // call per object, because a second would overwrite the handle of the first. A failure leaves
    // the statement to the destructor and returns SQLite's code for the caller to describe.
    int prepare(sqlite3* db, const QString& sql, const QList<SqlValue>& values)
    {
        const QByteArray text = sql.toUtf8();
        int code =
            sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_statement, nullptr);
        if (code != SQLITE_OK)
            return code;
        // SQLite counts parameters from 1, so values.at(0) goes to parameter 1.
        for (int i = 0; i < values.size(); ++i) {
            const SqlValue& value = values.at(i);
            if (const auto* number = std::get_if<qint64>(&value)) {
                code = sqlite3_bind_int64(m_statement, i + 1, *number);
            } else {
                // The bytes live only until the end of this block, so SQLITE_TRANSIENT makes
                // SQLite take its own copy before they go.
                const QByteArray utf8 = std::get<QString>(value).toUtf8();
                // An empty text is bound as an empty text, never as Null.
                code =
                    sqlite3_bind_text64(m_statement, i + 1, utf8.isNull() ? "" : utf8.constData(),
                                        sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            if (code != SQLITE_OK)
                return code;
        }
        return SQLITE_OK;
    }

    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// Walks forward over the rows of one query, with the statement itself as the current row. After
// construction start has to run once before a field is read; openRecordset does this before it
// hands the set out.
class SqliteRecordSet final : public RecordSet {
public:
    SqliteRecordSet(sqlite3* db, QString path, std::unique_ptr<SqliteStatement> statement)
        : m_db(db)
        , m_path(std::move(path))
        , m_statement(std::move(statement))
    {
    }

    // Steps onto the first row.
    bool start(QString* error) { return step(error); }

    bool eof() const override { return m_eof; }
    // At the end this succeeds without stepping, because a further step after the last row would
    // start the query again from its beginning.
    bool moveNext(QString* error) override { return m_eof || step(error); }
    int fieldCount() const override { return sqlite3_column_count(m_statement->get()); }
    bool isNull(int field) const override
    {
        // Past the end every field counts as Null, so callers can read without testing eof first.
        return m_eof || sqlite3_column_type(m_statement->get(), field) == SQLITE_NULL;
    }
    Kind kind(int field) const override
    {
        if (m_eof)
            return Kind::Null;
        // This is the type of the value in the row, not the one declared for the column. Ask for
        // it before text or utf8 on the same field: those can convert the value, and SQLite leaves
        // its type undefined afterwards.
        switch (sqlite3_column_type(m_statement->get(), field)) {
        case SQLITE_NULL:
            return Kind::Null;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return Kind::Number;
        case SQLITE_BLOB:
            return Kind::Blob;
        default:
            return Kind::Text;
        }
    }
    QString text(int field) const override
    {
        const QByteArrayView bytes = utf8(field);
        return QString::fromUtf8(bytes.data(), bytes.size());
    }
    // The view points into SQLite's own memory: it is valid until the next step, another
    // conversion of the field or the end of the record set. Use text for a copy that lasts.
    QByteArrayView utf8(int field) const override
    {
        if (m_eof)
            return {};
        sqlite3_stmt* statement = m_statement->get();
        // The text is fetched before its length, so that the length counts the bytes of the UTF-8
        // form.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, field));
        if (!data)
            return {};
        return QByteArrayView(data, sqlite3_column_bytes(statement, field));
    }
    std::optional<qint64> integer(int field) const override
    {
        // Nothing is converted: the text "12" gives no number here, although text would return it.
        if (m_eof || sqlite3_column_type(m_statement->get(), field) != SQLITE_INTEGER)
            return std::nullopt;
        return sqlite3_column_int64(m_statement->get(), field);
    }

private:
    bool step(QString* error)
    {
        const int code = sqlite3_step(m_statement->get());
        if (code == SQLITE_ROW)
            return true;
        // Set for a failure as well as for the regular end, so a loop that tests eof stops and no
        // field is read from a failed statement.
        m_eof = true;
        if (code == SQLITE_DONE)
            return true;
        if (error)
            *error = describe(m_db, code, m_path);
        return false;
    }

    // Borrowed from the database, which has to outlive the use of this set; it serves to describe
    // failures.
    sqlite3* m_db;
    QString m_path;
    std::unique_ptr<SqliteStatement> m_statement;
    bool m_eof = false;
};

// A statement kept for many runs. For each run the caller binds the values, steps until Done and
// calls reset before it binds again.
class SqlitePreparedStatement final : public PreparedStatement {
public:
    SqlitePreparedStatement(sqlite3* db, QString path, sqlite3_stmt* statement)
        : m_db(db)
        , m_path(std::move(path))
        , m_statement(statement)
    {
    }
    ~SqlitePreparedStatement() override { sqlite3_finalize(m_statement); }
    SqlitePreparedStatement(const SqlitePreparedStatement&) = delete;
    SqlitePreparedStatement& operator=(const SqlitePreparedStatement&) = delete;

    bool bindText(int position, std::string_view utf8, QString* error) override
    {
        // An empty text is bound as an empty text, never as Null.
        return bound(sqlite3_bind_text64(m_statement, position, utf8.empty() ? "" : utf8.data(),
                                         sqlite3_uint64(utf8.size()), SQLITE_STATIC, SQLITE_UTF8),
                     error);
    }

    bool bindInt64(int position, qint64 value, QString* error) override
    {
        // Positions count from 1, as in SQLite itself.
        return bound(sqlite3_bind_int64(m_statement, position, sqlite3_int64(value)), error);
    }

    bool bindNull(int position, QString* error) override
    {
        return bound(sqlite3_bind_null(m_statement, position), error);
    }

    Step step(QString* error) override
    {
        // A statement without result rows is finished by a single step and gives Done; a query
        // gives Row until its rows are used up.
        const int code = sqlite3_step(m_statement);
        if (code == SQLITE_ROW)
            return Step::Row;
        if (code == SQLITE_DONE)
            return Step::Done;
        if (error)
            *error = describe(m_db, code, m_path);
        return Step::Failed;
    }

    std::string_view utf8(int field) const override
    {
        // The returned view is valid until the next step or reset, so a caller that needs the text
        // longer has to copy it.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, field));
        if (!data)
            return {};
        return std::string_view(data, std::size_t(sqlite3_column_bytes(m_statement, field)));
    }

    // Makes the statement ready to run again and keeps its bound values until they are replaced.
    // The return code is dropped because it repeats the failure of the last step, which step has
    // already reported.
    void reset() override { sqlite3_reset(m_statement); }

private:
    bool bound(int code, QString* error) const
    {
        if (code == SQLITE_OK)
            return true;
        if (error)
            *error = describe(m_db, code, m_path);
        return false;
    }

    sqlite3* m_db;
    QString m_path;
    sqlite3_stmt* m_statement;
};

// Owns the connection through m_handle and keeps the bare pointer beside it for the calls.
// m_handle has to stay declared before m_db, which is initialised from it.
class SqliteDatabase final : public Database {
public:
    SqliteDatabase(SqliteHandle handle, QString path)
        : m_handle(std::move(handle))
        , m_db(m_handle.get())
        , m_path(std::move(path))
    {
    }
    // An open transaction is ended here explicitly, since the closing that follows can be put off
    // while a statement is still alive.
    ~SqliteDatabase() override { rollback(); }

    Engine engine() const override { return Engine::File; }

    bool execute(const QString& sql, const QList<SqlValue>& values, QString* error) override
    {
        SqliteStatement statement;
        int code = statement.prepare(m_db, sql, values);
        if (code == SQLITE_OK) {
            // One step runs a changing statement to its end. A query that yields a row also counts
            // as success, and its rows are dropped.
            code = sqlite3_step(statement.get());
            if (code == SQLITE_DONE || code == SQLITE_ROW)
                return true;
        }
        if (error)
            *error = describe(m_db, code, m_path);
        return false;
    }

    std::unique_ptr<RecordSet> openRecordset(const QString& sql, const QList<SqlValue>& values,
                                             QString* error) override
    {
        auto statement = std::make_unique<SqliteStatement>();
        const int code = statement->prepare(m_db, sql, values);
        if (code != SQLITE_OK) {
            if (error)
                *error = describe(m_db, code, m_path);
            return nullptr;
        }
        // The first step is taken here, so an error in running the query is reported by this call.
        // Null therefore means failure, while a query without rows gives a set that is already at
        // its end.
        auto records = std::make_unique<SqliteRecordSet>(m_db, m_path, std::move(statement));
        if (!records->start(error))
            return nullptr;
        return records;
    }

    std::unique_ptr<PreparedStatement> prepare(const QString& sql, QString* error) override
    {
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* statement = nullptr;
        // The persistent flag tells SQLite that the statement will be kept and used many times.
        const int code = sqlite3_prepare_v3(m_db, text.constData(), int(text.size()),
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK) {
            sqlite3_finalize(statement);
            if (error)
                *error = describe(m_db, code, m_path);
            return nullptr;
        }
        return std::make_unique<SqlitePreparedStatement>(m_db, m_path, statement);
    }

    Result<ColumnDeclaration> columnDeclaration(const QString& table,
                                                const QString& column) override
    {
        const char* type = nullptr;
        const char* collation = nullptr;
        // Type and collation point into the connection's memory, so they are copied into strings
        // at once below. A column declared without a type gives a null pointer, which becomes an
        // empty string.
        const int code = sqlite3_table_column_metadata(m_db, "main", table.toUtf8().constData(),
                                                       column.toUtf8().constData(), &type,
                                                       &collation, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK)
            return failure(describe(m_db, code, m_path));
        return ColumnDeclaration{QString::fromUtf8(type), QString::fromUtf8(collation)};
    }

    // A plain BEGIN takes no lock yet; that happens with the first read or write.
    bool beginTrans(QString* error) override { return execute(QStringLiteral("BEGIN"), {}, error); }
    bool beginWriteTrans(QString* error) override
    {
        // Takes the write lock at once, so a conflict with another writer shows here and not
        // halfway through the work, after rows have been read.
        return execute(QStringLiteral("BEGIN IMMEDIATE"), {}, error);
    }
    bool commitTrans(QString* error) override
    {
        return execute(QStringLiteral("COMMIT"), {}, error);
    }
    void rollback() override
    {
        // SQLite ends a transaction by itself after some failures, such as a full disk, and
        // ROLLBACK would then be an error. The test also makes a call without a transaction
        // harmless.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    QString nocaseEquals(const QString& column) const override
    {
        return column + QStringLiteral(" = ? COLLATE NOCASE");
    }

private:
    SqliteHandle m_handle;
    sqlite3* m_db;
    QString m_path;
};

QByteArray cacheKey(const QByteArray& salt, int iterations)
{
    // A salt "ab" with 1000 iterations gives "ab1000". The password is not part of the key because
    // the cache holds keys for one password at a time.
    return salt + QByteArray::number(iterations);
}

// Compares without stopping at the first difference.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Each differing bit stays set through the OR: 0x61 against 0x63 leaves 0x02, whatever bytes
    // follow.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

Result<> run(Database& database, const QString& sql, const QList<SqlValue>& values)
{
    QString error;
    if (!database.execute(sql, values, &error))
        return failure(error);
    return {};
}

Result<std::unique_ptr<RecordSet>> query(Database& database, const QString& sql,
                                         const QList<SqlValue>& values)
{
    QString error;
    // Null stands for a failed query; no matching rows is a success with a set at its end.
    std::unique_ptr<RecordSet> rows = database.openRecordset(sql, values, &error);
    if (!rows)
        return failure(error);
    return rows;
}

PreparedStatement* batchStatement(Database& database, qsizetype count, qsizetype full,
                                  std::unique_ptr<PreparedStatement>& kept,
                                  std::unique_ptr<PreparedStatement>& partial,
                                  const std::function<QString(qsizetype rows)>& sql, QString* error)
{
    // With full at 100, 250 rows come as 100, 100 and 50: the first two calls share the statement
    // in kept, the last gets its own in partial. The caller's pointers own both, and the next
    // partial batch destroys the previous one. After a failure null is returned and kept stays
    // empty, so a later call tries again.
    if (count == full) {
        if (!kept)
            kept = database.prepare(sql(count), error);
        return kept.get();
    }
    partial = database.prepare(sql(count), error);
    return partial.get();
}

Transaction::~Transaction()
{
    // Reached with m_open set when the work was left early or the commit failed; after a
    // successful commit nothing is undone.
    if (m_open)
        m_database.rollback();
}

bool Transaction::begin(QString* error)
{
    m_open = m_database.beginTrans(error);
    return m_open;
}

bool Transaction::beginWrite(QString* error)
{
    // For work that reads first and then writes: the write lock is held from the start.
    m_open = m_database.beginWriteTrans(error);
    return m_open;
}

bool Transaction::commit(QString* error)
{
    // A failed commit leaves m_open set, so that the destructor rolls back.
    if (!m_database.commitTrans(error))
        return false;
    m_open = false;
    return true;
}

DatabaseEngine& DatabaseEngine::instance()
{
    // Made on the first call, which C++ guards against several threads at once; all callers share
    // its key cache.
    static DatabaseEngine engine;
    return engine;
}

QString passwordOfConnect(const QString& connect)
{
    const QStringList parts = connect.split(u';');
    for (const QString& part : parts) {
        // The first matching part wins, in any letter case: "X=1;pwd=a=b;" gives "a=b". Without
        // such a part the result is empty, which openDatabase treats as no password.
        if (part.startsWith(QStringLiteral("PWD="), Qt::CaseInsensitive))
            return part.mid(4);
    }
    return QString();
}

// Derives the key for the password, or takes it from the cache, and compares it with the stored
// digest. The cache keeps the result of the derivation and not the verdict, so a key that does not
// match is kept as well.
bool DatabaseEngine::passwordMatches(const QString& password, const QByteArray& salt,
                                     int iterations, const QByteArray& digest)
{
    const QByteArray key = cacheKey(salt, iterations);
    {
        const QMutexLocker lock(&m_keysMutex);
        if (password == m_cachedPassword) {
            const auto found = m_derivedKeys.constFind(key);
            if (found != m_derivedKeys.constEnd())
                return sameBytes(*found, digest);
        }
    }
    // The derivation is slow on purpose: it runs outside the lock, so that
    // one thread's open does not hold up another's.
    const QByteArray derived = passwordrecord::deriveKey(password, salt, iterations);
    const QMutexLocker lock(&m_keysMutex);
    // Tested again because another thread may have changed the cached password while the lock was
    // free. Keys of the former password have to go, as their cache keys do not say which password
    // they belong to. Two threads that derive the same key simply store it twice.
    if (password != m_cachedPassword) {
        // A copy of the cache's own, made and dropped under the lock alone:
        // shared with the caller's text, the last reference to it would be
        // dropped on whichever thread came last, and inside Qt Core, where
        // ThreadSanitizer sees neither the count nor the order it gives.
        m_cachedPassword = QString(password.constData(), password.size());
        m_derivedKeys.clear();
    }
    m_derivedKeys.insert(key, derived);
    return sameBytes(derived, digest);
}

// Tests the file before SQLite sees it, so that common mistakes get a clear message, then opens it
// and checks the password. Any early return closes the connection through its owner.
Result<std::unique_ptr<Database>> DatabaseEngine::openDatabase(const QString& path,
                                                               const QString& connect)
{
    const QFileInfo file(path);
    if (path.isEmpty() || !file.exists())
        return failure(dbtext::missingFile(path));
    if (file.isDir())
        return failure(dbtext::notADatabase(path));
    // SQLite takes an empty file for an empty database, which would then be
    // refused for its missing password record: say what it is instead.
    if (file.size() == 0)
        return failure(dbtext::emptyFile(path));

    QString problem;
    SqliteHandle handle = openHandle(path, OpenMode::Existing, m_busyTimeoutMs, &problem);
    if (!handle)
        return failure(problem);
    auto database = std::make_unique<SqliteDatabase>(std::move(handle), path);

    // The password record; this is also the first read of the file, which
    // tells whether it is a database at all.
    auto tables = database->openRecordset(
        QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
        {passwordrecord::kTable}, &problem);
    if (!tables)
        return failure(problem);
    // A count gives one row even when nothing matches, so the field is read without a test for the
    // end.
    const bool hasRecord = tables->text(0).toInt() > 0;
    // Finalises the finished query, so that it no longer holds the file for reading.
    tables.reset();

    const QString password = passwordOfConnect(connect);
    // A file without a password record opens only when no password is given.
    if (!hasRecord) {
        if (!password.isEmpty())
            return failure(dbtext::kWrongPassword);
        return std::unique_ptr<Database>(std::move(database));
    }
    auto record = database->openRecordset(
        QStringLiteral("SELECT salt, iterations, digest FROM \"%1\"").arg(passwordrecord::kTable),
        {}, &problem);
    if (!record)
        return failure(problem);
    // A record table without a row is refused; it does not count as a database without a password.
    if (record->eof())
        return failure(dbtext::kWrongPassword);
    // Both views point into the current row, so the record must not be stepped or dropped before
    // toByteArray has copied them.
    const QByteArrayView salt = record->utf8(0);
    const int iterations = record->text(1).toInt();
    const QByteArrayView digest = record->utf8(2);
    // Text that is no number reads as 0 iterations. The range is tested first, so no derivation
    // runs with such a count.
    if (iterations <= 0 ||
        !passwordMatches(password, salt.toByteArray(), iterations, digest.toByteArray()))
        return failure(dbtext::kWrongPassword);
    return std::unique_ptr<Database>(std::move(database));
}

Result<std::unique_ptr<Database>> DatabaseEngine::createDatabase(const QString& path)
{
    // The create flag would open an existing file instead of failing, hence this test. The new
    // database holds no table and no password record; the caller adds them, as buildSchema does.
    if (QFileInfo::exists(path))
        return failure(QStringLiteral("文件“%1”已经存在。").arg(path));
    QString error;
    SqliteHandle handle = openHandle(path, OpenMode::Create, m_busyTimeoutMs, &error);
    if (!handle)
        return failure(error);
    return std::unique_ptr<Database>(std::make_unique<SqliteDatabase>(std::move(handle), path));
}

Result<bool> hasTable(Database& database, const QString& name)
{
    // A server is asked for the name in lower case, to which it folds unquoted names. In a file
    // the name has to match the letter case in which the table was created.
    QString error;
    const std::unique_ptr<RecordSet> rows = database.openRecordset(
        database.engine() == Database::Engine::Postgres
            ? QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                             "current_schema() AND table_name = lower(?)")
            : QStringLiteral(
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
        {name}, &error);
    if (!rows)
        return failure(error);
    return !rows->eof() && rows->integer(0).value_or(0) > 0;
}

// Copies page by page inside SQLite, so the password record goes along and the copy opens with the
// source's password. The first failure found is the one reported.
Result<> DatabaseEngine::copyDatabase(const QString& source, const QString& target)
{
    if (!QFileInfo(source).isFile())
        return failure(dbtext::missingFile(source));
    if (QFileInfo::exists(target))
        return failure(QStringLiteral("文件“%1”已经存在。").arg(target));

    // The source is opened writable (nothing is written) so that the engine
    // can roll back a write that a crashed program left behind before the
    // copy reads it.
    QString description;
    SqliteHandle fromHandle = openHandle(source, OpenMode::Existing, m_busyTimeoutMs, &description);
    if (!fromHandle)
        return failure(description);
    SqliteHandle toHandle = openHandle(target, OpenMode::Create, m_busyTimeoutMs, &description);
    if (!toHandle)
        return failure(description);
    sqlite3* from = fromHandle.get();
    sqlite3* to = toHandle.get();

    // One step for all pages: the source is read under one read lock, so the
    // copy is one consistent state of it.
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    // When the backup cannot start, SQLite leaves the error on the target's connection.
    if (!backup) {
        description = describe(to, sqlite3_errcode(to), target);
    } else {
        // The count -1 asks for all remaining pages in this one call.
        int code = sqlite3_backup_step(backup, -1);
        // A full disk is the target's; any other failure is told by the source.
        if (code != SQLITE_DONE)
            description = (code & 0xff) == SQLITE_FULL ? describe(to, code, target)
                                                       : describe(from, code, source);
        // Has to run even after a failed step, since it releases the backup and its hold on both
        // connections. Its own code matters only if the step reported nothing.
        code = sqlite3_backup_finish(backup);
        if (description.isEmpty() && code != SQLITE_OK)
            description = describe(to, code, target);
    }
    fromHandle.reset();
    // The copy is complete only once its file is closed.
    if (sqlite3_close_v2(toHandle.release()) != SQLITE_OK && description.isEmpty())
        description = QStringLiteral("无法关闭文件“%1”。").arg(target);
    if (!description.isEmpty())
        return failure(description);
    return {};
}

namespace passwordrecord {

// Each byte of the key becomes two hexadecimal digits, so the result is twice kKeyBytes long. Both
// write and passwordMatches use this function; a change to it would make existing records fail to
// match.
QByteArray deriveKey(const QString& password, const QByteArray& salt, int iterations)
{
    // Stored as hexadecimal text, so that the record reads back as text.
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                              iterations, kKeyBytes)
        .toHex();
}

// Adds the record table and its single row to a new database; it fails if the table is already
// there. The two statements have no transaction of their own, so the caller supplies one, as
// buildSchema does.
bool write(Database& database, const QString& password, QString* error)
{
    // The bytes start out undefined and are filled in units of four, so kSaltBytes has to be a
    // multiple of 4: with 18, the last two bytes would stay unfilled.
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()),
                                          kSaltBytes / int(sizeof(quint32)));
    // The derivation takes the hexadecimal text as the salt and not the raw bytes, because that
    // text is what openDatabase reads back and passes on.
    const QString saltText = QString::fromLatin1(salt.toHex());
    const QString digest = QString::fromLatin1(deriveKey(password, saltText.toUtf8(), kIterations));
    return database.execute(QStringLiteral("CREATE TABLE \"%1\" (salt TEXT NOT NULL, iterations "
                                           "INTEGER NOT NULL, digest TEXT NOT NULL)")
                                .arg(kTable),
                            {}, error) &&
           database.execute(
               QStringLiteral("INSERT INTO \"%1\" (salt, iterations, digest) VALUES (?, ?, ?)")
                   .arg(kTable),
               {saltText, qint64(kIterations), digest}, error);
}

} // namespace passwordrecord

} // namespace tarvolin
