/*
 * Tells whether an account's limits ask for any pacing and whether they can be used at all. The
 * check stops at the first fault and returns it as a sentence for the user, so the order of its
 * tests decides which fault is named.
 */
#include "mail/send_limits.h"

namespace tarvolin {

namespace {

// Beyond these no provider's limits go; larger numbers are typing errors.
constexpr qint64 kMostPerMessage = 100'000;
constexpr qint64 kMostPerDay = 100'000'000;
constexpr int kLongestGapMs = 24 * 3600 * 1000;

} // namespace

bool SendLimits::any() const
{
    // gapMinMs is not asked: problem() refuses a minimum above the maximum, so usable limits with
    // a gap have gapMaxMs above 0.
    return recipientsPerMessage > 0 || messagesPerConnection > 0 || recipientsPerConnection > 0 ||
           perMinute.any() || perHour.any() || perDay.any() || gapMaxMs > 0;
}

std::optional<QString> SendLimits::problem() const
{
    const auto negative = [](qint64 value) {
        return value < 0;
    };
    // Refused first, so that the tests below need only look at upper bounds.
    if (negative(recipientsPerMessage) || negative(messagesPerConnection) ||
        negative(recipientsPerConnection) || negative(perMinute.messages) ||
        negative(perMinute.recipients) || negative(perHour.messages) ||
        negative(perHour.recipients) || negative(perDay.messages) || negative(perDay.recipients) ||
        negative(gapMinMs) || negative(gapMaxMs) || negative(connections))
        return QStringLiteral("发送限制不能是负数。");
    if (recipientsPerMessage > kMostPerMessage)
        return QStringLiteral("每封邮件的收件人数不能超过 %1。").arg(kMostPerMessage);
    for (const RateCap* cap : {&perMinute, &perHour, &perDay}) {
        if (cap->messages > kMostPerDay || cap->recipients > kMostPerDay)
            return QStringLiteral("发送限制不能超过 %1。").arg(kMostPerDay);
    }
    if (gapMaxMs > kLongestGapMs || gapMinMs > kLongestGapMs)
        return QStringLiteral("两封邮件之间的间隔不能超过 24 小时。");
    if (gapMaxMs < gapMinMs)
        return QStringLiteral("间隔的上限不能小于下限。");
    return std::nullopt;
}

} // namespace tarvolin
