#include "app/app_context.h"

namespace tarvolin {

AppContext::AppContext(Workspace workspace_, DialogService& dialogs)
    : workspace(std::move(workspace_))
    , paths(workspace.paths())
    , m_dialogs(dialogs)
{
    m_dialogs.setApplicationTitle(applicationTitle());
}

AppContext::AppContext(AppPaths paths_, std::unique_ptr<UserSettings> settings,
                       DialogService& dialogs)
    : AppContext(Workspace(std::move(paths_), std::move(settings)), dialogs)
{
}

} // namespace tarvolin
