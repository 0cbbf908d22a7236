#pragma once

#include "mail/send_service.h"
#include "settings/connection_settings.h"
#include "settings/provider_profiles.h"

#include <QString>

#include <optional>

namespace tarvolin {

// What a send takes from the settings, for the window and tarvolin-cli
// alike.

// The usual-port rule, for a change of security: a port that is one of the
// usual ones (or none) becomes the usual port of the new security; a port
// of the user's own stays.
quint16 portForSecurity(std::optional<quint16> port, ConnectionSecurity security);

// What the command line may give in place of the stored connection.
struct ConnectionChanges {
    std::optional<quint16> port;
    std::optional<ConnectionSecurity> security;
    std::optional<QString> user;
    std::optional<int> recipientsPerMessage;
};

// The stored connection with the changes: a new security moves a usual port
// (portForSecurity()); a port given counts as given.
ConnectionSettings changedConnection(ConnectionSettings stored, const ConnectionChanges& changes);

// What email.ini holds for a send: server, sender, company and the
// connection (its defaults where it has none).
struct SendDefaults {
    QString server;
    QString sender;
    QString company;
    ConnectionSettings connection;
    // The limits of a send where none are stored for its account: a
    // provider profile's; none by default.
    SendLimits limits = {};
};
SendDefaults readSendDefaults(const QString& iniFile);

// The defaults with the provider profile `id` of the profile file (none
// when id is empty): its server, port and security, and its limits. Fails,
// naming the file, when the file cannot be used or has no such profile;
// "other" changes nothing.
Result<SendDefaults> withProfile(SendDefaults defaults, const QString& id,
                                 const QString& profilesFile);

// The limits of a send by the account (server and login name): those the
// user stored for it, else `defaults`. Fails when the stored ones cannot be
// read.
Result<SendLimits> accountSendLimits(const UserSettings& store, const QString& server,
                                     const QString& user, const SendLimits& defaults);

// The settings of a connection to `server` (spaces at both ends dropped, as
// the server panel's check and the secret store's key drop them).
SendSettings sendSettingsFor(const QString& server, const ConnectionSettings& connection);

} // namespace tarvolin
