#include "mail/run_message_marks.h"

#include <QUrl>

namespace tarvolin {

RunMessageMarks::RunMessageMarks(RunMarks marks, qint64 run, const QString& sender)
    : m_marks(std::move(marks))
    , m_run(run)
{
    const QString domain = sender.section(u'@', -1).trimmed();
    m_domain = QString::fromLatin1(QUrl::toAce(domain));
    if (m_domain.isEmpty() || !sender.contains(u'@'))
        m_domain = QStringLiteral("localhost");
}

} // namespace tarvolin
