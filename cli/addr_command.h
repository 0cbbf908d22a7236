#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

// What "tarvolin-cli addr" reads besides its arguments.
struct AddrServices {
    QString connect;         // the connect string of every open (";UID=;PWD=" and the password)
    QString storedDatabase;  // the database the window uses
    QString defaultDatabase; // MailData.Mdb of the data folder
};

QString addrUsage();

// Runs "tarvolin-cli addr import|export|list" (the words after "addr"). The
// report or the rows go to out, errors to err, and a progress line to err
// when showProgress is set. Exit code: 0 when every row was added (or the
// export or list succeeded), 1 when an import skipped rows, 2 on failure.
int runAddr(const QStringList& arguments, const AddrServices& services, QTextStream& out,
            QTextStream& err, bool showProgress);

} // namespace tarvolin::cli
