#pragma once

#include "addressbook/database.h"
#include "app/recipient_selection.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarvolin {

// The logic of the address filter dialog: the numbers of its two range
// boxes, the checks OK makes on them, and the content condition it builds.

// The number a range box stands for: the value of the number at the start of
// its text; a text with no number at its start (the empty text included)
// counts as 0.
double rangeBoxNumber(const QString& text);

enum class RangeCheck {
    Accepted,
    StartAfterEnd, // the last position is smaller than the first
    EndAfterTotal, // the last position is beyond the number of addresses
};

// The two checks of OK, in order: the last position must not be smaller than
// the first, and not greater than the number of addresses in the database.
RangeCheck checkRange(const QString& startText, const QString& endText, qint64 total);

// A range box's text as a signed 32-bit position. Only a plain decimal
// number converts; anything else fails with a description.
Result<std::int32_t> positionFromText(const QString& text);

// A row condition over MailList. The condition is made only of the fixed
// column names, operators and "?" placeholders; values holds the texts bound
// to the placeholders, in order.
struct FilterCondition {
    QString condition;
    QStringList values;
};

// Up to three tests, email, company, product, each only for a non-empty
// text, joined by AND. Without fuzzy matching a test is the column's
// equality with the text; with it, the column contains the text, read as a
// pattern (see containsPattern). Texts are used as typed, never trimmed.
// Letter case counts for none but A-Z and a-z, on either engine: on the
// file by the columns' NOCASE and LIKE, on the server by the folding
// function of its schema on both sides.
FilterCondition buildContentCondition(const ContentFilter& filter,
                                      Database::Engine engine = Database::Engine::File);

// The LIKE pattern (escape character "\") that matches every text containing
// the typed pattern: "*" in the typed text stands for any run of characters,
// "?" for any one character; every other character, "%", "_" and "\"
// included, stands for itself.
QString containsPattern(const QString& typed);

} // namespace tarvolin
