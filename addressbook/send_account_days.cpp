/*
 * Keeps a running total of messages and recipients per sender account and day in the table
 * SendAccountDay. Free functions build the keys, read one total and add to it. AccountDayWriter
 * puts a thread in front of them: add() gathers counts in m_pending, and work() takes that map at
 * intervals and writes it through addToAccountDay(). The mutex guards the pending counts, the stop
 * flag and the failure state, and is released during database work so that add() need not wait for
 * it.
 */
#include "addressbook/send_account_days.h"

#include <chrono>

namespace tarvolin {

namespace {

QString dayKey(const QDate& day)
{
    return day.toString(Qt::ISODate);
}

} // namespace

QString sendAccountKey(const QString& server, const QString& login, const QString& sender)
{
    // The host and a sender address are lowercased, but a login keeps its case and spaces: server
    // "Mail.Local " with login "Ann" gives "mail.local/Ann". A change to this form would part an
    // account from the totals already stored under its old key.
    const QString host = server.trimmed().toLower();
    if (login.isEmpty())
        return host + u'/' + sender.trimmed().toLower();
    return host + u'/' + login;
}

const QStringList& sendAccountDayStatements()
{
    static const QStringList statements = {
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS SendAccountDay ("
            "account TEXT NOT NULL, day TEXT NOT NULL, "
            "messages INTEGER NOT NULL DEFAULT 0, recipients INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY (account, day)) WITHOUT ROWID"),
    };
    return statements;
}

Result<AccountDayCount> readAccountDay(Database& database, const QString& account, const QDate& day)
{
    // Asked first so that a database without the table gives a zero count rather than a failed
    // SELECT.
    const Result<bool> present = hasTable(database, QStringLiteral("SendAccountDay"));
    if (!present)
        return std::unexpected(present.error());
    if (!*present)
        return AccountDayCount{};
    QString error;
    std::unique_ptr<RecordSet> rows = database.openRecordset(
        QStringLiteral("SELECT messages, recipients FROM SendAccountDay WHERE account = ? AND "
                       "day = ?"),
        {account, dayKey(day)}, &error);
    if (!rows)
        return failure(error);
    if (rows->eof())
        return AccountDayCount{};
    return AccountDayCount{rows->integer(0).value_or(0), rows->integer(1).value_or(0)};
}

Result<> addToAccountDay(Database& database, const QString& account, const QDate& day,
                         const AccountDayCount& sent)
{
    QString error;
    // On a server the schema's owner made the table with the rest.
    if (database.engine() == Database::Engine::File) {
        for (const QString& statement : sendAccountDayStatements()) {
            if (!database.execute(statement, {}, &error))
                return failure(error);
        }
    }
    // The first write of a day inserts the row and later ones add to it: 40 messages stored and 3
    // sent give 43. The values must therefore be what was sent since the last successful write,
    // not the total so far.
    if (!database.execute(
            QStringLiteral("INSERT INTO SendAccountDay (account, day, messages, recipients) "
                           "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account, day) DO UPDATE SET "
                           "messages = SendAccountDay.messages + ?3, "
                           "recipients = SendAccountDay.recipients + ?4"),
            {account, dayKey(day), sent.messages, sent.recipients}, &error))
        return failure(error);
    return {};
}

AccountDayWriter::AccountDayWriter(DatabaseLocation location, QString account, int flushMs,
                                   QDate readDay, DayRead read)
    : m_location(std::move(location))
    , m_account(std::move(account))
    , m_flushMs(flushMs)
    , m_readDay(readDay)
    , m_read(std::move(read))
    , m_thread(&AccountDayWriter::work, this)
{
}

AccountDayWriter::~AccountDayWriter()
{
    (void)finish();
}

void AccountDayWriter::add(const QDate& day, qint64 recipients)
{
    // The thread is not woken here; the count waits for the next timed flush or for stop().
    const std::lock_guard lock(m_mutex);
    AccountDayCount& count = m_pending[day];
    ++count.messages;
    count.recipients += recipients;
}

void AccountDayWriter::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
}

Result<> AccountDayWriter::finish()
{
    stop();
    // A second call, such as the destructor's after an explicit finish(), finds the thread already
    // joined and just reports the same failure again.
    if (m_thread.joinable())
        m_thread.join();
    const std::lock_guard lock(m_mutex);
    if (m_failure)
        return failure(*m_failure);
    return {};
}

std::optional<QString> AccountDayWriter::takeFailure()
{
    const std::lock_guard lock(m_mutex);
    if (!m_failure || m_failureTaken)
        return std::nullopt;
    // Only this flag changes, so finish() still returns the failure after it was taken here.
    m_failureTaken = true;
    return m_failure;
}

void AccountDayWriter::work()
{
    // Opened once for the thread's life; again after a failure.
    std::unique_ptr<Database> database;
    const auto open = [&]() -> QString {
        if (database)
            return {};
        Result<std::unique_ptr<Database>> opened = openAddressDatabase(m_location);
        if (!opened)
            return opened.error().text;
        database = std::move(*opened);
        return {};
    };
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, std::chrono::milliseconds(m_flushMs), [this] { return m_stop; });
        // Noted under the lock before the counts are taken. If stop() comes during a write, last
        // is still false, and one more round stores what was added meanwhile.
        const bool last = m_stop;
        // Runs once, before this writer's first write, so the count handed over holds none of its
        // own additions. The lock is off, so the callback may call add().
        if (m_read) {
            // Not at once: the send's own start writes to the file then.
            lock.unlock();
            const QString problem = open();
            m_read(m_readDay, problem.isEmpty() ? readAccountDay(*database, m_account, m_readDay)
                                                : Result<AccountDayCount>(failure(problem)));
            m_read = {};
            lock.lock();
        }
        std::map<QDate, AccountDayCount> batch;
        // Leaves m_pending empty, so counts added during the write collect apart from this batch.
        batch.swap(m_pending);
        if (!batch.empty()) {
            lock.unlock();
            QString problem = open();
            if (problem.isEmpty()) {
                Transaction transaction(*database);
                QString error;
                if (!transaction.beginWrite(&error))
                    problem = error;
                for (const auto& [day, count] : batch) {
                    if (!problem.isEmpty())
                        break;
                    if (Result<> added = addToAccountDay(*database, m_account, day, count); !added)
                        problem = added.error().text;
                }
                if (problem.isEmpty() && !transaction.commit(&error))
                    problem = error;
            }
            // The transaction's scope has ended by now, so it never outlives its connection; the
            // next open() connects anew.
            if (!problem.isEmpty())
                database.reset();
            lock.lock();
            if (!problem.isEmpty()) {
                if (!m_failure)
                    m_failure = problem;
                // Kept for the next write: a file that is written again
                // gets the whole count.
                for (const auto& [day, count] : batch) {
                    // Added, not assigned, as add() may have counted the same day meanwhile: 3
                    // unsaved messages and 2 new ones make 5.
                    AccountDayCount& pending = m_pending[day];
                    pending.messages += count.messages;
                    pending.recipients += count.recipients;
                }
            }
        }
        if (last)
            return;
    }
}

} // namespace tarvolin
