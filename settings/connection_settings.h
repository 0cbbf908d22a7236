#pragma once

#include "app/result.h"
#include "app/settings_store.h"
#include "mail/smtp_options.h"

#include <QString>

#include <optional>

namespace tarvolin {

struct AppState;

// How the program reaches the mail server, besides its name: port, security
// and login name. Kept in email.ini section "Config"; the password is not
// (it lives in the secret store).
struct ConnectionSettings {
    quint16 port = 25;
    ConnectionSecurity security = ConnectionSecurity::None;
    QString user;
    // Recipients one mail transaction carries at most, when the server does
    // not announce its own limit.
    int recipientsPerMessage = kDefaultRecipientsPerMessage;

    bool operator==(const ConnectionSettings&) const = default;
};

// The stored and command-line form of a security: "none", "starttls", "ssl".
QString securityKey(ConnectionSecurity security);
std::optional<ConnectionSecurity> securityFromKey(const QString& key);
// The text the panel shows: "无", "STARTTLS", "SSL/TLS".
QString securityCaption(ConnectionSecurity security);

// The usual port of a security: 25, 587, 465.
quint16 defaultPort(ConnectionSecurity security);
// One of the usual ports, which a change of security may replace.
bool isDefaultPort(quint16 port);
// A port number typed by the user (1 to 65535); nothing for anything else.
std::optional<quint16> parsePort(const QString& text);
// The most recipients per transaction a user may set.
constexpr int kMaxRecipientsPerMessage = 10000;
// A number of recipients per transaction typed by the user (1 to
// kMaxRecipientsPerMessage); nothing for anything else.
std::optional<int> parseRecipientsPerMessage(const QString& text);

// The four settings of section "Config" of email.ini, with their defaults
// and stored forms: the port and the count as decimal numbers, the security
// as its key, the login name trimmed.
namespace connectionsettings {
extern const Setting<quint16> kPort;
extern const Setting<ConnectionSecurity> kSecurity;
extern const Setting<QString> kUser;
extern const Setting<int> kRecipientsPerMessage;
} // namespace connectionsettings

// The settings from email.ini; a missing or unreadable key leaves its
// default (port 25, no security, no login, 100 recipients per transaction),
// so that older files behave as before.
ConnectionSettings readConnectionSettings(AppState& state);
// The four keys as changes to email.ini.
IniChanges connectionChanges(const ConnectionSettings& settings);
// Writes the four keys in one save of email.ini; fails with a description
// when it cannot be written (the file is then as it was).
Result<> writeConnectionSettings(AppState& state, const ConnectionSettings& settings);

} // namespace tarvolin
