#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class QuaZipFile;

namespace tarvolin::transfer {

// One part of a zip inflated by a thread of its own while the caller reads
// what is inflated so far, a few chunks ahead of it. The thread watches what
// it inflates as the XML reader's guard does (damage, a part far larger than
// its compressed size allows, a text run beyond any cell, a bad checksum) and
// ends with a fault instead of the rest of the data.
class InflatingPart {
public:
    InflatingPart(const QString& zipPath, const QString& part, qint64 inflateAllowance,
                  qint64 maxInflateRatio, qint64 maxTextRun);
    ~InflatingPart();
    InflatingPart(const InflatingPart&) = delete;
    InflatingPart& operator=(const InflatingPart&) = delete;

    // Opens the part and starts inflating it; false when it cannot be opened.
    bool open();
    // The next chunk, or false at the end of the part and after a fault.
    bool take(QByteArray* chunk);
    // True when the part did not end as a sound part ends.
    bool faulted() const;
    qint64 inflatedSize() const { return m_inflatedSize; }

private:
    void inflate();
    void finish(bool fault);

    std::unique_ptr<QuaZipFile> m_file;
    qint64 m_allowance;
    qint64 m_ratio;
    qint64 m_maxRun;
    qint64 m_inflatedSize = 0;
    qint64 m_compressedSize = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_chunks;
    bool m_ended = false;
    bool m_fault = false;
    bool m_stop = false;
    std::thread m_thread;
};

// A pull reader of the XML of a worksheet or shared strings part, straight
// over the UTF-8 bytes: elements, their attributes and character data with
// the five predefined entities and character references. It reads exactly
// the well-formed XML that spreadsheet writers produce; on anything else (a
// comment, CDATA, a doctype, an undeclared prefix, bytes that are no UTF-8,
// a raw carriage return in text, an early end, a fault of the part) it stops
// as unsure, and the caller reads the part again with the full XML reader.
class PartScanner {
public:
    enum class Token { Start, End, Text, Done, Unsure };

    explicit PartScanner(InflatingPart& source)
        : m_source(source)
    {
    }

    Token next();
    bool unsure() const { return m_unsure; }

    // Of the current start or end element: its name without a prefix.
    std::string_view localName() const { return m_local; }
    // Of the current start element: an attribute's value by qualified name,
    // or nothing when the element has no such attribute.
    const std::string_view* attribute(std::string_view qualifiedName) const;
    // Of the current text: the characters, entities and references resolved.
    QString text() const;
    // Bytes of the part read so far.
    qint64 consumed() const { return m_base + qint64(m_pos); }

private:
    enum class Scan { Token, Skip, NeedMore, Unsure };
    bool fill();
    Token unsureNow();
    Scan scanMarkup();
    Scan scanStartTag();
    Scan scanStartTagAttributes();
    Scan scanEndTag();
    Scan scanDeclaration();
    bool prefixDeclared(std::string_view prefix) const;
    const std::string* namespaceOf(std::string_view prefix) const;
    void setLocalName(std::string_view qualifiedName);
    bool checkText(std::size_t from, std::size_t to, bool* hasReference) const;

    InflatingPart& m_source;
    std::string m_buffer;
    std::size_t m_pos = 0;
    qint64 m_base = 0;
    bool m_sourceEnded = false;
    bool m_unsure = false;
    bool m_started = false;
    bool m_rootSeen = false;
    bool m_pendingEnd = false;
    Token m_token = Token::Done;

    std::vector<std::string> m_open;
    // Namespace prefixes declared, with the depth of the element declaring them.
    struct Prefix {
        std::string prefix;
        std::string uri;
        std::size_t depth;
    };
    std::vector<Prefix> m_prefixes;
    std::vector<std::pair<std::string_view, std::string_view>> m_attributes;
    std::string m_endName;
    std::string_view m_local;
    std::string_view m_text;
    bool m_textHasReference = false;
};

} // namespace tarvolin::transfer
