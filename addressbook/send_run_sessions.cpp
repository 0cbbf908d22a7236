/*
 * Records each connection a send run was made or taken on with, numbered within the run, and turns
 * the list into lines of text. Storing makes the table and its trigger first, so it also works in
 * a file whose run tables are older. Reading falls back on the connection in the run's snapshot
 * when no row is found, so the list it gives has at least one entry.
 */
#include "addressbook/send_run_sessions.h"

#include <QDateTime>

namespace tarvolin {

namespace {

Result<> execute(Database& database, const QString& sql, const QList<SqlValue>& values = {})
{
    QString error;
    if (!database.execute(sql, values, &error))
        return failure(error);
    return {};
}

} // namespace

SendRunSession startSession(const SendRunSnapshot& snapshot, qint64 atMs)
{
    // Filled by place, so the order here must stay that of the fields of SendRunSession.
    return {atMs,           snapshot.server, snapshot.port,   snapshot.security,
            snapshot.login, snapshot.sender, snapshot.company};
}

const QStringList& sendRunSessionStatements()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS SendRunSession ("
                       "run INTEGER NOT NULL REFERENCES SendRun (ID) ON DELETE CASCADE, "
                       "session INTEGER NOT NULL, "
                       "at INTEGER NOT NULL, "
                       "server TEXT NOT NULL, port INTEGER NOT NULL, security TEXT NOT NULL, "
                       "login TEXT NOT NULL, sender TEXT NOT NULL, company TEXT NOT NULL, "
                       "PRIMARY KEY (run, session)) WITHOUT ROWID"),
        // The engine follows the foreign key only where a connection has
        // turned it on; the trigger does it for every program.
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SendRunSessionGone AFTER DELETE ON SendRun "
                       "BEGIN DELETE FROM SendRunSession WHERE run = old.ID; END"),
    };
    return statements;
}

Result<> recordSession(Database& database, qint64 run, const SendRunSession& session)
{
    for (const QString& statement : sendRunSessionStatements()) {
        if (Result<> made = execute(database, statement); !made)
            return made;
    }
    // The subquery numbers the row within its run: with sessions 1 and 2 stored the new one is 3,
    // and with none max() is null, which coalesce turns to 0, giving 1. The parameter ?1 stands in
    // two places but is bound once, so eight values fill nine columns.
    return execute(database,
                   QStringLiteral("INSERT INTO SendRunSession (run, session, at, server, port, "
                                  "security, login, sender, company) VALUES (?1, (SELECT "
                                  "coalesce(max(session), 0) + 1 FROM SendRunSession WHERE run = "
                                  "?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
                   {run, session.atMs, session.server, qint64(session.port), session.security,
                    session.login, session.sender, session.company});
}

Result<QList<SendRunSession>> runSessions(Database& database, qint64 run,
                                          const SendRunSnapshot& snapshot)
{
    QList<SendRunSession> sessions;
    const Result<bool> present = hasTable(database, QStringLiteral("SendRunSession"));
    if (!present)
        return std::unexpected(present.error());
    if (*present) {
        QString error;
        std::unique_ptr<RecordSet> rows = database.openRecordset(
            QStringLiteral("SELECT at, server, port, security, login, sender, company FROM "
                           "SendRunSession WHERE run = ? ORDER BY session"),
            {run}, &error);
        if (!rows)
            return failure(error);
        while (!rows->eof()) {
            sessions.append({rows->integer(0).value_or(0), rows->text(1),
                             int(rows->integer(2).value_or(0)), rows->text(3), rows->text(4),
                             rows->text(5), rows->text(6)});
            if (!rows->moveNext(&error))
                return failure(error);
        }
    }
    // Reached for a missing table as well as for a table without rows of this run.
    if (sessions.isEmpty())
        sessions.append(startSession(snapshot, snapshot.createdMs));
    return sessions;
}

QString sessionText(const SendRunSession& session)
{
    // Each arg() call fills the lowest numbers still open: time and server take %1 and %2, the
    // port %3, and the last call %4 to %7. The calls must keep this order.
    return QStringLiteral("%1，%2:%3（%4），登录名 %5，发件人 %6，公司 %7")
        .arg(QDateTime::fromMSecsSinceEpoch(session.atMs).toString(u"yyyy-MM-dd HH:mm:ss"),
             session.server)
        .arg(session.port)
        .arg(session.security, session.login.isEmpty() ? QStringLiteral("无") : session.login,
             session.sender, session.company.isEmpty() ? QStringLiteral("无") : session.company);
}

QStringList sessionLines(const QList<SendRunSession>& sessions)
{
    QStringList lines;
    // Counted from 1 by place in the list, not by the stored session number.
    for (qsizetype i = 0; i < sessions.size(); ++i)
        lines.append(QStringLiteral("连接 %1：%2").arg(i + 1).arg(sessionText(sessions.at(i))));
    return lines;
}

} // namespace tarvolin
