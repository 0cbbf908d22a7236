/*
 * Answers the program's dialogs without a user. Each request is first appended to the one log
 * m_shown, then answered with the oldest entry of its queue, or with a fixed reply when that queue
 * is empty. Open and save dialogs draw on the same queue, so a test must queue paths in the order
 * in which the dialogs will appear.
 */
#include "tests/support/scripted_dialog_service.h"

namespace tarvolin::test {

MessageAnswer ScriptedDialogService::message(const MessageRequest& request)
{
    Shown shown;
    shown.kind = Shown::Kind::Message;
    shown.message = request;
    m_shown.append(shown);
    // Runs before the queue is looked at, so the hook can still script the answer to this very
    // box.
    if (onMessage)
        onMessage(request);
    // A scripted answer is returned as it is, without a check against request.buttons.
    if (!m_messageAnswers.isEmpty())
        return m_messageAnswers.dequeue();
    switch (request.buttons) {
    case MessageButtons::YesNo:
        return MessageAnswer::No;
    case MessageButtons::YesNoCancel:
        return MessageAnswer::Cancel;
    case MessageButtons::Ok:
        break;
    }
    return MessageAnswer::Ok;
}

std::optional<QString> ScriptedDialogService::openFile(const FileDialogRequest& request)
{
    Shown shown;
    shown.kind = Shown::Kind::OpenFile;
    shown.file = request;
    m_shown.append(shown);
    return m_fileAnswers.isEmpty() ? std::nullopt : m_fileAnswers.dequeue();
}

std::optional<QString> ScriptedDialogService::saveFile(const FileDialogRequest& request)
{
    Shown shown;
    shown.kind = Shown::Kind::SaveFile;
    shown.file = request;
    m_shown.append(shown);
    return m_fileAnswers.isEmpty() ? std::nullopt : m_fileAnswers.dequeue();
}

std::optional<QString> ScriptedDialogService::inputText(const InputRequest& request)
{
    Shown shown;
    shown.kind = Shown::Kind::Input;
    shown.input = request;
    m_shown.append(shown);
    return m_inputAnswers.isEmpty() ? std::nullopt : m_inputAnswers.dequeue();
}

QList<MessageRequest> ScriptedDialogService::messages() const
{
    QList<MessageRequest> result;
    for (const Shown& shown : m_shown) {
        if (shown.kind == Shown::Kind::Message)
            result.append(shown.message);
    }
    return result;
}

QStringList ScriptedDialogService::messageTexts() const
{
    QStringList result;
    for (const MessageRequest& request : messages())
        result.append(request.text);
    return result;
}

// Drops unused answers along with the log, but leaves onMessage set.
void ScriptedDialogService::clear()
{
    m_shown.clear();
    m_messageAnswers.clear();
    m_fileAnswers.clear();
    m_inputAnswers.clear();
}

} // namespace tarvolin::test
