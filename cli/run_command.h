#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

// What "tarvolin-cli run" reads besides its arguments.
struct RunServices {
    QString connect;         // the connect string of every open (";UID=;PWD=" and the password)
    QString storedDatabase;  // the database the window uses
    QString defaultDatabase; // MailData.Mdb of the data folder
};

QString runUsage();

// Runs "tarvolin-cli run list|show|export" (the words after "run"): the
// runs, or one run's recipients, to out, or one run's recipients to a file;
// errors to err. Exit code: 0 on success, 1 when the database or the run
// cannot be read (or the export not written), 2 for bad arguments.
int runRun(const QStringList& arguments, const RunServices& services, QTextStream& out,
           QTextStream& err);

} // namespace tarvolin::cli
