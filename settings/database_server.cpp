/*
 * Turns the settings of a PostgreSQL server into a connection URL and back, checks them, and tries
 * them out. databaseServerUrl and databaseServerOfUrl are the two directions and have to agree on
 * the query items sslmode and sslrootcert. testDatabaseServer runs the check first, then builds
 * the URL and opens the address book with it. The URL, the check and the secret key trim the text
 * fields themselves, so settings may be passed as typed.
 */
#include "settings/database_server.h"

#include "addressbook/address_records.h"
#include "addressbook/postgres_database.h"
#include "settings/secret_store.h"

#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

namespace tarvolin {

QString databaseTlsCaption(DatabaseTls tls)
{
    // Without a default case, a compiler that checks enum switches can point out a mode added
    // without a caption; the return below covers values outside the enum.
    switch (tls) {
    case DatabaseTls::Disable:
        return QStringLiteral("不加密 (disable)");
    case DatabaseTls::Require:
        return QStringLiteral("加密, 不核对证书 (require)");
    case DatabaseTls::VerifyFull:
        return QStringLiteral("加密并核对证书和主机名 (verify-full)");
    }
    return {};
}

QString databaseTlsMode(DatabaseTls tls)
{
    switch (tls) {
    case DatabaseTls::Disable:
        return QStringLiteral("disable");
    case DatabaseTls::Require:
        return QStringLiteral("require");
    case DatabaseTls::VerifyFull:
        return QStringLiteral("verify-full");
    }
    return {};
}

QString databaseServerUrl(const DatabaseServer& server)
{
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setUserName(server.user.trimmed());
    url.setHost(server.host.trimmed());
    url.setPort(server.port);
    // The slash separates the database from the host; databaseServerOfUrl drops it again with
    // mid(1).
    url.setPath(u'/' + server.database.trimmed());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sslmode"), databaseTlsMode(server.tls));
    // The file is written for verify-full alone, so a caFile set together with Require is gone
    // after a round trip through the URL.
    if (server.tls == DatabaseTls::VerifyFull && !server.caFile.trimmed().isEmpty())
        query.addQueryItem(QStringLiteral("sslrootcert"), server.caFile.trimmed());
    url.setQuery(query);
    // Full encoding keeps reserved characters from splitting the URL in the wrong place: a user
    // "a@b" is written as "a%40b".
    return url.toString(QUrl::FullyEncoded);
}

std::optional<DatabaseServer> databaseServerOfUrl(const QString& text)
{
    if (!isPostgresLocation(text))
        return std::nullopt;
    const QUrl url(text);
    if (!url.isValid())
        return std::nullopt;
    DatabaseServer server;
    server.host = url.host();
    server.port = quint16(url.port(5432));
    server.database = url.path().mid(1);
    server.user = url.userName();
    const QUrlQuery query(url);
    const QString mode = query.queryItemValue(QStringLiteral("sslmode"));
    // A missing or unknown sslmode, such as "prefer", falls to the strictest mode rather than to a
    // weaker one.
    server.tls = mode == u"disable"   ? DatabaseTls::Disable
                 : mode == u"require" ? DatabaseTls::Require
                                      : DatabaseTls::VerifyFull;
    server.caFile = query.queryItemValue(QStringLiteral("sslrootcert"), QUrl::FullyDecoded);
    return server;
}

QString databaseServerProblem(const DatabaseServer& server)
{
    if (server.host.trimmed().isEmpty())
        return QStringLiteral("请填写数据库服务器的地址。");
    if (server.port == 0)
        return QStringLiteral("数据库服务器的端口必须是 1 到 65535 之间的数字。");
    if (server.database.trimmed().isEmpty())
        return QStringLiteral("请填写数据库的名称。");
    if (server.user.trimmed().isEmpty())
        return QStringLiteral("请填写数据库的用户名。");
    if (server.tls == DatabaseTls::VerifyFull) {
        if (server.caFile.trimmed().isEmpty())
            return QStringLiteral("核对证书需要签发服务器证书的 CA 证书文件。");
        if (!QFileInfo(server.caFile.trimmed()).isFile())
            return QStringLiteral("找不到 CA 证书文件“%1”。").arg(server.caFile.trimmed());
    }
    return {};
}

QString databaseServerSecretKey(const DatabaseServer& server)
{
    return QStringLiteral("postgresql:") +
           secretKey(server.host.trimmed(), server.port, server.user.trimmed());
}

Result<> testDatabaseServer(const DatabaseServer& server, const QString& password)
{
    if (const QString problem = databaseServerProblem(server); !problem.isEmpty())
        return failure(problem);
    const QString url = databaseServerUrl(server);
    // The URL carries no password, so it has to be remembered under this very URL before the
    // database is opened.
    rememberServerPassword(url, password);
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase({url, QString()});
    if (!opened)
        return std::unexpected(opened.error());
    return {};
}

} // namespace tarvolin
