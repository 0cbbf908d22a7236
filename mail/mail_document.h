#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace tarvolin {

// A mail document (.tvl) holds one mail: a subject and a plain-text body.
//
// Its plain text is the subject, the subject marker "//subject", CR LF CR LF,
// the body marker "Content//" and the body. The file holds that text in the
// Chinese ANSI code page with the last byte of every character combined with
// kDocumentScramble by exclusive-or (a lead byte is never changed), followed
// by an unscrambled CR LF. There is no header, length or checksum.
//
// Characters outside GBK are kept in their four-byte GB18030 form, whose
// second and fourth bytes are scrambled; since the third byte is a lead byte
// again, a reader that walks the bytes by their lead bytes gets them back
// unchanged.

// The document scramble constant, the same for writer and reader (1 to 127,
// so that a scrambled single-byte character never looks like a lead byte).
inline constexpr unsigned char kDocumentScramble = 0x2D;

inline const QString kSubjectMarker = QStringLiteral("//subject");
inline const QString kBodyMarker = QStringLiteral("Content//");

// The texts of a refused document.
namespace documenttext {
inline const QString kSubjectHoldsSubjectMarker =
    QStringLiteral("主题中不能含有“//subject”（不论大小写）：文档再打开时，主题会在那里被截断。");
inline const QString kSubjectHoldsBodyMarker =
    QStringLiteral("主题中不能含有“Content//”，也不能以“Content”或“Content/”结尾（不论大小写）："
                   "文档再打开时，正文会从那里开始。");
inline const QString kUnstorableCharacters =
    QStringLiteral("主题或正文中有无法保存的字符（例如不成对的代理项）。");
} // namespace documenttext

struct MailDocument {
    QString subject;
    QString body;

    friend bool operator==(const MailDocument&, const MailDocument&) = default;
};

// The document's plain text: subject, markers, separator and body.
QString mailDocumentText(const MailDocument& document);

// Scrambles or unscrambles bytes in the ANSI code page: walking from the
// first byte, a byte from 0x81 to 0xFE is a lead byte, kept as it is, and the
// byte after it is combined with the constant; every other byte is combined
// with the constant. The operation is its own inverse.
QByteArray scrambleDocumentBytes(QByteArrayView bytes);

// The bytes of the file for a document.
QByteArray encodeMailDocument(const MailDocument& document);

// The document held by the bytes of a file: one final CR LF is dropped, the
// rest unscrambled and decoded. Without a subject marker (compared without
// regard to letter case) subject and body are empty; the body is everything
// after the first body marker, or the text without its first eight
// characters when there is none.
MailDocument decodeMailDocument(QByteArrayView bytes);

// Splits a document's plain text into subject and body (see decodeMailDocument).
MailDocument splitMailDocumentText(const QString& text);

// File access. Both return false with a description of the failure in *error.

// Reads the whole file. A path that names no file is a failure; nothing is
// created.
bool readMailDocumentFile(const QString& path, QByteArray* bytes, QString* error);

// Writes the document to a temporary file beside the target and then puts it
// in the target's place, so that a failed write leaves the previous file as
// it was. A document that would not read back as it is is refused, and
// nothing is written: the format has no escape, so a subject that holds a
// marker (in any letter case), or ends so that it makes "Content//" with the
// subject marker, would move where the reader cuts subject and body.
bool writeMailDocumentFile(const QString& path, const MailDocument& document, QString* error);

} // namespace tarvolin
