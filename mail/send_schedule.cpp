#include "mail/send_schedule.h"

#include <QTimeZone>

#include <algorithm>

namespace tarvolin {

namespace {

bool allDay(const SendSchedule& schedule)
{
    return !schedule.from.isValid() && !schedule.to.isValid();
}

bool dayAllowed(const SendSchedule& schedule, const QDate& day)
{
    return (schedule.days >> (day.dayOfWeek() - 1)) & 1;
}

// The allowed span that begins on `day`, or nothing when the day is not
// allowed.
std::optional<std::pair<QDateTime, QDateTime>> spanOf(const SendSchedule& schedule,
                                                      const QDate& day, const QTimeZone& zone)
{
    if (!dayAllowed(schedule, day))
        return std::nullopt;
    if (allDay(schedule))
        return std::pair{QDateTime(day, QTime(0, 0), zone),
                         QDateTime(day.addDays(1), QTime(0, 0), zone)};
    const QDate endDay = schedule.to <= schedule.from ? day.addDays(1) : day;
    return std::pair{QDateTime(day, schedule.from, zone), QDateTime(endDay, schedule.to, zone)};
}

} // namespace

bool SendSchedule::any() const
{
    return startAt.isValid() || !allDay(*this) || days != kEveryDay;
}

std::optional<QString> SendSchedule::problem() const
{
    if (from.isValid() != to.isValid())
        return QStringLiteral("允许发送的时间需要开始和结束两个时间。");
    if (from.isValid() && from == to)
        return QStringLiteral("允许发送的时间的开始和结束不能相同。");
    if ((days & kEveryDay) == 0)
        return QStringLiteral("至少要允许一周中的一天发送。");
    return std::nullopt;
}

bool SendSchedule::allows(const QDateTime& local) const
{
    return nextAllowed(local) == local;
}

QDateTime SendSchedule::nextAllowed(const QDateTime& local) const
{
    QDateTime at = local;
    if (startAt.isValid() && startAt > at)
        at = startAt.toTimeZone(local.timeZone());
    if (problem())
        return {};
    const QTimeZone zone = at.timeZone();
    // The span that began the day before may run over midnight into today.
    for (int offset = -1; offset <= 8; ++offset) {
        const auto span = spanOf(*this, at.date().addDays(offset), zone);
        if (!span || span->second <= at)
            continue;
        return span->first > at ? span->first : at;
    }
    return {};
}

QDateTime SendSchedule::allowedUntil(const QDateTime& local) const
{
    if (allDay(*this) && (days & kEveryDay) == kEveryDay)
        return {};
    const QTimeZone zone = local.timeZone();
    QDateTime end;
    // Spans that touch one another (every day all day from Monday to
    // Friday) make one span: it ends where the next does not begin.
    for (int offset = -1; offset <= 8; ++offset) {
        const auto span = spanOf(*this, local.date().addDays(offset), zone);
        if (!span)
            continue;
        if (end.isValid()) {
            if (span->first > end)
                return end;
            end = std::max(end, span->second);
        } else if (span->first <= local && local < span->second) {
            end = span->second;
        }
    }
    return end;
}

} // namespace tarvolin
