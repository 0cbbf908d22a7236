// Sends one message to N generated recipients through the code path of
// "tarvolin-cli send" and prints one line: "tarvolin <accepted> <seconds>".
// Usage: tarvolin-send-bench PORT [RECIPIENTS [DATABASE CONNECT [unlogged]]]
// With an address database (and its connect string), the send is logged as
// a run of it, as tarvolin-cli's are; with "unlogged" as well, the same send
// is not logged. Either way the database is opened once before the clock
// starts, as a real send has opened it to read its list (which derives and
// caches its key): the logged and the unlogged send then differ by the log
// alone.
#include "addressbook/address_records.h"
#include "bench/send_bench_common.h"
#include "cli/send_command.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

using namespace tarvolin;
using namespace tarvolin::cli;

namespace {

class BenchDocument final : public MailDocumentSource {
public:
    bool read(const QString&, MailText* mail, QString*) override
    {
        *mail = {bench::benchSubject(), bench::benchBody()};
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(
            stderr, "usage: tarvolin-send-bench PORT [RECIPIENTS [DATABASE CONNECT [unlogged]]]\n");
        return 2;
    }
    const int count = args.size() > 2 ? args[2].toInt() : 100000;
    ListAddressSource addresses(bench::benchRecipients(count), QStringLiteral("客户"));
    BenchDocument documents;
    SendServices services;
    services.addresses = &addresses;
    services.documents = &documents;
    QStringList logged;
    if (args.size() > 4) {
        if (Result<std::unique_ptr<Database>> opened = openAddressDatabase({args[3], args[4]});
            !opened) {
            std::fprintf(stderr, "%s\n", qPrintable(opened.error().text));
            return 2;
        }
        if (args.size() <= 5 || args[5] != QStringLiteral("unlogged")) {
            services.keepRuns = true;
            services.connect = args[4];
            logged = {QStringLiteral("--db"), args[3]};
        }
    }

    // The transcript goes to bytes in memory, as tarvolin-cli's goes to a
    // file.
    QBuffer transcriptBuffer;
    transcriptBuffer.open(QIODevice::WriteOnly);
    QTextStream out(&transcriptBuffer);
    QFile errFile;
    errFile.open(stderr, QIODevice::WriteOnly);
    QTextStream err(&errFile);
    QElapsedTimer timer;
    timer.start();
    const QStringList arguments =
        QStringList{QStringLiteral("--mail"),    QStringLiteral("bench.tvl"),
                    QStringLiteral("--server"),  QStringLiteral("127.0.0.1"),
                    QStringLiteral("--port"),    args[1],
                    QStringLiteral("--from"),    QStringLiteral("bench@tarvolin.test"),
                    QStringLiteral("--company"), QStringLiteral("特沃林")} +
        logged;
    const int code = runSend(arguments, services, out, err, false);
    const double seconds = timer.nsecsElapsed() / 1e9;
    const QByteArray& bytes = transcriptBuffer.data();
    const QString transcript =
        QString::fromUtf8(bytes.sliced(std::max<qsizetype>(0, bytes.size() - 4096)));
    static const QRegularExpression accepted(QStringLiteral("服务器接受 (\\d+) 个"));
    const QRegularExpressionMatch m = accepted.match(transcript);
    std::printf("tarvolin %s %.3f exit=%d transcript_lines=%lld\n",
                m.hasMatch() ? qPrintable(m.captured(1)) : "0", seconds, code,
                static_cast<long long>(bytes.count('\n')));
    return code;
}
