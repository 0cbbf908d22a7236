#include "mail/send_checks.h"

#include "addressbook/suppression_list.h"
#include "mail/mailbox_scan.h"

namespace tarvolin {

namespace sendcheckstext {
QString notRead(const QString& detail)
{
    return QStringLiteral("无法读出屏蔽名单, 没有发送: ") + detail;
}
} // namespace sendcheckstext

Result<SendChecks> readSendChecks(const DatabaseLocation& location,
                                  const QList<Recipient>& recipients)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return std::unexpected(database.error());
    SendChecks checks;
    QStringList addresses;
    addresses.reserve(recipients.size());
    for (const Recipient& recipient : recipients)
        addresses.append(recipient.address);
    Result<std::vector<qsizetype>> suppressed =
        SuppressionList(**database).suppressedAmong(addresses);
    if (!suppressed)
        return std::unexpected(suppressed.error());
    checks.suppressed = std::move(*suppressed);
    Result<QByteArray> key = runMarkKey(**database);
    if (!key)
        return std::unexpected(key.error());
    checks.markKey = std::move(*key);
    return checks;
}

PendingSendChecks::PendingSendChecks(DatabaseLocation location, QList<Recipient> recipients)
    : m_location(std::move(location))
    , m_recipients(std::move(recipients))
{
    // The thread reads its own copy of the location and shares the list
    // (read only on both sides).
    m_result = std::async(std::launch::async, [location = m_location, recipients = m_recipients] {
        return readSendChecks(location, recipients);
    });
}

PendingSendChecks::~PendingSendChecks()
{
    if (m_result.valid())
        m_result.wait();
}

bool PendingSendChecks::isFor(const DatabaseLocation& location,
                              const QList<Recipient>& recipients) const
{
    return m_result.valid() && location.path == m_location.path &&
           location.connect == m_location.connect &&
           recipients.constData() == m_recipients.constData() &&
           recipients.size() == m_recipients.size();
}

Result<SendChecks> PendingSendChecks::take()
{
    return m_result.get();
}

} // namespace tarvolin
