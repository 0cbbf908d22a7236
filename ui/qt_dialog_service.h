#pragma once

#include "app/dialog_service.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace tarvolin::ui {

// Gives Qt's own texts (the buttons of the message boxes, the file dialogs,
// the context menus of text boxes) in Simplified Chinese, the language of the
// rest of the program, whatever the locale. False when Qt's translations are
// not installed (Debian package qt6-translations-l10n): Qt's English stays.
bool installQtTranslation(QCoreApplication& application);

// The dialog service of the running program: Qt's message box, input dialog
// and file dialogs, modal to the given parent window.
class QtDialogService final : public DialogService {
public:
    void setParentWindow(QWidget* parent) { m_parent = parent; }

    MessageAnswer message(const MessageRequest& request) override;
    std::optional<QString> openFile(const FileDialogRequest& request) override;
    std::optional<QString> saveFile(const FileDialogRequest& request) override;
    std::optional<QString> inputText(const InputRequest& request) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace tarvolin::ui
