#include "cli/send_sources.h"

#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "mail/mail_document.h"

namespace tarvolin::cli {

DatabaseAddressSource::DatabaseAddressSource(QString connect)
    : m_connect(std::move(connect))
{
}

Result<QList<Recipient>> DatabaseAddressSource::load(const SendSelection& selection)
{
    return readRecipients({selection.database, m_connect}, selection.rows);
}

bool FileMailDocumentSource::read(const QString& path, MailText* mail, QString* error)
{
    QByteArray bytes;
    if (!readMailDocumentFile(path, &bytes, error))
        return false;
    const MailDocument document = decodeMailDocument(bytes);
    mail->subject = document.subject;
    mail->body = document.body;
    return true;
}

} // namespace tarvolin::cli
