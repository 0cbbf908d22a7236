#pragma once

#include "settings/database_files.h"

#include <QObject>
#include <QString>

#include <functional>

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

class ServerPanel;

// The database buttons of the server settings panel: cmdSelect picks a
// database file into txtData, Command1 makes it the active database and
// reloads the address list, cmdCreateDatabase makes a copy of the default
// database under a typed name.
class DatabaseButtons final : public QObject {
    Q_OBJECT
public:
    // configGrid reloads the address list.
    DatabaseButtons(AppContext& context, ServerPanel& panel, std::function<void()> configGrid,
                    QObject* parent);

    void cmdSelect_Click();
    void Command1_Click();
    void cmdCreateDatabase_Click();

private:
    AppContext& m_context;
    ServerPanel& m_panel;
    std::function<void()> m_configGrid;
    // The dialog keeps the name of the last pick: after Cancel that name is
    // offered, and taken, again.
    QString m_pickedFile;
};

} // namespace tarvolin::ui
