#include "settings/account_limits.h"

#include "app/settings_store.h"

#include <QStringList>
#include <QUrl>

namespace tarvolin {

namespace {

template <auto Member>
constexpr qint64 getInt(const SendLimits& limits)
{
    return limits.*Member;
}

template <auto Member>
constexpr void setInt(SendLimits& limits, qint64 value)
{
    limits.*Member = int(value);
}

template <auto Cap, auto Count>
constexpr qint64 getCap(const SendLimits& limits)
{
    return (limits.*Cap).*Count;
}

template <auto Cap, auto Count>
constexpr void setCap(SendLimits& limits, qint64 value)
{
    (limits.*Cap).*Count = value;
}

// A value beyond an int is refused before it is set (the gaps and
// per-connection counts are ints).
constexpr qint64 kMostStored = 2'000'000'000;

const LimitField kFields[] = {
    {QStringLiteral("recipientsPerMessage"), QStringLiteral("每封邮件的收件人数"),
     getInt<&SendLimits::recipientsPerMessage>, setInt<&SendLimits::recipientsPerMessage>},
    {QStringLiteral("messagesPerConnection"), QStringLiteral("每个连接的邮件数"),
     getInt<&SendLimits::messagesPerConnection>, setInt<&SendLimits::messagesPerConnection>},
    {QStringLiteral("recipientsPerConnection"), QStringLiteral("每个连接的收件人数"),
     getInt<&SendLimits::recipientsPerConnection>, setInt<&SendLimits::recipientsPerConnection>},
    {QStringLiteral("messagesPerMinute"), QStringLiteral("每分钟的邮件数"),
     getCap<&SendLimits::perMinute, &RateCap::messages>,
     setCap<&SendLimits::perMinute, &RateCap::messages>},
    {QStringLiteral("recipientsPerMinute"), QStringLiteral("每分钟的收件人数"),
     getCap<&SendLimits::perMinute, &RateCap::recipients>,
     setCap<&SendLimits::perMinute, &RateCap::recipients>},
    {QStringLiteral("messagesPerHour"), QStringLiteral("每小时的邮件数"),
     getCap<&SendLimits::perHour, &RateCap::messages>,
     setCap<&SendLimits::perHour, &RateCap::messages>},
    {QStringLiteral("recipientsPerHour"), QStringLiteral("每小时的收件人数"),
     getCap<&SendLimits::perHour, &RateCap::recipients>,
     setCap<&SendLimits::perHour, &RateCap::recipients>},
    {QStringLiteral("messagesPerDay"), QStringLiteral("每天的邮件数"),
     getCap<&SendLimits::perDay, &RateCap::messages>,
     setCap<&SendLimits::perDay, &RateCap::messages>},
    {QStringLiteral("recipientsPerDay"), QStringLiteral("每天的收件人数"),
     getCap<&SendLimits::perDay, &RateCap::recipients>,
     setCap<&SendLimits::perDay, &RateCap::recipients>},
    {QStringLiteral("gapMinMs"), QStringLiteral("两封邮件的间隔, 最短"),
     getInt<&SendLimits::gapMinMs>, setInt<&SendLimits::gapMinMs>, true},
    {QStringLiteral("gapMaxMs"), QStringLiteral("两封邮件的间隔, 最长"),
     getInt<&SendLimits::gapMaxMs>, setInt<&SendLimits::gapMaxMs>, true},
    {QStringLiteral("connections"), QStringLiteral("并发连接数 (每人一封时)"),
     getInt<&SendLimits::connections>, setInt<&SendLimits::connections>, false, kMaxSendConnections,
     QStringLiteral("1")},
};

SettingKey limitsKey(const QString& server, const QString& user)
{
    // The store takes "/" and "\" as group separators: the account's name
    // is kept as one key whatever it holds.
    return {userkeys::kLimitsSection,
            QString::fromLatin1(QUrl::toPercentEncoding(accountName(server, user), "@.-_+"))};
}

} // namespace

std::span<const LimitField> limitFields()
{
    return kFields;
}

const LimitField* limitField(QStringView name)
{
    for (const LimitField& field : kFields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

QString accountName(const QString& server, const QString& user)
{
    return user.trimmed() + u'@' + server.trimmed().toLower();
}

QString limitsText(const SendLimits& limits)
{
    QStringList parts;
    for (const LimitField& field : kFields) {
        if (const qint64 value = field.get(limits); value != 0)
            parts.append(field.name + u'=' + QString::number(value));
    }
    return parts.join(u';');
}

Result<SendLimits> limitsFromText(const QString& text)
{
    SendLimits limits;
    for (const QString& part : text.split(u';', Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(u'=');
        const QString name = part.left(equals).trimmed();
        const LimitField* field = equals < 0 ? nullptr : limitField(name);
        if (!field)
            return failure(QStringLiteral("未知的发送限制“%1”").arg(part.trimmed()));
        bool ok = false;
        const qint64 value = part.mid(equals + 1).trimmed().toLongLong(&ok);
        if (!ok || value < -kMostStored || value > kMostStored)
            return failure(QStringLiteral("发送限制 %1 的值“%2”不是整数")
                               .arg(name, part.mid(equals + 1).trimmed()));
        field->set(limits, value);
    }
    if (const std::optional<QString> problem = limits.problem())
        return failure(*problem);
    return limits;
}

Result<std::optional<SendLimits>> readAccountLimits(const UserSettings& store,
                                                    const QString& server, const QString& user)
{
    const SettingKey key = limitsKey(server, user);
    const QString text = store.get(key, QString(QChar(u'\0')));
    if (text == QChar(u'\0'))
        return std::optional<SendLimits>();
    Result<SendLimits> limits = limitsFromText(text);
    if (!limits)
        return failure(QStringLiteral("%1: 设置 %2/%3 有误: %4")
                           .arg(store.location(), key.section, key.key, limits.error().text));
    return std::optional(*limits);
}

Result<> saveAccountLimits(UserSettings& store, const QString& server, const QString& user,
                           const SendLimits& limits)
{
    if (const std::optional<QString> problem = limits.problem())
        return failure(*problem);
    return store.save(limitsKey(server, user), limitsText(limits));
}

} // namespace tarvolin
