/*
 * Shows the send runs of one address database in a window: a list of runs, a grid with the
 * recipients of the selected one, charts, and deletion and export. Database work runs in
 * BackgroundJobs whose workers open their own connections, and their finished signals bring the
 * results to the widgets on the UI side. Reading the list selects a run, and selecting a run loads
 * its recipients, sessions and findings. While a run may still change, SendRunCounts reads its
 * counts on a timer and the list row and outcome chart follow. The recipients are stored
 * compactly, since a run can have hundreds of thousands.
 */
#include "ui/send_run_report.h"

#include "app/app_context.h"
#include "app/dialog_service.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStringEncoder>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <type_traits>

namespace tarvolin::ui {

namespace {

constexpr int kReportInterval = 8192; // rows between two reports of a load

// Milliseconds since the epoch by the machine's clock, the same unit as the createdMs and atMs
// that localTime() turns into text.
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Opens the database and hands use a run store on it (and the database,
// for what reads beside the store); the failure to open is returned, in
// use's own type, when it cannot be opened. Made for the report's workers:
// each opens a connection of its own.
template <typename Use>
auto withRunStore(const DatabaseLocation& location, Use&& use)
{
    using Returned = std::invoke_result_t<Use, SendRunStore&, Database&>;
    // The connection lives only as long as this call, so what use returns must not point into the
    // store or the database.
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database) {
        // An export result is not itself a Result: it carries its failure in its end member, while
        // the other return types take the error directly. Both branches have to return the type of
        // use, or the deduced return type would not agree.
        if constexpr (std::is_same_v<Returned, transfer::ExportResult>) {
            Returned failed;
            failed.end = std::unexpected(database.error());
            return failed;
        } else {
            return Returned(std::unexpected(database.error()));
        }
    }
    SendRunStore store(**database);
    return use(store, **database);
}

// The text is in the machine's local time zone, not UTC.
QString localTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(u"yyyy-MM-dd HH:mm:ss");
}

// The states in the order the report shows them; 发送中 is a mark of a
// transaction under way and is shown only while a run has any, 已屏蔽 only
// in a run that left anybody out.
constexpr RecipientState kShownStates[] = {
    RecipientState::Waiting, RecipientState::Accepted,   RecipientState::Deferred,
    RecipientState::Failed,  RecipientState::NotSent,    RecipientState::Unconfirmed,
    RecipientState::Sending, RecipientState::Suppressed,
};

// The columns of the list of runs.
enum RunColumn { RunId, RunCreated, RunSubject, RunTotal, RunFirstState };
// The state columns follow the order of kShownStates, eight of them from column 4 on, so the
// finished column is 12, the holder column 13 and the count 14. A state added to the array moves
// these along, and buildWidgets() builds its headers from the same array.
constexpr int kRunStateColumns = int(std::size(kShownStates));
constexpr int kRunFinished = RunFirstState + kRunStateColumns;
constexpr int kRunHolder = kRunFinished + 1;
constexpr int kRunColumns = kRunHolder + 1;

QColor stateColor(RecipientState state)
{
    switch (state) {
    case RecipientState::Accepted:
        return QColor(0x2e, 0x7d, 0x32);
    case RecipientState::Deferred:
        return QColor(0xe6, 0x8a, 0x00);
    case RecipientState::Failed:
        return QColor(0xc6, 0x28, 0x28);
    case RecipientState::NotSent:
        return QColor(0x6d, 0x4c, 0x41);
    case RecipientState::Unconfirmed:
        return QColor(0x7b, 0x1f, 0xa2);
    case RecipientState::Sending:
        return QColor(0x15, 0x65, 0xc0);
    case RecipientState::Suppressed:
        return QColor(0x45, 0x5a, 0x64);
    // Waiting takes the grey below the switch. Without a default label a compiler that checks enum
    // switches can point out a state that has no colour yet.
    case RecipientState::Waiting:
        break;
    }
    return QColor(0x75, 0x75, 0x75);
}

} // namespace

// ---- the rows ---------------------------------------------------------------

RunRecipientRows::RunRecipientRows() = default;
RunRecipientRows::~RunRecipientRows() = default;

// Starts from empty members and swaps, so the source is left empty.
RunRecipientRows::RunRecipientRows(RunRecipientRows&& other) noexcept
{
    *this = std::move(other);
}

// Exchanges the contents instead of releasing the old ones: what this object held stays in other
// until that is destroyed or reassigned. The position in the current block (m_next, m_free) has to
// travel with m_blocks, or new addresses would be written into memory the other object owns.
RunRecipientRows& RunRecipientRows::operator=(RunRecipientRows&& other) noexcept
{
    std::swap(m_rows, other.m_rows);
    std::swap(m_blocks, other.m_blocks);
    std::swap(m_next, other.m_next);
    std::swap(m_free, other.m_free);
    std::swap(m_texts, other.m_texts);
    std::swap(m_textIndex, other.m_textIndex);
    std::swap(m_lastCompany, other.m_lastCompany);
    std::swap(m_lastEnhanced, other.m_lastEnhanced);
    std::swap(m_lastText, other.m_lastText);
    return *this;
}

// Gives each different text one index, so a reply repeated by thousands of recipients is stored
// once and a row keeps just a number. The caller passes the last text of the same column as a
// shortcut.
quint32 RunRecipientRows::intern(const QString& text, LastText& last)
{
    // Index 0 stands for the empty text, which is therefore never put into the index table.
    if (text.isEmpty())
        return 0;
    // Compares the buffers, not the characters: a QString that shares its data with the last one
    // needs no hashing. last keeps a copy and with it a reference to the buffer, so the address
    // cannot be reused for another text meanwhile. Equal text in another buffer goes on to the
    // lookup.
    if (text.constData() == last.text.constData() && text.size() == last.text.size())
        return last.index;
    quint32 index = 0;
    const auto found = m_textIndex.constFind(text);
    if (found != m_textIndex.constEnd()) {
        index = *found;
    } else {
        index = quint32(m_texts.size());
        m_texts.append(text);
        m_textIndex.insert(text, index);
    }
    last = LastText{text, index};
    return index;
}

// Gives a place with at least this many free bytes but does not take them: the caller moves m_next
// and lowers m_free by what it really used.
char* RunRecipientRows::room(std::size_t bytes)
{
    constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
    // What is left of the old block stays unused, because an address has to lie in one piece. A
    // block has 1 048 576 bytes, or more when a single request is larger. Blocks are added and not
    // resized, so the addresses already stored keep their place.
    if (m_free < bytes) {
        const std::size_t size = std::max(kBlockBytes, bytes);
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_next = m_blocks.back().get();
        m_free = size;
    }
    return m_next;
}

void RunRecipientRows::reserve(qint64 rows)
{
    m_rows.reserve(std::size_t(rows));
}

void RunRecipientRows::append(const SendRunRecipient& recipient)
{
    Row row;
    row.position = recipient.position;
    row.atMs = recipient.atMs;
    // Encoded straight into the block: room for the longest UTF-8 first,
    // what is not used goes back.
    QStringEncoder utf8(QStringEncoder::Utf8);
    const std::size_t most = std::size_t(utf8.requiredSpace(recipient.address.size()));
    char* start = room(most);
    const char* end = utf8.appendToBuffer(start, recipient.address);
    const std::size_t used = std::size_t(end - start);
    // Only the bytes written are taken; the next address starts right behind this one. No
    // terminating zero is stored, so the length kept in the row is needed to read it back.
    m_next += used;
    m_free -= used;
    row.address = start;
    row.addressLength = quint32(used);
    // Each column has its own last text, since neighbouring rows tend to repeat within a column
    // but not across columns.
    row.company = intern(recipient.company, m_lastCompany);
    row.enhanced = intern(recipient.reply.enhancedCode, m_lastEnhanced);
    row.text = intern(recipient.reply.text, m_lastText);
    row.attempts = recipient.attempts;
    row.code = qint16(recipient.reply.code);
    row.state = quint8(recipient.state);
    m_rows.push_back(row);
}

QString RunRecipientRows::address(int row) const
{
    // Decoded anew at each call; the rows hold no QString for the address.
    const Row& at = m_rows[std::size_t(row)];
    return QString::fromUtf8(at.address, qsizetype(at.addressLength));
}

// Turns acceptance times into a cumulative line: x is the time, y how many were accepted up to
// then. However many times there are, at most kTimelinePoints points come out. The times may be in
// any order, as they are sorted first.
QList<QPointF> acceptedOverTime(std::vector<qint64> times)
{
    QList<QPointF> points;
    const std::size_t count = times.size();
    if (count == 0)
        return points;
    std::sort(times.begin(), times.end());
    // The first acceptance, then evenly spread ones up to the last.
    const std::size_t steps = std::min<std::size_t>(count, kTimelinePoints - 1);
    points.reserve(qsizetype(steps + 1));
    points.append(QPointF(qreal(times.front()), 1));
    for (std::size_t k = 1; k <= steps; ++k) {
        // The index of the last acceptance counted by step k. With 10 times and 4 steps the
        // indexes are 1, 4, 6 and 9, giving the heights 2, 5, 7 and 10. As steps is never more
        // than count, the quotient is at least 1 and the subtraction cannot wrap; the last step
        // always lands on the last time.
        const std::size_t last = k * count / steps - 1;
        // Index 0 is the first acceptance, which already has its point.
        if (last == 0)
            continue;
        points.append(QPointF(qreal(times[last]), qreal(last + 1)));
    }
    return points;
}

// Takes over the rows of another store behind the own ones and leaves that store empty. Addresses
// are not copied: their blocks change owner.
void RunRecipientRows::append(RunRecipientRows&& other)
{
    // Maps the other store's text numbers to the ones here: if its text 1 already stands at 3 in
    // this store, index[1] becomes 3. Entry 0 keeps its initial 0, so empty stays empty, and the
    // loop begins at 1.
    std::vector<quint32> index(std::size_t(other.m_texts.size()));
    LastText none;
    for (qsizetype k = 1; k < other.m_texts.size(); ++k)
        index[std::size_t(k)] = intern(other.m_texts[k], none);
    // Moving the pointers leaves the characters where they are, so the address pointers in the
    // other rows stay valid. m_next and m_free still belong to this store's own block, although it
    // is no longer the last in the list.
    for (std::unique_ptr<char[]>& block : other.m_blocks)
        m_blocks.push_back(std::move(block));
    m_rows.reserve(m_rows.size() + other.m_rows.size());
    for (Row row : other.m_rows) {
        row.company = index[row.company];
        row.enhanced = index[row.enhanced];
        row.text = index[row.text];
        m_rows.push_back(row);
    }
    // The assignment swaps, so the temporary receives the old contents and frees them at the end
    // of this statement.
    other = RunRecipientRows();
}

namespace {
// A run is read in parts of at least this many recipients, by at most
// kMostParts threads.
constexpr qint64 kPartRecipients = 200'000;
constexpr int kMostParts = 4;
} // namespace

// Reads a run's recipients, in parallel when there are many, and returns once every part has
// ended. expected decides the split and the progress total; it need not be exact, because the last
// part has no upper bound.
RunRowsLoad readRunRows(const DatabaseLocation& location, qint64 run, qint64 expected,
                        JobControl* control)
{
    // Fewer than 400 000 recipients are read in one part, 450 000 in two. 1 000 000 would give
    // five, which is cut to four, or to the thread count of a smaller machine. An expected count
    // of 0 still gives one part.
    const int parts =
        int(std::clamp<qint64>(expected / kPartRecipients, 1,
                               std::min(kMostParts, std::max(1, QThread::idealThreadCount()))));
    struct Part {
        Result<> result;
        RunRecipientRows rows;
        std::vector<qint64> accepted;
    };
    // Sized before the threads start and not changed after, so each part can write to its own
    // element without a lock.
    std::vector<Part> read(static_cast<std::size_t>(parts));
    std::atomic<qint64> done{0};
    std::atomic<bool> stopped{false};
    // Taken once, so that all parts are read as of the same moment.
    const qint64 nowMs = now();
    // Part k reads its stretch of positions; the first reports for all.
    const auto readPart = [&](int k) {
        Part& part = read[std::size_t(k)];
        // The same number ends one part and begins the next: with 900 000 recipients in four
        // parts, part 1 goes from 225 000 to 450 000. The first part sets no start and the last no
        // end, so positions outside the expected count are read as well.
        PositionRange range;
        if (k > 0)
            range.first = expected * k / parts;
        if (k < parts - 1)
            range.end = expected * (k + 1) / parts;
        part.rows.reserve(expected / parts + 1);
        qint64 mine = 0;
        part.result = withRunStore(location, [&](SendRunStore& store, Database&) {
            return store.recipients(
                run, std::nullopt, nowMs,
                [&](const SendRunRecipient& row) {
                    // The store reads to the end; once stopped the rows go unkept.
                    if (stopped.load(std::memory_order_relaxed))
                        return;
                    // Progress is added in whole steps to keep the shared counter out of the path
                    // of each row. A part of 200 000 rows adds 24 steps, 196 608 rows; the
                    // remainder is not counted.
                    if (++mine % kReportInterval == 0) {
                        const qint64 all = done.fetch_add(kReportInterval) + kReportInterval;
                        // Part 0 alone reports, with the sum over the parts; the others just ask
                        // whether the load was cancelled. Without a control the load cannot be
                        // stopped.
                        const bool goOn = !control || (k == 0 ? control->report(all, expected)
                                                              : !control->cancelled());
                        if (!goOn) {
                            // The flag is shared, so one part that notices the cancellation makes
                            // the others drop their rows too.
                            stopped = true;
                            return;
                        }
                    }
                    // An acceptance without a time still becomes a row of the grid, but it has no
                    // place on the time line.
                    if (row.state == RecipientState::Accepted && row.atMs > 0)
                        part.accepted.push_back(row.atMs);
                    part.rows.append(row);
                },
                range);
        });
    };
    {
        // Part 0 runs on the calling thread, so four parts need three more. The jthreads join at
        // the end of this block; the results below may not be read before that.
        std::vector<std::jthread> others;
        for (int k = 1; k < parts; ++k)
            others.emplace_back(readPart, k);
        readPart(0);
    }

    RunRowsLoad load;
    load.stopped = stopped;
    for (Part& part : read) {
        // The first part that failed, in order of position, gives the error, and no rows are
        // returned: a run is never shown in pieces.
        if (!part.result) {
            load.result = part.result;
            return load;
        }
    }
    if (load.stopped)
        return load;
    // A single part is handed over as it is, without giving its texts new numbers.
    if (parts == 1) {
        load.rows = std::move(read[0].rows);
        load.accepted = acceptedOverTime(std::move(read[0].accepted));
        return load;
    }
    qint64 rows = 0;
    std::size_t acceptedRows = 0;
    for (const Part& part : read) {
        rows += part.rows.size();
        acceptedRows += part.accepted.size();
    }
    load.rows.reserve(rows);
    std::vector<qint64> accepted;
    accepted.reserve(acceptedRows);
    // The parts are joined in order, so their stretches of positions stay in order.
    for (Part& part : read) {
        load.rows.append(std::move(part.rows));
        accepted.insert(accepted.end(), part.accepted.begin(), part.accepted.end());
        part.accepted = {};
    }
    // The times of the parts are simply strung together here, since acceptedOverTime() sorts them.
    load.accepted = acceptedOverTime(std::move(accepted));
    return load;
}

// ---- the grid's model -------------------------------------------------------

RunRecipientModel::RunRecipientModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

// Replaces the rows and keeps the state filter, which is applied to the new rows. The view is
// rebuilt inside the reset, so that attached views never see row numbers of the old data.
void RunRecipientModel::setRows(RunRecipientRows&& rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    buildView();
    endResetModel();
}

void RunRecipientModel::clear()
{
    setRows(RunRecipientRows());
}

void RunRecipientModel::setStateFilter(std::optional<RecipientState> state)
{
    // Setting the same filter again is no change: a reset would cost the grid its selection and
    // scroll position.
    if (state == m_filter)
        return;
    beginResetModel();
    m_filter = state;
    buildView();
    endResetModel();
}

// Lists the row numbers that pass the filter. Without a filter the list stays empty and rowCount()
// goes by the stored rows, which saves four bytes for each of them.
void RunRecipientModel::buildView()
{
    m_view.clear();
    if (!m_filter)
        return;
    const int rows = m_rows.size();
    for (int row = 0; row < rows; ++row) {
        if (m_rows.state(row) == *m_filter)
            m_view.push_back(quint32(row));
    }
    // Gives back what a larger earlier view or the growth of this one reserved.
    m_view.shrink_to_fit();
}

int RunRecipientModel::rowCount(const QModelIndex& parent) const
{
    // A table has no rows below a cell, so a valid parent has none.
    if (parent.isValid())
        return 0;
    return m_filter ? int(m_view.size()) : m_rows.size();
}

int RunRecipientModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RunRecipientModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    // From here on row is the number in the store, not the one in the grid; the two differ while a
    // filter is set.
    const int row = storeRow(index.row());
    const int column = index.column();
    if (role == Qt::TextAlignmentRole) {
        if (column == Position || column == Attempts || column == Code)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    if (role == Qt::ForegroundRole && column == State)
        return stateColor(m_rows.state(row));
    if (role != Qt::DisplayRole)
        return {};
    switch (column) {
    case Position:
        // Positions are stored from 0 and shown from 1.
        return m_rows.position(row) + 1;
    case Address:
        return m_rows.address(row);
    case Company:
        return m_rows.company(row);
    case State:
        return recipientStateName(m_rows.state(row));
    case Time:
        return m_rows.atMs(row) > 0 ? localTime(m_rows.atMs(row)) : QString();
    case Attempts:
        return m_rows.attempts(row);
    case Code:
        // A code of 0 means there is none to show, and the cell stays empty.
        return m_rows.code(row) != 0 ? QVariant(m_rows.code(row)) : QVariant(QString());
    case EnhancedCode:
        return m_rows.enhancedCode(row);
    case Reply:
        return m_rows.replyText(row);
    default:
        return {};
    }
}

QVariant RunRecipientModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Indexed by column number, so the texts must stay in the order of the model's columns. A
    // section past the end gets an empty text.
    static const QStringList headers = {
        QStringLiteral("序号"), QStringLiteral("邮件地址"), QStringLiteral("公司"),
        QStringLiteral("状态"), QStringLiteral("时间"),     QStringLiteral("次数"),
        QStringLiteral("代码"), QStringLiteral("扩展代码"), QStringLiteral("服务器回复"),
    };
    return headers.value(section);
}

// ---- the live counts --------------------------------------------------------

SendRunCounts::SendRunCounts(DatabaseLocation location, QObject* parent)
    : QObject(parent)
    , m_location(std::move(location))
{
    m_timer.setInterval(kDefaultIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &SendRunCounts::readNow);
    connect(&m_job, &BackgroundJob::finished, this, &SendRunCounts::readReturned);
}

SendRunCounts::~SendRunCounts() = default;

// Changes which run is read. The latest counts belong to the run before and are dropped; a read of
// that run still under way is recognised in readReturned() by m_readRun.
void SendRunCounts::setRun(qint64 run)
{
    if (run == m_run)
        return;
    m_run = run;
    m_latest.reset();
}

void SendRunCounts::start()
{
    // Starting a running timer would begin its interval again, and calls in quick succession could
    // hold the next read back.
    if (!m_timer.isActive())
        m_timer.start();
}

// Ends the timer but not a read already under way, whose counts are still announced if the run has
// not changed.
void SendRunCounts::stop()
{
    m_timer.stop();
}

void SendRunCounts::readNow()
{
    // One read at a time: a read that takes longer than the interval is
    // not queued behind.
    if (m_run <= 0 || m_job.isRunning())
        return;
    // Remembers which run this read is for, as m_run may change before it returns.
    m_readRun = m_run;
    const DatabaseLocation location = m_location;
    const qint64 run = m_run;
    // The worker writes m_read and readReturned() takes it after the job has finished. The check
    // of isRunning() above keeps two workers from writing it at once.
    m_job.start([this, location, run](JobControl&) {
        m_read = withRunStore(
            location, [run](SendRunStore& store, Database&) { return store.summary(run, now()); });
    });
}

void SendRunCounts::readReturned()
{
    // Takes the result and empties the member, so that the same counts cannot be announced twice.
    std::optional<Result<SendRunSummary>> read = std::exchange(m_read, std::nullopt);
    // A read of a run no longer asked for is dropped.
    if (!read || m_readRun != m_run)
        return;
    // A run that no longer moves needs no further reads, but these final counts are still passed
    // on. After a failed read the timer goes on.
    if (*read && !stillMoving(**read))
        stop();
    m_latest = std::move(read);
    emit countsRead();
}

// ---- the window -------------------------------------------------------------

namespace runreporttext {
QString deleteQuestion(const SendRunSummary& run)
{
    return QStringLiteral("真的删除发送任务 %1（%2，“%3”，%4 个收件人）吗？删除后不能恢复。")
        .arg(run.id)
        .arg(localTime(run.createdMs), run.subject)
        .arg(run.total);
}
QString exported(qint64 run, qint64 rows, const QString& path)
{
    // The path is put in last, so a percent sign with a digit in it is not taken for a
    // placeholder.
    return QStringLiteral("已导出发送任务 %1 的 %2 个收件人到 %3").arg(run).arg(rows).arg(path);
}
QString leaseText(const SendRunLease& lease)
{
    return QStringLiteral("主机 %1，进程 %2").arg(lease.holder.host).arg(lease.holder.pid);
}
} // namespace runreporttext

SendRunReport::SendRunReport(DatabaseLocation location, DialogService& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_location(std::move(location))
    , m_dialogs(dialogs)
{
    setWindowTitle(runreporttext::kTitle);
    setObjectName(QStringLiteral("frmSendRuns"));
    m_counts = new SendRunCounts(m_location, this);
    connect(m_counts, &SendRunCounts::countsRead, this, &SendRunReport::liveCountsRead);
    buildWidgets();
    resize(1180, 760);
    // Comes last because the read it starts reports into the widgets and the counts made above.
    refresh();
}

SendRunReport::~SendRunReport() = default;

SendRunReport* SendRunReport::showFor(const DatabaseLocation& location, DialogService& dialogs,
                                      QWidget* parent)
{
    auto* report = new SendRunReport(location, dialogs, parent);
    // The window deletes itself when closed, so a caller that keeps the pointer has to guard it,
    // with a QPointer for example.
    report->setAttribute(Qt::WA_DeleteOnClose);
    // The window asks for an export by a signal and here answers it itself. Take-ons are left to
    // the caller, who connects takeOnRequested and calls setTakeOnAvailable().
    connect(report, &SendRunReport::exportRequested, report, &SendRunReport::exportRun);
    report->setExportAvailable(true);
    report->show();
    return report;
}

SendRunReport* SendRunReport::showFor(AppContext& context, QWidget* parent)
{
    return showFor(DatabaseLocation{context.state.strDataPath, context.state.strConnect},
                   context.dialogs(), parent);
}

void SendRunReport::buildWidgets()
{
    auto* layout = new QVBoxLayout(this);

    auto* buttons = new QHBoxLayout;
    m_cmdRefresh = new QPushButton(QStringLiteral("刷新"), this);
    m_cmdDelete = new QPushButton(QStringLiteral("删除任务"), this);
    m_cmdExport = new QPushButton(QStringLiteral("导出收件人…"), this);
    m_cmdRefresh->setObjectName(QStringLiteral("cmdRefresh"));
    m_cmdDelete->setObjectName(QStringLiteral("cmdDelete"));
    m_cmdExport->setObjectName(QStringLiteral("cmdExport"));
    connect(m_cmdRefresh, &QPushButton::clicked, this, &SendRunReport::refresh);
    connect(m_cmdDelete, &QPushButton::clicked, this, &SendRunReport::deleteSelected);
    // The export follows the grid's state filter: with one set, only the recipients in that state
    // are written. Without a selected run nothing is asked for.
    connect(m_cmdExport, &QPushButton::clicked, this, [this] {
        if (const qint64 run = selectedRun())
            emit exportRequested(run, m_model->stateFilter());
    });
    m_cmdResume = new QPushButton(QStringLiteral("继续发送"), this);
    m_cmdRetry = new QPushButton(QStringLiteral("重发失败"), this);
    m_chkPermanent = new QCheckBox(QStringLiteral("也重发永久失败的"), this);
    m_cmdResume->setObjectName(QStringLiteral("cmdResume"));
    m_cmdRetry->setObjectName(QStringLiteral("cmdRetry"));
    m_chkPermanent->setObjectName(QStringLiteral("chkPermanent"));
    m_cmdResume->setToolTip(QStringLiteral("发送所选任务中待发和暂时失败的收件人"));
    m_cmdRetry->setToolTip(QStringLiteral("只重发所选任务中暂时失败的收件人"));
    // The check box for permanent failures counts for a retry alone, so a resume passes false.
    connect(m_cmdResume, &QPushButton::clicked, this, [this] {
        if (const qint64 run = selectedRun())
            emit takeOnRequested(run, TakeOnKind::Resume, false);
    });
    connect(m_cmdRetry, &QPushButton::clicked, this, [this] {
        if (const qint64 run = selectedRun())
            emit takeOnRequested(run, TakeOnKind::Retry, m_chkPermanent->isChecked());
    });
    m_exportProgress = new QProgressBar(this);
    m_exportProgress->setObjectName(QStringLiteral("exportProgress"));
    m_exportProgress->setVisible(false);
    buttons->addWidget(m_cmdRefresh);
    buttons->addWidget(m_cmdDelete);
    buttons->addWidget(m_cmdExport);
    buttons->addWidget(m_exportProgress);
    buttons->addSpacing(24);
    buttons->addWidget(m_cmdResume);
    buttons->addWidget(m_cmdRetry);
    buttons->addWidget(m_chkPermanent);
    buttons->addStretch();
    layout->addLayout(buttons);

    m_noticeLabel = new QLabel(this);
    m_noticeLabel->setWordWrap(true);
    m_noticeLabel->setVisible(false);
    layout->addWidget(m_noticeLabel);

    auto* vertical = new QSplitter(Qt::Vertical, this);
    layout->addWidget(vertical, 1);

    auto* runPane = new QWidget(vertical);
    auto* runLayout = new QVBoxLayout(runPane);
    runLayout->setContentsMargins(0, 0, 0, 0);
    m_runList = new QTableWidget(0, kRunColumns, runPane);
    QStringList headers = {QStringLiteral("编号"), QStringLiteral("时间"), QStringLiteral("主题"),
                           QStringLiteral("收件人")};
    for (RecipientState state : kShownStates)
        headers.append(recipientStateName(state));
    headers << QStringLiteral("完成") << QStringLiteral("处理者");
    m_runList->setHorizontalHeaderLabels(headers);
    m_runList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_runList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_runList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_runList->verticalHeader()->hide();
    m_runList->horizontalHeader()->setStretchLastSection(true);
    connect(m_runList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SendRunReport::selectionChanged);
    runLayout->addWidget(m_runList, 1);
    m_sessionLabel = new QLabel(runPane);
    m_sessionLabel->setObjectName(QStringLiteral("lbSessions"));
    m_sessionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    runLayout->addWidget(m_sessionLabel);
    m_findingsLabel = new QLabel(runPane);
    m_findingsLabel->setObjectName(QStringLiteral("lbFindings"));
    m_findingsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_findingsLabel->setWordWrap(true);
    runLayout->addWidget(m_findingsLabel);
    vertical->addWidget(runPane);

    auto* horizontal = new QSplitter(Qt::Horizontal, vertical);
    vertical->addWidget(horizontal);

    auto* gridPane = new QWidget(horizontal);
    auto* gridLayout = new QVBoxLayout(gridPane);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(new QLabel(QStringLiteral("状态："), gridPane));
    m_filter = new QComboBox(gridPane);
    // -1 cannot be a state and stands for no filter; filterChanged() tells the two apart by the
    // sign.
    m_filter->addItem(runreporttext::kAllStates, -1);
    for (RecipientState state : kShownStates)
        m_filter->addItem(recipientStateName(state), int(state));
    // Connected after the items are in: adding the first one changes the current index, and
    // filterChanged() needs the model and the label, which are made further down.
    connect(m_filter, &QComboBox::currentIndexChanged, this, &SendRunReport::filterChanged);
    filterRow->addWidget(m_filter);
    m_gridLabel = new QLabel(gridPane);
    filterRow->addWidget(m_gridLabel, 1);
    gridLayout->addLayout(filterRow);

    m_model = new RunRecipientModel(this);
    m_grid = new QTableView(gridPane);
    m_grid->setModel(m_model);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setWordWrap(false);
    m_grid->verticalHeader()->hide();
    // Fixed heights spare the view measuring rows by their contents, which matters with a run of
    // many recipients.
    m_grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_grid->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    QHeaderView* header = m_grid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // One width for each model column, in digits of the window's font, so that they grow with it.
    // The order is that of the model's columns.
    const int widths[RunRecipientModel::ColumnCount] = {digit * 8, digit * 36, digit * 16,
                                                        digit * 9, digit * 20, digit * 5,
                                                        digit * 5, digit * 8,  digit * 30};
    for (int column = 0; column < RunRecipientModel::ColumnCount; ++column)
        m_grid->setColumnWidth(column, widths[column]);
    gridLayout->addWidget(m_grid, 1);
    horizontal->addWidget(gridPane);

    auto* charts = new QTabWidget(horizontal);
    m_outcomeChart = new QChart;
    m_outcomeChart->setTitle(QStringLiteral("发送结果"));
    m_outcomeChart->legend()->hide();
    m_outcomeSeries = new QHorizontalBarSeries;
    m_outcomeSet = new QBarSet(QStringLiteral("收件人"));
    m_outcomeSet->setColor(QColor(0x42, 0x7a, 0xb5));
    m_outcomeSet->setLabelColor(Qt::black);
    m_outcomeSeries->append(m_outcomeSet);
    m_outcomeSeries->setLabelsVisible(true);
    m_outcomeSeries->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    m_outcomeChart->addSeries(m_outcomeSeries);
    m_outcomeAxis = new QBarCategoryAxis;
    // An axis has to belong to the chart before a series can be attached to it, hence add first
    // and attach after, here and below.
    m_outcomeChart->addAxis(m_outcomeAxis, Qt::AlignLeft);
    m_outcomeSeries->attachAxis(m_outcomeAxis);
    auto* countAxis = new QValueAxis;
    countAxis->setLabelFormat(QStringLiteral("%d"));
    countAxis->setTickCount(5);
    m_outcomeChart->addAxis(countAxis, Qt::AlignBottom);
    m_outcomeSeries->attachAxis(countAxis);
    auto* outcomeView = new QChartView(m_outcomeChart, charts);
    outcomeView->setRenderHint(QPainter::Antialiasing);
    charts->addTab(outcomeView, QStringLiteral("按状态"));

    m_timelineChart = new QChart;
    m_timelineChart->setTitle(QStringLiteral("已接受的收件人（累计）"));
    m_timelineChart->legend()->hide();
    m_acceptedLine = new QLineSeries;
    m_acceptedLine->setName(recipientStateName(RecipientState::Accepted));
    m_acceptedLine->setColor(stateColor(RecipientState::Accepted));
    m_timelineChart->addSeries(m_acceptedLine);
    auto* timeAxis = new QDateTimeAxis;
    timeAxis->setFormat(QStringLiteral("HH:mm:ss"));
    timeAxis->setTickCount(4);
    m_timelineChart->addAxis(timeAxis, Qt::AlignBottom);
    m_acceptedLine->attachAxis(timeAxis);
    auto* acceptedAxis = new QValueAxis;
    acceptedAxis->setLabelFormat(QStringLiteral("%d"));
    acceptedAxis->setTickCount(5);
    m_timelineChart->addAxis(acceptedAxis, Qt::AlignLeft);
    m_acceptedLine->attachAxis(acceptedAxis);
    auto* timelineView = new QChartView(m_timelineChart, charts);
    timelineView->setRenderHint(QPainter::Antialiasing);
    charts->addTab(timelineView, QStringLiteral("接受时间"));
    horizontal->addWidget(charts);

    horizontal->setStretchFactor(0, 3);
    horizontal->setStretchFactor(1, 2);
    horizontal->setSizes({720, 440});
    vertical->setStretchFactor(0, 1);
    vertical->setStretchFactor(1, 3);
    // Puts the charts and buttons into the state of no selected run. It has to stay at the end, as
    // these calls use the series, axes, buttons and run list made above.
    showOutcome(nullptr);
    showTimeline({});
    updateButtons();
}

QString SendRunReport::noticeText() const
{
    return m_notice;
}

void SendRunReport::setExportAvailable(bool available)
{
    m_exportAvailable = available;
    updateButtons();
}

void SendRunReport::setTakeOnAvailable(bool available)
{
    m_takeOnAvailable = available;
    updateButtons();
}

bool SendRunReport::isExporting() const
{
    return m_export && m_export->job.isRunning();
}

// Asks for a file and writes the run's recipients to it on a worker, one export at a time. A
// cancelled file dialog leaves everything as it was. The file's format follows from the path
// chosen.
void SendRunReport::exportRun(qint64 run, std::optional<RecipientState> state)
{
    if (run <= 0 || isExporting())
        return;
    FileDialogRequest request;
    request.title = runreporttext::kExportTitle;
    request.filter = QStringLiteral("CSV 文件 (*.csv);;Excel 工作簿 (*.xlsx)");
    request.initialPath = QStringLiteral("发送任务%1.csv").arg(run);
    request.confirmOverwrite = true;
    request.defaultSuffix = QStringLiteral("csv");
    const std::optional<QString> path = m_dialogs.saveFile(request);
    if (!path)
        return;
    m_export = std::make_unique<ExportRun>();
    // The worker and the progress slot use this bare pointer, so the struct in m_export has to
    // stay until the job has ended.
    ExportRun* work = m_export.get();
    work->run = run;
    work->path = *path;
    connect(&work->job, &BackgroundJob::progressed, this, [this, work] {
        const JobProgress progress = work->job.progress();
        // A progress bar counts in int, so larger numbers are cut to its limit. The maximum is
        // kept at 1 or more because a range of 0 to 0 would turn the bar into a busy indicator.
        m_exportProgress->setRange(
            0, int(std::clamp<qint64>(progress.total, 1, std::numeric_limits<int>::max())));
        m_exportProgress->setValue(
            int(std::min<qint64>(progress.done, std::numeric_limits<int>::max())));
    });
    connect(&work->job, &BackgroundJob::finished, this, &SendRunReport::exportReturned);
    // Shows a busy bar until the first report brings the total.
    m_exportProgress->setRange(0, 0);
    m_exportProgress->setFormat(QStringLiteral("正在导出 %v / %m"));
    m_exportProgress->setVisible(true);
    const DatabaseLocation location = m_location;
    // Works on copies of the location, run and state, so that a selection or filter changed
    // meanwhile does not touch the export.
    work->job.start([work, location, run, state](JobControl& control) {
        work->result = withRunStore(location, [&](SendRunStore& store, Database&) {
            return transfer::exportSendRun(
                store, run, state, work->path, transfer::exportFormatForPath(work->path),
                [&control](qint64 done, qint64 total) { return control.report(done, total); });
        });
    });
    updateButtons();
}

void SendRunReport::exportReturned()
{
    // The job stays until the next export: this is its own signal.
    const ExportRun* work = m_export.get();
    m_exportProgress->setVisible(false);
    updateButtons();
    // An export that neither failed nor wrote its file ends without a message.
    if (!work->result.end)
        m_dialogs.reportError(runreporttext::kExportError, work->result.end.error().text);
    else if (work->result.written())
        m_dialogs.inform(runreporttext::exported(work->run, work->result.rows, work->path),
                         MessageIcon::Information);
    emit exportFinished();
}

bool SendRunReport::isLoading() const
{
    // Generic because the four kinds of work are different structs; a null pointer means that none
    // was started yet. Superseded row reads and the live counts are not looked at.
    const auto running = [](const auto& read) {
        return read && read->job.isRunning();
    };
    return running(m_listRead) || running(m_rowsRead) || running(m_delete) || running(m_export);
}

// Handles events while it waits, so the slots of the finished jobs run inside this call. On a
// timeout it returns false and the jobs go on.
bool SendRunReport::waitForIdle(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (isLoading()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    // The last finished() may still be queued.
    QCoreApplication::processEvents();
    return true;
}

void SendRunReport::refresh()
{
    if (m_listRead && m_listRead->job.isRunning()) {
        // The running read may have passed what changed: one more after it.
        m_refreshAgain = true;
        return;
    }
    // Keeps the selection across the reload, as showRuns() looks for this id. With nothing
    // selected the id wanted before stays.
    if (const qint64 run = selectedRun())
        m_wantedRun = run;
    m_listRead = std::make_unique<ListRead>();
    ListRead* read = m_listRead.get();
    connect(&read->job, &BackgroundJob::finished, this, &SendRunReport::listReturned);
    const DatabaseLocation location = m_location;
    read->job.start([read, location](JobControl&) {
        read->runs = withRunStore(location,
                                  [](SendRunStore& store, Database&) { return store.runs(now()); });
    });
    updateButtons();
}

void SendRunReport::listReturned()
{
    Result<QList<SendRunSummary>> read = std::move(m_listRead->runs);
    if (!read) {
        // A failed read empties the list and puts the error into the notice line, with no dialog,
        // so a refresh does not interrupt the user.
        m_runs.clear();
        m_notice = read.error().text;
    } else {
        m_runs = std::move(*read);
        m_notice = m_runs.isEmpty() ? runreporttext::kNoRuns : QString();
    }
    showRuns();
    updateButtons();
    emit runsShown();
    if (std::exchange(m_refreshAgain, false))
        refresh();
}

void SendRunReport::showSummaryRow(int row, const SendRunSummary& run)
{
    // Reuses the item of a cell where there is one, so that new live counts change the texts
    // without disturbing the selection or the layout.
    const auto cell = [this, row](int column, const QString& text, Qt::Alignment alignment) {
        QTableWidgetItem* item = m_runList->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            m_runList->setItem(row, column, item);
        }
        item->setText(text);
        item->setTextAlignment(alignment);
        return item;
    };
    const Qt::Alignment number = Qt::AlignRight | Qt::AlignVCenter;
    const Qt::Alignment text = Qt::AlignLeft | Qt::AlignVCenter;
    cell(RunId, QString::number(run.id), number);
    cell(RunCreated, localTime(run.createdMs), text);
    cell(RunSubject, run.subject, text)->setToolTip(run.subject);
    cell(RunTotal, QString::number(run.total), number);
    for (int k = 0; k < kRunStateColumns; ++k) {
        // A count of 0 is left blank, which makes the states that do occur stand out.
        const qint64 count = run.count(kShownStates[k]);
        cell(RunFirstState + k, count ? QString::number(count) : QString(), number);
    }
    QTableWidgetItem* finished = cell(
        kRunFinished, run.unfinished ? runreporttext::kUnfinished : runreporttext::kFinished, text);
    finished->setForeground(run.unfinished ? stateColor(RecipientState::Deferred)
                                           : stateColor(RecipientState::Accepted));
    cell(kRunHolder, run.lease ? runreporttext::leaseText(*run.lease) : QString(), text);
}

void SendRunReport::showRuns()
{
    m_noticeLabel->setText(m_notice);
    m_noticeLabel->setVisible(!m_notice.isEmpty());
    // Clearing, resizing and selecting would each call selectionChanged() and start a load of
    // recipients. The flag holds these back, and one call at the end does the work once.
    m_settingSelection = true;
    m_runList->clearSelection();
    m_runList->setRowCount(int(m_runs.size()));
    int wanted = -1;
    for (int row = 0; row < m_runs.size(); ++row) {
        showSummaryRow(row, m_runs[row]);
        if (m_runs[row].id == m_wantedRun)
            wanted = row;
    }
    m_runList->resizeColumnsToContents();
    const int subjectWidth = fontMetrics().horizontalAdvance(QLatin1Char('0')) * 36;
    // A long subject would push the counts out of sight, so its column ends at the width of 36
    // digits; the tooltip has the full text.
    if (m_runList->columnWidth(RunSubject) > subjectWidth)
        m_runList->setColumnWidth(RunSubject, subjectWidth);
    // The wanted run is not in the list, because it was deleted or none was wanted: the first row
    // is taken.
    if (wanted < 0 && !m_runs.isEmpty())
        wanted = 0;
    if (wanted >= 0)
        m_runList->selectRow(wanted);
    m_settingSelection = false;
    // Called even when the same run is selected again, so that a refresh reads its recipients
    // anew.
    selectionChanged();
}

// Selects the run if the list has it, which loads its recipients through selectionChanged(); false
// leaves the selection alone.
bool SendRunReport::selectRun(qint64 run)
{
    for (int row = 0; row < m_runs.size(); ++row) {
        if (m_runs[row].id == run) {
            m_runList->selectRow(row);
            return true;
        }
    }
    return false;
}

qint64 SendRunReport::selectedRun() const
{
    const SendRunSummary* summary = selectedSummary();
    return summary ? summary->id : 0;
}

// Points into m_runs, so the pointer holds only until the list is replaced or changed in size. The
// row is checked against m_runs because the table is filled after it.
const SendRunSummary* SendRunReport::selectedSummary() const
{
    const QModelIndexList rows = m_runList->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return nullptr;
    const int row = rows.first().row();
    return row >= 0 && row < m_runs.size() ? &m_runs[row] : nullptr;
}

void SendRunReport::selectionChanged()
{
    if (m_settingSelection)
        return;
    const SendRunSummary* summary = selectedSummary();
    showOutcome(summary);
    const qint64 run = summary ? summary->id : 0;
    m_counts->setRun(run);
    // A hidden window reads no live counts; showEvent() starts them when it appears.
    if (summary && isVisible() && SendRunCounts::stillMoving(*summary))
        m_counts->start();
    else
        m_counts->stop();
    // A refresh reads the rows of the run again too: their states may have
    // moved on.
    loadRecipients(run);
    updateButtons();
}

void SendRunReport::loadRecipients(qint64 run)
{
    // Superseded reads that have ended are cleared away here, at the next load.
    std::erase_if(m_supersededRows, [](const auto& read) { return !read->job.isRunning(); });
    // The worker still writes into its struct, so a running read cannot be dropped at once. It is
    // disconnected first, so that neither its progress nor its rows reach the window, then
    // cancelled and kept aside until it has ended.
    if (m_rowsRead && m_rowsRead->job.isRunning()) {
        m_rowsRead->job.disconnect(this);
        m_rowsRead->job.cancel();
        m_supersededRows.push_back(std::move(m_rowsRead));
    }
    m_rowsRead.reset();
    if (run <= 0) {
        m_shownRowsOf = 0;
        m_sessionLabel->clear();
        m_findingsLabel->clear();
        m_model->clear();
        showTimeline({});
        updateGridLabel();
        return;
    }
    // The rows shown so far stay in the grid until rowsReturned() replaces them, so a refresh of
    // the same run does not blank it.
    m_rowsRead = std::make_unique<RowsRead>();
    RowsRead* read = m_rowsRead.get();
    read->run = run;
    connect(&read->job, &BackgroundJob::progressed, this, [this, read] {
        m_gridLabel->setText(QStringLiteral("正在读取收件人…  %1").arg(read->job.progress().done));
    });
    connect(&read->job, &BackgroundJob::finished, this, &SendRunReport::rowsReturned);
    const SendRunSummary* summary = selectedSummary();
    const qint64 expected = summary ? summary->total : 0;
    const DatabaseLocation location = m_location;
    m_gridLabel->setText(QStringLiteral("正在读取收件人…"));
    read->job.start([read, location, run, expected](JobControl& control) {
        read->load = readRunRows(location, run, expected, &control);
        // Sessions and findings are not read for a stopped or failed load; rowsReturned() returns
        // before it would use them.
        if (!read->load.result || read->load.stopped)
            return;
        read->sessions = withRunStore(
            location,
            [run](SendRunStore& store, Database& database) -> Result<QList<SendRunSession>> {
                const Result<SendRunSnapshot> snapshot = store.snapshot(run);
                if (!snapshot)
                    return std::unexpected(snapshot.error());
                return runSessions(database, run, *snapshot);
            });
        read->findings = withRunStore(location, [run](SendRunStore&, Database& database) {
            return runFindings(database, run);
        });
    });
    updateButtons();
}

void SendRunReport::rowsReturned()
{
    RunRowsLoad load = std::move(m_rowsRead->load);
    const qint64 run = m_rowsRead->run;
    updateButtons();
    // Asked before the error, so a load that was stopped reports no failure.
    if (load.stopped)
        return;
    if (!load.result) {
        m_shownRowsOf = 0;
        m_model->clear();
        showTimeline({});
        updateGridLabel();
        m_dialogs.reportError(runreporttext::kRecipientsError, load.result.error().text);
        return;
    }
    // Set before updateGridLabel(), which shows nothing while this is 0.
    m_shownRowsOf = run;
    showSessions(m_rowsRead->sessions);
    showFindings(m_rowsRead->findings);
    m_model->setRows(std::move(load.rows));
    showTimeline(load.accepted);
    updateGridLabel();
    emit recipientsShown();
}

void SendRunReport::showSessions(const Result<QList<SendRunSession>>& sessions)
{
    if (!sessions) {
        // A failure to read the sessions takes the place of their lines and does not keep the
        // recipients from being shown; showFindings() does the same.
        m_sessionLabel->setText(sessions.error().text);
        return;
    }
    m_sessionLabel->setText(sessionLines(*sessions).join(u'\n'));
}

void SendRunReport::showFindings(const Result<QList<SendRunFinding>>& findings)
{
    m_findingsLabel->setText(findings ? findingLines(*findings).join(u'\n')
                                      : findings.error().text);
    // Hidden when empty, so that a run without findings gives the space to the list.
    m_findingsLabel->setVisible(!m_findingsLabel->text().isEmpty());
}

void SendRunReport::updateGridLabel()
{
    // all counts the stored rows, shown those that pass the filter; they differ only while a
    // filter is set.
    const int all = m_model->rows().size();
    const int shown = m_model->rowCount();
    if (!m_shownRowsOf)
        m_gridLabel->clear();
    else if (m_model->stateFilter())
        m_gridLabel->setText(QStringLiteral("收件人 %1 个，显示 %2 个").arg(all).arg(shown));
    else
        m_gridLabel->setText(QStringLiteral("收件人 %1 个").arg(all));
}

void SendRunReport::filterChanged()
{
    const int state = m_filter->currentData().toInt();
    m_model->setStateFilter(state < 0 ? std::nullopt
                                      : std::optional<RecipientState>(RecipientState(state)));
    updateGridLabel();
}

void SendRunReport::showOutcome(const SendRunSummary* summary)
{
    QStringList categories;
    QList<qreal> values;
    qreal highest = 0;
    if (summary) {
        for (RecipientState state : kShownStates) {
            const qint64 count = summary->count(state);
            // These two states are left out of the chart when nobody is in them, while the other
            // states keep a bar of 0.
            if ((state == RecipientState::Sending || state == RecipientState::Suppressed) &&
                count == 0)
                continue;
            categories.append(recipientStateName(state));
            values.append(qreal(count));
            highest = std::max(highest, qreal(count));
        }
    }
    // A horizontal chart draws its first category at the bottom: the
    // states are given last first, so that they read top down.
    std::reverse(categories.begin(), categories.end());
    // Names and values are matched by index, so both lists have to be turned round.
    std::reverse(values.begin(), values.end());
    m_outcomeSet->remove(0, m_outcomeSet->count());
    m_outcomeSet->append(values);
    m_outcomeAxis->setCategories(categories);
    const QList<QAbstractAxis*> axes = m_outcomeChart->axes(Qt::Horizontal);
    // The range is set by hand, as an attached axis does not follow new values. A highest bar of
    // 500 gives 600 before rounding to even ticks; with no bars the range is 0 to 1, since one of
    // no width could not be drawn.
    if (auto* counts = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first())) {
        // Room beside the longest bar for its label.
        counts->setRange(0, highest > 0 ? highest * 1.2 : 1);
        counts->applyNiceNumbers();
    }
    m_outcomeChart->setTitle(summary
                                 ? QStringLiteral("发送结果（共 %1 个收件人）").arg(summary->total)
                                 : QStringLiteral("发送结果"));
}

void SendRunReport::showTimeline(const QList<QPointF>& points)
{
    m_acceptedLine->replace(points);
    const QList<QAbstractAxis*> horizontal = m_timelineChart->axes(Qt::Horizontal);
    const QList<QAbstractAxis*> vertical = m_timelineChart->axes(Qt::Vertical);
    if (horizontal.isEmpty() || vertical.isEmpty())
        return;
    // Nothing accepted yet: the axes show the last minute and 0 to 1, so that they still have a
    // length.
    if (points.isEmpty()) {
        const QDateTime at = QDateTime::currentDateTime();
        horizontal.first()->setRange(at.addSecs(-60), at);
        vertical.first()->setRange(0, 1);
        return;
    }
    qint64 first = qint64(points.first().x());
    qint64 last = qint64(points.last().x());
    // A single acceptance, or several within a second, would give the time axis almost no length,
    // so it is widened to one second.
    if (last - first < 1000)
        last = first + 1000;
    horizontal.first()->setRange(QDateTime::fromMSecsSinceEpoch(first),
                                 QDateTime::fromMSecsSinceEpoch(last));
    // The axis tells the time of day; the title the days.
    const QString firstDay = QDateTime::fromMSecsSinceEpoch(first).toString(u"yyyy-MM-dd");
    const QString lastDay = QDateTime::fromMSecsSinceEpoch(last).toString(u"yyyy-MM-dd");
    m_timelineChart->setTitle(
        QStringLiteral("已接受的收件人（累计，%1）")
            .arg(firstDay == lastDay ? firstDay : firstDay + QStringLiteral(" 至 ") + lastDay));
    if (auto* counts = qobject_cast<QValueAxis*>(vertical.first())) {
        // The last point has the full number of accepted recipients, so 2000 give 2100 before
        // rounding, which keeps the line off the upper edge.
        counts->setRange(0, points.last().y() * 1.05);
        counts->applyNiceNumbers();
    }
}

// Brings new counts into the run's row and, when it is selected, into the outcome chart. The grid
// and the time line are not read again here; they stand as of the last load.
void SendRunReport::liveCountsRead()
{
    const std::optional<Result<SendRunSummary>>& latest = m_counts->latest();
    if (!latest || !*latest)
        return; // the run is gone or unreadable: the next refresh tells
    const SendRunSummary& fresh = **latest;
    for (int row = 0; row < m_runs.size(); ++row) {
        if (m_runs[row].id != fresh.id)
            continue;
        // The copy in m_runs is renewed as well, because the chart and the buttons read the run
        // from there. Counts of a run no longer in the list match no row and are dropped.
        m_runs[row] = fresh;
        showSummaryRow(row, fresh);
        if (selectedRun() == fresh.id)
            showOutcome(&m_runs[row]);
        return;
    }
}

// After a Yes the run is removed on a worker. Meanwhile updateButtons() turns off the five
// buttons, and deleteReturned() reads the list again when it went well.
void SendRunReport::deleteSelected()
{
    const SendRunSummary* summary = selectedSummary();
    if (!summary || (m_delete && m_delete->job.isRunning()))
        return;
    if (!m_dialogs.askYesNo(runreporttext::deleteQuestion(*summary), MessageIcon::Question))
        return;
    m_delete = std::make_unique<DeleteRun>();
    DeleteRun* removal = m_delete.get();
    removal->run = summary->id;
    connect(&removal->job, &BackgroundJob::finished, this, &SendRunReport::deleteReturned);
    const DatabaseLocation location = m_location;
    const qint64 run = summary->id;
    removal->job.start([removal, location, run](JobControl&) {
        removal->result = withRunStore(location, [run](SendRunStore& store, Database&) {
            return store.deleteRun(run, now());
        });
    });
    updateButtons();
}

void SendRunReport::deleteReturned()
{
    const Result<> result = m_delete->result;
    updateButtons();
    if (!result) {
        m_dialogs.reportError(runreporttext::kDeleteError, result.error().text);
        return;
    }
    m_wantedRun = 0;
    // The deleted run is missing from the list read next, so showRuns() falls back to the first
    // row.
    refresh();
}

// Works out the buttons from the selection and the running jobs, so it is called whenever one of
// these changes. Export and take-on also need to have been made available; refreshing needs no
// selection.
void SendRunReport::updateButtons()
{
    const bool deleting = m_delete && m_delete->job.isRunning();
    const bool selected = selectedRun() != 0;
    m_cmdDelete->setEnabled(selected && !deleting);
    m_cmdExport->setEnabled(selected && m_exportAvailable && !deleting && !isExporting());
    m_cmdResume->setEnabled(selected && m_takeOnAvailable && !deleting);
    m_cmdRetry->setEnabled(selected && m_takeOnAvailable && !deleting);
    m_cmdRefresh->setEnabled(!deleting);
}

void SendRunReport::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Makes up for a selection made while the window was hidden, when selectionChanged() did not
    // start the counts.
    if (const SendRunSummary* summary = selectedSummary();
        summary && SendRunCounts::stillMoving(*summary))
        m_counts->start();
}

void SendRunReport::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A hidden window needs no counts, which spares the database the reads; showEvent() takes them
    // up again.
    m_counts->stop();
}

} // namespace tarvolin::ui
