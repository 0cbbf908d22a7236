// Times the import of the files that import_generate wrote: every row read,
// checked and compared with the addresses already held and with the rows
// before it, then inserted in one transaction.
//
// import_bench FOLDER
//
// The addresses already held come from FOLDER/existing.csv. Until the address
// book's database sink is in, they are held by the in-memory sink, so the
// figures cover reading and checking and leave out SQLite's own work.

#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/memory_address_sink.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>

using namespace tarvolin::transfer;

namespace {

std::vector<AddressRow> readExisting(const QString& path) {
    std::vector<AddressRow> rows;
    OpenResult opened = openTable(path);
    if (!opened.reader)
        return rows;
    bool header = true;
    opened.reader->read([&](const TableRecord& record) {
        if (!header)
            rows.push_back(
                {record.fields.value(0), record.fields.value(1), record.fields.value(2)});
        header = false;
        return true;
    });
    return rows;
}

// Reading alone, every row turned into its fields and nothing else.
void readOnly(const QString& path) {
    QElapsedTimer timer;
    timer.start();
    OpenResult opened = openTable(path);
    qint64 records = 0;
    if (opened.reader) {
        opened.reader->read([&](const TableRecord&) {
            ++records;
            return true;
        });
    }
    std::printf("%-12s %8lld ms  reading only, %lld rows\n", qPrintable(QFileInfo(path).fileName()),
                static_cast<long long>(timer.elapsed()), static_cast<long long>(records));
}

bool run(const QString& path, const std::vector<AddressRow>& existing, bool dryRun) {
    MemoryAddressSink sink(existing);
    QElapsedTimer timer;
    timer.start();
    OpenResult opened = openTable(path);
    if (!opened.reader) {
        std::fprintf(stderr, "%s\n", qPrintable(opened.error));
        return false;
    }
    const TablePreview preview = previewTable(*opened.reader, 1);
    ImportOptions options;
    options.mapping = guessMapping(preview.records.at(0).fields);
    options.dryRun = dryRun;
    const ImportResult result = importAddresses(*opened.reader, options, sink);
    const qint64 elapsed = timer.elapsed();
    if (result.status != ImportResult::Status::Imported) {
        std::fprintf(stderr, "%s\n", qPrintable(result.error));
        return false;
    }
    std::printf("%-12s %8lld ms  %s: rows %lld, added %lld, skipped %zu\n",
                qPrintable(QFileInfo(path).fileName()), static_cast<long long>(elapsed),
                dryRun ? "read and checked" : "into the in-memory table",
                static_cast<long long>(result.report.dataRows),
                static_cast<long long>(result.report.added), result.report.skipped.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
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
    bool ok = true;
    for (const QString& name : {QStringLiteral("import.csv"), QStringLiteral("import.xlsx")}) {
        const QString path = folder.filePath(name);
        readOnly(path);
        ok = run(path, existing, true) && run(path, existing, false) && ok;
    }
    return ok ? 0 : 1;
}
