#pragma once

#include "mail/bounce_reader.h"

#include <QString>

namespace tarvolin {

// What a logged send marks each message of its run with: a Message-ID of
// the run (RunMarks::messageId), so that a bounce of the message ties to
// the run, and for a message of one recipient that recipient's refusal
// token (RunMarks::refusalToken), for the builder that names a way to
// refuse.
class RunMessageMarks {
public:
    // The domain of the Message-IDs is the sender's.
    RunMessageMarks(RunMarks marks, qint64 run, const QString& sender);

    qint64 run() const { return m_run; }
    QString messageId() const { return m_marks.messageId(m_run, m_domain); }
    QString refusalToken(const QString& address) const
    {
        return m_marks.refusalToken(m_run, address);
    }

private:
    RunMarks m_marks;
    qint64 m_run = 0;
    QString m_domain;
};

} // namespace tarvolin
