#pragma once

#include "cli/addr_command.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

// What "tarvolin-cli run" reads besides its arguments: the database and its
// password, found as "addr" finds them.
using RunServices = AddrServices;

QString runUsage();

// Runs "tarvolin-cli run list|show|export" (the words after "run"): the
// runs, or one run's recipients, to out, or one run's recipients to a file;
// errors to err. Exit code: 0 on success, 1 when the database or the run
// cannot be read (or the export not written), 2 for bad arguments.
int runRun(const QStringList& arguments, const RunServices& services, QTextStream& out,
           QTextStream& err);

} // namespace tarvolin::cli
