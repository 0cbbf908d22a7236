#pragma once

#include "mail/send_events.h"
#include "mail/smtp_capabilities.h"
#include "mail/smtp_options.h"
#include "mail/smtp_reply.h"

#include <QByteArray>
#include <QString>

namespace tarvolin {

// The command a reply answers.
enum class SmtpStep {
    Greeting,
    Ehlo,
    Helo,
    StartTls,
    TlsHandshake,
    Auth,
    Mail,
    Rcpt,
    Data,
    Message,
    EmptyMessage, // the final "." alone, when no recipient was accepted
    Rset,
    Quit
};

// The connection as the session and its transactions speak over it: the
// client writes, matches replies to what was written, and passes events on.
class SmtpWire {
public:
    // Writes bytes: commands whose replies are awaited with await().
    virtual void write(const QByteArray& bytes) = 0;
    // A reply is awaited, after those awaited before; recipient names the
    // recipient of a RCPT command.
    virtual void await(SmtpStep step, int recipient = -1) = 0;
    virtual void report(SendEvent event) = 0;

protected:
    ~SmtpWire() = default;
};

// The part of a connection before mail: the greeting, EHLO (or HELO),
// STARTTLS and AUTH. It is always in one state; a reply to one of its
// steps moves it on.
class SmtpSession {
public:
    enum class State {
        Greeting,        // waiting for the server's greeting
        Greeted,         // 220: the server will talk
        GreetingRefused, // the server said at once it will not
        Ehlo,
        Helo,
        StartTls,
        TlsHandshake,
        Auth,
        Ready, // mail can go
        Failed
    };

    struct Options {
        ConnectionSecurity security = ConnectionSecurity::None;
        SmtpLogin login;
        QByteArray localName; // for EHLO and HELO
    };

    // What a reply to a session step leads to.
    struct Outcome {
        enum class Kind {
            Waiting,  // a further reply is awaited
            Ready,    // the session is ready for mail
            StartTls, // the handshake is to start now
            Failed,   // the send fails; the connection stays
            Fatal     // the connection must be given up
        };
        Kind kind = Kind::Waiting;
        QString failure;
    };

    // A new connection: the greeting is awaited, nobody is logged in.
    void reset();
    State state() const { return m_state; }
    const SmtpReply& greeting() const { return m_greeting; }
    // Of the latest EHLO; empty after HELO.
    const SmtpCapabilities& capabilities() const { return m_capabilities; }

    void greeted(const SmtpReply& reply);
    // A send or test begins: EHLO. Each begins with it, for the server's
    // latest word.
    void open(SmtpWire& wire, const Options& options);
    // The reply to step (Ehlo, Helo, StartTls or Auth). encrypted and
    // loopback describe the connection: a login goes only over TLS or to
    // this machine.
    Outcome onReply(SmtpStep step, const SmtpReply& reply, SmtpWire& wire, bool encrypted,
                    bool loopback);
    // The STARTTLS handshake is done: EHLO again.
    void tlsEstablished(SmtpWire& wire);
    // The connection failed or was given up.
    void fail() { m_state = State::Failed; }

private:
    Outcome established(SmtpWire& wire, bool encrypted, bool loopback);
    Outcome authReply(const SmtpReply& reply, SmtpWire& wire);
    Outcome fatal(const QString& failure);
    QByteArray plainCredentials() const;

    State m_state = State::Greeting;
    SmtpReply m_greeting;
    SmtpCapabilities m_capabilities;
    Options m_options;
    bool m_authenticated = false;
    bool m_authLogin = false; // AUTH LOGIN under way, rather than PLAIN
    int m_authStep = 0;
};

} // namespace tarvolin
