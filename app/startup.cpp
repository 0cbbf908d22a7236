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
    const QString candidate = path.isEmpty() ? context.settings().get(userkeys::kDataPath) : path;
    if (canOpenForReading(candidate)) {
        context.state.strDataPath = candidate;
        if (context.settings().save(userkeys::kDataPath, candidate))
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
    bool madeDatabase = false;
    if (!context.paths.prepareDataDir(&problem, &madeDatabase))
        context.dialogs().reportError(startuptext::kInitError, problem);
    // On the first start, the database that it has just made, or the one a
    // program run from its own writable folder keeps beside itself, is the one
    // in use: with nothing stored yet it becomes the stored path, so that the
    // warning of SetDataPath keeps its meaning (a path that was set and is
    // unreachable).
    if ((madeDatabase || context.paths.usesExecutableDir()) &&
        context.settings().get(userkeys::kDataPath).isEmpty() &&
        canOpenForReading(context.paths.defaultDatabase()))
        context.settings().save(userkeys::kDataPath, context.paths.defaultDatabase());

    problem.clear();
    context.installation = Installation::load(context.paths.installationSettingsFile(), &problem);
    if (!problem.isEmpty())
        context.dialogs().reportError(startuptext::kInitError, problem);

    context.state.strConnect = kConnectPrefix + context.installation.databasePassword;
    SetDataPath(context, QString());
    context.state.varIniFile = context.paths.iniFile();
}

} // namespace tarvolin
