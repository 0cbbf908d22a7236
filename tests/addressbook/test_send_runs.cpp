/*
 * Drives the storage of send runs on real SQLite files: creating runs, writing recipient states,
 * leases, resuming, deleting, older layouts and damaged tables. init() gives each test a fresh
 * file with two addresses; the test opens it with open(), works through SendRunStore or the
 * threaded SendRunWriter, and compares what the store reads with raw rows fetched over separate
 * connections, or with a model in memory to which the same changes were applied. File hashes taken
 * before and after show where reading must not write. main() also serves as the child process that
 * one test kills in the middle of sending.
 */
#include "addressbook/address_records.h"
#include "addressbook/send_run_journal.h"
#include "addressbook/send_run_writer.h"
#include "addressbook/send_runs.h"
#include "app/recipient_selection.h"
#include "settings/database_files.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/result_text.h"
#include "tests/support/stored_run.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <unistd.h>

using namespace tarvolin;
using namespace Qt::StringLiterals;
using tarvolin::test::errorText;
using tarvolin::test::execSql;
using tarvolin::test::testConnect;

namespace {

// The store is given the time as an argument, so a lease's end can be met to the millisecond
// without waiting. The child of the kill test uses the real clock instead.
constexpr qint64 kNow = 1'800'000'000'000; // a fixed "now" for the lease rules

// The first column of every row of a query, read by a connection of its own
// (writable, so that it rolls back what a killed writer left half done).
QStringList column(const QString& path, const QString& sql)
{
    QStringList values;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path is an error and not a new, empty database that would
    // answer with no rows.
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* statement = nullptr;
    // The tail pointer is null, so just the first statement of the text is run; SQL of several
    // statements goes through execSql() instead.
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.append(QString::fromUtf8(
                reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    } else {
        // The message takes the place of a value, so a comparison fails with SQLite's reason in
        // its output instead of looking like an empty result.
        values.append(QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    }
    // The statement has to be finalized first: sqlite3_close() refuses to close a connection that
    // still has one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

QString scalar(const QString& path, const QString& sql)
{
    // With no row value(0) gives a null string, which compares equal to QString(). The foreign key
    // check relies on this: no violation means no row.
    return column(path, sql).value(0);
}

QByteArray fileHash(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array, which differs from the 32 bytes of a real
    // hash.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

SendRunSnapshot sampleSnapshot()
{
    // The quotes, the CRLF line ends and the Chinese text would come back changed if they were
    // pasted into SQL, converted or stored in a narrow encoding. The mail is left at its default,
    // which makes this a plain run.
    return SendRunSnapshot{1'700'000'000'123,
                           QStringLiteral("新品介绍 'quoted'"),
                           QStringLiteral("您好：\r\n附上目录。\r\n"),
                           QStringLiteral("/home/u/目录.tvl"),
                           QStringLiteral("mail.example.com"),
                           587,
                           QStringLiteral("starttls"),
                           QStringLiteral("sales"),
                           QStringLiteral("sales@example.com"),
                           QStringLiteral("示例公司")};
}

QList<Recipient> numberedRecipients(int count)
{
    QList<Recipient> recipients;
    recipients.reserve(count);
    const QString company = QStringLiteral("公司");
    for (int i = 0; i < count; ++i)
        recipients.append(Recipient{0, QStringLiteral("r%1@x.com").arg(i, 7, 10, QLatin1Char('0')),
                                    company, QStringLiteral("scope %1").arg(i % 7)});
    return recipients;
}

RecipientUpdate change(qint64 position, RecipientState state, int code = 0,
                       const QString& enhanced = {}, const QString& text = {}, bool attempt = true)
{
    // The time is kNow plus the position, so position 3 is stamped kNow + 3 and a time read back
    // tells which change it came from. Pass false for attempt when the change is the outcome of a
    // try already counted by its Sending mark, or when nothing was tried.
    return RecipientUpdate{position, state, RecipientReply{code, enhanced, text}, kNow + position,
                           attempt};
}

QList<qint64> positionsOf(const QList<SendRunRecipient>& recipients)
{
    // The order of the list is kept, so comparing positions also checks the order in which the
    // store returns them.
    QList<qint64> positions;
    for (const SendRunRecipient& recipient : recipients)
        positions.append(recipient.position);
    return positions;
}

// The recipients of a run as a model of its writes: the list's order, each
// change applied in turn.
QList<SendRunRecipient> modelOf(const QList<Recipient>& list)
{
    QList<SendRunRecipient> model;
    // A recipient starts as Waiting with no reply, no time and no attempts, which is what a run
    // just created has to read back as.
    for (qsizetype i = 0; i < list.size(); ++i)
        model.append(SendRunRecipient{i, list.at(i).address, list.at(i).company, list.at(i).scope,
                                      RecipientState::Waiting, RecipientReply{}, 0, 0});
    return model;
}

void applyTo(QList<SendRunRecipient>& model, const SendRunBatch& batch)
{
    // The position is used as an index, so it has to lie within the model. For a position changed
    // twice the last state, reply and time win, but the attempts add up: two changes that count
    // leave 2.
    for (const RecipientUpdate& update : batch) {
        SendRunRecipient& row = model[update.position];
        row.state = update.state;
        row.reply = update.reply;
        row.atMs = update.atMs;
        row.attempts += update.attempt ? 1 : 0;
    }
}

// The model as a reader sees it while nobody works on the run.
QList<SendRunRecipient> shown(QList<SendRunRecipient> model)
{
    // The model is taken by value, so the caller's own copy keeps its Sending marks and can take
    // further changes.
    for (SendRunRecipient& row : model) {
        if (row.state == RecipientState::Sending)
            row.state = RecipientState::Unconfirmed;
    }
    return model;
}

std::array<qint64, kRecipientStateCount> countsOf(const QList<SendRunRecipient>& rows)
{
    // The value of a state is its index here, in the same order as the counts of a summary, so the
    // two arrays compare directly.
    std::array<qint64, kRecipientStateCount> counts{};
    for (const SendRunRecipient& row : rows)
        ++counts[std::size_t(row.state)];
    return counts;
}

LeaseHolder holder(const QString& name, qint64 pid = 0)
{
    // The host is a made-up name, so the store cannot look for the process there, and such a lease
    // ends by its time or by being given up. Without a pid the holder gets 4242.
    return LeaseHolder{QStringLiteral("host-") + name, pid ? pid : 4242, name};
}

// The child of the kill test: takes the run on, as a resumed send does,
// and "sends" what is left of it in transactions of 500: the Sending marks
// written and flushed, then the transaction's positions recorded by the
// "server" (one line appended to the server file, one write), then their
// outcome queued. A first try of every 97th recipient is answered 451.
// Prints "tx" after each transaction the server recorded; paced, it waits
// for a line on its input before each transaction.
int killedWriterChild(const QString& path, qint64 run, const QString& serverFile, bool paced)
{
    const DatabaseLocation location{path, testConnect()};
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    // Each failure below has an exit code of its own, so the number that the parent reports tells
    // which step failed.
    if (!database)
        return 3;
    SendRunStore store(**database);
    // The real host and pid are what let the next child take the run on straight after a kill: the
    // lease still has time to run, but its process can be seen to be gone.
    const LeaseHolder me = LeaseHolder::thisProcess();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (const Result<SendRunLease> lease =
            store.takeLease(run, me, now, now + SendRunStore::kDefaultLeaseMs);
        !lease) {
        qWarning("%s", qPrintable(lease.error().text));
        return 4;
    }
    // Read after the lease is taken, because taking it turns the Sending marks of a killed child
    // into Unconfirmed ones. Those are left out of the set, so a recipient who may already have
    // the mail is not sent it again.
    const Result<QList<SendRunRecipient>> todo = store.resumeSet(run);
    if (!todo)
        return 5;
    Result<std::unique_ptr<SendRunWriter>> writer = SendRunWriter::start(location, run, me);
    if (!writer)
        return 6;
    // Appending keeps what earlier children recorded. Unbuffered, a line has been handed to the
    // system when write() returns, so it outlives a SIGKILL.
    QFile server(serverFile);
    if (!server.open(QIODevice::Append | QIODevice::Unbuffered))
        return 7;
    // Read and written with the system calls alone: nothing waits in a buffer.
    const auto awaitLine = [] {
        // The end of the input or a read error gives false, so a child whose parent is gone leaves
        // with code 11 instead of waiting for ever.
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1) {
            if (c == '\n')
                return true;
        }
        return false;
    };
    constexpr int kTransaction = 500;
    // 20,000 waiting recipients make 40 transactions; mid() cuts the last one short when fewer
    // than 500 are left.
    for (qsizetype start = 0; start < todo->size(); start += kTransaction) {
        if (paced && !awaitLine())
            return 11;
        const QList<SendRunRecipient> part = todo->mid(start, kTransaction);
        SendRunBatch marks;
        SendRunBatch outcome;
        QByteArray accepted;
        for (const SendRunRecipient& recipient : part) {
            const qint64 at = QDateTime::currentMSecsSinceEpoch();
            // In the first 500 positions these are 0, 97, 194, 291, 388 and 485. They get no mark
            // and no line in the server file, just a Deferred outcome that counts as an attempt.
            // With attempts then at 1, the next child that takes them on has them accepted.
            if (recipient.position % 97 == 0 && recipient.attempts == 0) {
                outcome.append(
                    RecipientUpdate{recipient.position,
                                    RecipientState::Deferred,
                                    {451, QStringLiteral("4.3.0"), QStringLiteral("稍后")},
                                    at,
                                    true});
                continue;
            }
            // The mark counts the attempt and the outcome below does not, so a recipient accepted
            // at the first try ends with one attempt and not two.
            marks.append(
                RecipientUpdate{recipient.position, RecipientState::Sending, {}, at, true});
            outcome.append(RecipientUpdate{recipient.position,
                                           RecipientState::Accepted,
                                           {250, QStringLiteral("2.0.0"), QStringLiteral("Ok")},
                                           at,
                                           false});
            // The space after the last number leaves an empty piece when the parent splits the
            // line, which the parent skips.
            accepted += QByteArray::number(recipient.position) + ' ';
        }
        // The marks are in the journal once submit() has returned, before
        // the "." goes out.
        if (!(*writer)->submit(marks))
            return 9;
        // The order of marks, server and outcome gives each kill a meaning. Before this write the
        // recipients are marked but have no mail; after it they have the mail and are marked or
        // accepted. In no case is one with the mail still stored as Waiting, which would send it
        // twice.
        server.write(accepted + '\n');
        // Paced, the server's reply takes a moment to come, as on a real
        // wire: a kill may fall between the marks and the outcome.
        if (paced)
            QThread::usleep(2000);
        if (!(*writer)->submit(outcome))
            return 14;
        // Paced, the child stands still between transactions, so that the
        // kill's moment is reckoned from the start of one.
        if (paced && !(*writer)->flush())
            return 13;
        if (::write(STDOUT_FILENO, "tx\n", 3) != 3)
            return 12;
    }
    // What is still queued has to be written before the end; a failure in it shows here and gives
    // a code of its own.
    if (!(*writer)->finish())
        return 10;
    // The writer is destroyed before the lease is given up, so nothing more is written in this
    // holder's name once the run is free for others.
    writer->reset();
    return store.releaseLease(run, me) ? 0 : 15;
}

} // namespace

// A test object serves all its slots, but init() replaces the directory and path before each one
// and before each data row, so a file damaged or taken back to an older layout is not met by the
// next. Databases opened in a slot are locals and are closed before cleanup() removes the
// directory.
class TestSendRuns : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void runTablesAreMadeByTheFirstRunOnly();
    void newerLayoutLeavesTheAddressBookUsable();
    void damagedRunTablesAreNamed_data();
    void damagedRunTablesAreNamed();
    void snapshotStaysAsMadeAndHoldsNoPassword();
    void statesRepliesAndCountsAreStored();
    void stretchesOfOneChangeAreStoredAsGiven();
    void sendingMarksReadAsUnconfirmedOnceNobodyWorksOnTheRun_data();
    void sendingMarksReadAsUnconfirmedOnceNobodyWorksOnTheRun();
    void killedWriterLeavesTrueStatesOrUnconfirmed();
    void writeFailureStopsTheWriter_data();
    void writeFailureStopsTheWriter();
    void oneHolderAtATime();
    void writerStopsWhenItsLeaseWasTakenOver();
    void resumeAndRetrySets_data();
    void resumeAndRetrySets();
    void deleteRemovesOneRunWhole();
    void copyOfTheDatabaseCarriesItsRuns();
    void manyRecipientsInOneRun();
    void earlierLayoutIsReadThenConvertedByTheFirstWrite();
    void layoutBeforeSuppressionIsReadThenUpgraded();
    void aRunKeepsWhatItsTakeOnsNeedOfItsMail();
    void replayMatchesEveryWriteAcrossTheBound();
    void damagedRecordsAreNamed_data();
    void damagedRecordsAreNamed();

private:
    // Built at each call, so it follows the path that init() set last.
    DatabaseLocation location() const { return {m_path, testConnect()}; }
    std::unique_ptr<Database> open();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

// Gives null after printing the reason. QVERIFY cannot be used here, because on failure it returns
// without a value; the callers test the pointer or use it directly.
std::unique_ptr<Database> TestSendRuns::open()
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location());
    if (!opened)
        qWarning("%s", qPrintable(opened.error().text));
    return opened ? std::move(*opened) : nullptr;
}

void TestSendRuns::init()
{
    // The timeout belongs to the one engine of the process and not to a database, so a value set
    // by another test would otherwise carry over.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    QCOMPARE(test::insertRows(
                 m_path,
                 {{QStringLiteral("b@x.com"), QStringLiteral("乙公司"), QStringLiteral("机械")},
                  {QStringLiteral("a@x.com"), QStringLiteral("甲公司"), QStringLiteral("电子")}}),
             QString());
}

void TestSendRuns::cleanup()
{
    // cleanup() also runs after a failed or skipped test, so the 200 ms set by the write failure
    // test is undone even when that test returned early.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    m_dir.reset();
}

void TestSendRuns::runTablesAreMadeByTheFirstRunOnly()
{
    const QByteArray before = fileHash(m_path);
    {
        // The block closes the connection before the file is hashed, so the hash covers all that
        // the connection did.
        const std::unique_ptr<Database> database = open();
        QVERIFY(database);
        SendRunStore store(*database);
        const Result<bool> present = store.hasRunTables();
        QVERIFY2(present, qPrintable(errorText(present)));
        QVERIFY(!*present);
        const Result<QList<SendRunSummary>> runs = store.runs(kNow);
        QVERIFY2(runs, qPrintable(errorText(runs)));
        QVERIFY(runs->isEmpty());
        // With no run tables at all, asking for a run gives the same answer as an unknown number
        // and not an SQL error about a missing table.
        const Result<SendRunSummary> none = store.summary(1, kNow);
        QVERIFY(!none);
        QCOMPARE(none.error().text, sendruntext::noSuchRun(1));
    }
    // Reading runs of a file that has never sent leaves it byte for byte.
    QCOMPARE(fileHash(m_path), before);

    // Rows, password record and table definitions are all taken before the first run is made, to
    // be compared with the file afterwards.
    const QList<QStringList> addresses = test::storedRows(m_path);
    // column() reads the first column only, so salt and digest are joined into one text.
    const QStringList access = column(m_path, QStringLiteral("SELECT salt || digest FROM "
                                                             "TarvolinAccess"));
    const QStringList layout =
        column(m_path, QStringLiteral("SELECT sql FROM sqlite_master WHERE name IN ('MailList', "
                                      "'MailList_email', 'TarvolinAccess') ORDER BY name"));
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        const Result<qint64> run = store.createRun(sampleSnapshot(), numberedRecipients(3));
        QVERIFY2(run, qPrintable(errorText(run)));
        // Runs are numbered from 1, and the tests below that name run 1 outright rely on it.
        QCOMPARE(*run, 1);
        QVERIFY(store.hasRunTables().value_or(false));
    }
    QCOMPARE(scalar(m_path, QStringLiteral("SELECT version FROM SendRunSchema")),
             QString::number(SendRunStore::kSchemaVersion));
    // The address table and the password record are as they were.
    QCOMPARE(test::storedRows(m_path), addresses);
    QCOMPARE(column(m_path, QStringLiteral("SELECT salt || digest FROM TarvolinAccess")), access);
    QCOMPARE(column(m_path, QStringLiteral("SELECT sql FROM sqlite_master WHERE name IN "
                                           "('MailList', 'MailList_email', 'TarvolinAccess') "
                                           "ORDER BY name")),
             layout);
    // The layout of the run tables has its version in SendRunSchema; the version field of the
    // database as a whole stays at 0.
    QCOMPARE(scalar(m_path, QStringLiteral("PRAGMA user_version")), u"0"_s);
    QCOMPARE(scalar(m_path, QStringLiteral("PRAGMA integrity_check")), u"ok"_s);
    QCOMPARE(scalar(m_path, QStringLiteral("PRAGMA foreign_key_check")), QString());

    // A second run uses the tables made by the first.
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    // A failed call gives -1, which can never be a run's number, so the comparison fails and no
    // empty result is read.
    QCOMPARE(store.createRun(sampleSnapshot(), numberedRecipients(1)).value_or(-1), 2);
}

void TestSendRuns::newerLayoutLeavesTheAddressBookUsable()
{
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        QVERIFY(store.createRun(sampleSnapshot(), numberedRecipients(2)));
    }
    // The tables themselves are unchanged, so the version number alone has to be enough for the
    // store to refuse them.
    QCOMPARE(execSql(m_path, QStringLiteral("UPDATE SendRunSchema SET version = 7")), QString());
    const QByteArray before = fileHash(m_path);

    const std::unique_ptr<Database> database = open();
    // Opening succeeds although the run tables cannot be used: the refusal belongs to the store,
    // and that is what leaves the addresses usable.
    QVERIFY(database);
    SendRunStore store(*database);
    const QString refused = sendruntext::newerSchema(7);
    QCOMPARE(store.hasRunTables().error().text, refused);
    QCOMPARE(store.runs(kNow).error().text, refused);
    QCOMPARE(store.createRun(sampleSnapshot(), numberedRecipients(1)).error().text, refused);
    // The writing calls have to refuse as the reading ones do. A change written by the rules of
    // this layout could spoil records laid out by other rules.
    QCOMPARE(store.write(1, {change(0, RecipientState::Accepted)}).error().text, refused);
    QCOMPARE(store.takeLease(1, holder(u"a"_s), kNow, kNow + 1000).error().text, refused);
    QCOMPARE(SendRunWriter::start(location(), 1, holder(u"a"_s)).error().text, refused);
    // Compared here, after the last refused call and before the insert below, which does change
    // the file.
    QCOMPARE(fileHash(m_path), before);

    // The address book reads and writes the file as ever.
    QStringList read;
    const Result<> rows = readRecipientRows(location(), RecipientSelection{},
                                            [&](const Recipient& r) { read.append(r.address); });
    QVERIFY2(rows, qPrintable(errorText(rows)));
    QCOMPARE(read, (QStringList{u"a@x.com"_s, u"b@x.com"_s}));
    QVERIFY(insertRecord(location(), u"c@x.com"_s, addresstable::kEmail, {}, addresstable::kCompany,
                         {}, addresstable::kProduct, addresstable::kTable));
}

void TestSendRuns::damagedRunTablesAreNamed_data()
{
    // Each row holds SQL that breaks the tables of a working run and the detail that the error has
    // to name.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("detail");
    QTest::newRow("part table gone") << "DROP TABLE SendRunPart"
                                     << "缺少表 SendRunPart";
    QTest::newRow("change table gone") << "DROP TABLE SendRunChange"
                                       << "缺少表 SendRunChange";
    // With all three tables gone the detail names SendRun. It is dropped last, and the test looks
    // at the end of this SQL to know that SendRun should not exist afterwards.
    QTest::newRow("run table gone") << "DROP TABLE SendRunPart; DROP TABLE SendRunChange; "
                                       "DROP TABLE SendRun"
                                    << "缺少表 SendRun";
    QTest::newRow("version table gone") << "DROP TABLE SendRunSchema"
                                        << "没有版本记录";
    // A valid version is a single row holding a number: no row, two rows and a text are reported
    // in the same words.
    QTest::newRow("no version row") << "DELETE FROM SendRunSchema"
                                    << "版本记录无效";
    QTest::newRow("two version rows") << "INSERT INTO SendRunSchema VALUES (1)"
                                      << "版本记录无效";
    QTest::newRow("version not a number") << "UPDATE SendRunSchema SET version = 'one'"
                                          << "版本记录无效";
    // A table that is present but lacks a column is damage too, and the detail names both the
    // table and the column.
    QTest::newRow("column gone") << "ALTER TABLE SendRunPart DROP COLUMN count"
                                 << "表 SendRunPart 缺少列 count";
}

void TestSendRuns::damagedRunTablesAreNamed()
{
    QFETCH(QString, damage);
    QFETCH(QString, detail);
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        QVERIFY(store.createRun(sampleSnapshot(), numberedRecipients(2)));
    }
    // The store that made the run is closed by now, and the calls below use a new one, so nothing
    // learned from the whole tables can hide the damage.
    QCOMPARE(execSql(m_path, damage), QString());

    const std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SendRunStore store(*database);
    const QString named = sendruntext::damaged(detail);
    QCOMPARE(store.runs(kNow).error().text, named);
    // createRun() makes the tables where there are none. Here some of them remain, so it has to
    // name the damage and not fill the gap with an empty table, which would hide that data was
    // lost.
    QCOMPARE(store.createRun(sampleSnapshot(), numberedRecipients(1)).error().text, named);
    QCOMPARE(store.resumeSet(1).error().text, named);
    // Nothing was made over the damage, and the addresses are untouched.
    QCOMPARE(scalar(m_path, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = "
                                           "'SendRun'")),
             damage.endsWith(u"DROP TABLE SendRun"_s) ? u"0"_s : u"1"_s);
    // Still in the order of insertion, b then a.
    QCOMPARE(test::storedEmails(m_path), (QStringList{u"b@x.com"_s, u"a@x.com"_s}));
}

void TestSendRuns::snapshotStaysAsMadeAndHoldsNoPassword()
{
    QList<Recipient> chosen;
    QVERIFY(readRecipientRows(location(), RecipientSelection{},
                              [&](const Recipient& r) { chosen.append(r); }));
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const Result<qint64> run = store.createRun(sampleSnapshot(), chosen);
    QVERIFY2(run, qPrintable(errorText(run)));

    // The addresses change after the run was made.
    QVERIFY(updateRecord(location(), chosen.at(0).id, addresstable::kEmail, addresstable::kCompany,
                         addresstable::kProduct, u"new@x.com"_s, u"新公司"_s, u"新"_s,
                         addresstable::kTable));
    QVERIFY(deleteRecord(location(), u"b@x.com"_s, addresstable::kEmail, addresstable::kTable));

    // value_or() turns a failed read into an empty snapshot, which differs from the sample and
    // fails the comparison.
    QCOMPARE(store.snapshot(*run).value_or(SendRunSnapshot{}), sampleSnapshot());
    QList<SendRunRecipient> stored;
    QVERIFY(store.recipients(*run, std::nullopt, kNow,
                             [&](const SendRunRecipient& r) { stored.append(r); }));
    // Both recipients are still there as they were chosen, though one was since renamed and the
    // other deleted: the run holds copies and does not look up the address table.
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0),
             (SendRunRecipient{
                 0, u"a@x.com"_s, u"甲公司"_s, u"电子"_s, RecipientState::Waiting, {}, 0, 0}));
    QCOMPARE(stored.at(1),
             (SendRunRecipient{
                 1, u"b@x.com"_s, u"乙公司"_s, u"机械"_s, RecipientState::Waiting, {}, 0, 0}));

    // No text of the run tables holds the password.
    const QStringList texts = column(
        m_path, QStringLiteral("SELECT created || subject || body || document || server || port "
                               "|| security || login || sender || company FROM SendRun"));
    // One run gives one joined text, so a single search covers the listed columns.
    QCOMPARE(texts.size(), 1);
    QVERIFY(!texts.at(0).contains(test::kTestPassword));
}

void TestSendRuns::statesRepliesAndCountsAreStored()
{
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    // Dereferenced without a check, as the setup of a run is tested elsewhere; what is tested here
    // starts with the first write.
    const qint64 run = *store.createRun(sampleSnapshot(), numberedRecipients(6));
    const Result<> written = store.write(
        run,
        {change(0, RecipientState::Sending),
         change(1, RecipientState::Failed, 550, u"5.1.1"_s, u"550 5.1.1 <r1@x.com>: 用户不存在"_s),
         change(2, RecipientState::Deferred, 451, u"4.7.1"_s, u"451 4.7.1 稍后再试"_s),
         change(3, RecipientState::NotSent, 0, {}, u"地址无效"_s, false)});
    QVERIFY2(written, qPrintable(errorText(written)));
    // The message's final reply for the marked one; a retry of the deferred one.
    QVERIFY(
        store.write(run, {change(0, RecipientState::Accepted, 250, u"2.0.0"_s, u"250 Ok"_s, false),
                          change(2, RecipientState::Accepted, 250, {}, u"250 Ok"_s, true)}));

    QList<SendRunRecipient> all;
    QVERIFY(store.recipients(run, std::nullopt, kNow,
                             [&](const SendRunRecipient& r) { all.append(r); }));
    QCOMPARE(all.size(), 6);
    // Position 0 was marked with an attempt and then accepted without one: the later change
    // replaces the state and reply, while the attempts stay at 1.
    QCOMPARE(all.at(0).state, RecipientState::Accepted);
    QCOMPARE(all.at(0).attempts, 1);
    QCOMPARE(all.at(0).reply, (RecipientReply{250, u"2.0.0"_s, u"250 Ok"_s}));
    QCOMPARE(all.at(1).state, RecipientState::Failed);
    QCOMPARE(all.at(1).reply,
             (RecipientReply{550, u"5.1.1"_s, u"550 5.1.1 <r1@x.com>: 用户不存在"_s}));
    // change() stamps kNow plus the position, so the time for position 1 is kNow + 1 and not the
    // time of the call.
    QCOMPARE(all.at(1).atMs, kNow + 1);
    QCOMPARE(all.at(2).state, RecipientState::Accepted);
    // Deferred at the first try and accepted at a second, each of them counted, which makes 2.
    QCOMPARE(all.at(2).attempts, 2);
    QCOMPARE(all.at(3).state, RecipientState::NotSent);
    // An invalid address is never tried, so its change was made with attempt set to false and the
    // count stays at 0.
    QCOMPARE(all.at(3).attempts, 0);
    QCOMPARE(all.at(4).state, RecipientState::Waiting);

    const Result<SendRunSummary> summary = store.summary(run, kNow);
    QVERIFY2(summary, qPrintable(errorText(summary)));
    QCOMPARE(summary->subject, sampleSnapshot().subject);
    QCOMPARE(summary->total, 6);
    QCOMPARE(summary->count(RecipientState::Accepted), 2);
    QCOMPARE(summary->count(RecipientState::Failed), 1);
    QCOMPARE(summary->count(RecipientState::NotSent), 1);
    // Positions 4 and 5, which no change has touched. With 2 accepted, 1 failed and 1 not sent
    // they make up the total of 6.
    QCOMPARE(summary->count(RecipientState::Waiting), 2);
    QVERIFY(summary->unfinished);
    // The writes above named no holder, and writing does not take a lease by itself.
    QVERIFY(!summary->lease);

    QList<qint64> accepted;
    QVERIFY(store.recipients(run, RecipientState::Accepted, kNow,
                             [&](const SendRunRecipient& r) { accepted.append(r.position); }));
    // A filtered read keeps the positions that the recipients have in the whole run; they are not
    // numbered anew from 0.
    QCOMPARE(accepted, (QList<qint64>{0, 2}));

    // Every recipient answered: the run is finished.
    QVERIFY(
        store.write(run, {change(4, RecipientState::Accepted), change(5, RecipientState::Failed)}));
    // Three are accepted, two failed and one not sent: a refusal is an answer as well, so a run
    // can be finished without having reached everyone.
    QVERIFY(!store.summary(run, kNow)->unfinished);

    // Each state is turned into its name and back. A name that is not recognised gives the value
    // -1, which no state has, so a state added without a name would fail here.
    for (int i = 0; i < kRecipientStateCount; ++i)
        QCOMPARE(recipientStateFromName(recipientStateName(RecipientState(i)))
                     .value_or(RecipientState(-1)),
                 RecipientState(i));
    QCOMPARE(recipientStateName(RecipientState::Unconfirmed), u"未确认"_s);
    // A text that names no state gives an empty optional and not some default state.
    QVERIFY(!recipientStateFromName(u"done"_s));
}

// A batch as a send gives it: the marks and outcomes of whole transactions
// (neighbouring positions, one change), broken by a recipient of another
// reply, a gap, positions in falling order and a later change of positions
// already in the batch. Each recipient ends as the last change of it says.
void TestSendRuns::stretchesOfOneChangeAreStoredAsGiven()
{
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 run = *store.createRun(sampleSnapshot(), numberedRecipients(14));
    // change() gives each position its own time, which would break up a stretch. This one takes
    // the time and reply as given, so neighbours can be alike in all but the position.
    const auto at = [](qint64 position, RecipientState state, const RecipientReply& reply,
                       qint64 ms, bool attempt) {
        return RecipientUpdate{position, state, reply, ms, attempt};
    };
    const RecipientReply rcpt{250, u"2.1.5"_s, u"Ok"_s};
    const RecipientReply queued{250, u"2.0.0"_s, u"queued as 1A"_s};
    const RecipientReply full{452, u"4.2.2"_s, u"mailbox full"_s};
    SendRunBatch batch;
    for (qint64 p = 0; p < 4; ++p)
        batch.append(at(p, RecipientState::Sending, rcpt, kNow, true));
    // The other reply splits what would be a stretch from 0 to 5 into 0 to 3, this one, and 5.
    batch.append(at(4, RecipientState::Deferred, full, kNow, true));
    batch.append(at(5, RecipientState::Sending, rcpt, kNow, true));
    batch.append(at(6, RecipientState::Sending, rcpt, kNow + 1, true)); // another time
    batch.append(at(8, RecipientState::Sending, rcpt, kNow, true));     // after a gap
    batch.append(at(9, RecipientState::Sending, rcpt, kNow, true));
    // 11 comes before 10, so a reader that took a stretch to start at its first position and run
    // upwards would give the second change to 12.
    batch.append(at(11, RecipientState::Sending, rcpt, kNow, true)); // falling order
    batch.append(at(10, RecipientState::Sending, rcpt, kNow, true));
    for (qint64 p = 0; p < 3; ++p) // the outcome of some, in the same batch
        batch.append(at(p, RecipientState::Accepted, queued, kNow + 2, false));
    // No attempt is counted here, so position 12 has to end with a reply and a time but 0
    // attempts.
    batch.append(at(12, RecipientState::NotSent, {0, {}, u"地址无效"_s}, kNow, false));
    const Result<> written = store.write(run, batch);
    QVERIFY2(written, qPrintable(errorText(written)));

    QList<SendRunRecipient> all;
    QVERIFY(store.recipients(run, std::nullopt, kNow,
                             [&](const SendRunRecipient& r) { all.append(r); }));
    QCOMPARE(all.size(), 14);
    struct Expected {
        RecipientState state;
        RecipientReply reply;
        qint64 atMs;
        int attempts;
    };
    // Nobody works on the run: its Sending marks read as 未确认.
    const Expected sending{RecipientState::Unconfirmed, rcpt, kNow, 1};
    const Expected accepted{RecipientState::Accepted, queued, kNow + 2, 1};
    const Expected waiting{RecipientState::Waiting, {}, 0, 0};
    // By position: 0 to 2 are accepted by the later changes, 3 keeps its mark, 4 is deferred, 5
    // and 6 are marked at different times, 7 is the gap, 8 to 11 are marked whatever their order,
    // 12 is not sent and 13 was never named.
    const QList<Expected> expected{accepted,
                                   accepted,
                                   accepted,
                                   sending,
                                   {RecipientState::Deferred, full, kNow, 1},
                                   sending,
                                   {RecipientState::Unconfirmed, rcpt, kNow + 1, 1},
                                   waiting,
                                   sending,
                                   sending,
                                   sending,
                                   sending,
                                   {RecipientState::NotSent, {0, {}, u"地址无效"_s}, kNow, 0},
                                   waiting};
    // The fields are compared one by one, so a failure tells which of them is wrong.
    for (qsizetype i = 0; i < all.size(); ++i) {
        QCOMPARE(all.at(i).position, i);
        QCOMPARE(all.at(i).state, expected.at(i).state);
        QCOMPARE(all.at(i).reply, expected.at(i).reply);
        QCOMPARE(all.at(i).atMs, expected.at(i).atMs);
        QCOMPARE(all.at(i).attempts, expected.at(i).attempts);
    }
    const Result<SendRunSummary> summary = store.summary(run, kNow);
    QVERIFY(summary);
    // These are positions 3, 5, 6 and 8 to 11. With 3 accepted, 2 waiting, 1 deferred and 1 not
    // sent they make 14.
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 7);
    QCOMPARE(summary->count(RecipientState::Accepted), 3);
    QCOMPARE(summary->count(RecipientState::Waiting), 2);
}

void TestSendRuns::sendingMarksReadAsUnconfirmedOnceNobodyWorksOnTheRun_data()
{
    QTest::addColumn<bool>("processGone");
    // The holder's lease has run out.
    QTest::newRow("lease run out") << false;
    // The holder, a process of this host, is gone while its lease runs (it
    // could not give the lease up: the file could not be written).
    QTest::newRow("process gone") << true;
}

void TestSendRuns::sendingMarksReadAsUnconfirmedOnceNobodyWorksOnTheRun()
{
    QFETCH(bool, processGone);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 run = *store.createRun(sampleSnapshot(), numberedRecipients(4));
    // A real process of this host is needed, because the store asks the system whether the holder
    // still runs. It sleeps far longer than the reads below take and is killed before the test
    // ends.
    QProcess process;
    process.start(u"sleep"_s, {u"30"_s});
    QVERIFY(process.waitForStarted());
    const LeaseHolder a{LeaseHolder::thisProcess().host, process.processId(), u"a"_s};
    // The lease ends at kNow + 1000; the reads below lie before that moment or right on it.
    QVERIFY(store.takeLease(run, a, kNow, kNow + 1000));
    QVERIFY(store.write(run,
                        {change(1, RecipientState::Sending), change(2, RecipientState::Sending)},
                        &a, kNow + 1000));

    // While a works on the run, its marks are what they are.
    Result<SendRunSummary> summary = store.summary(run, kNow + 500);
    // At kNow + 500 the lease still runs and the process is alive, so the marks mean that the
    // sending is under way.
    QCOMPARE(summary->count(RecipientState::Sending), 2);
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 0);
    QCOMPARE(summary->lease->holder, a);

    // a is gone: the marks read as 未确认, and the file is not written.
    process.kill();
    QVERIFY(process.waitForFinished());
    // The process is dead in both rows. In one the read falls at kNow + 500, within the lease, so
    // the missing process alone has to end it. In the other it falls at kNow + 1000, the very end,
    // which already counts as run out.
    const qint64 readAt = processGone ? kNow + 500 : kNow + 1000;
    const QByteArray before = fileHash(m_path);
    summary = store.summary(run, readAt);
    QCOMPARE(summary->count(RecipientState::Sending), 0);
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 2);
    // A lease whose holder is gone is left out of the summary, although its row is still in the
    // file.
    QVERIFY(!summary->lease);
    QList<qint64> unconfirmed;
    // The filter goes by the state as read and not as stored: these two are still stored as
    // Sending and are found as Unconfirmed.
    QVERIFY(
        store.recipients(run, RecipientState::Unconfirmed, readAt, [&](const SendRunRecipient& r) {
            QCOMPARE(r.state, RecipientState::Unconfirmed);
            unconfirmed.append(r.position);
        }));
    QCOMPARE(unconfirmed, (QList<qint64>{1, 2}));
    QCOMPARE(store.runs(readAt)->constFirst().count(RecipientState::Unconfirmed), 2);
    // The marks were translated while reading. A reader must not write the change down, as the
    // file may be read-only or in use elsewhere.
    QCOMPARE(fileHash(m_path), before);

    // b takes the run on: the marks become 未确认 for good, and are neither
    // resumed nor retried unless asked for.
    QVERIFY(store.takeLease(run, holder(u"b"_s), kNow + 1000, kNow + 2000));
    // The raw numbers are 0 for Waiting and 5 for Unconfirmed: it is taking the lease that writes
    // the marks down as Unconfirmed.
    QCOMPARE(test::storedStates(m_path, run), (QStringList{u"0"_s, u"5"_s, u"5"_s, u"0"_s}));
    QCOMPARE(positionsOf(*store.resumeSet(run)), (QList<qint64>{0, 3}));
    // A retry takes the deferred ones, and this run has none.
    QCOMPARE(positionsOf(*store.retrySet(run)), QList<qint64>{});
}

void TestSendRuns::killedWriterLeavesTrueStatesOrUnconfirmed()
{
    // Large enough that no killed child runs out of work: the 12 kills let at most 27 + 12 = 39
    // transactions start, and 39 times 500 is 19,500.
    constexpr int kRecipients = 20'000;
    qint64 run = 0;
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        run = *store.createRun(sampleSnapshot(), numberedRecipients(kRecipients));
    }
    const QString serverFile = m_dir->filePath(u"server.log"_s);

    // What the server recorded: how many times each position was accepted.
    const auto received = [&] {
        // Counted and not just noted, so that a second delivery to the same position can be told
        // from the first.
        QList<int> times(kRecipients, 0);
        QFile file(serverFile);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                for (const QByteArray& position : line.split(' ')) {
                    // The spaces and line ends leave empty pieces, which toInt() would turn into 0
                    // and count for position 0.
                    if (!position.isEmpty())
                        ++times[position.toInt()];
                }
            }
        }
        return times;
    };
    // Every recipient is in its true state or 未确认 (Sending marks of the
    // killed child read as 未确认), and nobody got the mail twice.
    const auto check = [&](bool finished) {
        // A reader folds the journal that the killed child left.
        {
            // The store has to read the run before the raw states are looked at, since the child's
            // last changes may be in the journal alone and not yet in the tables.
            const std::unique_ptr<Database> reader = open();
            SendRunStore store(*reader);
            const Result<SendRunSummary> summary =
                store.summary(run, QDateTime::currentMSecsSinceEpoch());
            QVERIFY2(summary, qPrintable(errorText(summary)));
            // Once folded into the tables the journal is removed, so the same changes are not
            // applied a second time by the next reader.
            QVERIFY(!QFileInfo::exists(sendRunJournalPath(m_path, run)));
        }
        const QStringList states = test::storedStates(m_path, run);
        QCOMPARE(states.size(), kRecipients);
        const QList<int> times = received();
        for (int i = 0; i < kRecipients; ++i) {
            const auto state = RecipientState(states.at(i).toInt());
            // The raw states may still hold Sending, as nobody has taken the run on since the
            // kill. Both states mean that it is not known whether the mail arrived.
            const bool uncertain =
                state == RecipientState::Sending || state == RecipientState::Unconfirmed;
            QVERIFY2(times.at(i) <= 1, qPrintable(u"%1 received %2 times"_s.arg(i).arg(times[i])));
            // Someone with the mail must never read as Waiting or Deferred, or a resume would send
            // it again. Someone without it must not read as Accepted; while kills go on any other
            // state will do, but once the run is finished only Unconfirmed is left.
            if (times.at(i) == 1)
                QVERIFY2(state == RecipientState::Accepted || uncertain,
                         qPrintable(u"%1 received, stored as %2"_s.arg(i).arg(states.at(i))));
            else
                QVERIFY2(state != RecipientState::Accepted &&
                             (!finished || state == RecipientState::Unconfirmed),
                         qPrintable(u"%1 not received, stored as %2"_s.arg(i).arg(states.at(i))));
        }
        QCOMPARE(scalar(m_path, u"PRAGMA integrity_check"_s), u"ok"_s);
    };
    // The figure is printed at the end and not checked, since whether a kill leaves a journal
    // depends on timing.
    int journaled = 0; // kills that left a journal to fold

    // Killed at different moments: after the server has recorded a number
    // of transactions, a moment into the next one.
    const QList<std::pair<int, int>> kills{{1, 0},    {3, 300},  {2, 1000}, {4, 2500},
                                           {1, 100},  {5, 600},  {2, 5000}, {3, 50},
                                           {2, 1500}, {1, 8000}, {2, 3500}, {1, 200}};
    // {3, 300} lets three transactions be reported, starts a fourth and kills the child 300
    // microseconds later. The spread of delays is meant to meet the marks, the server's line and
    // the outcome.
    for (const auto& [transactions, microseconds] : kills) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--killed-writer"_s, m_path, QString::number(run), serverFile, u"1"_s});
        QVERIFY(child.waitForStarted());
        // One line of input starts one transaction, and its "tx" is awaited before the next, so
        // the child is never more than one transaction ahead. A child that has ended stops the
        // loop.
        for (int seen = 0; seen < transactions && child.state() == QProcess::Running; ++seen) {
            child.write("go\n");
            // A wake-up may bring only part of a line, so the wait goes on until a whole one can
            // be read. It gives up after 60 seconds without data or when the child ends.
            while (!child.canReadLine() && child.waitForReadyRead(60'000)) {
            }
            child.readLine();
        }
        // This starts the transaction in which the child is to die.
        child.write("go\n");
        // QProcess keeps written data in a buffer of its own, so it is pushed out here; otherwise
        // the clock below could start before the child had anything to read.
        child.waitForBytesWritten(10'000);
        QElapsedTimer into;
        into.start();
        // A busy wait, because a sleep may last longer than the 50 or 100 microseconds asked for
        // and would blur the moment of the kill.
        while (into.nsecsElapsed() < microseconds * 1000LL) {
        }
        // (A pid of 0 would name this test's own process group.)
        if (const qint64 pid = child.processId(); pid > 0)
            ::kill(pid_t(pid), SIGKILL);
        // The state is asked first, as waitForFinished() gives false for a process that has
        // already ended.
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(60'000));
        // Looked at before check(), whose reader folds the journal and removes it.
        if (QFileInfo::exists(sendRunJournalPath(m_path, run)))
            ++journaled;
        // A process ended by a signal counts as a crash. A normal exit means that the child failed
        // by itself before the kill, and its code and messages are then shown.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit,
                 qPrintable(u"exit %1: %2"_s.arg(child.exitCode())
                                .arg(QString::fromLocal8Bit(child.readAllStandardError()))));
        check(false);
        // A QVERIFY that fails inside the lambda returns from the lambda alone, so the failure has
        // to be looked up here to end the test.
        if (QTest::currentTestFailed())
            return;
    }
    // Then resumed to the end: a second resume sends the 451s of the first.
    for (int resume = 0; resume < 2; ++resume) {
        // Run with pacing off, the child neither waits for input nor flushes after each
        // transaction, and works through its whole set. In the first round positions such as 97
        // that were not tried before are deferred; the second round finds them with one attempt
        // and has them accepted.
        QProcess last;
        last.start(QCoreApplication::applicationFilePath(),
                   {u"--killed-writer"_s, m_path, QString::number(run), serverFile, u"0"_s});
        QVERIFY(last.waitForFinished(120'000));
        QCOMPARE(last.exitStatus(), QProcess::NormalExit);
        // A code of 0 also means that the lease was given up, so the next child finds the run
        // free.
        QCOMPARE(last.exitCode(), 0);
    }
    check(true);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const Result<SendRunSummary> summary = store.summary(run, QDateTime::currentMSecsSinceEpoch());
    // Unconfirmed recipients do not keep a run unfinished: nothing is sent to them again unless
    // someone asks for it.
    QVERIFY(!summary->unfinished);
    QVERIFY(store.resumeSet(run)->isEmpty());
    qInfo("%d kills, %d with a journal left: %lld accepted, %lld unconfirmed", int(kills.size()),
          journaled, summary->count(RecipientState::Accepted),
          summary->count(RecipientState::Unconfirmed));
}

void TestSendRuns::writeFailureStopsTheWriter_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("locked past the busy timeout") << "locked";
    QTest::newRow("read-only file") << "readonly";
    QTest::newRow("full disk") << "full";
}

void TestSendRuns::writeFailureStopsTheWriter()
{
    QFETCH(QString, fault);
    // The locked row has to wait this long before it fails, so the timeout is cut to 200 ms;
    // cleanup() puts the default back.
    DatabaseEngine::instance().setBusyTimeout(200);
    std::unique_ptr<test::SmallDisk> disk;
    QString path = m_path;
    if (fault == u"full"_s) {
        // Only the full row needs a file system of its own, which can be filled without touching
        // the disk that the other tests use.
        disk = std::make_unique<test::SmallDisk>(m_dir->filePath(u"disk"_s), 1024);
        if (!disk->isMounted())
            QSKIP("a small tmpfs cannot be mounted here (needs root)");
        path = disk->filePath(u"MailData.Mdb"_s);
        // The file is copied there before any run is made, so the run's tables and its journal
        // also lie on the small disk.
        QVERIFY(QFile::copy(m_path, path));
    }
    const DatabaseLocation where{path, testConnect()};
    qint64 run = 0;
    const LeaseHolder me = holder(u"me"_s);
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(where);
        QVERIFY(database);
        SendRunStore store(**database);
        run = *store.createRun(sampleSnapshot(), numberedRecipients(50));
        // The end is counted from the real clock and lies ten minutes ahead, so a lease that ran
        // out cannot be the reason for the failures below.
        QVERIFY(store.takeLease(run, me, kNow, QDateTime::currentMSecsSinceEpoch() + 600'000));
    }
    // A file made read-only is so before the send: its writer's connection
    // reads it, and fails at the first write.
    const bool readOnly = fault == u"readonly"_s;
    // The immutable attribute also stops root, whom permission bits do not. A nonzero result
    // covers a refused change as well as a missing program, and the row is then skipped.
    if (readOnly && QProcess::execute(u"chattr"_s, {u"+i"_s, path}) != 0)
        QSKIP("chattr cannot make the file read-only here");
    // Runs on every way out, a failed QVERIFY included: while the attribute is set the temporary
    // directory could not be removed.
    const auto writable = qScopeGuard([&] {
        if (readOnly)
            QProcess::execute(u"chattr"_s, {u"-i"_s, path});
    });
    Result<std::unique_ptr<SendRunWriter>> writer = SendRunWriter::start(where, run, me);
    QVERIFY2(writer, qPrintable(errorText(writer)));
    // Set up before anything is submitted, so that a signal of the very first write is not missed.
    QSignalSpy failed(writer->get(), &SendRunWriter::writeFailed);
    SendRunBatch batch{change(0, RecipientState::Sending)};
    // Where the file can be written, a mark is stored before the fault begins, so the end of the
    // test can tell the last good write from the failed one. A read-only file fails at its first
    // write and gets the mark as the failing batch.
    if (!readOnly) {
        QVERIFY((*writer)->submit(batch));
        QVERIFY((*writer)->flush());
        batch = {change(0, RecipientState::Accepted)};
    }

    std::unique_ptr<test::HeldLock> lock;
    QString expected;
    if (fault == u"locked"_s) {
        // The lock is held until it is reset below, which is longer than the 200 ms the writer
        // waits.
        lock = std::make_unique<test::HeldLock>(path);
        QVERIFY(lock->held());
        expected = dbtext::locked(path);
    } else if (readOnly) {
        expected = dbtext::readOnly(path);
    } else {
        QVERIFY(disk->fill());
        // 49 changes with replies of 4000 characters are close to 200,000 characters, so the batch
        // cannot fit into space that the files already have.
        for (int i = 1; i < 50; ++i)
            batch.append(change(i, RecipientState::Failed, 550, {}, QString(4000, u'x')));
        // The journal, on the same disk, is the first to meet it.
        expected = dbtext::diskFull((*writer)->journalPath());
    }

    const Result<quint64> submitted = (*writer)->submit(batch);
    // submit() returns once the batch is in the journal. A locked or read-only database does not
    // hinder that, so the failure comes with flush(); on a full disk the journal itself cannot
    // grow and submit() already fails.
    QCOMPARE(bool(submitted), fault != u"full"_s);
    const Result<> flushed = (*writer)->flush();
    QVERIFY(!flushed);
    QCOMPARE(flushed.error().text, expected);
    // The failure is kept as the writer's status and not just handed to the first caller who asks.
    QCOMPARE((*writer)->status().error().text, expected);

    // Once the fault is gone, the writer still writes nothing more: the
    // send has been told to stop.
    lock.reset();
    // Lifted here so that the next write could succeed; the guard clears the attribute once more
    // at the end, which does no harm.
    if (readOnly)
        QProcess::execute(u"chattr"_s, {u"-i"_s, path});
    (*writer)->submit({change(1, RecipientState::Accepted)});
    // The first failure stays. If later batches went through after a lost one, the stored states
    // would have a gap that nobody was told of.
    QVERIFY(!(*writer)->flush());
    writer->reset(); // its thread has ended: the spy is read after it
    // One signal, although the writer was flushed twice after the fault: the send is told to stop
    // once.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), expected);
    if (fault != u"full"_s) {
        // 6 is Sending, the mark flushed before the lock; the Accepted that followed it was not
        // written. In the read-only file even the mark is missing, so position 0 is still 0,
        // Waiting. Position 1 was submitted after the failure and is 0 in both.
        QCOMPARE(test::storedStates(path, run).mid(0, 2),
                 (QStringList{readOnly ? u"0"_s : u"6"_s, u"0"_s}));
    }
}

void TestSendRuns::oneHolderAtATime()
{
    const std::unique_ptr<Database> first = open();
    // Two connections to the same file stand for two programs, so the lease has to be found in the
    // database and not in a store's memory.
    const std::unique_ptr<Database> second = open();
    SendRunStore a(*first);
    SendRunStore b(*second);
    const qint64 run = *a.createRun(sampleSnapshot(), numberedRecipients(3));
    // Both holders are on made-up hosts, so their pids are not looked up and time alone decides
    // between them.
    const LeaseHolder one = holder(u"one"_s, 111);
    const LeaseHolder two = holder(u"two"_s, 222);

    const Result<SendRunLease> taken = a.takeLease(run, one, kNow, kNow + 1000);
    QVERIFY2(taken, qPrintable(errorText(taken)));
    // At kNow + 10 the first lease still runs, to kNow + 1000.
    const Result<SendRunLease> refused = b.takeLease(run, two, kNow + 10, kNow + 1010);
    QVERIFY(!refused);
    // The refusal names the holder and the end of the lease, so a user can see which computer is
    // sending and how long it may take.
    QCOMPARE(refused.error().text, sendruntext::leaseHeld(run, SendRunLease{one, kNow + 1000}));
    QVERIFY(refused.error().text.contains(u"host-one"_s));
    QVERIFY(refused.error().text.contains(u"111"_s));
    // A run that someone works on cannot be deleted either; otherwise the holder's next write
    // would find no run.
    QVERIFY(!b.deleteRun(run, kNow + 10));
    // The holder renews its own lease; the other is still refused.
    QVERIFY(a.takeLease(run, one, kNow + 900, kNow + 1900));
    // kNow + 1500 is past the first end of kNow + 1000 but before the renewed one of kNow + 1900,
    // so this fails only if the renewal was stored.
    QVERIFY(!b.takeLease(run, two, kNow + 1500, kNow + 2500));
    // Once it has run out, the other takes it over.
    QVERIFY(b.takeLease(run, two, kNow + 1900, kNow + 2900));
    // The first holder still believes the run is its own. Its write names it as the holder, and
    // the store compares that with the lease in the file before it writes.
    QCOMPARE(a.write(run, {change(0, RecipientState::Accepted)}, &one, kNow + 3000).error().text,
             sendruntext::leaseLost(run));
    QCOMPARE(test::storedStates(m_path, run).value(0), u"0"_s);
    // Given up, it is free at once.
    QVERIFY(b.releaseLease(run, two));
    // The lease given up would have run to kNow + 2900, so success at kNow + 2000 comes from the
    // release and not from the time.
    QVERIFY(a.takeLease(run, one, kNow + 2000, kNow + 3000));
    QCOMPARE(a.summary(run, kNow + 2000)->lease->holder, one);

    // A holder of this host whose process is gone is taken over at once.
    QProcess gone;
    gone.start(u"true"_s, {});
    QVERIFY(gone.waitForStarted());
    // Read while the process is known, as QProcess gives 0 for the pid once it has finished.
    const qint64 goneId = gone.processId();
    // Waiting also collects the ended process; until then its pid would still exist in the system.
    QVERIFY(gone.waitForFinished());
    const LeaseHolder dead{LeaseHolder::thisProcess().host, goneId, u"dead"_s};
    QVERIFY(a.releaseLease(run, one));
    // The lease is long, so the takeover one millisecond later can succeed only because the
    // process is gone.
    QVERIFY(a.takeLease(run, dead, kNow, kNow + 100'000));
    QVERIFY(b.takeLease(run, LeaseHolder::thisProcess(), kNow + 1, kNow + 1000));
    // One of another host is not: its process cannot be seen from here.
    const LeaseHolder remote{u"elsewhere"_s, goneId, u"remote"_s};
    QVERIFY(b.releaseLease(run, LeaseHolder::thisProcess()));
    QVERIFY(a.takeLease(run, remote, kNow, kNow + 100'000));
    // The same pid and the same length of lease as above; the host alone makes the difference.
    QVERIFY(!b.takeLease(run, LeaseHolder::thisProcess(), kNow + 1, kNow + 1000));
}

void TestSendRuns::writerStopsWhenItsLeaseWasTakenOver()
{
    qint64 run = 0;
    const LeaseHolder me = holder(u"me"_s);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    run = *store.createRun(sampleSnapshot(), numberedRecipients(3));
    // The lease lasts one millisecond, so that another holder can take the run at kNow + 2.
    QVERIFY(store.takeLease(run, me, kNow, kNow + 1));
    // Started while the lease is still in its name, so the start succeeds and the loss has to be
    // noticed by a later write.
    Result<std::unique_ptr<SendRunWriter>> writer = SendRunWriter::start(location(), run, me);
    QVERIFY(writer);
    QVERIFY(store.takeLease(run, holder(u"other"_s), kNow + 2, kNow + 100'000));
    (*writer)->submit({change(0, RecipientState::Accepted)});
    // The takeover went past the writer on another connection; it learns of it when it tries to
    // write, and its batch is refused as a whole.
    QCOMPARE((*writer)->flush().error().text, sendruntext::leaseLost(run));
}

void TestSendRuns::resumeAndRetrySets_data()
{
    // Positions 0..8 in the states W A D F N U D W S (已屏蔽, in no set).
    QTest::addColumn<QString>("set");
    QTest::addColumn<bool>("permanent");
    QTest::addColumn<bool>("unconfirmed");
    QTest::addColumn<QList<qint64>>("expected");
    // Waiting and Deferred recipients, which are 0, 7 and 2, 6. Position 1, accepted, and position
    // 4, not sent, appear in none of these rows.
    QTest::newRow("resume") << "resume" << false << false << QList<qint64>{0, 2, 6, 7};
    QTest::newRow("resume with unconfirmed")
        << "resume" << false << true << QList<qint64>{0, 2, 5, 6, 7};
    // A retry leaves out those still Waiting, as they have not been tried yet. The permanent flag
    // adds the failed one at 3, the unconfirmed flag the one at 5.
    QTest::newRow("retry") << "retry" << false << false << QList<qint64>{2, 6};
    QTest::newRow("retry with permanent") << "retry" << true << false << QList<qint64>{2, 3, 6};
    QTest::newRow("retry with unconfirmed") << "retry" << false << true << QList<qint64>{2, 5, 6};
    QTest::newRow("retry with both") << "retry" << true << true << QList<qint64>{2, 3, 5, 6};
}

void TestSendRuns::resumeAndRetrySets()
{
    QFETCH(QString, set);
    QFETCH(bool, permanent);
    QFETCH(bool, unconfirmed);
    QFETCH(QList<qint64>, expected);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    // Made first, so the run under test has the highest number and run + 1 below is sure not to
    // exist.
    const qint64 other = *store.createRun(sampleSnapshot(), numberedRecipients(8));
    const qint64 run = *store.createRun(sampleSnapshot(), numberedRecipients(9));
    // Positions 0 and 7 are not named, so they stay Waiting.
    QVERIFY(store.write(
        run, {change(1, RecipientState::Accepted), change(2, RecipientState::Deferred),
              change(3, RecipientState::Failed), change(4, RecipientState::NotSent),
              change(5, RecipientState::Unconfirmed), change(6, RecipientState::Deferred),
              change(8, RecipientState::Suppressed, 0, {}, u"在屏蔽名单中"_s, false)}));
    const Result<QList<SendRunRecipient>> found = set == u"resume"_s
                                                      ? store.resumeSet(run, unconfirmed)
                                                      : store.retrySet(run, permanent, unconfirmed);
    QVERIFY2(found, qPrintable(errorText(found)));
    QCOMPARE(positionsOf(*found), expected);
    // Checks that a position still leads to its own address. The first entries expected are 0 or
    // 2, so a list of 8 is long enough.
    QCOMPARE(found->constFirst().address, numberedRecipients(8).at(expected.first()).address);
    // An accepted recipient is in no set; the other run is its own.
    QCOMPARE(store.resumeSet(other)->size(), 8);
    QCOMPARE(store.resumeSet(run + 1).error().text, sendruntext::noSuchRun(run + 1));
}

void TestSendRuns::deleteRemovesOneRunWhole()
{
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 kept = *store.createRun(sampleSnapshot(), numberedRecipients(5));
    const qint64 gone = *store.createRun(sampleSnapshot(), numberedRecipients(7));
    QVERIFY(store.deleteRun(gone, kNow));
    // The parts of both runs held 5 + 7 = 12 recipients; the 5 of the kept run are left.
    QCOMPARE(scalar(m_path, u"SELECT sum(count) FROM SendRunPart"_s), u"5"_s);
    QCOMPARE(scalar(m_path, u"SELECT count(*) FROM SendRunChange WHERE run = %1"_s.arg(gone)),
             u"0"_s);
    QCOMPARE(store.runs(kNow)->size(), 1);
    QCOMPARE(store.runs(kNow)->constFirst().id, kept);
    QCOMPARE(store.summary(gone, kNow).error().text, sendruntext::noSuchRun(gone));
    // Deleting a run that is not there is an error and not a silent success.
    QCOMPARE(store.deleteRun(gone, kNow).error().text, sendruntext::noSuchRun(gone));
    // A new run never takes the number of a deleted one.
    QCOMPARE(store.createRun(sampleSnapshot(), numberedRecipients(1)).value_or(-1), gone + 1);
    // The two addresses that init() made are not touched by deleting a run.
    QCOMPARE(test::storedEmails(m_path).size(), 2);
}

void TestSendRuns::copyOfTheDatabaseCarriesItsRuns()
{
    qint64 run = 0;
    {
        // The store and its connection are closed before the copy is made, so the copy is of a
        // file at rest.
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        run = *store.createRun(sampleSnapshot(), numberedRecipients(4));
        QVERIFY(store.write(run, {change(2, RecipientState::Failed, 550, u"5.1.1"_s, u"no"_s)}));
    }
    // The copy is the one 复制数据库 makes.
    const QString copy = m_dir->filePath(u"copy.mdb"_s);
    const Result<> copied = copyDatabaseFile(m_path, copy);
    QVERIFY2(copied, qPrintable(errorText(copied)));
    Result<std::unique_ptr<Database>> database = openAddressDatabase({copy, testConnect()});
    QVERIFY(database);
    SendRunStore store(**database);
    // The run keeps its number in the copy, so it is asked for by the number given in the
    // original.
    QCOMPARE(store.snapshot(run).value_or(SendRunSnapshot{}), sampleSnapshot());
    const Result<SendRunSummary> summary = store.summary(run, kNow);
    // The states are carried over as well as the text: 4 recipients, of whom the one changed
    // before copying reads as failed.
    QCOMPARE(summary->total, 4);
    QCOMPARE(summary->count(RecipientState::Failed), 1);
}

void TestSendRuns::manyRecipientsInOneRun()
{
    // The size of a large send; the times are printed for the record
    // (the benchmark-sized figures come with TARVOLIN_SEND_RUN_ROWS).
    const int count = qEnvironmentVariableIntValue("TARVOLIN_SEND_RUN_ROWS") > 0
                          ? qEnvironmentVariableIntValue("TARVOLIN_SEND_RUN_ROWS")
                          : 100'000;
    // Made before the timer starts, so building the list is not part of the time measured for
    // createRun().
    const QList<Recipient> recipients = numberedRecipients(count);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    QElapsedTimer timer;
    timer.start();
    const Result<qint64> run = store.createRun(sampleSnapshot(), recipients);
    QVERIFY2(run, qPrintable(errorText(run)));
    // restart() returns the time since the last start and begins the next stretch, so the figures
    // do not overlap.
    const qint64 created = timer.restart();

    SendRunBatch accepted;
    // The last of each thousand, such as 999 and 1999, is left Waiting: 100 of 100,000.
    for (int i = 0; i < count; ++i) {
        if (i % 1000 != 999)
            accepted.append(change(i, RecipientState::Accepted, 250, {}, u"250 Ok"_s));
    }
    // 99,900 changes in batches of 5000 make 20 writes, the last of them with 4900.
    for (qsizetype start = 0; start < accepted.size(); start += 5000)
        QVERIFY(store.write(*run, accepted.mid(start, 5000)));
    const qint64 written = timer.restart();

    qint64 rows = 0;
    // The count rises only when the next expected position comes with its own address, so a gap, a
    // repeat or a wrong order stops it and the comparison below fails.
    QVERIFY(store.recipients(*run, std::nullopt, kNow, [&](const SendRunRecipient& r) {
        if (r.position == rows && r.address == recipients.at(rows).address)
            ++rows;
    }));
    QCOMPARE(rows, count);
    const qint64 listed = timer.restart();
    qint64 waiting = 0;
    QVERIFY(store.recipients(*run, RecipientState::Waiting, kNow,
                             [&](const SendRunRecipient&) { ++waiting; }));
    const qint64 filtered = timer.restart();
    const Result<QList<SendRunRecipient>> resume = store.resumeSet(*run);
    const qint64 resumed = timer.restart();
    const Result<QList<SendRunSummary>> runs = store.runs(kNow);
    const qint64 summarised = timer.restart();
    // The integer division also holds for a count given from outside: 1500 recipients leave only
    // position 999 waiting, and 1500 / 1000 is 1.
    QCOMPARE(waiting, count / 1000);
    QCOMPARE(resume->size(), count / 1000);
    QCOMPARE(runs->constFirst().count(RecipientState::Accepted), count - count / 1000);
    qInfo("%d recipients: made in %lld ms, states written in %lld ms, all read in %lld ms, "
          "one state read in %lld ms, resume set in %lld ms, list of runs in %lld ms",
          count, created, written, listed, filtered, resumed, summarised);
}

void TestSendRuns::earlierLayoutIsReadThenConvertedByTheFirstWrite()
{
    // Two runs in the layout of the version before: one of several parts
    // in every state, one whose counts were never kept, with a mark.
    const QList<Recipient> bigList = numberedRecipients(20'000);
    // The models are both the source of the old tables and the yardstick for what is read back
    // before and after the conversion.
    QList<SendRunRecipient> big = modelOf(bigList);
    QList<SendRunRecipient> small = modelOf(numberedRecipients(3));
    SendRunBatch changes;
    // i goes up in threes, so i % 6 is 0 or 3: the changes take turns between state 0 with code
    // 200 and state 3 with code 203. The reply text changes every 90 positions.
    for (qint64 i = 0; i < big.size(); i += 3)
        changes.append(change(i, RecipientState(i % 6), 200 + int(i % 6), u"2.0.%1"_s.arg(i % 4),
                              u"reply %1"_s.arg(i / 90)));
    // The same change twice on purpose. Position 9 was changed in the loop already, so it ends
    // Deferred with 3 attempts; a conversion that dropped repeats would lose one.
    changes.append(change(9, RecipientState::Deferred, 451, u"4.7.1"_s, u"later"_s));
    changes.append(change(9, RecipientState::Deferred, 451, u"4.7.1"_s, u"later"_s));
    applyTo(big, changes);
    // A mark without a counted attempt: it has to read as Unconfirmed with 0 attempts before and
    // after the conversion.
    applyTo(small, {change(1, RecipientState::Sending, 0, {}, {}, false)});
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        // One recipient is enough here, as these runs only provide the numbers 1 and 2;
        // toEarlierLayout() puts the models in their place.
        QCOMPARE(*store.createRun(sampleSnapshot(), numberedRecipients(1)), 1);
        QCOMPARE(*store.createRun(sampleSnapshot(), numberedRecipients(1)), 2);
    }
    QCOMPARE(test::toEarlierLayout(m_path, {{1, big}, {2, small}}), QString());
    QString setCounts = u"UPDATE SendRunCounts SET total = 20000, rows_made = 20000"_s;
    const auto bigCounts = countsOf(big);
    // The names stand in the order of the states' numbers, because the loop below takes the count
    // at the same index. Suppressed has no column in this layout.
    const QStringList columns{u"waiting"_s,  u"accepted"_s,    u"deferred"_s, u"failed"_s,
                              u"not_sent"_s, u"unconfirmed"_s, u"sending"_s};
    for (int i = 0; i < int(columns.size()); ++i)
        setCounts += u", %1 = %2"_s.arg(columns.at(i)).arg(bigCounts[std::size_t(i)]);
    // Run 1 gets its counts, while the row of run 2 is removed, so the store has to count that run
    // from its recipients.
    QCOMPARE(
        execSql(m_path, setCounts + u" WHERE run = 1; DELETE FROM SendRunCounts WHERE run = 2"_s),
        QString());
    const QByteArray before = fileHash(m_path);

    const auto readBack = [&](SendRunStore& store, qint64 run) {
        QList<SendRunRecipient> read;
        const Result<> done = store.recipients(
            run, std::nullopt, kNow, [&](const SendRunRecipient& row) { read.append(row); });
        // A failed read is printed and gives a list that is short, so the comparison at the caller
        // fails and the log says why.
        if (!done)
            qWarning("%s", qPrintable(done.error().text));
        return read;
    };
    QList<qint64> unfinished;
    // The resume set worked out from the model by the same rule, Waiting or Deferred, in the order
    // of positions.
    for (const SendRunRecipient& row : big) {
        if (row.state == RecipientState::Waiting || row.state == RecipientState::Deferred)
            unfinished.append(row.position);
    }
    // Read as it is: nothing written.
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        QVERIFY(store.hasRunTables().value_or(false));
        QCOMPARE(readBack(store, 1), shown(big));
        QCOMPARE(readBack(store, 2), shown(small));
        QCOMPARE(store.summary(1, kNow)->counts, countsOf(shown(big)));
        // There is no stored row of counts for this run, so the numbers are those of its
        // recipients, with the mark counted as Unconfirmed.
        QCOMPARE(store.summary(2, kNow)->counts, countsOf(shown(small)));
        QCOMPARE(positionsOf(*store.resumeSet(1)), unfinished);
    }
    // All that was read above, the missing counts included, was worked out without writing it
    // back.
    QCOMPARE(fileHash(m_path), before);

    // The first write brings the file to this layout, in its transaction.
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        const SendRunBatch accepted{change(0, RecipientState::Accepted, 250, u"2.0.0"_s, u"ok"_s)};
        QVERIFY(store.write(1, accepted));
        // The same change goes to the model, so the comparisons after the conversion cover the
        // converted records and the new one together.
        applyTo(big, accepted);
    }
    QCOMPARE(scalar(m_path, u"SELECT version FROM SendRunSchema"_s),
             QString::number(SendRunStore::kSchemaVersion));
    // The tables of the old layout must be gone, or the file would hold the recipients twice and
    // the two could drift apart.
    QCOMPARE(scalar(m_path, u"SELECT count(*) FROM sqlite_master WHERE name LIKE "
                            u"'SendRunRecipient%'"_s),
             u"0"_s);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    QCOMPARE(runTablesNotice(*database), std::nullopt);
    QCOMPARE(readBack(store, 1), shown(big));
    // Run 2 was not part of the write, so this shows that the conversion covers the whole file and
    // not just the run written to.
    QCOMPARE(readBack(store, 2), shown(small));
    QCOMPARE(store.summary(1, kNow)->counts, countsOf(shown(big)));
    QCOMPARE(store.summary(2, kNow)->counts, countsOf(shown(small)));
    QCOMPARE(store.summary(2, kNow)->total, 3);
    // Position 0 was Waiting and has just been accepted, so it leaves the set.
    unfinished.removeOne(0);
    QCOMPARE(positionsOf(*store.resumeSet(1)), unfinished);
    // Its mark becomes 未确认 for good when the run is taken on.
    QVERIFY(store.takeLease(2, holder(u"b"_s), kNow, kNow + 1000));
    QCOMPARE(test::storedStates(m_path, 2), (QStringList{u"0"_s, u"5"_s, u"0"_s}));
}

// A run of a rich, commercial or each-their-own mail keeps its mail file
// and those choices; a plain run stores none. A file of the layout before
// is read as it is (its runs take on with subject and body alone), and its
// first write brings it to this layout; a deleted run's mail goes with it.
void TestSendRuns::aRunKeepsWhatItsTakeOnsNeedOfItsMail()
{
    // The rich snapshot sets every part of the mail, the commercial one below just the refusal
    // address, so one choice by itself has to be enough for a mail row.
    SendRunSnapshot rich = sampleSnapshot();
    // Every byte value a 7-bit mail file may hold, and a long body.
    QByteArray eml = "Subject: =?UTF-8?B?5oql5Lu3?=\r\nX-Field: \t~\x01\r\n\r\n";
    eml += QByteArray(300'000, 'A') + "\r\n";
    rich.mail = {eml, true, u"stop@example.com"_s, u"/home/u/报价单"_s};
    SendRunSnapshot commercial = sampleSnapshot();
    commercial.mail.refusalAddress = u"stop@example.com"_s;
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        QCOMPARE(*store.createRun(sampleSnapshot(), numberedRecipients(2)), 1);
    }
    // Back to the layout before: no table of the runs' mail.
    QCOMPARE(execSql(m_path, u"DROP TABLE SendRunMail; UPDATE SendRunSchema SET version = 3"_s),
             QString());
    const QByteArray before = fileHash(m_path);
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        QCOMPARE(runTablesNotice(*database), std::nullopt);
        // Without the table the mail reads as its default, so the snapshot equals the plain one
        // and is not reported as damage.
        QCOMPARE(*store.snapshot(1), sampleSnapshot());
    }
    QCOMPARE(fileHash(m_path), before);
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        // This write both upgrades the file and needs the new table at once, so the table has to
        // exist before the run's mail goes in.
        QCOMPARE(*store.createRun(rich, numberedRecipients(2)), 2);
        QCOMPARE(*store.createRun(commercial, numberedRecipients(1)), 3);
    }
    QCOMPARE(scalar(m_path, u"SELECT version FROM SendRunSchema"_s),
             QString::number(SendRunStore::kSchemaVersion));
    // Runs 2 and 3; the plain run 1 has no row.
    QCOMPARE(scalar(m_path, u"SELECT count(*) FROM SendRunMail"_s), u"2"_s);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    // The run from before the upgrade reads as it did, now with the table present and no row for
    // it.
    QCOMPARE(*store.snapshot(1), sampleSnapshot());
    QCOMPARE(*store.snapshot(2), rich);
    QCOMPARE(*store.snapshot(3), commercial);
    QVERIFY(store.deleteRun(2, kNow));
    QCOMPARE(scalar(m_path, u"SELECT count(*) FROM SendRunMail WHERE run = 2"_s), u"0"_s);
    // Removing the mail of run 2 must not touch that of another run.
    QCOMPARE(*store.snapshot(3), commercial);
}

void TestSendRuns::layoutBeforeSuppressionIsReadThenUpgraded()
{
    // A file of layout 2, whose counts have no column of 已屏蔽: read as it
    // is, without a write; the first write brings it to this layout and
    // keeps its counts.
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        const qint64 run = *store.createRun(sampleSnapshot(), numberedRecipients(4));
        QVERIFY(store.write(run, {change(0, RecipientState::Accepted, 250, u"2.0.0"_s, u"ok"_s),
                                  change(1, RecipientState::Failed, 550, u"5.1.1"_s, u"no"_s)}));
    }
    // Dropping the column and setting the number back turns a file just made into one of the older
    // layout, with real counts in it.
    QCOMPARE(execSql(m_path, u"ALTER TABLE SendRunCounts DROP COLUMN suppressed; "
                             u"UPDATE SendRunSchema SET version = 2"_s),
             QString());
    const QByteArray before = fileHash(m_path);
    // Of the 4 recipients one was accepted and one failed, so 2 are waiting and all other states
    // are 0.
    std::array<qint64, kRecipientStateCount> counts{};
    counts[std::size_t(RecipientState::Waiting)] = 2;
    counts[std::size_t(RecipientState::Accepted)] = 1;
    counts[std::size_t(RecipientState::Failed)] = 1;
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        // An older layout that can be read gives no notice, so the user is not bothered with it.
        QCOMPARE(runTablesNotice(*database), std::nullopt);
        const Result<SendRunSummary> summary = store.summary(1, kNow);
        QVERIFY2(summary, qPrintable(errorText(summary)));
        QCOMPARE(summary->counts, counts);
        // Positions 2 and 3, the two that no change has touched.
        QCOMPARE(positionsOf(*store.resumeSet(1)), (QList<qint64>{2, 3}));
    }
    QCOMPARE(fileHash(m_path), before);
    {
        const std::unique_ptr<Database> database = open();
        SendRunStore store(*database);
        // Suppressed is a state that the old counts have no column for, so this write works only
        // if the upgrade comes first in it.
        QVERIFY(store.write(
            1, {change(2, RecipientState::Suppressed, 0, {}, u"在屏蔽名单中"_s, false)}));
    }
    QCOMPARE(scalar(m_path, u"SELECT version FROM SendRunSchema"_s),
             QString::number(SendRunStore::kSchemaVersion));
    QCOMPARE(scalar(m_path, u"SELECT suppressed FROM SendRunCounts WHERE run = 1"_s), u"1"_s);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    // One recipient moves from Waiting to Suppressed, so the total stays at 4. The other counts
    // have to come through the upgrade unchanged.
    --counts[std::size_t(RecipientState::Waiting)];
    ++counts[std::size_t(RecipientState::Suppressed)];
    QCOMPARE(store.summary(1, kNow)->counts, counts);
    // Position 3 is still waiting; the suppressed one does not count as work left.
    QVERIFY(store.summary(1, kNow)->unfinished);
    QCOMPARE(positionsOf(*store.resumeSet(1)), QList<qint64>{3});
    // Asking for the unconfirmed as well must not bring in the suppressed one: it would come
    // first, being at position 2, but the first is still the waiting one.
    QCOMPARE(recipientStateName(store.resumeSet(1, true)->constFirst().state), u"待发"_s);
    QList<SendRunRecipient> left;
    QVERIFY(store.recipients(1, RecipientState::Suppressed, kNow,
                             [&](const SendRunRecipient& row) { left.append(row); }));
    QCOMPARE(left.size(), 1);
    QCOMPARE(left[0].address, numberedRecipients(4).at(2).address);
    QCOMPARE(left[0].reply.text, u"在屏蔽名单中"_s);
    QCOMPARE(recipientStateName(left[0].state), u"已屏蔽"_s);
    QCOMPARE(recipientStateFromName(u"已屏蔽"_s), std::optional(RecipientState::Suppressed));
}

void TestSendRuns::replayMatchesEveryWriteAcrossTheBound()
{
    // Changes of every kind, in stretches and alone, over and over, until
    // their records pass the bound past which they are replaced by one
    // record of where all stand: every read is the model of the writes.
    const QList<Recipient> list = numberedRecipients(3000);
    QList<SendRunRecipient> model = modelOf(list);
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 run = *store.createRun(sampleSnapshot(), list);
    // The seed is fixed, so each run of the test makes the same changes and a failure can be
    // repeated.
    QRandomGenerator random(11);
    qint64 written = 0;
    int rounds = 0;
    // Each stretch of a batch is one change record of about 100 bytes.
    for (; written < 2 * SendRunStore::kCompactBytes; ++rounds) {
        SendRunBatch batch;
        for (int stretch = 0; stretch < 40; ++stretch) {
            const qint64 first = random.bounded(3000);
            // One stretch in four is 1 to 39 positions long, as the upper bound is left out; the
            // others are a single position.
            const qint64 length = random.bounded(4) == 0 ? random.bounded(1, 40) : 1;
            const RecipientUpdate update{
                0, RecipientState(random.bounded(kRecipientStateCount)),
                RecipientReply{int(random.bounded(200, 600)), u"4.%1.0"_s.arg(random.bounded(8)),
                               u"reply %1 of a server that says a great deal about it"_s.arg(
                                   random.bounded(50))},
                kNow + random.bounded(100'000), random.bounded(2) == 1};
            // Cut off at the end of the list: a stretch from 2990 with a length of 39 covers 2990
            // to 2999.
            for (qint64 p = first; p < std::min<qint64>(3000, first + length); ++p) {
                RecipientUpdate one = update;
                one.position = p;
                batch.append(one);
            }
            // An estimate, as the real size is not asked for: 40, plus a reply of 51 or 52
            // characters, plus 5 for the enhanced code, makes 96 or 97 a stretch.
            written += 40 + update.reply.text.size() + update.reply.enhancedCode.size();
        }
        QVERIFY(store.write(run, batch));
        applyTo(model, batch);
        // Reading all 3000 back in every round would be slow, so it is done in the first round and
        // in every 50th after it.
        if (rounds % 50 == 0) {
            // A second store on the same database has to work from the records alone and cannot
            // use what the writing store may remember.
            SendRunStore reader(*database);
            QList<SendRunRecipient> read;
            QVERIFY(reader.recipients(run, std::nullopt, kNow,
                                      [&](const SendRunRecipient& row) { read.append(row); }));
            QCOMPARE(read, shown(model));
        }
    }
    QList<SendRunRecipient> read;
    QVERIFY(store.recipients(run, std::nullopt, kNow,
                             [&](const SendRunRecipient& row) { read.append(row); }));
    QCOMPARE(read, shown(model));
    // The counts are kept apart from the change records, so they are compared on their own.
    QCOMPARE(store.summary(run, kNow)->counts, countsOf(shown(model)));
    // In parts, as the report reads it.
    QList<SendRunRecipient> parts;
    // The end of a range is left out, so 0 to 1100, 1100 to 2200 and 2200 to 3300 meet without a
    // repeat; the last one reaches past the 3000 recipients, which has to be allowed.
    for (qint64 first = 0; first < 3000; first += 1100)
        QVERIFY(store.recipients(run, RecipientState::Deferred, kNow,
                                 [&](const SendRunRecipient& row) { parts.append(row); },
                                 {first, first + 1100}));
    QList<SendRunRecipient> deferred;
    // Taken from the model as shown, in the order of positions, which the three parts joined
    // together have to match.
    for (const SendRunRecipient& row : shown(model)) {
        if (row.state == RecipientState::Deferred)
            deferred.append(row);
    }
    QCOMPARE(parts, deferred);
    // The replay stays bounded: the records the writes made before the
    // last record of where all stand are gone, and what is left is less
    // than the bound and that record.
    QVERIFY(scalar(m_path, u"SELECT min(seq) FROM SendRunChange"_s).toInt() > rounds / 2);
    // The loop wrote about this much in all, so the sum stays below it only if older records were
    // removed on the way.
    QVERIFY(scalar(m_path, u"SELECT sum(length(data)) FROM SendRunChange"_s).toLongLong() <
            2 * SendRunStore::kCompactBytes);
}

void TestSendRuns::damagedRecordsAreNamed_data()
{
    // The rows damage the first record of the recipients or the changes written after it, by
    // changed content or by a cut.
    QTest::addColumn<QString>("damage");
    QTest::newRow("part spoilt") << u"UPDATE SendRunPart SET data = zeroblob(40)"_s;
    // Three bytes are taken off the end, so the start of the record still looks right and the
    // reader has to notice that it stops too soon.
    QTest::newRow("part cut short")
        << u"UPDATE SendRunPart SET data = substr(data, 1, length(data) - 3)"_s;
    QTest::newRow("change spoilt") << u"UPDATE SendRunChange SET data = x'0102030405'"_s;
    QTest::newRow("change of an unknown kind")
        << u"UPDATE SendRunChange SET data = x'0d0000009ea2fd5c58000000000000000000000000'"_s;
}

// A run's records that do not read back are named as damage, by every
// reader and by a write, which then writes nothing.
void TestSendRuns::damagedRecordsAreNamed()
{
    QFETCH(QString, damage);
    const std::unique_ptr<Database> database = open();
    qint64 run = 0;
    {
        SendRunStore store(*database);
        run = *store.createRun(sampleSnapshot(), numberedRecipients(4));
        // One change is written so that SendRunChange holds a record for the rows that spoil it.
        QVERIFY(store.write(run, {change(1, RecipientState::Deferred, 451)}));
    }
    QCOMPARE(execSql(m_path, damage), QString());
    const QByteArray before = fileHash(m_path);
    const QString expected = sendruntext::damaged(u"发送任务 %1 的记录无法读取"_s.arg(run));
    // A new store, so that the records have to be read from the damaged file.
    SendRunStore store(*database);
    const Result<> read = store.recipients(run, std::nullopt, kNow, [](const SendRunRecipient&) {});
    QCOMPARE(read.error().text, expected);
    // Not even a part of the set may be returned: a resume from records read halfway could leave
    // out recipients or send to some twice.
    QCOMPARE(store.resumeSet(run).error().text, expected);
    // The rows that spoil a change also try a write, which has to be refused with the same text
    // and to leave the file byte for byte as it was.
    if (damage.contains(u"SendRunChange"_s)) {
        QCOMPARE(store.write(run, {change(2, RecipientState::Accepted)}).error().text, expected);
        QCOMPARE(fileHash(m_path), before);
    }
}

// The kill test runs this executable again as its child.
int main(int argc, char** argv)
{
    // Six arguments are the program, the flag, the path, the run, the server file and the pacing.
    // Checking the number as well as the flag keeps the usual options of a test run from being
    // taken for this.
    if (argc == 6 && qstrcmp(argv[1], "--killed-writer") == 0) {
        QCoreApplication application(argc, argv);
        // The result becomes the exit code, which the parent reads; only the text "1" turns the
        // pacing on.
        return killedWriterChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong(),
                                 QString::fromLocal8Bit(argv[4]), qstrcmp(argv[5], "1") == 0);
    }
    // The application has to exist before the test object and outlive it, as the processes and the
    // writer's signals rely on it.
    QCoreApplication application(argc, argv);
    TestSendRuns test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_send_runs.moc"
