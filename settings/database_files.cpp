#include "settings/database_files.h"

#include "addressbook/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace tarvolin {

QString copyTargetFor(const QString& name, const QString& folder)
{
    const QString file = name.contains(u'.') ? name : name + QStringLiteral(".mdb");
    return QDir::cleanPath(QDir(folder).absoluteFilePath(file));
}

Result<> copyDatabaseFile(const QString& source, const QString& target)
{
    if (QFileInfo::exists(target))
        return failure(QStringLiteral("文件“%1”已经存在。").arg(target));
    // The engine would only say that it cannot open the file.
    if (const QString folder = QFileInfo(target).absolutePath(); !QFileInfo(folder).isDir())
        return failure(QStringLiteral("文件夹“%1”不存在。").arg(folder));
    // Built under another name beside the target and moved into place only
    // when complete, so that no half-made file ever carries the name, and
    // no file that appeared meanwhile is replaced.
    const QString partial =
        target + QStringLiteral(".part-%1")
                     .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    if (const Result<> copied = DatabaseEngine::instance().copyDatabase(source, partial); !copied) {
        QFile::remove(partial);
        // The user knows the copy by the name asked for.
        return failure(QString(copied.error().text).replace(partial, target));
    }
    QFile moved(partial);
    if (!moved.rename(target)) {
        const QString reason = moved.errorString();
        QFile::remove(partial);
        return failure(QFileInfo::exists(target)
                           ? QStringLiteral("文件“%1”已经存在。").arg(target)
                           : QStringLiteral("无法建立文件“%1”：%2").arg(target, reason));
    }
    return {};
}

Result<QString> newDatabaseTarget(const QString& defaultDatabase, const QString& name)
{
    const QString target = copyTargetFor(name, QFileInfo(defaultDatabase).absolutePath());
    // File names compare without regard to case: "maildata.mdb" names the
    // default database too.
    if (name.toUpper() == defaultDatabase.toUpper() ||
        target.toUpper() ==
            QDir::cleanPath(QFileInfo(defaultDatabase).absoluteFilePath()).toUpper() ||
        QFileInfo::exists(target))
        return failure(databasetext::kDuplicateName);
    return target;
}

} // namespace tarvolin
