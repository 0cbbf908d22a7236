#pragma once

#include "app/app_state.h"

#include <QString>

#include <memory>

class QSettings;

namespace tarvolin {

// ---- email.ini ------------------------------------------------------------

// Reads varIniKey of varIniSection from varIniFile into varIniResult: the
// value (at most 49 bytes of its GBK form) followed by NUL characters, with
// leading spaces removed. varIniResult keeps its previous value when nothing
// was found or the value is empty.
void ReadIni(AppState& state);

// Writes varIniValue as varIniKey of varIniSection into varIniFile. Returns
// false, with a description naming the file in *error, when the file could
// not be written.
bool WriteIni(AppState& state, QString* error = nullptr);

// The characters of varIniResult before its first NUL; empty when it holds
// no NUL (nothing was found).
QString iniResultText(const AppState& state);

// Section and key names of email.ini.
namespace inikeys {
inline const QString kConfig = QStringLiteral("Config");
inline const QString kSmtpServer = QStringLiteral("SmtpServer");
inline const QString kEmail = QStringLiteral("Email");
inline const QString kCompanyName = QStringLiteral("CompanyName");
} // namespace inikeys

// ---- the per-user store ---------------------------------------------------

struct SettingKey {
    QString section;
    QString key;
};

// Every key of the per-user store, in one place.
namespace userkeys {
inline const SettingKey kDataPath{QStringLiteral("Data"), QStringLiteral("Path")};
inline const SettingKey kLeft{QStringLiteral("Option"), QStringLiteral("Left")};
inline const SettingKey kTop{QStringLiteral("Option"), QStringLiteral("Top")};
inline const SettingKey kNotify{QStringLiteral("Option"), QStringLiteral("Notify")};
inline const SettingKey kCloseOnline{QStringLiteral("Option"), QStringLiteral("CloseOnline")};
inline const SettingKey kShutDown{QStringLiteral("Option"), QStringLiteral("ShutDown")};
inline const SettingKey kDataBase{QStringLiteral("Option"), QStringLiteral("DataBase")};
inline const SettingKey kSearchFormLeft{QStringLiteral("Option"), QStringLiteral("SearchForm_L")};
inline const SettingKey kSearchFormTop{QStringLiteral("Option"), QStringLiteral("SearchForm_T")};
inline const SettingKey kBlueSearch{QStringLiteral("Option"), QStringLiteral("BlueSearch")};
} // namespace userkeys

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
    // The default is a number: a missing key gives its decimal text.
    QString get(const SettingKey& key, double defaultValue) const;

    // Creates the section and key as needed and replaces the value. Returns
    // false with a description when the store could not be written.
    bool save(const SettingKey& key, const QString& text, QString* error = nullptr);

    QString location() const;

private:
    explicit UserSettings(std::unique_ptr<QSettings> settings);
    std::unique_ptr<QSettings> m_settings;
};

} // namespace tarvolin
