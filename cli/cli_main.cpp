#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVOLIN_VERSION));
    // The command line works with the window's files: its per-user data
    // folder is the window's, not one of its own.
    QCoreApplication::setApplicationName(QStringLiteral("tarvolin"));
    return tarvolin::cli::run(QCoreApplication::arguments());
}
