#include "addressbook/transfer/xlsx_reader.h"

#include "addressbook/transfer/csv_reader.h"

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

// The text of a string item (<si>) or inline string (<is>): its <t> elements,
// those of rich-text runs included, without phonetic runs (<rPh>). Stops with
// *tooLong set once the text is longer than a cell may be.
QString readStringItem(QXmlStreamReader& xml, bool* tooLong)
{
    QString text;
    const QString end = xml.name().toString();
    int phonetic = 0;
    QXmlStreamReader::TokenType token{};
    while (nextToken(xml, &token)) {
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == u"rPh") {
                ++phonetic;
            } else if (xml.name() == u"t" && phonetic == 0) {
                text += xml.readElementText();
                if (tooLongForACell(text)) {
                    *tooLong = true;
                    return {};
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (xml.name() == u"rPh")
                --phonetic;
            else if (xml.name() == end)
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
    if (!m_sharedStringsPart.isEmpty()) {
        PartReader part(m_path, m_sharedStringsPart);
        if (part.open()) {
            QXmlStreamReader xml(part.device());
            QXmlStreamReader::TokenType token{};
            const QString name = file.fileName();
            const auto refuse = [&](const QString& why) {
                m_shared.clear();
                m_shared.squeeze();
                return damaged(name, m_sharedStringsPart, why);
            };
            while (nextToken(xml, &token)) {
                if (token != QXmlStreamReader::StartElement || xml.name() != u"si")
                    continue;
                if (m_shared.size() >= kMaxSharedStrings) {
                    return refuse(QStringLiteral("共享字符串超过 %1 个")
                                      .arg(QLocale::c().toString(kMaxSharedStrings)));
                }
                bool tooLong = false;
                m_shared.append(readStringItem(xml, &tooLong));
                if (tooLong) {
                    return refuse(QStringLiteral("第 %1 个共享字符串超过 %2 MB")
                                      .arg(m_shared.size())
                                      .arg(kMaxCellBytes >> 20));
                }
            }
            if (xml.hasError())
                return refuse(part.why(xml));
            if (!part.close())
                return refuse(QStringLiteral("校验和不符"));
        }
    }
    m_sharedLoaded = true;
    m_sharedFileSize = file.size();
    m_sharedFileTime = modified;
    return std::nullopt;
}

ReadResult XlsxReader::read(const RecordHandler& onRecord, const ProgressHandler& progress)
{
    const QString name = QFileInfo(m_path).fileName();
    if (const auto error = loadSharedStrings())
        return failure(*error);
    const QStringList& shared = m_shared;

    PartReader part(m_path, m_sheetPart);
    if (!part.open())
        return failure(QStringLiteral("工作簿“%1”中找不到工作表的内容。").arg(name));
    const qint64 total = part.inflatedSize();
    QXmlStreamReader xml(part.device());
    const auto cellTooLong = [&](qint64 row) {
        return failure(QStringLiteral("工作簿“%1”第 %2 行的一个单元格超过 %3 MB。")
                           .arg(name)
                           .arg(row)
                           .arg(kMaxCellBytes >> 20));
    };

    TableRecord record;
    qint64 lastRow = 0;
    qint64 rowsSeen = 0;
    bool inRow = false;
    int nextColumn = 0;
    QXmlStreamReader::TokenType token{};
    while (nextToken(xml, &token)) {
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == u"row") {
                bool ok = false;
                const qint64 number = xml.attributes().value(QLatin1String("r")).toLongLong(&ok);
                record.row = ok && number > lastRow ? number : lastRow + 1;
                record.fields.clear();
                inRow = true;
                nextColumn = 0;
            } else if (xml.name() == u"c" && inRow) {
                const auto attributes = xml.attributes();
                int column = columnOfReference(attributes.value(QLatin1String("r")));
                if (column < 0)
                    column = nextColumn;
                const QString type = attributes.value(QLatin1String("t")).toString();
                QString value;
                bool hasValue = false;
                QXmlStreamReader::TokenType inner{};
                while (nextToken(xml, &inner)) {
                    if (inner == QXmlStreamReader::StartElement) {
                        if (xml.name() == u"v") {
                            value = xml.readElementText();
                            hasValue = true;
                            if (tooLongForACell(value))
                                return cellTooLong(record.row);
                        } else if (xml.name() == u"is") {
                            bool tooLong = false;
                            value = readStringItem(xml, &tooLong);
                            if (tooLong)
                                return cellTooLong(record.row);
                            hasValue = true;
                        } else {
                            xml.skipCurrentElement();
                        }
                    } else if (inner == QXmlStreamReader::EndElement && xml.name() == u"c") {
                        break;
                    }
                }
                if (hasValue) {
                    if (type == u"s") {
                        bool ok = false;
                        const int index = value.toInt(&ok);
                        if (!ok || index < 0 || index >= shared.size()) {
                            return failure(
                                damaged(name, m_sheetPart,
                                        QStringLiteral("第 %1 行引用了不存在的共享字符串")
                                            .arg(record.row)));
                        }
                        value = shared[index];
                    } else if (type == u"b") {
                        value = value.trimmed() == u"1" ? QStringLiteral("TRUE")
                                                        : QStringLiteral("FALSE");
                    } else if (type == u"inlineStr") {
                        // read and unescaped with its <is> element
                    } else if (type == u"str" || type == u"e" || type == u"d") {
                        value = unescape(value);
                    } else {
                        value = numberText(value.trimmed());
                    }
                    while (record.fields.size() <= column)
                        record.fields.append(QString());
                    record.fields[column] = value;
                }
                nextColumn = column + 1;
            }
        } else if (token == QXmlStreamReader::EndElement && xml.name() == u"row" && inRow) {
            inRow = false;
            lastRow = record.row;
            if (!onRecord(record))
                return ReadEnd::Stopped;
            if (progress && ++rowsSeen % kProgressEveryRows == 0 &&
                !progress(part.inflated(), total))
                return ReadEnd::Cancelled;
        }
    }
    if (xml.hasError())
        return failure(damaged(name, m_sheetPart, part.why(xml)));
    if (!part.close())
        return failure(damaged(name, m_sheetPart, QStringLiteral("校验和不符")));
    return ReadEnd::Finished;
}

} // namespace tarvolin::transfer
