#pragma once

#include "addressbook/database.h"

#include <QString>

#include <functional>
#include <span>

namespace tarvolin {

// The address database on a PostgreSQL server, through libpq. A location
// names it with a URL, postgresql://user@host:port/database?sslmode=...,
// which never carries the password: the password is given apart (from the
// secret store), or libpq finds it itself (PGPASSWORD, the password file).
bool isPostgresLocation(const QString& path);

// Opens a connection to the database of url as the role of the URL. An
// empty password leaves it to libpq's own lookup.
Result<std::unique_ptr<Database>> openPostgresDatabase(const QString& url, const QString& password);

// One field of a row that a binary COPY gives: the server's binary form of
// its value, or Null (a length below 0).
struct CopyField {
    const char* data = nullptr;
    qint32 length = -1;
    bool isNull() const { return length < 0; }
};

struct CopyOutcome {
    qint64 rows = 0;      // rows handed over
    bool stopped = false; // the row callback stopped the copy
};

// Reads the rows of a query on a server database in the server's binary
// COPY form (COPY (select) TO STDOUT (FORMAT binary)), handing each one to
// row as it arrives; row returns false to stop the copy. COPY takes no
// parameters: the values of the "?" parameters are written into the
// statement as literals that libpq quotes. A failure (the server lost, say)
// may come after some rows were handed over.
Result<CopyOutcome> copyRowsOut(Database& database, const QString& select,
                                const QList<SqlValue>& values,
                                const std::function<bool(std::span<const CopyField>)>& row);

// The password of a server's role for this run of the program, as the
// secret store gave it: openAddressDatabase gives it to libpq for a URL that
// names that server, port and role. An empty password forgets it (libpq's
// own lookup then applies).
void rememberServerPassword(const QString& url, const QString& password);
QString rememberedServerPassword(const QString& url);

// The statement with each "?" parameter outside quotes and comments written
// as PostgreSQL's numbered $1, $2, ...; a "?N" keeps its number N, as the
// file's engine reads it, and a "?" after it is N + 1. count receives the
// highest number.
QString numberedParameters(const QString& sql, int* count = nullptr);

// The schema of the address book on the server: the version record, the
// function that folds the ASCII letters A-Z (and no others, as the file's
// NOCASE does), MailList with its unique index of the folded address, and
// (from version 2) the tables that the file's modules make on first use:
// the further fields, the suppression list, the accounts' day counts, the
// mailbox scan's state and findings and the run marks' key.
// Its names are written without quotes, as the statements of the file
// engine write them, so that the server keeps them in lower case and the
// same statements find them on either engine.
namespace pgschema {
inline const QString kVersionTable = QStringLiteral("TarvolinSchema");
constexpr int kVersion = 2;
// The version of the suppression list's tables that the schema makes.
constexpr int kSuppressionVersion = 1;
inline const QString kFold = QStringLiteral("tarvolin_nocase");
// Makes the schema in an empty database, in one transaction. The role needs
// the right to create tables in the database's public schema.
Result<> create(Database& database);
// Brings the schema of an older version up to this one, in one transaction
// (the role needs the right to create tables, as for create).
Result<> upgrade(Database& database, int from);
// The version record of the database: 0 when it has none.
Result<int> version(Database& database);
} // namespace pgschema

namespace pgtext {
inline const QString kNoPasswordInUrl =
    QStringLiteral("数据库地址中不能写密码：密码请保存在密码库中，或由环境变量 PGPASSWORD 给出。");
QString unreachable(const QString& url, const QString& message);
QString wrongPassword(const QString& url);
QString noRights(const QString& message);
QString newerSchema(const QString& url, int version);
QString noSchema(const QString& url);
QString upgradeRefused(const QString& url, int version, const QString& reason);
inline const QString kZeroCharacter =
    QStringLiteral("数据库服务器不能保存含有空字符（U+0000）的文字。");
inline const QString kDuplicate = QStringLiteral("该邮件地址已经存在。");
} // namespace pgtext

} // namespace tarvolin
