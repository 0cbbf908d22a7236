// How long the check of a send's recipients against the suppression list
// takes: a list of --list addresses (1,000,000 by default) in a database of
// its own, and --recipients addresses (100,000 and 1,000,000 by default),
// every other one on the list, in other letter case. Two ways are timed: the
// list read into memory once and each recipient looked up there (what a send
// uses), and an indexed join of a temporary table of the recipients with the
// list in the database.
//
//     tarvolin-bench-suppression [--list N] [--recipients M]... [--dir FOLDER]

#include "addressbook/address_schema.h"
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/address_row.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

using namespace tarvolin;

namespace {

const QString kPassword = QStringLiteral("BenchPassw");

QString listed(qint64 i)
{
    return QStringLiteral("reader%1.name@bench%2.example.cn")
        .arg(i, 7, 10, QChar(u'0'))
        .arg(i % 97);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    qint64 listSize = 1'000'000;
    QList<qint64> recipientCounts;
    QString dir = QDir::temp().filePath(QStringLiteral("tarvolin-bench-suppression"));
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == u"--list")
            listSize = arguments[i + 1].toLongLong();
        else if (arguments[i] == u"--recipients")
            recipientCounts.append(arguments[i + 1].toLongLong());
        else if (arguments[i] == u"--dir")
            dir = arguments[i + 1];
    }
    if (recipientCounts.isEmpty())
        recipientCounts = {100'000, 1'000'000};
    QTextStream out(stdout);
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QStringLiteral("list%1.Mdb").arg(listSize));
    const QString connect = QStringLiteral(";UID=;PWD=") + kPassword;
    QElapsedTimer timer;
    if (!QFile::exists(path)) {
        if (const Result<> made = createAddressDatabase(path, kPassword); !made) {
            out << made.error().text << '\n';
            return 2;
        }
        Result<std::unique_ptr<Database>> database =
            DatabaseEngine::instance().openDatabase(path, connect);
        if (!database) {
            out << database.error().text << '\n';
            return 2;
        }
        QList<SuppressionEntry> entries;
        entries.reserve(listSize);
        for (qint64 i = 0; i < listSize; ++i)
            entries.append(
                {listed(i), SuppressionReason::Imported, {}, QStringLiteral("bench"), {}});
        timer.start();
        const Result<qint64> added = SuppressionList(**database).add(entries);
        if (!added) {
            out << added.error().text << '\n';
            return 2;
        }
        out << QStringLiteral("list of %1 addresses added in one transaction: %2 ms\n")
                   .arg(*added)
                   .arg(timer.elapsed());
    }
    Result<std::unique_ptr<Database>> database =
        DatabaseEngine::instance().openDatabase(path, connect);
    if (!database) {
        out << database.error().text << '\n';
        return 2;
    }
    SuppressionList list(**database);
    for (const qint64 count : std::as_const(recipientCounts)) {
        QStringList recipients;
        recipients.reserve(count);
        for (qint64 i = 0; i < count; ++i) {
            // Every other one on the list, spelt in capitals.
            recipients.append(i % 2 ? QStringLiteral("other%1@elsewhere.example.cn").arg(i)
                                    : listed(i).toUpper());
        }
        timer.start();
        const Result<SuppressedSet> set = list.load();
        const qint64 loadMs = timer.elapsed();
        qint64 found = 0;
        timer.start();
        for (const QString& recipient : std::as_const(recipients))
            found += set->contains(recipient) ? 1 : 0;
        const qint64 checkMs = timer.elapsed();

        // The same through the list's indexed join, as a send asks.
        timer.start();
        const Result<std::vector<qsizetype>> among = list.suppressedAmong(recipients);
        const qint64 joinMs = timer.elapsed();
        const qint64 joinFound = among ? qint64(among->size()) : -1;
        out << QStringLiteral("%1 recipients against %2: in memory %3 ms (read the list %4 ms, "
                              "check %5 ms), %6 on the list; indexed join %7 ms, %8 on the list\n")
                   .arg(count)
                   .arg(set->size())
                   .arg(loadMs + checkMs)
                   .arg(loadMs)
                   .arg(checkMs)
                   .arg(found)
                   .arg(joinMs)
                   .arg(joinFound);
        out.flush();
    }
    return 0;
}
