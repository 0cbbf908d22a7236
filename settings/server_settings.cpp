/*
 * Decides whether the server settings as typed may be stored, and stores them. saveServerSettings
 * runs checkServerSettings before it touches either store, and turns a refusal into the failure's
 * message through refusalText. Accepted settings go to email.ini first and to the per-user store
 * second, so a failed file save leaves the data path unchanged.
 */
#include "settings/server_settings.h"

#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "app/app_context.h"
#include "app/settings_store.h"

#include <QHostAddress>

namespace tarvolin {

// Looks at the first dot alone: "a.b" passes, while ".a.b" has it at index 0 and goes on to the
// later tests, which it fails too.
bool isAcceptableServerName(const QString& server)
{
    if (server.indexOf(u'.') >= 1)
        return true;
    if (server.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // The protocol test keeps out a dotless text that QHostAddress reads as IPv4, such as a plain
    // number.
    return address.setAddress(server) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

namespace {

bool holdsLineBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

} // namespace

std::optional<ServerRefusal> checkServerSettings(const ServerSettings& settings)
{
    using Reason = ServerRefusal::Reason;
    if (!isAcceptableServerName(settings.smtpServer))
        return ServerRefusal{Reason::Server, ServerField::Server};
    if (!IsValidEmail(settings.email))
        return ServerRefusal{Reason::Email, ServerField::Email};

    // What goes into email.ini must come back from it as it was written.
    const QString user = settings.connection.user.trimmed();
    // The order of the entries decides which box is named when several texts are bad. The pairs
    // hold references, so the trimmed login name needs a variable that outlives the loop. The data
    // path is absent because it does not go into email.ini.
    const std::pair<ServerField, const QString&> texts[] = {
        {ServerField::Server, settings.smtpServer},
        {ServerField::Email, settings.email},
        {ServerField::Company, settings.company},
        {ServerField::User, user},
    };
    for (const auto& [field, text] : texts) {
        if (holdsLineBreak(text))
            return ServerRefusal{Reason::LineBreak, field};
        // Reading a value ends at its first NUL.
        if (text.contains(QChar(u'\0')))
            return ServerRefusal{Reason::Nul, field};
        // Counts encoded bytes, not characters: at two bytes each, 24 Chinese characters (48
        // bytes) pass and 25 (50 bytes) are refused.
        if (toAnsi(text).size() > kIniValueBytes)
            return ServerRefusal{Reason::TooLong, field};
    }
    return std::nullopt;
}

Result<> saveServerSettings(AppContext& context, const ServerSettings& settings)
{
    if (const std::optional<ServerRefusal> refusal = checkServerSettings(settings))
        return failure(refusalText(*refusal));

    ConnectionSettings connection = settings.connection;
    // Must be the same trimming as in the check: a login name of 48 ASCII characters with two
    // spaces after it is accepted as 48 bytes, but untrimmed it would take 50.
    connection.user = connection.user.trimmed();
    IniChanges changes;
    changes.set(inikeys::kSmtpServer, settings.smtpServer);
    changes.set(inikeys::kEmail, settings.email);
    changes.set(inikeys::kCompanyName, settings.company);
    changes.add(connectionChanges(connection));
    if (Result<> written = changes.save(context.state.varIniFile); !written)
        return written;
    return context.settings().save(userkeys::kDataBase, settings.dataPath);
}

QString refusalText(const ServerRefusal& refusal)
{
    using Reason = ServerRefusal::Reason;
    switch (refusal.reason) {
    case Reason::Server:
        return servertext::kBadServer + QStringLiteral("\r\n\r\n") + servertext::kBadServerReason;
    case Reason::Email:
        return servertext::kBadEmail;
    case Reason::TooLong:
        switch (refusal.field) {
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
    case Reason::LineBreak:
        switch (refusal.field) {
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
    case Reason::Nul:
        switch (refusal.field) {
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
    }
    return {};
}

} // namespace tarvolin
