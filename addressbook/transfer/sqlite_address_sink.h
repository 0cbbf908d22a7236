#pragma once

#include "addressbook/address_records.h"
#include "addressbook/transfer/address_import.h"

#include <memory>
#include <utility>
#include <vector>

namespace tarvolin::transfer {

// The address book's database as the target of an import. The connection is
// opened on the first call, in the thread that makes it (the import's
// thread), through openAddressDatabase, so that the password and the layout
// of the file are checked as on every open.
//
// Duplicates: on the first lookup the folded form (foldAddress) of every
// address of MailList is read once and kept as a sorted list of 64-bit
// hashes with the row's ID; a lookup whose hash is found reads the rows of
// that hash by ID and compares their folded addresses, so that a hash
// collision never passes for a duplicate. A database of a million addresses
// costs 16 MB here, and each lookup a binary search.
class SqliteAddressSink final : public AddressSink {
public:
    explicit SqliteAddressSink(DatabaseLocation location);
    ~SqliteAddressSink() override;

    // Opens the database now (the calls below open it when it is not open
    // yet), so that a wrong path or password is reported before any row is
    // read. Call it in the thread that runs the import.
    bool open(QString* error);

    bool contains(const QString& email, QString* error) override;
    SinkResult insertAll(const AddressBatch& rows, const ProgressHandler& progress) override;

    // The page cache of the sink's connection, in KiB; takes effect at the open.
    void setCacheSize(int kibibytes) { m_cacheKiB = kibibytes; }
    static constexpr int kDefaultCacheKiB = 64 * 1024;

    // Rows per INSERT statement: many rows share one statement's preparation.
    static constexpr qsizetype kRowsPerStatement = 200;

private:
    bool loadAddresses(QString* error);

    DatabaseLocation m_location;
    std::unique_ptr<Database> m_database;
    int m_cacheKiB = kDefaultCacheKiB;
    bool m_loaded = false;
    std::vector<std::pair<quint64, qint64>> m_hashes; // (hash of folded address, ID), sorted
};

} // namespace tarvolin::transfer
