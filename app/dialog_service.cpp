#include "app/dialog_service.h"

namespace tarvolin {

QString errorReportText(const QString& title, const QString& description)
{
    return title + QStringLiteral("\r\n\r\n") + description;
}

QString qtFileFilter(const QString& filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList entries;
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        const QString description = parts[i];
        if (i + 1 >= parts.size()) {
            entries.append(description);
            break;
        }
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& pattern : patterns)
            pattern = pattern.trimmed();
        const QString shown = QStringLiteral("(") + patterns.join(u' ') + QStringLiteral(")");
        const QString listed = QStringLiteral("(") + patterns.join(u';') + QStringLiteral(")");
        if (description.endsWith(shown))
            entries.append(description);
        else if (description.endsWith(listed))
            entries.append(description.chopped(listed.size()) + shown);
        else
            entries.append(description + u' ' + shown);
    }
    return entries.join(QStringLiteral(";;"));
}

void DialogService::inform(const QString& text, MessageIcon icon)
{
    message({text, icon, m_applicationTitle, MessageButtons::Ok, std::nullopt});
}

bool DialogService::askYesNo(const QString& text, MessageIcon icon)
{
    return message({text, icon, m_applicationTitle, MessageButtons::YesNo, std::nullopt}) ==
           MessageAnswer::Yes;
}

MessageAnswer DialogService::askYesNoCancel(const QString& text, MessageIcon icon)
{
    return message({text, icon, m_applicationTitle, MessageButtons::YesNoCancel, std::nullopt});
}

void DialogService::reportError(const QString& title, const QString& description)
{
    inform(errorReportText(title, description), MessageIcon::Critical);
}

} // namespace tarvolin
