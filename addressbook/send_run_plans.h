#pragma once

#include "addressbook/database.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvolin {

// The plan a run was made with (when it may be sent: its start, allowed
// hours and days), kept beside the run so that a take-on from cron or a
// timer obeys it. The database holds it as the sending side's text; a file
// of a program that does not know the table sends its runs as before.

// The statements that make the table and the trigger that deletes a run's
// plan with the run, also where an older program deletes it. Each may run
// again on a file that has them.
const QStringList& sendRunPlanStatements();

// Stores the run's plan (replacing one it had), the table made first where
// the file has none yet.
Result<> storeRunPlan(Database& database, qint64 run, const QString& data);

// The run's plan; nothing when it has none (or the file no table of plans).
Result<std::optional<QString>> runPlan(Database& database, qint64 run);

} // namespace tarvolin
