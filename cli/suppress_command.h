#pragma once

#include "cli/addr_command.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

QString suppressUsage();

// Runs "tarvolin-cli suppress list|add|remove|import|export" (the words after
// "suppress") on the database the services name. Exit code: 0 when done, 1
// when an import skipped rows or a removal found nothing to remove, 2 on
// failure or a wrong argument.
int runSuppress(const QStringList& arguments, const AddrServices& services, QTextStream& out,
                QTextStream& err);

} // namespace tarvolin::cli
