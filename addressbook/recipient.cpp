#include "addressbook/recipient.h"

#include "addressbook/address_list.h"
#include "app/conversions.h"

namespace tarvolin {

QList<Recipient> recipientsFromRows(QList<Recipient> rows)
{
    // In place and in one pass: a list of a million rows is not held twice,
    // and only an address with a space at an end is made anew.
    for (auto row = rows.begin(); row != rows.end(); ++row) {
        QString& address = row->address;
        if (address.isEmpty()) {
            rows.erase(row, rows.end());
            break;
        }
        // Read only: a non-const front() or back() would detach, copying
        // every text that the list shares with the grid.
        if (address.startsWith(u' ') || address.endsWith(u' '))
            address = trimSpaces(address);
    }
    return rows;
}

Result<QList<Recipient>> readRecipients(const DatabaseLocation& location,
                                        const RecipientSelection& selection)
{
    QList<Recipient> rows;
    if (Result<> read =
            readRecipientList(location, selectionQuery(selection, engineOf(location)), rows);
        !read)
        return std::unexpected(read.error());
    return rows;
}

Result<> readRecipientRows(const DatabaseLocation& location, const RecipientSelection& selection,
                           const std::function<void(const Recipient&)>& row)
{
    const AddressQuery query = selectionQuery(selection, engineOf(location));
    if (query.condition.isEmpty())
        return forEachRecipient(location, query, row);
    // A filter keeps few rows as a rule: the read in parts, which holds the
    // rows kept whole, finds them sooner.
    QList<Recipient> rows;
    const Result<> read = readRecipientList(location, query, rows);
    for (const Recipient& recipient : std::as_const(rows))
        row(recipient);
    return read;
}

} // namespace tarvolin
