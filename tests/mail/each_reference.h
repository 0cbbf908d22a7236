#pragma once

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace tarvolin::test {

// How Python's email package reads one recipient's message (a mail file or
// an smtp-sink dump): see each_reference.py.
inline QJsonObject readEachMessage(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                       .filePath(QStringLiteral("tests/mail/each_reference.py")),
                   path});
    process.waitForFinished(30000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// The To: of such a message as "name <address>" lines.
inline QStringList toOf(const QJsonObject& message)
{
    QStringList result;
    for (const QJsonValue& entry : message.value(QStringLiteral("to")).toArray()) {
        const QJsonArray pair = entry.toArray();
        result << QStringLiteral("%1 <%2>").arg(pair.at(0).toString(), pair.at(1).toString());
    }
    return result;
}

} // namespace tarvolin::test
