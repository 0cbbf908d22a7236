/*
 * Brings the program up in a fixed order: the Qt application, its translation, the dialog service
 * and the context, then the start-up report, the splash window and the event loop. An exception
 * while the splash loads becomes an error message and exit code 1.
 */
#include "ui/main_sequence.h"

#include "app/app_context.h"
#include "app/startup.h"
#include "ui/frm_main.h"
#include "ui/frm_splash.h"
#include "ui/qt_dialog_service.h"
#include "ui/startup_messages.h"

#include <QApplication>

#include <exception>

namespace tarvolin::ui {

int Main(AppContext& context, const QStringList& arguments)
{
    showStartupReport(context.dialogs(), prepareStartup(context));
    try {
        FrmSplash splash(context, arguments);
        if (!splash.load())
            return 1;
        return QApplication::exec();
    } catch (const std::exception& error) {
        context.dialogs().reportError(startuptext::kInitError,
                                      QString::fromLocal8Bit(error.what()));
        return 1;
    }
}

int runTarvolin(int& argc, char** argv)
{
    // Declared first so that it is destroyed last: the context goes before the dialog service it
    // refers to, and both go before Qt.
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(TARVOLIN_VERSION));
    installQtTranslation(application);
    QtDialogService dialogs;
    AppContext context(Workspace::forRunningProgram(), dialogs);
    // The whole argument text is one document path; a list of arguments is
    // joined with single spaces to form it.
    return Main(context, QApplication::arguments().mid(1));
}

} // namespace tarvolin::ui
