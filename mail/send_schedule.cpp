/*
 * Works out when sending is allowed, from an earliest start, daily hours and a set of weekdays,
 * and turns such a schedule into text and back. The time questions rest on spanOf(), which gives
 * the span beginning on one day as two moments that wallAt() places in the caller's zone.
 * nextAllowed() and allowedUntil() walk these spans from the day before the moment asked about to
 * eight days after it. A span includes its start but not its end. Invalid times mean no limit: no
 * start moment, or no hours when both from and to are invalid.
 */
#include "mail/send_schedule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>

namespace tarvolin {

namespace {

// One time without the other is not all day; problem() refuses that case before nextAllowed()
// builds any span.
bool allDay(const SendSchedule& schedule)
{
    return !schedule.from.isValid() && !schedule.to.isValid();
}

// Bit 0 is Monday, since QDate counts weekdays from Monday as 1: Friday is 5 and tests bit 4.
bool dayAllowed(const SendSchedule& schedule, const QDate& day)
{
    return (schedule.days >> (day.dayOfWeek() - 1)) & 1;
}

// The same moment told the way `like` tells time: in its zone, the local
// zone, UTC or its offset.
QDateTime sameWay(const QDateTime& moment, const QDateTime& like)
{
    switch (like.timeSpec()) {
    case Qt::TimeZone:
        return moment.toTimeZone(like.timeZone());
    case Qt::LocalTime:
        return moment.toLocalTime();
    case Qt::UTC:
        return moment.toUTC();
    case Qt::OffsetFromUTC:
        return moment.toOffsetFromUtc(like.offsetFromUtc());
    }
    return moment;
}

// The wall-clock time `time` of `day` where `like` tells time. A time the
// clocks skip (the hour of the change to summer time) is the moment they
// jump, the first after it that exists.
QDateTime wallAt(const QDateTime& like, const QDate& day, const QTime& time)
{
    QDateTime wall;
    switch (like.timeSpec()) {
    case Qt::TimeZone:
        wall = QDateTime(day, time, like.timeZone());
        break;
    case Qt::LocalTime:
        wall = QDateTime(day, time, Qt::LocalTime);
        break;
    case Qt::UTC:
        return QDateTime(day, time, Qt::UTC);
    case Qt::OffsetFromUTC:
        return QDateTime(day, time, Qt::OffsetFromUTC, like.offsetFromUtc());
    }
    if (wall.isValid())
        return wall;
    const QTimeZone zone =
        like.timeSpec() == Qt::TimeZone ? like.timeZone() : QTimeZone::systemTimeZone();
    // The wall time read at the largest offset there is: a moment before
    // any reading of it, so before the jump.
    const QDateTime earliest(day, time, Qt::OffsetFromUTC, 14 * 3600);
    // For 2:30 skipped in a zone that goes from +1 to +2 at 1:00 UTC, earliest is 12:30 UTC of the
    // day before, and the transition found is 1:00 UTC, which is 3:00 on the wall. With no
    // transition the result is invalid, and the callers pass over that span.
    const QTimeZone::OffsetData jump = zone.nextTransition(earliest);
    if (!jump.atUtc.isValid())
        return {};
    return sameWay(jump.atUtc, like);
}

// The allowed span that begins on `day`, or nothing when the day is not
// allowed.
std::optional<std::pair<QDateTime, QDateTime>> spanOf(const SendSchedule& schedule,
                                                      const QDate& day, const QDateTime& like)
{
    if (!dayAllowed(schedule, day))
        return std::nullopt;
    if (allDay(schedule))
        return std::pair{wallAt(like, day, QTime(0, 0)), wallAt(like, day.addDays(1), QTime(0, 0))};
    // An end that is not after the start lies on the next day: 22:00 to 6:00 runs over midnight,
    // and 18:00 to 0:00 ends at it. Equal times would give a span of a whole day, which problem()
    // rules out.
    const QDate endDay = schedule.to <= schedule.from ? day.addDays(1) : day;
    return std::pair{wallAt(like, day, schedule.from), wallAt(like, endDay, schedule.to)};
}

QString clockText(const QTime& time)
{
    return time.toString(QStringLiteral("H:mm"));
}

const QString kDayNames[] = {QStringLiteral("周一"), QStringLiteral("周二"), QStringLiteral("周三"),
                             QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六"),
                             QStringLiteral("周日")};

QString daysText(quint8 days)
{
    days &= SendSchedule::kEveryDay;
    if (days == SendSchedule::kEveryDay)
        return QStringLiteral("每天");
    if (days == SendSchedule::kWorkingDays)
        return QStringLiteral("工作日");
    // Bits 5 and 6: Saturday and Sunday.
    if (days == 0x60)
        return QStringLiteral("周末");
    QStringList names;
    for (int day = 0; day < 7; ++day) {
        if ((days >> day) & 1)
            names.append(kDayNames[day]);
    }
    return names.join(QStringLiteral("、"));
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
    // Whole days are expressed by leaving both times invalid, not by equal ones.
    if (from.isValid() && from == to)
        return QStringLiteral("允许发送的时间的开始和结束不能相同。");
    if ((days & kEveryDay) == 0)
        return QStringLiteral("至少要允许一周中的一天发送。");
    return std::nullopt;
}

bool SendSchedule::allows(const QDateTime& local) const
{
    // A moment inside a span comes back unchanged; one before startAt or between spans comes back
    // later and so differs.
    return nextAllowed(local) == local;
}

QDateTime SendSchedule::nextAllowed(const QDateTime& local) const
{
    if (problem() || !local.isValid())
        return {};
    QDateTime at = local;
    // The start is retold in the caller's zone because at.date() picks the days to try, and the
    // same moment can fall on different dates in two zones.
    if (startAt.isValid() && startAt > at)
        at = sameWay(startAt, local);
    // The span that began the day before may run over midnight into today.
    for (int offset = -1; offset <= 8; ++offset) {
        // With one weekday allowed and its span already over today, the next one is found at
        // offset 7, so the loop has to reach at least that far.
        const auto span = spanOf(*this, at.date().addDays(offset), local);
        // A span ending exactly at the moment is over: with 9:00 to 17:00, 17:00 already leads to
        // the next allowed day.
        if (!span || !span->first.isValid() || !span->second.isValid() || span->second <= at)
            continue;
        return span->first > at ? span->first : at;
    }
    return {};
}

QDateTime SendSchedule::allowedUntil(const QDateTime& local) const
{
    // No limit has no end, so the result is invalid. It is also invalid when the moment lies
    // outside the spans. startAt plays no part here.
    if (allDay(*this) && (days & kEveryDay) == kEveryDay)
        return {};
    QDateTime end;
    // Spans that touch one another (every day all day from Monday to
    // Friday) make one span: it ends where the next does not begin.
    for (int offset = -1; offset <= 8; ++offset) {
        const auto span = spanOf(*this, local.date().addDays(offset), local);
        if (!span || !span->first.isValid() || !span->second.isValid())
            continue;
        // Asked on a Wednesday with Monday to Friday all day, end moves from Thursday 0:00 to
        // Friday 0:00 to Saturday 0:00; the next Monday begins later than that, so Saturday 0:00
        // is returned.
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

QString SendSchedule::hoursText() const
{
    // Empty when neither hours nor days limit the send; startAt is not part of this text.
    if (allDay(*this) && (days & kEveryDay) == kEveryDay)
        return {};
    const QString hours = allDay(*this)
                              ? QStringLiteral("全天")
                              : QStringLiteral("%1–%2").arg(clockText(from), clockText(to));
    return daysText(days) + u' ' + hours;
}

QString SendSchedule::toData() const
{
    QJsonObject object;
    if (startAt.isValid())
        object.insert(QStringLiteral("start"), startAt.toMSecsSinceEpoch());
    // With only one time set, the other is written as an empty string, which fromData() then
    // refuses.
    if (from.isValid() || to.isValid()) {
        object.insert(QStringLiteral("from"), from.toString(QStringLiteral("HH:mm")));
        object.insert(QStringLiteral("to"), to.toString(QStringLiteral("HH:mm")));
    }
    QJsonArray weekdays;
    for (int day = 0; day < 7; ++day) {
        if ((days >> day) & 1)
            weekdays.append(day + 1);
    }
    object.insert(QStringLiteral("days"), weekdays);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<SendSchedule> SendSchedule::fromData(const QString& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    SendSchedule schedule;
    if (const QJsonValue start = object.value(QStringLiteral("start")); !start.isUndefined()) {
        if (!start.isDouble())
            return std::nullopt;
        // The moment is kept but not the zone it was told in; nextAllowed() converts it to the
        // caller's zone anyway.
        schedule.startAt = QDateTime::fromMSecsSinceEpoch(qint64(start.toDouble()));
    }
    const QJsonValue from = object.value(QStringLiteral("from"));
    const QJsonValue to = object.value(QStringLiteral("to"));
    // Either key alone leads here too, and the missing one parses to an invalid time, so a
    // half-given pair is refused.
    if (!from.isUndefined() || !to.isUndefined()) {
        schedule.from = QTime::fromString(from.toString(), QStringLiteral("HH:mm"));
        schedule.to = QTime::fromString(to.toString(), QStringLiteral("HH:mm"));
        if (!schedule.from.isValid() || !schedule.to.isValid())
            return std::nullopt;
    }
    const QJsonValue days = object.value(QStringLiteral("days"));
    if (!days.isArray())
        return std::nullopt;
    schedule.days = 0;
    for (const QJsonValue day : days.toArray()) {
        // toInt() gives 0 for a value that is no whole number, so the range check refuses it as
        // well.
        const int number = day.toInt();
        if (number < 1 || number > 7)
            return std::nullopt;
        schedule.days |= quint8(1 << (number - 1));
    }
    // Catches what the checks above let through, such as an empty list of days or equal times.
    if (schedule.problem())
        return std::nullopt;
    return schedule;
}

std::optional<std::pair<QTime, QTime>> parseAllowedHours(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^\\s*(\\d{1,2})(?::(\\d{2}))?\\s*[-–~至]\\s*(\\d{1,2})(?::(\\d{2}))?\\s*$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // The arguments are numbers of capture groups, not times. Missing minutes count as 0, so
    // 9-17:30 gives 9:00 and 17:30.
    const auto time = [&](int hour, int minute) -> QTime {
        const int h = m.captured(hour).toInt();
        const int min = m.captured(minute).isEmpty() ? 0 : m.captured(minute).toInt();
        if (h == 24 && min == 0)
            return QTime(0, 0); // the end of the day
        return QTime(h, min);
    };
    const QTime from = time(1, 2);
    const QTime to = time(3, 4);
    // 24 is good only as an end: 18-24 gives 18:00 and 0:00, which spanOf() places on the next
    // day, while 24-6 is refused. 24:30 or 25 makes an invalid QTime and is refused too.
    if (!from.isValid() || !to.isValid() || m.captured(1).toInt() == 24)
        return std::nullopt;
    if (from == QTime(0, 0) && m.captured(3).toInt() == 24)
        return std::pair{QTime(), QTime()}; // 0:00-24:00: the whole day
    return std::pair{from, to};
}

std::optional<quint8> parseAllowedDays(const QString& text)
{
    quint8 days = 0;
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,，、]")));
    static const QRegularExpression item(
        QStringLiteral("^\\s*([1-7])\\s*(?:[-–~]\\s*([1-7])\\s*)?$"));
    for (const QString& part : parts) {
        const QRegularExpressionMatch m = item.match(part);
        // One bad part refuses the whole text. That includes an empty part, as after a trailing
        // comma, so a result has at least one day.
        if (!m.hasMatch())
            return std::nullopt;
        const int first = m.captured(1).toInt();
        const int last = m.captured(2).isEmpty() ? first : m.captured(2).toInt();
        // A range may run over Sunday into the next week (5-1).
        for (int day = first;; day = day % 7 + 1) {
            // Day 7 is followed by 1, so 5-1 sets 5, 6, 7 and 1. A single day has last equal to
            // first and stops after one round. Days named twice only set the same bit again.
            days |= quint8(1 << (day - 1));
            if (day == last)
                break;
        }
    }
    return days;
}

} // namespace tarvolin
