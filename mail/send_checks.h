#pragma once

#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/bounce_reader.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <future>
#include <vector>

namespace tarvolin {

// What a logged send reads of its database before its first transaction:
// which of its recipients are on the suppression list (by one indexed
// join), and the key of its run's marks (runMarkKey()).
struct SendChecks {
    std::vector<qsizetype> suppressed; // indices into the recipients, ascending
    QByteArray markKey;
};

// Reads them over connections of their own: a list of more than
// kRecipientsPerCheckPart recipients is joined in parts at once, on up to
// kMostCheckParts threads. What a worker thread runs.
inline constexpr qsizetype kRecipientsPerCheckPart = 20'000;
inline constexpr int kMostCheckParts = 4;
Result<SendChecks> readSendChecks(const DatabaseLocation& location,
                                  const QList<Recipient>& recipients);

// The same, begun on a thread of its own at once, so that it goes on while
// the connection is made and the login is done; the first transaction
// waits for it. Kept until its result is taken (the thread is waited for
// when it goes).
class PendingSendChecks {
public:
    PendingSendChecks(DatabaseLocation location, QList<Recipient> recipients);
    ~PendingSendChecks();
    PendingSendChecks(const PendingSendChecks&) = delete;
    PendingSendChecks& operator=(const PendingSendChecks&) = delete;

    // Whether these are the checks of this very list (the job's own,
    // shared, not an equal copy) of this database.
    bool isFor(const DatabaseLocation& location, const QList<Recipient>& recipients) const;
    // Waits for the checks; once.
    Result<SendChecks> take();

private:
    DatabaseLocation m_location;
    QList<Recipient> m_recipients;
    std::future<Result<SendChecks>> m_result;
};

namespace sendcheckstext {
// Why a recipient on the suppression list is not sent to, as its run keeps it.
inline const QString kSuppressed = QStringLiteral("在屏蔽名单中, 不发送");
QString notRead(const QString& detail);
} // namespace sendcheckstext

} // namespace tarvolin
