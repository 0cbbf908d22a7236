#pragma once

#include "addressbook/database.h"
#include "addressbook/recipient.h"
#include "app/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarvolin {

// A send run (发送任务): the record of one send, kept in the address database
// file beside MailList in tables of its own (SendRunSchema, SendRun,
// SendRunPart, SendRunChange, SendRunCounts, SendRunMail), so that it travels with the
// list and with every copy of the file. A run's recipients are stored in
// parts, and their states as the records of their changes, in the encoding
// of the run's journal: where a recipient stands is the replay of its
// changes in order, now and then replaced by one record of where every
// recipient stands. The tables are made by the first write of a
// run; a file that has never sent is left exactly as it was. While a run is
// sent, its recipients and their changes are first appended to the run's
// journal (send_run_journal.h) and folded into the tables from there.

// Where a recipient of a run stands. The numbers are stored.
enum class RecipientState : int {
    Waiting = 0,     // 待发: not tried yet
    Accepted = 1,    // 已接受: 250 after the final "." of its transaction
    Deferred = 2,    // 暂时失败: 4xx, a timeout, the connection lost
    Failed = 3,      // 永久失败: 5xx
    NotSent = 4,     // 未发送: refused by the program before sending
    Unconfirmed = 5, // 未确认: the final "." went out, its reply was never read
    // The message's final "." is about to go out for this recipient. A run
    // opened after the process that wrote this mark is gone shows it as
    // Unconfirmed, and taking the run on turns it into Unconfirmed for good.
    Sending = 6,
    Suppressed = 7, // 已屏蔽: on the suppression list, left out of every send
};
inline constexpr int kRecipientStateCount = 8;

// The state's name as the program shows it ("待发", "已接受", ...).
QString recipientStateName(RecipientState state);
// The state of a name as recipientStateName gives it, for a state that a
// user or a command line names.
std::optional<RecipientState> recipientStateFromName(const QString& name);

// What a run's take-ons need beyond the plain subject and body to send the
// messages its first send sent: the rich mail as a mail file (the .eml
// bytes, in 7-bit form, with its pictures and attachments for everyone),
// whether each recipient got a message of their own, a commercial mail's
// refusal address, and where a recipient's own file of a relative name is.
struct SendRunMail {
    QByteArray eml; // empty: a plain mail
    bool each = false;
    QString refusalAddress;
    QString attachmentFolder;

    bool isEmpty() const { return eml.isEmpty() && !each && refusalAddress.isEmpty(); }
    bool operator==(const SendRunMail&) const = default;
};

// The mail and the connection of a run as they were when it was made; never
// the password.
struct SendRunSnapshot {
    qint64 createdMs = 0; // milliseconds since 1970 UTC; 0: when it is stored
    QString subject;
    QString body;
    QString documentPath; // the mail document's path, empty for none
    QString server;
    int port = 25;
    QString security; // as the sending side names it
    QString login;    // the login name, empty for none
    QString sender;
    QString company;
    SendRunMail mail = {}; // kept in SendRunMail, for a run that needs it

    bool operator==(const SendRunSnapshot&) const = default;
};

// The last answer about a recipient: the server's code, its enhanced status
// code and its text, or the program's reason with code 0.
struct RecipientReply {
    int code = 0;
    QString enhancedCode; // "5.1.1", empty when the server gave none
    QString text;

    bool operator==(const RecipientReply&) const = default;
};

// One change of a recipient's state, by its position in the run (counted
// from 0, in the order of the list the run was made from).
struct RecipientUpdate {
    qint64 position = 0;
    RecipientState state = RecipientState::Waiting;
    RecipientReply reply;
    qint64 atMs = 0;      // when it happened, milliseconds since 1970 UTC
    bool attempt = false; // this update counts one more attempt
};
using SendRunBatch = QList<RecipientUpdate>;

// A recipient of a run as stored.
struct SendRunRecipient {
    qint64 position = 0;
    QString address;
    QString company;
    QString scope;
    RecipientState state = RecipientState::Waiting;
    RecipientReply reply;
    qint64 atMs = 0;
    int attempts = 0;

    bool operator==(const SendRunRecipient&) const = default;
};

// A stretch of a run's positions, from first up to end (not included).
struct PositionRange {
    qint64 first = std::numeric_limits<qint64>::min();
    qint64 end = std::numeric_limits<qint64>::max();
};

// Who works on a run: a process on a host. The token tells two holders of
// one process apart (and a process from an earlier one of the same number).
struct LeaseHolder {
    QString host;
    qint64 pid = 0;
    QString token;

    // This process, with a token made once for its life.
    static LeaseHolder thisProcess();
    bool operator==(const LeaseHolder&) const = default;
};

struct SendRunLease {
    LeaseHolder holder;
    qint64 untilMs = 0;
};

// A run as the list of runs shows it.
struct SendRunSummary {
    qint64 id = 0;
    qint64 createdMs = 0;
    QString subject;
    // Recipients per state, by the state's number. While nobody works on
    // the run, Sending marks are counted as Unconfirmed.
    std::array<qint64, kRecipientStateCount> counts{};
    qint64 total = 0;
    // Recipients still to be sent (待发 or 暂时失败) or being sent; 已屏蔽
    // ones are never sent.
    bool unfinished = false;
    // Who works on the run now, when anybody does.
    std::optional<SendRunLease> lease;

    qint64 count(RecipientState state) const { return counts[std::size_t(state)]; }
};

// The send runs of one open address database. Every statement binds its
// values; no text of a run ever becomes part of a statement.
struct JournalRecord;
struct JournalContents;

class SendRunStore {
public:
    // The layout of the run tables that this program writes and reads.
    static constexpr int kSchemaVersion = 4;
    // A fold that leaves more change records than this many bytes (or than
    // the run's record of where all stand) replaces them by such a record.
    static constexpr qint64 kCompactBytes = 1 << 20;
    // How long a lease lasts unless renewed.
    static constexpr qint64 kDefaultLeaseMs = 60'000;

    explicit SendRunStore(Database& database);

    // Whether the file holds run tables yet: false for a file that has
    // never sent. Fails for tables of a newer layout than this program
    // knows, or damaged ones; the addresses of such a file are not
    // concerned.
    Result<bool> hasRunTables();

    // Makes a run of the snapshot and the recipients in their order, all
    // 待发, in one transaction; the run tables first when the file has none.
    // The run's number.
    Result<qint64> createRun(const SendRunSnapshot& snapshot, const QList<Recipient>& recipients);

    // Makes a run of the snapshot whose `recipients` come by its journal,
    // its lease taken by holder until untilMs, in one small transaction:
    // the run's row and its counts (all 待发); the recipients' parts are
    // stored by fold().
    Result<qint64> createJournaledRun(const SendRunSnapshot& snapshot, qint64 recipients,
                                      const LeaseHolder& holder, qint64 untilMs);

    Result<SendRunSnapshot> snapshot(qint64 run);

    // The last journal sequence folded into the run's tables (0: none).
    Result<quint64> foldedSequence(qint64 run);
    // Stores the journal's parts of the recipients not stored yet and its
    // changes beyond the run's folded sequence (their frames, as one
    // record of the run's changes), counted in their order, in one
    // transaction that also stores how far it went, so that nothing is
    // ever applied twice; the holder's lease is checked and renewed as
    // write() does it. With settle, the run's change records are replaced
    // by one record of where every recipient stands, as they are whenever
    // they pass kCompactBytes. With releaseLease, the holder's lease is
    // given up in the same transaction.
    Result<> fold(qint64 run, const QList<JournalRecord>& records, const LeaseHolder* holder,
                  qint64 leaseUntilMs, bool settle = false, bool releaseLease = false);
    // Where the journal of a run of this database lies.
    Result<QString> journalPath(qint64 run);

    // Writes a batch of state changes in one transaction. With a holder,
    // the transaction first checks that the holder still has the run's
    // lease and renews it until untilMs (unless it runs until then
    // already); it fails, writing nothing, when another has taken the run
    // over.
    Result<> write(qint64 run, const SendRunBatch& batch, const LeaseHolder* holder = nullptr,
                   qint64 leaseUntilMs = 0);

    // Takes the run on for holder until untilMs, in one transaction: free
    // runs, runs whose lease has run out and runs of a process of this host
    // that is gone are taken (the journal left by the holder before folded
    // first, then their Sending marks become 未确认); the
    // holder's own lease is renewed. Refused, with who holds it, while
    // another holder's lease runs.
    Result<SendRunLease> takeLease(qint64 run, const LeaseHolder& holder, qint64 nowMs,
                                   qint64 untilMs);
    // Gives the lease up when holder has it; a journal the holder left is
    // folded first (and the lease kept when it cannot be).
    Result<> releaseLease(qint64 run, const LeaseHolder& holder);

    // Every run, the newest first.
    Result<QList<SendRunSummary>> runs(qint64 nowMs);
    Result<SendRunSummary> summary(qint64 run, qint64 nowMs);

    // The recipients of a run in order, each handed to `row` as it is read;
    // with a state, only those in it (未确认 takes in the Sending marks of a
    // run that nobody works on). With a range, only the positions in it,
    // so that several connections can read one run in parts at once.
    Result<> recipients(qint64 run, std::optional<RecipientState> state, qint64 nowMs,
                        const std::function<void(const SendRunRecipient&)>& row,
                        PositionRange range = {});

    // What 继续发送 sends: 待发 and 暂时失败 in order, and 未确认 when the user
    // chose to send those again.
    Result<QList<SendRunRecipient>> resumeSet(qint64 run, bool withUnconfirmed = false);
    // What 重发失败 sends: 暂时失败, with 永久失败 and 未确认 where chosen.
    Result<QList<SendRunRecipient>> retrySet(qint64 run, bool withPermanent = false,
                                             bool withUnconfirmed = false);

    // Deletes the run and its recipients, in one transaction. Refused while
    // another holder's lease runs.
    Result<> deleteRun(qint64 run, qint64 nowMs);

private:
    using Counts = std::array<qint64, kRecipientStateCount>;
    struct Tally {
        Counts counts{};
        qint64 total = 0;
        qint64 made = 0; // the recipients stored (the first ones)
        quint64 folded = 0;
    };
    class Outcomes;
    struct RunRecords;
    struct Cache;
    Result<bool> checkSchema();
    Result<> makeCountsTable();
    // Inside a write transaction, before anything else: the run tables
    // brought to this layout when the file holds them in the one before
    // (their counts checked).
    Result<> upgradeLayout();
    // Part of upgradeLayout(): the runs of the first layout (a row per
    // recipient) stored in parts.
    Result<> upgradeFirstLayout();
    // The run's row made (the tables first when the file has none), with
    // its lease when a holder is given.
    Result<qint64> makeRun(const SendRunSnapshot& snapshot, const LeaseHolder* holder,
                           qint64 untilMs);
    // Inside a write transaction: fails unless holder has the lease, which
    // is renewed until leaseUntilMs.
    Result<> checkHolder(qint64 run, const LeaseHolder& holder, qint64 leaseUntilMs);
    // One write transaction of write() or fold(): the lease checked, the
    // records stored, the counts kept.
    Result<> change(qint64 run, const LeaseHolder* holder, qint64 leaseUntilMs,
                    const QList<JournalRecord>& records, bool settle, bool releaseLease = false);
    // Inside a write transaction: the run's lease given up.
    Result<> clearLease(qint64 run);
    // Inside a write transaction: the parts of the recipients not stored
    // yet and the changes not folded yet, stored and counted (the run's
    // outcomes, when given, kept up with them).
    Result<> applyRecords(qint64 run, const QList<JournalRecord>& records, Tally& tally,
                          Outcomes& outcomes);
    // Inside a write transaction: where the run's recipients stand, from
    // memory when nobody has written the run since this store did.
    Result<Outcomes*> outcomesFor(qint64 run, const Tally& tally);
    // Replaces the run's change records by one record of where every
    // recipient stands.
    Result<> compact(qint64 run, const Outcomes& outcomes);
    Result<> storePart(qint64 run, qint64 first, qint64 count, QByteArrayView frame);
    Result<> storeChanges(qint64 run, QByteArrayView frames);
    Result<qint64> lastChangeRow(qint64 run);
    // The journal left at path, checked to be the run's and its holder's
    // (or to hold nothing beyond what is folded).
    Result<JournalContents> leftJournal(qint64 run, const QString& path, const QString& holderToken,
                                        const Tally& tally);
    // What the tables hold of the run's recipients at positions in range.
    Result<RunRecords> load(qint64 run, const Tally& tally, PositionRange range = {});
    Result<> replay(qint64 run, Outcomes& outcomes, qint64* bytes = nullptr);
    Result<> loadEarlierLayout(qint64 run, RunRecords& records);
    // Hands on the recipients that `take` takes, in order.
    Result<> emitRows(qint64 run, const RunRecords& records, bool inWork,
                      const std::function<bool(RecipientState)>& take,
                      const std::function<void(const SendRunRecipient&)>& row,
                      PositionRange range = {});
    // The run's counts as stored, or counted from its rows for a run made
    // before counts were kept.
    Result<Tally> tallyOf(qint64 run);
    Result<> storeTally(qint64 run, const Tally& tally);
    // Inside a write transaction: folds the journal a holder before this
    // one left (true when there was one, to be removed after the commit).
    Result<bool> foldLeftJournal(qint64 run, const QString& path, const QString& holderToken,
                                 Tally& tally);
    // For a reader: a journal left by a holder that is gone is folded, if
    // the file can be written; else the run's recipients as the tables and
    // the journal together tell them.
    Result<std::optional<RunRecords>> settleLeftJournal(qint64 run, const SendRunLease& lease,
                                                        qint64 nowMs);
    Result<> requireRunTables(qint64 run);
    // Deletes the run's records, counts and row of SendRun (its sessions
    // go by their trigger), inside the caller's transaction.
    Result<> removeRunRows(qint64 run);
    // The run's row of SendRun as the statement (selecting by ID) reads it;
    // fails for a run that is not there.
    Result<std::unique_ptr<RecordSet>> runRow(qint64 run, const QString& sql);
    Result<SendRunSummary> summaryOf(qint64 run, qint64 createdMs, const QString& subject,
                                     const SendRunLease& lease, qint64 nowMs);
    Result<QList<SendRunRecipient>> recipientsIn(qint64 run, const QList<RecipientState>& states);
    Result<SendRunLease> leaseOf(qint64 run);
    // The start of takeLease() and releaseLease(): the run tables checked,
    // a write transaction begun (the caller's to end: it takes it on), the
    // journal's path and the lease as it is then.
    struct LeaseChange {
        QString journal;
        SendRunLease current;
    };
    Result<LeaseChange> beginLeaseChange(qint64 run);

    Database& m_database;
    bool m_checked = false;     // the run tables are there and of a layout known
    int m_version = 0;          // their layout's version, once checked
    bool m_countsTable = false; // SendRunCounts is there
    bool m_countsMade = false;  // made by this store if need be
    // SendRunCounts has its column of 已屏蔽 (a file of the layout before
    // has not): unknown until asked.
    std::optional<bool> m_suppressedColumn;
    Result<bool> hasSuppressedColumn();
    QString m_path; // the database file's, once asked for
    // Where the recipients of the run this store last wrote stand, for the
    // many folds of a send.
    std::unique_ptr<Cache> m_cache;
    std::unique_ptr<PreparedStatement> m_insertPart;
    std::unique_ptr<PreparedStatement> m_insertChange;
    std::unique_ptr<PreparedStatement> m_lastChange;

public:
    ~SendRunStore();
    SendRunStore(const SendRunStore&) = delete;
    SendRunStore& operator=(const SendRunStore&) = delete;
};

// What a program of this version says about the run tables of the file:
// nothing for a file that has none or has them in this layout; else why it
// keeps to the file's addresses (tables of a newer version, or damaged).
// Reads the file; writes nothing.
std::optional<QString> runTablesNotice(Database& database);

// The texts of the run store's failures.
namespace sendruntext {
QString newerSchema(int version);
QString damaged(const QString& detail);
QString noSuchRun(qint64 run);
// A run whose making was cut short before its whole list was written: it
// sent nothing and is undone.
QString interrupted(qint64 run);
QString listCutShort(qint64 run, qint64 made, qint64 total);
QString leaseHeld(qint64 run, const SendRunLease& lease);
QString leaseLost(qint64 run);
} // namespace sendruntext

} // namespace tarvolin
