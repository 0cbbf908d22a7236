#pragma once

#include "settings/connection_settings.h"

#include <QString>

namespace tarvolin {

// What a connection test has shown, in the user's words.

// The result line of a test that succeeded: it names only what was tried
// (a connection, encryption when a security was chosen, a login when a
// login name was given).
QString connectionTestSuccessText(const ConnectionSettings& settings);

// A hint about the port and the security choice for a test that failed;
// refused: the server's port refused the connection. Empty when there is
// none to give.
QString connectionFailureHint(const ConnectionSettings& settings, bool refused);

} // namespace tarvolin
