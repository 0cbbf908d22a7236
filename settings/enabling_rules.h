#pragma once

#include <QString>
#include <QStringList>

namespace tarvolin {

// cmdSaveServer is enabled exactly when server, sender and company are all
// non-empty (a text of spaces counts as filled).
bool saveRule(const QString& server, const QString& email, const QString& company);

// cmdConnect is enabled exactly when body, subject, server, sender and
// company are all non-empty.
bool connectRule(const QString& message, const QString& subject, const QString& server,
                 const QString& email, const QString& company);
// The same, told only whether the body is empty (the body may be megabytes
// long; the rule needs no copy of it).
bool connectRule(bool hasMessage, const QString& subject, const QString& server,
                 const QString& email, const QString& company);
// The boxes the connect rule finds empty, by the names the user knows them
// by, in the order of the panels; empty exactly when connectRule() holds.
QStringList connectRuleMissing(bool hasMessage, const QString& subject, const QString& server,
                               const QString& email, const QString& company);

} // namespace tarvolin
