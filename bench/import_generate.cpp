// Writes the input of the import benchmark into a folder:
//   existing.csv     the addresses the database holds before the import (1,000,000)
//   import.csv       the file to import (100,000 rows), UTF-8 with byte-order mark
//   import.xlsx      the same rows as a workbook
// The file to import holds, in a fixed pseudo-random order, rows that the
// database has already (2 %), rows repeated within the file in another letter
// case (1 %) and invalid addresses (0.5 %); the rest are new. Held and new
// addresses are spread over the whole alphabet, so that the new ones go into
// the email index everywhere, as those of a real list would.
//
// import_generate FOLDER [EXISTING_ROWS [IMPORT_ROWS]]

#include "addressbook/transfer/address_export.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <cstdio>
#include <random>

using namespace tarvolin::transfer;

namespace {

const QStringList kCities{QStringLiteral("北京"), QStringLiteral("上海"), QStringLiteral("广州"),
                          QStringLiteral("深圳"), QStringLiteral("杭州"), QStringLiteral("成都")};
const QStringList kTrades{QStringLiteral("电子元件"), QStringLiteral("丝绸、茶叶"),
                          QStringLiteral("进出口, 批发"), QStringLiteral("物流"),
                          QStringLiteral("软件开发")};

AddressRow rowFor(qint64 n, const QString& email)
{
    return {email, kCities[n % kCities.size()] + QStringLiteral("第%1贸易有限公司").arg(n),
            kTrades[n % kTrades.size()]};
}

// An address that sorts anywhere among the others, as those of a real list
// do: two syllables picked by a hash of n, then n itself (which keeps every
// address distinct), at one of a few domains. Held and new addresses differ
// in the mark before n.
QString spreadAddress(quint64 n, QChar mark)
{
    static const QStringList syllables{
        QStringLiteral("an"),   QStringLiteral("bai"),  QStringLiteral("chen"),
        QStringLiteral("deng"), QStringLiteral("fang"), QStringLiteral("gao"),
        QStringLiteral("hu"),   QStringLiteral("jin"),  QStringLiteral("kong"),
        QStringLiteral("li"),   QStringLiteral("ma"),   QStringLiteral("ning"),
        QStringLiteral("ou"),   QStringLiteral("pan"),  QStringLiteral("qian"),
        QStringLiteral("ren"),  QStringLiteral("sun"),  QStringLiteral("tang"),
        QStringLiteral("wang"), QStringLiteral("xu"),   QStringLiteral("yang"),
        QStringLiteral("zhao"), QStringLiteral("zhou"), QStringLiteral("liu")};
    static const QStringList domains{
        QStringLiteral("qq.com"),     QStringLiteral("163.com"),
        QStringLiteral("126.com"),    QStringLiteral("sina.com"),
        QStringLiteral("example.cn"), QStringLiteral("maoyi.example.com.cn")};
    // SplitMix64: a well-spread hash of n.
    quint64 h = n + 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
    return syllables[qsizetype(h % 24)] + syllables[qsizetype((h >> 8) % 24)] + mark +
           QString::number(n) + u'@' + domains[qsizetype((h >> 16) % 6)];
}

QString existingAddress(qint64 n)
{
    return spreadAddress(quint64(n), u'_');
}

bool write(const QString& path, ExportFormat format, qint64 count,
           const std::function<AddressRow(qint64)>& rowAt)
{
    qint64 n = 0;
    const ExportResult result = exportAddresses(path, format, [&](AddressRow& row) {
        if (n >= count)
            return false;
        row = rowAt(n++);
        return true;
    });
    if (!result.end)
        std::fprintf(stderr, "%s\n", qPrintable(result.end.error().text));
    return result.written();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: import_generate FOLDER [EXISTING_ROWS [IMPORT_ROWS]]\n");
        return 2;
    }
    const QDir folder(args[1]);
    const qint64 existing = args.size() > 2 ? args[2].toLongLong() : 1000000;
    const qint64 imported = args.size() > 3 ? args[3].toLongLong() : 100000;
    if (!QDir().mkpath(folder.path()) || existing <= 0 || imported <= 0) {
        std::fprintf(stderr, "cannot use folder %s or counts\n", qPrintable(folder.path()));
        return 2;
    }

    if (!write(folder.filePath(QStringLiteral("existing.csv")), ExportFormat::CsvUtf8, existing,
               [](qint64 n) { return rowFor(n, existingAddress(n)); }))
        return 1;

    std::mt19937_64 random(20261222);
    std::vector<AddressRow> rows;
    rows.reserve(std::size_t(imported));
    for (qint64 n = 0; n < imported; ++n) {
        const auto pick = random() % 1000;
        QString email;
        if (pick < 20)
            email = existingAddress(qint64(random() % quint64(existing)));
        else if (pick < 30 && n > 0)
            email = rows[std::size_t(random() % quint64(n))].email.toUpper();
        else if (pick < 35)
            email = QStringLiteral("huai%1-at-example").arg(n);
        else
            email = spreadAddress(quint64(n), u'.');
        rows.push_back(rowFor(n, email));
    }
    const auto rowAt = [&](qint64 n) {
        return rows[std::size_t(n)];
    };
    if (!write(folder.filePath(QStringLiteral("import.csv")), ExportFormat::CsvUtf8, imported,
               rowAt) ||
        !write(folder.filePath(QStringLiteral("import.xlsx")), ExportFormat::Xlsx, imported, rowAt))
        return 1;
    std::printf("wrote %s: %lld existing, %lld to import\n", qPrintable(folder.path()),
                static_cast<long long>(existing), static_cast<long long>(imported));
    return 0;
}
