#include "app/app_paths.h"

#include "app/checked_save_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace tarvolin {

namespace {

// Copies a file whole, or leaves nothing at the target.
bool copyWhole(const QString& source, const QString& target, QString* why)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = in.errorString();
        return false;
    }
    CheckedSaveFile out(target);
    if (!out.open()) {
        *why = out.errorText();
        return false;
    }
    while (!in.atEnd()) {
        const QByteArray block = in.read(1 << 16);
        if (block.isEmpty() && in.error() != QFileDevice::NoError) {
            *why = in.errorString();
            return false;
        }
        if (!out.writeAll(block)) {
            *why = out.errorText();
            return false;
        }
    }
    if (!out.commit()) {
        *why = out.errorText();
        return false;
    }
    return true;
}

} // namespace

AppPaths::AppPaths(QString executableDir, QString userDataDir, Writability writability)
    : m_executableDir(QDir::cleanPath(executableDir))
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

QString AppPaths::providerProfilesFile() const
{
    return QDir(installedFilesDir()).filePath(kProviderProfilesFileName);
}

QString AppPaths::templateDatabase() const
{
    return QDir(installedFilesDir()).filePath(kDefaultDatabaseName);
}

Result<> AppPaths::prepareDataDir(bool* madeDatabase) const
{
    if (madeDatabase)
        *madeDatabase = false;
    if (usesExecutableDir())
        return {};
    if (!QDir().mkpath(m_dataDir))
        return failure(QStringLiteral("无法建立数据文件夹 %1").arg(m_dataDir));
    const QDir installed(installedFilesDir());
    for (const QString& name : {kDefaultDatabaseName, kSoundFileName}) {
        const QString source = installed.filePath(name);
        const QString target = QDir(m_dataDir).filePath(name);
        if (QFileInfo::exists(target) || !QFileInfo::exists(source))
            continue;
        if (QString why; !copyWhole(source, target, &why))
            return failure(QStringLiteral("无法把 %1 复制到 %2：%3").arg(source, target, why));
        if (madeDatabase && name == kDefaultDatabaseName)
            *madeDatabase = true;
        // Installed files are often read-only; the working copy must not be.
        QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                     QFile::ReadOther);
    }
    return {};
}

bool AppPaths::isFolderWritable(const QString& folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".tarvolin-write-test-XXXXXX")));
    return probe.open();
}

} // namespace tarvolin
