#pragma once

#include <QString>

namespace tarvolin {

// The test of an e-mail address that the address panel, the server settings,
// the import and the send share: the usual form of an address, a local part,
// an "@" and a domain.
//
// - The local part is a dot-atom (RFC 5322): letters, digits and
//   !#$%&'*+-/=?^_`{|}~, with single dots between them, at most 64 characters.
// - The domain is at least two labels separated by dots; each label holds
//   letters, digits and hyphens, neither begins nor ends with a hyphen and has
//   at most 63 characters; the whole domain has at most 253 characters. A
//   domain with non-ASCII letters (例子.中国) is tested in its ASCII (IDNA)
//   form and must already be in the form IDNA keeps, so that full-width
//   letters and dots are refused.
//
// The text is tested as given, untrimmed: spaces, angle brackets, line breaks
// and control characters are refused.
bool IsValidEmail(const QString& text);

// Why IsValidEmail refuses the text, as a short Chinese phrase for a report
// ("没有“@”", "域名中没有“.”"); empty when it accepts it.
QString emailProblem(const QString& text);

// The address as it goes into a command of a mail server: an internationalised
// domain in its ASCII (IDNA) form, the rest as it stands. An address that
// IsValidEmail refuses is returned unchanged.
QString asciiEmail(const QString& text);

// The same address spelt the other way: an internationalised domain in its
// ASCII (IDNA) form ("x@例子.中国" gives "x@xn--fsqu00a.xn--fiqs8s") and an
// ASCII domain with IDNA labels in its Unicode form. Both name one mailbox,
// so that the tests for duplicates look for both. Empty when the address has
// no other spelling (or IsValidEmail refuses it).
QString otherEmailSpelling(const QString& text);

} // namespace tarvolin
