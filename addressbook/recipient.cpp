#include "addressbook/recipient.h"

#include "addressbook/address_list.h"
#include "app/conversions.h"

namespace tarvolin {

QList<Recipient> recipientsFromRows(const QList<Recipient>& rows)
{
    QList<Recipient> recipients;
    recipients.reserve(rows.size());
    for (const Recipient& row : rows) {
        if (row.address.isEmpty())
            break;
        Recipient recipient = row;
        recipient.address = trimSpaces(row.address);
        recipients.append(std::move(recipient));
    }
    return recipients;
}

Result<> readRecipientRows(const DatabaseLocation& location, const RecipientSelection& selection,
                           const std::function<void(const Recipient&)>& row)
{
    Recipient recipient;
    const AddressListResult read =
        readAddressList(location, selectionQuery(selection),
                        [&](const std::array<QByteArrayView, AddressGrid::kColumns>& cells) {
                            recipient.id = cells[0].toLongLong();
                            recipient.address = QString::fromUtf8(cells[1]);
                            recipient.company = QString::fromUtf8(cells[2]);
                            recipient.scope = QString::fromUtf8(cells[3]);
                            row(recipient);
                        });
    if (!read.result.ok)
        return failure(read.result.error);
    return {};
}

} // namespace tarvolin
