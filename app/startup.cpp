#include "app/startup.h"

namespace tarvolin {

QString documentPathFromArguments(const QStringList& arguments)
{
    return arguments.join(u' ').remove(u'"');
}

DataPathChange SetDataPath(AppContext& context, const QString& path)
{
    const DatabaseChoice choice = context.workspace.activeDatabase(path);
    DataPathChange change;
    change.fellBack = choice.fellBack;
    context.state.strDataPath = choice.path;
    QString error;
    if ((choice.fellBack || choice.path != context.workspace.storedDatabase()) &&
        !context.settings().save(userkeys::kDataPath, choice.path, &error))
        change.stored = failure(error);
    return change;
}

StartupReport prepareStartup(AppContext& context)
{
    StartupReport report;
    QString problem;
    if (!context.paths.prepareDataDir(&problem))
        report.dataFolder = failure(problem);
    // The database that a first start has just made (or that lies beside the
    // program) becomes the stored path in SetDataPath below.

    problem.clear();
    context.installation = context.workspace.loadInstallation(&problem);
    if (!problem.isEmpty())
        report.installation = failure(problem);

    context.state.strConnect = Workspace::connectString(context.installation);
    report.dataPath = SetDataPath(context, QString());
    context.state.varIniFile = context.paths.iniFile();
    return report;
}

} // namespace tarvolin
