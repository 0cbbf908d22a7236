#pragma once

#include "mail/smtp_session.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>
#include <vector>

namespace tarvolin {

struct Recipient; // addressbook/recipient.h

// One mail transaction (RFC 5321 section 3.3): MAIL, the RCPT commands of
// its recipients, DATA, the message and the server's final reply, or RSET
// when no recipient was accepted. Without PIPELINING each command waits for
// the reply to the one before; with it, MAIL, the RCPT commands and DATA go
// in groups (writeGroup()), and the message still waits for the 354: once
// it has come, messageDue() says so and the caller writes it with
// writeMessage() when it may go. It is always in one state; a reply moves
// it on.
class SmtpTransaction {
public:
    enum class State {
        Mail,       // MAIL written, its reply awaited (without PIPELINING)
        Recipients, // RCPT commands are being written or answered
        Data,       // DATA written, the 354 awaited
        Gated,      // the 354 came; the message waits to be written
        Message,    // the message (or the final "." alone) written
        Reset,      // RSET written: nobody was accepted
        Ended
    };

    struct Setup {
        const QList<Recipient>* recipients = nullptr; // of the send
        std::vector<int> chunk;                       // the recipients of this one
        QByteArray mailCommand;
        QByteArray message; // dot-stuffed, with the final "." (shared, not copied)
        bool pipelining = false;
    };

    explicit SmtpTransaction(Setup setup);

    State state() const { return m_state; }
    // Writes MAIL (without PIPELINING) or the first group.
    void start(SmtpWire& wire);
    // With PIPELINING: writes the next group of commands (up to about
    // maxBytes), and DATA after the last. True while more is to be written.
    bool writeGroup(SmtpWire& wire, qsizetype maxBytes);
    bool groupsPending() const { return m_pipelining && !m_dataWritten; }
    // The stop command: no more recipients are written; those accepted
    // still get the message.
    void stop() { m_stopAdding = true; }

    // The reply to one of its steps. True when the transaction has ended
    // (and, pipelined, every reply of its groups has come). holdBack: the
    // server asks the send to slow down (a limit of its own): the reply's
    // recipient and those after it, or for a reply to MAIL, DATA or the
    // message every recipient not refused, go back to those still to go,
    // neither refused nor failed.
    bool onReply(SmtpStep step, int recipient, const SmtpReply& reply, SmtpWire& wire,
                 bool holdBack = false);
    // The server's 354 has come and recipients were accepted: the message
    // is to be written (the transaction is Gated until it is).
    bool messageDue() const { return m_state == State::Gated; }
    // Writes the message with its final ".".
    void writeMessage(SmtpWire& wire);

    // After the end.
    QString failure() const { return m_failure; }
    // The recipients answered 452: not taken in this transaction.
    const std::vector<std::pair<int, SmtpReply>>& deferred() const { return m_deferred; }
    int acceptedCount() const { return int(m_accepted.size()); }
    // The recipients whose commands were never written, in order.
    std::vector<int> unwritten() const;
    // The recipients the server has neither accepted nor refused (their
    // commands unwritten or unanswered, or put off with 452), in order.
    std::vector<int> untold() const;
    // A reply to MAIL, DATA or the message held the transaction back: no
    // message went, and heldBack() are to go again.
    bool heldWhole() const { return m_heldWhole; }
    // A reply to a recipient held it back: deferred() are to go again, the
    // limit of recipients per message unchanged.
    bool heldRecipients() const { return m_heldRecipients; }
    // Then: the recipients of the transaction that were not refused, in
    // order, and how many of them had been accepted.
    std::vector<int> heldBack() const;

    // The whole message, its final "." with it, has gone to the network.
    void messageHandedOut() { m_messageOut = m_state == State::Message; }

    // The transaction ends without its final reply (the connection failed):
    // failure says why.
    void abandon(SmtpWire& wire, const QString& failure);

private:
    void writeNextRecipient(SmtpWire& wire);
    void endRecipients(SmtpWire& wire);
    bool ended();
    void fail(SmtpWire& wire, const SmtpReply& reply, const QString& failure,
              bool messageOut = false);
    void awaitStep(SmtpWire& wire, SmtpStep step, int recipient = -1);
    // Reports the recipient's RCPT command written and adds it to commands.
    void appendRcptCommand(SmtpWire& wire, int index, QByteArray& commands);

    const QList<Recipient>& m_recipients;
    std::vector<int> m_chunk;
    QByteArray m_mailCommand;
    QByteArray m_message;
    bool m_pipelining;

    State m_state = State::Mail;
    std::size_t m_written = 0;
    int m_awaiting = 0; // replies still to come
    QList<int> m_accepted;
    std::vector<std::pair<int, SmtpReply>> m_deferred;
    QString m_failure;
    bool m_mailWritten = false;
    bool m_dataWritten = false;
    bool m_stopAdding = false;
    bool m_reported = false; // queued or failed has been reported
    bool m_messageOut = false;
    bool m_heldWhole = false;
    bool m_heldRecipients = false;
    std::vector<int> m_refused;
};

} // namespace tarvolin
