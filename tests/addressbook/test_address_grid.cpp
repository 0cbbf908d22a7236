/*
 * Checks the address grid as a text table and as a Qt item model at once. Grid rows count the
 * header as row 0, so grid row 2 is model row 1 and rowCount() is one less than Rows(). The tests
 * fill a grid, change it and read it back, mostly with a QAbstractItemModelTester attached, which
 * fails the test when the model's signals and contents disagree. Bulk loads run between beginLoad
 * and endLoad, and the pair must give a single model reset.
 */
#include "addressbook/address_grid.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using tarvolin::AddressGrid;

// Keeps no fields: each test builds its own grid, so no test depends on what another left behind.
class TestAddressGrid : public QObject {
    Q_OBJECT

private slots:
    void startsWithHeaderAndOneEmptyDataRow();
    void rowsGrowWithEmptyRowsAndShrinkFromTheEnd();
    void textMatrixWritesOneCellOfARow();
    void removeItemMovesLaterRowsUp();
    void removeItemRefusesTheOnlyDataRow();
    // Qt Test pairs a _data slot with its test by name and runs the test once per row of the
    // table, so both names must change together.
    void removeFilledRowsTakesScatteredRuns_data();
    void removeFilledRowsTakesScatteredRuns();
    void clearEmptiesEveryCellAndKeepsRows();
    void formatStringWritesTheHeaderPieces();
    void settingRowOrColCollapsesTheSelection();
    void loadAppendsFilledRowsBeyondRows();
    void loadTakesRowsBuiltApart();

private:
    // Sizes the grid to the list plus the header, then writes a running number in column 0 and the
    // address in column 1. Columns 2 and 3 are not written, so texts already there are not
    // replaced.
    static void fill(AddressGrid& grid, const QStringList& emails)
    {
        grid.setRows(int(emails.size()) + 1);
        for (int i = 0; i < emails.size(); ++i) {
            grid.setTextMatrix(i + 1, 0, QString::number(i + 1));
            grid.setTextMatrix(i + 1, 1, emails.at(i));
        }
    }
    // Starts at row 1 to leave out the header. Empty rows give empty strings, so the length of the
    // list also checks the number of data rows.
    static QStringList column(const AddressGrid& grid, int col)
    {
        QStringList texts;
        for (int row = 1; row < grid.Rows(); ++row)
            texts.append(grid.TextMatrix(row, col));
        return texts;
    }
};

void TestAddressGrid::startsWithHeaderAndOneEmptyDataRow()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    QCOMPARE(grid.Rows(), 2);
    QCOMPARE(grid.Cols(), 4);
    QCOMPARE(grid.rowCount(), 1);
    QCOMPARE(grid.TextMatrix(1, 1), QString());
    // Row 5 lies outside a grid of two rows; reading there gives an empty text instead of failing.
    QCOMPARE(grid.TextMatrix(5, 1), QString());
}

void TestAddressGrid::rowsGrowWithEmptyRowsAndShrinkFromTheEnd()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    fill(grid, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    grid.setRows(6);
    QCOMPARE(column(grid, 1), (QStringList{QStringLiteral("a"), QStringLiteral("b"),
                                           QStringLiteral("c"), QString(), QString()}));
    // Rows counts the header, so 3 leaves two data rows, and "c" in row 3 is dropped.
    grid.setRows(3);
    QCOMPARE(column(grid, 1), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Rows dropped and added again come back empty.
    grid.setRows(4);
    QCOMPARE(grid.TextMatrix(3, 1), QString());
    QCOMPARE(grid.rowCount(), 3);
}

void TestAddressGrid::textMatrixWritesOneCellOfARow()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    QSignalSpy changed(&grid, &QAbstractItemModel::dataChanged);
    grid.setRows(3);
    grid.setTextMatrix(2, 1, QStringLiteral("张三@例子.中国"));
    grid.setTextMatrix(2, 3, QStringLiteral("scope"));
    // Replaces a text by one of another length. The neighbour in column 3 and the row above must
    // come through unchanged.
    grid.setTextMatrix(2, 1, QStringLiteral("new@x.com"));
    QCOMPARE(grid.TextMatrix(2, 1), QStringLiteral("new@x.com"));
    QCOMPARE(grid.TextMatrix(2, 3), QStringLiteral("scope"));
    QCOMPARE(grid.TextMatrix(1, 1), QString());
    // The model has no header row, so its row 1 is grid row 2.
    QCOMPARE(grid.data(grid.index(1, 3)).toString(), QStringLiteral("scope"));
    // One signal for each of the three writes; setRows(3) reports its new row in another way and
    // adds none here.
    QCOMPARE(changed.count(), 3);
    // Cells outside the grid are not written.
    grid.setTextMatrix(9, 1, QStringLiteral("x"));
    QCOMPARE(grid.Rows(), 3);
}

void TestAddressGrid::removeItemMovesLaterRowsUp()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    fill(grid, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    // fill left four rows; the fifth is an empty one under "c".
    grid.setRows(5);
    QVERIFY(grid.RemoveItem(2));
    QCOMPARE(column(grid, 1), (QStringList{QStringLiteral("a"), QStringLiteral("c"), QString()}));
    // The numbers in column 0 move with their rows and are not counted anew: "3" stays beside "c".
    QCOMPARE(column(grid, 0), (QStringList{QStringLiteral("1"), QStringLiteral("3"), QString()}));
    // An empty row past the filled ones goes too.
    QVERIFY(grid.RemoveItem(3));
    QCOMPARE(grid.Rows(), 3);
}

void TestAddressGrid::removeItemRefusesTheOnlyDataRow()
{
    AddressGrid grid;
    fill(grid, {QStringLiteral("only")});
    grid.setRow(1);
    QVERIFY(!grid.RemoveItem(1));
    // Row 0 is the header, which cannot be removed either.
    QVERIFY(!grid.RemoveItem(0));
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("only"));
    // The current row stays inside the grid after the last row goes.
    fill(grid, {QStringLiteral("a"), QStringLiteral("b")});
    // Puts the current row on the one about to go, so that it has to move from 2 to 1.
    grid.setRow(2);
    QVERIFY(grid.RemoveItem(2));
    QCOMPARE(grid.Row(), 1);
}

void TestAddressGrid::removeFilledRowsTakesScatteredRuns_data()
{
    QTest::addColumn<int>("rows");       // Rows before: five filled, the rest empty
    QTest::addColumn<QString>("remove"); // letters of the rows to remove
    QTest::addColumn<QString>("left");   // letters left, "." for an empty row
    // 8 rows are the header, five filled and two empty ones. Taking b and c leaves three letters
    // and the two empty rows.
    QTest::newRow("one run in the middle") << 8 << "bc"
                                           << "ade..";
    QTest::newRow("runs at both ends") << 8 << "abe"
                                       << "cd..";
    QTest::newRow("every filled row, empty rows under them") << 8 << "abcde"
                                                             << "..";
    // Five data rows less five would leave none, so the grid keeps an empty one. The number of
    // rows reported as removed is still five.
    QTest::newRow("every row: one empty row stays") << 6 << "abcde"
                                                    << ".";
    QTest::newRow("nothing") << 6 << ""
                             << "abcde";
}

void TestAddressGrid::removeFilledRowsTakesScatteredRuns()
{
    QFETCH(int, rows);
    QFETCH(QString, remove);
    QFETCH(QString, left);
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid, QAbstractItemModelTester::FailureReportingMode::QtTest);
    fill(grid, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                QStringLiteral("e")});
    grid.setRows(rows);
    // The cursor stands on the last row, whose number may be gone after the removal; the last
    // check of the test needs it back inside the grid.
    grid.setCursor(rows - 1, 1, rows - 1, 3);
    // The test function gets grid row numbers, counted from 1. contains() is true for an empty
    // text, so the expected count holds only if the empty rows under the filled ones are not taken
    // as matches.
    const int removed =
        grid.removeFilledRows([&](int row) { return remove.contains(grid.TextMatrix(row, 1)); });
    QCOMPARE(removed, int(remove.size()));
    QString letters;
    for (const QString& text : column(grid, 1))
        letters += text.isEmpty() ? QStringLiteral(".") : text;
    QCOMPARE(letters, left);
    // QString::remove changes the string it is called on, so the dots are taken out of a copy; the
    // next check still needs them in left.
    QCOMPARE(grid.filledRows(), int(QString(left).remove(u'.').size()));
    QCOMPARE(grid.rowCount(), int(left.size()));
    QVERIFY(grid.Row() < grid.Rows());
}

void TestAddressGrid::clearEmptiesEveryCellAndKeepsRows()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    grid.setFormatString(QStringLiteral("^ a |^ b |^ c |^ d"));
    fill(grid, {QStringLiteral("a"), QStringLiteral("b")});
    // Moves the alignment away from its general value, so that the check after Clear can see it
    // put back.
    grid.setColAlignment(1, AddressGrid::kAlignLeftCenter);
    grid.Clear();
    QCOMPARE(grid.Rows(), 3);
    // Clear takes the header texts too, so a caller that wants a header has to write it again.
    QCOMPARE(grid.TextMatrix(0, 1), QString());
    QCOMPARE(column(grid, 1), (QStringList{QString(), QString()}));
    QCOMPARE(grid.ColAlignment(1), AddressGrid::kAlignGeneral);
    QCOMPARE(grid.textBytes(), 0);
}

void TestAddressGrid::formatStringWritesTheHeaderPieces()
{
    AddressGrid grid;
    // The pieces are split at "|". The leading "^" centres the column's header and is not part of
    // the text, while the spaces are kept: "^ .. " becomes " .. ".
    grid.setFormatString(QStringLiteral("^ .. |^ 邮件地址 |^ 公司名称 |^ 经营范围"));
    const QStringList expected{QStringLiteral(" .. "), QStringLiteral(" 邮件地址 "),
                               QStringLiteral(" 公司名称 "), QStringLiteral(" 经营范围")};
    for (int col = 0; col < 4; ++col) {
        QCOMPARE(grid.TextMatrix(0, col), expected.at(col));
        QCOMPARE(grid.headerData(col, Qt::Horizontal).toString(), expected.at(col));
        QCOMPARE(grid.CellAlignment(0, col), AddressGrid::kAlignCenterCenter);
    }
}

void TestAddressGrid::settingRowOrColCollapsesTheSelection()
{
    AddressGrid grid;
    grid.setRows(6);
    // The spy starts after setRows, so only the four cursor calls below are counted.
    QSignalSpy moved(&grid, &AddressGrid::cursorChanged);
    grid.setCursor(2, 1, 4, 3);
    QCOMPARE(grid.RowSel(), 4);
    // Setting Row pulls RowSel from 4 to 3 and ColSel from 3 back to Col, which is 1.
    grid.setRow(3);
    QCOMPARE(grid.RowSel(), 3);
    QCOMPARE(grid.ColSel(), 1);
    grid.setColSel(3);
    // ColSel was widened to 3 just before, so a result of 2 shows that setCol collapses it. Row
    // stays at 3.
    grid.setCol(2);
    QCOMPARE(grid.ColSel(), 2);
    QCOMPARE(grid.Row(), 3);
    QCOMPARE(moved.count(), 4);
}

void TestAddressGrid::loadAppendsFilledRowsBeyondRows()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    QSignalSpy reset(&grid, &QAbstractItemModel::modelReset);
    grid.beginLoad();
    grid.Clear();
    for (int i = 0; i < 5; ++i) {
        // The view passed on points into email, which ends with each pass, while the texts are
        // read back after the loop.
        const QByteArray email = "m" + QByteArray::number(i) + "@x.com";
        grid.appendFilledRow(
            {QByteArrayView("7"), QByteArrayView(email), QByteArrayView(), QByteArrayView("张")});
    }
    // Five filled rows and the header need 6; 8 leaves rows 6 and 7 empty.
    grid.setRows(8);
    grid.endLoad();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(grid.Rows(), 8);
    QCOMPARE(grid.filledRows(), 5);
    QCOMPARE(grid.TextMatrix(5, 1), QStringLiteral("m4@x.com"));
    QCOMPARE(grid.TextMatrix(5, 3), QStringLiteral("张"));
    QCOMPARE(grid.TextMatrix(6, 1), QString());
}

// Rows built apart from the grid (as a worker builds them) replace the
// grid's filled rows in one step: one reset, the texts whole, the rows
// given emptied, and Rows grown to hold them but never shrunk by them.
void TestAddressGrid::loadTakesRowsBuiltApart()
{
    AddressGrid grid;
    QAbstractItemModelTester tester(&grid);
    fill(grid, {QStringLiteral("old1"), QStringLiteral("old2"), QStringLiteral("old3"),
                QStringLiteral("old4")});
    grid.setRows(9);
    grid.setCursor(8, 1, 8, 3);

    tarvolin::AddressRows rows;
    rows.append({QByteArrayView("1"), QByteArrayView("新@例子.中国"), QByteArrayView(),
                 QByteArrayView("p")});
    rows.append(
        {QByteArrayView("22"), QByteArrayView("b@x.com"), QByteArrayView("B"), QByteArrayView()});
    // Taken before the move, since the list is empty afterwards. Its cells count rows from 0,
    // having no header.
    const qint64 bytes = rows.textBytes();
    QCOMPARE(rows.cell(0, 1), QByteArrayView("新@例子.中国"));

    QSignalSpy reset(&grid, &QAbstractItemModel::modelReset);
    grid.beginLoad();
    grid.Clear();
    grid.takeFilledRows(std::move(rows));
    grid.endLoad();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(rows.size(), 0);
    QCOMPARE(grid.filledRows(), 2);
    QCOMPARE(grid.Rows(), 9);
    QCOMPARE(grid.textBytes(), bytes);
    // The longest number in column 0 is "22", two characters.
    QCOMPARE(grid.widestId(), 2);
    QCOMPARE(column(grid, 1),
             (QStringList{QStringLiteral("新@例子.中国"), QStringLiteral("b@x.com"), QString(),
                          QString(), QString(), QString(), QString(), QString()}));
    QCOMPARE(grid.TextMatrix(1, 3), QStringLiteral("p"));
    QCOMPARE(grid.TextMatrix(2, 2), QStringLiteral("B"));

    // More rows than Rows: Rows follows; the list taken is one the grid
    // edits like any other.
    tarvolin::AddressRows many;
    // The number's bytes are a temporary that lives until append returns, long enough for the
    // view.
    for (int i = 0; i < 12; ++i)
        many.append({QByteArrayView(), QByteArray::number(i), QByteArrayView(), QByteArrayView()});
    grid.beginLoad();
    grid.takeFilledRows(std::move(many));
    grid.endLoad();
    // Twelve rows and the header make 13, more than the 9 there were. No Clear came before this
    // load, so the two earlier rows were replaced, not added to.
    QCOMPARE(grid.Rows(), 13);
    grid.setTextMatrix(12, 2, QStringLiteral("co"));
    QCOMPARE(grid.TextMatrix(12, 1), QStringLiteral("11"));
    QCOMPARE(grid.TextMatrix(12, 2), QStringLiteral("co"));
    // Drops "0", so "1" moves up into row 1.
    QVERIFY(grid.RemoveItem(1));
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("1"));
}

// Runs without a GUI application, so the tests need no display. The moc file below is included
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestAddressGrid)
#include "test_address_grid.moc"
