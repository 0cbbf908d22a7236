#include "addressbook/address_records.h"

#include "addressbook/address_validation.h"
#include "app/app_context.h"

#include <optional>

namespace tarvolin {

namespace {

bool isFixedName(const QString& name)
{
    using namespace addresstable;
    return name == kTable || name == kId || name == kEmail || name == kCompany || name == kProduct;
}

// The names as they go into a statement, or an error when one of them is not
// a fixed name of the address table.
bool checkNames(std::initializer_list<const QString*> names, QString* error)
{
    for (const QString* name : names) {
        if (!isFixedName(*name)) {
            *error = QStringLiteral("“%1”不是地址表的表名或列名。").arg(*name);
            return false;
        }
    }
    return true;
}

QString quoted(const QString& name)
{
    return u'"' + name + u'"';
}

// Runs one changing statement in its own transaction on the database.
DbResult runChange(const DatabaseLocation& location, const QString& sql,
                   const QList<SqlValue>& values)
{
    QString error;
    const std::unique_ptr<Database> database = openAddressDatabase(location, &error);
    if (!database)
        return DbResult::failure(error);
    Transaction transaction(*database);
    if (!transaction.begin(&error) || !database->execute(sql, values, &error) ||
        !transaction.commit(&error))
        return DbResult::failure(error);
    return {};
}

} // namespace

std::unique_ptr<Database> openAddressDatabase(const DatabaseLocation& location, QString* error)
{
    std::unique_ptr<Database> database =
        DatabaseEngine::instance().openDatabase(location.path, location.connect, error);
    if (!database)
        return nullptr;
    auto columns = database->openRecordset(QStringLiteral("SELECT name FROM pragma_table_info(?)"),
                                           {addresstable::kTable}, error);
    if (!columns)
        return nullptr;
    QStringList names;
    for (; !columns->eof(); columns->moveNext(nullptr))
        names.append(columns->text(0));
    if (names.isEmpty()) {
        *error = QStringLiteral("数据库“%1”中没有地址表 MailList。").arg(location.path);
        return nullptr;
    }
    for (const QString& wanted : {addresstable::kId, addresstable::kEmail, addresstable::kCompany,
                                  addresstable::kProduct}) {
        if (!names.contains(wanted, Qt::CaseInsensitive)) {
            *error = QStringLiteral("数据库“%1”的地址表 MailList 中没有列 %2。")
                         .arg(location.path, wanted);
            return nullptr;
        }
    }
    return database;
}

DbResult insertRecord(const DatabaseLocation& location, const QString& value1,
                      const QString& column1, const QString& value2, const QString& column2,
                      const QString& value3, const QString& column3, const QString& table)
{
    QString error;
    if (!checkNames({&table, &column1, &column2, &column3}, &error))
        return DbResult::failure(error);
    const QString sql = QStringLiteral("INSERT INTO %1 (%2, %3, %4) VALUES (?, ?, ?)")
                            .arg(quoted(table), quoted(column1), quoted(column2), quoted(column3));
    return runChange(location, sql, {value1, value2, value3});
}

DbResult updateRecord(const DatabaseLocation& location, qint64 id, const QString& column1,
                      const QString& column2, const QString& column3, const QString& value1,
                      const QString& value2, const QString& value3, const QString& table)
{
    QString error;
    if (!checkNames({&table, &column1, &column2, &column3}, &error))
        return DbResult::failure(error);
    const QString sql = QStringLiteral("UPDATE %1 SET %2 = ?, %3 = ?, %4 = ? WHERE \"ID\" = ?")
                            .arg(quoted(table), quoted(column1), quoted(column2), quoted(column3));
    return runChange(location, sql, {value1, value2, value3, id});
}

namespace {

LookupResult lookUp(const DatabaseLocation& location, const QString& value, const QString& column,
                    const QString& table, std::optional<qint64> exceptId)
{
    LookupResult lookup;
    QString error;
    if (!checkNames({&table, &column}, &error)) {
        lookup.result = DbResult::failure(error);
        return lookup;
    }
    const std::unique_ptr<Database> database = openAddressDatabase(location, &error);
    if (!database) {
        lookup.result = DbResult::failure(error);
        return lookup;
    }
    QString sql = QStringLiteral("SELECT * FROM %1 WHERE (%2 = ? COLLATE NOCASE")
                      .arg(quoted(table), quoted(column));
    QList<SqlValue> values{value};
    // An address with an internationalised domain is the same address in
    // either spelling of its domain.
    if (const QString other =
            column == addresstable::kEmail ? otherEmailSpelling(value) : QString();
        !other.isEmpty()) {
        sql += QStringLiteral(" OR %1 = ? COLLATE NOCASE").arg(quoted(column));
        values.append(other);
    }
    sql += u')';
    if (exceptId) {
        sql += QStringLiteral(" AND \"ID\" <> ?");
        values.append(*exceptId);
    }
    const std::unique_ptr<RecordSet> records = database->openRecordset(sql, values, &error);
    if (!records) {
        lookup.result = DbResult::failure(error);
        return lookup;
    }
    lookup.found = !records->eof();
    return lookup;
}

} // namespace

LookupResult findRecord(const DatabaseLocation& location, const QString& value,
                        const QString& column, const QString& table)
{
    return lookUp(location, value, column, table, std::nullopt);
}

LookupResult findOtherRecord(const DatabaseLocation& location, const QString& value,
                             const QString& column, const QString& table, qint64 exceptId)
{
    return lookUp(location, value, column, table, exceptId);
}

DbResult deleteRecord(const DatabaseLocation& location, const QString& value, const QString& column,
                      const QString& table)
{
    QString error;
    if (!checkNames({&table, &column}, &error))
        return DbResult::failure(error);
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ? COLLATE NOCASE")
                            .arg(quoted(table), quoted(column));
    return runChange(location, sql, {value});
}

DbResult deleteRecords(const DatabaseLocation& location, const QStringList& values,
                       const QString& column, const QString& table)
{
    QString error;
    if (!checkNames({&table, &column}, &error))
        return DbResult::failure(error);
    if (values.isEmpty())
        return {};
    const std::unique_ptr<Database> database = openAddressDatabase(location, &error);
    if (!database)
        return DbResult::failure(error);
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ? COLLATE NOCASE")
                            .arg(quoted(table), quoted(column));
    const QString sqlEmpty = QStringLiteral("DELETE FROM %1 WHERE %2 = '' OR %2 IS NULL")
                                 .arg(quoted(table), quoted(column));
    Transaction transaction(*database);
    if (!transaction.begin(&error))
        return DbResult::failure(error);
    for (const QString& value : values) {
        const bool ran = value.isEmpty() ? database->execute(sqlEmpty, {}, &error)
                                         : database->execute(sql, {value}, &error);
        if (!ran)
            return DbResult::failure(error);
    }
    if (!transaction.commit(&error))
        return DbResult::failure(error);
    return {};
}

DatabaseLocation activeDatabase(const AppContext& context)
{
    return {context.state.strDataPath, context.state.strConnect};
}

void InsertRecord(AppContext& context, const QString& value1, const QString& column1,
                  const QString& value2, const QString& column2, const QString& value3,
                  const QString& column3, const QString& table)
{
    const DbResult result = insertRecord(activeDatabase(context), value1, column1, value2, column2,
                                         value3, column3, table);
    if (!result.ok)
        context.dialogs().reportError(recordtext::kInsertError, result.error);
}

void UpdateRecord(AppContext& context, qint64 id, const QString& column1, const QString& column2,
                  const QString& column3, const QString& value1, const QString& value2,
                  const QString& value3, const QString& table)
{
    const DbResult result = updateRecord(activeDatabase(context), id, column1, column2, column3,
                                         value1, value2, value3, table);
    if (!result.ok)
        context.dialogs().reportError(recordtext::kUpdateError, result.error);
}

bool NoSuchRecord(AppContext& context, const QString& value, const QString& column,
                  const QString& table)
{
    const LookupResult lookup = findRecord(activeDatabase(context), value, column, table);
    if (!lookup.result.ok) {
        context.dialogs().reportError(recordtext::kLookupError, lookup.result.error);
        return false;
    }
    return !lookup.found;
}

bool NoOtherRecord(AppContext& context, const QString& value, const QString& column,
                   const QString& table, qint64 exceptId)
{
    const LookupResult lookup =
        findOtherRecord(activeDatabase(context), value, column, table, exceptId);
    if (!lookup.result.ok) {
        context.dialogs().reportError(recordtext::kLookupError, lookup.result.error);
        return false;
    }
    return !lookup.found;
}

void DeleteRecord(AppContext& context, const QString& value, const QString& column,
                  const QString& table)
{
    const DbResult result = deleteRecord(activeDatabase(context), value, column, table);
    if (!result.ok)
        context.dialogs().reportError(recordtext::kDeleteError, result.error);
}

} // namespace tarvolin
