// The grid load from a PostgreSQL server beside psql's \copy of the same
// query to /dev/null: a private server (as the tests start it) with a list of
// addresses in random order, each load timed several times, medians given.
//
//   tarvolin-bench-pg-grid [--rows N] [--runs 5]

#include "addressbook/address_list.h"
#include "addressbook/address_schema.h"
#include "addressbook/postgres_database.h"
#include "tests/support/postgres_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <limits>

using namespace tarvolin;

namespace {

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList arguments = app.arguments();
    const auto option = [&](const QString& name, int fallback) {
        const qsizetype at = arguments.indexOf(name);
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1).toInt() : fallback;
    };
    const int rows = option(QStringLiteral("--rows"), 1'000'000);
    const int runs = option(QStringLiteral("--runs"), 5);

    test::PostgresServer server;
    QString error;
    if (!server.start(&error) || !server.createDatabase(QStringLiteral("bench"), &error)) {
        QTextStream(stderr) << error << '\n';
        return 1;
    }
    qputenv("PGPASSWORD", test::PostgresServer::kOwnerPassword);
    const QString url = server.url(QStringLiteral("bench"), test::PostgresServer::kOwner);
    if (const Result<> made = createAddressDatabase(url, {}); !made) {
        QTextStream(stderr) << made.error().text << '\n';
        return 1;
    }
    // Stored in random order of address, as a list grows over years.
    if (!server.admin(QStringLiteral("bench"),
                      {QStringLiteral("INSERT INTO MailList (email, company, product) SELECT "
                                      "'user' || md5(n::text) || '.' || n || '@mail' || (n % 500) "
                                      "|| '.example.com', (ARRAY['北京华信科技有限公司', "
                                      "'Shanghai Trading Co., Ltd.', '深圳市电子器件厂', "
                                      "'Guangzhou Import & Export'])[n % 4 + 1], "
                                      "(ARRAY['电子元器件、通讯设备', 'textiles, garments', "
                                      "'机械设备及配件', 'software'])[n % 3 + 1] FROM "
                                      "generate_series(1, %1) AS n ORDER BY random()")
                           .arg(rows),
                       QStringLiteral("VACUUM ANALYZE MailList")},
                      &error)) {
        QTextStream(stderr) << error << '\n';
        return 1;
    }
    const QString select =
        QStringLiteral("SELECT ID::bigint, email::text, company::text, product::text FROM "
                       "MailList ORDER BY %1(email) COLLATE \"C\" NULLS FIRST, ID")
            .arg(pgschema::kFold);
    const QString psql = test::PostgresServer::binDir() + QStringLiteral("/psql");
    QList<double> peer;
    QList<double> ours;
    for (int run = 0; run < runs; ++run) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        process.start(psql, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-d"), url,
                             QStringLiteral("-c"),
                             QStringLiteral("\\copy (%1) to '/dev/null'").arg(select)});
        if (!process.waitForFinished(-1) || process.exitCode() != 0) {
            QTextStream(stderr) << process.readAllStandardError() << '\n';
            return 1;
        }
        peer.append(double(timer.nsecsElapsed()) / 1e9);

        timer.restart();
        AddressRows grid;
        const AddressListResult read = readAddressList(
            {url, QString()}, {{}, {}, 1, std::numeric_limits<qint32>::max()}, grid);
        ours.append(double(timer.nsecsElapsed()) / 1e9);
        if (!read.result || grid.size() != rows) {
            QTextStream(stderr) << (read.result ? QStringLiteral("wrong count")
                                                : read.result.error().text)
                                << '\n';
            return 1;
        }
    }
    out << QStringLiteral("%1 addresses, %2 runs, medians: psql \\copy %3 s, grid load %4 s, "
                          "ratio %5\n")
               .arg(rows)
               .arg(runs)
               .arg(median(peer), 0, 'f', 3)
               .arg(median(ours), 0, 'f', 3)
               .arg(median(ours) / median(peer), 0, 'f', 2);
    return 0;
}
