#include "app/qt_translation.h"
#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVOLIN_VERSION));
    // Qt's own texts that reach the transcript (the socket's errors) in the
    // program's language, as in the window.
    tarvolin::installQtTranslation(application);
    return tarvolin::cli::run(QCoreApplication::arguments());
}
