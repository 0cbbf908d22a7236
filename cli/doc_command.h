#pragma once

#include <QStringList>

namespace tarvolin::cli {

// tarvolin-cli doc: makes and reads mail documents (.tvl).
//   doc show FILE.tvl
//   doc make --subject TEXT [--body-file FILE] [--crlf] OUT.tvl
// arguments: everything after "doc". Returns the exit code.
int runDocCommand(const QStringList& arguments);

// The usage text of the doc command.
QString docUsage();

} // namespace tarvolin::cli
