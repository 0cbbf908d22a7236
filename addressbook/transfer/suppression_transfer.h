#pragma once

#include "addressbook/suppression_list.h"
#include "addressbook/transfer/address_export.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarvolin::transfer {

// The columns of an exported suppression list, which an import reads back.
namespace suppressioncolumns {
inline const QString kAddress = QStringLiteral("邮件地址");
inline const QString kReason = QStringLiteral("原因");
inline const QString kDate = QStringLiteral("日期");
inline const QString kEvidence = QStringLiteral("证据");
} // namespace suppressioncolumns

// The header and an entry's fields, in the columns above: the date in UTC
// ISO form, the evidence naming the entry's run.
QStringList suppressionHeader();
QStringList suppressionFields(const SuppressionEntry& entry);

// Hands each entry of the list to `each`, page by page, in the order of the
// compared form; stops at the first failure, its or the list's.
Result<> forEachSuppression(SuppressionList& list,
                            const std::function<Result<>(const SuppressionEntry&)>& each);

// Writes the whole list to the file (CSV in UTF-8 with a byte-order mark or
// GBK, or .xlsx); the file is replaced only once it is written whole.
// Returns how many entries were written.
Result<qint64> exportSuppressionList(SuppressionList& list, const QString& path,
                                     ExportFormat format);
// "已导出 N 个屏蔽的地址到 PATH".
QString exportSummary(qint64 rows, const QString& path);

struct SuppressionImportOptions {
    // The reason of every address; none: a list this program exported
    // keeps its own, any other file's are 导入.
    std::optional<SuppressionReason> reason;
    // The evidence of every address; empty: the file's, else "导入自 NAME".
    QString evidence;
    // Addresses already on the list take the new reason and date.
    bool replace = false;
};

struct SuppressionImport {
    qint64 read = 0;     // addresses read from the file
    qint64 added = 0;    // of them newly on the list
    QStringList skipped; // "第 N 行: why", one for each row that is no address
};

// Reads the addresses of a CSV, text or .xlsx file onto the list in one
// transaction: all or, after a failure, none. Rows that are no address are
// skipped and named.
Result<SuppressionImport> importSuppressionList(SuppressionList& list, const QString& path,
                                                const SuppressionImportOptions& options = {});
// "读取 N 个地址, 新加入屏蔽名单 A 个, 已在名单中 K 个, 跳过 S 行".
QString importSummary(const SuppressionImport& import);

} // namespace tarvolin::transfer
