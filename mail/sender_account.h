#pragma once

#include "mail/send_service.h"

#include <QString>

namespace tarvolin {

// One account a run may send from: its connection (server, port, security,
// login name and limits), the security as the settings name it (for the
// run's record), and the sender it sends as. The envelope sender and the
// From of every message sent over it are this account's, since providers
// refuse a From that is not the login's.
struct SenderAccount {
    SendSettings settings;
    QString security;
    QString sender;  // the envelope sender and the From address
    QString company; // the From's display name
};

} // namespace tarvolin
