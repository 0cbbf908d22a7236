#pragma once

#include "addressbook/address_records.h"
#include "addressbook/send_run_findings.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "addressbook/transfer/send_run_export.h"
#include "app/background_job.h"
#include "app/result.h"
#include "mail/send_run_take_on.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QChart;
class QBarSet;
class QHorizontalBarSeries;
class QBarCategoryAxis;
class QChartView;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QTableView;
class QTableWidget;

namespace tarvolin {
class AppContext;
class DialogService;
} // namespace tarvolin

namespace tarvolin::ui {

// The recipients of one run as the report shows them, kept compactly: the
// addresses lie as UTF-8 in one buffer, the texts that repeat (company,
// enhanced code, reply text) once each in a table of texts, and a row holds
// numbers only. A load builds one apart from any view (on a worker thread)
// and hands it over in one move.
class RunRecipientRows {
public:
    RunRecipientRows();
    ~RunRecipientRows();
    RunRecipientRows(RunRecipientRows&& other) noexcept;
    RunRecipientRows& operator=(RunRecipientRows&& other) noexcept;
    RunRecipientRows(const RunRecipientRows&) = delete;
    RunRecipientRows& operator=(const RunRecipientRows&) = delete;

    void append(const SendRunRecipient& recipient);
    // Appends the rows of another store, which gives up its texts.
    void append(RunRecipientRows&& other);
    void reserve(qint64 rows);
    int size() const { return int(m_rows.size()); }

    qint64 position(int row) const { return m_rows[std::size_t(row)].position; }
    QString address(int row) const;
    const QString& company(int row) const { return m_texts[m_rows[std::size_t(row)].company]; }
    RecipientState state(int row) const { return RecipientState(m_rows[std::size_t(row)].state); }
    int code(int row) const { return m_rows[std::size_t(row)].code; }
    const QString& enhancedCode(int row) const
    {
        return m_texts[m_rows[std::size_t(row)].enhanced];
    }
    const QString& replyText(int row) const { return m_texts[m_rows[std::size_t(row)].text]; }
    qint64 atMs(int row) const { return m_rows[std::size_t(row)].atMs; }
    int attempts(int row) const { return m_rows[std::size_t(row)].attempts; }

private:
    struct Row {
        qint64 position = 0;
        qint64 atMs = 0;
        const char* address = nullptr; // UTF-8 in a block of m_blocks
        quint32 addressLength = 0;
        quint32 company = 0; // indexes into m_texts
        quint32 enhanced = 0;
        quint32 text = 0;
        qint32 attempts = 0;
        qint16 code = 0;
        quint8 state = 0;
    };
    // The text table's index of a text; the store hands the same copy for
    // a text that repeats the row before's, which is found without a lookup.
    // The copy is held, so that its bytes cannot be freed and their place
    // taken by another text.
    struct LastText {
        QString text;
        quint32 index = 0;
    };
    quint32 intern(const QString& text, LastText& last);
    char* room(std::size_t bytes);

    std::vector<Row> m_rows;
    // Blocks of UTF-8 that never move, so that rows point into them.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_free = 0;
    QList<QString> m_texts{QString()};
    QHash<QString, quint32> m_textIndex{{QString(), 0}};
    LastText m_lastCompany;
    LastText m_lastEnhanced;
    LastText m_lastText;
};

// What the report of a run shows beside its grid: the accepted recipients
// over time, as (time in ms since 1970 UTC, accepted up to then), at most
// kTimelinePoints points, in time order.
inline constexpr int kTimelinePoints = 400;

// One load of a run's recipients: the rows in the run's order and the
// accepted ones over time.
struct RunRowsLoad {
    Result<> result;
    RunRecipientRows rows;
    QList<QPointF> accepted;
    bool stopped = false;
};

// Reads every recipient of the run, reporting the rows read to the job's
// control; touches no widget, safe on any thread. expected: the recipients
// the run is known to hold, 0 when not known; a large run is read in
// stretches of positions, each by a connection and a thread of its own.
RunRowsLoad readRunRows(const DatabaseLocation& location, qint64 run, qint64 expected = 0,
                        JobControl* control = nullptr);

// The accepted recipients over time of a set of accepted times (any order).
QList<QPointF> acceptedOverTime(std::vector<qint64> times);

// The grid of a run's recipients over RunRecipientRows: 序号, 邮件地址, 公司,
// 状态, 时间, 次数, 代码, 扩展代码, 回复; with a state filter, the rows in that
// state alone.
class RunRecipientModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        Position,
        Address,
        Company,
        State,
        Time,
        Attempts,
        Code,
        EnhancedCode,
        Reply,
        ColumnCount
    };

    explicit RunRecipientModel(QObject* parent = nullptr);

    void setRows(RunRecipientRows&& rows);
    const RunRecipientRows& rows() const { return m_rows; }
    void clear();
    // nullopt: every state.
    void setStateFilter(std::optional<RecipientState> state);
    std::optional<RecipientState> stateFilter() const { return m_filter; }
    // The row of the store that a grid row shows.
    int storeRow(int row) const { return m_filter ? int(m_view[std::size_t(row)]) : row; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    void buildView();

    RunRecipientRows m_rows;
    std::optional<RecipientState> m_filter;
    std::vector<quint32> m_view; // store rows in the filter's state
};

// The counts of one run read again at intervals while a send goes on: a
// store read on a worker thread, at most once per interval, never waited
// for by the window. Runs only between start() and stop(), and stops of
// itself once a read finds the run at rest.
class SendRunCounts final : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultIntervalMs = 1000;

    explicit SendRunCounts(DatabaseLocation location, QObject* parent = nullptr);
    ~SendRunCounts() override;

    void setRun(qint64 run);
    qint64 run() const { return m_run; }
    void setInterval(int milliseconds) { m_timer.setInterval(milliseconds); }
    void start();
    void stop();
    bool isActive() const { return m_timer.isActive(); }
    // Whether a run's counts can still move: it has recipients left to
    // send, or somebody works on it. A run at rest is not read again until
    // asked (a refresh of the report).
    static bool stillMoving(const SendRunSummary& summary)
    {
        return summary.unfinished || summary.lease.has_value();
    }

    // The last read, or nothing before the first.
    const std::optional<Result<SendRunSummary>>& latest() const { return m_latest; }

signals:
    // A read has come back (latest() holds it).
    void countsRead();

private:
    void readNow();
    void readReturned();

    DatabaseLocation m_location;
    qint64 m_run = 0;
    QTimer m_timer;
    std::optional<Result<SendRunSummary>> m_latest;
    std::optional<Result<SendRunSummary>> m_read; // written by the worker
    qint64 m_readRun = 0;
    BackgroundJob m_job;
};

// The report of the send runs (发送任务) of an address database: the runs,
// newest first, with their counts per state, an unfinished mark and who
// works on them; the recipients of the selected run in a grid that filters
// by state; a chart of the outcome per state and of the accepted recipients
// over time. Every read runs on a worker thread; a run is deleted after a
// question. A window of its own, resizable, deleted when closed.
class SendRunReport final : public QWidget {
    Q_OBJECT
public:
    SendRunReport(DatabaseLocation location, DialogService& dialogs, QWidget* parent = nullptr);
    ~SendRunReport() override;

    // Opens the report of the context's active database and shows it; the
    // window deletes itself when closed.
    static SendRunReport* showFor(AppContext& context, QWidget* parent = nullptr);
    static SendRunReport* showFor(const DatabaseLocation& location, DialogService& dialogs,
                                  QWidget* parent = nullptr);

    // Reads the list of runs again (on a worker; the selection is kept
    // where the run is still there).
    void refresh();
    // Deletes the selected run after the question.
    void deleteSelected();
    // Selects a run of the list by its number; false when it is not listed.
    bool selectRun(qint64 run);
    // The selected run's number, 0 for none.
    qint64 selectedRun() const;

    bool isLoading() const;
    // Lets the events run until no read is running (for tests and the
    // benchmark; the window itself never waits).
    bool waitForIdle(int timeoutMs = 30000);

    // The list of runs as last read, and the text shown in its place when
    // the runs cannot be shown (none, a newer layout, damaged tables).
    const QList<SendRunSummary>& runs() const { return m_runs; }
    QString noticeText() const;

    QTableWidget* runList() const { return m_runList; }
    QTableView* recipientGrid() const { return m_grid; }
    RunRecipientModel* recipientModel() const { return m_model; }
    QComboBox* stateFilter() const { return m_filter; }
    QBarSet* outcomeBars() const { return m_outcomeSet; }
    QBarCategoryAxis* outcomeAxis() const { return m_outcomeAxis; }
    QLineSeries* acceptedLine() const { return m_acceptedLine; }
    SendRunCounts* liveCounts() const { return m_counts; }
    QPushButton* refreshButton() const { return m_cmdRefresh; }
    QPushButton* deleteButton() const { return m_cmdDelete; }
    // The export of the selected run's recipients; disabled until a caller
    // connects exportRequested and enables it with setExportAvailable.
    QPushButton* exportButton() const { return m_cmdExport; }
    void setExportAvailable(bool available);
    // Writes the run's recipients (with a state, those in it) to a file
    // the user chooses, on a worker, the progress shown below the buttons
    // and the outcome said. showFor() wires exportRequested to it.
    void exportRun(qint64 run, std::optional<tarvolin::RecipientState> state);
    bool isExporting() const;
    QProgressBar* exportProgress() const { return m_exportProgress; }

    // 继续发送 and 重发失败 of the selected run: disabled until a caller
    // connects takeOnRequested and enables them (while it can send).
    QPushButton* resumeButton() const { return m_cmdResume; }
    QPushButton* retryButton() const { return m_cmdRetry; }
    QCheckBox* permanentBox() const { return m_chkPermanent; }
    void setTakeOnAvailable(bool available);
    // The database whose runs the window shows.
    const DatabaseLocation& location() const { return m_location; }
    // The connections of the selected run, a line each.
    QLabel* sessionLabel() const { return m_sessionLabel; }
    QLabel* findingsLabel() const { return m_findingsLabel; }

signals:
    // The user asked to export the selected run's recipients (with the
    // grid's state filter, nullopt for all).
    void exportRequested(qint64 run, std::optional<tarvolin::RecipientState> state);
    // The user asked to take the selected run on (permanent: 重发失败 sends
    // the 永久失败 recipients too).
    void takeOnRequested(qint64 run, tarvolin::TakeOnKind kind, bool permanent);
    // An export has ended (written, failed or cancelled), its outcome said.
    void exportFinished();
    // The list of runs has been read and shown.
    void runsShown();
    // The selected run's recipients have been handed to the grid.
    void recipientsShown();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct ListRead {
        Result<QList<SendRunSummary>> runs = QList<SendRunSummary>{};
        BackgroundJob job;
    };
    struct RowsRead {
        qint64 run = 0;
        RunRowsLoad load;
        Result<QList<SendRunSession>> sessions = QList<SendRunSession>{};
        // The bounces and refusals the mailbox scans tied to the run.
        Result<QList<SendRunFinding>> findings = QList<SendRunFinding>{};
        BackgroundJob job;
    };
    struct ExportRun {
        qint64 run = 0;
        QString path;
        transfer::ExportResult result;
        BackgroundJob job;
    };
    struct DeleteRun {
        qint64 run = 0;
        Result<> result;
        BackgroundJob job;
    };

    void buildWidgets();
    void listReturned();
    void showRuns();
    void selectionChanged();
    void loadRecipients(qint64 run);
    void rowsReturned();
    void deleteReturned();
    void exportReturned();
    void showSessions(const Result<QList<SendRunSession>>& sessions);
    void showFindings(const Result<QList<SendRunFinding>>& findings);
    void filterChanged();
    void liveCountsRead();
    void showSummaryRow(int row, const SendRunSummary& summary);
    void showOutcome(const SendRunSummary* summary);
    void showTimeline(const QList<QPointF>& points);
    void updateButtons();
    void updateGridLabel();
    const SendRunSummary* selectedSummary() const;

    DatabaseLocation m_location;
    DialogService& m_dialogs;
    QList<SendRunSummary> m_runs;
    QString m_notice;
    qint64 m_wantedRun = 0;   // to select once the list is read
    qint64 m_shownRowsOf = 0; // the run whose rows the grid shows
    bool m_settingSelection = false;

    QLabel* m_noticeLabel = nullptr;
    QTableWidget* m_runList = nullptr;
    QComboBox* m_filter = nullptr;
    QLabel* m_gridLabel = nullptr;
    QTableView* m_grid = nullptr;
    RunRecipientModel* m_model = nullptr;
    QChart* m_outcomeChart = nullptr;
    QHorizontalBarSeries* m_outcomeSeries = nullptr;
    QBarSet* m_outcomeSet = nullptr;
    QBarCategoryAxis* m_outcomeAxis = nullptr;
    QChart* m_timelineChart = nullptr;
    QLineSeries* m_acceptedLine = nullptr;
    QPushButton* m_cmdRefresh = nullptr;
    QPushButton* m_cmdDelete = nullptr;
    QPushButton* m_cmdExport = nullptr;
    bool m_exportAvailable = false;
    QPushButton* m_cmdResume = nullptr;
    QPushButton* m_cmdRetry = nullptr;
    QCheckBox* m_chkPermanent = nullptr;
    bool m_takeOnAvailable = false;
    QLabel* m_sessionLabel = nullptr;
    QLabel* m_findingsLabel = nullptr;
    QProgressBar* m_exportProgress = nullptr;
    SendRunCounts* m_counts = nullptr;

    // The reads in flight (last: a running worker is waited for before
    // what it writes goes). Superseded row reads finish unseen.
    std::unique_ptr<ListRead> m_listRead;
    bool m_refreshAgain = false; // refresh() was asked while m_listRead ran
    std::unique_ptr<RowsRead> m_rowsRead;
    std::vector<std::unique_ptr<RowsRead>> m_supersededRows;
    std::unique_ptr<DeleteRun> m_delete;
    std::unique_ptr<ExportRun> m_export;
};

// The texts of the report window.
namespace runreporttext {
inline const QString kTitle = QStringLiteral("发送任务");
inline const QString kNoRuns = QStringLiteral("此数据库还没有发送任务。");
inline const QString kListError = QStringLiteral("读取发送任务错误!    ");
inline const QString kRecipientsError = QStringLiteral("读取发送任务的收件人错误!    ");
inline const QString kDeleteError = QStringLiteral("删除发送任务错误!    ");
inline const QString kExportTitle = QStringLiteral("导出发送任务的收件人");
inline const QString kExportError = QStringLiteral("导出发送任务错误!    ");
QString exported(qint64 run, qint64 rows, const QString& path);
inline const QString kAllStates = QStringLiteral("全部");
inline const QString kUnfinished = QStringLiteral("未完成");
inline const QString kFinished = QStringLiteral("已完成");
QString deleteQuestion(const SendRunSummary& run);
QString leaseText(const SendRunLease& lease);
} // namespace runreporttext

} // namespace tarvolin::ui
