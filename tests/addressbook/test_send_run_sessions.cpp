/*
 * Builds a real database file for each test row and checks that what is stored beside a send run,
 * its connections and its plan, reads back and is gone once the run is. init() makes the file.
 * Each test opens it, creates two like runs through one SendRunStore, and calls free functions
 * that work on the same Database. execSql() is given the path instead, so its statements reach the
 * file beside the open Database. Both tests end by deleting one run through the store and one by
 * plain SQL, then counting the rows left.
 */
#include "addressbook/address_records.h"
#include "addressbook/send_run_plans.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/result_text.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace Qt::StringLiterals;
using tarvolin::test::errorText;
using tarvolin::test::execSql;
using tarvolin::test::testConnect;

// The connections a run was sent over, on real database files: the one of
// its start made with it, those of its take-ons added, gone with the run.
class TestSendRunSessions : public QObject {
    Q_OBJECT

private slots:
    void init();
    void sessionsFollowTheRun_data();
    void sessionsFollowTheRun();
    void planFollowsTheRun();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestSendRunSessions::init()
{
    // Replacing the pointer destroys the directory of the test row before, with its files, so no
    // row sees another's database.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = tarvolin::test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
}

void TestSendRunSessions::sessionsFollowTheRun_data()
{
    QTest::addColumn<QString>("before"); // SQL run on the file once its runs are made
    // An empty string splits into no statements, so this row runs on the tables as createRun()
    // left them.
    QTest::newRow("a file of this layout") << QString();
    // Run tables made before the sessions were kept: the table and its
    // trigger come with the first session recorded.
    QTest::newRow("run tables without sessions")
        << u"DROP TRIGGER SendRunSessionGone; DROP TABLE SendRunSession"_qs;
}

void TestSendRunSessions::sessionsFollowTheRun()
{
    QFETCH(QString, before);
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_path, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    Database& database = **opened;
    SendRunStore store(database);
    SendRunSnapshot made;
    made.createdMs = 1'700'000'000'000;
    made.subject = u"新品"_qs;
    made.server = u"mail.example.cn"_qs;
    made.port = 465;
    made.security = u"ssl"_qs;
    made.login = u"sales"_qs;
    made.sender = u"sales@example.cn"_qs;
    const QList<Recipient> recipients{{0, u"a@example.cn"_qs, {}, {}}};
    // Both runs are made before the SQL of the row is run, so in the second row their start
    // sessions are dropped with the table.
    const Result<qint64> kept = store.createRun(made, recipients);
    const Result<qint64> gone = store.createRun(made, recipients);
    QVERIFY(kept && gone);
    for (const QString& statement : before.split(u"; "_qs, Qt::SkipEmptyParts))
        QCOMPARE(execSql(m_path, statement), QString());

    // The expected first session is built from the snapshot, which runSessions() is also given.
    // With the table dropped nothing is stored, and the start is still the answer.
    const SendRunSession start = startSession(made, made.createdMs);
    Result<QList<SendRunSession>> read = runSessions(database, *kept, made);
    QVERIFY2(read, qPrintable(errorText(read)));
    QCOMPARE(*read, QList<SendRunSession>{start});

    const SendRunSession other{
        made.createdMs + 60'000, u"127.0.0.1"_qs, 2525, u"none"_qs, QString(),
        u"other@example.cn"_qs,  u"乙"_qs};
    QVERIFY(recordSession(database, *kept, other));
    QVERIFY(recordSession(database, *gone, other));
    read = runSessions(database, *kept, made);
    QVERIFY2(read, qPrintable(errorText(read)));
    // Once a session is stored, the stored ones alone are the answer: with the table dropped the
    // start is not put back, so the list is {other} and not {start, other}.
    QCOMPARE(*read, before.isEmpty() ? (QList<SendRunSession>{start, other})
                                     : QList<SendRunSession>{other});

    // A deleted run takes its sessions along, whoever deletes it.
    QVERIFY(store.deleteRun(*gone, made.createdMs));
    // Plain SQL goes past deleteRun(), so the sessions can go here only if the database itself
    // removes them.
    QCOMPARE(execSql(m_path, u"DELETE FROM SendRun WHERE ID = %1"_qs.arg(*kept)), QString());
    QString error;
    const std::unique_ptr<RecordSet> rows =
        database.openRecordset(u"SELECT count(*) FROM SendRunSession"_qs, {}, &error);
    QVERIFY2(rows, qPrintable(error));
    QCOMPARE(rows->integer(0), std::optional<qint64>(0));
}

// A run's plan: none before one is stored (also in a file without the
// table), replaced by the next, in a copy of the file, gone with the run.
void TestSendRunSessions::planFollowsTheRun()
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_path, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    Database& database = **opened;
    SendRunStore store(database);
    SendRunSnapshot made;
    made.subject = u"新品"_qs;
    const QList<Recipient> recipients{{0, u"a@example.cn"_qs, {}, {}}};
    const Result<qint64> kept = store.createRun(made, recipients);
    const Result<qint64> gone = store.createRun(made, recipients);
    QVERIFY(kept && gone);

    // Having no plan is a success with an empty optional; the Result fails only when the reading
    // does.
    Result<std::optional<QString>> plan = runPlan(database, *kept);
    QVERIFY2(plan, qPrintable(errorText(plan)));
    QVERIFY(!*plan);
    QVERIFY(storeRunPlan(database, *kept, u"{\"days\":[1]}"_qs));
    QVERIFY(storeRunPlan(database, *kept, u"{\"days\":[1,2]}"_qs));
    // A different plan for the other run would show up below if plans were mixed up between runs.
    QVERIFY(storeRunPlan(database, *gone, u"{\"days\":[3]}"_qs));
    plan = runPlan(database, *kept);
    QVERIFY2(plan, qPrintable(errorText(plan)));
    // value_or() turns a missing plan into an empty string, which fails the comparison instead of
    // reading an empty optional.
    QCOMPARE(plan->value_or(QString()), u"{\"days\":[1,2]}"_qs);

    const QString copy = m_dir->filePath(u"copy.mdb"_qs);
    QVERIFY(DatabaseEngine::instance().copyDatabase(m_path, copy));
    Result<std::unique_ptr<Database>> copied = openAddressDatabase({copy, testConnect()});
    QVERIFY2(copied, qPrintable(errorText(copied)));
    plan = runPlan(**copied, *kept);
    QVERIFY2(plan, qPrintable(errorText(plan)));
    QCOMPARE(plan->value_or(QString()), u"{\"days\":[1,2]}"_qs);

    // No lease was taken on this run, so the time given does not matter and 0 will do.
    QVERIFY(store.deleteRun(*gone, 0));
    QCOMPARE(execSql(m_path, u"DELETE FROM SendRun WHERE ID = %1"_qs.arg(*kept)), QString());
    QString error;
    const std::unique_ptr<RecordSet> rows =
        database.openRecordset(u"SELECT count(*) FROM SendRunPlan"_qs, {}, &error);
    QVERIFY2(rows, qPrintable(error));
    QCOMPARE(rows->integer(0), std::optional<qint64>(0));
}

QTEST_GUILESS_MAIN(TestSendRunSessions)
#include "test_send_run_sessions.moc"
