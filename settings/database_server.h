#pragma once

#include "app/result.h"

#include <QString>

#include <optional>

namespace tarvolin {

// How the address book's PostgreSQL server is reached, as the server panel
// sets it: the workspace's database location becomes its URL, which never
// carries the password (the password lives in the secret store, under
// databaseServerSecretKey).
enum class DatabaseTls { Disable, Require, VerifyFull };

struct DatabaseServer {
    QString host;
    quint16 port = 5432;
    QString database;
    QString user;
    DatabaseTls tls = DatabaseTls::VerifyFull;
    QString caFile; // verify-full: the certificate authority the server's certificate is checked
                    // against

    friend bool operator==(const DatabaseServer&, const DatabaseServer&) = default;
};

// The URL of the server's database: postgresql://user@host:port/database
// ?sslmode=...[&sslrootcert=FILE].
QString databaseServerUrl(const DatabaseServer& server);
// The settings a URL of the program's form names; none for anything else.
std::optional<DatabaseServer> databaseServerOfUrl(const QString& url);
// What is wrong with the settings, for the user; empty when nothing is.
QString databaseServerProblem(const DatabaseServer& server);
// The key of the role's password in the secret store.
QString databaseServerSecretKey(const DatabaseServer& server);
// The caption of a TLS mode, as the panel offers it, and libpq's name.
QString databaseTlsCaption(DatabaseTls tls);
QString databaseTlsMode(DatabaseTls tls);

// Opens the address book on the server with the password (the connection
// test): the failure names what went wrong, as the window's load would.
Result<> testDatabaseServer(const DatabaseServer& server, const QString& password);

} // namespace tarvolin
