/*
 * Turns a subject or body text with brace fields into a list of pieces once, then renders it for
 * each recipient by joining literal text with that recipient's values. Parsing checks the field
 * names and stops at the first fault; both renderers walk the same pieces, one writing text
 * escaped for its context, the other bytes in the wire's character set. Values arrive as views in
 * the order of the template's fields: RecipientValues first resolves the field names to source
 * numbers, then reads each row through them. The same sources serve the check that lists rows
 * whose mail would have a gap.
 */
#include "mail/mail_template.h"

#include "addressbook/address_fields.h"
#include "app/ansi_codec.h"
#include "mail/smtp_message.h"

#include <algorithm>

namespace tarvolin {

namespace {

// Where a character of the text stands, for the user: line and column from 1,
// a surrogate pair counting as one character.
QString position(QStringView text, qsizetype at)
{
    qsizetype line = 1;
    qsizetype column = 1;
    for (qsizetype i = 0; i < at; ++i) {
        const QChar c = text[i];
        if (c == u'\n' || (c == u'\r' && (i + 1 >= text.size() || text[i + 1] != u'\n'))) {
            ++line;
            // The high half of a pair is passed over and its low half counted, but only if both
            // lie before the position; an unpaired half counts as a character.
            column = 1;
        } else if (!(c.isHighSurrogate() && i + 1 < at && text[i + 1].isLowSurrogate())) {
            ++column;
        }
    }
    return QStringLiteral("第 %1 行第 %2 列").arg(line).arg(column);
}

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r';
}

// Goes over the value once, so the ampersand of a replacement just written is not escaped again.
// Quotes are replaced too, which keeps a value inside a quoted attribute of the template.
void appendHtml(QString& out, QStringView value)
{
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1StringView("&amp;");
            break;
        case u'<':
            out += QLatin1StringView("&lt;");
            break;
        case u'>':
            out += QLatin1StringView("&gt;");
            break;
        case u'"':
            out += QLatin1StringView("&quot;");
            break;
        case u'\'':
            out += QLatin1StringView("&#39;");
            break;
        default:
            out += c;
        }
    }
}

bool needsHtmlEscape(QStringView value)
{
    return std::any_of(value.begin(), value.end(), [](QChar c) {
        return c == u'&' || c == u'<' || c == u'>' || c == u'"' || c == u'\'';
    });
}

bool needsHeaderCleaning(QStringView value)
{
    return std::any_of(value.begin(), value.end(), [](QChar c) {
        const char16_t u = c.unicode();
        // Control characters below the space, DEL and the range 0x80 to 0x9F; CR and LF are among
        // the first.
        return u < 0x20 || (u >= 0x7F && u < 0xA0);
    });
}

void appendValue(QString& out, QStringView value, MailTemplate::Context context)
{
    switch (context) {
    case MailTemplate::Context::PlainText:
        out += value;
        return;
    case MailTemplate::Context::Html:
        if (needsHtmlEscape(value))
            appendHtml(out, value);
        else
            out += value;
        return;
    case MailTemplate::Context::Header:
        // The header's own rule, so that a value reads in the subject as
        // the builder makes every header line.
        if (needsHeaderCleaning(value))
            out += smtp::headerText(value.toString());
        else
            out += value;
        return;
    }
}

} // namespace

bool isEmptyValue(QStringView value)
{
    // True for a value of no characters as well, since all_of holds for an empty range.
    return std::all_of(value.begin(), value.end(), [](QChar c) { return c.isSpace(); });
}

// Literal text and defaults go into m_text in reading order, and each piece keeps offsets into it.
// "Hi {a|x}!" with the field "a" known gives m_text "Hi x!": the first piece has its literal at 0
// with length 3 and its default at 3 with length 1, the last piece its literal at 4 with length 1.
Result<MailTemplate> MailTemplate::parse(QStringView text, const QStringList& knownFields)
{
    MailTemplate parsed;
    parsed.m_text.reserve(text.size());
    Piece piece;
    // The position is counted from the start of the text, but only when a fault is reported.
    const auto fault = [&](qsizetype at, const QString& what) {
        return failure(QStringLiteral("%1：%2").arg(position(text, at), what));
    };

    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        if (c == u'}') {
            // Braces pair from the left: in "{a}}}" the first closes the field and the next two
            // write one brace, while "{a}}" fails at its last brace.
            if (i + 1 < text.size() && text[i + 1] == u'}') {
                parsed.m_text += u'}';
                i += 2;
                continue;
            }
            return fault(i, QStringLiteral("多余的“}”（要写“}”本身，请写成“}}”）"));
        }
        if (c != u'{') {
            parsed.m_text += c;
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == u'{') {
            parsed.m_text += u'{';
            i += 2;
            continue;
        }
        // A field: up to its closing brace on the same line.
        const qsizetype open = i;
        qsizetype close = open + 1;
        qsizetype bar = -1;
        for (; close < text.size(); ++close) {
            const QChar inner = text[close];
            if (inner == u'}' || isLineBreak(inner))
                break;
            if (inner == u'{')
                return fault(close, QStringLiteral("字段中不能再有“{”"));
            // Only the first bar separates name and default, so "{a|b|c}" has the default "b|c".
            if (inner == u'|' && bar < 0)
                bar = close;
        }
        if (close >= text.size() || text[close] != u'}')
            return fault(open, QStringLiteral("“{”没有配对的“}”（要写“{”本身，请写成“{{”）"));
        const qsizetype nameEnd = bar >= 0 ? bar : close;
        const QString name = text.sliced(open + 1, nameEnd - open - 1).trimmed().toString();
        if (name.isEmpty())
            return fault(open, QStringLiteral("字段名为空"));
        if (!knownFields.contains(name)) {
            // A long run of text between braces (a style sheet, say) is not
            // told whole.
            const QString shown =
                name.size() > kMaxFieldNameLength ? name.left(kMaxFieldNameLength) + u'…' : name;
            return fault(open, QStringLiteral("未知字段 {%1}").arg(shown));
        }

        // Must be taken before the default is appended to m_text below, or the default would count
        // as literal text and appear in every mail.
        piece.literalLength = parsed.m_text.size() - piece.literal;
        qsizetype field = parsed.m_fields.indexOf(name);
        // m_fields and m_needsValue grow together, so one index serves both; a repeated field
        // reuses its first index.
        if (field < 0) {
            field = parsed.m_fields.size();
            parsed.m_fields.append(name);
            parsed.m_needsValue.push_back(false);
        }
        piece.field = int(field);
        piece.hasDefault = bar >= 0;
        if (piece.hasDefault) {
            piece.fallback = parsed.m_text.size();
            piece.fallbackLength = close - bar - 1;
            parsed.m_text += text.sliced(bar + 1, piece.fallbackLength);
        } else {
            // Never set back: "{a|x}{a}" needs a value because of its second use, whichever comes
            // first.
            parsed.m_needsValue[std::size_t(field)] = true;
        }
        parsed.m_literalLength += piece.literalLength;
        parsed.m_pieces.push_back(piece);
        piece = Piece();
        piece.literal = parsed.m_text.size();
        i = close + 1;
    }
    // The closing piece is added even when nothing follows the last field or the text is empty;
    // its field stays -1, at which the renderers stop after the literal.
    piece.literalLength = parsed.m_text.size() - piece.literal;
    parsed.m_literalLength += piece.literalLength;
    parsed.m_pieces.push_back(piece);
    parsed.encodePieces();
    return parsed;
}

void MailTemplate::encodePieces()
{
    m_ansi.reserve(m_text.size() * 2);
    const QStringView text(m_text);
    // Offsets in m_text do not carry over to m_ansi, because a character may take several bytes,
    // so each part is encoded by itself and its byte range noted.
    for (Piece& piece : m_pieces) {
        piece.ansiLiteral = m_ansi.size();
        m_ansi += toAnsi(text.sliced(piece.literal, piece.literalLength));
        piece.ansiLiteralLength = m_ansi.size() - piece.ansiLiteral;
        piece.ansiFallback = m_ansi.size();
        m_ansi += toAnsi(text.sliced(piece.fallback, piece.fallbackLength));
        piece.ansiFallbackLength = m_ansi.size() - piece.ansiFallback;
    }
}

namespace {

void appendAnsi(QByteArray& out, QStringView value)
{
    // Most values (addresses, numbers) are ASCII: no converter is needed.
    for (const QChar c : value) {
        if (c.unicode() >= 0x80) {
            // Nothing has been appended yet at this point, so the whole value can go through the
            // converter at once.
            out += toAnsi(value);
            return;
        }
    }
    const qsizetype at = out.size();
    out.resize(at + value.size());
    char* bytes = out.data() + at;
    for (const QChar c : value)
        *bytes++ = char(c.unicode());
}

} // namespace

void MailTemplate::renderAnsiInto(QByteArray& out, std::span<const QStringView> values) const
{
    // An upper estimate for usual text: m_ansi already counts every default, used or not, and each
    // UTF-16 unit of a value is taken as two bytes. Rarer characters need more, and the buffer
    // then grows by itself.
    qsizetype length = out.size() + m_ansi.size();
    for (const Piece& piece : m_pieces) {
        if (piece.field >= 0)
            length += 2 * values[std::size_t(piece.field)].size();
    }
    out.reserve(length);
    const QByteArrayView ansi(m_ansi);
    for (const Piece& piece : m_pieces) {
        out += ansi.sliced(piece.ansiLiteral, piece.ansiLiteralLength);
        if (piece.field < 0)
            continue;
        const QStringView value = values[std::size_t(piece.field)];
        // Without a default, a value of white space is written as it is.
        if (piece.hasDefault && isEmptyValue(value))
            out += ansi.sliced(piece.ansiFallback, piece.ansiFallbackLength);
        else
            appendAnsi(out, value);
    }
}

// Only values and defaults are escaped for the context; the literal text is the template's own, so
// the markup of an HTML body passes through. The span needs an entry for each of fields(), as the
// index is not checked.
void MailTemplate::renderInto(QString& out, std::span<const QStringView> values,
                              Context context) const
{
    qsizetype length = out.size() + m_literalLength;
    for (const Piece& piece : m_pieces) {
        if (piece.field >= 0)
            length += std::max(values[std::size_t(piece.field)].size(), piece.fallbackLength);
    }
    // Escaping may grow it a little further; most texts fit.
    out.reserve(length + length / 16);
    const QStringView text(m_text);
    for (const Piece& piece : m_pieces) {
        out += text.sliced(piece.literal, piece.literalLength);
        if (piece.field < 0)
            continue;
        const QStringView value = values[std::size_t(piece.field)];
        if (piece.hasDefault && isEmptyValue(value))
            appendValue(out, text.sliced(piece.fallback, piece.fallbackLength), context);
        else
            appendValue(out, value, context);
    }
}

QString MailTemplate::render(std::span<const QStringView> values, Context context) const
{
    QString out;
    renderInto(out, values, context);
    return out;
}

RecipientValues::RecipientValues(const QList<Recipient>& recipients, const FieldValueTable* further)
    : m_recipients(recipients)
    , m_further(further)
{
}

namespace {
// These numbers must match the positions of the names in builtInFieldNames(), since sourcesOf uses
// the position found there as the source. Columns of the further table follow from 3, so column 2
// is source 5.
constexpr int kEmailSource = 0;
constexpr int kCompanySource = 1;
constexpr int kScopeSource = 2;
constexpr int kFurtherSources = 3;
} // namespace

std::vector<int> RecipientValues::sourcesOf(const MailTemplate& mailTemplate) const
{
    static const QStringList builtIn = builtInFieldNames();
    std::vector<int> sources;
    sources.reserve(std::size_t(mailTemplate.fields().size()));
    for (const QString& name : mailTemplate.fields()) {
        int source = int(builtIn.indexOf(name));
        // Built-in names are looked up first, so a table column of the same name is not reached.
        if (source < 0 && m_further) {
            const int column = m_further->column(name);
            source = column < 0 ? -1 : kFurtherSources + column;
        }
        sources.push_back(source);
    }
    return sources;
}

QStringView RecipientValues::value(qsizetype row, int source) const
{
    return valueOf(m_recipients.at(row), m_further, row, source);
}

QStringView RecipientValues::valueOf(const Recipient& recipient, const FieldValueTable* further,
                                     qsizetype furtherRow, int source)
{
    switch (source) {
    case kEmailSource:
        return recipient.address;
    case kCompanySource:
        return recipient.company;
    case kScopeSource:
        return recipient.scope;
    default:
        // Source -1 ends here too and reads as empty.
        if (source < kFurtherSources || !further || furtherRow < 0)
            return {};
        return further->value(furtherRow, source - kFurtherSources);
    }
}

// The sources must come from the same template the values are rendered with, as they are matched
// by position. The views own no text and hold only while the recipients and the table stay
// unchanged.
void RecipientValues::fill(qsizetype row, const std::vector<int>& sources,
                           std::vector<QStringView>& values) const
{
    values.resize(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        values[i] = value(row, sources[i]);
}

std::vector<EmptyFieldRow> rowsWithEmptyFields(std::span<const MailTemplate* const> templates,
                                               const RecipientValues& values)
{
    // The fields that need a value, each once, by the order of their use.
    QStringList names;
    std::vector<int> sources;
    for (const MailTemplate* mailTemplate : templates) {
        const std::vector<int> own = values.sourcesOf(*mailTemplate);
        for (qsizetype f = 0; f < mailTemplate->fields().size(); ++f) {
            // Checked per template, so a field with a default in the subject but none in the body
            // is still taken from the body. A field the values do not hold reads as empty and
            // makes every row a gap.
            if (!mailTemplate->needsValue(f) || names.contains(mailTemplate->fields()[f]))
                continue;
            names.append(mailTemplate->fields()[f]);
            sources.push_back(own[std::size_t(f)]);
        }
    }
    std::vector<EmptyFieldRow> rows;
    if (names.isEmpty())
        return rows;
    for (qsizetype row = 0; row < values.size(); ++row) {
        // Points into rows and is dropped with each row, because the next emplace_back may move
        // the elements.
        EmptyFieldRow* gap = nullptr;
        for (std::size_t f = 0; f < sources.size(); ++f) {
            if (!isEmptyValue(values.value(row, sources[f])))
                continue;
            if (!gap) {
                gap = &rows.emplace_back();
                gap->row = row + 1;
                gap->address = values.recipient(row).address;
            }
            gap->fields.append(names[qsizetype(f)]);
        }
    }
    return rows;
}

} // namespace tarvolin
