/*
 * Loads the stored findings of one run and turns them into Chinese text for display. runFindings()
 * does the database work and reports its errors through Result; findingLines() formats the loaded
 * list by calling findingText() for each entry, and neither of these touches the database.
 */
#include "addressbook/send_run_findings.h"

namespace tarvolin {

Result<QList<SendRunFinding>> runFindings(Database& database, qint64 run)
{
    // A SELECT that names a missing table is an error in SQLite, so the schema is asked first and
    // a missing table gives an empty list instead.
    Result<std::unique_ptr<RecordSet>> present =
        query(database, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                       "AND name = 'MailboxFinding'"));
    if (!present)
        return std::unexpected(present.error());
    const bool scanned = (*present)->integer(0).value_or(0) > 0;
    present->reset();
    QList<SendRunFinding> findings;
    if (!scanned)
        return findings;
    Result<std::unique_ptr<RecordSet>> rows =
        query(database,
              QStringLiteral("SELECT address, kind, status, proof, subject, date, report, found "
                             "FROM MailboxFinding WHERE run = ? ORDER BY found, account, uid"),
              {run});
    if (!rows)
        return std::unexpected(rows.error());
    QString error;
    for (RecordSet& row = **rows; !row.eof();) {
        findings.append({row.text(0), row.text(1), row.text(2), row.text(3), row.text(4),
                         row.text(5), row.text(6), row.text(7)});
        // A failed step discards the rows gathered so far: the caller gets the whole list or an
        // error.
        if (!row.moveNext(&error))
            return failure(error);
    }
    return findings;
}

QString findingText(const SendRunFinding& finding)
{
    QString text = finding.kind + u' ' + finding.address;
    if (!finding.status.isEmpty())
        text += QStringLiteral("：") + finding.status;
    if (!finding.proof.isEmpty())
        text += QStringLiteral("；证据：") + finding.proof;
    // Passing both values to one arg() call fills them in a single pass, so a subject that itself
    // contains "%2" stays as it is.
    if (!finding.subject.isEmpty() || !finding.date.isEmpty())
        text += QStringLiteral("（报告 %1 %2）").arg(finding.subject, finding.date).trimmed();
    return text;
}

QStringList findingLines(const QList<SendRunFinding>& findings)
{
    if (findings.isEmpty())
        return {};
    QStringList lines{QStringLiteral("邮箱扫描的发现：%1 条").arg(findings.size())};
    for (const SendRunFinding& finding : findings)
        lines.append(QStringLiteral("  ") + findingText(finding));
    return lines;
}

} // namespace tarvolin
