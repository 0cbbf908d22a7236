#pragma once

#include "addressbook/transfer/address_row.h"
#include "addressbook/transfer/column_mapping.h"
#include "addressbook/transfer/table_reader.h"

#include <functional>
#include <variant>
#include <vector>

namespace tarvolin::transfer {

struct SinkResult {
    enum class Status { Committed, Cancelled, Failed };
    Status status = Status::Committed;
    QString error; // the database's description when Failed
};

// The database side of an import. The address book's SQLite implementation
// works on the active database (strDataPath, checked with the installation's
// password like every open); tests use MemoryAddressSink. Both calls come from
// the thread that runs the import, which for the window is a worker thread:
// an implementation opens its connection in that thread.
class AddressSink {
public:
    virtual ~AddressSink();

    // Whether the database holds the address already, compared the way the
    // address book compares addresses (foldAddress: trimmed, letter case
    // ignored). On a database failure: false, with the description in *error.
    virtual bool contains(const QString& email, QString* error) = 0;

    // Inserts every row (email, company, product; ID numbered by the
    // database) into MailList in one transaction, in order, calling progress
    // with the rows inserted and rows.size() now and then. When progress
    // returns false, or a statement fails (the database is locked by another
    // process, the disk is full), the transaction is rolled back and the
    // database file is left byte for byte as it was: Cancelled or Failed with
    // the database's description.
    virtual SinkResult insertAll(const AddressBatch& rows, const ProgressHandler& progress) = 0;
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

struct ImportReport {
    qint64 dataRows = 0;  // rows after the header, blank rows not counted
    qint64 blankRows = 0; // rows of empty cells only, passed over
    qint64 added = 0;     // in a dry run: how many would be added
    std::vector<SkippedRow> skipped;
    bool dryRun = false;
};

struct ImportResult {
    enum class Status { Imported, Cancelled, Failed };
    Status status = Status::Imported;
    QString error; // when Failed: the description for the user
    ImportReport report;

    // For a command line: 0 when every row was added, 1 when some were
    // skipped, 2 when the import failed or was cancelled.
    int exitCode() const;
};

enum class ImportStage { Reading, Writing };
using ImportProgress = std::function<bool(ImportStage stage, qint64 done, qint64 total)>;

struct ImportOptions {
    ColumnMapping mapping;
    bool dryRun = false; // check every row against the file and the database, write nothing
};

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
// mark: row number, address, reason).
bool writeSkippedRowsCsv(const QString& path, const ImportReport& report, QString* error);

} // namespace tarvolin::transfer
