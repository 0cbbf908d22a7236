#pragma once

#include "addressbook/address_records.h"
#include "addressbook/transfer/address_import.h"

namespace tarvolin {

// Moving an address list from one database to another (a file to a
// PostgreSQL server, a server to a file, or between two of either): the
// addresses with their further fields and the suppression list, written on
// the target in one transaction. The addresses go through the import's
// checks, so that duplicates are found and counted as an import finds them.
// Before the commit the target's rows are counted again: they must have
// grown by exactly the addresses added, else nothing is kept. The source is
// only read. A database on a server that has no address book yet gets the
// program's schema first, when the role may make it.
struct ListMoveOptions {
    // Whether the addresses may go into a target that holds addresses
    // already; without it such a target is refused.
    bool add = false;
};

struct ListMoveOutcome {
    qint64 read = 0;       // addresses read from the source
    qint64 added = 0;      // addresses added to the target
    qint64 duplicates = 0; // addresses the target (or the source before them) held already
    qint64 skipped = 0;    // addresses the import's checks refused, duplicates aside
    qint64 suppressed = 0; // entries of the suppression list new on the target
    transfer::ImportReport report;
};

using ListMoveProgress = std::function<bool(qint64 done, qint64 total)>;

Result<ListMoveOutcome> moveAddressList(const DatabaseLocation& from, const DatabaseLocation& to,
                                        const ListMoveOptions& options = {},
                                        const ListMoveProgress& progress = {});

namespace movetext {
QString targetNotEmpty(qint64 addresses);
QString countsDiffer(qint64 expected, qint64 found);
inline const QString kSameDatabase = QStringLiteral("源地址簿与目标地址簿是同一个。");
} // namespace movetext

} // namespace tarvolin
