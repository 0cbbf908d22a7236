#pragma once

#include "tests/mail/real_smtp_servers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace tarvolin::test {

// A real IMAP server, Dovecot, run in the foreground with a configuration of
// its own in a temporary folder: IMAPS and IMAP (with STARTTLS) on free ports
// of 127.0.0.1, one user from a passwd-file, and its mailbox a Maildir
// (owned by nobody, as Postfix's virtual agent writes it) that the test
// fills. Dovecot's processes run as nobody: it needs root, as CI has.
class DovecotServer {
public:
    static constexpr const char* kDovecot = "/usr/sbin/dovecot";
    static constexpr const char* kUser = "sender@example.test";
    static constexpr const char* kPassword = "imap-secret";

    static QString unavailable()
    {
        if (!QFile::exists(QString::fromLatin1(kDovecot)))
            return QStringLiteral("Dovecot (package dovecot-imapd) is not installed");
        if (::geteuid() != 0)
            return QStringLiteral("a private Dovecot needs root (its processes run as nobody)");
        return {};
    }

    // Starts the server with the certificate and key given, over the
    // Maildir at `maildir` (made when empty: a folder of the server's own).
    bool start(const QString& certificate, const QString& key, QString* error,
               const QString& maildir = {})
    {
        const QDir dir(m_dir.path());
        QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7755));
        m_maildir = maildir.isEmpty() ? dir.filePath(QStringLiteral("mail/box")) : maildir;
        for (const char* sub : {"cur", "new", "tmp"})
            QDir().mkpath(QDir(m_maildir).filePath(QString::fromLatin1(sub)));
        dir.mkpath(QStringLiteral("run"));
        dir.mkpath(QStringLiteral("state"));
        handToNobody(m_maildir);
        m_imaps = freePort();
        m_imap = freePort();
        const QString passwd = dir.filePath(QStringLiteral("passwd"));
        writeFile(passwd, QStringLiteral("%1:{PLAIN}%2:65534:65534::%3::\n")
                              .arg(QLatin1StringView(kUser), QLatin1StringView(kPassword),
                                   QFileInfo(m_maildir).path()));
        const QString config =
            QStringLiteral("protocols = imap\n"
                           "listen = 127.0.0.1\n"
                           "base_dir = %1/run\n"
                           "state_dir = %1/state\n"
                           "log_path = %1/dovecot.log\n"
                           "ssl = yes\n"
                           "ssl_cert = <%2\n"
                           "ssl_key = <%3\n"
                           "default_internal_user = nobody\n"
                           "default_internal_group = nogroup\n"
                           "default_login_user = nobody\n"
                           "mail_location = maildir:%4\n"
                           "first_valid_uid = 1\n"
                           "passdb {\n  driver = passwd-file\n  args = %5\n}\n"
                           "userdb {\n  driver = passwd-file\n  args = %5\n}\n"
                           "service imap-login {\n  chroot =\n"
                           "  inet_listener imap {\n    port = %6\n  }\n"
                           "  inet_listener imaps {\n    port = %7\n    ssl = yes\n  }\n}\n"
                           "service anvil {\n  chroot =\n}\n")
                .arg(m_dir.path(), certificate, key, m_maildir, passwd)
                .arg(m_imap)
                .arg(m_imaps);
        m_config = dir.filePath(QStringLiteral("dovecot.conf"));
        writeFile(m_config, config);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromLatin1(kDovecot),
                        {QStringLiteral("-F"), QStringLiteral("-c"), m_config});
        if (!m_process.waitForStarted(10000) || !waitUntilListening(m_imaps) ||
            !waitUntilListening(m_imap)) {
            *error = QStringLiteral("dovecot did not start: ") +
                     QString::fromLocal8Bit(m_process.readAll()) + log();
            return false;
        }
        return true;
    }

    ~DovecotServer() { stop(); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    quint16 imapsPort() const { return m_imaps; }
    quint16 imapPort() const { return m_imap; }
    QString maildir() const { return m_maildir; }
    QString log() const
    {
        QFile file(QDir(m_dir.path()).filePath(QStringLiteral("dovecot.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    // Puts a message into the Maildir's new/ as a delivery agent does.
    bool deliver(const QByteArray& message)
    {
        const QString name = QStringLiteral("%1.M%2P%3.test")
                                 .arg(QDateTime::currentSecsSinceEpoch())
                                 .arg(++m_delivered)
                                 .arg(::getpid());
        const QString tmp = QDir(m_maildir).filePath(QStringLiteral("tmp/") + name);
        QFile file(tmp);
        if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size())
            return false;
        file.close();
        handToNobody(tmp);
        return QFile::rename(tmp, QDir(m_maildir).filePath(QStringLiteral("new/") + name));
    }

    // Every file of the mailbox that holds mail, by its path within the
    // Maildir (which carries the message's flags), with a hash of its
    // bytes. Dovecot's own index and list files are not mail.
    QMap<QString, QByteArray> mailFiles() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(m_maildir, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).fileName().startsWith(QStringLiteral("dovecot")))
                continue;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                files.insert(QDir(m_maildir).relativeFilePath(path),
                             QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
        }
        return files;
    }

    // Makes Dovecot give the mailbox a new UIDVALIDITY, as after the
    // mailbox was made anew: its UID list and indexes are removed while the
    // server is stopped (a session that is ending may still write them).
    bool forgetUids()
    {
        stop();
        for (const QFileInfo& info :
             QDir(m_maildir).entryInfoList({QStringLiteral("dovecot*")}, QDir::Files))
            QFile::remove(info.filePath());
        // UIDVALIDITY is taken from the clock: the next one a second on.
        QTest::qWait(1100);
        m_process.start(QString::fromLatin1(kDovecot),
                        {QStringLiteral("-F"), QStringLiteral("-c"), m_config});
        return m_process.waitForStarted(10000) && waitUntilListening(m_imaps);
    }

private:
    static void handToNobody(const QString& path)
    {
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        (void)::chown(QFile::encodeName(path).constData(), 65534, 65534);
        while (it.hasNext())
            (void)::chown(QFile::encodeName(it.next()).constData(), 65534, 65534);
    }
    static void writeFile(const QString& path, const QString& text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8());
    }

    QTemporaryDir m_dir;
    QString m_maildir;
    QString m_config;
    QProcess m_process;
    quint16 m_imaps = 0;
    quint16 m_imap = 0;
    int m_delivered = 0;
};

} // namespace tarvolin::test
