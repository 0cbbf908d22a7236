#pragma once

#include "app/app_paths.h"
#include "app/installation.h"
#include "app/settings_store.h"

#include <QString>

#include <memory>

namespace tarvolin {

// The name the per-user store and the per-user data folder are kept under,
// whatever the executable is called: the window and tarvolin-cli, under any
// file name, read and write the same settings.
inline const QString kWorkspaceName = QStringLiteral("tarvolin");

// The address database a run works on.
struct DatabaseChoice {
    QString path;
    // The path asked for (or stored) could not be opened for reading, so
    // path is the default database.
    bool fellBack = false;
    // That path; empty when there was none (nothing stored yet).
    QString unreachable;
};

// True when the path names a file that can be opened for reading.
bool canOpenForReading(const QString& path);

// The one rule of which database is in use: `given`, or when it is empty
// the stored path, or when nothing is stored the default database. A path
// that cannot be opened for reading gives way to the default database.
DatabaseChoice chooseDatabase(const QString& given, const QString& stored,
                              const QString& defaultDatabase);

// Where the program's files are and what is stored for the user: email.ini,
// the databases, notify.wav, installation.ini and the per-user store, and
// which database is in use. The window and tarvolin-cli take these
// decisions here alone.
class Workspace {
public:
    Workspace(AppPaths paths, std::unique_ptr<UserSettings> settings);

    // The files of the running program, with the per-user store and data
    // folder under kWorkspaceName.
    static Workspace forRunningProgram();

    const AppPaths& paths() const { return m_paths; }
    UserSettings& settings() const { return *m_settings; }

    // "Data"/"Path" of the per-user store; empty when nothing is stored.
    QString storedDatabase() const;
    // The database in use when `given` is asked for (empty: the stored one).
    DatabaseChoice activeDatabase(const QString& given = QString()) const;

    // The installation's settings, or the problem with its file.
    Result<Installation> loadInstallation() const;
    // The connect string of every open of an address database.
    static QString connectString(const Installation& installation);

private:
    AppPaths m_paths;
    std::unique_ptr<UserSettings> m_settings;
};

inline const QString kConnectPrefix = QStringLiteral(";UID=;PWD=");

} // namespace tarvolin
