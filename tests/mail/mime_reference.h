#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace tarvolin::test {

// tests/mail/mime_reference.py: how Python's email package reads a message,
// and a message written as another mail program writes one.
inline QString mimeReference()
{
    return QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/mail/mime_reference.py"));
}

inline QJsonObject describeMessageFile(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  {mimeReference(), QStringLiteral("describe"), path});
    process.waitForFinished(30000);
    const QJsonObject result = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (result.isEmpty())
        qWarning().noquote() << process.readAllStandardError();
    return result;
}

inline QJsonObject describeMessage(const QByteArray& bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.eml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    file.close();
    return describeMessageFile(path);
}

// The leaf parts, in tree order, and the content types of all parts.
inline QJsonArray messageParts(const QJsonObject& described)
{
    return described.value(QStringLiteral("parts")).toArray();
}

inline QStringList contentTypes(const QJsonObject& described)
{
    QStringList types;
    for (const QJsonValue& part : messageParts(described))
        types << part.toObject().value(QStringLiteral("content_type")).toString();
    return types;
}

inline QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A one-pixel PNG picture.
inline QByteArray pngPicture()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                                  "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
}

// Bytes with every byte value, as a binary attachment holds them.
inline QByteArray binaryContent(int size)
{
    QByteArray bytes("%PDF-1.4\n");
    QRandomGenerator random(size);
    while (bytes.size() < size)
        bytes += char(random.bounded(256));
    return bytes;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace tarvolin::test
