#pragma once

#include <QString>

namespace tarvolin {

// A short positional plausibility test of an e-mail address, not a syntax
// check: the text must hold an "@" after its first character, its first "."
// must not be among its first four characters, and it must be at least eight
// characters long. The text is tested as given, untrimmed.
bool IsValidEmail(const QString& text);

} // namespace tarvolin
