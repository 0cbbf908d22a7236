/*
 * Checks a store of text lines and the read-only view that shows it: lines must come back
 * unchanged, scrolling must follow the end unless the user has moved away, and selections by
 * mouse, keyboard, menu or screen reader must cover whole lines. Most tests build a small visible
 * box filled with numbered lines, so any expected text can be computed from line numbers. Keys,
 * clicks and scroll bar values then go to the view, and its state, the clipboard or its
 * accessibility interface is compared with that text.
 */
#include "app/qt_translation.h"
#include "ui/transcript_lines.h"
#include "ui/transcript_view.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <memory>

using namespace tarvolin::ui;

namespace {

// The number makes each line distinct, so a lost or misplaced line shows up. The part before it is
// 24 UTF-16 units long, so numbered(90) has 26; the offset checks below rely on such lengths.
QString numbered(qsizetype i)
{
    return QStringLiteral("服务器返回数据 -> 250 2.1.5 Ok %1").arg(i);
}

// A view of a few rows in sight, shown, with count numbered lines.
struct Shown {
    // Must stay declared before view, whose initializer takes its address. The host is the parent
    // and deletes the view.
    QWidget host;
    TranscriptView* view = new TranscriptView(&host);

    explicit Shown(qsizetype count = 0)
    {
        // Room for about ten rows whatever the font; the 8 pixels are extra height. Tests ask
        // visibleLineCount() instead of counting on ten.
        view->setGeometry(0, 0, 300, 10 * view->fontMetrics().lineSpacing() + 8);
        host.resize(320, 400);
        host.show();
        for (qsizetype i = 0; i < count; ++i)
            view->appendLine(numbered(i));
    }
    // The middle of row `row` of those in sight, in the viewport.
    QPoint rowPoint(qsizetype row) const
    {
        const int height = view->fontMetrics().lineSpacing();
        return {20, int(row - view->firstVisibleLine()) * height + height / 2};
    }
    // Both ends are included, as in selectLines() and in the store's text().
    QStringList numberedLines(qsizetype first, qsizetype last) const
    {
        QStringList out;
        for (qsizetype i = first; i <= last; ++i)
            out << numbered(i);
        return out;
    }
};

} // namespace

class TestTranscriptView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs once before the tests. The context menu test compares Chinese words and depends on
        // this translation.
        QVERIFY2(tarvolin::installQtTranslation(*qApp), "qt6-translations-l10n is missing");
    }

    void linesComeBackAsAppended_data();
    void linesComeBackAsAppended();
    void manyLinesAcrossBlocks();
    void clearEmptiesAndTakesNewLines();

    void followsTheEndWhileItIsInSight();
    void staysWhereTheUserScrolledUp();
    void selectsWithMouseAndCopies();
    void selectsWithKeysAndCopies();
    void contextMenuSpeaksAsATextBox();
    void placeholderShowsOnlyWhileEmpty();
    void longLineCanBeScrolledTo();
    void screenReaderReadsTheLinesInSight();
    void screenReaderSeesAndSetsTheSelection_data();
    void screenReaderSeesAndSetsTheSelection();
    void emptyBoxTellsAScreenReaderItsHint();
};

// Each row is one run of the test below. Empty lines must survive at both ends, and lines one
// character longer or shorter than a repeated one must not be mistaken for it. The long line is
// 700,000 characters of three UTF-8 bytes, 2,100,000 bytes in all.
void TestTranscriptView::linesComeBackAsAppended_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("ascii") << QStringList{QStringLiteral("250 2.1.5 Ok")};
    QTest::newRow("chinese") << QStringList{QStringLiteral("------发送完成------"),
                                            QStringLiteral("发送到接收人: a@x.test  ( 甲 )")};
    QTest::newRow("empty lines") << QStringList{QString(), QStringLiteral("x"), QString()};
    // Outside the basic plane: two UTF-16 units, four UTF-8 bytes.
    QTest::newRow("surrogate pair") << QStringList{QStringLiteral("客户 \U0001F600 \U00020000")};
    // The backslashes are ordinary characters, so there is no real line break in the text and it
    // remains one line.
    QTest::newRow("escaped controls") << QStringList{QStringLiteral("\\x1B[31mred\\r\\n")};
    // Repeated lines share their text; each still comes back as it was.
    QTest::newRow("repeated lines") << QStringList{QStringLiteral("250 2.1.5 Ok"),
                                                   QStringLiteral("b"),
                                                   QStringLiteral("250 2.1.5 Ok"),
                                                   QStringLiteral("250 2.1.5 Ok"),
                                                   QStringLiteral("c"),
                                                   QStringLiteral("d"),
                                                   QStringLiteral("e"),
                                                   QStringLiteral("f"),
                                                   QStringLiteral("250 2.1.5 Ok"),
                                                   QString(),
                                                   QString(),
                                                   QStringLiteral("250 2.1.5 Ok2"),
                                                   QStringLiteral("250 2.1.5 O")};
    // Longer than one block of the store, between short ones.
    QTest::newRow("longer than a block")
        << QStringList{QStringLiteral("a"), QString(700'000, QChar(0x7532)), QStringLiteral("b")};
}

void TestTranscriptView::linesComeBackAsAppended()
{
    QFETCH(QStringList, lines);
    TranscriptLines store;
    for (const QString& line : lines)
        store.append(line);
    QCOMPARE(store.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(store.line(i), lines[i]);
    // Line breaks stand between the lines, with none after the last.
    QCOMPARE(store.text(0, store.size() - 1), lines.join(u'\n'));
    qsizetype longest = 0;
    for (const QString& line : lines)
        longest = std::max(longest, line.size());
    // Length is counted in UTF-16 units, not in characters or bytes: the surrogate pair row has 6
    // characters, 8 units and 16 bytes in UTF-8.
    QCOMPARE(store.longestLength(), longest);

    // The same lines as a send's events give them: UTF-8, each ended by a
    // line break, stored through the view.
    QByteArray utf8;
    // The final line break ends the last line and does not begin another. The empty lines row
    // becomes "\nx\n\n", which must give three lines, not four.
    for (const QString& line : lines)
        utf8 += line.toUtf8() + '\n';
    TranscriptView view;
    // Storing and showing are separate calls; the view's lines are compared after both.
    view.storeUtf8Lines(utf8);
    view.showStoredLines();
    QCOMPARE(view.lineCount(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(view.line(i), lines[i]);
    QCOMPARE(view.lines().longestLength(), longest);
}

// Enough lines to fill several blocks: each comes back whole, in order,
// and none lies across the end of a block.
void TestTranscriptView::manyLinesAcrossBlocks()
{
    TranscriptLines store;
    // At 38 bytes plus the digits of its number per line, this comes to a little over five million
    // bytes of UTF-8.
    const qsizetype count = 120'000;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = numbered(i);
        bytes += line.toUtf8().size();
        store.append(line);
    }
    QCOMPARE(store.size(), count);
    // Both ends, where an error by one would show, and two places in between.
    for (qsizetype i : {qsizetype(0), qsizetype(1), count / 3, count / 2, count - 2, count - 1})
        QCOMPARE(store.line(i), numbered(i));
    // Samples 121 lines. The step is a prime number, so it does not keep in time with round block
    // sizes.
    for (qsizetype i = 0; i < count; i += 997)
        QCOMPARE(store.line(i), numbered(i));
    QCOMPARE(store.text(count - 3, count - 1),
             numbered(count - 3) + u'\n' + numbered(count - 2) + u'\n' + numbered(count - 1));
    // No two lines are equal here, so shared text cannot bring the store below the sum of their
    // bytes.
    QVERIFY2(store.memoryBytes() > bytes, "the store holds the text");
}

void TestTranscriptView::clearEmptiesAndTakesNewLines()
{
    Shown s(50);
    // Selected first, so that clear() has a selection to drop as well; -1 is the value for no
    // selection.
    s.view->selectLines(3, 7);
    s.view->clear();
    QCOMPARE(s.view->lineCount(), 0);
    QCOMPARE(s.view->toPlainText(), QString());
    QCOMPARE(s.view->selectionFirst(), -1);
    QCOMPARE(s.view->selectedText(), QString());
    QCOMPARE(s.view->verticalScrollBar()->maximum(), 0);
    s.view->appendLine(QStringLiteral("新的"));
    QCOMPARE(s.view->toPlainText(), QStringLiteral("新的"));
    // The longest length starts afresh too: the lines before the clear were up to 26 units long.
    QCOMPARE(s.view->lines().longestLength(), 2);
}

void TestTranscriptView::followsTheEndWhileItIsInSight()
{
    Shown s;
    const int page = s.view->visibleLineCount();
    // The box must show several rows for the scrolling below to mean anything.
    QVERIFY(page >= 5);
    QStringList batch;
    for (int i = 0; i < 3 * page; ++i)
        batch << numbered(i);
    s.view->appendLines(batch, 1, batch.size() - 1);
    QCOMPARE(s.view->lineCount(), batch.size() - 1);
    QCOMPARE(s.view->line(0), numbered(1));
    QVERIFY(s.view->isAtEnd());
    QCOMPARE(s.view->firstVisibleLine() + page, s.view->lineCount());
    // rowPoint() and lineAt() must undo each other, here for the last line.
    QCOMPARE(s.view->lineAt(s.rowPoint(s.view->lineCount() - 1)), s.view->lineCount() - 1);
    for (int i = 0; i < 2 * page; ++i)
        s.view->appendLine(numbered(1000 + i));
    QVERIFY(s.view->isAtEnd());
    QCOMPARE(s.view->firstVisibleLine() + page, s.view->lineCount());
    // A taller box shows more and still ends at the last line.
    s.view->resize(s.view->width(), s.view->height() * 2);
    QVERIFY(s.view->isAtEnd());
    QVERIFY(s.view->visibleLineCount() > page);
    QCOMPARE(s.view->firstVisibleLine() + s.view->visibleLineCount(), s.view->lineCount());
}

// The user reads higher up while lines come: the rows in sight stay; once
// the user is back at the end, the box follows again.
void TestTranscriptView::staysWhereTheUserScrolledUp()
{
    Shown s(100);
    QVERIFY(s.view->isAtEnd());
    QTest::keyClick(s.view, Qt::Key_PageUp);
    const qsizetype reading = s.view->firstVisibleLine();
    // At the end the top line would be 100 minus the rows in sight; a smaller number shows that
    // the key really moved the box away.
    QVERIFY(reading < 100 - s.view->visibleLineCount());
    for (int i = 0; i < 500; ++i)
        s.view->appendLine(numbered(100 + i));
    // New lines go below the rows being read, so the top line keeps its number while the end moves
    // away.
    QCOMPARE(s.view->firstVisibleLine(), reading);
    QVERIFY(!s.view->isAtEnd());
    QTest::keyClick(s.view, Qt::Key_End);
    QVERIFY(s.view->isAtEnd());
    s.view->appendLine(numbered(600));
    QVERIFY(s.view->isAtEnd());
    // 100 lines at first, 500 while reading higher up and one after the return.
    QCOMPARE(s.view->firstVisibleLine() + s.view->visibleLineCount(), 601);
}

void TestTranscriptView::selectsWithMouseAndCopies()
{
    Shown s(40);
    // After filling, the box stands at its end; rows 1 to 6 have to be in sight for rowPoint() to
    // fall inside the viewport.
    QTest::keyClick(s.view, Qt::Key_Home);
    QWidget* viewport = s.view->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, s.rowPoint(2));
    QCOMPARE(s.view->selectionFirst(), 2);
    QCOMPARE(s.view->selectionLast(), 2);
    // The plain click set the anchor at row 2, and the click with Shift extends from there.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, s.rowPoint(5));
    QCOMPARE(s.view->selectedText(), s.numberedLines(2, 5).join(u'\n'));
    // A drag upwards from row 6 to row 1.
    QTest::mousePress(viewport, Qt::LeftButton, {}, s.rowPoint(6));
    // A move is caused by no button but happens with the left one held, so the event names
    // Qt::NoButton first and Qt::LeftButton as the buttons down.
    QMouseEvent move(QEvent::MouseMove, s.rowPoint(1), viewport->mapToGlobal(s.rowPoint(1)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, s.rowPoint(1));
    // First and last are in line order whichever way the drag went: from 6 up to 1 still reads as
    // 1 to 6.
    QCOMPARE(s.view->selectionFirst(), 1);
    QCOMPARE(s.view->selectionLast(), 6);
    // Emptied so that text from an earlier copy cannot satisfy the comparison.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(s.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), s.numberedLines(1, 6).join(u'\n'));
}

void TestTranscriptView::selectsWithKeysAndCopies()
{
    Shown s(40);
    QTest::keyClick(s.view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(s.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), s.view->toPlainText());
    QCOMPARE(s.view->toPlainText(), s.numberedLines(0, 39).join(u'\n'));

    s.view->selectLines(10, 10);
    QTest::keyClick(s.view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(s.view, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(s.view->selectedText(), s.numberedLines(10, 12).join(u'\n'));
    QTest::keyClick(s.view, Qt::Key_Home, Qt::ShiftModifier);
    QCOMPARE(s.view->selectedText(), s.numberedLines(0, 10).join(u'\n'));
    QCOMPARE(s.view->firstVisibleLine(), 0);
    QTest::keyClick(s.view, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(s.view->selectedText(), s.numberedLines(10, 39).join(u'\n'));
    QVERIFY(s.view->isAtEnd());
    // Nothing selected: Ctrl+C leaves the clipboard alone.
    s.view->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::keyClick(s.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
}

// The right-click menu has the words a read-only text box has, in the
// program's language, and does what they say.
void TestTranscriptView::contextMenuSpeaksAsATextBox()
{
    QPlainTextEdit box(QStringLiteral("x"));
    box.setReadOnly(true);
    box.selectAll();
    // Qt's own menu for a read-only box supplies the expected words, so they are not written out
    // here. The caller owns the menu it returns.
    std::unique_ptr<QMenu> standard(box.createStandardContextMenu());
    QStringList words;
    for (QAction* action : standard->actions()) {
        if (!action->isSeparator())
            words << action->text();
    }

    Shown s(20);
    std::unique_ptr<QMenu> empty;
    {
        Shown none;
        empty.reset(none.view->createContextMenu(nullptr));
        // Without lines there is nothing to copy or select, so each entry that is not a separator
        // must be disabled.
        for (QAction* action : empty->actions())
            QVERIFY2(action->isSeparator() || !action->isEnabled(), qPrintable(action->text()));
    }
    std::unique_ptr<QMenu> menu(s.view->createContextMenu(nullptr));
    // Found by object name, because the visible text depends on the language.
    auto* copy = menu->findChild<QAction*>(QStringLiteral("edit-copy"));
    auto* all = menu->findChild<QAction*>(QStringLiteral("select-all"));
    QVERIFY(copy && all);
    QVERIFY2(words.contains(copy->text()),
             qPrintable(words.join(u'|') + QStringLiteral(" / ") + copy->text()));
    QVERIFY2(words.contains(all->text()),
             qPrintable(words.join(u'|') + QStringLiteral(" / ") + all->text()));
    // Matching words alone would also hold if both menus were in English; this shows that the
    // Chinese text is really in use.
    QVERIFY(copy->text().startsWith(QStringLiteral("复制")));
    QVERIFY(!copy->isEnabled());
    all->trigger();
    // Deletes the old menu with its actions, so copy is looked up again and all must not be used
    // after this. The new menu is built with a selection in place, which has to enable copying.
    menu.reset(s.view->createContextMenu(nullptr));
    copy = menu->findChild<QAction*>(QStringLiteral("edit-copy"));
    QVERIFY(copy->isEnabled());
    copy->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), s.numberedLines(0, 19).join(u'\n'));
}

void TestTranscriptView::placeholderShowsOnlyWhileEmpty()
{
    Shown s;
    const QColor base = s.view->palette().base().color();
    // True as soon as one pixel of the viewport differs from the background colour, so it notices
    // anything drawn there, not just the hint.
    const auto inked = [&] {
        const QImage image = s.view->viewport()->grab().toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) != base)
                    return true;
            }
        }
        return false;
    };
    QVERIFY(!inked());
    s.view->setPlaceholderText(QStringLiteral("要连接服务器, 请先填写: 主题。"));
    QVERIFY(inked());
    s.view->setPlaceholderText(QString());
    QVERIFY(!inked());
    s.view->setPlaceholderText(QStringLiteral("要连接服务器, 请先填写: 主题。"));
    // An empty line draws nothing but still counts as content; the test is for having no lines,
    // not for having no visible text.
    s.view->appendLine(QString());
    QVERIFY2(!inked(), "an empty line hides the hint");
    s.view->clear();
    QVERIFY(inked());
}

void TestTranscriptView::longLineCanBeScrolledTo()
{
    Shown s(5);
    QCOMPARE(s.view->horizontalScrollBar()->maximum(), 0);
    const QString wide = QStringLiteral("服务器返回数据 -> ") + QString(400, u'x');
    s.view->appendLine(wide);
    QScrollBar* bar = s.view->horizontalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // The maximum is how far the left edge can move, and the page step is the width in sight.
    // Their sum must reach the line's full width, or its end could not be brought into view.
    QVERIFY(bar->maximum() + bar->pageStep() >= s.view->fontMetrics().horizontalAdvance(wide));
}

namespace {

// Qt keeps the returned interface together with the widget, so callers must not delete it.
QAccessibleInterface* accessibleOf(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget);
}

} // namespace

// A screen reader gets a read-only multi-line text: the lines in sight,
// which follow the box as it scrolls.
void TestTranscriptView::screenReaderReadsTheLinesInSight()
{
    Shown s(100);
    QAccessibleInterface* accessible = accessibleOf(s.view);
    QVERIFY(accessible);
    // The role is the one for text boxes in general; that this one cannot be typed into is told by
    // the state.
    QCOMPARE(accessible->role(), QAccessible::EditableText);
    const QAccessible::State state = accessible->state();
    QVERIFY(state.readOnly);
    QVERIFY(state.multiLine);
    QVERIFY(state.selectableText);
    QVERIFY(!state.editable);
    QAccessibleTextInterface* text = accessible->textInterface();
    QVERIFY(text);

    const int rows = s.view->visibleLineCount();
    QVERIFY(rows >= 5);
    QCOMPARE(s.view->firstVisibleLine(), 100 - rows);
    const QString inSight = s.numberedLines(100 - rows, 99).join(u'\n');
    QCOMPARE(accessible->text(QAccessible::Value), inSight);
    // Counted in UTF-16 units, with the line breaks between rows included.
    QCOMPARE(text->characterCount(), int(inSight.size()));
    QCOMPARE(text->text(0, text->characterCount()), inSight);
    int start = -1;
    int end = -1;
    // Where the second row in sight begins: the first row's length plus one for the line break.
    // With ten rows in sight the first is numbered(90), 26 units, so this is 27.
    const int second = int(numbered(100 - rows).size()) + 1;
    // An offset inside a row gives the whole row with its line break, and start is set to the
    // row's beginning.
    QCOMPARE(text->textAtOffset(second + 2, QAccessible::LineBoundary, &start, &end),
             numbered(100 - rows + 1) + u'\n');
    QCOMPARE(start, second);
    // A point on a row is an offset in that row.
    const QRect first = text->characterRect(0);
    QVERIFY(first.isValid());
    QCOMPARE(text->offsetAtPoint(first.center()), 0);

    // The bar's value is the number of the top line. Offsets count from that line, so the same
    // offset means another line after scrolling.
    s.view->verticalScrollBar()->setValue(10);
    QCOMPARE(accessible->text(QAccessible::Value), s.numberedLines(10, 9 + rows).join(u'\n'));
    // Moving the caret brings its line in sight.
    text->setCursorPosition(0);
    QCOMPARE(s.view->firstVisibleLine(), 10);
}

void TestTranscriptView::screenReaderSeesAndSetsTheSelection_data()
{
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("firstShown"); // selected rows in sight, or -1 for none
    QTest::addColumn<int>("lastShown");
    QTest::newRow("in sight") << 3 << 5 << 3 << 5;
    QTest::newRow("backwards") << 5 << 3 << 3 << 5;
    QTest::newRow("from above the rows in sight") << 0 << 2 << 1 << 2;
    QTest::newRow("below the rows in sight") << 40 << 45 << -1 << -1;
    QTest::newRow("none") << -1 << -1 << -1 << -1;
}

void TestTranscriptView::screenReaderSeesAndSetsTheSelection()
{
    QFETCH(int, anchor);
    QFETCH(int, current);
    QFETCH(int, firstShown);
    QFETCH(int, lastShown);
    Shown s(50);
    s.view->verticalScrollBar()->setValue(1);
    QVERIFY(s.view->visibleLineCount() >= 6);
    QAccessibleTextInterface* text = accessibleOf(s.view)->textInterface();
    QVERIFY(text);
    s.view->selectLines(anchor, current);
    // Offset at which a row starts in the text in sight. The loop begins at 1 because that line is
    // on top: row 3 follows two lines of 25 units and their breaks, so it starts at 52.
    const auto offsetOf = [&](int row) {
        int offset = 0;
        for (int i = 1; i < row; ++i)
            offset += int(numbered(i).size()) + 1;
        return offset;
    };
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    if (firstShown < 0) {
        QCOMPARE(text->selectionCount(), 0);
        // Without a selection in sight both ends are the same.
        QCOMPARE(start, end);
    } else {
        QCOMPARE(text->selectionCount(), 1);
        QCOMPARE(start, offsetOf(firstShown));
        // The last row's line break is not part of the selection. For rows 3 to 5 it runs from 52
        // to 104 + 25 = 129.
        QCOMPARE(end, offsetOf(lastShown) + int(numbered(lastShown).size()));
        QCOMPARE(text->text(start, end), s.numberedLines(firstShown, lastShown).join(u'\n'));
    }

    // A screen reader selects: the lines it names are selected, whole.
    text->setSelection(0, offsetOf(2) + 3, offsetOf(4) + 1);
    // The offsets asked for were 29 and 79, inside rows 2 and 4; both rows are taken in full.
    QCOMPARE(s.view->selectionFirst(), 2);
    QCOMPARE(s.view->selectionLast(), 4);
    QCOMPARE(s.view->selectedText(), s.numberedLines(2, 4).join(u'\n'));
    // The caret is reported at the start of row 4, offset 78, not at the 79 that was asked for.
    QCOMPARE(text->cursorPosition(), offsetOf(4));
    text->removeSelection(0);
    QCOMPARE(s.view->selectionFirst(), -1);
    QCOMPARE(text->selectionCount(), 0);
}

void TestTranscriptView::emptyBoxTellsAScreenReaderItsHint()
{
    Shown s;
    s.view->setPlaceholderText(QStringLiteral("要连接服务器, 请先填写: 主题。"));
    QAccessibleInterface* accessible = accessibleOf(s.view);
    // While the box is empty, its hint serves as its name, so a screen reader can say what is
    // missing.
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("要连接服务器, 请先填写: 主题。"));
    QVERIFY(accessible->text(QAccessible::Value).isEmpty());
    QVERIFY(accessible->textInterface());
    QCOMPARE(accessible->textInterface()->characterCount(), 0);
    s.view->appendLine(QStringLiteral("------连接到 127.0.0.1------"));
    // With a line present the hint is no longer drawn, so it must not be read out either.
    QVERIFY(accessible->text(QAccessible::Name).isEmpty());
    QCOMPARE(accessible->text(QAccessible::Value), QStringLiteral("------连接到 127.0.0.1------"));
    s.view->setAccessibleName(QStringLiteral("发送状态"));
    // A name set on the widget is the one reported, here with a line in the box.
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("发送状态"));
}

// The class is declared in this .cpp file, so its moc output is included below it.
QTEST_MAIN(TestTranscriptView)
#include "test_transcript_view.moc"
