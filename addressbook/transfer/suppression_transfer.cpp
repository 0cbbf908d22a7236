/*
 * Moves a suppression list to and from table files. Export pages through the list and turns each
 * entry into four text fields for a TableExport, which is opened before the first row and
 * committed after the last. Import guesses the columns from the first row, reads the table again
 * from its start to gather entries in memory, and hands them to the list in one call. The two
 * directions share the column names: import finds reason, date and evidence by the same texts that
 * export writes as its header.
 */
#include "addressbook/transfer/suppression_transfer.h"

#include "addressbook/address_validation.h"
#include "addressbook/transfer/column_mapping.h"
#include "addressbook/transfer/table_reader.h"

#include <QFileInfo>

#include <algorithm>

namespace tarvolin::transfer {

namespace {

// Entries are read this many at a time.
constexpr qint64 kPage = 10'000;

// The title must match exactly once the cell's outer white space is gone; of two equal titles the
// first wins.
int columnOf(const QStringList& header, const QString& name)
{
    for (qsizetype i = 0; i < header.size(); ++i) {
        if (header[i].trimmed() == name)
            return int(i);
    }
    return -1;
}

} // namespace

// The order matters: suppressionFields and the column list in exportSuppressionList follow it by
// position.
QStringList suppressionHeader()
{
    return {suppressioncolumns::kAddress, suppressioncolumns::kReason, suppressioncolumns::kDate,
            suppressioncolumns::kEvidence};
}

QStringList suppressionFields(const SuppressionEntry& entry)
{
    QString evidence = entry.evidence;
    // The run goes in front unless its digits already occur in the evidence. Run 7 with evidence
    // "abc" gives "发送任务 7 abc"; with empty evidence, trimmed() drops the space left at the end.
    if (entry.run && !evidence.contains(QString::number(*entry.run)))
        evidence = QStringLiteral("发送任务 %1 %2").arg(*entry.run).arg(evidence).trimmed();
    return {entry.address, suppressionReasonText(entry.reason),
            entry.added.toUTC().toString(Qt::ISODate), evidence};
}

Result<> forEachSuppression(SuppressionList& list,
                            const std::function<Result<>(const SuppressionEntry&)>& each)
{
    // Pages are addressed by offset, so `each` must not add or remove entries: a shift in the list
    // would make the next page skip or repeat some.
    for (qint64 offset = 0;; offset += kPage) {
        const Result<QList<SuppressionEntry>> page = list.list(offset, kPage);
        if (!page)
            return failure(page.error().text);
        for (const SuppressionEntry& entry : *page) {
            if (Result<> done = each(entry); !done)
                return done;
        }
        // A page that is not full is the last. With exactly 20,000 entries the third page, at
        // offset 20,000, is empty and ends the loop.
        if (page->size() < kPage)
            return {};
    }
}

Result<qint64> exportSuppressionList(SuppressionList& list, const QString& path,
                                     ExportFormat format)
{
    const QStringList header = suppressionHeader();
    TableExport table(path, format,
                      {{header[0], 32}, {header[1], 12}, {header[2], 22}, {header[3], 60}});
    if (const Result<> opened = table.open(); !opened)
        return failure(opened.error().text);
    // A row that cannot be written comes back through forEachSuppression as its failure, and the
    // function then returns without reaching commit().
    const Result<> written = forEachSuppression(
        list, [&](const SuppressionEntry& entry) { return table.add(suppressionFields(entry)); });
    if (!written)
        return failure(written.error().text);
    if (const Result<> committed = table.commit(); !committed)
        return failure(committed.error().text);
    return table.rows();
}

QString exportSummary(qint64 rows, const QString& path)
{
    return QStringLiteral("已导出 %1 个屏蔽的地址到 %2").arg(rows).arg(path);
}

Result<SuppressionImport> importSuppressionList(SuppressionList& list, const QString& path,
                                                const SuppressionImportOptions& options)
{
    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    if (!opened)
        return failure(opened.error().text);
    TableReader& reader = **opened;
    // One record is enough to guess the columns. The handler stops this read early, and the read
    // below starts over from the first row.
    const TablePreview preview = previewTable(reader, 1);
    if (!preview.result)
        return failure(preview.result.error().text);
    // A table without rows gives an empty first row here rather than a failure.
    const QStringList firstRow =
        preview.records.empty() ? QStringList() : preview.records.front().fields;
    // A list this program exported reads back with its reasons and dates;
    // any other table gives its address column.
    const ColumnMapping mapping = guessMapping(firstRow);
    // Without a header the three columns stay -1, so that a data cell which happens to hold one of
    // the titles is not taken for a column.
    const int reasonColumn =
        mapping.hasHeader ? columnOf(firstRow, suppressioncolumns::kReason) : -1;
    const int dateColumn = mapping.hasHeader ? columnOf(firstRow, suppressioncolumns::kDate) : -1;
    const int evidenceColumn =
        mapping.hasHeader ? columnOf(firstRow, suppressioncolumns::kEvidence) : -1;
    const QString fileName = QFileInfo(path).fileName();
    QList<SuppressionEntry> entries;
    SuppressionImport import;
    const ReadResult read = reader.read([&](const TableRecord& record) {
        if (mapping.hasHeader && record.row == 1)
            return true;
        const QString address = record.fields.value(mapping.email).trimmed();
        // A row of nothing but white space is dropped without a word, while a row with content
        // elsewhere but no valid address is named in import.skipped.
        const bool blank = std::all_of(record.fields.begin(), record.fields.end(),
                                       [](const QString& f) { return f.trimmed().isEmpty(); });
        if (blank)
            return true;
        if (address.isEmpty() || !IsValidEmail(address)) {
            import.skipped.append(QStringLiteral("第 %1 行: %2")
                                      .arg(record.row)
                                      .arg(suppressiontext::invalidAddress(address)));
            return true;
        }
        SuppressionEntry entry;
        entry.address = address;
        // The caller's reason comes first, then the file's, then Imported. With reasonColumn at
        // -1, value() yields an empty string instead of failing.
        entry.reason =
            options.reason.value_or(suppressionReasonFromText(record.fields.value(reasonColumn))
                                        .value_or(SuppressionReason::Imported));
        // A cell that holds no ISO date gives an invalid QDateTime; the row is still imported.
        if (dateColumn >= 0) {
            entry.added =
                QDateTime::fromString(record.fields.value(dateColumn).trimmed(), Qt::ISODate);
        }
        entry.evidence =
            evidenceColumn >= 0 ? record.fields.value(evidenceColumn).trimmed() : QString();
        if (!options.evidence.isEmpty())
            entry.evidence = options.evidence;
        // The file's name stands in only when the table has no evidence column. Where the column
        // exists, an empty cell stays empty.
        if (evidenceColumn < 0 && entry.evidence.isEmpty())
            entry.evidence = QStringLiteral("导入自 %1").arg(fileName);
        entries.append(entry);
        return true;
    });
    // Entries have only been gathered in memory so far, so a read that fails halfway leaves the
    // list untouched.
    if (!read)
        return failure(read.error().text);
    const Result<qint64> added =
        list.add(entries, options.replace ? SuppressionList::Existing::Replace
                                          : SuppressionList::Existing::Keep);
    if (!added)
        return failure(QStringLiteral("无法写入屏蔽名单: %1").arg(added.error().text));
    import.read = entries.size();
    import.added = *added;
    return import;
}

QString importSummary(const SuppressionImport& import)
{
    // The number already on the list is not counted but derived: 10 read and 7 added are shown as
    // 3.
    return QStringLiteral("读取 %1 个地址, 新加入屏蔽名单 %2 个, 已在名单中 %3 个, 跳过 %4 行")
        .arg(import.read)
        .arg(import.added)
        .arg(import.read - import.added)
        .arg(import.skipped.size());
}

} // namespace tarvolin::transfer
