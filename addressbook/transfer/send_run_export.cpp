/*
 * Writes the recipients of one send run to a table file. The run's summary gives the number of
 * rows to expect, the store then passes each recipient to a callback, and the callback formats it
 * and adds it to the table. Failures and cancels inside the callback are kept in local variables
 * and turned into the result once the store has finished. Only a pass without either reaches the
 * commit.
 */
#include "addressbook/transfer/send_run_export.h"

#include "addressbook/transfer/address_row.h"

#include <QDateTime>

namespace tarvolin::transfer {

QList<ExportColumn> sendRunColumns()
{
    return {{fieldCaption(AddressField::Email), 36},
            {fieldCaption(AddressField::Company), 28},
            {fieldCaption(AddressField::Product), 28},
            {QStringLiteral("状态"), 10},
            {QStringLiteral("代码"), 8},
            {QStringLiteral("扩展代码"), 10},
            {QStringLiteral("回复"), 48},
            {QStringLiteral("时间"), 20},
            {QStringLiteral("次数"), 6}};
}

SendRunRowFormat::SendRunRowFormat()
    : m_zone(QTimeZone::systemTimeZone())
{
}

QString SendRunRowFormat::time(qint64 ms)
{
    if (ms <= 0)
        return QString();
    // The text is kept per whole second: 5200 and 5900 ms both give second 5 and share it. The
    // initial -1 matches no time that gets this far.
    const qint64 second = ms / 1000;
    if (second != m_second) {
        m_second = second;
        m_time = QDateTime::fromMSecsSinceEpoch(second * 1000, m_zone)
                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    return m_time;
}

QStringList SendRunRowFormat::fields(const SendRunRecipient& recipient)
{
    // The values stand in the order of sendRunColumns(); a change to one needs the same change in
    // the other.
    return {recipient.address,
            recipient.company,
            recipient.scope,
            recipientStateName(recipient.state),
            recipient.reply.code > 0 ? QString::number(recipient.reply.code) : QString(),
            recipient.reply.enhancedCode,
            recipient.reply.text,
            time(recipient.atMs),
            QString::number(recipient.attempts)};
}

ExportResult exportSendRun(SendRunStore& store, qint64 run, std::optional<RecipientState> state,
                           const QString& path, ExportFormat format,
                           const ProgressHandler& progress)
{
    // One moment serves both the summary and the rows, so that the two are asked for as of the
    // same time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The run is looked up before the file is begun: a run that is not there
    // leaves nothing behind.
    const Result<SendRunSummary> summary = store.summary(run, now);
    if (!summary)
        return {std::unexpected(summary.error()), 0};
    const qint64 total = state ? summary->count(*state) : summary->total;

    TableExport table(path, format, sendRunColumns());
    if (Result<> opened = table.open(); !opened)
        return {std::unexpected(opened.error()), 0};
    // The store hands every row over; after a failure or a cancel the rest
    // are let pass unwritten.
    SendRunRowFormat rows;
    Result<> problem;
    bool cancelled = false;
    const Result<> read = store.recipients(run, state, now, [&](const SendRunRecipient& recipient) {
        if (!problem || cancelled)
            return;
        problem = table.add(rows.fields(recipient));
        // Asked only after a row was added, and only at every kExportProgressEveryRows-th row.
        if (problem && progress && table.rows() % kExportProgressEveryRows == 0 &&
            !progress(table.rows(), total))
            cancelled = true;
    });
    if (!read)
        return {std::unexpected(read.error()), table.rows()};
    // The store's read can succeed although a row could not be written, so the callback's own
    // failure is looked at separately.
    if (!problem)
        return {std::unexpected(problem.error()), table.rows()};
    if (cancelled)
        return {ExportEnd::Cancelled, table.rows()};
    if (Result<> committed = table.commit(); !committed)
        return {std::unexpected(committed.error()), table.rows()};
    return {ExportEnd::Written, table.rows()};
}

} // namespace tarvolin::transfer
