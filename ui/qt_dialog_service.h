#pragma once

#include "app/dialog_service.h"

#include <QPointer>
#include <QWidget>

namespace tarvolin::ui {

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
