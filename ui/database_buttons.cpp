#include "ui/database_buttons.h"

#include "app/app_context.h"
#include "ui/server_panel.h"
#include "ui/startup_messages.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

namespace tarvolin::ui {

DatabaseButtons::DatabaseButtons(AppContext& context, ServerPanel& panel,
                                 std::function<void()> configGrid, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_panel(panel)
    , m_configGrid(std::move(configGrid))
{
    connect(panel.cmdSelect, &QPushButton::clicked, this, &DatabaseButtons::cmdSelect_Click);
    connect(panel.Command1, &QPushButton::clicked, this, &DatabaseButtons::Command1_Click);
    connect(panel.cmdCreateDatabase, &QPushButton::clicked, this,
            &DatabaseButtons::cmdCreateDatabase_Click);
}

void DatabaseButtons::cmdSelect_Click()
{
    FileDialogRequest request;
    request.title = databasetext::kPickTitle;
    request.filter = databasetext::kPickFilter;
    request.initialPath = m_pickedFile;
    request.fileMustExist = true;
    if (const std::optional<QString> chosen = m_context.dialogs().openFile(request))
        m_pickedFile = *chosen;
    // After Cancel the dialog still holds its last name, which is used
    // again, unless that file is gone.
    if (!m_pickedFile.isEmpty() && QFileInfo::exists(m_pickedFile))
        m_panel.txtData->setText(m_pickedFile);
    m_panel.txtData->setFocus();
}

void DatabaseButtons::Command1_Click()
{
    showDataPathChange(m_context.dialogs(), SetDataPath(m_context, m_panel.txtData->text()));
    m_configGrid();
    m_panel.showActiveDatabase();
}

void DatabaseButtons::cmdCreateDatabase_Click()
{
    DialogService& dialogs = m_context.dialogs();
    InputRequest request;
    request.prompt = databasetext::kNamePrompt;
    const std::optional<QString> name = dialogs.inputText(request);
    if (!name || name->isEmpty()) {
        dialogs.inform(databasetext::kNoName, MessageIcon::Exclamation);
        return;
    }
    const QString source = m_context.paths.defaultDatabase();
    const Result<QString> target = newDatabaseTarget(source, *name);
    if (!target) {
        dialogs.inform(target.error().text, MessageIcon::Exclamation);
        return;
    }
    if (const Result<> copied = copyDatabaseFile(source, *target); !copied) {
        dialogs.inform(databasetext::kCopyError + copied.error().text, MessageIcon::Information);
        return;
    }
    dialogs.inform(databasetext::kCopied + QStringLiteral("\r\n\r\n") + *target,
                   MessageIcon::Information);
}

} // namespace tarvolin::ui
