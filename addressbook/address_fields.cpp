/*
 * Stores the further fields of addresses in two tables beside MailList and reads them back as a
 * table of rows by names. The free functions at the end open the database for one call; those that
 * touch values run an AddressFields inside inTransaction, which commits only when the work
 * succeeded. The methods of AddressFields ask hasTables before they touch the field tables, and
 * its answer is kept for the object's life. A new value goes from setValue through define to
 * makeTables, so the tables appear with the first name stored. Reading goes through values, which
 * fills a FieldValueTable batch by batch.
 */
#include "addressbook/address_fields.h"

#include "addressbook/transfer/address_row.h"

#include <charconv>

namespace tarvolin {

namespace {

QString damaged(const QString& detail)
{
    return QStringLiteral(
               "此数据库中的其他字段记录已损坏（%1），其他字段不能使用；地址簿不受影响。")
        .arg(detail);
}

// Runs work in a transaction of its own on the database at location.
template <class T, class Work>
Result<T> inTransaction(const DatabaseLocation& location, Work work)
{
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return std::unexpected(opened.error());
    QString error;
    // Declared after opened, so it is destroyed first, while the database it refers to still
    // exists.
    Transaction transaction(**opened);
    if (!transaction.beginWrite(&error))
        return failure(error);
    AddressFields fields(**opened);
    Result<T> result = work(fields);
    // Failed work returns before the commit; its error, not one of the transaction, reaches the
    // caller.
    if (!result)
        return result;
    if (!transaction.commit(&error))
        return failure(error);
    return result;
}

// Holds a reference to the table's name, so the string must outlive the layout; the constants of
// fieldtable do.
struct TableLayout {
    const QString& table;
    QList<const char*> columns;
};

} // namespace

QStringList builtInFieldNames()
{
    using transfer::AddressField;
    return {transfer::fieldCaption(AddressField::Email),
            transfer::fieldCaption(AddressField::Company),
            transfer::fieldCaption(AddressField::Product)};
}

QString fieldNameProblem(QStringView name)
{
    // The tests run in order and the first that applies gives the reason; an empty text at the end
    // means the name can be used.
    if (name.isEmpty())
        return QStringLiteral("字段名为空");
    // size() counts UTF-16 units, so a character outside the basic plane counts as two: 26 of them
    // make 52 and are refused.
    if (name.size() > kMaxFieldNameLength)
        return QStringLiteral("字段名超过 %1 个字符").arg(kMaxFieldNameLength);
    for (const QChar c : name) {
        if (c == u'{' || c == u'}' || c == u'|')
            return QStringLiteral("字段名中不能有“{”“}”或“|”");
        // U+2028 and U+2029 have Unicode categories of their own, so the test for control
        // characters does not cover them.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return QStringLiteral("字段名中不能有换行或控制字符");
    }
    if (builtInFieldNames().contains(name))
        return QStringLiteral("“%1”是固有的字段").arg(name);
    return {};
}

// m_values takes its size from the member m_names, since the parameter has been moved from by
// then; this relies on m_names being declared before m_values. With 2 names and 3 rows it holds 6
// texts, and row 2, column 1 is at 2 * 2 + 1 = 5.
FieldValueTable::FieldValueTable(QStringList names, qsizetype rows)
    : m_names(std::move(names))
    , m_rows(rows)
    , m_values(std::size_t(rows * m_names.size()))
{
    // For a name given twice the later column wins, and column() then returns that one.
    for (int i = 0; i < m_names.size(); ++i)
        m_columns.insert(m_names[i], i);
}

AddressFields::AddressFields(Database& database)
    : m_database(database)
{
}

// Only a clear yes or no is remembered. A failed query or a damaged layout leaves m_checked false,
// so the next call looks again.
Result<bool> AddressFields::hasTables()
{
    if (m_checked)
        return m_present;
    QStringList present;
    for (const QString& table : {fieldtable::kNames, fieldtable::kValues}) {
        const Result<bool> there = hasTable(m_database, table);
        if (!there)
            return std::unexpected(there.error());
        if (*there)
            present.append(table);
    }
    // Neither table is the valid state of a file that never stored a further field; only one of
    // the two is damage, reported below.
    if (present.isEmpty()) {
        m_checked = true;
        m_present = false;
        return false;
    }
    const QList<TableLayout> layout = {{fieldtable::kNames, {"position", "name"}},
                                       {fieldtable::kValues, {"address", "name", "value"}}};
    for (const TableLayout& table : layout) {
        if (!present.contains(table.table))
            return failure(damaged(QStringLiteral("缺少表 %1").arg(table.table)));
        // Only the presence of the columns is tested, not their declared types.
        for (const char* column : table.columns) {
            if (!m_database.columnDeclaration(table.table, QString::fromLatin1(column)))
                return failure(damaged(QStringLiteral("表 %1 缺少列 %2")
                                           .arg(table.table, QString::fromLatin1(column))));
        }
    }
    m_checked = true;
    m_present = true;
    return true;
}

Result<> AddressFields::makeTables()
{
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (*present)
        return {};
    // On a server the schema's owner made the tables with the rest.
    if (m_database.engine() == Database::Engine::Postgres)
        return failure(damaged(QStringLiteral("缺少表 %1").arg(fieldtable::kNames)));
    // A foreign key only where MailList's ID is its key, as the program
    // makes it: on a file made elsewhere, with ID a plain column, the clause
    // would stop every write of the table for a connection that follows
    // foreign keys. The trigger deletes the values in either case.
    Result<std::unique_ptr<RecordSet>> key = query(
        m_database,
        QStringLiteral("SELECT (SELECT count(*) FROM pragma_table_info('MailList') WHERE pk > 0), "
                       "(SELECT count(*) FROM pragma_table_info('MailList') WHERE pk = 1 AND "
                       "name = 'ID' COLLATE NOCASE AND type = 'INTEGER' COLLATE NOCASE)"));
    if (!key)
        return std::unexpected(key.error());
    const bool idIsKey = (*key)->text(0) == u"1" && (*key)->text(1) == u"1";
    // Ends the read before the statements below change the schema.
    key->reset();
    // The key of MailListField begins with address, so reading or deleting the values of one
    // address can search by the key.
    const QStringList statements = {
        QStringLiteral("CREATE TABLE MailListFieldName (position INTEGER PRIMARY KEY, "
                       "name TEXT NOT NULL UNIQUE)"),
        QStringLiteral("CREATE TABLE MailListField (address INTEGER NOT NULL%1, "
                       "name TEXT NOT NULL, value TEXT NOT NULL, "
                       "PRIMARY KEY (address, name)) WITHOUT ROWID")
            .arg(idIsKey ? QStringLiteral(" REFERENCES MailList (ID) ON DELETE CASCADE")
                         : QString()),
        // The engine follows the foreign key only where a connection has
        // turned it on; the trigger does it for every program.
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS MailListFieldGone AFTER DELETE ON MailList "
                       "BEGIN DELETE FROM MailListField WHERE address = old.ID; END"),
    };
    // Stops at the first failure; what was made before it is undone only by rolling back the
    // caller's transaction.
    for (const QString& statement : statements) {
        if (Result<> made = run(m_database, statement); !made)
            return made;
    }
    // m_checked was set by hasTables above, so from here on it answers yes without a query.
    m_present = true;
    return {};
}

Result<QStringList> AddressFields::furtherNames()
{
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    QStringList names;
    if (!*present)
        return names;
    Result<std::unique_ptr<RecordSet>> rows =
        query(m_database, QStringLiteral("SELECT name FROM MailListFieldName ORDER BY position"));
    if (!rows)
        return std::unexpected(rows.error());
    // The record set stands on its first row after the query, so each row is read before moving
    // on; eof is tested first for a table without names.
    for (QString error; !(*rows)->eof();) {
        names.append((*rows)->text(0));
        if (!(*rows)->moveNext(&error))
            return failure(error);
    }
    return names;
}

Result<> AddressFields::define(const QStringList& names)
{
    // All names are checked before anything is written, so one bad name keeps the others from
    // being stored too.
    for (const QString& name : names) {
        if (const QString problem = fieldNameProblem(name); !problem.isEmpty())
            return failure(QStringLiteral("字段“%1”：%2").arg(name, problem));
    }
    if (names.isEmpty())
        return {};
    if (Result<> made = makeTables(); !made)
        return made;
    // No position is given: SQLite then assigns one more than the largest in the table, which puts
    // new names last. With positions 1 and 2 taken, a new name gets 3, while a name already there
    // keeps its place.
    for (const QString& name : names) {
        if (Result<> stored = run(m_database,
                                  QStringLiteral("INSERT INTO MailListFieldName (name) VALUES (?) "
                                                 "ON CONFLICT (name) DO NOTHING"),
                                  {name});
            !stored)
            return stored;
    }
    return {};
}

// The address is looked up first because the foreign key may be missing or not enforced, and
// values could then be stored for an address that does not exist.
Result<> AddressFields::setValue(qint64 address, const QString& name, const QString& value)
{
    Result<std::unique_ptr<RecordSet>> exists =
        query(m_database, QStringLiteral("SELECT count(*) FROM MailList WHERE ID = ?"), {address});
    if (!exists)
        return std::unexpected(exists.error());
    if ((*exists)->text(0) == u"0")
        return failure(QStringLiteral("地址簿中没有编号为 %1 的地址。").arg(address));
    exists->reset();
    // Clearing a value never makes the tables and leaves the name defined, even if no address has
    // a value for it any more.
    if (value.isEmpty()) {
        const Result<bool> present = hasTables();
        if (!present)
            return std::unexpected(present.error());
        if (!*present)
            return {};
        return run(m_database,
                   QStringLiteral("DELETE FROM MailListField WHERE address = ? AND name = ?"),
                   {address, name});
    }
    // Also run for a known name: define checks the name, makes the tables if needed and passes
    // over what is there.
    if (Result<> defined = define({name}); !defined)
        return defined;
    return run(m_database,
               QStringLiteral("INSERT INTO MailListField (address, name, value) VALUES (?, ?, ?) "
                              "ON CONFLICT (address, name) DO UPDATE SET value = excluded.value"),
               {address, name, value});
}

Result<> AddressFields::clearValues(qint64 address)
{
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return {};
    return run(m_database, QStringLiteral("DELETE FROM MailListField WHERE address = ?"),
               {address});
}

// Takes two deletes, which succeed or fail together only inside a transaction of the caller.
Result<> AddressFields::removeField(const QString& name)
{
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return {};
    if (Result<> removed =
            run(m_database, QStringLiteral("DELETE FROM MailListField WHERE name = ?"), {name});
        !removed)
        return removed;
    return run(m_database, QStringLiteral("DELETE FROM MailListFieldName WHERE name = ?"), {name});
}

namespace {

// Needs at least one address, since the first placeholder is fixed; 3 addresses give "IN (?, ?,
// ?)".
QString batchQuery(qsizetype addresses)
{
    QString sql =
        QStringLiteral("SELECT address, name, value FROM MailListField WHERE address IN (?");
    for (qsizetype i = 1; i < addresses; ++i)
        sql += QStringLiteral(", ?");
    return sql + u')';
}

} // namespace

Result<FieldValueTable> AddressFields::values(std::span<const qint64> addresses,
                                              const QStringList& names)
{
    // Sized before the tables are looked for, so that a file without them still yields a full
    // table of empty values.
    FieldValueTable table(names, qsizetype(addresses.size()));
    const Result<bool> present = hasTables();
    if (!present)
        return std::unexpected(present.error());
    if (!*present || names.isEmpty() || addresses.empty())
        return table;

    QString error;
    std::unique_ptr<PreparedStatement> full;
    // The rows of each address of the batch: an address may stand on more
    // than one row of the list.
    QMultiHash<qint64, qsizetype> rowsOf;
    std::string numbers;
    // 600 addresses are read as 256, 256 and 88. full lives across the turns, partial for one turn
    // only.
    for (std::size_t first = 0; first < addresses.size(); first += std::size_t(kAddressesPerRead)) {
        const qsizetype count = std::min(kAddressesPerRead, qsizetype(addresses.size() - first));
        std::unique_ptr<PreparedStatement> partial;
        PreparedStatement* statement =
            batchStatement(m_database, count, kAddressesPerRead, full, partial, batchQuery, &error);
        if (!statement)
            return failure(error);
        rowsOf.clear();
        for (qsizetype i = 0; i < count; ++i) {
            const qint64 address = addresses[first + std::size_t(i)];
            // For the list 7, 9, 7 the address 7 maps to rows 0 and 2, and a value found once is
            // written to both. Rows are counted over the whole list, not within the batch.
            rowsOf.insert(address, qsizetype(first) + i);
            if (!statement->bindInt64(int(i + 1), address, &error))
                return failure(error);
        }
        for (;;) {
            const PreparedStatement::Step step = statement->step(&error);
            if (step == PreparedStatement::Step::Failed) {
                statement->reset();
                return failure(error);
            }
            if (step == PreparedStatement::Step::Done)
                break;
            const std::string_view name = statement->utf8(1);
            const int column = table.column(QString::fromUtf8(name.data(), qsizetype(name.size())));
            // The query returns all further fields of an address; those not asked for are dropped
            // here.
            if (column < 0)
                continue;
            const std::string_view number = statement->utf8(0);
            qint64 address = 0;
            std::from_chars(number.data(), number.data() + number.size(), address);
            const std::string_view value = statement->utf8(2);
            const QString text = QString::fromUtf8(value.data(), qsizetype(value.size()));
            // QMultiHash keeps equal keys next to each other, so the walk ends at the first other
            // key.
            for (auto row = rowsOf.constFind(address); row != rowsOf.cend() && row.key() == address;
                 ++row)
                table.setValue(*row, column, text);
        }
        // A statement must be reset before new values can be bound to it in the next turn.
        statement->reset();
    }
    return table;
}

Result<QStringList> fieldNames(const DatabaseLocation& location)
{
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return std::unexpected(opened.error());
    Result<QStringList> further = AddressFields(**opened).furtherNames();
    if (!further)
        return further;
    // The built-in names fill places 0 to 2, so the first further field is at 3.
    return builtInFieldNames() + *further;
}

// Row i of the result belongs to recipients[i], also when one address occurs several times.
Result<FieldValueTable> readFieldValues(const DatabaseLocation& location,
                                        const QList<Recipient>& recipients,
                                        const QStringList& names)
{
    std::vector<qint64> addresses;
    addresses.reserve(std::size_t(recipients.size()));
    for (const Recipient& recipient : recipients)
        addresses.push_back(recipient.id);
    // One read transaction: the values are of one state of the file.
    return inTransaction<FieldValueTable>(
        location, [&](AddressFields& fields) { return fields.values(addresses, names); });
}

Result<> setFieldValue(const DatabaseLocation& location, qint64 address, const QString& name,
                       const QString& value)
{
    // The name is trimmed here because setValue takes it as given; the value keeps its spaces.
    return inTransaction<void>(location, [&](AddressFields& fields) {
        return fields.setValue(address, name.trimmed(), value);
    });
}

Result<> clearFieldValues(const DatabaseLocation& location, qint64 address)
{
    return inTransaction<void>(location,
                               [&](AddressFields& fields) { return fields.clearValues(address); });
}

} // namespace tarvolin
