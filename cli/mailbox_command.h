#pragma once

#include "app/settings_store.h"
#include "settings/secret_store.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace tarvolin::cli {

// What "tarvolin-cli mailbox" reads besides its arguments.
struct MailboxServices {
    QString connect;                // the connect string of the address database
    QString storedDatabase;         // the database the window uses
    QString defaultDatabase;        // MailData.Mdb of the data folder
    QString iniFile;                // email.ini: the login name by default
    SecretStore* secrets = nullptr; // the mailbox's password; none: only --password-env
    QString rulesFile;              // the provider bounce texts (bounce_rules.json)
    // The mailbox the window keeps, used when no --server is given; none:
    // only the options and email.ini.
    const UserSettings* settings = nullptr;
    QString profilesFile; // providers.json: the IMAP server of the SMTP server's provider
};

QString mailboxUsage();

// Runs "tarvolin-cli mailbox scan" (the words after "mailbox"). Findings and
// the summary go to out, errors to err, progress to err when showProgress.
// Exit code: 0 when the scan read everything new, 1 when it was cut short
// (what was read is kept; the next scan goes on), 2 on failure.
int runMailbox(const QStringList& arguments, const MailboxServices& services, QTextStream& out,
               QTextStream& err, bool showProgress);

} // namespace tarvolin::cli
