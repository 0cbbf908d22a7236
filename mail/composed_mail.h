#pragma once

#include "mail/mime_message.h"

#include <QObject>
#include <QString>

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
    // The folder of the mail's file, where each recipient's own file of a
    // relative name is looked for; empty while the mail has no file.
    const QString& folder() const { return m_folder; }
    void setFolder(QString folder) { m_folder = std::move(folder); }

signals:
    void richMailChanged();

private:
    std::optional<RichMail> m_richMail;
    QString m_folder;
};

} // namespace tarvolin
