#pragma once

#include <QString>
#include <QtGlobal>

namespace tarvolin {

// Which addresses of the address book a list, a send or an export takes:
// plain values that the window's state, the command line's options and the
// address book share. The address book turns them into its one bound query
// (addressbook/address_list.h, selectionQuery).

// The three content boxes of the filter dialog and its fuzzy option: a row
// is kept when its email, company and product each match the box's text
// (an empty box matches every row), equal to it or, with fuzzy matching,
// containing it.
struct ContentFilter {
    QString email;
    QString company;
    QString product;
    bool fuzzy = false; // contained-text matching instead of equality

    friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

// The positions first to last (from 1) of the rows that the content filter
// keeps, in ascending order of email; first 0 for no range (every row),
// last 0 for up to the end.
struct RecipientSelection {
    qint32 first = 0;
    qint32 last = 0;
    ContentFilter content;

    friend bool operator==(const RecipientSelection&, const RecipientSelection&) = default;
};

} // namespace tarvolin
