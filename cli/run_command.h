#pragma once

#include "cli/addr_command.h"
#include "cli/send_command.h"
#include "mail/run_worker.h"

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

// Runs "tarvolin-cli run resume|retry RUN ..." (the words after "run"): takes
// the run on (refused at once while another process has it) and sends its
// recipients still to go with the run's mail, logging into the run. The
// exit code as runSend's; 0 for a run with nobody left to send to.
int runTakeOn(const QStringList& arguments, const SendServices& services, QTextStream& out,
              QTextStream& err, bool showProgress);

// Runs "tarvolin-cli run work RUN ..." (the words after "run"): one sender of
// a run on a database server, batch after batch, until nothing is left to
// take. The exit code as runSend's.
int runWork(const QStringList& arguments, const SendServices& services, QTextStream& out,
            QTextStream& err, bool showProgress);

// Works on the run of a database server as one sender (see runWork), with
// this mail and the account of `work`.
int workRun(const RunWorkOptions& work, const MailContent& mail, const QString& passwordVariable,
            const SendServices& services, QTextStream& out, QTextStream& err, bool showProgress);

} // namespace tarvolin::cli
