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
QString stopped(const QString& detail)
{
    return QStringLiteral("无法读出屏蔽名单, 发送已停止: ") + detail;
}
} // namespace sendcheckstext

namespace {

// The positions among addresses[first, first + count) that are on the
// list, over the check's connection. The addresses go to the join in the
// order of their keys, so that its probes walk the list's index from one
// end to the other and read each of its pages once, rather than at random.
Result<std::vector<qsizetype>> suppressedIn(Database& database, const QStringList& addresses,
                                            qsizetype first, qsizetype count)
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
    Result<std::vector<qsizetype>> found = SuppressionList(database).suppressedAmong(ordered);
    if (found) {
        for (qsizetype& position : *found)
            position = keyed[std::size_t(position)].second;
        std::sort(found->begin(), found->end());
    }
    return found;
}

// A connection of the check's own. The recipients' table of the join is
// this connection's alone: it is kept in memory.
Result<std::unique_ptr<Database>> checkConnection(const DatabaseLocation& location)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (database) {
        (void)(*database)->execute(QStringLiteral("PRAGMA temp_store = MEMORY"), {}, nullptr);
        // The pages of the list's index its ranges read, each once.
        (void)(*database)->execute(QStringLiteral("PRAGMA cache_size = -16384"), {}, nullptr);
    }
    return database;
}

QStringList addressesOf(const QList<Recipient>& recipients)
{
    QStringList addresses;
    addresses.reserve(recipients.size());
    for (const Recipient& recipient : recipients)
        addresses.append(recipient.address);
    return addresses;
}

} // namespace

SendCheckGate::SendCheckGate(DatabaseLocation location, QList<Recipient> recipients,
                             qsizetype rangeSize)
    : m_location(std::move(location))
    , m_recipients(std::move(recipients))
    , m_rangeSize(std::max<qsizetype>(1, rangeSize))
    , m_head(m_headPromise.get_future())
{
    // Each range's join walks the list's index once: few of them, and
    // small ones first.
    qsizetype size = std::max<qsizetype>(1, m_rangeSize / 16);
    for (qsizetype start = 0; start < m_recipients.size(); start += size) {
        m_starts.push_back(start);
        if (start > 0)
            size = std::min(m_rangeSize, size * 2);
    }
    m_starts.push_back(m_recipients.size());
    m_ranges.resize(m_starts.size() - 1);
    m_suppressed.assign(std::size_t(m_recipients.size()), false);
    m_thread = std::async(std::launch::async, [this] { read(); });
}

SendCheckGate::~SendCheckGate()
{
    m_cancelled = true;
    if (m_thread.valid())
        m_thread.wait();
}

bool SendCheckGate::isFor(const DatabaseLocation& location,
                          const QList<Recipient>& recipients) const
{
    return m_head.valid() && location.path == m_location.path &&
           location.connect == m_location.connect &&
           recipients.constData() == m_recipients.constData() &&
           recipients.size() == m_recipients.size();
}

Result<SendCheckGate::Head> SendCheckGate::head()
{
    Result<Head> head = m_head.get();
    if (!head)
        m_failure = sendcheckstext::notRead(head.error().text);
    else if (!head->listed)
        m_cleared = m_recipients.size();
    return head;
}

std::vector<qsizetype> SendCheckGate::suppressedSoFar() const
{
    std::vector<qsizetype> found;
    found.reserve(std::size_t(m_suppressedCount));
    for (qsizetype i = 0; i < m_cleared && i < qsizetype(m_suppressed.size()); ++i) {
        if (m_suppressed[std::size_t(i)])
            found.push_back(i);
    }
    return found;
}

void SendCheckGate::read()
{
    // The gate's own list and location: read only on this side.
    const DatabaseLocation& location = m_location;
    {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        if (!database) {
            m_headPromise.set_value(std::unexpected(database.error()));
            return;
        }
        Result<QByteArray> key = runMarkKey(**database);
        if (!key) {
            m_headPromise.set_value(std::unexpected(key.error()));
            return;
        }
        const Result<QList<SuppressionEntry>> any = SuppressionList(**database).list(0, 1);
        if (!any) {
            m_headPromise.set_value(std::unexpected(any.error()));
            return;
        }
        const bool listed = !any->isEmpty() && !m_recipients.isEmpty();
        m_headPromise.set_value(Head{std::move(*key), listed});
        if (!listed)
            return;
    }
    const QStringList addresses = addressesOf(m_recipients);
    const qsizetype ranges = qsizetype(m_ranges.size());
    std::atomic<qsizetype> next{0};
    // Each reader takes the next range in order over a connection of its
    // own, so that the first ranges are cleared first.
    // The first failure is told; the others stop at their next range.
    const auto fail = [this](const Error& error) {
        if (!m_cancelled.exchange(true))
            QMetaObject::invokeMethod(
                this, [this, text = error.text] { failed(text); }, Qt::QueuedConnection);
    };
    const auto reader = [&] {
        Result<std::unique_ptr<Database>> database = checkConnection(location);
        if (!database) {
            fail(database.error());
            return;
        }
        for (qsizetype range = next++; range < ranges && !m_cancelled; range = next++) {
            Result<std::vector<qsizetype>> found =
                suppressedIn(**database, addresses, m_starts[std::size_t(range)],
                             m_starts[std::size_t(range) + 1] - m_starts[std::size_t(range)]);
            if (!found) {
                fail(found.error());
                return;
            }
            QMetaObject::invokeMethod(
                this,
                [this, range, found = std::move(*found)]() mutable {
                    rangeRead(range, std::move(found));
                },
                Qt::QueuedConnection);
        }
    };
    const qsizetype readers = std::clamp<qsizetype>(
        ranges, 1, std::clamp(QThread::idealThreadCount(), 1, kMostCheckParts));
    std::vector<std::future<void>> others;
    for (qsizetype i = 1; i < readers; ++i)
        others.push_back(std::async(std::launch::async, reader));
    reader();
    for (auto& other : others)
        other.wait();
}

void SendCheckGate::rangeRead(qsizetype range, std::vector<qsizetype> found)
{
    if (m_failure)
        return;
    m_ranges[std::size_t(range)] = std::move(found);
    std::vector<qsizetype> newly;
    const qsizetype before = m_nextRange;
    while (m_nextRange < qsizetype(m_ranges.size()) && m_ranges[std::size_t(m_nextRange)]) {
        for (const qsizetype index : *m_ranges[std::size_t(m_nextRange)]) {
            m_suppressed[std::size_t(index)] = true;
            newly.push_back(index);
        }
        m_ranges[std::size_t(m_nextRange)].reset();
        ++m_nextRange;
    }
    if (m_nextRange == before)
        return; // one before it is still being read
    m_cleared = m_starts[std::size_t(m_nextRange)];
    m_suppressedCount += qint64(newly.size());
    emit advanced(newly);
}

void SendCheckGate::failed(const QString& text)
{
    if (m_failure)
        return;
    m_failure = sendcheckstext::stopped(text);
    emit advanced({});
}

} // namespace tarvolin
