#pragma once

#include "addressbook/address_records.h"
#include "addressbook/transfer/address_import.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvolin::transfer {

// The address book's database as the target of an import. The connection is
// opened by open() or on the first call, through openAddressDatabase, so that
// the password and the layout of the file are checked as on every open.
//
// Duplicates are found through the index on MailList.email, which compares
// as the column does (NOCASE: the letters A to Z regardless of case). An
// address stored with white space at its ends counts as the address without
// it: white space after an address sorts right after the address itself, so
// each lookup is one short range of the index; addresses stored with white
// space before them sort before every address and are read once, at begin().
// White space here is what QString::trimmed removes from ASCII text: space,
// tab, line feed, vertical tab, form feed and carriage return.
//
// A database file made elsewhere may lack that index (or its email column the
// NOCASE collation): the lookups then compare the same way but could not use
// an index, so every stored address is read once at begin() instead, folded,
// into a set in memory.
//
// On a PostgreSQL server the import is one transaction as well, and every
// stored address is read once at begin() (a binary COPY) and folded into
// that set: the lookups never go to the server, the rows go in batches of
// multi-row INSERTs.
class SqliteAddressSink final : public AddressSink {
public:
    explicit SqliteAddressSink(DatabaseLocation location);
    ~SqliteAddressSink() override;

    // Opens the database now (begin() opens it when it is not open yet), so
    // that a wrong path or password is reported before any row is read.
    Result<> open();
    // The sink's connection, once open: for what the caller reads of the
    // same file beside the import.
    Database* database() const { return m_database.get(); }

    bool begin(bool write, SinkError* error) override;
    bool add(const AddressBatch& rows, std::vector<qsizetype>* held, SinkError* error) override;
    bool commit(SinkError* error) override;
    void rollback() override;

    // The page cache of the sink's connection, in KiB; takes effect at the open.
    void setCacheSize(int kibibytes) { m_cacheKiB = kibibytes; }
    static constexpr int kDefaultCacheKiB = 64 * 1024;

    // Rows per INSERT statement: many rows share one run of the statement.
    static constexpr qsizetype kRowsPerStatement = 200;
    // Further values per INSERT statement.
    static constexpr qsizetype kValuesPerStatement = 300;

private:
    // The begin on a PostgreSQL server.
    bool beginOnServer(SinkError* error);
    bool isHeld(std::string_view email, SinkError* error);
    // Whether the index finds the address (with white space after it).
    bool isStored(std::string_view email, SinkError* error);
    bool insertPending(const AddressBatch& rows, SinkError* error);
    // The further values of the rows just inserted by statement, which
    // gives back each row's ID and address.
    bool insertFurther(const AddressBatch& rows, PreparedStatement& statement, std::size_t first,
                       qsizetype count, SinkError* error);
    bool flushFurther(SinkError* error);

    DatabaseLocation m_location;
    std::unique_ptr<Database> m_database;
    int m_cacheKiB = kDefaultCacheKiB;
    bool m_write = false;
    std::unique_ptr<PreparedStatement> m_lookup;
    std::unique_ptr<PreparedStatement> m_insertFull;
    // With further fields: the insert that gives back the IDs, and the
    // insert of the values.
    std::unique_ptr<PreparedStatement> m_insertFullReturning;
    std::unique_ptr<PreparedStatement> m_furtherFull;
    QStringList m_definedNames; // in the current transaction
    struct FurtherValue {
        qint64 address;
        qsizetype field;
        std::string_view value; // into the batch
    };
    std::vector<FurtherValue> m_further;
    std::vector<QByteArray> m_furtherNamesUtf8;
    bool m_indexed = false; // the lookups can use an index
    // Folded stored addresses: those with white space before them when the
    // lookups use the index, else all of them.
    std::unordered_set<std::string> m_folds;
    std::vector<qsizetype> m_pending; // rows of the current add() to insert
    std::string m_upperBound;
    std::string m_folded;
};

} // namespace tarvolin::transfer
