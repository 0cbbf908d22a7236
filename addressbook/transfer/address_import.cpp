#include "addressbook/transfer/address_import.h"

#include "addressbook/address_validation.h"
#include "addressbook/transfer/address_export.h"

#include <QHash>
#include <QSaveFile>

#include <unordered_map>

namespace tarvolin::transfer {

AddressSink::~AddressSink() = default;

namespace {

QString cell(const TableRecord& record, int column)
{
    if (column < 0 || column >= record.fields.size())
        return {};
    return record.fields[column];
}

bool hasUnsafeCharacter(const QString& email)
{
    for (const QChar c : email) {
        if (c.unicode() < 0x80) {
            if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
                return true;
            continue;
        }
        const auto category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// A cell's text for one line of the report: line breaks, tabs and other
// control characters written out, so that a cell can neither break the line
// nor send control sequences to a terminal.
QString visibleText(const QString& text)
{
    QString visible;
    for (const QChar c : text) {
        if (c == u'\r')
            visible += QStringLiteral("\\r");
        else if (c == u'\n')
            visible += QStringLiteral("\\n");
        else if (c == u'\t')
            visible += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            visible += QStringLiteral("\\u") +
                       QString::number(c.unicode(), 16).rightJustified(4, u'0').toUpper();
        else
            visible += c;
    }
    return visible;
}

} // namespace

QString describeSkip(const SkippedRow& skipped)
{
    switch (skipped.reason) {
    case SkipReason::EmptyAddress:
        return QStringLiteral("邮件地址为空");
    case SkipReason::TooLong:
        return QStringLiteral("%1超过 %2 个字符，整行未导入（没有截断）")
            .arg(fieldCaption(skipped.field))
            .arg(kMaxFieldLength);
    case SkipReason::UnsafeCharacters:
        return QStringLiteral("邮件地址中有空格、换行或其他控制字符");
    case SkipReason::InvalidAddress:
        if (skipped.email.contains(u'＠'))
            return QStringLiteral("邮件地址不正确（含全角的“＠”，应为半角的“@”）");
        if (skipped.email.contains(u'．'))
            return QStringLiteral("邮件地址不正确（含全角的“．”，应为半角的“.”）");
        return QStringLiteral("邮件地址不正确");
    case SkipReason::DuplicateInFile:
        return QStringLiteral("与第 %1 行的邮件地址重复").arg(skipped.firstRow);
    case SkipReason::DuplicateInDatabase:
        return QStringLiteral("数据库中已有该邮件地址");
    }
    return {};
}

bool isBlankRecord(const TableRecord& record)
{
    for (const QString& field : record.fields) {
        if (!field.trimmed().isEmpty())
            return false;
    }
    return true;
}

RowCheck checkRecord(const TableRecord& record, const ColumnMapping& mapping)
{
    RowCheck check;
    // The address is stored without spaces at both ends, as it is compared;
    // company and scope keep what the cell holds.
    AddressRow row{cell(record, mapping.email).trimmed(), cell(record, mapping.company),
                   cell(record, mapping.product)};
    check.skipped.row = record.row;
    check.skipped.email = row.email;

    const auto skip = [&](SkipReason reason, AddressField field = AddressField::Email) {
        check.skipped.reason = reason;
        check.skipped.field = field;
        return check;
    };
    if (row.email.isEmpty())
        return skip(SkipReason::EmptyAddress);
    for (const auto& [field, text] : {std::pair{AddressField::Email, &row.email},
                                      std::pair{AddressField::Company, &row.company},
                                      std::pair{AddressField::Product, &row.product}}) {
        if (text->size() > kMaxFieldLength)
            return skip(SkipReason::TooLong, field);
    }
    // A line break in an address would end the recipient command of a send early.
    if (hasUnsafeCharacter(row.email))
        return skip(SkipReason::UnsafeCharacters);
    if (!IsValidEmail(row.email))
        return skip(SkipReason::InvalidAddress);
    check.row = std::move(row);
    return check;
}

int ImportResult::exitCode() const
{
    if (status != Status::Imported)
        return 2;
    return report.skipped.empty() ? 0 : 1;
}

ImportResult importAddresses(TableReader& reader, const ImportOptions& options, AddressSink& sink,
                             const ImportProgress& progress)
{
    ImportResult result;
    result.report.dryRun = options.dryRun;
    const auto failed = [&](const QString& error) {
        result.status = ImportResult::Status::Failed;
        result.error = error;
        return result;
    };
    if (options.mapping.email < 0)
        return failed(QStringLiteral("没有指定邮件地址所在的列。"));

    AddressBatch batch;
    // The rows taken so far by the hash of their folded address; the
    // addresses themselves stay in the batch, so that a file of millions of
    // rows does not hold each address twice.
    std::unordered_multimap<std::size_t, qsizetype> imported;
    const auto earlierRow = [&](const QString& key, std::size_t hash) -> qint64 {
        const auto [begin, end] = imported.equal_range(hash);
        for (auto it = begin; it != end; ++it) {
            if (foldAddress(batch.at(it->second).email) == key)
                return batch.sourceRow(it->second);
        }
        return 0;
    };
    ImportReport& report = result.report;
    bool first = true;
    QString databaseError;

    const ReadResult read = reader.read(
        [&](const TableRecord& record) {
            const bool header = first && options.mapping.hasHeader;
            first = false;
            if (header)
                return true;
            if (isBlankRecord(record)) {
                ++report.blankRows;
                return true;
            }
            ++report.dataRows;
            RowCheck check = checkRecord(record, options.mapping);
            if (!check.row) {
                report.skipped.push_back(check.skipped);
                return true;
            }
            const QString key = foldAddress(check.row->email);
            const std::size_t hash = qHash(key);
            if (const qint64 earlier = earlierRow(key, hash); earlier > 0) {
                check.skipped.reason = SkipReason::DuplicateInFile;
                check.skipped.firstRow = earlier;
                report.skipped.push_back(check.skipped);
                return true;
            }
            const bool inDatabase = sink.contains(check.row->email, &databaseError);
            if (!databaseError.isEmpty())
                return false;
            if (inDatabase) {
                check.skipped.reason = SkipReason::DuplicateInDatabase;
                report.skipped.push_back(check.skipped);
                return true;
            }
            imported.emplace(hash, batch.size());
            batch.append(*check.row, record.row);
            return true;
        },
        [&](qint64 done, qint64 total) {
            return !progress || progress(ImportStage::Reading, done, total);
        });

    if (!databaseError.isEmpty())
        return failed(QStringLiteral("无法读取数据库：%1").arg(databaseError));
    switch (read.status) {
    case ReadResult::Status::Failed:
        return failed(read.error);
    case ReadResult::Status::Cancelled:
        result.status = ImportResult::Status::Cancelled;
        return result;
    case ReadResult::Status::Finished:
    case ReadResult::Status::Stopped:
        break;
    }
    if (report.dataRows == 0) {
        return failed(options.mapping.hasHeader && !first
                          ? QStringLiteral("文件中只有标题行，没有可导入的地址。")
                          : QStringLiteral("文件中没有可导入的地址。"));
    }

    if (options.dryRun || batch.isEmpty()) {
        report.added = batch.size();
        return result;
    }
    const SinkResult written = sink.insertAll(batch, [&](qint64 done, qint64 total) {
        return !progress || progress(ImportStage::Writing, done, total);
    });
    switch (written.status) {
    case SinkResult::Status::Committed:
        report.added = batch.size();
        return result;
    case SinkResult::Status::Cancelled:
        result.status = ImportResult::Status::Cancelled;
        return result;
    case SinkResult::Status::Failed:
        return failed(QStringLiteral("写入数据库失败，数据库没有改动：%1").arg(written.error));
    }
    return result;
}

QString formatReport(const ImportReport& report)
{
    QString text =
        report.dryRun
            ? QStringLiteral("试运行：可导入 %1 个地址，数据库没有改动。").arg(report.added)
            : QStringLiteral("已导入 %1 个地址。").arg(report.added);
    text += QStringLiteral("\n");
    if (!report.skipped.empty()) {
        text += QStringLiteral("跳过 %1 行：\n").arg(report.skipped.size());
        for (const SkippedRow& skipped : report.skipped) {
            text += QStringLiteral("第 %1 行").arg(skipped.row);
            if (!skipped.email.isEmpty())
                text += QStringLiteral("“%1”").arg(visibleText(skipped.email));
            text += QStringLiteral("：%1\n").arg(describeSkip(skipped));
        }
    }
    if (report.blankRows > 0)
        text += QStringLiteral("另有 %1 个空行，已略过。\n").arg(report.blankRows);
    return text;
}

bool writeSkippedRowsCsv(const QString& path, const ImportReport& report, QString* error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QString text = csvRecord(
        {QStringLiteral("行号"), fieldCaption(AddressField::Email), QStringLiteral("原因")});
    for (const SkippedRow& skipped : report.skipped)
        text += csvRecord({QString::number(skipped.row), skipped.email, describeSkip(skipped)});
    QByteArray bytes("\xEF\xBB\xBF");
    bytes += text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace tarvolin::transfer
