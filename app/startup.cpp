#include "app/startup.h"

namespace tarvolin {

QString documentPathFromArguments(const QStringList& arguments)
{
    return arguments.join(u' ').remove(u'"');
}

void SetDataPath(AppContext& context, const QString& path)
{
    const DatabaseChoice choice = context.workspace.activeDatabase(path);
    if (!choice.fellBack) {
        context.state.strDataPath = choice.path;
        // A path that cannot be stored (a full disk) is still the one in use
        // now; the user is told why it will not be remembered.
        QString error;
        if (choice.path != context.workspace.storedDatabase() &&
            !context.settings().save(userkeys::kDataPath, choice.path, &error))
            context.dialogs().inform(error, MessageIcon::Exclamation);
        return;
    }

    context.dialogs().message({startuptext::kNetworkPathText, MessageIcon::Exclamation,
                               startuptext::kNetworkPathCaption, MessageButtons::Ok});
    context.state.strDataPath = choice.path;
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
    context.installation = context.workspace.loadInstallation(&problem);
    if (!problem.isEmpty())
        context.dialogs().reportError(startuptext::kInitError, problem);

    context.state.strConnect = Workspace::connectString(context.installation);
    SetDataPath(context, QString());
    context.state.varIniFile = context.paths.iniFile();
}

} // namespace tarvolin
