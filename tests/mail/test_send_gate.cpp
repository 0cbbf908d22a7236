// A send that begins while its suppression check is still read: the client
// takes only the recipients cleared so far, waits for the rest, and never
// writes a command for one on the list; the check clears its recipients in
// order against a real address database.

#include "addressbook/suppression_list.h"
#include "mail/send_checks.h"
#include "mail/smtp_client.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/send_event_log.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

QString address(int i)
{
    return QStringLiteral("u%1@example.test").arg(i);
}

QList<Recipient> recipients(int count)
{
    QList<Recipient> list;
    for (int i = 0; i < count; ++i)
        list.append({0, address(i), {}, {}});
    return list;
}

SuppressionEntry entryOf(const QString& listed)
{
    SuppressionEntry entry;
    entry.address = listed;
    return entry;
}

QStringList lines(const QString& path)
{
    QStringList found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            found.append(QString::fromUtf8(line.trimmed()));
    }
    return found;
}

// A gate the test opens by hand.
class HandGate final : public RecipientGate {
public:
    bool isCleared(qsizetype index) const override { return index < m_cleared; }
    bool isSuppressed(qsizetype index) const override { return m_suppressed.contains(index); }
    const std::optional<QString>& failure() const override { return m_failure; }

    void clear(qsizetype upTo, const std::vector<qsizetype>& suppressed = {})
    {
        m_cleared = upTo;
        for (const qsizetype index : suppressed)
            m_suppressed.insert(index);
        emit advanced(suppressed);
    }
    void fail(const QString& text)
    {
        m_failure = text;
        emit advanced({});
    }

private:
    qsizetype m_cleared = 0;
    QSet<qsizetype> m_suppressed;
    std::optional<QString> m_failure;
};

// One connection of the client to aiosmtpd, which logs the recipients it
// accepts.
struct GatedSend {
    Aiosmtpd server;
    QTemporaryDir dir;
    SmtpClient client;
    SendEventLog log;
    std::shared_ptr<HandGate> gate = std::make_shared<HandGate>();

    QString rcpts() const { return dir.filePath(QStringLiteral("rcpts")); }
    bool start(int count, int perMessage)
    {
        if (!server.start({QStringLiteral("--rcpt-log"), rcpts()}))
            return false;
        log.watch(client);
        client.setRecipientsPerMessage(perMessage);
        QSignalSpy connected(&client, &SmtpClient::connected);
        client.connectToServer(QStringLiteral("127.0.0.1"), server.port(), nullptr);
        if (!connected.wait(10000))
            return false;
        SendJob job;
        job.mail = {QStringLiteral("sales@tarvolin.test"), QStringLiteral("特沃林贸易"),
                    QStringLiteral("目录"), QStringLiteral("您好")};
        job.recipients = recipients(count);
        job.gate = gate;
        return client.send(job, nullptr);
    }
    bool finish()
    {
        QSignalSpy finished(&client, &SmtpClient::sendFinished);
        return log.result || finished.wait(20000);
    }
};

} // namespace

class TestSendGate : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void sendWaitsForTheGateAndLeavesTheSuppressedOut();
    void gateEnds_data();
    void gateEnds();
    void checkClearsInOrder_data();
    void checkClearsInOrder();
    void checkWithoutAListClearsAllAtOnce();
};

// The first recipients go while the rest are not cleared; nothing of the
// rest goes until they are, and the suppressed one late in the list never.
void TestSendGate::sendWaitsForTheGateAndLeavesTheSuppressedOut()
{
    GatedSend send;
    send.gate->clear(4);
    QVERIFY(send.start(10, 3));
    QTRY_COMPARE_WITH_TIMEOUT(send.log.count<send_event::RecipientAccepted>(), 4, 10000);
    // It waits, connected, rather than ending or taking uncleared ones.
    QTest::qWait(300);
    QVERIFY(!send.log.result);
    QVERIFY(send.client.isSending());
    QCOMPARE(send.log.count<send_event::RecipientAccepted>(), 4);
    QCOMPARE(lines(send.rcpts()).size(), 4);

    send.gate->clear(10, {8});
    QVERIFY(send.finish());
    QCOMPARE(send.log.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(send.log.result->accepted, 9);
    QStringList expected;
    for (int i = 0; i < 10; ++i) {
        if (i != 8)
            expected.append(address(i));
    }
    QCOMPARE(lines(send.rcpts()), expected);
    for (const auto& refused : send.log.all<send_event::RecipientRefused>())
        QVERIFY2(refused.index != 8, qPrintable(refused.address));
}

void TestSendGate::gateEnds_data()
{
    QTest::addColumn<bool>("fails");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<QString>("failure");
    // The check fails while the send waits for it: the send stops there.
    QTest::newRow("fails") << true << int(SendResult::Outcome::Failed) << 2
                           << QStringLiteral("无法读出屏蔽名单, 发送已停止: 读不出");
    // Every recipient after the first two is on the list: the send is
    // over without another transaction, and not a failure.
    QTest::newRow("rest suppressed")
        << false << int(SendResult::Outcome::Completed) << 2 << QString();
}

void TestSendGate::gateEnds()
{
    QFETCH(bool, fails);
    QFETCH(int, outcome);
    QFETCH(int, accepted);
    QFETCH(QString, failure);
    GatedSend send;
    send.gate->clear(2);
    QVERIFY(send.start(5, 10));
    QTRY_COMPARE_WITH_TIMEOUT(send.log.count<send_event::TransactionQueued>(), 1, 10000);
    if (fails)
        send.gate->fail(failure);
    else
        send.gate->clear(5, {2, 3, 4});
    QVERIFY(send.finish());
    QCOMPARE(int(send.log.result->outcome), outcome);
    QCOMPARE(send.log.result->accepted, accepted);
    QCOMPARE(send.log.result->failure, failure);
    QCOMPARE(lines(send.rcpts()), (QStringList{address(0), address(1)}));
    QCOMPARE(send.log.count<send_event::TransactionQueued>(), 1);
}

void TestSendGate::checkClearsInOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("rangeSize");
    QTest::addColumn<QList<int>>("listed"); // of the recipients, on the list
    QTest::newRow("several ranges") << 23 << 4 << QList<int>{0, 5, 6, 22};
    QTest::newRow("one range") << 5 << 100 << QList<int>{3};
    QTest::newRow("none listed") << 9 << 2 << QList<int>{};
}

void TestSendGate::checkClearsInOrder()
{
    QFETCH(int, count);
    QFETCH(int, rangeSize);
    QFETCH(QList<int>, listed);
    QTemporaryDir dir;
    const QString path = makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase({path, testConnect()});
        QVERIFY2(database, qPrintable(errorText(database)));
        // Others on the list, and the listed recipients in other letter case.
        QList<SuppressionEntry> entries;
        for (const QString& listedAddress : QStringList{QStringLiteral("other@example.test")})
            entries.append(entryOf(listedAddress));
        for (const int i : listed)
            entries.append(entryOf(address(i).toUpper()));
        const Result<qint64> added = SuppressionList(**database).add(entries);
        QVERIFY2(added, qPrintable(errorText(added)));
    }
    SendCheckGate gate({path, testConnect()}, recipients(count), rangeSize);
    std::vector<qsizetype> told;
    QList<qsizetype> clearedSteps;
    connect(&gate, &RecipientGate::advanced, this, [&](const std::vector<qsizetype>& newly) {
        // Each is told once its range and all before it are read.
        for (const qsizetype index : newly)
            QVERIFY(gate.isCleared(index));
        told.insert(told.end(), newly.begin(), newly.end());
        clearedSteps.append(gate.cleared());
    });
    const Result<SendCheckGate::Head> head = gate.head();
    QVERIFY2(head, qPrintable(errorText(head)));
    QVERIFY(head->listed);
    QVERIFY(!head->markKey.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(gate.isDone(), 10000);
    QVERIFY(!gate.failure());
    std::vector<qsizetype> expected(listed.begin(), listed.end());
    QCOMPARE(told, expected);
    QCOMPARE(gate.suppressedSoFar(), expected);
    QCOMPARE(gate.suppressedCount(), qint64(listed.size()));
    for (qsizetype i = 0; i < count; ++i)
        QCOMPARE(gate.isSuppressed(i), listed.contains(int(i)));
    // Cleared in order, range by range, up to the whole list.
    QVERIFY(!clearedSteps.isEmpty());
    QVERIFY(std::adjacent_find(clearedSteps.begin(), clearedSteps.end(), std::greater_equal<>()) ==
            clearedSteps.end());
    QCOMPARE(clearedSteps.last(), qsizetype(count));
}

// A file without a list clears everybody with the head: nothing is joined.
void TestSendGate::checkWithoutAListClearsAllAtOnce()
{
    QTemporaryDir dir;
    const QString path = makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    SendCheckGate gate({path, testConnect()}, recipients(7), 2);
    const Result<SendCheckGate::Head> head = gate.head();
    QVERIFY2(head, qPrintable(errorText(head)));
    QVERIFY(!head->listed);
    QVERIFY(gate.isDone());
    QVERIFY(gate.isCleared(6));
    QCOMPARE(gate.suppressedCount(), 0);
}

QTEST_GUILESS_MAIN(TestSendGate)
#include "test_send_gate.moc"
