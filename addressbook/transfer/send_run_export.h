#pragma once

#include "addressbook/send_runs.h"
#include "addressbook/transfer/address_export.h"

#include <QString>
#include <QTimeZone>

#include <optional>

namespace tarvolin::transfer {

// The header row of a run's export: the recipient's address, company and
// scope as the run took them, then its state and the last reply.
QList<ExportColumn> sendRunColumns();
// Recipients as rows of sendRunColumns(), the time in local time. The texts of
// one second are made once: a run's replies come many to a second.
class SendRunRowFormat {
public:
    SendRunRowFormat();
    QStringList fields(const SendRunRecipient& recipient);
    // The time as the rows give it ("yyyy-MM-dd HH:mm:ss"), empty for 0.
    QString time(qint64 ms);

private:
    QTimeZone m_zone; // the system's, read once (a conversion each time asks the system anew)
    qint64 m_second = -1;
    QString m_time;
};

// Writes the recipients of a run in their order (with a state, only those in
// it) to the file, read from the store one after the other as they are
// written, so that a run of any size is never held whole. The file is
// replaced only once all of it is written, as the address export does: a
// failure (also a run that is not there) or a cancel leaves an existing file
// as it was. progress gets the rows written and the recipients to write.
ExportResult exportSendRun(SendRunStore& store, qint64 run, std::optional<RecipientState> state,
                           const QString& path, ExportFormat format,
                           const ProgressHandler& progress = {});

} // namespace tarvolin::transfer
