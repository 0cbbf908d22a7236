#pragma once

#include "mail/smtp_reply.h"

#include <QByteArray>
#include <QList>

namespace tarvolin {

// What a server offers in its reply to EHLO (RFC 5321 section 4.1.1.1 and
// the extensions the client uses). A server answered with HELO offers
// nothing.
struct SmtpCapabilities {
    bool pipelining = false;          // RFC 2920
    bool eightBitMime = false;        // RFC 6152
    bool startTls = false;            // RFC 3207
    QList<QByteArray> authMechanisms; // upper case, as announced
    int recipientLimit = 0;           // LIMITS RCPTMAX (RFC 9422); 0 for none
    qint64 sizeLimit = 0;             // SIZE (RFC 1870); 0 for none announced

    bool offersAuth(QByteArrayView mechanism) const { return authMechanisms.contains(mechanism); }

    // The keywords of a positive EHLO reply; the first line is the greeting.
    static SmtpCapabilities fromEhlo(const SmtpReply& ehlo);

    friend bool operator==(const SmtpCapabilities&, const SmtpCapabilities&) = default;
};

} // namespace tarvolin
