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
    for (Recipient& row : rows) {
        // Only an address with a space at an end is made anew.
        if (row.address.startsWith(u' ') || row.address.endsWith(u' '))
            row.address = trimSpaces(row.address);
    }
    return rows;
}

Result<QList<Recipient>> readRecipients(const DatabaseLocation& location,
                                        const RecipientSelection& selection)
{
    QList<Recipient> rows;
    if (Result<> read = readRecipientList(location, selectionQuery(selection), rows); !read)
        return std::unexpected(read.error());
    return rows;
}

Result<> readRecipientRows(const DatabaseLocation& location, const RecipientSelection& selection,
                           const std::function<void(const Recipient&)>& row)
{
    QList<Recipient> rows;
    const Result<> read = readRecipientList(location, selectionQuery(selection), rows);
    for (const Recipient& recipient : std::as_const(rows))
        row(recipient);
    return read;
}

} // namespace tarvolin
