/*
 * Runs one SMTP mail transaction as a state machine moved on by server replies. Without
 * pipelining, start() writes MAIL and onReply() picks the next command; with it, start() only sets
 * the state, and the caller calls writeGroup() until it returns false while replies arrive through
 * onReply(). m_awaiting ties the two together: awaitStep() counts a command up, onReply() counts
 * its reply down, and ended() lets a pipelined transaction end only at zero. A 354 with recipients
 * accepted leaves it Gated until writeMessage(). Afterwards m_accepted, m_refused, m_deferred and
 * m_written tell what became of the chunk.
 */
#include "mail/smtp_transaction.h"

#include "addressbook/address_validation.h"
#include "mail/smtp_client.h"
#include "mail/smtp_message.h"

#include <algorithm>
#include <cstring>

namespace tarvolin {

using namespace send_event;

namespace {

// The address as the command carries it (asciiEmail(), in wireBytes()),
// appended to out: an ASCII address byte for byte, with no copy between.
void appendWireAddress(const QString& address, QByteArray& out)
{
    const qsizetype start = out.size();
    out.resize(start + address.size());
    char* to = out.data() + start;
    for (const QChar c : address) {
        if (c.unicode() >= 0x80) {
            // Drops the bytes copied so far and the unfilled rest, so the converted address
            // replaces them instead of following them.
            out.truncate(start);
            out += wireBytes(asciiEmail(address));
            return;
        }
        *to++ = char(c.unicode());
    }
}

} // namespace

// setup.recipients must not be null, and its list must outlive the transaction, which keeps only a
// reference. The chunk holds indexes into that list.
SmtpTransaction::SmtpTransaction(Setup setup)
    : m_recipients(*setup.recipients)
    , m_chunk(std::move(setup.chunk))
    , m_mailCommand(std::move(setup.mailCommand))
    , m_message(std::move(setup.message))
    , m_pipelining(setup.pipelining)
{
}

void SmtpTransaction::awaitStep(SmtpWire& wire, SmtpStep step, int recipient)
{
    ++m_awaiting;
    wire.await(step, recipient);
}

void SmtpTransaction::start(SmtpWire& wire)
{
    if (m_pipelining) {
        m_state = State::Recipients;
        return;
    }
    m_state = State::Mail;
    m_mailWritten = true;
    // The reply is registered before the bytes go out, so it is already expected when it comes.
    awaitStep(wire, SmtpStep::Mail);
    wire.write(m_mailCommand);
}

void SmtpTransaction::appendRcptCommand(SmtpWire& wire, int index, QByteArray& commands)
{
    const Recipient& r = m_recipients[index];
    wire.report(RecipientWritten{index, r.address, r.company});
    static constexpr QByteArrayView kRcpt = "RCPT TO:<";
    static constexpr QByteArrayView kEnd = ">\r\n";
    // Room for the command at once; the address is ASCII nearly always.
    const qsizetype at = commands.size();
    commands.resize(at + kRcpt.size());
    std::memcpy(commands.data() + at, kRcpt.data(), std::size_t(kRcpt.size()));
    appendWireAddress(r.address, commands);
    const qsizetype end = commands.size();
    commands.resize(end + kEnd.size());
    std::memcpy(commands.data() + end, kEnd.data(), std::size_t(kEnd.size()));
}

bool SmtpTransaction::writeGroup(SmtpWire& wire, qsizetype maxBytes)
{
    if (m_dataWritten || m_state == State::Ended)
        return false;
    QByteArray group;
    // Room for the commands at once: about 40 bytes a recipient.
    group.reserve(std::min<qsizetype>(maxBytes, qsizetype(m_chunk.size() - m_written) * 48) +
                  m_mailCommand.size() + 512);
    if (!m_mailWritten) {
        m_mailWritten = true;
        group += m_mailCommand;
        awaitStep(wire, SmtpStep::Mail);
    }
    // The reply to MAIL may have come between two groups. A refused or held sender and a plain
    // stop() both set m_stopAdding, but only after stop() does DATA still follow.
    const bool senderRefused = !m_failure.isEmpty() || m_heldWhole;
    // The limit is checked before a command is added, so the last one may cross it: with maxBytes
    // 100 and commands of 30 bytes, the group grows 30, 60, 90, 120 and stops.
    while (!m_stopAdding && m_written < m_chunk.size() && group.size() < maxBytes) {
        const int index = m_chunk[m_written++];
        appendRcptCommand(wire, index, group);
        awaitStep(wire, SmtpStep::Rcpt, index);
    }
    const bool allWritten = m_stopAdding || m_written >= m_chunk.size();
    if (allWritten) {
        m_dataWritten = true; // nothing more for this transaction
        if (!senderRefused) {
            group += "DATA\r\n";
            awaitStep(wire, SmtpStep::Data);
            m_state = State::Data;
        }
    }
    if (!group.isEmpty())
        wire.write(group);
    // Without DATA and with no reply outstanding, no onReply() call would come to end the
    // transaction, so it ends here.
    if (allWritten && senderRefused && m_awaiting == 0)
        ended();
    return !allWritten;
}

void SmtpTransaction::writeNextRecipient(SmtpWire& wire)
{
    m_state = State::Recipients;
    // Needs a recipient not yet written, as the index is not checked here.
    const int index = m_chunk[m_written++];
    QByteArray command;
    appendRcptCommand(wire, index, command);
    awaitStep(wire, SmtpStep::Rcpt, index);
    wire.write(command);
}

// DATA goes out only with somebody accepted; otherwise RSET clears the sender given in MAIL,
// leaving the connection free for another transaction.
void SmtpTransaction::endRecipients(SmtpWire& wire)
{
    if (!m_accepted.isEmpty()) {
        m_state = State::Data;
        awaitStep(wire, SmtpStep::Data);
        wire.write("DATA\r\n");
    } else {
        m_state = State::Reset;
        awaitStep(wire, SmtpStep::Rset);
        wire.write("RSET\r\n");
    }
}

bool SmtpTransaction::ended()
{
    // MAIL, two RCPT and DATA in flight make a count of 4, and only the fourth reply gets past
    // this test.
    if (m_pipelining && m_awaiting > 0)
        return false; // answers of this group still to come
    m_state = State::Ended;
    return true;
}

// Only the first outcome is reported. The text must not be empty, since a non-empty m_failure is
// also the mark that the transaction failed.
void SmtpTransaction::fail(SmtpWire& wire, const SmtpReply& reply, const QString& failure,
                           bool messageOut)
{
    m_failure = failure;
    if (!m_reported) {
        m_reported = true;
        wire.report(TransactionFailed{reply, m_accepted, failure, messageOut});
    }
}

void SmtpTransaction::abandon(SmtpWire& wire, const QString& failure)
{
    if (m_state == State::Ended || m_reported)
        return;
    // Once the whole message has gone out, the server may have taken it even though its reply
    // never came, so the report says so.
    fail(wire, {}, failure, m_state == State::Message && m_messageOut);
    m_state = State::Ended;
}

void SmtpTransaction::writeMessage(SmtpWire& wire)
{
    // A call before the 354, or a second one, writes nothing.
    if (m_state != State::Gated)
        return;
    m_state = State::Message;
    awaitStep(wire, SmtpStep::Message);
    wire.write(m_message);
}

std::vector<int> SmtpTransaction::unwritten() const
{
    // Commands are written in chunk order, so m_written is also the position of the first
    // recipient left.
    return {m_chunk.begin() + std::ptrdiff_t(m_written), m_chunk.end()};
}

std::vector<int> SmtpTransaction::untold() const
{
    std::vector<int> untold;
    for (const int index : m_chunk) {
        if (!m_accepted.contains(index) &&
            std::find(m_refused.begin(), m_refused.end(), index) == m_refused.end())
            untold.push_back(index);
    }
    return untold;
}

// Accepted recipients are included: no message was taken for them, so they must go again.
std::vector<int> SmtpTransaction::heldBack() const
{
    std::vector<int> held;
    held.reserve(m_chunk.size());
    for (const int index : m_chunk) {
        if (std::find(m_refused.begin(), m_refused.end(), index) == m_refused.end())
            held.push_back(index);
    }
    return held;
}

bool SmtpTransaction::onReply(SmtpStep step, int recipient, const SmtpReply& reply, SmtpWire& wire,
                              bool holdBack)
{
    --m_awaiting;
    switch (step) {
    case SmtpStep::Mail:
        if (reply.isPositive()) {
            if (!m_pipelining)
                writeNextRecipient(wire);
            return false;
        }
        if (holdBack)
            m_heldWhole = true;
        else
            fail(wire, reply, QStringLiteral("服务器拒绝了发件人: ") + reply.toString());
        // Stops further RCPT commands; replies to those already written are still counted but
        // change no recipient.
        m_stopAdding = true;
        if (!m_pipelining)
            return ended();
        return m_dataWritten && ended();
    case SmtpStep::Rcpt: {
        if (!m_failure.isEmpty() || m_heldWhole) {
            // Answers to recipients after a refused sender say nothing of them.
        } else if (reply.isPositive()) {
            m_accepted << recipient;
            wire.report(RecipientAccepted{recipient, m_recipients[recipient].address, reply});
        } else if (reply.code == 452 || holdBack) {
            // A 452 without holdBack defers the recipient but leaves this flag alone, so the two
            // causes stay distinguishable.
            m_heldRecipients = m_heldRecipients || holdBack;
            // The server's limit of recipients per message: this one and
            // those after it go into a further transaction.
            m_deferred.emplace_back(recipient, reply);
            m_stopAdding = true;
        } else {
            m_refused.push_back(recipient);
            wire.report(RecipientRefused{recipient, m_recipients[recipient].address, reply, {}});
        }
        if (!m_pipelining) {
            if (m_stopAdding || m_written >= m_chunk.size())
                endRecipients(wire);
            else
                writeNextRecipient(wire);
            return false;
        }
        // While DATA is unanswered the count stays above zero, so this ends the transaction only
        // when a refused or held sender kept DATA from being written.
        return m_dataWritten && ended();
    }
    case SmtpStep::Data:
        if (reply.code == 354) {
            // A pipelined DATA goes out before the RCPT replies are known, so a 354 can come with
            // nobody accepted.
            if (!m_accepted.isEmpty() && m_failure.isEmpty() && !m_heldWhole) {
                m_state = State::Gated; // the caller writes the message
            } else {
                // Nobody to send to: end the data at once, with no message.
                m_state = State::Message;
                awaitStep(wire, SmtpStep::EmptyMessage);
                wire.write(".\r\n");
            }
            return false;
        }
        // With nobody accepted, a refused DATA is no failure of its own and is not reported.
        if (holdBack && !m_accepted.isEmpty() && m_failure.isEmpty())
            m_heldWhole = true;
        else if (!m_accepted.isEmpty() && m_failure.isEmpty() && !m_heldWhole)
            fail(wire, reply, QStringLiteral("服务器拒绝了 DATA 命令: ") + reply.toString());
        return ended();
    case SmtpStep::Message:
        if (reply.isPositive()) {
            m_reported = true;
            wire.report(TransactionQueued{reply, m_accepted});
        } else if (holdBack) {
            // Not taken this time: the log learns that, and they go again.
            m_reported = true;
            // Reported without fail(), so m_failure stays empty and heldWhole() marks the outcome.
            m_heldWhole = true;
            wire.report(TransactionFailed{
                reply, m_accepted, QStringLiteral("服务器暂时没有接受邮件: ") + reply.toString(),
                false, true});
        } else {
            fail(wire, reply, QStringLiteral("服务器拒绝了邮件: ") + reply.toString());
        }
        return ended();
    case SmtpStep::EmptyMessage:
    case SmtpStep::Rset:
        return ended();
    default:
        return false;
    }
}

} // namespace tarvolin
