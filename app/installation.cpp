/*
 * Reads the database password from an INI file and turns a missing file or empty password into an
 * error.
 */
#include "app/installation.h"

#include <QFileInfo>
#include <QSettings>

namespace tarvolin {

Result<Installation> Installation::load(const QString& filePath)
{
    // QSettings treats a missing file as an empty store, so absence has to be tested separately.
    if (!QFileInfo::exists(filePath))
        return failure(QStringLiteral("找不到安装设置文件 %1").arg(filePath));
    const QSettings file(filePath, QSettings::IniFormat);
    Installation installation;
    installation.databasePassword = file.value(QStringLiteral("Database/Password")).toString();
    if (installation.databasePassword.isEmpty())
        return failure(QStringLiteral("安装设置文件 %1 中没有数据库密码").arg(filePath));
    return installation;
}

} // namespace tarvolin
