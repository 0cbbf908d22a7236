#pragma once

#include "app/app_context.h"
#include "tests/support/scripted_dialog_service.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace tarvolin::test {

// The password of the installation that test contexts make.
inline const QString kTestDatabasePassword = QStringLiteral("TestPasswd");

// A complete application context over temporary folders: an executable
// folder (writable unless asked otherwise), a per-user data folder and a
// per-user settings file, with the scripted dialog service. As an installed
// program has them, the executable folder holds installation.ini and an
// empty template database MailData.Mdb, and the state is as after the
// start-up's first steps (connect string, database path, email.ini path).
class TestContext {
public:
    enum class Installed { Files, Nothing };
    explicit TestContext(AppPaths::Writability writability = AppPaths::Writability::Writable,
                         Installed installed = Installed::Files);

    QString exeDir() const { return m_root.filePath(QStringLiteral("bin")); }
    QString userDataDir() const { return m_root.filePath(QStringLiteral("userdata")); }
    QString settingsFile() const { return m_root.filePath(QStringLiteral("user.conf")); }
    QString path(const QString& name) const { return m_root.filePath(name); }

    // Writes installation.ini with the given password into the executable folder.
    void writeInstallation(const QString& password = QStringLiteral("TestPasswd"));

    ScriptedDialogService dialogs;
    std::unique_ptr<AppContext> context;

    AppState& state() { return context->state; }
    UserSettings& settings() { return context->settings(); }

    // A fresh context over the same folders, as after a restart.
    void restart(AppPaths::Writability writability = AppPaths::Writability::Writable);

    QString templateDatabase() const;

private:
    Installed m_installed;
    QTemporaryDir m_rootDir;
    QDir m_root;
};

} // namespace tarvolin::test
