#include "addressbook/address_list.h"

#include "addressbook/recipient.h"
#include "app/app_state.h"

#include <QSet>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarvolin {

QString addressListStatement(const QString& condition)
{
    // The columns by name, so that a table whose columns stand in another
    // order still reads ID, email, company, product.
    QString sql = QStringLiteral("SELECT ID, email, company, product FROM MailList");
    if (!condition.isEmpty())
        sql += QStringLiteral(" WHERE (") + condition + u')';
    return sql + QStringLiteral(" ORDER BY email");
}

namespace {

using RowSink = std::function<void(const std::array<QByteArrayView, AddressGrid::kColumns>&)>;
using Cells = std::array<QByteArrayView, AddressGrid::kColumns>;

constexpr qint64 kProgressEvery = 4096;

// The positions of the result that a query keeps: those after skip, at most
// limit of them (64-bit, so that no range can overflow).
struct KeptRange {
    qint64 skip = 0;
    qint64 limit = 0;

    explicit KeptRange(const AddressQuery& query)
        : skip(std::max<qint64>(qint64(query.first) - 1, 0))
        , limit(std::max<qint64>(qint64(query.last) - qint64(query.first) + 1, 0))
    {
    }
    bool keepsAll() const { return skip == 0 && limit >= std::numeric_limits<qint32>::max(); }
    // The rows kept of a result of total rows.
    qint64 keptOf(qint64 total) const { return std::clamp<qint64>(total - skip, 0, limit); }
};

// The engine's NOCASE collation, byte for byte: the ASCII letters folded to
// lower case, compared as unsigned bytes up to the shorter length (a zero
// byte that both texts hold at the same place ends the comparison), then the
// shorter text first.
inline uchar foldAscii(uchar c)
{
    return c >= 'A' && c <= 'Z' ? uchar(c + ('a' - 'A')) : c;
}

int compareNoCase(QByteArrayView left, QByteArrayView right)
{
    const auto* a = reinterpret_cast<const uchar*>(left.data());
    const auto* b = reinterpret_cast<const uchar*>(right.data());
    const qsizetype shorter = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < shorter; ++i) {
        if (a[i] == 0 || foldAscii(a[i]) != foldAscii(b[i])) {
            const int difference = int(foldAscii(a[i])) - int(foldAscii(b[i]));
            if (difference != 0)
                return difference;
            break; // a zero byte in both
        }
    }
    return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
}

// The order of the values of a column as the engine sorts them: Null first,
// then texts in the column's collation (NOCASE), then blobs by their bytes.
int compareValues(RecordSet::Kind leftKind, QByteArrayView left, RecordSet::Kind rightKind,
                  QByteArrayView right)
{
    if (leftKind != rightKind)
        return leftKind < rightKind ? -1 : 1;
    if (leftKind == RecordSet::Kind::Blob) {
        const int bytes = std::memcmp(left.data(), right.data(),
                                      std::size_t(std::min(left.size(), right.size())));
        if (bytes != 0 || left.size() == right.size())
            return bytes;
        return left.size() < right.size() ? -1 : 1;
    }
    return compareNoCase(left, right);
}

// One row of a read in the order of the address: the first sixteen bytes of
// the address as NOCASE sees them (up to a zero byte, then zeros) settle
// most comparisons without reaching the texts.
struct OrderKey {
    std::array<quint64, 2> prefix{};
    quint32 row = 0; // position in the read, which is the order of the row ID
    RecordSet::Kind kind = RecordSet::Kind::Null;
};

std::array<quint64, 2> keyPrefix(RecordSet::Kind kind, QByteArrayView text)
{
    std::array<quint64, 2> prefix{};
    const qsizetype n = std::min<qsizetype>(text.size(), 16);
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = uchar(text[i]);
        if (c == 0 && kind != RecordSet::Kind::Blob)
            break;
        prefix[std::size_t(i / 8)] |= quint64(kind == RecordSet::Kind::Blob ? c : foldAscii(c))
                                      << (8 * (7 - i % 8));
    }
    return prefix;
}

// Sorts the keys of a read by address, ties by row ID, in slices and merges
// of a bounded size, asking keepOn between them, so that a load stopped while
// it sorts stops soon. False when keepOn stopped it (the keys are then in no
// particular order).
bool sortKeys(std::vector<OrderKey>& keys, const AddressRows& read,
              const std::function<bool()>& keepOn)
{
    const auto less = [&read](const OrderKey& a, const OrderKey& b) {
        if (a.kind != b.kind)
            return a.kind < b.kind;
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const int order =
            compareValues(a.kind, read.cell(int(a.row), 1), b.kind, read.cell(int(b.row), 1));
        return order != 0 ? order < 0 : a.row < b.row;
    };
    constexpr std::size_t kSlice = 32768;
    const std::size_t size = keys.size();
    for (std::size_t from = 0; from < size; from += kSlice) {
        if (!keepOn())
            return false;
        std::sort(keys.begin() + qsizetype(from),
                  keys.begin() + qsizetype(std::min(size, from + kSlice)), less);
    }
    for (std::size_t width = kSlice; width < size; width *= 2) {
        for (std::size_t from = 0; from + width < size; from += 2 * width) {
            if (!keepOn())
                return false;
            std::inplace_merge(keys.begin() + qsizetype(from),
                               keys.begin() + qsizetype(from + width),
                               keys.begin() + qsizetype(std::min(size, from + 2 * width)), less);
        }
    }
    return true;
}

// The email column sorts in the engine's NOCASE collation as a text column:
// only then can a read in the order of the row ID be put in the order of the
// address here, exactly as the index gives it.
bool addressSortsHere(Database& database)
{
    const Result<ColumnDeclaration> email =
        database.columnDeclaration(addresstable::kTable, addresstable::kEmail);
    if (!email || email->collation.compare(u"NOCASE", Qt::CaseInsensitive) != 0)
        return false;
    // Text affinity: the engine keeps no numbers in such a column.
    const QString type = email->type.toUpper();
    return !type.contains(u"INT") &&
           (type.contains(u"CHAR") || type.contains(u"CLOB") || type.contains(u"TEXT"));
}

QString scanStatement(const QString& condition)
{
    QString sql = QStringLiteral("SELECT ID, email, company, product FROM MailList");
    if (!condition.isEmpty())
        sql += QStringLiteral(" WHERE (") + condition + u')';
    return sql + QStringLiteral(" ORDER BY rowid");
}

// The ordered read: the rows that the condition keeps, in the order of the
// row ID (the table's own order, or the index's for a test of the address),
// then sorted here by address, ties by row ID. A filter that keeps few rows
// sorts only those. The kept positions are handed over in order: into rows
// (appended) or, when rows is null, to the sink.
AddressListResult readSorted(Database& database, const AddressQuery& query,
                             const QList<SqlValue>& values, AddressRows* rows, const RowSink& sink,
                             const LoadProgress& progress)
{
    AddressListResult outcome;
    QString error;
    const std::unique_ptr<RecordSet> records =
        database.openRecordset(scanStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = failure(error);
        return outcome;
    }
    const KeptRange range(query);
    AddressRows read;
    std::vector<OrderKey> keys;
    Cells cells;
    while (!records->eof()) {
        const RecordSet::Kind kind = records->kind(1);
        for (int k = 0; k < AddressGrid::kColumns; ++k)
            cells[k] = records->utf8(k);
        keys.push_back({keyPrefix(kind, cells[1]), quint32(read.size()), kind});
        read.append(cells);
        ++outcome.total;
        if (progress && outcome.total % kProgressEvery == 0 &&
            !progress(outcome.total, range.keptOf(outcome.total))) {
            // The rows read so far are handed over as read: whoever stops
            // a load has no use for their order.
            outcome.stopped = true;
            break;
        }
        if (!records->moveNext(&error)) {
            // The rows read up to the failure are handed over in order.
            outcome.result = failure(error);
            break;
        }
    }

    if (!outcome.stopped && !sortKeys(keys, read, [&] {
            return !progress || progress(outcome.total, range.keptOf(outcome.total));
        }))
        outcome.stopped = true;

    const qint64 end = std::min<qint64>(outcome.total, range.skip + range.limit);
    outcome.kept = range.keptOf(outcome.total);
    if (rows && rows->size() == 0 && range.keepsAll()) {
        // The whole result, in place: the texts are not copied.
        std::vector<quint32> order;
        order.reserve(keys.size());
        for (const OrderKey& key : keys)
            order.push_back(key.row);
        std::vector<OrderKey>().swap(keys);
        read.reorder(order);
        *rows = std::move(read);
        return outcome;
    }
    for (qint64 at = range.skip; at < end; ++at) {
        const int row = int(keys[std::size_t(at)].row);
        for (int k = 0; k < AddressGrid::kColumns; ++k)
            cells[k] = read.cell(row, k);
        if (rows)
            rows->append(cells);
        else
            sink(cells);
    }
    return outcome;
}

// The same read walking the address index, for a table whose address column
// sorts in another way: the rows come in their final order.
AddressListResult readIndexed(Database& database, const AddressQuery& query,
                              const QList<SqlValue>& values, AddressRows* rows, const RowSink& sink,
                              const LoadProgress& progress)
{
    AddressListResult outcome;
    QString error;
    const std::unique_ptr<RecordSet> records =
        database.openRecordset(addressListStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = failure(error);
        return outcome;
    }
    const KeptRange range(query);
    Cells cells;
    while (!records->eof()) {
        ++outcome.total;
        if (outcome.total > range.skip && outcome.kept < range.limit) {
            for (int k = 0; k < AddressGrid::kColumns; ++k)
                cells[k] = records->utf8(k);
            if (rows)
                rows->append(cells);
            else
                sink(cells);
            ++outcome.kept;
        }
        if (progress && outcome.total % kProgressEvery == 0 &&
            !progress(outcome.total, outcome.kept)) {
            outcome.stopped = true;
            return outcome;
        }
        if (!records->moveNext(&error)) {
            outcome.result = failure(error);
            return outcome;
        }
    }
    return outcome;
}

AddressListResult readRows(const DatabaseLocation& location, const AddressQuery& query,
                           AddressRows* rows, const RowSink& sink, const LoadProgress& progress)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened) {
        AddressListResult outcome;
        outcome.result = std::unexpected(opened.error());
        return outcome;
    }
    const std::unique_ptr<Database> database = std::move(*opened);
    QList<SqlValue> values;
    values.reserve(query.values.size());
    for (const QString& value : query.values)
        values.append(value);
    return addressSortsHere(*database)
               ? readSorted(*database, query, values, rows, sink, progress)
               : readIndexed(*database, query, values, rows, sink, progress);
}

} // namespace

AddressQuery selectionQuery(const RecipientSelection& selection)
{
    const FilterCondition condition = buildContentCondition(selection.content);
    AddressQuery query;
    query.condition = condition.condition;
    query.values = condition.values;
    const bool ranged = selection.first > 0;
    query.first = ranged ? selection.first : 1;
    query.last = ranged && selection.last > 0 ? selection.last : std::numeric_limits<qint32>::max();
    return query;
}

QList<Recipient> gridRecipientRows(const AddressGrid& grid)
{
    // The rows past the last filled one are all empty: the first of them is
    // enough to end the list.
    const int end = int(std::min<qint64>(grid.Rows(), qint64(grid.filledRows()) + 2));
    QList<Recipient> rows;
    rows.reserve(std::max(end - 1, 0));
    for (int row = 1; row < end; ++row)
        rows.append({grid.TextMatrix(row, 0).toLongLong(), grid.TextMatrix(row, 1),
                     grid.TextMatrix(row, 2), grid.TextMatrix(row, 3)});
    return rows;
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  AddressRows& rows, const LoadProgress& progress)
{
    return readRows(location, query, &rows, {}, progress);
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  const RowSink& row)
{
    return readRows(location, query, nullptr, row, {});
}

Result<qint64> countAddresses(const DatabaseLocation& location, const RecipientSelection& selection)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return std::unexpected(opened.error());
    const AddressQuery query = selectionQuery(selection);
    const std::unique_ptr<Database> database = std::move(*opened);
    QString error;
    QString sql = QStringLiteral("SELECT COUNT(*) FROM MailList");
    QList<SqlValue> bound;
    if (!query.condition.isEmpty()) {
        sql += QStringLiteral(" WHERE (") + query.condition + u')';
        for (const QString& value : query.values)
            bound.append(value);
    }
    const std::unique_ptr<RecordSet> records = database->openRecordset(sql, bound, &error);
    if (!records)
        return failure(error);
    return records->eof() ? 0 : records->text(0).toLongLong();
}

GridLoadRequest gridLoadRequest(const AppState& state)
{
    return {{state.strDataPath, state.strConnect}, state.listSelection};
}

GridLoadRows readGridRows(const GridLoadRequest& request, const LoadProgress& progress)
{
    GridLoadRows loaded;
    const AddressQuery query = selectionQuery(request.selection);
    loaded.read = readAddressList(request.location, query, loaded.rows, progress);
    // Without a content condition the result is the whole table; with one,
    // the table is counted on its own.
    if (!loaded.read.result)
        loaded.all = std::unexpected(loaded.read.result.error());
    else if (!loaded.read.stopped && !query.condition.isEmpty())
        loaded.all = countAddresses(request.location);
    else
        loaded.all = loaded.read.total;
    return loaded;
}

GridLoadOutcome showGridRows(AppState& state, AddressGrid& grid, GridLoadRows&& loaded)
{
    GridLoadOutcome outcome;
    const AddressListResult& read = loaded.read;
    grid.beginLoad();
    grid.Clear();
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColWidth(k, gridtext::kColumnWidths[k]);
    grid.setFormatString(gridtext::kFormat);
    grid.takeFilledRows(std::move(loaded.rows));

    if (!read.result || !loaded.all) {
        // The rows filled so far stay; the counters show them.
        outcome.result = read.result ? failure(loaded.all.error().text) : read.result;
        outcome.count = read.kept;
        grid.endLoad();
        return outcome;
    }

    // lbCount tells the rows filled, which are the addresses a send goes to
    // (none for a range that starts past the end); lbCounts the addresses
    // the database holds, whatever the filter.
    outcome.count = read.kept;
    outcome.counts = *loaded.all;
    if (read.total == 0) {
        state.lngTotal = 0;
    } else {
        const qint32 total =
            qint32(std::min<qint64>(read.total, std::numeric_limits<qint32>::max()));
        state.lngTotal = total;
        grid.setRows(total + 1);
    }
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColAlignment(k, k == 0 ? AddressGrid::kAlignCenterCenter
                                       : AddressGrid::kAlignLeftCenter);
    grid.setCursor(1, 1, 1, 3);
    grid.endLoad();
    return outcome;
}

GridLoadOutcome loadAddressGrid(AppState& state, AddressGrid& grid, const LoadProgress& progress)
{
    return showGridRows(state, grid, readGridRows(gridLoadRequest(state), progress));
}

void clearAddressFilter(AppState& state)
{
    state.listSelection = {};
    state.blnFiltered = false;
}

namespace {

// The engine's letter-case-blind equality of texts (NOCASE folds the ASCII
// letters only).
QString foldedForCompare(const QString& text)
{
    QString folded = text;
    for (QChar& c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return folded;
}

} // namespace

GridDeleteOutcome deleteGridRows(AppState& state, AddressGrid& grid, int top, int bottom)
{
    GridDeleteOutcome outcome;
    const DatabaseLocation location{state.strDataPath, state.strConnect};
    // The rows of the block that stand for stored rows; the empty rows under
    // the filled ones stand for nothing.
    QStringList addresses;
    QSet<QString> deleted;
    for (int row = std::max(top, 1); row <= bottom && row <= grid.filledRows(); ++row) {
        if (grid.TextMatrix(row, 0).isEmpty())
            continue;
        const QString address = grid.TextMatrix(row, 1);
        const QString key = foldedForCompare(address);
        if (deleted.contains(key))
            continue;
        deleted.insert(key);
        addresses.append(address);
    }
    if (const Result<> removed =
            deleteRecords(location, addresses, addresstable::kEmail, addresstable::kTable);
        !removed) {
        outcome.result = removed;
        return outcome;
    }

    outcome.removed = grid.removeFilledRows([&](int row) {
        return !grid.TextMatrix(row, 0).isEmpty() &&
               deleted.contains(foldedForCompare(grid.TextMatrix(row, 1)));
    });
    outcome.count = grid.filledRows();

    const Result<qint64> all = countAddresses(location);
    if (!all) {
        outcome.counted = std::unexpected(all.error());
        return outcome;
    }
    const Result<qint64> matching = selectionQuery(state.listSelection).condition.isEmpty()
                                        ? all
                                        : countAddresses(location, state.listSelection);
    if (!matching) {
        outcome.counted = std::unexpected(matching.error());
        return outcome;
    }
    outcome.counts = *all;
    state.lngTotal = qint32(std::min<qint64>(*matching, std::numeric_limits<qint32>::max()));
    return outcome;
}

} // namespace tarvolin
