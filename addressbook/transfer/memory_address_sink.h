#pragma once

#include "addressbook/transfer/address_import.h"

#include <QSet>

namespace tarvolin::transfer {

// An address table held in memory, with the contract of AddressSink: the rows
// added in a transaction join the table at the commit or not at all. A fault
// can be set to make a lookup or an insert fail as a locked database would.
class MemoryAddressSink final : public AddressSink {
public:
    explicit MemoryAddressSink(std::vector<AddressRow> rows = {});

    bool begin(bool write, SinkError* error) override;
    bool add(const AddressBatch& rows, std::vector<qsizetype>* held, SinkError* error) override;
    bool commit(SinkError* error) override;
    void rollback() override;

    const std::vector<AddressRow>& rows() const { return m_rows; }

    // The insert of the row after this many rows of the transaction fails
    // with the description given.
    void failInsertAfter(qsizetype rows, const QString& error);
    void failLookupWith(const QString& error) { m_lookupError = error; }

private:
    std::vector<AddressRow> m_rows;
    QSet<QString> m_folded;
    std::vector<AddressRow> m_staged;
    bool m_write = false;
    qsizetype m_failAfter = -1;
    QString m_insertError;
    QString m_lookupError;
};

} // namespace tarvolin::transfer
