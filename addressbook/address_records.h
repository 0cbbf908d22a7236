#pragma once

#include "addressbook/database.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

namespace tarvolin {

class AppContext;

// Where the address database is and how to open it (strDataPath, strConnect).
struct DatabaseLocation {
    QString path;
    QString connect;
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

// The engine that holds the database of a location: a server for a
// postgresql:// URL, else a file.
Database::Engine engineOf(const DatabaseLocation& location);

// Opens the database and checks that it holds MailList with the columns
// ID, email, company and product.
Result<std::unique_ptr<Database>> openAddressDatabase(const DatabaseLocation& location);

// The statements on the address table. Every value is a bound parameter;
// table and column must be among the fixed names above. Each runs in its
// own transaction, rolled back when the statement fails. Texts compare
// without regard to letter case. A failure carries the description of what
// failed; the window reports it under the title of its command
// (recordtext below).
Result<> insertRecord(const DatabaseLocation& location, const QString& value1,
                      const QString& column1, const QString& value2, const QString& column2,
                      const QString& value3, const QString& column3, const QString& table);
Result<> updateRecord(const DatabaseLocation& location, qint64 id, const QString& column1,
                      const QString& column2, const QString& column3, const QString& value1,
                      const QString& value2, const QString& value3, const QString& table);
// True when at least one row of table has column equal to value.
Result<bool> findRecord(const DatabaseLocation& location, const QString& value,
                        const QString& column, const QString& table);
// The same test leaving out the row whose ID is exceptId: whether another
// row than that one has column equal to value.
Result<bool> findOtherRecord(const DatabaseLocation& location, const QString& value,
                             const QString& column, const QString& table, qint64 exceptId);
Result<> deleteRecord(const DatabaseLocation& location, const QString& value, const QString& column,
                      const QString& table);
// Deletes the rows of table whose column equals any of the values, all in
// one transaction: either every row goes or, after a failure, none. An
// empty value also matches a Null, which reads as empty.
Result<> deleteRecords(const DatabaseLocation& location, const QStringList& values,
                       const QString& column, const QString& table);

DatabaseLocation activeDatabase(const AppContext& context);

// The titles under which the window reports a failed statement.
namespace recordtext {
inline const QString kInsertError = QStringLiteral("添加记录错误!    ");
inline const QString kUpdateError = QStringLiteral("修改记录错误!    ");
inline const QString kLookupError = QStringLiteral("给出E-Mail错误!    ");
inline const QString kDeleteError = QStringLiteral("记录删除错误!    ");
} // namespace recordtext

} // namespace tarvolin
