/*
 * Reads a mailbox over IMAP in blocking style: each wait for the server runs a nested event loop,
 * so other slots of the thread can run inside a call. A session starts with open, which connects,
 * insists on encryption and logs in; examine then picks the mailbox, uidsAfter lists messages,
 * fetch hands them over in batches and close ends the session. These steps go through command,
 * which sends one tagged command and reads until the line with the same tag, passing untagged
 * lines to the caller's callback. Received bytes collect in m_buffer, while m_closed and m_failure
 * carry the end of the connection and its reason to later calls.
 */
#include "mail/imap_reader.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <charconv>

namespace tarvolin {

namespace {

constexpr const char* kClientVersion = "1";

// A string argument of a command: quoted when it holds only printable
// ASCII, else nothing (it goes as a literal).
std::optional<QByteArray> quoted(const QByteArray& text)
{
    // An empty text gives "" with its quotes, which is still a valid argument, and a"b becomes
    // "a\"b".
    QByteArray out = "\"";
    for (const char c : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xE5 would be negative
        // there. The range also excludes CR and LF, so an argument cannot end the command line
        // early.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e)
            return std::nullopt;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// The number of a literal that ends the line ("… {123}"), or -1.
qint64 literalAtEnd(const QByteArray& line)
{
    // The closing brace must be the very last byte, because a literal's bytes begin directly after
    // the line end. "BODY[]<0> {123}" gives 123, while "{123})" is ordinary text and gives -1.
    if (!line.endsWith('}'))
        return -1;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0)
        return -1;
    qint64 size = -1;
    const char* first = line.constData() + open + 1;
    const char* last = line.constData() + line.size() - 1;
    if (first == last)
        return -1;
    const auto [end, error] = std::from_chars(first, last, size);
    // The whole text between the braces must be a number that fits: "{12x}" stops at the x and a
    // number too large for 64 bits sets the error, so both give -1.
    if (error != std::errc() || end != last)
        return -1;
    return size;
}

// The tagged answer's status word: OK, NO or BAD.
QByteArray statusOf(const QByteArray& line, const QByteArray& tag)
{
    // Skips the tag and one space: for "T7 NO denied" and the tag "T7" the rest is "NO denied" and
    // the result is "NO". Callers rebuild the tag from m_tag, so they must check the status before
    // they send another command.
    const QByteArray rest = line.mid(tag.size() + 1);
    const qsizetype space = rest.indexOf(' ');
    return (space < 0 ? rest : rest.left(space)).toUpper();
}

// Finds the first number that follows the word and one space, in any letter case, or gives -1. The
// required space keeps "UID" from matching inside "UIDNEXT 8", and the word boundary keeps it from
// matching the end of a longer word.
qint64 numberAfter(const QByteArray& text, const char* word)
{
    static thread_local QHash<QByteArray, QRegularExpression> patterns;
    QRegularExpression& pattern = patterns[word];
    // A new entry of the hash holds an empty pattern, which marks a word seen for the first time
    // on this thread; later calls reuse the compiled expression.
    if (!pattern.isValid() || pattern.pattern().isEmpty())
        pattern = QRegularExpression(QStringLiteral("\\b%1 (\\d+)").arg(QLatin1StringView(word)),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(text));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

} // namespace

// Takes over the given transport, or makes a TcpSmtpTransport when given null.
ImapReader::ImapReader(std::unique_ptr<SmtpTransport> transport)
    : m_transport(transport ? std::move(transport) : std::make_unique<TcpSmtpTransport>())
{
    QObject::connect(m_transport.get(), &SmtpTransport::disconnected, m_transport.get(), [this] {
        m_closed = true;
        // A reason recorded earlier, such as a timeout or the server's BYE text, is more exact
        // than a lost connection and must not be overwritten.
        if (m_failure.isEmpty())
            m_failure = imaptext::lost(m_server);
    });
}

ImapReader::~ImapReader()
{
    m_transport->abort();
}

// Brings the connection to the point where a login may be sent: connected, greeted and encrypted.
// State left by an earlier session is reset first, but m_tag counts on. Every return after the
// links are made calls unlink first, since their handlers refer to local variables of this call.
Result<> ImapReader::connect(const MailboxAccount& account)
{
    m_server = account.server;
    m_timeoutMs = account.timeoutMs;
    m_buffer.clear();
    m_failure.clear();
    m_closed = false;
    m_transport->setExtraCaCertificates(account.extraCaCertificates);
    QEventLoop loop;
    QString problem;
    bool done = false;
    const auto finish = [&](const QString& text) {
        problem = text;
        done = true;
        loop.quit();
    };
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] { finish(imaptext::kTimedOut); });
    QList<QMetaObject::Connection> links{
        QObject::connect(m_transport.get(), &SmtpTransport::connected, &loop, [&] { finish({}); }),
        QObject::connect(m_transport.get(), &SmtpTransport::failed, &loop,
                         [&](SmtpTransport::Failure, const QString& description) {
                             finish(QStringLiteral("无法连接邮箱服务器 %1:%2 (%3)")
                                        .arg(account.server)
                                        .arg(account.port)
                                        .arg(description));
                         }),
        QObject::connect(m_transport.get(), &SmtpTransport::tlsFailed, &loop,
                         [&](const QString& reason) {
                             finish(QStringLiteral("邮箱服务器 %1 的 TLS 加密失败: %2")
                                        .arg(account.server, reason));
                         }),
        QObject::connect(m_transport.get(), &SmtpTransport::encrypted, &loop, [&] { finish({}); }),
    };
    const auto wait = [&]() -> Result<> {
        // The signal may have come before the wait began, even during the connect call itself.
        // Starting the loop then would sit until the timeout, as nothing would be left to quit it.
        if (!done) {
            timer.start(m_timeoutMs);
            loop.exec();
            timer.stop();
        }
        // Made ready for a second wait: with STARTTLS the same handlers first report the
        // connection and later the handshake.
        done = false;
        if (!problem.isEmpty()) {
            m_transport->abort();
            return failure(problem);
        }
        return {};
    };
    const auto unlink = [&] {
        for (const QMetaObject::Connection& link : std::as_const(links))
            QObject::disconnect(link);
    };
    if (account.security == MailboxSecurity::Ssl)
        m_transport->connectToHostEncrypted(account.server, account.port);
    else
        m_transport->connectToHost(account.server, account.port);
    if (Result<> connected = wait(); !connected) {
        unlink();
        return connected;
    }
    const Result<QByteArray> greeting = readLine();
    if (!greeting) {
        unlink();
        return failure(greeting.error().text);
    }
    // A server that greets with "* BYE" is turned away here, and its own words go into the
    // message.
    if (!greeting->startsWith("* OK") && !greeting->startsWith("* PREAUTH")) {
        unlink();
        m_transport->abort();
        return failure(imaptext::refused(QStringLiteral("连接"), *greeting));
    }
    if (account.security == MailboxSecurity::StartTls) {
        const Result<QByteArray> answer = command("STARTTLS");
        if (!answer) {
            unlink();
            return failure(answer.error().text);
        }
        if (statusOf(*answer, QByteArray("T") + QByteArray::number(m_tag)) != "OK") {
            unlink();
            m_transport->abort();
            return failure(imaptext::kNoStartTls);
        }
        // Nothing read before the handshake counts after it.
        m_buffer.clear();
        m_transport->startClientEncryption();
        if (Result<> encrypted = wait(); !encrypted) {
            unlink();
            return encrypted;
        }
    }
    unlink();
    // Checked for every security setting, after the handshake if there is one. open sends LOGIN
    // only when connect succeeds, so this check keeps the password off an unencrypted connection.
    if (!m_transport->isEncrypted()) {
        m_transport->abort();
        return failure(QStringLiteral("与邮箱服务器 %1 的连接没有加密").arg(account.server));
    }
    return {};
}

Result<> ImapReader::open(const MailboxAccount& account, const QString& password)
{
    if (Result<> connected = connect(account); !connected)
        return connected;
    QByteArray text = "LOGIN";
    QList<QByteArray> literals;
    // Each argument goes quoted if it can, else as a literal announced by its size in bytes, not
    // characters: a password of two Chinese characters takes 6 bytes in UTF-8 and is announced as
    // " {6}". The list of literals must keep the order of these markers, because command pairs
    // them by position.
    for (const QByteArray& argument : {account.user.toUtf8(), password.toUtf8()}) {
        if (const std::optional<QByteArray> q = quoted(argument)) {
            text += ' ' + *q;
        } else {
            literals.append(argument);
            text += " {" + QByteArray::number(argument.size()) + '}';
        }
    }
    const Result<QByteArray> answer = command(text, {}, literals);
    text.fill('*'); // the password's bytes are not kept
    if (!answer)
        return failure(answer.error().text);
    if (statusOf(*answer, QByteArray("T") + QByteArray::number(m_tag)) != "OK") {
        // Drops only the tag, so "T1 NO Login failed" is shown as "NO Login failed".
        QByteArray said = answer->mid(answer->indexOf(' ') + 1);
        m_transport->abort();
        return failure(QStringLiteral("邮箱服务器 %1 拒绝了登录 %2: %3")
                           .arg(account.server, account.user, QString::fromUtf8(said).trimmed()));
    }
    // The client names itself (RFC 2971): NetEase's servers refuse to open
    // a mailbox for a client that has not ("Unsafe Login"). A server
    // without ID answers BAD, which changes nothing.
    const Result<QByteArray> named =
        command("ID (\"name\" \"Tarvolin\" \"version\" \"" + QByteArray(kClientVersion) + "\")");
    if (!named)
        return failure(named.error().text);
    return {};
}

// Opens the mailbox with EXAMINE, the read-only form of SELECT, and gathers its numbers from the
// untagged lines that come before the tagged answer.
Result<MailboxStatus> ImapReader::examine(const QString& mailbox)
{
    MailboxStatus status;
    // A mailbox name of other than printable ASCII would need modified
    // UTF-7; the scan reads INBOX and names given in ASCII.
    const std::optional<QByteArray> name = quoted(mailbox.toUtf8());
    if (!name)
        return failure(QStringLiteral("邮箱名只能用英文字母、数字和符号: %1").arg(mailbox));
    const Result<QByteArray> answer = command(
        "EXAMINE " + *name, [&](const QByteArray& line, const QList<QByteArray>&) -> Result<> {
            // This arrives as "* OK [UIDVALIDITY 42] ..."; a line without the word gives -1 and
            // leaves the status as it was.
            if (const qint64 v = numberAfter(line, "UIDVALIDITY"); v >= 0)
                status.uidValidity = v;
            if (const qint64 v = numberAfter(line, "UIDNEXT"); v >= 0)
                status.uidNext = v;
            if (line.toUpper().endsWith(" EXISTS"))
                status.exists = line.mid(2, line.indexOf(' ', 2) - 2).toLongLong();
            return {};
        });
    if (!answer)
        return failure(answer.error().text);
    if (statusOf(*answer, QByteArray("T") + QByteArray::number(m_tag)) != "OK")
        return failure(imaptext::refused(QStringLiteral("打开邮箱 %1").arg(mailbox), *answer));
    return status;
}

// Lists the UIDs above the given one, ascending and without duplicates. fetch relies on that order
// for its binary search.
Result<std::vector<qint64>> ImapReader::uidsAfter(qint64 after)
{
    std::vector<qint64> uids;
    const Result<QByteArray> answer =
        command("UID SEARCH UID " + QByteArray::number(after + 1) + ":*",
                [&](const QByteArray& line, const QList<QByteArray>&) {
                    if (!line.toUpper().startsWith("* SEARCH"))
                        return Result<>();
                    // The text after "* SEARCH" starts with a space, so the first word is empty;
                    // it fails the conversion and is skipped. A search without hits thus gives an
                    // empty list.
                    for (const QByteArray& word : line.mid(8).split(' ')) {
                        bool ok = false;
                        const qint64 uid = word.toLongLong(&ok);
                        // "n:*" names the last message even when its UID is below n.
                        if (ok && uid > after)
                            uids.push_back(uid);
                    }
                    return Result<>();
                });
    if (!answer)
        return failure(answer.error().text);
    if (statusOf(*answer, QByteArray("T") + QByteArray::number(m_tag)) != "OK")
        return failure(imaptext::refused(QStringLiteral("搜索邮件"), *answer));
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// Fetches in groups of at most kFetchBatch and calls handOver once for each group, even when no
// message of it came back. The UIDs must be ascending. An error stops the loop, but groups handed
// over before it stay with the caller. If kFetchBatch were 50, then 120 UIDs would go as 50, 50
// and 20.
Result<> ImapReader::fetch(const std::vector<qint64>& uids, const Batch& handOver)
{
    for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
        const std::size_t end = std::min(uids.size(), at + std::size_t(kFetchBatch));
        QByteArray set;
        for (std::size_t i = at; i < end; ++i) {
            if (!set.isEmpty())
                set += ',';
            set += QByteArray::number(uids[i]);
        }
        // The messages of this batch, handed over in UID order once the
        // command has ended, so that a message is never taken half.
        std::vector<FetchedMessage> batch;
        // PEEK keeps the server from marking the messages as seen. The "<0.n>" asks for the first
        // n bytes only, so a large message arrives shortened and within the limit that command
        // sets for a literal.
        const Result<QByteArray> answer =
            command("UID FETCH " + set + " (UID RFC822.SIZE BODY.PEEK[]<0." +
                        QByteArray::number(kMaxMessageBytes) + ">)",
                    [&](const QByteArray& line, const QList<QByteArray>& literals) -> Result<> {
                        // "* n FETCH (UID u RFC822.SIZE s BODY[]<0> {k}" literal ")"
                        if (!line.toUpper().contains(" FETCH "))
                            return {};
                        FetchedMessage fetched;
                        // The line holds only the protocol text, before and after the literal, so
                        // a "UID 5" written inside a mail cannot be taken for the message's UID.
                        fetched.uid = numberAfter(line, "UID");
                        const qint64 size = numberAfter(line, "RFC822.SIZE");
                        if (!literals.isEmpty())
                            fetched.bytes = literals.last();
                        // With a size of 5000 and 3000 bytes received the message counts as cut.
                        // If the server gave no size the value is -1 and the message counts as
                        // whole.
                        fetched.cut = size > fetched.bytes.size();
                        // Only the messages asked for, with their text: a
                        // server may tell of other messages' flags on the way.
                        const auto first = uids.begin() + std::ptrdiff_t(at);
                        const auto last = uids.begin() + std::ptrdiff_t(end);
                        if (!literals.isEmpty() && std::binary_search(first, last, fetched.uid))
                            batch.push_back(std::move(fetched));
                        return {};
                    });
        if (!answer)
            return failure(answer.error().text);
        if (statusOf(*answer, QByteArray("T") + QByteArray::number(m_tag)) != "OK")
            return failure(imaptext::refused(QStringLiteral("读取邮件"), *answer));
        std::sort(batch.begin(), batch.end(),
                  [](const FetchedMessage& a, const FetchedMessage& b) { return a.uid < b.uid; });
        // A failure from handOver ends the fetch before the next group is requested.
        if (Result<> taken = handOver(batch); !taken)
            return taken;
    }
    return {};
}

// Says goodbye only while the connection stands, and ignores the outcome because the transport is
// dropped either way.
void ImapReader::close()
{
    if (!m_closed && m_transport->isConnected()) {
        (void)command("LOGOUT");
    }
    m_transport->abort();
    m_closed = true;
}

Result<> ImapReader::write(const QByteArray& bytes)
{
    if (m_closed || !m_transport->write(bytes))
        return failure(m_failure.isEmpty() ? imaptext::lost(m_server) : m_failure);
    return {};
}

// Returns once there is something to read. The timeout covers this one wait, not a whole command,
// so a slow answer may take longer in total as long as bytes keep coming.
Result<> ImapReader::waitForBytes()
{
    // Looked at before m_closed, so that bytes which arrived before the connection ended can still
    // be read.
    if (m_transport->bytesAvailable() > 0)
        return {};
    if (m_closed)
        return failure(m_failure.isEmpty() ? imaptext::lost(m_server) : m_failure);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    const QMetaObject::Connection ready =
        QObject::connect(m_transport.get(), &SmtpTransport::readyRead, &loop, &QEventLoop::quit);
    const QMetaObject::Connection gone =
        QObject::connect(m_transport.get(), &SmtpTransport::disconnected, &loop, &QEventLoop::quit);
    timer.start(m_timeoutMs);
    loop.exec();
    QObject::disconnect(ready);
    QObject::disconnect(gone);
    // Bytes count first here too: the loop may have ended by a disconnect or the timer while data
    // was already waiting.
    if (m_transport->bytesAvailable() > 0)
        return {};
    if (timedOut) {
        m_transport->abort();
        m_closed = true;
        m_failure = imaptext::kTimedOut;
    }
    return failure(m_failure.isEmpty() ? imaptext::lost(m_server) : m_failure);
}

Result<QByteArray> ImapReader::readLine()
{
    qsizetype searched = 0;
    for (;;) {
        // Starts one byte before the part already searched, because a read may split the line end:
        // after "abc\r" the search resumes at 3 and finds the "\r\n" once the "\n" has come.
        const qsizetype end = m_buffer.indexOf("\r\n", std::max<qsizetype>(0, searched - 1));
        if (end >= 0) {
            QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            return line;
        }
        searched = m_buffer.size();
        if (m_buffer.size() > kMaxLineBytes) {
            m_transport->abort();
            m_closed = true;
            m_failure = imaptext::tooLarge(m_buffer.size());
            return failure(m_failure);
        }
        if (Result<> more = waitForBytes(); !more)
            return failure(more.error().text);
        // The check above leaves at most kMaxLineBytes in the buffer, so this asks for at least
        // two bytes and the buffer stays within kMaxLineBytes + 2.
        m_buffer += m_transport->read(kMaxLineBytes + 2 - m_buffer.size());
    }
}

// Takes exactly size bytes, line ends included, as a literal is bounded by its count alone. Part
// of it may already be in m_buffer from readLine, and whatever lies beyond it stays there for the
// next line.
Result<QByteArray> ImapReader::readLiteral(qint64 size)
{
    while (m_buffer.size() < size) {
        if (Result<> more = waitForBytes(); !more)
            return failure(more.error().text);
        m_buffer += m_transport->read(size - m_buffer.size());
    }
    QByteArray literal = m_buffer.left(size);
    m_buffer.remove(0, size);
    return literal;
}

// Sends one command and returns its final line, whether OK, NO or BAD; only a broken exchange is a
// failure, so callers must check statusOf. For each literal the text must hold a " {n}" marker
// with its size, in the same order. Without a callback, untagged lines are read and dropped.
Result<QByteArray> ImapReader::command(const QByteArray& text, const Untagged& untagged,
                                       const QList<QByteArray>& literals)
{
    const QByteArray tag = "T" + QByteArray::number(++m_tag);
    // A command with literals goes in parts: each part ends with "{n}",
    // and the literal follows once the server has said "+" to go on.
    QList<QByteArray> parts;
    if (literals.isEmpty()) {
        parts.append(tag + ' ' + text + "\r\n");
    } else {
        QByteArray rest = tag + ' ' + text;
        for (const QByteArray& literal : literals) {
            const QByteArray marker = " {" + QByteArray::number(literal.size()) + '}';
            const qsizetype at = rest.indexOf(marker);
            // LOGIN with a quoted user and a password of 5 bytes is sent as "T1 LOGIN "u" {5}",
            // then the 5 bytes, then an empty rest whose line end closes the command.
            parts.append(rest.left(at + marker.size()) + "\r\n");
            rest = rest.mid(at + marker.size());
        }
        parts.append(rest + "\r\n");
    }
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (Result<> written = write(parts[i]); !written)
            return failure(written.error().text);
        if (i + 1 == parts.size())
            break;
        const Result<QByteArray> go = readLine();
        if (!go)
            return go;
        if (!go->startsWith('+'))
            return *go; // the tagged refusal
        if (Result<> written = write(literals[i]); !written)
            return failure(written.error().text);
    }
    for (;;) {
        Result<QByteArray> line = readLine();
        if (!line)
            return line;
        // The space after the tag keeps T1 from matching an answer to T12.
        if (line->startsWith(tag + ' '))
            return line;
        // The reason is only stored and reading goes on, because a BYE also comes before the
        // tagged answer to LOGOUT. If the connection then drops, the server's words are reported.
        if (line->startsWith("* BYE")) {
            m_failure = QStringLiteral("邮箱服务器 %1 结束了连接: %2")
                            .arg(m_server, QString::fromUtf8(line->mid(6)).trimmed());
        }
        // An untagged line with its literals.
        QByteArray whole = *line;
        QList<QByteArray> bodies;
        qint64 literal = literalAtEnd(whole);
        qint64 total = 0;
        // A line goes on after each literal, so the pieces are joined and the bytes kept apart: "*
        // 5 FETCH (UID 9 BODY[] {3}", "abc" and ")" give one line ending in "{3})" and one body,
        // "abc".
        while (literal >= 0) {
            total += literal;
            // Both limits, for one literal and for all of a line together, are checked on the
            // announced size, before any of that literal is awaited.
            if (literal > kMaxMessageBytes + 64 * 1024 || total > kMaxLineBytes) {
                m_transport->abort();
                m_closed = true;
                m_failure = imaptext::tooLarge(literal);
                return failure(m_failure);
            }
            const Result<QByteArray> bytes = readLiteral(literal);
            if (!bytes)
                return failure(bytes.error().text);
            bodies.append(*bytes);
            const Result<QByteArray> next = readLine();
            if (!next)
                return next;
            whole += *next;
            // Only the new piece is examined. Were it empty, the joined line would still end with
            // the old "{n}" and the same count would be read twice.
            literal = literalAtEnd(*next);
        }
        if (untagged) {
            // A failure from the callback returns at once and leaves the rest of the answer
            // unread.
            if (Result<> taken = untagged(whole, bodies); !taken)
                return failure(taken.error().text);
        }
    }
}

namespace imaptext {

QString lost(const QString& server)
{
    return QStringLiteral("与邮箱服务器 %1 的连接中断了").arg(server);
}

QString tooLarge(qint64 size)
{
    return QStringLiteral("邮箱服务器发来的一段数据过大 (%1 字节), 扫描中止").arg(size);
}

QString refused(const QString& what, const QByteArray& answer)
{
    // Cuts the text up to the first space, which is the tag or the "*" of a greeting: "T4 NO no
    // such mailbox" is shown as "NO no such mailbox".
    return QStringLiteral("邮箱服务器拒绝了%1: %2")
        .arg(what, QString::fromUtf8(answer.mid(answer.indexOf(' ') + 1)).trimmed());
}

} // namespace imaptext

} // namespace tarvolin
