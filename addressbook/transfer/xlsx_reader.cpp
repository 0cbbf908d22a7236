#include "addressbook/transfer/xlsx_reader.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <cmath>
#include <map>

namespace tarvolin::transfer {

namespace {

constexpr int kProgressEveryRows = 512;
// A sheet has at most the columns A to XFD.
constexpr int kMaxColumns = 16384;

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

// Reads a part of the zip whole with a handler per start element. False with
// an error text when the part is missing or no well-formed XML.
class PartReader {
public:
    PartReader(const QString& zipPath, const QString& part)
        : m_file(zipPath, part, QuaZip::csInsensitive)
        , m_part(part)
    {
    }

    bool open() { return m_file.open(QIODevice::ReadOnly); }
    QuaZipFile& file() { return m_file; }
    const QString& part() const { return m_part; }

    // Closes the part; false when the zip reported damage (a CRC error).
    bool close()
    {
        m_file.close();
        return m_file.getZipError() == UNZ_OK;
    }

private:
    QuaZipFile m_file;
    QString m_part;
};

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
    QXmlStreamReader xml(&reader.file());
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship") {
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
        *error = xml.errorString();
        return std::nullopt;
    }
    return result;
}

// The text of a string item (<si>) or inline string (<is>): its <t> elements,
// those of rich-text runs included, without phonetic runs (<rPh>).
QString readStringItem(QXmlStreamReader& xml)
{
    QString text;
    const QString end = xml.name().toString();
    int phonetic = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == u"rPh")
                ++phonetic;
            else if (xml.name() == u"t" && phonetic == 0)
                text += xml.readElementText();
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

OpenResult XlsxReader::open(const QString& path, const TableOptions& options)
{
    const QString name = QFileInfo(path).fileName();
    {
        QuaZip zip(path);
        if (!zip.open(QuaZip::mdUnzip)) {
            return {nullptr,
                    QStringLiteral("“%1”不是有效的 .xlsx 工作簿（zip 文件已损坏）。").arg(name)};
        }
    }
    QString error;
    // The package names its workbook; Excel and LibreOffice put it here.
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    const auto packageRels =
        readRelationships(path, QStringLiteral("_rels/.rels"), QString(), &error);
    if (!packageRels)
        return {nullptr, damaged(name, QStringLiteral("_rels/.rels"), error)};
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
            return {nullptr,
                    QStringLiteral("“%1”是 zip 文件，但不是 .xlsx 工作簿（其中没有工作簿）。")
                        .arg(name)};
        }
        QXmlStreamReader xml(&part.file());
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"sheet") {
                reader->m_info.sheets.append(
                    xml.attributes().value(QLatin1String("name")).toString());
                sheetIds.push_back(relationshipId(xml.attributes()));
            }
        }
        if (xml.hasError())
            return {nullptr, damaged(name, workbookPart, xml.errorString())};
    }
    if (sheetIds.empty())
        return {nullptr, QStringLiteral("工作簿“%1”中没有工作表。").arg(name)};

    const QString folder = folderOf(workbookPart);
    const QString relsPart = (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) +
                             QStringLiteral("_rels/") + QFileInfo(workbookPart).fileName() +
                             QStringLiteral(".rels");
    const auto workbookRels = readRelationships(path, relsPart, folder, &error);
    if (!workbookRels)
        return {nullptr, damaged(name, relsPart, error)};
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
            return {nullptr,
                    QStringLiteral("工作簿“%1”中没有工作表“%2”。").arg(name, options.sheet)};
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
            return {nullptr, QStringLiteral("工作簿“%1”中找不到工作表“%2”的内容。")
                                 .arg(name, reader->m_info.sheets[index])};
        }
    }
    return {std::move(reader), {}};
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
            QXmlStreamReader xml(&part.file());
            while (!xml.atEnd()) {
                if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si")
                    m_shared.append(readStringItem(xml));
            }
            const QString name = file.fileName();
            if (xml.hasError()) {
                m_shared.clear();
                return damaged(name, m_sharedStringsPart, xml.errorString());
            }
            if (!part.close()) {
                m_shared.clear();
                return damaged(name, m_sharedStringsPart, QStringLiteral("校验和不符"));
            }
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
        return ReadResult::failed(*error);
    const QStringList& shared = m_shared;

    PartReader part(m_path, m_sheetPart);
    if (!part.open())
        return ReadResult::failed(QStringLiteral("工作簿“%1”中找不到工作表的内容。").arg(name));
    const qint64 total = part.file().usize();
    QXmlStreamReader xml(&part.file());

    TableRecord record;
    qint64 lastRow = 0;
    qint64 rowsSeen = 0;
    bool inRow = false;
    int nextColumn = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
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
                while (!xml.atEnd()) {
                    const auto inner = xml.readNext();
                    if (inner == QXmlStreamReader::StartElement) {
                        if (xml.name() == u"v") {
                            value = xml.readElementText();
                            hasValue = true;
                        } else if (xml.name() == u"is") {
                            value = readStringItem(xml);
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
                            return ReadResult::failed(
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
                return {ReadResult::Status::Stopped, {}};
            if (progress && ++rowsSeen % kProgressEveryRows == 0 &&
                !progress(part.file().pos(), total))
                return {ReadResult::Status::Cancelled, {}};
        }
    }
    if (xml.hasError())
        return ReadResult::failed(damaged(name, m_sheetPart, xml.errorString()));
    if (!part.close())
        return ReadResult::failed(damaged(name, m_sheetPart, QStringLiteral("校验和不符")));
    return {};
}

} // namespace tarvolin::transfer
