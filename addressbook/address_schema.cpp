/*
 * Creates a new address database, either as a schema on a PostgreSQL server or as a SQLite file. A
 * file is filled under a temporary name by buildSchema, closed, and then renamed to its target, so
 * a half-made database never stands under the final name.
 */
#include "addressbook/address_schema.h"

#include "addressbook/postgres_database.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace tarvolin {

namespace {

bool buildSchema(Database& database, const QString& password, QString* error)
{
    // Tables, index and password record are committed together; a failure in between rolls back
    // whatever ran before it.
    Transaction transaction(database);
    return transaction.begin(error) &&
           database.execute(QStringLiteral("CREATE TABLE MailList ("
                                           "ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                                           "email TEXT COLLATE NOCASE, "
                                           "company TEXT COLLATE NOCASE, "
                                           "product TEXT COLLATE NOCASE)"),
                            {}, error) &&
           database.execute(QStringLiteral("CREATE INDEX MailList_email ON MailList (email)"), {},
                            error) &&
           passwordrecord::write(database, password, error) && transaction.commit(error);
}

} // namespace

Result<> createAddressDatabase(const QString& path, const QString& password)
{
    if (isPostgresLocation(path)) {
        // Access to a server's database is its roles' own: no password record.
        Result<std::unique_ptr<Database>> database = openPostgresDatabase(path, QString());
        if (!database)
            return std::unexpected(database.error());
        const Result<int> version = pgschema::version(**database);
        if (!version)
            return std::unexpected(version.error());
        // Any version other than 0 means that a schema is there, and it is left untouched.
        if (*version != 0)
            return failure(QStringLiteral("数据库“%1”中已经有 Tarvolin 的地址表。").arg(path));
        return pgschema::create(**database);
    }
    if (QFileInfo::exists(path))
        return failure(QStringLiteral("文件“%1”已经存在，不会被覆盖。").arg(path));
    // The random number is padded to eight hexadecimal digits: 0x1a2b gives ".part-00001a2b".
    const QString temporary =
        path + QStringLiteral(".part-%1")
                   .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    {
        // The inner block closes the connection before the rename, which can fail on an open file.
        Result<std::unique_ptr<Database>> database =
            DatabaseEngine::instance().createDatabase(temporary);
        if (!database)
            return std::unexpected(database.error());
        if (QString error; !buildSchema(**database, password, &error)) {
            // Closed first, since some systems do not remove an open file.
            database->reset();
            QFile::remove(temporary);
            return failure(error);
        }
    }
    // QFile::rename does not overwrite, so a file that appeared since the first test is kept.
    if (!QFile::rename(temporary, path)) {
        QFile::remove(temporary);
        return failure(QFileInfo::exists(path)
                           ? QStringLiteral("文件“%1”已经存在，不会被覆盖。").arg(path)
                           : QStringLiteral("无法建立文件“%1”。").arg(path));
    }
    return {};
}

} // namespace tarvolin
