#pragma once

#include "app/app_paths.h"
#include "app/app_state.h"
#include "app/dialog_service.h"
#include "app/installation.h"
#include "app/settings_store.h"

#include <memory>

namespace tarvolin {

// What the windows and procedures of one run share: the application state,
// where the files are, the installation's settings, the per-user store and
// the dialog service. One instance lives for the whole run; tests make their
// own over temporary folders.
class AppContext {
public:
    AppContext(AppPaths paths, std::unique_ptr<UserSettings> settings, DialogService& dialogs);

    AppState state;
    const AppPaths paths;
    Installation installation;

    UserSettings& settings() { return *m_settings; }
    DialogService& dialogs() { return m_dialogs; }

    static QString applicationTitle() { return QStringLiteral("Tarvolin"); }

private:
    std::unique_ptr<UserSettings> m_settings;
    DialogService& m_dialogs;
};

} // namespace tarvolin
