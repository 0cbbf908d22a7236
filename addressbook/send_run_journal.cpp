/*
 * Turns a run's recipients and state changes into length-prefixed, CRC-checked frames, appends
 * them to a file and reads them back. The append functions of journalformat build a frame between
 * openFrame() and closeFrame(), and SendRunJournalFile::append() puts the finished bytes in the
 * file. readSendRunJournal() goes the other way, from framePayload() through a Cursor to a list of
 * records, while walkStretches() and readRecipients() hand values to callbacks straight from
 * encoded frames. Writer and readers spell out the same field order by hand, so a field changed in
 * one must change in the others.
 */
#include "addressbook/send_run_journal.h"

#include "addressbook/database.h"

#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace tarvolin {

namespace journaltext {
QString cannotWrite(const QString& path, const QString& reason)
{
    return QStringLiteral("无法写入发送任务的日志文件 %1：%2").arg(path, reason);
}
QString cannotRead(const QString& path, const QString& reason)
{
    return QStringLiteral("无法读取发送任务的日志文件 %1：%2").arg(path, reason);
}
QString notAJournal(const QString& path)
{
    return QStringLiteral("%1 不是发送任务的日志文件，已保留原样。").arg(path);
}
// The offset reported is where the unreadable frame starts, not the exact byte that differs.
QString damaged(const QString& path, qint64 offset)
{
    return QStringLiteral("发送任务的日志文件 %1 在第 %2 字节处已损坏，已保留原样；"
                          "它记录的收件人状态未能写入地址库。")
        .arg(path)
        .arg(offset);
}
QString ofAnotherRun(const QString& path, qint64 run, qint64 expected)
{
    return QStringLiteral("日志文件 %1 属于发送任务 %2，不属于发送任务 %3，已保留原样。")
        .arg(path)
        .arg(run)
        .arg(expected);
}
QString ofAnotherHolder(const QString& path, qint64 run)
{
    return QStringLiteral("日志文件 %1 由一个已不再处理发送任务 %2 的进程写入，其中有未写入地址库"
                          "的记录；已保留原样。")
        .arg(path)
        .arg(run);
}
QString alreadyThere(const QString& path)
{
    return QStringLiteral("发送任务的日志文件 %1 已存在，其中的记录尚未写入地址库。").arg(path);
}
} // namespace journaltext

// "/d/a.db" and run 7 give "/d/a.db-run7.journal". SendRunJournalFile::create() calls this with an
// empty path to get the bare suffix and find the database's name again, so the run's part has to
// stay at the end.
QString sendRunJournalPath(const QString& databasePath, qint64 run)
{
    return databasePath + QStringLiteral("-run%1.journal").arg(run);
}

namespace {

// The first byte of a payload, inside what the CRC covers. These values are stored in files, so
// changing one makes existing journals unreadable.
enum : char { kHeader = 'H', kRecipients = 'R', kChanges = 'C', kOutcomes = 'S' };

// What a frame takes besides its payload: its length and its CRC.
constexpr qsizetype kFrameHead = 8;

// Callers name T outright, because its size is the width of the field in the file; letting it be
// deduced could change the format without notice.
template <typename T>
void put(QByteArray& out, T value)
{
    const T little = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&little), sizeof little);
}

void putBytes(QByteArray& out, QByteArrayView bytes)
{
    put<quint32>(out, quint32(bytes.size()));
    out.append(bytes);
}

// Writes texts in UTF-8, each with its length before it as putBytes()
// puts it, straight into the record: no string of their own in between.
// A list's parts are written while the first message waits for them.
class TextWriter {
public:
    // Room for texts of up to chars UTF-16 units in all, after what out
    // holds; done() gives back what is not used.
    TextWriter(QByteArray& out, qsizetype chars, qsizetype texts)
        : m_out(out)
        , m_start(out.size())
    {
        // Room for the worst case: a UTF-16 unit takes at most 3 bytes in UTF-8 (a surrogate pair
        // takes 4 for its two units), and each text has 4 bytes of length and at most one flag
        // byte. One recipient with three texts of 20 units in all gets 3 * 5 + 20 * 3 = 75 bytes.
        out.resize(m_start + texts * 5 + chars * 3);
        // A raw pointer into the buffer of out: nothing else may append to out or resize it until
        // done(), or the pointer would be left dangling.
        m_at = out.data() + m_start;
    }
    void byte(quint8 value) { *m_at++ = char(value); }
    void text(QStringView text)
    {
        // The text goes 4 bytes ahead, leaving a gap for its length, which is known only once it
        // is encoded.
        char* end = m_encoder.appendToBuffer(m_at + 4, text);
        if (m_encoder.hasError()) {
            // A lone surrogate: written as toUtf8() writes it, as the
            // tables hold it, not as the encoder replaces it.
            m_encoder.resetState();
            const QByteArray bytes = text.toUtf8();
            end = std::copy(bytes.cbegin(), bytes.cend(), m_at + 4);
        }
        // Counts the text alone, without its own 4 bytes: "abc" ends 7 bytes after m_at and is
        // stored with length 3.
        qToLittleEndian(quint32(end - m_at - 4), m_at);
        m_at = end;
    }
    void done() { m_out.resize(m_at - m_out.constData()); }

private:
    QByteArray& m_out;
    qsizetype m_start;
    char* m_at;
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
};

// Starts a frame at the end of out; closeFrame() fills its head in.
qsizetype openFrame(QByteArray& out, char type)
{
    // An offset rather than a pointer is handed back, since out may move in memory while the
    // payload grows.
    const qsizetype at = out.size();
    out.append(kFrameHead, '\0');
    out.append(type);
    return at;
}

// Call this only when the payload is complete, as a byte changed afterwards no longer matches the
// CRC. The length counts the type byte but not the head: a change record without stretches has 1 +
// 8 + 4 = 13 payload bytes and takes 21 in the file.
void closeFrame(QByteArray& out, qsizetype at)
{
    const auto* payload = reinterpret_cast<const Bytef*>(out.constData() + at + kFrameHead);
    const qsizetype length = out.size() - at - kFrameHead;
    const quint32 crc = quint32(::crc32(::crc32(0, nullptr, 0), payload, uInt(length)));
    qToLittleEndian(quint32(length), out.data() + at);
    qToLittleEndian(crc, out.data() + at + 4);
}

// Reads a payload forward; any read past its end sets `bad`.
class Cursor {
public:
    explicit Cursor(QByteArrayView bytes)
        : m_bytes(bytes)
    {
    }
    template <typename T>
    T get()
    {
        // Once bad, a cursor stays bad and gives zeros, so a parser can read several fields in a
        // row and test bad() once before it uses them.
        if (m_bad || m_at + qsizetype(sizeof(T)) > m_bytes.size()) {
            m_bad = true;
            return T{};
        }
        const T value = qFromLittleEndian<T>(m_bytes.data() + m_at);
        m_at += sizeof(T);
        return value;
    }
    QByteArrayView bytes()
    {
        const quint32 length = get<quint32>();
        if (m_bad || m_at + qsizetype(length) > m_bytes.size()) {
            m_bad = true;
            return {};
        }
        // The view points into the bytes the cursor was made from and is valid only as long as
        // they are.
        const QByteArrayView view = m_bytes.sliced(m_at, length);
        m_at += length;
        return view;
    }
    QString text() { return QString::fromUtf8(bytes()); }
    bool bad() const { return m_bad; }
    // Lets a reader refuse a payload with bytes left over after its last field, which bad() alone
    // would not show.
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_bad = false;
};

// The change records of a batch: stretches of neighbouring positions with
// one change, as SendRunStore writes them.
bool sameChange(const RecipientUpdate& a, const RecipientUpdate& b)
{
    // The position is left out on purpose: appendChanges() tests separately that positions follow
    // one another.
    return a.state == b.state && a.atMs == b.atMs && a.attempt == b.attempt && a.reply == b.reply;
}

bool parseRecipients(Cursor& in, JournalRecord& record)
{
    record.first = in.get<qint64>();
    const quint32 count = in.get<quint32>();
    // An empty part is refused because JournalRecord tells recipients from changes by a count
    // above 0.
    if (in.bad() || count == 0)
        return false;
    record.recipients.reserve(count);
    QString company;
    QString scope;
    for (quint32 i = 0; i < count && !in.bad(); ++i) {
        const quint8 flags = in.get<quint8>();
        Recipient recipient;
        recipient.address = in.text();
        // Bit 0 set means the company of the recipient before, bit 1 the same for the scope. With
        // flags of 3 the record holds only an address, and both values carry over from the last
        // turn of the loop.
        if (!(flags & 1))
            company = in.text();
        if (!(flags & 2))
            scope = in.text();
        recipient.company = company;
        recipient.scope = scope;
        record.recipients.append(std::move(recipient));
    }
    record.count = record.recipients.size();
    return !in.bad();
}

bool parseChanges(Cursor& in, JournalRecord& record)
{
    const quint32 stretches = in.get<quint32>();
    for (quint32 i = 0; i < stretches && !in.bad(); ++i) {
        RecipientUpdate change;
        const qint64 first = in.get<qint64>();
        const qint64 last = in.get<qint64>();
        const quint8 state = in.get<quint8>();
        change.attempt = in.get<quint8>() != 0;
        change.atMs = in.get<qint64>();
        change.reply.code = in.get<qint32>();
        change.reply.enhancedCode = in.text();
        change.reply.text = in.text();
        // Tested before the cast below, so that a number outside the known states never becomes a
        // RecipientState.
        if (in.bad() || state >= kRecipientStateCount || last < first ||
            last - first > (qint64(1) << 32))
            return false;
        change.state = RecipientState(state);
        // Undoes the merging of appendChanges(): a stretch from 5 to 7 becomes three updates that
        // differ only in their position.
        for (qint64 position = first; position <= last; ++position) {
            change.position = position;
            record.changes.append(change);
        }
    }
    return !in.bad();
}

// The payload of the frame at the start of bytes, when it is there whole
// and of its CRC; its length with the head in `size`.
std::optional<QByteArrayView> framePayload(QByteArrayView bytes, qsizetype& size)
{
    if (bytes.size() < kFrameHead)
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(bytes.data());
    const quint32 crc = qFromLittleEndian<quint32>(bytes.data() + 4);
    // A length of 0 has to be refused here: the CRC-32 of no bytes is 0, so a head of eight zeros
    // would otherwise pass as a good frame. It also lets callers read the type at index 0 without
    // a test of their own.
    if (length == 0 || qsizetype(length) > bytes.size() - kFrameHead)
        return std::nullopt;
    const QByteArrayView payload = bytes.sliced(kFrameHead, length);
    const quint32 actual =
        quint32(::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(payload.data()),
                        uInt(payload.size())));
    if (actual != crc)
        return std::nullopt;
    // Set only on success; a caller that needs to know where a bad frame ends has to work it out
    // from the length field.
    size = kFrameHead + length;
    return payload;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

namespace journalformat {

QByteArray header(qint64 run, const QString& token)
{
    // The magic stands before the first frame, outside its length and CRC. The header's payload
    // has no sequence number, unlike those of the other record types.
    QByteArray out(kMagic, sizeof kMagic);
    const qsizetype at = openFrame(out, kHeader);
    put<quint32>(out, kVersion);
    put<qint64>(out, run);
    putBytes(out, token.toUtf8());
    closeFrame(out, at);
    return out;
}

void appendRecipients(QByteArray& out, quint64 sequence, qint64 first, const QList<Recipient>& list,
                      qsizetype offset, qsizetype count)
{
    // offset and count pick a slice of the list, while first is the position stored for the
    // slice's first recipient; the two need not be equal.
    const qsizetype at = openFrame(out, kRecipients);
    put<quint64>(out, sequence);
    put<qint64>(out, first);
    put<quint32>(out, quint32(count));
    // Adds up every company and scope, also those that end up as flags, so this is an upper bound;
    // done() cuts off what was not needed.
    qsizetype chars = 0;
    for (qsizetype i = offset; i < offset + count; ++i) {
        const Recipient& recipient = list.at(i);
        chars += recipient.address.size() + recipient.company.size() + recipient.scope.size();
    }
    TextWriter texts(out, chars, 3 * count);
    // A company or scope that is the one before (most of a list shares a
    // few) is a flag, not its text again.
    const QString* company = nullptr;
    // Both pointers start null in each call, so the first recipient of a frame always carries its
    // full texts and the frame can be read without the one before it.
    const QString* scope = nullptr;
    for (qsizetype i = offset; i < offset + count; ++i) {
        const Recipient& recipient = list.at(i);
        const bool sameCompany = company && *company == recipient.company;
        const bool sameScope = scope && *scope == recipient.scope;
        // Companies A, A, A with scopes x, y, y give flags of 0, 1 and 3: the second recipient
        // writes only its scope again, the third neither.
        texts.byte(quint8((sameCompany ? 1 : 0) | (sameScope ? 2 : 0)));
        texts.text(recipient.address);
        if (!sameCompany)
            texts.text(recipient.company);
        if (!sameScope)
            texts.text(recipient.scope);
        company = &recipient.company;
        scope = &recipient.scope;
    }
    texts.done();
    closeFrame(out, at);
}

void appendChanges(QByteArray& out, quint64 sequence, const SendRunBatch& changes)
{
    const qsizetype at = openFrame(out, kChanges);
    put<quint64>(out, sequence);
    // The number of stretches is known only after the loop, so its place is remembered and a zero
    // holds it until then.
    const qsizetype countAt = out.size();
    put<quint32>(out, 0);
    quint32 stretches = 0;
    for (qsizetype first = 0; first < changes.size();) {
        const RecipientUpdate& change = changes.at(first);
        // Grows the stretch while the next position is one higher and the change is the same.
        // Positions 4, 5, 6 and 8 with one change become 4 to 6 and 8 to 8. The batch is taken in
        // the order given, so 5 followed by 4 stays two stretches.
        qsizetype end = first + 1;
        while (end < changes.size() &&
               changes.at(end).position == changes.at(end - 1).position + 1 &&
               sameChange(changes.at(end), change))
            ++end;
        put<qint64>(out, change.position);
        put<qint64>(out, changes.at(end - 1).position);
        put<quint8>(out, quint8(change.state));
        put<quint8>(out, change.attempt ? 1 : 0);
        put<qint64>(out, change.atMs);
        put<qint32>(out, change.reply.code);
        putBytes(out, change.reply.enhancedCode.toUtf8());
        putBytes(out, change.reply.text.toUtf8());
        ++stretches;
        first = end;
    }
    // Must come before closeFrame(), whose CRC covers the count.
    qToLittleEndian(stretches, out.data() + countAt);
    closeFrame(out, at);
}

void appendOutcomes(QByteArray& out, quint64 sequence, const QList<OutcomeStretch>& stretches)
{
    const qsizetype at = openFrame(out, kOutcomes);
    put<quint64>(out, sequence);
    put<quint32>(out, quint32(stretches.size()));
    for (const OutcomeStretch& stretch : stretches) {
        put<qint64>(out, stretch.first);
        put<qint64>(out, stretch.last);
        put<quint8>(out, quint8(stretch.state));
        // A full count in 32 bits, where a change record has a single byte saying whether an
        // attempt was made. walkStretches() depends on this difference to stay in step with the
        // fields.
        put<qint32>(out, qint32(stretch.attempts));
        put<qint64>(out, stretch.atMs);
        put<qint32>(out, stretch.reply.code);
        putBytes(out, stretch.reply.enhancedCode.toUtf8());
        putBytes(out, stretch.reply.text.toUtf8());
    }
    closeFrame(out, at);
}

bool walkStretches(QByteArrayView frames, qint64 first, qint64 end,
                   const std::function<void()>& restart,
                   const std::function<void(const OutcomeStretch&, bool change)>& each)
{
    // A reply's texts are made once for the stretches that share them.
    QByteArrayView enhancedBytes;
    QByteArrayView textBytes;
    // One object serves the whole walk and keeps its texts from one stretch to the next, so a
    // callback has to copy what it wants to keep.
    OutcomeStretch stretch;
    bool made = false;
    for (qsizetype at = 0; at < frames.size();) {
        qsizetype size = 0;
        const std::optional<QByteArrayView> payload = framePayload(frames.sliced(at), size);
        if (!payload)
            return false;
        const char type = payload->at(0);
        if (type != kChanges && type != kOutcomes)
            return false;
        const bool change = type == kChanges;
        if (!change)
            restart();
        Cursor in(payload->sliced(1));
        (void)in.get<quint64>(); // its sequence
        const quint32 stretches = in.get<quint32>();
        for (quint32 i = 0; i < stretches && !in.bad(); ++i) {
            stretch.first = in.get<qint64>();
            stretch.last = in.get<qint64>();
            const quint8 state = in.get<quint8>();
            // The width read here depends on the record type: one byte for a change, four for an
            // outcome.
            stretch.attempts = change ? (in.get<quint8>() != 0 ? 1 : 0) : int(in.get<qint32>());
            stretch.atMs = in.get<qint64>();
            stretch.reply.code = in.get<qint32>();
            const QByteArrayView enhanced = in.bytes();
            const QByteArrayView text = in.bytes();
            // Stretches before a bad one have already gone to the callback, so a caller that gets
            // false has to discard what it gathered.
            if (in.bad() || state >= kRecipientStateCount || stretch.last < stretch.first ||
                stretch.attempts < 0 ||
                (change && stretch.last - stretch.first > (qint64(1) << 32)))
                return false;
            stretch.state = RecipientState(state);
            // Stretches that only overlap the range are passed on unclipped. For first 100 and end
            // 200, one from 90 to 100 is handed over whole and one from 200 to 210 is skipped.
            if (stretch.last < first || stretch.first >= end)
                continue;
            // Compares the raw bytes with those last converted, also across frames, so a run of
            // equal replies costs one conversion. The remembered views point into frames, which
            // has to outlive the walk.
            if (!made || enhanced != enhancedBytes) {
                stretch.reply.enhancedCode = QString::fromUtf8(enhanced);
                enhancedBytes = enhanced;
            }
            if (!made || text != textBytes) {
                stretch.reply.text = QString::fromUtf8(text);
                textBytes = text;
            }
            made = true;
            each(stretch, change);
        }
        if (in.bad() || !in.atEnd())
            return false;
        at += size;
    }
    return true;
}

bool readRecipients(QByteArrayView frame, const std::function<bool(qint64)>& want,
                    const std::function<void(qint64, const Recipient&)>& each)
{
    qsizetype size = 0;
    const std::optional<QByteArrayView> payload = framePayload(frame, size);
    // Takes exactly one frame: bytes after it are refused just like a bad CRC or another record
    // type.
    if (!payload || size != frame.size() || payload->at(0) != kRecipients)
        return false;
    Cursor in(payload->sliced(1));
    (void)in.get<quint64>(); // its sequence
    const qint64 first = in.get<qint64>();
    const quint32 count = in.get<quint32>();
    if (in.bad() || count == 0)
        return false;
    // A company or scope is made into text only when a recipient wanted
    // has it, once for all that share it.
    QByteArrayView companyBytes;
    QByteArrayView scopeBytes;
    bool companyMade = false;
    bool scopeMade = false;
    Recipient recipient;
    for (quint32 i = 0; i < count; ++i) {
        const quint8 flags = in.get<quint8>();
        const QByteArrayView address = in.bytes();
        if (!(flags & 1)) {
            // The bytes are noted even for a recipient nobody wants, since later ones may refer
            // back to them by flag. If recipients 0 to 2 share a company and only 2 is wanted, the
            // bytes are noted at 0 and become text at 2.
            companyBytes = in.bytes();
            companyMade = false;
        }
        if (!(flags & 2)) {
            scopeBytes = in.bytes();
            scopeMade = false;
        }
        if (in.bad())
            return false;
        const qint64 position = first + i;
        if (!want(position))
            continue;
        if (!std::exchange(companyMade, true))
            recipient.company = QString::fromUtf8(companyBytes);
        if (!std::exchange(scopeMade, true))
            recipient.scope = QString::fromUtf8(scopeBytes);
        recipient.address = QString::fromUtf8(address);
        each(position, recipient);
    }
    // A false here can follow calls of each, so what they delivered counts only once this function
    // has returned true.
    return in.atEnd();
}

} // namespace journalformat

Result<JournalContents> readSendRunJournal(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(journaltext::cannotRead(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failure(journaltext::cannotRead(path, file.errorString()));
    const QByteArrayView magic(journalformat::kMagic, sizeof journalformat::kMagic);
    if (!bytes.startsWith(magic))
        return failure(journaltext::notAJournal(path));

    JournalContents contents;
    bool headerRead = false;
    for (qsizetype at = magic.size(); at < bytes.size();) {
        // A frame that runs past the end of the file, or the last one when
        // it does not read back, is a write that was cut short.
        const qsizetype left = bytes.size() - at;
        if (left < kFrameHead) {
            contents.tornTail = true;
            break;
        }
        // The length is read ahead of framePayload() to tell a frame that runs past the end of the
        // file from one that is all there but does not match its CRC.
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        if (qsizetype(length) > left - kFrameHead) {
            contents.tornTail = true;
            break;
        }
        qsizetype size = 0;
        const std::optional<QByteArrayView> read =
            framePayload(QByteArrayView(bytes).sliced(at), size);
        // Worked out from the length field, because size stays 0 when the frame was refused.
        const qsizetype next = at + kFrameHead + length;
        if (!read) {
            // A file that a power loss left longer than its data ends in
            // zeros: its tail too was never written whole.
            const bool last = next == bytes.size();
            const bool zeros =
                std::all_of(bytes.cbegin() + at, bytes.cend(), [](char byte) { return byte == 0; });
            // Twenty zero bytes at the end show why both tests are needed: the length reads as 0,
            // so next is only 8 bytes on and not the end of the file, yet the rest is all zeros.
            // Without a header before it, such a tail is reported as damage, as there is nothing
            // to keep.
            if ((last || zeros) && headerRead) {
                contents.tornTail = true;
                break;
            }
            return failure(journaltext::damaged(path, at));
        }
        const QByteArrayView payload = *read;
        Cursor in(payload.sliced(1));
        const char type = payload.at(0);
        if (!headerRead) {
            if (type != kHeader)
                return failure(journaltext::notAJournal(path));
            contents.version = in.get<quint32>();
            contents.run = in.get<qint64>();
            contents.token = in.text();
            if (in.bad())
                return failure(journaltext::damaged(path, at));
            // Checked before any record is parsed, as the layout of the records is known only for
            // this version.
            if (contents.version != journalformat::kVersion)
                return failure(journaltext::notAJournal(path));
            headerRead = true;
        } else {
            JournalRecord record;
            record.sequence = in.get<quint64>();
            // Outcome frames, which appendOutcomes() makes, are not accepted in a journal file and
            // count as damage here.
            const bool read = type == kRecipients ? parseRecipients(in, record)
                              : type == kChanges  ? parseChanges(in, record)
                                                  : false;
            if (!read || !in.atEnd())
                return failure(journaltext::damaged(path, at));
            // A copy with its head, so it can be given to readRecipients() or walkStretches() as
            // it is, after the file's bytes are gone.
            record.frame = bytes.sliced(at, next - at);
            contents.records.append(std::move(record));
        }
        at = next;
    }
    // Reached by a file that holds only the magic, or whose header frame was cut short: it has no
    // run or token to report, so it fails even when tornTail was set.
    if (!headerRead)
        return failure(journaltext::notAJournal(path));
    return contents;
}

Result<std::unique_ptr<SendRunJournalFile>>
SendRunJournalFile::create(const QString& path, qint64 run, const QString& token)
{
    // The journal holds the run's list: it is as private as the database
    // it belongs to (as SQLite makes its own journals), whatever the umask.
    mode_t mode = 0600;
    // For "/d/a.db-run7.journal" this takes the mode of "/d/a.db", less its execute bits. When the
    // name does not fit or the database cannot be examined, the mode stays 0600.
    const QString suffix = sendRunJournalPath(QString(), run);
    struct stat database {};
    if (path.endsWith(suffix) &&
        ::stat(QFile::encodeName(path.chopped(suffix.size())).constData(), &database) == 0)
        mode = database.st_mode & 0666;
    // O_EXCL keeps an existing journal from being overwritten, since its records may not be in the
    // database yet. O_APPEND makes writes land at the end of the file, also after append() has cut
    // it back. The umask can take bits from the mode given here, which is why it is set again once
    // the file is open.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST)
            return failure(journaltext::alreadyThere(path));
        return failure(error == ENOSPC ? dbtext::diskFull(path)
                                       : journaltext::cannotWrite(path, errnoText(error)));
    }
    (void)::fchmod(fd, mode);
    // From here the object owns the descriptor and closes it on every return. The constructor is
    // private, so std::make_unique could not call it.
    std::unique_ptr<SendRunJournalFile> journal(new SendRunJournalFile(path, fd));
    // Written through append() so that m_size counts the magic and header too. If it fails the
    // file is removed, or a second try would stop at a file that already exists.
    if (Result<> written = journal->append(journalformat::header(run, token)); !written) {
        (void)journal->remove();
        return std::unexpected(written.error());
    }
    // The file's name is made durable with it: a journal synced at a fold
    // is found after a power loss.
    const int directory = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced does not fail the call: the journal itself is
    // ready for use.
    if (directory >= 0) {
        (void)::fsync(directory);
        ::close(directory);
    }
    return journal;
}

SendRunJournalFile::~SendRunJournalFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<> SendRunJournalFile::failed(int error) const
{
    return failure(error == ENOSPC ? dbtext::diskFull(m_path)
                                   : journaltext::cannotWrite(m_path, errnoText(error)));
}

Result<> SendRunJournalFile::append(const QByteArray& bytes)
{
    // Held for the whole loop, so the frames of two threads cannot mix when one write takes
    // several calls.
    const std::lock_guard lock(m_mutex);
    if (m_broken)
        return std::unexpected(*m_broken);
    if (m_fd < 0)
        return failed(EBADF);
    // write() may take fewer bytes than asked: if 60 of 100 go, the next turn starts at 60 and
    // asks for the other 40.
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t written =
            ::write(m_fd, bytes.constData() + at, std::size_t(bytes.size() - at));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // What went of the frames is taken back, and nothing is written
            // after them: the journal ends with the last whole frame, never
            // with a torn one followed by others.
            const Result<> failure = failed(errno);
            if (at > 0) {
                // Should this fail too, the reader drops the frame cut short
                // at the end.
                const int cut = ::ftruncate(m_fd, m_size);
                Q_UNUSED(cut);
            }
            m_broken = failure.error();
            return failure;
        }
        at += written;
    }
    // Moved on only after all bytes are written, so it always marks the end of the last complete
    // append, the point a failed one is cut back to.
    m_size += bytes.size();
    return {};
}

Result<> SendRunJournalFile::sync()
{
    if (m_fd < 0)
        return failed(EBADF);
    if (::fdatasync(m_fd) != 0)
        return failed(errno);
    // A journal removed under the send would take its records with it.
    struct stat status {};
    // Writing to and syncing an unlinked file still succeed on POSIX systems, so only the link
    // count shows that the name is gone.
    if (::fstat(m_fd, &status) == 0 && status.st_nlink == 0)
        return failure(journaltext::cannotWrite(m_path, QStringLiteral("文件已被删除")));
    return {};
}

Result<> SendRunJournalFile::remove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Keeps the destructor from closing the descriptor again, and makes a later append() or
        // sync() fail with EBADF unless an earlier failure is reported first.
        m_fd = -1;
    }
    // A file already gone counts as removed, so calling this twice is harmless.
    if (::unlink(QFile::encodeName(m_path).constData()) != 0 && errno != ENOENT)
        return failed(errno);
    return {};
}

} // namespace tarvolin
