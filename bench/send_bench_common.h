#pragma once

#include <QString>
#include <QStringList>

namespace tarvolin::bench {

// The benchmark's mail: a Chinese subject and a body of about 1 KB.
inline QString benchSubject()
{
    return QStringLiteral("新品发布：春季目录");
}

inline QString benchBody()
{
    QString body;
    while (body.toUtf8().size() < 1000)
        body +=
            QStringLiteral("尊敬的客户：本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\n");
    return body;
}

inline QStringList benchRecipients(int count)
{
    QStringList result;
    result.reserve(count);
    for (int i = 0; i < count; ++i)
        result << QStringLiteral("user%1@example.test").arg(i, 6, 10, QLatin1Char('0'));
    return result;
}

} // namespace tarvolin::bench
