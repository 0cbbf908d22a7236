#include "settings/server_settings.h"

#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "app/settings_store.h"

#include <QHostAddress>

namespace tarvolin {

bool isAcceptableServerName(const QString& server)
{
    if (server.indexOf(u'.') >= 1)
        return true;
    if (server.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(server) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

namespace {

bool holdsLineBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

} // namespace

ServerSaveResult saveServerSettings(AppContext& context, const ServerSettings& settings)
{
    using Outcome = ServerSaveResult::Outcome;
    if (!isAcceptableServerName(settings.smtpServer))
        return {Outcome::RejectedServer, {}, ServerField::Server};
    if (!IsValidEmail(settings.email))
        return {Outcome::RejectedEmail, {}, ServerField::Email};

    ConnectionSettings connection = settings.connection;
    connection.user = connection.user.trimmed();

    // What goes into email.ini must come back from it as it was written.
    const std::pair<ServerField, const QString&> texts[] = {
        {ServerField::Server, settings.smtpServer},
        {ServerField::Email, settings.email},
        {ServerField::Company, settings.company},
        {ServerField::User, connection.user},
    };
    for (const auto& [field, text] : texts) {
        if (holdsLineBreak(text))
            return {Outcome::RejectedLineBreak, {}, field};
        // Reading a value ends at its first NUL.
        if (text.contains(QChar(u'\0')))
            return {Outcome::RejectedNul, {}, field};
        if (toAnsi(text).size() > kIniValueBytes)
            return {Outcome::RejectedTooLong, {}, field};
    }

    IniChanges changes;
    changes.set(inikeys::kSmtpServer, settings.smtpServer);
    changes.set(inikeys::kEmail, settings.email);
    changes.set(inikeys::kCompanyName, settings.company);
    changes.add(connectionChanges(connection));
    if (QString error; !changes.save(context.state.varIniFile, &error))
        return {Outcome::IniFailed, error};

    QString error;
    if (!context.settings().save(userkeys::kDataBase, settings.dataPath, &error))
        return {Outcome::UserStoreFailed, error};
    return {Outcome::Saved, {}};
}

QString refusalText(const ServerSaveResult& result)
{
    using Outcome = ServerSaveResult::Outcome;
    switch (result.outcome) {
    case Outcome::RejectedServer:
        return servertext::kBadServer + QStringLiteral("\r\n\r\n") + servertext::kBadServerReason;
    case Outcome::RejectedEmail:
        return servertext::kBadEmail;
    case Outcome::RejectedTooLong:
        switch (result.field) {
        case ServerField::Server:
            return servertext::kLongServer;
        case ServerField::Email:
            return servertext::kLongEmail;
        case ServerField::Company:
            return servertext::kLongCompany;
        case ServerField::User:
            return servertext::kLongUser;
        }
        break;
    case Outcome::RejectedLineBreak:
        switch (result.field) {
        case ServerField::Server:
            return servertext::kBreakServer;
        case ServerField::Email:
            return servertext::kBreakEmail;
        case ServerField::Company:
            return servertext::kBreakCompany;
        case ServerField::User:
            return servertext::kBreakUser;
        }
        break;
    case Outcome::RejectedNul:
        switch (result.field) {
        case ServerField::Server:
            return servertext::kNulServer;
        case ServerField::Email:
            return servertext::kNulEmail;
        case ServerField::Company:
            return servertext::kNulCompany;
        case ServerField::User:
            return servertext::kNulUser;
        }
        break;
    case Outcome::Saved:
    case Outcome::IniFailed:
    case Outcome::UserStoreFailed:
        break;
    }
    return {};
}

} // namespace tarvolin
