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
        m_process.start(python(), QStringList{serverScript(QStringLiteral("aiosmtpd_server.py")),
                                              QStringLiteral("--out"), outFile()} +
                                      options);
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
    ~Aiosmtpd()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }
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
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace tarvolin::test
