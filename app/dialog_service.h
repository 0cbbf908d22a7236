#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvolin {

enum class MessageIcon { None, Information, Exclamation, Critical, Question };
enum class MessageButtons { Ok, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Yes, No, Cancel };

struct MessageRequest {
    QString text;
    MessageIcon icon = MessageIcon::None;
    QString caption;
    MessageButtons buttons = MessageButtons::Ok;
    // The button that Enter chooses; none: the toolkit's choice (Yes).
    std::optional<MessageAnswer> defaultAnswer;
};

struct FileDialogRequest {
    QString title;
    QString filter;      // Qt form: "描述 (*.ext)", see qtFileFilter()
    QString initialPath; // preset file name, possibly with a folder
    bool fileMustExist = false;
    bool confirmOverwrite = false;
    // Added, after a dot, to a typed file name that has no extension ("tvl").
    QString defaultSuffix;
};

// A filter in the form "描述|*.ext" (pairs of description and patterns, all
// separated by "|"; several patterns separated by ";") in Qt's form
// "描述 (*.ext)", entries separated by ";;". A description that already ends
// with its patterns in parentheses, as in "邮件文件(*.tvl)|*.tvl", is taken as
// it stands, so that the patterns are not shown twice.
QString qtFileFilter(const QString& filter);

struct InputRequest {
    QString prompt;
    QString title;
    QString defaultText;
    bool password = false; // the text is hidden as it is typed
};

// Every message box, input box and file dialog of the program goes through
// this service. The windows use the Qt dialogs through QtDialogService; tests
// put in a scripted service that records each request and answers from a
// queue, so that no test can wait on a modal dialog.
class DialogService {
public:
    virtual ~DialogService() = default;

    virtual MessageAnswer message(const MessageRequest& request) = 0;
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<QString> openFile(const FileDialogRequest& request) = 0;
    virtual std::optional<QString> saveFile(const FileDialogRequest& request) = 0;
    // The typed text, or nothing when the user cancelled.
    virtual std::optional<QString> inputText(const InputRequest& request) = 0;

    // The caption of every box that has none of its own.
    void setApplicationTitle(const QString& title) { m_applicationTitle = title; }
    QString applicationTitle() const { return m_applicationTitle; }

    // A box with the application's title as caption and an OK button.
    void inform(const QString& text, MessageIcon icon);
    bool askYesNo(const QString& text, MessageIcon icon);
    // A box with the application's title as caption and the buttons Yes, No
    // and Cancel.
    MessageAnswer askYesNoCancel(const QString& text, MessageIcon icon);

    // The error report shared by most operations: the operation's title,
    // two line breaks and the description; critical icon, OK button.
    void reportError(const QString& title, const QString& description);

private:
    QString m_applicationTitle = QStringLiteral("Tarvolin");
};

// The text of the error report: title, CR LF, CR LF, description.
QString errorReportText(const QString& title, const QString& description);

} // namespace tarvolin
