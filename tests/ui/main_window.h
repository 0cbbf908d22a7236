#pragma once

#include "tests/support/test_context.h"
#include "ui/frm_main.h"
#include "ui/server_panel.h"

#include <QApplication>
#include <QStringList>

#include <memory>

namespace tarvolin::test {

// The main window over a test context, shown and active, with the server
// settings panel in front.
struct MainWindow {
    explicit MainWindow(TestContext& t)
    {
        t.state().varIniFile = t.context->paths.iniFile();
        frm = std::make_unique<ui::FrmMain>(*t.context, QStringList());
        frm->load();
        frm->show();
        QApplication::setActiveWindow(frm.get());
        panel = frm->serverPanel();
    }

    std::unique_ptr<ui::FrmMain> frm;
    ui::ServerPanel* panel = nullptr;
};

} // namespace tarvolin::test
