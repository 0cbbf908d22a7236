#pragma once

#include "app/app_paths.h"
#include "app/app_state.h"
#include "app/dialog_service.h"
#include "app/installation.h"
#include "app/settings_store.h"
#include "app/workspace.h"

#include <memory>

namespace tarvolin {

// What the windows and procedures of one run share: the application state,
// the workspace (where the files are and the per-user store), the
// installation's settings and the dialog service. One instance lives for
// the whole run; tests make their own over temporary folders.
class AppContext {
public:
    AppContext(Workspace workspace, DialogService& dialogs);
    AppContext(AppPaths paths, std::unique_ptr<UserSettings> settings, DialogService& dialogs);

    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    AppState state;
    const Workspace workspace;
    const AppPaths& paths;
    Installation installation;

    UserSettings& settings() { return workspace.settings(); }
    DialogService& dialogs() { return m_dialogs; }

    static QString applicationTitle() { return QStringLiteral("Tarvolin"); }

private:
    DialogService& m_dialogs;
};

} // namespace tarvolin
