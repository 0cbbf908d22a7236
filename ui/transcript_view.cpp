/*
 * Draws a long read-only transcript, selects whole lines in it and offers the rows in sight to
 * screen readers. Text goes into m_lines, and the vertical scroll bar counts rows, so its value is
 * the first visible line and painting costs only the rows in sight. Lines can be appended and
 * shown at once, or stored in bulk and shown by one call of showStoredLines. The selection is a
 * pair of rows, m_anchor and m_current, changed through selectLines by mouse, keyboard and
 * accessibility alike. Accessibility offsets count from the start of the first visible row, so
 * they change their meaning when the view scrolls.
 */
#include "ui/transcript_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tarvolin::ui {

namespace {

// The room between the box's edge and the text, as a text box leaves it.
constexpr int kMargin = 4;

// Scroll bars and accessibility work in int while rows are counted in qsizetype. Negative values
// become 0 and values over 2147483647 become that limit, instead of wrapping round.
int clampedInt(qsizetype value)
{
    return int(std::clamp<qsizetype>(value, 0, std::numeric_limits<int>::max()));
}

// A context menu entry as Qt's own text boxes word it (translated with
// them), with its shortcut.
QString menuText(const char* text, QKeySequence::StandardKey key)
{
    // QMenu puts what follows a tab in an entry's text in its shortcut column.
    return QCoreApplication::translate("QWidgetTextControl", text) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

// The box as a screen reader sees it: a read-only multi-line text whose
// text is the rows in sight (a transcript of two million lines is not handed
// over whole), with the selected lines among them as its selection.
class TranscriptAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TranscriptAccessible(TranscriptView* view)
        : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    TranscriptView* view() const { return static_cast<TranscriptView*>(widget()); }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Value:
            return view()->visibleText();
        case QAccessible::Name:
            if (const QString name = view()->accessibleName(); !name.isEmpty())
                return name;
            // An empty box says what it waits for.
            return view()->lineCount() == 0 ? view()->placeholderText() : QString();
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.editable = false;
        state.multiLine = true;
        state.selectableText = true;
        state.focusable = true;
        return state;
    }

    // Without this the base class would not know of the text interface, and textInterface() would
    // give null to screen readers and to notifySelectionChange. The cast is needed because the
    // second base class has an address of its own within the object.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // ---- QAccessibleTextInterface ---------------------------------------

    // The selected rows in sight, from the start of the first to the end
    // of the last.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // Both offsets stay 0 when nothing selected is in sight or another selection than the
        // first is asked for.
        const auto range = visibleSelection();
        if (selectionIndex != 0 || !range)
            return;
        *startOffset = view()->visibleOffset(range->first);
        *endOffset = view()->visibleOffset(range->second) + int(view()->line(range->second).size());
    }
    int selectionCount() const override { return visibleSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            view()->selectLines(-1, -1);
    }
    // Offsets are widened to whole rows. The end is exclusive, so one is taken off: with "ab" and
    // "cde" in sight, 0 to 3 covers "ab" and its line break, and the last offset, 2, still lies in
    // the first row. The offsets may come in either order.
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0 || view()->lineCount() == 0)
            return;
        const int first = std::min(startOffset, endOffset);
        const int last = std::max(first, std::max(startOffset, endOffset) - 1);
        view()->selectLines(view()->visibleRowAt(first), view()->visibleRowAt(last));
    }
    // The start of the current row (the end of the selection that moves)
    // when it is in sight.
    int cursorPosition() const override
    {
        const qsizetype current = view()->currentLine();
        return current < 0 || !inSight(current) ? 0 : view()->visibleOffset(current);
    }
    // Just scrolls the row into view; the selection, and with it the current line, stays as it is.
    void setCursorPosition(int position) override
    {
        if (view()->lineCount() > 0)
            view()->ensureVisible(view()->visibleRowAt(position));
    }
    QString text(int startOffset, int endOffset) const override
    {
        const QString all = view()->visibleText();
        // The start is clamped first because it is the lower bound for the end; a reversed or
        // overlong range then gives an empty or shortened text.
        startOffset = std::clamp(startOffset, 0, int(all.size()));
        endOffset = std::clamp(endOffset, startOffset, int(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(view()->visibleText().size()); }
    QRect characterRect(int offset) const override
    {
        if (view()->lineCount() == 0)
            return {};
        const qsizetype row = view()->visibleRowAt(offset);
        const QString line = view()->line(row);
        const int column = std::clamp(offset - view()->visibleOffset(row), 0, int(line.size()));
        const QFontMetrics metrics = view()->fontMetrics();
        const int height = metrics.lineSpacing();
        // Must match the x used in paintEvent: the margin less the horizontal scroll.
        // offsetAtPoint does the reverse.
        const int x = kMargin - view()->horizontalScrollBar()->value() +
                      metrics.horizontalAdvance(line.left(column));
        // The offset just after the last character stands for the line break, which has no width
        // of its own, so it gets a bar of one pixel.
        const int width = column < line.size() ? metrics.horizontalAdvance(line.at(column)) : 1;
        const QRect local(x, int(row - view()->firstVisibleLine()) * height, width, height);
        return QRect(view()->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(point);
        const qsizetype row = view()->lineAt(local);
        if (row < 0 || !inSight(row))
            return -1;
        const QString line = view()->line(row);
        const QFontMetrics metrics = view()->fontMetrics();
        const int x = local.x() - kMargin + view()->horizontalScrollBar()->value();
        int column = 0;
        // Steps on while the next character ends at or before x. With characters 8 pixels wide and
        // x = 20, those ending at 8 and 16 are passed and the column is 2. A point past the text
        // gives the end of the line.
        while (column < line.size() && metrics.horizontalAdvance(line.left(column + 1)) <= x)
            ++column;
        return view()->visibleOffset(row) + column;
    }
    void scrollToSubstring(int startIndex, int) override { setCursorPosition(startIndex); }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        Q_UNUSED(offset);
        return {};
    }

private:
    // Counts whole rows, as visibleText does. A row cut off at the bottom edge is painted but is
    // not in sight here, since it has no offset in that text.
    bool inSight(qsizetype row) const
    {
        const qsizetype first = view()->firstVisibleLine();
        return row >= first && row < first + view()->visibleLineCount() &&
               row < view()->lineCount();
    }
    // The part of the selection that lies within the rows in sight. A selection of rows 5 to 50
    // with 20 to 49 in sight gives 20 to 49; without a common row there is none.
    std::optional<std::pair<qsizetype, qsizetype>> visibleSelection() const
    {
        const qsizetype selFirst = view()->selectionFirst();
        if (selFirst < 0 || view()->lineCount() == 0)
            return std::nullopt;
        const qsizetype first = view()->firstVisibleLine();
        const qsizetype last =
            std::min(first + view()->visibleLineCount(), view()->lineCount()) - 1;
        const qsizetype from = std::max(selFirst, first);
        const qsizetype to = std::min(view()->selectionLast(), last);
        if (from > to)
            return std::nullopt;
        return std::pair{from, to};
    }
};

// Qt asks the installed factories in turn for an object's interface; null leaves the object to the
// others.
QAccessibleInterface* transcriptAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String(TranscriptView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new TranscriptAccessible(static_cast<TranscriptView*>(object));
    return nullptr;
}

} // namespace

TranscriptView::TranscriptView(QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_dragTimer(new QTimer(this))
{
    // The factory is installed for the whole application, so the static makes this happen with the
    // first view and not again with later ones.
    static const bool installed = [] {
        QAccessible::installFactory(transcriptAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // The vertical bar counts rows, not pixels, so one step is one line.
    verticalScrollBar()->setSingleStep(1);
    m_dragTimer->setInterval(50);
    connect(m_dragTimer, &QTimer::timeout, this, &TranscriptView::dragScroll);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(),
            qOverload<>(&QWidget::update));
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            &TranscriptView::notifyVisibleChange);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(),
            qOverload<>(&QWidget::update));
    updateScrollBars();
}

// At least 1, because other methods divide by it.
int TranscriptView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

// Keeps the horizontal range wide enough without measuring each line. m_measuredLength counts
// characters and m_contentWidth pixels: a shorter line of wider letters is passed over here and is
// made up for when paintEvent draws it.
void TranscriptView::measure(const QString& line)
{
    // Only a line longer than every one before can be the widest (near
    // enough; the rows in sight are measured as they are drawn).
    if (line.size() <= m_measuredLength)
        return;
    m_measuredLength = line.size();
    m_contentWidth = std::max(m_contentWidth, fontMetrics().horizontalAdvance(line));
}

void TranscriptView::appendLine(const QString& line)
{
    // Asked before linesAdded moves the maximum; afterwards a view that stood at the end would no
    // longer seem to.
    const bool follow = isAtEnd();
    m_lines.append(line);
    measure(line);
    linesAdded(follow);
}

// first and count must lie within lines, as nothing is checked. The scroll bars and the repaint
// follow once for the whole batch.
void TranscriptView::appendLines(const QStringList& lines, qsizetype first, qsizetype count)
{
    const bool follow = isAtEnd();
    for (qsizetype i = first; i < first + count; ++i) {
        m_lines.append(lines[i]);
        measure(lines[i]);
    }
    linesAdded(follow);
}

// Leaves the scroll bars and the screen alone, so that many lines can be stored cheaply; they come
// into reach with showStoredLines or the next appendLine.
void TranscriptView::storeLine(const QString& line)
{
    m_lines.append(line);
    measure(line);
    m_stored = true;
}

void TranscriptView::storeUtf8Lines(QByteArrayView lines)
{
    // A line break ends a line and does not begin another: "a\nb\n" gives two lines, while
    // "a\n\nb" gives three, the middle one empty. Text after the last break is taken as a complete
    // line, so a chunk must not be cut in the middle of one.
    while (!lines.isEmpty()) {
        const qsizetype end = lines.indexOf('\n');
        const QByteArrayView line = end < 0 ? lines : lines.first(end);
        lines = end < 0 ? QByteArrayView() : lines.sliced(end + 1);
        m_lines.appendUtf8(line);
        // Only a line longer than every one before is measured.
        if (m_lines.longestLength() > m_measuredLength)
            measure(QString::fromUtf8(line));
    }
    m_stored = true;
}

void TranscriptView::showStoredLines()
{
    // The scroll bars still stand as before the lines were stored: whether
    // the end was in sight is what they say.
    if (std::exchange(m_stored, false))
        linesAdded(isAtEnd());
}

// The range has to grow before scrollToEnd, which goes to the current maximum. Clearing m_stored
// covers lines stored earlier as well, since this one refresh shows them too.
void TranscriptView::linesAdded(bool followEnd)
{
    m_stored = false;
    updateScrollBars();
    if (followEnd)
        scrollToEnd();
    viewport()->update();
    notifyVisibleChange();
}

void TranscriptView::clear()
{
    m_lines.clear();
    m_anchor = m_current = -1;
    // Both measures start again together; with the old length kept, shorter new lines would not be
    // measured as they are appended.
    m_contentWidth = 0;
    m_measuredLength = 0;
    updateScrollBars();
    viewport()->update();
}

QString TranscriptView::toPlainText() const
{
    return m_lines.isEmpty() ? QString() : m_lines.text(0, m_lines.size() - 1);
}

void TranscriptView::setPlaceholderText(const QString& text)
{
    if (m_placeholder == text)
        return;
    m_placeholder = text;
    if (m_lines.isEmpty())
        viewport()->update();
}

// The anchor stays where the selection began and the current row moves, to either side of it, so
// first and last are sorted out here. Both give -1 when nothing is selected.
qsizetype TranscriptView::selectionFirst() const
{
    return m_anchor < 0 ? -1 : std::min(m_anchor, m_current);
}

qsizetype TranscriptView::selectionLast() const
{
    return m_anchor < 0 ? -1 : std::max(m_anchor, m_current);
}

// A negative anchor, or an empty transcript, clears the selection. Otherwise both rows are brought
// into range, so m_anchor and m_current are either both -1 or both valid rows. Screen readers are
// told in each case.
void TranscriptView::selectLines(qsizetype anchor, qsizetype current)
{
    const qsizetype last = m_lines.size() - 1;
    if (last < 0 || anchor < 0) {
        m_anchor = m_current = -1;
    } else {
        m_anchor = std::min(anchor, last);
        m_current = std::clamp<qsizetype>(current, 0, last);
    }
    viewport()->update();
    notifySelectionChange();
}

void TranscriptView::selectAll()
{
    selectLines(0, m_lines.size() - 1);
}

QString TranscriptView::selectedText() const
{
    if (m_anchor < 0)
        return {};
    return m_lines.text(selectionFirst(), selectionLast());
}

void TranscriptView::copy() const
{
    if (m_anchor >= 0)
        QGuiApplication::clipboard()->setText(selectedText());
}

// The entries are enabled by the state at this moment and do not follow later changes, so a menu
// is meant to be made anew for each showing.
QMenu* TranscriptView::createContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* copyAction =
        menu->addAction(menuText("&Copy", QKeySequence::Copy), this, &TranscriptView::copy);
    copyAction->setEnabled(m_anchor >= 0);
    copyAction->setObjectName(QStringLiteral("edit-copy"));
    menu->addSeparator();
    QAction* all = menu->addAction(menuText("Select All", QKeySequence::SelectAll), this,
                                   &TranscriptView::selectAll);
    all->setEnabled(!m_lines.isEmpty());
    all->setObjectName(QStringLiteral("select-all"));
    return menu;
}

qsizetype TranscriptView::firstVisibleLine() const
{
    return verticalScrollBar()->value();
}

// Whole rows only, and at least 1 even in a view lower than one line, so that paging still moves.
int TranscriptView::visibleLineCount() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

// Also true when all lines fit, as value and maximum are then both 0; an empty or short transcript
// therefore follows its new lines from the start.
bool TranscriptView::isAtEnd() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void TranscriptView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Gives -1 above the view and below the last line; the mouse handlers turn the latter into the
// last row.
qsizetype TranscriptView::lineAt(const QPoint& point) const
{
    if (point.y() < 0)
        return -1;
    const qsizetype row = firstVisibleLine() + point.y() / lineHeight();
    return row < m_lines.size() ? row : -1;
}

QString TranscriptView::visibleText() const
{
    if (m_lines.isEmpty())
        return {};
    const qsizetype first = firstVisibleLine();
    const qsizetype last = std::min<qsizetype>(first + visibleLineCount(), m_lines.size()) - 1;
    return first > last ? QString() : m_lines.text(first, last);
}

// Each row before this one counts its characters and one for the line break that visibleText puts
// between rows. With "ab" and "cde" in sight, the second row starts at 3.
int TranscriptView::visibleOffset(qsizetype row) const
{
    qsizetype offset = 0;
    for (qsizetype i = firstVisibleLine(); i < row && i < m_lines.size(); ++i)
        offset += m_lines.line(i).size() + 1;
    return clampedInt(offset);
}

// The reverse of visibleOffset. The line break belongs to the row it ends: with "ab" and "cde",
// offset 2 is still the first row and 3 is the second. Negative offsets give the first row and
// offsets past the end the last one in sight.
qsizetype TranscriptView::visibleRowAt(int offset) const
{
    const qsizetype first = firstVisibleLine();
    const qsizetype last = std::min<qsizetype>(first + visibleLineCount(), m_lines.size()) - 1;
    qsizetype start = 0;
    for (qsizetype row = first; row < last; ++row) {
        start += m_lines.line(row).size() + 1;
        if (offset < start)
            return row;
    }
    return std::max(first, last);
}

void TranscriptView::notifyVisibleChange()
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(this, QAccessible::VisibleDataChanged);
    QAccessible::updateAccessibility(&event);
}

// The offsets come from the accessible interface, so they fit the text it offers. A selection
// scrolled out of sight is told as 0 to 0.
void TranscriptView::notifySelectionChange()
{
    if (!QAccessible::isActive())
        return;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(this);
    QAccessibleTextInterface* text = accessible ? accessible->textInterface() : nullptr;
    if (!text)
        return;
    int start = 0;
    int end = 0;
    text->selection(0, &start, &end);
    QAccessibleTextSelectionEvent event(this, start, end);
    QAccessible::updateAccessibility(&event);
}

// Needed after any change of the line count, the widths, the font or the size of the view.
void TranscriptView::updateScrollBars()
{
    const int page = visibleLineCount();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setPageStep(page);
    // The maximum is the first row of the last page: 100 lines with 30 in sight give 0 to 70, and
    // at 70 the rows 70 to 99 show. With fewer lines than a page the difference is negative and is
    // clamped to 0.
    vertical->setRange(0, clampedInt(m_lines.size() - page));
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    horizontal->setPageStep(width);
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
    // The margin is counted on both sides, so the widest line can be scrolled clear of the right
    // edge.
    horizontal->setRange(0, std::max(0, m_contentWidth + 2 * kMargin - width));
}

// Draws from the first visible row until the view is full, including a last row that is cut off.
// The placeholder appears only while there are no lines.
void TranscriptView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const QRect area = viewport()->rect();
    const QPalette& colors = palette();
    if (m_lines.isEmpty()) {
        if (!m_placeholder.isEmpty()) {
            painter.setPen(colors.placeholderText().color());
            painter.drawText(area.adjusted(kMargin, kMargin, -kMargin, -kMargin),
                             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_placeholder);
        }
        return;
    }
    const int height = lineHeight();
    const int x = kMargin - horizontalScrollBar()->value();
    const qsizetype first = firstVisibleLine();
    const qsizetype selFirst = selectionFirst();
    const qsizetype selLast = selectionLast();
    const QFontMetrics metrics = fontMetrics();
    int widest = m_contentWidth;
    for (qsizetype row = first; row < m_lines.size(); ++row) {
        const int y = int(row - first) * height;
        if (y >= area.height())
            break;
        const QString text = m_lines.line(row);
        const int width = metrics.horizontalAdvance(text);
        // Each drawn row is measured anyway, which catches lines that measure passed over as not
        // being the longest.
        widest = std::max(widest, width);
        const bool selected = row >= selFirst && row <= selLast && selFirst >= 0;
        if (selected) {
            painter.fillRect(QRect(0, y, area.width(), height), colors.highlight());
            painter.setPen(colors.highlightedText().color());
        } else {
            painter.setPen(colors.text().color());
        }
        painter.drawText(QRect(x, y, width + 1, height),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    // New scroll bar ranges can cause another repaint or a resize, so they are set after this
    // paint has returned, through the event queue.
    if (widest > m_contentWidth) {
        m_contentWidth = widest;
        QMetaObject::invokeMethod(this, &TranscriptView::updateScrollBars, Qt::QueuedConnection);
    }
}

void TranscriptView::resizeEvent(QResizeEvent* event)
{
    // Taken before the resize changes the page and the range, so that a view standing at the end
    // stays there when it gets lower.
    const bool follow = isAtEnd();
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    if (follow)
        scrollToEnd();
}

void TranscriptView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    // Widths measured in the old font no longer hold. The lines are not gone through again; the
    // width grows back as rows are painted and longer lines arrive.
    if (event->type() == QEvent::FontChange) {
        m_contentWidth = 0;
        m_measuredLength = 0;
        updateScrollBars();
        viewport()->update();
    }
}

// Scrolls no further than needed. With 30 rows in sight from row 10, row 40 is the first one below
// and moves the top to 11.
void TranscriptView::ensureVisible(qsizetype row)
{
    QScrollBar* vertical = verticalScrollBar();
    if (row < vertical->value())
        vertical->setValue(clampedInt(row));
    else if (row >= vertical->value() + visibleLineCount())
        vertical->setValue(clampedInt(row - visibleLineCount() + 1));
}

// Any row number may be passed, as it is clamped here; callers rely on this when they step past
// either end. Extending without a selection starts one at the row itself.
void TranscriptView::moveCurrent(qsizetype row, bool extend)
{
    if (m_lines.isEmpty())
        return;
    row = std::clamp<qsizetype>(row, 0, m_lines.size() - 1);
    selectLines(extend && m_anchor >= 0 ? m_anchor : row, row);
    ensureVisible(row);
}

void TranscriptView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_lines.isEmpty()) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // A press below the last line takes the last line.
    qsizetype row = lineAt(event->position().toPoint());
    if (row < 0)
        row = m_lines.size() - 1;
    // With Shift the anchor stays and the selection reaches to the row pressed; otherwise the row
    // becomes a new selection of one line.
    moveCurrent(row, event->modifiers().testFlag(Qt::ShiftModifier));
    m_dragging = true;
    m_dragTimer->start();
}

// Handles the drag within the view. Outside it the timer takes over, as a mouse held still sends
// no move events and the scrolling would stop.
void TranscriptView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging)
        return;
    const QPoint point = event->position().toPoint();
    if (point.y() < 0 || point.y() >= viewport()->height())
        return; // the drag timer scrolls
    qsizetype row = lineAt(point);
    if (row < 0)
        row = m_lines.size() - 1;
    moveCurrent(row, true);
}

// Moves the selection one row past the edge on each tick, and moveCurrent scrolls by that row, so
// holding the mouse outside scrolls one line every 50 ms. It does nothing while the pointer is
// inside the view.
void TranscriptView::dragScroll()
{
    if (!m_dragging || m_lines.isEmpty())
        return;
    const int y = viewport()->mapFromGlobal(QCursor::pos()).y();
    if (y < 0)
        moveCurrent(firstVisibleLine() - 1, true);
    else if (y >= viewport()->height())
        moveCurrent(firstVisibleLine() + visibleLineCount(), true);
}

void TranscriptView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = false;
        m_dragTimer->stop();
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

// Without Shift the navigation keys scroll and leave the selection alone; with Shift they move its
// current end.
void TranscriptView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    // Without a selection, Shift with an arrow or page key counts from the first visible row, so
    // the selection begins near what the user sees.
    const qsizetype current = m_anchor >= 0 ? m_current : firstVisibleLine();
    const qsizetype page = visibleLineCount();
    switch (event->key()) {
    case Qt::Key_Home:
        if (extend)
            moveCurrent(0, true);
        else
            verticalScrollBar()->setValue(0);
        return;
    case Qt::Key_End:
        if (extend)
            moveCurrent(m_lines.size() - 1, true);
        else
            scrollToEnd();
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        if (extend) {
            const qsizetype step = event->key() == Qt::Key_Up       ? -1
                                   : event->key() == Qt::Key_Down   ? 1
                                   : event->key() == Qt::Key_PageUp ? -page
                                                                    : page;
            moveCurrent(current + step, true);
            return;
        }
        // Without Shift these keys go to the base class, which scrolls by the steps set in
        // updateScrollBars.
        break;
    default:
        break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TranscriptView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createContextMenu(this);
    // popup() returns at once, so the menu has to outlive this call and delete itself when it
    // closes; without this, each one would stay until the view is destroyed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace tarvolin::ui
