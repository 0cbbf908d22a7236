#pragma once

#include "addressbook/database.h"

#include <QString>

namespace tarvolin {

// The address database on a PostgreSQL server, through libpq. A location
// names it with a URL, postgresql://user@host:port/database?sslmode=...,
// which never carries the password: the password is given apart (from the
// secret store), or libpq finds it itself (PGPASSWORD, the password file).
bool isPostgresLocation(const QString& path);

// Opens a connection to the database of url as the role of the URL. An
// empty password leaves it to libpq's own lookup.
Result<std::unique_ptr<Database>> openPostgresDatabase(const QString& url, const QString& password);

// The statement with each "?" parameter outside quotes and comments written
// as PostgreSQL's numbered $1, $2, ...; count receives how many there are.
QString numberedParameters(const QString& sql, int* count = nullptr);

// The schema of the address book on the server: the version record, the
// function that folds the ASCII letters A-Z (and no others, as the file's
// NOCASE does), MailList with its unique index of the folded address.
// Its names are written without quotes, as the statements of the file
// engine write them, so that the server keeps them in lower case and the
// same statements find them on either engine.
namespace pgschema {
inline const QString kVersionTable = QStringLiteral("TarvolinSchema");
constexpr int kVersion = 1;
inline const QString kFold = QStringLiteral("tarvolin_nocase");
// Makes the schema in an empty database, in one transaction. The role needs
// the right to create tables in the database's public schema.
Result<> create(Database& database);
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
inline const QString kZeroCharacter =
    QStringLiteral("数据库服务器不能保存含有空字符（U+0000）的文字。");
inline const QString kDuplicate = QStringLiteral("该邮件地址已经存在。");
} // namespace pgtext

} // namespace tarvolin
