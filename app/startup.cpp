#include "app/startup.h"

#include <QFile>
#include <QFileInfo>

namespace tarvolin {

QString documentPathFromArguments(const QStringList& arguments)
{
    return arguments.join(u' ').remove(u'"');
}

bool canOpenForReading(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    file.close();
    return opened;
}

void SetDataPath(AppContext& context, const QString& path)
{
    const QString stored = context.settings().get(userkeys::kDataPath);
    QString candidate = path.isEmpty() ? stored : path;
    // Nothing was ever set (the user's first start): the default database is
    // the one in use. The warning below is for a path that was set and can no
    // longer be reached.
    if (candidate.isEmpty() && canOpenForReading(context.paths.defaultDatabase()))
        candidate = context.paths.defaultDatabase();
    if (canOpenForReading(candidate)) {
        context.state.strDataPath = candidate;
        // A path that cannot be stored (a full disk) is still the one in use
        // now; the user is told why it will not be remembered.
        QString error;
        if (candidate != stored && !context.settings().save(userkeys::kDataPath, candidate, &error))
            context.dialogs().inform(error, MessageIcon::Exclamation);
        return;
    }

    context.dialogs().message({startuptext::kNetworkPathText, MessageIcon::Exclamation,
                               startuptext::kNetworkPathCaption, MessageButtons::Ok});
    context.state.strDataPath = context.paths.defaultDatabase();
    context.settings().save(userkeys::kDataPath, context.state.strDataPath);
}

void prepareStartup(AppContext& context)
{
    QString problem;
    if (!context.paths.prepareDataDir(&problem))
        context.dialogs().reportError(startuptext::kInitError, problem);
    // The database that a first start has just made (or that lies beside the
    // program) becomes the stored path in SetDataPath below.

    problem.clear();
    context.installation = Installation::load(context.paths.installationSettingsFile(), &problem);
    if (!problem.isEmpty())
        context.dialogs().reportError(startuptext::kInitError, problem);

    context.state.strConnect = kConnectPrefix + context.installation.databasePassword;
    SetDataPath(context, QString());
    context.state.varIniFile = context.paths.iniFile();
}

} // namespace tarvolin
