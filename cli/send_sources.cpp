/*
 * Supplies a send's inputs: address rows through readRecipients(), and mail files as rich mail or
 * as plain subject and body.
 */
#include "cli/send_sources.h"

#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "mail/eml_document.h"
#include "mail/mail_document.h"

#include <QFileInfo>

namespace tarvolin::cli {

DatabaseAddressSource::DatabaseAddressSource(QString connect)
    : m_connect(std::move(connect))
{
}

Result<QList<Recipient>> DatabaseAddressSource::load(const SendSelection& selection)
{
    return readRecipients({selection.database, m_connect}, selection.rows);
}

Result<std::optional<RichMail>> FileMailDocumentSource::readRich(const QString& path)
{
    // Any suffix but eml, in whatever letter case, gives no rich mail and no error, so the caller
    // goes on to read().
    if (QFileInfo(path).suffix().compare(u"eml", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    Result<EmlDocument> document = readEmlFile(path);
    if (!document)
        return std::unexpected(document.error());
    return std::optional(std::move(document->mail));
}

bool FileMailDocumentSource::read(const QString& path, MailText* mail, QString* error)
{
    QByteArray bytes;
    // On failure the reader has the error pointer to fill, and mail keeps its old contents.
    if (!readMailDocumentFile(path, &bytes, error))
        return false;
    const MailDocument document = decodeMailDocument(bytes);
    mail->subject = document.subject;
    mail->body = document.body;
    return true;
}

} // namespace tarvolin::cli
