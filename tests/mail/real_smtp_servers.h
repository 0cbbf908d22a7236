#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace tarvolin::test {

// Real SMTP servers from Debian's packages, each started on 127.0.0.1 with
// a free port and stopped with the object.

inline QString serverScript(const QString& name)
{
    return QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/servers/") + name);
}

inline QString python()
{
    return QStringLiteral("/usr/bin/python3");
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool waitUntilListening(quint16 port)
{
    return QTest::qWaitFor(
        [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(200);
        },
        10000);
}

// How Python's email package reads a message file (see parse_mail.py).
inline QJsonObject parseMail(const QString& path)
{
    QProcess process;
    process.start(python(), {serverScript(QStringLiteral("parse_mail.py")), path});
    process.waitForFinished(30000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// Postfix's smtp-sink, dumping each transaction into a folder of its own.
class SmtpSink {
public:
    static bool available() { return QFile::exists(QStringLiteral("/usr/sbin/smtp-sink")); }

    bool start(const QStringList& options = {})
    {
        QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7777));
        m_port = freePort();
        QStringList arguments;
        if (::geteuid() == 0)
            arguments << QStringLiteral("-u") << QStringLiteral("nobody");
        arguments << options << QStringLiteral("-d") << m_dir.filePath(QStringLiteral("%M."))
                  << QStringLiteral("127.0.0.1:%1").arg(m_port) << QStringLiteral("100");
        m_process.start(QStringLiteral("/usr/sbin/smtp-sink"), arguments);
        return m_process.waitForStarted(5000) && waitUntilListening(m_port);
    }
    ~SmtpSink()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }
    // The dumps written so far, oldest first.
    QStringList dumps() const
    {
        QStringList files;
        for (const QFileInfo& info :
             QDir(m_dir.path()).entryInfoList(QDir::Files, QDir::Time | QDir::Reversed))
            files << info.filePath();
        return files;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// A server of tests/servers/ run by Debian's Python: it prints "READY
// <port>" once it listens and serves until its standard input closes.
class ScriptServer {
public:
    bool start(const QString& script, const QStringList& arguments)
    {
        m_process.start(python(), QStringList{serverScript(script)} + arguments);
        if (!m_process.waitForStarted(5000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(15000))
                return false;
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("READY "))
            return false;
        m_port = quint16(line.mid(6).toUInt());
        return true;
    }
    ~ScriptServer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// aiosmtpd with the handler of aiosmtpd_server.py.
class Aiosmtpd {
public:
    static bool available()
    {
        return QProcess::execute(python(),
                                 {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")}) == 0;
    }

    bool start(const QStringList& options = {})
    {
        return m_server.start(QStringLiteral("aiosmtpd_server.py"),
                              QStringList{QStringLiteral("--out"), outFile()} + options);
    }

    quint16 port() const { return m_server.port(); }
    QString outFile() const { return m_dir.filePath(QStringLiteral("messages.jsonl")); }
    QList<QJsonObject> messages() const
    {
        QList<QJsonObject> result;
        QFile file(outFile());
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                result << QJsonDocument::fromJson(line).object();
        }
        return result;
    }

private:
    QTemporaryDir m_dir;
    ScriptServer m_server;
};

// tests/servers/provider_smtp_server.py, logging to a file of its own.
class ProviderServer {
public:
    bool start(const QStringList& options)
    {
        return m_server.start(QStringLiteral("provider_smtp_server.py"),
                              QStringList{QStringLiteral("--log"), logFile()} + options);
    }
    quint16 port() const { return m_server.port(); }
    QString logFile() const { return m_dir.filePath(QStringLiteral("log.jsonl")); }
    // The log's lines of this event ("accepted", "refused").
    QList<QJsonObject> log(const QString& event) const
    {
        QList<QJsonObject> result;
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("event")).toString() == event)
                result << entry;
        }
        return result;
    }

private:
    QTemporaryDir m_dir;
    ScriptServer m_server;
};

// A private Postfix mail system: its own configuration folder, queue and log
// in a temporary folder, smtpd on 127.0.0.1 with a free port, and every
// recipient of domain example.test delivered by Postfix's virtual agent
// into one Maildir. It runs beside any system Postfix and changes nothing
// outside its folder: `postfix -c DIR check` makes the queue, and the
// master daemon runs in the foreground with `-c DIR`, so no
// alternate_config_directories entry in /etc/postfix is needed. Postfix's
// daemons drop to the user "postfix": it needs root, as CI has.
class PostfixServer {
public:
    static constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";

    // Why no instance can run here; empty when one can.
    static QString unavailable()
    {
        if (!QFile::exists(QString::fromLatin1(kMaster)))
            return QStringLiteral("Postfix (package postfix) is not installed");
        if (::geteuid() != 0)
            return QStringLiteral("a private Postfix needs root (its daemons run as postfix)");
        if (!::getpwnam("postfix") || !::getgrnam("postdrop"))
            return QStringLiteral("the users of package postfix are missing");
        return {};
    }

    // Starts the instance with the given main.cf settings added (e.g.
    // "smtpd_recipient_limit = 100"). Returns false with the reason.
    bool start(const QStringList& settings, QString* error)
    {
        auto fail = [&](const QString& why) {
            *error = why + QStringLiteral("\n") + log();
            return false;
        };
        const QString root = m_dir.path();
        // The daemons, running as postfix and nobody, must reach their folders.
        QFile::setPermissions(root, QFileDevice::Permissions(0x7755));
        const QDir dir(root);
        for (const char* sub : {"conf", "queue", "data", "mail"})
            dir.mkpath(QString::fromLatin1(sub));
        const passwd* postfix = ::getpwnam("postfix");
        if (::chown(QFile::encodeName(dir.filePath(QStringLiteral("data"))).constData(),
                    postfix->pw_uid, postfix->pw_gid) != 0 ||
            ::chown(QFile::encodeName(dir.filePath(QStringLiteral("mail"))).constData(), 65534,
                    65534) != 0)
            return fail(QStringLiteral("cannot hand the folders to postfix and nobody"));
        m_port = freePort();
        QStringList main = {
            QStringLiteral("compatibility_level = 3.6"),
            QStringLiteral("queue_directory = %1/queue").arg(root),
            QStringLiteral("data_directory = %1/data").arg(root),
            QStringLiteral("mail_owner = postfix"),
            QStringLiteral("setgid_group = postdrop"),
            QStringLiteral("myhostname = postfix.test"),
            QStringLiteral("mydestination ="),
            QStringLiteral("inet_interfaces = 127.0.0.1"),
            QStringLiteral("inet_protocols = ipv4"),
            QStringLiteral("mynetworks = 127.0.0.0/8"),
            QStringLiteral("virtual_mailbox_domains = example.test"),
            QStringLiteral("virtual_mailbox_base = %1/mail").arg(root),
            QStringLiteral("virtual_mailbox_maps = static:box/"),
            QStringLiteral("virtual_uid_maps = static:65534"),
            QStringLiteral("virtual_gid_maps = static:65534"),
            QStringLiteral("virtual_minimum_uid = 1"),
            QStringLiteral("virtual_destination_concurrency_limit = 50"),
            QStringLiteral("maillog_file = %1/maillog").arg(root),
            QStringLiteral("maillog_file_prefixes = %1").arg(root),
            QStringLiteral("alias_maps ="),
            QStringLiteral("alias_database ="),
            QStringLiteral("biff = no"),
            // What a careful public server asks of its clients.
            QStringLiteral("smtpd_helo_required = yes"),
            QStringLiteral("strict_rfc821_envelopes = yes"),
            QStringLiteral("smtpd_data_restrictions = reject_unauth_pipelining"),
        };
        main += settings;
        const QString services = QStringLiteral("127.0.0.1:%1 inet n - n - - smtpd\n"
                                                "pickup    unix  n - n 60 1 pickup\n"
                                                "cleanup   unix  n - n - 0 cleanup\n"
                                                "qmgr      unix  n - n 300 1 qmgr\n"
                                                "rewrite   unix  - - n - - trivial-rewrite\n"
                                                "bounce    unix  - - n - 0 bounce\n"
                                                "defer     unix  - - n - 0 bounce\n"
                                                "trace     unix  - - n - 0 bounce\n"
                                                "verify    unix  - - n - 1 verify\n"
                                                "flush     unix  n - n 1000? 0 flush\n"
                                                "proxymap  unix  - - n - - proxymap\n"
                                                "smtp      unix  - - n - - smtp\n"
                                                "relay     unix  - - n - - smtp\n"
                                                "showq     unix  n - n - - showq\n"
                                                "error     unix  - - n - - error\n"
                                                "retry     unix  - - n - - error\n"
                                                "discard   unix  - - n - - discard\n"
                                                "local     unix  - n n - - local\n"
                                                "virtual   unix  - n n - - virtual\n"
                                                "anvil     unix  - - n - 1 anvil\n"
                                                "scache    unix  - - n - 1 scache\n"
                                                "postlog   unix-dgram n - n - 1 postlogd\n")
                                     .arg(m_port);
        if (!writeFile(dir.filePath(QStringLiteral("conf/main.cf")), main.join(u'\n') + u'\n') ||
            !writeFile(dir.filePath(QStringLiteral("conf/master.cf")), services))
            return fail(QStringLiteral("cannot write the configuration"));
        m_config = dir.filePath(QStringLiteral("conf"));
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral("/usr/sbin/postfix"),
                    {QStringLiteral("-c"), m_config, QStringLiteral("check")});
        if (!check.waitForFinished(60000) || check.exitCode() != 0)
            return fail(QStringLiteral("postfix check failed: ") +
                        QString::fromLocal8Bit(check.readAll()));
        m_master.setProcessChannelMode(QProcess::MergedChannels);
        m_master.start(QString::fromLatin1(kMaster),
                       {QStringLiteral("-c"), m_config, QStringLiteral("-d")});
        if (!m_master.waitForStarted(10000) || !waitUntilListening(m_port))
            return fail(QStringLiteral("master did not start: ") +
                        QString::fromLocal8Bit(m_master.readAll()));
        return true;
    }

    ~PostfixServer()
    {
        if (m_master.state() == QProcess::NotRunning)
            return;
        m_master.terminate(); // master stops its daemons and leaves
        if (!m_master.waitForFinished(20000)) {
            m_master.kill();
            m_master.waitForFinished(5000);
        }
    }

    quint16 port() const { return m_port; }
    QString log() const
    {
        QFile file(QDir(m_dir.path()).filePath(QStringLiteral("maillog")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }
    // The Maildir every delivery goes into.
    QString maildir() const { return QDir(m_dir.path()).filePath(QStringLiteral("mail/box")); }
    // How many messages have been delivered into the Maildir.
    qsizetype deliveredCount() const
    {
        return QDir(QDir(m_dir.path()).filePath(QStringLiteral("mail/box/new")))
            .entryList(QDir::Files)
            .size();
    }
    // The address of each message delivered into the Maildir (its
    // Delivered-To header): one message per recipient, as the virtual
    // agent writes them.
    QStringList deliveredTo() const
    {
        QStringList result;
        const QDir box(QDir(m_dir.path()).filePath(QStringLiteral("mail/box/new")));
        for (const QFileInfo& info : box.entryInfoList(QDir::Files)) {
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            while (!file.atEnd()) {
                const QByteArray line = file.readLine().trimmed();
                if (line.isEmpty())
                    break; // the end of the header
                if (line.startsWith("Delivered-To: ")) {
                    result << QString::fromLatin1(line.mid(14));
                    break;
                }
            }
        }
        return result;
    }

private:
    static bool writeFile(const QString& path, const QString& text)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
    }

    QTemporaryDir m_dir;
    QString m_config;
    QProcess m_master;
    quint16 m_port = 0;
};

} // namespace tarvolin::test
