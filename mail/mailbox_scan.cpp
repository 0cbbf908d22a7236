/*
 * Scans a mailbox over IMAP for bounce and refusal reports and records the results in the address
 * database. scanMailboxAt loads the rules, opens the database and calls MailboxScan::run, which
 * makes the tables, reads the mark key and the saved position, then fetches the messages after
 * that position in batches. Each batch goes through apply, which stores its findings, the
 * suppression entries and the new position in one transaction, so position and findings move
 * together. The report grows batch by batch, and the last two functions turn it into lines of text
 * for the user.
 */
#include "mail/mailbox_scan.h"

#include "addressbook/address_validation.h"
#include "addressbook/send_runs.h"
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/address_row.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <optional>

namespace tarvolin {

namespace {

// The statements are in SQLite's dialect (WITHOUT ROWID), which makeTables relies on when it skips
// Postgres. All use IF NOT EXISTS, so running them at the start of each scan changes nothing in a
// file that has the tables. The primary key of MailboxFinding is the hash from findingKey, and
// that of MailboxScanState is the text from mailboxStateKey.
const QStringList& scanStatements()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS MailboxScanState ("
                       "account TEXT NOT NULL PRIMARY KEY, uidvalidity INTEGER NOT NULL, "
                       "lastuid INTEGER NOT NULL, scanned TEXT NOT NULL) WITHOUT ROWID"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS MailboxFinding ("
            "key TEXT NOT NULL PRIMARY KEY, run INTEGER NOT NULL, address TEXT NOT NULL, "
            "kind TEXT NOT NULL, subject TEXT NOT NULL, date TEXT NOT NULL, "
            "report TEXT NOT NULL, status TEXT NOT NULL, proof TEXT NOT NULL, "
            "account TEXT NOT NULL, uid INTEGER NOT NULL, found TEXT NOT NULL) "
            "WITHOUT ROWID"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS MailboxFindingRun ON MailboxFinding (run)"),
    };
    return statements;
}

// Makes the tables where the file has them not yet; on a server the
// schema's owner made them with the rest.
Result<> makeTables(Database& database, const QStringList& statements)
{
    // Nothing is checked here, so a table absent on the server shows up as an error in the first
    // query that uses it.
    if (database.engine() == Database::Engine::Postgres)
        return {};
    QString error;
    for (const QString& statement : statements) {
        if (!database.execute(statement, {}, &error))
            return failure(error);
    }
    return {};
}

// The evidence kept on the suppression list: which report, which run.
QString evidenceOf(const Finding& finding)
{
    // The run and the status come first because the text is cut to 400 characters at the end: a
    // very long subject costs the date, not the run number.
    QString text = QStringLiteral("发送任务 %1; %2").arg(finding.run).arg(finding.status);
    if (!finding.subject.isEmpty())
        text += QStringLiteral("; 报告: %1").arg(finding.subject);
    if (!finding.date.isEmpty())
        text += QStringLiteral(" (%1)").arg(finding.date);
    return text.left(400);
}

// One finding counts once, however often its report is read: the report
// (its Message-ID, else its bytes), the address and the kind.
QString findingKey(const Finding& finding, const QByteArray& message)
{
    // The line feeds keep neighbouring fields from running together, so that run 12 cannot be read
    // as the tail of an address. The address is folded first, so spellings that fold alike give
    // one key. These keys are stored in MailboxFinding: a change to the fields, their order or the
    // folding would make old findings look new when a mailbox is read again, and they would be
    // counted twice.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(findingKindText(finding.kind).toUtf8());
    hash.addData("\n");
    hash.addData(transfer::foldAddress(finding.address).toUtf8());
    hash.addData("\n");
    hash.addData(QByteArray::number(finding.run));
    hash.addData("\n");
    // Without a report id the whole message stands in for it, so an identical copy gives the same
    // key, while a copy that differs in a single header byte counts as another report.
    if (!finding.reportId.isEmpty())
        hash.addData(finding.reportId.toUtf8());
    else
        hash.addData(QCryptographicHash::hash(message, QCryptographicHash::Sha256));
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// Returns the stored key, or makes one on first use. On Postgres makeTables does nothing, so the
// table RunMarkKey has to exist there already.
Result<QByteArray> runMarkKey(Database& database)
{
    QString error;
    if (const Result<> made =
            makeTables(database, {QStringLiteral("CREATE TABLE IF NOT EXISTS RunMarkKey "
                                                 "(key TEXT NOT NULL)")});
        !made)
        return std::unexpected(made.error());
    std::unique_ptr<RecordSet> rows =
        database.openRecordset(QStringLiteral("SELECT key FROM RunMarkKey LIMIT 1"), {}, &error);
    if (!rows)
        return failure(error);
    // fromHex skips characters that are not hex digits, so a damaged value comes out shorter;
    // under 16 bytes (32 digits) it is refused. The answer is then an error and not a new key,
    // because marks made with the old key would no longer match a new one.
    if (!rows->eof()) {
        const QByteArray key = QByteArray::fromHex(rows->text(0).toLatin1());
        if (key.size() >= 16)
            return key;
        return failure(QStringLiteral("地址库中的发送标记密钥已损坏"));
    }
    // Ends the query before the insert below writes to the same table.
    rows.reset();
    // 32 bytes are filled as eight 32-bit words from the system generator and stored as 64 hex
    // digits. The size has to stay a multiple of four for the pointer casts to cover it exactly.
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(key.data()),
                                         reinterpret_cast<quint32*>(key.data() + key.size()));
    if (!database.execute(QStringLiteral("INSERT INTO RunMarkKey (key) VALUES (?)"),
                          {QString::fromLatin1(key.toHex())}, &error))
        return failure(error);
    return key;
}

// Only the server name is trimmed and lowered; the login and the mailbox count as written. "
// Mail.Host", "u" and "INBOX" give "mail.host/u/INBOX". Saved positions are found by this text, so
// a change to its form would make the next scan start from the first message.
QString mailboxStateKey(const MailboxAccount& account)
{
    return account.server.trimmed().toLower() + u'/' + account.user + u'/' + account.mailbox;
}

// Looks for the table before querying it, so a database that was never scanned gives the zero
// state and not an error, and nothing is created. NULL columns also read as 0.
Result<MailboxScanState> readMailboxState(Database& database, const QString& key)
{
    const Result<bool> present = hasTable(database, QStringLiteral("MailboxScanState"));
    if (!present)
        return failure(present.error().text);
    if (!*present)
        return MailboxScanState{};
    QString error;
    std::unique_ptr<RecordSet> rows = database.openRecordset(
        QStringLiteral("SELECT uidvalidity, lastuid FROM MailboxScanState WHERE account = ?"),
        {key}, &error);
    if (!rows)
        return failure(error);
    if (rows->eof())
        return MailboxScanState{};
    return MailboxScanState{rows->integer(0).value_or(0), rows->integer(1).value_or(0)};
}

// The database work comes before the connection, so a file that cannot be written fails without
// contacting the server. Errors up to the UID list fail the call; from the fetch on they end up in
// the report's `stopped`, because earlier batches may already be committed.
Result<MailboxScanReport> MailboxScan::run(const MailboxAccount& account, const QString& password,
                                           const Progress& progress)
{
    QString error;
    if (const Result<> made = makeTables(m_database, scanStatements()); !made)
        return failure(made.error().text);
    const Result<QByteArray> key = runMarkKey(m_database);
    if (!key)
        return failure(key.error().text);
    const QString stateKey = mailboxStateKey(account);
    Result<MailboxScanState> state = readMailboxState(m_database, stateKey);
    if (!state)
        return failure(state.error().text);

    // The recipients of each run a report names, read once per scan.
    QHash<qint64, std::optional<QSet<QString>>> recipients;
    SendRunStore runs(m_database);
    // Tells the bounce reader whether an address was in a run. The recipients are loaded on the
    // first question about a run and kept folded, and the address asked about is folded the same
    // way. A failed load is kept as nullopt, so it is not tried again in this scan and the answer
    // for that run stays no.
    const auto isRecipient = [&](qint64 run, const QString& address) {
        auto found = recipients.find(run);
        if (found == recipients.end()) {
            QSet<QString> folded;
            const Result<> read =
                runs.recipients(run, std::nullopt, QDateTime::currentMSecsSinceEpoch(),
                                [&](const SendRunRecipient& row) {
                                    folded.insert(transfer::foldAddress(row.address));
                                });
            found = recipients.insert(run, read ? std::optional(folded) : std::nullopt);
        }
        return found->has_value() && (*found)->contains(transfer::foldAddress(address));
    };
    const BounceReader reader(RunMarks(*key), m_rules, isRecipient);

    // A reader given through setReader is kept; otherwise one is made here and stays for later
    // calls of run.
    if (!m_reader)
        m_reader = std::make_unique<ImapReader>();
    if (Result<> opened = m_reader->open(account, password); !opened)
        return failure(opened.error().text);
    const Result<MailboxStatus> status = m_reader->examine(account.mailbox);
    if (!status) {
        m_reader->close();
        return failure(status.error().text);
    }
    MailboxScanReport report;
    MailboxScanState current = *state;
    // With {7, 120} stored and a server that says 9, the scan restarts from {9, 0} and `restarted`
    // is true. On a first scan the stored value is 0, so the position is set the same way but
    // `restarted` stays false.
    if (current.uidValidity != status->uidValidity) {
        // Another mailbox under the same name: its UIDs say nothing of the
        // last scan. Read it whole; findings read before count once.
        report.restarted = current.uidValidity != 0;
        current = {status->uidValidity, 0};
    }
    const Result<std::vector<qint64>> uids = m_reader->uidsAfter(current.lastUid);
    if (!uids) {
        m_reader->close();
        return failure(uids.error().text);
    }
    const qint64 total = qint64(uids->size());
    if (progress)
        progress(0, total);
    // The state is written even when nothing is new, so that a changed
    // UIDVALIDITY is kept.
    if (uids->empty()) {
        if (Result<> kept = apply(stateKey, current, {}, reader, report); !kept) {
            m_reader->close();
            return failure(kept.error().text);
        }
    }
    const Result<> fetched =
        m_reader->fetch(*uids, [&](const std::vector<FetchedMessage>& messages) -> Result<> {
            // The new position is worked out on a copy, and `current` takes it only after apply
            // has committed. The maximum keeps it from going back whatever the order in the batch:
            // from 120, UIDs 123 and 121 give 123.
            MailboxScanState next = current;
            for (const FetchedMessage& message : messages)
                next.lastUid = std::max(next.lastUid, message.uid);
            if (Result<> applied = apply(stateKey, next, messages, reader, report); !applied)
                return applied;
            current = next;
            report.read += qint64(messages.size());
            if (progress)
                progress(report.read, total);
            // Asked after the batch is committed and counted, so stopping loses nothing. The
            // failure is the way to end the fetch; its text becomes `stopped` below.
            if (m_stopRequested && m_stopRequested())
                return failure(mailboxscantext::kStopped);
            return {};
        });
    m_reader->close();
    if (!fetched)
        report.stopped = fetched.error().text;
    return report;
}

// Stores one batch, or with no messages just the state. Any failure returns before the commit and
// leaves the caller's report as it was.
Result<> MailboxScan::apply(const QString& stateKey, const MailboxScanState& state,
                            const std::vector<FetchedMessage>& messages, const BounceReader& reader,
                            MailboxScanReport& report)
{
    // Read before the transaction: the check of a run's recipients reads
    // the run tables.
    std::vector<std::pair<const FetchedMessage*, ReportReading>> readings;
    // The readings hold pointers into `messages`, which outlives them.
    for (const FetchedMessage& message : messages)
        readings.emplace_back(&message, reader.read(message.bytes));

    Transaction transaction(m_database);
    QString error;
    if (!transaction.begin(&error))
        return failure(error);
    SuppressionList list(m_database, SuppressionList::Transactions::Joined);
    // Counts are gathered here and added to the report after the commit, so that it does not
    // mention findings of a batch that failed.
    MailboxScanReport added;
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    for (const auto& [message, reading] : readings) {
        if (!reading.untrusted.isEmpty())
            added.untrusted.append(
                QStringLiteral("UID %1: %2").arg(message->uid).arg(reading.untrusted));
        for (const Finding& finding : reading.findings) {
            // An address the list cannot hold would stop every scan at
            // this report: it is told and passed over.
            if (!IsValidEmail(finding.address.trimmed())) {
                added.untrusted.append(QStringLiteral("UID %1: %2")
                                           .arg(message->uid)
                                           .arg(suppressiontext::invalidAddress(finding.address)));
                continue;
            }
            const QString key = findingKey(finding, message->bytes);
            // The lookup runs inside the transaction, so it also sees findings inserted earlier in
            // this batch: the same report twice in one batch counts once. A known finding is left
            // out of the counts and of the suppression list as well.
            std::unique_ptr<RecordSet> seen = m_database.openRecordset(
                QStringLiteral("SELECT 1 FROM MailboxFinding WHERE key = ?"), {key}, &error);
            if (!seen)
                return failure(error);
            if (!seen->eof())
                continue;
            seen.reset();
            // A soft bounce is counted, and `suppressed` grows only when this count put the
            // address on the list. Refusals and hard bounces go straight to the list with their
            // own reason, and the number that add returns is what is counted.
            if (finding.kind == FindingKind::SoftBounce) {
                const Result<SoftBounceCount> counted =
                    list.addSoftBounce(finding.address, evidenceOf(finding), finding.run);
                if (!counted)
                    return failure(counted.error().text);
                ++added.softCounted;
                if (counted->suppressed)
                    ++added.suppressed;
            } else {
                const Result<qint64> put = list.add(SuppressionEntry{
                    finding.address,
                    finding.kind == FindingKind::Refusal ? SuppressionReason::Refused
                                                         : SuppressionReason::HardBounce,
                    {},
                    evidenceOf(finding),
                    finding.run});
                if (!put)
                    return failure(put.error().text);
                added.suppressed += *put;
            }
            if (!m_database.execute(
                    QStringLiteral("INSERT INTO MailboxFinding (key, run, address, kind, subject, "
                                   "date, report, status, proof, account, uid, found) VALUES "
                                   "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    {key, finding.run, finding.address, findingKindText(finding.kind),
                     finding.subject, finding.date, finding.reportId, finding.status, finding.proof,
                     stateKey, message->uid, now},
                    &error))
                return failure(error);
            added.findings.append(finding);
        }
    }
    // Inserts the account's row or overwrites it. It belongs in the same transaction as the
    // findings: a position saved ahead of them would make the next scan pass over messages whose
    // findings were lost.
    if (!m_database.execute(
            QStringLiteral("INSERT INTO MailboxScanState (account, uidvalidity, lastuid, scanned) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account) DO UPDATE SET "
                           "uidvalidity = ?2, lastuid = ?3, scanned = ?4"),
            {stateKey, state.uidValidity, state.lastUid, now}, &error))
        return failure(error);
    if (!transaction.commit(&error))
        return failure(error);
    report.findings += added.findings;
    report.untrusted += added.untrusted;
    report.suppressed += added.suppressed;
    report.softCounted += added.softCounted;
    return {};
}

QString mailboxscantext::rulesProblem(const QString& why)
{
    return QStringLiteral("注意: %1; 只认标准退信报告和退订回复。").arg(why);
}

MailboxScanOutcome scanMailboxAt(const DatabaseLocation& location, const MailboxAccount& account,
                                 const QString& password, const QString& rulesFile,
                                 const MailboxScan::Progress& progress,
                                 std::function<bool()> stopRequested)
{
    // Unreadable rules are not fatal: the scan goes on with an empty rule list and the problem is
    // noted in the outcome. A database that cannot be opened ends it, and the note about the rules
    // is still returned.
    MailboxScanOutcome outcome;
    QList<BounceRule> rules;
    if (Result<QList<BounceRule>> loaded = loadBounceRules(rulesFile); loaded)
        rules = std::move(*loaded);
    else
        outcome.rulesProblem = mailboxscantext::rulesProblem(loaded.error().text);
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database) {
        outcome.report = failure(
            QStringLiteral("无法打开地址库 %1: %2").arg(location.path, database.error().text));
        return outcome;
    }
    MailboxScan scan(**database, std::move(rules));
    if (stopRequested)
        scan.setStopRequest(std::move(stopRequested));
    outcome.report = scan.run(account, password, progress);
    return outcome;
}

QString mailboxScanSummary(const MailboxScanReport& report)
{
    return QStringLiteral("读取 %1 封邮件; 新发现 %2 条; 加入屏蔽名单 %3 个地址; 软退信计数 %4 次")
        .arg(report.read)
        .arg(report.findings.size())
        .arg(report.suppressed)
        .arg(report.softCounted);
}

// A failed scan gives the error and the warning, a scan cut short gives the summary, the reason
// and the warning, and a complete one gives the summary alone. A problem with the rules comes
// first in each case.
QStringList scanBeforeSendLines(const MailboxScanOutcome& outcome)
{
    QStringList lines;
    if (!outcome.rulesProblem.isEmpty())
        lines.append(outcome.rulesProblem);
    if (!outcome.report) {
        lines.append(QStringLiteral("读取退信失败: ") + outcome.report.error().text);
        lines.append(mailboxscantext::kBeforeSendNotDone);
        return lines;
    }
    lines.append(mailboxScanSummary(*outcome.report));
    if (!outcome.report->stopped.isEmpty()) {
        lines.append(QStringLiteral("扫描中途停止: %1; 已读的 %2 封已保存, 下次扫描从这里继续")
                         .arg(outcome.report->stopped)
                         .arg(outcome.report->read));
        lines.append(mailboxscantext::kBeforeSendNotDone);
    }
    return lines;
}

} // namespace tarvolin
