/*
 * Copies an address list by presenting the source as a table to import and the target as the
 * import's sink. moveAddressList() first reads the whole source into memory and closes it, then
 * prepares the target and hands a SourceTable and a MoveSink to importAddresses(). The records
 * pass from read() through the import's checks to the sink's begin(), add() and commit(). MoveSink
 * borrows the suppression entries and keeps the counts on which its commit depends. The import's
 * report is finally turned into the totals of the outcome.
 */
#include "addressbook/list_move.h"

#include "addressbook/address_fields.h"
#include "addressbook/postgres_database.h"
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/sqlite_address_sink.h"
#include "addressbook/transfer/table_reader.h"

#include <QHash>

namespace tarvolin {

namespace movetext {
QString targetNotEmpty(qint64 addresses)
{
    return QStringLiteral("目标地址簿中已有 %1 个地址。要把地址添加到其中，请选择“添加”（--add）。")
        .arg(addresses);
}
QString countsDiffer(qint64 expected, qint64 found)
{
    return QStringLiteral(
               "迁移后目标地址簿中应有 %1 个地址，实际有 %2 个；迁移已撤销，目标地址簿未改变。")
        .arg(expected)
        .arg(found);
}
} // namespace movetext

namespace {

using namespace transfer;

// The table's name is put into the statement as it is, since a placeholder can stand only for a
// value; pass a fixed name such as addresstable::kTable.
Result<qint64> countRows(Database& database, const QString& table)
{
    Result<std::unique_ptr<RecordSet>> rows =
        query(database, QStringLiteral("SELECT count(*) FROM %1").arg(table));
    if (!rows)
        return std::unexpected(rows.error());
    return (*rows)->integer(0).value_or((*rows)->text(0).toLongLong());
}

// The source's addresses as the rows of a table with a header row: the
// three fixed fields, then the further fields by their names. Read whole
// at the start, in the order of the ID.
class SourceTable final : public TableReader {
public:
    // Must succeed before size(), header() and read() are used, since they serve only what is
    // stored here.
    Result<> load(Database& database)
    {
        AddressFields fields(database);
        const Result<QStringList> names = fields.furtherNames();
        if (!names)
            return std::unexpected(names.error());
        // The header's order is also the order of each record's fields. With the further names
        // "city" and "tier" a record has five fields, and the value for "tier" stands at index 4.
        m_header = builtInFieldNames() + *names;
        Result<std::unique_ptr<RecordSet>> rows =
            query(database,
                  QStringLiteral("SELECT ID, email, company, product FROM MailList ORDER BY ID"));
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<qint64> ids;
        QString error;
        for (RecordSet& row = **rows; !row.eof();) {
            // ids and m_records grow together, so an ID and its record share one position; the
            // lookup of the further values rests on that. The 0 keeps the place of the row number,
            // which is set at the end.
            ids.push_back(row.integer(0).value_or(row.text(0).toLongLong()));
            m_records.push_back({0, {row.text(1), row.text(2), row.text(3)}});
            if (!row.moveNext(&error))
                return failure(error);
        }
        // The rows are copied by now, and the record set is released before the next query on the
        // same database.
        rows->reset();
        if (!names->isEmpty()) {
            const Result<FieldValueTable> values = fields.values(ids, *names);
            if (!values)
                return std::unexpected(values.error());
            // The value table is read by position, not by ID: row i belongs to ids[i] and column k
            // to the k-th name.
            for (std::size_t i = 0; i < m_records.size(); ++i) {
                for (int k = 0; k < names->size(); ++k)
                    m_records[i].fields.append(values->value(qsizetype(i), k).toString());
            }
        }
        // The header is row 1 in read(), so record 0 is row 2.
        for (std::size_t i = 0; i < m_records.size(); ++i)
            m_records[i].row = qint64(i) + 2;
        return {};
    }

    qint64 size() const { return qint64(m_records.size()); }
    const QStringList& header() const { return m_header; }

    TableInfo info() const override { return {}; }
    // A refusal by onRecord ends the reading as Stopped, one by progress as Cancelled.
    ReadResult read(const RecordHandler& onRecord, const ProgressHandler& progress) override
    {
        if (!onRecord({1, m_header}))
            return ReadEnd::Stopped;
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            if (!onRecord(m_records[i]))
                return ReadEnd::Stopped;
            // Told at the first record and at every 4096th after it: 10000 records give calls with
            // 0, 4096 and 8192.
            if (progress && i % 4096 == 0 && !progress(qint64(i), size()))
                return ReadEnd::Cancelled;
        }
        return ReadEnd::Finished;
    }

private:
    QStringList m_header;
    std::vector<TableRecord> m_records;
};

// The import's sink on the target, which refuses a target that is not empty
// (unless asked to add), counts what it adds, writes the suppression list in
// the same transaction and checks the target's rows before the commit.
class MoveSink final : public AddressSink {
public:
    // The suppression entries are kept by reference, so their list must outlive the sink.
    MoveSink(const DatabaseLocation& target, const ListMoveOptions& options,
             const QList<SuppressionEntry>& suppressed)
        : m_sink(target)
        , m_options(options)
        , m_suppressed(suppressed)
    {
    }

    Result<> open() { return m_sink.open(); }
    Database* database() const { return m_sink.database(); }
    qint64 suppressedAdded() const { return m_suppressedAdded; }

    bool begin(bool write, SinkError* error) override
    {
        // The transaction is opened before the count, so that the count, the added rows and the
        // check in commit() all fall within it. A refusal below only returns false; ending the
        // transaction is left to rollback().
        if (!m_sink.begin(write, error))
            return false;
        const Result<qint64> before = countRows(*m_sink.database(), addresstable::kTable);
        if (!before) {
            error->description = before.error().text;
            return false;
        }
        if (*before > 0 && !m_options.add) {
            error->description = movetext::targetNotEmpty(*before);
            return false;
        }
        m_before = *before;
        m_added = 0;
        return true;
    }
    bool add(const AddressBatch& rows, std::vector<qsizetype>* held, SinkError* error) override
    {
        // held may carry entries of earlier batches, so only its growth counts. If 500 rows come
        // in and held grows from 3 to 5, 498 were added.
        const std::size_t heldBefore = held->size();
        if (!m_sink.add(rows, held, error))
            return false;
        m_added += rows.size() - qsizetype(held->size() - heldBefore);
        return true;
    }
    bool commit(SinkError* error) override
    {
        Database& database = *m_sink.database();
        // Joined makes the list write within the transaction the sink has open, so it is kept or
        // undone together with the addresses.
        if (!m_suppressed.isEmpty()) {
            SuppressionList list(database, SuppressionList::Transactions::Joined);
            const Result<qint64> added = list.add(m_suppressed, SuppressionList::Existing::Keep);
            if (!added) {
                error->description = added.error().text;
                error->writing = true;
                return false;
            }
            m_suppressedAdded = *added;
        }
        const Result<qint64> after = countRows(database, addresstable::kTable);
        if (!after) {
            error->description = after.error().text;
            return false;
        }
        // With 100 addresses before and 40 added the table must hold 140; any other number returns
        // before m_sink.commit() is reached.
        if (*after != m_before + m_added) {
            error->description = movetext::countsDiffer(m_before + m_added, *after);
            return false;
        }
        return m_sink.commit(error);
    }
    void rollback() override { m_sink.rollback(); }

private:
    SqliteAddressSink m_sink;
    ListMoveOptions m_options;
    const QList<SuppressionEntry>& m_suppressed;
    qint64 m_before = 0;
    qint64 m_added = 0;
    qint64 m_suppressedAdded = 0;
};

} // namespace

Result<ListMoveOutcome> moveAddressList(const DatabaseLocation& from, const DatabaseLocation& to,
                                        const ListMoveOptions& options,
                                        const ListMoveProgress& progress)
{
    if (from.path == to.path)
        return failure(movetext::kSameDatabase);
    // Both outlive the block below, while the connection and its transaction end with it: the
    // source is closed before the target is opened.
    SourceTable source;
    QList<SuppressionEntry> suppressed;
    {
        const Result<std::unique_ptr<Database>> opened = openAddressDatabase(from);
        if (!opened)
            return std::unexpected(opened.error());
        // One read transaction: the addresses, their fields and the list of
        // one state of the source.
        QString error;
        Transaction reading(**opened);
        if (!reading.begin(&error))
            return failure(error);
        if (const Result<> loaded = source.load(**opened); !loaded)
            return std::unexpected(loaded.error());
        SuppressionList list(**opened, SuppressionList::Transactions::Joined);
        const Result<qint64> count = list.count();
        if (!count)
            return std::unexpected(count.error());
        // The count serves as the length of the one page asked for, so the list comes whole.
        if (*count > 0) {
            const Result<QList<SuppressionEntry>> entries = list.list(0, *count);
            if (!entries)
                return std::unexpected(entries.error());
            suppressed = *entries;
        }
    }

    // A server's database without the address book's schema gets it first
    // (the role must be allowed to make tables: the database's owner).
    if (isPostgresLocation(to.path)) {
        // This connection serves only the schema check and closes with the block; the sink opens
        // its own.
        Result<std::unique_ptr<Database>> server =
            openPostgresDatabase(to.path, rememberedServerPassword(to.path));
        if (!server)
            return std::unexpected(server.error());
        const Result<int> version = pgschema::version(**server);
        if (!version)
            return std::unexpected(version.error());
        if (*version == 0) {
            if (const Result<> made = pgschema::create(**server); !made)
                return std::unexpected(made.error());
        }
    }
    MoveSink sink(to, options, suppressed);
    if (const Result<> opened = sink.open(); !opened)
        return std::unexpected(opened.error());
    // Told before any row is read; the import's transaction counts again.
    if (!options.add) {
        const Result<qint64> held = countRows(*sink.database(), addresstable::kTable);
        if (!held)
            return std::unexpected(held.error());
        if (*held > 0)
            return failure(movetext::targetNotEmpty(*held));
    }
    // The columns follow SourceTable's header. Further fields exist only beyond the first three,
    // so a header of 3 turns keepColumns off and one of 5 turns it on.
    ImportOptions import;
    import.mapping.hasHeader = true;
    import.mapping.email = 0;
    import.mapping.company = 1;
    import.mapping.product = 2;
    import.keepColumns = source.header().size() > 3;
    // Returning true lets the import go on, so a move without a progress handler is never
    // cancelled from here.
    const ImportResult result =
        importAddresses(source, import, sink, [&](ImportStage, qint64 done, qint64 total) {
            return !progress || progress(done, total);
        });
    if (!result.end)
        return std::unexpected(result.end.error());
    if (result.cancelled())
        return failure(QStringLiteral("迁移已取消，目标地址簿未改变。"));

    ListMoveOutcome outcome;
    outcome.read = source.size();
    outcome.added = result.report.added;
    // Blank rows have a count of their own in the report. Two duplicates in the database, one in
    // the file, one row refused for another reason and three blank rows give duplicates 3 and
    // skipped 4.
    for (const SkippedRow& skipped : result.report.skipped) {
        if (skipped.reason == SkipReason::DuplicateInDatabase ||
            skipped.reason == SkipReason::DuplicateInFile)
            ++outcome.duplicates;
        else
            ++outcome.skipped;
    }
    outcome.skipped += result.report.blankRows;
    outcome.suppressed = sink.suppressedAdded();
    outcome.report = result.report;
    return outcome;
}

} // namespace tarvolin
