#include "cli/send_sources.h"

#include "addressbook/address_list.h"
#include "mail/mail_document.h"

namespace tarvolin::cli {

DatabaseAddressSource::DatabaseAddressSource(QString connect)
    : m_connect(std::move(connect))
{
}

bool DatabaseAddressSource::load(const SendSelection& selection,
                                 QList<std::pair<QString, QString>>* rows, QString* error)
{
    rows->clear();
    const AddressListResult result =
        readAddressList({selection.database, m_connect}, selectionQuery(selection.rows),
                        [rows](const std::array<QByteArrayView, AddressGrid::kColumns>& row) {
                            rows->append({QString::fromUtf8(row[1]), QString::fromUtf8(row[2])});
                        });
    if (!result.result.ok) {
        *error = result.result.error;
        return false;
    }
    return true;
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
