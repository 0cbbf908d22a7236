#pragma once

#include "addressbook/database.h"

#include <QString>
#include <QStringList>

namespace tarvolin {

class AppContext;

// Where the address database is and how to open it (strDataPath, strConnect).
struct DatabaseLocation {
    QString path;
    QString connect;
};

// The outcome of one database operation: ok, or the description of what failed.
struct DbResult {
    bool ok = true;
    QString error;

    static DbResult failure(QString description) { return {false, std::move(description)}; }
};

// The fixed names of the address table, the only names that the statements
// accept for a table or a column.
namespace addresstable {
inline const QString kTable = QStringLiteral("MailList");
inline const QString kId = QStringLiteral("ID");
inline const QString kEmail = QStringLiteral("email");
inline const QString kCompany = QStringLiteral("company");
inline const QString kProduct = QStringLiteral("product");
} // namespace addresstable

// Opens the database and checks that it holds MailList with the columns
// ID, email, company and product. Returns null with a description.
std::unique_ptr<Database> openAddressDatabase(const DatabaseLocation& location, QString* error);

// The statements on the address table. Every value is a bound parameter;
// table and column must be among the fixed names above. Each runs in its
// own transaction, rolled back when the statement fails. Texts compare
// without regard to letter case.
DbResult insertRecord(const DatabaseLocation& location, const QString& value1,
                      const QString& column1, const QString& value2, const QString& column2,
                      const QString& value3, const QString& column3, const QString& table);
DbResult updateRecord(const DatabaseLocation& location, qint64 id, const QString& column1,
                      const QString& column2, const QString& column3, const QString& value1,
                      const QString& value2, const QString& value3, const QString& table);
// found: at least one row of table has column equal to value.
struct LookupResult {
    DbResult result;
    bool found = false;
};
LookupResult findRecord(const DatabaseLocation& location, const QString& value,
                        const QString& column, const QString& table);
// The same test leaving out the row whose ID is exceptId: whether another
// row than that one has column equal to value.
LookupResult findOtherRecord(const DatabaseLocation& location, const QString& value,
                             const QString& column, const QString& table, qint64 exceptId);
DbResult deleteRecord(const DatabaseLocation& location, const QString& value, const QString& column,
                      const QString& table);
// Deletes the rows of table whose column equals any of the values, all in
// one transaction: either every row goes or, after a failure, none. An
// empty value also matches a Null, which reads as empty.
DbResult deleteRecords(const DatabaseLocation& location, const QStringList& values,
                       const QString& column, const QString& table);

// The procedures of the address editing commands: the statements above on
// the active database (strDataPath, strConnect), each showing its own error
// report when it fails and then returning normally.
void InsertRecord(AppContext& context, const QString& value1, const QString& column1,
                  const QString& value2, const QString& column2, const QString& value3,
                  const QString& column3, const QString& table);
void UpdateRecord(AppContext& context, qint64 id, const QString& column1, const QString& column2,
                  const QString& column3, const QString& value1, const QString& value2,
                  const QString& value3, const QString& table);
// True when no row of table has column equal to value; false when there is
// one, and false after a failure.
bool NoSuchRecord(AppContext& context, const QString& value, const QString& column,
                  const QString& table);
// NoSuchRecord leaving out the row whose ID is exceptId (the row being
// changed).
bool NoOtherRecord(AppContext& context, const QString& value, const QString& column,
                   const QString& table, qint64 exceptId);
void DeleteRecord(AppContext& context, const QString& value, const QString& column,
                  const QString& table);

DatabaseLocation activeDatabase(const AppContext& context);

namespace recordtext {
inline const QString kInsertError = QStringLiteral("添加记录错误!    ");
inline const QString kUpdateError = QStringLiteral("修改记录错误!    ");
inline const QString kLookupError = QStringLiteral("给出E-Mail错误!    ");
inline const QString kDeleteError = QStringLiteral("记录删除错误!    ");
} // namespace recordtext

} // namespace tarvolin
