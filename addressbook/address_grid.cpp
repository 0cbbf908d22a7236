/*
 * Holds the address list as a Qt table model that is also addressed like a grid control: row 0 is
 * the header, and grid row n is model row n - 1. The texts lie in AddressRows as UTF-8 in the
 * blocks of its Arena, with one pointer and the column lengths for each row. m_rowCount includes
 * the header and may go beyond the stored rows; rows past them read as empty. Row changes are
 * announced to views by the model's begin and end calls, except between beginLoad and endLoad,
 * where one model reset stands for them.
 */
#include "addressbook/address_grid.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarvolin {

namespace {
constexpr int kDefaultColWidthTwips = 960;
// Blocks are 1 MiB (1048576 bytes) unless a single row needs more.
constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
} // namespace

// Blocks of UTF-8 text that never move once written, so that rows can point
// into them. Texts that a row no longer uses stay until the next Clear.
class AddressRows::Arena {
public:
    char* allocate(std::size_t bytes)
    {
        if (bytes == 0)
            return nullptr;
        // A row's text must lie in one piece, so a remainder that is too small is given up: with
        // 300 bytes free, a request for 400 starts a new block. A request above kBlockBytes gets a
        // block of exactly its size.
        if (m_blocks.empty() || m_free < bytes) {
            const std::size_t size = std::max(kBlockBytes, bytes);
            m_blocks.push_back(std::make_unique<char[]>(size));
            m_next = m_blocks.back().get();
            m_free = size;
        }
        char* result = m_next;
        m_next += bytes;
        m_free -= bytes;
        return result;
    }

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_free = 0;
};

AddressRows::AddressRows()
    : m_arena(std::make_unique<Arena>())
{
}

AddressRows::~AddressRows() = default;

// Starts from an empty list with an arena of its own and swaps, so the list moved from is left
// with a usable arena.
AddressRows::AddressRows(AddressRows&& other) noexcept
    : AddressRows()
{
    *this = std::move(other);
}

// Swaps instead of releasing: the old rows and blocks live on in other until it is destroyed or
// replaced.
AddressRows& AddressRows::operator=(AddressRows&& other) noexcept
{
    std::swap(m_arena, other.m_arena);
    std::swap(m_rows, other.m_rows);
    std::swap(m_textBytes, other.m_textBytes);
    std::swap(m_widestId, other.m_widestId);
    return *this;
}

// Writes the texts of one row end to end and keeps only their lengths; nothing is added to m_rows,
// which is left to the caller. A row of empty texts takes no space and has a null data pointer.
AddressRows::Cells AddressRows::store(const std::array<QByteArrayView, kColumns>& cells)
{
    std::size_t total = 0;
    for (const QByteArrayView& text : cells)
        total += std::size_t(text.size());
    Cells row;
    char* target = m_arena->allocate(total);
    row.data = target;
    for (int k = 0; k < kColumns; ++k) {
        const std::size_t size = std::size_t(cells[k].size());
        // Skipped for an empty text, as memcpy must not be given null pointers even for zero
        // bytes.
        if (size)
            std::memcpy(target, cells[k].data(), size);
        target += size;
        row.length[k] = quint32(size);
    }
    // Counts all text ever stored, including texts that setTextMatrix has since replaced.
    m_textBytes += qint64(total);
    return row;
}

void AddressRows::append(const std::array<QByteArrayView, kColumns>& cells)
{
    m_rows.push_back(store(cells));
    // The length of an ID is taken in UTF-8 bytes.
    m_widestId = std::max(m_widestId, int(cells[0].size()));
}

// order[i] is the old position of the row that goes to i, and must hold each position exactly
// once. For rows A, B, C and the order 2, 0, 1 the result is C, A, B. The caller's order is used
// up: afterwards every entry is kDone.
void AddressRows::reorder(std::vector<quint32>& order)
{
    // Follows each cycle of the permutation, moving one row at a time; a
    // position done is marked in order itself.
    constexpr quint32 kDone = std::numeric_limits<quint32>::max();
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == kDone)
            continue;
        // The first row of a cycle is overwritten at once, so it is kept aside for the position
        // that closes the cycle.
        const Cells first = m_rows[start];
        std::size_t at = start;
        while (true) {
            const quint32 from = order[at];
            order[at] = kDone;
            if (from == start) {
                m_rows[at] = first;
                break;
            }
            m_rows[at] = m_rows[from];
            at = from;
        }
    }
}

QByteArrayView AddressRows::cellOf(const Cells& row, int col) const
{
    // Lengths 3, 0 and 5 put column 2 at offset 3, after the texts before it.
    std::size_t offset = 0;
    for (int k = 0; k < col; ++k)
        offset += row.length[k];
    return QByteArrayView(row.data ? row.data + offset : nullptr, qsizetype(row.length[col]));
}

QByteArrayView AddressRows::cell(int row, int col) const
{
    if (row < 0 || row >= size() || col < 0 || col >= kColumns)
        return {};
    return cellOf(m_rows[std::size_t(row)], col);
}

// Codes 0 to 8 go through left, centre and right in threes, each with top, middle and bottom: 7 is
// 2 * 3 + 1, right and middle. Other codes read as left and middle.
Qt::Alignment alignmentOfCode(int code)
{
    switch (code) {
    case 0:
        return Qt::AlignLeft | Qt::AlignTop;
    case 1:
        return Qt::AlignLeft | Qt::AlignVCenter;
    case 2:
        return Qt::AlignLeft | Qt::AlignBottom;
    case 3:
        return Qt::AlignHCenter | Qt::AlignTop;
    case 4:
        return Qt::AlignCenter;
    case 5:
        return Qt::AlignHCenter | Qt::AlignBottom;
    case 6:
        return Qt::AlignRight | Qt::AlignTop;
    case 7:
        return Qt::AlignRight | Qt::AlignVCenter;
    case 8:
        return Qt::AlignRight | Qt::AlignBottom;
    default:
        return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

AddressGrid::AddressGrid(QObject* parent)
    : QAbstractTableModel(parent)
{
    m_colWidth.fill(kDefaultColWidthTwips);
    m_colAlignment.fill(kAlignGeneral);
    m_headerAlignment.fill(kAlignGeneral);
}

AddressGrid::~AddressGrid() = default;

void AddressGrid::setRows(int rows)
{
    // The header row always remains, which also keeps the upper limit in setCursor from falling
    // below 0.
    rows = std::max(rows, 1);
    if (rows == m_rowCount)
        return;
    if (m_loading) {
        m_rowCount = rows;
    } else if (rows > m_rowCount) {
        // Model rows leave out the header: going from 2 to 5 grid rows inserts model rows 1 to 3,
        // and going back removes the same ones.
        beginInsertRows({}, m_rowCount - 1, rows - 2);
        m_rowCount = rows;
        endInsertRows();
    } else {
        beginRemoveRows({}, rows - 1, m_rowCount - 2);
        m_rowCount = rows;
        endRemoveRows();
    }
    // Only cuts off surplus rows; when the grid grows, the new rows need no storage until they get
    // text.
    if (m_store.m_rows.size() > std::size_t(m_rowCount - 1))
        m_store.m_rows.resize(std::size_t(m_rowCount - 1));
    // The current cell stays inside the grid.
    if (m_row >= m_rowCount || m_rowSel >= m_rowCount)
        setCursor(std::min(m_row, m_rowCount - 1), m_col, std::min(m_rowSel, m_rowCount - 1),
                  m_colSel);
}

QString AddressGrid::TextMatrix(int row, int col) const
{
    if (col < 0 || col >= kColumns || row < 0 || row >= m_rowCount)
        return QString();
    if (row == 0)
        return m_header[col];
    // A row inside the grid but past the stored ones gives an empty view here, hence an empty
    // text.
    const QByteArrayView bytes = m_store.cell(row - 1, col);
    return QString::fromUtf8(bytes.data(), bytes.size());
}

void AddressGrid::setTextMatrix(int row, int col, const QString& text)
{
    if (col < 0 || col >= kColumns || row < 0 || row >= m_rowCount)
        return;
    if (row == 0) {
        m_header[col] = text;
        if (!m_loading)
            emit headerDataChanged(Qt::Horizontal, col, col);
        return;
    }
    std::vector<AddressRows::Cells>& rows = m_store.m_rows;
    // Storage grows up to the row written: with 3 rows stored, a text for row 6 also adds blank
    // rows 4 and 5. An empty text changes nothing there, as the row reads as empty already.
    if (std::size_t(row) > rows.size()) {
        if (text.isEmpty())
            return;
        rows.resize(std::size_t(row));
    }
    // Kept in a variable because texts only points into it until store has copied the bytes.
    const QByteArray utf8 = text.toUtf8();
    std::array<QByteArrayView, kColumns> texts;
    for (int k = 0; k < kColumns; ++k)
        texts[k] = k == col ? QByteArrayView(utf8) : m_store.cell(row - 1, k);
    // The new block holds copies, so the old texts may be read while writing it.
    rows[std::size_t(row - 1)] = m_store.store(texts);
    if (!m_loading) {
        const QModelIndex changed = index(row - 1, col);
        emit dataChanged(changed, changed, {Qt::DisplayRole});
    }
}

// All cursor changes end here. Positions outside the grid are moved to its edge, and cursorChanged
// is emitted only if something differs after that.
void AddressGrid::setCursor(int row, int col, int rowSel, int colSel)
{
    const int lastRow = m_rowCount - 1;
    auto clampRow = [lastRow](int r) {
        return std::clamp(r, 0, lastRow);
    };
    auto clampCol = [](int c) {
        return std::clamp(c, 0, kColumns - 1);
    };
    row = clampRow(row);
    rowSel = clampRow(rowSel);
    col = clampCol(col);
    colSel = clampCol(colSel);
    if (row == m_row && col == m_col && rowSel == m_rowSel && colSel == m_colSel)
        return;
    m_row = row;
    m_col = col;
    m_rowSel = rowSel;
    m_colSel = colSel;
    emitCursor();
}

void AddressGrid::emitCursor()
{
    if (!m_loading)
        emit cursorChanged();
}

// Moving the current cell by row or column collapses the selection onto it; setRowSel and
// setColSel move only the far end.
void AddressGrid::setRow(int row)
{
    setCursor(row, m_col, row, m_col);
}
void AddressGrid::setCol(int col)
{
    setCursor(m_row, col, m_row, col);
}
void AddressGrid::setRowSel(int row)
{
    setCursor(m_row, m_col, row, m_colSel);
}
void AddressGrid::setColSel(int col)
{
    setCursor(m_row, m_col, m_rowSel, col);
}

bool AddressGrid::RemoveItem(int row)
{
    // Refuses the header and the last remaining data row, so a grid with data keeps at least one
    // data row.
    if (row < 1 || row >= m_rowCount || m_rowCount <= 2)
        return false;
    if (!m_loading)
        beginRemoveRows({}, row - 1, row - 1);
    std::vector<AddressRows::Cells>& rows = m_store.m_rows;
    // A row past the stored ones has no entry to erase; only the count goes down.
    if (std::size_t(row) <= rows.size())
        rows.erase(rows.begin() + (row - 1));
    --m_rowCount;
    if (!m_loading)
        endRemoveRows();
    if (m_row >= m_rowCount || m_rowSel >= m_rowCount)
        setCursor(std::min(m_row, m_rowCount - 1), m_col, std::min(m_rowSel, m_rowCount - 1),
                  m_colSel);
    return true;
}

// remove is asked once for each stored row, with the number the row had before the call, since
// only rows below it are gone by then. With rows 2, 3 and 5 of 6 to be removed, 5 goes first, then
// 2 to 3 as one run, and the result is 3.
int AddressGrid::removeFilledRows(const std::function<bool(int row)>& remove)
{
    // From the bottom up, one contiguous run at a time, so that the row
    // numbers still to be looked at stay valid.
    int removed = 0;
    std::vector<AddressRows::Cells>& rows = m_store.m_rows;
    int row = int(rows.size());
    while (row >= 1) {
        if (!remove(row)) {
            --row;
            continue;
        }
        const int last = row;
        while (row > 1 && remove(row - 1))
            --row;
        const int first = row;
        if (!m_loading)
            beginRemoveRows({}, first - 1, last - 1);
        rows.erase(rows.begin() + (first - 1), rows.begin() + last);
        m_rowCount -= last - first + 1;
        removed += last - first + 1;
        if (!m_loading)
            endRemoveRows();
        if (m_rowCount < 2) {
            // The list keeps one (now empty) data row under its header.
            if (!m_loading)
                beginInsertRows({}, 0, 0);
            m_rowCount = 2;
            if (!m_loading)
                endInsertRows();
        }
        // The row above the run was looked at already: it stays.
        row = first - 2;
    }
    if (m_row >= m_rowCount || m_rowSel >= m_rowCount)
        setCursor(std::min(m_row, m_rowCount - 1), m_col, std::min(m_rowSel, m_rowCount - 1),
                  m_colSel);
    return removed;
}

// Keeps the row count, the cursor and the column widths. The old arena is freed with the old rows,
// so views obtained from cell() before are no longer valid.
void AddressGrid::Clear()
{
    if (!m_loading)
        beginResetModel();
    m_store = AddressRows();
    for (QString& text : m_header)
        text.clear();
    m_colAlignment.fill(kAlignGeneral);
    m_headerAlignment.fill(kAlignGeneral);
    if (!m_loading)
        endResetModel();
}

// Pieces are separated by "|", and a leading ^, > or < sets the alignment: "^No|>Sum|Name" gives
// No centred, Sum right and Name left. Columns without a piece get an empty heading, surplus
// pieces are ignored, and the alignment of the data rows stays as it is.
void AddressGrid::setFormatString(const QString& format)
{
    const QStringList pieces = format.split(u'|');
    for (int k = 0; k < kColumns; ++k) {
        QString piece = k < pieces.size() ? pieces.at(k) : QString();
        int alignment = kAlignLeftCenter;
        if (piece.startsWith(u'^')) {
            alignment = kAlignCenterCenter;
            piece.remove(0, 1);
        } else if (piece.startsWith(u'>')) {
            alignment = 7;
            piece.remove(0, 1);
        } else if (piece.startsWith(u'<')) {
            piece.remove(0, 1);
        }
        m_header[k] = piece;
        m_headerAlignment[k] = alignment;
    }
    if (!m_loading)
        emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

int AddressGrid::ColWidth(int col) const
{
    return col >= 0 && col < kColumns ? m_colWidth[col] : 0;
}

void AddressGrid::setColWidth(int col, int twips)
{
    if (col < 0 || col >= kColumns || m_colWidth[col] == twips)
        return;
    m_colWidth[col] = twips;
    emit columnWidthChanged(col);
}

int AddressGrid::ColAlignment(int col) const
{
    return col >= 0 && col < kColumns ? m_colAlignment[col] : kAlignGeneral;
}

void AddressGrid::setColAlignment(int col, int code)
{
    if (col < 0 || col >= kColumns)
        return;
    m_colAlignment[col] = code;
    if (!m_loading && m_rowCount > 1)
        emit dataChanged(index(0, col), index(m_rowCount - 2, col), {Qt::TextAlignmentRole});
}

int AddressGrid::CellAlignment(int row, int col) const
{
    if (col < 0 || col >= kColumns)
        return kAlignGeneral;
    return row == 0 ? m_headerAlignment[col] : m_colAlignment[col];
}

// Calls do not nest: a second beginLoad does nothing, and the first endLoad ends the load.
void AddressGrid::beginLoad()
{
    if (m_loading)
        return;
    beginResetModel();
    m_loading = true;
}

void AddressGrid::endLoad()
{
    if (!m_loading)
        return;
    m_loading = false;
    endResetModel();
    // Header and cursor signals were held back during the load, so both are sent once now.
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
    emit cursorChanged();
}

void AddressGrid::appendFilledRow(const std::array<QByteArrayView, kColumns>& cells)
{
    m_store.append(cells);
    // A blank row of the grid is filled first. With m_rowCount 2 the first row appended fits, and
    // the second makes the size 2, so model row 1 is inserted and the count becomes 3.
    if (m_store.size() >= m_rowCount) {
        // Only during a load may the filled rows outgrow Rows; the load sets
        // Rows once it knows the count.
        if (!m_loading)
            beginInsertRows({}, m_rowCount - 1, m_store.size() - 1);
        m_rowCount = m_store.size() + 1;
        if (!m_loading)
            endInsertRows();
    }
}

void AddressGrid::takeFilledRows(AddressRows&& rows)
{
    // The rows are exchanged without any row signals, which is correct only while a model reset is
    // open.
    Q_ASSERT(m_loading);
    m_store = std::move(rows);
    rows = AddressRows(); // the list replaced is freed here
    // The count only grows here; a list shorter than the grid leaves blank rows at the end.
    m_rowCount = std::max(m_rowCount, m_store.size() + 1);
    if (m_row >= m_rowCount || m_rowSel >= m_rowCount)
        setCursor(std::min(m_row, m_rowCount - 1), m_col, std::min(m_rowSel, m_rowCount - 1),
                  m_colSel);
}

int AddressGrid::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : m_rowCount - 1;
}

int AddressGrid::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant AddressGrid::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rowCount - 1 || index.column() >= kColumns)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return TextMatrix(index.row() + 1, index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(alignmentOfCode(m_colAlignment[index.column()]));
    default:
        return {};
    }
}

QVariant AddressGrid::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < kColumns) {
        if (role == Qt::DisplayRole)
            return m_header[section];
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(alignmentOfCode(m_headerAlignment[section]));
        return {};
    }
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return section + 1;
    return {};
}

} // namespace tarvolin
