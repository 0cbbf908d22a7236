#pragma once

#include "tests/mail/real_smtp_servers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

namespace tarvolin::test {

// The connect string of the database files that the installation of the
// build makes (its installation.ini).
inline const QString kConnect = QStringLiteral(";UID=;PWD=TvlMailKey");

// A home of tarvolin-cli: its data folders, an address database of `count`
// addresses made by the programs, and a mail document of the body.
class CliHome {
public:
    explicit CliHome(int count, const QByteArray& body = "Hello\n")
    {
        m_bin = QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR"));
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"),
                             m_home.filePath(QStringLiteral("data")));
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                             m_home.filePath(QStringLiteral("config")));
        m_ok = QProcess::execute(m_bin.filePath(QStringLiteral("tarvolin-mkdb")),
                                 {QStringLiteral("--installation"),
                                  m_bin.filePath(QStringLiteral("installation.ini")),
                                  database()}) == 0;
        QByteArray csv = "email,company\n";
        for (int i = 0; i < count; ++i)
            csv += address(i).toLatin1() + ",C" + QByteArray::number(i) + "\n";
        write(QStringLiteral("list.csv"), csv);
        write(QStringLiteral("body.txt"), body);
        m_ok = m_ok &&
               run({QStringLiteral("addr"), QStringLiteral("import"), QStringLiteral("list.csv"),
                    QStringLiteral("--db"), database()}) == 0 &&
               run({QStringLiteral("doc"), QStringLiteral("make"), QStringLiteral("--subject"),
                    QStringLiteral("Hi"), QStringLiteral("--body-file"), QStringLiteral("body.txt"),
                    mail()}) == 0;
    }

    static QString address(int i) { return QStringLiteral("u%1@example.test").arg(i); }
    bool ok() const { return m_ok; }
    QString database() const
    {
        return m_database.isEmpty() ? m_home.filePath(QStringLiteral("list.Mdb")) : m_database;
    }
    // The database from now on is a copy at path.
    bool moveDatabase(const QString& path)
    {
        if (!QFile::copy(database(), path))
            return false;
        m_database = path;
        return true;
    }
    // The database from now on is the file at path.
    void useDatabase(const QString& path) { m_database = path; }
    QString mail() const { return m_home.filePath(QStringLiteral("m.tvl")); }
    // The per-user store that the programs of this home read and write.
    QString userSettingsFile() const
    {
        return m_home.filePath(QStringLiteral("config/tarvolin/tarvolin.conf"));
    }
    QString output() const { return m_output; }

    static QStringList server(quint16 port)
    {
        return {QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                QString::number(port)};
    }
    QStringList sendArguments(quint16 port) const
    {
        return QStringList{QStringLiteral("send"),
                           QStringLiteral("--mail"),
                           mail(),
                           QStringLiteral("--db"),
                           database(),
                           QStringLiteral("--from"),
                           QStringLiteral("s@example.test"),
                           QStringLiteral("--company"),
                           QStringLiteral("Co")} +
               server(port);
    }
    QStringList takeOnArguments(const QString& action, qint64 run, const QStringList& more) const
    {
        return QStringList{QStringLiteral("run"), action, QString::number(run),
                           QStringLiteral("--db"), database()} +
               more;
    }

    void start(QProcess& process, const QStringList& arguments) const
    {
        process.setProcessEnvironment(m_environment);
        process.setWorkingDirectory(m_home.path());
        process.start(m_bin.filePath(QStringLiteral("tarvolin-cli")), arguments);
    }
    int run(const QStringList& arguments)
    {
        QProcess process;
        start(process, arguments);
        process.waitForFinished(240000);
        m_output =
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The addresses of a run in a state, as "run show" lists them.
    QSet<QString> inState(qint64 run, const QString& state)
    {
        QSet<QString> addresses;
        if (this->run({QStringLiteral("run"), QStringLiteral("show"), QString::number(run),
                       QStringLiteral("--state"), state, QStringLiteral("--db"), database()}) !=
            0) {
            qWarning("run show: %s", qPrintable(m_output.right(1500)));
            return addresses;
        }
        const QStringList lines = m_output.split(u'\n');
        qsizetype header = 0;
        while (header < lines.size() && !lines[header].startsWith(QStringLiteral("序号\t")))
            ++header;
        for (qsizetype i = header + 1; i < lines.size(); ++i) {
            const QStringList fields = lines[i].split(u'\t');
            if (fields.size() > 1)
                addresses.insert(fields[1]);
        }
        return addresses;
    }

private:
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_home.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            m_ok = false;
    }

    QTemporaryDir m_home;
    QDir m_bin;
    QProcessEnvironment m_environment;
    QString m_output;
    QString m_database;
    bool m_ok = false;
};

// The messages aiosmtpd took: the recipients of each, from its envelope file.
inline QList<QStringList> envelopes(const QString& path)
{
    QList<QStringList> messages;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        QStringList recipients;
        for (const QJsonValue& value : QJsonDocument::fromJson(line).array())
            recipients << value.toString();
        messages << recipients;
    }
    return messages;
}

// Where aiosmtpd_server.py writes the recipients of each message it takes.
inline QString envelopeFile(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("envelopes.jsonl"));
}

inline qint64 lineCount(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

} // namespace tarvolin::test
