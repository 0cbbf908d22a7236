#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace tarvolin::test {

// One message as aiosmtpd_server.py's --arrivals records it.
struct Arrival {
    double at = 0; // seconds since 1970, when the server accepted it
    int port = 0;  // the client's: one for each connection
    QStringList to;
};

inline QList<Arrival> arrivals(const QString& path)
{
    QList<Arrival> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        Arrival arrival;
        arrival.at = o.value(QStringLiteral("at")).toDouble();
        arrival.port = o.value(QStringLiteral("port")).toInt();
        for (const QJsonValue& v : o.value(QStringLiteral("rcpt_tos")).toArray())
            arrival.to << v.toString();
        out << arrival;
    }
    return out;
}

} // namespace tarvolin::test
