#include "addressbook/transfer/address_export.h"

#include "app/checked_save_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QXmlStreamWriter>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace tarvolin::transfer {

namespace {

constexpr qint64 kProgressEveryRows = 1000;

QStringList headerFields()
{
    return {fieldCaption(AddressField::Email), fieldCaption(AddressField::Company),
            fieldCaption(AddressField::Product)};
}

QString cannotWrite(const QString& path, const QString& why)
{
    return QStringLiteral("无法写入文件“%1”：%2").arg(QDir::toNativeSeparators(path), why);
}

ExportResult exportCsv(const QString& path, bool gbk, const RowSource& next,
                       const ProgressHandler& progress, qint64 total)
{
    ExportResult result;
    CheckedSaveFile file(path);
    if (!file.open())
        return {failure(cannotWrite(path, file.errorText())), 0};

    QStringEncoder encoder = gbk ? QStringEncoder("GBK") : QStringEncoder(QStringEncoder::Utf8);
    if (!encoder.isValid()) {
        file.cancelWriting();
        return {failure(QStringLiteral("本系统不支持 GBK 编码。")), 0};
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
            return {failure(QStringLiteral("第 %1 个地址（%2）中有 GBK 无法表示的字符；"
                                           "请改用 UTF-8 或 .xlsx 导出。")
                                .arg(result.rows + 1)
                                .arg(row.email)),
                    result.rows};
        }
        buffer.append(bytes);
        ++result.rows;
        if (buffer.size() >= (1 << 16)) {
            if (!file.writeAll(buffer)) {
                file.cancelWriting();
                return {failure(cannotWrite(path, file.errorText())), result.rows};
            }
            buffer.clear();
        }
        if (progress && result.rows % kProgressEveryRows == 0 && !progress(result.rows, total)) {
            file.cancelWriting();
            return {ExportEnd::Cancelled, result.rows};
        }
    }
    if (!file.writeAll(buffer) || !file.commit()) {
        file.cancelWriting();
        return {failure(cannotWrite(path, file.errorText())), result.rows};
    }
    return result;
}

const char* const kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "</Types>";
const char* const kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
const char* const kWorkbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"\xE5\x9C\xB0\xE5\x9D\x80\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
    "</workbook>";
const char* const kWorkbookRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

// How OOXML keeps characters that XML cannot hold, and a carriage return that
// XML would turn into a line feed: "_x000D_". A literal "_x0041_" in the text
// is kept by escaping its underscore.
QString escapeCellText(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool control = (c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF;
        bool literalEscape = false;
        if (c == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_') {
            literalEscape = true;
            for (qsizetype k = i + 2; k < i + 6; ++k) {
                const char16_t h = text[k].unicode();
                literalEscape =
                    literalEscape && ((h >= u'0' && h <= u'9') || (h >= u'a' && h <= u'f') ||
                                      (h >= u'A' && h <= u'F'));
            }
        }
        if (control || literalEscape)
            result += QStringLiteral("_x") +
                      QString::number(uint(c), 16).rightJustified(4, u'0').toUpper() + u'_';
        else
            result += text[i];
    }
    return result;
}

// The letters of a 0-based column: 0 is "A".
QString columnLetters(int column)
{
    QString letters;
    for (int n = column + 1; n > 0; n = (n - 1) / 26)
        letters.prepend(QChar(u'A' + (n - 1) % 26));
    return letters;
}

// Writes one part of the zip; false with the zip's error code on failure.
class ZipPart {
public:
    ZipPart(QuaZip& zip, const QString& name)
        : m_file(&zip)
    {
        m_ok = m_file.open(QIODevice::WriteOnly, QuaZipNewInfo(name));
    }
    bool ok() const { return m_ok && m_file.getZipError() == ZIP_OK; }
    QIODevice& device() { return m_file; }
    bool close()
    {
        m_file.close();
        return m_file.getZipError() == ZIP_OK;
    }

private:
    QuaZipFile m_file;
    bool m_ok = false;
};

ExportResult exportXlsx(const QString& path, const RowSource& next, const ProgressHandler& progress,
                        qint64 total)
{
    ExportResult result;
    // The workbook replaces the target only when every byte of it is on the disk.
    CheckedSaveFile file(path);
    if (!file.open())
        return {failure(cannotWrite(path, file.errorText())), 0};

    // A failed or cancelled workbook is dropped when `file` goes, after the zip.
    const auto fail = [&](const QString& why) {
        return ExportResult{failure(cannotWrite(path, why)), result.rows};
    };
    // A zip error that the file caused is told as the file's own failure.
    const auto zipFailed = [&] {
        return fail(file.failure() != CheckedSaveFile::Failure::None
                        ? file.errorText()
                        : QStringLiteral("写入 zip 文件出错"));
    };
    {
        QuaZip zip(&file);
        zip.setAutoClose(false);
        if (!zip.open(QuaZip::mdCreate))
            return zipFailed();
        for (const auto& [name, text] :
             {std::pair{"[Content_Types].xml", kContentTypes},
              std::pair{"_rels/.rels", kPackageRels}, std::pair{"xl/workbook.xml", kWorkbook},
              std::pair{"xl/_rels/workbook.xml.rels", kWorkbookRels}}) {
            ZipPart part(zip, QString::fromLatin1(name));
            const qint64 length = qint64(qstrlen(text));
            if (!part.ok() || part.device().write(text, length) != length || !part.close())
                return zipFailed();
        }

        ZipPart sheet(zip, QStringLiteral("xl/worksheets/sheet1.xml"));
        if (!sheet.ok())
            return zipFailed();
        QXmlStreamWriter xml(&sheet.device());
        xml.writeStartDocument(QStringLiteral("1.0"), true);
        xml.writeStartElement(QStringLiteral("worksheet"));
        xml.writeDefaultNamespace(
            QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main"));
        xml.writeStartElement(QStringLiteral("cols"));
        for (const auto& [column, width] : {std::pair{1, 36}, std::pair{2, 36}, std::pair{3, 28}}) {
            xml.writeEmptyElement(QStringLiteral("col"));
            xml.writeAttribute(QStringLiteral("min"), QString::number(column));
            xml.writeAttribute(QStringLiteral("max"), QString::number(column));
            xml.writeAttribute(QStringLiteral("width"), QString::number(width));
            xml.writeAttribute(QStringLiteral("customWidth"), QStringLiteral("1"));
        }
        xml.writeEndElement();
        xml.writeStartElement(QStringLiteral("sheetData"));

        const auto writeRow = [&](qint64 line, const QStringList& fields) {
            const QString number = QString::number(line);
            xml.writeStartElement(QStringLiteral("row"));
            xml.writeAttribute(QStringLiteral("r"), number);
            for (int column = 0; column < fields.size(); ++column) {
                if (fields[column].isEmpty())
                    continue;
                xml.writeStartElement(QStringLiteral("c"));
                xml.writeAttribute(QStringLiteral("r"), columnLetters(column) + number);
                xml.writeAttribute(QStringLiteral("t"), QStringLiteral("inlineStr"));
                xml.writeStartElement(QStringLiteral("is"));
                xml.writeStartElement(QStringLiteral("t"));
                const QString& text = fields[column];
                if (text.front().isSpace() || text.back().isSpace())
                    xml.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
                xml.writeCharacters(escapeCellText(text));
                xml.writeEndElement();
                xml.writeEndElement();
                xml.writeEndElement();
            }
            xml.writeEndElement();
        };
        writeRow(1, headerFields());
        AddressRow row;
        while (next(row)) {
            if (result.rows >= kMaxSheetRows) {
                return fail(QStringLiteral("一个工作表最多容纳 %1 个地址，请改用 CSV 导出。")
                                .arg(kMaxSheetRows));
            }
            writeRow(result.rows + 2, {row.email, row.company, row.product});
            ++result.rows;
            if (progress && result.rows % kProgressEveryRows == 0 && !progress(result.rows, total))
                return {ExportEnd::Cancelled, result.rows};
        }
        xml.writeEndDocument();
        if (xml.hasError() || !sheet.close())
            return zipFailed();
        zip.close();
        if (zip.getZipError() != ZIP_OK)
            return zipFailed();
    }

    if (!file.commit())
        return fail(file.errorText());
    return result;
}

} // namespace

ExportFormat exportFormatForPath(const QString& path)
{
    return QFileInfo(path).suffix().compare(u"xlsx", Qt::CaseInsensitive) == 0
               ? ExportFormat::Xlsx
               : ExportFormat::CsvUtf8;
}

QString csvRecord(const QStringList& fields, QChar delimiter)
{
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
                             const ProgressHandler& progress, qint64 total)
{
    switch (format) {
    case ExportFormat::CsvUtf8:
        return exportCsv(path, false, next, progress, total);
    case ExportFormat::CsvGbk:
        return exportCsv(path, true, next, progress, total);
    case ExportFormat::Xlsx:
        return exportXlsx(path, next, progress, total);
    }
    return {failure(QString()), 0};
}

ExportResult exportAddresses(const QString& path, ExportFormat format,
                             const std::vector<AddressRow>& rows, const ProgressHandler& progress)
{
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
