#include "settings/connection_settings.h"

#include "app/app_state.h"
#include "app/settings_store.h"

namespace tarvolin {

QString securityKey(ConnectionSecurity security)
{
    switch (security) {
    case ConnectionSecurity::StartTls:
        return QStringLiteral("starttls");
    case ConnectionSecurity::Tls:
        return QStringLiteral("ssl");
    case ConnectionSecurity::None:
        break;
    }
    return QStringLiteral("none");
}

std::optional<ConnectionSecurity> securityFromKey(const QString& key)
{
    const QString k = key.trimmed().toLower();
    if (k == u"none")
        return ConnectionSecurity::None;
    if (k == u"starttls")
        return ConnectionSecurity::StartTls;
    if (k == u"ssl" || k == u"tls")
        return ConnectionSecurity::Tls;
    return std::nullopt;
}

QString securityCaption(ConnectionSecurity security)
{
    switch (security) {
    case ConnectionSecurity::StartTls:
        return QStringLiteral("STARTTLS");
    case ConnectionSecurity::Tls:
        return QStringLiteral("SSL/TLS");
    case ConnectionSecurity::None:
        break;
    }
    return QStringLiteral("无");
}

quint16 defaultPort(ConnectionSecurity security)
{
    switch (security) {
    case ConnectionSecurity::StartTls:
        return 587;
    case ConnectionSecurity::Tls:
        return 465;
    case ConnectionSecurity::None:
        break;
    }
    return 25;
}

bool isDefaultPort(quint16 port)
{
    return port == 25 || port == 465 || port == 587;
}

std::optional<quint16> parsePort(const QString& text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

std::optional<int> parseRecipientsPerMessage(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > kMaxRecipientsPerMessage)
        return std::nullopt;
    return value;
}

namespace {

QString readKey(AppState& state, const QString& key)
{
    state.varIniSection = inikeys::kConfig;
    state.varIniKey = key;
    state.varIniResult.clear();
    ReadIni(state);
    const QString text = iniResultText(state);
    state.varIniResult.clear();
    return text;
}

} // namespace

ConnectionSettings readConnectionSettings(AppState& state)
{
    ConnectionSettings settings;
    if (const auto port = parsePort(readKey(state, connectionkeys::kPort)))
        settings.port = *port;
    if (const auto security = securityFromKey(readKey(state, connectionkeys::kSecurity)))
        settings.security = *security;
    settings.user = readKey(state, connectionkeys::kUser).trimmed();
    if (const auto count =
            parseRecipientsPerMessage(readKey(state, connectionkeys::kRecipientsPerMessage)))
        settings.recipientsPerMessage = *count;
    return settings;
}

bool writeConnectionSettings(AppState& state, const ConnectionSettings& settings, QString* error)
{
    const std::pair<const QString&, QString> values[] = {
        {connectionkeys::kPort, QString::number(settings.port)},
        {connectionkeys::kSecurity, securityKey(settings.security)},
        {connectionkeys::kUser, settings.user},
        {connectionkeys::kRecipientsPerMessage, QString::number(settings.recipientsPerMessage)},
    };
    for (const auto& [key, value] : values) {
        state.varIniSection = inikeys::kConfig;
        state.varIniKey = key;
        state.varIniValue = value;
        if (!WriteIni(state, error))
            return false;
    }
    return true;
}

} // namespace tarvolin
