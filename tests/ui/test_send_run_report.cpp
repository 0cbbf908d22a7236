#include "addressbook/address_records.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/result_text.h"
#include "tests/support/scripted_dialog_service.h"
#include "ui/send_run_report.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineSeries>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;
using tarvolin::ui::RunRecipientModel;
using tarvolin::ui::RunRecipientRows;
using tarvolin::ui::SendRunCounts;
using tarvolin::ui::SendRunReport;
namespace text = tarvolin::ui::runreporttext;

namespace {

constexpr qint64 kMadeAt = 1'700'000'000'000;

QList<Recipient> recipients(int count)
{
    QList<Recipient> list;
    list.reserve(count);
    const QString company = QStringLiteral("示例公司");
    for (int i = 0; i < count; ++i)
        list.append(Recipient{0, QStringLiteral("r%1@example.com").arg(i), company,
                              QStringLiteral("产品")});
    return list;
}

// The state a recipient of a test run ends in, by its position.
using StateOf = std::function<RecipientState(qint64 position)>;

// The reply a state is written with.
RecipientReply replyOf(RecipientState state)
{
    switch (state) {
    case RecipientState::Accepted:
        return {250, QStringLiteral("2.0.0"), QStringLiteral("Ok: queued")};
    case RecipientState::Deferred:
        return {451, QStringLiteral("4.3.0"), QStringLiteral("稍后再试")};
    case RecipientState::Failed:
        return {550, QStringLiteral("5.1.1"), QStringLiteral("User unknown")};
    case RecipientState::NotSent:
        return {0, {}, QStringLiteral("地址无效")};
    default:
        return {};
    }
}

} // namespace

class TestSendRunReport : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listsTheRunsNewestFirst();
    void gridFiltersByState_data();
    void gridFiltersByState();
    void largeRunLoadsWhileTheEventLoopTurns();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void deleteIsRefusedUnderAnotherLease();
    void chartShowsTheCounts();
    void databaseWithoutRunsStaysAsItWas();
    void unreadableRunTablesAreNamed_data();
    void unreadableRunTablesAreNamed();
    void liveCountsFollowTheWrites();
    void liveCountsPollOnlyARunThatCanMove_data();
    void liveCountsPollOnlyARunThatCanMove();
    void exportWritesTheChosenFile_data();
    void exportWritesTheChosenFile();
    void showsTheConnectionsOfTheRun();

private:
    DatabaseLocation location() const { return {m_path, testConnect()}; }
    // Makes a run of count recipients whose states stateOf gives (one
    // attempt each for every state but 待发), the times a second apart.
    qint64 makeRun(int count, const StateOf& stateOf, qint64 createdMs = kMadeAt,
                   const QString& subject = QStringLiteral("新品介绍"));
    Result<SendRunSummary> summary(qint64 run);
    std::unique_ptr<SendRunReport> openReport();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    ScriptedDialogService m_dialogs;
};

void TestSendRunReport::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    m_dialogs.clear();
}

void TestSendRunReport::cleanup()
{
    m_dir.reset();
}

qint64 TestSendRunReport::makeRun(int count, const StateOf& stateOf, qint64 createdMs,
                                  const QString& subject)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
    if (!database)
        return 0;
    SendRunStore store(**database);
    SendRunSnapshot snapshot;
    snapshot.createdMs = createdMs;
    snapshot.subject = subject;
    snapshot.body = QStringLiteral("您好");
    snapshot.server = QStringLiteral("127.0.0.1");
    snapshot.sender = QStringLiteral("sales@example.com");
    const Result<qint64> run = store.createRun(snapshot, recipients(count));
    if (!run)
        return 0;
    SendRunBatch batch;
    for (qint64 position = 0; position < count; ++position) {
        const RecipientState state = stateOf(position);
        if (state != RecipientState::Waiting)
            batch.append(RecipientUpdate{position, state, replyOf(state),
                                         createdMs + 1000 * position, true});
    }
    if (!store.write(*run, batch))
        return 0;
    return *run;
}

Result<SendRunSummary> TestSendRunReport::summary(qint64 run)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
    if (!database)
        return std::unexpected(database.error());
    SendRunStore store(**database);
    return store.summary(run, QDateTime::currentMSecsSinceEpoch());
}

std::unique_ptr<SendRunReport> TestSendRunReport::openReport()
{
    auto report = std::make_unique<SendRunReport>(location(), m_dialogs);
    if (!report->waitForIdle())
        return nullptr;
    return report;
}

void TestSendRunReport::listsTheRunsNewestFirst()
{
    const qint64 older = makeRun(
        10,
        [](qint64 p) {
            return p < 3 ? RecipientState::Accepted
                         : (p < 5 ? RecipientState::Deferred : RecipientState::Waiting);
        },
        kMadeAt, QStringLiteral("第一封"));
    const qint64 newer = makeRun(
        4, [](qint64) { return RecipientState::Accepted; }, kMadeAt + 3'600'000,
        QStringLiteral("第二封"));
    QVERIFY(older && newer);
    // Another process works on the older run.
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        QVERIFY(database);
        SendRunStore store(**database);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(store.takeLease(older, LeaseHolder{QStringLiteral("sender-host"), 4711, u"t"_s},
                                now, now + 60'000));
    }

    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    QCOMPARE(report->noticeText(), QString());
    QTableWidget* list = report->runList();
    QCOMPARE(list->rowCount(), 2);
    const auto cellText = [list](int row, const QString& header) {
        for (int column = 0; column < list->columnCount(); ++column) {
            if (list->horizontalHeaderItem(column)->text() == header)
                return list->item(row, column)->text();
        }
        return QStringLiteral("<no column %1>").arg(header);
    };
    QCOMPARE(cellText(0, u"编号"_s), QString::number(newer));
    QCOMPARE(cellText(0, u"主题"_s), u"第二封"_s);
    QCOMPARE(cellText(0, u"时间"_s),
             QDateTime::fromMSecsSinceEpoch(kMadeAt + 3'600'000).toString(u"yyyy-MM-dd HH:mm:ss"));
    QCOMPARE(cellText(0, u"已接受"_s), u"4"_s);
    QCOMPARE(cellText(0, u"完成"_s), text::kFinished);
    QCOMPARE(cellText(0, u"处理者"_s), QString());
    QCOMPARE(cellText(1, u"收件人"_s), u"10"_s);
    QCOMPARE(cellText(1, u"待发"_s), u"5"_s);
    QCOMPARE(cellText(1, u"已接受"_s), u"3"_s);
    QCOMPARE(cellText(1, u"暂时失败"_s), u"2"_s);
    QCOMPARE(cellText(1, u"永久失败"_s), QString());
    QCOMPARE(cellText(1, u"完成"_s), text::kUnfinished);
    QCOMPARE(cellText(1, u"处理者"_s), u"主机 sender-host，进程 4711"_s);

    // The newest is selected and its recipients shown; another selection
    // shows its own.
    QCOMPARE(report->selectedRun(), newer);
    QCOMPARE(report->recipientModel()->rowCount(), 4);
    QVERIFY(report->selectRun(older));
    QVERIFY(report->waitForIdle());
    RunRecipientModel* model = report->recipientModel();
    QCOMPARE(model->rowCount(), 10);
    const auto cell = [model](int row, int column) {
        return model->data(model->index(row, column)).toString();
    };
    QCOMPARE(cell(0, RunRecipientModel::Position), u"1"_s);
    QCOMPARE(cell(0, RunRecipientModel::Address), u"r0@example.com"_s);
    QCOMPARE(cell(0, RunRecipientModel::Company), u"示例公司"_s);
    QCOMPARE(cell(0, RunRecipientModel::State), u"已接受"_s);
    QCOMPARE(cell(0, RunRecipientModel::Code), u"250"_s);
    QCOMPARE(cell(0, RunRecipientModel::EnhancedCode), u"2.0.0"_s);
    QCOMPARE(cell(0, RunRecipientModel::Reply), u"Ok: queued"_s);
    QCOMPARE(cell(0, RunRecipientModel::Attempts), u"1"_s);
    QCOMPARE(cell(4, RunRecipientModel::Reply), u"稍后再试"_s);
    QCOMPARE(cell(4, RunRecipientModel::Time),
             QDateTime::fromMSecsSinceEpoch(kMadeAt + 4000).toString(u"yyyy-MM-dd HH:mm:ss"));
    QCOMPARE(cell(9, RunRecipientModel::State), u"待发"_s);
    QCOMPARE(cell(9, RunRecipientModel::Time), QString());
    QCOMPARE(cell(9, RunRecipientModel::Code), QString());
    QCOMPARE(cell(9, RunRecipientModel::Attempts), u"0"_s);
    // Export waits for its caller.
    QVERIFY(!report->exportButton()->isEnabled());
    QVERIFY(m_dialogs.shown().isEmpty());
}

void TestSendRunReport::gridFiltersByState_data()
{
    QTest::addColumn<int>("filter"); // the filter box's index: 0 all, then the states
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("state");
    // 700 recipients, their state by position % 7; nobody works on the run,
    // so the 发送中 marks count as 未确认.
    QTest::newRow("all") << 0 << 700 << QString();
    QTest::newRow("waiting") << 1 << 100 << u"待发"_s;
    QTest::newRow("accepted") << 2 << 100 << u"已接受"_s;
    QTest::newRow("deferred") << 3 << 100 << u"暂时失败"_s;
    QTest::newRow("failed") << 4 << 100 << u"永久失败"_s;
    QTest::newRow("not sent") << 5 << 100 << u"未发送"_s;
    QTest::newRow("unconfirmed with the marks") << 6 << 200 << u"未确认"_s;
    QTest::newRow("sending") << 7 << 0 << u"发送中"_s;
}

void TestSendRunReport::gridFiltersByState()
{
    QFETCH(int, filter);
    QFETCH(int, rows);
    QFETCH(QString, state);
    QVERIFY(makeRun(700, [](qint64 p) { return RecipientState(p % 7); }));
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    report->stateFilter()->setCurrentIndex(filter);
    QCOMPARE(report->stateFilter()->currentText(), state.isEmpty() ? text::kAllStates : state);
    RunRecipientModel* model = report->recipientModel();
    QCOMPARE(model->rowCount(), rows);
    qint64 lastPosition = -1;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (!state.isEmpty())
            QCOMPARE(model->data(model->index(row, RunRecipientModel::State)).toString(), state);
        const qint64 position =
            model->data(model->index(row, RunRecipientModel::Position)).toLongLong();
        QVERIFY(position > lastPosition); // in the run's order
        lastPosition = position;
    }
    // Back to all.
    report->stateFilter()->setCurrentIndex(0);
    QCOMPARE(model->rowCount(), 700);
}

void TestSendRunReport::largeRunLoadsWhileTheEventLoopTurns()
{
    // Large enough to be read in parts, by several connections at once.
    constexpr int kCount = 450'000;
    QVERIFY(makeRun(kCount, [](qint64 p) {
        return p % 10 == 0 ? RecipientState::Failed : RecipientState::Accepted;
    }));
    SendRunReport report(location(), m_dialogs);
    QSignalSpy shown(&report, &SendRunReport::recipientsShown);
    // Ticks of a timer that come while the rows are being read.
    int ticksWhileLoading = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, [&] {
        if (report.isLoading())
            ++ticksWhileLoading;
    });
    ticker.start();
    QVERIFY(shown.wait(120'000));
    ticker.stop();
    QVERIFY2(ticksWhileLoading >= 2, qPrintable(QString::number(ticksWhileLoading)));
    RunRecipientModel* model = report.recipientModel();
    QCOMPARE(model->rowCount(), kCount);
    // Every row once, in the run's order, with its own texts, across the
    // parts' seams.
    const RunRecipientRows& rows = model->rows();
    for (int row = 0; row < kCount; ++row) {
        if (rows.position(row) != row)
            QFAIL(qPrintable(
                QStringLiteral("row %1 holds position %2").arg(row).arg(rows.position(row))));
    }
    for (const int row : {0, 1, kCount / 2 - 1, kCount / 2, kCount / 2 + 1, kCount - 1}) {
        const RecipientState state =
            row % 10 == 0 ? RecipientState::Failed : RecipientState::Accepted;
        QCOMPARE(rows.address(row), QStringLiteral("r%1@example.com").arg(row));
        QCOMPARE(rows.company(row), u"示例公司"_s);
        QCOMPARE(rows.state(row), state);
        QCOMPARE(rows.replyText(row), replyOf(state).text);
        QCOMPARE(rows.enhancedCode(row), replyOf(state).enhancedCode);
        QCOMPARE(rows.code(row), replyOf(state).code);
        QCOMPARE(rows.atMs(row), kMadeAt + 1000 * row);
    }
    report.stateFilter()->setCurrentIndex(4); // 永久失败
    QCOMPARE(model->rowCount(), kCount / 10);
    QCOMPARE(report.acceptedLine()->points().last().y(), qreal(kCount - kCount / 10));
}

void TestSendRunReport::deleteAsksFirst_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes deletes") << true;
    QTest::newRow("no keeps") << false;
}

void TestSendRunReport::deleteAsksFirst()
{
    QFETCH(bool, yes);
    const qint64 kept = makeRun(3, [](qint64) { return RecipientState::Accepted; });
    const qint64 run = makeRun(
        5, [](qint64) { return RecipientState::Failed; }, kMadeAt + 1000,
        QStringLiteral("要删除的"));
    QVERIFY(kept && run);
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    QCOMPARE(report->selectedRun(), run);
    const SendRunSummary before = report->runs().first();

    m_dialogs.answerMessage(yes ? MessageAnswer::Yes : MessageAnswer::No);
    report->deleteButton()->click();
    QVERIFY(report->waitForIdle());

    const QList<MessageRequest> asked = m_dialogs.messages();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].text, text::deleteQuestion(before));
    QVERIFY(asked[0].text.contains(u"要删除的"_s));
    QCOMPARE(asked[0].buttons, MessageButtons::YesNo);
    QCOMPARE(asked[0].icon, MessageIcon::Question);
    if (yes) {
        QCOMPARE(summary(run).error().text, sendruntext::noSuchRun(run));
        QCOMPARE(report->runs().size(), 1);
        QCOMPARE(report->runs().first().id, kept);
        QCOMPARE(report->selectedRun(), kept);
    } else {
        QVERIFY(summary(run));
        QCOMPARE(report->runs().size(), 2);
    }
    QVERIFY(summary(kept));
}

void TestSendRunReport::deleteIsRefusedUnderAnotherLease()
{
    const qint64 run = makeRun(
        5, [](qint64 p) { return p < 2 ? RecipientState::Accepted : RecipientState::Waiting; });
    QVERIFY(run);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    SendRunLease lease;
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        QVERIFY(database);
        SendRunStore store(**database);
        const Result<SendRunLease> taken = store.takeLease(
            run, LeaseHolder{QStringLiteral("other-host"), 99, u"x"_s}, now, now + 600'000);
        QVERIFY2(taken, qPrintable(errorText(taken)));
        lease = *taken;
    }
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    m_dialogs.answerMessage(MessageAnswer::Yes);
    report->deleteSelected();
    QVERIFY(report->waitForIdle());

    const QList<MessageRequest> shown = m_dialogs.messages();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[1].text,
             errorReportText(text::kDeleteError, sendruntext::leaseHeld(run, lease)));
    QCOMPARE(shown[1].icon, MessageIcon::Critical);
    const Result<SendRunSummary> after = summary(run);
    QVERIFY(after);
    QCOMPARE(after->total, 5);
    QCOMPARE(report->runs().size(), 1);
}

void TestSendRunReport::chartShowsTheCounts()
{
    // 3 待发, 5 已接受, 2 暂时失败, 1 永久失败, 0 未发送, 0 未确认.
    const qint64 run = makeRun(11, [](qint64 p) {
        if (p < 3)
            return RecipientState::Waiting;
        if (p < 8)
            return RecipientState::Accepted;
        return p < 10 ? RecipientState::Deferred : RecipientState::Failed;
    });
    QVERIFY(run);
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    const Result<SendRunSummary> counts = summary(run);
    QVERIFY(counts);

    const QStringList categories = report->outcomeAxis()->categories();
    // Drawn bottom up: the last state first.
    QCOMPARE(categories, (QStringList{u"未确认"_s, u"未发送"_s, u"永久失败"_s, u"暂时失败"_s,
                                      u"已接受"_s, u"待发"_s}));
    QBarSet* bars = report->outcomeBars();
    QCOMPARE(bars->count(), categories.size());
    for (int k = 0; k < categories.size(); ++k) {
        const RecipientState state = *recipientStateFromName(categories[k]);
        QCOMPARE(qint64(bars->at(k)), counts->count(state));
    }
    // The accepted ones over time: one to five, a second apart.
    const QList<QPointF> line = report->acceptedLine()->points();
    QVERIFY(!line.isEmpty());
    QCOMPARE(line.first(), QPointF(qreal(kMadeAt + 3000), 1));
    QCOMPARE(line.last(), QPointF(qreal(kMadeAt + 7000), 5));
    for (qsizetype k = 1; k < line.size(); ++k)
        QVERIFY(line[k].x() > line[k - 1].x() && line[k].y() > line[k - 1].y());
}

void TestSendRunReport::databaseWithoutRunsStaysAsItWas()
{
    const auto runTables = [this] {
        return execSql(m_path, QStringLiteral("SELECT * FROM SendRun"));
    };
    QVERIFY(!runTables().isEmpty()); // no such table
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    QCOMPARE(report->noticeText(), text::kNoRuns);
    QCOMPARE(report->runList()->rowCount(), 0);
    QCOMPARE(report->recipientModel()->rowCount(), 0);
    QVERIFY(!report->deleteButton()->isEnabled());
    report->refresh();
    QVERIFY(report->waitForIdle());
    report->deleteSelected(); // nothing selected: nothing asked
    QVERIFY(m_dialogs.shown().isEmpty());
    QVERIFY(!runTables().isEmpty()); // still none made
}

void TestSendRunReport::unreadableRunTablesAreNamed_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("notice");
    QTest::newRow("newer layout") << u"UPDATE SendRunSchema SET version = 9"_s
                                  << sendruntext::newerSchema(9);
    QTest::newRow("column gone") << u"ALTER TABLE SendRunPart DROP COLUMN count"_s
                                 << sendruntext::damaged(u"表 SendRunPart 缺少列 count"_s);
    QTest::newRow("table gone") << u"DROP TABLE SendRunChange"_s
                                << sendruntext::damaged(u"缺少表 SendRunChange"_s);
}

void TestSendRunReport::unreadableRunTablesAreNamed()
{
    QFETCH(QString, change);
    QFETCH(QString, notice);
    QVERIFY(makeRun(4, [](qint64) { return RecipientState::Accepted; }));
    QCOMPARE(execSql(m_path, change), QString());
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    QCOMPARE(report->noticeText(), notice);
    QCOMPARE(report->runList()->rowCount(), 0);
    QVERIFY(!report->deleteButton()->isEnabled());
    // Shown in the window, not in a box.
    QVERIFY(m_dialogs.shown().isEmpty());
}

void TestSendRunReport::liveCountsFollowTheWrites()
{
    const qint64 run = makeRun(6, [](qint64) { return RecipientState::Waiting; });
    QVERIFY(run);
    SendRunCounts counts(location());
    counts.setInterval(20);
    counts.setRun(run);
    counts.start();
    const auto accepted = [&counts] {
        const auto& latest = counts.latest();
        return latest && *latest ? (*latest)->count(RecipientState::Accepted) : qint64(-1);
    };
    QTRY_COMPARE_WITH_TIMEOUT(accepted(), qint64(0), 10'000);
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        QVERIFY(database);
        SendRunStore store(**database);
        SendRunBatch batch;
        for (qint64 position = 0; position < 4; ++position)
            batch.append(RecipientUpdate{position, RecipientState::Accepted,
                                         replyOf(RecipientState::Accepted), kMadeAt, true});
        QVERIFY(store.write(run, batch));
    }
    QTRY_COMPARE_WITH_TIMEOUT(accepted(), qint64(4), 10'000);
    counts.stop();
    QVERIFY(!counts.isActive());
}

void TestSendRunReport::liveCountsPollOnlyARunThatCanMove_data()
{
    QTest::addColumn<int>("waiting"); // recipients still 待发 of four
    QTest::addColumn<bool>("held");   // another process works on the run
    QTest::addColumn<bool>("polled");
    QTest::newRow("finished") << 0 << false << false;
    QTest::newRow("unfinished") << 2 << false << true;
    QTest::newRow("finished, held by another process") << 0 << true << true;
}

void TestSendRunReport::liveCountsPollOnlyARunThatCanMove()
{
    QFETCH(int, waiting);
    QFETCH(bool, held);
    QFETCH(bool, polled);
    const qint64 run = makeRun(4, [waiting](qint64 p) {
        return p < 4 - waiting ? RecipientState::Accepted : RecipientState::Waiting;
    });
    QVERIFY(run);
    const auto store = [this](const std::function<void(SendRunStore&)>& use) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        QVERIFY(database);
        SendRunStore runs(**database);
        use(runs);
    };
    const LeaseHolder other{QStringLiteral("sender-host"), 4711, u"t"_s};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (held)
        store([&](SendRunStore& runs) { QVERIFY(runs.takeLease(run, other, now, now + 60'000)); });

    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    auto* counts = report->findChild<SendRunCounts*>();
    QVERIFY(counts);
    counts->setInterval(20);
    report->show();
    QVERIFY(QTest::qWaitForWindowExposed(report.get()));
    QCOMPARE(report->selectedRun(), run);
    QCOMPARE(counts->isActive(), polled);

    // Once the run comes to rest, the reads stop of themselves.
    store([&](SendRunStore& runs) {
        if (held)
            QVERIFY(runs.releaseLease(run, other));
        SendRunBatch batch;
        for (qint64 position = 4 - waiting; position < 4; ++position)
            batch.append(RecipientUpdate{position, RecipientState::Accepted,
                                         replyOf(RecipientState::Accepted), kMadeAt, true});
        if (!batch.isEmpty())
            QVERIFY(runs.write(run, batch));
    });
    QTRY_VERIFY_WITH_TIMEOUT(!counts->isActive(), 10'000);

    // A refresh reads the run again: taken on since, it is followed again.
    store([&](SendRunStore& runs) { QVERIFY(runs.takeLease(run, other, now, now + 60'000)); });
    QTest::mouseClick(report->refreshButton(), Qt::LeftButton);
    QVERIFY(report->waitForIdle());
    QVERIFY(counts->isActive());
}

void TestSendRunReport::exportWritesTheChosenFile_data()
{
    QTest::addColumn<QString>("name"); // in the test's folder; empty: cancelled
    QTest::addColumn<int>("filter");   // the grid's state filter, -1 for all
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("said");
    const QStringList all{u"r0@example.com"_qs, u"r1@example.com"_qs, u"r2@example.com"_qs,
                          u"r3@example.com"_qs};
    QTest::newRow("csv") << u"run.csv"_qs << -1 << all << u"已导出发送任务 1 的 4 个收件人到 "_qs;
    QTest::newRow("xlsx of the 永久失败 ones")
        << u"run.xlsx"_qs << int(RecipientState::Failed)
        << QStringList{u"r1@example.com"_qs, u"r3@example.com"_qs}
        << u"已导出发送任务 1 的 2 个收件人到 "_qs;
    QTest::newRow("a folder that is not there")
        << u"gone/run.csv"_qs << -1 << QStringList() << errorReportText(text::kExportError, {});
    QTest::newRow("cancelled") << QString() << -1 << QStringList() << QString();
}

void TestSendRunReport::exportWritesTheChosenFile()
{
    QFETCH(QString, name);
    QFETCH(int, filter);
    QFETCH(QStringList, addresses);
    QFETCH(QString, said);
    const qint64 run = makeRun(
        4, [](qint64 p) { return p % 2 ? RecipientState::Failed : RecipientState::Accepted; });
    QCOMPARE(run, 1);
    const QPointer<SendRunReport> report = SendRunReport::showFor(location(), m_dialogs);
    QVERIFY(report->waitForIdle());
    QVERIFY(report->exportButton()->isEnabled());
    if (filter >= 0)
        report->stateFilter()->setCurrentIndex(report->stateFilter()->findData(filter));
    const QString path = name.isEmpty() ? QString() : m_dir->filePath(name);
    m_dialogs.answerFile(name.isEmpty() ? std::nullopt : std::optional<QString>(path));
    QSignalSpy finished(report.data(), &SendRunReport::exportFinished);
    QTest::mouseClick(report->exportButton(), Qt::LeftButton);
    QCOMPARE(m_dialogs.shown().value(0).kind, ScriptedDialogService::Shown::Kind::SaveFile);
    QVERIFY(m_dialogs.shown().value(0).file.confirmOverwrite);
    if (!name.isEmpty()) {
        QVERIFY(report->isExporting());
        QVERIFY(finished.wait(10000));
    }
    QVERIFY(!report->exportProgress()->isVisible());
    const QStringList messages = m_dialogs.messageTexts();
    if (said.isEmpty()) {
        QCOMPARE(messages, QStringList());
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(said), qPrintable(messages[0]));
    }
    if (addresses.isEmpty()) {
        QVERIFY(path.isEmpty() || !QFile::exists(path));
    } else {
        QVERIFY(messages[0].endsWith(path));
        const ReadAll read = readAll(path);
        QCOMPARE(read.error, QString());
        const QList<QStringList> rows = fieldsOf(read.records);
        QCOMPARE(rows.size(), addresses.size() + 1);
        QCOMPARE(rows[0].value(3), u"状态"_qs);
        for (qsizetype i = 0; i < addresses.size(); ++i) {
            QCOMPARE(rows[i + 1].value(0), addresses[i]);
            QCOMPARE(rows[i + 1].value(3),
                     recipientStateName(i % 2 || filter >= 0 ? RecipientState::Failed
                                                             : RecipientState::Accepted));
        }
    }
    report->close();
    QTRY_VERIFY(!report);
}

void TestSendRunReport::showsTheConnectionsOfTheRun()
{
    const qint64 run = makeRun(2, [](qint64) { return RecipientState::Deferred; });
    QVERIFY(run);
    SendRunSession later{kMadeAt + 60'000, u"smtp.example.cn"_qs,  465,     u"ssl"_qs,
                         u"sales"_qs,      u"sales@example.cn"_qs, u"乙"_qs};
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location());
        QVERIFY(database);
        QVERIFY(recordSession(**database, run, later));
    }
    const std::unique_ptr<SendRunReport> report = openReport();
    QVERIFY(report);
    SendRunSnapshot made;
    made.server = QStringLiteral("127.0.0.1");
    made.sender = QStringLiteral("sales@example.com");
    QCOMPARE(report->sessionLabel()->text(),
             u"连接 1：%1\n连接 2：%2"_qs.arg(sessionText(startSession(made, kMadeAt)),
                                              sessionText(later)));
}

QTEST_MAIN(TestSendRunReport)
#include "test_send_run_report.moc"
