#pragma once

#include "app/startup.h"

namespace tarvolin {
class DialogService;
}

namespace tarvolin::ui {

// The boxes of a change of the database in use (at start and by the refresh
// button): the warning that the path was unreachable and the default
// database is used, then why the path in use could not be stored.
void showDataPathChange(DialogService& dialogs, const DataPathChange& change);

// The boxes of the start-up's first steps, in the order the steps ran: a
// problem with the data folder or the installation's password under
// "系统初始化错误!", then those of the database in use.
void showStartupReport(DialogService& dialogs, const StartupReport& report);

} // namespace tarvolin::ui
