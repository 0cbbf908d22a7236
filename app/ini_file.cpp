#include "app/ini_file.h"

#include "app/checked_save_file.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

namespace tarvolin::ini {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

QByteArrayView trimmed(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// One line of the file as it stands, with what the profile functions see in it.
struct Line {
    enum class Kind { Other, Section, Entry };
    Kind kind = Kind::Other;
    QByteArrayView raw;   // the line with its own line ending, as in the file
    QByteArrayView name;  // section name or key, trimmed
    QByteArrayView value; // entry value, trimmed (quotes still on)
};

std::vector<Line> parse(QByteArrayView content)
{
    std::vector<Line> lines;
    qsizetype pos = 0;
    while (pos < content.size()) {
        qsizetype newline = content.indexOf('\n', pos);
        const qsizetype next = newline < 0 ? content.size() : newline + 1;
        Line line;
        line.raw = content.sliced(pos, next - pos);
        const QByteArrayView text = trimmed(line.raw);
        if (text.startsWith('[')) {
            const qsizetype close = text.indexOf(']');
            if (close > 0) {
                line.kind = Line::Kind::Section;
                line.name = trimmed(text.sliced(1, close - 1));
            }
        } else if (const qsizetype eq = text.indexOf('='); eq >= 0) {
            line.kind = Line::Kind::Entry;
            line.name = trimmed(text.first(eq));
            line.value = trimmed(text.sliced(eq + 1));
        }
        lines.push_back(line);
        pos = next;
    }
    return lines;
}

QByteArrayView withoutEnclosingQuotes(QByteArrayView value)
{
    if (value.size() >= 2) {
        const char first = value.front();
        if ((first == '"' || first == '\'') && value.back() == first)
            return value.sliced(1, value.size() - 2);
    }
    return value;
}

// Index of the section's line, or -1.
qsizetype findSection(const std::vector<Line>& lines, QByteArrayView section)
{
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        if (lines[i].kind == Line::Kind::Section && equalsIgnoringCase(lines[i].name, section))
            return i;
    }
    return -1;
}

QByteArray lineEndingOf(QByteArrayView content)
{
    const qsizetype newline = content.indexOf('\n');
    if (newline > 0 && content[newline - 1] == '\r')
        return QByteArrayLiteral("\r\n");
    if (newline >= 0)
        return QByteArrayLiteral("\n");
    return QByteArrayLiteral("\r\n");
}

} // namespace

ReadResult getString(QByteArrayView section, QByteArrayView key, QByteArrayView defaultValue,
                     int size, const QString& filePath)
{
    ReadResult result;
    result.buffer = QByteArray(qMax(size, 0), '\0');
    if (size <= 0)
        return result;

    QByteArrayView found;
    QByteArray content;
    QFile file(filePath);
    if (file.open(QIODevice::ReadOnly)) {
        content = file.readAll();
        const std::vector<Line> lines = parse(content);
        const qsizetype sectionLine = findSection(lines, section);
        for (qsizetype i = sectionLine + 1; sectionLine >= 0 && i < qsizetype(lines.size()); ++i) {
            if (lines[i].kind == Line::Kind::Section)
                break;
            if (lines[i].kind == Line::Kind::Entry && equalsIgnoringCase(lines[i].name, key)) {
                found = withoutEnclosingQuotes(lines[i].value);
                break;
            }
        }
    }

    const bool useDefault = found.isEmpty();
    const QByteArrayView source = useDefault ? defaultValue : found;
    const qsizetype copied = qMin(source.size(), qsizetype(size - 1));
    std::copy_n(source.data(), copied, result.buffer.data());
    result.count = useDefault ? 0 : int(copied);
    return result;
}

namespace {

// The content with key = value in section: the key's line replaced (keeping
// its line ending), or the entry after the section's last non-blank line, or
// a new section at the end.
QByteArray withEntry(const QByteArray& content, QByteArrayView section, QByteArrayView key,
                     QByteArrayView value)
{
    const QByteArray eol = lineEndingOf(content);
    const QByteArray entry = key.toByteArray() + '=' + value.toByteArray();
    const std::vector<Line> lines = parse(content);
    QByteArray out;
    out.reserve(content.size() + entry.size() + section.size() + 8);

    const qsizetype sectionLine = findSection(lines, section);
    if (sectionLine < 0) {
        out = content;
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += eol;
        out += '[' + section.toByteArray() + ']' + eol + entry + eol;
        return out;
    }

    qsizetype replace = -1;
    qsizetype insertAfter = sectionLine;
    for (qsizetype i = sectionLine + 1; i < qsizetype(lines.size()); ++i) {
        if (lines[i].kind == Line::Kind::Section)
            break;
        if (lines[i].kind == Line::Kind::Entry && equalsIgnoringCase(lines[i].name, key)) {
            replace = i;
            break;
        }
        if (!trimmed(lines[i].raw).isEmpty())
            insertAfter = i;
    }
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const QByteArrayView raw = lines[i].raw;
        if (i == replace) {
            out += entry;
            if (raw.endsWith("\r\n"))
                out += "\r\n";
            else if (raw.endsWith('\n'))
                out += '\n';
            continue;
        }
        out += raw;
        if (replace < 0 && i == insertAfter) {
            if (!raw.endsWith('\n'))
                out += eol;
            out += entry + eol;
        }
    }
    return out;
}

} // namespace

Result<> writeString(QByteArrayView section, QByteArrayView key, QByteArrayView value,
                     const QString& filePath)
{
    return writeStrings({{section.toByteArray(), key.toByteArray(), value.toByteArray()}},
                        filePath);
}

Result<> writeStrings(const std::vector<Entry>& entries, const QString& filePath)
{
    // A line break would end the entry early and make the rest a line of
    // its own: another key, or a new section.
    for (const Entry& entry : entries) {
        for (const QByteArrayView part : {entry.section, entry.key, entry.value}) {
            if (part.contains('\r') || part.contains('\n'))
                return failure(QStringLiteral("%1: 设置 %2 的名称或值含有换行, 没有写入。")
                                   .arg(filePath, QString::fromLatin1(entry.key)));
        }
    }

    // The file is replaced through a new file, which would also succeed over
    // a file the user has made read-only: such a file is refused, also for
    // root (a file with no write bit at all is read-only for everyone).
    const QFileInfo info(filePath);
    constexpr QFile::Permissions anyWrite =
        QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    if (info.isFile() && (!info.isWritable() || (info.permissions() & anyWrite) == 0))
        return failure(QStringLiteral("%1: 文件是只读的，无法写入。").arg(filePath));

    QByteArray content;
    {
        QFile existing(filePath);
        if (existing.exists()) {
            if (!existing.open(QIODevice::ReadOnly))
                return failure(QStringLiteral("%1: %2").arg(filePath, existing.errorString()));
            content = existing.readAll();
        }
    }

    // Every entry is applied to the bytes in turn, as one write each would
    // have done, and the result replaces the file once: a failure leaves the
    // file as it was, never with some of the entries.
    for (const Entry& entry : entries)
        content = withEntry(content, entry.section, entry.key, entry.value);

    if (const Result<> saved = CheckedSaveFile::save(filePath, content); !saved)
        return failure(QStringLiteral("%1: %2").arg(filePath, saved.error().text));
    return {};
}

} // namespace tarvolin::ini
