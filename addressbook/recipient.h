#pragma once

#include "app/result.h"

#include <QList>
#include <QString>

#include <functional>

namespace tarvolin {

struct DatabaseLocation;
struct RecipientSelection;

// One row of the address list as a send, a listing or an export takes it:
// the row's ID in MailList and its three texts.
struct Recipient {
    qint64 id = 0;   // 0 for a row the database has not numbered
    QString address; // in a list that recipientsFromRows made: trimmed of spaces
    QString company;
    QString scope; // the business scope (column product)

    bool operator==(const Recipient&) const = default;
};

} // namespace tarvolin

// A list of a million recipients grows by moving its memory, not its rows.
Q_DECLARE_TYPEINFO(tarvolin::Recipient, Q_RELOCATABLE_TYPE);

namespace tarvolin {

// The recipients of a send from the rows of the address list in order: up
// to the first row whose address is empty, each address with its spaces at
// both ends removed.
QList<Recipient> recipientsFromRows(QList<Recipient> rows);

// The rows of the address database that a selection picks, in the order of
// the address list. Rows of the same company or business scope share one
// copy of its text.
Result<QList<Recipient>> readRecipients(const DatabaseLocation& location,
                                        const RecipientSelection& selection);

// The rows of the address database that a selection picks, in the order of
// the address list, each handed to `row` as it is read; the failure of the
// read, if any, with the rows before it already handed over. Rows of the
// same company or business scope share one copy of its text.
Result<> readRecipientRows(const DatabaseLocation& location, const RecipientSelection& selection,
                           const std::function<void(const Recipient&)>& row);

} // namespace tarvolin
