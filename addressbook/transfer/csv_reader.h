#pragma once

#include "addressbook/transfer/table_reader.h"

namespace tarvolin::transfer {

// CSV and tab-separated text as spreadsheet programs write them (RFC 4180
// quoting: quoted fields, doubled quotes, line breaks inside quotes; CR, LF and
// CR LF line ends mixed freely), parsed by libcsv. The file is decoded in
// chunks and never held whole in memory.
class CsvReader final : public TableReader {
public:
    static Result<std::unique_ptr<TableReader>> open(const QString& path,
                                                     const TableOptions& options);

    TableInfo info() const override { return m_info; }
    ReadResult read(const RecordHandler& onRecord, const ProgressHandler& progress = {}) override;

    // The delimiter of a sample of the file's text: of comma, semicolon and
    // tab, the one that splits the most lines (outside quotes) into the same
    // number of fields; a comma when none occurs. When the sample ends inside
    // the file, its last line is not counted.
    static char detectDelimiter(QStringView sample, bool sampleIsWholeFile);

    // A field that grows beyond this many bytes stops the read: it is what an
    // unclosed quote early in a large file looks like.
    static constexpr qsizetype kMaxFieldBytes = 1 << 20;

private:
    CsvReader(QString path, TableInfo info, int bomLength);

    QString m_path;
    TableInfo m_info;
    int m_bomLength = 0;
};

} // namespace tarvolin::transfer
