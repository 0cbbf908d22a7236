/*
 * Inflates one part of a zip file on a thread of its own and splits its bytes into start, end and
 * text tokens for a reader that pulls them. The thread puts chunks into a bounded queue under a
 * mutex; the scanner takes them from there, appends them to its buffer and scans from its current
 * position. Markup cut off by the end of the buffer is scanned again from its '<' once more bytes
 * are in, and what has been consumed is dropped as the next chunk arrives. The scanner accepts
 * only a plain subset of XML: whatever it cannot vouch for, damaged data included, ends in an
 * Unsure token, and every later call repeats it. Names, attributes and text are views into the
 * buffer or the scanner's own strings, good only until the next token is asked for.
 */
#include "addressbook/transfer/xlsx_xml_scanner.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <algorithm>
#include <cstring>

namespace tarvolin::transfer {

namespace {

// Inflated a chunk at a time, at most this many chunks ahead of the reader.
constexpr qint64 kChunkBytes = 256 * 1024;
// Four chunks of 256 KB make 1 MB queued at most; the thread can hold one more, already inflated,
// while it waits for room.
constexpr std::size_t kChunksAhead = 4;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ASCII only, so an element or attribute name with other letters makes the scanner unsure rather
// than being read wrongly.
bool isNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The colon counts as a name character so that a qualified name is read in one run; where it may
// stand is checked afterwards.
bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// An XML character, as a reference may name it.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
// Surrogates are not looked for here; referenced() has already ruled them out.
void appendUtf8(std::string* out, char32_t c)
{
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | (c >> 6)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(char(0xE0 | (c >> 12)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (c >> 18)));
        out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence of an XML character at
// text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) {
        return static_cast<unsigned char>(text[k]);
    };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t c = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass U+10FFFF. ASCII
    // also falls through to 0, so callers ask only about bytes from 0x80 on.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0 just as a malformed one does; a caller
    // whose text may still grow has to tell the two apart.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms are caught by value: E0 80 80 decodes to 0, which is below 0x800. Two-byte
    // sequences need no such test, as a lead of 0xC2 already means at least 0x80.
    if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || !isXmlChar(c))
        return 0;
    return length;
}

// The character an entity or character reference names ("amp", "#38",
// "#x26"), or 0.
char32_t referenced(std::string_view name)
{
    if (name == "lt")
        return '<';
    if (name == "gt")
        return '>';
    if (name == "amp")
        return '&';
    if (name == "quot")
        return '"';
    if (name == "apos")
        return '\'';
    if (name.size() < 2 || name[0] != '#')
        return 0;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits, hexadecimal or decimal, fit into 32 bits, so the sum below cannot wrap round
    // to a valid character.
    if (digits.empty() || digits.size() > 8)
        return 0;
    char32_t c = 0;
    for (const char d : digits) {
        int value = -1;
        if (d >= '0' && d <= '9')
            value = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            value = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            value = d - 'A' + 10;
        if (value < 0)
            return 0;
        c = c * (hex ? 16 : 10) + char32_t(value);
    }
    // 0 can stand for failure because it is not an XML character itself, so "#0" is refused like
    // an unknown name.
    return isXmlChar(c) ? c : 0;
}

} // namespace

// The part's name is matched without regard to case. No thread runs until open() has succeeded.
InflatingPart::InflatingPart(const QString& zipPath, const QString& part, qint64 inflateAllowance,
                             qint64 maxInflateRatio, qint64 maxTextRun)
    : m_file(std::make_unique<QuaZipFile>(zipPath, part, QuaZip::csInsensitive))
    , m_allowance(inflateAllowance)
    , m_ratio(maxInflateRatio)
    , m_maxRun(maxTextRun)
{
}

InflatingPart::~InflatingPart()
{
    {
        // The flag is set under the lock so that the thread cannot test it, miss the change and
        // then wait for a signal that has already gone by.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    // The thread reads from m_file, so it has to be finished before the file is closed. It is not
    // joinable if open() failed or was never called.
    if (m_thread.joinable())
        m_thread.join();
    if (m_file->isOpen())
        m_file->close();
}

bool InflatingPart::open()
{
    if (!m_file->open(QIODevice::ReadOnly))
        return false;
    // Both sizes are fetched before the thread starts; from then on the thread is the one using
    // m_file, until it is joined.
    m_inflatedSize = m_file->usize();
    m_compressedSize = m_file->csize();
    m_thread = std::thread([this] { inflate(); });
    return true;
}

// Both flags change under one lock, so a reader that sees the end also sees whether it was a
// fault.
void InflatingPart::finish(bool fault)
{
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        m_fault = fault;
    }
    m_changed.notify_all();
}

void InflatingPart::inflate()
{
    // The larger of the two bounds counts. With an allowance of 32 MB and a ratio of 100, a part
    // of 100 KB may inflate to 32 MB and one of 1 MB to 100 MB.
    const qint64 limit = std::max(m_allowance, m_compressedSize * m_ratio);
    qint64 inflated = 0;
    // Bytes since the last '<', carried over from chunk to chunk. As next() buffers a text until
    // it finds the following '<', this also bounds how far that buffer can grow.
    qint64 run = 0;
    for (;;) {
        QByteArray chunk(qsizetype(kChunkBytes), Qt::Uninitialized);
        // The extra byte lets a part of exactly the limit end normally while one byte more shows
        // up as too much. It also keeps the request from being zero bytes, whose result of 0 would
        // look like the end.
        const qint64 got = m_file->read(chunk.data(), std::min(kChunkBytes, limit - inflated + 1));
        if (got < 0 || m_file->getZipError() != UNZ_OK)
            return finish(true);
        if (got == 0) {
            // Nothing read is a proper end only if the file agrees that it is at its end.
            if (!m_file->atEnd())
                return finish(true);
            // The checksum of the inflated data is compared on closing, so the error has to be
            // asked for after close(), not before.
            m_file->close();
            return finish(m_file->getZipError() != UNZ_OK);
        }
        inflated += got;
        if (inflated > limit)
            return finish(true);
        const char* data = chunk.constData();
        for (qint64 i = 0; i < got; ++i) {
            if (data[i] == '<')
                run = 0;
            else if (++run > m_maxRun)
                return finish(true);
        }
        chunk.truncate(qsizetype(got));
        std::unique_lock lock(m_mutex);
        // Waits without holding the lock while the queue is full; take() wakes it when it has made
        // room, the destructor when it is to stop.
        m_changed.wait(lock, [this] { return m_stop || m_chunks.size() < kChunksAhead; });
        if (m_stop)
            return;
        m_chunks.push_back(std::move(chunk));
        lock.unlock();
        m_changed.notify_all();
    }
}

// Waits for a chunk or the end. False means either a clean end or a fault, and faulted() tells
// which.
bool InflatingPart::take(QByteArray* chunk)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_chunks.empty() || m_ended; });
    // After a clean end the chunks still queued are handed out first; after a fault they are
    // withheld, so reading stops without using them up.
    if (m_chunks.empty() || m_fault)
        return false;
    *chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    lock.unlock();
    m_changed.notify_all();
    return true;
}

bool InflatingPart::faulted() const
{
    const std::lock_guard lock(m_mutex);
    return m_fault;
}

// Adds one chunk to the buffer, or returns false once there are no more. It moves the buffer's
// bytes, so views into it are void afterwards and scanning has to start again from m_pos.
bool PartScanner::fill()
{
    if (m_sourceEnded)
        return false;
    QByteArray chunk;
    if (!m_source.take(&chunk)) {
        m_sourceEnded = true;
        return false;
    }
    // Only the bytes before m_pos go. m_base counts what has been dropped, so m_base + m_pos
    // remains the offset within the part; it has to be raised before m_pos is reset.
    m_buffer.erase(0, m_pos);
    m_base += qint64(m_pos);
    m_pos = 0;
    m_buffer.append(chunk.constData(), std::size_t(chunk.size()));
    return true;
}

PartScanner::Token PartScanner::unsureNow()
{
    m_unsure = true;
    return Token::Unsure;
}

// Compares the name as written, prefix included, so "r:id" is not found as "id". An attribute with
// an empty value gives a pointer to an empty view, a missing one a null pointer.
const std::string_view* PartScanner::attribute(std::string_view qualifiedName) const
{
    for (const auto& [name, value] : m_attributes) {
        if (name == qualifiedName)
            return &value;
    }
    return nullptr;
}

// "x:row" becomes "row". The result is a view of the bytes passed in, which therefore have to
// outlive it.
void PartScanner::setLocalName(std::string_view qualifiedName)
{
    const std::size_t colon = qualifiedName.find(':');
    m_local = colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

bool PartScanner::prefixDeclared(std::string_view prefix) const
{
    return prefix == "xml" || namespaceOf(prefix) != nullptr;
}

const std::string* PartScanner::namespaceOf(std::string_view prefix) const
{
    static const std::string xml("http://www.w3.org/XML/1998/namespace");
    if (prefix == "xml")
        return &xml;
    // Searched from the newest declaration back, so an inner element's declaration hides an outer
    // one of the same prefix. A default namespace is not kept in this list.
    for (auto it = m_prefixes.rbegin(); it != m_prefixes.rend(); ++it) {
        if (it->prefix == prefix)
            return &it->uri;
    }
    return nullptr;
}

// Checks the character data from..to: well-formed UTF-8 of XML characters,
// no raw carriage return (XML would turn it into a line feed), references
// that name a character, no "]]>".
bool PartScanner::checkText(std::size_t from, std::size_t to, bool* hasReference) const
{
    const std::string_view text(m_buffer.data() + from, to - from);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length == 0)
                return false;
            i += length;
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\n')
            return false;
        if (c == '&') {
            // The text stops before the next '<', so the ';' has to come within the same run. In
            // "a&amp;b" the '&' is at 1 and the ';' at 5, the name is the three characters between
            // them, and checking goes on at 6.
            const std::size_t end = text.find(';', i + 1);
            if (end == std::string_view::npos || referenced(text.substr(i + 1, end - i - 1)) == 0)
                return false;
            *hasReference = true;
            i = end + 1;
            continue;
        }
        if (c == ']' && text.substr(i, 3) == "]]>")
            return false;
        ++i;
    }
    return true;
}

QString PartScanner::text() const
{
    // Text without references, as checkText() found it, is converted straight from the buffer with
    // no copy in between.
    if (!m_textHasReference)
        return QString::fromUtf8(m_text.data(), qsizetype(m_text.size()));
    std::string resolved;
    resolved.reserve(m_text.size());
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        if (m_text[i] != '&') {
            resolved.push_back(m_text[i]);
            continue;
        }
        // checkText() has passed each reference, so the ';' is there and the name resolves. What a
        // reference yields is not looked at again: "&amp;lt;" becomes "&lt;" and not '<'.
        const std::size_t end = m_text.find(';', i + 1);
        appendUtf8(&resolved, referenced(m_text.substr(i + 1, end - i - 1)));
        i = end;
    }
    return QString::fromUtf8(resolved.data(), qsizetype(resolved.size()));
}

PartScanner::Token PartScanner::next()
{
    if (m_unsure)
        return Token::Unsure;
    m_attributes.clear();
    // An element such as <c/> came out as a Start on the previous call; its End is made up here
    // without reading any bytes, so callers see the same pair as for <c></c>.
    if (m_pendingEnd) {
        m_pendingEnd = false;
        m_endName = std::move(m_open.back());
        m_open.pop_back();
        // Prefixes live as long as the element that declares them. When one at depth 3 closes, two
        // remain open and the declarations of depth 3 go.
        while (!m_prefixes.empty() && m_prefixes.back().depth > m_open.size())
            m_prefixes.pop_back();
        setLocalName(m_endName);
        return Token::End;
    }
    for (;;) {
        if (!m_started) {
            // The declaration is scanned once and not retried, so enough bytes for it are gathered
            // first; a shorter part is simply read to its end.
            while (m_buffer.size() < 8192 && fill()) {
            }
            m_started = true;
            // A UTF-8 byte order mark is stepped over, as it would otherwise count as text before
            // the root element.
            if (m_buffer.compare(0, 3, "\xEF\xBB\xBF") == 0)
                m_pos = 3;
            if (m_buffer.compare(m_pos, 5, "<?xml") == 0 && scanDeclaration() != Scan::Skip)
                return unsureNow();
        }
        if (m_pos >= m_buffer.size()) {
            if (fill())
                continue;
            // Running out of bytes is a proper end only if the inflating met no fault, every
            // element is closed and there was a root element at all.
            if (m_source.faulted() || !m_open.empty() || !m_rootSeen)
                return unsureNow();
            return Token::Done;
        }
        if (m_buffer[m_pos] == '<') {
            const Scan scan = scanMarkup();
            // m_pos still stands at the '<', so the markup is scanned afresh after the refill. If
            // there is nothing more to come, the part ends inside a tag.
            if (scan == Scan::NeedMore) {
                if (!fill())
                    return unsureNow();
                continue;
            }
            if (scan == Scan::Unsure)
                return unsureNow();
            if (scan == Scan::Skip)
                continue;
            return m_token;
        }
        const std::size_t from = m_pos;
        const std::size_t lt = m_buffer.find('<', from);
        // Text is held back until its closing '<' is in the buffer, so a Text token is never split
        // where two chunks meet.
        if (lt == std::string::npos && fill())
            continue;
        const std::size_t to = lt == std::string::npos ? m_buffer.size() : lt;
        // Outside the root element only white space may stand, and it is skipped without a token.
        // Inside, white space is reported as Text like any other.
        if (m_open.empty()) {
            for (std::size_t i = from; i < to; ++i) {
                if (!isSpace(m_buffer[i]))
                    return unsureNow();
            }
            m_pos = to;
            continue;
        }
        if (lt == std::string::npos)
            return unsureNow(); // the part ends inside an element
        bool hasReference = false;
        if (!checkText(from, to, &hasReference))
            return unsureNow();
        // Stored as it stands in the buffer; references are resolved only if text() is called.
        m_text = std::string_view(m_buffer.data() + from, to - from);
        m_textHasReference = hasReference;
        m_pos = to;
        return Token::Text;
    }
}

PartScanner::Scan PartScanner::scanMarkup()
{
    if (m_pos + 1 >= m_buffer.size())
        return Scan::NeedMore;
    switch (m_buffer[m_pos + 1]) {
    case '/':
        return scanEndTag();
    case '?':
    case '!':
        // A processing instruction, comment, CDATA section or doctype.
        return Scan::Unsure;
    default:
        return scanStartTag();
    }
}

PartScanner::Scan PartScanner::scanDeclaration()
{
    const std::size_t end = m_buffer.find("?>", m_pos);
    if (end == std::string::npos)
        return Scan::Unsure;
    // version="1.0", then encoding="UTF-8" and standalone="yes|no" if given.
    std::string_view rest(m_buffer.data() + m_pos + 5, end - m_pos - 5);
    // The last field accepted, which enforces the order: after version (1) may come encoding (2)
    // or standalone (3) directly, and after standalone nothing more.
    int field = 0;
    for (;;) {
        std::size_t i = 0;
        while (i < rest.size() && isSpace(rest[i]))
            ++i;
        if (i == rest.size())
            break;
        if (i == 0)
            return Scan::Unsure;
        const std::size_t equals = rest.find('=', i);
        if (equals == std::string_view::npos || equals + 1 >= rest.size())
            return Scan::Unsure;
        // A space before the '=' stays part of the name, which then matches none of the fields and
        // leaves the scanner unsure.
        const std::string_view name = rest.substr(i, equals - i);
        const char quote = rest[equals + 1];
        if (quote != '"' && quote != '\'')
            return Scan::Unsure;
        const std::size_t close = rest.find(quote, equals + 2);
        if (close == std::string_view::npos)
            return Scan::Unsure;
        // Lowered in ASCII so that "UTF-8" and "utf-8" compare equal. Any other encoding is
        // refused, as all later checks take the bytes for UTF-8.
        std::string value(rest.substr(equals + 2, close - equals - 2));
        std::transform(value.begin(), value.end(), value.begin(),
                       [](char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (field == 0 && name == "version" && value == "1.0")
            field = 1;
        else if (field == 1 && name == "encoding" && value == "utf-8")
            field = 2;
        else if (field >= 1 && field <= 2 && name == "standalone" &&
                 (value == "yes" || value == "no"))
            field = 3;
        else
            return Scan::Unsure;
        rest.remove_prefix(close + 1);
    }
    if (field == 0)
        return Scan::Unsure;
    m_pos = end + 2;
    return Scan::Skip;
}

PartScanner::Scan PartScanner::scanEndTag()
{
    std::size_t i = m_pos + 2;
    const std::size_t nameStart = i;
    while (i < m_buffer.size() && isNameChar(m_buffer[i]))
        ++i;
    const std::size_t nameEnd = i;
    while (i < m_buffer.size() && isSpace(m_buffer[i]))
        ++i;
    // Until a byte after the name and its spaces is seen, the name may go on in the next chunk, so
    // it is not judged yet.
    if (i >= m_buffer.size())
        return Scan::NeedMore;
    // The name has to equal the innermost open element's as written, prefix included, so the
    // prefix needs no check of its own here.
    if (m_buffer[i] != '>' || m_open.empty() ||
        std::string_view(m_buffer.data() + nameStart, nameEnd - nameStart) != m_open.back())
        return Scan::Unsure;
    m_pos = i + 1;
    // Moved out before the pop because the local name is a view into this string.
    m_endName = std::move(m_open.back());
    m_open.pop_back();
    while (!m_prefixes.empty() && m_prefixes.back().depth > m_open.size())
        m_prefixes.pop_back();
    setLocalName(m_endName);
    m_token = Token::End;
    return Scan::Token;
}

PartScanner::Scan PartScanner::scanStartTag()
{
    // A tag cut off by the end of what is inflated so far is scanned again
    // from its start once there is more: nothing of the first try is kept.
    const std::size_t declared = m_prefixes.size();
    m_attributes.clear();
    const Scan scan = scanStartTagAttributes();
    // Attributes and prefixes are all there is to undo: the open elements, the position and the
    // pending end change only once the whole tag has been accepted.
    if (scan != Scan::Token) {
        m_attributes.clear();
        m_prefixes.erase(m_prefixes.begin() + std::ptrdiff_t(declared), m_prefixes.end());
    }
    return scan;
}

PartScanner::Scan PartScanner::scanStartTagAttributes()
{
    if (m_open.empty() && m_rootSeen)
        return Scan::Unsure; // a second root element
    const std::size_t size = m_buffer.size();
    const auto name = [&](std::size_t* i) -> std::string_view {
        const std::size_t start = *i;
        if (start >= size || !isNameStart(m_buffer[start]))
            return {};
        while (*i < size && isNameChar(m_buffer[*i]))
            ++*i;
        return std::string_view(m_buffer.data() + start, *i - start);
    };
    // A qualified name: at most one colon, neither first nor last.
    const auto wellFormed = [](std::string_view qualified) {
        const std::size_t colon = qualified.find(':');
        return colon == std::string_view::npos ||
               (colon + 1 < qualified.size() && qualified.find(':', colon + 1) == qualified.npos &&
                isNameStart(qualified[colon + 1]));
    };
    std::size_t i = m_pos + 1;
    const std::string_view element = name(&i);
    if (i >= size)
        return Scan::NeedMore;
    if (element.empty() || !wellFormed(element))
        return Scan::Unsure;
    // The depth this element will have once it is open, with the root at 1; its prefix
    // declarations are recorded under it.
    const std::size_t depth = m_open.size() + 1;
    bool empty = false;
    for (;;) {
        const std::size_t before = i;
        while (i < size && isSpace(m_buffer[i]))
            ++i;
        if (i >= size)
            return Scan::NeedMore;
        if (m_buffer[i] == '>') {
            ++i;
            break;
        }
        if (m_buffer[i] == '/') {
            if (i + 1 >= size)
                return Scan::NeedMore;
            if (m_buffer[i + 1] != '>')
                return Scan::Unsure;
            i += 2;
            empty = true;
            break;
        }
        // Nothing was skipped since the name or the last value, as in a="1"b="2", where XML
        // demands white space.
        if (i == before)
            return Scan::Unsure; // attributes run together
        const std::string_view attribute = name(&i);
        if (i >= size)
            return Scan::NeedMore;
        if (attribute.empty() || !wellFormed(attribute))
            return Scan::Unsure;
        while (i < size && isSpace(m_buffer[i]))
            ++i;
        if (i >= size)
            return Scan::NeedMore;
        if (m_buffer[i] != '=')
            return Scan::Unsure;
        ++i;
        while (i < size && isSpace(m_buffer[i]))
            ++i;
        if (i >= size)
            return Scan::NeedMore;
        const char quote = m_buffer[i];
        if (quote != '"' && quote != '\'')
            return Scan::Unsure;
        const std::size_t valueStart = ++i;
        for (; i < size && m_buffer[i] != quote; ++i) {
            const auto c = static_cast<unsigned char>(m_buffer[i]);
            // References and white space other than a space change an
            // attribute's value; the full reader deals with them.
            if (c < 0x20 || c == '<' || c == '&')
                return Scan::Unsure;
            if (c >= 0x80) {
                const std::size_t length = utf8Length(std::string_view(m_buffer.data(), size), i);
                // With fewer than four bytes left the sequence may only be cut off, so more is
                // asked for. A truly malformed one there is refused after the refill.
                if (length == 0)
                    return i + 4 > size ? Scan::NeedMore : Scan::Unsure;
                // One less than the length, as the loop steps over the last byte itself.
                i += length - 1;
            }
        }
        if (i >= size)
            return Scan::NeedMore;
        const std::string_view value(m_buffer.data() + valueStart, i - valueStart);
        ++i;
        for (const auto& [other, otherValue] : m_attributes) {
            if (other == attribute)
                return Scan::Unsure;
        }
        m_attributes.emplace_back(attribute, value);
        if (attribute.starts_with("xmlns:")) {
            const std::string_view prefix = attribute.substr(6);
            // Namespaces in XML 1.0 do not let a prefix be bound to nothing; "xml" and "xmlns" are
            // reserved.
            if (value.empty() || prefix == "xml" || prefix == "xmlns")
                return Scan::Unsure;
            m_prefixes.push_back({std::string(prefix), std::string(value), depth});
        }
    }
    // Prefixes: declared, and no two attributes that may name the same one.
    const auto prefixOf = [](std::string_view qualified) {
        const std::size_t colon = qualified.find(':');
        return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
    };
    // Checked only after the last attribute, since a prefix may be declared later in the same tag
    // than it is used.
    bool fine = true;
    if (const std::string_view prefix = prefixOf(element); !prefix.empty())
        fine = prefixDeclared(prefix);
    // Two attributes of one local name in one namespace are one attribute.
    for (std::size_t a = 0; a < m_attributes.size() && fine; ++a) {
        const std::string_view prefix = prefixOf(m_attributes[a].first);
        if (prefix.empty() || prefix == "xmlns")
            continue;
        fine = prefixDeclared(prefix);
        const std::string_view local = m_attributes[a].first.substr(prefix.size() + 1);
        // With a and b both bound to "u", a:id and b:id are the same attribute twice, although
        // their written names differ. Both lookups find a namespace: the earlier attribute's
        // prefix was checked in its own turn.
        for (std::size_t b = 0; b < a && fine; ++b) {
            const std::string_view other = prefixOf(m_attributes[b].first);
            fine = other.empty() || other == "xmlns" ||
                   m_attributes[b].first.substr(other.size() + 1) != local ||
                   *namespaceOf(other) != *namespaceOf(prefix);
        }
    }
    if (!fine)
        return Scan::Unsure;
    // From here on the tag is accepted and the lasting state changes.
    m_open.emplace_back(element);
    m_rootSeen = true;
    // For an empty element the next call to next() supplies the End and takes it off the open
    // elements again.
    m_pendingEnd = empty;
    // Points into the buffer just after the '<', so it has to be taken before m_pos moves on.
    setLocalName(std::string_view(m_buffer.data() + m_pos + 1, element.size()));
    m_token = Token::Start;
    m_pos = i;
    return Scan::Token;
}

} // namespace tarvolin::transfer
