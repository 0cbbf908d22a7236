#pragma once

#include "addressbook/address_records.h"
#include "addressbook/database.h"
#include "app/result.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarvolin {

// What one sender account sent on one calendar day (local time), kept in
// the address database beside the runs (the table SendAccountDay), so that
// a send started again the same day goes on from the day's count.
struct AccountDayCount {
    qint64 messages = 0;
    qint64 recipients = 0;
    bool operator==(const AccountDayCount&) const = default;
};

// The account a count belongs to: the server and the login, or, with no
// login, the server and the sender address.
QString sendAccountKey(const QString& server, const QString& login, const QString& sender);

// The statements that make the table; each may run again on a file that has it.
const QStringList& sendAccountDayStatements();

// What the account sent on the day; nothing when the table is not there.
Result<AccountDayCount> readAccountDay(Database& database, const QString& account,
                                       const QDate& day);
// Adds to what the account sent on the day, the table made first where the
// file has none.
Result<> addToAccountDay(Database& database, const QString& account, const QDate& day,
                         const AccountDayCount& sent);

// Keeps an account's day counts up during a send without a write on the
// send's thread: add() only counts in memory, and a thread of its own,
// which holds the database open, writes what was added, at most once every
// flushMs, in one transaction.
class AccountDayWriter {
public:
    static constexpr int kFlushMs = 5000;
    // What the account had sent on a day, read on the writer's thread.
    using DayRead = std::function<void(const QDate& day, const Result<AccountDayCount>& count)>;

    // With `read`, the thread reads the count of readDay when it first
    // wakes and hands it to read (on the writer's thread).
    AccountDayWriter(DatabaseLocation location, QString account, int flushMs = kFlushMs,
                     QDate readDay = {}, DayRead read = {});
    // Writes what is left (as finish() does).
    ~AccountDayWriter();
    AccountDayWriter(const AccountDayWriter&) = delete;
    AccountDayWriter& operator=(const AccountDayWriter&) = delete;

    void add(const QDate& day, qint64 recipients);
    // Asks the thread to write what is left and end, without waiting.
    void stop();
    // Writes what is left and ends the thread; the first failure of a
    // write, if any (the counts it held are tried again at the next write;
    // those a last write could not store are lost, the send goes on).
    Result<> finish();
    // The first failure so far, if any, once: for the transcript.
    std::optional<QString> takeFailure();

private:
    void work();

    DatabaseLocation m_location;
    QString m_account;
    int m_flushMs;
    QDate m_readDay;
    DayRead m_read;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<QDate, AccountDayCount> m_pending;
    bool m_stop = false;
    std::optional<QString> m_failure;
    bool m_failureTaken = false;
    std::thread m_thread; // last: starts once the members above are made
};

} // namespace tarvolin
