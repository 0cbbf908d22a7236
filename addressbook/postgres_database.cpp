/*
 * Runs SQL on a PostgreSQL server through libpq, behind the Database, RecordSet and
 * PreparedStatement interfaces. openPostgresDatabase() makes the connection, which
 * PostgresDatabase then owns and its prepared statements borrow. Statements come with "?"
 * parameters, and rewriteParameters() turns these into "$1", "$2" for ordinary statements or into
 * literals for COPY. Ordinary results are held whole in PostgresRows, while copyOut() hands rows
 * on as they arrive. The pgschema functions read the schema's version and create or extend its
 * tables, and a mutex guards the passwords remembered for each server and role.
 */
#include "addressbook/postgres_database.h"

#include <QHash>
#include <QMutex>
#include <QUrl>
#include <QtEndian>

#include <charconv>
#include <cstring>
#include <libpq-fe.h>
#include <vector>

namespace tarvolin {

namespace pgtext {
QString unreachable(const QString& url, const QString& message)
{
    return QStringLiteral("无法连接数据库服务器“%1”：%2").arg(url, message);
}
QString wrongPassword(const QString& url)
{
    return QStringLiteral("数据库服务器“%1”不接受这个用户名或密码。").arg(url);
}
QString noRights(const QString& message)
{
    return QStringLiteral("数据库用户没有这个操作的权限：%1").arg(message);
}
QString newerSchema(const QString& url, int version)
{
    return QStringLiteral("数据库“%1”的版本（%2）比本程序新，请使用新版的 Tarvolin。")
        .arg(url)
        .arg(version);
}
QString upgradeRefused(const QString& url, int version, const QString& reason)
{
    return QStringLiteral("数据库“%1”的表是旧版本（%"
                          "2），需要由数据库的所有者升级：请以所有者的身份打开一次。%3")
        .arg(url)
        .arg(version)
        .arg(reason);
}
QString noSchema(const QString& url)
{
    return QStringLiteral("数据库“%1”中没有 Tarvolin 的地址表。").arg(url);
}
} // namespace pgtext

namespace {

// The type numbers of the server's built-in types (pg_type.oid), which do
// not change between versions.
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;

// The URL as it is shown: the password, should one be there, left out.
QString shownUrl(const QString& url)
{
    return QUrl(url).toDisplayString(QUrl::RemovePassword);
}

// A null message, which libpq gives for a field the result does not have, becomes an empty text.
QString trimmed(const char* message)
{
    return QString::fromUtf8(message).trimmed();
}

// The description of a failed result, by its SQLSTATE where the program
// names the failure itself.
QString describeResult(const PGresult* result, PGconn* connection, const QString& url)
{
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QString message =
        trimmed(result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr);
    // Without a result, or without a primary message in it, the connection's own message stands
    // in.
    const QString shown = message.isEmpty() ? trimmed(PQerrorMessage(connection)) : message;
    // Tested before the codes, so that a lost connection is told as such whatever the result
    // holds.
    if (PQstatus(connection) == CONNECTION_BAD)
        return pgtext::unreachable(shownUrl(url), trimmed(PQerrorMessage(connection)));
    // 23505 is a violated unique key, such as an address that differs from a present one only in
    // letter case; 42501 is a missing right. Other codes are shown with the server's own message.
    const QByteArrayView code(state ? state : "");
    if (code == "23505")
        return pgtext::kDuplicate;
    if (code == "42501")
        return pgtext::noRights(shown);
    return QStringLiteral("数据库错误：%1").arg(shown);
}

// Declared ahead because copyOut() calls it, while its definition follows further down.
template <class Parameter>
QString rewriteParameters(const QString& sql, int* count, const Parameter& parameter);

struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

struct ConnectionFinish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using ConnectionHandle = std::unique_ptr<PGconn, ConnectionFinish>;

// libpq reports a null result as a fatal error, so null counts as failed. A started COPY has a
// status of its own that is not accepted here; copyOut() tests for it itself.
bool succeeded(const PGresult* result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The values of a statement's parameters as the texts libpq sends, the
// server taking each one's type from where it stands.
class ParameterTexts {
public:
    // Numbers go as decimal text, 42 as "42". The pointers reach into m_texts, so the object must
    // live until the call that sends them has returned.
    explicit ParameterTexts(const QList<SqlValue>& values)
    {
        m_texts.reserve(values.size());
        for (const SqlValue& value : values) {
            if (const auto* number = std::get_if<qint64>(&value))
                m_texts.push_back(QByteArray::number(*number));
            else
                m_texts.push_back(std::get<QString>(value).toUtf8());
        }
        for (const QByteArray& text : m_texts)
            m_pointers.push_back(text.constData());
    }
    int count() const { return int(m_pointers.size()); }
    const char* const* values() const { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_texts;
    std::vector<const char*> m_pointers;
};

// The rows of one result, held whole, as text.
class PostgresRows {
public:
    // A null result gives 0 rows, so atEnd() is true at once, as it is for a command that returns
    // no rows. Views that utf8() gave into the former result end here.
    void take(ResultHandle result)
    {
        m_result = std::move(result);
        m_row = 0;
        m_rows = m_result ? PQntuples(m_result.get()) : 0;
    }
    void clear() { take(nullptr); }
    bool atEnd() const { return m_row >= m_rows; }
    void next() { ++m_row; }
    int fieldCount() const { return m_result ? PQnfields(m_result.get()) : 0; }
    // Also true past the last row and for a field that does not exist, which keeps utf8() from
    // asking libpq for a place outside the result. type() has no such test and must be called only
    // after this has returned false, as kind() and integer() do.
    bool isNull(int field) const
    {
        return atEnd() || field < 0 || field >= fieldCount() ||
               PQgetisnull(m_result.get(), m_row, field);
    }
    Oid type(int field) const { return PQftype(m_result.get(), field); }
    // The bytes belong to the result and last until the next take() or clear(). NULL and an empty
    // text both give an empty view; isNull() tells them apart.
    std::string_view utf8(int field) const
    {
        if (isNull(field))
            return {};
        return std::string_view(PQgetvalue(m_result.get(), m_row, field),
                                std::size_t(PQgetlength(m_result.get(), m_row, field)));
    }

private:
    ResultHandle m_result;
    int m_row = 0;
    int m_rows = 0;
};

class PostgresRecordSet final : public RecordSet {
public:
    explicit PostgresRecordSet(ResultHandle result) { m_rows.take(std::move(result)); }

    bool eof() const override { return m_rows.atEnd(); }
    // Cannot fail, because all rows have been fetched already; at the end it stays where it is.
    bool moveNext(QString* error) override
    {
        Q_UNUSED(error);
        if (!m_rows.atEnd())
            m_rows.next();
        return true;
    }
    int fieldCount() const override { return m_rows.fieldCount(); }
    bool isNull(int field) const override { return m_rows.isNull(field); }
    Kind kind(int field) const override
    {
        if (m_rows.isNull(field))
            return Kind::Null;
        // The two views of a type differ in places: numeric is a number here but gives no value in
        // integer(), and a boolean is text here but reads as 1 or 0 there.
        switch (m_rows.type(field)) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kFloat4:
        case kFloat8:
        case kNumeric:
            return Kind::Number;
        case kBytea:
            return Kind::Blob;
        default:
            return Kind::Text;
        }
    }
    QString text(int field) const override
    {
        const std::string_view bytes = m_rows.utf8(field);
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    }
    QByteArrayView utf8(int field) const override
    {
        const std::string_view bytes = m_rows.utf8(field);
        return QByteArrayView(bytes.data(), qsizetype(bytes.size()));
    }
    std::optional<qint64> integer(int field) const override
    {
        if (m_rows.isNull(field))
            return std::nullopt;
        const Oid type = m_rows.type(field);
        // The type decides, not the look of the value. count(*) is a bigint and is read; sum()
        // over a bigint column is numeric on PostgreSQL, so a caller needs text() for it.
        if (type != kInt2 && type != kInt4 && type != kInt8 && type != kBool)
            return std::nullopt;
        const std::string_view bytes = m_rows.utf8(field);
        if (type == kBool)
            return bytes == "t" ? 1 : 0;
        qint64 value = 0;
        const auto [end, code] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
        // The whole text must be used up and must fit into 64 bits, else there is no value.
        if (code != std::errc() || end != bytes.data() + bytes.size())
            return std::nullopt;
        return value;
    }

private:
    PostgresRows m_rows;
};

// Borrows the connection, so it must be destroyed before its PostgresDatabase. m_values and
// m_pointers have one place for each parameter from the start; a parameter that is never bound
// keeps its null pointer and is sent as NULL.
class PostgresPreparedStatement final : public PreparedStatement {
public:
    PostgresPreparedStatement(PGconn* connection, QString url, QByteArray name, int parameters)
        : m_connection(connection)
        , m_url(std::move(url))
        , m_name(std::move(name))
        , m_values(std::size_t(parameters))
        , m_pointers(std::size_t(parameters), nullptr)
    {
    }
    ~PostgresPreparedStatement() override
    {
        // Dropped with the connection should the server refuse it now (in a
        // failed transaction).
        ResultHandle(PQexec(m_connection, ("DEALLOCATE \"" + m_name + '"').constData()));
    }
    PostgresPreparedStatement(const PostgresPreparedStatement&) = delete;
    PostgresPreparedStatement& operator=(const PostgresPreparedStatement&) = delete;

    bool bindText(int position, std::string_view utf8, QString* error) override
    {
        if (!inRange(position, error))
            return false;
        // libpq would take the value as ending at a zero character, so such a text is refused
        // instead of being cut short.
        if (utf8.find('\0') != std::string_view::npos) {
            if (error)
                *error = pgtext::kZeroCharacter;
            return false;
        }
        // libpq reads each text to its terminating zero: a copy that has one.
        m_values[std::size_t(position - 1)] = QByteArray(utf8.data(), qsizetype(utf8.size()));
        // The pointer is taken anew after each assignment, because the value may then stand in
        // another buffer.
        m_pointers[std::size_t(position - 1)] = m_values[std::size_t(position - 1)].constData();
        return true;
    }
    bool bindInt64(int position, qint64 value, QString* error) override
    {
        if (!inRange(position, error))
            return false;
        m_values[std::size_t(position - 1)] = QByteArray::number(value);
        m_pointers[std::size_t(position - 1)] = m_values[std::size_t(position - 1)].constData();
        return true;
    }
    bool bindNull(int position, QString* error) override
    {
        if (!inRange(position, error))
            return false;
        // A null pointer tells libpq of NULL, whereas an empty text keeps a pointer and stays an
        // empty text.
        m_values[std::size_t(position - 1)].clear();
        m_pointers[std::size_t(position - 1)] = nullptr;
        return true;
    }

    // The first call after construction or reset() executes the statement and stands on the first
    // row; later calls move on through the rows held. A query with two rows gives Row, Row, Done,
    // and a plain INSERT gives Done on the first call.
    Step step(QString* error) override
    {
        if (!m_ran) {
            m_ran = true;
            ResultHandle result(PQexecPrepared(m_connection, m_name.constData(),
                                               int(m_pointers.size()), m_pointers.data(), nullptr,
                                               nullptr, 0));
            if (!succeeded(result.get())) {
                if (error)
                    *error = describeResult(result.get(), m_connection, m_url);
                return Step::Failed;
            }
            m_rows.take(std::move(result));
        } else if (!m_rows.atEnd()) {
            m_rows.next();
        }
        return m_rows.atEnd() ? Step::Done : Step::Row;
    }
    std::string_view utf8(int field) const override { return m_rows.utf8(field); }
    // Drops the rows, and with them the views utf8() gave, but keeps the bound values: the next
    // step() executes the statement again with whatever has not been bound anew.
    void reset() override
    {
        m_ran = false;
        m_rows.clear();
    }

private:
    // Positions count from 1 while the vectors count from 0. With three parameters 1 to 3 pass,
    // and 0 and 4 are refused.
    bool inRange(int position, QString* error) const
    {
        if (position >= 1 && std::size_t(position) <= m_values.size())
            return true;
        if (error)
            *error = QStringLiteral("数据库错误：没有第 %1 个参数。").arg(position);
        return false;
    }

    PGconn* m_connection;
    QString m_url;
    QByteArray m_name;
    std::vector<QByteArray> m_values;
    std::vector<const char*> m_pointers;
    PostgresRows m_rows;
    bool m_ran = false;
};

class PostgresDatabase final : public Database {
public:
    PostgresDatabase(ConnectionHandle connection, QString url)
        : m_handle(std::move(connection))
        , m_connection(m_handle.get())
        , m_url(std::move(url))
    {
    }
    // Runs while m_handle still holds the connection; only afterwards is that member destroyed and
    // the connection finished.
    ~PostgresDatabase() override { rollback(); }

    Engine engine() const override { return Engine::Postgres; }

    bool execute(const QString& sql, const QList<SqlValue>& values, QString* error) override
    {
        return static_cast<bool>(run(sql, values, error));
    }

    std::unique_ptr<RecordSet> openRecordset(const QString& sql, const QList<SqlValue>& values,
                                             QString* error) override
    {
        ResultHandle result = run(sql, values, error);
        if (!result)
            return nullptr;
        return std::make_unique<PostgresRecordSet>(std::move(result));
    }

    // The number of places to bind is the highest index, not the number of marks: "?1" written
    // twice makes one place. The counter gives each statement a name of its own on this
    // connection, and with no types given the server infers them from where the parameters stand.
    std::unique_ptr<PreparedStatement> prepare(const QString& sql, QString* error) override
    {
        int parameters = 0;
        const QByteArray text = numberedParameters(sql, &parameters).toUtf8();
        const QByteArray name = "tarvolin_" + QByteArray::number(++m_statements);
        ResultHandle result(
            PQprepare(m_connection, name.constData(), text.constData(), 0, nullptr));
        if (!succeeded(result.get())) {
            if (error)
                *error = describeResult(result.get(), m_connection, m_url);
            return nullptr;
        }
        return std::make_unique<PostgresPreparedStatement>(m_connection, m_url, name, parameters);
    }

    // The server folds unquoted names to lower case, so MailList is listed as "maillist" and both
    // arguments go through lower(). A column without a collation of its own has NULL there and is
    // reported as BINARY: MailList.email gives "text" and "BINARY".
    Result<ColumnDeclaration> columnDeclaration(const QString& table,
                                                const QString& column) override
    {
        QString error;
        const std::unique_ptr<RecordSet> rows = openRecordset(
            QStringLiteral("SELECT data_type, coalesce(collation_name, '') FROM "
                           "information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = lower(?) AND column_name = lower(?)"),
            {table, column}, &error);
        if (!rows)
            return failure(error);
        if (rows->eof())
            return failure(QStringLiteral("数据库错误：表 %1 中没有列 %2。").arg(table, column));
        const QString collation = rows->text(1);
        return ColumnDeclaration{rows->text(0),
                                 collation.isEmpty() ? QStringLiteral("BINARY") : collation};
    }

    bool beginTrans(QString* error) override { return execute(QStringLiteral("BEGIN"), {}, error); }
    // Rows are locked as they are written; a table-wide write lock is not
    // needed for a transaction that reads first.
    bool beginWriteTrans(QString* error) override { return beginTrans(error); }
    bool commitTrans(QString* error) override
    {
        return execute(QStringLiteral("COMMIT"), {}, error);
    }
    // Sends nothing when no transaction is open, so it may be called at any time, as the
    // destructor does. A transaction in which a statement has failed is not idle either and is
    // ended here too.
    void rollback() override
    {
        if (PQtransactionStatus(m_connection) != PQTRANS_IDLE &&
            PQstatus(m_connection) == CONNECTION_OK)
            ResultHandle(PQexec(m_connection, "ROLLBACK"));
    }

    // With both sides folded "Ann" equals "ANN", while letters outside A-Z must match exactly. The
    // function is STRICT, so a NULL on either side matches nothing. The caller binds one value,
    // for the single "?".
    QString nocaseEquals(const QString& column) const override
    {
        return QStringLiteral("%1(%2) = %1(?)").arg(pgschema::kFold, column);
    }

    // Hands each row to the callback as it arrives, so memory does not grow with the table. The
    // fields point into libpq's current buffer; the callback must copy what it needs beyond its
    // return. Returning false ends the copy early without an error: stopped is set, and rows
    // includes the row that was refused.
    Result<CopyOutcome> copyOut(const QString& select, const QList<SqlValue>& values,
                                const std::function<bool(std::span<const CopyField>)>& row)
    {
        // COPY takes no parameters: the values go into the statement as
        // literals, quoted by libpq for this connection.
        QString problem;
        // The callback can return only text, so it leaves a failure in problem, which is examined
        // before anything is sent. Asking for parameter 3 with two values is such a failure.
        const QString sql = rewriteParameters(select, nullptr, [&](int index) -> QString {
            if (index < 1 || index > values.size()) {
                problem = QStringLiteral("数据库错误：没有第 %1 个参数。").arg(index);
                return {};
            }
            const SqlValue& value = values.at(index - 1);
            if (const auto* number = std::get_if<qint64>(&value))
                return QString::number(*number);
            const QString& text = std::get<QString>(value);
            if (text.contains(QChar())) {
                problem = pgtext::kZeroCharacter;
                return {};
            }
            const QByteArray utf8 = text.toUtf8();
            // The literal comes with its quotes, O'Neil as 'O''Neil'. libpq allocates it, so it is
            // released with PQfreemem() once copied.
            char* literal =
                PQescapeLiteral(m_connection, utf8.constData(), std::size_t(utf8.size()));
            if (!literal) {
                problem = describeResult(nullptr, m_connection, m_url);
                return {};
            }
            const QString quoted = QString::fromUtf8(literal);
            PQfreemem(literal);
            return quoted;
        });
        if (!problem.isEmpty())
            return failure(problem);
        const QByteArray command =
            (QStringLiteral("COPY (") + sql + QStringLiteral(") TO STDOUT (FORMAT binary)"))
                .toUtf8();
        {
            ResultHandle started(PQexec(m_connection, command.constData()));
            if (PQresultStatus(started.get()) != PGRES_COPY_OUT)
                return failure(describeResult(started.get(), m_connection, m_url));
        }
        CopyOutcome outcome;
        std::vector<CopyField> fields;
        bool header = true;
        for (;;) {
            char* buffer = nullptr;
            // Waits for the next piece and gives its length; -1 means that the copy has ended, -2
            // that reading it failed.
            const int length = PQgetCopyData(m_connection, &buffer, 0);
            if (length == -1)
                break;
            if (length < 0) {
                problem = describeResult(nullptr, m_connection, m_url);
                break;
            }
            // Frees the piece at the end of each turn, the turns left by continue included.
            const std::unique_ptr<char, decltype(&PQfreemem)> held(buffer, &PQfreemem);
            // The connection takes no further statement before the copy has been read to its end,
            // so the pieces are still fetched but no longer looked into.
            if (outcome.stopped || !problem.isEmpty())
                continue; // the rest is drained
            const char* at = buffer;
            const char* const end = buffer + length;
            if (header) {
                // The signature, the flags and the header extension.
                static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
                // The fixed part has 19 bytes: 11 of signature, counting the string's closing
                // zero, 4 of flags and 4 for the length of the extension, which is why that length
                // is read at offset 15.
                if (end - at < 19 || std::memcmp(at, kSignature, 11) != 0) {
                    problem = QStringLiteral("数据库错误：服务器送来的数据格式无法识别。");
                    continue;
                }
                const qint32 extension = qFromBigEndian<qint32>(at + 15);
                at += 19;
                if (extension < 0 || end - at < extension) {
                    problem = QStringLiteral("数据库错误：服务器送来的数据格式无法识别。");
                    continue;
                }
                at += extension;
                // The loop below goes on within the same piece, since the header and a row may
                // arrive together.
                header = false;
            }
            while (at < end && problem.isEmpty() && !outcome.stopped) {
                if (end - at < 2) {
                    problem = QStringLiteral("数据库错误：服务器送来的行不完整。");
                    break;
                }
                // A row is a 16-bit field count, then for each field a 32-bit length and its
                // bytes, in network byte order. A row of "ab" and NULL takes 2 + (4 + 2) + 4 = 12
                // bytes. A count of -1 ends the data.
                const qint16 count = qFromBigEndian<qint16>(at);
                at += 2;
                if (count < 0)
                    break; // the trailer
                fields.resize(std::size_t(count));
                for (CopyField& field : fields) {
                    if (end - at < 4) {
                        problem = QStringLiteral("数据库错误：服务器送来的行不完整。");
                        break;
                    }
                    field.length = qFromBigEndian<qint32>(at);
                    at += 4;
                    field.data = at;
                    // A length of -1 is NULL and 0 is an empty value; neither has bytes to step
                    // over.
                    if (field.length > 0) {
                        if (end - at < field.length) {
                            problem = QStringLiteral("数据库错误：服务器送来的行不完整。");
                            break;
                        }
                        at += field.length;
                    }
                }
                // The breaks above leave only the loop over the fields. Without this test a row
                // cut short would still reach the callback.
                if (!problem.isEmpty())
                    break;
                ++outcome.rows;
                if (!row(fields)) {
                    outcome.stopped = true;
                    // This only asks the server to stop. The outer loop goes on and drains what is
                    // already on its way.
                    cancel();
                }
            }
            if (!problem.isEmpty())
                cancel();
        }
        // The end of the copy: its own result, or the failure that ended it.
        QString ended;
        // Results must be fetched until null comes, or the connection would refuse the next
        // statement. The first failure is the one kept.
        for (ResultHandle result(PQgetResult(m_connection)); result;
             result.reset(PQgetResult(m_connection))) {
            if (!succeeded(result.get()) && ended.isEmpty())
                ended = describeResult(result.get(), m_connection, m_url);
        }
        if (PQstatus(m_connection) == CONNECTION_BAD && problem.isEmpty())
            problem = describeResult(nullptr, m_connection, m_url);
        if (!problem.isEmpty())
            return failure(problem);
        // After a stop the failure is the expected answer to cancel() and is not reported. In an
        // open transaction it still counts as an error, and the server then refuses further
        // statements until the transaction is rolled back.
        if (!ended.isEmpty() && !outcome.stopped)
            return failure(ended);
        return outcome;
    }

private:
    // Returns null on failure, with the description in error unless that is null. The last
    // argument of PQexecParams(), 0, asks for results as text, on which the number parsing in
    // PostgresRecordSet relies.
    ResultHandle run(const QString& sql, const QList<SqlValue>& values, QString* error)
    {
        // libpq would end such a text at its first zero character, silently.
        for (const SqlValue& value : values) {
            if (const auto* text = std::get_if<QString>(&value); text && text->contains(QChar()))
                return refuse(pgtext::kZeroCharacter, error);
        }
        const QByteArray text = numberedParameters(sql).toUtf8();
        const ParameterTexts parameters(values);
        ResultHandle result(PQexecParams(m_connection, text.constData(), parameters.count(),
                                         nullptr, parameters.values(), nullptr, nullptr, 0));
        if (!succeeded(result.get())) {
            if (error)
                *error = describeResult(result.get(), m_connection, m_url);
            return nullptr;
        }
        return result;
    }

    // Asks the server to stop the statement that runs.
    void cancel()
    {
        // The request travels over a connection of its own. Whether it took effect shows only in
        // the result of the running statement, so the answer here is not used.
        if (PGcancel* handle = PQgetCancel(m_connection)) {
            char message[256];
            PQcancel(handle, message, int(sizeof message));
            PQfreeCancel(handle);
        }
    }

    static ResultHandle refuse(const QString& text, QString* error)
    {
        if (error)
            *error = text;
        return nullptr;
    }

    // Must stay declared before m_connection, which is initialised from it.
    ConnectionHandle m_handle;
    PGconn* m_connection;
    QString m_url;
    quint64 m_statements = 0;
};

struct OptionsFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

} // namespace

// Decides by the scheme alone, in any letter case; every other path is taken as not being a
// server's.
bool isPostgresLocation(const QString& path)
{
    return path.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive) ||
           path.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive);
}

namespace {

// Walks the statement and writes each "?" or "?N" parameter outside quotes
// and comments as parameter(index from 1) gives it; returns the statement
// and, in count, the highest index.
template <class Parameter>
QString rewriteParameters(const QString& sql, int* count, const Parameter& parameter)
{
    QString rewritten;
    rewritten.reserve(sql.size() + 16);
    int next = 0;
    int highest = 0;
    QChar quote;
    bool lineComment = false;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        const QChar following = i + 1 < sql.size() ? sql.at(i + 1) : QChar();
        if (lineComment) {
            lineComment = c != u'\n';
        } else if (!quote.isNull()) {
            // A doubled quote inside stands for itself and ends nothing.
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"') {
            // Only the same character ends the quoted part. In 'it''s ?' the doubled quote closes
            // it and at once opens it again, so the "?" is still inside and is left as it is.
            quote = c;
        } else if (c == u'-' && following == u'-') {
            lineComment = true;
        } else if (c == u'?') {
            // "?N" names its parameter, as the file's engine reads it; a
            // plain "?" is the one after the highest named so far.
            qsizetype end = i + 1;
            while (end < sql.size() && sql.at(end).isDigit())
                ++end;
            // For "?12" end stops behind the 2 and the index is 12. An index may come more than
            // once: "?1" written twice asks parameter() for 1 both times and leaves count at 1.
            const int index = end > i + 1 ? sql.mid(i + 1, end - i - 1).toInt() : next + 1;
            next = index;
            highest = std::max(highest, index);
            rewritten += parameter(index);
            // The loop's own increment then moves to the first character after the parameter.
            i = end - 1;
            continue;
        }
        rewritten += c;
    }
    if (count)
        *count = highest;
    return rewritten;
}

} // namespace

namespace {

// The key of a remembered password: the server, its port and the role.
QString passwordKey(const QString& url)
{
    // A URL without a port is taken as 5432, PostgreSQL's default, and shares its entry with one
    // that names it. Host DB and role ann give "db:5432:ann". The database's name is left out, so
    // the role's password serves all databases of that server.
    const QUrl parsed(url);
    return QStringLiteral("%1:%2:%3")
        .arg(parsed.host().toLower())
        .arg(parsed.port(5432))
        .arg(parsed.userName());
}

QMutex& passwordsMutex()
{
    static QMutex mutex;
    return mutex;
}

// Gives the table itself, not a copy, so passwordsMutex() must be held for as long as the
// reference is used. The passwords are kept in memory only.
QHash<QString, QString>& passwords()
{
    static QHash<QString, QString> remembered;
    return remembered;
}

} // namespace

void rememberServerPassword(const QString& url, const QString& password)
{
    const QMutexLocker lock(&passwordsMutex());
    // An empty password removes the entry, so an empty one is never stored.
    if (password.isEmpty())
        passwords().remove(passwordKey(url));
    else
        passwords().insert(passwordKey(url), password);
}

// An unknown server gives an empty text, on which openPostgresDatabase() passes no password to
// libpq.
QString rememberedServerPassword(const QString& url)
{
    const QMutexLocker lock(&passwordsMutex());
    return passwords().value(passwordKey(url));
}

Result<CopyOutcome> copyRowsOut(Database& database, const QString& select,
                                const QList<SqlValue>& values,
                                const std::function<bool(std::span<const CopyField>)>& row)
{
    // COPY needs the libpq connection, which the Database interface does not offer; hence the cast
    // to the class that holds it.
    auto* server = dynamic_cast<PostgresDatabase*>(&database);
    if (!server)
        return failure(QStringLiteral("数据库错误：只有数据库服务器能以 COPY 读出。"));
    return server->copyOut(select, values, row);
}

// "email = ? AND run = ?" becomes "email = $1 AND run = $2" with count 2. count may be null when
// the number is not needed.
QString numberedParameters(const QString& sql, int* count)
{
    return rewriteParameters(sql, count, [](int index) { return u'$' + QString::number(index); });
}

Result<std::unique_ptr<Database>> openPostgresDatabase(const QString& url, const QString& password)
{
    const QByteArray target = url.toUtf8();
    char* parseError = nullptr;
    // Parsed ahead of connecting, so that an invalid URL or one with a password in it is refused
    // without contacting a server.
    const std::unique_ptr<PQconninfoOption, OptionsFree> options(
        PQconninfoParse(target.constData(), &parseError));
    if (!options) {
        const QString message = parseError ? trimmed(parseError) : QString();
        PQfreemem(parseError);
        return failure(QStringLiteral("数据库地址“%1”无效：%2").arg(shownUrl(url), message));
    }
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (qstrcmp(option->keyword, "password") == 0 && option->val && *option->val)
            return failure(pgtext::kNoPasswordInUrl);
    }

    const QByteArray secret = password.toUtf8();
    // The URL goes in as dbname, which the last argument of PQconnectdbParams() lets libpq expand
    // into its settings. Keywords that follow it win over the same ones in the URL, so the
    // encoding is UTF-8 whatever the URL says; the text conversions here depend on that. The
    // timeout is 10 seconds.
    std::vector<const char*> keywords{"dbname", "client_encoding", "application_name",
                                      "connect_timeout"};
    std::vector<const char*> values{target.constData(), "UTF8", "Tarvolin", "10"};
    // An empty password is left out rather than sent, so that libpq can still use its own sources,
    // such as a password file.
    if (!secret.isEmpty()) {
        keywords.push_back("password");
        values.push_back(secret.constData());
    }
    // libpq finds the end of both arrays by this null.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    ConnectionHandle connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    // Null comes only when memory is short. Other failures give a connection with a bad status,
    // which still has to be finished; the handle does that on each return below.
    if (!connection)
        return failure(pgtext::unreachable(shownUrl(url), QStringLiteral("内存不足。")));
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        const QString message = trimmed(PQerrorMessage(connection.get()));
        // libpq tells a refused password only in its message.
        if (message.contains(QStringLiteral("password authentication failed")) ||
            message.contains(QStringLiteral("no password supplied")))
            return failure(pgtext::wrongPassword(shownUrl(url)));
        return failure(pgtext::unreachable(shownUrl(url), message));
    }
    return std::unique_ptr<Database>(
        std::make_unique<PostgresDatabase>(std::move(connection), url));
}

namespace pgschema {

namespace {

// The tables the program keeps beside MailList, which the file's modules
// make on first use: on a server the schema's owner makes them with the
// rest, since the role that works with the address book may only read and
// write. The keys sort by their bytes, as the file's do.
QStringList furtherTables()
{
    // One statement to an entry, because PQexecParams() accepts no more than one at a time. The
    // order matters: MailList must exist before the first use of this list, since MailListField
    // refers to it, and each index follows its table.
    return {
        // The further fields of the addresses.
        QStringLiteral("CREATE TABLE MailListFieldName (position bigint GENERATED BY DEFAULT AS "
                       "IDENTITY PRIMARY KEY, name text COLLATE \"C\" NOT NULL UNIQUE)"),
        QStringLiteral("CREATE TABLE MailListField (address bigint NOT NULL REFERENCES MailList "
                       "(ID) ON DELETE CASCADE, name text COLLATE \"C\" NOT NULL, value text NOT "
                       "NULL, PRIMARY KEY (address, name))"),
        // The suppression list and its version record.
        QStringLiteral("CREATE TABLE Suppression (folded text COLLATE \"C\" NOT NULL PRIMARY KEY, "
                       "address text NOT NULL, reason text NOT NULL, added text NOT NULL, "
                       "evidence text NOT NULL DEFAULT '', run bigint)"),
        QStringLiteral("CREATE TABLE SuppressionRemoved (id bigint GENERATED BY DEFAULT AS "
                       "IDENTITY PRIMARY KEY, folded text COLLATE \"C\" NOT NULL, address text NOT "
                       "NULL, reason text NOT NULL, added text NOT NULL, evidence text NOT NULL, "
                       "removed text NOT NULL, why text NOT NULL)"),
        QStringLiteral("CREATE INDEX SuppressionRemovedFolded ON SuppressionRemoved (folded)"),
        QStringLiteral("CREATE TABLE SoftBounce (folded text COLLATE \"C\" NOT NULL PRIMARY KEY, "
                       "count bigint NOT NULL, last text NOT NULL, evidence text NOT NULL)"),
        QStringLiteral("CREATE TABLE SuppressionSchema (version integer NOT NULL)"),
        QStringLiteral("INSERT INTO SuppressionSchema (version) VALUES (%1)")
            .arg(kSuppressionVersion),
        // The day counts of the sending accounts.
        QStringLiteral("CREATE TABLE SendAccountDay (account text COLLATE \"C\" NOT NULL, day "
                       "text COLLATE \"C\" NOT NULL, messages bigint NOT NULL DEFAULT 0, "
                       "recipients bigint NOT NULL DEFAULT 0, PRIMARY KEY (account, day))"),
        // The mailbox scan's state and findings, and the key of the run marks.
        QStringLiteral("CREATE TABLE MailboxScanState (account text COLLATE \"C\" NOT NULL "
                       "PRIMARY KEY, uidvalidity bigint NOT NULL, lastuid bigint NOT NULL, "
                       "scanned text NOT NULL)"),
        QStringLiteral("CREATE TABLE MailboxFinding (key text COLLATE \"C\" NOT NULL PRIMARY KEY, "
                       "run bigint NOT NULL, address text NOT NULL, kind text NOT NULL, subject "
                       "text NOT NULL, date text NOT NULL, report text NOT NULL, status text NOT "
                       "NULL, proof text NOT NULL, account text NOT NULL, uid bigint NOT NULL, "
                       "found text NOT NULL)"),
        QStringLiteral("CREATE INDEX MailboxFindingRun ON MailboxFinding (run)"),
        QStringLiteral("CREATE TABLE RunMarkKey (key text NOT NULL)"),
    };
}

// PostgreSQL undoes the making of tables with the transaction, so the statements can stand or fall
// together: the first failure returns before the commit.
Result<> runAll(Database& database, const QStringList& statements)
{
    QString error;
    Transaction transaction(database);
    if (!transaction.begin(&error))
        return failure(error);
    for (const QString& statement : statements) {
        if (!database.execute(statement, {}, &error))
            return failure(error);
    }
    if (!transaction.commit(&error))
        return failure(error);
    return {};
}

} // namespace

// For a database whose version() is 0. Where the version table exists already the first statement
// fails, and nothing is committed.
Result<> create(Database& database)
{
    // The folding function comes before the index built on it, and it is IMMUTABLE because the
    // server accepts only such functions in an index. The unique index leaves out empty addresses,
    // so many rows may have none.
    QStringList statements{
        QStringLiteral("CREATE TABLE %1 (version integer NOT NULL)").arg(kVersionTable),
        QStringLiteral("INSERT INTO %1 (version) VALUES (%2)").arg(kVersionTable).arg(kVersion),
        // Only A-Z become a-z: lower() and ILIKE would fold other letters too.
        QStringLiteral("CREATE FUNCTION %1(value text) RETURNS text LANGUAGE sql IMMUTABLE "
                       "STRICT PARALLEL SAFE RETURN pg_catalog.translate(value, "
                       "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')")
            .arg(kFold),
        QStringLiteral("CREATE TABLE MailList (ID bigint GENERATED BY DEFAULT AS IDENTITY "
                       "PRIMARY KEY, email text, company text, product text)"),
        // The server decides whether an address is there already: two
        // desks adding it at once get one row.
        QStringLiteral("CREATE UNIQUE INDEX MailList_email_nocase ON MailList (%1(email)) "
                       "WHERE email <> ''")
            .arg(kFold),
        QStringLiteral("CREATE INDEX MailList_email ON MailList (email)"),
    };
    // Appended last, since these tables refer to MailList.
    statements += furtherTables();
    return runAll(database, statements);
}

// Needs a schema that is there already, as it changes the version's row instead of adding one.
// From 1 the further tables are made and the version is then set; from kVersion on nothing is
// sent.
Result<> upgrade(Database& database, int from)
{
    if (from >= kVersion)
        return {};
    QStringList statements;
    if (from < 2)
        statements += furtherTables();
    statements.append(
        QStringLiteral("UPDATE %1 SET version = %2").arg(kVersionTable).arg(kVersion));
    return runAll(database, statements);
}

// 0 stands for a database without the version table, which moveAddressList() takes as the sign to
// call create().
Result<int> version(Database& database)
{
    const Result<bool> present = hasTable(database, kVersionTable);
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return 0;
    const Result<std::unique_ptr<RecordSet>> rows =
        query(database, QStringLiteral("SELECT max(version) FROM %1").arg(kVersionTable));
    if (!rows)
        return std::unexpected(rows.error());
    // max() over an empty table is NULL, for which integer() has no value, so that gives 0 as
    // well.
    return int((*rows)->integer(0).value_or(0));
}

} // namespace pgschema

} // namespace tarvolin
