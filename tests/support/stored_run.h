#pragma once

#include "addressbook/send_run_journal.h"
#include "addressbook/send_runs.h"

#include <QFile>
#include <QList>
#include <QMap>
#include <QScopeGuard>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>
#include <sqlite3.h>

namespace tarvolin::test {

// A recipient of a run as the run's tables store it.
struct StoredRecipient {
    qint64 position = 0;
    QString address;
    RecipientState state = RecipientState::Waiting;
    int attempts = 0;
    int code = 0;
};

// The recipients of a run as its tables store them, read by a connection of
// the test's own: its parts decoded in order, its change records replayed
// in the order of their rows (a record of where all stand replacing what
// came before it).
inline QList<StoredRecipient> storedRecipients(const QString& path, qint64 run)
{
    QList<StoredRecipient> found;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return found;
    }
    // Each blob of the query's rows, in order.
    const auto blobs = [&](const char* sql, const std::function<void(QByteArrayView)>& each) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, run);
        while (sqlite3_step(statement) == SQLITE_ROW)
            each(QByteArrayView(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                                sqlite3_column_bytes(statement, 0)));
        sqlite3_finalize(statement);
    };
    // A part that does not read adds nobody; a change record that does
    // not, nothing from where it fails.
    blobs("SELECT data FROM SendRunPart WHERE run = ? ORDER BY first", [&](QByteArrayView data) {
        journalformat::readRecipients(
            data, [](qint64) { return true; },
            [&](qint64 position, const Recipient& recipient) {
                found.append(StoredRecipient{position, recipient.address});
            });
    });
    const auto at = [&](qint64 position) -> StoredRecipient* {
        return position >= 0 && position < found.size() && found[position].position == position
                   ? &found[position]
                   : nullptr;
    };
    blobs("SELECT data FROM SendRunChange WHERE run = ? ORDER BY seq", [&](QByteArrayView data) {
        journalformat::walkStretches(
            data, 0, std::numeric_limits<qint64>::max(),
            [&] {
                for (StoredRecipient& recipient : found)
                    recipient = StoredRecipient{recipient.position, recipient.address};
            },
            [&](const OutcomeStretch& stretch, bool change) {
                for (qint64 position = stretch.first; position <= stretch.last; ++position) {
                    if (StoredRecipient* recipient = at(position)) {
                        recipient->state = stretch.state;
                        recipient->code = stretch.reply.code;
                        recipient->attempts =
                            change ? recipient->attempts + stretch.attempts : stretch.attempts;
                    }
                }
            });
    });
    sqlite3_close(db);
    return found;
}

// The states of a run's recipients as stored, their numbers in order.
inline QStringList storedStates(const QString& path, qint64 run)
{
    QStringList states;
    for (const StoredRecipient& recipient : storedRecipients(path, run))
        states.append(QString::number(int(recipient.state)));
    return states;
}

// Brings a file whose runs this program made back to the layout of the
// version before, as that version wrote it: the runs' recipients as rows of
// SendRunRecipient (those of the models given), its index of the
// recipients not accepted, version 1. An error's text, or nothing.
inline QString toEarlierLayout(const QString& path,
                               const QMap<qint64, QList<SendRunRecipient>>& runs)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const auto closeDb = qScopeGuard([&] { sqlite3_close(db); });
    const char* layout =
        "BEGIN; DROP TABLE SendRunPart; DROP TABLE SendRunChange; "
        "CREATE TABLE SendRunRecipient ("
        "run INTEGER NOT NULL REFERENCES SendRun (ID) ON DELETE CASCADE, "
        "position INTEGER NOT NULL, "
        "email TEXT NOT NULL, company TEXT NOT NULL, product TEXT NOT NULL, "
        "state INTEGER NOT NULL DEFAULT 0, reply_code INTEGER NOT NULL DEFAULT 0, "
        "enhanced_code TEXT NOT NULL DEFAULT '', reply_text TEXT NOT NULL DEFAULT '', "
        "at INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY (run, position)) WITHOUT ROWID; "
        "CREATE INDEX SendRunRecipientOpen ON SendRunRecipient (run, position) WHERE state <> 1; "
        "UPDATE SendRunSchema SET version = 1;";
    if (sqlite3_exec(db, layout, nullptr, nullptr, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO SendRunRecipient VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    const auto text = [&](int field, const QString& value) {
        const QByteArray bytes = value.toUtf8();
        sqlite3_bind_text(insert, field, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    };
    for (auto run = runs.cbegin(); run != runs.cend(); ++run) {
        for (const SendRunRecipient& row : run.value()) {
            sqlite3_bind_int64(insert, 1, run.key());
            sqlite3_bind_int64(insert, 2, row.position);
            text(3, row.address);
            text(4, row.company);
            text(5, row.scope);
            sqlite3_bind_int(insert, 6, int(row.state));
            sqlite3_bind_int(insert, 7, row.reply.code);
            text(8, row.reply.enhancedCode);
            text(9, row.reply.text);
            sqlite3_bind_int64(insert, 10, row.atMs);
            sqlite3_bind_int(insert, 11, row.attempts);
            if (sqlite3_step(insert) != SQLITE_DONE)
                return QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return {};
}

} // namespace tarvolin::test
