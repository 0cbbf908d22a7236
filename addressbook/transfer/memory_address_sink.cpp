/*
 * Keeps an address table in memory, with a set of folded addresses that tells which rows are
 * already held. New rows wait in a staging list; a commit moves them into the table and their
 * folds into the set, while a rollback or a new begin drops them.
 */
#include "addressbook/transfer/memory_address_sink.h"

namespace tarvolin::transfer {

MemoryAddressSink::MemoryAddressSink(std::vector<AddressRow> rows)
    : m_rows(std::move(rows))
{
    for (const AddressRow& row : m_rows)
        m_folded.insert(foldAddress(row.email));
}

bool MemoryAddressSink::begin(bool write, SinkError*)
{
    m_write = write;
    m_staged.clear();
    return true;
}

bool MemoryAddressSink::add(const AddressBatch& rows, std::vector<qsizetype>* held,
                            SinkError* error)
{
    for (qsizetype i = 0; i < rows.size(); ++i) {
        AddressRow row = rows.at(i);
        if (!m_lookupError.isEmpty()) {
            *error = {false, m_lookupError};
            return false;
        }
        if (m_folded.contains(foldAddress(row.email))) {
            held->push_back(i);
            continue;
        }
        if (!m_write)
            continue;
        // The initial -1 equals no size, so nothing fails; with 2, the third new row of the
        // transaction does.
        if (qsizetype(m_staged.size()) == m_failAfter) {
            *error = {true, m_insertError};
            return false;
        }
        m_staged.push_back(std::move(row));
    }
    return true;
}

bool MemoryAddressSink::commit(SinkError*)
{
    m_rows.reserve(m_rows.size() + m_staged.size());
    for (AddressRow& row : m_staged) {
        // Folded before the move, which may leave the row's address empty.
        m_folded.insert(foldAddress(row.email));
        m_rows.push_back(std::move(row));
    }
    m_staged.clear();
    return true;
}

void MemoryAddressSink::rollback()
{
    m_staged.clear();
}

void MemoryAddressSink::failInsertAfter(qsizetype rows, const QString& error)
{
    m_failAfter = rows;
    m_insertError = error;
}

} // namespace tarvolin::transfer
