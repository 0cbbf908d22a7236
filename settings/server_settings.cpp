#include "settings/server_settings.h"

#include "addressbook/address_validation.h"
#include "app/app_context.h"
#include "app/settings_store.h"

#include <QFileInfo>

namespace tarvolin {

bool isAcceptableServerName(const QString& server)
{
    return server.indexOf(u'.') >= 1;
}

bool isReadOnlyFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return false;
    // The mode bits; WriteUser reflects the caller's access, which root always has.
    constexpr QFile::Permissions anyWrite =
        QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    return !info.isWritable() || (info.permissions() & anyWrite) == 0;
}

ServerSaveResult saveServerSettings(AppContext& context, const ServerSettings& settings)
{
    using Outcome = ServerSaveResult::Outcome;
    if (!isAcceptableServerName(settings.smtpServer))
        return {Outcome::RejectedServer, {}};
    if (!IsValidEmail(settings.email))
        return {Outcome::RejectedEmail, {}};

    AppState& state = context.state;
    // Replacing email.ini goes through a new file, which would also succeed
    // over a file that the user has made read-only; such a file is refused.
    if (isReadOnlyFile(state.varIniFile))
        return {Outcome::IniFailed,
                QStringLiteral("%1: 文件是只读的，无法写入。").arg(state.varIniFile)};

    const std::pair<const QString&, const QString&> values[] = {
        {inikeys::kSmtpServer, settings.smtpServer},
        {inikeys::kEmail, settings.email},
        {inikeys::kCompanyName, settings.company},
    };
    for (const auto& [key, value] : values) {
        state.varIniSection = inikeys::kConfig;
        state.varIniKey = key;
        state.varIniValue = value;
        QString error;
        if (!WriteIni(state, &error))
            return {Outcome::IniFailed, error};
    }

    QString error;
    if (!context.settings().save(userkeys::kDataBase, settings.dataPath, &error))
        return {Outcome::UserStoreFailed, error};
    return {Outcome::Saved, {}};
}

} // namespace tarvolin
