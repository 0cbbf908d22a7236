// Sends one message to N generated recipients from the sending panel, as
// the window does, on the offscreen platform. Prints the time of the send
// and the longest the event loop went without running a 10 ms timer (what
// the user would feel as a freeze), how long the click on 发送 held it, the
// peak memory of the process, what the transcript holds (in all, and per
// line beyond the text of its lines: less than none when repeated lines
// share their text) and how long after the click the question before the
// send came (the list read, counted and fingerprinted). With a DATABASE
// (an address database file) and its CONNECT text, the send is logged as a
// run of it, as the window logs every send of its active database.
// Usage: tarvolin-send-window-bench PORT [RECIPIENTS [DATABASE CONNECT]]
#include "addressbook/database.h"
#include "app/app_context.h"
#include "bench/send_bench_common.h"
#include "ui/send_panel.h"
#include "ui/transcript_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

using namespace tarvolin;

namespace {

// Says yes to the question before the send, OK to anything else, and
// notes when the question came.
class AnswerOk final : public DialogService {
public:
    MessageAnswer message(const MessageRequest& request) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(request.text));
        if (request.buttons != MessageButtons::YesNo)
            return MessageAnswer::Ok;
        if (clock && clock->isValid())
            askedAfterMs = clock->elapsed();
        return MessageAnswer::Yes;
    }
    const QElapsedTimer* clock = nullptr;
    qint64 askedAfterMs = -1;
    std::optional<QString> openFile(const FileDialogRequest&) override { return {}; }
    std::optional<QString> saveFile(const FileDialogRequest&) override { return {}; }
    std::optional<QString> inputText(const InputRequest&) override { return {}; }
};

class Silent final : public ui::NotificationSound {
public:
    void play(const QString&) override {}
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: tarvolin-send-window-bench PORT [RECIPIENTS [DATABASE CONNECT]]\n");
        return 2;
    }
    const int count = args.size() > 2 ? args[2].toInt() : 100000;
    QTemporaryDir dir;
    AnswerOk dialogs;
    AppContext context(AppPaths(dir.path(), dir.path()),
                       UserSettings::inFile(dir.filePath(QStringLiteral("user.conf"))), dialogs);
    context.state.strSmtpServer = QStringLiteral("127.0.0.1");
    context.state.strMailFrom = QStringLiteral("bench@tarvolin.test");
    context.state.strCompany = QStringLiteral("特沃林");
    context.state.strSubject = bench::benchSubject();
    context.state.strMessage = bench::benchBody();
    // Opened once before the clock, as the window has opened its active
    // database to show its list (which derives its key).
    std::unique_ptr<Database> database;
    if (args.size() > 4) {
        context.state.strDataPath = args[3];
        context.state.strConnect = args[4];
        Result<std::unique_ptr<Database>> opened = openAddressDatabase({args[3], args[4]});
        if (!opened) {
            std::fprintf(stderr, "%s\n", qPrintable(opened.error().text));
            return 2;
        }
        database = std::move(*opened);
    }

    QWidget window;
    auto* panel = new ui::SendPanel(context, &window);
    panel->setNotificationSound(std::make_unique<Silent>());
    panel->setServerPort(quint16(args[1].toUInt()));
    const QStringList addresses = bench::benchRecipients(count);
    panel->setRecipientSource([&addresses] {
        QList<Recipient> rows;
        rows.reserve(addresses.size());
        for (const QString& a : addresses)
            rows.append({0, a, QStringLiteral("客户"), {}});
        return rows;
    });
    window.show();

    QEventLoop loop;
    QObject::connect(&panel->MailSock(), &SendService::connected, &loop, &QEventLoop::quit);
    panel->cmdConnect->setEnabled(true);
    panel->cmdConnect_Click();
    loop.exec();

    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    SendResult result;
    QObject::connect(panel, &ui::SendPanel::sendFinished, &loop, [&](const SendResult& r) {
        result = r;
        loop.quit();
    });
    QElapsedTimer timer;
    dialogs.clock = &timer;
    timer.start();
    sinceTick.start();
    ticker.start();
    panel->cmdSend_Click();
    const qint64 clickMs = timer.elapsed();
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    ticker.stop();
    const ui::TranscriptLines& lines = panel->txtCommunication->lines();
    qsizetype textBytes = 0;
    for (qsizetype i = 0; i < lines.size(); ++i)
        textBytes += lines.line(i).toUtf8().size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("window %d %.3f longest_event_loop_gap_ms=%lld transcript_lines=%lld "
                "peak_rss_mb=%.0f transcript_bytes_per_line_beyond_text=%.1f send_click_ms=%lld "
                "transcript_mb=%.0f question_after_ms=%lld\n",
                result.accepted, seconds, static_cast<long long>(longestGap),
                static_cast<long long>(lines.size()), usage.ru_maxrss / 1024.0,
                lines.isEmpty() ? 0.0 : double(lines.memoryBytes() - textBytes) / lines.size(),
                static_cast<long long>(clickMs), lines.memoryBytes() / 1048576.0,
                static_cast<long long>(dialogs.askedAfterMs));
    return result.outcome == SendResult::Outcome::Completed ? 0 : 1;
}
