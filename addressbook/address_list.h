#pragma once

#include "addressbook/address_grid.h"
#include "addressbook/address_records.h"
#include "addressbook/filter_condition.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace tarvolin {

struct AppState;

// Which addresses a load reads: the rows of MailList that satisfy the
// condition (none for all rows), in ascending order of email, of which only
// the positions first to last (1-based) are kept.
struct AddressQuery {
    // A condition made of the fixed column names, operators and "?"
    // placeholders only; values are bound to the placeholders in order.
    QString condition;
    QStringList values;
    qint32 first = 1;
    qint32 last = 0;
};

// The recipients a send, a listing or the window's list picks, as the
// filter dialog states them: RecipientSelection (app/recipient_selection.h).

// The query that reads a selection: its condition built with placeholders
// and bound values, its range made explicit.
// The condition is written for the engine of the database it is to run on.
AddressQuery selectionQuery(const RecipientSelection& selection,
                            Database::Engine engine = Database::Engine::File);

struct Recipient;

// The rows the grid offers a send: its filled rows from row 1 and the empty
// row after them, if there is one, with their cells as they stand (the ID
// 0 where column 0 holds none). Where the list ends (at the first empty
// address) is recipientsFromRows' rule.
QList<Recipient> gridRecipientRows(const AddressGrid& grid);

// The query whose result a load gives, for the condition given: the rows in
// the order of the address (the index's order). A table whose address column
// sorts in NOCASE is read in the order of the row ID instead and sorted in
// memory to exactly that order, so that the read does not walk the index row
// by row; any other table is read with this statement.
QString addressListStatement(const QString& condition);

// Called now and then during a long load with the rows read and kept so
// far; false stops the load.
using LoadProgress = std::function<bool(qint64 read, qint64 kept)>;

struct AddressListResult {
    Result<> result;      // a failure: the description of what failed
    qint64 total = 0;     // rows of the result read (N, once the whole result was read)
    qint64 kept = 0;      // rows kept (K)
    bool stopped = false; // the progress callback stopped the load
};

// Reads the result of the query and appends the rows at positions first to
// last to rows.
AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  AddressRows& rows, const LoadProgress& progress = {});

// Headless form: hands each kept row (ID, email, company, product; Null as
// empty) to a callback, and gives the result's count. The rows come once the
// whole result is read and sorted; while it is read, only the rows up to the
// last position of the range are held.
AddressListResult readAddressList(
    const DatabaseLocation& location, const AddressQuery& query,
    const std::function<void(const std::array<QByteArrayView, AddressGrid::kColumns>&)>& row);

// The recipients at the kept positions of the query's result, in order,
// appended to rows (the rows read before a failure, in order, when the read
// fails). The whole result is read in parts on several threads at once, as
// many as given or, for 0, as suit the table and the machine.
Result<> readRecipientList(const DatabaseLocation& location, const AddressQuery& query,
                           QList<Recipient>& rows, int parts = 0);

// The same recipients handed to `row` one by one once the whole result was
// read and sorted (those before a failure, in order, when the read fails),
// holding no more than the compact rows of the range while it reads.
Result<> forEachRecipient(const DatabaseLocation& location, const AddressQuery& query,
                          const std::function<void(const Recipient&)>& row);

// The number of rows of MailList that the selection's content filter keeps
// (its range aside).
Result<qint64> countAddresses(const DatabaseLocation& location,
                              const RecipientSelection& selection = {});

// What a grid load leaves for the two counters of the status line: lbCount,
// the addresses of the list (the rows filled), always; lbCounts, the
// addresses of the database, after every load that read the database.
struct GridLoadOutcome {
    Result<> result;
    qint64 count = 0;
    std::optional<qint64> counts;
};

// The grid load in two halves, so that the reading can run on a worker
// thread while the grid goes on showing the list it holds.
//
// What a load reads: taken from the state on the window's thread.
struct GridLoadRequest {
    DatabaseLocation location;
    RecipientSelection selection;
};
GridLoadRequest gridLoadRequest(const AppState& state);

// What a load read, apart from any grid.
struct GridLoadRows {
    AddressListResult read;
    Result<qint64> all; // the addresses of the database (when the read succeeded)
    AddressRows rows;
};

// Reads the rows of the database that the selection picks, and counts the
// database's addresses. Touches no state and no grid; safe on any thread.
GridLoadRows readGridRows(const GridLoadRequest& request, const LoadProgress& progress = {});

// Hands the rows read to the grid in one step (clearing and formatting it
// first, then taking the rows over whole) and updates lngTotal. After a
// failure the grid holds the rows read up to it.
GridLoadOutcome showGridRows(AppState& state, AddressGrid& grid, GridLoadRows&& loaded);

// Both halves at once (ConfigGrid without its widgets and its thread).
GridLoadOutcome loadAddressGrid(AppState& state, AddressGrid& grid,
                                const LoadProgress& progress = {});

// Takes the active filter and range away: every later load shows the whole
// list again, as before any filter.
void clearAddressFilter(AppState& state);

// The delete command's work on the list: the grid rows top to bottom that
// hold a stored address (an ID in column 0) are deleted from the active
// database by their address, all in one transaction. Only when that
// succeeds are the rows removed from the grid, together with every other
// filled row of the same address (the database deleted those too), so that
// the grid shows what the database holds. After a failure nothing was
// deleted and the grid is as it was. On success lngTotal and the two
// counters are brought up to date: count is the rows now in the list,
// counts the addresses now in the database (unless counting them failed:
// counted then holds the failure).
struct GridDeleteOutcome {
    Result<> result;
    int removed = 0;
    qint64 count = 0;
    Result<> counted;
    std::optional<qint64> counts;
};
GridDeleteOutcome deleteGridRows(AppState& state, AddressGrid& grid, int top, int bottom);

namespace gridtext {
inline const QString kFormat = QStringLiteral("^ .. |^ 邮件地址 |^ 公司名称 |^ 经营范围");
inline const QString kLoadError = QStringLiteral("网络配置错误!    ");
constexpr int kColumnWidths[AddressGrid::kColumns] = {300, 3300, 3300, 2300};
} // namespace gridtext

} // namespace tarvolin
