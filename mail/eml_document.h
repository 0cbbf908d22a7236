#pragma once

#include "app/result.h"
#include "mail/mime_message.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace tarvolin {

// A rich mail kept as a standard mail file (.eml: RFC 5322 with MIME), which
// other mail programs open too. Plain mails keep the .tvl document.
struct EmlDocument {
    RichMail mail; // pictures and attachments with their content in `data`
    QDateTime date;
    QString messageId;
};

// Writes the mail as the message the send builds, in 7-bit form (text parts
// that are not ASCII go as base64), to a temporary file that then takes the
// place of the target: a failed write leaves the previous file as it was.
// The field naming each recipient's own file goes in a header of its own,
// X-Tarvolin-Attachment-Field, which parseEml() reads back.
Result<> writeEmlFile(const QString& path, const RichMail& mail,
                      const MessageOptions& options = {});
// The bytes that writeEmlFile() writes (every picture and attachment read).
Result<QByteArray> emlBytes(const RichMail& mail, const MessageOptions& options = {});

// Reads a mail file with GMime: subject, sender, one recipient, the HTML and
// its text part (line breaks as "\n"), the pictures of multipart/related and
// the attachments with their decoded names. A file that is no mail, or whose
// MIME structure is broken (cut off, a multipart without boundary), is an
// error that says so.
Result<EmlDocument> parseEml(QByteArrayView bytes);
Result<EmlDocument> readEmlFile(const QString& path);

} // namespace tarvolin
