/*
 * Chooses the reader for a table file from its first bytes, and gives the helpers around it.
 * openTable tests the workbook signatures first, then refuses what cannot be text, and leaves the
 * rest to CsvReader. The suffix never selects a reader; it only serves to refuse a file named as a
 * workbook that is no zip. previewTable drives whichever reader was opened through its record
 * callback.
 */
#include "addressbook/transfer/table_reader.h"

#include "addressbook/transfer/csv_reader.h"
#include "addressbook/transfer/xlsx_reader.h"

#include <QFile>
#include <QFileInfo>

namespace tarvolin::transfer {

TableReader::~TableReader() = default;

namespace {

bool looksBinary(QByteArrayView head)
{
    return head.contains('\0');
}

} // namespace

Result<std::unique_ptr<TableReader>> openTable(const QString& path, const TableOptions& options)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return failure(QStringLiteral("无法打开文件“%1”：%2").arg(name, file.errorString()));
    }
    if (file.size() == 0)
        return failure(QStringLiteral("文件“%1”是空的。").arg(name));

    // Every test below looks at these 64 KiB at most. The chosen reader gets the path and not this
    // QFile, which is closed first.
    const QByteArray head = file.peek(64 * 1024);
    file.close();
    // The second signature is that of a zip without entries, which is left to XlsxReader to
    // refuse.
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        return XlsxReader::open(path, options);
    if (head.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
        return failure(QStringLiteral("“%1”是旧版 Excel 97-2003 工作簿（.xls），无法读取；"
                                      "请在表格程序中另存为 .xlsx 或 CSV 文件后再导入。")
                           .arg(name));
    }
    // This must follow the signature test: a real workbook has already returned above.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"xlsx" || suffix == u"xlsm") {
        return failure(
            QStringLiteral("“%1”不是有效的 .xlsx 工作簿（它不是 zip 压缩文件）。").arg(name));
    }
    // UTF-16 text is full of NUL bytes ("A" is 41 00 in little-endian), so the binary test is left
    // out when a mark or the user's choice says UTF-16.
    const auto bom = byteOrderMark(head);
    const bool utf16 = (bom && bom->encoding != TextEncoding::Utf8) ||
                       (options.encoding && *options.encoding != TextEncoding::Utf8 &&
                        *options.encoding != TextEncoding::Gb18030);
    if (!utf16 && looksBinary(head)) {
        return failure(
            QStringLiteral("“%1”既不是文本文件（CSV、TXT），也不是 .xlsx 工作簿。").arg(name));
    }
    return CsvReader::open(path, options);
}

TablePreview previewTable(TableReader& reader, int maxRecords)
{
    TablePreview preview;
    // The record is stored before the count is tested, so a limit of 2 stops at the second row
    // with ReadEnd::Stopped. Rows of 3, 5 and 4 fields give a columnCount of 5.
    preview.result = reader.read([&](const TableRecord& record) {
        preview.records.push_back(record);
        preview.columnCount = std::max(preview.columnCount, record.fields.size());
        return int(preview.records.size()) < maxRecords;
    });
    return preview;
}

QString delimiterName(char delimiter)
{
    switch (delimiter) {
    case ',':
        return QStringLiteral("逗号");
    case ';':
        return QStringLiteral("分号");
    case '\t':
        return QStringLiteral("制表符");
    default:
        return QString(QLatin1Char(delimiter));
    }
}

std::optional<char> delimiterFromName(QStringView name)
{
    const QString key = name.toString().toLower();
    if (key == u"," || key == u"comma" || key == u"逗号")
        return ',';
    if (key == u";" || key == u"semicolon" || key == u"分号")
        return ';';
    // Both a real tab and a typed backslash with "t" are accepted. The name is not trimmed, as
    // that would remove a real tab.
    if (key == u"\t" || key == u"\\t" || key == u"tab" || key == u"制表符")
        return '\t';
    return std::nullopt;
}

} // namespace tarvolin::transfer
