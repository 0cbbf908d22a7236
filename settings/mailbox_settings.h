#pragma once

#include "app/result.h"
#include "mail/imap_reader.h"

#include <QString>

#include <optional>

namespace tarvolin {

class ProviderProfiles;
class UserSettings;

// The sender's mailbox that the scan for bounces and refusals reads: as the
// user stored it in the per-user store (section Mailbox), else as the
// provider profile of the SMTP server and email.ini give it. The stored
// part is the server, port, security, login and mailbox of the account;
// certificates and timeout are not stored.
using MailboxSettings = MailboxAccount;

// The usual port of a security: 993 for SSL/TLS, 143 for STARTTLS.
quint16 usualMailboxPort(MailboxSecurity security);

// The stored settings; nothing when none are stored. A stored port or
// security that cannot be read fails with the key named.
Result<std::optional<MailboxSettings>> readMailboxSettings(const UserSettings& store);
// Replaces the stored settings.
Result<> saveMailboxSettings(UserSettings& store, const MailboxSettings& settings);

// 发送前读取退信: whether the window scans the mailbox before each send
// (off unless stored on). Kept with the account, which a save of it keeps.
bool readScanBeforeSend(const UserSettings& store);
Result<> saveScanBeforeSend(UserSettings& store, bool on);

// What a scan starts from when nothing is stored: the IMAP server of the
// SMTP server's provider profile (none when it has none), and the login of
// email.ini (its User, else the sender's address), as the send logs in.
MailboxSettings defaultMailboxSettings(const ProviderProfiles& profiles, const QString& iniFile);

// The stored settings, else the defaults.
Result<MailboxSettings> mailboxSettings(const UserSettings& store, const ProviderProfiles& profiles,
                                        const QString& iniFile);

// What is missing before a scan can start (server, login), in the user's
// words; nothing when it can.
std::optional<QString> mailboxSettingsProblem(const MailboxSettings& settings);

} // namespace tarvolin
