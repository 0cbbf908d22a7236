#pragma once

#include "mail/reply_classifier.h"
#include "mail/smtp_reply.h"
#include "settings/connection_settings.h"

#include <QString>
#include <QStringList>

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

// What the error replies a connection test meets mean, one line for each
// reply: the explanation of the reply table where it knows the reply, else
// the common meaning of its code (explainReplyCode).
class ReplyExplanations {
public:
    explicit ReplyExplanations(const ReplyClassifier& table)
        : m_table(table)
    {
    }

    // Where the conversation is: the greeting (with EHLO and STARTTLS) until
    // the login starts.
    void setStage(ReplyStage stage) { m_stage = stage; }
    // The explanation of the reply that the server's line ends, if it is an
    // error reply with one; the lines of a reply of several are gathered.
    QStringList take(const QString& serverLine);

private:
    const ReplyClassifier& m_table;
    ReplyStage m_stage = ReplyStage::Greeting;
    SmtpReplyReader m_reader;
};

} // namespace tarvolin
