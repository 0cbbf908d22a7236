#pragma once

#include "app/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace tarvolin {

// A value bound to one "?" parameter of a statement.
using SqlValue = std::variant<QString, qint64>;

// The rows of one query, read forward. A new record set stands on its first
// row, or at the end when the query found nothing.
class RecordSet {
public:
    virtual ~RecordSet() = default;

    virtual bool eof() const = 0;
    // Steps to the next row. Returns false, with a description, when the
    // engine failed to read it (eof() is then true).
    virtual bool moveNext(QString* error) = 0;

    virtual int fieldCount() const = 0;
    virtual bool isNull(int field) const = 0;
    // The storage class of the field's value, as the engine orders them.
    enum class Kind { Null, Number, Text, Blob };
    // Meaningful before the field was read as text.
    virtual Kind kind(int field) const = 0;
    // The field's value as text; a Null reads as the empty text.
    virtual QString text(int field) const = 0;
    // The field's value as UTF-8, valid until the next move.
    virtual QByteArrayView utf8(int field) const = 0;
    // The field's value where the engine holds it as an integer (none for
    // any other storage class), read without making it a text.
    virtual std::optional<qint64> integer(int field) const = 0;
};

// A statement made once and run many times with new values, for work that
// runs one statement over thousands of rows. It belongs to the Database that
// prepared it and must not outlive it.
class PreparedStatement {
public:
    virtual ~PreparedStatement() = default;

    // Binds UTF-8 text to the "?" parameter at position (counted from 1). The
    // bytes are not copied: they must stay as they are until the statement
    // is reset. False with a description when the position or the text is
    // out of the engine's bounds.
    virtual bool bindText(int position, std::string_view utf8, QString* error) = 0;
    // Binds an integer, stored as the engine's integer.
    virtual bool bindInt64(int position, qint64 value, QString* error) = 0;
    // Binds Null.
    virtual bool bindNull(int position, QString* error) = 0;

    enum class Step { Row, Done, Failed };
    // Runs the statement up to its next row (Row), its end (Done), or a
    // failure (Failed, with a description).
    virtual Step step(QString* error) = 0;
    // A field of the row that step() stands on as UTF-8, valid until the next
    // step or reset; a Null reads as the empty text.
    virtual std::string_view utf8(int field) const = 0;
    // Makes the statement ready to run again; the values bound stay bound.
    virtual void reset() = 0;
};

// How a column of a table was declared: its type as written and the name of
// its collating sequence ("BINARY" unless another was named).
struct ColumnDeclaration {
    QString type;
    QString collation;
};

// An open database: a file (the file stays open, shared, for the life of
// this object only; nothing is held between operations), or a connection to
// a PostgreSQL server (addressbook/postgres_database.h). One thread uses an
// object at a time.
class Database {
public:
    virtual ~Database() = default;

    // The engine that holds the database: a file, or a PostgreSQL server.
    enum class Engine { File, Postgres };
    virtual Engine engine() const = 0;

    // Runs one statement that returns no rows. Returns false with a description.
    virtual bool execute(const QString& sql, const QList<SqlValue>& values, QString* error) = 0;
    // Opens the rows of a query, or returns null with a description.
    virtual std::unique_ptr<RecordSet>
    openRecordset(const QString& sql, const QList<SqlValue>& values, QString* error) = 0;
    // Prepares a statement to run many times, or returns null with a description.
    virtual std::unique_ptr<PreparedStatement> prepare(const QString& sql, QString* error) = 0;
    // The declaration of a column of a table of the file.
    virtual Result<ColumnDeclaration> columnDeclaration(const QString& table,
                                                        const QString& column) = 0;

    virtual bool beginTrans(QString* error) = 0;
    // Begins a transaction that is to write; see Transaction::beginWrite.
    virtual bool beginWriteTrans(QString* error) = 0;
    virtual bool commitTrans(QString* error) = 0;
    virtual void rollback() = 0;

    // The condition, for a statement, that column (as written there) equals
    // the next "?" parameter with the ASCII letters A-Z and a-z taken as the
    // same and every other character as itself.
    virtual QString nocaseEquals(const QString& column) const = 0;
};

// Database::execute and Database::openRecordset with their failure as a Result.
Result<> run(Database& database, const QString& sql, const QList<SqlValue>& values = {});
Result<std::unique_ptr<RecordSet>> query(Database& database, const QString& sql,
                                         const QList<SqlValue>& values = {});

// The statement for a batch of count rows of work done in batches of full
// rows: kept, prepared once, for a full batch; for a shorter one (the last)
// prepared anew and held by partial. sql gives the statement for a number of
// rows. Null with a description when the engine refuses it.
PreparedStatement* batchStatement(Database& database, qsizetype count, qsizetype full,
                                  std::unique_ptr<PreparedStatement>& kept,
                                  std::unique_ptr<PreparedStatement>& partial,
                                  const std::function<QString(qsizetype rows)>& sql,
                                  QString* error);

// Rolls back the transaction it began unless it was committed.
class Transaction {
public:
    explicit Transaction(Database& database)
        : m_database(database)
    {
    }
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begin(QString* error);
    // Begins with the write lock taken at once, waiting for it as long as
    // the busy timeout allows: a transaction that reads first and writes
    // after could otherwise be refused at its first write, without a wait,
    // while another connection writes.
    bool beginWrite(QString* error);
    bool commit(QString* error);

private:
    Database& m_database;
    bool m_open = false;
};

// The database engine: one per process, made on first use. It opens the
// address database files with a path and a connect string (";UID=;PWD=" and
// the database password).
class DatabaseEngine {
public:
    static DatabaseEngine& instance();

    // Opens an existing database file, shared and writable, and checks the
    // password of the connect string against the password record of the
    // file. Never creates a file.
    Result<std::unique_ptr<Database>> openDatabase(const QString& path, const QString& connect);

    // Creates an empty database file at a path where no file exists yet and
    // opens it.
    Result<std::unique_ptr<Database>> createDatabase(const QString& path);

    // Copies the whole database at source into a new file at target (which
    // must not exist), page by page through the engine, so that the copy is
    // consistent even while another connection writes to the source.
    Result<> copyDatabase(const QString& source, const QString& target);

    // How long a statement waits for a file that another process holds
    // for a moment, in milliseconds.
    void setBusyTimeout(int milliseconds) { m_busyTimeoutMs = milliseconds; }
    int busyTimeout() const { return m_busyTimeoutMs; }

    // The engine is one for the process and is reached from the window's
    // thread and from import and export workers at once: its settings are
    // atomic and its cache of derived keys is guarded.

    static constexpr int kDefaultBusyTimeoutMs = 2000;

private:
    DatabaseEngine() = default;
    bool passwordMatches(const QString& password, const QByteArray& salt, int iterations,
                         const QByteArray& digest);

    std::atomic<int> m_busyTimeoutMs{kDefaultBusyTimeoutMs};
    // Keys already derived for the current password, by salt and iteration
    // count, so that the many short opens of one session stay quick.
    QMutex m_keysMutex;
    QString m_cachedPassword;
    QHash<QByteArray, QByteArray> m_derivedKeys;
};

// The password given by a connect string (the text after "PWD=").
QString passwordOfConnect(const QString& connect);

// Whether the database file has a table of this name (a table a newer
// program made on first use, for one).
Result<bool> hasTable(Database& database, const QString& name);

// The password record that every address database file carries: a salted
// key-derivation hash of the database password (PBKDF2 with SHA-256). It is
// an access check, not an encryption of the file.
namespace passwordrecord {
inline const QString kTable = QStringLiteral("TarvolinAccess");
constexpr int kIterations = 20000;
constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;

QByteArray deriveKey(const QString& password, const QByteArray& salt, int iterations);
// The statements that create the record in an open database.
bool write(Database& database, const QString& password, QString* error);
} // namespace passwordrecord

// Descriptions of the database failures that the program names itself.
namespace dbtext {
inline const QString kWrongPassword = QStringLiteral("不是有效的密码。");
QString missingFile(const QString& path);
QString notADatabase(const QString& path);
QString emptyFile(const QString& path);
QString diskFull(const QString& path);
QString locked(const QString& path);
QString readOnly(const QString& path);
} // namespace dbtext

} // namespace tarvolin
