#include "settings/send_settings.h"

#include "app/app_state.h"
#include "app/settings_store.h"
#include "settings/account_limits.h"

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

Result<SendDefaults> withProfile(SendDefaults defaults, const QString& id,
                                 const QString& profilesFile)
{
    if (id.isEmpty())
        return defaults;
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(profilesFile);
    if (!profiles)
        return failure(profiles.error().text);
    const ProviderProfile* profile = profiles->find(id.trimmed());
    if (!profile)
        return failure(QStringLiteral("服务商配置文件 %1 中没有服务商 %2; 可选的有: %3")
                           .arg(profilesFile, id, profiles->ids()));
    if (profile->isOther())
        return defaults;
    defaults.server = profile->server;
    defaults.connection.port = profile->port;
    defaults.connection.security = profile->security;
    defaults.limits = profile->limits;
    return defaults;
}

Result<SendLimits> accountSendLimits(const UserSettings& store, const QString& server,
                                     const QString& user, const SendLimits& defaults)
{
    const Result<std::optional<SendLimits>> stored = readAccountLimits(store, server, user);
    if (!stored)
        return failure(stored.error().text);
    return stored->value_or(defaults);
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
