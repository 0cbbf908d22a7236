#pragma once

#include "addressbook/transfer/address_row.h"
#include "addressbook/transfer/column_mapping.h"
#include "addressbook/transfer/table_reader.h"

#include <QStringList>

#include <functional>
#include <variant>
#include <vector>

namespace tarvolin::transfer {

// How a call of an AddressSink failed.
struct SinkError {
    bool writing = false; // an insert or the commit failed, not a lookup
    QString description;  // the database's description
};

// The database side of an import: one transaction in which the rows of the
// file are looked up and inserted. The address book's SQLite implementation
// works on the active database (strDataPath, checked with the installation's
// password like every open); tests use MemoryAddressSink.
//
// importAddresses calls a sink from a thread of its own, one call at a time,
// while the file is read in the caller's thread: an implementation must not
// depend on the thread that made it.
class AddressSink {
public:
    virtual ~AddressSink();

    // Starts the transaction. With write false (a dry run) the sink only
    // looks up and never changes the database.
    virtual bool begin(bool write, SinkError* error) = 0;

    // Looks up each row of rows among the addresses the database held when
    // the transaction began, compared the way the address book compares
    // addresses (foldAddress), and appends the index of each row it holds
    // already to *held, in order. When writing, inserts every other row
    // (email, company, product; ID numbered by the database) in order. The
    // rows of one import never repeat an address. On a failure: false with
    // the description; the transaction is still to be rolled back.
    virtual bool add(const AddressBatch& rows, std::vector<qsizetype>* held, SinkError* error) = 0;

    // Commits the transaction. On a failure the database is as it was.
    virtual bool commit(SinkError* error) = 0;
    // Undoes the transaction: the database file is left byte for byte as it
    // was, also when the engine had written pages of it into the file.
    virtual void rollback() = 0;
};

// Why a row of the file was not imported.
enum class SkipReason {
    EmptyAddress,        // the address cell is empty (or spaces only)
    TooLong,             // a value is longer than the address panel allows
    UnsafeCharacters,    // spaces, line breaks or control characters inside the address
    InvalidAddress,      // IsValidEmail rejects the address
    DuplicateInFile,     // the same address was imported from an earlier row
    DuplicateInDatabase, // the database holds the address already
};

struct SkippedRow {
    qint64 row = 0; // as the spreadsheet shows it, the header row being 1
    QString email;  // the address cell, spaces at both ends removed
    SkipReason reason = SkipReason::InvalidAddress;
    AddressField field = AddressField::Email; // TooLong: the value that is too long
    qint64 firstRow = 0;                      // DuplicateInFile: the row imported first
    QStringList fields;                       // every cell of the row as the file holds it

    friend bool operator==(const SkippedRow&, const SkippedRow&) = default;
};

// The reason as the report states it, in Chinese.
QString describeSkip(const SkippedRow& skipped);

// The checks of one row that need neither the database nor the other rows:
// the values (the address with spaces at both ends removed), or why the row
// is skipped. A value
// longer than kMaxFieldLength skips the whole row; nothing is cut.
struct RowCheck {
    std::optional<AddressRow> row;
    SkippedRow skipped;
};
RowCheck checkRecord(const TableRecord& record, const ColumnMapping& mapping);

// True when a row holds nothing but empty cells (a blank line, ",,,").
bool isBlankRecord(const TableRecord& record);

// A column of the file that an import asked to keep and did not, and why.
struct DroppedColumn {
    int column = 0; // 0-based
    QString header; // as the header row holds it
    QString reason;

    friend bool operator==(const DroppedColumn&, const DroppedColumn&) = default;
};

struct ImportReport {
    qint64 dataRows = 0;  // rows after the header, blank rows not counted
    qint64 blankRows = 0; // rows of empty cells only, passed over
    qint64 added = 0;     // in a dry run: how many would be added
    std::vector<SkippedRow> skipped;
    bool dryRun = false;
    ColumnMapping mapping; // the mapping the file was read with
    QStringList header;    // the header row when mapping.hasHeader
    // With keepColumns: the further fields the other columns were kept as
    // (their headers), with their columns, and the columns left out.
    bool keepColumns = false;
    QStringList keptFields;
    QList<int> keptColumns;
    std::vector<DroppedColumn> droppedColumns;
};

// How an import that did not fail ended: the rows that passed their checks
// are in the database, or it was cancelled and the database is as it was.
enum class ImportEnd { Imported, Cancelled };

struct ImportResult {
    // A failure carries the description for the user; the database is then
    // as it was.
    Result<ImportEnd> end = ImportEnd::Imported;
    ImportReport report;

    bool imported() const { return end && *end == ImportEnd::Imported; }
    bool cancelled() const { return end && *end == ImportEnd::Cancelled; }

    // For a command line: 0 when every row was added, 1 when some were
    // skipped, 2 when the import failed or was cancelled.
    int exitCode() const;
};

enum class ImportStage { Reading, Writing };
using ImportProgress = std::function<bool(ImportStage stage, qint64 done, qint64 total)>;

struct ImportOptions {
    ColumnMapping mapping;
    bool dryRun = false; // check every row against the file and the database, write nothing
    // Keep the columns that the mapping leaves out as further fields of each
    // address added, named by their headers (trimmed). A header that is empty,
    // that an earlier kept column has already, or that fieldNameProblem
    // refuses leaves its column out, said in the report. Needs a header row.
    bool keepColumns = false;
};

// The further fields that the header row gives for the columns the mapping
// leaves out, and the columns left out with their reasons.
struct KeptColumns {
    QStringList names;
    QList<int> columns;
    std::vector<DroppedColumn> dropped;
};
KeptColumns keptColumns(const QStringList& header, const ColumnMapping& mapping);

// Reads the whole table, checks every row (the checks of checkRecord, then
// duplicates of rows imported before it and of addresses in the database) and
// inserts the rows that pass through the sink in one transaction. A failure
// or a cancel at any stage leaves the database as it was.
ImportResult importAddresses(TableReader& reader, const ImportOptions& options, AddressSink& sink,
                             const ImportProgress& progress = {});

// The report for the user: how many rows were added, then each skipped row by
// its number with its reason.
QString formatReport(const ImportReport& report);

// Writes the skipped rows with their reasons as CSV (UTF-8 with byte-order
// mark), so that they can be mended and imported again: the row number, every
// column of the row as the file held it, and the reason. The header row is the
// file's own header between "行号" and "原因"; for a file without one, the
// mapped columns are named by their fields ("邮件地址", "公司名称",
// "经营范围") and the others by their numbers ("第 4 列"), so that an import of
// the saved file finds its columns by their headers.

Result<> writeSkippedRowsCsv(const QString& path, const ImportReport& report);

} // namespace tarvolin::transfer
