#pragma once

#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>
#include <utility>

namespace tarvolin {

// When a send may go: not before its start, and only in the allowed hours
// of the allowed days of the week (local wall-clock time). The default
// allows every moment.
struct SendSchedule {
    // Not before this time; invalid: at once.
    QDateTime startAt;
    // The allowed hours of an allowed day, from `from` up to (not
    // including) `to`; both invalid: the whole day. A `to` before `from`
    // runs over midnight into the next day (22:00–06:00), the span
    // belonging to the day it begins on.
    QTime from;
    QTime to;
    // The allowed days of the week: bit 0 Monday up to bit 6 Sunday.
    quint8 days = kEveryDay;

    static constexpr quint8 kEveryDay = 0x7f;
    static constexpr quint8 kWorkingDays = 0x1f;

    // Whether the schedule holds a send back at all.
    bool any() const;
    // What is wrong with it, in words for the user; nothing when it can be
    // used (one of from/to set without the other, from equal to to, no
    // allowed day).
    std::optional<QString> problem() const;
    // Whether a send may go at this local time.
    bool allows(const QDateTime& local) const;
    // The first moment at or after `local` when a send may go: `local`
    // itself when it may go now.
    QDateTime nextAllowed(const QDateTime& local) const;
    // The end of the allowed span `local` lies in: the moment the send must
    // stop; invalid when the span has no end (every hour of every day).
    // Only asked where allows(local).
    QDateTime allowedUntil(const QDateTime& local) const;

    // The allowed hours and days in words for the user: "工作日 9:00–17:00",
    // "每天 22:00–06:00", "周一、周三、周五 全天"; empty when every moment of
    // every day is allowed.
    QString hoursText() const;

    // The stored form (a compact JSON object) and back; nothing from a text
    // that is not one or names a schedule problem() refuses.
    QString toData() const;
    static std::optional<SendSchedule> fromData(const QString& data);

    bool operator==(const SendSchedule&) const = default;
};

// The allowed hours as a user writes them: "9:00-17:00", "22-6", "9:30–17";
// "0:00-24:00" is the whole day (both times invalid, as SendSchedule holds
// it); nothing when the text is not that.
std::optional<std::pair<QTime, QTime>> parseAllowedHours(const QString& text);
// The allowed days as a user writes them, 1 Monday up to 7 Sunday: "1-5",
// "1,3,5", "6-7", "5-1" (Friday to Monday); nothing when the text is not
// that. The bits as SendSchedule::days holds them.
std::optional<quint8> parseAllowedDays(const QString& text);

} // namespace tarvolin
