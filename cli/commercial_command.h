#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin {
class UserSettings;
}

namespace tarvolin::cli {

QString commercialUsage();

// Runs "tarvolin-cli commercial" (the words after "commercial"): shows the
// footer and the refusal address of commercial mail, or sets them with
// --footer-file FILE (UTF-8 text) and --refusal ADDR (--refusal "" for the
// sender's address), in the store the window uses. A footer a commercial
// send from sender (email.ini's; empty: not known) would refuse is stored,
// and what it lacks is said. Exit code: 0 when done, 2 on failure or a wrong
// argument.
int runCommercial(const QStringList& arguments, UserSettings& store, const QString& sender,
                  QTextStream& out, QTextStream& err);

} // namespace tarvolin::cli
