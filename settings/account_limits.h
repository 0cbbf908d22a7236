#pragma once

#include "app/result.h"
#include "mail/send_limits.h"

#include <QString>

#include <optional>
#include <span>

namespace tarvolin {

class UserSettings;

// One number of SendLimits: its name in the provider profiles and in the
// stored text, the words the limits dialog shows, and how it is read and
// set. The one list of the limits, in the order the dialog shows them.
struct LimitField {
    QString name;
    QString caption;
    qint64 (*get)(const SendLimits& limits);
    void (*set)(SendLimits& limits, qint64 value);
    bool milliseconds = false;
    // The largest value a form offers (0: any), and what it shows for 0.
    qint64 most = 0;
    QString zero = QStringLiteral("不限制");
};
std::span<const LimitField> limitFields();
// The field of that name; nothing when there is none.
const LimitField* limitField(QStringView name);

// The account a stored limit belongs to: the login name (spaces at both
// ends dropped) and the server (spaces dropped, letters in lower case), as
// the secret store's key compares them; the port is not part of it.
QString accountName(const QString& server, const QString& user);

// The stored form of limits: "name=value" for each number that is set,
// joined by ";" (empty: no limit at all).
QString limitsText(const SendLimits& limits);
// Limits back from their stored form; a text that is not one (an unknown
// name, a value that is no whole number, limits that SendLimits::problem()
// refuses) fails with what is wrong.
Result<SendLimits> limitsFromText(const QString& text);

// The limits the user set for an account, kept in the per-user store
// (section "Limits", one key per account), which the window and
// tarvolin-cli share. Nothing when none are stored for the account; a
// stored text that cannot be read fails with the store's key and what is
// wrong.
Result<std::optional<SendLimits>> readAccountLimits(const UserSettings& store,
                                                    const QString& server, const QString& user);
// Stores the limits of an account; fails, naming the store's file, when it
// could not be written. Limits that SendLimits::problem() refuses are not
// stored: the failure then carries its text.
Result<> saveAccountLimits(UserSettings& store, const QString& server, const QString& user,
                           const SendLimits& limits);

} // namespace tarvolin
