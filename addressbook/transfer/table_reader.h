#pragma once

#include "addressbook/transfer/text_encoding.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvolin::transfer {

// One row of a table file: its row number as a spreadsheet program shows it
// (1 for the first row, the header row included) and its fields.
struct TableRecord {
    qint64 row = 0;
    QStringList fields;
};

// Called for every row in file order; returning false stops the read early
// (a preview that has seen enough rows).
using RecordHandler = std::function<bool(const TableRecord&)>;

// Called now and then with the work done and the whole work (bytes, or zero
// when unknown); returning false cancels. May be called on a worker thread.
using ProgressHandler = std::function<bool(qint64 done, qint64 total)>;

// How a read ended that did not fail: at the end of the file, stopped by
// the record handler, or cancelled by the progress handler. A failed read
// carries a description for the user.
enum class ReadEnd { Finished, Stopped, Cancelled };
using ReadResult = Result<ReadEnd>;

enum class TableKind { DelimitedText, Workbook };

// What the reader found in the file, for the preview.
struct TableInfo {
    TableKind kind = TableKind::DelimitedText;
    TextEncoding encoding = TextEncoding::Utf8; // text files only
    char delimiter = ',';                       // text files only
    QStringList sheets;                         // workbooks only, in workbook order
    int sheet = 0;                              // the sheet read
    qint64 size = 0;                            // bytes of the file
};

// What the user chose over the reader's own findings.
struct TableOptions {
    std::optional<TextEncoding> encoding;
    std::optional<char> delimiter; // ',', ';' or '\t'
    QString sheet;                 // a sheet's name or its 1-based number; empty for the first
};

class TableReader {
public:
    virtual ~TableReader();

    virtual TableInfo info() const = 0;

    // Reads the file from its start; may be called more than once.
    virtual ReadResult read(const RecordHandler& onRecord,
                            const ProgressHandler& progress = {}) = 0;
};

// Opens a CSV/TSV text file or an .xlsx workbook, told apart by their content.
// The encoding and delimiter of a text file are found here (the whole file is
// scanned for valid UTF-8 unless an encoding is given); a workbook's sheet list
// is read here. A failure says why the file cannot be read, naming it.
Result<std::unique_ptr<TableReader>> openTable(const QString& path,
                                               const TableOptions& options = {});

// The first rows of a table, for the preview.
struct TablePreview {
    std::vector<TableRecord> records;
    qsizetype columnCount = 0;
    ReadResult result;
};
TablePreview previewTable(TableReader& reader, int maxRecords);

// The name of a delimiter for the user: "逗号", "分号", "制表符".
QString delimiterName(char delimiter);
// Reads ",", ";", "tab", "\t", "comma", "semicolon" and the Chinese names.
std::optional<char> delimiterFromName(QStringView name);

} // namespace tarvolin::transfer
