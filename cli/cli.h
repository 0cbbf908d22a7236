#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

// Exit codes of tarvolin-cli.
constexpr int kExitOk = 0;
constexpr int kExitPartial = 1;
constexpr int kExitFailure = 2;
// The run is paused: not yet its start, outside its allowed hours, or at
// the day's cap; the output says when it may go on (run resume).
constexpr int kExitPaused = 3;

// The address database a command works on: `given` (--db) as it stands,
// else the one the window has in use: the stored path, or the default
// database when nothing is stored. A stored path that cannot be opened
// gives way to the default database, as in the window, with a warning on
// err.
QString commandDatabase(const QString& given, const QString& stored, const QString& defaultDatabase,
                        QTextStream& err);

// Runs tarvolin-cli with its arguments (the program's name first).
int run(const QStringList& arguments);

} // namespace tarvolin::cli
