/*
 * Keeps one text per send run in a side table that is made on the first store, so that a file
 * without it can still be read. Storing runs the repeatable statements and then replaces the run's
 * row; reading asks for the table first and treats a missing table like a missing row.
 */
#include "addressbook/send_run_plans.h"

namespace tarvolin {

const QStringList& sendRunPlanStatements()
{
    static const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS SendRunPlan ("
                       "run INTEGER PRIMARY KEY REFERENCES SendRun (ID) ON DELETE CASCADE, "
                       "data TEXT NOT NULL)"),
        // The engine follows the foreign key only where a connection has
        // turned it on; the trigger does it for every program.
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS SendRunPlanGone AFTER DELETE ON SendRun "
                       "BEGIN DELETE FROM SendRunPlan WHERE run = old.ID; END"),
    };
    return statements;
}

Result<> storeRunPlan(Database& database, qint64 run, const QString& data)
{
    QString error;
    for (const QString& statement : sendRunPlanStatements()) {
        if (!database.execute(statement, {}, &error))
            return failure(error);
    }
    // The run's number is the primary key, so a second store for run 7 replaces its row rather
    // than failing on the duplicate.
    if (!database.execute(
            QStringLiteral("INSERT OR REPLACE INTO SendRunPlan (run, data) VALUES (?, ?)"),
            {run, data}, &error))
        return failure(error);
    return {};
}

Result<std::optional<QString>> runPlan(Database& database, qint64 run)
{
    const Result<bool> present = hasTable(database, QStringLiteral("SendRunPlan"));
    if (!present)
        return std::unexpected(present.error());
    // An empty optional is a success, which callers can tell from the error of a failed query.
    if (!*present)
        return std::optional<QString>();
    QString error;
    const std::unique_ptr<RecordSet> rows = database.openRecordset(
        QStringLiteral("SELECT data FROM SendRunPlan WHERE run = ?"), {run}, &error);
    if (!rows)
        return failure(error);
    if (rows->eof())
        return std::optional<QString>();
    return std::optional<QString>(rows->text(0));
}

} // namespace tarvolin
