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

QString numberText(const quint16& number)
{
    return QString::number(number);
}

QString countText(const int& count)
{
    return QString::number(count);
}

QString securityText(const ConnectionSecurity& security)
{
    return securityKey(security);
}

std::optional<QString> trimmedUser(const QString& text)
{
    return text.trimmed();
}

QString userText(const QString& user)
{
    return user;
}

// The defaults are those of a ConnectionSettings made without values.
const ConnectionSettings kDefaults;

} // namespace

namespace connectionsettings {

const Setting<quint16> kPort{inikeys::kPort, kDefaults.port, parsePort, numberText};
const Setting<ConnectionSecurity> kSecurity{inikeys::kSecurity, kDefaults.security, securityFromKey,
                                            securityText};
const Setting<QString> kUser{inikeys::kUser, kDefaults.user, trimmedUser, userText};
const Setting<int> kRecipientsPerMessage{inikeys::kRecipientsPerMessage,
                                         kDefaults.recipientsPerMessage, parseRecipientsPerMessage,
                                         countText};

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

Result<> writeConnectionSettings(AppState& state, const ConnectionSettings& settings)
{
    return connectionChanges(settings).save(state.varIniFile);
}

} // namespace tarvolin
