#include "addressbook/address_records.h"
#include "addressbook/send_run_journal.h"
#include "addressbook/send_run_writer.h"
#include "addressbook/send_runs.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/result_text.h"
#include "tests/support/stored_run.h"

#include <QDateTime>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace tarvolin;
using namespace Qt::StringLiterals;
using tarvolin::test::errorText;
using tarvolin::test::testConnect;

namespace {

QList<Recipient> someRecipients(int count)
{
    QList<Recipient> recipients;
    for (int i = 0; i < count; ++i)
        recipients.append(Recipient{0, u"r%1@x.com"_s.arg(i), i < count / 2 ? u"甲公司"_s : u"乙"_s,
                                    u"scope %1"_s.arg(i % 3)});
    return recipients;
}

SendRunBatch stretch(qint64 first, qint64 end, RecipientState state, int code, bool attempt)
{
    SendRunBatch batch;
    for (qint64 position = first; position < end; ++position)
        batch.append(RecipientUpdate{
            position, state,
            RecipientReply{code, code ? u"2.0.0"_s : QString(), code ? u"Ok 队列"_s : QString()},
            1'700'000'000'000 + position, attempt});
    return batch;
}

// A holder of this host whose process is gone, as a killed send leaves it.
LeaseHolder goneHolder()
{
    QProcess gone;
    gone.start(u"true"_s, {});
    gone.waitForStarted();
    const qint64 pid = gone.processId();
    gone.waitForFinished();
    return LeaseHolder{LeaseHolder::thisProcess().host, pid, u"killed-token"_s};
}

// The states, attempts and reply codes of a run's rows, in order, as one
// text per row ("1/1/250"), read by a connection of the test's own.
QStringList rows(const QString& path, qint64 run)
{
    QStringList found;
    for (const test::StoredRecipient& recipient : test::storedRecipients(path, run))
        found.append(
            u"%1/%2/%3"_s.arg(int(recipient.state)).arg(recipient.attempts).arg(recipient.code));
    return found;
}

QStringList repeated(const QString& row, int times)
{
    return QStringList(times, row);
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestSendRunJournal : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tornTailIsDroppedAndTheRestFolded_data();
    void tornTailIsDroppedAndTheRestFolded();
    void damagedJournalIsNamedAndKept_data();
    void damagedJournalIsNamedAndKept();
    void aRecordIsFoldedOnce();
    void readerFoldsAJournalLeftByAGoneHolder_data();
    void readerFoldsAJournalLeftByAGoneHolder();
    void aListCutShortIsUndoneOnlyWhenNothingWasSent_data();
    void aListCutShortIsUndoneOnlyWhenNothingWasSent();
    void foldRunsUnderAReader();
    void journalOfARunOfTheEarlierLayoutIsFoldedIntoThisOne();

private:
    DatabaseLocation location() const { return {m_path, testConnect()}; }
    std::unique_ptr<Database> open() const;
    // A new run of 10 recipients, its lease held by a killed process that
    // journaled: the snapshot (1), marks of 0..4 (2), their acceptance (3),
    // marks of 5..9 (4). The run (0 when it could not be made), the
    // journal's bytes, where its last frame begins and where the journal
    // lies.
    struct KilledRun {
        qint64 run = 0;
        QByteArray journal;
        qsizetype last = 0;
        QString path;
    };
    KilledRun makeKilledRun();
    // A new run of 10 recipients whose lease a killed process holds; 0 when
    // it could not be made.
    qint64 makeGoneHoldersRun();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    LeaseHolder m_gone;
};

std::unique_ptr<Database> TestSendRunJournal::open() const
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location());
    return opened ? std::move(*opened) : nullptr;
}

void TestSendRunJournal::init()
{
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    m_gone = goneHolder();
}

void TestSendRunJournal::cleanup()
{
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    m_dir.reset();
}

qint64 TestSendRunJournal::makeGoneHoldersRun()
{
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const Result<qint64> run =
        store.createJournaledRun(SendRunSnapshot{0,
                                                 u"主题"_s,
                                                 u"正文"_s,
                                                 {},
                                                 u"mail.test"_s,
                                                 25,
                                                 u"none"_s,
                                                 {},
                                                 u"me@x.com"_s,
                                                 u"公司"_s},
                                 10, m_gone, QDateTime::currentMSecsSinceEpoch() + 600'000);
    return run.value_or(0);
}

TestSendRunJournal::KilledRun TestSendRunJournal::makeKilledRun()
{
    const qint64 run = makeGoneHoldersRun();
    if (run == 0)
        return {};
    QByteArray bytes = journalformat::header(run, m_gone.token);
    journalformat::appendRecipients(bytes, 1, 0, someRecipients(10), 0, 10);
    journalformat::appendChanges(bytes, 2, stretch(0, 5, RecipientState::Sending, 250, true));
    journalformat::appendChanges(bytes, 3, stretch(0, 5, RecipientState::Accepted, 250, false));
    const qsizetype last = bytes.size();
    journalformat::appendChanges(bytes, 4, stretch(5, 10, RecipientState::Sending, 250, true));
    return {run, bytes, last, sendRunJournalPath(m_path, run)};
}

void TestSendRunJournal::tornTailIsDroppedAndTheRestFolded_data()
{
    // Bytes of the last frame kept; -1: all, its CRC spoilt; -3: zeros in
    // its place and past it, as a file grown by a power loss holds them.
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("lastKept");
    QTest::newRow("whole") << 1'000'000 << true;
    QTest::newRow("cut in its length") << 3 << false;
    QTest::newRow("cut in its payload") << 20 << false;
    QTest::newRow("one byte short") << -2 << false;
    QTest::newRow("its last byte spoilt") << -1 << false;
    QTest::newRow("zeros in its place") << -3 << false;
}

// A kill, or a power loss, in the middle of the journal's last write: the
// frame cut short is dropped, all before it folded by the next holder.
void TestSendRunJournal::tornTailIsDroppedAndTheRestFolded()
{
    QFETCH(int, cut);
    QFETCH(bool, lastKept);
    auto [run, journal, last, path] = makeKilledRun();
    QVERIFY(run > 0);
    if (cut == -1)
        journal[journal.size() - 1] = char(journal.back() ^ 0x5a);
    else if (cut == -2)
        journal.chop(1);
    else if (cut == -3)
        journal = journal.left(last) + QByteArray(4096, '\0');
    else
        journal.truncate(std::min<qsizetype>(journal.size(), last + cut));
    QVERIFY(writeFile(path, journal));

    const Result<JournalContents> read = readSendRunJournal(path);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(read->tornTail, !lastKept);
    QCOMPARE(read->records.size(), lastKept ? 4 : 3);

    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunLease> taken =
        store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000);
    QVERIFY2(taken, qPrintable(errorText(taken)));
    QVERIFY(!QFileInfo::exists(path));
    // 0..4 accepted; the marks of 5..9, when they are there, are all that
    // is known of their message: 未确认.
    QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + (lastKept ? repeated(u"5/1/250"_s, 5)
                                                                      : repeated(u"0/0/0"_s, 5)));
    const Result<SendRunSummary> summary = store.summary(run, now);
    QVERIFY(summary);
    QCOMPARE(summary->total, 10);
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QCOMPARE(summary->count(RecipientState::Unconfirmed), lastKept ? 5 : 0);
    QCOMPARE(summary->count(RecipientState::Waiting), lastKept ? 0 : 5);
    // What resume sends: the 待发 alone, never the accepted.
    QCOMPARE(store.resumeSet(run)->size(), lastKept ? 0 : 5);
}

void TestSendRunJournal::damagedJournalIsNamedAndKept_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a frame before the last spoilt") << u"middle"_s;
    QTest::newRow("of another run") << u"run"_s;
    QTest::newRow("of another holder, with records not folded") << u"holder"_s;
    QTest::newRow("no journal at all") << u"foreign"_s;
}

// A journal that cannot be trusted is never folded nor deleted: the one
// who takes the run on, a reader and a deletion are told what it is.
void TestSendRunJournal::damagedJournalIsNamedAndKept()
{
    QFETCH(QString, damage);
    auto [run, journal, last, path] = makeKilledRun();
    QVERIFY(run > 0);
    QString expected;
    if (damage == u"middle"_s) {
        journal[last - 3] = char(journal[last - 3] ^ 0x01);
        expected = u"在第"_s;
    } else if (damage == u"run"_s) {
        QByteArray other = journalformat::header(run + 7, m_gone.token);
        journal = other + journal.mid(journalformat::header(run, m_gone.token).size());
        expected = journaltext::ofAnotherRun(path, run + 7, run);
    } else if (damage == u"holder"_s) {
        QByteArray other = journalformat::header(run, u"someone-else"_s);
        journal = other + journal.mid(journalformat::header(run, m_gone.token).size());
        expected = journaltext::ofAnotherHolder(path, run);
    } else {
        journal = "sqlite? no: a file the user put here\n";
        expected = journaltext::notAJournal(path);
    }
    QVERIFY(writeFile(path, journal));

    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunLease> taken =
        store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000);
    QVERIFY(!taken);
    QVERIFY2(taken.error().text.contains(expected), qPrintable(taken.error().text));
    QVERIFY(taken.error().text.contains(path));
    const Result<SendRunSummary> summary = store.summary(run, now);
    QVERIFY(!summary);
    QCOMPARE(summary.error().text, taken.error().text);
    QCOMPARE(fileBytes(path), journal);
    // The lease is not taken: nothing was changed.
    QCOMPARE(rows(m_path, run), QStringList());
    // Deleting the run deletes a journal read as the run's, whoever wrote
    // it, and no other file.
    const bool ofTheRun = damage == u"holder"_s;
    QCOMPARE(bool(store.deleteRun(run, now)), ofTheRun);
    QCOMPARE(QFileInfo::exists(path), !ofTheRun);
}

// Folds applied again (a commit whose journal's removal a kill cut short,
// a journal folded by one and read again by another) change nothing twice.
void TestSendRunJournal::aRecordIsFoldedOnce()
{
    auto [run, journal, last, path] = makeKilledRun();
    QVERIFY(run > 0);
    QVERIFY(writeFile(path, journal));
    const Result<JournalContents> read = readSendRunJournal(path);
    QVERIFY(read);

    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + 600'000;
    QVERIFY(store.fold(run, read->records, &m_gone, until));
    QCOMPARE(*store.foldedSequence(run), quint64(4));
    QVERIFY(store.fold(run, read->records, &m_gone, until));
    QVERIFY(store.fold(run, read->records.mid(2), &m_gone, until));
    const QStringList once = repeated(u"1/1/250"_s, 5) + repeated(u"6/1/250"_s, 5);
    QCOMPARE(rows(m_path, run), once);

    // Taken over with the journal still there: nothing of it again.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + repeated(u"5/1/250"_s, 5));
    const Result<SendRunSummary> summary = store.summary(run, now);
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 5);
    QCOMPARE(summary->total, 10);

    // A spent journal of a holder before that one (all of it folded) is
    // removed by the next taker, not taken for damage.
    QVERIFY(store.releaseLease(run, LeaseHolder::thisProcess()));
    QVERIFY(writeFile(path, journal));
    QVERIFY(store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + repeated(u"5/1/250"_s, 5));
}

void TestSendRunJournal::readerFoldsAJournalLeftByAGoneHolder_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("file writable") << false;
    QTest::newRow("file read-only") << true;
}

// The list of runs, a run's counts and its recipients read after a kill,
// before anybody took the run on: nobody the killed send sent to reads as
// 待发. A reader that can write folds the journal; one that cannot reads it
// on top of the tables.
void TestSendRunJournal::readerFoldsAJournalLeftByAGoneHolder()
{
    QFETCH(bool, readOnly);
    auto [run, journal, last, path] = makeKilledRun();
    QVERIFY(run > 0);
    QVERIFY(writeFile(path, journal));
    if (readOnly && QProcess::execute(u"chattr"_s, {u"+i"_s, m_path}) != 0)
        QSKIP("chattr cannot make the file read-only here");
    const auto writable = qScopeGuard([&] {
        if (readOnly)
            QProcess::execute(u"chattr"_s, {u"-i"_s, m_path});
    });

    const std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<QList<SendRunSummary>> runs = store.runs(now);
    QVERIFY2(runs, qPrintable(errorText(runs)));
    QCOMPARE(runs->size(), 1);
    const SendRunSummary& summary = runs->first();
    QCOMPARE(summary.total, 10);
    QCOMPARE(summary.count(RecipientState::Accepted), 5);
    QCOMPARE(summary.count(RecipientState::Unconfirmed), 5);
    QCOMPARE(summary.count(RecipientState::Waiting), 0);
    QVERIFY(!summary.lease);

    QStringList read;
    QVERIFY(store.recipients(run, std::nullopt, now, [&](const SendRunRecipient& row) {
        read.append(u"%1 %2 %3 %4"_s.arg(row.position)
                        .arg(row.address, recipientStateName(row.state))
                        .arg(row.attempts));
    }));
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected.append(u"%1 r%1@x.com %2 1"_s.arg(i).arg(i < 5 ? u"已接受"_s : u"未确认"_s));
    QCOMPARE(read, expected);
    QStringList unconfirmed;
    QVERIFY(
        store.recipients(run, RecipientState::Unconfirmed, now,
                         [&](const SendRunRecipient& row) { unconfirmed.append(row.address); }));
    QCOMPARE(unconfirmed.size(), 5);

    QCOMPARE(QFileInfo::exists(path), readOnly);
    if (!readOnly) {
        QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + repeated(u"5/1/250"_s, 5));
        QVERIFY(!store.summary(run, now)->lease); // given up again at once
    } else {
        QCOMPARE(fileBytes(path), journal);
    }
}

void TestSendRunJournal::aListCutShortIsUndoneOnlyWhenNothingWasSent_data()
{
    QTest::addColumn<bool>("replied");
    QTest::newRow("nothing sent") << false;
    QTest::newRow("replies journaled") << true;
}

// A journal that holds only the first part of a new run's list, as a kill
// before the list was written leaves it: the run sent nothing and is
// undone. Should the journal tell of replies all the same (a disk that lost
// part of what it had said was written), the run did send: it is kept with
// what it tells, named as cut short, and not taken on.
void TestSendRunJournal::aListCutShortIsUndoneOnlyWhenNothingWasSent()
{
    QFETCH(bool, replied);
    const qint64 run = makeGoneHoldersRun();
    QVERIFY(run > 0);
    QByteArray bytes = journalformat::header(run, m_gone.token);
    journalformat::appendRecipients(bytes, 1, 0, someRecipients(10), 0, 6);
    if (replied) {
        journalformat::appendChanges(bytes, 2, stretch(0, 5, RecipientState::Sending, 250, true));
        journalformat::appendChanges(bytes, 3, stretch(0, 5, RecipientState::Accepted, 250, false));
    }
    const QString path = sendRunJournalPath(m_path, run);
    QVERIFY(writeFile(path, bytes));

    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunLease> taken =
        store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000);
    QVERIFY(!taken);
    QVERIFY(!QFileInfo::exists(path));
    if (!replied) {
        QCOMPARE(taken.error().text, sendruntext::interrupted(run));
        QVERIFY(store.runs(now)->isEmpty());
        return;
    }
    QCOMPARE(taken.error().text, sendruntext::listCutShort(run, 6, 10));
    const Result<SendRunSummary> summary = store.summary(run, now);
    QVERIFY2(summary, qPrintable(errorText(summary)));
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QVERIFY(!summary->lease);
    QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + repeated(u"0/0/0"_s, 1));
    // Asked again, it answers the same and keeps the run.
    const Result<SendRunLease> again =
        store.takeLease(run, LeaseHolder::thisProcess(), now, now + 60'000);
    QCOMPARE(errorText(again), sendruntext::listCutShort(run, 6, 10));
    QCOMPARE(store.runs(now)->size(), 1);
}

// A run of many recipients sent and folded while another connection reads
// it again and again, and holds a read open for a while: every read sees a
// whole fold (the counts add up to the run's size), the folds wait for the
// reader and go on, and at the end the tables hold everything and the
// journal is gone.
void TestSendRunJournal::foldRunsUnderAReader()
{
    constexpr int kCount = 20'000;
    const LeaseHolder me = LeaseHolder::thisProcess();
    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<qint64> run =
        store.createJournaledRun(SendRunSnapshot{}, kCount, me, now + 600'000);
    QVERIFY(run);
    Result<std::unique_ptr<SendRunWriter>> writer =
        SendRunWriter::start(location(), *run, me, someRecipients(kCount));
    QVERIFY2(writer, qPrintable(errorText(writer)));
    const QString path = (*writer)->journalPath();
    QVERIFY(QFileInfo::exists(path));

    sqlite3* reader = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(m_path).constData(), &reader), SQLITE_OK);
    const auto closeReader = qScopeGuard([&] { sqlite3_close(reader); });
    // Its read waits, as every connection of the program's does, while a
    // fold commits.
    sqlite3_busy_timeout(reader, 5000);
    int reads = 0;
    const auto readAll = [&] {
        const Result<SendRunSummary> summary =
            store.summary(*run, QDateTime::currentMSecsSinceEpoch());
        QVERIFY2(summary, qPrintable(errorText(summary)));
        QCOMPARE(summary->total, kCount);
        qint64 counted = 0;
        for (const qint64 count : summary->counts)
            counted += count;
        QCOMPARE(counted, kCount);
        qint64 seen = 0;
        QVERIFY(store.recipients(*run, std::nullopt, QDateTime::currentMSecsSinceEpoch(),
                                 [&](const SendRunRecipient&) { ++seen; }));
        QVERIFY(seen <= kCount);
        ++reads;
    };
    constexpr int kMessage = 100;
    for (int first = 0; first < kCount; first += kMessage) {
        QVERIFY((*writer)->submit(
            stretch(first, first + kMessage, RecipientState::Sending, 250, true)));
        QVERIFY((*writer)->submit(
            stretch(first, first + kMessage, RecipientState::Accepted, 250, false)));
        if (first % 2000 == 0) {
            readAll();
            if (QTest::currentTestFailed())
                return;
        }
        if (first == kCount / 2) {
            // A read held open across several folds' time.
            QCOMPARE(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM SendRunPart;", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
            QTest::qWait(3 * SendRunWriter::kFoldMs);
            QCOMPARE(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
    QVERIFY2((*writer)->finish(), qPrintable(errorText((*writer)->status())));
    writer->reset();
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(store.releaseLease(*run, me));
    readAll();
    const Result<SendRunSummary> summary = store.summary(*run, QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(summary->count(RecipientState::Accepted), kCount);
    QCOMPARE(rows(m_path, *run), repeated(u"1/1/250"_s, kCount));
    QVERIFY(reads > 5);
    // The send left a record a fold for every reader to replay, not one
    // for each of its 400 batches of changes.
    sqlite3_stmt* statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(reader, "SELECT count(*) FROM SendRunChange WHERE run = ?", -1,
                                &statement, nullptr),
             SQLITE_OK);
    sqlite3_bind_int64(statement, 1, *run);
    QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
    const int records = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    QVERIFY2(records >= 1 && records < 2 * kCount / kMessage, qPrintable(QString::number(records)));
}

// A send of the version before killed after one fold: the first marks in
// its rows, the rest in its journal. The first reader that can write brings
// the file to this layout and folds the journal after what the rows hold.
void TestSendRunJournal::journalOfARunOfTheEarlierLayoutIsFoldedIntoThisOne()
{
    auto [run, journal, last, path] = makeKilledRun();
    QVERIFY(run > 0);
    QVERIFY(writeFile(path, journal));
    const QList<Recipient> list = someRecipients(10);
    QList<SendRunRecipient> rowsMade;
    for (int i = 0; i < 10; ++i)
        rowsMade.append(SendRunRecipient{
            i, list.at(i).address, list.at(i).company, list.at(i).scope,
            i < 5 ? RecipientState::Sending : RecipientState::Waiting,
            i < 5 ? RecipientReply{250, {}, {}} : RecipientReply{}, 0, i < 5 ? 1 : 0});
    QCOMPARE(test::toEarlierLayout(m_path, {{run, rowsMade}}), QString());
    QCOMPARE(test::execSql(m_path, u"UPDATE SendRunCounts SET journal_seq = 2, rows_made = 10, "
                                   u"waiting = 5, sending = 5"_s),
             QString());

    const std::unique_ptr<Database> database = open();
    SendRunStore store(*database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunSummary> summary = store.summary(run, now);
    QVERIFY2(summary, qPrintable(errorText(summary)));
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 5);
    QCOMPARE(summary->total, 10);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(rows(m_path, run), repeated(u"1/1/250"_s, 5) + repeated(u"5/1/250"_s, 5));
    QStringList addresses;
    QVERIFY(store.recipients(run, std::nullopt, now,
                             [&](const SendRunRecipient& row) { addresses.append(row.address); }));
    QCOMPARE(addresses.size(), 10);
    QCOMPARE(addresses.last(), u"r9@x.com"_s);
}

QTEST_GUILESS_MAIN(TestSendRunJournal)
#include "test_send_run_journal.moc"
