#include "ui/transcript_view.h"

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

namespace tarvolin::ui {

namespace {

// The room between the box's edge and the text, as a text box leaves it.
constexpr int kMargin = 4;

int clampedInt(qsizetype value)
{
    return int(std::clamp<qsizetype>(value, 0, std::numeric_limits<int>::max()));
}

// A context menu entry as Qt's own text boxes word it (translated with
// them), with its shortcut.
QString menuText(const char* text, QKeySequence::StandardKey key)
{
    return QCoreApplication::translate("QWidgetTextControl", text) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

} // namespace

TranscriptView::TranscriptView(QWidget* parent)
    : QAbstractScrollArea(parent)
    , m_dragTimer(new QTimer(this))
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    m_dragTimer->setInterval(50);
    connect(m_dragTimer, &QTimer::timeout, this, &TranscriptView::dragScroll);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(),
            qOverload<>(&QWidget::update));
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(),
            qOverload<>(&QWidget::update));
    updateScrollBars();
}

int TranscriptView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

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
    const bool follow = isAtEnd();
    m_lines.append(line);
    measure(line);
    linesAdded(follow);
}

void TranscriptView::appendLines(const QStringList& lines, qsizetype first, qsizetype count)
{
    const bool follow = isAtEnd();
    for (qsizetype i = first; i < first + count; ++i) {
        m_lines.append(lines[i]);
        measure(lines[i]);
    }
    linesAdded(follow);
}

void TranscriptView::linesAdded(bool followEnd)
{
    updateScrollBars();
    if (followEnd)
        scrollToEnd();
    viewport()->update();
}

void TranscriptView::clear()
{
    m_lines.clear();
    m_anchor = m_current = -1;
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

qsizetype TranscriptView::selectionFirst() const
{
    return m_anchor < 0 ? -1 : std::min(m_anchor, m_current);
}

qsizetype TranscriptView::selectionLast() const
{
    return m_anchor < 0 ? -1 : std::max(m_anchor, m_current);
}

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

int TranscriptView::visibleLineCount() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

bool TranscriptView::isAtEnd() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void TranscriptView::scrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

qsizetype TranscriptView::lineAt(const QPoint& point) const
{
    if (point.y() < 0)
        return -1;
    const qsizetype row = firstVisibleLine() + point.y() / lineHeight();
    return row < m_lines.size() ? row : -1;
}

void TranscriptView::updateScrollBars()
{
    const int page = visibleLineCount();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setPageStep(page);
    vertical->setRange(0, clampedInt(m_lines.size() - page));
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    horizontal->setPageStep(width);
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
    horizontal->setRange(0, std::max(0, m_contentWidth + 2 * kMargin - width));
}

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
    if (widest > m_contentWidth) {
        m_contentWidth = widest;
        QMetaObject::invokeMethod(this, &TranscriptView::updateScrollBars, Qt::QueuedConnection);
    }
}

void TranscriptView::resizeEvent(QResizeEvent* event)
{
    const bool follow = isAtEnd();
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    if (follow)
        scrollToEnd();
}

void TranscriptView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_contentWidth = 0;
        m_measuredLength = 0;
        updateScrollBars();
        viewport()->update();
    }
}

void TranscriptView::ensureVisible(qsizetype row)
{
    QScrollBar* vertical = verticalScrollBar();
    if (row < vertical->value())
        vertical->setValue(clampedInt(row));
    else if (row >= vertical->value() + visibleLineCount())
        vertical->setValue(clampedInt(row - visibleLineCount() + 1));
}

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
    qsizetype row = lineAt(event->position().toPoint());
    if (row < 0)
        row = m_lines.size() - 1;
    moveCurrent(row, event->modifiers().testFlag(Qt::ShiftModifier));
    m_dragging = true;
    m_dragTimer->start();
}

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
        break;
    default:
        break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TranscriptView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createContextMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace tarvolin::ui
