#pragma once

#include "app/result.h"

#include <QString>

namespace tarvolin {

// Where the program finds its files.
//
// The program's files (email.ini, MailData.Mdb, notify.wav) live in the
// folder of the executable when that folder is writable: the build tree and
// a portable copy. When the program is installed where the user cannot
// write, the same names live in the per-user data folder, which the first
// start fills with copies of the installed template files.
class AppPaths {
public:
    enum class Writability { Detect, Writable, ReadOnly };

    // executableDir: folder of the running executable; userDataDir: the
    // per-user data folder; writability: Detect takes the executable's folder
    // when the shipped files lie beside it and it is writable (the one place
    // where that decision is taken), the others force it. Workspace gives
    // the paths of the running program.
    AppPaths(QString executableDir, QString userDataDir,
             Writability writability = Writability::Detect);

    QString executableDir() const { return m_executableDir; }
    // Folder of the shipped files: the template database, notify.wav and
    // installation.ini. The executable's own folder when they lie there,
    // else ../share/tarvolin beside it.
    QString installedFilesDir() const;
    // Folder of the working files: the executable's folder when writable,
    // else the per-user data folder.
    QString dataDir() const { return m_dataDir; }
    bool usesExecutableDir() const { return m_dataDir == m_executableDir; }

    QString iniFile() const;         // email.ini
    QString defaultDatabase() const; // MailData.Mdb
    QString soundFile() const;       // notify.wav
    QString installationSettingsFile() const;
    // The provider profiles shipped with the program (providers.json).
    QString providerProfilesFile() const;
    QString templateDatabase() const; // the installed MailData.Mdb

    // Creates the data folder and copies the template database and the sound
    // into it when they are missing there. Never overwrites a file, and a copy
    // that fails (a full disk) leaves no part of itself behind. Fails, with
    // a description, when the folder cannot be made or a copy fails.
    // *madeDatabase tells whether the database was copied just now.
    Result<> prepareDataDir(bool* madeDatabase = nullptr) const;

    static bool isFolderWritable(const QString& folder);

private:
    QString m_executableDir;
    QString m_dataDir;
};

inline const QString kDefaultDatabaseName = QStringLiteral("MailData.Mdb");
inline const QString kIniFileName = QStringLiteral("email.ini");
inline const QString kSoundFileName = QStringLiteral("notify.wav");
inline const QString kInstallationFileName = QStringLiteral("installation.ini");
inline const QString kProviderProfilesFileName = QStringLiteral("providers.json");

} // namespace tarvolin
