/*
 * Replaces the composed rich mail; setting an equal one stays silent.
 */
#include "mail/composed_mail.h"

namespace tarvolin {

void ComposedMail::setRichMail(std::optional<RichMail> mail)
{
    if (mail == m_richMail)
        return;
    m_richMail = std::move(mail);
    emit richMailChanged();
}

} // namespace tarvolin
