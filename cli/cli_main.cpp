#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVOLIN_VERSION));
    return tarvolin::cli::run(QCoreApplication::arguments());
}
