#include "settings/enabling_rules.h"

namespace tarvolin {

bool saveRule(const QString& server, const QString& email, const QString& company)
{
    return !server.isEmpty() && !email.isEmpty() && !company.isEmpty();
}

bool connectRule(const QString& message, const QString& subject, const QString& server,
                 const QString& email, const QString& company)
{
    return connectRule(!message.isEmpty(), subject, server, email, company);
}

bool connectRule(bool hasMessage, const QString& subject, const QString& server,
                 const QString& email, const QString& company)
{
    return hasMessage && !subject.isEmpty() && saveRule(server, email, company);
}

} // namespace tarvolin
