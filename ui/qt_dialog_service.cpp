/*
 * Answers the program's dialog requests with Qt's own message, file and input boxes. Each request
 * is translated into Qt's options, the box is run modally, and the outcome is turned back into the
 * program's types. Message boxes give an answer even when dismissed, while file and input boxes
 * give an empty optional when cancelled.
 */
#include "ui/qt_dialog_service.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace tarvolin::ui {

namespace {

QMessageBox::Icon toQtIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Exclamation:
        return QMessageBox::Warning;
    case MessageIcon::Critical:
        return QMessageBox::Critical;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Message texts use CR LF line breaks; Qt's boxes want plain LF.
QString forDisplay(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

MessageAnswer QtDialogService::message(const MessageRequest& request)
{
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (request.buttons == MessageButtons::YesNo)
        buttons = QMessageBox::Yes | QMessageBox::No;
    else if (request.buttons == MessageButtons::YesNoCancel)
        buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    QMessageBox box(toQtIcon(request.icon), request.caption, forDisplay(request.text), buttons,
                    m_parent);
    // Left to itself the box guesses the format, and a text containing something like "<b>" could
    // be shown as markup with the tags gone.
    box.setTextFormat(Qt::PlainText);
    if (request.defaultAnswer) {
        switch (*request.defaultAnswer) {
        case MessageAnswer::Yes:
            box.setDefaultButton(QMessageBox::Yes);
            break;
        case MessageAnswer::No:
            box.setDefaultButton(QMessageBox::No);
            break;
        case MessageAnswer::Cancel:
            box.setDefaultButton(QMessageBox::Cancel);
            break;
        case MessageAnswer::Ok:
            box.setDefaultButton(QMessageBox::Ok);
            break;
        }
    }
    const int answer = box.exec();
    // The answer is read according to the buttons that were offered, so a dismissed box still
    // gives one of the answers the caller expects: Ok for a plain message and No for a yes-or-no
    // question.
    switch (request.buttons) {
    case MessageButtons::Ok:
        return MessageAnswer::Ok;
    case MessageButtons::YesNo:
        return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    case MessageButtons::YesNoCancel:
        // Esc and the box's close button answer Cancel.
        if (answer == QMessageBox::Yes)
            return MessageAnswer::Yes;
        return answer == QMessageBox::No ? MessageAnswer::No : MessageAnswer::Cancel;
    }
    return MessageAnswer::Cancel;
}

// Sets up the dialog without running it. The overwrite setting matters only for saving and the
// must-exist setting only for opening.
void prepareFileDialog(QFileDialog& dialog, const FileDialogRequest& request, bool save)
{
    dialog.setWindowTitle(request.title);
    dialog.setNameFilter(request.filter);
    if (save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Qt's option switches the question off, hence the negation.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(request.fileMustExist ? QFileDialog::ExistingFile
                                                 : QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::ReadOnly, false);
    }
    dialog.setDefaultSuffix(request.defaultSuffix);
    // Selecting a full path also moves the dialog to its folder; with an empty path Qt's own
    // starting folder is kept.
    if (!request.initialPath.isEmpty())
        dialog.selectFile(request.initialPath);
}

namespace {

std::optional<QString> runFileDialog(QWidget* parent, const FileDialogRequest& request, bool save)
{
    QFileDialog dialog(parent);
    prepareFileDialog(dialog, request, save);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // Both file modes used here allow a single choice, so the first entry is the whole answer.
    return dialog.selectedFiles().constFirst();
}

} // namespace

std::optional<QString> QtDialogService::openFile(const FileDialogRequest& request)
{
    return runFileDialog(m_parent, request, false);
}

std::optional<QString> QtDialogService::saveFile(const FileDialogRequest& request)
{
    return runFileDialog(m_parent, request, true);
}

std::optional<QString> QtDialogService::inputText(const InputRequest& request)
{
    bool ok = false;
    const QString text = QInputDialog::getText(
        m_parent, request.title.isEmpty() ? applicationTitle() : request.title,
        forDisplay(request.prompt), request.password ? QLineEdit::Password : QLineEdit::Normal,
        request.defaultText, &ok);
    // Cancel is told apart from an empty entry: confirming an empty box returns an empty string,
    // cancelling returns no value.
    if (!ok)
        return std::nullopt;
    return text;
}

} // namespace tarvolin::ui
