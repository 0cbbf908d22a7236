#pragma once

#include "mail/send_service.h"
#include "settings/connection_settings.h"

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
};
SendDefaults readSendDefaults(const QString& iniFile);

// The settings of a connection to `server` (spaces at both ends dropped, as
// the server panel's check and the secret store's key drop them).
SendSettings sendSettingsFor(const QString& server, const ConnectionSettings& connection);

} // namespace tarvolin
