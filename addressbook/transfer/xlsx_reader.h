#pragma once

#include "addressbook/transfer/table_reader.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace tarvolin::transfer {

// One sheet of an .xlsx workbook: the zip container through QuaZip, the parts
// through QXmlStreamReader; the sheet and the shared strings straight over
// their bytes while a thread inflates them (PartScanner), with the XML reader
// for any part that scanner is unsure of. Shared strings, inline strings,
// numbers (as the text of their value), booleans and empty cells; the rows as
// their "r" numbers say, so that a report names the rows the spreadsheet
// shows. The sheet is read as a stream; only the shared strings are held in
// memory. They are kept from one read to the next (a preview, then the
// import) as long as the file has not changed.
//
// A damaged or hostile workbook ends the read with a message at once: a part
// whose compressed data is damaged, that inflates beyond 32 MB and a hundred
// times its compressed size, or that holds a text run of more than 8 MB; a
// cell or shared string of more than 1 MB (as a field of a text file); more
// than 4,194,304 shared strings.
class XlsxReader final : public TableReader {
public:
    static Result<std::unique_ptr<TableReader>> open(const QString& path,
                                                     const TableOptions& options);

    TableInfo info() const override { return m_info; }
    ReadResult read(const RecordHandler& onRecord, const ProgressHandler& progress = {}) override;

    // "_x000D_" and the like, how OOXML writes characters XML cannot hold.
    static QString unescape(const QString& text);
    // A cell reference such as "B7" to its 0-based column, -1 if there is none.
    static int columnOfReference(QStringView reference);

private:
    XlsxReader() = default;
    // The shared strings, read now or kept from the last read; an error text
    // when the part cannot be read.
    std::optional<QString> loadSharedStrings();
    // The shared strings read straight over the bytes; false, with them
    // left to the XML reader, where that reader is unsure of the part.
    bool scanSharedStrings();

    QString m_path;
    TableInfo m_info;
    QString m_sheetPart;
    QString m_sharedStringsPart;

    QStringList m_shared;
    bool m_sharedLoaded = false;
    qint64 m_sharedFileSize = -1;
    QDateTime m_sharedFileTime;
};

} // namespace tarvolin::transfer
