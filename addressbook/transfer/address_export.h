#pragma once

#include "addressbook/transfer/address_row.h"
#include "addressbook/transfer/table_reader.h"
#include "app/result.h"

#include <QByteArray>
#include <QFileDevice>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace tarvolin {
class FieldValueTable;
}

namespace tarvolin::transfer {

enum class ExportFormat {
    CsvUtf8, // UTF-8 with byte-order mark, which spreadsheet programs open with the Chinese intact
    CsvGbk,  // GBK, for programs that read CSV in the Chinese ANSI code page only
    Xlsx,
};

// .xlsx gives Xlsx, anything else CsvUtf8.
ExportFormat exportFormatForPath(const QString& path);
// The format the user names (csv, utf-8, utf8, gbk, gb18030 or xlsx, in any
// letter case), or with no name the one of the path; a name it does not know
// fails with the words for the user.
Result<ExportFormat> exportFormatNamed(const QString& name, const QString& path);

// Gives the rows one after the other: fills the row and returns true, or
// returns false after the last.
using RowSource = std::function<bool(AddressRow& row)>;

// How an export that did not fail ended: the file is written, or it was
// cancelled and an existing file is as it was.
enum class ExportEnd { Written, Cancelled };

struct ExportResult {
    // A failure carries the description for the user; an existing file is
    // then as it was.
    Result<ExportEnd> end = ExportEnd::Written;
    qint64 rows = 0; // the rows written (up to a failure or a cancel)

    bool written() const { return end && *end == ExportEnd::Written; }
    bool cancelled() const { return end && *end == ExportEnd::Cancelled; }
};

// A column of an exported table: its caption in the header row and its width
// in a workbook (in characters).
struct ExportColumn {
    QString caption;
    int width = 20;
};

// A table written to a file one row after the other: the header row at
// open(), then each row as it is added. The file is replaced only at
// commit(), once the whole of it is written; a failure, or a table dropped
// without commit(), leaves an existing file as it was. The failures carry the
// texts the address export shows.
class TableExport {
public:
    TableExport(const QString& path, ExportFormat format, QList<ExportColumn> columns);
    ~TableExport();
    TableExport(const TableExport&) = delete;
    TableExport& operator=(const TableExport&) = delete;

    Result<> open();
    // One row, a field per column; the first field names the row in a failure.
    Result<> add(const QStringList& fields);
    Result<> commit();
    // The rows added so far.
    qint64 rows() const;

private:
    struct Writer;
    std::unique_ptr<Writer> m_writer;
};

// How often an export asks its progress handler whether to go on, in rows.
inline constexpr qint64 kExportProgressEveryRows = 1000;

// Writes a header row ("邮件地址", "公司名称", "经营范围") and the rows to the
// file, which is replaced only once the whole file is written: a failure or a
// cancel leaves an existing file as it was. progress gets the rows written and
// the total when known (else 0).
ExportResult exportAddresses(const QString& path, ExportFormat format, const RowSource& next,
                             const ProgressHandler& progress = {}, qint64 total = 0);
ExportResult exportAddresses(const QString& path, ExportFormat format,
                             const std::vector<AddressRow>& rows,
                             const ProgressHandler& progress = {});

// The same with the further fields as more columns after the three, captioned
// by their names: further holds the values of rows, row for row.
ExportResult exportAddresses(const QString& path, ExportFormat format,
                             const std::vector<AddressRow>& rows, const FieldValueTable& further,
                             const ProgressHandler& progress = {});

// One CSV record with CR LF at its end; a field is quoted when it holds the
// delimiter, a quote, a line break or spaces at either end.
QString csvRecord(const QStringList& fields, QChar delimiter = u',');

// The largest number of data rows one sheet holds (below a header row).
inline constexpr qint64 kMaxSheetRows = 1048575;

} // namespace tarvolin::transfer
