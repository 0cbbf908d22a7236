#pragma once

#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "app/result.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <span>
#include <vector>

namespace tarvolin {

// The further fields of the addresses (联系人, 城市, 电话, ... as an import
// kept them), in tables of their own beside MailList, which stays as it is:
//
//   MailListFieldName (position INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)
//       the names, in the order they were defined;
//   MailListField (address INTEGER NOT NULL, name TEXT NOT NULL,
//                  value TEXT NOT NULL, PRIMARY KEY (address, name)) WITHOUT ROWID
//       the values that are not empty, address being MailList's ID (a
//       foreign key with ON DELETE CASCADE where ID is the table's key);
//   the trigger MailListFieldGone, which deletes an address's values with
//   it for every program, also one that never turns foreign keys on.
//
// The tables are made by the first store of a name or a value; until then
// the file keeps its older layout byte for byte and reads as having no
// further fields. They carry no version record of their own: a later layout
// would add one and take a file without it for this one.
namespace fieldtable {
inline const QString kNames = QStringLiteral("MailListFieldName");
inline const QString kValues = QStringLiteral("MailListField");
inline const QString kTrigger = QStringLiteral("MailListFieldGone");
} // namespace fieldtable

// The names of the built-in fields, MailList's email, company and product:
// "邮件地址", "公司名称", "经营范围".
QStringList builtInFieldNames();

// A name of a further field is at most this many characters long.
inline constexpr qsizetype kMaxFieldNameLength = 50;

// Why a text cannot be the name of a further field, or an empty text when it
// can: empty, too long, a brace or "|" (a template could not name it), a line
// break or another control character, or one of the built-in fields' names.
// Spaces at both ends are not part of a name (trim it first).
QString fieldNameProblem(QStringView name);

// The values of some further fields for a list of addresses, row for row in
// the order of the list; a value the database does not hold reads as empty.
class FieldValueTable {
public:
    FieldValueTable() = default;
    FieldValueTable(QStringList names, qsizetype rows);

    const QStringList& names() const { return m_names; }
    qsizetype rows() const { return m_rows; }
    // The column of a name, or -1.
    int column(const QString& name) const { return m_columns.value(name, -1); }
    QStringView value(qsizetype row, int column) const
    {
        return m_values[std::size_t(row * m_names.size() + column)];
    }
    void setValue(qsizetype row, int column, QString value)
    {
        m_values[std::size_t(row * m_names.size() + column)] = std::move(value);
    }

private:
    QStringList m_names;
    QHash<QString, int> m_columns;
    qsizetype m_rows = 0;
    std::vector<QString> m_values; // row after row
};

// The further fields of one open address database. Every statement binds
// its values; no name or value ever becomes part of a statement.
class AddressFields {
public:
    explicit AddressFields(Database& database);

    // Whether the file has the field tables yet. Fails for tables that are
    // there but damaged (a table or a column missing).
    Result<bool> hasTables();

    // The further fields' names in the order they were defined; none for a
    // file without the tables.
    Result<QStringList> furtherNames();

    // Defines the names not defined yet (after the others, in the order
    // given), making the tables first when the file has none. Runs in the
    // caller's transaction when there is one. Each name must pass
    // fieldNameProblem.
    Result<> define(const QStringList& names);

    // Sets the value of a further field of the address (MailList's ID),
    // defining the name when it is new; an empty value clears it.
    Result<> setValue(qint64 address, const QString& name, const QString& value);
    // Removes every further value of the address.
    Result<> clearValues(qint64 address);
    // Removes a further field: its name and its values of every address.
    Result<> removeField(const QString& name);

    // The values of names for the addresses, row for row, read in batches.
    Result<FieldValueTable> values(std::span<const qint64> addresses, const QStringList& names);

    // The addresses in one batch of values().
    static constexpr qsizetype kAddressesPerRead = 256;

private:
    Result<> makeTables();

    Database& m_database;
    bool m_checked = false;
    bool m_present = false;
};

// The same on the database at location, each call in a transaction of its own.

// The names of the fields the database has, for the editor's field list and
// the check of a template: the three built-in ("邮件地址", "公司名称",
// "经营范围") first, then the further ones in the order they were defined.
Result<QStringList> fieldNames(const DatabaseLocation& location);
// The values of names for the recipients, row for row.
Result<FieldValueTable> readFieldValues(const DatabaseLocation& location,
                                        const QList<Recipient>& recipients,
                                        const QStringList& names);
Result<> setFieldValue(const DatabaseLocation& location, qint64 address, const QString& name,
                       const QString& value);
Result<> clearFieldValues(const DatabaseLocation& location, qint64 address);

} // namespace tarvolin
