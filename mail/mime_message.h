#pragma once

#include "app/result.h"
#include "mail/smtp_message.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarvolin {

// A file that goes with a rich mail: an inline picture or an attachment.
struct MimeFile {
    QString path;      // read when the message is built; when empty, `data` is the content
    QByteArray data;   // the content of a file without a path (read back from a message)
    QString fileName;  // the name the reader sees; the path's file name when empty
    QString mimeType;  // the content type; from the name and content when empty
    QString contentId; // a picture's name in the HTML ("cid:" + contentId), without brackets

    friend bool operator==(const MimeFile&, const MimeFile&) = default;
};

// A mail with an HTML body, its plain-text part, inline pictures and
// attachments.
struct RichMail {
    QString sender;  // From: the address
    QString company; // From: the display name
    // To: one recipient's address, with toName as display name. Without an
    // address, the company as a group with no members, as for a plain mail.
    QString toAddress;
    QString toName;
    QString subject;
    QString html; // empty: a plain-text mail of `text` alone
    QString text; // the plain-text part; made from the HTML when empty
    QList<MimeFile> pictures;
    QList<MimeFile> attachments;
    QString attachmentField; // the field naming each recipient's own file; empty: none
    QString refusalAddress = {}; // a commercial mail's (MailContent::refusalAddress)

    friend bool operator==(const RichMail&, const RichMail&) = default;
};

// The size providers take when their profile names none (20 MB).
inline constexpr qint64 kDefaultMaxMessageBytes = 20LL * 1024 * 1024;

// The size above which a send warns: what the server announces in its EHLO
// reply (SIZE), else what the provider's profile names, else 20 MB.
qint64 messageSizeLimit(qint64 announcedSize, qint64 profileLimit = 0);

// A built message: the bytes as a mail file or a server stores them.
struct MimeMessage {
    QByteArray bytes; // header, empty line and body, every line ending in CR LF
    bool needsEightBitMime = false;

    qint64 size() const { return bytes.size(); }
    bool exceeds(qint64 maxBytes) const { return size() > maxBytes; }
    // The bytes written after the 354 reply: dot-stuffed, with the final ".".
    SmtpMessage smtpMessage() const;
};

// The warning shown before a send whose message is over the limit.
QString sizeWarning(qint64 size, qint64 maxBytes);

// Builds the message as multipart/mixed (the attachments) around
// multipart/alternative (the text part, then multipart/related with the HTML
// and its pictures), leaving out the levels that are not needed (pictures
// of a mail without HTML go as attachments). Text parts
// take the charset and transfer encoding of the plain builder (GBK or
// GB18030; 7bit, 8bit with 8BITMIME, else base64); files go as base64 with
// their names in both RFC 2231 and RFC 2047 form. A file that cannot be read
// is an error that names it.
Result<MimeMessage> buildMimeMessage(const RichMail& mail, const MessageOptions& options);

// A picture or an attachment made ready once, for the many messages that
// carry it (each recipient's): its content read and in base64 lines, its
// type found. Copies share the bytes.
struct PreparedFile {
    QString fileName; // the name the reader sees
    QByteArray type;  // the content type
    QByteArray contentId;
    QByteArray base64; // the content as the part's body
    qint64 size = 0;   // of the content
};

// The file read (or its data taken) and encoded; number names a file
// without a name ("附件2"). A file that cannot be read is an error that
// names it, as buildMimeMessage() says it.
Result<PreparedFile> prepareFile(const MimeFile& file, bool inlinePicture, int number);
Result<QList<PreparedFile>> prepareFiles(const QList<MimeFile>& files, bool inlinePictures);

// The message of buildMimeMessage() with files made ready before: the HTML
// as it goes (without charset declarations) and the text part as given
// (none made from the HTML); mail.pictures and mail.attachments are not
// looked at. Nothing is read, so nothing can fail.
MimeMessage buildPreparedMessage(const RichMail& mail, const MessageOptions& options,
                                 const QList<PreparedFile>& pictures,
                                 const QList<PreparedFile>& attachments);

// The size of a file's part: its headers at most and its base64 body, for
// an estimate of a message's size without building it.
qint64 encodedPartSize(qint64 contentBytes);

// The pieces, public for their tests.
namespace mime {

// The whole content of a file; the failure says why in a few words ("文件不存在",
// "不是文件", the system's description) for a message that names the file.
Result<QByteArray> readFile(const QString& path);
// The content type for a file of that name and content.
QString mimeTypeFor(const QString& fileName, const QByteArray& data);
// A header line with its parameters, each folded onto a line of its own
// when the line would grow past 76 characters. Each parameter is "name=value"
// with the value already quoted or encoded.
QByteArray headerWithParameters(QByteArrayView head, const QList<QByteArray>& parameters);
// The parameters that name a file: the RFC 2047 form in quotes, which older
// mail programs read (`name`), and, when the name is not plain ASCII, the
// RFC 2231 form in UTF-8 (`name*=` or `name*0*=`, `name*1*=`, ...).
QList<QByteArray> fileNameParameters(const QByteArray& name, const QString& fileName);

} // namespace mime

} // namespace tarvolin
