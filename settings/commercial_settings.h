#pragma once

#include "app/result.h"
#include "mail/commercial_mail.h"

#include <QString>

namespace tarvolin {

class UserSettings;

// Commercial mail's settings, kept in the per-user store that the window and
// tarvolin-cli share, section "Commercial": "Footer" the footer's template
// (its line breaks as "\n"), "Refusal" the refusal address (empty: the
// sender's), "Marked" "1" when the window's mail is marked 广告邮件.
inline const QString kCommercialSection = QStringLiteral("Commercial");

// The stored settings; empty ones when none are stored.
CommercialSettings readCommercialSettings(const UserSettings& store);
// Stores the footer and the refusal address, the mark kept as it is. A
// refusal address that is given and not a valid address is not stored: the
// failure says why. Fails, naming the store's file, when it could not be
// written.
Result<> saveCommercialSettings(UserSettings& store, const CommercialSettings& settings);

// Whether the window's mail is marked 广告邮件, and its change.
bool readCommercialMark(const UserSettings& store);
Result<> saveCommercialMark(UserSettings& store, bool marked);

namespace commercialtext {
inline const QString kSaveError = QStringLiteral("保存广告邮件设置错误!    ");
} // namespace commercialtext

} // namespace tarvolin
