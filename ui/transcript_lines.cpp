/*
 * Stores a growing list of text lines compactly and gives them back by index. Both append methods
 * write the line to the end of the last block and then call keep, which either records it as new
 * text or drops the bytes and points to an equal recent line. Lines are found by block number and
 * offset, so blocks may be added but their text must not move or change until clear.
 */
#include "ui/transcript_lines.h"

#include <QStringEncoder>

#include <algorithm>
#include <limits>

namespace tarvolin::ui {

namespace {

constexpr qsizetype kBlockBytes = qsizetype(1) << 20;

} // namespace

QByteArray& TranscriptLines::blockWithRoom(qsizetype size)
{
    // Starting a new block leaves the rest of the old one unused. A line longer than kBlockBytes
    // gets a block of its own size, so a line never spans two.
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < size) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(kBlockBytes, size));
    }
    return m_blocks.back();
}

void TranscriptLines::append(QStringView line)
{
    // UTF-8 takes at most three bytes for one UTF-16 unit.
    const qsizetype room = line.size() * 3;
    // The room is reserved for the worst case and then cut back: "abc" takes 9 bytes at first and
    // 3 in the end. The capacity is there already, so neither resize moves the block.
    QByteArray& block = blockWithRoom(room);
    const qsizetype offset = block.size();
    block.resize(offset + room);
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    char* const begin = block.data() + offset;
    char* const end = encoder.appendToBuffer(begin, line);
    block.resize(offset + (end - begin));
    m_longest = std::max(m_longest, line.size());
    keep(offset, QByteArrayView(begin, end - begin));
}

void TranscriptLines::appendUtf8(QByteArrayView line)
{
    // A line is no longer in UTF-16 units than in bytes: only one of more
    // bytes than the longest has units to count. Every byte but a
    // continuation starts a unit; a four-byte sequence makes two.
    if (line.size() > m_longest) {
        qsizetype length = 0;
        for (const char c : line) {
            const auto byte = quint8(c);
            length += (byte & 0xC0) != 0x80;
            length += byte >= 0xF0;
        }
        m_longest = std::max(m_longest, length);
    }
    QByteArray& block = blockWithRoom(line.size());
    const qsizetype offset = block.size();
    block.append(line);
    keep(offset, QByteArrayView(block.constData() + offset, line.size()));
}

// Expects the line to be the last thing in the last block, because a repeat is undone by cutting
// the block at offset. The comparison comes before the cut, as encoded points into those bytes. A
// repeat is not entered in m_recent again, so the ring holds different lines.
void TranscriptLines::keep(qsizetype offset, QByteArrayView encoded)
{
    QByteArray& block = m_blocks.back();
    for (int i = 0; i < m_recentCount; ++i) {
        const Entry& recent = m_recent[i];
        if (QByteArrayView(m_blocks[recent.block].constData() + recent.offset, recent.size) ==
            encoded) {
            block.resize(offset);
            m_lines.push_back(recent);
            return;
        }
    }
    // A line of more than 4 GB does not come from one reply or one address.
    const Entry entry{
        quint32(m_blocks.size() - 1), quint32(offset),
        quint32(std::min<qsizetype>(encoded.size(), std::numeric_limits<quint32>::max()))};
    m_lines.push_back(entry);
    m_recent[m_recentNext] = entry;
    m_recentNext = (m_recentNext + 1) % kRecent;
    m_recentCount = std::min(m_recentCount + 1, kRecent);
}

void TranscriptLines::clear()
{
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_lines.clear();
    m_lines.shrink_to_fit();
    m_longest = 0;
    // The recent entries name blocks that are gone now; keep would read through them if they still
    // counted.
    m_recentCount = m_recentNext = 0;
}

// The view points into a block and holds until clear(). The index is not checked.
QByteArrayView TranscriptLines::bytes(qsizetype index) const
{
    const Entry& entry = m_lines[size_t(index)];
    return QByteArrayView(m_blocks[entry.block].constData() + entry.offset, entry.size);
}

QString TranscriptLines::line(qsizetype index) const
{
    return QString::fromUtf8(bytes(index));
}

QString TranscriptLines::text(qsizetype first, qsizetype last) const
{
    QString out;
    for (qsizetype i = first; i <= last; ++i) {
        if (i > first)
            out += u'\n';
        out += QString::fromUtf8(bytes(i));
    }
    return out;
}

qsizetype TranscriptLines::memoryBytes() const
{
    qsizetype total = qsizetype(m_lines.capacity() * sizeof(Entry));
    for (const QByteArray& block : m_blocks)
        total += block.capacity();
    return total;
}

} // namespace tarvolin::ui
