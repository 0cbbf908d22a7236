#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

namespace tarvolin::ui {

// shStatus: a small filled circle, the connection lamp. It takes no mouse
// events, so the pointer over it counts as over the window's own surface.
class StatusLamp final : public QWidget {
    Q_OBJECT
public:
    explicit StatusLamp(QWidget* parent);

    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill = QColor(255, 0, 0);
};

// lbLink: a label that reports clicks and the pointer moving over it.
class LinkLabel final : public QLabel {
    Q_OBJECT
public:
    LinkLabel(const QString& text, QWidget* parent);

signals:
    void clicked();
    void pointerMoved();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

} // namespace tarvolin::ui
