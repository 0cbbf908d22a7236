#include "settings/server_settings.h"

#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "app/settings_store.h"

#include <QFileInfo>

namespace tarvolin {

bool isAcceptableServerName(const QString& server)
{
    return server.indexOf(u'.') >= 1;
}

ServerSaveResult saveServerSettings(AppContext& context, const ServerSettings& settings)
{
    using Outcome = ServerSaveResult::Outcome;
    if (!isAcceptableServerName(settings.smtpServer))
        return {Outcome::RejectedServer, {}};
    if (!IsValidEmail(settings.email))
        return {Outcome::RejectedEmail, {}};
    // email.ini gives back at most 49 bytes of a value.
    if (toAnsi(settings.connection.user.trimmed()).size() > 49)
        return {Outcome::RejectedUser, {}};

    AppState& state = context.state;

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

    ConnectionSettings connection = settings.connection;
    connection.user = connection.user.trimmed();
    if (QString error; !writeConnectionSettings(state, connection, &error))
        return {Outcome::IniFailed, error};

    QString error;
    if (!context.settings().save(userkeys::kDataBase, settings.dataPath, &error))
        return {Outcome::UserStoreFailed, error};
    return {Outcome::Saved, {}};
}

} // namespace tarvolin
