// Grid load benchmark: loads the address grid from databases of 100,000 and
// 1,000,000 addresses and reports the time and the peak memory, beside the
// time that the sqlite3 shell takes to read the same rows in the same order
// to /dev/null.
//
//   tarvolin-bench-grid [--rows N]... [--dir FOLDER] [--runs K]
//
// Each load runs in a child process of its own, so that its peak memory is
// its own. The databases are made once in FOLDER (default: a folder under
// the system's temporary folder) and reused by later runs.

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "addressbook/address_schema.h"
#include "addressbook/database.h"
#include "app/app_context.h"
#include "app/installation.h"
#include "app/startup.h"
#include "bench/bench_support.h"
#include "ui/address_panel.h"
#include "ui/frm_main.h"
#include "ui/frm_splash.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tarvolin;
using tarvolin::bench::benchConnect;
using tarvolin::bench::kPassword;
using tarvolin::bench::processSeconds;
using tarvolin::bench::SilentDialogs;
using tarvolin::bench::statusValue;

namespace {

// Returns the path of the database with this many rows, making it on first use, or an empty string
// when making it failed. The file grows under a ".making" name and takes its final name only once
// filled, so a run that stops halfway leaves nothing that a later run would take for a finished
// database.
QString makeDatabase(const QString& dir, int rows)
{
    const QString path = QDir(dir).filePath(QStringLiteral("bench-%1.Mdb").arg(rows));
    // The name alone decides on reuse: 100000 rows give bench-100000.Mdb. After a change to the
    // schema or to fillAddresses, the old files have to be deleted by hand to take effect.
    if (QFile::exists(path))
        return path;
    QTextStream(stdout) << "making " << path << " ...\n" << Qt::flush;
    const QString partial = path + QStringLiteral(".making");
    // Clears what a stopped or failed run left behind; the returns below on failure leave the
    // partial file where it is for this line to find.
    QFile::remove(partial);
    const Result<> made = createAddressDatabase(partial, kPassword);
    if (!made) {
        QTextStream(stderr) << made.error().text << '\n';
        return QString();
    }
    if (!bench::fillAddresses(partial, rows))
        return QString();
    QFile::rename(partial, path);
    return path;
}

// The company of the one row that the filter finds.
const QString kUniqueCompany = QStringLiteral("Tarvolin Unique Works");
// Has to stay a part of kUniqueCompany: both the tool's fuzzy match and the shell's LIKE look for
// it inside the company text.
const QString kUniqueMatch = QStringLiteral("Unique Work");

// A copy of a bench database in which one row, in the middle, names a
// company of its own, with the password of the installation beside the
// command-line tool (which reads it there).
QString makeFilterDatabase(const QString& source, const QString& password)
{
    // bench-100000.Mdb becomes bench-100000-filter.Mdb, so the load figures keep using the
    // untouched source.
    const QString path =
        QString(source).replace(QStringLiteral(".Mdb"), QStringLiteral("-filter.Mdb"));
    if (QFile::exists(path))
        return path;
    const QString partial = path + QStringLiteral(".making");
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return QString();
    // The copy still carries the bench password at this point, so it is opened with
    // benchConnect(); the installation's password goes in below.
    Result<std::unique_ptr<Database>> opened =
        DatabaseEngine::instance().openDatabase(partial, benchConnect());
    if (!opened) {
        QTextStream(stderr) << opened.error().text << '\n';
        return QString();
    }
    QString error;
    Database& database = **opened;
    // The chain stops at the first statement that fails, and error then holds that statement's
    // message. With 100,000 rows the offset is 50,000, so the row renamed is the 50,001st by ID.
    // The password table is dropped first so that the bench record is gone before the
    // installation's is written.
    const bool done =
        database.execute(QStringLiteral("UPDATE MailList SET company = ? WHERE ID = (SELECT ID "
                                        "FROM MailList ORDER BY ID LIMIT 1 OFFSET (SELECT "
                                        "COUNT(*) / 2 FROM MailList))"),
                         {kUniqueCompany}, &error) &&
        database.execute(QStringLiteral("DROP TABLE ") + passwordrecord::kTable, {}, &error) &&
        passwordrecord::write(database, password, &error);
    // Closes the database before the file is renamed. The reference named database is dead from
    // here on; only done and error may be used.
    opened->reset();
    if (!done) {
        QTextStream(stderr) << error << '\n';
        return QString();
    }
    QFile::rename(partial, path);
    return path;
}

// The wall time and the peak memory of a process of its own, its output to
// /dev/null; seconds -1 when it failed.
struct ProcessFigures {
    // Stays at -1 unless the process ran and exited with 0; medianFigures tests for a negative
    // value.
    double seconds = -1;
    // In bytes.
    qint64 peak = 0;
};

// Spawns the program and collects it with wait4, which returns the resource usage of exactly this
// child, so the peaks of earlier children do not mix in. The program has to be given as a path,
// since posix_spawn does not search PATH. Standard error is left as it is, so the child's messages
// still show.
ProcessFigures measureProcess(const QString& program, const QStringList& arguments)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    // These pointers lead into the buffers of words, so words must neither change nor go away
    // before the spawn. The loop takes each word by reference for the same reason: a copy's buffer
    // would be gone after its turn.
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is standard output, opened on /dev/null in the child only.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t child = 0;
    ProcessFigures figures;
    // posix_spawn returns 0 on success and an error number otherwise, not -1.
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        // A child ended by a signal or with another exit code leaves the figures at their failed
        // defaults.
        if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            figures.seconds = double(timer.nsecsElapsed()) / 1e9;
            // Linux gives ru_maxrss in units of 1024 bytes: 51,200 becomes 52,428,800 bytes, which
            // is later printed as 50.00 MiB.
            figures.peak = qint64(usage.ru_maxrss) * 1024;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return figures;
}

// Medians of several runs.
ProcessFigures medianFigures(const std::vector<ProcessFigures>& runs)
{
    std::vector<double> seconds;
    std::vector<qint64> peaks;
    for (const ProcessFigures& run : runs) {
        // One failed run makes the whole result a failed one, rather than a median over fewer
        // runs.
        if (run.seconds < 0)
            return {};
        seconds.push_back(run.seconds);
        peaks.push_back(run.peak);
    }
    if (runs.empty())
        return {};
    // Times and peaks are sorted apart, so the two medians may come from different runs.
    std::sort(seconds.begin(), seconds.end());
    std::sort(peaks.begin(), peaks.end());
    // With 3 runs this is index 1, the middle one; with 4 it is index 2, the upper of the two
    // middle ones. The check for no runs above keeps the index valid.
    return {seconds[seconds.size() / 2], peaks[peaks.size() / 2]};
}

// Takes the statement from addressListStatement with an empty filter instead of a copy of its
// text, so the shell's query follows any change made there.
double shellSeconds(const QString& path)
{
    return processSeconds(QStringLiteral("sqlite3"), {path, addressListStatement(QString())});
}

// What a child with windows runs in: an offscreen application and a
// context whose files lie in the database's folder.
struct Offscreen {
    // Qt reads this variable when the application object is constructed, so it has to be set
    // before that.
    Offscreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
};
// The order of the members matters: they are constructed from top to bottom, so the platform is
// set before the application exists, and the application exists before the context. They are
// destroyed in reverse, so the context goes while the application is still there.
struct WindowChild {
    // argc is passed by reference all the way from main because QApplication keeps the reference
    // and needs it valid for its whole life.
    WindowChild(const QString& path, const QString& settingsName, int& argc, char** argv)
        : application(argc, argv)
        , context(AppPaths(QFileInfo(path).absolutePath(), QFileInfo(path).absolutePath()),
                  UserSettings::inFile(QDir(QFileInfo(path).absolutePath()).filePath(settingsName)),
                  dialogs)
    {
        initBenchResources();
    }
    Offscreen offscreen;
    QApplication application;
    SilentDialogs dialogs;
    AppContext context;
};

// In the child: one load, printed as "seconds peak-bytes base-bytes text-bytes rows
// longest-gap-ms".
int loadOnce(const QString& path, bool panel, int& argc, char** argv)
{
    // Resident memory before the load. The parent subtracts it from the peak, so that the cost per
    // row leaves out what the process held anyway.
    qint64 base = statusValue("VmRSS:");
    AppState state;
    state.strDataPath = path;
    state.strConnect = benchConnect();
    state.listSelection.first = 1;
    double seconds = 0;
    qint64 textBytes = 0;
    qint64 rows = 0;
    qint64 longestGapMs = 0;
    // The core load needs no application object and no window; it times loadAddressGrid alone.
    if (!panel) {
        AddressGrid grid;
        QElapsedTimer timer;
        timer.start();
        const GridLoadOutcome outcome = loadAddressGrid(state, grid);
        seconds = double(timer.nsecsElapsed()) / 1e9;
        if (!outcome.result) {
            QTextStream(stderr) << outcome.result.error().text << '\n';
            return 1;
        }
        textBytes = grid.textBytes();
        // The grid has one row more than there are addresses.
        rows = grid.Rows() - 1;
        // The six numbers and their order are what runChild reads back, so both have to change
        // together. VmHWM is the highest resident size the process has reached. The last number is
        // -1 because no event loop runs here to be held up.
        QTextStream(stdout) << seconds << ' ' << statusValue("VmHWM:") << ' ' << base << ' '
                            << textBytes << ' ' << rows << ' ' << -1 << '\n';
        return 0;
    }

    WindowChild child(path, QStringLiteral("bench.conf"), argc, argv);
    AppContext& context = child.context;
    context.state = state;
    QWidget window;
    // The window owns the panel and deletes it.
    auto* panelWidget = new ui::AddressPanel(context, &window);
    // The labels are children of window but live on the stack. Declared after it, they are
    // destroyed first and take themselves off its list of children; declared before it, they would
    // be deleted by the window as if they came from new.
    QLabel count(&window);
    QLabel counts(&window);
    panelWidget->setCounterLabels(&count, &counts);
    window.resize(660, 340);
    window.show();
    // What the window costs before any address is loaded is not the list's.
    base = statusValue("VmRSS:");

    // A timer that ticks while the load runs tells how long the window
    // went without its event loop (and so without repainting).
    QElapsedTimer sinceTick;
    QTimer ticker;
    // The interval itself is part of every measured gap, so a load that never holds up the loop
    // still reports about 10 ms.
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
        sinceTick.restart();
    });
    ticker.start();
    // Ticks are delivered only by a running event loop, so none can arrive before this clock has
    // started.
    sinceTick.start();
    // The load runs on a worker while the event loop goes on; it ends once
    // the list is shown.
    QEventLoop loaded;
    // Connected before the load starts, so that its end cannot be missed.
    QObject::connect(panelWidget, &ui::AddressPanel::loadFinished, &loaded, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    panelWidget->ConfigGrid();
    // When the load is already over as ConfigGrid returns, no further signal would come to end the
    // loop, so it is not entered.
    if (panelWidget->isLoading())
        loaded.exec();
    seconds = double(timer.nsecsElapsed()) / 1e9;
    // Counts the stretch since the last tick too. If the loop never ran, no tick came, and the
    // whole load counts as one pause.
    longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
    textBytes = panelWidget->grid().textBytes();
    rows = panelWidget->grid().Rows() - 1;
    QTextStream(stdout) << seconds << ' ' << statusValue("VmHWM:") << ' ' << base << ' '
                        << textBytes << ' ' << rows << ' ' << longestGapMs << '\n';
    return 0;
}

// Takes the values as a copy, which it sorts: 0.4, 0.2, 0.3 gives 0.3. No values give -1.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// In the child: the program's start with the database, offscreen, from the
// splash to the main window shown, printed as "seconds-to-main-window
// seconds-to-list-shown rows longest-gap-ms".
int windowStartOnce(const QString& path, int& argc, char** argv)
{
    // Started before WindowChild, so the time to create the application and the context counts as
    // part of the start.
    QElapsedTimer timer;
    timer.start();
    WindowChild child(path, QStringLiteral("start.conf"), argc, argv);
    AppContext& context = child.context;
    prepareStartup(context);
    context.state.strDataPath = path;
    context.state.strConnect = benchConnect();

    // -1 means not seen yet, for this time and the next.
    double mainShown = -1;
    double listShown = -1;
    qint64 rows = 0;
    qint64 longestGapMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    // The main window is looked for on each tick, so its time can be late by a tick, or by longer
    // when the event loop is held up.
    ticker.setInterval(5);
    ui::FrmSplash splash(context, {});
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
        sinceTick.restart();
        ui::FrmMain* main = splash.mainWindow();
        // Only the first sighting counts; before the splash has made the main window the pointer
        // is null.
        if (mainShown < 0 && main && main->isVisible())
            mainShown = double(timer.nsecsElapsed()) / 1e9;
        // The window and the list may be ready in either order, so the loop ends at the first tick
        // that finds both times set.
        if (mainShown >= 0 && listShown >= 0)
            QCoreApplication::quit();
    });
    ticker.start();
    sinceTick.start();
    if (!splash.load())
        return 1;
    auto* panel = splash.mainWindow()->findChild<ui::AddressPanel*>();
    if (!panel)
        return 1;
    // Notes when the list was complete; the tick above then sees listShown and ends the
    // application's loop.
    const auto listDone = [&] {
        listShown = double(timer.nsecsElapsed()) / 1e9;
        rows = panel->grid().filledRows();
    };
    // The list may have finished loading before this point. Its signal would then not come again
    // and the loop below would not end, so the time is taken at once.
    if (panel->isLoading())
        QObject::connect(panel, &ui::AddressPanel::loadFinished, listDone);
    else
        listDone();
    QApplication::exec();
    // Takes the window over from the splash. Declared last, it is destroyed first, before the
    // splash, the context and the application.
    std::unique_ptr<ui::FrmMain> main = splash.takeMainWindow();
    QTextStream(stdout) << mainShown << ' ' << listShown << ' ' << rows << ' ' << longestGapMs
                        << '\n';
    return 0;
}

// One child's answer in the order in which loadOnce prints it. Sizes are in bytes; seconds stays
// at -1 when the child gave no figures.
struct LoadFigures {
    double seconds = -1;
    qint64 peak = 0, base = 0, text = 0, rows = 0, gapMs = -1;
};

// Starts this same program again with --load-once. A peak never falls within a process, so loads
// sharing one process would hide each other's figures.
LoadFigures runChild(const QString& self, const QString& path, bool panel)
{
    const QList<QByteArray> parts =
        bench::childFigures(self,
                            {QStringLiteral("--load-once"), path,
                             panel ? QStringLiteral("--panel") : QStringLiteral("--core")},
                            6);
    LoadFigures figures;
    if (!parts.isEmpty()) {
        figures.seconds = parts[0].toDouble();
        figures.peak = parts[1].toLongLong();
        figures.base = parts[2].toLongLong();
        figures.text = parts[3].toLongLong();
        figures.rows = parts[4].toLongLong();
        figures.gapMs = parts[5].toLongLong();
    }
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    // The child modes are handled before any application object is made: a process may have only
    // one, and the windowed children construct a QApplication of their own. They are matched by
    // exact argument count and stay out of the parser's help.
    if (argc == 3 && qstrcmp(argv[1], "--window-start") == 0)
        return windowStartOnce(QString::fromLocal8Bit(argv[2]), argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--load-once") == 0)
        return loadOnce(QString::fromLocal8Bit(argv[2]), qstrcmp(argv[3], "--panel") == 0, argc,
                        argv);

    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption rowsOption(QStringLiteral("rows"), QStringLiteral("Rows to load."),
                                        QStringLiteral("N"));
    const QCommandLineOption dirOption(QStringLiteral("dir"),
                                       QStringLiteral("Folder for the databases."),
                                       QStringLiteral("FOLDER"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Runs of each load (best is shown)."),
                                        QStringLiteral("K"), QStringLiteral("3"));
    const QCommandLineOption peerOption(
        QStringLiteral("peer-cli"),
        QStringLiteral("Another build's tarvolin-cli (with the same installation password), "
                       "listed beside this one."),
        QStringLiteral("FILE"));
    parser.addOptions({rowsOption, dirOption, runsOption, peerOption});
    parser.process(application);

    QList<int> sizes;
    for (const QString& value : parser.values(rowsOption))
        sizes.append(value.toInt());
    if (sizes.isEmpty())
        sizes = {100000, 1000000};
    const QString dir = parser.isSet(dirOption)
                            ? parser.value(dirOption)
                            : QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                                  .filePath(QStringLiteral("tarvolin-bench"));
    QDir().mkpath(dir);
    // A count of 0, a negative one or text that is no number ends up as one run, so each loop
    // below has at least one turn.
    const int runs = std::max(1, parser.value(runsOption).toInt());
    const QString self = QCoreApplication::applicationFilePath();

    QTextStream out(stdout);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out.setRealNumberPrecision(2);
    for (const int size : sizes) {
        const QString path = makeDatabase(dir, size);
        if (path.isEmpty())
            return 1;
        shellSeconds(path); // warm the file cache
        // Larger than a real time, so the first measured one replaces it; the same goes for the
        // two figures below.
        double shell = 1e9;
        LoadFigures core, panel;
        core.seconds = panel.seconds = 1e9;
        // The three loads take turns within each round, so a spell of other work on the machine
        // falls on all of them alike.
        for (int run = 0; run < runs; ++run) {
            shell = std::min(shell, shellSeconds(path));
            const LoadFigures c = runChild(self, path, false);
            // A failed run has -1 seconds and would win as the fastest if it were not ruled out.
            // The whole set is taken over, so the peak shown belongs to the fastest run.
            if (c.seconds >= 0 && c.seconds < core.seconds)
                core = c;
            const LoadFigures p = runChild(self, path, true);
            if (p.seconds >= 0 && p.seconds < panel.seconds)
                panel = p;
        }
        // What a row costs apart from its texts: a peak of 150,000,000 bytes less a base of
        // 40,000,000 and texts of 60,000,000 over 1,000,000 rows gives 50. No rows give 0 instead
        // of a division by zero.
        auto perRow = [](const LoadFigures& f) {
            return f.rows ? double(f.peak - f.base - f.text) / double(f.rows) : 0.0;
        };
        out << "rows " << size << '\n';
        out << "  sqlite3 shell to /dev/null      " << shell << " s\n";
        out << "  grid load (core)                " << core.seconds << " s  ("
            << core.seconds / shell << "x shell), peak " << double(core.peak) / 1048576.0
            << " MiB, texts " << double(core.text) / 1048576.0 << " MiB, " << perRow(core)
            << " bytes/row beyond the texts\n";
        out << "  ConfigGrid (panel, offscreen)   " << panel.seconds << " s  ("
            << panel.seconds / shell << "x shell), peak " << double(panel.peak) / 1048576.0
            << " MiB, " << perRow(panel) << " bytes/row beyond the texts, longest pause of the"
            << " event loop " << panel.gapMs << " ms\n"
            << Qt::flush;

        // The program's start with this database.
        std::vector<double> mainTimes, listTimes;
        qint64 startGap = 0;
        for (int run = 0; run < runs; ++run) {
            QProcess child;
            // The child's messages go straight to this program's standard error, which keeps them
            // out of the figures read from its standard output.
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(self, {QStringLiteral("--window-start"), path});
            // -1 waits without a time limit; the default would give up after 30 seconds.
            child.waitForFinished(-1);
            const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
            // A child that printed nothing yields a single empty part, so failed starts drop out
            // here and the medians cover the rest.
            if (parts.size() != 4)
                continue;
            mainTimes.push_back(parts[0].toDouble());
            listTimes.push_back(parts[1].toDouble());
            // The worst pause over the runs, where the two times are medians.
            startGap = std::max(startGap, parts[3].toLongLong());
        }
        out << "  window start (offscreen)        main window at " << median(mainTimes)
            << " s (goal: the splash's first tick after 1 s), list shown at " << median(listTimes)
            << " s, longest pause of the event loop " << startGap << " ms\n"
            << Qt::flush;

        // The filter that one row meets, from the command line, beside the
        // shell's query of the same condition.
        const QString binDir = QCoreApplication::applicationDirPath();
        const Result<Installation> installation =
            Installation::load(QDir(binDir).filePath(QStringLiteral("installation.ini")));
        const QString cli = QDir(binDir).filePath(QStringLiteral("tarvolin-cli"));
        // Without the installation's password or the tool beside this program, the command-line
        // part is left out for this size; the figures printed above still stand.
        if (!installation || !QFile::exists(cli))
            continue;
        const QString filtered = makeFilterDatabase(path, installation->databasePassword);
        if (filtered.isEmpty())
            return 1;
        const QStringList cliArguments = {QStringLiteral("addr"),
                                          QStringLiteral("list"),
                                          QStringLiteral("--db"),
                                          filtered,
                                          QStringLiteral("--company-match"),
                                          kUniqueMatch,
                                          QStringLiteral("--fuzzy")};
        // arg() replaces only the %1, and the percent signs around it stay as LIKE's wildcards:
        // the condition reads '%Unique Work%'.
        const QStringList shellArguments = {
            filtered, QStringLiteral("SELECT ID, email, company, product FROM MailList WHERE "
                                     "company LIKE '%%1%'")
                          .arg(kUniqueMatch)};
        processSeconds(cli, cliArguments); // warm the file cache
        std::vector<double> cliTimes, shellTimes;
        for (int run = 0; run < runs; ++run) {
            shellTimes.push_back(processSeconds(QStringLiteral("sqlite3"), shellArguments));
            cliTimes.push_back(processSeconds(cli, cliArguments));
        }
        // Medians from here on, where the grid loads above show their best run.
        const double cliSeconds = median(cliTimes);
        const double shellFilter = median(shellTimes);
        out << "  sqlite3 shell, company like '%" << kUniqueMatch << "%' (1 row) " << shellFilter
            << " s\n";
        out << "  tarvolin-cli addr list --company-match --fuzzy (1 row) " << cliSeconds << " s  ("
            << cliSeconds / shellFilter << "x shell)\n"
            << Qt::flush;

        // The whole list and a range of it from the command line, with the
        // time and the peak memory of each, beside another build's tool.
        const QString peer = parser.value(peerOption);
        // Each entry is a label for the output and the arguments added to the plain listing; an
        // empty list adds none.
        const std::pair<const char*, QStringList> listings[] = {
            {"whole list", {}},
            {"--range 10-110", {QStringLiteral("--range"), QStringLiteral("10-110")}},
        };
        for (const auto& [name, extra] : listings) {
            // Lists the filter copy, since that is the one with the installation's password, which
            // the tool uses.
            const QStringList arguments =
                QStringList{QStringLiteral("addr"), QStringLiteral("list"), QStringLiteral("--db"),
                            filtered} +
                extra;
            std::vector<ProcessFigures> these, peers;
            for (int run = 0; run < runs; ++run) {
                these.push_back(measureProcess(cli, arguments));
                if (!peer.isEmpty())
                    peers.push_back(measureProcess(peer, arguments));
            }
            // Used for this tool and for the peer, so both print alike; the peak is turned from
            // bytes into MiB.
            const auto show = [&out](const ProcessFigures& figures) {
                out << figures.seconds << " s, peak " << double(figures.peak) / 1048576.0 << " MiB";
            };
            out << "  tarvolin-cli addr list, " << name << ": ";
            show(medianFigures(these));
            if (!peer.isEmpty()) {
                out << "; peer " << peer << ": ";
                show(medianFigures(peers));
            }
            out << '\n' << Qt::flush;
        }
    }
    return 0;
}
