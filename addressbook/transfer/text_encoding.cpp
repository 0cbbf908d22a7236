/*
 * Finds out which encoding a text file is in and supplies the decoder for it. detectEncoding
 * trusts a byte-order mark if there is one; otherwise it feeds the device chunk by chunk to a
 * Utf8Validator, whose state carries over from one chunk to the next, and falls back to GB18030 at
 * the first fault. The name functions translate between the encodings and what a user reads or
 * types.
 */
#include "addressbook/transfer/text_encoding.h"

#include <QIODevice>

namespace tarvolin::transfer {

namespace {
constexpr qint64 kChunkSize = 1 << 20;
}

QString encodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::Utf8:
        return QStringLiteral("UTF-8");
    case TextEncoding::Utf16LE:
        return QStringLiteral("UTF-16LE");
    case TextEncoding::Utf16BE:
        return QStringLiteral("UTF-16BE");
    case TextEncoding::Gb18030:
        return QStringLiteral("GB18030");
    }
    return {};
}

std::optional<TextEncoding> encodingFromName(QStringView name)
{
    QString key = name.trimmed().toString().toLower();
    key.remove(QLatin1Char('-'));
    key.remove(QLatin1Char('_'));
    if (key == u"utf8")
        return TextEncoding::Utf8;
    // A bare "utf16" means little-endian; big-endian has to be named.
    if (key == u"utf16" || key == u"utf16le" || key == u"unicode")
        return TextEncoding::Utf16LE;
    if (key == u"utf16be")
        return TextEncoding::Utf16BE;
    if (key == u"gbk" || key == u"gb2312" || key == u"gb18030" || key == u"cp936" || key == u"ansi")
        return TextEncoding::Gb18030;
    return std::nullopt;
}

std::optional<ByteOrderMark> byteOrderMark(QByteArrayView head)
{
    if (head.startsWith("\xEF\xBB\xBF"))
        return ByteOrderMark{TextEncoding::Utf8, 3};
    if (head.startsWith("\xFF\xFE"))
        return ByteOrderMark{TextEncoding::Utf16LE, 2};
    if (head.startsWith("\xFE\xFF"))
        return ByteOrderMark{TextEncoding::Utf16BE, 2};
    return std::nullopt;
}

// m_pending counts the continuation bytes still owed, and m_low to m_high is the range allowed for
// the next one. If a chunk ends after E4 B8, m_pending stays 1, and AD at the start of the next
// chunk completes the character.
qsizetype Utf8Validator::feed(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (m_pending == 0) {
            if (byte < 0x80)
                continue;
            // C0 and C1 are left out because they could only start overlong forms.
            if (byte >= 0xC2 && byte <= 0xDF) {
                m_pending = 1;
                m_low = 0x80, m_high = 0xBF;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                m_pending = 2;
                // After E0 a byte below A0 would be an overlong form; after ED a byte above 9F
                // would be a surrogate.
                m_low = byte == 0xE0 ? 0xA0 : 0x80;
                m_high = byte == 0xED ? 0x9F : 0xBF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                m_pending = 3;
                // After F0 a byte below 90 would be an overlong form; after F4 a byte above 8F
                // would lie beyond U+10FFFF.
                m_low = byte == 0xF0 ? 0x90 : 0x80;
                m_high = byte == 0xF4 ? 0x8F : 0xBF;
            } else {
                return i;
            }
            continue;
        }
        if (byte < m_low || byte > m_high)
            return i;
        --m_pending;
        // Only the first continuation byte has a narrowed range, so the full one is restored for
        // the rest.
        m_low = 0x80, m_high = 0xBF;
    }
    return -1;
}

DetectedEncoding detectEncoding(QIODevice& device)
{
    DetectedEncoding result;
    // peek() does not move the device, so the mark is still ahead of the caller, and bomLength
    // says how many bytes it takes.
    if (const auto bom = byteOrderMark(device.peek(4))) {
        result.encoding = bom->encoding;
        result.bomLength = bom->length;
        return result;
    }
    Utf8Validator utf8;
    while (!device.atEnd()) {
        const QByteArray chunk = device.read(kChunkSize);
        // Nothing read before the end means an error; without this return the loop could go round
        // forever.
        if (chunk.isEmpty()) {
            result.readError = true;
            return result;
        }
        if (utf8.feed(chunk) >= 0) {
            result.encoding = TextEncoding::Gb18030;
            return result;
        }
    }
    // A file that ends inside a character is not valid UTF-8 either. Plain ASCII and an empty
    // device stay UTF-8.
    if (!utf8.complete())
        result.encoding = TextEncoding::Gb18030;
    return result;
}

QStringDecoder makeDecoder(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::Utf8:
        // With ConvertInitialBom a mark comes out as U+FEFF instead of being dropped, so whoever
        // does not want it in the text must skip its bytes first.
        return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    case TextEncoding::Utf16LE:
        return QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::ConvertInitialBom);
    case TextEncoding::Utf16BE:
        return QStringDecoder(QStringDecoder::Utf16BE, QStringDecoder::Flag::ConvertInitialBom);
    case TextEncoding::Gb18030:
        // Qt has no enumerator for GB18030, so it is asked for by name. If Qt lacks support for
        // it, the decoder's isValid() is false.
        return QStringDecoder("GB18030");
    }
    return QStringDecoder(QStringDecoder::Utf8);
}

} // namespace tarvolin::transfer
