#include "addressbook/transfer/xlsx_reader.h"

#include "addressbook/transfer/csv_reader.h"
#include "addressbook/transfer/xlsx_xml_scanner.h"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace tarvolin::transfer {

namespace {

constexpr int kProgressEveryRows = 512;
// A sheet has at most the columns A to XFD.
constexpr int kMaxColumns = 16384;
// A cell or shared string is bounded as a field of a text file is.
constexpr qsizetype kMaxCellBytes = CsvReader::kMaxFieldBytes;
// The XML text between two "<": a cell of kMaxCellBytes written with
// character references at most, with room to spare.
constexpr qint64 kMaxTextRun = 8 * kMaxCellBytes;
// A part may inflate to this many bytes whatever its compressed size, and
// beyond it to kMaxInflateRatio times its compressed size: ordinary XML
// compresses some ten times, a zip bomb thousands of times.
constexpr qint64 kInflateAllowance = qint64(32) << 20;
constexpr qint64 kMaxInflateRatio = 100;
// Shared strings held in memory at most.
constexpr qsizetype kMaxSharedStrings = qsizetype(1) << 22;

// Resolves a relationship target against the folder of the part that names it.
QString resolvePart(const QString& baseFolder, const QString& target)
{
    if (target.startsWith(QLatin1Char('/')))
        return target.mid(1);
    QStringList parts = baseFolder.isEmpty() ? QStringList() : baseFolder.split(QLatin1Char('/'));
    for (const QString& piece : target.split(QLatin1Char('/'))) {
        if (piece == u"..") {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (!piece.isEmpty() && piece != u".") {
            parts.append(piece);
        }
    }
    return parts.join(QLatin1Char('/'));
}

QString folderOf(const QString& part)
{
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : part.left(slash);
}

struct Relationship {
    QString type;
    QString target;
};

// A part of the zip as the XML reader reads it: the inflated bytes of the
// part, cut off with a fault when the zip reports damage, when the part
// inflates far beyond what its compressed size allows (a zip bomb) or when a
// text or tag runs on beyond any cell (a cell of a hundred megabytes). The
// XML reader then ends with an error instead of waiting for more data.
class GuardedPart final : public QIODevice {
public:
    enum class Fault { None, Damaged, TooLarge, HugeText };

    explicit GuardedPart(QuaZipFile& file)
        : m_file(file)
    {
    }

    bool start(qint64 compressedSize)
    {
        m_limit = std::max(kInflateAllowance, compressedSize * kMaxInflateRatio);
        return QIODevice::open(QIODevice::ReadOnly);
    }
    Fault fault() const { return m_fault; }
    qint64 inflated() const { return m_inflated; }

    bool isSequential() const override { return true; }
    bool atEnd() const override { return m_fault != Fault::None || m_ended; }
    qint64 bytesAvailable() const override { return QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_fault != Fault::None || m_ended)
            return -1;
        if (maxSize <= 0)
            return 0;
        const qint64 got = m_file.read(data, std::min(maxSize, m_limit - m_inflated + 1));
        if (got < 0 || m_file.getZipError() != UNZ_OK)
            return failWith(Fault::Damaged);
        if (got == 0) {
            if (!m_file.atEnd())
                return failWith(Fault::Damaged);
            m_ended = true;
            return -1;
        }
        m_inflated += got;
        if (m_inflated > m_limit)
            return failWith(Fault::TooLarge);
        for (qint64 i = 0; i < got; ++i) {
            if (data[i] == '<')
                m_run = 0;
            else if (++m_run > kMaxTextRun)
                return failWith(Fault::HugeText);
        }
        return got;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 failWith(Fault fault)
    {
        m_fault = fault;
        return -1;
    }

    QuaZipFile& m_file;
    qint64 m_limit = 0;
    qint64 m_inflated = 0;
    qint64 m_run = 0;
    bool m_ended = false;
    Fault m_fault = Fault::None;
};

// One part of the zip, opened for an XML reader.
class PartReader {
public:
    PartReader(const QString& zipPath, const QString& part)
        : m_file(zipPath, part, QuaZip::csInsensitive)
        , m_guard(m_file)
        , m_part(part)
    {
    }

    bool open() { return m_file.open(QIODevice::ReadOnly) && m_guard.start(m_file.csize()); }
    QIODevice* device() { return &m_guard; }
    const QString& part() const { return m_part; }
    qint64 inflatedSize() const { return m_file.usize(); }
    qint64 inflated() const { return m_guard.inflated(); }

    // Why the XML reader stopped with its error: what the guard found, else
    // the XML reader's own description.
    QString why(const QXmlStreamReader& xml) const
    {
        switch (m_guard.fault()) {
        case GuardedPart::Fault::Damaged:
            return QStringLiteral("压缩的数据已损坏");
        case GuardedPart::Fault::TooLarge:
            return QStringLiteral("解压后过大，可能是恶意构造的文件");
        case GuardedPart::Fault::HugeText:
            return QStringLiteral("其中一段文字超过 %1 MB").arg(kMaxTextRun >> 20);
        case GuardedPart::Fault::None:
            break;
        }
        if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
            return QStringLiteral("内容在中途结束");
        return QStringLiteral("内容不是有效的 XML，第 %1 行第 %2 列")
            .arg(xml.lineNumber())
            .arg(xml.columnNumber());
    }

    // Closes the part; false when the zip reported damage (a CRC error).
    bool close()
    {
        m_guard.close();
        m_file.close();
        return m_file.getZipError() == UNZ_OK;
    }

private:
    QuaZipFile m_file;
    GuardedPart m_guard;
    QString m_part;
};

// The XML reader's next token, or false at the end of the part and on an
// error (which a read error of the device is too): the reader then reports
// no further tokens, so that no loop waits for data that never comes.
bool nextToken(QXmlStreamReader& xml, QXmlStreamReader::TokenType* token)
{
    if (xml.atEnd() || xml.hasError())
        return false;
    *token = xml.readNext();
    return !xml.hasError() && *token != QXmlStreamReader::EndDocument;
}

QString damaged(const QString& name, const QString& part, const QString& why)
{
    return QStringLiteral("工作簿“%1”已损坏（%2：%3）。").arg(name, part, why);
}

// The attribute "id" of the relationships namespace, in transitional or strict form.
QString relationshipId(const QXmlStreamAttributes& attributes)
{
    for (const QXmlStreamAttribute& attribute : attributes) {
        if (attribute.name() == u"id" && !attribute.namespaceUri().isEmpty())
            return attribute.value().toString();
    }
    return {};
}

std::optional<std::map<QString, Relationship>> readRelationships(const QString& zipPath,
                                                                 const QString& relsPart,
                                                                 const QString& sourceFolder,
                                                                 QString* error)
{
    std::map<QString, Relationship> result;
    PartReader reader(zipPath, relsPart);
    if (!reader.open())
        return result; // a missing relationships part names nothing
    QXmlStreamReader xml(reader.device());
    QXmlStreamReader::TokenType token{};
    while (nextToken(xml, &token)) {
        if (token == QXmlStreamReader::StartElement && xml.name() == u"Relationship") {
            const auto attributes = xml.attributes();
            const QString target = attributes.value(QLatin1String("Target")).toString();
            if (attributes.value(QLatin1String("TargetMode")) == u"External")
                continue;
            result[attributes.value(QLatin1String("Id")).toString()] = {
                attributes.value(QLatin1String("Type")).toString(),
                resolvePart(sourceFolder, target)};
        }
    }
    if (xml.hasError()) {
        *error = reader.why(xml);
        return std::nullopt;
    }
    return result;
}

// True when a text is longer than a cell may be, in UTF-8 bytes.
bool tooLongForACell(const QString& text)
{
    return text.size() * 3 > kMaxCellBytes && QStringView(text).toUtf8().size() > kMaxCellBytes;
}

enum class Token { Start, End, Other };
enum class CellType { Number, Shared, Boolean, Inline, Text };

CellType cellTypeOf(QStringView type)
{
    if (type == u"s")
        return CellType::Shared;
    if (type == u"b")
        return CellType::Boolean;
    if (type == u"inlineStr")
        return CellType::Inline;
    if (type == u"str" || type == u"e" || type == u"d")
        return CellType::Text;
    return CellType::Number;
}

// A part read through QXmlStreamReader: any XML, with its errors described.
class FullXml {
public:
    explicit FullXml(QIODevice* device)
        : m_xml(device)
    {
    }

    bool next(Token* token)
    {
        QXmlStreamReader::TokenType read{};
        if (!nextToken(m_xml, &read))
            return false;
        *token = read == QXmlStreamReader::StartElement ? Token::Start
                 : read == QXmlStreamReader::EndElement ? Token::End
                                                        : Token::Other;
        return true;
    }
    bool is(QLatin1StringView name) const { return m_xml.name() == name; }
    QString elementText() { return m_xml.readElementText(); }
    void skipElement() { m_xml.skipCurrentElement(); }
    qint64 rowNumber(bool* ok) const
    {
        return m_xml.attributes().value(QLatin1String("r")).toLongLong(ok);
    }
    void cell(int* column, CellType* type) const
    {
        const auto attributes = m_xml.attributes();
        *column = XlsxReader::columnOfReference(attributes.value(QLatin1String("r")));
        *type = cellTypeOf(attributes.value(QLatin1String("t")));
    }
    const QXmlStreamReader& xml() const { return m_xml; }

private:
    QXmlStreamReader m_xml;
};

// A part read through PartScanner, straight over its bytes while a thread
// inflates it: the well-formed XML spreadsheet writers produce, and unsure()
// on anything else.
class ScannedXml {
public:
    explicit ScannedXml(InflatingPart& part)
        : m_scanner(part)
    {
    }

    bool next(Token* token)
    {
        if (m_unsure)
            return false;
        switch (m_scanner.next()) {
        case PartScanner::Token::Start:
            *token = Token::Start;
            return true;
        case PartScanner::Token::End:
            *token = Token::End;
            return true;
        case PartScanner::Token::Text:
            *token = Token::Other;
            return true;
        case PartScanner::Token::Done:
            return false;
        case PartScanner::Token::Unsure:
            break;
        }
        m_unsure = true;
        return false;
    }
    bool unsure() const { return m_unsure || m_scanner.unsure(); }
    qint64 consumed() const { return m_scanner.consumed(); }
    bool is(QLatin1StringView name) const
    {
        return m_scanner.localName() == std::string_view(name.data(), std::size_t(name.size()));
    }
    // The text of an element that holds text only.
    QString elementText()
    {
        QString text;
        for (;;) {
            const PartScanner::Token token = m_scanner.next();
            if (token == PartScanner::Token::Text) {
                text += m_scanner.text();
            } else if (token == PartScanner::Token::End) {
                return text;
            } else {
                m_unsure = true;
                return text;
            }
        }
    }
    void skipElement()
    {
        int depth = 1;
        Token token{};
        while (depth > 0 && next(&token)) {
            if (token == Token::Start)
                ++depth;
            else if (token == Token::End)
                --depth;
        }
    }
    qint64 rowNumber(bool* ok) const
    {
        const std::string_view* value = m_scanner.attribute("r");
        if (value == nullptr) {
            *ok = false;
            return 0;
        }
        if (!value->empty() && value->size() <= 18 &&
            std::all_of(value->begin(), value->end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            qint64 number = 0;
            for (const char c : *value)
                number = number * 10 + (c - '0');
            *ok = true;
            return number;
        }
        return QString::fromUtf8(value->data(), qsizetype(value->size())).toLongLong(ok);
    }
    void cell(int* column, CellType* type) const
    {
        *column = referencedColumn(m_scanner.attribute("r"));
        const std::string_view* value = m_scanner.attribute("t");
        if (value == nullptr)
            *type = CellType::Number;
        else if (*value == "s")
            *type = CellType::Shared;
        else if (*value == "b")
            *type = CellType::Boolean;
        else if (*value == "inlineStr")
            *type = CellType::Inline;
        else if (*value == "str" || *value == "e" || *value == "d")
            *type = CellType::Text;
        else
            *type = CellType::Number;
    }

private:
    static int referencedColumn(const std::string_view* reference)
    {
        if (reference == nullptr)
            return -1;
        if (std::any_of(reference->begin(), reference->end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return XlsxReader::columnOfReference(
                QString::fromUtf8(reference->data(), qsizetype(reference->size())));
        }
        int column = 0;
        std::size_t i = 0;
        for (; i < reference->size(); ++i) {
            char c = (*reference)[i];
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c < 'A' || c > 'Z')
                break;
            column = column * 26 + (c - 'A' + 1);
            if (column > kMaxColumns)
                return -1;
        }
        return i == 0 ? -1 : column - 1;
    }

    PartScanner m_scanner;
    bool m_unsure = false;
};

// The text of a string item (<si>) or inline string (<is>): its <t> elements,
// those of rich-text runs included, without phonetic runs (<rPh>). Stops with
// *tooLong set once the text is longer than a cell may be.
template <class Xml>
QString readStringItem(Xml& xml, QLatin1StringView end, bool* tooLong)
{
    QString text;
    int phonetic = 0;
    Token token{};
    while (xml.next(&token)) {
        if (token == Token::Start) {
            if (xml.is(QLatin1StringView("rPh"))) {
                ++phonetic;
            } else if (xml.is(QLatin1StringView("t")) && phonetic == 0) {
                text += xml.elementText();
                if (tooLongForACell(text)) {
                    *tooLong = true;
                    return {};
                }
            }
        } else if (token == Token::End) {
            if (xml.is(QLatin1StringView("rPh")))
                --phonetic;
            else if (xml.is(end))
                break;
        }
    }
    return XlsxReader::unescape(text);
}

QString numberText(const QString& value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (ok && std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15 &&
        (value.contains(QLatin1Char('E')) || value.contains(QLatin1Char('e')) ||
         value.contains(QLatin1Char('.'))))
        return QString::number(qint64(number));
    return value;
}

// Reads the string items of a shared strings part into *shared; the reason
// the part is refused, or nothing when its tokens have ended.
template <class Xml>
std::optional<QString> readSharedItems(Xml& xml, QStringList* shared)
{
    Token token{};
    while (xml.next(&token)) {
        if (token != Token::Start || !xml.is(QLatin1StringView("si")))
            continue;
        if (shared->size() >= kMaxSharedStrings) {
            return QStringLiteral("共享字符串超过 %1 个")
                .arg(QLocale::c().toString(kMaxSharedStrings));
        }
        bool tooLong = false;
        shared->append(readStringItem(xml, QLatin1StringView("si"), &tooLong));
        if (tooLong) {
            return QStringLiteral("第 %1 个共享字符串超过 %2 MB")
                .arg(shared->size())
                .arg(kMaxCellBytes >> 20);
        }
    }
    return std::nullopt;
}

// Where a read of the sheet is: the records it has seen, and how many of the
// first of them it is not to hand on (a read again of a part whose first
// records were handed on by a read before it).
struct SheetProgress {
    qint64 records = 0;
    qint64 handedOn = 0;
};

// Reads the rows of a sheet part; the end of the read, or nothing when the
// part's tokens have ended.
template <class Xml, class Position>
std::optional<ReadResult> readSheetRows(Xml& xml, const QStringList& shared, const QString& name,
                                        const QString& sheetPart, const RecordHandler& onRecord,
                                        const ProgressHandler& progress, Position position,
                                        qint64 total, SheetProgress* seen)
{
    const auto cellTooLong = [&](qint64 row) {
        return failure(QStringLiteral("工作簿“%1”第 %2 行的一个单元格超过 %3 MB。")
                           .arg(name)
                           .arg(row)
                           .arg(kMaxCellBytes >> 20));
    };

    TableRecord record;
    qint64 lastRow = 0;
    bool inRow = false;
    int nextColumn = 0;
    Token token{};
    while (xml.next(&token)) {
        if (token == Token::Start) {
            if (xml.is(QLatin1StringView("row"))) {
                bool ok = false;
                const qint64 number = xml.rowNumber(&ok);
                record.row = ok && number > lastRow ? number : lastRow + 1;
                record.fields.clear();
                inRow = true;
                nextColumn = 0;
            } else if (xml.is(QLatin1StringView("c")) && inRow) {
                int column = -1;
                CellType type{};
                xml.cell(&column, &type);
                if (column < 0)
                    column = nextColumn;
                QString value;
                bool hasValue = false;
                Token inner{};
                while (xml.next(&inner)) {
                    if (inner == Token::Start) {
                        if (xml.is(QLatin1StringView("v"))) {
                            value = xml.elementText();
                            hasValue = true;
                            if (tooLongForACell(value))
                                return cellTooLong(record.row);
                        } else if (xml.is(QLatin1StringView("is"))) {
                            bool tooLong = false;
                            value = readStringItem(xml, QLatin1StringView("is"), &tooLong);
                            if (tooLong)
                                return cellTooLong(record.row);
                            hasValue = true;
                        } else {
                            xml.skipElement();
                        }
                    } else if (inner == Token::End && xml.is(QLatin1StringView("c"))) {
                        break;
                    }
                }
                if (hasValue) {
                    switch (type) {
                    case CellType::Shared: {
                        bool ok = false;
                        const int index = value.toInt(&ok);
                        if (!ok || index < 0 || index >= shared.size()) {
                            return failure(
                                damaged(name, sheetPart,
                                        QStringLiteral("第 %1 行引用了不存在的共享字符串")
                                            .arg(record.row)));
                        }
                        value = shared[index];
                        break;
                    }
                    case CellType::Boolean:
                        value = value.trimmed() == u"1" ? QStringLiteral("TRUE")
                                                        : QStringLiteral("FALSE");
                        break;
                    case CellType::Inline:
                        // read and unescaped with its <is> element
                        break;
                    case CellType::Text:
                        value = XlsxReader::unescape(value);
                        break;
                    case CellType::Number:
                        value = numberText(value.trimmed());
                        break;
                    }
                    while (record.fields.size() <= column)
                        record.fields.append(QString());
                    record.fields[column] = value;
                }
                nextColumn = column + 1;
            }
        } else if (token == Token::End && xml.is(QLatin1StringView("row")) && inRow) {
            inRow = false;
            lastRow = record.row;
            if (++seen->records > seen->handedOn) {
                seen->handedOn = seen->records;
                if (!onRecord(record))
                    return ReadEnd::Stopped;
            }
            if (progress && seen->records % kProgressEveryRows == 0 && !progress(position(), total))
                return ReadEnd::Cancelled;
        }
    }
    return std::nullopt;
}

} // namespace

QString XlsxReader::unescape(const QString& text)
{
    if (!text.contains(u"_x"))
        return text;
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString result;
    qsizetype last = 0;
    auto it = escape.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        result += QChar(char16_t(match.captured(1).toUShort(nullptr, 16)));
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result;
}

int XlsxReader::columnOfReference(QStringView reference)
{
    int column = 0;
    qsizetype i = 0;
    for (; i < reference.size() && reference[i].isLetter(); ++i) {
        const char16_t c = reference[i].toUpper().unicode();
        if (c < u'A' || c > u'Z')
            return -1;
        column = column * 26 + (c - u'A' + 1);
        if (column > kMaxColumns)
            return -1;
    }
    return i == 0 ? -1 : column - 1;
}

Result<std::unique_ptr<TableReader>> XlsxReader::open(const QString& path,
                                                      const TableOptions& options)
{
    const QString name = QFileInfo(path).fileName();
    {
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdUnzip)) {
            return failure(
                QStringLiteral("“%1”不是有效的 .xlsx 工作簿（zip 文件已损坏）。").arg(name));
        }
    }
    QString error;
    // The package names its workbook; Excel and LibreOffice put it here.
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    const auto packageRels =
        readRelationships(path, QStringLiteral("_rels/.rels"), QString(), &error);
    if (!packageRels)
        return failure(damaged(name, QStringLiteral("_rels/.rels"), error));
    for (const auto& [id, relationship] : *packageRels) {
        if (relationship.type.endsWith(u"/officeDocument"))
            workbookPart = relationship.target;
    }

    std::unique_ptr<XlsxReader> reader(new XlsxReader);
    reader->m_path = path;
    reader->m_info.kind = TableKind::Workbook;
    reader->m_info.size = QFileInfo(path).size();

    std::vector<QString> sheetIds;
    {
        PartReader part(path, workbookPart);
        if (!part.open()) {
            return failure(
                QStringLiteral("“%1”是 zip 文件，但不是 .xlsx 工作簿（其中没有工作簿）。")
                    .arg(name));
        }
        QXmlStreamReader xml(part.device());
        QXmlStreamReader::TokenType token{};
        while (nextToken(xml, &token)) {
            if (token == QXmlStreamReader::StartElement && xml.name() == u"sheet") {
                reader->m_info.sheets.append(
                    xml.attributes().value(QLatin1String("name")).toString());
                sheetIds.push_back(relationshipId(xml.attributes()));
            }
        }
        if (xml.hasError())
            return failure(damaged(name, workbookPart, part.why(xml)));
    }
    if (sheetIds.empty())
        return failure(QStringLiteral("工作簿“%1”中没有工作表。").arg(name));

    const QString folder = folderOf(workbookPart);
    const QString relsPart = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) +
                             QStringLiteral("_rels/") + QFileInfo(workbookPart).fileName() +
                             QStringLiteral(".rels");
    const auto workbookRels = readRelationships(path, relsPart, folder, &error);
    if (!workbookRels)
        return failure(damaged(name, relsPart, error));
    for (const auto& [id, relationship] : *workbookRels) {
        if (relationship.type.endsWith(u"/sharedStrings"))
            reader->m_sharedStringsPart = relationship.target;
    }

    int index = 0;
    if (!options.sheet.isEmpty()) {
        index = -1;
        for (int i = 0; i < reader->m_info.sheets.size(); ++i) {
            if (reader->m_info.sheets[i].compare(options.sheet, Qt::CaseInsensitive) == 0) {
                index = i;
                break;
            }
        }
        bool isNumber = false;
        const int number = options.sheet.toInt(&isNumber);
        if (index < 0 && isNumber && number >= 1 && number <= reader->m_info.sheets.size())
            index = number - 1;
        if (index < 0) {
            return failure(QStringLiteral("工作簿“%1”中没有工作表“%2”。").arg(name, options.sheet));
        }
    }
    reader->m_info.sheet = index;
    const auto found = workbookRels->find(sheetIds[std::size_t(index)]);
    reader->m_sheetPart = found != workbookRels->end()
                              ? found->second.target
                              : QStringLiteral("xl/worksheets/sheet%1.xml").arg(index + 1);
    {
        PartReader sheet(path, reader->m_sheetPart);
        if (!sheet.open()) {
            return failure(QStringLiteral("工作簿“%1”中找不到工作表“%2”的内容。")
                               .arg(name, reader->m_info.sheets[index]));
        }
    }
    return std::unique_ptr<TableReader>(std::move(reader));
}

std::optional<QString> XlsxReader::loadSharedStrings()
{
    const QFileInfo file(m_path);
    const QDateTime modified = file.lastModified();
    if (m_sharedLoaded && file.size() == m_sharedFileSize && modified == m_sharedFileTime)
        return std::nullopt;
    m_sharedLoaded = false;
    m_shared.clear();
    if (!m_sharedStringsPart.isEmpty() && !scanSharedStrings()) {
        m_shared.clear();
        PartReader part(m_path, m_sharedStringsPart);
        if (part.open()) {
            FullXml xml(part.device());
            const QString name = file.fileName();
            const auto refuse = [&](const QString& why) {
                m_shared.clear();
                m_shared.squeeze();
                return damaged(name, m_sharedStringsPart, why);
            };
            if (const auto why = readSharedItems(xml, &m_shared))
                return refuse(*why);
            if (xml.xml().hasError())
                return refuse(part.why(xml.xml()));
            if (!part.close())
                return refuse(QStringLiteral("校验和不符"));
        }
    }
    m_sharedLoaded = true;
    m_sharedFileSize = file.size();
    m_sharedFileTime = modified;
    return std::nullopt;
}

bool XlsxReader::scanSharedStrings()
{
    InflatingPart part(m_path, m_sharedStringsPart, kInflateAllowance, kMaxInflateRatio,
                       kMaxTextRun);
    if (!part.open())
        return false;
    ScannedXml xml(part);
    return !readSharedItems(xml, &m_shared) && !xml.unsure();
}

ReadResult XlsxReader::read(const RecordHandler& onRecord, const ProgressHandler& progress)
{
    const QString name = QFileInfo(m_path).fileName();
    if (const auto error = loadSharedStrings())
        return failure(*error);
    const QStringList& shared = m_shared;

    // The sheet straight over its bytes while a thread inflates it; where
    // that reader is unsure of the XML, the XML reader reads the part again
    // and hands on the records after those handed on already, so that a part
    // that is no plain spreadsheet XML reads, or fails, exactly as it always did.
    SheetProgress seen;
    {
        InflatingPart part(m_path, m_sheetPart, kInflateAllowance, kMaxInflateRatio, kMaxTextRun);
        if (part.open()) {
            ScannedXml xml(part);
            const std::optional<ReadResult> end = readSheetRows(
                xml, shared, name, m_sheetPart, onRecord, progress, [&] { return xml.consumed(); },
                part.inflatedSize(), &seen);
            if (end && (*end == ReadEnd::Stopped || *end == ReadEnd::Cancelled))
                return *end;
            if (!end && !xml.unsure())
                return ReadEnd::Finished;
        }
    }
    seen.records = 0;

    PartReader part(m_path, m_sheetPart);
    if (!part.open())
        return failure(QStringLiteral("工作簿“%1”中找不到工作表的内容。").arg(name));
    FullXml xml(part.device());
    if (const std::optional<ReadResult> end = readSheetRows(
            xml, shared, name, m_sheetPart, onRecord, progress, [&] { return part.inflated(); },
            part.inflatedSize(), &seen))
        return *end;
    if (xml.xml().hasError())
        return failure(damaged(name, m_sheetPart, part.why(xml.xml())));
    if (!part.close())
        return failure(damaged(name, m_sheetPart, QStringLiteral("校验和不符")));
    return ReadEnd::Finished;
}

} // namespace tarvolin::transfer
