#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace tarvolin {

// The conversions the readers of stored settings apply to the texts they get.

// A single-precision number, or nothing when the text is not a number.
std::optional<float> textToSingle(const QString& text);
// A 16-bit whole number (halves rounded to even), or nothing when the text is
// not a number or out of range.
std::optional<std::int16_t> textToInteger16(const QString& text);
// The number at the start of the text (white space skipped); 0 when there is
// none. "12abc" is 12, "abc" is 0.
double leadingNumber(const QString& text);
// Rounds to the nearest whole number, halves to even.
long long roundHalfEven(double value);
// The decimal text of a single-precision number.
QString singleToText(float value);

// Removes the space characters (and only those) at both ends.
QString trimSpaces(const QString& text);

} // namespace tarvolin
