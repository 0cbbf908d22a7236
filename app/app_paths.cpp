#include "app/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace tarvolin {

AppPaths::AppPaths(QString executableDir, QString executableBaseName, QString userDataDir,
                   Writability writability)
    : m_executableDir(QDir::cleanPath(executableDir))
    , m_executableBaseName(std::move(executableBaseName))
{
    bool writable = false;
    switch (writability) {
    case Writability::Detect:
        // A build tree or a portable copy has its files beside the
        // executable; an installed program keeps them in share/tarvolin and
        // works in the user's folder even where it could write to bin/.
        writable = installedFilesDir() == m_executableDir && isFolderWritable(m_executableDir);
        break;
    case Writability::Writable:
        writable = true;
        break;
    case Writability::ReadOnly:
        writable = false;
        break;
    }
    m_dataDir = writable ? m_executableDir : QDir::cleanPath(userDataDir);
}

AppPaths AppPaths::forRunningProgram()
{
    return AppPaths(QCoreApplication::applicationDirPath(),
                    QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(),
                    QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

QString AppPaths::iniFile() const
{
    return QDir(m_dataDir).filePath(kIniFileName);
}
QString AppPaths::defaultDatabase() const
{
    return QDir(m_dataDir).filePath(kDefaultDatabaseName);
}
QString AppPaths::soundFile() const
{
    return QDir(m_dataDir).filePath(kSoundFileName);
}

QString AppPaths::installedFilesDir() const
{
    const QDir exe(m_executableDir);
    if (exe.exists(kInstallationFileName) || exe.exists(kDefaultDatabaseName))
        return m_executableDir;
    return QDir::cleanPath(exe.filePath(QStringLiteral("../share/tarvolin")));
}

QString AppPaths::installationSettingsFile() const
{
    return QDir(installedFilesDir()).filePath(kInstallationFileName);
}

QString AppPaths::templateDatabase() const
{
    return QDir(installedFilesDir()).filePath(kDefaultDatabaseName);
}

bool AppPaths::prepareDataDir(QString* error) const
{
    if (usesExecutableDir())
        return true;
    if (!QDir().mkpath(m_dataDir)) {
        if (error)
            *error = QStringLiteral("无法建立数据文件夹 %1").arg(m_dataDir);
        return false;
    }
    const QDir installed(installedFilesDir());
    for (const QString& name : {kDefaultDatabaseName, kSoundFileName}) {
        const QString source = installed.filePath(name);
        const QString target = QDir(m_dataDir).filePath(name);
        if (QFileInfo::exists(target) || !QFileInfo::exists(source))
            continue;
        if (!QFile::copy(source, target)) {
            if (error)
                *error = QStringLiteral("无法把 %1 复制到 %2").arg(source, target);
            return false;
        }
        // Installed files are often read-only; the working copy must not be.
        QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                     QFile::ReadOther);
    }
    return true;
}

bool AppPaths::isFolderWritable(const QString& folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".tarvolin-write-test-XXXXXX")));
    return probe.open();
}

} // namespace tarvolin
