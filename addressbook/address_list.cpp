#include "addressbook/address_list.h"

#include "addressbook/postgres_database.h"
#include "addressbook/recipient.h"
#include "app/app_state.h"

#include <QHash>
#include <QSet>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

namespace tarvolin {

QString addressListStatement(const QString& condition)
{
    // The columns by name, so that a table whose columns stand in another
    // order still reads ID, email, company, product.
    QString sql = QStringLiteral("SELECT ID, email, company, product FROM MailList");
    if (!condition.isEmpty())
        sql += QStringLiteral(" WHERE (") + condition + u')';
    return sql + QStringLiteral(" ORDER BY email");
}

namespace {

using RowSink = std::function<void(const std::array<QByteArrayView, AddressGrid::kColumns>&)>;
using Cells = std::array<QByteArrayView, AddressGrid::kColumns>;

constexpr qint64 kProgressEvery = 4096;

// The positions of the result that a query keeps: those after skip, at most
// limit of them (64-bit, so that no range can overflow).
struct KeptRange {
    qint64 skip = 0;
    qint64 limit = 0;

    explicit KeptRange(const AddressQuery& query)
        : skip(std::max<qint64>(qint64(query.first) - 1, 0))
        , limit(std::max<qint64>(qint64(query.last) - qint64(query.first) + 1, 0))
    {
    }
    bool keepsAll() const { return skip == 0 && limit >= std::numeric_limits<qint32>::max(); }
    // The rows kept of a result of total rows.
    qint64 keptOf(qint64 total) const { return std::clamp<qint64>(total - skip, 0, limit); }
};

// The engine's NOCASE collation, byte for byte: the ASCII letters folded to
// lower case, compared as unsigned bytes up to the shorter length (a zero
// byte that both texts hold at the same place ends the comparison), then the
// shorter text first.
inline uchar foldAscii(uchar c)
{
    return c >= 'A' && c <= 'Z' ? uchar(c + ('a' - 'A')) : c;
}

int compareNoCase(QByteArrayView left, QByteArrayView right)
{
    const auto* a = reinterpret_cast<const uchar*>(left.data());
    const auto* b = reinterpret_cast<const uchar*>(right.data());
    const qsizetype shorter = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < shorter; ++i) {
        if (a[i] == 0 || foldAscii(a[i]) != foldAscii(b[i])) {
            const int difference = int(foldAscii(a[i])) - int(foldAscii(b[i]));
            if (difference != 0)
                return difference;
            break; // a zero byte in both
        }
    }
    return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
}

// The order of the values of a column as the engine sorts them: Null first,
// then texts in the column's collation (NOCASE), then blobs by their bytes.
int compareValues(RecordSet::Kind leftKind, QByteArrayView left, RecordSet::Kind rightKind,
                  QByteArrayView right)
{
    if (leftKind != rightKind)
        return leftKind < rightKind ? -1 : 1;
    if (leftKind == RecordSet::Kind::Blob) {
        const int bytes = std::memcmp(left.data(), right.data(),
                                      std::size_t(std::min(left.size(), right.size())));
        if (bytes != 0 || left.size() == right.size())
            return bytes;
        return left.size() < right.size() ? -1 : 1;
    }
    return compareNoCase(left, right);
}

// The first sixteen bytes of an address as NOCASE sees them (up to a zero
// byte, then zeros) settle most comparisons without reaching the texts.
std::array<quint64, 2> keyPrefix(RecordSet::Kind kind, QByteArrayView text);

// One row of a read into AddressRows, for a sort in place: its position in
// the read with the prefix of its address.
struct OrderKey {
    std::array<quint64, 2> prefix{};
    quint32 row = 0; // position in the read, which is the order of the row ID
    RecordSet::Kind kind = RecordSet::Kind::Null;
};

std::array<quint64, 2> keyPrefix(RecordSet::Kind kind, QByteArrayView text)
{
    std::array<quint64, 2> prefix{};
    const qsizetype n = std::min<qsizetype>(text.size(), 16);
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = uchar(text[i]);
        if (c == 0 && kind != RecordSet::Kind::Blob)
            break;
        prefix[std::size_t(i / 8)] |= quint64(kind == RecordSet::Kind::Blob ? c : foldAscii(c))
                                      << (8 * (7 - i % 8));
    }
    return prefix;
}

// Sorts keys by less. With keepOn, in slices and merges of a bounded size,
// asking keepOn between them, so that a load stopped while it sorts stops
// soon; false when keepOn stopped it (the keys are then in no particular
// order). Without, in one piece, which needs no memory beside the keys.
template <typename Key, typename Less>
bool sortKeys(std::vector<Key>& keys, const Less& less, const std::function<bool()>& keepOn)
{
    if (!keepOn) {
        std::sort(keys.begin(), keys.end(), less);
        return true;
    }
    constexpr std::size_t kSlice = 32768;
    const std::size_t size = keys.size();
    for (std::size_t from = 0; from < size; from += kSlice) {
        if (!keepOn())
            return false;
        std::sort(keys.begin() + qsizetype(from),
                  keys.begin() + qsizetype(std::min(size, from + kSlice)), less);
    }
    for (std::size_t width = kSlice; width < size; width *= 2) {
        for (std::size_t from = 0; from + width < size; from += 2 * width) {
            if (!keepOn())
                return false;
            std::inplace_merge(keys.begin() + qsizetype(from),
                               keys.begin() + qsizetype(from + width),
                               keys.begin() + qsizetype(std::min(size, from + 2 * width)), less);
        }
    }
    return true;
}

// The companies or business scopes already stored in a RecordStore, which a
// list holds few of many times over: each is given a number, up to a bound,
// by which later records name it. A column whose texts seldom repeat stops
// looking them up.
class SharedTexts {
public:
    static constexpr quint32 kNone = std::numeric_limits<quint32>::max();

    // The number of a text stored before that is the same as text, or kNone.
    quint32 find(QByteArrayView text)
    {
        if (!m_looking || text.size() < kShortest)
            return kNone;
        ++m_lookups;
        if (const auto found = m_numbers.constFind(text); found != m_numbers.cend()) {
            ++m_found;
            return found.value();
        }
        if (m_lookups == kTrial && m_found * 4 < m_lookups) {
            m_looking = false;
            m_numbers = {};
        }
        return kNone;
    }
    // Whether add would take a text like this one.
    bool wants(QByteArrayView text) const
    {
        return m_looking && text.size() >= kShortest && m_places.size() < kMaxTexts;
    }
    // A text just stored (the view into the store) at place.
    void add(QByteArrayView stored, quint64 place)
    {
        if (!m_looking || stored.size() < kShortest || m_places.size() >= kMaxTexts)
            return;
        m_numbers.insert(stored, quint32(m_places.size()));
        m_places.push_back(place);
    }
    quint64 place(quint32 number) const { return m_places[number]; }

private:
    static constexpr qsizetype kShortest = 3; // a number takes up to two bytes
    static constexpr std::size_t kMaxTexts = 8192;
    static constexpr qint64 kTrial = 65536;

    QHash<QByteArrayView, quint32> m_numbers;
    std::vector<quint64> m_places;
    qint64 m_lookups = 0;
    qint64 m_found = 0;
    bool m_looking = true;
};

// The texts of rows kept apart from any grid, each row one record in large
// blocks that never move: the address first, then ID, company and product,
// each after a header (seven bits a byte) that holds its length twice over,
// or, for a company or business scope stored before, that text's number
// twice over plus one. A record is named by its place, which grows in the
// order the rows were stored.
class RecordStore {
public:
    quint64 store(const Cells& cells)
    {
        std::array<quint64, AddressGrid::kColumns> headers{};
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < kRecordOrder.size(); ++i) {
            const QByteArrayView text = cells[std::size_t(kRecordOrder[i])];
            const quint32 number =
                i >= kFirstShared ? m_shared[i - kFirstShared].find(text) : SharedTexts::kNone;
            headers[i] =
                number != SharedTexts::kNone ? quint64(number) << 1 | 1 : quint64(text.size()) << 1;
            bytes += headerBytes(headers[i]) + (headers[i] & 1 ? 0 : std::size_t(text.size()));
        }
        if (m_blocks.empty() || m_size - m_used < bytes) {
            m_size = std::max(kBlockBytes, bytes);
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_size));
            m_used = 0;
        }
        const quint64 place = placeOf(m_used);
        char* const start = m_blocks.back().get() + m_used;
        char* target = start;
        for (std::size_t i = 0; i < kRecordOrder.size(); ++i) {
            const quint64 textPlace = placeOf(m_used + std::size_t(target - start));
            for (quint64 rest = headers[i];; rest >>= 7) {
                *target++ = char(rest < 0x80 ? rest : (rest & 0x7f) | 0x80);
                if (rest < 0x80)
                    break;
            }
            if (headers[i] & 1)
                continue;
            const QByteArrayView text = cells[std::size_t(kRecordOrder[i])];
            if (!text.isEmpty())
                std::memcpy(target, text.data(), std::size_t(text.size()));
            if (i >= kFirstShared)
                m_shared[i - kFirstShared].add(QByteArrayView(target, text.size()), textPlace);
            target += text.size();
        }
        m_used += bytes;
        m_bytes += qint64(bytes);
        return place;
    }

    // The address of the record at place.
    QByteArrayView address(quint64 place) const
    {
        const char* at = recordAt(place);
        return text(at);
    }

    Cells cells(quint64 place) const
    {
        Cells cells;
        const char* at = recordAt(place);
        for (std::size_t i = 0; i < kRecordOrder.size(); ++i)
            cells[std::size_t(kRecordOrder[i])] =
                text(at, i >= kFirstShared ? &m_shared[i - kFirstShared] : nullptr);
        return cells;
    }

    qint64 bytes() const { return m_bytes; }

private:
    static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
    static constexpr std::array<int, AddressGrid::kColumns> kRecordOrder = {1, 0, 2, 3};
    static constexpr std::size_t kFirstShared = 2; // company and product

    static std::size_t headerBytes(quint64 header)
    {
        std::size_t bytes = 1;
        for (; header >= 0x80; header >>= 7)
            ++bytes;
        return bytes;
    }
    quint64 placeOf(std::size_t offset) const
    {
        return (quint64(m_blocks.size() - 1) << 32) | offset;
    }
    const char* recordAt(quint64 place) const
    {
        return m_blocks[std::size_t(place >> 32)].get() + (place & 0xffffffffU);
    }
    // Reads the text at `at` and steps past it; a number names a text of
    // shared.
    QByteArrayView text(const char*& at, const SharedTexts* shared = nullptr) const
    {
        quint64 header = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = uchar(*at++);
            header |= quint64(byte & 0x7f) << shift;
            if (byte < 0x80)
                break;
        }
        if (header & 1) {
            const char* stored = recordAt(shared->place(quint32(header >> 1)));
            return text(stored);
        }
        const QByteArrayView view(at, qsizetype(header >> 1));
        at += header >> 1;
        return view;
    }

    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;
    std::size_t m_size = 0;
    qint64 m_bytes = 0;
    std::array<SharedTexts, 2> m_shared;
};

// The rows of a read in the order of the address, ties by row ID, of which
// only the first `keep` are wanted: while fewer were read, every row is kept;
// after that the kept ones form a heap whose top is the last of them in
// that order, and a row read is stored only when it goes before that one,
// which then leaves. The texts of rows that left are given back whenever
// they outgrow those of the rows kept.
class OrderedRows {
public:
    explicit OrderedRows(qint64 keep)
        : m_keep(std::max<qint64>(keep, 0))
    {
    }

    void add(RecordSet::Kind kind, const Cells& cells)
    {
        if (m_keep == 0)
            return;
        const std::array<quint64, 2> prefix = keyPrefix(kind, cells[1]);
        if (qint64(m_keys.size()) < m_keep) {
            m_keys.push_back({prefix, tagOf(kind, m_records.store(cells))});
            return;
        }
        const Less less{this};
        if (!m_heap) {
            std::make_heap(m_keys.begin(), m_keys.end(), less);
            m_heap = true;
        }
        // A row read later that ties with the last one kept goes after it.
        if (!less.before(kind, prefix, cells[1], m_keys.front()))
            return;
        std::pop_heap(m_keys.begin(), m_keys.end(), less);
        m_keys.back() = {prefix, tagOf(kind, m_records.store(cells))};
        std::push_heap(m_keys.begin(), m_keys.end(), less);
        if (++m_left > m_keys.size() && m_records.bytes() > kCompactFrom)
            compact();
    }

    // Puts the rows kept in order (see sortKeys).
    bool sort(const std::function<bool()>& keepOn)
    {
        m_heap = false;
        return sortKeys(m_keys, Less{this}, keepOn);
    }

    qint64 size() const { return qint64(m_keys.size()); }
    Cells cells(qint64 at) const { return m_records.cells(m_keys[std::size_t(at)].tag & kPlace); }

private:
    // The prefix of the address (keyPrefix), and the kind of its value and
    // the place of the record in one word.
    struct Key {
        std::array<quint64, 2> prefix{};
        quint64 tag = 0;
    };
    static constexpr quint64 kPlace = (quint64(1) << 62) - 1;
    static constexpr qint64 kCompactFrom = qint64(1) << 20;

    static quint64 tagOf(RecordSet::Kind kind, quint64 place)
    {
        return quint64(kind) << 62 | place;
    }
    static RecordSet::Kind kindOf(const Key& key) { return RecordSet::Kind(key.tag >> 62); }

    struct Less {
        const OrderedRows* rows;
        bool operator()(const Key& a, const Key& b) const
        {
            if (kindOf(a) != kindOf(b))
                return kindOf(a) < kindOf(b);
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            const int order = compareValues(kindOf(a), rows->m_records.address(a.tag & kPlace),
                                            kindOf(b), rows->m_records.address(b.tag & kPlace));
            return order != 0 ? order < 0 : a.tag < b.tag;
        }
        // Whether a row not yet stored goes before the kept one.
        bool before(RecordSet::Kind kind, const std::array<quint64, 2>& prefix,
                    QByteArrayView address, const Key& kept) const
        {
            if (kind != kindOf(kept))
                return kind < kindOf(kept);
            if (prefix != kept.prefix)
                return prefix < kept.prefix;
            return compareValues(kind, address, kind, rows->m_records.address(kept.tag & kPlace)) <
                   0;
        }
    };

    // Stores the texts of the rows kept anew, in the order they were read.
    void compact()
    {
        std::sort(m_keys.begin(), m_keys.end(),
                  [](const Key& a, const Key& b) { return (a.tag & kPlace) < (b.tag & kPlace); });
        RecordStore records;
        for (Key& key : m_keys)
            key.tag = tagOf(kindOf(key), records.store(m_records.cells(key.tag & kPlace)));
        m_records = std::move(records);
        std::make_heap(m_keys.begin(), m_keys.end(), Less{this});
        m_left = 0;
    }

    qint64 m_keep;
    RecordStore m_records;
    std::vector<Key> m_keys;
    bool m_heap = false;
    std::size_t m_left = 0;
};

// Bytes copied into blocks that never move, so that the views of those
// stored stay valid while more are added.
class ByteBlocks {
public:
    QByteArrayView add(QByteArrayView bytes)
    {
        const auto size = std::size_t(bytes.size());
        if (size == 0)
            return QByteArrayView(bytes.data(), 0);
        if (m_blocks.empty() || m_size - m_used < size) {
            m_size = std::max(kBlockBytes, size);
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_size));
            m_used = 0;
        }
        char* const at = m_blocks.back().get() + m_used;
        std::memcpy(at, bytes.data(), size);
        m_used += size;
        return QByteArrayView(at, bytes.size());
    }

private:
    static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;
    std::size_t m_size = 0;
};

// The companies or business scopes of recipients as texts, each named by
// its place: one that recurs is decoded once and its rows share that copy
// (SharedTexts numbers them and bounds how many are looked up).
class DecodedTexts {
public:
    quint32 place(QByteArrayView bytes)
    {
        if (bytes.isEmpty())
            return bytes.data() ? kEmpty : kNull; // no memory of their own
        if (const quint32 number = m_numbers.find(bytes); number != SharedTexts::kNone)
            return quint32(m_numbers.place(number));
        const auto place = quint32(m_texts.size());
        m_texts.append(QString::fromUtf8(bytes));
        if (m_numbers.wants(bytes))
            m_numbers.add(m_bytes.add(bytes), place);
        return place;
    }
    // Safe on several threads at once once no more texts are added.
    const QString& text(quint32 place) const { return m_texts.at(place); }
    // The text of bytes, kept only when it may recur.
    QString text(QByteArrayView bytes)
    {
        if (bytes.isEmpty())
            return QString::fromUtf8(bytes);
        if (const quint32 number = m_numbers.find(bytes); number != SharedTexts::kNone)
            return m_texts.at(qsizetype(m_numbers.place(number)));
        QString text = QString::fromUtf8(bytes);
        if (m_numbers.wants(bytes)) {
            m_numbers.add(m_bytes.add(bytes), quint64(m_texts.size()));
            m_texts.append(text);
        }
        return text;
    }

private:
    static constexpr quint32 kNull = 0;
    static constexpr quint32 kEmpty = 1;

    SharedTexts m_numbers;
    ByteBlocks m_bytes;
    QList<QString> m_texts{QString::fromUtf8(QByteArrayView()),
                           QString::fromUtf8(QByteArrayView("", 0))};
};

// The email column sorts in the engine's NOCASE collation as a text column:
// only then can a read in the order of the row ID be put in the order of the
// address here, exactly as the index gives it.
bool addressSortsHere(Database& database)
{
    const Result<ColumnDeclaration> email =
        database.columnDeclaration(addresstable::kTable, addresstable::kEmail);
    if (!email || email->collation.compare(u"NOCASE", Qt::CaseInsensitive) != 0)
        return false;
    // Text affinity: the engine keeps no numbers in such a column.
    const QString type = email->type.toUpper();
    return !type.contains(u"INT") &&
           (type.contains(u"CHAR") || type.contains(u"CLOB") || type.contains(u"TEXT"));
}

QString scanStatement(const QString& condition)
{
    QString sql = QStringLiteral("SELECT ID, email, company, product FROM MailList");
    if (!condition.isEmpty())
        sql += QStringLiteral(" WHERE (") + condition + u')';
    return sql + QStringLiteral(" ORDER BY rowid");
}

// Reads the records of the scan to their end, handing each row to add, with
// progress now and then. Sets stopped or the failure on outcome; the rows
// read up to either were handed to add.
template <typename Add>
void scanRows(RecordSet& records, const KeptRange& range, AddressListResult& outcome,
              const LoadProgress& progress, const Add& add)
{
    QString error;
    Cells cells;
    while (!records.eof()) {
        // The kind before the texts, which make every value a text.
        const RecordSet::Kind kind = records.kind(1);
        for (int k = 0; k < AddressGrid::kColumns; ++k)
            cells[std::size_t(k)] = records.utf8(k);
        add(kind, cells);
        ++outcome.total;
        if (progress && outcome.total % kProgressEvery == 0 &&
            !progress(outcome.total, range.keptOf(outcome.total))) {
            outcome.stopped = true;
            return;
        }
        if (!records.moveNext(&error)) {
            outcome.result = failure(error);
            return;
        }
    }
}

// The ordered read: the rows that the condition keeps, in the order of the
// row ID (the table's own order, or the index's for a test of the address),
// then sorted here by address, ties by row ID. Only the rows up to the last
// position kept are held, with their texts; a filter that keeps few rows
// sorts only those. The kept positions are handed over in order: into rows
// (appended) or, when rows is null, to the sink. The rows read up to a
// failure are handed over in order too; those of a stopped load as they
// were read, since whoever stops a load has no use for their order.
AddressListResult readSorted(Database& database, const AddressQuery& query,
                             const QList<SqlValue>& values, AddressRows* rows, const RowSink& sink,
                             const LoadProgress& progress)
{
    AddressListResult outcome;
    QString error;
    const std::unique_ptr<RecordSet> records =
        database.openRecordset(scanStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = failure(error);
        return outcome;
    }
    const KeptRange range(query);
    std::function<bool()> keepOn;
    if (progress)
        keepOn = [&] {
            return progress(outcome.total, range.keptOf(outcome.total));
        };

    if (rows && rows->size() == 0 && range.keepsAll()) {
        // The whole list for a grid: read into the grid's own rows and put
        // in order in place, so that the texts are not copied.
        AddressRows read;
        std::vector<OrderKey> keys;
        scanRows(*records, range, outcome, progress, [&](RecordSet::Kind kind, const Cells& cells) {
            keys.push_back({keyPrefix(kind, cells[1]), quint32(read.size()), kind});
            read.append(cells);
        });
        const auto less = [&read](const OrderKey& a, const OrderKey& b) {
            if (a.kind != b.kind)
                return a.kind < b.kind;
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            const int order =
                compareValues(a.kind, read.cell(int(a.row), 1), b.kind, read.cell(int(b.row), 1));
            return order != 0 ? order < 0 : a.row < b.row;
        };
        // In slices and merges even when nothing can stop the load, as the
        // window's load sorts them.
        const auto always = [] {
            return true;
        };
        if (!outcome.stopped && !sortKeys(keys, less, keepOn ? keepOn : always))
            outcome.stopped = true;
        outcome.kept = range.keptOf(outcome.total);
        std::vector<quint32> order;
        order.reserve(keys.size());
        for (const OrderKey& key : keys)
            order.push_back(key.row);
        std::vector<OrderKey>().swap(keys);
        read.reorder(order);
        *rows = std::move(read);
        return outcome;
    }

    OrderedRows kept(range.skip + range.limit);
    scanRows(*records, range, outcome, progress,
             [&kept](RecordSet::Kind kind, const Cells& cells) { kept.add(kind, cells); });
    if (!outcome.stopped && !kept.sort(keepOn))
        outcome.stopped = true;
    outcome.kept = range.keptOf(outcome.total);
    for (qint64 at = range.skip; at < kept.size(); ++at) {
        const Cells cells = kept.cells(at);
        if (rows)
            rows->append(cells);
        else
            sink(cells);
    }
    return outcome;
}

// Where the rows of a result that comes in its final order go: those of
// the range to rows (or the sink when rows is null), with progress now and
// then.
class InOrderRows {
public:
    InOrderRows(const AddressQuery& query, AddressListResult& outcome, AddressRows* rows,
                const RowSink& sink, const LoadProgress& progress)
        : m_range(query)
        , m_outcome(outcome)
        , m_rows(rows)
        , m_sink(sink)
        , m_progress(progress)
    {
    }
    // Counts the next row of the result: whether it is kept (its cells then
    // go to keep()).
    bool next()
    {
        ++m_outcome.total;
        return m_outcome.total > m_range.skip && m_outcome.kept < m_range.limit;
    }
    void keep(const Cells& cells)
    {
        if (m_rows)
            m_rows->append(cells);
        else
            m_sink(cells);
        ++m_outcome.kept;
    }
    // False, the load stopped, when the progress callback stops it.
    bool goOn()
    {
        if (m_progress && m_outcome.total % kProgressEvery == 0 &&
            !m_progress(m_outcome.total, m_outcome.kept)) {
            m_outcome.stopped = true;
            return false;
        }
        return true;
    }

private:
    const KeptRange m_range;
    AddressListResult& m_outcome;
    AddressRows* m_rows;
    const RowSink& m_sink;
    const LoadProgress& m_progress;
};

// The same read walking the address index, for a table whose address column
// sorts in another way: the rows come in their final order.
AddressListResult readIndexed(Database& database, const AddressQuery& query,
                              const QList<SqlValue>& values, AddressRows* rows, const RowSink& sink,
                              const LoadProgress& progress)
{
    AddressListResult outcome;
    QString error;
    const std::unique_ptr<RecordSet> records =
        database.openRecordset(addressListStatement(query.condition), values, &error);
    if (!records) {
        outcome.result = failure(error);
        return outcome;
    }
    InOrderRows kept(query, outcome, rows, sink, progress);
    Cells cells;
    while (!records->eof()) {
        if (kept.next()) {
            for (int k = 0; k < AddressGrid::kColumns; ++k)
                cells[k] = records->utf8(k);
            kept.keep(cells);
        }
        if (!kept.goOn())
            return outcome;
        if (!records->moveNext(&error)) {
            outcome.result = failure(error);
            return outcome;
        }
    }
    return outcome;
}

// The read from a PostgreSQL server: the server sorts, in the file's order
// (Null first, then the address with A-Z folded compared byte by byte, ties
// by ID), and sends the rows in its binary COPY form, which are taken
// straight into the compact rows. A read into rows that fails hands none of
// them over (a sink has had those read before the failure).
AddressListResult readCopied(Database& database, const AddressQuery& query,
                             const QList<SqlValue>& values, AddressRows* rows, const RowSink& sink,
                             const LoadProgress& progress)
{
    QString sql = QStringLiteral("SELECT ID::bigint, email::text, company::text, product::text "
                                 "FROM MailList");
    if (!query.condition.isEmpty())
        sql += QStringLiteral(" WHERE (") + query.condition + u')';
    sql += QStringLiteral(" ORDER BY %1(email) COLLATE \"C\" NULLS FIRST, ID").arg(pgschema::kFold);
    AddressListResult outcome;
    // The kept rows wait here until the read succeeded.
    AddressRows read;
    InOrderRows kept(query, outcome, rows ? &read : nullptr, sink, progress);
    Cells cells;
    char id[24];
    const Result<CopyOutcome> copied =
        copyRowsOut(database, sql, values, [&](std::span<const CopyField> fields) {
            if (kept.next() && fields.size() == 4) {
                // The ID comes as eight bytes, most significant first.
                qsizetype idLength = 0;
                if (fields[0].length == 8) {
                    const auto [end, code] =
                        std::to_chars(id, id + sizeof id, qFromBigEndian<qint64>(fields[0].data));
                    idLength = code == std::errc() ? end - id : 0;
                }
                cells[0] = QByteArrayView(id, idLength);
                for (std::size_t k = 1; k < 4; ++k)
                    cells[k] = fields[k].isNull()
                                   ? QByteArrayView()
                                   : QByteArrayView(fields[k].data, qsizetype(fields[k].length));
                kept.keep(cells);
            }
            return kept.goOn();
        });
    if (!copied) {
        outcome.result = std::unexpected(copied.error());
        outcome.kept = 0;
        return outcome;
    }
    if (rows) {
        if (rows->size() == 0) {
            *rows = std::move(read);
        } else {
            for (int row = 0; row < read.size(); ++row)
                rows->append(
                    {read.cell(row, 0), read.cell(row, 1), read.cell(row, 2), read.cell(row, 3)});
        }
    }
    return outcome;
}

AddressListResult readRows(const DatabaseLocation& location, const AddressQuery& query,
                           AddressRows* rows, const RowSink& sink, const LoadProgress& progress)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened) {
        AddressListResult outcome;
        outcome.result = std::unexpected(opened.error());
        return outcome;
    }
    const std::unique_ptr<Database> database = std::move(*opened);
    QList<SqlValue> values;
    values.reserve(query.values.size());
    for (const QString& value : query.values)
        values.append(value);
    if (database->engine() == Database::Engine::Postgres)
        return readCopied(*database, query, values, rows, sink, progress);
    return addressSortsHere(*database)
               ? readSorted(*database, query, values, rows, sink, progress)
               : readIndexed(*database, query, values, rows, sink, progress);
}

// A recipient read of the whole result in parts: the table's row IDs cut
// into consecutive ranges, each read on a thread of its own through a
// connection of its own, its rows decoded there and sorted there; the sorted
// parts are then merged. The order is the engine's (as readSorted gives it):
// the kind of the address, then its NOCASE text, ties by row ID, which is
// the order of the parts and, within one, of its rows.
constexpr qint64 kRowsPerPart = 65536;
constexpr int kMostParts = 8;
constexpr qint64 kMostRoom = qint64(1) << 22;

// The address of one row of a part as it was read, for the sort.
struct PartAddress {
    const char* data = nullptr;
    quint32 size = 0;
    RecordSet::Kind kind = RecordSet::Kind::Null;

    QByteArrayView view(qsizetype from = 0) const
    {
        return QByteArrayView(data + from, qsizetype(size) - from);
    }
};

// The key of a row in a part's sort: its kind, the sixteen bytes of its
// address after the start that every text address of the read shares
// (keyPrefix), and its row in the part.
struct PartKey {
    quint64 high = 0;
    quint64 low = 0;
    quint32 row = 0;
    RecordSet::Kind kind = RecordSet::Kind::Null;
};

// The length of the start that a and b share as NOCASE sees it, up to
// bound and up to a zero byte.
qsizetype sharedStart(QByteArrayView a, QByteArrayView b, qsizetype bound)
{
    const qsizetype n = std::min({a.size(), b.size(), bound});
    qsizetype i = 0;
    while (i < n && a[i] != 0 && foldAscii(uchar(a[i])) == foldAscii(uchar(b[i])))
        ++i;
    return i;
}

struct RecipientPart {
    qint64 firstId = 0; // the range of row IDs, both ends included
    qint64 lastId = 0;
    Result<> result;
    // The rows read, in the order of the row ID, with the places of their
    // company and business scope.
    struct Row {
        qint64 id = 0;
        QString address;
        quint32 company = 0;
        quint32 scope = 0;
    };
    std::vector<Row> rows;
    DecodedTexts companies;
    DecodedTexts scopes;
    std::vector<PartAddress> addresses;
    ByteBlocks bytes; // the addresses' own
    // The first text address and the start that every text address of the
    // part shares with it (none while there is no text address).
    QByteArrayView firstText;
    qsizetype shared = -1;
    std::vector<PartKey> keys;
};

// Reads the rows of the part's range that the condition keeps.
void readPart(const DatabaseLocation& location, const AddressQuery& query, RecipientPart& part)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened) {
        part.result = std::unexpected(opened.error());
        return;
    }
    QString sql = QStringLiteral(
        "SELECT ID, email, company, product FROM MailList WHERE rowid BETWEEN ? AND ?");
    if (!query.condition.isEmpty())
        sql += QStringLiteral(" AND (") + query.condition + u')';
    sql += QStringLiteral(" ORDER BY rowid");
    QList<SqlValue> values{part.firstId, part.lastId};
    for (const QString& value : query.values)
        values.append(value);
    QString error;
    const std::unique_ptr<RecordSet> records = (*opened)->openRecordset(sql, values, &error);
    if (!records) {
        part.result = failure(error);
        return;
    }
    // Room for as many rows as the range has IDs, up to a bound: memory
    // that the rows do not fill is never touched.
    const qsizetype room = qsizetype(
        std::min<quint64>(quint64(part.lastId) - quint64(part.firstId) + 1, quint64(kMostRoom)));
    part.rows.reserve(std::size_t(room));
    part.addresses.reserve(std::size_t(room));
    while (!records->eof()) {
        // The kind before the texts, which make every value a text.
        const RecordSet::Kind kind = records->kind(1);
        const std::optional<qint64> id = records->integer(0);
        const QByteArrayView address = part.bytes.add(records->utf8(1));
        part.addresses.push_back({address.data(), quint32(address.size()), kind});
        part.rows.push_back({id ? *id : records->utf8(0).toLongLong(), QString::fromUtf8(address),
                             part.companies.place(records->utf8(2)),
                             part.scopes.place(records->utf8(3))});
        if (kind == RecordSet::Kind::Text) {
            if (part.shared < 0) {
                part.firstText = address;
                part.shared = sharedStart(address, address, address.size());
            } else {
                part.shared = sharedStart(part.firstText, address, part.shared);
            }
        }
        if (!records->moveNext(&error)) {
            part.result = failure(error);
            return;
        }
    }
}

// Orders the rows of parts by the engine's order; shared is the start that
// every text address of the read holds, which the keys leave out.
struct PartLess {
    qsizetype shared = 0;

    qsizetype skipped(RecordSet::Kind kind) const
    {
        return kind == RecordSet::Kind::Text ? shared : 0;
    }
    PartKey key(const PartAddress& address, quint32 row) const
    {
        const std::array<quint64, 2> prefix =
            keyPrefix(address.kind, address.view(skipped(address.kind)));
        return {prefix[0], prefix[1], row, address.kind};
    }
    // -1, 0 or 1 as a goes before, ties with or goes after b (the rows
    // aside).
    int compare(const PartKey& a, const PartAddress& aAddress, const PartKey& b,
                const PartAddress& bAddress) const
    {
        if (a.kind != b.kind)
            return a.kind < b.kind ? -1 : 1;
        if (a.high != b.high)
            return a.high < b.high ? -1 : 1;
        if (a.low != b.low)
            return a.low < b.low ? -1 : 1;
        const qsizetype from = skipped(a.kind);
        return compareValues(a.kind, aAddress.view(from), b.kind, bAddress.view(from));
    }
};

void sortPart(const PartLess& less, RecipientPart& part)
{
    part.keys.reserve(part.addresses.size());
    for (std::size_t row = 0; row < part.addresses.size(); ++row)
        part.keys.push_back(less.key(part.addresses[row], quint32(row)));
    const std::vector<PartAddress>& addresses = part.addresses;
    std::sort(part.keys.begin(), part.keys.end(), [&](const PartKey& a, const PartKey& b) {
        const int order = less.compare(a, addresses[a.row], b, addresses[b.row]);
        return order != 0 ? order < 0 : a.row < b.row;
    });
}

// Runs work(part) for every part, each but the first on a thread of its own;
// with `beside`, every part on a thread of its own while this thread runs
// beside().
template <typename Work>
void forEachPart(std::vector<RecipientPart>& parts, const Work& work,
                 const std::function<void()>& beside = {})
{
    std::vector<std::jthread> threads;
    threads.reserve(parts.size());
    for (std::size_t i = beside ? 0 : 1; i < parts.size(); ++i)
        threads.emplace_back([&work, &part = parts[i]] { work(part); });
    if (beside)
        beside();
    else
        work(parts.front());
}

// The whole result of the query in parts (as many as given, or as suit the
// table and the machine for 0). Null when the read has to go another way:
// a table whose address sorts otherwise.
std::optional<Result<>> readRecipientParts(const DatabaseLocation& location,
                                           const AddressQuery& query, int partCount,
                                           QList<Recipient>& rows)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return Result<>(std::unexpected(opened.error()));
    Database& database = **opened;
    if (!addressSortsHere(database))
        return std::nullopt;
    // The bounds are read and the statement ended before the parts start:
    // this connection holds no read while they open theirs, so that a writer
    // that comes in between waits for the parts already reading and never
    // for a read that waits for it. Each row is read once, by the part of
    // its ID, as it stands when that part reads it.
    QString error;
    std::unique_ptr<RecordSet> bounds = database.openRecordset(
        QStringLiteral(
            "SELECT (SELECT min(rowid) FROM MailList), (SELECT max(rowid) FROM MailList)"),
        {}, &error);
    if (!bounds)
        return Result<>(failure(error));
    const std::optional<qint64> lowest = bounds->integer(0);
    const std::optional<qint64> highest = bounds->integer(1);
    bounds.reset();
    if (!lowest || !highest)
        return Result<>();                                     // no rows
    const quint64 span = quint64(*highest) - quint64(*lowest); // the IDs less one
    if (partCount <= 0) {
        const quint64 bySize = span / quint64(kRowsPerPart) + 1;
        partCount = int(std::min<quint64>(
            bySize, quint64(std::clamp(QThread::idealThreadCount(), 1, kMostParts))));
    }
    partCount = int(std::min<quint64>(quint64(partCount), span + 1));
    std::vector<RecipientPart> parts(static_cast<std::size_t>(partCount));
    const quint64 count = quint64(partCount);
    for (quint64 i = 0; i < count; ++i) {
        // The first ID of part `at`: the span cut into equal pieces, without
        // overflow for any span.
        const auto from = [&](quint64 at) {
            return qint64(quint64(*lowest) + span / count * at + span % count * at / count);
        };
        parts[i].firstId = from(i);
        parts[i].lastId = i + 1 < count ? from(i + 1) - 1 : *highest;
    }
    forEachPart(parts, [&](RecipientPart& part) { readPart(location, query, part); });
    for (const RecipientPart& part : parts) {
        if (!part.result)
            return part.result;
    }

    PartLess less;
    QByteArrayView firstText;
    less.shared = -1;
    for (const RecipientPart& part : parts) {
        if (part.shared < 0)
            continue;
        if (less.shared < 0) {
            firstText = part.firstText;
            less.shared = part.shared;
        } else {
            less.shared =
                sharedStart(firstText, part.firstText, std::min(less.shared, part.shared));
        }
    }
    less.shared = std::max<qsizetype>(less.shared, 0);
    qsizetype total = 0;
    for (const RecipientPart& part : parts)
        total += qsizetype(part.rows.size());
    // The list's room is made (and its memory first touched, which takes as
    // long as a sort) while the parts are sorted.
    const qsizetype start = rows.size();
    forEachPart(
        parts, [&less](RecipientPart& part) { sortPart(less, part); },
        [&] { rows.resize(start + total); });
    // The merge in pieces, one a thread: the rows of every part that go
    // before each of some rows of the largest part (the cuts) are found by
    // a search in each part, and the rows between two cuts are merged into
    // their place of the list.
    if (total == 0)
        return Result<>();
    const std::size_t pieces = parts.size();
    const std::size_t largest =
        std::size_t(std::max_element(parts.begin(), parts.end(),
                                     [](const RecipientPart& a, const RecipientPart& b) {
                                         return a.keys.size() < b.keys.size();
                                     }) -
                    parts.begin());
    // Whether row `key` of part `in` goes before row `cut` of part `of`.
    const auto before = [&](std::size_t in, const PartKey& key, std::size_t of,
                            const PartKey& cut) {
        const int order =
            less.compare(key, parts[in].addresses[key.row], cut, parts[of].addresses[cut.row]);
        return order != 0 ? order < 0 : in != of ? in < of : key.row < cut.row;
    };
    // cuts[c][i]: the rows of part i that go before cut c.
    std::vector<std::vector<std::size_t>> cuts(pieces + 1,
                                               std::vector<std::size_t>(parts.size(), 0));
    for (std::size_t i = 0; i < parts.size(); ++i)
        cuts[pieces][i] = parts[i].keys.size();
    for (std::size_t c = 1; c < pieces; ++c) {
        const PartKey& cut = parts[largest].keys[parts[largest].keys.size() * c / pieces];
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::vector<PartKey>& keys = parts[i].keys;
            cuts[c][i] = std::size_t(std::partition_point(keys.begin(), keys.end(),
                                                          [&](const PartKey& key) {
                                                              return before(i, key, largest, cut);
                                                          }) -
                                     keys.begin());
        }
    }
    Recipient* const target = rows.data() + start;
    std::vector<std::jthread> threads;
    const auto merge = [&](std::size_t c) {
        std::vector<std::size_t> next = cuts[c];
        const std::vector<std::size_t>& end = cuts[c + 1];
        std::size_t at = 0;
        for (std::size_t i = 0; i < parts.size(); ++i)
            at += next[i];
        for (;; ++at) {
            // The first of the parts' next rows; of rows that tie, the one
            // of the lowest row ID, which is in the first part.
            std::size_t best = parts.size();
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (next[i] == end[i])
                    continue;
                if (best == parts.size() ||
                    before(i, parts[i].keys[next[i]], best, parts[best].keys[next[best]]))
                    best = i;
            }
            if (best == parts.size())
                break;
            RecipientPart& part = parts[best];
            RecipientPart::Row& row = part.rows[part.keys[next[best]++].row];
            target[at] = {row.id, std::move(row.address), part.companies.text(row.company),
                          part.scopes.text(row.scope)};
        }
    };
    for (std::size_t c = 1; c < pieces; ++c)
        threads.emplace_back(merge, c);
    merge(0);
    threads.clear();
    return Result<>();
}

} // namespace

AddressQuery selectionQuery(const RecipientSelection& selection, Database::Engine engine)
{
    const FilterCondition condition = buildContentCondition(selection.content, engine);
    AddressQuery query;
    query.condition = condition.condition;
    query.values = condition.values;
    const bool ranged = selection.first > 0;
    query.first = ranged ? selection.first : 1;
    query.last = ranged && selection.last > 0 ? selection.last : std::numeric_limits<qint32>::max();
    return query;
}

QList<Recipient> gridRecipientRows(const AddressGrid& grid)
{
    // The rows past the last filled one are all empty: the first of them is
    // enough to end the list.
    const int end = int(std::min<qint64>(grid.Rows(), qint64(grid.filledRows()) + 2));
    QList<Recipient> rows;
    rows.reserve(std::max(end - 1, 0));
    for (int row = 1; row < end; ++row)
        rows.append({grid.TextMatrix(row, 0).toLongLong(), grid.TextMatrix(row, 1),
                     grid.TextMatrix(row, 2), grid.TextMatrix(row, 3)});
    return rows;
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  AddressRows& rows, const LoadProgress& progress)
{
    return readRows(location, query, &rows, {}, progress);
}

AddressListResult readAddressList(const DatabaseLocation& location, const AddressQuery& query,
                                  const RowSink& row)
{
    return readRows(location, query, nullptr, row, {});
}

Result<> readRecipientList(const DatabaseLocation& location, const AddressQuery& query,
                           QList<Recipient>& rows, int parts)
{
    if (KeptRange(query).keepsAll()) {
        const qsizetype before = rows.size();
        if (std::optional<Result<>> read = readRecipientParts(location, query, parts, rows);
            read && *read)
            return {};
        // After a failure, the rows up to it as the read in one piece gives
        // them.
        rows.resize(before);
    }
    return forEachRecipient(location, query, [&rows](const Recipient& row) { rows.append(row); });
}

Result<> forEachRecipient(const DatabaseLocation& location, const AddressQuery& query,
                          const std::function<void(const Recipient&)>& row)
{
    DecodedTexts companies;
    DecodedTexts scopes;
    Recipient recipient;
    return readAddressList(location, query,
                           [&](const Cells& cells) {
                               recipient.id = cells[0].toLongLong();
                               recipient.address = QString::fromUtf8(cells[1]);
                               recipient.company = companies.text(cells[2]);
                               recipient.scope = scopes.text(cells[3]);
                               row(recipient);
                           })
        .result;
}

Result<qint64> countAddresses(const DatabaseLocation& location, const RecipientSelection& selection)
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location);
    if (!opened)
        return std::unexpected(opened.error());
    const AddressQuery query = selectionQuery(selection, engineOf(location));
    const std::unique_ptr<Database> database = std::move(*opened);
    QString error;
    QString sql = QStringLiteral("SELECT COUNT(*) FROM MailList");
    QList<SqlValue> bound;
    if (!query.condition.isEmpty()) {
        sql += QStringLiteral(" WHERE (") + query.condition + u')';
        for (const QString& value : query.values)
            bound.append(value);
    }
    const std::unique_ptr<RecordSet> records = database->openRecordset(sql, bound, &error);
    if (!records)
        return failure(error);
    return records->eof() ? 0 : records->text(0).toLongLong();
}

GridLoadRequest gridLoadRequest(const AppState& state)
{
    return {{state.strDataPath, state.strConnect}, state.listSelection};
}

GridLoadRows readGridRows(const GridLoadRequest& request, const LoadProgress& progress)
{
    GridLoadRows loaded;
    const AddressQuery query = selectionQuery(request.selection, engineOf(request.location));
    loaded.read = readAddressList(request.location, query, loaded.rows, progress);
    // Without a content condition the result is the whole table; with one,
    // the table is counted on its own.
    if (!loaded.read.result)
        loaded.all = std::unexpected(loaded.read.result.error());
    else if (!loaded.read.stopped && !query.condition.isEmpty())
        loaded.all = countAddresses(request.location);
    else
        loaded.all = loaded.read.total;
    return loaded;
}

GridLoadOutcome showGridRows(AppState& state, AddressGrid& grid, GridLoadRows&& loaded)
{
    GridLoadOutcome outcome;
    const AddressListResult& read = loaded.read;
    grid.beginLoad();
    grid.Clear();
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColWidth(k, gridtext::kColumnWidths[k]);
    grid.setFormatString(gridtext::kFormat);
    grid.takeFilledRows(std::move(loaded.rows));

    if (!read.result || !loaded.all) {
        // The rows filled so far stay; the counters show them.
        outcome.result = read.result ? failure(loaded.all.error().text) : read.result;
        outcome.count = read.kept;
        grid.endLoad();
        return outcome;
    }

    // lbCount tells the rows filled, which are the addresses a send goes to
    // (none for a range that starts past the end); lbCounts the addresses
    // the database holds, whatever the filter.
    outcome.count = read.kept;
    outcome.counts = *loaded.all;
    if (read.total == 0) {
        state.lngTotal = 0;
    } else {
        const qint32 total =
            qint32(std::min<qint64>(read.total, std::numeric_limits<qint32>::max()));
        state.lngTotal = total;
        grid.setRows(total + 1);
    }
    for (int k = 0; k < AddressGrid::kColumns; ++k)
        grid.setColAlignment(k, k == 0 ? AddressGrid::kAlignCenterCenter
                                       : AddressGrid::kAlignLeftCenter);
    grid.setCursor(1, 1, 1, 3);
    grid.endLoad();
    return outcome;
}

GridLoadOutcome loadAddressGrid(AppState& state, AddressGrid& grid, const LoadProgress& progress)
{
    return showGridRows(state, grid, readGridRows(gridLoadRequest(state), progress));
}

void clearAddressFilter(AppState& state)
{
    state.listSelection = {};
    state.blnFiltered = false;
}

namespace {

// The engine's letter-case-blind equality of texts (NOCASE folds the ASCII
// letters only).
QString foldedForCompare(const QString& text)
{
    QString folded = text;
    for (QChar& c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return folded;
}

} // namespace

GridDeleteOutcome deleteGridRows(AppState& state, AddressGrid& grid, int top, int bottom)
{
    GridDeleteOutcome outcome;
    const DatabaseLocation location{state.strDataPath, state.strConnect};
    // The rows of the block that stand for stored rows; the empty rows under
    // the filled ones stand for nothing.
    QStringList addresses;
    QSet<QString> deleted;
    for (int row = std::max(top, 1); row <= bottom && row <= grid.filledRows(); ++row) {
        if (grid.TextMatrix(row, 0).isEmpty())
            continue;
        const QString address = grid.TextMatrix(row, 1);
        const QString key = foldedForCompare(address);
        if (deleted.contains(key))
            continue;
        deleted.insert(key);
        addresses.append(address);
    }
    if (const Result<> removed =
            deleteRecords(location, addresses, addresstable::kEmail, addresstable::kTable);
        !removed) {
        outcome.result = removed;
        return outcome;
    }

    outcome.removed = grid.removeFilledRows([&](int row) {
        return !grid.TextMatrix(row, 0).isEmpty() &&
               deleted.contains(foldedForCompare(grid.TextMatrix(row, 1)));
    });
    outcome.count = grid.filledRows();

    const Result<qint64> all = countAddresses(location);
    if (!all) {
        outcome.counted = std::unexpected(all.error());
        return outcome;
    }
    const Result<qint64> matching = selectionQuery(state.listSelection).condition.isEmpty()
                                        ? all
                                        : countAddresses(location, state.listSelection);
    if (!matching) {
        outcome.counted = std::unexpected(matching.error());
        return outcome;
    }
    outcome.counts = *all;
    state.lngTotal = qint32(std::min<qint64>(*matching, std::numeric_limits<qint32>::max()));
    return outcome;
}

} // namespace tarvolin
