#include "ui/database_buttons.h"

#include "app/app_context.h"
#include "ui/server_panel.h"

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
    if (const std::optional<QString> picked = m_dlgSelectDate.pick(m_context.dialogs()))
        m_panel.txtData->setText(*picked);
    m_panel.txtData->setFocus();
}

void DatabaseButtons::Command1_Click()
{
    refreshDatabase(m_context, m_panel.txtData->text(), m_configGrid);
    m_panel.showActiveDatabase();
}

void DatabaseButtons::cmdCreateDatabase_Click()
{
    createDatabase(m_context);
}

} // namespace tarvolin::ui
