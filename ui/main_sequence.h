#pragma once

#include <QStringList>

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// The start-up: prepares the shared state, shows the splash window (which
// loads the main window) and runs the event loop until the main window is
// closed. Returns the program's exit code; a main window that fails to load
// ends the program after its error message.
int Main(AppContext& context, const QStringList& arguments);

// Builds the application, its services and context, and runs Main.
int runTarvolin(int& argc, char** argv);

} // namespace tarvolin::ui
