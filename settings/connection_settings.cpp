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

namespace connectionsettings {

const Setting<quint16> kPort{inikeys::kPort, 25, parsePort, [](const quint16& port) {
                                 return QString::number(port);
                             }};
const Setting<ConnectionSecurity> kSecurity{inikeys::kSecurity, ConnectionSecurity::None,
                                            securityFromKey,
                                            [](const ConnectionSecurity& security) {
                                                return securityKey(security);
                                            }};
const Setting<QString> kUser{
    inikeys::kUser, QString(),
    [](const QString& text) -> std::optional<QString> { return text.trimmed(); },
    [](const QString& user) {
        return user;
    }};
const Setting<int> kRecipientsPerMessage{inikeys::kRecipientsPerMessage,
                                         SmtpClient::kDefaultRecipientsPerMessage,
                                         parseRecipientsPerMessage, [](const int& count) {
                                             return QString::number(count);
                                         }};

} // namespace connectionsettings

ConnectionSettings readConnectionSettings(AppState& state)
{
    using namespace connectionsettings;
    const QString& file = state.varIniFile;
    return {readIniSetting(file, kPort), readIniSetting(file, kSecurity),
            readIniSetting(file, kUser), readIniSetting(file, kRecipientsPerMessage)};
}

IniChanges connectionChanges(const ConnectionSettings& settings)
{
    using namespace connectionsettings;
    IniChanges changes;
    changes.set(kPort, settings.port);
    changes.set(kSecurity, settings.security);
    changes.set(kUser, settings.user);
    changes.set(kRecipientsPerMessage, settings.recipientsPerMessage);
    return changes;
}

bool writeConnectionSettings(AppState& state, const ConnectionSettings& settings, QString* error)
{
    return connectionChanges(settings).save(state.varIniFile, error);
}

} // namespace tarvolin
