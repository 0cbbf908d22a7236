// Times the import of the files that import_generate wrote: every row read,
// checked and compared with the addresses already held and with the rows
// before it, then inserted in one transaction.
//
// import_bench FOLDER [ROUNDS]
//
// The addresses already held come from FOLDER/existing.csv. They are held
// once by the in-memory sink (reading and checking alone) and once in a real
// address database file, FOLDER/held.Mdb, made here on the first run; each
// timed import into the database works on a fresh copy of it, so that every
// run starts from the same million addresses. At the end, the import of the
// workbook into the database and that of the same rows from CSV run in turn,
// ROUNDS times each (5 unless given), and their medians are printed side by
// side with their ratio.

#include "addressbook/address_schema.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/memory_address_sink.h"
#include "addressbook/transfer/sqlite_address_sink.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace tarvolin;
using namespace tarvolin::transfer;

namespace {

const QString kPassword = QStringLiteral("BenchPasswd");
const QString kConnect = QStringLiteral(";UID=;PWD=") + kPassword;

// The address database with the held addresses, made once.
bool makeHeldDatabase(const QString& path, const std::vector<AddressRow>& existing)
{
    if (QFileInfo::exists(path))
        return true;
    const QString part = path + QStringLiteral(".part");
    QFile::remove(part);
    const Result<> made = createAddressDatabase(part, kPassword);
    if (!made) {
        std::fprintf(stderr, "%s\n", qPrintable(made.error().text));
        return false;
    }
    AddressBatch batch;
    for (std::size_t i = 0; i < existing.size(); ++i)
        batch.append(existing[i], qint64(i) + 2);
    SqliteAddressSink sink({part, kConnect});
    SinkError error;
    std::vector<qsizetype> held;
    if (!sink.begin(true, &error) || !sink.add(batch, &held, &error) || !sink.commit(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description));
        return false;
    }
    return QFile::rename(part, path);
}

// Opens the file, takes the mapping its header row suggests and imports it
// into the sink, all of it timed; nothing (with the reason printed) when the
// import fails.
std::optional<ImportResult> timedImport(const QString& path, bool dryRun, AddressSink& sink,
                                        qint64* elapsed)
{
    QElapsedTimer timer;
    timer.start();
    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    if (!opened) {
        std::fprintf(stderr, "%s\n", qPrintable(opened.error().text));
        return std::nullopt;
    }
    const TablePreview preview = previewTable(**opened, 1);
    ImportOptions options;
    options.mapping = guessMapping(preview.records.at(0).fields);
    options.dryRun = dryRun;
    ImportResult result = importAddresses(**opened, options, sink);
    *elapsed = timer.elapsed();
    if (!result.end) {
        std::fprintf(stderr, "%s\n", qPrintable(result.end.error().text));
        return std::nullopt;
    }
    return result;
}

bool runIntoDatabase(const QString& path, const QString& held, bool dryRun, qint64* took = nullptr)
{
    const QString target = held + QStringLiteral(".run");
    QFile::remove(target);
    if (!QFile::copy(held, target)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(held));
        return false;
    }
    // The copy goes to the disk before the clock starts, so that its writing
    // does not count against the run.
    {
        QFile copy(target);
        if (!copy.open(QIODevice::ReadWrite) || ::fsync(copy.handle()) != 0) {
            std::fprintf(stderr, "cannot write %s to the disk\n", qPrintable(target));
            return false;
        }
    }
    SqliteAddressSink sink({target, kConnect});
    qint64 elapsed = 0;
    const std::optional<ImportResult> result = timedImport(path, dryRun, sink, &elapsed);
    // What the file holds now, read through a connection of its own.
    QString error;
    qint64 stored = -1;
    if (auto database = openAddressDatabase({target, kConnect})) {
        if (auto count = (*database)->openRecordset(QStringLiteral("SELECT count(*) FROM MailList"),
                                                    {}, &error))
            stored = count->text(0).toLongLong();
    }
    QFile::remove(target);
    if (!result)
        return false;
    if (took != nullptr)
        *took = elapsed;
    std::printf("%-12s %8lld ms  %s: rows %lld, added %lld, skipped %zu, stored now %lld\n",
                qPrintable(QFileInfo(path).fileName()), static_cast<long long>(elapsed),
                dryRun ? "checked against the database" : "into the database",
                static_cast<long long>(result->report.dataRows),
                static_cast<long long>(result->report.added), result->report.skipped.size(),
                static_cast<long long>(stored));
    return true;
}

std::vector<AddressRow> readExisting(const QString& path)
{
    std::vector<AddressRow> rows;
    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    if (!opened)
        return rows;
    bool header = true;
    (*opened)->read([&](const TableRecord& record) {
        if (!header)
            rows.push_back(
                {record.fields.value(0), record.fields.value(1), record.fields.value(2)});
        header = false;
        return true;
    });
    return rows;
}

// Reading alone, every row turned into its fields and nothing else.
void readOnly(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    const Result<std::unique_ptr<TableReader>> opened = openTable(path);
    qint64 records = 0;
    if (opened) {
        (*opened)->read([&](const TableRecord&) {
            ++records;
            return true;
        });
    }
    std::printf("%-12s %8lld ms  reading only, %lld rows\n", qPrintable(QFileInfo(path).fileName()),
                static_cast<long long>(timer.elapsed()), static_cast<long long>(records));
}

bool run(const QString& path, const std::vector<AddressRow>& existing, bool dryRun)
{
    MemoryAddressSink sink(existing);
    qint64 elapsed = 0;
    const std::optional<ImportResult> result = timedImport(path, dryRun, sink, &elapsed);
    if (!result)
        return false;
    std::printf("%-12s %8lld ms  %s: rows %lld, added %lld, skipped %zu\n",
                qPrintable(QFileInfo(path).fileName()), static_cast<long long>(elapsed),
                dryRun ? "read and checked" : "into the in-memory table",
                static_cast<long long>(result->report.dataRows),
                static_cast<long long>(result->report.added), result->report.skipped.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 2) {
        std::fprintf(stderr, "usage: import_bench FOLDER\n");
        return 2;
    }
    const QDir folder(app.arguments()[1]);
    const std::vector<AddressRow> existing =
        readExisting(folder.filePath(QStringLiteral("existing.csv")));
    if (existing.empty()) {
        std::fprintf(stderr, "no existing.csv in %s: run import_generate first\n",
                     qPrintable(folder.path()));
        return 2;
    }
    std::printf("%zu addresses held before the import\n", existing.size());
    const QString held = folder.filePath(QStringLiteral("held.Mdb"));
    QElapsedTimer making;
    making.start();
    if (!QFileInfo::exists(held)) {
        if (!makeHeldDatabase(held, existing))
            return 1;
        std::printf("held.Mdb made in %lld ms\n", static_cast<long long>(making.elapsed()));
    }
    const QStringList files{folder.filePath(QStringLiteral("import.csv")),
                            folder.filePath(QStringLiteral("import.xlsx"))};
    // The runs into the database first: the in-memory table of a million
    // addresses leaves the heap with much to tidy up, which would count
    // against whatever runs after it.
    bool ok = true;
    for (const QString& path : files) {
        readOnly(path);
        ok = runIntoDatabase(path, held, true) && runIntoDatabase(path, held, false) && ok;
    }
    for (const QString& path : files)
        ok = run(path, existing, true) && run(path, existing, false) && ok;
    if (!ok)
        return 1;

    // The workbook against its peer, the same rows from CSV, in turn.
    const int rounds = app.arguments().size() > 2 ? std::max(1, app.arguments()[2].toInt()) : 5;
    std::vector<qint64> csvTimes;
    std::vector<qint64> xlsxTimes;
    for (int round = 0; round < rounds; ++round) {
        qint64 csv = 0;
        qint64 xlsx = 0;
        if (!runIntoDatabase(files[0], held, false, &csv) ||
            !runIntoDatabase(files[1], held, false, &xlsx))
            return 1;
        csvTimes.push_back(csv);
        xlsxTimes.push_back(xlsx);
    }
    const auto median = [](std::vector<qint64> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const qint64 csv = median(csvTimes);
    const qint64 xlsx = median(xlsxTimes);
    std::printf("import of 100,000 rows into 1,000,000, median of %d: .xlsx %lld ms, the same rows "
                "from CSV %lld ms, ratio %.2f (goal <= 1.3)\n",
                rounds, static_cast<long long>(xlsx), static_cast<long long>(csv),
                double(xlsx) / double(std::max<qint64>(csv, 1)));
    return 0;
}
