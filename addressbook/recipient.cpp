#include "addressbook/recipient.h"

#include "addressbook/address_list.h"
#include "app/conversions.h"

#include <algorithm>

namespace tarvolin {

QList<Recipient> recipientsFromRows(QList<Recipient> rows)
{
    // In place: a list of a million rows is not held twice.
    const auto end = std::find_if(rows.begin(), rows.end(),
                                  [](const Recipient& row) { return row.address.isEmpty(); });
    rows.erase(end, rows.end());
    for (Recipient& row : rows)
        row.address = trimSpaces(row.address);
    return rows;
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
    return read.result;
}

} // namespace tarvolin
