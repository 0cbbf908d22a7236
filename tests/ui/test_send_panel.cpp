/*
 * Exercises the sending panel from the click on 连接 to the run stored in the address database. Most
 * tests build a Window, which joins one SendPanel to a TestContext and local servers; tests about
 * the toolbar, the input boxes or a list being loaded use a whole FrmMain. The usual path is
 * connectTo(), a signal spy, clickSend() and a wait for sendFinished, with dialog answers queued
 * before the click that needs them. Results are compared from several sides: the server's record,
 * the stored run read over a separate connection, and the panel's controls and transcript.
 */
#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/database.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "addressbook/suppression_list.h"
#include "mail/send_plan.h"
#include "settings/secret_store.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"
#include "ui/send_panel.h"
#include "ui/send_run_report.h"
#include "ui/server_panel.h"
#include "ui/status_widgets.h"
#include "ui/transcript_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <thread>

using namespace tarvolin;
using namespace tarvolin::ui;
using tarvolin::test::ScriptedSmtpServer;
using tarvolin::test::TestContext;

namespace {

// Rows of the address list from their (address, company) cells.
struct Rows : QList<Recipient> {
    // Needed where a list is built up row by row, and by the meta-type system, which
    // default-constructs the values it keeps for a data column.
    Rows() = default;
    // The remaining fields of a Recipient stay zero or empty. Rows adds no data of its own to
    // QList<Recipient>, so nothing is lost when a recipient source returns one as the plain list.
    Rows(std::initializer_list<std::pair<QString, QString>> cells)
    {
        for (const auto& [address, company] : cells)
            append({0, address, company, {}});
    }
};

// Notes the path instead of making a sound. The panel takes ownership of this object, so the list
// it writes to belongs to the Window, where the test can still read it.
class RecordingSound final : public NotificationSound {
public:
    explicit RecordingSound(QStringList* played)
        : m_played(played)
    {
    }
    void play(const QString& path) override { m_played->append(path); }

private:
    QStringList* m_played;
};

// The server on 127.0.0.1 and the mail of a send, as the panels leave them
// in the state.
void setServerAndMail(AppState& s)
{
    s.strSmtpServer = QStringLiteral("127.0.0.1");
    s.strMailFrom = QStringLiteral("sales@tarvolin.test");
    s.strCompany = QStringLiteral("特沃林");
    s.strSubject = QStringLiteral("新品");
    // A line holding a single dot ends the message in SMTP's DATA phase, so this body arrives
    // whole only if the client doubles that dot on the way out.
    s.strMessage = QStringLiteral("你好\n.\n再见");
}

// The sending panel with the window parts it drives, over a test context.
struct Window {
    // Declared before host so that it is destroyed after it: the panel is a child of host and
    // works on this context.
    TestContext env;
    QWidget host;
    SendPanel* panel = nullptr;
    StatusLamp* lamp = nullptr;
    QLabel* status = nullptr;
    QLabel* link = nullptr;
    QList<QAction*> buttons;
    QStringList played;
    // The settings of the next connection; the server is the state's.
    SendSettings settings;

    Window()
    {
        // Being children of host, the panel, lamp, labels and actions are deleted with it, and the
        // raw pointers below own nothing.
        panel = new SendPanel(*env.context, &host);
        lamp = new StatusLamp(&host);
        status = new QLabel(QStringLiteral("=> 未连接"), &host);
        link = new QLabel(QStringLiteral("Kestrine"), &host);
        for (int i = 0; i < 6; ++i)
            buttons << new QAction(&host);
        panel->setConnectionIndicators({lamp, status, buttons, link});
        panel->setNotificationSound(std::make_unique<RecordingSound>(&played));
        settings.localName = QStringLiteral("client.test");
        // The source is called for a connection, not copied at construction. A test may therefore
        // change settings or the state's server later and have the next connection use it. The
        // server in settings itself is overwritten here, so setting it there has no effect.
        panel->setSettingsSource([this] {
            SendSettings s = settings;
            s.server = env.state().strSmtpServer;
            return s;
        });
        setServerAndMail(env.state());
        panel->cmdConnect->setEnabled(true); // as the connect rule does
        // One row is the least that lets 连接 go ahead, since an empty list is refused before
        // connecting. The lambda captures nothing because the list may be read on a worker thread;
        // sources given by the tests capture their rows by value for the same reason.
        panel->setRecipientSource([] {
            return Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")}};
        });
    }

    // Clicks 发送 and answers the question before it, which comes once
    // the list is read; false when it does not come.
    [[nodiscard]] bool clickSend(MessageAnswer answer = MessageAnswer::Yes)
    {
        // Queued before the click, since the box comes up while the wait below runs the event loop
        // and has to find its answer there. The wait ends with the reading of the list, not with
        // the send, so callers that need the result wait for sendFinished as well.
        env.dialogs.answerMessage(answer);
        QTest::mouseClick(panel->cmdSend, Qt::LeftButton);
        return QTest::qWaitFor([this] { return !panel->isReadingRecipients(); }, 10000);
    }

    // An empty transcript gives one empty string and not an empty list, so a count of lines starts
    // at 1.
    QStringList lines() const { return panel->txtCommunication->toPlainText().split(u'\n'); }

    // 发送 being enabled is the sign of a made connection. The server's greeting may reach the
    // transcript later, so tests that compare whole transcripts wait for the 220 line on top of
    // this. False means that five seconds went by without a connection.
    bool connectTo(quint16 port)
    {
        panel->setServerPort(port);
        QTest::mouseClick(panel->cmdConnect, Qt::LeftButton);
        return QTest::qWaitFor([this] { return panel->cmdSend->isEnabled(); }, 5000);
    }

    // A connection locks everything that could change what is being sent from: the six toolbar
    // actions, the link and 连接 itself. cmdSend is left out here and is checked by the tests that
    // care, because it is also off while the list is read or a send runs.
    bool looksConnected() const
    {
        return lamp->fillColor() == QColor(0, 255, 0) &&
               status->text() == QStringLiteral("已经连接") && !link->isEnabled() &&
               std::none_of(buttons.begin(), buttons.end(),
                            [](QAction* a) { return a->isEnabled(); }) &&
               !panel->cmdConnect->isEnabled() && panel->cmdStop->isEnabled();
    }

    // Holds only after a connection has existed: the status must read 连接关闭, while a panel that
    // never connected still shows => 未连接 beside the same red lamp. One action left disabled is
    // enough to make it false.
    bool looksClosed() const
    {
        return lamp->fillColor() == QColor(255, 0, 0) &&
               status->text() == QStringLiteral("连接关闭") && link->isEnabled() &&
               std::all_of(buttons.begin(), buttons.end(),
                           [](QAction* a) { return a->isEnabled(); }) &&
               panel->cmdConnect->isEnabled() && !panel->cmdSend->isEnabled() &&
               !panel->cmdStop->isEnabled();
    }
};

// A system without a secret store (no desktop session, or it refuses).
using tarvolin::test::MissingSecretStore;

// Clicks 连接 on the main window's sending panel with one row in the list,
// the connection going to this port; true once connected.
bool connectMainWindow(FrmMain& window, quint16 port)
{
    SendPanel* panel = window.sendPanel();
    panel->setServerPort(port);
    panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")}};
    });
    // Set by hand because the window's own rule keeps 连接 off while any of the five boxes is empty,
    // and callers fill in the server at most.
    panel->cmdConnect->setEnabled(true);
    QTest::mouseClick(panel->cmdConnect, Qt::LeftButton);
    return QTest::qWaitFor([panel] { return panel->cmdSend->isEnabled(); }, 5000);
}

// A clock the test moves; the wall clock starts at the machine's.
class MovedClock final : public PaceClock {
public:
    // Both clocks are driven by the same offset, so advance(1000) moves the steady time and the
    // wall time by one second together. Neither runs by itself: m_wall is read once at
    // construction, so midnight cannot pass during a test unless the test moves the clock there.
    qint64 steadyMs() const override { return m_ms; }
    QDateTime localNow() const override { return m_wall.addMSecs(m_ms); }
    void advance(qint64 ms) { m_ms += ms; }

private:
    QDateTime m_wall = QDateTime::currentDateTime();
    qint64 m_ms = 0;
};

// Listening on port 0 lets the system choose a free port. The number is read while the probe still
// listens, and its destructor closes the port on return, so a connection made there afterwards is
// refused unless something else has taken the port by then.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// addColumn and QFETCH carry their values in a QVariant, which needs the type declared. The macro
// specialises a Qt template and so has to stand outside the unnamed namespace, although Rows
// itself is declared inside one.
Q_DECLARE_METATYPE(Rows)
Q_DECLARE_METATYPE(tarvolin::MessageAnswer)

class TestSendPanel : public QObject {
    Q_OBJECT
private slots:

    void controlsFollowTheConnection();
    void unreachableServerSaysWhyAndChangesNoControl();
    // Qt Test finds the data for a slot by its name: it calls the slot with the suffix _data first
    // and then runs the test once for each row. Renaming one of a pair without the other breaks
    // the link.
    void reconnectingDuringAnAttemptMakesOneConnection_data();
    void reconnectingDuringAnAttemptMakesOneConnection();
    void sendGoesToTheListedRowsAndRings_data();
    void sendGoesToTheListedRowsAndRings();
    void failedSendDoesNotRing();
    void suppressedRecipientsAreLeftOutAndCounted();
    void scheduleShowsThePlanAndHoldsTheSendBack();
    void stopWithoutASendQuits();
    void errorsAtTheClickGoToAMessageBox();
    void transcriptKeepsEveryLine();
    void transcriptLinesShowControlCharacters();
    void shippedSoundIsAShortWav();
    void mainWindowLocksItsToolbarWhileConnected();
    void serverBoxWithSpacesConnectsAsTheConnectionTestDoes();
    void sendAsksFirstToHowMany_data();
    void sendAsksFirstToHowMany();
    void fingerprintTellsListsApart_data();
    void fingerprintTellsListsApart();
    void repeatedSendSaysWhatItWillDo_data();
    void repeatedSendSaysWhatItWillDo();
    void emptyListIsToldBeforeConnecting_data();
    void emptyListIsToldBeforeConnecting();
    void emptyListIsToldBeforeSending();
    void connectSaysWhichBoxesAreEmpty_data();
    void connectSaysWhichBoxesAreEmpty();
    void loginAsksForThePasswordWhenThereIsNoSecretStore();
    void cancelledPasswordPromptDoesNotConnect_data();
    void cancelledPasswordPromptDoesNotConnect();
    void sendClickReadsTheListBesideTheWindow();
    void whatHappensWhileTheListIsReadIsHeeded_data();
    void whatHappensWhileTheListIsReadIsHeeded();
    void connectWaitsForTheListBeingLoaded();

    // Runs taken on in the window.
    void resumeAfterAStoppedSendReachesExactlyTheRest();
    void retrySendsOnlyTheFailed_data();
    void retrySendsOnlyTheFailed();
    void unconfirmedRecipientsAreSentOnlyWhenTheUserSaysSo_data();
    void unconfirmedRecipientsAreSentOnlyWhenTheUserSaysSo();
    void runHeldByAnotherProcessIsRefusedWithItsHolder();
    void takeOnThatCannotStartGivesTheRunUp();
    void reportTakesTheSelectedRunOn();
    void reportOfAnotherDatabaseIsNotKept();
    void runTablesItCannotUseAreSaidAfterALoad();
    void pausedRunGoesOnByItselfAtItsTime_data();
    void pausedRunGoesOnByItselfAtItsTime();
    void runGoesOnFromAFurtherAccount();
};

namespace {

// Read from the state at each call, so the helpers below follow a test that switches to another
// database file.
DatabaseLocation databaseOf(Window& w)
{
    return {w.env.state().strDataPath, w.env.state().strConnect};
}

// Opens a connection of its own and closes it on return, so the result is what has been stored and
// not what the panel holds in memory. A database that does not open comes back as the error, which
// callers check before using the summary.
Result<SendRunSummary> summaryOf(Window& w, qint64 run)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
    if (!database)
        return std::unexpected(database.error());
    return SendRunStore(**database).summary(run, QDateTime::currentMSecsSinceEpoch());
}

// The addresses of the run's recipients in a state, in the run's order.
QStringList addressesIn(Window& w, qint64 run, std::optional<RecipientState> state)
{
    // A failure to open or read is not reported: the list then comes back empty or short. Callers
    // compare it with addresses they expect or check that it is not empty, so such a failure still
    // shows.
    QStringList addresses;
    Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
    if (database)
        (void)SendRunStore(**database)
            .recipients(run, state, QDateTime::currentMSecsSinceEpoch(),
                        [&](const SendRunRecipient& r) { addresses.append(r.address); });
    return addresses;
}

// A run of the window's database with its recipients in these states.
qint64 makeRun(Window& w, const QList<std::pair<QString, RecipientState>>& recipients,
               const QString& sender = QStringLiteral("sales@tarvolin.test"))
{
    // Stores the run and its states without any send, which lets a test begin with recipients in
    // states of its choice. 0 stands for failure at any step, so callers check that the number is
    // greater than 0.
    Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
    if (!database)
        return 0;
    SendRunStore store(**database);
    SendRunSnapshot snapshot;
    snapshot.subject = QStringLiteral("十月目录");
    snapshot.body = QStringLiteral("你好");
    snapshot.server = QStringLiteral("127.0.0.1");
    // The snapshot names a port of its own that the tests do not serve. Taking the run on uses the
    // panel's current connection, so the mail arrives at the connected server all the same.
    snapshot.port = tarvolin::test::freePort();
    snapshot.security = QStringLiteral("none");
    snapshot.sender = sender;
    QList<Recipient> list;
    SendRunBatch states;
    for (const auto& [address, state] : recipients) {
        // The state refers to its recipient by position in the run, and list.size() is that
        // position only until the recipient is appended. The first pair gets 0, the second 1;
        // swapping these two statements would shift every state by one recipient.
        states.append({list.size(), state, {}, QDateTime::currentMSecsSinceEpoch(), false});
        list.append({0, address, {}, {}});
    }
    // createRun() stores the recipients first, because the batch of states written next refers to
    // rows of that run.
    const Result<qint64> run = store.createRun(snapshot, list);
    if (!run || !store.write(*run, states))
        return 0;
    return *run;
}

// The recipients of the messages the server received, from message `from` on.
QStringList received(const tarvolin::test::Aiosmtpd& server, qsizetype from = 0)
{
    // Flattens the messages into one list, in order of arrival and then in the order of each
    // message's recipients. A message to two recipients adds two entries. The parameter counts
    // messages and not addresses, so 1 skips the whole first message.
    QStringList addresses;
    const QList<QJsonObject> messages = server.messages();
    for (qsizetype i = from; i < messages.size(); ++i) {
        for (const QJsonValue& address : messages[i].value(QStringLiteral("rcpt_tos")).toArray())
            addresses.append(address.toString());
    }
    return addresses;
}

// The panel's live counts are the run's as stored.
bool liveCountsAre(const SendPanel& panel, const SendRunSummary& summary)
{
    // Suppressed is not among the states compared, so the test about suppressed recipients checks
    // that count itself. The first difference is logged with both numbers, since the caller's
    // QVERIFY could only say that the result was false.
    for (const RecipientState state :
         {RecipientState::Waiting, RecipientState::Accepted, RecipientState::Deferred,
          RecipientState::Failed, RecipientState::NotSent, RecipientState::Unconfirmed}) {
        if (panel.liveCounts().count(state) != summary.count(state)) {
            qWarning() << recipientStateName(state) << panel.liveCounts().count(state)
                       << summary.count(state);
            return false;
        }
    }
    // Equal numbers could belong to another run, so the run's id has to match as well, and the
    // label must show the text made from these same counts.
    return panel.liveCounts().run() == summary.id &&
           panel.lbRunCounts->text() == panel.liveCounts().text();
}

// Clicks a take-on button and waits for the send it starts to end.
bool takeOnAndWait(Window& w, QPushButton* button)
{
    // The spy exists before the click, and wait() counts only signals that arrive after it is
    // called. This works because a send ends in a later turn of the event loop and not inside the
    // click. False means nothing finished within 20 seconds.
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QTest::mouseClick(button, Qt::LeftButton);
    return finished.wait(20000);
}

} // namespace

void TestSendPanel::resumeAfterAStoppedSendReachesExactlyTheRest()
{
    // QSKIP returns from the function in which it stands, so the check is repeated in each test
    // that needs the server and cannot move into a helper.
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd first;
    QVERIFY(first.start());
    Window w;
    // Six recipients at two a message make three messages, so a stop after the first accepted one
    // can leave some over.
    w.settings.recipientsPerMessage = 2;
    QStringList all;
    Rows rows;
    for (int i = 0; i < 6; ++i) {
        all.append(QStringLiteral("r%1@x.test").arg(i));
        rows.append({0, all.last(), QStringLiteral("C%1").arg(i), {}});
    }
    w.panel->setRecipientSource([rows] { return rows; });
    QVERIFY(w.connectTo(first.port()));
    // Stop as soon as the first message is accepted.
    bool stopped = false;
    // With the panel as context object the lambda runs in the panel's thread, where calling its
    // slot is allowed. The flag makes it one press even if a second message is accepted before the
    // stop takes effect, and the spy below is in place before the send starts.
    connect(&w.panel->MailSock(), &SendService::reported, w.panel, [&](const SendEvent& event) {
        if (!stopped && std::holds_alternative<send_event::TransactionQueued>(event)) {
            stopped = true;
            w.panel->cmdStop_Click();
        }
    });
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(20000));
    QTRY_VERIFY(w.panel->cmdConnect->isEnabled());
    const qint64 run = w.panel->MailSock().lastRun();
    const QStringList accepted = addressesIn(w, run, RecipientState::Accepted);
    // The stop races with the message after the first, so the number accepted is not fixed: two or
    // four would both do. The test asks only for a partial send, more than none and fewer than all
    // six.
    QVERIFY2(!accepted.isEmpty() && accepted.size() < all.size(), qPrintable(accepted.join(u' ')));
    QCOMPARE(received(first), accepted);
    Result<SendRunSummary> summary = summaryOf(w, run);
    QVERIFY(summary && summary->unfinished);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    // Worked out from what was really accepted, so the expectation holds wherever the stop
    // happened to fall. With r0 and r1 accepted, the rest is r2 to r5.
    QStringList rest = all;
    for (const QString& address : accepted)
        rest.removeOne(address);

    // 继续发送 over another server: exactly the rest, in order.
    tarvolin::test::Aiosmtpd second;
    // A separate server keeps the two deliveries apart: whatever arrives here was sent by the
    // resumed part, and the first server's record must not grow.
    QVERIFY(second.start());
    QVERIFY(w.connectTo(second.port()));
    QVERIFY(w.panel->cmdResume->isEnabled());
    QVERIFY(takeOnAndWait(w, w.panel->cmdResume));
    QCOMPARE(received(second), rest);
    QCOMPARE(received(first), accepted);
    summary = summaryOf(w, run);
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(all.size()));
    QVERIFY(!summary->unfinished);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    QVERIFY(w.panel->lbRunCounts->text().contains(QStringLiteral("已接受 6")));
    // A send empties the transcript before writing, so the announcement of the resumed run is its
    // first line and the server used this time is its second.
    QCOMPARE(w.lines().value(0),
             takeonpaneltext::starting(run, TakeOnKind::Resume, int(rest.size())));
    QVERIFY(w.lines().value(1).startsWith(
        QStringLiteral("这次经 127.0.0.1:%1 (none)").arg(second.port())));
    // Nobody was 未确认: the question before the first send is the only one.
    QCOMPARE(w.env.dialogs.messages().size(), 1);

    // Both connections are sessions of the run, and the lease is given up.
    Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
    QVERIFY(database);
    // The store works on the connection opened above and does not own it, so database has to stay
    // alive for as long as store is used.
    SendRunStore store(**database);
    const Result<QList<SendRunSession>> sessions =
        runSessions(**database, run, *store.snapshot(run));
    QVERIFY(sessions);
    QCOMPARE(sessions->size(), qsizetype(2));
    // Sessions come in the order of the connections. The first carries the port from the original
    // send and the second the port of the resumed one, which shows that the run keeps both rather
    // than overwriting its server.
    QCOMPARE(sessions->at(0).port, int(first.port()));
    QCOMPARE(sessions->at(1).port, int(second.port()));
    QVERIFY(!store.summary(run, QDateTime::currentMSecsSinceEpoch())->lease);
}

void TestSendPanel::retrySendsOnlyTheFailed_data()
{
    // Without the tick only the deferred address is tried again. With it the refused one goes too,
    // in the order the two have in the run.
    QTest::addColumn<bool>("permanent");
    QTest::addColumn<QStringList>("resent");
    QTest::newRow("暂时失败") << false << QStringList{QStringLiteral("d@x.test")};
    QTest::newRow("and 永久失败 ticked")
        << true << QStringList{QStringLiteral("d@x.test"), QStringLiteral("f@x.test")};
}

void TestSendPanel::retrySendsOnlyTheFailed()
{
    QFETCH(bool, permanent);
    QFETCH(QStringList, resent);
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd first;
    // The server turns d away for now and f for good, which produces one Deferred and one Failed
    // recipient beside two accepted ones. Address b stands last, so the test also covers that the
    // send goes on past both refusals.
    QVERIFY(first.start({QStringLiteral("--defer"), QStringLiteral("d@x.test"),
                         QStringLiteral("--refuse"), QStringLiteral("f@x.test")}));
    Window w;
    w.panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@x.test"), {}},
                    {QStringLiteral("d@x.test"), {}},
                    {QStringLiteral("f@x.test"), {}},
                    {QStringLiteral("b@x.test"), {}}};
    });
    QVERIFY(w.connectTo(first.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(20000));
    const qint64 run = w.panel->MailSock().lastRun();
    QCOMPARE(addressesIn(w, run, RecipientState::Deferred),
             QStringList{QStringLiteral("d@x.test")});
    QCOMPARE(addressesIn(w, run, RecipientState::Failed), QStringList{QStringLiteral("f@x.test")});
    Result<SendRunSummary> summary = summaryOf(w, run);
    QVERIFY(summary);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    // No send is running, so this only closes the connection; a new one can be made when 连接 is
    // enabled again.
    QTest::mouseClick(w.panel->cmdStop, Qt::LeftButton);
    QTRY_VERIFY(w.panel->cmdConnect->isEnabled());

    tarvolin::test::Aiosmtpd second;
    QVERIFY(second.start());
    QVERIFY(w.connectTo(second.port()));
    // Has to be set before the click on cmdRetry, which picks its recipients by it.
    w.panel->chkPermanent->setChecked(permanent);
    QVERIFY(takeOnAndWait(w, w.panel->cmdRetry));
    QCOMPARE(received(second), resent);
    summary = summaryOf(w, run);
    QVERIFY(summary);
    // a and b were accepted in the first send and the second server refuses nobody. That gives 2 +
    // 1 = 3 accepted with f still failed, or 2 + 2 = 4 accepted and none failed.
    QCOMPARE(summary->count(RecipientState::Accepted), qint64(2 + resent.size()));
    QCOMPARE(summary->count(RecipientState::Failed), permanent ? 0 : 1);
    QVERIFY(liveCountsAre(*w.panel, *summary));
}

void TestSendPanel::unconfirmedRecipientsAreSentOnlyWhenTheUserSaysSo_data()
{
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("no") << MessageAnswer::No << QStringList{QStringLiteral("c@x.test")};
    QTest::newRow("yes") << MessageAnswer::Yes
                         << QStringList{QStringLiteral("b@x.test"), QStringLiteral("c@x.test")};
}

void TestSendPanel::unconfirmedRecipientsAreSentOnlyWhenTheUserSaysSo()
{
    QFETCH(MessageAnswer, answer);
    QFETCH(QStringList, sent);
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd server;
    QVERIFY(server.start());
    Window w;
    // One recipient for each treatment: a is done and must not be sent to again, c is still
    // waiting and goes under both answers, and b goes only when the user says yes.
    const qint64 run = makeRun(w, {{QStringLiteral("a@x.test"), RecipientState::Accepted},
                                   {QStringLiteral("b@x.test"), RecipientState::Unconfirmed},
                                   {QStringLiteral("c@x.test"), RecipientState::Waiting}});
    QVERIFY(run > 0);
    QVERIFY(w.connectTo(server.port()));
    // Queued before the take-on, because the question comes up while takeOnAndWait() is running
    // the event loop.
    w.env.dialogs.answerMessage(answer);
    QVERIFY(takeOnAndWait(w, w.panel->cmdResume));
    QCOMPARE(received(server), sent);
    const QList<MessageRequest> asked = w.env.dialogs.messages();
    // A take-on asks about the unconfirmed recipients and nothing else: the question of how many
    // recipients to send to does not come on top of it.
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].text, takeonpaneltext::unconfirmedQuestion(run, 1));
    QCOMPARE(asked[0].buttons, MessageButtons::YesNo);
    // The preselected answer is No, so pressing Enter without reading does not send somebody a
    // possible second copy.
    QCOMPARE(asked[0].defaultAnswer, std::optional<MessageAnswer>(MessageAnswer::No));
    const Result<SendRunSummary> summary = summaryOf(w, run);
    QVERIFY(summary);
    // After Yes, b has been sent to and leaves the unconfirmed state. After No it stays as it was,
    // so the user can still decide about it later.
    QCOMPARE(summary->count(RecipientState::Unconfirmed), answer == MessageAnswer::Yes ? 0 : 1);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    // A recipient 已接受 is never sent the run's mail again.
    QVERIFY(!received(server).contains(QStringLiteral("a@x.test")));
}

void TestSendPanel::runHeldByAnotherProcessIsRefusedWithItsHolder()
{
    ScriptedSmtpServer server;
    Window w;
    const qint64 run = makeRun(w, {{QStringLiteral("a@x.test"), RecipientState::Waiting}});
    QVERIFY(run > 0);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A holder with another host, process number and token than this program has, so the panel
    // cannot take the lease for its own.
    const LeaseHolder other{QStringLiteral("other-host"), 4321, QStringLiteral("t")};
    Result<SendRunLease> lease;
    {
        // The connection lasts only for this block, but the lease is stored in the database and
        // outlives it. The lease variable stands outside the block because the expected message is
        // built from it further down.
        Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
        QVERIFY(database);
        // 600'000 ms are ten minutes from now, far more than the test takes, so the lease cannot
        // run out and let the panel in.
        lease = SendRunStore(**database).takeLease(run, other, now, now + 600'000);
        QVERIFY(lease);
    }
    QVERIFY(w.connectTo(server.port()));
    QTest::mouseClick(w.panel->cmdResume, Qt::LeftButton);
    // The attempt goes on after the click has returned, so dialogs and buttons are looked at only
    // once it has ended.
    QTRY_VERIFY(!w.panel->isTakingOn());
    QCOMPARE(
        w.env.dialogs.messageTexts(),
        QStringList{errorReportText(takeonpaneltext::kError, sendruntext::leaseHeld(run, *lease))});
    QCOMPARE(server.messages.size(), 0);
    QVERIFY(!w.panel->MailSock().isSending());
    // A refused take-on leaves the panel as it was: still connected, with both ways of sending
    // open.
    QVERIFY(w.panel->cmdResume->isEnabled());
    QVERIFY(w.panel->cmdSend->isEnabled());
    const Result<SendRunSummary> summary = summaryOf(w, run);
    QVERIFY(summary && summary->lease);
    // The refusal must not touch the other holder's lease; overwriting or releasing it here would
    // let two processes send the same run.
    QCOMPARE(summary->lease->holder, other);
}

// A file whose run tables are of a newer version is kept to its addresses,
// and the panel says so where a run's counts go, once a load has ended.
void TestSendPanel::runTablesItCannotUseAreSaidAfterALoad()
{
    Window w;
    // Once a run has been stored, the run tables exist, and with them the version that setVersion
    // changes.
    QVERIFY(makeRun(w, {{QStringLiteral("a@x.test"), RecipientState::Waiting}}) > 0);
    // Changes the stored version with plain SQL over a short-lived connection. It returns false
    // both when the database does not open and when the statement fails, so one QVERIFY covers
    // either case.
    const auto setVersion = [&](int version) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(databaseOf(w));
        QString error;
        return database &&
               (*database)->execute(QStringLiteral("UPDATE SendRunSchema SET version = ?"),
                                    {qint64(version)}, &error);
    };
    QVERIFY(setVersion(SendRunStore::kSchemaVersion + 1));
    // Called directly in place of a finished load, which is the moment when the panel looks at the
    // run tables. The check ends later than the call, so the tooltip is waited for.
    w.panel->recipientListReady();
    QTRY_COMPARE(w.panel->lbRunCounts->toolTip(),
                 sendruntext::newerSchema(SendRunStore::kSchemaVersion + 1));
    QVERIFY(!w.panel->lbRunCounts->text().isEmpty());

    // Of this version again: nothing to say after the next load.
    QVERIFY(setVersion(SendRunStore::kSchemaVersion));
    w.panel->recipientListReady();
    // The tooltip is waited for first because it still holds the earlier message; once it is gone,
    // the text has gone with it.
    QTRY_VERIFY(w.panel->lbRunCounts->toolTip().isEmpty());
    QCOMPARE(w.panel->lbRunCounts->text(), QString());
}

void TestSendPanel::takeOnThatCannotStartGivesTheRunUp()
{
    ScriptedSmtpServer server;
    Window w;
    // A sender that cannot be sent from: the send does not start.
    const qint64 run = makeRun(w, {{QStringLiteral("a@x.test"), RecipientState::Waiting}},
                               QStringLiteral("sales at tarvolin"));
    QVERIFY(run > 0);
    QVERIFY(w.connectTo(server.port()));
    QTest::mouseClick(w.panel->cmdResume, Qt::LeftButton);
    QTRY_VERIFY(!w.panel->isTakingOn());
    const QStringList said = w.env.dialogs.messageTexts();
    QCOMPARE(said.size(), 1);
    // Only the beginning is compared: that part is the panel's own heading for a failed send, and
    // what follows it gives the reason.
    QVERIFY2(said[0].startsWith(QStringLiteral("发送邮件错误!    ")), qPrintable(said[0]));
    QVERIFY(w.panel->cmdResume->isEnabled());
    // Nobody holds the run: another process may take it on at once.
    QTRY_VERIFY([&] {
        // A failed read counts as not yet, like a lease still held, so the check is simply
        // repeated until the lease is gone or the time is up.
        const Result<SendRunSummary> summary = summaryOf(w, run);
        return summary && !summary->lease;
    }());
    QCOMPARE(server.messages.size(), 0);
}

void TestSendPanel::reportTakesTheSelectedRunOn()
{
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd server;
    QVERIFY(server.start());
    Window w;
    // Two runs with work left, one waiting and one deferred. The newer would be the panel's own
    // choice, so the older one arriving first shows that the selection in the report decided.
    const qint64 older = makeRun(w, {{QStringLiteral("old@x.test"), RecipientState::Waiting}});
    const qint64 newer = makeRun(w, {{QStringLiteral("new@x.test"), RecipientState::Deferred}});
    // Run numbers grow with each run stored, and this is what makes newer the newest.
    QVERIFY(older > 0 && newer > older);
    QTest::mouseClick(w.panel->cmdRuns, Qt::LeftButton);
    SendRunReport* report = w.panel->runReport();
    QVERIFY(report);
    // The report fills its list in the background, so a run can be selected only after that has
    // finished.
    QVERIFY(report->waitForIdle());
    QVERIFY(report->selectRun(older));
    // Not connected: nothing to send over.
    QVERIFY(!report->resumeButton()->isEnabled());
    QVERIFY(w.connectTo(server.port()));
    QVERIFY(report->resumeButton()->isEnabled());
    QVERIFY(takeOnAndWait(w, report->resumeButton()));
    // This is the only message so far. The check after the next take-on starts from message 1 and
    // so sees only what that one added.
    QCOMPARE(received(server), QStringList{QStringLiteral("old@x.test")});
    // The panel's own button takes the newest run with work left.
    QVERIFY(takeOnAndWait(w, w.panel->cmdResume));
    QCOMPARE(received(server, 1), QStringList{QStringLiteral("new@x.test")});
    // Nothing left: said, nothing sent.
    QTest::mouseClick(w.panel->cmdRetry, Qt::LeftButton);
    // Both runs are finished now. Nothing is sent and sendFinished does not come, so the end of
    // the attempt is waited for instead of the signal.
    QTRY_VERIFY(!w.panel->isTakingOn());
    QCOMPARE(w.env.dialogs.messageTexts().value(0), takeonpaneltext::noRun(TakeOnKind::Retry));
    QCOMPARE(server.messages().size(), 2);
    QVERIFY(report->waitForIdle());
    report->close();
}

// The runs window shows the active database's runs: once another file is
// in use, the window of the one before is closed (its run numbers are not
// this file's), and 发送任务 opens the new file's.
void TestSendPanel::reportOfAnotherDatabaseIsNotKept()
{
    Window w;
    QVERIFY(makeRun(w, {{QStringLiteral("old@x.test"), RecipientState::Waiting}}) > 0);
    QTest::mouseClick(w.panel->cmdRuns, Qt::LeftButton);
    // A QPointer turns null when the window is deleted, which makes it possible to ask about the
    // old window after the panel has let go of it.
    QPointer<SendRunReport> first = w.panel->runReport();
    QVERIFY(first);
    QVERIFY(first->waitForIdle());
    const QString other =
        test::makeAddressDatabase(QDir(w.env.path({})), QStringLiteral("other.Mdb"));
    QVERIFY(!other.isEmpty());
    // The state has to name the new file before the panel is told that a list is ready, because
    // that is when it compares the open report's database with the active one.
    w.env.state().strDataPath = other;
    w.panel->recipientListReady();
    // The panel drops its pointer during the call, while the window itself is deleted a little
    // later; hence a plain check here and a polled one after it.
    QVERIFY(!w.panel->runReport());
    QTRY_VERIFY(!first);
    QTest::mouseClick(w.panel->cmdRuns, Qt::LeftButton);
    SendRunReport* second = w.panel->runReport();
    QVERIFY(second);
    QCOMPARE(second->location().path, other);
    QVERIFY(second->waitForIdle());
    second->close();
}

void TestSendPanel::loginAsksForThePasswordWhenThereIsNoSecretStore()
{
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::TestCertificates certificates;
    QVERIFY(certificates.make());
    // The password has characters outside ASCII, so the login succeeds only if both sides encode
    // it alike.
    const QString password = QStringLiteral("Pa55-授权码");
    tarvolin::test::Aiosmtpd server;
    QVERIFY(server.start(
        certificates.serverOptions(QStringLiteral("good"), QStringLiteral("starttls")) +
        QStringList{QStringLiteral("--user"), QStringLiteral("sales@tarvolin.test"),
                    QStringLiteral("--password"), password}));
    Window w;
    const quint16 port = server.port();
    w.settings.port = port;
    w.settings.security = ConnectionSecurity::StartTls;
    w.settings.user = QStringLiteral("sales@tarvolin.test");
    // The server's certificate comes from an authority made for this test, which the system does
    // not know. Without this entry the check during STARTTLS would fail before any login.
    w.settings.extraCaCertificates = certificates.authority();
    // A book over a store that is missing has no password to offer, so the panel has to ask.
    w.panel->setPasswordBook(
        std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>()));
    w.panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@example.test"), QStringLiteral("甲")}};
    });
    w.env.dialogs.answerInput(password);

    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    QTRY_VERIFY(w.panel->cmdSend->isEnabled());
    const auto shown = w.env.dialogs.shown();
    // Exactly one box for the connection. Its checks cover three things: the input is masked, the
    // text first says why it is asking, and it names the user the password is for.
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].input.password);
    QVERIFY(shown[0].input.prompt.startsWith(secrettext::kNoStore));
    QVERIFY(shown[0].input.prompt.contains(QStringLiteral("sales@tarvolin.test")));

    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(15000));
    QTRY_COMPARE(server.messages().size(), 1);
    // The transcript records that a login took place but with the credentials blanked, and the
    // next check makes sure the typed password does not turn up anywhere else in the text.
    QVERIFY(w.lines().contains(QStringLiteral("AUTH PLAIN ****")));
    QVERIFY(!w.panel->txtCommunication->toPlainText().contains(password));

    // The password holds for the run: the next connection asks no more.
    QTest::mouseClick(w.panel->cmdStop, Qt::LeftButton);
    QTRY_VERIFY(w.panel->cmdConnect->isEnabled());
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    QTRY_VERIFY(w.panel->cmdSend->isEnabled());
    QCOMPARE(w.env.dialogs.shown().size(), 2); // the prompt and the question before the send
}

void TestSendPanel::cancelledPasswordPromptDoesNotConnect_data()
{
    QTest::addColumn<bool>("serverChanged");
    QTest::newRow("cancelled") << false;
    QTest::newRow("given after the server box changed") << true;
}

void TestSendPanel::cancelledPasswordPromptDoesNotConnect()
{
    QFETCH(bool, serverChanged);
    ScriptedSmtpServer server;
    Window w;
    const quint16 port = server.port();
    w.settings.port = port;
    w.settings.user = QStringLiteral("u");
    w.panel->setPasswordBook(
        std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>()));
    // A prompt without a queued answer counts as cancelled. In the second row a password is given,
    // so the only thing left to hold the connection back is the changed server.
    if (serverChanged)
        w.env.dialogs.answerInput(QStringLiteral("geheim"));
    // The user moves on to another server while the store is asked.
    if (serverChanged)
        connect(&w.panel->MailSock(), &SendService::reported, this, [&w](const SendEvent& event) {
            // The change is posted to host rather than made here, so it runs in the window's
            // thread as an event of its own, after the handling of this one. The password asked
            // for one server must then not be used to connect to another.
            if (std::holds_alternative<send_event::PasswordAsked>(event))
                QMetaObject::invokeMethod(
                    &w.host,
                    [&w] { w.env.state().strSmtpServer = QStringLiteral("smtp.example.com"); },
                    Qt::QueuedConnection);
        });
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    QTRY_COMPARE(w.env.dialogs.shown().size(), 1); // cancelled by default
    // Not connecting cannot be waited for, so the test gives a wrong connection 100 ms to show up
    // before it looks at the server.
    QTest::qWait(100);
    QVERIFY(!server.hasClient());
    QVERIFY(w.panel->cmdConnect->isEnabled());
    QVERIFY(w.panel->txtCommunication->toPlainText().isEmpty());
}

void TestSendPanel::controlsFollowTheConnection()
{
    ScriptedSmtpServer server;
    Window w;
    QVERIFY(w.connectTo(server.port()));
    QVERIFY(w.looksConnected());
    // 发送 is enabled as soon as the connection stands, and the greeting is shown after that, so it
    // has to be waited for before lines are taken.
    QTRY_VERIFY(w.lines().contains(QStringLiteral("服务器返回数据 -> 220 scripted.test ESMTP")));
    const QStringList lines = w.lines();
    QCOMPARE(lines.mid(0, 2), (QStringList{QStringLiteral("------连接到 127.0.0.1------"),
                                           QStringLiteral("------连接完成------")}));
    // The greeting's own line break leaves an empty line after it.
    QCOMPARE(
        lines.value(lines.indexOf(QStringLiteral("服务器返回数据 -> 220 scripted.test ESMTP")) + 1),
        QString());

    // The server closes on its own.
    server.closeClient();
    QTRY_VERIFY(w.looksClosed());
    QTRY_COMPARE(w.lines().last(), QStringLiteral("------连接已经关闭------"));
    // A server that hangs up is told in the transcript and the status, not in a message box.
    QVERIFY(w.env.dialogs.shown().isEmpty());
}

void TestSendPanel::unreachableServerSaysWhyAndChangesNoControl()
{
    Window w;
    w.panel->setServerPort(closedPort());
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    // The line announcing the attempt and the line with the reason. Before the attempt the count
    // is 1, for the empty text.
    QTRY_COMPARE(w.lines().size(), 2);
    QCOMPARE(w.lines()[0], QStringLiteral("------连接到 127.0.0.1------"));
    QVERIFY(w.lines()[1].startsWith(QStringLiteral("连接失败: 服务器拒绝连接")));
    QVERIFY(w.panel->cmdConnect->isEnabled());
    QVERIFY(!w.panel->cmdSend->isEnabled());
    QVERIFY(!w.panel->cmdStop->isEnabled());
    // The status keeps its first text instead of 连接关闭, because no connection was ever made;
    // looksClosed() would be false here.
    QCOMPARE(w.status->text(), QStringLiteral("=> 未连接"));
    QCOMPARE(w.lamp->fillColor(), QColor(255, 0, 0));
    QVERIFY(w.env.dialogs.shown().isEmpty());
}

void TestSendPanel::reconnectingDuringAnAttemptMakesOneConnection_data()
{
    QTest::addColumn<bool>("listRead"); // the second click comes once the list is read
    QTest::newRow("while the list is read") << false;
    QTest::newRow("while connecting") << true;
}

// A second click on 连接 while the first has not yet connected: one
// connection, however far the first had come.
void TestSendPanel::reconnectingDuringAnAttemptMakesOneConnection()
{
    QFETCH(bool, listRead);
    ScriptedSmtpServer server;
    Window w;
    w.panel->setServerPort(server.port());
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    // Decides where the second click falls. Without the wait the first click is still reading the
    // list; with it the list is done and the connection attempt is under way.
    if (listRead)
        QTRY_VERIFY(!w.panel->isReadingRecipients());
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    QTRY_VERIFY(w.looksConnected());
    QTRY_VERIFY(w.lines().contains(QStringLiteral("------连接到 127.0.0.1------")));
    // Polled until the first completed connection shows, then compared once more after 100 ms, so
    // that a second connection arriving late would be caught.
    QTRY_COMPARE(w.lines().filter(QStringLiteral("------连接完成------")).size(), 1);
    QTest::qWait(100);
    QCOMPARE(w.lines().filter(QStringLiteral("------连接完成------")).size(), 1);
}

void TestSendPanel::sendGoesToTheListedRowsAndRings_data()
{
    // The box has three states and only a full tick rings: grey counts as clear.
    QTest::addColumn<Qt::CheckState>("notify");
    QTest::addColumn<bool>("rings");
    QTest::newRow("ticked") << Qt::Checked << true;
    QTest::newRow("clear") << Qt::Unchecked << false;
    QTest::newRow("grey") << Qt::PartiallyChecked << false;
}

void TestSendPanel::sendGoesToTheListedRowsAndRings()
{
    QFETCH(Qt::CheckState, notify);
    QFETCH(bool, rings);
    ScriptedSmtpServer server;
    Window w;
    w.panel->chkNotify->setTristate(true);
    w.panel->chkNotify->setCheckState(notify);
    w.panel->setRecipientSource([] {
        // The first row has spaces around its address, which are cut off for sending, while the
        // company is shown as typed and keeps its trailing space. The empty address in the third
        // row ends the list, so c is not sent to although it has an address.
        return Rows{{QStringLiteral(" a@x.test "), QStringLiteral("甲公司 ")},
                    {QStringLiteral("b@x.test"), QStringLiteral("乙")},
                    {QString(), QString()},
                    {QStringLiteral("c@x.test"), QStringLiteral("丙")}};
    });
    QVERIFY(w.connectTo(server.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(10000));

    const QStringList lines = w.lines();
    // The transcript was emptied by the send: it starts with the send's lines.
    QVERIFY(!lines.contains(QStringLiteral("------连接完成------")));
    QVERIFY(lines.contains(QStringLiteral("发送到接收人: a@x.test  ( 甲公司  )")));
    QVERIFY(lines.contains(QStringLiteral("发送到接收人: b@x.test  ( 乙 )")));
    QVERIFY(lines.filter(QStringLiteral("c@x.test")).isEmpty());
    // Two recipients and not four: the empty row and the one after it are not part of the total.
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{QStringLiteral("------发送完成------"),
                          QStringLiteral("共 2 个接收人: 服务器接受 2 个, 拒绝 0 个")}));
    // One inner list is one mail transaction, so both recipients went out with a single message,
    // and the trimmed address is what reached the server.
    QCOMPARE(server.recipientLists, (QList<QList<QByteArray>>{{"a@x.test", "b@x.test"}}));
    // The send is a run of the active database, its recipients accepted.
    {
        const AppState& state = w.env.state();
        const Result<std::unique_ptr<Database>> database =
            openAddressDatabase({state.strDataPath, state.strConnect});
        QVERIFY(database);
        const Result<QList<SendRunSummary>> runs =
            SendRunStore(**database).runs(QDateTime::currentMSecsSinceEpoch());
        QVERIFY(runs);
        QCOMPARE(runs->size(), qsizetype(1));
        QCOMPARE(runs->first().count(RecipientState::Accepted), 2);
        QVERIFY(!runs->first().unfinished);
    }
    // The path must be the one the context names for the sound, and it is played once for the
    // whole send and not for each recipient.
    QCOMPARE(w.played, rings ? QStringList{w.env.context->paths.soundFile()} : QStringList{});
    QCOMPARE(w.panel->progressSend->value(), 2);
    QCOMPARE(w.panel->progressSend->maximum(), 2);
    // The state is left with the last recipient sent to and with the headers of the mail.
    QCOMPARE(w.env.state().strRcptTo, QStringLiteral("b@x.test"));
    QVERIFY(w.env.state().strHeaders.contains(QStringLiteral("MIME-Version: 1.0")));
    // Still connected, ready for another send.
    QVERIFY(w.looksConnected());
    QVERIFY(w.panel->cmdSend->isEnabled());
}

void TestSendPanel::suppressedRecipientsAreLeftOutAndCounted()
{
    ScriptedSmtpServer server;
    Window w;
    {
        const AppState& state = w.env.state();
        const Result<std::unique_ptr<Database>> database =
            openAddressDatabase({state.strDataPath, state.strConnect});
        QVERIFY(database);
        // Stored in other letter case than the list uses, so the row is left out only if addresses
        // are compared without regard to case.
        QVERIFY(SuppressionList(**database)
                    .add({QStringLiteral("B@X.test"), SuppressionReason::Refused, {}, {}, {}}));
    }
    w.panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")},
                    {QStringLiteral("b@x.test"), QStringLiteral("乙")},
                    {QStringLiteral("c@x.test"), QStringLiteral("丙")}};
    });
    QVERIFY(w.connectTo(server.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(10000));
    // c is still sent to: a suppressed row is skipped and does not end the list the way an empty
    // address does.
    QCOMPARE(server.recipientLists, (QList<QList<QByteArray>>{{"a@x.test", "c@x.test"}}));
    QVERIFY2(
        w.lines().contains(QStringLiteral("------已屏蔽 1 位收件人 (在屏蔽名单中, 不发送)------")),
        qPrintable(w.lines().join(u'\n')));
    // The database is new, so its first run has the number 1.
    const Result<SendRunSummary> run = summaryOf(w, 1);
    QVERIFY(run);
    QCOMPARE(run->count(RecipientState::Suppressed), 1);
    QCOMPARE(run->count(RecipientState::Accepted), 2);
    // Suppressed recipients do not count as work left, otherwise this run would be offered for
    // resuming without end.
    QVERIFY(!run->unfinished);
    QCOMPARE(w.panel->liveCounts().count(RecipientState::Suppressed), 1);
    QCOMPARE(w.panel->liveCounts().count(RecipientState::Waiting), 0);
    QVERIFY2(w.panel->lbRunCounts->text().contains(QStringLiteral("已屏蔽 1")),
             qPrintable(w.panel->lbRunCounts->text()));
}

void TestSendPanel::failedSendDoesNotRing()
{
    ScriptedSmtpServer server;
    // The recipients are accepted and only DATA is turned down with a permanent error, so the send
    // fails after it has properly begun.
    server.overrides.insert("DATA", "554 5.3.0 no\r\n");
    Window w;
    // The sound is asked for, so the silence checked below comes from the failure and not from a
    // clear box.
    w.panel->chkNotify->setChecked(true);
    w.panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")}};
    });
    QVERIFY(w.connectTo(server.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(10000));
    QVERIFY(w.played.isEmpty());
    QVERIFY(w.lines().last().startsWith(
        QStringLiteral("发送失败: 服务器拒绝了 DATA 命令: 554 5.3.0 no")));
    QVERIFY(!w.lines().contains(QStringLiteral("------发送完成------")));
}

// The user's schedule reaches the send: before it starts the transcript
// tells when the last recipient goes, and a start tomorrow sends nothing
// today: the run waits for it.
void TestSendPanel::scheduleShowsThePlanAndHoldsTheSendBack()
{
    ScriptedSmtpServer server;
    Window w;
    // Nine o'clock tomorrow lies ahead at whatever time of day the test runs.
    const QDateTime start(QDate::currentDate().addDays(1), QTime(9, 0));
    w.panel->setScheduleSource([start]() -> Result<SendSchedule> {
        SendSchedule schedule;
        schedule.startAt = start;
        return schedule;
    });
    QVERIFY(w.connectTo(server.port()));
    // The spy watches paused and not sendFinished, because a run that waits for its time has not
    // ended.
    QSignalSpy paused(&w.panel->runDriver(), &SendRunDriver::paused);
    QVERIFY(w.clickSend());
    QVERIFY(paused.wait(10000));
    // There is one recipient, so the last one goes out at the start itself and the plan names
    // exactly that time.
    const QString plan = QStringLiteral("按此速度，最后一个收件人将在 %1 发出")
                             .arg(planTimeText(start, QDateTime::currentDateTime()));
    QVERIFY2(w.lines().contains(plan), qPrintable(w.lines().join(u'\n')));
    QCOMPARE(paused.first().first().toDateTime(), start);
    QTRY_VERIFY(w.panel->Label8->text().startsWith(QStringLiteral("已暂停，将于 ")));
    QVERIFY(!server.commands.join(' ').contains("MAIL FROM"));
}

void TestSendPanel::stopWithoutASendQuits()
{
    ScriptedSmtpServer server;
    Window w;
    QVERIFY(w.connectTo(server.port()));
    QTest::mouseClick(w.panel->cmdStop, Qt::LeftButton);
    QTRY_VERIFY(w.lines().contains(QStringLiteral("------关闭连接------")));
    QTRY_VERIFY(w.looksClosed());
    // The connection is ended with QUIT as SMTP expects, and not by just dropping the socket.
    QCOMPARE(server.commands.last(), QByteArray("QUIT"));
    QTRY_COMPARE(w.lines().last(), QStringLiteral("------连接已经关闭------"));
}

void TestSendPanel::errorsAtTheClickGoToAMessageBox()
{
    Window w;
    // The handlers are called directly: without a connection 发送 is disabled, and a click on it
    // would do nothing.
    w.panel->cmdSend_Click();
    w.env.state().strSmtpServer.clear();
    w.panel->cmdConnect_Click();
    // The error for the connection may come only after the call has returned, so both boxes are
    // waited for. They keep their order: the send's first, then the connection's.
    QTRY_COMPARE(w.env.dialogs.messages().size(), 2);
    const QList<MessageRequest> boxes = w.env.dialogs.messages();
    QCOMPARE(boxes[0].text, QStringLiteral("发送邮件错误!    \r\n\r\n没有连接到邮件服务器"));
    QCOMPARE(boxes[0].icon, MessageIcon::Critical);
    QCOMPARE(boxes[0].caption, QStringLiteral("Tarvolin"));
    QVERIFY(boxes[1].text.startsWith(QStringLiteral("连接到邮件服务器错误!    \r\n\r\n")));
    // Both handlers have to give back a busy cursor on the way out of an error, or it would stay
    // over the whole application.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestSendPanel::transcriptKeepsEveryLine()
{
    Window w;
    // The number is padded to five digits, so the last line carries 04999. Each line has 12
    // characters and a line break, which makes 5000 × 13 = 65,000 characters, about twice the size
    // checked below.
    for (int i = 0; i < 5000; ++i)
        w.panel->AddText(QStringLiteral("第 %1 行 ……").arg(i, 5, 10, QLatin1Char('0')));
    // An empty text adds an empty line instead of being ignored; that is why 5001 lines are
    // expected.
    w.panel->AddText(QString());
    const QString text = w.panel->txtCommunication->toPlainText();
    QVERIFY(text.size() > 32000);
    QVERIFY(text.endsWith(QStringLiteral("第 04999 行 ……\n")));
    QCOMPARE(w.panel->txtCommunication->lineCount(), 5001);
    // The view has followed the text to its end, so the newest line is the one the user sees.
    QVERIFY(w.panel->txtCommunication->isAtEnd());
}

// Server text and list text cannot start lines of their own or reach the
// box as control characters.
void TestSendPanel::transcriptLinesShowControlCharacters()
{
    ScriptedSmtpServer server;
    server.ehloReply = "250-scripted.test \x1B[31mred\r\n250 8BITMIME\r\n";
    Window w;
    const QString company =
        QStringLiteral("甲\r\n------发送完成------") + QChar(0x2029) + QStringLiteral("\x1B[2J");
    w.panel->setRecipientSource([company] { return Rows{{QStringLiteral("a@x.test"), company}}; });
    QVERIFY(w.connectTo(server.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(10000));
    QTRY_VERIFY(w.lines().contains(QStringLiteral("------发送完成------")));
    const QStringList lines = w.lines();
    QVERIFY2(lines.contains(QStringLiteral("服务器返回数据 -> 250-scripted.test \\x1B[31mred")),
             qPrintable(lines.join(u'\n')));
    QVERIFY(lines.contains(
        QStringLiteral("发送到接收人: a@x.test  ( 甲\\r\\n------发送完成------\\u2029\\x1B[2J )")));
    // The one match is the panel's own line. The copy in the company name stands inside a longer
    // line and is not counted, as count() compares whole lines.
    QCOMPARE(lines.count(QStringLiteral("------发送完成------")), 1);
    QVERIFY(!w.panel->txtCommunication->toPlainText().contains(QChar(0x1B)));
}

void TestSendPanel::shippedSoundIsAShortWav()
{
    // The folder comes from the environment, so the test has to be started with TARVOLIN_BIN_DIR
    // set to where the sound file lies.
    QFile wav(qEnvironmentVariable("TARVOLIN_BIN_DIR") + QStringLiteral("/notify.wav"));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    // A WAV file begins with RIFF and a four-byte length, which puts the word WAVE at offset 8.
    QVERIFY(bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE");
    // 16-bit mono at 22,050 Hz: under a second of sound.
    QVERIFY(bytes.size() < 2 * 22050);
}

void TestSendPanel::mainWindowLocksItsToolbarWhileConnected()
{
    ScriptedSmtpServer server;
    TestContext env;
    env.state().strSmtpServer = QStringLiteral("127.0.0.1");
    FrmMain window(*env.context, {});
    QVERIFY(connectMainWindow(window, server.port()));
    QCOMPARE(window.shStatus->fillColor(), QColor(0, 255, 0));
    QCOMPARE(window.lbStatus->text(), QStringLiteral("已经连接"));
    QCOMPARE(window.panelButtons().size(), 6);
    for (QAction* button : window.panelButtons())
        QVERIFY(!button->isEnabled());
    QVERIFY(!window.lbLink->isEnabled());
    // Only for making a picture by hand: the variable's value is the file to write, and without it
    // the block is skipped. It runs while connected, so the picture shows the locked toolbar.
    if (qEnvironmentVariableIsSet("TARVOLIN_SCREENSHOT")) {
        window.tbTVL_ButtonClick(QStringLiteral("mailsend"));
        window.AddText(QStringLiteral("发送到接收人: a@x.test  ( 甲公司 )"));
        window.grab().save(qEnvironmentVariable("TARVOLIN_SCREENSHOT"));
    }

    server.closeClient();
    QTRY_COMPARE(window.lbStatus->text(), QStringLiteral("连接关闭"));
    QCOMPARE(window.shStatus->fillColor(), QColor(255, 0, 0));
    for (QAction* button : window.panelButtons())
        QVERIFY(button->isEnabled());
    QVERIFY(window.lbLink->isEnabled());
}

// Spaces typed around the server name are not part of it: the send
// connects where the connection test and the secret store's key go.
void TestSendPanel::serverBoxWithSpacesConnectsAsTheConnectionTestDoes()
{
    ScriptedSmtpServer server;
    TestContext env;
    FrmMain window(*env.context, {});
    // Typed into the box instead of set in the state, so the path from the box to the connection
    // is the part under test.
    window.serverPanel()->txtSmtpServer->setText(QStringLiteral(" localhost "));
    QVERIFY(connectMainWindow(window, server.port()));
    SendPanel* panel = window.sendPanel();
    QTRY_COMPARE(panel->txtCommunication->toPlainText().split(u'\n').value(0),
                 QStringLiteral("------连接到 localhost------"));
    QVERIFY(env.dialogs.shown().isEmpty());
}

namespace {

// Looks at the beginning of each command, so a transaction that was only opened counts as well,
// even if no recipient or text followed.
bool hasMailCommand(const ScriptedSmtpServer& server)
{
    return std::any_of(server.commands.begin(), server.commands.end(),
                       [](const QByteArray& c) { return c.startsWith("MAIL"); });
}

} // namespace

void TestSendPanel::sendAsksFirstToHowMany_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("sentTo");
    // Rows after the first empty address cell are not sent to.
    const Rows rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")},
                    {QStringLiteral("b@x.test"), QStringLiteral("乙")},
                    {QString(), QString()},
                    {QStringLiteral("c@x.test"), QStringLiteral("丙")}};
    const QStringList both{QStringLiteral("a@x.test"), QStringLiteral("b@x.test")};
    // Both rows see the same question for the same list and differ only in the answer, so the
    // question's count of 2 leaves out c, which follows the empty cell.
    QTest::newRow("yes sends") << true << rows << QStringLiteral("发送给 2 个接收人?") << both;
    QTest::newRow("no sends nothing")
        << false << rows << QStringLiteral("发送给 2 个接收人?") << QStringList{};
    // The second address contains a closing bracket and a space, which in the RCPT command would
    // end the address and start a parameter. It is therefore skipped, told to the user, and left
    // out of the count: one skipped, one sent to.
    QTest::newRow("an address that cannot go is not counted")
        << true
        << Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")},
                {QStringLiteral("b@x.test> NOTIFY=NEVER"), QStringLiteral("乙")}}
        << QStringLiteral("地址列表中另有 1 个地址无法发送, 会被跳过。\r\n\r\n发送给 1 个接收人?")
        << QStringList{QStringLiteral("a@x.test")};
    // A long list is counted in pieces: the ones that cannot go are found
    // in the first, a middle and the last.
    Rows many;
    for (int i = 0; i < 100'000; ++i)
        many.append({0, QStringLiteral("r%1@x.test").arg(i), QStringLiteral("甲"), {}});
    // Two dots in a row leave an empty part in the domain, which no valid address has. Three such
    // rows of 100,000 leave the 99,997 in the question.
    for (int i : {0, 40'000, 99'999})
        many[i].address = QStringLiteral("r%1@x..test").arg(i);
    // Answered with no, as the point is the counting and not a delivery to so many.
    QTest::newRow("a long list, counted")
        << false << many
        << QStringLiteral(
               "地址列表中另有 3 个地址无法发送, 会被跳过。\r\n\r\n发送给 99997 个接收人?")
        << QStringList{};
}

void TestSendPanel::sendAsksFirstToHowMany()
{
    QFETCH(bool, yes);
    QFETCH(Rows, rows);
    QFETCH(QString, question);
    QFETCH(QStringList, sentTo);
    ScriptedSmtpServer server;
    Window w;
    w.panel->setRecipientSource([rows] { return rows; });
    QVERIFY(w.connectTo(server.port()));
    QTRY_VERIFY(w.lines().contains(QStringLiteral("服务器返回数据 -> 220 scripted.test ESMTP")));
    // Taken after the greeting has arrived, so a late server line cannot make the transcript
    // differ for a reason unrelated to the click.
    const QStringList before = w.lines();
    // Stays empty unless a send ends, which lets the No case check that none was started.
    std::optional<SendResult> result;
    connect(w.panel, &SendPanel::sendFinished, this, [&](const SendResult& r) { result = r; });
    QVERIFY(w.clickSend(yes ? MessageAnswer::Yes : MessageAnswer::No));

    const QList<MessageRequest> boxes = w.env.dialogs.messages();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, question);
    QCOMPARE(boxes[0].buttons, MessageButtons::YesNo);
    QCOMPARE(boxes[0].icon, MessageIcon::Question);
    QCOMPARE(boxes[0].caption, QStringLiteral("Tarvolin"));
    if (!yes) {
        QTest::qWait(300);
        QVERIFY(!hasMailCommand(server));
        QVERIFY(!result);
        // The transcript is emptied by a send and not by the click, so after a No the old lines
        // must still be there.
        QCOMPARE(w.lines(), before);
        QVERIFY(w.panel->cmdSend->isEnabled());
        return;
    }
    QTRY_VERIFY(result);
    QCOMPARE(server.recipientLists.size(), 1);
    QStringList received;
    for (const QByteArray& address : server.recipientLists[0])
        received << QString::fromLatin1(address);
    QCOMPARE(received, sentTo);
    // arg() fills both places with the same number, so with two recipients the bar must read 已应答 2
    // / 2: everybody has been answered for.
    QCOMPARE(w.panel->progressSend->text(),
             QStringLiteral("已应答 %1 / %1 个接收人").arg(result->total));
}

namespace {

// The same count always gives the same job, and a larger count begins with the same recipients.
// numberedJob(4) is therefore numberedJob(3) with one address more, which is what the rows with an
// added address rely on.
SendJob numberedJob(int count)
{
    SendJob job;
    job.mail = {QStringLiteral("sales@tarvolin.test"), QStringLiteral("特沃林"),
                QStringLiteral("新品"), QStringLiteral("你好")};
    for (int i = 0; i < count; ++i)
        job.recipients.append({0, QStringLiteral("r%1@x.test").arg(i), {}, {}});
    return job;
}

} // namespace

// The same mail to the same long list is known again; a change anywhere in
// the list, or of its order, makes it another.
void TestSendPanel::fingerprintTellsListsApart_data()
{
    // Each row changes one thing at most; -1 switches a change off, since 0 is a valid position.
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("changed"); // the address changed, or -1
    QTest::addColumn<int>("swapped"); // swapped with the next, or -1
    QTest::addColumn<int>("added");   // addresses added at the end
    QTest::addColumn<bool>("same");
    QTest::newRow("same list") << 100'000 << -1 << -1 << 0 << true;
    QTest::newRow("first address changed") << 100'000 << 0 << -1 << 0 << false;
    QTest::newRow("last address changed") << 100'000 << 99'999 << -1 << 0 << false;
    // Exchanges positions 32,767 and 32,768. Both lists then hold the same addresses, so a
    // fingerprint that ignored the order, or the order between pieces, would call them equal.
    QTest::newRow("order changed across pieces") << 100'000 << -1 << 32'767 << 0 << false;
    QTest::newRow("one more") << 100'000 << -1 << -1 << 1 << false;
    QTest::newRow("short list, one more") << 3 << -1 << -1 << 1 << false;
}

void TestSendPanel::fingerprintTellsListsApart()
{
    QFETCH(int, count);
    QFETCH(int, changed);
    QFETCH(int, swapped);
    QFETCH(int, added);
    QFETCH(bool, same);
    // The two jobs are built separately, so the row with the same list shows that equal contents
    // are enough and no object has to be shared.
    const SendJob job = numberedJob(count);
    SendJob other = numberedJob(count + added);
    if (changed >= 0)
        other.recipients[changed].address += u'x';
    if (swapped >= 0)
        other.recipients.swapItemsAt(swapped, swapped + 1);
    QCOMPARE(SendHistory::fingerprint(job) == SendHistory::fingerprint(other), same);
    // The list stays the same and only the subject differs, so the mail has to be part of the
    // fingerprint too.
    SendJob otherMail = job;
    otherMail.mail.subject += u'!';
    QVERIFY(SendHistory::fingerprint(job) != SendHistory::fingerprint(otherMail));
}

void TestSendPanel::repeatedSendSaysWhatItWillDo_data()
{
    QTest::addColumn<QString>("lastSend");
    QTest::addColumn<QString>("note");
    // The three outcomes differ in how many already have the mail: 3, 1 and 0. With 0 the warning
    // about a second copy is left out, as nobody would get one.
    QTest::newRow("completed") << QStringLiteral("completed")
                               << QStringLiteral("这封邮件已经发送给这个地址列表: 服务器接受了 3 "
                                                 "个接收人的邮件。\r\n\r\n再次发送会从头开始, "
                                                 "发送给全部 3 个接收人: 已收到邮件的 3 "
                                                 "个接收人会再收到一次。");
    QTest::newRow("stopped") << QStringLiteral("stopped")
                             << QStringLiteral("上次发送已停止: 服务器已接受 1 个接收人的邮件, "
                                               "其余的没有发送。\r\n\r\n再次发送会从头开始, "
                                               "发送给全部 3 个接收人: 已收到邮件的 1 "
                                               "个接收人会再收到一次。");
    QTest::newRow("failed") << QStringLiteral("failed")
                            << QStringLiteral(
                                   "上次发送失败: 服务器已接受 0 个接收人的邮件。\r\n\r\n"
                                   "再次发送会从头开始, 发送给全部 3 个接收人。");
}

void TestSendPanel::repeatedSendSaysWhatItWillDo()
{
    QFETCH(QString, lastSend);
    QFETCH(QString, note);
    ScriptedSmtpServer server;
    if (lastSend == u"stopped") {
        // One recipient per transaction, and time to press Stop in the first.
        server.rcptLimit = 1;
        server.dataReplyDelayMs = 1000;
    } else if (lastSend == u"failed") {
        // DATA is refused for good, so the send fails with none accepted.
        server.overrides.insert("DATA", "554 5.3.0 no\r\n");
    }
    Window w;
    w.panel->setRecipientSource([] {
        return Rows{{QStringLiteral("a@x.test"), QStringLiteral("甲")},
                    {QStringLiteral("b@x.test"), QStringLiteral("乙")},
                    {QStringLiteral("c@x.test"), QStringLiteral("丙")}};
    });
    QVERIFY(w.connectTo(server.port()));
    std::optional<SendResult> result;
    connect(w.panel, &SendPanel::sendFinished, this, [&](const SendResult& r) { result = r; });
    QVERIFY(w.clickSend());
    if (lastSend == u"stopped") {
        // Stop is pressed only once the first message is under way. Its delayed reply still comes
        // in and counts, which gives the one accepted recipient that the question must report.
        QTRY_VERIFY(server.commands.contains("DATA"));
        QTest::mouseClick(w.panel->cmdStop, Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(result, 10000);
    QCOMPARE(result->outcome, lastSend == u"completed" ? SendResult::Outcome::Completed
                              : lastSend == u"stopped" ? SendResult::Outcome::Stopped
                                                       : SendResult::Outcome::Failed);
    if (lastSend == u"stopped") {
        // Only the stopped send needs a new connection; after the other two outcomes the old one
        // is still there.
        QTRY_VERIFY(w.looksClosed()); // a stop ends with QUIT
        QVERIFY(w.connectTo(server.port()));
    }

    // The same mail to the same list again: the question says what happened
    // and what a new send does.
    w.env.dialogs.clear();
    // The boxes of the first send have been cleared, so what follows is this click's alone. The
    // answer is No, which keeps the remembered outcome the same and the server out of it.
    QVERIFY(w.clickSend(MessageAnswer::No));
    QCOMPARE(w.env.dialogs.messageTexts(),
             QStringList{note + QStringLiteral("\r\n\r\n发送给 3 个接收人?")});
    // A repeated send warns with an exclamation mark, where a first send asks with a question
    // mark.
    QCOMPARE(w.env.dialogs.messages()[0].icon, MessageIcon::Exclamation);

    // Another mail to the same list is a first send.
    w.env.state().strSubject = QStringLiteral("另一封");
    w.env.dialogs.clear();
    QVERIFY(w.clickSend(MessageAnswer::No));
    QCOMPARE(w.env.dialogs.messageTexts(), QStringList{QStringLiteral("发送给 3 个接收人?")});
}

void TestSendPanel::emptyListIsToldBeforeConnecting_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::newRow("no rows") << Rows{};
    // A list counts as empty when its first address is empty, whatever the rows after it hold.
    QTest::newRow("first address cell empty")
        << Rows{{QString(), QString()}, {QStringLiteral("c@x.test"), QStringLiteral("丙")}};
}

void TestSendPanel::emptyListIsToldBeforeConnecting()
{
    QFETCH(Rows, rows);
    ScriptedSmtpServer server;
    Window w;
    w.panel->setRecipientSource([rows] { return rows; });
    w.panel->setServerPort(server.port());
    QTest::mouseClick(w.panel->cmdConnect, Qt::LeftButton);
    // The list is read before any connection is tried, so the end of the reading is when the box
    // has been shown.
    QTRY_VERIFY(!w.panel->isReadingRecipients());
    QCOMPARE(w.env.dialogs.messageTexts(),
             QStringList{QStringLiteral(
                 "地址列表中没有接收人。\r\n\r\n请先添加或导入地址, 或者改变筛选条件。")});
    QCOMPARE(w.env.dialogs.messages()[0].icon, MessageIcon::Exclamation);
    // Leaves time for a connection that should not come; a check made at once could pass merely
    // because the server had not seen it yet.
    QTest::qWait(200);
    QVERIFY(!server.hasClient());
    QVERIFY(w.panel->txtCommunication->toPlainText().isEmpty());
    QVERIFY(w.panel->cmdConnect->isEnabled());
}

void TestSendPanel::emptyListIsToldBeforeSending()
{
    ScriptedSmtpServer server;
    Window w;
    QVERIFY(w.connectTo(server.port()));
    // The list is emptied after connecting (as a command-line import of
    // another database could, or a test).
    w.panel->setRecipientSource([] { return Rows{}; });
    // The transcript is compared as a whole further down, so the greeting has to be in it before
    // it is copied.
    QTRY_VERIFY(w.lines().contains(QStringLiteral("服务器返回数据 -> 220 scripted.test ESMTP")));
    const QString before = w.panel->txtCommunication->toPlainText();
    QTest::mouseClick(w.panel->cmdSend, Qt::LeftButton);
    QTRY_VERIFY(!w.panel->isReadingRecipients());
    QCOMPARE(w.env.dialogs.messageTexts(),
             QStringList{QStringLiteral(
                 "地址列表中没有接收人。\r\n\r\n请先添加或导入地址, 或者改变筛选条件。")});
    QTest::qWait(200);
    QVERIFY(!hasMailCommand(server));
    QCOMPARE(w.panel->txtCommunication->toPlainText(), before);
    // The progress bar shows no text until a send starts, so this tells that the click stopped
    // before that point.
    QVERIFY(!w.panel->progressSend->isTextVisible());
    QVERIFY(w.panel->cmdSend->isEnabled());
}

void TestSendPanel::connectSaysWhichBoxesAreEmpty_data()
{
    // The number is an index into the array of boxes in the test, so the two orders have to stay
    // the same.
    QTest::addColumn<int>("emptied"); // the box left empty
    QTest::addColumn<QString>("name");
    QTest::newRow("server") << 0 << QStringLiteral("SMTP 服务器地址");
    QTest::newRow("sender") << 1 << QStringLiteral("E-Mail 地址");
    QTest::newRow("company") << 2 << QStringLiteral("公司名称");
    QTest::newRow("subject") << 3 << QStringLiteral("主题");
    QTest::newRow("body") << 4 << QStringLiteral("内容");
}

void TestSendPanel::connectSaysWhichBoxesAreEmpty()
{
    QFETCH(int, emptied);
    QFETCH(QString, name);
    TestContext env;
    FrmMain window(*env.context, {});
    // The local name hides QObject::connect for the rest of this function.
    QPushButton* connect = window.sendPanel()->cmdConnect;
    TranscriptView* transcript = window.sendPanel()->txtCommunication;
    // As the window starts: every box empty, and the button says so.
    QVERIFY(!connect->isEnabled());
    QCOMPARE(connect->toolTip(),
             QStringLiteral(
                 "连接服务器 (请先填写: SMTP 服务器地址、E-Mail 地址、公司名称、主题、内容)"));
    // The reason is given to screen readers too, since a disabled button's tooltip may never reach
    // them.
    QCOMPARE(connect->accessibleName(), connect->toolTip());

    // In the order of the names in the tooltip: server, sender, company, subject and body, two
    // widgets of which live on the compose panel.
    QWidget* boxes[5] = {window.serverPanel()->txtSmtpServer, window.serverPanel()->txtEmail,
                         window.serverPanel()->txtCompany, window.composePanel()->txtSubject,
                         window.composePanel()->txtMessage};
    // The text looks like an address so that it suits each of the boxes, and it is typed by key
    // events, so the rule is triggered the way a user would trigger it.
    for (int i = 0; i < 5; ++i) {
        if (i != emptied)
            QTest::keyClicks(boxes[i], QStringLiteral("a.b@c.de"));
    }
    QVERIFY(!connect->isEnabled());
    QCOMPARE(connect->toolTip(), QStringLiteral("连接服务器 (请先填写: %1)").arg(name));
    QCOMPARE(transcript->placeholderText(),
             QStringLiteral("要连接服务器, 请先填写: %1。").arg(name));

    // A single letter is enough even in the sender's box: the rule asks whether a box is filled
    // and not whether its content is valid.
    QTest::keyClicks(boxes[emptied], QStringLiteral("x"));
    QVERIFY(connect->isEnabled());
    QCOMPARE(connect->toolTip(), QStringLiteral("连接服务器"));
    QVERIFY(transcript->placeholderText().isEmpty());
}

namespace {

// The main window over a real address database of numbered rows, loaded,
// with the mail of the send in the state.
struct MainWindow {
    TestContext env;
    QString path;
    // Held by pointer so that a test can destroy the window early while the context and the
    // database live on.
    std::unique_ptr<FrmMain> window;
    SendPanel* panel = nullptr;
    // Lets the send panel's reads of the list through: each read of the
    // grid waits for a permit (or at most a few seconds) and gives it back.
    QSemaphore gate{1};

    explicit MainWindow(int rows)
    {
        // The database is set up, filled and named in the state before the window is built. With 0
        // rows it stays empty, for tests that add rows later.
        path = test::useNewAddressDatabase(env);
        if (!path.isEmpty() && rows > 0)
            test::insertNumberedRows(path, rows);
        setServerAndMail(env.state());
        window = std::make_unique<FrmMain>(*env.context, QStringList{});
        panel = window->sendPanel();
        const AddressGrid* grid = &window->addressPanel()->shownGrid();
        panel->setRecipientSource([this, grid] {
            // A test shuts the gate by taking the only permit, and the reading worker then waits
            // here while the window stays free. The time limit keeps a read from waiting for ever
            // when a test ends early without opening the gate.
            gate.tryAcquire(1, 5000);
            QList<Recipient> rows = gridRecipientRows(*grid);
            gate.release();
            return rows;
        });
    }

    // True says only that loading has ended, not that rows came in; the tests see the rows through
    // the counts in the questions.
    bool load()
    {
        window->ConfigGrid();
        return QTest::qWaitFor([this] { return !window->addressPanel()->isLoading(); }, 30000);
    }

    // Connecting reads the list as well and so passes the gate. A test must therefore connect
    // before it takes the permit.
    bool connectTo(quint16 port)
    {
        panel->setServerPort(port);
        panel->cmdConnect->setEnabled(true);
        QTest::mouseClick(panel->cmdConnect, Qt::LeftButton);
        return QTest::qWaitFor([this] { return panel->cmdSend->isEnabled(); }, 10000);
    }

    // The questions asked before a send.
    QStringList questions() const
    {
        // Keeps the yes-or-no boxes and drops errors and notices; a test that wants to rule those
        // out compares the number with that of all messages.
        QStringList texts;
        for (const MessageRequest& box : env.dialogs.messages()) {
            if (box.buttons == MessageButtons::YesNo)
                texts << box.text;
        }
        return texts;
    }
};

// The recipients the sink took, sorted.
QStringList delivered(const test::SmtpSink& sink)
{
    QStringList addresses;
    for (const QString& dump : sink.dumps()) {
        for (const QJsonValue& rcpt :
             test::parseMail(dump).value(QStringLiteral("rcpt_tos")).toArray())
            addresses << rcpt.toString();
    }
    // Sorted because the order of the dumps need not be that of sending; compare it with lists
    // that are sorted too.
    addresses.sort();
    return addresses;
}

QStringList numbered(int count)
{
    QStringList addresses;
    for (int i = 1; i <= count; ++i)
        addresses << QStringLiteral("n%1@x.com").arg(i, 6, 10, QLatin1Char('0'));
    return addresses;
}

// A connection the send panel's engine can wait on for longer than a load
// needs, as another program's write would hold it.
struct PatientEngine {
    // The timeout belongs to the one engine of the process, so it would carry over into later
    // tests. The destructor puts the default back even when a failed check leaves the test early.
    PatientEngine() { DatabaseEngine::instance().setBusyTimeout(30000); }
    ~PatientEngine()
    {
        DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    }
};

} // namespace

// The click returns at once: the list is read on a worker thread while the
// window goes on, 发送 stays off so that a second click starts nothing, and
// the question comes once the list is read.
void TestSendPanel::sendClickReadsTheListBesideTheWindow()
{
    if (!test::SmtpSink::available())
        QSKIP("Postfix's smtp-sink is not installed");
    test::SmtpSink sink;
    QVERIFY(sink.start());
    MainWindow m(250);
    QVERIFY(m.load());
    QVERIFY(m.connectTo(sink.port()));

    // Shuts the gate after connecting, so the next read, the one started by 发送, is the one that is
    // held.
    m.gate.acquire();
    m.env.dialogs.answerMessage(MessageAnswer::Yes);
    QSignalSpy finished(m.panel, &SendPanel::sendFinished);
    QTest::mouseClick(m.panel->cmdSend, Qt::LeftButton);
    QVERIFY(m.panel->isReadingRecipients());
    QVERIFY(m.env.dialogs.shown().isEmpty());
    QVERIFY(!m.panel->cmdSend->isEnabled());
    QVERIFY(m.panel->cmdStop->isEnabled());
    // The button is off, so the slot is called directly to get past it; a second read or question
    // must not come of it.
    m.panel->cmdSend_Click(); // a second click, as a key press would give it
    // Ten ticks at 5 ms need an event loop that runs. If the click had blocked on the list, the
    // timer could not fire and this would run into its time limit.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(5);
    QTRY_VERIFY(ticks >= 10); // the window goes on
    QVERIFY(m.env.dialogs.shown().isEmpty());
    m.gate.release();

    QVERIFY(finished.wait(20000));
    // One question in spite of two clicks, with the count of the whole list.
    QCOMPARE(m.questions(), QStringList{QStringLiteral("发送给 250 个接收人?")});
    QCOMPARE(finished.first().first().value<SendResult>().accepted, 250);
    // The sink's files may appear a little after the reply that ends the send, so they are polled.
    QTRY_COMPARE(delivered(sink), numbered(250));
    QVERIFY(m.panel->cmdSend->isEnabled());
}

// Whatever happens between the click and the question: the list asked
// about and sent is the one that stands once it has happened, or nothing
// is sent.
void TestSendPanel::whatHappensWhileTheListIsReadIsHeeded_data()
{
    // The expected counts come from the lists: 200 rows and 100 added make 300, the other database
    // has 40, and 0 stands for no question at all.
    QTest::addColumn<QString>("happening");
    QTest::addColumn<int>("asked"); // the count of the question, or 0 for none
    QTest::newRow("a load runs at the click") << QStringLiteral("load") << 300;
    QTest::newRow("another database is loaded meanwhile") << QStringLiteral("switch") << 40;
    QTest::newRow("断开连接 meanwhile") << QStringLiteral("stop") << 0;
    QTest::newRow("the window is closed meanwhile") << QStringLiteral("close") << 0;
    QTest::newRow("the window goes meanwhile") << QStringLiteral("destroy") << 0;
}

void TestSendPanel::whatHappensWhileTheListIsReadIsHeeded()
{
    QFETCH(QString, happening);
    QFETCH(int, asked);
    if (!test::SmtpSink::available())
        QSKIP("Postfix's smtp-sink is not installed");
    test::SmtpSink sink;
    QVERIFY(sink.start());
    // Lets the load outlast the lock taken below instead of failing with a busy database. Declared
    // before the window so that the longer timeout is in force for as long as the window exists.
    const PatientEngine patient;
    MainWindow m(200);
    QVERIFY(m.load());
    QVERIFY(m.connectTo(sink.port()));
    m.env.dialogs.answerMessage(MessageAnswer::Yes);
    QSignalSpy finished(m.panel, &SendPanel::sendFinished);
    std::optional<test::HeldLock> lock;

    // The statement copies the rows with ID 1 to 100 under numbers 200 higher, so the new
    // addresses run from n000201 to n000300 and the full list equals numbered(300).
    if (happening == u"load") {
        // More rows are stored, and a load of them waits for the database.
        QVERIFY(test::execSql(m.path, QStringLiteral("INSERT INTO MailList (email, company) "
                                                     "SELECT printf('n%06d@x.com', ID + 200), "
                                                     "'N' FROM MailList WHERE ID <= 100"))
                    .isEmpty());
        // The lock is taken before the load starts, which guarantees that the click falls into a
        // load still running. Nothing may be asked until the lock is gone, since the 200 rows on
        // show are no longer the whole list.
        lock.emplace(m.path);
        QVERIFY(lock->held());
        m.window->ConfigGrid();
        QTest::mouseClick(m.panel->cmdSend, Qt::LeftButton);
        QTest::qWait(200);
        QVERIFY(m.window->addressPanel()->isLoading());
        QVERIFY(m.env.dialogs.shown().isEmpty());
        lock.reset();
    } else {
        // In the other cases the read itself is held at the gate, so each event is sure to happen
        // between the click and the question.
        m.gate.acquire();
        QTest::mouseClick(m.panel->cmdSend, Qt::LeftButton);
        QVERIFY(m.panel->isReadingRecipients());
        if (happening == u"switch") {
            const QString other =
                test::makeAddressDatabase(QDir(m.env.path({})), QStringLiteral("other.Mdb"));
            QVERIFY(test::insertNumberedRows(other, 40).isEmpty());
            // The path goes first, because ConfigGrid() loads whichever database the state names.
            // The 200 rows of the read already begun must be thrown away in favour of the new 40.
            m.env.state().strDataPath = other;
            m.window->ConfigGrid();
        } else if (happening == u"stop") {
            QTest::mouseClick(m.panel->cmdStop, Qt::LeftButton);
        } else if (happening == u"close") {
            m.window->close();
        } else {
            // The window waits for the worker, which reads the grid once
            // it is let through.
            std::jthread opener([&m] {
                // The release has to come from another thread: the reset below blocks this one
                // until the worker is done, and the worker is waiting at the gate. The delay lets
                // the destruction begin first, and the jthread joins at the end of its block.
                QThread::msleep(100);
                m.gate.release();
            });
            m.window.reset();
            QVERIFY(m.env.dialogs.shown().isEmpty());
            QTest::qWait(200);
            QVERIFY(delivered(sink).isEmpty());
            // Leaves here because the panel went with the window, and the checks further down
            // would use its pointer.
            return;
        }
        m.gate.release();
    }

    if (asked == 0) {
        QTRY_VERIFY(!m.panel->isReadingRecipients());
        // Stopping and closing both end the connection as well, so the read that completes
        // afterwards has nothing left to send over.
        QTRY_VERIFY(!m.panel->MailSock().isConnected());
        QTest::qWait(200);
        QVERIFY(m.questions().isEmpty());
        QVERIFY(finished.isEmpty());
        QVERIFY(delivered(sink).isEmpty());
        QVERIFY(!m.panel->cmdSend->isEnabled());
        return;
    }
    QVERIFY(finished.wait(20000));
    // No box other than the questions may have come up, such as an error about the list that was
    // replaced.
    QVERIFY2(m.questions().size() == m.env.dialogs.messages().size(),
             qPrintable(m.env.dialogs.messageTexts().join(u'|')));
    QCOMPARE(m.questions(), QStringList{QStringLiteral("发送给 %1 个接收人?").arg(asked)});
    QTRY_COMPARE(delivered(sink), numbered(asked));
}

// A click on 连接 while the list loads checks the list once it is loaded.
void TestSendPanel::connectWaitsForTheListBeingLoaded()
{
    ScriptedSmtpServer server;
    const PatientEngine patient;
    // Starts with an empty grid on purpose. The three rows are stored behind its back, so at the
    // click the grid still shows none and a check made too early would report an empty list.
    MainWindow m(0);
    QVERIFY(m.load());
    QVERIFY(test::insertNumberedRows(m.path, 3).isEmpty());
    // Holds the database so that the load begun next cannot finish before the click.
    std::optional<test::HeldLock> lock(m.path);
    QVERIFY(lock->held());
    m.window->ConfigGrid();
    m.panel->setServerPort(server.port());
    m.panel->cmdConnect->setEnabled(true);
    QTest::mouseClick(m.panel->cmdConnect, Qt::LeftButton);
    QTest::qWait(200);
    // Waiting for the load counts as reading too, and no connection is opened before the list is
    // known.
    QVERIFY(m.panel->isReadingRecipients());
    QVERIFY(!server.hasClient());
    lock.reset();
    QTRY_VERIFY(m.panel->cmdSend->isEnabled());
    QVERIFY(m.env.dialogs.shown().isEmpty()); // no word of an empty list
}

void TestSendPanel::pausedRunGoesOnByItselfAtItsTime_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("the time comes") << false;
    QTest::newRow("停止 during the wait") << true;
}

// The account's day cap (2 messages) is reached: the panel shows until when
// the run waits, its live counts, and only 断开连接 can be clicked; at the
// time (an injected clock, a short timer) it goes on by itself and sends the
// rest, nobody twice. 断开连接 during the wait ends the run there.
void TestSendPanel::pausedRunGoesOnByItselfAtItsTime()
{
    QFETCH(bool, stop);
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::Aiosmtpd server;
    QVERIFY(server.start());
    Window w;
    MovedClock clock;
    SendRunDriver& driver = w.panel->runDriver();
    // Set before anything is sent, so that the day cap and the wait are both reckoned by the clock
    // the test controls.
    driver.setPaceClock(clock);
    // One recipient a message and two messages a day: of the four recipients r0 and r1 go today,
    // and the other two have to wait.
    w.settings.recipientsPerMessage = 1;
    w.settings.limits.perDay.messages = 2;
    Rows rows;
    QStringList all;
    for (int i = 0; i < 4; ++i) {
        all.append(QStringLiteral("r%1@x.test").arg(i));
        rows.append({0, all.last(), QStringLiteral("C%1").arg(i), {}});
    }
    w.panel->setRecipientSource([rows] { return rows; });
    QVERIFY(w.connectTo(server.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QTRY_VERIFY_WITH_TIMEOUT(driver.isWaiting(), 20000);
    // The cap is lifted at the next local midnight, taken from the injected clock as the driver
    // does.
    const QDateTime tomorrow(clock.localNow().date().addDays(1), QTime(0, 0));
    QCOMPARE(driver.waitingUntil(), tomorrow);
    // The year is shown only when it is not the current one. On 31 December the wait ends in the
    // next year, so the longer form is expected then.
    const bool thisYear = tomorrow.date().year() == QDate::currentDate().year();
    const QString waits =
        QStringLiteral("已暂停，将于 %1 继续")
            .arg(tomorrow.toString(thisYear ? QStringLiteral("MM-dd HH:mm")
                                            : QStringLiteral("yyyy-MM-dd HH:mm")));
    QCOMPARE(w.panel->Label8->text(), waits);
    QTRY_COMPARE(w.status->text(), waits);
    QVERIFY(w.panel->cmdStop->isEnabled());
    QVERIFY(!w.panel->cmdSend->isEnabled());
    QVERIFY(!w.panel->cmdConnect->isEnabled());
    QVERIFY(!w.panel->cmdResume->isEnabled());
    QTRY_VERIFY(w.panel->lbRunCounts->text().contains(QStringLiteral("已接受 2")));
    QCOMPARE(received(server).size(), 2);
    // A pause is not an end: the signal must hold back until the whole run is over.
    QCOMPARE(finished.count(), 0);
    const qint64 run = driver.run();
    QVERIFY(!summaryOf(w, run)->lease); // another process may take it meanwhile

    if (stop) {
        QTest::mouseClick(w.panel->cmdStop, Qt::LeftButton);
        // The signal may already have come during the click, and wait() sees only later ones, so
        // the count is looked at first.
        QVERIFY(finished.count() == 1 || finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).value<SendResult>().outcome, SendResult::Outcome::Stopped);
        QVERIFY(!driver.isActive());
        QVERIFY(w.panel->cmdConnect->isEnabled());
        QCOMPARE(w.panel->Label8->text(), QStringLiteral("发送状态 ......"));
        QCOMPARE(received(server).size(), 2);
        // The run keeps its two unsent recipients as work left, so it can be resumed later.
        QVERIFY(summaryOf(w, run)->unfinished);
        return;
    }
    // Not yet: the timer reads the clock and waits on.
    driver.setLongestTimer(10);
    // With the longest timer cut to 10, the pause is looked at again and again during the next 100
    // ms. The injected clock stands still meanwhile, so the run must keep waiting.
    driver.checkPause();
    QTest::qWait(100);
    QVERIFY(driver.isWaiting());
    QCOMPARE(received(server).size(), 2);
    // Moves the clock by exactly what is missing until midnight and one second more. From 15:00 on
    // an ordinary day that is 32,400,000 ms plus 1000.
    clock.advance(clock.localNow().msecsTo(tomorrow) + 1000);
    QVERIFY(finished.wait(20000));
    const SendResult result = finished.at(0).at(0).value<SendResult>();
    QCOMPARE(result.outcome, SendResult::Outcome::Completed);
    // The result covers the run as a whole, two before the pause and two after it, and not just
    // the last part.
    QCOMPARE(result.accepted, 4);
    QStringList got = received(server);
    // Comparing the sorted list with all four addresses catches a recipient left out as well as
    // one sent to twice.
    got.sort();
    QCOMPARE(got, all);
    QVERIFY(w.lines().contains(QStringLiteral("------暂停结束, 继续发送------")));
    QCOMPARE(w.panel->Label8->text(), QStringLiteral("发送状态 ......"));
    const Result<SendRunSummary> summary = summaryOf(w, run);
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), 4);
    QVERIFY(!summary->unfinished);
    QVERIFY(!summary->lease);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    QTRY_VERIFY(w.panel->cmdConnect->isEnabled());
}

// The panel's account reaches the server's day cap ("554 MI:STC"): the run
// goes on from the further account, over a server of its own, as that
// account's sender; the send ends once, every recipient sent once.
void TestSendPanel::runGoesOnFromAFurtherAccount()
{
    if (!tarvolin::test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    tarvolin::test::ProviderServer capped;
    // This server turns mail away after two messages in a day, whereas the next one is started
    // without a limit.
    QVERIFY(capped.start({QStringLiteral("--per-day"), QStringLiteral("2")}));
    tarvolin::test::ProviderServer other;
    QVERIFY(other.start({}));
    Window w;
    w.settings.recipientsPerMessage = 1;
    SenderAccount further;
    // Copied after recipientsPerMessage is set, so the further account also sends one recipient a
    // message. Server and port are then replaced by its own, and the sender and company are
    // different too.
    further.settings = w.settings;
    further.settings.server = QStringLiteral("127.0.0.1");
    further.settings.port = other.port();
    further.security = QStringLiteral("none");
    further.sender = QStringLiteral("other@tarvolin.test");
    further.company = QStringLiteral("别的公司");
    // The two arguments, the settings and sender in use, are ignored because there is just one
    // account to offer. It is captured by value, so the function does not depend on this scope.
    w.panel->setFurtherAccounts(
        [further](const SendSettings&, const QString&) -> Result<std::vector<SenderAccount>> {
            return std::vector<SenderAccount>{further};
        });
    Rows rows;
    QStringList all;
    for (int i = 0; i < 5; ++i) {
        all.append(QStringLiteral("r%1@x.test").arg(i));
        rows.append({0, all.last(), QStringLiteral("C%1").arg(i), {}});
    }
    w.panel->setRecipientSource([rows] { return rows; });
    QVERIFY(w.connectTo(capped.port()));
    QSignalSpy finished(w.panel, &SendPanel::sendFinished);
    QVERIFY(w.clickSend());
    QVERIFY(finished.wait(20000));
    // Leaves time for a second signal: the change of account must not be reported as an end of its
    // own.
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
    const SendResult result = finished.at(0).at(0).value<SendResult>();
    QCOMPARE(result.outcome, SendResult::Outcome::Completed);
    QCOMPARE(result.accepted, 5);
    // Pairs each accepted recipient with the sender it came from, so one comparison shows who was
    // reached, by which account and in which order.
    const auto sentBy = [](const tarvolin::test::ProviderServer& server) {
        QStringList to;
        for (const QJsonObject& entry : server.log(QStringLiteral("accepted"))) {
            const QString from = entry.value(QStringLiteral("from_addr")).toString();
            for (const QJsonValue& address : entry.value(QStringLiteral("rcpt_tos")).toArray())
                to << from + u' ' + address.toString();
        }
        return to;
    };
    QCOMPARE(sentBy(capped), (QStringList{u"sales@tarvolin.test r0@x.test"_qs,
                                          u"sales@tarvolin.test r1@x.test"_qs}));
    // The first account gets r0 and r1 through, and its third message meets the cap. r2 is
    // therefore not counted as failed but goes out first from the further account, giving 2 + 3 =
    // 5.
    QCOMPARE(sentBy(other),
             (QStringList{u"other@tarvolin.test r2@x.test"_qs, u"other@tarvolin.test r3@x.test"_qs,
                          u"other@tarvolin.test r4@x.test"_qs}));
    QVERIFY(w.lines().contains(u"------改用账户 other@tarvolin.test (127.0.0.1) 继续发送, 发件人 "
                               u"other@tarvolin.test------"_qs));
    const Result<SendRunSummary> summary = summaryOf(w, w.panel->runDriver().run());
    QVERIFY(summary);
    QCOMPARE(summary->count(RecipientState::Accepted), 5);
    QVERIFY(!summary->lease);
    QVERIFY(liveCountsAre(*w.panel, *summary));
    // The further account's connection has ended with the run.
    QTRY_VERIFY(w.looksClosed());
}

QTEST_MAIN(TestSendPanel)
#include "test_send_panel.moc"
