#include "addressbook/transfer/memory_address_sink.h"

namespace tarvolin::transfer {

namespace {
constexpr qsizetype kProgressEveryRows = 256;
}

MemoryAddressSink::MemoryAddressSink(std::vector<AddressRow> rows)
    : m_rows(std::move(rows))
{
    for (const AddressRow& row : m_rows)
        m_folded.insert(foldAddress(row.email));
}

bool MemoryAddressSink::contains(const QString& email, QString* error)
{
    if (!m_lookupError.isEmpty()) {
        *error = m_lookupError;
        return false;
    }
    return m_folded.contains(foldAddress(email));
}

SinkResult MemoryAddressSink::insertAll(const AddressBatch& rows, const ProgressHandler& progress)
{
    // The staged rows join the table only at the commit.
    std::vector<AddressRow> staged;
    staged.reserve(std::size_t(rows.size()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i == m_failAfter)
            return {SinkResult::Status::Failed, m_insertError};
        staged.push_back(rows.at(i));
        if (progress && (i + 1) % kProgressEveryRows == 0 && !progress(i + 1, rows.size()))
            return {SinkResult::Status::Cancelled, {}};
    }
    if (progress && !progress(rows.size(), rows.size()))
        return {SinkResult::Status::Cancelled, {}};
    m_rows.reserve(m_rows.size() + staged.size());
    for (AddressRow& row : staged) {
        m_folded.insert(foldAddress(row.email));
        m_rows.push_back(std::move(row));
    }
    return {};
}

void MemoryAddressSink::failInsertAfter(qsizetype rows, const QString& error)
{
    m_failAfter = rows;
    m_insertError = error;
}

} // namespace tarvolin::transfer
