#pragma once

// A private PostgreSQL server for a test: made with initdb in a temporary
// folder, listening on a free port of 127.0.0.1 only, with a password for
// every role. The server refuses to run as root, so under root (as in CI) it
// runs as the user "postgres" that Debian's package makes. Each database it
// makes has an owner role, which may create the schema, and a user role that
// may only read and write the tables (and use the sequences) of its public
// schema.

#include "tests/mail/real_smtp_servers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVersionNumber>

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

namespace tarvolin::test {

class PostgresServer {
public:
    static constexpr const char* kAdmin = "tarvolin_admin";
    static constexpr const char* kAdminPassword = "admin-secret";
    static constexpr const char* kOwner = "tarvolin_owner";
    static constexpr const char* kOwnerPassword = "owner-secret";
    static constexpr const char* kUser = "tarvolin_user";
    static constexpr const char* kUserPassword = "user-secret";

    PostgresServer() = default;
    ~PostgresServer() { stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // The folder of the newest installed server's programs, or empty.
    static QString binDir()
    {
        const QDir root(QStringLiteral("/usr/lib/postgresql"));
        QString best;
        QVersionNumber bestVersion;
        for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString bin = root.filePath(name + QStringLiteral("/bin"));
            const QVersionNumber version = QVersionNumber::fromString(name);
            if (QFile::exists(bin + QStringLiteral("/initdb")) &&
                QFile::exists(bin + QStringLiteral("/pg_ctl")) && version > bestVersion) {
                best = bin;
                bestVersion = version;
            }
        }
        return best;
    }
    static bool available() { return !binDir().isEmpty(); }

    // Makes the server take TLS connections with this certificate and key
    // (PEM files), to be called before start().
    void useTls(const QString& certificate, const QString& key)
    {
        m_certificate = certificate;
        m_key = key;
    }

    // Makes and starts the server. False with a description.
    bool start(QString* error)
    {
        m_bin = binDir();
        if (m_bin.isEmpty())
            return fail(error, QStringLiteral("no PostgreSQL server programs installed"));
        if (!m_folder.isValid())
            return fail(error, QStringLiteral("no temporary folder"));
        m_asPostgres = ::geteuid() == 0;
        if (m_asPostgres) {
            const passwd* user = ::getpwnam("postgres");
            if (!user)
                return fail(error, QStringLiteral("running as root and no user postgres"));
            if (::chown(QFile::encodeName(m_folder.path()).constData(), user->pw_uid,
                        user->pw_gid) != 0)
                return fail(error, QStringLiteral("cannot give the folder to postgres"));
        }
        const QString passwordFile = m_folder.filePath(QStringLiteral("pw"));
        {
            QFile file(passwordFile);
            if (!file.open(QIODevice::WriteOnly) || file.write(kAdminPassword) < 0)
                return fail(error, QStringLiteral("cannot write the password file"));
        }
        if (m_asPostgres) {
            const passwd* user = ::getpwnam("postgres");
            if (::chown(QFile::encodeName(passwordFile).constData(), user->pw_uid, user->pw_gid) !=
                0)
                return fail(error, QStringLiteral("cannot give the password file to postgres"));
        }
        // A locale whose lower() folds every letter, as a production server's
        // does: under "C" it folds A-Z alone and would hide such a fold.
        if (!runTool(QStringLiteral("initdb"),
                     {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"),
                      QString::fromLatin1(kAdmin), QStringLiteral("--auth=scram-sha-256"),
                      QStringLiteral("--pwfile=") + passwordFile, QStringLiteral("-E"),
                      QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8")},
                     error))
            return false;
        m_port = freePort();
        if (m_port == 0)
            return fail(error, QStringLiteral("no free port"));
        QString options = QStringLiteral("-p %1 -c listen_addresses=127.0.0.1 "
                                         "-c unix_socket_directories='' -c fsync=off")
                              .arg(m_port);
        if (!m_certificate.isEmpty()) {
            // The server reads its key only when the key is its user's alone.
            const QString certificate = m_folder.filePath(QStringLiteral("server.pem"));
            const QString key = m_folder.filePath(QStringLiteral("server.key"));
            if (!QFile::copy(m_certificate, certificate) || !QFile::copy(m_key, key) ||
                !QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner) ||
                !giveToPostgres(certificate) || !giveToPostgres(key))
                return fail(error, QStringLiteral("cannot place the certificate and key"));
            options += QStringLiteral(" -c ssl=on -c ssl_cert_file=%1 -c ssl_key_file=%2")
                           .arg(certificate, key);
        }
        m_options = options;
        if (!launch(error))
            return false;
        return admin(QStringLiteral("postgres"),
                     {QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'")
                          .arg(QString::fromLatin1(kOwner), QString::fromLatin1(kOwnerPassword)),
                      QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'")
                          .arg(QString::fromLatin1(kUser), QString::fromLatin1(kUserPassword))},
                     error);
    }

    // Makes a new, empty database of the given name: the owner role owns it,
    // the user role may connect and read and write the tables the owner
    // makes in it.
    bool createDatabase(const QString& name, QString* error)
    {
        const QString owner = QString::fromLatin1(kOwner);
        const QString user = QString::fromLatin1(kUser);
        return admin(QStringLiteral("postgres"),
                     {QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, owner),
                      QStringLiteral("REVOKE ALL ON DATABASE %1 FROM PUBLIC").arg(name),
                      QStringLiteral("GRANT CONNECT, TEMPORARY ON DATABASE %1 TO %2")
                          .arg(name, user)},
                     error) &&
               admin(name,
                     {QStringLiteral("REVOKE CREATE ON SCHEMA public FROM PUBLIC"),
                      QStringLiteral("GRANT USAGE ON SCHEMA public TO %1").arg(user),
                      QStringLiteral("ALTER DEFAULT PRIVILEGES FOR ROLE %1 IN SCHEMA public GRANT "
                                     "SELECT, INSERT, UPDATE, DELETE ON TABLES TO %2")
                          .arg(owner, user),
                      QStringLiteral("ALTER DEFAULT PRIVILEGES FOR ROLE %1 IN SCHEMA public GRANT "
                                     "USAGE, SELECT ON SEQUENCES TO %2")
                          .arg(owner, user)},
                     error);
    }

    int port() const { return m_port; }
    // Writes the passwords of the owner and user roles into a password file
    // at path and has libpq of this process, and of the programs it starts,
    // find them there.
    bool usePasswordFile(const QString& path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (const auto& [role, password] :
             {std::pair{kOwner, kOwnerPassword}, std::pair{kUser, kUserPassword}})
            file.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n")
                           .arg(m_port)
                           .arg(QString::fromLatin1(role), QString::fromLatin1(password))
                           .toUtf8());
        file.close();
        if (!file.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
            return false;
        qputenv("PGPASSFILE", QFile::encodeName(path));
        qunsetenv("PGPASSWORD");
        return true;
    }
    // The URL of a database for a role, without the password.
    QString url(const QString& database, const char* role) const
    {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3?sslmode=disable")
            .arg(QString::fromLatin1(role))
            .arg(m_port)
            .arg(database);
    }
    QString log() const
    {
        QFile file(m_folder.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Runs statements on a database as the administrator.
    bool admin(const QString& database, const QStringList& statements, QString* error) const
    {
        const QByteArray conninfo =
            QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3 "
                           "password=%4 connect_timeout=10")
                .arg(m_port)
                .arg(database, QString::fromLatin1(kAdmin), QString::fromLatin1(kAdminPassword))
                .toUtf8();
        PGconn* connection = PQconnectdb(conninfo.constData());
        bool ok = PQstatus(connection) == CONNECTION_OK;
        if (!ok && error)
            *error = QString::fromUtf8(PQerrorMessage(connection));
        for (qsizetype i = 0; ok && i < statements.size(); ++i) {
            PGresult* result = PQexec(connection, statements.at(i).toUtf8().constData());
            ok = PQresultStatus(result) == PGRES_COMMAND_OK ||
                 PQresultStatus(result) == PGRES_TUPLES_OK;
            if (!ok && error)
                *error = statements.at(i) + QStringLiteral(": ") +
                         QString::fromUtf8(PQresultErrorMessage(result));
            PQclear(result);
        }
        PQfinish(connection);
        return ok;
    }

    // Starts the stopped server again, on the same port with the same data.
    bool restart(QString* error) { return launch(error); }

    void stop()
    {
        if (!m_running)
            return;
        m_running = false;
        runTool(QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("immediate"),
                 QStringLiteral("-w"), QStringLiteral("stop")},
                nullptr);
    }

private:
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    bool launch(QString* error)
    {
        const QString options = m_options;
        if (!runTool(QStringLiteral("pg_ctl"),
                     {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"),
                      m_folder.filePath(QStringLiteral("server.log")), QStringLiteral("-o"),
                      options, QStringLiteral("-w"), QStringLiteral("start")},
                     error))
            return false;
        m_running = true;
        return true;
    }

    // Makes a file the server's own when it runs as postgres.
    bool giveToPostgres(const QString& path) const
    {
        if (!m_asPostgres)
            return true;
        const passwd* user = ::getpwnam("postgres");
        return user &&
               ::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) == 0;
    }

    QString dataDir() const { return m_folder.filePath(QStringLiteral("data")); }

    bool runTool(const QString& tool, const QStringList& arguments, QString* error) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        const QString program = m_bin + u'/' + tool;
        if (m_asPostgres)
            process.start(QStringLiteral("runuser"),
                          QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                      QStringLiteral("--"), program} +
                              arguments);
        else
            process.start(program, arguments);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0)
            return fail(error, tool + QStringLiteral(" failed: ") +
                                   QString::fromLocal8Bit(process.readAll()) + log());
        return true;
    }

    QTemporaryDir m_folder{QDir::tempPath() + QStringLiteral("/tarvolin-pg-XXXXXX")};
    QString m_bin;
    QString m_certificate;
    QString m_key;
    QString m_options;
    bool m_asPostgres = false;
    bool m_running = false;
    quint16 m_port = 0;
};

} // namespace tarvolin::test
