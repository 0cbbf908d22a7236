#include "app/app_context.h"

namespace tarvolin {

AppContext::AppContext(AppPaths paths_, std::unique_ptr<UserSettings> settings,
                       DialogService& dialogs)
    : paths(std::move(paths_))
    , m_settings(std::move(settings))
    , m_dialogs(dialogs)
{
    m_dialogs.setApplicationTitle(applicationTitle());
}

} // namespace tarvolin
