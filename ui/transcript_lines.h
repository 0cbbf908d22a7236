#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <vector>

namespace tarvolin::ui {

// The lines of a transcript, kept whole and in order: appended, read back
// by number, cleared. The text is held as UTF-8 in blocks of about a
// megabyte, with 12 bytes of position per line, so that a million
// recipients' two million lines take little more than their text, and an
// append costs the same however many lines there are. A line the same as
// one of the last few different ones (the server's "250 2.1.5 Ok" to each
// recipient) shares their text.
class TranscriptLines {
public:
    void append(QStringView line);
    // A line already in UTF-8, with no line break in it.
    void appendUtf8(QByteArrayView line);
    void clear();

    qsizetype size() const { return qsizetype(m_lines.size()); }
    bool isEmpty() const { return m_lines.empty(); }
    QString line(qsizetype index) const;
    // The lines first to last (inclusive), each ended by a line break but
    // the last.
    QString text(qsizetype first, qsizetype last) const;
    // The UTF-16 length of the longest line so far.
    qsizetype longestLength() const { return m_longest; }
    // The bytes held (text, slack and positions).
    qsizetype memoryBytes() const;

private:
    struct Entry {
        quint32 block;
        quint32 offset;
        quint32 size;
    };
    QByteArrayView bytes(qsizetype index) const;
    // Room for size more bytes at the end of the last block, a new block
    // when it has too little.
    QByteArray& blockWithRoom(qsizetype size);
    // Keeps the line just written at offset of the last block, or the text
    // of a recent line equal to it.
    void keep(qsizetype offset, QByteArrayView encoded);

    std::vector<QByteArray> m_blocks;
    std::vector<Entry> m_lines;
    // The last few lines of their own text, for appends that repeat one.
    static constexpr int kRecent = 4;
    Entry m_recent[kRecent] = {};
    int m_recentCount = 0;
    int m_recentNext = 0;
    qsizetype m_longest = 0;
};

} // namespace tarvolin::ui
