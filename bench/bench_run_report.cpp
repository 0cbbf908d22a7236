// Send-run report benchmark: the load of a run of 1,000,000 recipients into
// the report window's grid, beside the address grid's load of 1,000,000
// rows from the same file, in one run.
//
//   tarvolin-bench-run-report [--rows N] [--runs K] [--dir FOLDER] [--show]
//
// The database (N addresses and a run of the same N recipients in mixed
// states) is made once in FOLDER (default: a folder under the system's
// temporary folder) and reused by later runs. Each load runs in a child
// process of its own, so that its peak memory is its own: the core read
// (readGridRows / readRunRows) and the window (AddressPanel::ConfigGrid /
// SendRunReport, offscreen, until the rows are shown, with the longest pause
// of the event loop meanwhile). The best of K runs is printed. With --show,
// the report of the database is shown on the screen instead, to look at.

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/address_schema.h"
#include "addressbook/send_runs.h"
#include "app/app_context.h"
#include "bench/bench_support.h"
#include "ui/address_panel.h"
#include "ui/send_run_report.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

using namespace tarvolin;
using tarvolin::bench::benchConnect;
using tarvolin::bench::kPassword;
using tarvolin::bench::processSeconds;
using tarvolin::bench::SilentDialogs;
using tarvolin::bench::statusValue;

namespace {

DatabaseLocation locationOf(const QString& path)
{
    return {path, benchConnect()};
}

// Makes the database: N addresses in random order, and one run of them all
// in grid order, its recipients in mixed states as a real send leaves them.
QString makeDatabase(const QString& dir, int rows)
{
    // Named by the layout of its runs: a file made by an earlier version
    // would be read in its own layout, not in this one's.
    const QString path = QDir(dir).filePath(
        QStringLiteral("bench-run-%1-v%2.Mdb").arg(rows).arg(SendRunStore::kSchemaVersion));
    if (QFile::exists(path))
        return path;
    QTextStream(stdout) << "making " << path << " ...\n" << Qt::flush;
    const QString partial = path + QStringLiteral(".making");
    QFile::remove(partial);
    if (const Result<> made = createAddressDatabase(partial, kPassword); !made) {
        QTextStream(stderr) << made.error().text << '\n';
        return QString();
    }
    if (!bench::fillAddresses(partial, rows))
        return QString();
    // The run: the list in grid order, then the outcome of a send.
    QList<Recipient> recipients;
    recipients.reserve(rows);
    GridLoadRequest request{locationOf(partial), {}};
    request.selection.first = 1;
    const AddressListResult read = readAddressList(
        request.location, selectionQuery(request.selection),
        [&](const std::array<QByteArrayView, AddressGrid::kColumns>& cells) {
            recipients.append(Recipient{0, QString::fromUtf8(cells[1]), QString::fromUtf8(cells[2]),
                                        QString::fromUtf8(cells[3])});
        });
    if (!read.result) {
        QTextStream(stderr) << read.result.error().text << '\n';
        return QString();
    }
    Result<std::unique_ptr<Database>> database = openAddressDatabase(locationOf(partial));
    if (!database)
        return QString();
    SendRunStore store(**database);
    SendRunSnapshot snapshot;
    snapshot.subject = QStringLiteral("新品介绍");
    snapshot.body = QStringLiteral("您好：\r\n附上目录。\r\n");
    snapshot.server = QStringLiteral("127.0.0.1");
    snapshot.sender = QStringLiteral("sales@example.com");
    const Result<qint64> run = store.createRun(snapshot, recipients);
    if (!run) {
        QTextStream(stderr) << run.error().text << '\n';
        return QString();
    }
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(rows) * 10;
    QRandomGenerator random(7);
    SendRunBatch batch;
    for (qint64 position = 0; position < rows; ++position) {
        const quint32 draw = random.bounded(100);
        RecipientUpdate update{
            position, RecipientState::Accepted,
            RecipientReply{250, QStringLiteral("2.0.0"),
                           QStringLiteral("Ok: queued as %1").arg(position / 50)},
            start + position * 10, true};
        if (draw >= 95)
            continue; // 待发
        if (draw >= 88)
            update = {position, RecipientState::Deferred,
                      RecipientReply{451, QStringLiteral("4.7.1"), QStringLiteral("稍后再试")},
                      start + position * 10, true};
        else if (draw >= 84)
            update = {position, RecipientState::Failed,
                      RecipientReply{550, QStringLiteral("5.1.1"), QStringLiteral("User unknown")},
                      start + position * 10, true};
        else if (draw >= 83)
            update = {position, RecipientState::NotSent,
                      RecipientReply{0, {}, QStringLiteral("地址无效")}, start + position * 10,
                      false};
        batch.append(update);
        if (batch.size() == 50'000) {
            if (!store.write(*run, batch))
                return QString();
            batch.clear();
        }
    }
    if (!store.write(*run, batch))
        return QString();
    database->reset();
    QFile::rename(partial, path);
    return path;
}

struct Figures {
    double seconds = -1;
    qint64 peak = 0;
    qint64 base = 0;
    qint64 rows = 0;
    qint64 gapMs = -1;
};

// In the child: one load, printed as "seconds peak base rows longest-gap-ms".
int loadOnce(const QString& mode, const QString& path, qint64 rows, int& argc, char** argv)
{
    Figures figures;
    figures.base = statusValue("VmRSS:");
    const DatabaseLocation location = locationOf(path);
    QElapsedTimer timer;
    if (mode == u"grid-core") {
        GridLoadRequest request{location, {}};
        request.selection.first = 1;
        timer.start();
        const GridLoadRows loaded = readGridRows(request);
        figures.seconds = double(timer.nsecsElapsed()) / 1e9;
        figures.rows = loaded.rows.size();
    } else if (mode == u"run-core") {
        // As the window reads it: in parts, the run's size known from the
        // list of runs.
        timer.start();
        const ui::RunRowsLoad load = ui::readRunRows(location, 1, rows);
        figures.seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!load.result) {
            QTextStream(stderr) << load.result.error().text << '\n';
            return 1;
        }
        figures.rows = load.rows.size();
    } else if (mode == u"show") {
        // The report of the benchmark's database on the screen, to look at.
        QApplication application(argc, argv);
        initBenchResources();
        SilentDialogs dialogs;
        ui::SendRunReport report(location, dialogs);
        report.show();
        return application.exec();
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        initBenchResources();
        SilentDialogs dialogs;
        const QString dir = QFileInfo(path).absolutePath();
        AppContext context(AppPaths(dir, dir),
                           UserSettings::inFile(QDir(dir).filePath(QStringLiteral("bench.conf"))),
                           dialogs);
        context.state.strDataPath = location.path;
        context.state.strConnect = location.connect;
        context.state.listSelection.first = 1;
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setInterval(10);
        qint64 gap = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gap = std::max(gap, sinceTick.elapsed());
            sinceTick.restart();
        });
        QEventLoop loaded;
        if (mode == u"grid-window") {
            QWidget window;
            auto* panel = new ui::AddressPanel(context, &window);
            QLabel count(&window);
            QLabel counts(&window);
            panel->setCounterLabels(&count, &counts);
            window.resize(660, 340);
            window.show();
            figures.base = statusValue("VmRSS:");
            QObject::connect(panel, &ui::AddressPanel::loadFinished, &loaded, &QEventLoop::quit);
            ticker.start();
            sinceTick.start();
            timer.start();
            panel->ConfigGrid();
            if (panel->isLoading())
                loaded.exec();
            figures.seconds = double(timer.nsecsElapsed()) / 1e9;
            figures.rows = panel->grid().filledRows();
        } else {
            // Opening the report: from the window made to the newest run's
            // recipients shown (the list of runs is read first).
            figures.base = statusValue("VmRSS:");
            ticker.start();
            sinceTick.start();
            timer.start();
            ui::SendRunReport report(location, dialogs);
            QObject::connect(&report, &ui::SendRunReport::recipientsShown, &loaded,
                             &QEventLoop::quit);
            report.show();
            loaded.exec();
            figures.seconds = double(timer.nsecsElapsed()) / 1e9;
            figures.rows = report.recipientModel()->rowCount();
        }
        figures.gapMs = std::max(gap, sinceTick.elapsed());
    }
    figures.peak = statusValue("VmHWM:");
    QTextStream(stdout) << figures.seconds << ' ' << figures.peak << ' ' << figures.base << ' '
                        << figures.rows << ' ' << figures.gapMs << '\n';
    return 0;
}

Figures runChild(const QString& self, const QString& mode, const QString& path, int rows)
{
    const QList<QByteArray> parts = bench::childFigures(
        self, {QStringLiteral("--child"), mode, path, QString::number(rows)}, 5);
    Figures figures;
    if (parts.isEmpty())
        return figures;
    figures.seconds = parts[0].toDouble();
    figures.peak = parts[1].toLongLong();
    figures.base = parts[2].toLongLong();
    figures.rows = parts[3].toLongLong();
    figures.gapMs = parts[4].toLongLong();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 3 < argc; ++i) {
        if (qstrcmp(argv[i], "--child") == 0)
            return loadOnce(QString::fromLocal8Bit(argv[i + 1]),
                            QString::fromLocal8Bit(argv[i + 2]),
                            QByteArray(argv[i + 3]).toLongLong(), argc, argv);
    }
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption rowsOption(QStringLiteral("rows"), QStringLiteral("recipients"),
                                        QStringLiteral("N"), QStringLiteral("1000000"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("runs per load"),
                                        QStringLiteral("K"), QStringLiteral("3"));
    const QCommandLineOption dirOption(
        QStringLiteral("dir"), QStringLiteral("folder of the database"), QStringLiteral("FOLDER"),
        QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
            .filePath(QStringLiteral("tarvolin-bench")));
    const QCommandLineOption showOption(QStringLiteral("show"),
                                        QStringLiteral("show the report instead of timing it"));
    parser.addOptions({rowsOption, runsOption, dirOption, showOption});
    parser.process(application);
    const int rows = parser.value(rowsOption).toInt();
    const int runs = std::max(1, parser.value(runsOption).toInt());
    QDir().mkpath(parser.value(dirOption));
    const QString path = makeDatabase(parser.value(dirOption), rows);
    if (path.isEmpty())
        return 1;
    const QString self = QCoreApplication::applicationFilePath();
    if (parser.isSet(showOption))
        return QProcess::execute(
            self, {QStringLiteral("--child"), QStringLiteral("show"), path, QString::number(rows)});
    QTextStream out(stdout);
    const auto best = [&](const QString& mode) {
        runChild(self, mode, path, rows); // warm the file cache
        Figures chosen;
        for (int run = 0; run < runs; ++run) {
            const Figures figures = runChild(self, mode, path, rows);
            if (figures.seconds >= 0 && (chosen.seconds < 0 || figures.seconds < chosen.seconds))
                chosen = figures;
        }
        return chosen;
    };
    const auto line = [&](const char* what, const Figures& figures) {
        out << "  " << what << figures.seconds << " s, " << figures.rows << " rows, peak "
            << double(figures.peak) / 1048576.0 << " MiB ("
            << double(figures.peak - figures.base) / 1048576.0 << " MiB for the rows)";
        if (figures.gapMs >= 0)
            out << ", longest pause of the event loop " << figures.gapMs << " ms";
        out << '\n' << Qt::flush;
    };
    out << "rows " << rows << " (best of " << runs << ")\n";
    const QString gridStatement = addressListStatement(QString());
    // The run's records as stored: its parts and the record of where all
    // stand (with any changes after it).
    const QString runStatement =
        QStringLiteral("SELECT data FROM SendRunPart WHERE run = 1 UNION ALL "
                       "SELECT data FROM SendRunChange WHERE run = 1");
    const auto shell = [&](const QString& statement) {
        processSeconds(QStringLiteral("sqlite3"), {path, statement}); // warm the file cache
        double fastest = -1;
        for (int run = 0; run < runs; ++run) {
            const double seconds = processSeconds(QStringLiteral("sqlite3"), {path, statement});
            if (seconds >= 0 && (fastest < 0 || seconds < fastest))
                fastest = seconds;
        }
        return fastest;
    };
    out << "  sqlite3 shell, the address list     " << shell(gridStatement) << " s\n";
    out << "  sqlite3 shell, the run's recipients " << shell(runStatement) << " s\n" << Qt::flush;
    const Figures gridCore = best(QStringLiteral("grid-core"));
    line("address grid read (core)          ", gridCore);
    const Figures runCore = best(QStringLiteral("run-core"));
    line("run's recipients read (core)      ", runCore);
    const Figures gridWindow = best(QStringLiteral("grid-window"));
    line("ConfigGrid (panel, offscreen)     ", gridWindow);
    const Figures runWindow = best(QStringLiteral("run-window"));
    line("report's grid (window, offscreen) ", runWindow);
    out << "  ratio run/grid: core " << runCore.seconds / gridCore.seconds << "x, window "
        << runWindow.seconds / gridWindow.seconds << "x\n";
    return 0;
}
