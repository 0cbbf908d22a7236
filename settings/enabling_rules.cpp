/*
 * Decides from the contents of the input boxes whether the server can be saved and a connection
 * started, and names the boxes still empty. connectRule builds on saveRule, so whatever blocks
 * saving blocks connecting too. connectRuleMissing tests the same five conditions separately, so a
 * condition added to one has to be added to the other, or the list and the rule disagree.
 */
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

QStringList connectRuleMissing(bool hasMessage, const QString& subject, const QString& server,
                               const QString& email, const QString& company)
{
    QStringList missing;
    if (server.isEmpty())
        missing << QStringLiteral("SMTP 服务器地址");
    if (email.isEmpty())
        missing << QStringLiteral("E-Mail 地址");
    if (company.isEmpty())
        missing << QStringLiteral("公司名称");
    if (subject.isEmpty())
        missing << QStringLiteral("主题");
    if (!hasMessage)
        missing << QStringLiteral("内容");
    return missing;
}

} // namespace tarvolin
