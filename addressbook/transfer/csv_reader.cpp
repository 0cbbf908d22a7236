/*
 * Turns delimited text into numbered records in two separate openings of the file. The first
 * settles the encoding, the length of the byte order mark and the delimiter from the head of the
 * file, and keeps only these and the path. The second reads the file in chunks and gives them as
 * UTF-8 to libcsv, whose callbacks gather fields into one shared parser state and hand each
 * finished record to the caller's handler. The read loop looks at that state after each chunk,
 * both to learn whether the handler wants no more and to name the row in a failure.
 */
#include "addressbook/transfer/csv_reader.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <csv.h>
#include <map>

namespace tarvolin::transfer {

namespace {

constexpr qint64 kChunkSize = 64 * 1024;
constexpr qint64 kSampleSize = 64 * 1024;
constexpr int kSampleLines = 50;

// Only the space counts as padding around a field: a tab may be the delimiter.
int isPadding(unsigned char c)
{
    return c == ' ';
}

// Lives for one read and reaches the callbacks through libcsv's data pointer. The handler is
// borrowed and must outlive the parse. rowsDone counts the rows already ended, so the row being
// read is rowsDone + 1.
struct ParserState {
    const RecordHandler* handler = nullptr;
    TableRecord current;
    qint64 rowsDone = 0;
    int lastTerminator = 0;
    bool stopped = false;
};

void onField(void* field, std::size_t length, void* data)
{
    auto* state = static_cast<ParserState*>(data);
    // libcsv uses its field buffer again for the next field, so the text is copied here; the
    // length is needed because no terminating null is asked for.
    state->current.fields.append(
        QString::fromUtf8(static_cast<const char*>(field), qsizetype(length)));
}

// The parser reports every line end outside quotes, so that blank lines count
// as rows the way a spreadsheet numbers them; the LF of a CR LF ends nothing.
void onRecordEnd(int terminator, void* data)
{
    auto* state = static_cast<ParserState*>(data);
    const int previous = state->lastTerminator;
    state->lastTerminator = terminator;
    if (state->current.fields.isEmpty()) {
        // -1 comes from csv_fini, for a last record without a line end. In "a\r\n\r\nb" the first
        // CR ends row 1, its LF is passed over, the second CR counts the blank row 2, and b
        // becomes row 3.
        if (terminator == -1 || (terminator == '\n' && previous == '\r'))
            return;
        ++state->rowsDone;
        return;
    }
    ++state->rowsDone;
    state->current.row = state->rowsDone;
    // A callback cannot halt libcsv, so after a stop the remaining records of the chunk still come
    // through here; they are counted and cleared but not handed over.
    if (!state->stopped && !(*state->handler)(state->current))
        state->stopped = true;
    state->current.fields.clear();
}

// Owns one libcsv parser.
class Parser {
public:
    Parser(char delimiter)
    {
        // CSV_REPALL_NL makes libcsv call the record callback for blank lines too; without it the
        // row numbers would fall behind after the first one.
        m_ok = csv_init(&m_parser, CSV_REPALL_NL) == 0;
        csv_set_delim(&m_parser, static_cast<unsigned char>(delimiter));
        csv_set_space_func(&m_parser, isPadding);
    }
    ~Parser() { csv_free(&m_parser); }
    // A copy would hold the same libcsv buffer and free it a second time.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return m_ok; }
    csv_parser* get() { return &m_parser; }

private:
    csv_parser m_parser{};
    bool m_ok = false;
};

} // namespace

CsvReader::CsvReader(QString path, TableInfo info, int bomLength)
    : m_path(std::move(path))
    , m_info(info)
    , m_bomLength(bomLength)
{
}

Result<std::unique_ptr<TableReader>> CsvReader::open(const QString& path,
                                                     const TableOptions& options)
{
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("无法打开文件“%1”：%2").arg(name, file.errorString()));

    TableInfo info;
    info.kind = TableKind::DelimitedText;
    info.size = file.size();
    int bomLength = 0;
    const auto bom = byteOrderMark(file.peek(4));
    if (options.encoding) {
        info.encoding = *options.encoding;
        // A mark is skipped only when it belongs to the encoding asked for; otherwise its bytes
        // stay part of the text.
        if (bom && bom->encoding == info.encoding)
            bomLength = bom->length;
    } else {
        const DetectedEncoding detected = detectEncoding(file);
        if (detected.readError) {
            return failure(QStringLiteral("读取文件“%1”时出错：%2").arg(name, file.errorString()));
        }
        info.encoding = detected.encoding;
        bomLength = detected.bomLength;
    }

    file.seek(bomLength);
    const QByteArray head = file.read(kSampleSize);
    if (head.isEmpty() && bomLength > 0)
        return failure(QStringLiteral("文件“%1”是空的。").arg(name));
    QStringDecoder decoder = makeDecoder(info.encoding);
    const QString sample = decoder.decode(head);
    // Right after the sample is read, atEnd() tells whether it reached the end of the file, and so
    // whether its last line is complete enough to count.
    info.delimiter = options.delimiter ? *options.delimiter : detectDelimiter(sample, file.atEnd());
    return std::unique_ptr<TableReader>(new CsvReader(path, info, bomLength));
}

// Counts each candidate per line, then looks for the count that the most lines share. For the
// lines "a;b;c", "1,5;2;3" and "4;5;6" the comma has one line with one, the semicolon three lines
// with two, so the semicolon wins.
char CsvReader::detectDelimiter(QStringView sample, bool sampleIsWholeFile)
{
    constexpr std::array<char, 3> candidates{',', '\t', ';'};
    std::vector<std::array<int, 3>> lines;
    std::array<int, 3> counts{};
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < sample.size() && int(lines.size()) < kSampleLines; ++i) {
        const QChar c = sample[i];
        if (c == u'"') {
            // A doubled quote flips this twice and so leaves the state as it was.
            quoted = !quoted;
        } else if (!quoted && (c == u'\n' || c == u'\r')) {
            // Blank lines, and the LF of a CR LF, must not use up the limited number of sample
            // lines.
            if (any)
                lines.push_back(counts);
            counts = {};
            any = false;
        } else if (!quoted) {
            any = true;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (c == QLatin1Char(candidates[k]))
                    ++counts[k];
            }
        }
    }
    if (any && sampleIsWholeFile)
        lines.push_back(counts);

    char best = ',';
    int bestLines = 0;
    int bestFields = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        std::map<int, int> frequency; // count per line -> lines with that count
        for (const auto& line : lines) {
            if (line[k] > 0)
                ++frequency[line[k]];
        }
        for (const auto& [count, linesWithCount] : frequency) {
            // With equally many lines the higher count wins; if that is equal too, the earlier
            // candidate stays.
            if (linesWithCount > bestLines || (linesWithCount == bestLines && count > bestFields)) {
                best = candidates[k];
                bestLines = linesWithCount;
                bestFields = count;
            }
        }
    }
    return best;
}

// Records reach the handler while the file is still being read, so a failure or a cancel can
// follow records already handed over.
ReadResult CsvReader::read(const RecordHandler& onRecord, const ProgressHandler& progress)
{
    const QString name = QFileInfo(m_path).fileName();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("无法打开文件“%1”：%2").arg(name, file.errorString()));
    if (!file.seek(m_bomLength))
        return failure(QStringLiteral("读取文件“%1”时出错：%2").arg(name, file.errorString()));

    Parser parser(m_info.delimiter);
    if (!parser.ok())
        return failure(QStringLiteral("内存不足，无法读取文件“%1”。").arg(name));

    ParserState state;
    state.handler = &onRecord;
    QStringDecoder decoder = makeDecoder(m_info.encoding);
    const QString encoding = encodingName(m_info.encoding);
    if (!decoder.isValid())
        return failure(QStringLiteral("本系统不支持 %1 编码。").arg(encoding));

    // To be called once the text before the bad bytes has been parsed: only then is rowsDone + 1
    // the row that holds them.
    const auto undecodable = [&] {
        return failure(QStringLiteral("文件“%1”第 %2 行含有不是 %3 文本的字节。请确认文件的编码，"
                                      "或在预览中换一种编码。")
                           .arg(name)
                           .arg(state.rowsDone + 1)
                           .arg(encoding));
    };
    // Feeds decoded text to the parser, up to the first character the decoder
    // could not decode; false when there was one.
    const auto feed = [&](const QString& text, bool& parseFailed) {
        qsizetype end = text.size();
        // The replacement character marks the place only when the decoder reports an error, since
        // a file may hold that character itself.
        const bool bad = decoder.hasError();
        if (bad) {
            end = text.indexOf(QChar(QChar::ReplacementCharacter));
            if (end < 0)
                end = text.size();
        }
        const QByteArray utf8 = QStringView(text).left(end).toUtf8();
        // csv_parse returns the number of bytes it took, which is short of the length only on an
        // error.
        parseFailed = csv_parse(parser.get(), utf8.constData(), std::size_t(utf8.size()), onField,
                                onRecordEnd, &state) != std::size_t(utf8.size());
        return !bad;
    };

    // UTF-8 goes to the parser as it stands, checked on the way; the other
    // encodings are decoded and given to it as UTF-8.
    const bool utf8 = m_info.encoding == TextEncoding::Utf8;
    // Kept across the chunks, because a character may be split between two of them.
    Utf8Validator validator;
    const auto feedRaw = [&](const QByteArray& raw, bool& parseFailed) {
        const qsizetype bad = validator.feed(raw);
        const qsizetype end = bad < 0 ? raw.size() : bad;
        parseFailed = csv_parse(parser.get(), raw.constData(), std::size_t(end), onField,
                                onRecordEnd, &state) != std::size_t(end);
        return bad < 0;
    };

    while (!file.atEnd()) {
        const QByteArray raw = file.read(kChunkSize);
        // Before the end of the file an empty read means an error; going on would repeat the loop
        // without end.
        if (raw.isEmpty())
            return failure(QStringLiteral("读取文件“%1”时出错：%2").arg(name, file.errorString()));
        bool parseFailed = false;
        const bool decoded =
            utf8 ? feedRaw(raw, parseFailed) : feed(decoder.decode(raw), parseFailed);
        if (parseFailed) {
            return failure(QStringLiteral("文件“%1”第 %2 行无法解析：%3")
                               .arg(name)
                               .arg(state.rowsDone + 1)
                               .arg(QString::fromUtf8(csv_strerror(csv_error(parser.get())))));
        }
        if (!decoded)
            return undecodable();
        // Comes after the error checks, so a fault in the same chunk is reported even if the
        // handler stopped on an earlier record.
        if (state.stopped)
            return ReadEnd::Stopped;
        // The buffer grows with the longest field and is looked at once per chunk, so a field can
        // pass the limit by about a chunk before the read ends.
        if (qsizetype(csv_get_buffer_size(parser.get())) > kMaxFieldBytes) {
            return failure(
                QStringLiteral("文件“%1”第 %2 行的一个字段超过 1 MB，文件中可能有没有闭合的引号。")
                    .arg(name)
                    .arg(state.rowsDone + 1));
        }
        if (progress && !progress(file.pos(), file.size()))
            return ReadEnd::Cancelled;
    }

    // A character cut off at the end of the file: UTF-16 needs whole pairs of
    // bytes; the other decoders reject a line end that follows a lead byte.
    if (m_info.encoding == TextEncoding::Utf16LE || m_info.encoding == TextEncoding::Utf16BE) {
        // For example, 9 bytes with a mark of 2 leave 7, which ends in half a unit.
        if ((file.size() - m_bomLength) % 2 != 0)
            return undecodable();
    } else if (utf8) {
        if (!validator.complete())
            return undecodable();
    } else {
        bool parseFailed = false;
        // When the text is whole, this line end reaches the parser as well: it ends a last record
        // that had none, or at most counts a blank row, for which the handler is not called.
        if (!feed(decoder.decode(QByteArrayView("\n")), parseFailed))
            return undecodable();
    }

    // libcsv reports an open quote at the end only in its strict mode, which
    // also rejects the stray quotes spreadsheets leave in unquoted fields; its
    // state tells the same: a field begun inside quotes.
    constexpr int kFieldBegun = 2;
    const bool openQuote = parser.get()->pstate == kFieldBegun && parser.get()->quoted;
    // Taken before csv_fini, which may end the last record and raise rowsDone.
    const qint64 rowOfLastRecord = state.rowsDone + 1;
    // The open quote is tested first, so that the runaway field is not handed over as a record by
    // csv_fini.
    if (openQuote || csv_fini(parser.get(), onField, onRecordEnd, &state) != 0) {
        return failure(
            QStringLiteral("文件“%1”第 %2 行有一个没有闭合的引号，从那里到文件末尾都成了一个字段。")
                .arg(name)
                .arg(rowOfLastRecord));
    }
    // The last record may have come only from csv_fini, so the handler's answer is looked at once
    // more.
    if (state.stopped)
        return ReadEnd::Stopped;
    return ReadEnd::Finished;
}

} // namespace tarvolin::transfer
