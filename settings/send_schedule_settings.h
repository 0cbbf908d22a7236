#pragma once

#include "app/result.h"
#include "mail/send_schedule.h"

#include <QString>

#include <optional>

namespace tarvolin {

class UserSettings;

// When sends may go, kept in the per-user store that the window and
// tarvolin-cli share, section "Schedule": "StartAt" the start as ISO 8601
// local time ("2026-03-02T09:00:00"; empty: at once), "From" and "To" the
// allowed hours as "HH:MM" (both empty: the whole day), "Days" the allowed
// days of the week as "1-5" or "1,3,5", 1 being Monday (missing: every day).

// The stored schedule; the default one (every moment) when none is stored.
// A text that cannot be read, or a schedule that SendSchedule::problem()
// refuses, fails with the store's key and what is wrong.
Result<SendSchedule> readSendSchedule(const UserSettings& store);
// Stores the schedule in one write of the store. One that
// SendSchedule::problem() refuses is not stored: the failure then carries
// its text. Fails, naming the store's file, when it could not be written.
Result<> saveSendSchedule(UserSettings& store, const SendSchedule& schedule);

// The days of the week in their stored form ("1-5", "1,3,5"; "" for none),
// and back; a text that is not one gives nothing.
QString daysText(quint8 days);
std::optional<quint8> daysFromText(const QString& text);

namespace scheduletext {
inline const QString kSaveError = QStringLiteral("保存发送时间错误!    ");
} // namespace scheduletext

} // namespace tarvolin
