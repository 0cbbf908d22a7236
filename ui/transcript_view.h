#pragma once

#include "ui/transcript_lines.h"

#include <QAbstractScrollArea>
#include <QStringList>

class QMenu;
class QTimer;

namespace tarvolin::ui {

// A read-only box of transcript lines, one line a row, that draws only
// the rows in sight: an append costs the same for the millionth line as
// for the first. While the last line is in sight it follows the lines as
// they come; once the user has scrolled up to read, it stays where it is
// until the user scrolls back to the end. Lines are selected by mouse or
// keyboard (Shift extends, Ctrl+A takes all) and copied with Ctrl+C or
// the context menu, as whole lines. Screen readers read the rows in sight
// and the selection through its accessible text interface.
class TranscriptView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget* parent = nullptr);

    void appendLine(const QString& line);
    // The lines first .. first + count - 1 of lines.
    void appendLines(const QStringList& lines, qsizetype first, qsizetype count);
    // Keeps a line without showing it yet: lines that come one by one, as a
    // send's do, are shown together by showStoredLines(), a few times a
    // second, so that the box is laid out and drawn once for many lines.
    void storeLine(const QString& line);
    // The same for lines in UTF-8, each ended by a line break.
    void storeUtf8Lines(QByteArrayView lines);
    void showStoredLines();
    void clear();

    qsizetype lineCount() const { return m_lines.size(); }
    QString line(qsizetype index) const { return m_lines.line(index); }
    // Every line, each ended by a line break but the last.
    QString toPlainText() const;
    const TranscriptLines& lines() const { return m_lines; }

    // What shows while there is no line.
    QString placeholderText() const { return m_placeholder; }
    void setPlaceholderText(const QString& text);

    // The selected lines, as rows first to last; none when first is -1.
    qsizetype selectionFirst() const;
    qsizetype selectionLast() const;
    // The end of the selection that the keyboard or mouse moves; -1 without one.
    qsizetype currentLine() const { return m_anchor < 0 ? -1 : m_current; }
    void selectLines(qsizetype anchor, qsizetype current);
    void selectAll();
    // The selected lines, as Ctrl+C copies them.
    QString selectedText() const;
    void copy() const;
    // The menu of a right click: copy and select all, in Qt's words.
    QMenu* createContextMenu(QWidget* parent);

    // The rows in sight: the first row and how many fit.
    qsizetype firstVisibleLine() const;
    int visibleLineCount() const;
    // Whether the last line is in sight (the view then follows new lines).
    bool isAtEnd() const;
    void scrollToEnd();
    // The row under a point of the viewport, or -1 below the last line.
    qsizetype lineAt(const QPoint& point) const;
    // Brings the row in sight, scrolling as little as needed.
    void ensureVisible(qsizetype row);

    // What a screen reader reads (QAccessible): the rows in sight as one
    // text, each ended by a line break but the last, and where in that
    // text each of them starts.
    QString visibleText() const;
    // The offset in visibleText() of the start of a row in sight, and the
    // row in sight at an offset of visibleText().
    int visibleOffset(qsizetype row) const;
    qsizetype visibleRowAt(int offset) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int lineHeight() const;
    void linesAdded(bool followEnd);
    void updateScrollBars();
    void measure(const QString& line);
    // Moves the current row (Shift keeps the anchor) and brings it in sight.
    void moveCurrent(qsizetype row, bool extend);
    void dragScroll();
    // Tells an active screen reader that the rows in sight, or the
    // selection, changed.
    void notifyVisibleChange();
    void notifySelectionChange();

    TranscriptLines m_lines;
    QString m_placeholder;
    qsizetype m_anchor = -1;
    qsizetype m_current = -1;
    int m_contentWidth = 0;         // of the widest line measured
    qsizetype m_measuredLength = 0; // the length of the longest line measured
    bool m_dragging = false;
    bool m_stored = false; // lines stored and not yet shown
    QTimer* m_dragTimer = nullptr;
};

} // namespace tarvolin::ui
