/*
 * Turns start-up and database path results into message boxes; a step that succeeded shows none.
 */
#include "ui/startup_messages.h"

#include "app/dialog_service.h"

namespace tarvolin::ui {

void showDataPathChange(DialogService& dialogs, const DataPathChange& change)
{
    // The two tests are independent: a change that fell back and also could not be stored gives
    // two boxes, the warning first.
    if (change.fellBack)
        dialogs.message({startuptext::kNetworkPathText, MessageIcon::Exclamation,
                         startuptext::kNetworkPathCaption, MessageButtons::Ok, std::nullopt});
    if (!change.stored)
        dialogs.inform(change.stored.error().text, MessageIcon::Exclamation);
}

void showStartupReport(DialogService& dialogs, const StartupReport& report)
{
    for (const Result<>* step : {&report.dataFolder, &report.installation}) {
        if (!*step)
            dialogs.reportError(startuptext::kInitError, step->error().text);
    }
    showDataPathChange(dialogs, report.dataPath);
}

} // namespace tarvolin::ui
