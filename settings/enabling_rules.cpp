#include "settings/enabling_rules.h"

namespace tarvolin {

bool saveRule(const QString& server, const QString& email, const QString& company)
{
    return !server.isEmpty() && !email.isEmpty() && !company.isEmpty();
}

bool connectRule(const QString& message, const QString& subject, const QString& server,
                 const QString& email, const QString& company)
{
    return !message.isEmpty() && !subject.isEmpty() && saveRule(server, email, company);
}

} // namespace tarvolin
