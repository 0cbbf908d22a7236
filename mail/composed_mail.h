#pragma once

#include "mail/mime_message.h"

#include <QObject>

#include <optional>

namespace tarvolin {

// The rich mail the window is composing, shared by the rich editor (which
// sets it) and the window's send (which reads it): none while the mail is
// the compose panel's plain subject and body.
class ComposedMail final : public QObject {
    Q_OBJECT
public:
    explicit ComposedMail(QObject* parent = nullptr)
        : QObject(parent)
    {
    }

    const std::optional<RichMail>& richMail() const { return m_richMail; }
    // Emits richMailChanged() when the mail is another than before.
    void setRichMail(std::optional<RichMail> mail);

signals:
    void richMailChanged();

private:
    std::optional<RichMail> m_richMail;
};

} // namespace tarvolin
