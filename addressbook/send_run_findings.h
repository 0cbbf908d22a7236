#pragma once

#include "addressbook/database.h"
#include "app/result.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tarvolin {

// What a scan of the sender's mailbox found about a recipient of a run
// (the table the scan keeps its findings in, MailboxFinding): a bounce or
// a refusal tied to the run by its mark, with the report that proves it.
struct SendRunFinding {
    QString address;
    QString kind;     // "退信", "软退信", "退订"
    QString status;   // the Status, or the provider's meaning
    QString proof;    // the line of the report that proves it
    QString subject;  // the report's
    QString date;     // the report's
    QString reportId; // the report's Message-ID
    QString found;    // when the scan found it, ISO 8601 UTC

    bool operator==(const SendRunFinding&) const = default;
};

// The findings about the run's recipients, in the order they were found;
// none for a file that has never been scanned.
Result<QList<SendRunFinding>> runFindings(Database& database, qint64 run);

// A finding as one line: "退信 a@example.cn：5.1.1（用户不存在）；证据：…".
QString findingText(const SendRunFinding& finding);
// The findings of a run as lines, headed "邮箱扫描的发现：N 条"; none when
// there are none.
QStringList findingLines(const QList<SendRunFinding>& findings);

} // namespace tarvolin
