/*
 * Runs SharedRunStore against a live PostgreSQL server that is started once for all the tests. A
 * test gets its database from newDatabase(), connects with open() under a role that may only read
 * and write, makes a run, and then plays one or more senders. A sender's cycle is takeBatch, write
 * and release, with renew to keep a batch longer; the checks read the outcome back through
 * summary, recipients and senders. The table-driven test keeps one database for all its rows. Some
 * tests rebuild the name of their database from the m_databases counter, so they must do so before
 * another database is made.
 */
#include "addressbook/address_schema.h"
#include "addressbook/postgres_database.h"
#include "addressbook/shared_runs.h"
#include "addressbook/suppression_list.h"
#include "tests/support/postgres_server.h"
#include "tests/support/result_text.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <mutex>
#include <thread>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

QList<Recipient> someRecipients(int count)
{
    QList<Recipient> recipients;
    for (int i = 0; i < count; ++i)
        recipients.append({0, QStringLiteral("u%1@example.test").arg(i),
                           QStringLiteral("公司 \"%1\" \\ ,{}").arg(i), QStringLiteral("S")});
    return recipients;
}

// The number is the same for each holder, so only the two strings tell holders apart. The prefix
// "desk-" is also relied on by the check of who sent what, which cuts it off to get the name back.
LeaseHolder holderNamed(const QString& name)
{
    return LeaseHolder{QStringLiteral("desk-") + name, 100, QStringLiteral("token-") + name};
}

// The time follows from the position, so position 7 gets 1007. The code is 250 unless given; the
// rest of the reply stays the same, even for a refusal with 550.
RecipientUpdate change(qint64 position, RecipientState state, int code = 250)
{
    RecipientUpdate update;
    update.position = position;
    update.state = state;
    update.reply = {code, QStringLiteral("2.0.0"), QStringLiteral("Ok")};
    update.atMs = 1000 + position;
    // Only the Sending change carries the attempt flag, so a recipient that goes from Sending to
    // Accepted is flagged for one attempt, not two.
    update.attempt = state == RecipientState::Sending;
    return update;
}

// The positions of a batch.
QList<qint64> positionsOf(const SharedRunBatch& batch)
{
    // The order of the batch is kept, so comparing with a literal list also checks the order in
    // which the store hands recipients out. A test that merges several batches has to sort first.
    QList<qint64> positions;
    for (const SendRunRecipient& recipient : batch.recipients)
        positions.append(recipient.position);
    return positions;
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared, with initTestCase before
// and cleanupTestCase after them, and a slot ending in _data fills the table of the test it is
// named after. Each test has its own database, so tests can be added or moved freely.
class TestSharedRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void aRunKeepsItsSnapshotAndList();
    void sendersAtOnceTakeEachRecipientOnce();
    void aBatchWhoseLeaseRanOutReturnsToTheRun();
    void aRenewedLeaseKeepsTheBatch();
    void aTakeLeavesTheSuppressedOut_data();
    void aTakeLeavesTheSuppressedOut();
    void suppressedRecipientsAreNeverTakenAndNamedByNoSender();
    void tablesOfANewerProgramAreRefused();

private:
    // A new database with the address book and the run tables made by its
    // owner; the URL of its user, who may only read and write.
    QString newDatabase();
    // Connects under the role named in the URL, so newDatabase() uses it for the owner as well as
    // the user. A failure is logged and gives null; the caller has to check the pointer before it
    // builds a store on it.
    std::unique_ptr<Database> open(const QString& url)
    {
        Result<std::unique_ptr<Database>> opened = openPostgresDatabase(url, QString());
        if (!opened)
            qWarning("%s", qPrintable(errorText(opened)));
        return opened ? std::move(*opened) : nullptr;
    }

    PostgresServer m_server;
    QTemporaryDir m_files;
    // Counts the databases made and is at the same time the number in the newest one's name: after
    // the third call of newDatabase() that is runs3.
    int m_databases = 0;
    QString m_spellings; // the database of aTakeLeavesTheSuppressedOut's runs
};

void TestSharedRuns::initTestCase()
{
    // A skip in initTestCase skips the test functions too, so a machine without the server
    // programs reports a skip instead of a row of failures.
    if (!PostgresServer::available())
        QSKIP("the PostgreSQL server programs (Debian package postgresql) are not installed");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    // The programs started find the passwords as this process does.
    QVERIFY(m_server.usePasswordFile(m_files.filePath(QStringLiteral("pgpass"))));
}

void TestSharedRuns::cleanupTestCase()
{
    m_server.stop();
}

// Goes through four steps in a fixed order: the database, the owner's address tables, the attempt
// of the plain user, the owner's run tables. The check macros of Qt Test return without a value
// and so do not fit a function that returns a string; failures are therefore logged, and the URL
// is returned in any case.
QString TestSharedRuns::newDatabase()
{
    const QString name = QStringLiteral("runs%1").arg(++m_databases);
    QString error;
    if (!m_server.createDatabase(name, &error))
        qWarning("%s", qPrintable(error));
    const QString owner = m_server.url(name, PostgresServer::kOwner);
    if (const Result<> made = createAddressDatabase(owner, {}); !made)
        qWarning("%s", qPrintable(errorText(made)));
    const QString user = m_server.url(name, PostgresServer::kUser);
    // The user may not make tables: the run tables are the owner's to make.
    if (std::unique_ptr<Database> database = open(user)) {
        // This has to happen while the run tables do not exist yet. Once the owner has made them,
        // createRun under this same role is expected to succeed, and the tests below depend on it.
        const Result<qint64> refused = SharedRunStore(*database).createRun({}, someRecipients(1));
        if (refused)
            qWarning("the user role made the run tables");
    }
    if (std::unique_ptr<Database> database = open(owner)) {
        if (const Result<> made = SharedRunStore(*database).makeTables(); !made)
            qWarning("%s", qPrintable(errorText(made)));
    }
    return user;
}

// Stores one snapshot and a long list, then reads both back. The subject has both kinds of quotes,
// the body has line breaks and a placeholder in braces, and all of it must come back unchanged,
// since the whole snapshot is compared at once.
void TestSharedRuns::aRunKeepsItsSnapshotAndList()
{
    std::unique_ptr<Database> database = open(newDatabase());
    QVERIFY(database);
    SharedRunStore store(*database);
    SendRunSnapshot snapshot;
    snapshot.createdMs = 1'700'000'000'000;
    snapshot.subject = QStringLiteral("主题 'quoted' \"twice\"");
    snapshot.body = QStringLiteral("正文\r\n{公司名称}\r\n");
    snapshot.documentPath = QStringLiteral("/tmp/m.tvl");
    snapshot.server = QStringLiteral("smtp.example.test");
    snapshot.port = 465;
    snapshot.security = QStringLiteral("ssl");
    snapshot.login = QStringLiteral("login");
    snapshot.sender = QStringLiteral("s@example.test");
    snapshot.company = QStringLiteral("公司");
    // An uneven count: in blocks of 1,000, say, it would be 12 full ones and a rest of 345, so a
    // store that lost the last partial block would be caught by the final count.
    const QList<Recipient> recipients = someRecipients(12'345);
    const Result<qint64> run = store.createRun(snapshot, recipients);
    QVERIFY2(run, qPrintable(errorText(run)));
    const Result<SendRunSnapshot> stored = store.snapshot(*run);
    QVERIFY2(stored, qPrintable(errorText(stored)));
    QCOMPARE(*stored, snapshot);
    qint64 position = 0;
    // Differences are gathered in a flag because a check macro inside the callback would leave
    // only the callback, once for each of thousands of rows. The verdict is given once, after the
    // reading.
    bool same = true;
    // With nullopt no state is asked for, where other tests name one. The counter serves two
    // purposes: it demands the positions 0, 1, 2 and so on without gap or disorder, and at the end
    // it is the number of recipients read.
    const Result<> read = store.recipients(*run, std::nullopt, [&](const SendRunRecipient& r) {
        same = same && r.position == position && r.address == recipients[position].address &&
               r.company == recipients[position].company && r.state == RecipientState::Waiting;
        ++position;
    });
    QVERIFY2(read, qPrintable(errorText(read)));
    QVERIFY(same);
    QCOMPARE(position, recipients.size());
    // The database is new and holds this single run, so the next number belongs to none. The error
    // must name the number that was asked for.
    QVERIFY(!store.snapshot(*run + 1));
    QCOMPARE(store.snapshot(*run + 1).error().text, sendruntext::noSuchRun(*run + 1));
}

// Lets six threads compete for one run and collects the positions each was given. If a recipient
// went to two senders, or to none, the sorted list would no longer be 0 to 5999. Batches of 97 do
// not divide 6000 evenly (61 batches leave 83), so a short batch has to be handled as well.
void TestSharedRuns::sendersAtOnceTakeEachRecipientOnce()
{
    const QString url = newDatabase();
    qint64 run = 0;
    constexpr int kRecipients = 6000;
    {
        std::unique_ptr<Database> database = open(url);
        QVERIFY(database);
        const Result<qint64> made =
            SharedRunStore(*database).createRun({}, someRecipients(kRecipients));
        QVERIFY2(made, qPrintable(errorText(made)));
        run = *made;
    }
    // Six senders at once, each with a connection of its own, take small
    // batches, "send" them and give them back until nothing is left.
    constexpr int kSenders = 6;
    // Guards taken and failures, which all the threads fill. The connection, the store and the
    // holder belong to one thread each and need no lock.
    std::mutex mutex;
    QList<qint64> taken;
    QStringList failures;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // s is copied because the loop goes on changing it; everything else is captured by
        // reference and must outlive the threads. For that reason no check macro may stand between
        // here and the joins: returning early would destroy running threads and end the program.
        senders.emplace_back([&, s] {
            std::unique_ptr<Database> database = open(url);
            if (!database) {
                const std::lock_guard lock(mutex);
                failures << QStringLiteral("no connection");
                return;
            }
            SharedRunStore store(*database);
            const LeaseHolder holder = holderNamed(QString::number(s));
            for (;;) {
                Result<SharedRunTake> take =
                    store.takeBatch(run, holder, QStringLiteral("acc%1").arg(s), 97, 60'000);
                // A take without a batch ends this sender even while others still hold some.
                // Nothing is missed by that, because the others bring their recipients to Accepted
                // before they release them.
                if (!take || !take->batch) {
                    const std::lock_guard lock(mutex);
                    if (!take)
                        failures << take.error().text;
                    return;
                }
                // As in a real send, the mark goes to the database in a write of its own before
                // the result does. The first write names no account and the second does; the check
                // of the senders below expects the named one.
                SendRunBatch changes;
                for (const SendRunRecipient& recipient : take->batch->recipients)
                    changes << change(recipient.position, RecipientState::Sending);
                Result<> written = store.write(*take->batch, holder, QString(), changes);
                changes.clear();
                for (const SendRunRecipient& recipient : take->batch->recipients)
                    changes << change(recipient.position, RecipientState::Accepted);
                // Each step runs only if the one before succeeded, so written holds the first
                // error when they are done, and a batch is released only after both writes.
                if (written)
                    written =
                        store.write(*take->batch, holder, QStringLiteral("acc%1").arg(s), changes);
                if (written)
                    written = store.release(*take->batch, holder);
                // Locked only now, after the database work, so that the senders really overlap in
                // the store instead of waiting for each other here.
                const std::lock_guard lock(mutex);
                if (!written)
                    failures << written.error().text;
                taken << positionsOf(*take->batch);
            }
        });
    }
    // Once all threads have ended, failures and taken can be read without the mutex. The batches
    // were appended in whatever order the threads finished them, hence the sort before the
    // comparison.
    for (std::thread& sender : senders)
        sender.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    QCOMPARE(taken.size(), kRecipients);
    std::sort(taken.begin(), taken.end());
    for (int i = 0; i < kRecipients; ++i)
        QCOMPARE(taken[i], qint64(i));

    std::unique_ptr<Database> database = open(url);
    SharedRunStore store(*database);
    const Result<SendRunSummary> summary = store.summary(run);
    QVERIFY2(summary, qPrintable(errorText(summary)));
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(kRecipients));
    QVERIFY(!summary->unfinished);
    QVERIFY(!summary->lease);
    // Who sent what adds up to the run.
    const Result<QList<SharedRunSender>> who = store.senders(run);
    QVERIFY2(who, qPrintable(errorText(who)));
    // How the work is spread is up to the scheduler, so six is not demanded. With a single sender,
    // though, nothing would have been tested at once.
    QVERIFY(who->size() >= 2);
    qint64 total = 0;
    for (const SharedRunSender& sender : *who) {
        QVERIFY(sender.host.startsWith(QStringLiteral("desk-")));
        // Cuts "desk-" off the host: desk-3 leaves 3, and the account must be acc3. This shows
        // that the counts of one sender were not credited to another.
        QCOMPARE(sender.account, QStringLiteral("acc%1").arg(sender.host.mid(5)));
        QCOMPARE(sender.counts[std::size_t(RecipientState::Accepted)], sender.total);
        total += sender.total;
    }
    QCOMPARE(total, qint64(kRecipients));
}

// Sender A takes ten recipients, gets through four of them and disappears; sender B then takes
// over. Of A's ten, 0 and 1 were marked without a result, 2 was accepted, 3 was refused, and 4 to
// 9 were never touched. Only the last group may be sent by B.
void TestSharedRuns::aBatchWhoseLeaseRanOutReturnsToTheRun()
{
    std::unique_ptr<Database> first = open(newDatabase());
    QVERIFY(first);
    SharedRunStore a(*first);
    const Result<qint64> run = a.createRun({}, someRecipients(30));
    QVERIFY2(run, qPrintable(errorText(run)));
    const LeaseHolder holderA = holderNamed(QStringLiteral("a"));
    // The lease of 400 ms has to last through A's write and B's first take below, and has to be
    // over after the wait of 600 ms. Change these two times only together.
    Result<SharedRunTake> taken = a.takeBatch(*run, holderA, QStringLiteral("acc"), 10, 400);
    QVERIFY2(taken && taken->batch,
             qPrintable(taken ? QStringLiteral("no batch") : errorText(taken)));
    const SharedRunBatch batchA = *taken->batch;
    QCOMPARE(positionsOf(batchA), (QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // 0 and 1 marked before their message's final dot; 2 accepted; 3 refused.
    QVERIFY(a.write(batchA, holderA, QStringLiteral("acc"),
                    {change(0, RecipientState::Sending), change(1, RecipientState::Sending),
                     change(2, RecipientState::Sending), change(2, RecipientState::Accepted),
                     change(3, RecipientState::Failed, 550)}));

    // Held, the batch is no other sender's.
    Result<std::unique_ptr<Database>> opened = openPostgresDatabase(
        m_server.url(QStringLiteral("runs%1").arg(m_databases), PostgresServer::kUser), QString());
    QVERIFY(opened);
    SharedRunStore b(**opened);
    const LeaseHolder holderB = holderNamed(QStringLiteral("b"));
    // B asks for 100 and gets what is free, beginning at 10, right behind A's batch. It writes
    // nothing before the release, so all of these must be available again in the next take.
    taken = b.takeBatch(*run, holderB, QStringLiteral("acc"), 100, 60'000);
    QVERIFY(taken && taken->batch);
    QCOMPARE(taken->batch->recipients.first().position, 10);
    QVERIFY(b.release(*taken->batch, holderB));

    QTest::qWait(600); // A's lease runs out; A is gone
    // Nothing tidies up between the end of the lease and this call; by the time this take returns,
    // A's untouched recipients must have become free again.
    taken = b.takeBatch(*run, holderB, QStringLiteral("acc"), 100, 60'000);
    QVERIFY2(taken && taken->batch,
             qPrintable(taken ? QStringLiteral("no batch") : errorText(taken)));
    // What A had not sent is back; what it marked is not sent again.
    QList<qint64> expected{4, 5, 6, 7, 8, 9};
    for (qint64 p = 10; p < 30; ++p)
        expected << p;
    QCOMPARE(positionsOf(*taken->batch), expected);
    const Result<SendRunSummary> summary = b.summary(*run);
    QVERIFY(summary);
    // Whether the server took the messages to 0 and 1 cannot be known, so they become Unconfirmed
    // rather than Waiting, which would risk sending twice. No recipient stays in Sending.
    QCOMPARE(summary->count(RecipientState::Unconfirmed), 2);
    QCOMPARE(summary->count(RecipientState::Accepted), 1);
    QCOMPARE(summary->count(RecipientState::Failed), 1);
    QCOMPARE(summary->count(RecipientState::Sending), 0);

    // A, back late, can neither write nor renew: B's recipients stay B's.
    const Result<> late =
        a.write(batchA, holderA, QStringLiteral("acc"), {change(4, RecipientState::Sending)});
    QVERIFY(!late);
    QCOMPARE(late.error().text, sharedruntext::leaseLost(*run, batchA.id));
    QVERIFY(!a.renew(batchA.id, holderA, 60'000));
    // Nor can it write a recipient of B's batch under its own.
    SharedRunBatch stolen = batchA;
    stolen.id = taken->batch->id;
    QVERIFY(!a.write(stolen, holderA, QString(), {change(4, RecipientState::Sending)}));
    bool waiting = false;
    // Lists the waiting recipients only, so finding position 4 among them proves that the refused
    // writes changed nothing. It also shows that a recipient in a held batch still counts as
    // Waiting until it is marked.
    QVERIFY(b.recipients(*run, RecipientState::Waiting,
                         [&](const SendRunRecipient& r) { waiting = waiting || r.position == 4; }));
    QVERIFY(waiting);

    // A batch given up with a mark left (its send cut short) leaves it 未确认.
    QVERIFY(b.write(*taken->batch, holderB, QString(), {change(4, RecipientState::Sending)}));
    QVERIFY(b.release(*taken->batch, holderB));
    QCOMPARE(b.summary(*run)->count(RecipientState::Unconfirmed), 3);
    // Of the 30, positions 0 to 3 were dealt with under A and 4 was cut short under B. The other
    // 25, 5 to 29, are waiting again after the release.
    QCOMPARE(b.summary(*run)->count(RecipientState::Waiting), 30 - 4 - 1);
}

// Renews a lease of 400 ms eight times at steps of 150 ms, 1,200 ms in all. Without renewal it
// would have run out in the third round, at 450 ms, and the other sender would have been given the
// batch.
void TestSharedRuns::aRenewedLeaseKeepsTheBatch()
{
    const QString url = newDatabase();
    std::unique_ptr<Database> first = open(url);
    std::unique_ptr<Database> second = open(url);
    QVERIFY(first && second);
    SharedRunStore a(*first);
    SharedRunStore b(*second);
    const Result<qint64> run = a.createRun({}, someRecipients(10));
    QVERIFY(run);
    const LeaseHolder holderA = holderNamed(QStringLiteral("a"));
    const LeaseHolder holderB = holderNamed(QStringLiteral("b"));
    const Result<SharedRunTake> taken = a.takeBatch(*run, holderA, QString(), 500, 400);
    QVERIFY(taken && taken->batch);
    for (int i = 0; i < 8; ++i) {
        QTest::qWait(150);
        QVERIFY(a.renew(taken->batch->id, holderA, 400));
        const Result<SharedRunTake> other = b.takeBatch(*run, holderB, QString(), 500, 400);
        QVERIFY2(other, qPrintable(errorText(other)));
        // Getting no batch is not an error. The sender learns how many recipients others hold and
        // when the next lease ends; that value is a remaining time, not a clock time, since it may
        // not exceed the 400 ms of the lease.
        QVERIFY(!other->batch);
        // Held elsewhere: the other sender waits for it rather than ending.
        QCOMPARE(other->heldElsewhere, 10);
        QVERIFY(other->nextExpiryMs > 0 && other->nextExpiryMs <= 400);
    }
    QVERIFY(a.write(*taken->batch, holderA, QString(),
                    {change(0, RecipientState::Sending), change(0, RecipientState::Accepted)}));
    QVERIFY(a.release(*taken->batch, holderA));
    const Result<SharedRunTake> other = b.takeBatch(*run, holderB, QString(), 500, 400);
    QVERIFY(other && other->batch);
    QCOMPARE(other->batch->recipients.size(), 9);
    QCOMPARE(b.summary(*run)->count(RecipientState::Accepted), 1);
    // B has not released its batch, so the summary must show B's lease and no trace of A's.
    QCOMPARE(b.summary(*run)->lease->holder, holderB);
}

// The rows share one database and nothing takes their entries off the list again. Each row
// therefore needs an address of its own (a1, b2, c3 and so on); a repeated one could be left out
// because of an earlier row's entry.
void TestSharedRuns::aTakeLeavesTheSuppressedOut_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("leftOut");
    QTest::newRow("the same") << "a1@example.test"
                              << "a1@example.test" << true;
    QTest::newRow("A to Z in another case") << "Ab2@Example.TEST"
                                            << "aB2@example.test" << true;
    QTest::newRow("ends with spaces") << " c3@example.test\t"
                                      << "c3@example.test" << true;
    // xn--fsqu00a.xn--fiqs8s is the ASCII form of 例子.中国, so this row and the next check one pair
    // of spellings in both directions.
    QTest::newRow("domain in Unicode, listed in ASCII") << "d4@例子.中国"
                                                        << "d4@xn--fsqu00a.xn--fiqs8s" << true;
    QTest::newRow("domain in ASCII, listed in Unicode") << "e5@xn--fsqu00a.xn--fiqs8s"
                                                        << "e5@例子.中国" << true;
    // Here the listed address is the beginning of the recipient's, in the next row it is the end.
    // Neither may match, which rules out comparing parts of addresses.
    QTest::newRow("another address") << "f6@example.test"
                                     << "f6@example.tes" << false;
    QTest::newRow("a longer one") << "xg7@example.test"
                                  << "g7@example.test" << false;
}

void TestSharedRuns::aTakeLeavesTheSuppressedOut()
{
    QFETCH(QString, recipient);
    QFETCH(QString, listed);
    QFETCH(bool, leftOut);
    // Made by the first row and kept for the rest, which saves setting up a database per row. The
    // rows stay apart because each makes its own run.
    if (m_spellings.isEmpty())
        m_spellings = newDatabase();
    std::unique_ptr<Database> database = open(m_spellings);
    QVERIFY(database);
    SharedRunStore store(*database);
    const QList<Recipient> recipients{{0, QStringLiteral("before@example.test"), {}, {}},
                                      {0, recipient, {}, {}},
                                      {0, QStringLiteral("after@example.test"), {}, {}}};
    const Result<qint64> run = store.createRun({}, recipients);
    QVERIFY2(run, qPrintable(errorText(run)));
    // Listed once the run is made: the take, not the run's making, asks.
    const Result<qint64> added =
        SuppressionList(*database).add({listed, SuppressionReason::Refused, {}, {}, {}});
    QVERIFY2(added, qPrintable(errorText(added)));

    const LeaseHolder holder = holderNamed(QStringLiteral("a"));
    const Result<SharedRunTake> take = store.takeBatch(*run, holder, QString(), 10, 60'000);
    QVERIFY2(take && take->batch, qPrintable(take ? QStringLiteral("no batch") : errorText(take)));
    // The neighbours at 0 and 2 must be taken in either case, so a take that stops at a suppressed
    // recipient, or drops too much, fails here.
    QCOMPARE(positionsOf(*take->batch), leftOut ? (QList<qint64>{0, 2}) : (QList<qint64>{0, 1, 2}));
    QCOMPARE(take->suppressed, leftOut ? 1 : 0);
    const Result<SendRunSummary> summary = store.summary(*run);
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Suppressed), leftOut ? 1 : 0);
    QVERIFY(store.release(*take->batch, holder));
}

// Follows twelve recipients through three takes. Six are listed at the start and a seventh between
// two takes, which leaves 7 Suppressed and 5 Accepted at the end.
void TestSharedRuns::suppressedRecipientsAreNeverTakenAndNamedByNoSender()
{
    const QString url = newDatabase();
    std::unique_ptr<Database> database = open(url);
    QVERIFY(database);
    SharedRunStore store(*database);
    SuppressionList list(*database);
    const Result<qint64> run = store.createRun({}, someRecipients(12));
    QVERIFY2(run, qPrintable(errorText(run)));
    QList<SuppressionEntry> first;
    for (int i = 0; i < 6; ++i)
        first.append(
            {QStringLiteral("U%1@EXAMPLE.test").arg(i), SuppressionReason::HardBounce, {}, {}, {}});
    QVERIFY(list.add(first));

    // A take whose recipients are all on the list takes the next ones.
    const LeaseHolder holder = holderNamed(QStringLiteral("a"));
    // Sends a whole batch in one write, each recipient marked and then accepted, and releases it
    // only if that write succeeded.
    const auto sendAll = [&](const SharedRunBatch& batch) {
        SendRunBatch changes;
        for (const SendRunRecipient& recipient : batch.recipients) {
            changes << change(recipient.position, RecipientState::Sending)
                    << change(recipient.position, RecipientState::Accepted);
        }
        return store.write(batch, holder, QStringLiteral("acc"), changes) &&
               store.release(batch, holder);
    };
    Result<SharedRunTake> take = store.takeBatch(*run, holder, QStringLiteral("acc"), 3, 60'000);
    QVERIFY2(take && take->batch, qPrintable(take ? QStringLiteral("no batch") : errorText(take)));
    // With a limit of 3, the first two groups of three, 0 to 5, are all on the list. The take has
    // to go on past them instead of returning an empty batch, which a sender would read as the
    // end.
    QCOMPARE(positionsOf(*take->batch), (QList<qint64>{6, 7, 8}));
    QCOMPARE(take->suppressed, 6);
    QVERIFY(sendAll(*take->batch));

    // One listed between two takes is left out of the next.
    QVERIFY(list.add({QStringLiteral("u10@example.test"), SuppressionReason::Refused, {}, {}, {}}));
    take = store.takeBatch(*run, holder, QStringLiteral("acc"), 3, 60'000);
    QVERIFY2(take && take->batch, qPrintable(take ? QStringLiteral("no batch") : errorText(take)));
    QCOMPARE(positionsOf(*take->batch), (QList<qint64>{9, 11}));
    QCOMPARE(take->suppressed, 1);
    QVERIFY(sendAll(*take->batch));

    // Nothing is left; 已屏蔽 is never taken again, though the list loses it.
    QVERIFY(list.remove(QStringLiteral("u10@example.test"), QStringLiteral("test")));
    take = store.takeBatch(*run, holder, QStringLiteral("acc"), 3, 60'000);
    QVERIFY2(take, qPrintable(errorText(take)));
    QVERIFY(!take->batch);
    // Zero tells the sender that it can finish, unlike a take that finds recipients held by others
    // and has to wait for them.
    QCOMPARE(take->heldElsewhere, 0);

    const Result<SendRunSummary> summary = store.summary(*run);
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Suppressed), 7);
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QVERIFY(!summary->unfinished);
    QList<qint64> suppressed;
    QVERIFY(store.recipients(*run, RecipientState::Suppressed, [&](const SendRunRecipient& r) {
        suppressed << r.position;
        QCOMPARE(r.reply.text, sharedruntext::kSuppressed);
        // Suppression sets a time and a reply text but counts no attempt, as no message was sent.
        QCOMPARE(r.attempts, 0);
        QVERIFY(r.atMs > 0);
    }));
    QCOMPARE(suppressed, (QList<qint64>{0, 1, 2, 3, 4, 5, 10}));
    // Who sent what: only what was sent.
    const Result<QList<SharedRunSender>> who = store.senders(*run);
    QVERIFY2(who, qPrintable(errorText(who)));
    QCOMPARE(who->size(), 1);
    QCOMPARE(who->first().total, 5);
}

// Raises the stored schema version after the tables are made and before the store connects. A call
// that writes and one that reads must both refuse, with the found version, 2, in the error.
void TestSharedRuns::tablesOfANewerProgramAreRefused()
{
    const QString url = newDatabase();
    QString error;
    QVERIFY2(m_server.admin(QStringLiteral("runs%1").arg(m_databases),
                            {QStringLiteral("UPDATE SharedRunSchema SET version = 2")}, &error),
             qPrintable(error));
    std::unique_ptr<Database> database = open(url);
    QVERIFY(database);
    SharedRunStore store(*database);
    const Result<qint64> run = store.createRun({}, someRecipients(1));
    QVERIFY(!run);
    QCOMPARE(run.error().text, sharedruntext::newerSchema(2));
    QCOMPARE(store.runs().error().text, sharedruntext::newerSchema(2));
}

// Makes a main() without a GUI application, so no display is needed. The include after it brings
// in the generated meta-object code, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestSharedRuns)
#include "test_shared_runs.moc"
