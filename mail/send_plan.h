#pragma once

#include "mail/send_limits.h"
#include "mail/send_pacer.h"
#include "mail/send_schedule.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tarvolin {

// One account of a run's plan: its limits and what it has sent on its day.
struct PlanAccount {
    SendLimits limits;
    DayCount sentToday;
};

// When the last of `recipients` recipients would go, starting at `now`:
// the accounts are used one after another as a run uses them (the first
// until its day's cap, then the next, ...; once all are at their caps, the
// first again on the next allowed day), each paced by its limits and all by
// the schedule. Each transaction is taken to last no time and the random
// gap to be the middle of its range. `now` itself when nothing holds the
// send back; invalid when there is no account.
QDateTime planFinish(qint64 recipients, const QList<PlanAccount>& accounts,
                     const SendSchedule& schedule, const QDateTime& now);

// A moment of the plan for the user: "12月28日 星期一 15:40", with the year
// in front when it is not the year of `now` ("2027年1月4日 星期一 9:00").
QString planTimeText(const QDateTime& at, const QDateTime& now);

// The line shown before a run starts: "按此速度，最后一个收件人将在
// 12月28日 星期一 15:40 发出"; nothing when no limit or schedule holds the
// send back (its last recipient would go within the minute).
std::optional<QString> planLine(qint64 recipients, const QList<PlanAccount>& accounts,
                                const SendSchedule& schedule, const QDateTime& now);

} // namespace tarvolin
