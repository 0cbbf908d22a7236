#include "cli/send_sources.h"

#include "addressbook/address_list.h"
#include "addressbook/filter_condition.h"
#include "mail/mail_document.h"

#include <limits>

namespace tarvolin::cli {

DatabaseAddressSource::DatabaseAddressSource(QString connect)
    : m_connect(std::move(connect))
{
}

bool DatabaseAddressSource::load(const AddressQuery& query,
                                 QList<std::pair<QString, QString>>* rows, QString* error)
{
    const FilterCondition condition =
        buildContentCondition({query.email, query.company, query.product, query.fuzzy});
    tarvolin::AddressQuery list;
    list.condition = condition.condition;
    list.values = condition.values;
    const bool ranged = query.first > 0 || query.last > 0;
    list.first = ranged ? query.first : 1;
    list.last = ranged && query.last > 0 ? query.last : std::numeric_limits<qint32>::max();

    rows->clear();
    const AddressListResult result =
        readAddressList({query.database, m_connect}, list,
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
