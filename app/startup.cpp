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
    if (choice.fellBack || choice.path != context.workspace.storedDatabase())
        change.stored = context.settings().save(userkeys::kDataPath, choice.path);
    return change;
}

StartupReport prepareStartup(AppContext& context)
{
    StartupReport report;
    report.dataFolder = context.paths.prepareDataDir();
    // The database that a first start has just made (or that lies beside the
    // program) becomes the stored path in SetDataPath below.

    const Result<Installation> installation = context.workspace.loadInstallation();
    // Without its file the program goes on with an empty password.
    context.installation = installation.value_or(Installation{});
    if (!installation)
        report.installation = std::unexpected(installation.error());

    context.state.strConnect = Workspace::connectString(context.installation);
    report.dataPath = SetDataPath(context, QString());
    context.state.varIniFile = context.paths.iniFile();
    return report;
}

} // namespace tarvolin
