#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "addressbook/suppression_list.h"
#include "mail/send_run_driver.h"
#include "mail/send_transcript.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::Aiosmtpd;
using tarvolin::test::ProviderServer;

namespace {

// The passwords of the logins; a login without one is refused by the
// source, as the secret store refuses a login it has none for.
class MapPasswords final : public PasswordSource {
public:
    QMap<QString, QString> passwords;
    void findPassword(const SendSettings& settings, QObject*, Done done) override
    {
        if (!passwords.contains(settings.user))
            return done(failure(QStringLiteral("没有 %1 的密码").arg(settings.user)));
        done(std::optional(passwords.value(settings.user)));
    }
};

// A clock the test moves; the wall clock starts at the machine's.
class TestClock final : public PaceClock {
public:
    qint64 steadyMs() const override { return m_ms; }
    QDateTime localNow() const override { return m_wall.addMSecs(m_ms); }
    void advance(qint64 ms) { m_ms += ms; }
    void jumpWall(qint64 ms) { m_wall = m_wall.addMSecs(ms); }

private:
    QDateTime m_wall = QDateTime::currentDateTime();
    qint64 m_ms = 0;
};

SenderAccount account(quint16 port, const QString& login, const QString& company,
                      const SendLimits& limits = {})
{
    SenderAccount account;
    account.settings.server = QStringLiteral("127.0.0.1");
    account.settings.port = port;
    account.settings.user = login;
    account.settings.recipientsPerMessage = 1;
    account.settings.limits = limits;
    account.security = QStringLiteral("none");
    account.sender = login;
    account.company = company;
    return account;
}

QList<Recipient> recipients(int count)
{
    QList<Recipient> list;
    for (int i = 1; i <= count; ++i)
        list.append({0, QStringLiteral("user%1@example.test").arg(i), QStringLiteral("公司"), {}});
    return list;
}

const QString kA = QStringLiteral("a@x.test");
const QString kB = QStringLiteral("b@x.test");

// A driver over a service of its own, its run logged in an address
// database of its own, the transcript kept.
struct DriverRun {
    QTemporaryDir dir;
    QString path = test::makeAddressDatabase(QDir(dir.path()));
    MapPasswords passwords;
    SendService service;
    SendRunDriver driver{service};
    QStringList transcript;
    QList<SendEvent> events;
    std::optional<SendResult> result;
    QList<std::pair<QDateTime, QString>> pauses;

    DriverRun()
    {
        service.setPasswordSource(&passwords);
        const auto take = [this](SendEvents batch) {
            for (const SendEvent& event : batch) {
                events << event;
                SendTranscript::append(event, transcript);
            }
        };
        QObject::connect(&service, &SendService::reportedBatch, take);
        QObject::connect(&driver, &SendRunDriver::reportedBatch, take);
        QObject::connect(&driver, &SendRunDriver::finished,
                         [this](const SendResult& r) { result = r; });
        QObject::connect(&driver, &SendRunDriver::paused,
                         [this](const QDateTime& until, const QString& reason) {
                             pauses.append({until, reason});
                         });
    }
    DatabaseLocation location() const { return {path, test::testConnect()}; }
    // The accounts a and b of the server, with their passwords and limits,
    // on the clock.
    void useTwoAccounts(quint16 port, const SendLimits& ofA, const SendLimits& ofB,
                        const PaceClock& clock)
    {
        driver.setPaceClock(clock);
        passwords.passwords = {{kA, QStringLiteral("pa")}, {kB, QStringLiteral("pb")}};
        driver.setAccounts({account(port, kA, QStringLiteral("甲"), ofA),
                            account(port, kB, QStringLiteral("乙"), ofB)});
    }
    bool start(int count)
    {
        SendJob job;
        job.mail = {QStringLiteral("nobody@example.test"), QStringLiteral("无"),
                    QStringLiteral("新品"), QStringLiteral("正文")};
        job.recipients = recipients(count);
        SendRecord record;
        record.location = location();
        record.snapshot.subject = job.mail.subject;
        record.snapshot.body = job.mail.body;
        return bool(driver.start(job, record));
    }
    bool waitForEnd()
    {
        return QTest::qWaitFor([this] { return result.has_value(); }, 30'000);
    }
    QList<QPair<QString, QString>> sessions() const
    {
        QList<QPair<QString, QString>> out;
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        if (!database)
            return out;
        SendRunStore store(**database);
        const Result<SendRunSnapshot> snapshot = store.snapshot(driver.run());
        if (!snapshot)
            return out;
        const Result<QList<SendRunSession>> list = runSessions(**database, driver.run(), *snapshot);
        for (const SendRunSession& session : list.value_or(QList<SendRunSession>()))
            out.append({session.login, session.sender});
        return out;
    }
    Result<SendRunSummary> summary() const
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        if (!database)
            return std::unexpected(database.error());
        return SendRunStore(**database).summary(driver.run(), QDateTime::currentMSecsSinceEpoch());
    }
    // The run's recipients 已接受 as stored; -1 when it cannot be read.
    qint64 acceptedInRun() const
    {
        const Result<SendRunSummary> s = summary();
        return s ? s->count(RecipientState::Accepted) : -1;
    }
    // The lease is free: another process could take the run on.
    bool leaseFree() const
    {
        const Result<SendRunSummary> s = summary();
        return s && !s->lease;
    }
};

// What the server accepted, by login: each message's recipient, MAIL FROM
// and From header.
struct Received {
    QMap<QString, QStringList> to;
    QStringList all;
    bool sendersMatch = true;
};

Received received(const ProviderServer& server)
{
    Received r;
    for (const QJsonObject& entry : server.log(QStringLiteral("accepted"))) {
        const QString login = entry.value(QStringLiteral("account")).toString();
        r.sendersMatch = r.sendersMatch &&
                         entry.value(QStringLiteral("mail_from")).toString() == login &&
                         entry.value(QStringLiteral("from_addr")).toString() == login;
        for (const QJsonValue& address : entry.value(QStringLiteral("rcpt_tos")).toArray()) {
            r.to[login] << address.toString();
            r.all << address.toString();
        }
    }
    r.all.sort();
    return r;
}

QStringList everyone(int count)
{
    QStringList all;
    for (const Recipient& recipient : recipients(count))
        all << recipient.address;
    all.sort();
    return all;
}

// A provider server with the logins a and b (and these options).
bool startTwoLogins(ProviderServer& server, const QStringList& options = {})
{
    return server.start(options +
                        QStringList{QStringLiteral("--account"), kA + QStringLiteral(":pa"),
                                    QStringLiteral("--account"), kB + QStringLiteral(":pb")});
}

SendLimits dayCap(int messages)
{
    SendLimits limits;
    limits.perDay.messages = messages;
    return limits;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class TestSendRunDriver : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void runGoesOnFromTheNextAccount_data();
    void runGoesOnFromTheNextAccount();
    void everyAccountAtItsCapPausesUntilTheEarliest();
    void eachAccountLeavesOutWhatIsSuppressedByThen();
    void pauseGoesOnByItselfOnlyOnceTheClockHasReachedIt();
    void stopDuringThePauseEndsTheRun();
    void pauseEndsAtTheSchedulesNextAllowedTime();
    void outsideTheScheduleNoOtherAccountIsTried();
};

void TestSendRunDriver::runGoesOnFromTheNextAccount_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<std::optional<QString>>("passwordOfA");
    QTest::addColumn<int>("sentByA");
    QTest::addColumn<QString>("said");
    // NetEase's "554 MI:STC" after 3 messages of a login in a day.
    QTest::newRow("day cap") << QStringList{QStringLiteral("--per-day"), QStringLiteral("3")}
                             << std::optional(QStringLiteral("pa")) << 3
                             << QStringLiteral("554 MI:STC");
    // NetEase's "550 RP:TRC" to the RCPT after 3 recipients of a login in a
    // day: those recipients go from b.
    QTest::newRow("day's recipients")
        << QStringList{QStringLiteral("--per-day-recipients"), QStringLiteral("3")}
        << std::optional(QStringLiteral("pa")) << 3 << QStringLiteral("550 RP:TRC");
    // QQ Mail's "550 Connection frequency limited": a wait of 15 minutes,
    // longer than a run over several accounts waits.
    QTest::newRow("connection frequency")
        << QStringList{QStringLiteral("--per-connection"), QStringLiteral("3")}
        << std::optional(QStringLiteral("pa")) << 3 << QStringLiteral("这个账户要等待 15 分钟");
    // The login of a is refused: the run goes on from b alone.
    QTest::newRow("login refused") << QStringList{} << std::optional(QStringLiteral("wrong")) << 0
                                   << QStringLiteral("账户 a@x.test (127.0.0.1) 无法发送");
    // No password for a: no connection is made from it, and the run is
    // made from b.
    QTest::newRow("password missing")
        << QStringList{} << std::optional<QString>() << 0
        << QStringLiteral("账户 a@x.test (127.0.0.1) 无法发送: 没有 a@x.test 的密码");
}

// Account a stops (a limit reply, a refused login): the same run goes on
// from account b over a connection of its own, each message sent as its
// account (MAIL FROM and From), every recipient once, and the run's
// sessions name the accounts that sent.
void TestSendRunDriver::runGoesOnFromTheNextAccount()
{
    QFETCH(QStringList, options);
    QFETCH(std::optional<QString>, passwordOfA);
    QFETCH(int, sentByA);
    QFETCH(QString, said);
    ProviderServer server;
    QVERIFY(startTwoLogins(server, options + QStringList{QStringLiteral("--check-sender")}));
    DriverRun run;
    QVERIFY(!run.path.isEmpty());
    run.useTwoAccounts(server.port(), {}, {}, SystemPaceClock::instance());
    if (passwordOfA)
        run.passwords.passwords.insert(kA, *passwordOfA);
    else
        run.passwords.passwords.remove(kA);
    run.service.setLongestWait(SendRunDriver::kSwitchOverWaitMs);
    QVERIFY(run.start(5));
    QVERIFY(run.waitForEnd());

    const QString transcript = run.transcript.join(u'\n');
    QCOMPARE(run.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(run.result->accepted, 5);
    QCOMPARE(run.result->total, 5);
    QVERIFY2(transcript.contains(said), qPrintable(transcript));
    QVERIFY2(transcript.contains(QStringLiteral("改用账户 b@x.test (127.0.0.1) 继续发送")),
             qPrintable(transcript));
    const Received got = received(server);
    QCOMPARE(got.all, everyone(5));
    QVERIFY(got.sendersMatch);
    QCOMPARE(got.to.value(kA).size(), sentByA);
    QCOMPARE(got.to.value(kB).size(), 5 - sentByA);
    // The run was made over a's connection, even where a could not log in.
    QCOMPARE(run.sessions(), passwordOfA ? (QList<QPair<QString, QString>>{{kA, kA}, {kB, kB}})
                                         : (QList<QPair<QString, QString>>{{kB, kB}}));
    QCOMPARE(run.acceptedInRun(), 5);
    QVERIFY(run.leaseFree());
    // Every recipient accepted in the end: none counts as refused, whatever
    // the first account's replies were.
    QCOMPARE(run.result->accepted, 5);
    QCOMPARE(run.result->refused, 0);
}

// The list is read again for every account: an address put on it while
// the run goes from one account to the next (a scan in between) is left
// out of the next account's send too.
void TestSendRunDriver::eachAccountLeavesOutWhatIsSuppressedByThen()
{
    ProviderServer server;
    QVERIFY(startTwoLogins(server));
    DriverRun run;
    TestClock clock;
    run.useTwoAccounts(server.port(), dayCap(2), {}, clock);
    const auto suppress = [&](const QString& address) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(run.location());
        return database &&
               SuppressionList(**database)
                   .add({address, SuppressionReason::HardBounce, {}, QStringLiteral("test"), {}})
                   .has_value();
    };
    QVERIFY(suppress(QStringLiteral("USER1@example.test")));
    bool between = false;
    QObject::connect(&run.driver, &SendRunDriver::reportedBatch, [&](SendEvents batch) {
        for (const SendEvent& event : batch) {
            if (std::holds_alternative<send_event::AccountSwitched>(event))
                between = suppress(QStringLiteral("user5@example.test"));
        }
    });
    QVERIFY(run.start(6));
    QVERIFY(run.waitForEnd());
    QVERIFY(between);
    QCOMPARE(run.result->outcome, SendResult::Outcome::Completed);
    const Received got = received(server);
    QCOMPARE(got.to.value(kA), (QStringList{QStringLiteral("user2@example.test"),
                                            QStringLiteral("user3@example.test")}));
    QCOMPARE(got.to.value(kB), (QStringList{QStringLiteral("user4@example.test"),
                                            QStringLiteral("user6@example.test")}));
    QCOMPARE(run.summary()->count(RecipientState::Suppressed), 2);
    QCOMPARE(run.acceptedInRun(), 4);
    QVERIFY(!run.summary()->unfinished);
    QCOMPARE(run.transcript.filter(QStringLiteral("已屏蔽 1 位收件人")).size(), 2);
}

// Both accounts reach their day's cap (limits of the program's own, an
// injected clock): the run pauses until the next day, the transcript says
// until when, and the run ends there (tarvolin-cli), its lease free.
void TestSendRunDriver::everyAccountAtItsCapPausesUntilTheEarliest()
{
    ProviderServer server;
    QVERIFY(startTwoLogins(server));
    DriverRun run;
    TestClock clock;
    run.useTwoAccounts(server.port(), dayCap(2), dayCap(3), clock);
    QVERIFY(run.start(8));
    QVERIFY(run.waitForEnd());

    const QDateTime tomorrow(clock.localNow().date().addDays(1), QTime(0, 0));
    QCOMPARE(run.result->accepted, 5);
    QCOMPARE(run.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(run.result->pausedUntil, tomorrow);
    QCOMPARE(run.pauses.size(), 1);
    QCOMPARE(run.pauses[0].first, tomorrow);
    const QString transcript = run.transcript.join(u'\n');
    QVERIFY2(transcript.contains(QStringLiteral("所有账户都已达到限制")), qPrintable(transcript));
    QVERIFY2(transcript.contains(tomorrow.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
             qPrintable(transcript));
    const Received got = received(server);
    QCOMPARE(got.to.value(kA).size(), 2);
    QCOMPARE(got.to.value(kB).size(), 3);
    QCOMPARE(run.acceptedInRun(), 5);
    QVERIFY(run.summary()->unfinished);
    QVERIFY(run.leaseFree());
}

// Told to wait (the window): the paused run is free while it waits; a
// wall clock set back, or not yet at the time, keeps it waiting; at the
// time it goes on by itself from the first account and finishes, nobody
// sent the mail twice.
void TestSendRunDriver::pauseGoesOnByItselfOnlyOnceTheClockHasReachedIt()
{
    ProviderServer server;
    QVERIFY(startTwoLogins(server));
    DriverRun run;
    TestClock clock;
    run.useTwoAccounts(server.port(), dayCap(2), dayCap(2), clock);
    run.driver.setWaitWhenPaused(true);
    QVERIFY(run.start(6));
    QVERIFY(QTest::qWaitFor([&] { return run.driver.isWaiting(); }, 30'000));
    const QDateTime tomorrow(clock.localNow().date().addDays(1), QTime(0, 0));
    QCOMPARE(run.driver.waitingUntil(), tomorrow);
    QVERIFY(run.driver.isActive());
    QVERIFY(run.leaseFree());
    QCOMPARE(received(server).all.size(), 4);

    // Not yet, and a clock set back: nothing goes.
    clock.advance(clock.localNow().msecsTo(tomorrow) - 1000);
    run.driver.checkPause();
    clock.jumpWall(-3'600'000);
    run.driver.checkPause();
    QTest::qWait(200);
    QVERIFY(run.driver.isWaiting());
    QCOMPARE(received(server).all.size(), 4);

    clock.jumpWall(3'600'000);
    clock.advance(2000);
    run.driver.checkPause();
    QVERIFY(!run.driver.isWaiting());
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.result->outcome, SendResult::Outcome::Completed);
    QCOMPARE(run.result->accepted, 6);
    const Received got = received(server);
    QCOMPARE(got.all, everyone(6));
    QCOMPARE(got.to.value(kA).size(), 4);
    QCOMPARE(got.to.value(kB).size(), 2);
    const QString transcript = run.transcript.join(u'\n');
    QVERIFY2(transcript.contains(QStringLiteral("将于 ") +
                                 tomorrow.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                 QStringLiteral(" 继续")),
             qPrintable(transcript));
    QVERIFY2(transcript.contains(QStringLiteral("暂停结束, 继续发送")), qPrintable(transcript));
    QCOMPARE(run.sessions(), (QList<QPair<QString, QString>>{{kA, kA}, {kB, kB}, {kA, kA}}));
    QVERIFY(run.leaseFree());
}

void TestSendRunDriver::stopDuringThePauseEndsTheRun()
{
    ProviderServer server;
    QVERIFY(server.start({QStringLiteral("--account"), kA + QStringLiteral(":pa")}));
    DriverRun run;
    TestClock clock;
    run.driver.setPaceClock(clock);
    run.driver.setWaitWhenPaused(true);
    run.passwords.passwords = {{kA, QStringLiteral("pa")}};
    run.driver.setAccounts({account(server.port(), kA, QStringLiteral("甲"), dayCap(1))});
    QVERIFY(run.start(3));
    QVERIFY(QTest::qWaitFor([&] { return run.driver.isWaiting(); }, 30'000));
    run.driver.stop();
    QVERIFY(run.result);
    QCOMPARE(run.result->outcome, SendResult::Outcome::Stopped);
    QCOMPARE(run.result->accepted, 1);
    QVERIFY(!run.driver.isActive());
    QVERIFY(run.leaseFree());
}

// The day's cap reached with a schedule of 9:00–17:00: the run goes on at
// 9:00 the next day, not at midnight.
void TestSendRunDriver::pauseEndsAtTheSchedulesNextAllowedTime()
{
    ProviderServer server;
    QVERIFY(server.start({QStringLiteral("--account"), kA + QStringLiteral(":pa")}));
    DriverRun run;
    TestClock clock;
    run.driver.setPaceClock(clock);
    SendSchedule schedule;
    schedule.from = QTime(9, 0);
    schedule.to = QTime(17, 0);
    run.driver.setSchedule(schedule);
    run.passwords.passwords = {{kA, QStringLiteral("pa")}};
    run.driver.setAccounts({account(server.port(), kA, QStringLiteral("甲"), dayCap(1))});
    QVERIFY(run.start(2));
    QVERIFY(run.waitForEnd());
    const QDateTime nine(clock.localNow().date().addDays(1), QTime(9, 0));
    QCOMPARE(run.result->pausedUntil, nine);
    QCOMPARE(run.pauses.value(0).first, nine);
}

// Outside the schedule no account may send: the run waits for the next
// allowed time rather than trying the next account.
void TestSendRunDriver::outsideTheScheduleNoOtherAccountIsTried()
{
    ProviderServer server;
    QVERIFY(startTwoLogins(server, {}));
    DriverRun run;
    TestClock clock;
    run.useTwoAccounts(server.port(), {}, {}, clock);
    SendSchedule schedule;
    schedule.startAt = clock.localNow().addDays(2);
    run.driver.setSchedule(schedule);
    QVERIFY(run.start(3));
    QVERIFY(run.waitForEnd());
    QVERIFY2(run.result->pausedUntil == schedule.startAt, qPrintable(run.transcript.join(u'\n')));
    QCOMPARE(run.result->accepted, 0);
    for (const SendEvent& event : run.events)
        QVERIFY2(!std::holds_alternative<send_event::AccountSwitched>(event) ||
                     std::get<send_event::AccountSwitched>(event).from.isEmpty(),
                 qPrintable(run.transcript.join(u'\n')));
    QCOMPARE(run.sessions().size(), 1);
}

QTEST_GUILESS_MAIN(TestSendRunDriver)
#include "test_send_run_driver.moc"
