#pragma once

#include "addressbook/database.h"
#include "addressbook/send_runs.h"
#include "app/result.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvolin {

// A connection a run was sent over: one for its start and one for each
// time it was taken on again (继续发送, 重发失败), which may use another
// server or login. Never the password.
struct SendRunSession {
    qint64 atMs = 0; // milliseconds since 1970 UTC
    QString server;
    int port = 25;
    QString security; // as the sending side names it
    QString login;    // empty for none
    QString sender;
    QString company;

    bool operator==(const SendRunSession&) const = default;
};

// The session of a run's start: the connection of its snapshot.
SendRunSession startSession(const SendRunSnapshot& snapshot, qint64 atMs);

// The statements that make the table of the sessions (SendRunSession) and
// the trigger that deletes a run's sessions with the run, also where an
// older program deletes it. Each statement may run again on a file that
// has them.
const QStringList& sendRunSessionStatements();

// Adds a session to the run (whose tables are there), the table made first
// where the run tables are older than it.
Result<> recordSession(Database& database, qint64 run, const SendRunSession& session);

// The sessions of a run, the oldest first. A run made before its sessions
// were kept has the session of its snapshot alone.
Result<QList<SendRunSession>> runSessions(Database& database, qint64 run,
                                          const SendRunSnapshot& snapshot);

// A session as one line: "2026-12-24 08:00:00，mail.example.cn:465（ssl），
// 登录名 x，发件人 y，公司 z" (the time in local time).
QString sessionText(const SendRunSession& session);
// The sessions of a run, one line each in their order: "连接 1：…".
QStringList sessionLines(const QList<SendRunSession>& sessions);

} // namespace tarvolin
