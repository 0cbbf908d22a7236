#pragma once

#include "mail/smtp_capabilities.h"
#include "mail/smtp_reply.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <span>
#include <variant>

namespace tarvolin {

// What happens on a connection to a mail server and in the sends over it,
// as the SMTP client reports it: one event for each step the user may want
// to see or count. Recipients are named by their place in the send's list
// (SendJob::recipients) and by their address as given there. The
// transcript is made from these events (SendTranscript); the end of a send
// is reported with its SendResult.
namespace send_event {

// A connection attempt starts.
struct Connecting {
    QString host;
    quint16 port = 0;
    bool tls = false; // TLS from the first byte
};

// The connection is open (for TLS from the first byte: the handshake is done).
struct Connected {};

// The attempt failed; reason says why, in the user's words.
struct ConnectFailed {
    QString reason;
    // The server's port refused the connection: nothing listens there.
    bool refused = false;
};

// One line the server sent, as received, line break removed.
struct ReplyLine {
    QString text;
};

// A step of the conversation that has no data of its own.
struct Note {
    enum class Kind {
        WaitingForGreeting, // a send waits for the server's greeting
        TlsStarting,        // STARTTLS accepted, the handshake begins
        TlsEstablished,     // STARTTLS handshake done
        LoggedIn,
        Stopping,          // the first stop command: the transaction under way ends
        Quitting,          // QUIT is written
        ConnectionRenewed, // the old connection is closed for a new one
    };
    Kind kind;
};

// What the server sent after accepting STARTTLS and before the handshake,
// dropped unread.
struct BytesDropped {
    qint64 count = 0;
};

// AUTH with this mechanism ("PLAIN" or "LOGIN") is written.
struct AuthStarted {
    QString mechanism;
};

// The server answered EHLO (or HELO) and, where asked, TLS and the login
// are done: mail can go. Capabilities are empty after HELO.
struct SessionReady {
    SmtpCapabilities capabilities;
};

// The connection cannot be used and is given up, with no send running to
// report it: text says why.
struct SessionFailed {
    QString text;
};

// The RCPT command of a recipient is written for the first time.
struct RecipientWritten {
    int index = -1;
    QString address;
    QString company;
};

// The server accepted a recipient for the transaction under way.
struct RecipientAccepted {
    int index = -1;
    QString address;
    SmtpReply reply;
};

// A recipient gets no message: the server refused it (reply), or the
// program did not send it (reply empty, reason says why: a bad address).
struct RecipientRefused {
    int index = -1;
    QString address;
    SmtpReply reply;
    QString reason;
};

// The server takes at most limit recipients per transaction (it answered
// 452 to more); the remaining recipients go in further transactions.
struct RecipientsCarriedOver {
    int limit = 0;
    int remaining = 0;
};

// The server accepted the message for these recipients (its final reply).
struct TransactionQueued {
    SmtpReply reply;
    QList<int> recipients;
};

// A transaction ended without the message being accepted for the
// recipients it carried: the server refused the sender, DATA or the message
// (reply), or the connection failed (reply empty); failure says why.
struct TransactionFailed {
    SmtpReply reply;
    QList<int> recipients;
    QString failure;
    // The whole message, its final "." with it, had gone to the network and
    // no reply to it was read: the server may have taken it.
    bool messageOut = false;
    // The server's reply asked the send to slow down (a limit of its own,
    // ReplyClassifier): the recipients go again later, whatever the code.
    bool heldBack = false;
};

// Recipients with a final answer, of all recipients of the send.
struct Progress {
    int answered = 0;
    int total = 0;
};

// The send keeps to the account's pace (SendLimits) or does what a reply
// of the server asks (ReplyClassifier): it waits, makes a new connection,
// sends fewer recipients per message, or pauses until the next day. reason
// says which limit or what the server said, in the user's words.
struct Paced {
    enum class Kind {
        Wait,               // the next transaction waits until `until`
        ReconnectAfterWait, // the connection is closed, a new one made at `until`
        Reconnect,          // the connection is closed and a new one made now
        FewerRecipients,    // from now on at most `recipients` in a message
        PauseForDay,        // the send stops; it may go on from `until`
        // The wait is longer than the send waits (several accounts): the
        // send stops, and this account may send again from `until`.
        PauseAccount,
        NotRecorded, // the day's count or the new connection was not kept (reason)
    };
    Kind kind = Kind::Wait;
    QDateTime until;
    qint64 waitMs = 0;
    int recipients = 0;
    QString reason;
};

// A connection test has ended; failure says why it failed.
struct TestFinished {
    bool ok = false;
    QString failure;
};

// The connection ended: the server closed it, it broke, or the client gave
// it up.
struct Closed {};

// What the send service adds to the client's events.

// The password of this login is asked of the password source.
struct PasswordAsked {
    QString user;
};

// No connection attempt was made: the password source gave no password
// (reason empty when the user declined to give one), or the attempt could
// not start.
struct NotConnected {
    QString reason;
};

// A logged send leaves out the recipients on the suppression list: count
// of them, logged 已屏蔽 in the run, get no command at all.
struct RecipientsSuppressed {
    qint64 count = 0;
    qint64 run = 0;
};

// A send of SendService::sendAndQuit() could not start on the connection.
struct SendNotStarted {
    QString reason;
};

// SendService::sendAndQuit() or a connection test is over, the way it went
// reported before.
struct RunEnded {};

// What a run over several accounts (SendRunDriver) adds.

// The account (its name, as accountName() gives it) cannot send for this
// run: no password, no connection, the login refused; reason says why.
struct AccountFailed {
    QString account;
    QString reason;
};

// The run goes on from another account.
struct AccountSwitched {
    QString from; // empty: the account before it failed or is paused
    QString to;
    QString sender;
};

// Every account of the run is at a limit: the run pauses until `until`,
// why says what held the first account back. goesOn: the program goes on
// by itself at that time (the window); else the run is to be taken on
// again (tarvolin-cli run resume).
struct RunPaused {
    QDateTime until;
    QString reason;
    bool goesOn = false;
    qint64 run = 0;
    int accounts = 1; // the run's accounts
};

// The pause is over: the run goes on.
struct RunGoesOn {};

} // namespace send_event

using SendEvent = std::variant<
    send_event::Connecting, send_event::Connected, send_event::ConnectFailed, send_event::ReplyLine,
    send_event::Note, send_event::BytesDropped, send_event::AuthStarted, send_event::SessionReady,
    send_event::SessionFailed, send_event::RecipientWritten, send_event::RecipientAccepted,
    send_event::RecipientRefused, send_event::RecipientsCarriedOver, send_event::TransactionQueued,
    send_event::TransactionFailed, send_event::Paced, send_event::Progress,
    send_event::TestFinished, send_event::Closed, send_event::PasswordAsked,
    send_event::NotConnected, send_event::RecipientsSuppressed, send_event::SendNotStarted,
    send_event::RunEnded, send_event::AccountFailed, send_event::AccountSwitched,
    send_event::RunPaused, send_event::RunGoesOn>;

// Events delivered together, in order.
using SendEvents = std::span<const SendEvent>;

// For std::visit over an event: one lambda for each kind.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

} // namespace tarvolin

Q_DECLARE_METATYPE(tarvolin::SendEvent)
