#pragma once

#include "addressbook/address_records.h"
#include "addressbook/database.h"
#include "app/result.h"
#include "mail/bounce_reader.h"
#include "mail/imap_reader.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tarvolin {

// The key of a database file's run marks (RunMarks), made at random on
// first use and kept in the file (table RunMarkKey), so that the marks of
// its sends are checked by whatever machine scans the mailbox with it.
Result<QByteArray> runMarkKey(Database& database);

// Where a mailbox's last scan ended.
struct MailboxScanState {
    qint64 uidValidity = 0;
    qint64 lastUid = 0;
    bool operator==(const MailboxScanState&) const = default;
};
// The account a state belongs to: the server, the login and the mailbox.
QString mailboxStateKey(const MailboxAccount& account);
// Nothing read yet when the file has no state for the account.
Result<MailboxScanState> readMailboxState(Database& database, const QString& key);

struct MailboxScanReport {
    qint64 read = 0;         // messages read by this scan
    QList<Finding> findings; // new findings, in the order read
    qint64 suppressed = 0;   // addresses newly on the suppression list
    qint64 softCounted = 0;  // soft bounces counted
    QStringList untrusted;   // reports not trusted, one line each
    bool restarted = false;  // UIDVALIDITY changed: the mailbox was read from its start
    // The scan stopped after `read` messages (the connection lost, the
    // server's answer refused): why. What was read is kept and the next
    // scan goes on from there.
    QString stopped;
};

// The scan of the sender's mailbox: reads the messages that came since
// the last scan, read-only, recognises bounces and refusals of the runs of
// the database, and puts hard bounces and refusals onto the suppression
// list, counting soft bounces (the third makes a suppression). The
// findings, with their evidence, are kept in the file (MailboxFinding), so
// that a report read twice (the mailbox's UIDVALIDITY changed) counts once.
// Each batch of messages is applied in one transaction with the scan's new
// state.
class MailboxScan {
public:
    using Progress = std::function<void(qint64 done, qint64 total)>;

    MailboxScan(Database& database, QList<BounceRule> rules)
        : m_database(database)
        , m_rules(std::move(rules))
    {
    }

    // Asked after each batch of messages: true stops the scan there, what
    // was read kept, its report's `stopped` saying so (a window's 停止).
    void setStopRequest(std::function<bool()> stopRequested)
    {
        m_stopRequested = std::move(stopRequested);
    }
    // A reader of one's own (a test's transport); else one over TCP.
    void setReader(std::unique_ptr<ImapReader> reader) { m_reader = std::move(reader); }

    // Fails when nothing could be read (no connection, the login refused,
    // the database unwritable); a scan cut short after some messages
    // returns its report with `stopped` set.
    Result<MailboxScanReport> run(const MailboxAccount& account, const QString& password,
                                  const Progress& progress = {});

private:
    Result<> apply(const QString& stateKey, const MailboxScanState& state,
                   const std::vector<FetchedMessage>& messages, const BounceReader& reader,
                   MailboxScanReport& report);

    Database& m_database;
    QList<BounceRule> m_rules;
    std::unique_ptr<ImapReader> m_reader;
    std::function<bool()> m_stopRequested;
};

// A scan of the database at `location` as the window and tarvolin-cli make
// it: the rules of rulesFile (when they cannot be read, only the standard
// reports and refusals are recognised, and rulesProblem says so), the
// database opened for the scan alone, then MailboxScan::run.
struct MailboxScanOutcome {
    QString rulesProblem; // empty when the rules were read
    Result<MailboxScanReport> report = MailboxScanReport();
};
MailboxScanOutcome scanMailboxAt(const DatabaseLocation& location, const MailboxAccount& account,
                                 const QString& password, const QString& rulesFile,
                                 const MailboxScan::Progress& progress = {},
                                 std::function<bool()> stopRequested = {});

// The one line that sums a scan up.
QString mailboxScanSummary(const MailboxScanReport& report);

// The lines of a scan before a send ("发送前读取退信"), in the window's
// transcript and in the output of tarvolin-cli send --scan-first: a scan
// that does not end (no connection, the login refused, cut short) is
// warned of, and the send goes on with the list as it stands.
QStringList scanBeforeSendLines(const MailboxScanOutcome& outcome);

namespace mailboxscantext {
inline const QString kStopped = QStringLiteral("已按要求停止");
inline const QString kBeforeSend = QStringLiteral("------发送前读取退信------");
inline const QString kBeforeSendNotDone =
    QStringLiteral("------注意: 发送前读取退信没有完成, 照样发送------");
QString rulesProblem(const QString& why);
} // namespace mailboxscantext

} // namespace tarvolin
