/*
 * Reads, saves and completes the account of the mailbox that is scanned. mailboxSettings is the
 * combined way in: it takes the stored section if that names a server, else builds defaults from
 * the provider profile and the ini file. The two sources are not mixed, so a stored account
 * without a login does not get the one from the ini file. The scan switch lives in the same
 * section as the account but is read and saved on its own.
 */
#include "settings/mailbox_settings.h"

#include "app/settings_store.h"
#include "settings/provider_profiles.h"
#include "settings/send_settings.h"

namespace tarvolin {

namespace {

const QString& section()
{
    return userkeys::kMailboxSection;
}

SettingKey keyOf(const QString& name)
{
    return {section(), name};
}

const QString kServer = QStringLiteral("Server");
const QString kPort = QStringLiteral("Port");
const QString kSecurity = QStringLiteral("Security");
const QString kUser = QStringLiteral("User");
const QString kFolder = QStringLiteral("Mailbox");
const QString kScanBeforeSend = QStringLiteral("ScanBeforeSend");

} // namespace

quint16 usualMailboxPort(MailboxSecurity security)
{
    return security == MailboxSecurity::Ssl ? 993 : 143;
}

Result<std::optional<MailboxSettings>> readMailboxSettings(const UserSettings& store)
{
    // The server decides whether anything counts as stored: with it empty, the other keys are not
    // looked at, and a bad port among them causes no failure.
    const QString server = store.get(keyOf(kServer));
    if (server.isEmpty())
        return std::optional<MailboxSettings>();
    MailboxSettings settings;
    settings.server = server;
    // Security is settled before the port, because the usual port depends on it: "starttls"
    // without a stored port gives 143, a missing security gives SSL and 993.
    const QString security = store.get(keyOf(kSecurity), QStringLiteral("ssl"));
    if (security == u"ssl")
        settings.security = MailboxSecurity::Ssl;
    else if (security == u"starttls")
        settings.security = MailboxSecurity::StartTls;
    else
        return failure(QStringLiteral("保存的邮箱加密方式 (%1/%2) 不是 ssl 或 starttls: %3")
                           .arg(section(), kSecurity, security));
    const QString portText = store.get(keyOf(kPort));
    settings.port = usualMailboxPort(settings.security);
    if (!portText.isEmpty()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        // The range is checked on the wider uint, since the cast below would wrap: 65536 would
        // become 0.
        if (!ok || port == 0 || port > 65535)
            return failure(notANumberDescription(keyOf(kPort), portText));
        settings.port = quint16(port);
    }
    settings.user = store.get(keyOf(kUser));
    settings.mailbox = store.get(keyOf(kFolder));
    // A blank folder may be saved as it is; it turns into INBOX here, on reading.
    if (settings.mailbox.trimmed().isEmpty())
        settings.mailbox = QStringLiteral("INBOX");
    return std::optional(settings);
}

Result<> saveMailboxSettings(UserSettings& store, const MailboxSettings& settings)
{
    std::vector<std::pair<QString, QString>> values = {
        {kServer, settings.server.trimmed()},
        {kPort, QString::number(settings.port)},
        {kSecurity, settings.security == MailboxSecurity::Ssl ? QStringLiteral("ssl")
                                                              : QStringLiteral("starttls")},
        {kUser, settings.user.trimmed()},
        {kFolder, settings.mailbox.trimmed()}};
    // The choice of 发送前读取退信 stays as it is.
    if (const QString scan = store.get(keyOf(kScanBeforeSend)); !scan.isEmpty())
        values.emplace_back(kScanBeforeSend, scan);
    return store.replaceSection(section(), values);
}

bool readScanBeforeSend(const UserSettings& store)
{
    // Anything but "1" reads as off, a missing value included.
    return store.get(keyOf(kScanBeforeSend)).trimmed() == u"1";
}

Result<> saveScanBeforeSend(UserSettings& store, bool on)
{
    return store.save(keyOf(kScanBeforeSend), on ? QStringLiteral("1") : QStringLiteral("0"));
}

MailboxSettings defaultMailboxSettings(const ProviderProfiles& profiles, const QString& iniFile)
{
    MailboxSettings settings;
    const SendDefaults stored = readSendDefaults(iniFile);
    // Without a profile for the SMTP server, or with one that names no IMAP server, server, port
    // and security stay at the defaults of MailboxSettings.
    if (const ProviderProfile* profile = profiles.forServer(stored.server);
        profile && !profile->imap.server.isEmpty()) {
        settings.server = profile->imap.server;
        settings.port = profile->imap.port;
        settings.security =
            profile->imap.startTls ? MailboxSecurity::StartTls : MailboxSecurity::Ssl;
    }
    settings.user = stored.connection.user.isEmpty() ? stored.sender : stored.connection.user;
    return settings;
}

Result<MailboxSettings> mailboxSettings(const UserSettings& store, const ProviderProfiles& profiles,
                                        const QString& iniFile)
{
    const Result<std::optional<MailboxSettings>> stored = readMailboxSettings(store);
    if (!stored)
        return failure(stored.error().text);
    // Two layers are unwrapped: the Result was checked above, and the optional inside it tells
    // whether an account is stored.
    if (*stored)
        return **stored;
    return defaultMailboxSettings(profiles, iniFile);
}

std::optional<QString> mailboxSettingsProblem(const MailboxSettings& settings)
{
    if (settings.server.trimmed().isEmpty())
        return QStringLiteral("请填写邮箱 (IMAP) 服务器");
    if (settings.user.trimmed().isEmpty())
        return QStringLiteral("请填写邮箱的登录名");
    return std::nullopt;
}

} // namespace tarvolin
