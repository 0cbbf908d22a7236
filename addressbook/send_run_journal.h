#pragma once

#include "addressbook/recipient.h"
#include "addressbook/send_runs.h"
#include "app/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace tarvolin {

// The journal of a run's send: a file beside the address database that the
// process holding the run's lease appends to while it sends, with plain
// writes from the sending thread (no other thread, no wait for the disk), so
// that what is about to go out is known to the kernel before it goes. A
// SendRunWriter folds the same records into the run's tables now and then;
// whoever takes the run on after a killed process folds what the journal
// holds beyond that (SendRunStore::takeLease).
//
// The file: the 8 bytes "TVLRUNJ\n", then frames of a 4-byte length, the
// CRC-32 of the payload and the payload, all numbers little-endian. The
// first frame is the header (the format's version, the run, the lease
// token of its writer); each later one carries a sequence number, counting
// on from the last one folded: a part of the run's recipients in position
// order (written once, when the run is made), or a batch of state changes.
// A frame cut short or unreadable at the end is the tail of a write that a
// kill or a power loss interrupted: it is dropped. One unreadable before the
// end is damage.

// The journal's path for a run of the database file at databasePath.
QString sendRunJournalPath(const QString& databasePath, qint64 run);

// Recipients first to last (included) that stand alike: their state, last
// reply and time, and the attempts made for each.
struct OutcomeStretch {
    qint64 first = 0;
    qint64 last = 0;
    RecipientState state = RecipientState::Waiting;
    int attempts = 0;
    qint64 atMs = 0;
    RecipientReply reply;
};

// One record of a journal after its header.
struct JournalRecord {
    quint64 sequence = 0;
    // A part of the run's recipients: those of `recipients` from `offset`
    // on, `count` of them, stored at positions `first` onwards.
    QList<Recipient> recipients;
    qsizetype offset = 0;
    qsizetype count = 0;
    qint64 first = 0;
    // Or a batch of changes (when count is 0).
    SendRunBatch changes;
    // The record's frame as it was encoded, when that is at hand.
    QByteArray frame;

    bool isRecipients() const { return count > 0; }
};

// A journal as read back from its file.
struct JournalContents {
    quint32 version = 0;
    qint64 run = 0;
    QString token;
    QList<JournalRecord> records;
    bool tornTail = false; // a last frame was cut short and dropped
};

// The encoding of the records, shared by the writer and the reader.
namespace journalformat {
inline constexpr char kMagic[8] = {'T', 'V', 'L', 'R', 'U', 'N', 'J', '\n'};
inline constexpr quint32 kVersion = 1;
// The recipients one record of the snapshot carries.
inline constexpr qsizetype kRecipientsPerRecord = 8192;

QByteArray header(qint64 run, const QString& token);
// Appends the frame of a record to `out`.
void appendRecipients(QByteArray& out, quint64 sequence, qint64 first, const QList<Recipient>& list,
                      qsizetype offset, qsizetype count);
void appendChanges(QByteArray& out, quint64 sequence, const SendRunBatch& changes);
// The frame of a record of where the recipients stand, for the run's
// tables.
void appendOutcomes(QByteArray& out, quint64 sequence, const QList<OutcomeStretch>& stretches);

// Walks the frames of records of changes and of where all stand, one
// stretch at a time, in order: `restart` at the start of a record of where
// all stand (what came before it is replaced), then `each` for every
// stretch that reaches into positions first to end (not included), with
// whether it is a change (its attempts then 1 for one that counts an
// attempt). The texts of other stretches are never made. False when a
// frame does not read.
bool walkStretches(QByteArrayView frames, qint64 first, qint64 end,
                   const std::function<void()>& restart,
                   const std::function<void(const OutcomeStretch&, bool change)>& each);
// Walks the frame of a part of the recipients: each position that `want`
// takes is handed to `each` with its recipient; the texts of the others are
// never made. False when the frame does not read.
bool readRecipients(QByteArrayView frame, const std::function<bool(qint64)>& want,
                    const std::function<void(qint64, const Recipient&)>& each);
} // namespace journalformat

// Reads a journal file whole. Fails, with a text that names the file, when
// it cannot be read, is no journal, or is damaged before its tail.
Result<JournalContents> readSendRunJournal(const QString& path);

// A journal open for appending. Writes go straight to the file (the kernel
// has them once a call returns); sync() makes them durable.
class SendRunJournalFile {
public:
    // Makes the journal of a run (it must not exist) and writes its header.
    static Result<std::unique_ptr<SendRunJournalFile>> create(const QString& path, qint64 run,
                                                              const QString& token);
    ~SendRunJournalFile();
    SendRunJournalFile(const SendRunJournalFile&) = delete;
    SendRunJournalFile& operator=(const SendRunJournalFile&) = delete;

    const QString& path() const { return m_path; }
    // Writes the bytes whole, or fails, and fails from then on (what was
    // written of them is cut off again; if even that fails, the reader
    // drops it as a torn tail).
    Result<> append(const QByteArray& bytes);
    Result<> sync();
    // Closes the file and removes it.
    Result<> remove();

private:
    SendRunJournalFile(QString path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }
    Result<> failed(int error) const;

    QString m_path;
    int m_fd = -1;
    // Appends come from the sending thread and the writer's: one at a time,
    // none after one that failed.
    std::mutex m_mutex;
    off_t m_size = 0;
    std::optional<Error> m_broken;
};

namespace journaltext {
QString cannotWrite(const QString& path, const QString& reason);
QString cannotRead(const QString& path, const QString& reason);
QString notAJournal(const QString& path);
QString damaged(const QString& path, qint64 offset);
QString ofAnotherRun(const QString& path, qint64 run, qint64 expected);
QString ofAnotherHolder(const QString& path, qint64 run);
QString alreadyThere(const QString& path);
} // namespace journaltext

} // namespace tarvolin
