#pragma once

#include "app/dialog_service.h"

#include <QList>
#include <QQueue>
#include <QString>

#include <optional>

namespace tarvolin::test {

// A dialog service for tests: it records every request and answers from
// queues of scripted answers. With nothing scripted, a message box is
// answered with OK (or No, or Cancel where it has that button), and a file
// or input dialog is cancelled, so that nothing ever waits for a user.
class ScriptedDialogService final : public DialogService {
public:
    struct Shown {
        enum class Kind { Message, OpenFile, SaveFile, Input };
        Kind kind = Kind::Message;
        MessageRequest message;
        FileDialogRequest file;
        InputRequest input;
    };

    MessageAnswer message(const MessageRequest& request) override;
    std::optional<QString> openFile(const FileDialogRequest& request) override;
    std::optional<QString> saveFile(const FileDialogRequest& request) override;
    std::optional<QString> inputText(const InputRequest& request) override;

    void answerMessage(MessageAnswer answer) { m_messageAnswers.enqueue(answer); }
    // A path, or nothing for Cancel.
    void answerFile(std::optional<QString> path) { m_fileAnswers.enqueue(std::move(path)); }
    void answerInput(std::optional<QString> text) { m_inputAnswers.enqueue(std::move(text)); }

    const QList<Shown>& shown() const { return m_shown; }
    // The message boxes shown, in order.
    QList<MessageRequest> messages() const;
    // Texts of the message boxes shown, in order.
    QStringList messageTexts() const;
    void clear();

    // Called with each message request before it is answered (for example
    // to look at the state the program is in while the box is open).
    std::function<void(const MessageRequest&)> onMessage;

private:
    QList<Shown> m_shown;
    QQueue<MessageAnswer> m_messageAnswers;
    QQueue<std::optional<QString>> m_fileAnswers;
    QQueue<std::optional<QString>> m_inputAnswers;
};

} // namespace tarvolin::test
