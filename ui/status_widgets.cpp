/*
 * Paints a lamp in a colour set from outside, and turns mouse events on a label into signals.
 */
#include "ui/status_widgets.h"

#include <QMouseEvent>
#include <QPainter>

namespace tarvolin::ui {

StatusLamp::StatusLamp(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusLamp::setFillColor(const QColor& color)
{
    m_fill = color;
    update();
}

void StatusLamp::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(64, 64, 64), 1));
    painter.setBrush(m_fill);
    // The inset keeps the outline within the widget: a 16 by 16 widget gets a 14 by 14 ellipse.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    // Without tracking, Qt sends moves only while a button is held, so plain hovering would go
    // unreported.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
}

void LinkLabel::mouseMoveEvent(QMouseEvent* event)
{
    emit pointerMoved();
    event->accept();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    event->accept();
}

} // namespace tarvolin::ui
