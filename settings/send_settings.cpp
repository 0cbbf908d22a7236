#include "settings/send_settings.h"

#include "app/app_state.h"
#include "app/settings_store.h"

namespace tarvolin {

quint16 portForSecurity(std::optional<quint16> port, ConnectionSecurity security)
{
    if (!port || isDefaultPort(*port))
        return defaultPort(security);
    return *port;
}

ConnectionSettings changedConnection(ConnectionSettings stored, const ConnectionChanges& changes)
{
    if (changes.security && *changes.security != stored.security) {
        stored.port = portForSecurity(stored.port, *changes.security);
        stored.security = *changes.security;
    }
    if (changes.port)
        stored.port = *changes.port;
    if (changes.user)
        stored.user = *changes.user;
    if (changes.recipientsPerMessage)
        stored.recipientsPerMessage = *changes.recipientsPerMessage;
    return stored;
}

SendDefaults readSendDefaults(const QString& iniFile)
{
    AppState state;
    state.varIniFile = iniFile;
    return {readIniText(iniFile, inikeys::kSmtpServer), readIniText(iniFile, inikeys::kEmail),
            readIniText(iniFile, inikeys::kCompanyName), readConnectionSettings(state)};
}

SendSettings sendSettingsFor(const QString& server, const ConnectionSettings& connection)
{
    SendSettings settings;
    settings.server = server.trimmed();
    settings.port = connection.port;
    settings.security = connection.security;
    settings.user = connection.user;
    settings.recipientsPerMessage = connection.recipientsPerMessage;
    return settings;
}

} // namespace tarvolin
