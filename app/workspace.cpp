#include "app/workspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarvolin {

bool canOpenForReading(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    file.close();
    return opened;
}

DatabaseChoice chooseDatabase(const QString& given, const QString& stored,
                              const QString& defaultDatabase)
{
    QString candidate = given.isEmpty() ? stored : given;
    // Nothing was ever set (the user's first start): the default database is
    // the one in use, and nothing has fallen back.
    if (candidate.isEmpty() && canOpenForReading(defaultDatabase))
        candidate = defaultDatabase;
    // A database on a server is used as named: whether it answers, the
    // address book's open tells, with its reason.
    const bool server =
        candidate.startsWith(QStringLiteral("postgresql://"), Qt::CaseInsensitive) ||
        candidate.startsWith(QStringLiteral("postgres://"), Qt::CaseInsensitive);
    if (server || canOpenForReading(candidate))
        return {candidate, false, QString()};
    return {defaultDatabase, true, candidate};
}

Workspace::Workspace(AppPaths paths, std::unique_ptr<UserSettings> settings)
    : m_paths(std::move(paths))
    , m_settings(std::move(settings))
{
}

Workspace Workspace::forRunningProgram()
{
    // Not the application's name, which Qt takes from the executable's file
    // name: a renamed copy would work in a data folder of its own.
    const QString userData =
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .filePath(kWorkspaceName);
    return Workspace(AppPaths(QCoreApplication::applicationDirPath(), userData),
                     std::make_unique<UserSettings>(kWorkspaceName));
}

QString Workspace::storedDatabase() const
{
    return m_settings->get(userkeys::kDataPath);
}

DatabaseChoice Workspace::activeDatabase(const QString& given) const
{
    return chooseDatabase(given, storedDatabase(), m_paths.defaultDatabase());
}

Result<Installation> Workspace::loadInstallation() const
{
    return Installation::load(m_paths.installationSettingsFile());
}

QString Workspace::connectString(const Installation& installation)
{
    return kConnectPrefix + installation.databasePassword;
}

} // namespace tarvolin
