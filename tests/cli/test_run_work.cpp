#include "addressbook/address_schema.h"
#include "addressbook/postgres_database.h"
#include "addressbook/shared_runs.h"
#include "mail/send_checks.h"
#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/postgres_server.h"
#include "tests/support/result_text.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

const QByteArray kBody = "Hello from the run\n";

// The recipients of each message a server took whole, by smtp-sink's dumps
// (one a transaction): a transaction cut off before its message names
// recipients that never got it.
void countArrivals(const SmtpSink& server, QHash<QString, int>& received)
{
    for (const QString& dump : server.dumps()) {
        QFile file(dump);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        if (!content.contains(kBody.trimmed()))
            continue;
        for (const QByteArray& line : content.split('\n')) {
            if (line.startsWith("X-Rcpt-Args: "))
                ++received[QString::fromLatin1(line.mid(13).trimmed()).remove(u'<').remove(u'>')];
        }
    }
}

// How many lines of a process's output so far start with text.
int linesStarting(const QByteArray& output, const QString& text)
{
    int count = 0;
    for (const QByteArray& line : output.split('\n'))
        count += QString::fromUtf8(line).startsWith(text) ? 1 : 0;
    return count;
}

// The first recipient of a run of `recipients` (CliHome's addresses) that
// was not received exactly once and is not 未确认 either, or one 未确认 that
// was received twice; empty when there is none. unconfirmed counts the
// 未确认.
QString notOnce(const QHash<QString, RecipientState>& stored, const QHash<QString, int>& received,
                int recipients, int& unconfirmed)
{
    unconfirmed = 0;
    for (int i = 0; i < recipients; ++i) {
        const QString address = CliHome::address(i);
        const RecipientState state = stored.value(address, RecipientState::Waiting);
        const int copies = received.value(address);
        if (state == RecipientState::Unconfirmed) {
            ++unconfirmed;
            if (copies > 1)
                return QStringLiteral("%1: 未确认, %2 copies").arg(address).arg(copies);
        } else if (state != RecipientState::Accepted || copies != 1) {
            return QStringLiteral("%1: state %2, %3 copies")
                .arg(address)
                .arg(int(state))
                .arg(copies);
        }
    }
    return {};
}

} // namespace

class TestRunWork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void foursendersOneKilledSendEachRecipientOnce();
    void aDatabaseServerStoppedDuringABatchStopsTheSender();
    void aSenderCutOffFromTheDatabaseStopsBeforeItsLeaseEnds();
    void aSenderPausedByItsLimitGivesTheRestBack();
    void suppressedAddressesNeverArrive();
    void aSendFromTheServerMakesItsRunThere();
    void aRunOnAFileIsRefused();

private:
    // A run of count recipients on a new database of the server, made by
    // its owner, to 127.0.0.1:port; the URL of the user that works on it.
    QString newRun(int count, quint16 port);
    // The same into an smtp-sink of its own, with a home for the programs.
    struct SinkRun {
        SmtpSink sink;
        CliHome home{1};
        QString url;
    };
    std::unique_ptr<SinkRun> sinkRun(int count);
    QStringList workArguments(const QString& url, quint16 port, const QStringList& more = {}) const
    {
        return QStringList{QStringLiteral("run"), QStringLiteral("work"), QStringLiteral("1"),
                           QStringLiteral("--db"), url} +
               CliHome::server(port) + more;
    }
    // Where each recipient of run 1 stands, by address.
    QHash<QString, RecipientState> states(const QString& url);
    // notOnce() of run 1 by what the servers received.
    QString receivedOnce(const QString& url, const QList<const SmtpSink*>& servers, int recipients,
                         int& unconfirmed)
    {
        QHash<QString, int> received;
        for (const SmtpSink* server : servers)
            countArrivals(*server, received);
        return notOnce(states(url), received, recipients, unconfirmed);
    }

    PostgresServer m_server;
    QTemporaryDir m_files;
    int m_databases = 0;
};

void TestRunWork::initTestCase()
{
    if (!PostgresServer::available())
        QSKIP("the PostgreSQL server programs (Debian package postgresql) are not installed");
    if (!SmtpSink::available())
        QSKIP("smtp-sink (Debian package postfix) is not installed");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    // The programs started find the passwords as this process does.
    QVERIFY(m_server.usePasswordFile(m_files.filePath(QStringLiteral("pgpass"))));
}

void TestRunWork::cleanupTestCase()
{
    m_server.stop();
}

QString TestRunWork::newRun(int count, quint16 port)
{
    const QString name = QStringLiteral("work%1").arg(++m_databases);
    QString error;
    if (!m_server.createDatabase(name, &error))
        qWarning("%s", qPrintable(error));
    const QString owner = m_server.url(name, PostgresServer::kOwner);
    if (const Result<> made = createAddressDatabase(owner, {}); !made)
        qWarning("%s", qPrintable(made.error().text));
    Result<std::unique_ptr<Database>> database = openPostgresDatabase(owner, QString());
    if (!database) {
        qWarning("%s", qPrintable(database.error().text));
        return {};
    }
    SendRunSnapshot snapshot;
    snapshot.subject = QStringLiteral("Hi");
    snapshot.body = QString::fromLatin1(kBody);
    snapshot.server = QStringLiteral("127.0.0.1");
    snapshot.port = port;
    snapshot.security = QStringLiteral("none");
    snapshot.sender = QStringLiteral("s@example.test");
    snapshot.company = QStringLiteral("Co");
    QList<Recipient> recipients;
    for (int i = 0; i < count; ++i)
        recipients.append({0, CliHome::address(i), QStringLiteral("C%1").arg(i), {}});
    const Result<qint64> run = SharedRunStore(**database).createRun(snapshot, recipients);
    if (!run || *run != 1)
        qWarning("the run was not made as run 1: %s", qPrintable(errorText(run)));
    return m_server.url(name, PostgresServer::kUser);
}

std::unique_ptr<TestRunWork::SinkRun> TestRunWork::sinkRun(int count)
{
    auto fixture = std::make_unique<SinkRun>();
    if (!fixture->sink.start() || !fixture->home.ok())
        return nullptr;
    fixture->url = newRun(count, fixture->sink.port());
    return fixture->url.isEmpty() ? nullptr : std::move(fixture);
}

QHash<QString, RecipientState> TestRunWork::states(const QString& url)
{
    QHash<QString, RecipientState> out;
    Result<std::unique_ptr<Database>> database = openPostgresDatabase(url, QString());
    if (!database)
        return out;
    const Result<> read =
        SharedRunStore(**database).recipients(1, std::nullopt, [&](const SendRunRecipient& r) {
            out.insert(r.address, r.state);
        });
    if (!read)
        qWarning("%s", qPrintable(read.error().text));
    return out;
}

void TestRunWork::foursendersOneKilledSendEachRecipientOnce()
{
    constexpr int kRecipients = 50'000;
    SmtpSink first, second;
    QVERIFY(first.start());
    QVERIFY(second.start());
    const QString url = newRun(kRecipients, first.port());
    QVERIFY(!url.isEmpty());
    CliHome home(1);
    QVERIFY(home.ok());

    QElapsedTimer took;
    took.start();
    // Four senders, two into each server; the first is killed partway.
    std::vector<std::unique_ptr<QProcess>> senders;
    for (int i = 0; i < 4; ++i) {
        auto& process = senders.emplace_back(std::make_unique<QProcess>());
        // Their transcripts go to files, so that none waits on a full pipe.
        process->setStandardOutputFile(m_files.filePath(QStringLiteral("sender%1.out").arg(i)));
        process->setStandardErrorFile(m_files.filePath(QStringLiteral("sender%1.err").arg(i)));
        home.start(*process, workArguments(url, i % 2 == 0 ? first.port() : second.port(),
                                           {QStringLiteral("--batch"), QStringLiteral("500"),
                                            QStringLiteral("--lease"), QStringLiteral("3")}));
        QVERIFY(process->waitForStarted(10000));
    }
    const auto output = [&](int i) {
        QByteArray bytes;
        for (const char* suffix : {"out", "err"}) {
            QFile file(m_files.filePath(
                QStringLiteral("sender%1.%2").arg(i).arg(QString::fromLatin1(suffix))));
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll();
        }
        return bytes;
    };
    QByteArray killedOutput;
    const QString batchLine = QStringLiteral("发送任务 1：第 ");
    const QDeadlineTimer partway(60'000);
    while (linesStarting(killedOutput, batchLine) < 3 && !partway.hasExpired() &&
           senders[0]->state() == QProcess::Running) {
        QTest::qWait(20);
        killedOutput = output(0);
    }
    QVERIFY2(linesStarting(killedOutput, batchLine) >= 3, killedOutput.right(2000).constData());
    const qint64 killed = senders[0]->processId();
    ::kill(pid_t(killed), SIGKILL);
    QVERIFY(senders[0]->waitForFinished(10000));

    // The others take the rest, the killed one's batch once its lease has
    // run out.
    for (int i = 1; i < 4; ++i) {
        const bool finished = senders[i]->waitForFinished(120'000);
        QVERIFY2(finished, output(i).right(3000).constData());
        QVERIFY2(senders[i]->exitStatus() == QProcess::NormalExit && senders[i]->exitCode() == 0,
                 output(i).right(2000).constData());
    }
    qInfo("four senders, %d recipients: %lld ms", kRecipients, qint64(took.elapsed()));

    QCOMPARE(states(url).size(), kRecipients);
    int unconfirmed = 0;
    const QString problem = receivedOnce(url, {&first, &second}, kRecipients, unconfirmed);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // No more than the killed sender had in flight.
    QVERIFY2(unconfirmed <= 500, qPrintable(QString::number(unconfirmed)));

    // The report names who sent what, adding up to the run.
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("show"), QStringLiteral("1"),
                       QStringLiteral("--db"), url, QStringLiteral("--state"),
                       QStringLiteral("unconfirmed")}),
             0);
    const QString report = home.output();
    QCOMPARE(report.count(QStringLiteral("\n发送者：")), 4);
    QVERIFY2(report.contains(QStringLiteral("进程 %1，").arg(killed)),
             qPrintable(report.left(2000)));
    QVERIFY2(report.contains(QStringLiteral("未确认 %1）\n").arg(unconfirmed)),
             qPrintable(report.left(2000)));
}

void TestRunWork::aDatabaseServerStoppedDuringABatchStopsTheSender()
{
    constexpr int kRecipients = 400;
    const std::unique_ptr<SinkRun> fixture = sinkRun(kRecipients);
    QVERIFY(fixture);
    auto& [sink, home, url] = *fixture;
    // Ten a message, a second between messages: a batch of 60 takes 5 s.
    const QStringList paced{QStringLiteral("--batch"),
                            QStringLiteral("60"),
                            QStringLiteral("--lease"),
                            QStringLiteral("2"),
                            QStringLiteral("--recipients-per-message"),
                            QStringLiteral("10"),
                            QStringLiteral("--gap"),
                            QStringLiteral("1")};
    QProcess sender;
    home.start(sender, workArguments(url, sink.port(), paced));
    QVERIFY(sender.waitForStarted(10000));
    // Its lease (2 s) is renewed while the batch goes: after 3 s no other
    // sender may take any of it.
    QTest::qWait(3000);
    QVERIFY2(sender.state() == QProcess::Running,
             (sender.readAllStandardOutput() + sender.readAllStandardError()).right(2000));
    {
        Result<std::unique_ptr<Database>> database = openPostgresDatabase(url, QString());
        QVERIFY(database);
        const LeaseHolder other{QStringLiteral("other"), 1, QStringLiteral("other")};
        const Result<SharedRunTake> take =
            SharedRunStore(**database).takeBatch(1, other, QString(), 60, 60'000);
        QVERIFY2(take, qPrintable(errorText(take)));
        QVERIFY(take->batch);
        QCOMPARE(take->batch->recipients.first().position, 60);
        QVERIFY(SharedRunStore(**database).release(*take->batch, other));
    }
    m_server.stop();
    QVERIFY(sender.waitForFinished(30'000));
    const QString output =
        QString::fromUtf8(sender.readAllStandardOutput() + sender.readAllStandardError());
    QCOMPARE(sender.exitCode(), 2);
    QVERIFY2(output.contains(QStringLiteral("无法写入发送记录")) ||
                 output.contains(QStringLiteral("无法续订发送任务的租约")),
             qPrintable(output.right(1500)));

    // Back, the run goes on from where it was: nobody gets it twice.
    QString error;
    QVERIFY2(m_server.restart(&error), qPrintable(error));
    const int resumed =
        home.run(workArguments(url, sink.port(), {QStringLiteral("--lease"), QStringLiteral("2")}));
    QVERIFY2(resumed == 0, qPrintable(home.output().right(1500)));
    int unconfirmed = 0;
    const QString problem = receivedOnce(url, {&sink}, kRecipients, unconfirmed);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(unconfirmed <= 10, qPrintable(QString::number(unconfirmed)));
}

void TestRunWork::aSenderCutOffFromTheDatabaseStopsBeforeItsLeaseEnds()
{
    constexpr int kRecipients = 100;
    SmtpSink sink;
    QVERIFY(sink.start());
    const QString url = newRun(kRecipients, sink.port());
    QVERIFY(!url.isEmpty());
    // The sender reaches the database through a proxy that can be made to
    // pass nothing, as a network partition would.
    const QString freeze = m_files.filePath(QStringLiteral("freeze"));
    ScriptServer proxy;
    QVERIFY(proxy.start(QStringLiteral("freezing_proxy.py"),
                        {QString::number(m_server.port()), freeze}));
    {
        QFile passwords(m_files.filePath(QStringLiteral("pgpass")));
        QVERIFY(passwords.open(QIODevice::Append));
        passwords.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n")
                            .arg(proxy.port())
                            .arg(QString::fromLatin1(PostgresServer::kUser),
                                 QString::fromLatin1(PostgresServer::kUserPassword))
                            .toUtf8());
    }
    QString proxied = url;
    proxied.replace(QStringLiteral(":%1/").arg(m_server.port()),
                    QStringLiteral(":%1/").arg(proxy.port()));
    CliHome home(1);
    QVERIFY(home.ok());
    QProcess sender;
    sender.setStandardOutputFile(m_files.filePath(QStringLiteral("cut.out")));
    sender.setStandardErrorFile(m_files.filePath(QStringLiteral("cut.err")));
    // Five a message, a second between messages, a lease of 4 s.
    home.start(sender,
               workArguments(proxied, sink.port(),
                             {QStringLiteral("--lease"), QStringLiteral("4"),
                              QStringLiteral("--recipients-per-message"), QStringLiteral("5"),
                              QStringLiteral("--gap"), QStringLiteral("1")}));
    QVERIFY(sender.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(sink.dumps().size() >= 2, 20000);
    QVERIFY(QFile(freeze).open(QIODevice::WriteOnly));
    QElapsedTimer cut;
    cut.start();
    QVERIFY(sender.waitForFinished(20000));
    const qint64 stoppedAfter = cut.elapsed();
    const qsizetype sentWhenStopped = sink.dumps().size();
    QFile output(m_files.filePath(QStringLiteral("cut.err")));
    QVERIFY(output.open(QIODevice::ReadOnly));
    const QString said = QString::fromUtf8(output.readAll());
    QCOMPARE(sender.exitCode(), 2);
    QVERIFY2(said.contains(QStringLiteral("无法续订发送任务的租约")), qPrintable(said.right(1500)));
    // It stopped with a margin before its lease (renewed at most 4 s before
    // the cut) could run out and another sender take the batch.
    QVERIFY2(stoppedAfter < 4000, qPrintable(QString::number(stoppedAfter)));
    QTest::qWait(1500);
    QCOMPARE(sink.dumps().size(), sentWhenStopped);

    // Once the lease has run out, another sender finishes the run: nobody
    // gets it twice.
    QVERIFY(QFile::remove(freeze));
    QTest::qWait(1000);
    QCOMPARE(home.run(workArguments(url, sink.port())), 0);
    int unconfirmed = 0;
    const QString problem = receivedOnce(url, {&sink}, kRecipients, unconfirmed);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(unconfirmed <= 5, qPrintable(QString::number(unconfirmed)));
}

void TestRunWork::aSenderPausedByItsLimitGivesTheRestBack()
{
    constexpr int kRecipients = 120;
    const std::unique_ptr<SinkRun> fixture = sinkRun(kRecipients);
    QVERIFY(fixture);
    auto& [sink, home, url] = *fixture;
    // The day's cap reached in its second batch: paused, as send is.
    QCOMPARE(
        home.run(workArguments(url, sink.port(),
                               {QStringLiteral("--batch"), QStringLiteral("40"),
                                QStringLiteral("--recipients-per-message"), QStringLiteral("10"),
                                QStringLiteral("--recipients-per-day"), QStringLiteral("50")})),
        3);
    QVERIFY2(home.output().contains(QStringLiteral("发送任务 1 将于")),
             qPrintable(home.output().right(1500)));
    Result<std::unique_ptr<Database>> database = openPostgresDatabase(url, QString());
    QVERIFY(database);
    SharedRunStore store(**database);
    const Result<SendRunSummary> summary = store.summary(1);
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), 50);
    QCOMPARE(summary->count(RecipientState::Waiting), kRecipients - 50);
    QVERIFY(!summary->lease);
    // What it gave back is the next sender's at once.
    const LeaseHolder next{QStringLiteral("next"), 1, QStringLiteral("next")};
    const Result<SharedRunTake> take = store.takeBatch(1, next, QString(), 500, 60'000);
    QVERIFY(take && take->batch);
    QCOMPARE(take->batch->recipients.size(), kRecipients - 50);
    QCOMPARE(take->batch->recipients.first().position, 50);
}

void TestRunWork::suppressedAddressesNeverArrive()
{
    constexpr int kRecipients = 60;
    const std::unique_ptr<SinkRun> fixture = sinkRun(kRecipients);
    QVERIFY(fixture);
    auto& [sink, home, url] = *fixture;
    const auto suppress = [&](const QString& address) {
        return home.run({QStringLiteral("suppress"), QStringLiteral("add"), address,
                         QStringLiteral("--db"), url});
    };
    // Two on the list before the run goes, spelt otherwise.
    QCOMPARE(suppress(QStringLiteral("U3@EXAMPLE.test")), 0);
    QCOMPARE(suppress(QStringLiteral("u25@Example.Test")), 0);
    // Batches of 20, ten a message, two seconds between messages: the third
    // batch is taken some four seconds after the first.
    QProcess sender;
    QByteArray said;
    connect(&sender, &QProcess::readyReadStandardOutput, this,
            [&] { said += sender.readAllStandardOutput(); });
    home.start(sender,
               workArguments(url, sink.port(),
                             {QStringLiteral("--batch"), QStringLiteral("20"),
                              QStringLiteral("--recipients-per-message"), QStringLiteral("10"),
                              QStringLiteral("--gap"), QStringLiteral("2")}));
    QVERIFY(sender.waitForStarted(10000));
    const QString batchLine = QStringLiteral("发送任务 1：第 ");
    QTRY_VERIFY_WITH_TIMEOUT(linesStarting(said, batchLine) >= 1, 20000);
    // One more, of the third batch, while the first is sent.
    QCOMPARE(suppress(QStringLiteral("u45@example.test")), 0);
    // It must be on the list before the third batch is taken, else the run
    // shows nothing of the take.
    said += sender.readAllStandardOutput();
    QVERIFY2(linesStarting(said, batchLine) < 3, said.constData());
    QVERIFY(sender.waitForFinished(60000));
    said += sender.readAllStandardOutput();
    QVERIFY2(sender.exitCode() == 0, (said + sender.readAllStandardError()).constData());
    // Each batch told what it left out.
    QCOMPARE(linesStarting(said, QStringLiteral("------已屏蔽 1 位收件人")), 3);

    QHash<QString, int> received;
    countArrivals(sink, received);
    const QHash<QString, RecipientState> stored = states(url);
    const QSet<QString> listed{CliHome::address(3), CliHome::address(25), CliHome::address(45)};
    for (int i = 0; i < kRecipients; ++i) {
        const QString address = CliHome::address(i);
        const bool left = listed.contains(address);
        QVERIFY2(received.value(address) == (left ? 0 : 1),
                 qPrintable(QStringLiteral("%1: %2").arg(address).arg(received.value(address))));
        QCOMPARE(stored.value(address),
                 left ? RecipientState::Suppressed : RecipientState::Accepted);
    }
    // The run counts them and names them with why, as a send from a file.
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("show"), QStringLiteral("1"),
                       QStringLiteral("--db"), url, QStringLiteral("--state"),
                       QStringLiteral("suppressed")}),
             0);
    const QString report = home.output();
    QVERIFY2(report.contains(QStringLiteral("已屏蔽 3")), qPrintable(report.left(1500)));
    QCOMPARE(report.count(sendcheckstext::kSuppressed), 3);
    for (const QString& address : listed)
        QVERIFY2(report.contains(u'\t' + address + u'\t'), qPrintable(report.left(1500)));
}

void TestRunWork::aSendFromTheServerMakesItsRunThere()
{
    SmtpSink sink;
    QVERIFY(sink.start());
    // An address book on the server with no run yet (run 1 made and gone).
    const QString url = newRun(0, sink.port());
    QVERIFY(!url.isEmpty());
    constexpr int kRecipients = 1200;
    CliHome home(kRecipients, kBody);
    QVERIFY(home.ok());
    home.useDatabase(url);
    QString error;
    QVERIFY2(m_server.admin(QStringLiteral("work%1").arg(m_databases),
                            {QStringLiteral("INSERT INTO MailList (email, company, product) SELECT "
                                            "'u' || i || '@example.test', 'C' || i, '' FROM "
                                            "generate_series(0, %1) i")
                                 .arg(kRecipients - 1)},
                            &error),
             qPrintable(error));
    QCOMPARE(home.run(home.sendArguments(sink.port())), 0);
    QVERIFY2(home.output().contains(QStringLiteral("发送任务 2\n")),
             qPrintable(home.output().left(500)));
    QHash<QString, int> received;
    countArrivals(sink, received);
    QCOMPARE(received.size(), kRecipients);
    Result<std::unique_ptr<Database>> database = openPostgresDatabase(url, QString());
    QVERIFY(database);
    const Result<SendRunSummary> summary = SharedRunStore(**database).summary(2);
    QVERIFY2(summary, qPrintable(errorText(summary)));
    QCOMPARE(summary->count(RecipientState::Accepted), kRecipients);
    QVERIFY(!summary->unfinished);
    // The address book on the server reads without a word about the run
    // tables of a file, which a server does not have.
    QCOMPARE(
        home.run({QStringLiteral("addr"), QStringLiteral("list"), QStringLiteral("--db"), url}), 0);
    QVERIFY2(!home.output().contains(QStringLiteral("注意")), qPrintable(home.output().left(300)));
}

void TestRunWork::aRunOnAFileIsRefused()
{
    CliHome home(3);
    QVERIFY(home.ok());
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("work"), QStringLiteral("1"),
                       QStringLiteral("--db"), home.database()}),
             2);
    QVERIFY2(home.output().contains(QStringLiteral("run work 用于数据库服务器上的发送任务")),
             qPrintable(home.output()));
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("work"), QStringLiteral("x")}), 2);
    QVERIFY(home.output().contains(QStringLiteral("发送任务的编号应是正整数: x")));
}

QTEST_GUILESS_MAIN(TestRunWork)
#include "test_run_work.moc"
