/*
 * Works out when the last recipient would go by running real SendPacers against a simulated clock.
 * The accounts share that clock and send one at a time: when the current one must pause for the
 * day, the first in the list that need not takes over, and once all pause the clock jumps to the
 * earliest resumption and the first account starts again. Runs of equal days are counted off
 * instead of simulated. The result can then be put into a sentence for the user.
 */
#include "mail/send_plan.h"

#include "mail/smtp_options.h"

#include <QLocale>

#include <algorithm>
#include <memory>
#include <vector>

namespace tarvolin {

namespace {

// A clock that moves only when told: the plan's simulation.
class PlanClock final : public PaceClock {
public:
    explicit PlanClock(QDateTime start)
        : m_start(std::move(start))
    {
    }
    qint64 steadyMs() const override { return m_ms; }
    QDateTime localNow() const override { return m_start.addMSecs(m_ms); }
    // At least 1 ms, so that a loop that keeps asking cannot stand still.
    void advance(qint64 ms) { m_ms += std::max<qint64>(ms, 1); }

private:
    QDateTime m_start;
    qint64 m_ms = 0;
};

} // namespace

QDateTime planFinish(qint64 recipients, const QList<PlanAccount>& accounts,
                     const SendSchedule& schedule, const QDateTime& now)
{
    if (accounts.isEmpty())
        return {};
    // Declared before the pacers, which hold a reference to it and so must be destroyed first.
    PlanClock clock(now);
    std::vector<std::unique_ptr<SendPacer>> pacers;
    bool active = false;
    for (const PlanAccount& account : accounts) {
        auto pacer = std::make_unique<SendPacer>(
            clock, [](qint64 low, qint64 high) { return low + (high - low) / 2; });
        SendLimits planned = account.limits;
        // Go must carry a bound here: with maxRecipients at 0 the loop below would send nothing
        // and left would never fall.
        if (planned.recipientsPerMessage <= 0)
            planned.recipientsPerMessage = kDefaultRecipientsPerMessage;
        pacer->setLimits(planned);
        pacer->setSchedule(schedule);
        pacer->setSentToday(account.sentToday);
        // Asked of the account's own limits, as the default filled in above would itself count as
        // a limit.
        active = active || account.limits.any();
        pacers.push_back(std::move(pacer));
    }
    if (!active && (!schedule.any() || schedule.problem()))
        return now;
    QDateTime last = now;
    qint64 left = recipients;
    std::size_t current = 0;
    // Whole days alike are counted, not simulated: a day that began after a
    // pause long enough to empty every window (an hour), on a date nothing
    // had been sent on yet, and ended in such a pause on the same date, is
    // sent again the same way by every later day that begins at the same
    // time of day.
    constexpr qint64 kHourMs = 3'600'000;
    bool freshDay = false;
    qint64 leftAtDayStart = left;
    QDateTime dayStart;
    while (left > 0) {
        SendPacer& pacer = *pacers[current];
        const PaceDecision decision = pacer.next();
        switch (decision.kind) {
        case PaceDecision::Kind::Go: {
            const qint64 count = std::min<qint64>(left, decision.maxRecipients);
            pacer.begin(int(count));
            pacer.end(int(count));
            left -= count;
            last = clock.localNow();
            break;
        }
        case PaceDecision::Kind::Wait:
            clock.advance(decision.waitMs);
            break;
        case PaceDecision::Kind::Reconnect:
            pacer.connectionOpened();
            break;
        case PaceDecision::Kind::PauseForDay: {
            // The first account that may go on, on a connection of its own;
            // none: all wait for the earliest of them.
            QDateTime resume = decision.resumeAt;
            std::size_t next = pacers.size();
            for (std::size_t i = 0; i < pacers.size(); ++i) {
                const PaceDecision other = pacers[i]->next();
                // An account that only has to wait or reconnect is taken as well.
                if (other.kind != PaceDecision::Kind::PauseForDay) {
                    next = i;
                    break;
                }
                if (other.resumeAt.isValid() && (!resume.isValid() || other.resumeAt < resume))
                    resume = other.resumeAt;
            }
            if (next < pacers.size()) {
                pacers[next]->connectionOpened();
                current = next;
                break;
            }
            if (!resume.isValid())
                return {};
            const QDateTime paused = clock.localNow();
            const qint64 pauseMs = paused.msecsTo(resume);
            const qint64 perDay = leftAtDayStart - left;
            QDate lastSent = last.date();
            if (freshDay && pauseMs >= kHourMs && perDay > 0 && paused.date() == dayStart.date() &&
                resume.date() > paused.date()) {
                // Take 1,000 recipients at 100 a day. The first day is simulated, as it may have
                // begun late, and so is the second, from midnight. Then 800 are left, and seven
                // days are counted off until 100 remain for the tenth. That day is simulated to
                // find its exact time, hence > and not >=. A resumption at another time of day
                // ends the counting.
                while (left > perDay && resume.isValid() && resume.time() == dayStart.time()) {
                    left -= perDay;
                    lastSent = resume.date();
                    resume = pacers[0]->nextDayResume(resume.date());
                }
                if (!resume.isValid())
                    return {};
            }
            clock.advance(paused.msecsTo(resume));
            // lastSent is the last date sent on, simulated or counted, so a pause that ends on
            // that same date does not begin a fresh day.
            freshDay = pauseMs >= kHourMs && resume.date() > lastSent;
            leftAtDayStart = left;
            dayStart = resume;
            current = 0;
            pacers[0]->connectionOpened();
            break;
        }
        }
    }
    return last;
}

QString planTimeText(const QDateTime& at, const QDateTime& now)
{
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    const QString day = chinese.toString(at.date(), QStringLiteral("M月d日 dddd"));
    const QString time = at.time().toString(QStringLiteral("H:mm"));
    if (at.date().year() != now.date().year())
        return QStringLiteral("%1年%2 %3").arg(at.date().year()).arg(day, time);
    return day + u' ' + time;
}

std::optional<QString> planLine(qint64 recipients, const QList<PlanAccount>& accounts,
                                const SendSchedule& schedule, const QDateTime& now)
{
    const QDateTime finish = planFinish(recipients, accounts, schedule, now);
    // A finish 59 seconds away gives no line, one 60 seconds away does.
    if (!finish.isValid() || now.secsTo(finish) < 60)
        return std::nullopt;
    return QStringLiteral("按此速度，最后一个收件人将在 %1 发出").arg(planTimeText(finish, now));
}

} // namespace tarvolin
