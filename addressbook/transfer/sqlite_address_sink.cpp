#include "addressbook/transfer/sqlite_address_sink.h"

#include "addressbook/address_fields.h"
#include "addressbook/address_validation.h"
#include "addressbook/postgres_database.h"

#include <charconv>
#include <unordered_map>

namespace tarvolin::transfer {

namespace {

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Whether a stored address is the address key (trimmed), as the database
// compares, once the white space at its end is removed.
bool storedMatches(std::string_view stored, std::string_view key)
{
    if (stored.size() < key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (asciiLower(stored[i]) != asciiLower(key[i]))
            return false;
    }
    for (std::size_t i = key.size(); i < stored.size(); ++i) {
        if (!isAsciiSpace(stored[i]))
            return false;
    }
    return true;
}

std::string_view trimmedAscii(std::string_view text)
{
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

QString insertStatement(qsizetype rows, bool returning = false)
{
    // The names unquoted, so that the server finds them in the lower case
    // its schema keeps them in.
    QString sql = QStringLiteral("INSERT INTO MailList (email, company, product) "
                                 "VALUES (?, ?, ?)");
    sql.reserve(sql.size() + rows * 11);
    for (qsizetype i = 1; i < rows; ++i)
        sql += QStringLiteral(", (?, ?, ?)");
    if (returning)
        sql += QStringLiteral(" RETURNING ID, email");
    return sql;
}

// A table made elsewhere may leave ID to the program: its new rows have none
// that their further fields could refer to.
const QString kNoId = QStringLiteral(
    "地址表 MailList 没有给新地址编号（ID 列），不能保留其他列；不保留其他列时可以导入。");

QString furtherStatement(qsizetype values)
{
    QString sql = QStringLiteral("INSERT INTO MailListField (address, name, value) "
                                 "VALUES (?, ?, ?)");
    for (qsizetype i = 1; i < values; ++i)
        sql += QStringLiteral(", (?, ?, ?)");
    return sql +
           QStringLiteral(" ON CONFLICT (address, name) DO UPDATE SET value = excluded.value");
}

} // namespace

SqliteAddressSink::SqliteAddressSink(DatabaseLocation location)
    : m_location(std::move(location))
{
}

SqliteAddressSink::~SqliteAddressSink()
{
    // The statements go before the connection they belong to.
    m_lookup.reset();
    m_insertFull.reset();
    m_insertFullReturning.reset();
    m_furtherFull.reset();
}

Result<> SqliteAddressSink::open()
{
    if (m_database)
        return {};
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(m_location);
    if (!opened)
        return std::unexpected(opened.error());
    m_database = std::move(*opened);
    if (m_database->engine() == Database::Engine::Postgres)
        return {};
    // Rows go into the email index at random places: a page cache that
    // holds the index of a large table saves most of the reads and the
    // early writes of a long transaction.
    if (QString error; !m_database->execute(
            QStringLiteral("PRAGMA cache_size = %1").arg(-m_cacheKiB), {}, &error)) {
        m_database.reset();
        return failure(error);
    }
    return {};
}

bool SqliteAddressSink::begin(bool write, SinkError* error)
{
    *error = {};
    if (const Result<> opened = open(); !opened) {
        error->description = opened.error().text;
        return false;
    }
    m_write = write;
    m_folds.clear();
    m_definedNames.clear();
    if (m_database->engine() == Database::Engine::Postgres)
        return beginOnServer(error);
    const QString lookup =
        QStringLiteral("SELECT \"email\" FROM \"MailList\" WHERE \"email\" >= ?1 COLLATE NOCASE "
                       "AND \"email\" < ?2 COLLATE NOCASE");
    if (!m_lookup) {
        m_lookup = m_database->prepare(lookup, &error->description);
        if (!m_lookup)
            return false;
    }
    // The write lock at once: the import reads before it writes, and a
    // read transaction that must become a write one is refused without a
    // wait while another connection (a send's log) writes.
    if (!m_database->execute(QStringLiteral("BEGIN IMMEDIATE"), {}, &error->description))
        return false;

    auto plan = m_database->openRecordset(QStringLiteral("EXPLAIN QUERY PLAN ") + lookup,
                                          {QString(), QString()}, &error->description);
    if (!plan)
        return false;
    m_indexed = false;
    while (!plan->eof()) {
        m_indexed = m_indexed || plan->text(plan->fieldCount() - 1).contains(u"INDEX");
        if (!plan->moveNext(&error->description))
            return false;
    }

    // With the index, only the addresses that begin with white space (or a
    // control character) are read: they sort before "!", the first
    // printable character.
    auto stored = m_database->openRecordset(
        m_indexed ? QStringLiteral("SELECT \"email\" FROM \"MailList\" WHERE \"email\" < '!' "
                                   "COLLATE NOCASE")
                  : QStringLiteral("SELECT \"email\" FROM \"MailList\""),
        {}, &error->description);
    if (!stored)
        return false;
    std::string folded;
    while (!stored->eof()) {
        const QByteArrayView email = stored->utf8(0);
        const std::string_view trimmed =
            trimmedAscii(std::string_view(email.data(), std::size_t(email.size())));
        if (!trimmed.empty()) {
            foldTrimmedUtf8(trimmed, folded);
            m_folds.insert(folded);
        }
        if (!stored->moveNext(&error->description))
            return false;
    }
    return true;
}

bool SqliteAddressSink::beginOnServer(SinkError* error)
{
    // One transaction for the whole import: a server lost midway leaves
    // nothing of it. Every stored address is read once, in the server's
    // binary form, and folded into the set that the rows are looked up in.
    if (!m_database->beginWriteTrans(&error->description))
        return false;
    m_indexed = false;
    std::string folded;
    const Result<CopyOutcome> copied = copyRowsOut(
        *m_database, QStringLiteral("SELECT email FROM MailList WHERE email IS NOT NULL"), {},
        [&](std::span<const CopyField> fields) {
            const std::string_view trimmed = trimmedAscii(
                std::string_view(fields[0].data, std::size_t(std::max(fields[0].length, 0))));
            if (!trimmed.empty()) {
                foldTrimmedUtf8(trimmed, folded);
                m_folds.insert(folded);
            }
            return true;
        });
    if (!copied) {
        error->description = copied.error().text;
        m_database->rollback();
        return false;
    }
    return true;
}

namespace {

bool mayHaveOtherSpelling(std::string_view email)
{
    const std::size_t at = email.rfind('@');
    if (at == std::string_view::npos)
        return false;
    const std::string_view domain = email.substr(at + 1);
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80)
            return true;
        if ((c == 'x' || c == 'X') && i + 3 < domain.size() &&
            (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' &&
            domain[i + 3] == '-')
            return true;
    }
    return false;
}

} // namespace

bool SqliteAddressSink::isHeld(std::string_view email, SinkError* error)
{
    if (!m_folds.empty() || !m_indexed) {
        // The folds hold the ASCII spelling of an internationalised domain,
        // which both spellings of the address fold to.
        foldTrimmedUtf8(email, m_folded);
        if (m_folds.contains(m_folded))
            return true;
        if (!m_indexed)
            return false;
    }
    if (isStored(email, error))
        return true;
    if (!error->description.isEmpty())
        return false;
    // Only an address with a non-ASCII or an "xn--" domain has a second
    // spelling; most rows are told so here, without the full address test.
    if (!mayHaveOtherSpelling(email))
        return false;
    const QString other =
        otherEmailSpelling(QString::fromUtf8(email.data(), qsizetype(email.size())));
    if (other.isEmpty())
        return false;
    const QByteArray spelled = other.toUtf8();
    return isStored(std::string_view(spelled.constData(), std::size_t(spelled.size())), error);
}

bool SqliteAddressSink::isStored(std::string_view email, SinkError* error)
{
    // Everything from the address itself up to the address followed by a
    // character below "!": the address with white space after it.
    m_upperBound.assign(email);
    m_upperBound += '!';
    if (!m_lookup->bindText(1, email, &error->description) ||
        !m_lookup->bindText(2, m_upperBound, &error->description))
        return false;
    bool found = false;
    for (;;) {
        const auto step = m_lookup->step(&error->description);
        if (step == PreparedStatement::Step::Failed) {
            m_lookup->reset();
            return false;
        }
        if (step == PreparedStatement::Step::Done)
            break;
        if (storedMatches(m_lookup->utf8(0), email)) {
            found = true;
            break;
        }
    }
    m_lookup->reset();
    return found;
}

bool SqliteAddressSink::insertPending(const AddressBatch& rows, SinkError* error)
{
    error->writing = true;
    m_further.clear();
    const bool further = !rows.furtherNames().isEmpty() && !m_pending.empty();
    if (further && m_definedNames != rows.furtherNames()) {
        // The names go in with the first rows that carry them, in the
        // import's transaction.
        if (const Result<> defined = AddressFields(*m_database).define(rows.furtherNames());
            !defined) {
            error->description = defined.error().text;
            return false;
        }
        m_definedNames = rows.furtherNames();
        m_furtherNamesUtf8.clear();
        for (const QString& name : m_definedNames)
            m_furtherNamesUtf8.push_back(name.toUtf8());
    }
    std::unique_ptr<PreparedStatement>& full = further ? m_insertFullReturning : m_insertFull;
    std::size_t next = 0;
    while (next < m_pending.size()) {
        const qsizetype count = std::min(kRowsPerStatement, qsizetype(m_pending.size() - next));
        std::unique_ptr<PreparedStatement> partial;
        PreparedStatement* statement = batchStatement(
            *m_database, count, kRowsPerStatement, full, partial,
            [further](qsizetype n) { return insertStatement(n, further); }, &error->description);
        if (!statement)
            return false;
        int position = 1;
        for (qsizetype i = 0; i < count; ++i) {
            for (const std::string_view value : rows.fieldsUtf8(m_pending[next + std::size_t(i)])) {
                if (!statement->bindText(position++, value, &error->description))
                    return false;
            }
        }
        if (further) {
            if (!insertFurther(rows, *statement, next, count, error))
                return false;
        } else {
            const auto step = statement->step(&error->description);
            statement->reset();
            if (step == PreparedStatement::Step::Failed)
                return false;
        }
        next += std::size_t(count);
    }
    m_pending.clear();
    if (further && !flushFurther(error))
        return false;
    error->writing = false;
    return true;
}

bool SqliteAddressSink::insertFurther(const AddressBatch& rows, PreparedStatement& statement,
                                      std::size_t first, qsizetype count, SinkError* error)
{
    // The engine gives the rows back in an order of its own: each is found
    // by its address, which no two rows of an import share.
    std::unordered_map<std::string_view, qsizetype> rowOf;
    rowOf.reserve(std::size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype row = m_pending[first + std::size_t(i)];
        rowOf.emplace(rows.emailUtf8(row), row);
    }
    qsizetype returned = 0;
    for (;;) {
        const auto step = statement.step(&error->description);
        if (step == PreparedStatement::Step::Failed) {
            statement.reset();
            return false;
        }
        if (step == PreparedStatement::Step::Done)
            break;
        const auto found = rowOf.find(statement.utf8(1));
        const std::string_view number = statement.utf8(0);
        qint64 address = 0;
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), address);
        if (found == rowOf.end() || parsed.ec != std::errc() || address <= 0) {
            statement.reset();
            error->description = kNoId;
            return false;
        }
        ++returned;
        for (qsizetype field = 0; field < rows.furtherNames().size(); ++field) {
            const std::string_view value = rows.furtherUtf8(found->second, field);
            if (!value.empty())
                m_further.push_back({address, field, value});
        }
    }
    statement.reset();
    if (returned != count) {
        error->description = kNoId;
        return false;
    }
    return true;
}

bool SqliteAddressSink::flushFurther(SinkError* error)
{
    std::size_t next = 0;
    while (next < m_further.size()) {
        const qsizetype count = std::min(kValuesPerStatement, qsizetype(m_further.size() - next));
        std::unique_ptr<PreparedStatement> partial;
        PreparedStatement* statement =
            batchStatement(*m_database, count, kValuesPerStatement, m_furtherFull, partial,
                           furtherStatement, &error->description);
        if (!statement)
            return false;
        int position = 1;
        for (qsizetype i = 0; i < count; ++i) {
            const FurtherValue& value = m_further[next + std::size_t(i)];
            const QByteArray& name = m_furtherNamesUtf8[std::size_t(value.field)];
            if (!statement->bindInt64(position++, value.address, &error->description) ||
                !statement->bindText(position++,
                                     std::string_view(name.constData(), std::size_t(name.size())),
                                     &error->description) ||
                !statement->bindText(position++, value.value, &error->description))
                return false;
        }
        const auto step = statement->step(&error->description);
        statement->reset();
        if (step == PreparedStatement::Step::Failed)
            return false;
        next += std::size_t(count);
    }
    m_further.clear();
    return true;
}

bool SqliteAddressSink::add(const AddressBatch& rows, std::vector<qsizetype>* held,
                            SinkError* error)
{
    *error = {};
    m_pending.clear();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (isHeld(rows.emailUtf8(i), error)) {
            held->push_back(i);
        } else if (!error->description.isEmpty()) {
            return false;
        } else if (m_write) {
            m_pending.push_back(i);
        }
    }
    // The rows are bound where they lie in the batch, so they are inserted
    // before it is given back.
    return insertPending(rows, error);
}

bool SqliteAddressSink::commit(SinkError* error)
{
    *error = {};
    if (!m_write) {
        m_database->rollback(); // ends the read
        return true;
    }
    if (m_database->commitTrans(&error->description))
        return true;
    error->writing = true;
    m_database->rollback();
    return false;
}

void SqliteAddressSink::rollback()
{
    if (m_database)
        m_database->rollback();
}

} // namespace tarvolin::transfer
