#pragma once

#include "addressbook/transfer/address_import.h"

#include <QSet>

namespace tarvolin::transfer {

// An address table held in memory, with the contract of AddressSink: the rows
// of an insertAll are committed together or not at all. A fault can be set to
// make the next lookup or insert fail as a locked database would.
class MemoryAddressSink final : public AddressSink {
public:
    explicit MemoryAddressSink(std::vector<AddressRow> rows = {});

    bool contains(const QString& email, QString* error) override;
    SinkResult insertAll(const AddressBatch& rows, const ProgressHandler& progress) override;

    const std::vector<AddressRow>& rows() const { return m_rows; }

    // After this many rows the insert fails with the description given; the
    // rows inserted before it are rolled back.
    void failInsertAfter(qsizetype rows, const QString& error);
    void failLookupWith(const QString& error) { m_lookupError = error; }

private:
    std::vector<AddressRow> m_rows;
    QSet<QString> m_folded;
    qsizetype m_failAfter = -1;
    QString m_insertError;
    QString m_lookupError;
};

} // namespace tarvolin::transfer
