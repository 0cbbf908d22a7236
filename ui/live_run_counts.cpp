/*
 * Keeps a running tally of recipients per state while a send is under way. start() sets the base,
 * add() applies the send's events to it and text() renders it for display. m_states remembers
 * where each recipient stands, so that a change can be taken off the old count and put on the new
 * one.
 */
#include "ui/live_run_counts.h"

#include "mail/send_run_log.h"

namespace tarvolin::ui {

void LiveRunCounts::start(qint64 run, const Counts& others, int recipients)
{
    m_run = run;
    m_counts = others;
    // Added on top of the run's others: 2 already waiting and a send of 10 give 12.
    m_counts[std::size_t(RecipientState::Waiting)] += recipients;
    m_states.assign(std::size_t(std::max(recipients, 0)), quint8(RecipientState::Waiting));
}

void LiveRunCounts::clear()
{
    m_run = 0;
    m_counts = {};
    m_states = {};
}

// Takes one from the old state and adds one to the new, so the total is unchanged. An index
// outside the send is ignored.
void LiveRunCounts::move(int index, RecipientState state)
{
    if (index < 0 || std::size_t(index) >= m_states.size())
        return;
    quint8& now = m_states[std::size_t(index)];
    --m_counts[now];
    now = quint8(state);
    ++m_counts[now];
}

void LiveRunCounts::add(SendEvents events)
{
    if (!isActive())
        return;
    for (const SendEvent& event : events) {
        // Those left out for the suppression list are not among the send's
        // recipients from then on: the last of its places stay unused.
        if (const auto* left = std::get_if<send_event::RecipientsSuppressed>(&event)) {
            m_counts[std::size_t(RecipientState::Waiting)] -= left->count;
            m_counts[std::size_t(RecipientState::Suppressed)] += left->count;
            continue;
        }
        forEachStateChange(event,
                           [this](int index, RecipientState state, bool) { move(index, state); });
    }
}

QString LiveRunCounts::text() const
{
    if (!isActive())
        return {};
    QStringList parts;
    for (const RecipientState state :
         {RecipientState::Accepted, RecipientState::Deferred, RecipientState::Failed,
          RecipientState::Unconfirmed, RecipientState::Waiting}) {
        // With 7 waiting and 3 sending, the line reads 待发 10.
        qint64 count = this->count(state);
        // Those under way are still to be answered.
        if (state == RecipientState::Waiting)
            count += this->count(RecipientState::Sending);
        parts.append(QStringLiteral("%1 %2").arg(recipientStateName(state)).arg(count));
    }
    // Shown only when not zero, unlike the five above.
    for (const RecipientState rare : {RecipientState::NotSent, RecipientState::Suppressed}) {
        if (const qint64 counted = count(rare))
            parts.append(QStringLiteral("%1 %2").arg(recipientStateName(rare)).arg(counted));
    }
    return QStringLiteral("发送任务 %1：%2").arg(m_run).arg(parts.join(QStringLiteral("，")));
}

} // namespace tarvolin::ui
