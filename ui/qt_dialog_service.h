#pragma once

#include "app/dialog_service.h"
#include "app/qt_translation.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

class QFileDialog;

namespace tarvolin::ui {

// Sets up a file dialog as a request asks: title, filter, preset name,
// default suffix and the checks of the Open or Save dialog. (Qt's dialog
// matches the filter's patterns in any letter case.)
void prepareFileDialog(QFileDialog& dialog, const FileDialogRequest& request, bool save);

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
