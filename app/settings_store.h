#pragma once

#include "app/app_state.h"
#include "app/result.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QSettings;

namespace tarvolin {

// ---- email.ini ------------------------------------------------------------

// Reads varIniKey of varIniSection from varIniFile into varIniResult: the
// value (at most 49 bytes of its GBK form) followed by NUL characters, with
// leading spaces removed. varIniResult keeps its previous value when nothing
// was found or the value is empty.
void ReadIni(AppState& state);

// Writes varIniValue as varIniKey of varIniSection into varIniFile. Fails,
// with a description naming the file, when the file could not be written.
Result<> WriteIni(AppState& state);

// The characters of varIniResult before its first NUL; empty when it holds
// no NUL (nothing was found).
QString iniResultText(const AppState& state);

// ---- the settings ---------------------------------------------------------

// Where a setting is kept.
enum class SettingFile {
    EmailIni,  // email.ini (AppPaths::iniFile()), as GBK text
    UserStore, // the per-user store (UserSettings)
};

struct SettingKey {
    QString section;
    QString key;
    SettingFile file = SettingFile::UserStore;
    // The text a missing key stands for, where it is fixed; empty for none
    // or for a default the reader works out (a window centred on the screen).
    QString defaultText = {};
};

// A setting with its default and its conversion from and to the stored
// text: a text that fromText does not take (or a missing key) gives the
// default.
template <typename T>
struct Setting {
    SettingKey where;
    T defaultValue;
    std::optional<T> (*fromText)(const QString& text);
    QString (*toText)(const T& value);
};

// Every key the program keeps, in one table. Typed forms of the email.ini
// connection keys (port, security, login name, recipients per transaction)
// are in settings/connection_settings; the windows read the per-user options
// as check states (0, 1, 2) and positions in twips (single-precision
// numbers, centred on the screen by default).
namespace inikeys {
inline const QString kConfig = QStringLiteral("Config");
inline const SettingKey kSmtpServer{kConfig, QStringLiteral("SmtpServer"), SettingFile::EmailIni};
inline const SettingKey kEmail{kConfig, QStringLiteral("Email"), SettingFile::EmailIni};
inline const SettingKey kCompanyName{kConfig, QStringLiteral("CompanyName"), SettingFile::EmailIni};
inline const SettingKey kPort{kConfig, QStringLiteral("Port"), SettingFile::EmailIni};
inline const SettingKey kSecurity{kConfig, QStringLiteral("Security"), SettingFile::EmailIni};
inline const SettingKey kUser{kConfig, QStringLiteral("User"), SettingFile::EmailIni};
inline const SettingKey kRecipientsPerMessage{kConfig, QStringLiteral("RecipientsPerMessage"),
                                              SettingFile::EmailIni};
} // namespace inikeys

namespace userkeys {
inline const SettingKey kDataPath{QStringLiteral("Data"), QStringLiteral("Path")};
inline const SettingKey kLeft{QStringLiteral("Option"), QStringLiteral("Left")};
inline const SettingKey kTop{QStringLiteral("Option"), QStringLiteral("Top")};
inline const SettingKey kNotify{QStringLiteral("Option"), QStringLiteral("Notify"),
                                SettingFile::UserStore, QStringLiteral("1")};
inline const SettingKey kCloseOnline{QStringLiteral("Option"), QStringLiteral("CloseOnline"),
                                     SettingFile::UserStore, QStringLiteral("0")};
inline const SettingKey kShutDown{QStringLiteral("Option"), QStringLiteral("ShutDown"),
                                  SettingFile::UserStore, QStringLiteral("0")};
inline const SettingKey kDataBase{QStringLiteral("Option"), QStringLiteral("DataBase")};
inline const SettingKey kSearchFormLeft{QStringLiteral("Option"), QStringLiteral("SearchForm_L")};
inline const SettingKey kSearchFormTop{QStringLiteral("Option"), QStringLiteral("SearchForm_T")};
inline const SettingKey kBlueSearch{QStringLiteral("Option"), QStringLiteral("BlueSearch"),
                                    SettingFile::UserStore, QStringLiteral("1")};
// The sending limits of each account (settings/account_limits), one key per
// account.
inline const QString kLimitsSection = QStringLiteral("Limits");
// The further sender accounts (settings/send_accounts), one group of keys
// per account.
inline const QString kAccountsSection = QStringLiteral("Accounts");
// When sends may go (settings/send_schedule_settings).
inline const QString kScheduleSection = QStringLiteral("Schedule");
// The mailbox read for bounces and refusals (settings/mailbox_settings).
inline const QString kMailboxSection = QStringLiteral("Mailbox");
} // namespace userkeys

// A key of email.ini as ReadIni gives it: at most 49 bytes of its GBK form,
// leading spaces removed; empty when the file, section or key is missing.
QString readIniText(const QString& iniFile, const SettingKey& key);

template <typename T>
T readIniSetting(const QString& iniFile, const Setting<T>& setting)
{
    if (const std::optional<T> value = setting.fromText(readIniText(iniFile, setting.where)))
        return *value;
    return setting.defaultValue;
}

// Changes to email.ini collected and then saved in one write: the file is
// replaced whole or, on any failure, left exactly as it was.
class IniChanges {
public:
    void set(const SettingKey& key, const QString& text);
    template <typename T>
    void set(const Setting<T>& setting, const T& value)
    {
        set(setting.where, setting.toText(value));
    }
    // Appends the other's changes after these.
    void add(const IniChanges& other);

    // Fails, with a description naming the file, when the file could not be
    // written (or a text holds a line break); nothing is written then.
    Result<> save(const QString& iniFile) const;

private:
    std::vector<std::pair<SettingKey, QString>> m_values;
};

// ---- the per-user store ---------------------------------------------------

// The description of a stored text that its reader cannot take as a number.
QString notANumberDescription(const SettingKey& key, const QString& text);

// Text values kept per user under the application's name (the executable's
// base name), by section and key. The native store of the platform is used;
// tests give a file of their own.
class UserSettings {
public:
    explicit UserSettings(const QString& applicationName);
    // A store kept in the given INI file (for tests and portable use).
    static std::unique_ptr<UserSettings> inFile(const QString& filePath);
    ~UserSettings();

    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    // The stored text, or the empty text when the key or its section is missing.
    QString get(const SettingKey& key) const;
    // The stored text, or the default when the key or its section is missing.
    QString get(const SettingKey& key, const QString& defaultValue) const;
    // The stored text, or the key's own default text when it is missing.
    QString getOrDefault(const SettingKey& key) const { return get(key, key.defaultText); }
    // The default is a number: a missing key gives its decimal text.
    QString get(const SettingKey& key, double defaultValue) const;

    // Creates the section and key as needed and replaces the value. Fails,
    // with a description naming the store's file, when it could not be
    // written.
    Result<> save(const SettingKey& key, const QString& text);
    // Replaces the whole section by these keys and texts in one write: keys
    // of the section that are not among them are gone. A key may hold "/"
    // for a group within the section ("1/Server"). Fails as save() does.
    Result<> replaceSection(const QString& section,
                            const std::vector<std::pair<QString, QString>>& values);

    QString location() const;

private:
    explicit UserSettings(std::unique_ptr<QSettings> settings);
    // Writes what was set and fails, naming the file, when it could not.
    Result<> sync();
    std::unique_ptr<QSettings> m_settings;
};

} // namespace tarvolin
