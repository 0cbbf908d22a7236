#include "mail/send_checks.h"

#include "addressbook/suppression_list.h"
#include "mail/mailbox_scan.h"

#include <QThread>

#include <algorithm>
#include <optional>

namespace tarvolin {

namespace sendcheckstext {
QString notRead(const QString& detail)
{
    return QStringLiteral("无法读出屏蔽名单, 没有发送: ") + detail;
}
} // namespace sendcheckstext

namespace {

// The positions among addresses[first, first + count) that are on the
// list, on a connection of its own. The addresses go to the join in the
// order of their keys, so that its probes walk the list's index from one
// end to the other and read each of its pages once, rather than at random.
Result<std::vector<qsizetype>> suppressedIn(const DatabaseLocation& location,
                                            const QStringList& addresses, qsizetype first,
                                            qsizetype count)
{
    count = std::max<qsizetype>(0, std::min(count, addresses.size() - first));
    std::vector<std::pair<QByteArray, qsizetype>> keyed;
    keyed.reserve(std::size_t(count));
    for (qsizetype i = first; i < first + count; ++i)
        keyed.emplace_back(addresses[i].trimmed().toLower().toUtf8(), i);
    std::sort(keyed.begin(), keyed.end());
    QStringList ordered;
    ordered.reserve(count);
    for (const auto& [key, index] : keyed)
        ordered.append(addresses[index]);
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return std::unexpected(database.error());
    // The recipients' table of the join is this connection's alone: it is
    // kept in memory.
    (void)(*database)->execute(QStringLiteral("PRAGMA temp_store = MEMORY"), {}, nullptr);
    Result<std::vector<qsizetype>> found = SuppressionList(**database).suppressedAmong(ordered);
    if (found) {
        for (qsizetype& position : *found)
            position = keyed[std::size_t(position)].second;
        std::sort(found->begin(), found->end());
    }
    return found;
}

} // namespace

Result<SendChecks> readSendChecks(const DatabaseLocation& location,
                                  const QList<Recipient>& recipients)
{
    SendChecks checks;
    {
        // The key first, and whether there is a list at all: a file
        // without one costs the send one connection and no join.
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        if (!database)
            return std::unexpected(database.error());
        Result<QByteArray> key = runMarkKey(**database);
        if (!key)
            return std::unexpected(key.error());
        checks.markKey = std::move(*key);
        const Result<QList<SuppressionEntry>> any = SuppressionList(**database).list(0, 1);
        if (!any)
            return std::unexpected(any.error());
        if (any->isEmpty() || recipients.isEmpty())
            return checks;
    }
    QStringList addresses;
    addresses.reserve(recipients.size());
    for (const Recipient& recipient : recipients)
        addresses.append(recipient.address);
    // A long list is joined in parts at once, each over a connection of
    // its own: the probes of the list's index are the work, and readers do
    // not keep each other waiting.
    const qsizetype parts =
        recipients.size() < kRecipientsPerCheckPart
            ? 1
            : std::clamp<qsizetype>(recipients.size() / kRecipientsPerCheckPart, 1,
                                    std::clamp(QThread::idealThreadCount(), 1, kMostCheckParts));
    const qsizetype size = (addresses.size() + parts - 1) / parts;
    std::vector<std::future<Result<std::vector<qsizetype>>>> others;
    for (qsizetype part = 1; part < parts; ++part)
        others.push_back(std::async(std::launch::async, suppressedIn, location,
                                    std::cref(addresses), part * size, size));
    Result<std::vector<qsizetype>> first = suppressedIn(location, addresses, 0, size);
    std::optional<Error> failed;
    if (first)
        checks.suppressed = std::move(*first);
    else
        failed = first.error();
    for (auto& other : others) {
        Result<std::vector<qsizetype>> found = other.get();
        if (!found) {
            failed = failed.value_or(found.error());
            continue;
        }
        checks.suppressed.insert(checks.suppressed.end(), found->begin(), found->end());
    }
    if (failed)
        return std::unexpected(*failed);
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
