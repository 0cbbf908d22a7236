/*
 * Turns rows of addresses into a CSV or workbook file that takes the place of an existing one only
 * once it is complete. The exportAddresses functions wrap their rows in a callback for
 * exportTable, which drives a TableExport through open, add for each row, and commit. TableExport
 * passes each step to the CSV or xlsx half of its Writer, where the text collects in memory and
 * goes on to the checked file in pieces of about 64 KB. The first failure is latched in the
 * Writer, so later calls to add or commit refuse, and a table dropped before commit leaves the
 * target alone.
 */
#include "addressbook/transfer/address_export.h"

#include "addressbook/address_fields.h"
#include "app/checked_save_file.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QXmlStreamWriter>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <optional>

namespace tarvolin::transfer {

namespace {

// The order here is a contract: exportAddresses fills its fields as email, company, product, and
// nothing but position ties a field to its caption.
QList<ExportColumn> addressColumns()
{
    return {{fieldCaption(AddressField::Email), 36},
            {fieldCaption(AddressField::Company), 36},
            {fieldCaption(AddressField::Product), 28}};
}

QString cannotWrite(const QString& path, const QString& why)
{
    // Both texts go in through one arg call, which replaces the two markers in a single pass, so a
    // "%2" inside the path is not taken for the second marker.
    return QStringLiteral("无法写入文件“%1”：%2").arg(QDir::toNativeSeparators(path), why);
}

// The part names declared here must equal the names under which openXlsx stores the parts, apart
// from the leading slash; a part renamed in one place only would lose its content type.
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
// The entry point of the package: a reader follows this relationship to find xl/workbook.xml.
const char* const kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
// The r:id of the sheet is looked up in kWorkbookRels, so the two ids must stay equal. The sheet
// name is given as escaped bytes, which go into the zip unconverted.
const char* const kWorkbook =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"\xE5\x9C\xB0\xE5\x9D\x80\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
    "</workbook>";
// The target is relative to the folder of the workbook part, so "worksheets/sheet1.xml" means
// xl/worksheets/sheet1.xml, the part that openXlsx leaves open for the rows.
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
        // Tab and line feed pass unchanged because XML text can hold them; a carriage return falls
        // under the control characters and is escaped.
        const bool control = (c < 0x20 && c != u'\t' && c != u'\n') || c == 0xFFFE || c == 0xFFFF;
        bool literalEscape = false;
        // An escape is seven characters long, so index i + 6 must exist before it is read. In
        // "_x0041_" at i = 0 the closing underscore is at index 6 and the four digits at 2 to 5.
        if (c == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_') {
            literalEscape = true;
            for (qsizetype k = i + 2; k < i + 6; ++k) {
                const char16_t h = text[k].unicode();
                literalEscape =
                    literalEscape && ((h >= u'0' && h <= u'9') || (h >= u'a' && h <= u'f') ||
                                      (h >= u'A' && h <= u'F'));
            }
        }
        // Only the one character at i is replaced. U+0001 becomes "_x0001_", and the first
        // underscore of a literal "_x0041_" becomes "_x005F_", giving "_x005F_x0041_"; the
        // characters after it are looked at in their own turns.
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
    // Letters count from 1 with no zero digit, hence the n - 1 at each step. Column 27 starts as n
    // = 28: 27 % 26 = 1 gives "B", then n = 27 / 26 = 1 gives "A" in front, so "AB".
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
        // A failed open is kept in m_ok and reported by ok(), as a constructor has no result to
        // return; callers ask ok() before they write.
        m_ok = m_file.open(QIODevice::WriteOnly, QuaZipNewInfo(name));
    }
    bool ok() const { return m_ok && m_file.getZipError() == ZIP_OK; }
    QIODevice& device() { return m_file; }
    bool close()
    {
        // Closing finishes the entry in the zip and can itself fail, so the error code is read
        // after it and not before.
        m_file.close();
        return m_file.getZipError() == ZIP_OK;
    }

private:
    // Holds a pointer to the zip, which therefore has to outlive the part.
    QuaZipFile m_file;
    bool m_ok = false;
};

} // namespace

// The state of one table being written: the checked file, and for a
// workbook the zip with its sheet part open and the XML writer on it.
struct TableExport::Writer {
    Writer(const QString& target, ExportFormat kind, QList<ExportColumn> fields)
        : path(target)
        , format(kind)
        , columns(std::move(fields))
        , file(target)
    {
    }

    Result<> fail(const QString& why)
    {
        // From here on add and commit of the table return at once, so a file with a hole in it
        // can't be committed.
        failed = true;
        return failure(cannotWrite(path, why));
    }
    // A zip error that the file caused is told as the file's own failure.
    Result<> zipFailed()
    {
        return fail(file.failure() != CheckedSaveFile::Failure::None
                        ? file.errorText()
                        : QStringLiteral("写入 zip 文件出错"));
    }

    Result<> openCsv();
    Result<> addCsv(const QStringList& fields);
    Result<> commitCsv();
    Result<> openXlsx();
    void writeXlsxRow(qint64 line, const QStringList& fields);
    Result<> addXlsx(const QStringList& fields);
    Result<> commitXlsx();
    bool flushSheet();

    QString path;
    ExportFormat format;
    QList<ExportColumn> columns;
    // Declared before the workbook's parts, so that a table dropped without a
    // commit ends them first, and then the checked file, which leaves the
    // target as it was.
    CheckedSaveFile file;
    // Set by the first failure and never cleared.
    bool failed = false;
    // Data rows only; the header row is not counted. Both formats derive the place of the next row
    // from it.
    qint64 rows = 0;
    // CSV
    std::optional<QStringEncoder> encoder;
    // Encoded records that have not yet gone to the file; commitCsv writes what is left.
    QByteArray buffer;
    // xlsx
    std::optional<QuaZip> zip;
    // Stays open from openXlsx to commitXlsx while rows arrive. It is declared after the zip so
    // that it is destroyed before it.
    std::optional<ZipPart> sheet;
    // The sheet's XML is gathered here and goes to the zip in large writes:
    // the zip takes each small write of the XML writer on its own.
    QBuffer sheetBuffer;
    // Writes into sheetBuffer and so is declared after it, to be destroyed first.
    std::optional<QXmlStreamWriter> xml;
};

namespace {

QStringList captionsOf(const QList<ExportColumn>& columns)
{
    QStringList captions;
    for (const ExportColumn& column : columns)
        captions.append(column.caption);
    return captions;
}

} // namespace

Result<> TableExport::Writer::openCsv()
{
    const bool gbk = format == ExportFormat::CsvGbk;
    // Made in place: an encoder moved from another forgets its errors.
    if (gbk)
        encoder.emplace("GBK");
    else
        encoder.emplace(QStringEncoder::Utf8);
    // GBK depends on what the Qt of this system can convert. The flag is set by hand because this
    // text is not about the path, which fail() would put in front.
    if (!encoder->isValid()) {
        failed = true;
        return failure(QStringLiteral("本系统不支持 GBK 编码。"));
    }
    if (!gbk)
        buffer.append("\xEF\xBB\xBF");
    // The header only enters the buffer, so a table without rows still gets its header when
    // commitCsv writes the buffer out.
    buffer.append(encoder->encode(csvRecord(captionsOf(columns))));
    return {};
}

Result<> TableExport::Writer::addCsv(const QStringList& fields)
{
    const QByteArray bytes = encoder->encode(csvRecord(fields));
    // Checked before the bytes are appended, so a row with a replaced character never reaches the
    // buffer. The row is not counted yet, hence rows + 1: after four good rows the message names
    // address 5.
    if (encoder->hasError()) {
        failed = true;
        return failure(QStringLiteral("第 %1 个地址（%2）中有 GBK 无法表示的字符；"
                                      "请改用 UTF-8 或 .xlsx 导出。")
                           .arg(rows + 1)
                           .arg(fields.value(0)));
    }
    buffer.append(bytes);
    ++rows;
    // Records collect until there are at least 65536 bytes, which spares a file write per row. The
    // test follows a whole record, so the buffer may run somewhat over that size.
    if (buffer.size() >= (1 << 16)) {
        if (!file.writeAll(buffer))
            return fail(file.errorText());
        buffer.clear();
    }
    return {};
}

Result<> TableExport::Writer::commitCsv()
{
    // Writes the remainder first; if that fails, the commit is not tried and the target is not
    // replaced.
    if (!file.writeAll(buffer) || !file.commit())
        return fail(file.errorText());
    return {};
}

Result<> TableExport::Writer::openXlsx()
{
    zip.emplace(&file);
    // Otherwise closing the zip would close the checked file too, and commitXlsx still has to
    // commit it afterwards.
    zip->setAutoClose(false);
    if (!zip->open(QuaZip::mdCreate))
        return zipFailed();
    for (const auto& [name, text] :
         {std::pair{"[Content_Types].xml", kContentTypes}, std::pair{"_rels/.rels", kPackageRels},
          std::pair{"xl/workbook.xml", kWorkbook},
          std::pair{"xl/_rels/workbook.xml.rels", kWorkbookRels}}) {
        // One part per turn, closed before the next is opened, since the zip takes one entry at a
        // time.
        ZipPart part(*zip, QString::fromLatin1(name));
        const qint64 length = qint64(qstrlen(text));
        // The length is in bytes, as the constants are byte strings. A short write counts as a
        // failure just like an error on open or close.
        if (!part.ok() || part.device().write(text, length) != length || !part.close())
            return zipFailed();
    }

    sheet.emplace(*zip, QStringLiteral("xl/worksheets/sheet1.xml"));
    if (!sheet->ok())
        return zipFailed();
    // The XML writer gets this memory buffer as its device, not the zip part; flushSheet carries
    // the bytes over.
    sheetBuffer.open(QIODevice::WriteOnly);
    xml.emplace(&sheetBuffer);
    xml->writeStartDocument(QStringLiteral("1.0"), true);
    xml->writeStartElement(QStringLiteral("worksheet"));
    // Comes right after the start element so that the declaration lands on worksheet itself; the
    // elements inside, written without a prefix, then belong to that namespace.
    xml->writeDefaultNamespace(
        QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main"));
    // The sheet format wants cols before sheetData, so the widths are written before the first
    // row.
    xml->writeStartElement(QStringLiteral("cols"));
    for (qsizetype i = 0; i < columns.size(); ++i) {
        const QString column = QString::number(i + 1);
        xml->writeEmptyElement(QStringLiteral("col"));
        // Columns count from 1 here, and min equal to max makes each entry cover a single column.
        xml->writeAttribute(QStringLiteral("min"), column);
        xml->writeAttribute(QStringLiteral("max"), column);
        xml->writeAttribute(QStringLiteral("width"), QString::number(columns[i].width));
        xml->writeAttribute(QStringLiteral("customWidth"), QStringLiteral("1"));
    }
    xml->writeEndElement();
    // This element and worksheet stay open while rows are added; writeEndDocument in commitXlsx
    // closes both.
    xml->writeStartElement(QStringLiteral("sheetData"));
    writeXlsxRow(1, captionsOf(columns));
    return {};
}

void TableExport::Writer::writeXlsxRow(qint64 line, const QStringList& fields)
{
    const QString number = QString::number(line);
    xml->writeStartElement(QStringLiteral("row"));
    xml->writeAttribute(QStringLiteral("r"), number);
    for (int column = 0; column < fields.size(); ++column) {
        if (fields[column].isEmpty())
            continue;
        xml->writeStartElement(QStringLiteral("c"));
        xml->writeAttribute(QStringLiteral("r"), columnLetters(column) + number);
        // The text sits in the cell itself, so the package needs no shared strings part, and a
        // value such as "007" stays text.
        xml->writeAttribute(QStringLiteral("t"), QStringLiteral("inlineStr"));
        xml->writeStartElement(QStringLiteral("is"));
        xml->writeStartElement(QStringLiteral("t"));
        const QString& text = fields[column];
        // Without this mark a reader may drop spaces at the ends of the text. front() and back()
        // need a text that is not empty, which the check above ensures.
        if (text.front().isSpace() || text.back().isSpace())
            xml->writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
        // escapeCellText deals only with what XML cannot carry; writeCharacters then escapes "<"
        // and "&".
        xml->writeCharacters(escapeCellText(text));
        xml->writeEndElement();
        xml->writeEndElement();
        xml->writeEndElement();
    }
    xml->writeEndElement();
}

Result<> TableExport::Writer::addXlsx(const QStringList& fields)
{
    if (rows >= kMaxSheetRows) {
        return fail(
            QStringLiteral("一个工作表最多容纳 %1 个地址，请改用 CSV 导出。").arg(kMaxSheetRows));
    }
    writeXlsxRow(rows + 2, fields);
    ++rows;
    if (sheetBuffer.size() >= (1 << 16) && !flushSheet())
        return zipFailed();
    return {};
}

bool TableExport::Writer::flushSheet()
{
    // A reference to the buffer's own array, so the size has to be compared before the array is
    // cleared below.
    const QByteArray& bytes = sheetBuffer.data();
    const bool written = sheet->device().write(bytes) == bytes.size();
    sheetBuffer.buffer().clear();
    // Clearing the array does not move the write position; without the seek the next XML would be
    // written at the old offset.
    sheetBuffer.seek(0);
    return written;
}

Result<> TableExport::Writer::commitXlsx()
{
    // The workbook replaces the target only when every byte of it is on the disk.
    xml->writeEndDocument();
    const bool written = !xml->hasError() && flushSheet();
    xml.reset();
    if (!written || !sheet->close())
        return zipFailed();
    // The order from here is fixed: the part ends before its zip, the zip writes its directory on
    // close, and only then is the checked file committed.
    sheet.reset();
    zip->close();
    if (zip->getZipError() != ZIP_OK)
        return zipFailed();
    zip.reset();
    if (!file.commit())
        return fail(file.errorText());
    return {};
}

TableExport::TableExport(const QString& path, ExportFormat format, QList<ExportColumn> columns)
    : m_writer(std::make_unique<Writer>(path, format, std::move(columns)))
{
}

// Defined here because the unique_ptr needs the complete Writer to delete it, and the header only
// declares that type.
TableExport::~TableExport() = default;

Result<> TableExport::open()
{
    if (!m_writer->file.open())
        return m_writer->fail(m_writer->file.errorText());
    return m_writer->format == ExportFormat::Xlsx ? m_writer->openXlsx() : m_writer->openCsv();
}

Result<> TableExport::add(const QStringList& fields)
{
    // The text is empty because the call that failed first has already returned the description.
    if (m_writer->failed)
        return failure(QString());
    return m_writer->format == ExportFormat::Xlsx ? m_writer->addXlsx(fields)
                                                  : m_writer->addCsv(fields);
}

Result<> TableExport::commit()
{
    if (m_writer->failed)
        return failure(QString());
    return m_writer->format == ExportFormat::Xlsx ? m_writer->commitXlsx() : m_writer->commitCsv();
}

qint64 TableExport::rows() const
{
    return m_writer->rows;
}

ExportFormat exportFormatForPath(const QString& path)
{
    // Only what follows the last dot counts, in any letter case: "a.b.XLSX" gives Xlsx, and a name
    // without a suffix gives CSV.
    return QFileInfo(path).suffix().compare(u"xlsx", Qt::CaseInsensitive) == 0
               ? ExportFormat::Xlsx
               : ExportFormat::CsvUtf8;
}

Result<ExportFormat> exportFormatNamed(const QString& name, const QString& path)
{
    const QString lower = name.toLower();
    if (lower.isEmpty())
        return exportFormatForPath(path);
    if (lower == u"xlsx")
        return ExportFormat::Xlsx;
    if (lower == u"csv" || lower == u"utf-8" || lower == u"utf8")
        return ExportFormat::CsvUtf8;
    // Both names lead to the same GBK encoder, so addCsv refuses a character that GBK lacks under
    // either of them.
    if (lower == u"gbk" || lower == u"gb18030")
        return ExportFormat::CsvGbk;
    return failure(QStringLiteral("不认识的格式: %1 (可用 csv、gbk、xlsx)").arg(name));
}

QString csvRecord(const QStringList& fields, QChar delimiter)
{
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += delimiter;
        const QString& field = fields[i];
        // Spaces at the ends are quoted too, as some readers trim bare fields. An empty field
        // stays bare.
        const bool quote =
            field.contains(delimiter) || field.contains(u'"') || field.contains(u'\n') ||
            field.contains(u'\r') ||
            (!field.isEmpty() && (field.front().isSpace() || field.back().isSpace()));
        if (quote) {
            QString escaped = field;
            // A quote inside a quoted field is doubled: a"b becomes "a""b".
            escaped.replace(u'"', QStringLiteral("\"\""));
            line += u'"' + escaped + u'"';
        } else {
            line += field;
        }
    }
    line += QStringLiteral("\r\n");
    return line;
}

namespace {

// Writes the header row of the columns and the rows that next gives (it fills
// the fields of one row and returns true, or returns false after the last).
ExportResult exportTable(const QString& path, ExportFormat format, QList<ExportColumn> columns,
                         const std::function<bool(QStringList& fields)>& next,
                         const ProgressHandler& progress, qint64 total)
{
    TableExport table(path, format, std::move(columns));
    if (Result<> opened = table.open(); !opened)
        return {std::unexpected(opened.error()), 0};
    // One list serves all rows, so next has to replace its content and not append to it.
    QStringList fields;
    while (next(fields)) {
        if (Result<> added = table.add(fields); !added)
            return {std::unexpected(added.error()), table.rows()};
        // Asked after rows 1000, 2000 and so on: a table of 2500 rows asks twice, and there is no
        // call at the end. A cancel returns without commit, and the destructor of table drops the
        // file.
        if (progress && table.rows() % kExportProgressEveryRows == 0 &&
            !progress(table.rows(), total))
            return {ExportEnd::Cancelled, table.rows()};
    }
    if (Result<> committed = table.commit(); !committed)
        return {std::unexpected(committed.error()), table.rows()};
    return {ExportEnd::Written, table.rows()};
}

} // namespace

ExportResult exportAddresses(const QString& path, ExportFormat format, const RowSource& next,
                             const ProgressHandler& progress, qint64 total)
{
    AddressRow row;
    return exportTable(
        path, format, addressColumns(),
        [&](QStringList& fields) {
            if (!next(row))
                return false;
            fields = {row.email, row.company, row.product};
            return true;
        },
        progress, total);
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

ExportResult exportAddresses(const QString& path, ExportFormat format,
                             const std::vector<AddressRow>& rows, const FieldValueTable& further,
                             const ProgressHandler& progress)
{
    QList<ExportColumn> columns = addressColumns();
    // The further columns follow the fixed three in the order of names(), the same order in which
    // the callback below appends the values.
    for (const QString& name : further.names())
        columns.append({name, 20});
    std::size_t index = 0;
    return exportTable(
        path, format, columns,
        [&](QStringList& fields) {
            if (index >= rows.size())
                return false;
            const AddressRow& row = rows[index];
            fields = {row.email, row.company, row.product};
            for (int column = 0; column < further.names().size(); ++column)
                fields.append(further.value(qsizetype(index), column).toString());
            // Raised only after the values are read, because index also selects the row in
            // further.
            ++index;
            return true;
        },
        progress, qint64(rows.size()));
}

} // namespace tarvolin::transfer
