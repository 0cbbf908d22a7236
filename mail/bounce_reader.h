#pragma once

#include "app/result.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarvolin {

// What a message in the sender's mailbox says about a recipient.
enum class FindingKind {
    HardBounce, // a permanent failure: the address goes onto the suppression list
    SoftBounce, // a temporary failure: counted
    Refusal,    // the recipient asked to receive no more
};
QString findingKindText(FindingKind kind); // "退信", "软退信", "退订"

struct Finding {
    QString address;
    FindingKind kind = FindingKind::HardBounce;
    qint64 run = 0;
    // The evidence: the report's Subject, Date and Message-ID, the Status
    // (or the provider's meaning) and the line that proves it.
    QString subject;
    QString date;
    QString reportId;
    QString status;
    QString proof;
};

// The marks a send puts on its messages so that reports can be tied to its
// run and forged ones told apart: a Message-ID and a refusal token carrying
// the run's number and an HMAC-SHA256 under a key of the database file,
// which nobody outside the sender's machine knows.
class RunMarks {
public:
    explicit RunMarks(QByteArray key)
        : m_key(std::move(key))
    {
    }

    // A new Message-ID (without brackets) for a message of the run:
    // "tvl.RUN.MAC.UNIQUE@domain".
    QString messageId(qint64 run, const QString& domain) const;
    // The run a Message-ID was made for, when its mark holds.
    std::optional<qint64> runOfMessageId(QStringView id) const;
    // The token of a recipient of the run for the subject of a refusal:
    // "TVU-RUN-MAC".
    QString refusalToken(qint64 run, const QString& address) const;
    // The run whose token for the address the text holds, if any.
    std::optional<qint64> runOfToken(QStringView text, const QString& address) const;

private:
    QByteArray mac(const QByteArray& text, int hexDigits) const;
    QByteArray m_key;
};

// A provider's own bounce text, which is no delivery status notification:
// when `pattern` matches the report's text, the report means `meaning`.
struct BounceRule {
    QString provider;
    QRegularExpression pattern;
    FindingKind kind = FindingKind::HardBounce;
    QString meaning;
};

// The table of provider bounce texts (resources/bounce_rules.json, or the
// file TARVOLIN_BOUNCE_RULES names).
Result<QList<BounceRule>> loadBounceRules(const QString& path);
Result<QList<BounceRule>> parseBounceRules(const QByteArray& json);
// Where the installed table is: beside the program, or in the shared data.
QString bounceRulesFile();

// What one message came to.
struct ReportReading {
    QList<Finding> findings;
    // Why the message says nothing trusted, when it looked like a report:
    // a bounce of no run of ours, a forged one, a report naming nobody.
    QString untrusted;
    bool isReport = false; // a bounce or a refusal, trusted or not
};

// Reads delivery status notifications (RFC 3464), provider bounce texts and
// refusal replies, with GMime for the MIME structure. A report is trusted
// only when it carries a mark of a run: a Message-ID of the run in the
// returned message (bounces) or in the reply's references, or the
// recipient's token (refusals); and the address it names must be a
// recipient of that run.
class BounceReader {
public:
    using RecipientCheck = std::function<bool(qint64 run, const QString& address)>;

    BounceReader(RunMarks marks, QList<BounceRule> rules, RecipientCheck isRecipient);

    ReportReading read(const QByteArray& message) const;

private:
    RunMarks m_marks;
    QList<BounceRule> m_rules;
    RecipientCheck m_isRecipient;
};

} // namespace tarvolin
