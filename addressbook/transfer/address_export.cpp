#include "addressbook/transfer/address_export.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringEncoder>
#include <QTemporaryFile>

#include <cstdio>
#include <xlsxwriter.h>

namespace tarvolin::transfer {

namespace {

constexpr qint64 kProgressEveryRows = 1000;

QStringList headerFields() {
    return {fieldCaption(AddressField::Email), fieldCaption(AddressField::Company),
            fieldCaption(AddressField::Product)};
}

QString cannotWrite(const QString& path, const QString& why) {
    return QStringLiteral("无法写入文件“%1”：%2").arg(QDir::toNativeSeparators(path), why);
}

ExportResult exportCsv(const QString& path, bool gbk, const RowSource& next,
                       const ProgressHandler& progress, qint64 total) {
    ExportResult result;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {ExportResult::Status::Failed, cannotWrite(path, file.errorString()), 0};

    QStringEncoder encoder = gbk ? QStringEncoder("GBK") : QStringEncoder(QStringEncoder::Utf8);
    if (!encoder.isValid()) {
        file.cancelWriting();
        return {ExportResult::Status::Failed, QStringLiteral("本系统不支持 GBK 编码。"), 0};
    }
    QByteArray buffer;
    if (!gbk)
        buffer.append("\xEF\xBB\xBF");
    buffer.append(encoder.encode(csvRecord(headerFields())));

    AddressRow row;
    while (next(row)) {
        const QByteArray bytes = encoder.encode(csvRecord({row.email, row.company, row.product}));
        if (encoder.hasError()) {
            file.cancelWriting();
            return {ExportResult::Status::Failed,
                    QStringLiteral("第 %1 个地址（%2）中有 GBK 无法表示的字符；"
                                   "请改用 UTF-8 或 .xlsx 导出。")
                        .arg(result.rows + 1)
                        .arg(row.email),
                    result.rows};
        }
        buffer.append(bytes);
        ++result.rows;
        if (buffer.size() >= (1 << 16)) {
            if (file.write(buffer) != buffer.size()) {
                const QString why = file.errorString();
                file.cancelWriting();
                return {ExportResult::Status::Failed, cannotWrite(path, why), result.rows};
            }
            buffer.clear();
        }
        if (progress && result.rows % kProgressEveryRows == 0 && !progress(result.rows, total)) {
            file.cancelWriting();
            return {ExportResult::Status::Cancelled, {}, result.rows};
        }
    }
    if (file.write(buffer) != buffer.size() || !file.commit()) {
        const QString why = file.errorString();
        file.cancelWriting();
        return {ExportResult::Status::Failed, cannotWrite(path, why), result.rows};
    }
    return result;
}

// Owns a libxlsxwriter workbook until it is closed.
class Workbook {
public:
    explicit Workbook(const QByteArray& path) {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        m_workbook = workbook_new_opt(path.constData(), &options);
    }
    ~Workbook() {
        if (m_workbook)
            workbook_close(m_workbook);
    }
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    lxw_workbook* get() const { return m_workbook; }
    lxw_error close() {
        const lxw_error error = workbook_close(m_workbook);
        m_workbook = nullptr;
        return error;
    }

private:
    lxw_workbook* m_workbook = nullptr;
};

ExportResult exportXlsx(const QString& path, const RowSource& next, const ProgressHandler& progress,
                        qint64 total) {
    ExportResult result;
    const QFileInfo target(path);
    // The workbook is written beside the target and moved over it when complete.
    QTemporaryFile temporary(target.absolutePath() + QStringLiteral("/.") + target.fileName() +
                             QStringLiteral(".XXXXXX"));
    if (!temporary.open())
        return {ExportResult::Status::Failed, cannotWrite(path, temporary.errorString()), 0};
    const QString temporaryPath = temporary.fileName();
    temporary.close();

    const auto fail = [&](const QString& why) {
        return ExportResult{ExportResult::Status::Failed, cannotWrite(path, why), result.rows};
    };
    Workbook workbook(QFile::encodeName(temporaryPath));
    if (!workbook.get())
        return fail(QStringLiteral("无法创建工作簿"));
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), "地址");
    if (!sheet)
        return fail(QStringLiteral("无法创建工作表"));
    worksheet_set_column(sheet, 0, 1, 36, nullptr);
    worksheet_set_column(sheet, 2, 2, 28, nullptr);

    const auto writeRow = [&](lxw_row_t line, const QStringList& fields) {
        for (lxw_col_t column = 0; column < fields.size(); ++column) {
            const QByteArray text = fields[column].toUtf8();
            if (text.isEmpty())
                continue;
            const lxw_error error =
                worksheet_write_string(sheet, line, column, text.constData(), nullptr);
            if (error != LXW_NO_ERROR)
                return error;
        }
        return LXW_NO_ERROR;
    };
    lxw_error error = writeRow(0, headerFields());
    AddressRow row;
    while (error == LXW_NO_ERROR && next(row)) {
        if (result.rows >= kMaxSheetRows) {
            return fail(QStringLiteral("一个工作表最多容纳 %1 个地址，请改用 CSV 导出。")
                            .arg(kMaxSheetRows));
        }
        error = writeRow(lxw_row_t(result.rows + 1), {row.email, row.company, row.product});
        ++result.rows;
        if (progress && result.rows % kProgressEveryRows == 0 && !progress(result.rows, total))
            return {ExportResult::Status::Cancelled, {}, result.rows};
    }
    if (error != LXW_NO_ERROR)
        return fail(QString::fromUtf8(lxw_strerror(error)));
    error = workbook.close();
    if (error != LXW_NO_ERROR)
        return fail(QString::fromUtf8(lxw_strerror(error)));

    const QByteArray from = QFile::encodeName(temporaryPath);
    const QByteArray to = QFile::encodeName(target.absoluteFilePath());
    if (std::rename(from.constData(), to.constData()) != 0) {
        if (!(QFile::remove(target.absoluteFilePath()) &&
              QFile::rename(temporaryPath, target.absoluteFilePath())))
            return fail(QStringLiteral("无法替换原有文件"));
    }
    temporary.setAutoRemove(false);
    return result;
}

} // namespace

ExportFormat exportFormatForPath(const QString& path) {
    return QFileInfo(path).suffix().compare(u"xlsx", Qt::CaseInsensitive) == 0
               ? ExportFormat::Xlsx
               : ExportFormat::CsvUtf8;
}

QString csvRecord(const QStringList& fields, QChar delimiter) {
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += delimiter;
        const QString& field = fields[i];
        const bool quote =
            field.contains(delimiter) || field.contains(u'"') || field.contains(u'\n') ||
            field.contains(u'\r') ||
            (!field.isEmpty() && (field.front().isSpace() || field.back().isSpace()));
        if (quote) {
            QString escaped = field;
            escaped.replace(u'"', QStringLiteral("\"\""));
            line += u'"' + escaped + u'"';
        } else {
            line += field;
        }
    }
    line += QStringLiteral("\r\n");
    return line;
}

ExportResult exportAddresses(const QString& path, ExportFormat format, const RowSource& next,
                             const ProgressHandler& progress, qint64 total) {
    switch (format) {
    case ExportFormat::CsvUtf8:
        return exportCsv(path, false, next, progress, total);
    case ExportFormat::CsvGbk:
        return exportCsv(path, true, next, progress, total);
    case ExportFormat::Xlsx:
        return exportXlsx(path, next, progress, total);
    }
    return {ExportResult::Status::Failed, {}, 0};
}

ExportResult exportAddresses(const QString& path, ExportFormat format,
                             const std::vector<AddressRow>& rows, const ProgressHandler& progress) {
    std::size_t index = 0;
    return exportAddresses(
        path, format,
        [&](AddressRow& row) {
            if (index >= rows.size())
                return false;
            row = rows[index++];
            return true;
        },
        progress, qint64(rows.size()));
}

} // namespace tarvolin::transfer
