#pragma once

#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>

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

    bool operator==(const SendSchedule&) const = default;
};

} // namespace tarvolin
