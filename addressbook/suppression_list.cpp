/*
 * Keeps the addresses that must not be mailed in database tables keyed by their folded form, with
 * a history of removals and a running count of soft bounces. Reads ask tablesPresent() first and
 * answer as for an empty list when the tables are missing, while add() and addSoftBounce() go
 * through makeTables(), which creates them. Both writers end in addInTransaction(), which expects
 * validated addresses and an open transaction. A large send can either load() the keys into a
 * SuppressedSet or have suppressedAmong() join its recipients against the list. m_made, the one
 * changing member, spares later writes the table check.
 */
#include "addressbook/suppression_list.h"

#include "addressbook/address_validation.h"
#include "addressbook/postgres_database.h"
#include "addressbook/transfer/address_row.h"

#include <array>

namespace tarvolin {

// Raising one of the two version numbers alone stops the build, so the tables made by makeTables()
// and those of the server schema have to be brought forward together.
static_assert(SuppressionList::kSchemaVersion == pgschema::kSuppressionVersion,
              "the server's schema makes the suppression list's tables of this version");

namespace {

struct ReasonName {
    SuppressionReason reason;
    const char16_t* stored;
    const char16_t* word;
};

// The second column is what goes into the reason column of the database, so changing one of those
// texts makes rows already stored unrecognisable, and they would then read back as Manual. The
// third is only accepted as input and is never written.
constexpr std::array<ReasonName, 5> kReasons{{
    {SuppressionReason::Refused, u"退订", u"refused"},
    {SuppressionReason::HardBounce, u"退信", u"bounce"},
    {SuppressionReason::SoftBounces, u"多次软退信", u"soft"},
    {SuppressionReason::Manual, u"手动添加", u"manual"},
    {SuppressionReason::Imported, u"导入", u"imported"},
}};

QString timeText(const QDateTime& time)
{
    // The time is turned to UTC first, so the text ends in Z, as in 2024-03-01T08:00:00Z for 09:00
    // at one hour east. Qt::ISODate drops milliseconds, so an entry read back can differ from the
    // one added by less than a second.
    return time.toUTC().toString(Qt::ISODate);
}

QDateTime timeFromText(const QString& text)
{
    // Text that does not parse gives an invalid QDateTime rather than an error, so a damaged date
    // does not keep the row from being listed.
    return QDateTime::fromString(text, Qt::ISODate).toUTC();
}

QString keyOf(QStringView address)
{
    // The QString methods that write or look up a row take their key from here, and the UTF-8
    // paths use transfer::foldTrimmedUtf8 instead. The two have to agree byte for byte, or an
    // address stored through one would not be found through the other.
    return transfer::foldAddress(address);
}

// How many folded keys one text of a SuppressedSet holds before another is
// begun: the views into a text must not move while it grows.
constexpr std::size_t kChunkBytes = 1 << 20;

const QStringList kTables{QStringLiteral("SuppressionSchema"), QStringLiteral("Suppression"),
                          QStringLiteral("SuppressionRemoved"), QStringLiteral("SoftBounce")};

// The entry a row of "SELECT address, reason, added, evidence, run" reads.
SuppressionEntry entryOf(const RecordSet& row)
{
    // Columns are read by position, so each SELECT feeding this must keep that order. An unknown
    // reason becomes Manual, which keeps the address listed, and a NULL run becomes an empty
    // optional.
    return {row.text(0), suppressionReasonFromText(row.text(1)).value_or(SuppressionReason::Manual),
            timeFromText(row.text(2)), row.text(3), row.integer(4)};
}

// Runs a statement to its end, handing each row to `row`.
template <class Row>
Result<> eachRow(PreparedStatement& statement, Row row)
{
    QString error;
    for (;;) {
        const PreparedStatement::Step step = statement.step(&error);
        // Rows handed over before a failure stay with whatever the callback filled; both callers
        // return the error and drop their partial result.
        if (step == PreparedStatement::Step::Failed)
            return failure(error);
        if (step == PreparedStatement::Step::Done)
            return {};
        row(statement);
    }
}

} // namespace

QString suppressionReasonText(SuppressionReason reason)
{
    for (const ReasonName& name : kReasons) {
        if (name.reason == reason)
            return QString::fromUtf16(name.stored);
    }
    return {};
}

std::optional<SuppressionReason> suppressionReasonFromText(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    for (const ReasonName& name : kReasons) {
        // The stored text must match exactly, while the command word matches in either case: "
        // Bounce " is trimmed and gives HardBounce. Text that matches neither gives nullopt, and
        // the caller decides what that means.
        if (trimmed == QStringView(name.stored) ||
            trimmed.compare(QStringView(name.word), Qt::CaseInsensitive) == 0)
            return name.reason;
    }
    return std::nullopt;
}

bool SuppressedSet::contains(QStringView address) const
{
    // The UTF-8 bytes need a name of their own because the lookup only views them; a view of a
    // temporary would dangle before the set is searched.
    const QByteArray key = keyOf(address).toUtf8();
    return m_keys.contains(std::string_view(key.constData(), std::size_t(key.size())));
}

bool SuppressedSet::containsUtf8(std::string_view address) const
{
    // The keys are folded already; an ASCII address that needs no folding
    // is looked up as it stands.
    std::string folded;
    std::size_t begin = 0;
    std::size_t end = address.size();
    // Spaces and tabs are cut by moving two offsets, without copying, because the fold below takes
    // text whose ends are already trimmed. An address of blanks alone ends with begin equal to end
    // and is looked up as an empty key.
    while (begin < end && (address[begin] == ' ' || address[begin] == '\t'))
        ++begin;
    while (end > begin && (address[end - 1] == ' ' || address[end - 1] == '\t'))
        --end;
    transfer::foldTrimmedUtf8(address.substr(begin, end - begin), folded);
    return m_keys.contains(std::string_view(folded));
}

// Tells three cases apart: false when the tables are not all there, true when they can be used,
// and a failure when the query fails or the stored version is higher than this program knows.
// Callers must pass the failure on, since taking it for false would report a newer list as empty.
Result<bool> SuppressionList::tablesPresent()
{
    QString error;
    int found = 0;
    bool schema = false;
    for (const QString& table : kTables) {
        const Result<bool> there = hasTable(m_database, table);
        if (!there)
            return failure(there.error().text);
        if (*there) {
            ++found;
            // Relies on SuppressionSchema being the first name in kTables; reordering that list
            // would make this test watch the wrong table.
            schema = schema || table == kTables.front();
        }
    }
    // Without the version table there is nothing to query, so the answer is false even if other
    // tables exist; makeTables() then fills in what is missing.
    if (!schema)
        return false;
    std::unique_ptr<RecordSet> version = m_database.openRecordset(
        QStringLiteral("SELECT max(version) FROM SuppressionSchema"), {}, &error);
    if (!version)
        return failure(error);
    // max() over an empty table still gives one row, holding NULL, so value_or(0) is what handles
    // a version table without a record.
    const qint64 stored = version->eof() ? 0 : version->integer(0).value_or(0);
    if (stored > kSchemaVersion)
        return failure(suppressiontext::newerSchema(int(stored)));
    // The version record is written last, in the same transaction as the
    // tables: with it, all four are there.
    return found == 4;
}

// Must run inside the caller's transaction, so that a failure halfway leaves neither a part of the
// tables nor a version record without them. The IF NOT EXISTS clauses let it complete a partial
// set without disturbing rows already there.
Result<> SuppressionList::makeTables()
{
    if (m_made)
        return {};
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (*present) {
        m_made = true;
        return {};
    }
    // On a server the schema's owner made the tables with the rest.
    if (m_database.engine() == Database::Engine::Postgres)
        return failure(QStringLiteral("数据库中缺少屏蔽名单的表。"));
    static const QStringList statements = {
        // The compared form is the key: the list is read in its order and a
        // recipient is found by it.
        QStringLiteral("CREATE TABLE IF NOT EXISTS Suppression ("
                       "folded TEXT NOT NULL PRIMARY KEY, address TEXT NOT NULL, "
                       "reason TEXT NOT NULL, added TEXT NOT NULL, "
                       "evidence TEXT NOT NULL DEFAULT '', run INTEGER) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SuppressionRemoved ("
                       "id INTEGER PRIMARY KEY, folded TEXT NOT NULL, address TEXT NOT NULL, "
                       "reason TEXT NOT NULL, added TEXT NOT NULL, evidence TEXT NOT NULL, "
                       "removed TEXT NOT NULL, why TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS SuppressionRemovedFolded ON "
                       "SuppressionRemoved (folded)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SoftBounce ("
                       "folded TEXT NOT NULL PRIMARY KEY, count INTEGER NOT NULL, "
                       "last TEXT NOT NULL, evidence TEXT NOT NULL) WITHOUT ROWID"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS SuppressionSchema (version INTEGER NOT NULL)"),
    };
    QString error;
    for (const QString& statement : statements) {
        if (!m_database.execute(statement, {}, &error))
            return failure(error);
    }
    // Deleting before inserting keeps a single version row even when the table was there already.
    if (!m_database.execute(QStringLiteral("DELETE FROM SuppressionSchema"), {}, &error) ||
        !m_database.execute(QStringLiteral("INSERT INTO SuppressionSchema (version) VALUES (?)"),
                            {qint64(kSchemaVersion)}, &error))
        return failure(error);
    // This is set before the transaction commits, so it holds only if the commit follows. That is
    // why add(), when it owns the transaction, and addSoftBounce() remember the old value and put
    // it back on failure; otherwise a later write would skip creating tables that had been rolled
    // back.
    m_made = true;
    return {};
}

Result<qint64> SuppressionList::add(const QList<SuppressionEntry>& entries, Existing existing)
{
    // All entries are checked before anything is written, so one bad address refuses the whole
    // batch without touching the database, also when the caller owns the transaction and could not
    // have this part undone separately.
    for (const SuppressionEntry& entry : entries) {
        const QString address = entry.address.trimmed();
        if (address.isEmpty() || !IsValidEmail(address))
            return failure(suppressiontext::invalidAddress(entry.address));
    }
    if (m_joined)
        return addInTransaction(entries, existing);
    Transaction transaction(m_database);
    QString error;
    if (!transaction.begin(&error))
        return failure(error);
    const bool wasMade = m_made;
    const Result<qint64> added = addInTransaction(entries, existing);
    if (!added || !transaction.commit(&error)) {
        m_made = wasMade; // the tables went with the rollback
        return failure(added ? error : added.error().text);
    }
    return added;
}

Result<qint64> SuppressionList::addInTransaction(const QList<SuppressionEntry>& entries,
                                                 Existing existing)
{
    if (const Result<> made = makeTables(); !made)
        return failure(made.error().text);
    QString error;
    const QString sql =
        existing == Existing::Keep
            ? QStringLiteral("INSERT INTO Suppression (folded, address, reason, added, evidence, "
                             "run) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (folded) DO NOTHING")
            : QStringLiteral(
                  "INSERT INTO Suppression (folded, address, reason, added, evidence, run) "
                  "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (folded) DO UPDATE SET "
                  "address = excluded.address, reason = excluded.reason, added = excluded.added, "
                  "evidence = excluded.evidence, run = excluded.run");
    std::unique_ptr<PreparedStatement> insert = m_database.prepare(sql, &error);
    if (!insert)
        return failure(error);
    std::unique_ptr<PreparedStatement> present =
        m_database.prepare(QStringLiteral("SELECT 1 FROM Suppression WHERE folded = ?"), &error);
    if (!present)
        return failure(error);
    // Taken once, so that all undated entries of one call carry the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 added = 0;
    for (const SuppressionEntry& entry : entries) {
        const QByteArray key = keyOf(entry.address).toUtf8();
        const QByteArray address = entry.address.trimmed().toUtf8();
        const QByteArray reason = suppressionReasonText(entry.reason).toUtf8();
        const QByteArray date = timeText(entry.added.isValid() ? entry.added : now).toUtf8();
        const QByteArray evidence = entry.evidence.toUtf8();
        const auto view = [](const QByteArray& bytes) {
            return std::string_view(bytes.constData(), std::size_t(bytes.size()));
        };
        present->reset();
        if (!present->bindText(1, view(key), &error))
            return failure(error);
        const PreparedStatement::Step found = present->step(&error);
        if (found == PreparedStatement::Step::Failed)
            return failure(error);
        if (found == PreparedStatement::Step::Done)
            ++added;
        // Both statements are reused for the whole batch and have to be reset before new values
        // are bound; resetting the lookup here also ends its read before the insert changes the
        // same table.
        present->reset();
        insert->reset();
        if (!insert->bindText(1, view(key), &error) ||
            !insert->bindText(2, view(address), &error) ||
            !insert->bindText(3, view(reason), &error) ||
            !insert->bindText(4, view(date), &error) ||
            !insert->bindText(5, view(evidence), &error) ||
            !(entry.run ? insert->bindInt64(6, *entry.run, &error) : insert->bindNull(6, &error)))
            return failure(error);
        if (insert->step(&error) == PreparedStatement::Step::Failed)
            return failure(error);
        insert->reset();
    }
    return added;
}

Result<bool> SuppressionList::remove(const QString& address, const QString& why)
{
    // Checked before the database is asked, so a missing reason is an error even for an address
    // that is not on the list.
    if (why.trimmed().isEmpty())
        return failure(suppressiontext::kNoWhy);
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (!*present)
        return false;
    const QString key = keyOf(address);
    Transaction transaction(m_database);
    QString error;
    if (!transaction.begin(&error))
        return failure(error);
    std::unique_ptr<RecordSet> rows = m_database.openRecordset(
        QStringLiteral("SELECT 1 FROM Suppression WHERE folded = ?"), {key}, &error);
    if (!rows)
        return failure(error);
    // Returning here leaves the transaction without a commit; nothing has been written, so nothing
    // is lost.
    if (rows->eof())
        return false;
    // Closes the reading query before the same table is changed.
    rows.reset();
    // The history row is copied out of Suppression by the database itself, so it has to be written
    // before the DELETE; in the other order the SELECT would find nothing and the removal would
    // leave no trace. The || chain stops at the first failure, before the commit, so the steps
    // take effect together or not at all.
    if (!m_database.execute(
            QStringLiteral("INSERT INTO SuppressionRemoved (folded, address, reason, added, "
                           "evidence, removed, why) SELECT folded, address, reason, added, "
                           "evidence, ?, ? FROM Suppression WHERE folded = ?"),
            {timeText(QDateTime::currentDateTimeUtc()), why.trimmed(), key}, &error) ||
        !m_database.execute(QStringLiteral("DELETE FROM Suppression WHERE folded = ?"), {key},
                            &error) ||
        // Counted anew after a removal: earlier bounces do not count twice.
        !m_database.execute(QStringLiteral("DELETE FROM SoftBounce WHERE folded = ?"), {key},
                            &error) ||
        !transaction.commit(&error))
        return failure(error);
    return true;
}

Result<std::optional<SuppressionEntry>> SuppressionList::lookup(const QString& address)
{
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (!*present)
        return std::optional<SuppressionEntry>();
    QString error;
    std::unique_ptr<RecordSet> rows = m_database.openRecordset(
        QStringLiteral("SELECT address, reason, added, evidence, run FROM Suppression "
                       "WHERE folded = ?"),
        {keyOf(address)}, &error);
    if (!rows)
        return failure(error);
    if (rows->eof())
        return std::optional<SuppressionEntry>();
    return std::optional(entryOf(*rows));
}

Result<bool> SuppressionList::contains(const QString& address)
{
    const Result<std::optional<SuppressionEntry>> entry = lookup(address);
    if (!entry)
        return failure(entry.error().text);
    // A failed lookup was passed on above, so false here means the address is not listed and never
    // that the database could not be read.
    return entry->has_value();
}

Result<qint64> SuppressionList::number(const QString& sql, const QList<SqlValue>& values)
{
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    // A missing table means nothing was ever counted. The check also keeps the query from failing
    // on a table that does not exist.
    if (!*present)
        return 0;
    QString error;
    std::unique_ptr<RecordSet> rows = m_database.openRecordset(sql, values, &error);
    if (!rows)
        return failure(error);
    return rows->eof() ? 0 : rows->integer(0).value_or(0);
}

Result<QList<SuppressionEntry>> SuppressionList::entriesOf(const QString& sql,
                                                           const QList<SqlValue>& values)
{
    QString error;
    std::unique_ptr<RecordSet> rows = m_database.openRecordset(sql, values, &error);
    if (!rows)
        return failure(error);
    QList<SuppressionEntry> entries;
    while (!rows->eof()) {
        // The loop reads the current row and then moves on, so the record set is expected to stand
        // on its first row when opened. A failing moveNext() discards what was gathered instead of
        // returning a shortened list.
        entries.append(entryOf(*rows));
        if (!rows->moveNext(&error))
            return failure(error);
    }
    return entries;
}

Result<qint64> SuppressionList::count()
{
    return number(QStringLiteral("SELECT count(*) FROM Suppression"), {});
}

Result<QList<SuppressionEntry>> SuppressionList::list(qint64 offset, qint64 limit)
{
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    // A limit of zero or less is answered here because SQLite takes a negative LIMIT as no limit
    // and would return the whole table. A negative offset is treated as 0 below.
    if (!*present || limit <= 0)
        return QList<SuppressionEntry>();
    return entriesOf(QStringLiteral("SELECT address, reason, added, evidence, run FROM Suppression "
                                    "ORDER BY folded LIMIT ? OFFSET ?"),
                     {limit, std::max<qint64>(offset, 0)});
}

namespace {

// The LIKE pattern of a search: the text's A to Z folded as the compared
// form has them, its wildcards taken literally.
QString containsPattern(const QString& part)
{
    QString pattern;
    for (const QChar c : part.trimmed()) {
        // Backslash is escaped too, as it is the ESCAPE character of kMatching. Searching for
        // 50%_A gives the pattern %50\%\_a%, which finds that text and not just anything starting
        // with 50.
        if (c == u'%' || c == u'_' || c == u'\\')
            pattern += u'\\';
        pattern += (c >= u'A' && c <= u'Z') ? c.toLower() : c;
    }
    return u'%' + pattern + u'%';
}

// Either form matches: the compared one (A to Z folded, domains in their
// ASCII form) and the address as given (a domain's own letters).
const QString kMatching =
    QStringLiteral(" WHERE folded LIKE ?1 ESCAPE '\\' OR lower(address) LIKE ?1 ESCAPE '\\'");

} // namespace

Result<QList<SuppressionEntry>> SuppressionList::find(const QString& part, qint64 offset,
                                                      qint64 limit)
{
    if (part.trimmed().isEmpty())
        return list(offset, limit);
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (!*present || limit <= 0)
        return QList<SuppressionEntry>();
    return entriesOf(
        QStringLiteral("SELECT address, reason, added, evidence, run FROM Suppression") +
            kMatching + QStringLiteral(" ORDER BY folded LIMIT ?2 OFFSET ?3"),
        {containsPattern(part), limit, std::max<qint64>(offset, 0)});
}

Result<qint64> SuppressionList::countMatching(const QString& part)
{
    if (part.trimmed().isEmpty())
        return count();
    return number(QStringLiteral("SELECT count(*) FROM Suppression") + kMatching,
                  {containsPattern(part)});
}

Result<QList<SuppressionRemoval>> SuppressionList::removals(const QString& address)
{
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    QList<SuppressionRemoval> found;
    if (!*present)
        return found;
    QString error;
    std::unique_ptr<RecordSet> rows =
        address.isEmpty()
            ? m_database.openRecordset(
                  QStringLiteral("SELECT address, reason, removed, why FROM SuppressionRemoved "
                                 "ORDER BY id"),
                  {}, &error)
            : m_database.openRecordset(
                  QStringLiteral("SELECT address, reason, removed, why FROM SuppressionRemoved "
                                 "WHERE folded = ? ORDER BY id"),
                  {keyOf(address)}, &error);
    if (!rows)
        return failure(error);
    // The ids grow as removals are recorded, so ordering by id gives the oldest first without
    // relying on the stored times. An address removed twice appears twice.
    while (!rows->eof()) {
        found.append({rows->text(0),
                      suppressionReasonFromText(rows->text(1)).value_or(SuppressionReason::Manual),
                      timeFromText(rows->text(2)), rows->text(3)});
        if (!rows->moveNext(&error))
            return failure(error);
    }
    return found;
}

Result<SuppressedSet> SuppressionList::load()
{
    SuppressedSet set;
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (!*present)
        return set;
    QString error;
    std::unique_ptr<PreparedStatement> rows =
        m_database.prepare(QStringLiteral("SELECT folded FROM Suppression"), &error);
    if (!rows)
        return failure(error);
    std::string* chunk = nullptr;
    const Result<> read = eachRow(*rows, [&](PreparedStatement& row) {
        const std::string_view key = row.utf8(0);
        // A chunk is never filled past its reserved capacity, since growing would move its
        // characters and leave the views in m_keys dangling. With a capacity of 1,048,576 bytes,
        // of which 1,048,570 are used, a key of 20 bytes starts a new chunk. A key longer than
        // kChunkBytes gets a chunk of its own size.
        if (!chunk || chunk->size() + key.size() > chunk->capacity()) {
            set.m_chunks.emplace_back();
            chunk = &set.m_chunks.back();
            chunk->reserve(std::max(kChunkBytes, key.size()));
            // The earlier chunks' texts stay where they are: a vector of
            // strings moves the string objects, and a long string's text
            // with them, but never reallocates its characters.
        }
        // The offset is noted before appending, because that is where the new key begins. Keys lie
        // end to end without separators, and each view carries its own length.
        const std::size_t at = chunk->size();
        chunk->append(key);
        set.m_keys.emplace(chunk->data() + at, key.size());
    });
    if (!read)
        return failure(read.error().text);
    return set;
}

Result<std::vector<qsizetype>> SuppressionList::suppressedAmong(const QStringList& addresses)
{
    std::vector<qsizetype> found;
    const Result<bool> present = tablesPresent();
    if (!present)
        return failure(present.error().text);
    if (!*present || addresses.isEmpty())
        return found;
    // The recipients go into a temporary table (which is not part of the
    // file) and meet the list in one join through its key: measured faster
    // than reading a list of a million into memory, or a lookup per
    // recipient (bench/bench_suppression.cpp).
    QString error;
    // The temporary table lives as long as the connection, so it may exist from an earlier call,
    // and a call that failed may have left rows in it. Clearing it first keeps the positions, its
    // primary key, from colliding.
    if (!m_database.execute(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS SuppressionCheck ("
                                           "position INTEGER PRIMARY KEY, folded TEXT NOT NULL)"),
                            {}, &error) ||
        !m_database.execute(QStringLiteral("DELETE FROM temp.SuppressionCheck"), {}, &error))
        return failure(error);
    // When the caller holds the transaction, this object is created but never begun, and the
    // commit at the end is skipped by the same test.
    Transaction transaction(m_database);
    if (!m_joined && !transaction.begin(&error))
        return failure(error);
    std::unique_ptr<PreparedStatement> insert = m_database.prepare(
        QStringLiteral("INSERT INTO temp.SuppressionCheck (position, folded) VALUES (?, ?)"),
        &error);
    if (!insert)
        return failure(error);
    // One buffer is reused for all the folded keys, which spares an allocation for most recipients
    // of a long list.
    std::string folded;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QByteArray utf8 = addresses[i].trimmed().toUtf8();
        transfer::foldTrimmedUtf8(std::string_view(utf8.constData(), std::size_t(utf8.size())),
                                  folded);
        insert->reset();
        if (!insert->bindInt64(1, i, &error) || !insert->bindText(2, folded, &error) ||
            insert->step(&error) == PreparedStatement::Step::Failed)
            return failure(error);
        insert->reset();
    }
    // This destroys the prepared statement, unlike insert->reset() above, which only readies it
    // for another row.
    insert.reset();
    // In SQLite, CROSS JOIN fixes the order of the loops: the recipients are walked by position
    // and each is looked up in Suppression through its primary key. A plain JOIN would leave the
    // planner free to scan the whole list instead.
    std::unique_ptr<PreparedStatement> joined = m_database.prepare(
        QStringLiteral("SELECT c.position FROM temp.SuppressionCheck c CROSS JOIN Suppression s "
                       "ON s.folded = c.folded ORDER BY c.position"),
        &error);
    if (!joined)
        return failure(error);
    const Result<> read = eachRow(*joined, [&](PreparedStatement& row) {
        const std::string_view position = row.utf8(0);
        found.push_back(
            qsizetype(QByteArrayView(position.data(), qsizetype(position.size())).toLongLong()));
    });
    if (!read)
        return failure(read.error().text);
    joined.reset();
    if (!m_database.execute(QStringLiteral("DELETE FROM temp.SuppressionCheck"), {}, &error))
        return failure(error);
    if (!m_joined && !transaction.commit(&error))
        return failure(error);
    return found;
}

Result<SoftBounceCount> SuppressionList::addSoftBounce(const QString& address,
                                                       const QString& evidence,
                                                       std::optional<qint64> run,
                                                       const QDateTime& when)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty() || !IsValidEmail(trimmed))
        return failure(suppressiontext::invalidAddress(address));
    // The same time is used for the bounce record and, if the limit is reached, for the date on
    // the list.
    const QDateTime time = when.isValid() ? when : QDateTime::currentDateTimeUtc();
    Transaction transaction(m_database);
    QString error;
    if (!m_joined && !transaction.begin(&error))
        return failure(error);
    const bool wasMade = m_made;
    // Restores m_made as well as reporting the error, so every failure after this point must leave
    // through it; a plain return would keep the flag set for tables that were rolled back.
    const auto fail = [&](const QString& text) -> Result<SoftBounceCount> {
        m_made = wasMade;
        return failure(text);
    };
    if (const Result<> made = makeTables(); !made)
        return fail(made.error().text);
    const QString key = keyOf(trimmed);
    // The first bounce inserts a count of 1 and later ones raise it in the same statement, so no
    // separate read is needed to choose between them. Only the latest time and evidence are kept.
    if (!m_database.execute(
            QStringLiteral("INSERT INTO SoftBounce (folded, count, last, evidence) "
                           "VALUES (?1, 1, ?2, ?3) ON CONFLICT (folded) DO UPDATE SET "
                           "count = SoftBounce.count + 1, last = ?2, evidence = ?3"),
            {key, timeText(time), evidence}, &error))
        return fail(error);
    std::unique_ptr<RecordSet> rows = m_database.openRecordset(
        QStringLiteral("SELECT count FROM SoftBounce WHERE folded = ?"), {key}, &error);
    if (!rows)
        return fail(error);
    SoftBounceCount result;
    result.count = rows->eof() ? 0 : rows->integer(0).value_or(0);
    rows.reset();
    // The first and second bounce only count. The third gives count 3 and adds the address; a
    // fourth gives 4 and tries again, but Keep leaves the entry alone, so suppressed is false. An
    // address listed for another reason likewise keeps that reason. After remove() has deleted the
    // count, the next bounce starts at 1.
    if (result.count >= kSoftBouncesToSuppress) {
        SuppressionEntry entry{trimmed, SuppressionReason::SoftBounces, time, evidence, run};
        // Calls addInTransaction() and not add(), which in Own mode would begin a second
        // transaction inside this one. The count and the entry are thus committed together.
        const Result<qint64> added = addInTransaction({entry}, Existing::Keep);
        if (!added)
            return fail(added.error().text);
        result.suppressed = *added > 0;
    }
    if (!m_joined && !transaction.commit(&error))
        return fail(error);
    return result;
}

Result<qint64> SuppressionList::softBounces(const QString& address)
{
    // An address without a recorded bounce has no row, which number() turns into 0.
    return number(QStringLiteral("SELECT count FROM SoftBounce WHERE folded = ?"),
                  {keyOf(address)});
}

namespace suppressiontext {

QString invalidAddress(const QString& address)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("屏蔽名单不收空地址");
    // Both values go into one arg() call, which replaces the markers in a single pass; with
    // chained calls, a %2 inside the address itself would be replaced by the problem text.
    return QStringLiteral("不是有效的邮件地址: %1 (%2)").arg(trimmed, emailProblem(trimmed));
}

QString newerSchema(int version)
{
    return QStringLiteral("屏蔽名单由较新版本的程序建立 (版本 %1, 本程序只认识版本 %2), "
                          "本程序不能读写它")
        .arg(version)
        .arg(SuppressionList::kSchemaVersion);
}

} // namespace suppressiontext

} // namespace tarvolin
