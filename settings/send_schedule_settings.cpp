#include "settings/send_schedule_settings.h"

#include "app/settings_store.h"

#include <QStringList>

#include <utility>
#include <vector>

namespace tarvolin {

namespace {

const SettingKey kStartAt{userkeys::kScheduleSection, QStringLiteral("StartAt")};
const SettingKey kFrom{userkeys::kScheduleSection, QStringLiteral("From")};
const SettingKey kTo{userkeys::kScheduleSection, QStringLiteral("To")};
const SettingKey kDays{userkeys::kScheduleSection, QStringLiteral("Days")};

QString timeText(const QTime& time)
{
    if (!time.isValid())
        return {};
    return time.toString(time.second() == 0 ? QStringLiteral("HH:mm") : QStringLiteral("HH:mm:ss"));
}

std::optional<QTime> timeFromText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QTime();
    for (const QString& format : {QStringLiteral("H:mm"), QStringLiteral("H:mm:ss")}) {
        if (const QTime time = QTime::fromString(trimmed, format); time.isValid())
            return time;
    }
    return std::nullopt;
}

std::optional<int> dayFromText(const QString& text)
{
    bool ok = false;
    const int day = text.trimmed().toInt(&ok);
    if (!ok || day < 1 || day > 7)
        return std::nullopt;
    return day;
}

Error keyError(const UserSettings& store, const SettingKey& key, const QString& what)
{
    return {QStringLiteral("%1: 设置 %2/%3 有误: %4")
                .arg(store.location(), key.section, key.key, what)};
}

} // namespace

QString daysText(quint8 days)
{
    QStringList parts;
    for (int day = 1; day <= 7; ++day) {
        if (!((days >> (day - 1)) & 1))
            continue;
        int last = day;
        while (last < 7 && ((days >> last) & 1))
            ++last;
        // Three days or more in a row as a span: "1-5"; fewer one by one.
        if (last - day >= 2) {
            parts.append(QStringLiteral("%1-%2").arg(day).arg(last));
        } else {
            for (int d = day; d <= last; ++d)
                parts.append(QString::number(d));
        }
        day = last;
    }
    return parts.join(u',');
}

std::optional<quint8> daysFromText(const QString& text)
{
    quint8 days = 0;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype dash = part.indexOf(u'-');
        const std::optional<int> first = dayFromText(dash < 0 ? part : part.left(dash));
        const std::optional<int> last = dash < 0 ? first : dayFromText(part.mid(dash + 1));
        if (!first || !last || *last < *first)
            return std::nullopt;
        for (int day = *first; day <= *last; ++day)
            days |= quint8(1u << (day - 1));
    }
    return days;
}

Result<SendSchedule> readSendSchedule(const UserSettings& store)
{
    SendSchedule schedule;
    if (const QString start = store.get(kStartAt).trimmed(); !start.isEmpty()) {
        const QDateTime at = QDateTime::fromString(start, Qt::ISODate);
        if (!at.isValid())
            return std::unexpected(
                keyError(store, kStartAt, QStringLiteral("“%1”不是日期和时间").arg(start)));
        schedule.startAt = at.toLocalTime();
    }
    for (auto [key, time] : {std::pair{&kFrom, &schedule.from}, std::pair{&kTo, &schedule.to}}) {
        const QString text = store.get(*key);
        const std::optional<QTime> read = timeFromText(text);
        if (!read)
            return std::unexpected(
                keyError(store, *key, QStringLiteral("“%1”不是 HH:MM 形式的时间").arg(text)));
        *time = *read;
    }
    const QString days = store.get(kDays, QString(u'\0'));
    if (days != QChar(u'\0')) {
        const std::optional<quint8> read = daysFromText(days);
        if (!read)
            return std::unexpected(
                keyError(store, kDays,
                         QStringLiteral("“%1”不是 1 到 7 的星期几 (如 1-5 或 1,3,5)").arg(days)));
        schedule.days = *read;
    }
    if (const std::optional<QString> problem = schedule.problem())
        return failure(QStringLiteral("%1: 设置 %2 有误: %3")
                           .arg(store.location(), userkeys::kScheduleSection, *problem));
    return schedule;
}

Result<> saveSendSchedule(UserSettings& store, const SendSchedule& schedule)
{
    if (const std::optional<QString> problem = schedule.problem())
        return failure(*problem);
    const std::vector<std::pair<QString, QString>> values = {
        {kStartAt.key, schedule.startAt.isValid()
                           ? schedule.startAt.toLocalTime().toString(Qt::ISODate)
                           : QString()},
        {kFrom.key, timeText(schedule.from)},
        {kTo.key, timeText(schedule.to)},
        {kDays.key, daysText(schedule.days)}};
    return store.replaceSection(userkeys::kScheduleSection, values);
}

} // namespace tarvolin
