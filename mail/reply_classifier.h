#pragma once

#include "app/result.h"
#include "mail/smtp_reply.h"

#include <QString>

#include <algorithm>
#include <memory>

namespace tarvolin {

// Where in the conversation a reply came.
// Data is the reply to DATA, Message the reply to the message's end.
enum class ReplyStage { Greeting, Login, MailFrom, Recipient, Data, Message };

// What the send does on a reply that is not a plain yes.
enum class ReplyActionKind {
    RecipientFailed,   // this recipient failed for good
    RecipientDeferred, // this recipient failed for now: tried again later
    WaitAndGo,         // wait waitMinutes, then go on
    Reconnect,         // close the connection, make a new one, go on
    FewerRecipients,   // go on with fewer recipients per message
    StopForToday,      // the account's day is used up: go on the next allowed day
    StopRun,           // the mail itself was refused: the user must change it
};

struct ReplyAction {
    ReplyActionKind kind = ReplyActionKind::RecipientDeferred;
    int waitMinutes = 0;
    // With WaitAndGo, a wait given in seconds instead (the table's
    // "waitSeconds"); 0: waitMinutes applies.
    int waitSeconds = 0;
    // The rule that matched, as the table names it; empty when no rule of
    // the table knew the reply and the standard meaning of its code applied.
    QString rule;
    // For the transcript and the connection test, in plain Chinese: what
    // the reply means and what happens next.
    QString explanation;
    // The rule only explains the reply (the table's "explainsOnly": the
    // standard codes' rules): a send keeps its own handling of the code and
    // does not take the rule's action. The providers' rules are acted on.
    bool explainsOnly = false;

    bool known() const { return !rule.isEmpty(); }
    // How long WaitAndGo waits: waitSeconds, else waitMinutes (at least one).
    qint64 waitMs() const
    {
        return waitSeconds > 0 ? waitSeconds * 1000LL : std::max(1, waitMinutes) * 60'000LL;
    }
};

// The names the table gives stages and actions ("MailFrom", "WaitAndGo").
QString replyStageName(ReplyStage stage);
QString replyActionName(ReplyActionKind kind);

class AppPaths;

// Maps the replies providers give (code, enhanced status code, known
// texts) to what the send does next. The table is a data file shipped with
// the program; without it (missing or malformed) the standard meaning of
// the codes applies.
class ReplyClassifier {
public:
    // The standard meaning of reply codes alone, no provider's rules.
    ReplyClassifier();
    ~ReplyClassifier();
    ReplyClassifier(const ReplyClassifier&);
    ReplyClassifier& operator=(const ReplyClassifier&);

    // The table of the file at path; an error that names the file and what
    // is wrong with it.
    static Result<ReplyClassifier> load(const QString& path);

    // The first rule of the table that matches the reply at that stage;
    // without one, the standard meaning of its code, rule empty.
    ReplyAction classify(const SmtpReply& reply, ReplyStage stage) const;
    int ruleCount() const;

    // The table's file among the program's shipped files (beside
    // installation.ini): smtp_replies.json.
    static QString tableFile(const AppPaths& paths);
    // The table of the running program, read from tableFile() (or from the
    // file the environment variable TARVOLIN_SMTP_REPLIES names, when it is
    // set: a table of one's own, or a test's with short waits) at the first
    // call (the application object must exist) and kept for the process;
    // any thread may call it. When the file is missing or malformed, the
    // standard meanings apply and shippedProblem() says why.
    static const ReplyClassifier& shipped();
    static QString shippedProblem();
    // shippedProblem() the first time it is asked for, empty after (and
    // when there is none): whoever shows it to the user takes it, so that
    // it is said once.
    static QString takeShippedProblem();

private:
    struct Table;
    std::shared_ptr<const Table> m_table;
};

} // namespace tarvolin
