#include "addressbook/address_validation.h"

namespace tarvolin {

bool IsValidEmail(const QString& text)
{
    if (text.isEmpty())
        return false;
    // Positions count from 1; 0 means "not found".
    const qsizetype at = text.indexOf(u'@') + 1;
    if (at < 2)
        return false;
    const qsizetype dot = text.indexOf(u'.') + 1;
    if (dot < 5)
        return false;
    return text.size() >= 8;
}

} // namespace tarvolin
