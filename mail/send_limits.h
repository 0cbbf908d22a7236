#pragma once

#include <QString>

#include <optional>

namespace tarvolin {

// The most connections one send opens to its server at once: providers
// refuse more than a few from one client, and beyond a handful a local
// server gains nothing either.
inline constexpr int kMaxSendConnections = 8;

// How much one account may send in a span of time; 0 is no cap.
struct RateCap {
    qint64 messages = 0;
    qint64 recipients = 0;

    bool any() const { return messages > 0 || recipients > 0; }
    bool operator==(const RateCap&) const = default;
};

// The pace of one sender account: what a provider allows, as a profile
// gives it and the user sets it. Every count of 0 is no limit, and limits
// with nothing set cost the send nothing.
struct SendLimits {
    // Recipients in one message (one transaction); 0: the server's
    // announced limit or the program's default.
    int recipientsPerMessage = 0;
    // After this many messages or recipients on one connection, the
    // connection is closed and a new one made.
    int messagesPerConnection = 0;
    int recipientsPerConnection = 0;
    RateCap perMinute;
    RateCap perHour;
    RateCap perDay;
    // A pause of a random length in [gapMinMs, gapMaxMs] between two
    // transactions; both 0 for none.
    int gapMinMs = 0;
    int gapMaxMs = 0;
    // Connections at once for a send of one message to each recipient
    // (并发连接数), every limit above holding for all of them together but
    // the per-connection ones; 0 or 1: one. Not a limit of the pace: any()
    // leaves it out.
    int connections = 0;

    // Whether any limit is set at all.
    bool any() const;
    // What is wrong with these limits, in words for the user; nothing when
    // they can be used (negative counts, a gap whose end comes before its
    // start, or numbers beyond any provider's are refused).
    std::optional<QString> problem() const;
    bool operator==(const SendLimits&) const = default;
};

} // namespace tarvolin
