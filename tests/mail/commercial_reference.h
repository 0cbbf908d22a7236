#pragma once

#include "tests/mail/mime_reference.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace tarvolin::test {

// How Python's email package and urllib read a commercial message (a mail
// file or an smtp-sink dump): see commercial_reference.py.
inline QJsonObject readCommercialMessage(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                       .filePath(QStringLiteral("tests/mail/commercial_reference.py")),
                   path});
    process.waitForFinished(30000);
    const QJsonObject result = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (result.isEmpty())
        qWarning().noquote() << process.readAllStandardError();
    return result;
}

inline QJsonObject readCommercialBytes(const QByteArray& bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.eml"));
    return writeFile(path, bytes) ? readCommercialMessage(path) : QJsonObject();
}

} // namespace tarvolin::test
