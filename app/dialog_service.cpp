#include "app/dialog_service.h"

namespace tarvolin {

QString errorReportText(const QString& title, const QString& description)
{
    return title + QStringLiteral("\r\n\r\n") + description;
}

void DialogService::inform(const QString& text, MessageIcon icon)
{
    message({text, icon, m_applicationTitle, MessageButtons::Ok});
}

bool DialogService::askYesNo(const QString& text, MessageIcon icon)
{
    return message({text, icon, m_applicationTitle, MessageButtons::YesNo}) == MessageAnswer::Yes;
}

void DialogService::reportError(const QString& title, const QString& description)
{
    inform(errorReportText(title, description), MessageIcon::Critical);
}

} // namespace tarvolin
