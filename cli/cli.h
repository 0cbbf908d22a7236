#pragma once

#include <QStringList>

namespace tarvolin::cli {

// Exit codes of tarvolin-cli.
constexpr int kExitOk = 0;
constexpr int kExitPartial = 1;
constexpr int kExitFailure = 2;

// Runs tarvolin-cli with its arguments (the program's name first).
int run(const QStringList& arguments);

} // namespace tarvolin::cli
