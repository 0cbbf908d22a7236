#include "app/installation.h"

#include <QFileInfo>
#include <QSettings>

namespace tarvolin {

Installation Installation::load(const QString& filePath, QString* error)
{
    Installation installation;
    if (!QFileInfo::exists(filePath)) {
        if (error)
            *error = QStringLiteral("找不到安装设置文件 %1").arg(filePath);
        return installation;
    }
    const QSettings file(filePath, QSettings::IniFormat);
    installation.databasePassword = file.value(QStringLiteral("Database/Password")).toString();
    if (installation.databasePassword.isEmpty() && error)
        *error = QStringLiteral("安装设置文件 %1 中没有数据库密码").arg(filePath);
    return installation;
}

} // namespace tarvolin
