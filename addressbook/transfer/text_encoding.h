#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <optional>

class QIODevice;

namespace tarvolin::transfer {

// The encodings that spreadsheet programs write text files in.
enum class TextEncoding {
    Utf8,    // UTF-8, with or without byte-order mark
    Utf16LE, // "Unicode text": UTF-16 little-endian, with byte-order mark
    Utf16BE,
    Gb18030, // what Chinese spreadsheet programs write as CSV; agrees with GBK
};

// "UTF-8", "UTF-16LE", "UTF-16BE", "GB18030".
QString encodingName(TextEncoding encoding);

// Reads a name as a user may type it: utf-8, utf8, utf-16, utf-16le, utf-16be,
// unicode, gbk, gb2312, gb18030, cp936, ansi (letter case and '-' or '_' ignored).
std::optional<TextEncoding> encodingFromName(QStringView name);

// The encoding that a byte-order mark at the start of the bytes names, and the
// length of that mark.
struct ByteOrderMark {
    TextEncoding encoding;
    int length;
};
std::optional<ByteOrderMark> byteOrderMark(QByteArrayView head);

// The encoding of a text file, decided in this order: a byte-order mark; else
// UTF-8 when every byte of the file is valid UTF-8; else GB18030. Reads the
// device from its current position to its end in chunks, never whole.
struct DetectedEncoding {
    TextEncoding encoding = TextEncoding::Utf8;
    int bomLength = 0;
    bool readError = false;
};
DetectedEncoding detectEncoding(QIODevice& device);

// A strict UTF-8 check that carries a character split between two chunks over
// to the next: no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Validator {
public:
    // The index of the first byte that is no valid UTF-8, or -1.
    qsizetype feed(QByteArrayView bytes);
    // False when the bytes so far end inside a character.
    bool complete() const { return m_pending == 0; }

private:
    int m_pending = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
};

// A decoder for the encoding that replaces bytes it cannot decode with U+FFFD
// and reports them through hasError().
QStringDecoder makeDecoder(TextEncoding encoding);

} // namespace tarvolin::transfer
