#pragma once

#include "addressbook/database.h"
#include "app/result.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvolin {

// Why an address is on the suppression list (屏蔽名单).
enum class SuppressionReason {
    Refused,     // 退订: the recipient asked to stop
    HardBounce,  // 退信: a permanent delivery failure
    SoftBounces, // 多次软退信: repeated temporary failures
    Manual,      // 手动添加: added by hand
    Imported,    // 导入: read from a file
};

// The reason as the list shows and stores it ("退订", "退信", …).
QString suppressionReasonText(SuppressionReason reason);
// Reads a reason from its stored text or from the words the command line
// takes (refused, bounce, soft, manual, imported).
std::optional<SuppressionReason> suppressionReasonFromText(QStringView text);

struct SuppressionEntry {
    QString address; // as it was given, ends trimmed
    SuppressionReason reason = SuppressionReason::Manual;
    QDateTime added;  // UTC
    QString evidence; // a short text: which report, which run
    std::optional<qint64> run;

    bool operator==(const SuppressionEntry&) const = default;
};

// An address taken off the list, with why.
struct SuppressionRemoval {
    QString address;
    SuppressionReason reason = SuppressionReason::Manual; // the reason it was on the list
    QDateTime removed;
    QString why;
};

// What a soft bounce came to.
struct SoftBounceCount {
    qint64 count = 0;
    bool suppressed = false; // this bounce put the address on the list
};

// The suppressed addresses in the compared form, read once, for a send that
// asks about each of its recipients: a hash lookup per address.
class SuppressedSet {
public:
    qsizetype size() const { return qsizetype(m_keys.size()); }
    bool isEmpty() const { return m_keys.empty(); }
    // Whether the address (any spelling) is on the list.
    bool contains(QStringView address) const;
    // The same for an address in UTF-8.
    bool containsUtf8(std::string_view address) const;

private:
    friend class SuppressionList;
    std::vector<std::string> m_chunks; // the folded keys, one text per chunk of the read
    std::unordered_set<std::string_view> m_keys;
};

// The suppression list of an address database: addresses never sent to
// again. Its tables (Suppression, SuppressionRemoved, SoftBounce and the
// version record SuppressionSchema) are made on the first write; a file
// without them reads as an empty list, and nothing else of the file is
// touched. Addresses compare as the address book compares them
// (transfer::foldAddress): ends trimmed, A to Z folded, domains in their
// ASCII form.
class SuppressionList {
public:
    static constexpr int kSchemaVersion = 1;

    // Own: each change is a transaction of its own. Joined: the caller
    // holds a transaction open around add(), addSoftBounce() and
    // suppressedAmong(), and commits them with its own work (remove() is
    // always a transaction of its own).
    enum class Transactions { Own, Joined };
    explicit SuppressionList(Database& database, Transactions transactions = Transactions::Own)
        : m_database(database)
        , m_joined(transactions == Transactions::Joined)
    {
    }

    enum class Existing {
        Keep,    // an address already on the list keeps its first reason and date
        Replace, // the new reason, date and evidence take their place
    };
    // Adds the entries in one transaction: all or, after a failure, none.
    // An entry without a date gets the current time. An empty address, or
    // one that is not an address at all, fails the whole add with a text
    // naming it. Returns how many addresses are new on the list.
    Result<qint64> add(const QList<SuppressionEntry>& entries, Existing existing = Existing::Keep);
    Result<qint64> add(const SuppressionEntry& entry, Existing existing = Existing::Keep)
    {
        return add(QList<SuppressionEntry>{entry}, existing);
    }
    // Takes the address off the list, keeping it, its reason and why in the
    // history. why must not be empty. False when it was not on the list.
    Result<bool> remove(const QString& address, const QString& why);

    Result<std::optional<SuppressionEntry>> lookup(const QString& address);
    Result<bool> contains(const QString& address);
    Result<qint64> count();
    // Entries in the order of their compared form, from offset, at most limit.
    Result<QList<SuppressionEntry>> list(qint64 offset, qint64 limit);
    // The entries whose address holds the text (A to Z in either case), in
    // the order of their compared form, from offset, at most limit; all
    // entries for an empty text.
    Result<QList<SuppressionEntry>> find(const QString& part, qint64 offset, qint64 limit);
    Result<qint64> countMatching(const QString& part);
    // Every removal of the address (all when empty), oldest first.
    Result<QList<SuppressionRemoval>> removals(const QString& address = {});

    // The whole list, for the check of a send.
    Result<SuppressedSet> load();
    // The positions of the addresses that are on the list, ascending, by
    // one indexed join (the file itself is not written).
    Result<std::vector<qsizetype>> suppressedAmong(const QStringList& addresses);

    // Counts a temporary failure of the address; the kSoftBouncesToSuppress-th
    // puts it on the list (多次软退信) unless it is there already.
    static constexpr int kSoftBouncesToSuppress = 3;
    Result<SoftBounceCount> addSoftBounce(const QString& address, const QString& evidence,
                                          std::optional<qint64> run = {},
                                          const QDateTime& when = {});
    Result<qint64> softBounces(const QString& address);

private:
    // Whether the tables are there (and of a version this program reads).
    Result<bool> tablesPresent();
    Result<> makeTables();
    // The one number a query gives; 0 when the tables are not there.
    Result<qint64> number(const QString& sql, const QList<SqlValue>& values);
    // The entries a query of "address, reason, added, evidence, run" gives.
    Result<QList<SuppressionEntry>> entriesOf(const QString& sql, const QList<SqlValue>& values);
    Result<qint64> addInTransaction(const QList<SuppressionEntry>& entries, Existing existing);

    Database& m_database;
    bool m_joined = false;
    bool m_made = false;
};

namespace suppressiontext {
QString invalidAddress(const QString& address);
QString newerSchema(int version);
inline const QString kNoWhy = QStringLiteral("取消屏蔽必须写明原因");
} // namespace suppressiontext

} // namespace tarvolin
