#include "addressbook/transfer/sqlite_address_sink.h"

#include <QHash>

#include <algorithm>
#include <charconv>

namespace tarvolin::transfer {

namespace {

constexpr std::size_t kHashSeed = 0x7a11e5u;

quint64 hashOfFoldedUtf8(QByteArrayView utf8)
{
    return quint64(qHash(utf8, kHashSeed));
}

// The folded form of a stored address as UTF-8: ASCII addresses, nearly all
// of them, are trimmed and lowered here without a detour through QString.
QByteArrayView foldStored(QByteArrayView stored, QByteArray& buffer)
{
    bool ascii = true;
    for (const char c : stored) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (!ascii) {
        buffer = foldAddress(QString::fromUtf8(stored)).toUtf8();
        return buffer;
    }
    qsizetype begin = 0;
    qsizetype end = stored.size();
    // The same white space as QString::trimmed for ASCII: \t \n \v \f \r and space.
    const auto isSpace = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    };
    while (begin < end && isSpace(stored[begin]))
        ++begin;
    while (end > begin && isSpace(stored[end - 1]))
        --end;
    buffer.resize(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const char c = stored[i];
        buffer[i - begin] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return buffer;
}

} // namespace

SqliteAddressSink::SqliteAddressSink(DatabaseLocation location)
    : m_location(std::move(location))
{
}

SqliteAddressSink::~SqliteAddressSink() = default;

bool SqliteAddressSink::open(QString* error)
{
    if (m_database)
        return true;
    m_database = openAddressDatabase(m_location, error);
    if (!m_database)
        return false;
    // Rows go into the email index at random places: a page cache that
    // holds the index of a large table saves most of the reads and the
    // early writes of a long transaction.
    if (!m_database->execute(QStringLiteral("PRAGMA cache_size = %1").arg(-m_cacheKiB), {},
                             error)) {
        m_database.reset();
        return false;
    }
    return true;
}

bool SqliteAddressSink::loadAddresses(QString* error)
{
    auto records = m_database->openRecordset(
        QStringLiteral("SELECT \"ID\", \"email\" FROM \"MailList\" WHERE \"email\" IS NOT NULL"),
        {}, error);
    if (!records)
        return false;
    m_hashes.clear();
    QByteArray buffer;
    while (!records->eof()) {
        const QByteArrayView folded = foldStored(records->utf8(1), buffer);
        if (!folded.isEmpty()) {
            const QByteArrayView id = records->utf8(0);
            qint64 value = 0;
            std::from_chars(id.data(), id.data() + id.size(), value);
            m_hashes.emplace_back(hashOfFoldedUtf8(folded), value);
        }
        if (!records->moveNext(error)) {
            m_hashes.clear();
            return false;
        }
    }
    std::sort(m_hashes.begin(), m_hashes.end());
    m_loaded = true;
    return true;
}

bool SqliteAddressSink::contains(const QString& email, QString* error)
{
    if (!open(error))
        return false;
    if (!m_loaded && !loadAddresses(error))
        return false;
    const QString key = foldAddress(email);
    const quint64 hash = hashOfFoldedUtf8(key.toUtf8());
    auto it = std::lower_bound(m_hashes.begin(), m_hashes.end(), std::pair{hash, qint64(0)});
    for (; it != m_hashes.end() && it->first == hash; ++it) {
        auto stored = m_database->openRecordset(
            QStringLiteral("SELECT \"email\" FROM \"MailList\" WHERE \"ID\" = ?"), {it->second},
            error);
        if (!stored)
            return false;
        if (!stored->eof() && foldAddress(stored->text(0)) == key)
            return true;
    }
    return false;
}

SinkResult SqliteAddressSink::insertAll(const AddressBatch& rows, const ProgressHandler& progress)
{
    QString error;
    const auto failed = [&error] {
        return SinkResult{SinkResult::Status::Failed, error};
    };
    if (!open(&error))
        return failed();

    Transaction transaction(*m_database);
    if (!transaction.begin(&error))
        return failed();

    QString fullStatement;
    for (qsizetype start = 0; start < rows.size(); start += kRowsPerStatement) {
        const qsizetype count = std::min(kRowsPerStatement, rows.size() - start);
        QString sql;
        if (count == kRowsPerStatement && !fullStatement.isEmpty()) {
            sql = fullStatement;
        } else {
            sql = QStringLiteral("INSERT INTO \"MailList\" (\"email\", \"company\", \"product\") "
                                 "VALUES (?, ?, ?)");
            sql.reserve(sql.size() + count * 11);
            for (qsizetype i = 1; i < count; ++i)
                sql += QStringLiteral(", (?, ?, ?)");
            if (count == kRowsPerStatement)
                fullStatement = sql;
        }
        QList<SqlValue> values;
        values.reserve(count * 3);
        for (qsizetype i = start; i < start + count; ++i) {
            const AddressRow row = rows.at(i);
            values.append(row.email);
            values.append(row.company);
            values.append(row.product);
        }
        if (!m_database->execute(sql, values, &error))
            return failed(); // the transaction rolls back as it goes out of scope
        if (progress && !progress(start + count, rows.size()))
            return {SinkResult::Status::Cancelled, {}};
    }
    if (!transaction.commit(&error))
        return failed();
    // The table has changed: a later lookup reads it anew.
    m_loaded = false;
    m_hashes.clear();
    return {};
}

} // namespace tarvolin::transfer
