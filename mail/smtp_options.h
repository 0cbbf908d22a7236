#pragma once

#include <QString>

namespace tarvolin {

// The options of a connection to a mail server that the settings keep and
// both front ends give the SMTP client, in a header of their own so that
// those who only name them need not include the client.

// How long the client waits, in milliseconds. The reply timeouts are those
// RFC 5321 section 4.5.3.2 recommends.
struct SmtpTimeouts {
    int connect = 30'000;
    int greeting = 300'000;
    int command = 300'000;   // EHLO, HELO, MAIL, RCPT, RSET, QUIT
    int dataStart = 120'000; // the 354 reply to DATA
    int dataBlock = 180'000; // each piece of the message handed to the network
    int dataEnd = 600'000;   // the reply to the final "."
};

// How the connection to the server is protected.
enum class ConnectionSecurity {
    None,     // plain SMTP
    StartTls, // plain connection, then STARTTLS before anything else is sent
    Tls       // TLS from the first byte
};

// The login; an empty user means no login.
struct SmtpLogin {
    QString user;
    QString password;
};

// How many recipients one transaction carries at most when the server does
// not announce its limit (LIMITS RCPTMAX, RFC 9422); RFC 5321 requires every
// server to take 100.
inline constexpr int kDefaultRecipientsPerMessage = 100;

} // namespace tarvolin
