#include "addressbook/address_list.h"

#include "addressbook/recipient.h"
#include "app/app_state.h"

#include <QSet>

#include <algorithm>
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

AddressListResult readRows(const DatabaseLocation& location, const AddressQuery& query,
                           const RowSink& sink, const LoadProgress& progress)
{
    AddressListResult outcome;
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened) {
        outcome.result = std::unexpected(opened.error());
        return outcome;
    }
    const std::unique_ptr<Database> database = std::move(*opened);
    QString error;
    QList<SqlValue> values;
    values.reserve(query.values.size());
    for (const QString& value : query.values)
        values.append(value);
    const std::unique_ptr<RecordSet> records =
        database->openRecordset(addressListStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = failure(error);
        return outcome;
    }

    // Positions before first are skipped; at most last - first + 1 rows are
    // kept (64-bit, so that no range can overflow).
    const qint64 skip = std::max<qint64>(qint64(query.first) - 1, 0);
    const qint64 limit = std::max<qint64>(qint64(query.last) - qint64(query.first) + 1, 0);
    constexpr qint64 kProgressEvery = 4096;
    std::array<QByteArrayView, AddressGrid::kColumns> cells;
    while (!records->eof()) {
        ++outcome.total;
        if (outcome.total > skip && outcome.kept < limit) {
            for (int k = 0; k < AddressGrid::kColumns; ++k)
                cells[k] = records->utf8(k);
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
    return readRows(
        location, query, [&rows](const auto& cells) { rows.append(cells); }, progress);
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  const RowSink& row)
{
    return readRows(location, query, row, {});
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
