#pragma once

// Small helpers for tests that need a real address database: a file made
// the way the program makes its template, filled and read back through the
// SQLite C API directly, so that what the program wrote is checked by
// another reader.

#include "addressbook/address_schema.h"
#include "tests/support/test_context.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

namespace tarvolin::test {

inline const QString kTestPassword = QStringLiteral("TestPasswd");
inline QString testConnect(const QString& password = kTestPassword)
{
    return QStringLiteral(";UID=;PWD=") + password;
}

// Runs SQL on the file; returns the engine's message on failure, else empty.
inline QString execSql(const QString& path, const QString& sql)
{
    sqlite3* db = nullptr;
    QString problem;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        problem = QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK)
            problem = QString::fromUtf8(message ? message : "failed");
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return problem;
}

// An address database with the program's layout and the test password.
inline QString makeAddressDatabase(const QDir& dir,
                                   const QString& name = QStringLiteral("MailData.Mdb"),
                                   const QString& password = kTestPassword)
{
    const QString path = dir.filePath(name);
    QFile::remove(path); // test contexts come with an empty template database
    const Result<> made = createAddressDatabase(path, password);
    return made ? path : QString();
}

// Makes a new address database in the context's executable folder and makes
// it the active one (path and connect string), with the whole list in range.
// Returns its path, or an empty text when it could not be made.
inline QString useNewAddressDatabase(TestContext& context)
{
    const QString path = makeAddressDatabase(QDir(context.exeDir()));
    if (path.isEmpty())
        return path;
    context.state().strDataPath = path;
    context.state().strConnect = testConnect();
    context.state().listSelection.first = 1;
    return path;
}

// Inserts rows of (email, company, product) in one transaction, each value
// bound as the bytes given (a null array as Null, the email as a blob where
// asked).
inline QString insertBytes(const QString& path, const QList<QList<QByteArray>>& rows,
                           bool asBlob = false)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    QString problem;
    if (sqlite3_prepare_v2(db, "INSERT INTO MailList (email, company, product) VALUES (?, ?, ?)",
                           -1, &statement, nullptr) != SQLITE_OK)
        problem = QString::fromUtf8(sqlite3_errmsg(db));
    for (const QList<QByteArray>& values : rows) {
        if (!problem.isEmpty())
            break;
        for (int i = 0; i < values.size(); ++i) {
            const QByteArray& value = values[i];
            if (value.isNull())
                sqlite3_bind_null(statement, i + 1);
            else if (asBlob && i == 0)
                sqlite3_bind_blob(statement, i + 1, value.constData(), int(value.size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_text(statement, i + 1, value.constData(), int(value.size()),
                                  SQLITE_TRANSIENT);
        }
        if (sqlite3_step(statement) != SQLITE_DONE)
            problem = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_exec(db, problem.isEmpty() ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return problem;
}

// Rows as (email, company, product); a null QString is stored as Null.
inline QString insertRows(const QString& path, const QList<QStringList>& rows)
{
    QList<QList<QByteArray>> bytes;
    bytes.reserve(rows.size());
    for (const QStringList& row : rows) {
        QList<QByteArray> values;
        for (int k = 0; k < 3; ++k) {
            const QString value = row.value(k);
            values.append(value.isNull() ? QByteArray() : value.toUtf8());
        }
        bytes.append(values);
    }
    return insertBytes(path, bytes);
}

// Adds count rows n000001@x.com, n000002@x.com, ... (company "N", empty
// scope) at once; returns the engine's message on failure, else empty.
inline QString insertNumberedRows(const QString& path, int count)
{
    return execSql(path, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                        "FROM n WHERE i < %1) INSERT INTO MailList (email, "
                                        "company, product) SELECT printf('n%06d@x.com', i), 'N', "
                                        "'' FROM n")
                             .arg(count));
}

// The rows of MailList by ID: ID, email, company, product, with Null as "<null>".
inline QList<QStringList> storedRows(const QString& path)
{
    QList<QStringList> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ID, email, company, product FROM MailList ORDER BY ID", -1,
                           &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            for (int k = 0; k < 4; ++k) {
                if (sqlite3_column_type(statement, k) == SQLITE_NULL)
                    row.append(QStringLiteral("<null>"));
                else
                    row.append(QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, k))));
            }
            rows.append(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// The stored emails in ID order.
inline QStringList storedEmails(const QString& path)
{
    QStringList emails;
    for (const QStringList& row : storedRows(path))
        emails.append(row.at(1));
    return emails;
}

// The first field of the first row of a query on the file, read by the
// engine directly: empty when it has no row, "(failed)" when it fails.
inline QString queryValue(const QString& path, const QString& sql)
{
    sqlite3* db = nullptr;
    QString value = QStringLiteral("(failed)");
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) ==
            SQLITE_OK) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_ROW)
                value = QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            else if (step == SQLITE_DONE)
                value = QString();
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// Holds a write lock on a database until destroyed, as another running
// program in the middle of a statement would.
class HeldLock {
public:
    explicit HeldLock(const QString& path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        m_held = sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HeldLock()
    {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    bool held() const { return m_held; }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

// Whether another connection could take the database for writing now
// (nothing reads or writes it).
inline bool canLockExclusively(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return locked;
}

} // namespace tarvolin::test
