#pragma once

#include "addressbook/transfer/table_reader.h"

namespace tarvolin::transfer {

// One sheet of an .xlsx workbook: the zip container through QuaZip, the parts
// through QXmlStreamReader. Shared strings, inline strings, numbers (as the
// text of their value), booleans and empty cells; the rows as their "r"
// numbers say, so that a report names the rows the spreadsheet shows. The
// sheet is read as a stream; only the shared strings are held in memory.
class XlsxReader final : public TableReader {
public:
    static OpenResult open(const QString& path, const TableOptions& options);

    TableInfo info() const override { return m_info; }
    ReadResult read(const RecordHandler& onRecord, const ProgressHandler& progress = {}) override;

    // "_x000D_" and the like, how OOXML writes characters XML cannot hold.
    static QString unescape(const QString& text);
    // A cell reference such as "B7" to its 0-based column, -1 if there is none.
    static int columnOfReference(QStringView reference);

private:
    XlsxReader() = default;

    QString m_path;
    TableInfo m_info;
    QString m_sheetPart;
    QString m_sharedStringsPart;
};

} // namespace tarvolin::transfer
