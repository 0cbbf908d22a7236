/*
 * Imports addresses from a table while a second thread feeds them to the database. On the calling
 * thread importAddresses checks each record, drops repeats within the file and collects the rest
 * in chunks; SinkWorker passes these through a bounded queue to its own thread, the only one that
 * calls the sink. The two threads share the queue and a few flags under one mutex and one
 * condition variable. The whole import is one transaction: finish(true) commits it after all
 * chunks are through, finish(false) rolls it back. What was skipped, kept or dropped gathers in an
 * ImportReport, which formatReport and writeSkippedRowsCsv turn into text.
 */
#include "addressbook/transfer/address_import.h"

#include "addressbook/address_fields.h"
#include "addressbook/address_validation.h"
#include "addressbook/transfer/address_export.h"
#include "app/checked_save_file.h"

#include <QDir>
#include <QHash>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvolin::transfer {

AddressSink::~AddressSink() = default;

namespace {

QString cell(const TableRecord& record, int column)
{
    // A column of -1 (not mapped) and a row shorter than the others both read as an empty cell.
    if (column < 0 || column >= record.fields.size())
        return {};
    return record.fields[column];
}

bool hasUnsafeCharacter(const QString& email)
{
    // Goes by UTF-16 units. Below 0x80 the codes up to the space and 0x7F are refused; above it,
    // spaces such as U+00A0 and format characters such as the zero-width U+200B.
    for (const QChar c : email) {
        if (c.unicode() < 0x80) {
            if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
                return true;
            continue;
        }
        const auto category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// A cell's text for one line of the report: line breaks, tabs and other
// control characters written out, so that a cell can neither break the line
// nor send control sequences to a terminal.
QString visibleText(const QString& text)
{
    QString visible;
    for (const QChar c : text) {
        if (c == u'\r')
            visible += QStringLiteral("\\r");
        else if (c == u'\n')
            visible += QStringLiteral("\\n");
        else if (c == u'\t')
            visible += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            visible += QStringLiteral("\\u") +
                       QString::number(c.unicode(), 16).rightJustified(4, u'0').toUpper();
        else
            visible += c;
    }
    return visible;
}

// A cell of the report cut to a length that fits a line: a cell of a
// megabyte is not printed whole.
QString shortened(const QString& text)
{
    constexpr qsizetype kShown = 2 * kMaxFieldLength;
    if (text.size() <= kShown)
        return text;
    qsizetype cut = kShown;
    // A cut between the halves of a surrogate pair would leave a broken character, so the cut
    // moves one unit back and the whole pair goes.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + u'…';
}

} // namespace

QString describeSkip(const SkippedRow& skipped)
{
    switch (skipped.reason) {
    case SkipReason::EmptyAddress:
        return QStringLiteral("邮件地址为空");
    case SkipReason::TooLong:
        return QStringLiteral("%1超过 %2 个字符，整行未导入（没有截断）")
            .arg(fieldCaption(skipped.field))
            .arg(kMaxFieldLength);
    case SkipReason::UnsafeCharacters:
        return QStringLiteral("邮件地址中有空格、换行或其他控制字符");
    case SkipReason::InvalidAddress:
        // The skipped row stores only the reason, so the rule that was broken is worked out again
        // from the address; if none is named, the general text is used.
        if (const QString rule = emailProblem(skipped.email); !rule.isEmpty())
            return QStringLiteral("邮件地址不正确（%1）").arg(rule);
        return QStringLiteral("邮件地址不正确");
    case SkipReason::DuplicateInFile:
        return QStringLiteral("与第 %1 行的邮件地址重复").arg(skipped.firstRow);
    case SkipReason::DuplicateInDatabase:
        return QStringLiteral("数据库中已有该邮件地址");
    }
    return {};
}

// A record with no fields at all counts as blank too.
bool isBlankRecord(const TableRecord& record)
{
    for (const QString& field : record.fields) {
        if (!field.trimmed().isEmpty())
            return false;
    }
    return true;
}

RowCheck checkRecord(const TableRecord& record, const ColumnMapping& mapping)
{
    RowCheck check;
    // The address is stored without spaces at both ends, as it is compared;
    // company and scope keep what the cell holds.
    AddressRow row{cell(record, mapping.email).trimmed(), cell(record, mapping.company),
                   cell(record, mapping.product)};
    // Filled in before any check, for accepted rows as well: importAddresses reuses it when an
    // accepted address turns out to repeat an earlier row.
    check.skipped.row = record.row;
    check.skipped.email = row.email;
    check.skipped.fields = record.fields;

    // Returns check with its row still unset, which is how the caller tells a skipped record from
    // an accepted one.
    const auto skip = [&](SkipReason reason, AddressField field = AddressField::Email) {
        check.skipped.reason = reason;
        check.skipped.field = field;
        return check;
    };
    if (row.email.isEmpty())
        return skip(SkipReason::EmptyAddress);
    for (const auto& [field, text] : {std::pair{AddressField::Email, &row.email},
                                      std::pair{AddressField::Company, &row.company},
                                      std::pair{AddressField::Product, &row.product}}) {
        // Counts UTF-16 units, the address after trimming. A text of exactly kMaxFieldLength
        // passes.
        if (text->size() > kMaxFieldLength)
            return skip(SkipReason::TooLong, field);
    }
    // A line break in an address would end the recipient command of a send early.
    if (hasUnsafeCharacter(row.email))
        return skip(SkipReason::UnsafeCharacters);
    // Runs last, so that the more telling reasons above win when several apply.
    if (!IsValidEmail(row.email))
        return skip(SkipReason::InvalidAddress);
    check.row = std::move(row);
    return check;
}

KeptColumns keptColumns(const QStringList& header, const ColumnMapping& mapping)
{
    // names and columns grow together: names[i] is the trimmed title of file column columns[i],
    // and dropped takes the rest along with a reason.
    KeptColumns kept;
    for (int column = 0; column < header.size(); ++column) {
        // The mapped columns go into the address row itself and are neither kept nor reported as
        // dropped.
        if (column == mapping.email || column == mapping.company || column == mapping.product)
            continue;
        const QString name = header[column].trimmed();
        QString reason;
        if (name.isEmpty())
            reason = QStringLiteral("标题为空");
        else if (const qsizetype earlier = kept.names.indexOf(name); earlier >= 0)
            reason = QStringLiteral("与第 %1 列的标题相同").arg(kept.columns[earlier] + 1);
        else
            reason = fieldNameProblem(name);
        if (!reason.isEmpty()) {
            kept.dropped.push_back({column, header[column], reason});
            continue;
        }
        kept.names.append(name);
        kept.columns.append(column);
    }
    return kept;
}

int ImportResult::exitCode() const
{
    // 2 when nothing was imported, 1 when some rows were skipped, 0 otherwise. Blank rows and
    // dropped columns do not change the code.
    if (!imported())
        return 2;
    return report.skipped.empty() ? 0 : 1;
}

namespace {

// The folded addresses of the rows taken so far, each with the row it came
// from: an open-addressing table over one buffer of text, a few dozen bytes a
// row, for files of millions of rows.
class TakenAddresses {
public:
    // The row that took the address first, or 0 when it is new; a new
    // address is taken for row.
    qint64 take(std::string_view folded, qint64 row)
    {
        // Keeps the table at most half full, so the search below always meets an empty slot and
        // ends. With 1024 slots the 513th address makes it grow; the very first call grows it from
        // nothing.
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        const std::size_t hash = qHash(QByteArrayView(folded.data(), qsizetype(folded.size())));
        // Masking with size - 1 stands in for a modulo and needs a power of two, which grow()
        // keeps by starting at 1024 and doubling. A taken slot sends the search to the next one,
        // round the end to 0.
        for (std::size_t i = hash & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[i];
            // Row 0 marks an empty slot, so the rows passed in must count from 1.
            if (slot.row == 0) {
                // The slot takes the current end of the text as its offset, so it must be filled
                // before the address is appended.
                slot = {hash, m_text.size(), folded.size(), row};
                m_text.append(folded);
                ++m_count;
                return 0;
            }
            // Comparing hashes first spares most text comparisons, but the text decides, as
            // different addresses may share a hash.
            if (slot.hash == hash && textOf(slot) == folded)
                return slot.row;
        }
    }

private:
    struct Slot {
        std::size_t hash = 0;
        // An offset and not a pointer, because m_text may move its memory as it grows.
        std::size_t offset = 0;
        std::size_t length = 0;
        qint64 row = 0; // 0: empty
    };

    std::string_view textOf(const Slot& slot) const
    {
        return std::string_view(m_text).substr(slot.offset, slot.length);
    }

    void grow()
    {
        // Old slots are placed again by their stored hash, without reading the text. They are
        // known to differ, so the first empty slot will do.
        std::vector<Slot> old(std::max<std::size_t>(1024, m_slots.size() * 2));
        old.swap(m_slots);
        for (const Slot& slot : old) {
            if (slot.row == 0)
                continue;
            std::size_t i = slot.hash & (m_slots.size() - 1);
            while (m_slots[i].row != 0)
                i = (i + 1) & (m_slots.size() - 1);
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
    std::string m_text;
};

constexpr qsizetype kRowsPerChunk = 2048;

// Rows handed to the database, with the cells of each row for the report of
// the rows the database holds already.
// The cells are kept in one vector for the whole chunk: no list is made per
// row, and the reader goes on filling its own.
struct Chunk {
    AddressBatch rows;
    std::vector<QString> cells;
    std::vector<std::size_t> firstCell; // of each row, into cells

    void append(const AddressRow& row, const TableRecord& record, const QList<int>& further)
    {
        rows.append(row, record.row);
        // Follows the order of the kept columns, which must match the names given to
        // setFurtherNames.
        for (const int column : further)
            rows.appendFurther(cell(record, column));
        // Noted before the cells are added. Rows of 3 and 2 cells give firstCell 0 and 3 with 5
        // cells in all.
        firstCell.push_back(cells.size());
        cells.insert(cells.end(), record.fields.begin(), record.fields.end());
    }
    QStringList fieldsOf(qsizetype index) const
    {
        const std::size_t first = firstCell[std::size_t(index)];
        // A row ends where the next begins, and the last one at the end of cells: in that example
        // row 1 covers cells 3 and 4.
        const std::size_t end = std::size_t(index + 1) < firstCell.size()
                                    ? firstCell[std::size_t(index + 1)]
                                    : cells.size();
        return QStringList(cells.begin() + qsizetype(first), cells.begin() + qsizetype(end));
    }
};
// Bounds the memory when reading outruns the database: at most 16 queued chunks of 2048 rows,
// 32768 rows.
constexpr std::size_t kChunksQueued = 16;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Runs the sink in a thread of its own, so that the database looks up and
// inserts the rows checked so far while the file is still being read. The
// reading thread hands over rows in chunks and decides at the end whether
// the transaction is committed.
class SinkWorker {
public:
    SinkWorker(AddressSink& sink, bool write)
        : m_sink(sink)
        , m_write(write)
        , m_thread([this] { run(); })
    {
    }
    // On an early way out this rolls back and joins; after an earlier finish it changes nothing.
    ~SinkWorker() { finish(false); }
    SinkWorker(const SinkWorker&) = delete;
    SinkWorker& operator=(const SinkWorker&) = delete;

    // Hands over a chunk; waits while enough chunks are queued, calling
    // waiting now and then, which returns false to give up. False when the
    // sink has failed or waiting gave up.
    bool push(Chunk&& chunk, const std::function<bool()>& waiting)
    {
        std::unique_lock lock(m_mutex);
        while (m_queue.size() >= kChunksQueued && !m_failed) {
            // wait_for gives false only when the interval passed and the queue is still full; only
            // then is waiting called.
            if (!m_changed.wait_for(lock, kProgressInterval, [this] {
                    return m_queue.size() < kChunksQueued || m_failed;
                })) {
                // The callback runs without the lock, so that the sink's thread can go on taking
                // chunks in the meantime.
                lock.unlock();
                if (!waiting())
                    return false;
                lock.lock();
            }
        }
        if (m_failed)
            return false;
        m_queue.push_back(std::move(chunk));
        m_changed.notify_all();
        return true;
    }

    // Waits until every chunk handed over has been looked up and inserted,
    // calling progress with the rows done now and then; false when progress
    // returns false or the sink has failed.
    bool drain(const std::function<bool(qint64 done)>& progress)
    {
        std::unique_lock lock(m_mutex);
        // Tells run() that an empty queue now means the end of the input and not a slow reader;
        // nothing may be pushed after this.
        m_inputEnded = true;
        m_changed.notify_all();
        while (!m_drained && !m_failed) {
            m_changed.wait_for(lock, kProgressInterval, [this] { return m_drained || m_failed; });
            // Copied under the lock, as progress is called without it.
            const qint64 done = m_done;
            const bool stop = m_drained || m_failed;
            lock.unlock();
            if (!stop && !progress(done))
                return false;
            lock.lock();
        }
        return !m_failed;
    }

    // Ends the transaction, committing it when commit is true and the sink
    // has not failed, and waits for the thread. False when the sink failed.
    bool finish(bool commit)
    {
        {
            std::lock_guard lock(m_mutex);
            // The first decision stands: a later call only reports the outcome and cannot turn a
            // rollback into a commit.
            if (m_decided)
                return !m_failed;
            m_decided = true;
            m_commit = commit;
            m_changed.notify_all();
        }
        // Outside the block that holds the lock, since run() needs the mutex to come to its end.
        m_thread.join();
        return !m_failed;
    }

    // After a failure: what failed.
    const SinkError& error() const { return m_error; }
    // The rows that the database holds already, in the order of the file.
    const std::vector<SkippedRow>& heldRows() const { return m_heldRows; }

private:
    void run()
    {
        SinkError error;
        // All calls to the sink, from begin to commit or rollback, are made on this thread.
        bool ok = m_sink.begin(m_write, &error);
        std::vector<qsizetype> held;
        while (ok) {
            std::unique_lock lock(m_mutex);
            // Wakes for a chunk, the end of the input or a decision. The predicate is needed
            // because one condition variable serves all the waits in the class.
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_inputEnded || m_decided; });
            if (m_queue.empty()) {
                if (m_decided)
                    break;
                // Lets drain() return; the transaction stays open until finish() says how it ends.
                m_drained = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_decided; });
                break;
            }
            // After a decision to roll back, the chunks still queued are not worth inserting.
            // After a decision to commit they are worked off first.
            if (m_decided && !m_commit)
                break;
            Chunk chunk = std::move(m_queue.front());
            m_queue.pop_front();
            // A push waiting for room can go on now.
            m_changed.notify_all();
            lock.unlock();

            held.clear();
            // Called without the lock, so the reader can queue more rows while the database works.
            ok = m_sink.add(chunk.rows, &held, &error);
            lock.lock();
            // held has indexes into this chunk; sourceRow and fieldsOf lead back to the row of the
            // file and its cells.
            for (const qsizetype index : held) {
                SkippedRow skipped;
                skipped.row = chunk.rows.sourceRow(index);
                skipped.email = chunk.rows.at(index).email;
                skipped.reason = SkipReason::DuplicateInDatabase;
                skipped.fields = chunk.fieldsOf(index);
                m_heldRows.push_back(std::move(skipped));
            }
            m_done += chunk.rows.size();
        }
        if (ok) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_decided; });
            // Copied so that the commit, which may take long, runs without the lock.
            const bool commit = m_commit;
            lock.unlock();
            if (commit)
                ok = m_sink.commit(&error);
            else
                m_sink.rollback();
        } else {
            m_sink.rollback();
        }
        // After a failed begin or add the failure becomes visible only here, once the rollback is
        // over.
        std::lock_guard lock(m_mutex);
        if (!ok) {
            m_error = error;
            m_failed = true;
        }
        m_changed.notify_all();
    }

    AddressSink& m_sink;
    const bool m_write;
    // Guards the queue, the flags, m_done, m_error and m_heldRows while the thread runs.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_queue;
    bool m_inputEnded = false;
    bool m_drained = false;
    bool m_decided = false;
    bool m_commit = false;
    bool m_failed = false;
    qint64 m_done = 0;
    SinkError m_error;
    std::vector<SkippedRow> m_heldRows;
    std::thread m_thread; // last: starts once the members above are made
};

QString sinkFailure(const SinkError& error)
{
    return error.writing
               ? QStringLiteral("写入数据库失败，数据库没有改动：%1").arg(error.description)
               : QStringLiteral("无法读取数据库：%1").arg(error.description);
}

} // namespace

ImportResult importAddresses(TableReader& reader, const ImportOptions& options, AddressSink& sink,
                             const ImportProgress& progress)
{
    ImportResult result;
    result.report.dryRun = options.dryRun;
    result.report.mapping = options.mapping;
    const auto failed = [&](const QString& error) {
        result.end = failure(error);
        return result;
    };
    // This check and the next come before the worker is made, so a wrong mapping never opens a
    // transaction.
    if (options.mapping.email < 0)
        return failed(QStringLiteral("没有指定邮件地址所在的列。"));
    if (options.keepColumns && !options.mapping.hasHeader)
        return failed(QStringLiteral("文件没有标题行，不能保留其他列：其他字段以列的标题为名。"));
    result.report.keepColumns = options.keepColumns;

    ImportReport& report = result.report;
    // A dry run also goes through the sink, told not to write, so addresses held by the database
    // are found and counted in the same way.
    SinkWorker worker(sink, !options.dryRun);
    TakenAddresses taken;
    Chunk chunk;
    qint64 accepted = 0;
    bool first = true;
    bool sinkFailed = false;
    bool cancelled = false;
    qint64 readDone = 0;
    qint64 readTotal = 0;
    const auto reading = [&] {
        return !progress || progress(ImportStage::Reading, readDone, readTotal);
    };
    // While the database is behind, the reading waits, still asking whether to go on.
    const auto stillWanted = [&] {
        // push gives false both for a cancel and for a failed sink; this flag tells handOver which
        // it was.
        cancelled = !reading();
        return !cancelled;
    };
    const auto handOver = [&] {
        if (chunk.rows.isEmpty())
            return true;
        if (!worker.push(std::move(chunk), stillWanted)) {
            sinkFailed = !cancelled;
            return false;
        }
        // The old chunk has been moved away, so a new one is made, and it needs the names of the
        // kept fields again.
        chunk = Chunk();
        chunk.rows.setFurtherNames(report.keptFields);
        return true;
    };
    std::string folded;

    const ReadResult read = reader.read(
        [&](const TableRecord& record) {
            // Only the first record can be the header, and it is taken as such even if it is
            // blank.
            const bool header = first && options.mapping.hasHeader;
            first = false;
            if (header) {
                report.header = record.fields;
                if (options.keepColumns) {
                    KeptColumns kept = keptColumns(record.fields, options.mapping);
                    report.keptFields = std::move(kept.names);
                    report.keptColumns = std::move(kept.columns);
                    report.droppedColumns = std::move(kept.dropped);
                    chunk.rows.setFurtherNames(report.keptFields);
                }
                return true;
            }
            if (isBlankRecord(record)) {
                ++report.blankRows;
                return true;
            }
            ++report.dataRows;
            RowCheck check = checkRecord(record, options.mapping);
            if (!check.row) {
                report.skipped.push_back(check.skipped);
                return true;
            }
            const QByteArray email = check.row->email.toUtf8();
            foldTrimmedUtf8(std::string_view(email.constData(), std::size_t(email.size())), folded);
            // Addresses are compared in their folded form. Only rows that passed checkRecord get
            // here, so a faulty row never makes a later one a duplicate.
            if (const qint64 earlier = taken.take(folded, record.row); earlier > 0) {
                check.skipped.reason = SkipReason::DuplicateInFile;
                check.skipped.firstRow = earlier;
                report.skipped.push_back(check.skipped);
                return true;
            }
            ++accepted;
            chunk.append(*check.row, record, report.keptColumns);
            // A full chunk is handed over at once; false from handOver stops the reading.
            return chunk.rows.size() < kRowsPerChunk || handOver();
        },
        [&](qint64 done, qint64 total) {
            // Kept so that stillWanted can repeat the last figures while the reading waits for the
            // database.
            readDone = done;
            readTotal = total;
            return reading();
        });

    const auto sinkResult = [&] {
        worker.finish(false);
        return failed(sinkFailure(worker.error()));
    };
    const auto cancelResult = [&] {
        // The sink may have failed while the cancel was on its way; the failure is then what gets
        // reported.
        if (!worker.finish(false))
            return failed(sinkFailure(worker.error()));
        result.end = ImportEnd::Cancelled;
        return result;
    };
    // Looked at before the outcome of read, as a failed sink also ends the reading through the row
    // callback.
    if (sinkFailed)
        return sinkResult();
    if (cancelled || (read && *read == ReadEnd::Cancelled))
        return cancelResult();
    if (!read) {
        worker.finish(false);
        return failed(read.error().text);
    }
    if (report.dataRows == 0) {
        worker.finish(false);
        // first is still true when no record came at all, so the text about a lone header is used
        // only if a header was read.
        return failed(options.mapping.hasHeader && !first
                          ? QStringLiteral("文件中只有标题行，没有可导入的地址。")
                          : QStringLiteral("文件中没有可导入的地址。"));
    }
    // The rows since the last full chunk, fewer than 2048, still have to go over.
    if (!handOver())
        return sinkFailed ? sinkResult() : cancelResult();

    const auto writing = [&](qint64 done) {
        return !progress || progress(ImportStage::Writing, done, accepted);
    };
    // The last call of progress comes before the commit: a cancel then still
    // leaves the database as it was.
    if (!worker.drain(writing) || !writing(accepted))
        return cancelResult();
    if (!worker.finish(true))
        return failed(sinkFailure(worker.error()));

    // Complete only now that finish has joined the thread.
    const std::vector<SkippedRow>& held = worker.heldRows();
    report.skipped.insert(report.skipped.end(), held.begin(), held.end());
    // The held rows came as a separate list; sorting puts all skipped rows in the order of the
    // file.
    std::sort(report.skipped.begin(), report.skipped.end(),
              [](const SkippedRow& a, const SkippedRow& b) { return a.row < b.row; });
    // accepted counts rows before the database was asked: 100 accepted with 3 held gives 97.
    report.added = accepted - qint64(held.size());
    return result;
}

QString formatReport(const ImportReport& report)
{
    QString text =
        report.dryRun
            ? QStringLiteral("试运行：可导入 %1 个地址，数据库没有改动。").arg(report.added)
            : QStringLiteral("已导入 %1 个地址。").arg(report.added);
    text += QStringLiteral("\n");
    if (!report.skipped.empty()) {
        text += QStringLiteral("跳过 %1 行：\n").arg(report.skipped.size());
        for (const SkippedRow& skipped : report.skipped) {
            text += QStringLiteral("第 %1 行").arg(skipped.row);
            if (!skipped.email.isEmpty())
                text += QStringLiteral("“%1”").arg(visibleText(shortened(skipped.email)));
            text += QStringLiteral("：%1\n").arg(describeSkip(skipped));
        }
    }
    if (report.blankRows > 0)
        text += QStringLiteral("另有 %1 个空行，已略过。\n").arg(report.blankRows);
    if (report.keepColumns) {
        text += report.keptFields.isEmpty()
                    ? QStringLiteral("没有保留为其他字段的列。\n")
                    : QStringLiteral("保留为其他字段的列：%1\n")
                          .arg(report.keptFields.join(QStringLiteral("、")));
        for (const DroppedColumn& dropped : report.droppedColumns)
            text += QStringLiteral("第 %1 列“%2”没有保留：%3\n")
                        .arg(dropped.column + 1)
                        .arg(visibleText(shortened(dropped.header)), dropped.reason);
    }
    return text;
}

Result<> writeSkippedRowsCsv(const QString& path, const ImportReport& report)
{
    const ColumnMapping& mapping = report.mapping;
    // Indexes count from 0, hence the + 1: columns 2, 0 and -1 give 3. The header and the longest
    // skipped row can widen the table further.
    qsizetype columns = std::max({qsizetype(mapping.email), qsizetype(mapping.company),
                                  qsizetype(mapping.product)}) +
                        1;
    if (mapping.hasHeader)
        columns = std::max(columns, report.header.size());
    for (const SkippedRow& skipped : report.skipped)
        columns = std::max(columns, skipped.fields.size());

    QStringList fields{QStringLiteral("行号")};
    for (int column = 0; column < columns; ++column) {
        if (mapping.hasHeader) {
            // value() gives an empty title where a row is longer than the header.
            fields.append(report.header.value(column));
        } else if (column == mapping.email) {
            fields.append(fieldCaption(AddressField::Email));
        } else if (column == mapping.company) {
            fields.append(fieldCaption(AddressField::Company));
        } else if (column == mapping.product) {
            fields.append(fieldCaption(AddressField::Product));
        } else {
            fields.append(QStringLiteral("第 %1 列").arg(column + 1));
        }
    }
    fields.append(QStringLiteral("原因"));
    QByteArray bytes("\xEF\xBB\xBF");
    bytes += csvRecord(fields).toUtf8();
    for (const SkippedRow& skipped : report.skipped) {
        fields.clear();
        fields.append(QString::number(skipped.row));
        // Short rows are padded with empty cells, so the reason stays in the last column for each
        // row.
        for (int column = 0; column < columns; ++column)
            fields.append(skipped.fields.value(column));
        fields.append(describeSkip(skipped));
        bytes += csvRecord(fields).toUtf8();
    }
    // The whole file is put together in memory and saved in one call.
    if (const Result<> saved = CheckedSaveFile::save(path, bytes); !saved)
        return failure(
            QStringLiteral("“%1”：%2").arg(QDir::toNativeSeparators(path), saved.error().text));
    return {};
}

} // namespace tarvolin::transfer
