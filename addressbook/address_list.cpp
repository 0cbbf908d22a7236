#include "addressbook/address_list.h"

#include "app/app_state.h"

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
    QString error;
    const std::unique_ptr<Database> database = openAddressDatabase(location, &error);
    if (!database) {
        outcome.result = DbResult::failure(error);
        return outcome;
    }
    QList<SqlValue> values;
    values.reserve(query.values.size());
    for (const QString& value : query.values)
        values.append(value);
    const std::unique_ptr<RecordSet> records =
        database->openRecordset(addressListStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = DbResult::failure(error);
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
        if (progress && outcome.total % kProgressEvery == 0)
            progress(outcome.total, outcome.kept);
        if (!records->moveNext(&error)) {
            outcome.result = DbResult::failure(error);
            return outcome;
        }
    }
    return outcome;
}

} // namespace

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  AddressGrid& grid, const LoadProgress& progress)
{
    return readRows(
        location, query, [&grid](const auto& cells) { grid.appendFilledRow(cells); }, progress);
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  const RowSink& row)
{
    return readRows(location, query, row, {});
}

GridLoadOutcome loadAddressGrid(AppState& state, AddressGrid& grid, const LoadProgress& progress)
{
    GridLoadOutcome outcome;
    grid.beginLoad();
    grid.Clear();
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColWidth(k, gridtext::kColumnWidths[k]);
    grid.setFormatString(gridtext::kFormat);

    AddressQuery query;
    query.condition = state.strFilter;
    query.values = state.strFilter.isEmpty() ? QStringList() : state.filterValues;
    query.first = state.lngRange[0];
    query.last = state.lngRange[1];
    if (!state.blnFiltered) {
        // Before any filter every row is shown: last becomes the count once
        // it is known.
        query.last = std::numeric_limits<qint32>::max();
    }

    const AddressListResult read =
        readAddressList({state.strDataPath, state.strConnect}, query, grid, progress);
    if (!read.result.ok) {
        // The rows filled so far stay; the counters show them.
        outcome.result = read.result;
        outcome.count = read.kept;
        grid.setRows(std::max(grid.Rows(), int(read.kept) + 1));
        grid.endLoad();
        return outcome;
    }

    if (read.total == 0) {
        state.lngTotal = 0;
        outcome.count = 0;
    } else {
        const qint32 total =
            qint32(std::min<qint64>(read.total, std::numeric_limits<qint32>::max()));
        state.lngTotal = total;
        // A range that starts past the end fills nothing; lbCount then keeps
        // the count of the result.
        outcome.count = read.kept > 0 ? read.kept : read.total;
        if (!state.blnFiltered) {
            state.lngRange[1] = total;
            outcome.counts = read.total;
        }
        grid.setRows(total + 1);
    }
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColAlignment(k, k == 0 ? AddressGrid::kAlignCenterCenter
                                       : AddressGrid::kAlignLeftCenter);
    grid.setCursor(1, 1, 1, 3);
    grid.endLoad();
    return outcome;
}

} // namespace tarvolin
