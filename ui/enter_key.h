#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QWidget>

#include <functional>

namespace tarvolin::ui {

// Runs a handler when Enter (Return or the keypad's Enter, without Ctrl or
// Alt) is pressed in a widget. The handler returns true to drop the key and
// false to let it reach the widget.
class EnterKeyFilter final : public QObject {
public:
    EnterKeyFilter(QWidget* widget, std::function<bool()> handler)
        : QObject(widget)
        , m_handler(std::move(handler))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
            return false;
        return m_handler();
    }

private:
    std::function<bool()> m_handler;
};

// Calls handler on Enter in widget; see EnterKeyFilter.
inline void onEnterKey(QWidget* widget, std::function<bool()> handler)
{
    new EnterKeyFilter(widget, std::move(handler));
}

} // namespace tarvolin::ui
