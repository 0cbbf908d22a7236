#pragma once

#include <QAbstractTableModel>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace tarvolin {

// The filled rows of an address list, four text cells each (ID, email,
// company, product), kept compactly: the texts lie as UTF-8 in large blocks
// that never move, and become QStrings only when read. A load builds one
// apart from any grid (on a worker thread, say) and hands it to the grid in
// one step, a move of its blocks and rows.
class AddressRows {
public:
    static constexpr int kColumns = 4;

    AddressRows();
    ~AddressRows();
    AddressRows(AddressRows&& other) noexcept;
    AddressRows& operator=(AddressRows&& other) noexcept;
    AddressRows(const AddressRows&) = delete;
    AddressRows& operator=(const AddressRows&) = delete;

    // Appends a row (empty views for Null).
    void append(const std::array<QByteArrayView, kColumns>& cells);
    // Puts the rows in a new order in place: the row at position order[i]
    // (from 0) becomes row i. order must name every row once; it is used up.
    void reorder(std::vector<quint32>& order);
    // Number of rows.
    int size() const { return int(m_rows.size()); }
    // The UTF-8 text of a cell; row from 0.
    QByteArrayView cell(int row, int col) const;
    // Bytes taken by the texts.
    qint64 textBytes() const { return m_textBytes; }
    // The length of the longest ID appended.
    int widestId() const { return m_widestId; }

private:
    friend class AddressGrid;
    struct Cells {
        const char* data = nullptr;
        std::array<quint32, kColumns> length{};
    };
    class Arena;

    QByteArrayView cellOf(const Cells& row, int col) const;
    Cells store(const std::array<QByteArrayView, kColumns>& cells);

    std::unique_ptr<Arena> m_arena;
    std::vector<Cells> m_rows;
    qint64 m_textBytes = 0;
    int m_widestId = 0;
};

// The in-memory address list: a grid of text cells with a fixed header row
// (row 0) and four columns (0 ID, 1 email, 2 company, 3 product). Grid rows
// 1 to Rows() - 1 are the data rows; as a table model it offers the data
// rows as its rows and the header texts as its horizontal header.
//
// It holds a million rows compactly: the texts of the filled rows lie as
// UTF-8 in large blocks and become QStrings only when read; the rows past
// the last filled one take no memory at all.
class AddressGrid final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = AddressRows::kColumns;

    // Alignment codes of the cells, as the grid names them.
    static constexpr int kAlignLeftCenter = 1;
    static constexpr int kAlignCenterCenter = 4;
    static constexpr int kAlignGeneral = 9;

    explicit AddressGrid(QObject* parent = nullptr);
    ~AddressGrid() override;

    // ---- the grid operations -------------------------------------------

    // Number of rows including the header row (at least 1). Raising it adds
    // empty rows; lowering it drops rows at the end.
    int Rows() const { return m_rowCount; }
    void setRows(int rows);
    int Cols() const { return kColumns; }

    // Text of a cell; row 0 is the header row. Out of range reads as empty.
    QString TextMatrix(int row, int col) const;
    void setTextMatrix(int row, int col, const QString& text);

    // The current cell and the other corner of the selection. Setting Row or
    // Col makes the selection the current cell alone.
    int Row() const { return m_row; }
    int Col() const { return m_col; }
    int RowSel() const { return m_rowSel; }
    int ColSel() const { return m_colSel; }
    void setRow(int row);
    void setCol(int col);
    void setRowSel(int row);
    void setColSel(int col);
    // The current cell and the selection at once (as a user places them).
    void setCursor(int row, int col, int rowSel, int colSel);

    // Text of the current cell.
    QString Text() const { return TextMatrix(m_row, m_col); }

    // Removes one data row; the rows below move up. Returns false, changing
    // nothing, for the only data row or a row out of range.
    bool RemoveItem(int row);

    // Removes every filled row for which remove(row) is true (rows numbered
    // as before the call); the rows below move up and Rows shrinks by the
    // number removed, keeping at least one data row. Returns that number.
    int removeFilledRows(const std::function<bool(int row)>& remove);

    // Empties every cell, header included, and resets the alignments; keeps
    // Rows and Cols.
    void Clear();

    // Writes the header row from a format text: pieces separated by "|",
    // each starting with "^" (centred), "<" or ">"; the header texts are the
    // pieces without that sign.
    void setFormatString(const QString& format);

    int ColWidth(int col) const; // twips
    void setColWidth(int col, int twips);
    int ColAlignment(int col) const; // alignment code of the data cells
    void setColAlignment(int col, int code);
    // Alignment of the cell at (row, col): the header's for row 0.
    int CellAlignment(int row, int col) const;

    // ---- loading ---------------------------------------------------------

    // A load replaces many rows at once: between beginLoad and endLoad the
    // model tells views only that everything changed.
    void beginLoad();
    void endLoad();
    // Appends a filled data row after the last filled row (ID, email,
    // company, product as UTF-8; empty for Null).
    void appendFilledRow(const std::array<QByteArrayView, kColumns>& cells);
    // Replaces the filled rows by the rows given, which the grid takes over
    // whole; Rows grows to hold them. Only between beginLoad and endLoad.
    void takeFilledRows(AddressRows&& rows);
    // Number of data rows that hold texts (the ones after are empty).
    int filledRows() const { return m_store.size(); }
    // Bytes taken by the texts of the filled rows.
    qint64 textBytes() const { return m_store.textBytes(); }
    // The length of the longest ID appended since the last Clear.
    int widestId() const { return m_store.widestId(); }

    // ---- QAbstractTableModel ---------------------------------------------
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    // Row, Col, RowSel or ColSel changed.
    void cursorChanged();
    // A column width changed.
    void columnWidthChanged(int col);

private:
    void emitCursor();

    AddressRows m_store; // data rows 1 to m_store.size()
    int m_rowCount = 2;
    std::array<QString, kColumns> m_header;
    std::array<int, kColumns> m_headerAlignment{};
    std::array<int, kColumns> m_colWidth{};
    std::array<int, kColumns> m_colAlignment{};
    int m_row = 1;
    int m_col = 1;
    int m_rowSel = 1;
    int m_colSel = 1;
    bool m_loading = false;
};

// The Qt alignment of a grid alignment code.
Qt::Alignment alignmentOfCode(int code);

} // namespace tarvolin
