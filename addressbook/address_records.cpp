/*
 * Opens the address database of a location, on a PostgreSQL server or in a SQLite file, and runs
 * the searches and changes on its address table. The statement functions check their table and
 * column names first, then open a connection of their own through openAddressDatabase, which also
 * tests the schema, and drop it on return. Single changes pass through runChange, a list of
 * deletions uses one shared Transaction, and both searches end in lookUp. Names become part of the
 * SQL text while values are bound, so the name check has to come before any SQL is built.
 */
#include "addressbook/address_records.h"

#include "addressbook/address_validation.h"
#include "addressbook/postgres_database.h"
#include "app/app_context.h"

#include <functional>
#include <optional>

namespace tarvolin {

namespace {

// The comparison is exact in letter case, so "Email" is refused although "email" passes. It does
// not tell a table name from a column name; the caller has to put each in its place.
bool isFixedName(const QString& name)
{
    using namespace addresstable;
    return name == kTable || name == kId || name == kEmail || name == kCompany || name == kProduct;
}

// The names as they go into a statement, or an error when one of them is not
// a fixed name of the address table.
Result<> checkNames(std::initializer_list<const QString*> names)
{
    // Stops at the first name that is not fixed and puts that one into the failure. The list holds
    // pointers, so the strings have to live until the call returns, which the callers' parameters
    // do.
    for (const QString* name : names) {
        if (!isFixedName(*name))
            return failure(QStringLiteral("“%1”不是地址表的表名或列名。").arg(*name));
    }
    return {};
}

// A fixed name as it goes into a statement: as it is, unquoted, so that
// each engine reads it its own way (the file regardless of letter case, the
// server folded to the lower case its schema was made in). Only the fixed
// names above ever get here.
QString quoted(const QString& name)
{
    return name;
}

// Runs one changing statement, written for the engine of the database, in
// its own transaction on the database.
Result<> runChange(const DatabaseLocation& location,
                   const std::function<QString(const Database&)>& statement,
                   const QList<SqlValue>& values)
{
    // The connection comes first because the statement's text can depend on the engine that was
    // opened.
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return std::unexpected(database.error());
    QString error;
    // Declared after the connection and therefore destroyed before it: the rollback of an
    // unfinished transaction still has an open database to run on.
    Transaction transaction(**database);
    const QString sql = statement(**database);
    // The chain stops at the first step that fails, so error holds that step's description.
    // Returning without a successful commit leaves the rollback to the transaction's destructor.
    if (!transaction.begin(&error) || !(*database)->execute(sql, values, &error) ||
        !transaction.commit(&error))
        return failure(error);
    return {};
}

} // namespace

Database::Engine engineOf(const DatabaseLocation& location)
{
    // The form of the path alone decides; nothing is opened or connected to.
    return isPostgresLocation(location.path) ? Database::Engine::Postgres : Database::Engine::File;
}

Result<std::unique_ptr<Database>> openAddressDatabase(const DatabaseLocation& location)
{
    const bool server = isPostgresLocation(location.path);
    // On a server the role's password is the one the secret store gave for
    // this run, else libpq finds it (PGPASSWORD, the password file); the
    // connect string is the file's.
    Result<std::unique_ptr<Database>> opened =
        server ? openPostgresDatabase(location.path, rememberedServerPassword(location.path))
               : DatabaseEngine::instance().openDatabase(location.path, location.connect);
    if (!opened)
        return opened;
    std::unique_ptr<Database> database = std::move(*opened);
    if (server) {
        // Version 0 stands for a database without the schema. It is refused here, not filled in:
        // making the tables is left to createAddressDatabase.
        const Result<int> version = pgschema::version(*database);
        if (!version)
            return std::unexpected(version.error());
        if (*version == 0)
            return failure(pgtext::noSchema(location.path));
        if (*version > pgschema::kVersion)
            return failure(pgtext::newerSchema(location.path, *version));
        // Opening can therefore change a server's database, even when the caller only wants to
        // search it. If kVersion were 3, a database at 2 would be upgraded, one at 3 used as it is
        // and one at 4 refused above.
        if (*version < pgschema::kVersion) {
            if (const Result<> upgraded = pgschema::upgrade(*database, *version); !upgraded)
                return failure(
                    pgtext::upgradeRefused(location.path, *version, upgraded.error().text));
        }
    }
    QString error;
    // Unquoted names are folded to lower case on the server, so MailList is looked for there as
    // maillist. Both queries give no rows for a missing table instead of failing, which is why an
    // empty list is tested below.
    auto columns = database->openRecordset(
        server ? QStringLiteral("SELECT column_name FROM information_schema.columns WHERE "
                                "table_schema = current_schema() AND table_name = lower(?)")
               : QStringLiteral("SELECT name FROM pragma_table_info(?)"),
        {addresstable::kTable}, &error);
    if (!columns)
        return failure(error);
    QStringList names;
    for (; !columns->eof(); columns->moveNext(nullptr))
        names.append(columns->text(0));
    if (names.isEmpty())
        return failure(QStringLiteral("数据库“%1”中没有地址表 MailList。").arg(location.path));
    for (const QString& wanted : {addresstable::kId, addresstable::kEmail, addresstable::kCompany,
                                  addresstable::kProduct}) {
        // Letter case is ignored because the server lists the column ID as id.
        if (!names.contains(wanted, Qt::CaseInsensitive))
            return failure(QStringLiteral("数据库“%1”的地址表 MailList 中没有列 %2。")
                               .arg(location.path, wanted));
    }
    return database;
}

// Each value stands before its column here, whereas updateRecord takes the three columns first and
// then the three values. All of them are strings, so the compiler does not notice a mix-up.
Result<> insertRecord(const DatabaseLocation& location, const QString& value1,
                      const QString& column1, const QString& value2, const QString& column2,
                      const QString& value3, const QString& column3, const QString& table)
{
    if (Result<> names = checkNames({&table, &column1, &column2, &column3}); !names)
        return names;
    // With the usual columns this gives "INSERT INTO MailList (email, company, product) VALUES (?,
    // ?, ?)", which leaves the ID to the database.
    const QString sql = QStringLiteral("INSERT INTO %1 (%2, %3, %4) VALUES (?, ?, ?)")
                            .arg(quoted(table), quoted(column1), quoted(column2), quoted(column3));
    return runChange(location, [&](const Database&) { return sql; }, {value1, value2, value3});
}

Result<> updateRecord(const DatabaseLocation& location, qint64 id, const QString& column1,
                      const QString& column2, const QString& column3, const QString& value1,
                      const QString& value2, const QString& value3, const QString& table)
{
    if (Result<> names = checkNames({&table, &column1, &column2, &column3}); !names)
        return names;
    // The bound list has to follow the order of the question marks: the three values, then the id.
    // In a file, an id that no row has changes nothing and still counts as success.
    const QString sql = QStringLiteral("UPDATE %1 SET %2 = ?, %3 = ?, %4 = ? WHERE ID = ?")
                            .arg(quoted(table), quoted(column1), quoted(column2), quoted(column3));
    return runChange(location, [&](const Database&) { return sql; }, {value1, value2, value3, id});
}

namespace {

Result<bool> lookUp(const DatabaseLocation& location, const QString& value, const QString& column,
                    const QString& table, std::optional<qint64> exceptId)
{
    if (Result<> names = checkNames({&table, &column}); !names)
        return std::unexpected(names.error());
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return std::unexpected(database.error());
    Database& db = **database;
    // For an email with a second spelling and a row to leave out, the file's statement becomes
    // "SELECT * FROM MailList WHERE (email = ? COLLATE NOCASE OR email = ? COLLATE NOCASE) AND ID
    // <> ?", with the values bound in that order.
    QString sql = QStringLiteral("SELECT * FROM %1 WHERE (%2")
                      .arg(quoted(table), db.nocaseEquals(quoted(column)));
    QList<SqlValue> values{value};
    // An address with an internationalised domain is the same address in
    // either spelling of its domain.
    if (const QString other =
            column == addresstable::kEmail ? otherEmailSpelling(value) : QString();
        !other.isEmpty()) {
        sql += QStringLiteral(" OR ") + db.nocaseEquals(quoted(column));
        values.append(other);
    }
    // The brackets keep both spellings under the ID test. AND binds tighter than OR, so without
    // them the left-out row would still match by its first spelling.
    sql += u')';
    if (exceptId) {
        sql += QStringLiteral(" AND ID <> ?");
        values.append(*exceptId);
    }
    QString error;
    const std::unique_ptr<RecordSet> records = db.openRecordset(sql, values, &error);
    if (!records)
        return failure(error);
    // The first row is enough for the answer; no further rows are stepped through.
    return !records->eof();
}

} // namespace

Result<bool> findRecord(const DatabaseLocation& location, const QString& value,
                        const QString& column, const QString& table)
{
    return lookUp(location, value, column, table, std::nullopt);
}

Result<bool> findOtherRecord(const DatabaseLocation& location, const QString& value,
                             const QString& column, const QString& table, qint64 exceptId)
{
    return lookUp(location, value, column, table, exceptId);
}

Result<> deleteRecord(const DatabaseLocation& location, const QString& value, const QString& column,
                      const QString& table)
{
    if (Result<> names = checkNames({&table, &column}); !names)
        return names;
    // The condition is built inside the callback because each engine has its own way to ignore
    // letter case. Only the spelling given is matched, without the second spelling that lookUp
    // adds for an email.
    return runChange(location,
                     [&](const Database& database) {
                         return QStringLiteral("DELETE FROM %1 WHERE %2")
                             .arg(quoted(table), database.nocaseEquals(quoted(column)));
                     },
                     {value});
}

Result<> deleteRecords(const DatabaseLocation& location, const QStringList& values,
                       const QString& column, const QString& table)
{
    if (Result<> names = checkNames({&table, &column}); !names)
        return names;
    // An empty list succeeds before the database is opened, so a missing database is not reported
    // in that case.
    if (values.isEmpty())
        return {};
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return std::unexpected(opened.error());
    Database& database = **opened;
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2")
                            .arg(quoted(table), database.nocaseEquals(quoted(column)));
    // The column's name fills both places marked %2. The Null test is needed because in SQL a
    // comparison with Null is never true.
    const QString sqlEmpty = QStringLiteral("DELETE FROM %1 WHERE %2 = '' OR %2 IS NULL")
                                 .arg(quoted(table), quoted(column));
    QString error;
    Transaction transaction(database);
    if (!transaction.begin(&error))
        return failure(error);
    // One connection and one transaction serve the whole list, which runChange could not give. A
    // value that occurs twice does no harm: its second deletion finds no row.
    for (const QString& value : values) {
        const bool ran = value.isEmpty() ? database.execute(sqlEmpty, {}, &error)
                                         : database.execute(sql, {value}, &error);
        // Leaving here without a commit lets the transaction's destructor undo the deletions of
        // the earlier values too.
        if (!ran)
            return failure(error);
    }
    if (!transaction.commit(&error))
        return failure(error);
    return {};
}

DatabaseLocation activeDatabase(const AppContext& context)
{
    // The location holds its own copies, so a later change of the active database does not reach a
    // location already handed out.
    return {context.state.strDataPath, context.state.strConnect};
}

} // namespace tarvolin
