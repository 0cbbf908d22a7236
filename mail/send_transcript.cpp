/*
 * Turns the events and the final result of a send into transcript lines, either as strings in a
 * list or as UTF-8 bytes. The list form chooses the wording by event type and passes every line
 * through one helper that makes control characters visible. The byte form writes the two line
 * kinds handled there directly, recipients and server replies, straight into the output.
 * Everything else it sends through the list form and then encodes. The wording of those two kinds
 * therefore stands in both forms and has to be changed in both together.
 */
#include "mail/send_transcript.h"

#include "mail/smtp_message.h"

#include <QStringBuilder>

#include <cstring>

namespace tarvolin {

namespace {

using namespace send_event;

// Every line of the list form goes in here, so callers can join in server or address text as it
// came. appendLines() relies on this too, since it ends each entry with exactly one line break.
void add(QStringList& out, const QString& line)
{
    out.append(visibleText(line));
}

// There is no default case, so a compiler that checks enum switches can point out a new kind. A
// value outside the cases gives an empty text, which append() still adds as a line.
QString noteText(Note::Kind kind)
{
    switch (kind) {
    case Note::Kind::WaitingForGreeting:
        return QStringLiteral("等待服务器的问候……");
    case Note::Kind::TlsStarting:
        return QStringLiteral("------开始 TLS 加密------");
    case Note::Kind::TlsEstablished:
        return QStringLiteral("------TLS 加密已建立------");
    case Note::Kind::LoggedIn:
        return QStringLiteral("------登录成功------");
    case Note::Kind::Stopping:
        return QStringLiteral("正在停止发送……");
    case Note::Kind::Quitting:
        return QStringLiteral("------关闭连接------");
    case Note::Kind::ConnectionRenewed:
        return QStringLiteral("------连接已经关闭, 将重新连接------");
    }
    return {};
}

// When a paced send goes on: the time alone today, else the date with it.
QString whenText(const QDateTime& until)
{
    // The day is compared when the line is made: a wait that begins at 23:58 and ends at 00:03
    // shows the date as well. An invalid time never equals today and formats as empty text below.
    if (until.date() == QDate::currentDate())
        return until.toString(QStringLiteral("HH:mm:ss"));
    return until.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Rounds up at each step, so the text never names a shorter wait than the real one: 90500 ms gives
// 91 秒, and 121000 ms gives (121 + 59) / 60 = 3 分钟.
QString waitText(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    // The limit is tested after rounding: 119000 ms still shows 119 秒, while 119001 ms becomes 120
    // seconds and shows 2 分钟.
    if (seconds < 120)
        return QStringLiteral("%1 秒").arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 120)
        return QStringLiteral("%1 分钟").arg(minutes);
    // Reached from 120 minutes on: 7200000 ms gives 120 minutes, shown as 2 小时 0 分钟.
    return QStringLiteral("%1 小时 %2 分钟").arg(minutes / 60).arg(minutes % 60);
}

QString pacedText(const Paced& e)
{
    switch (e.kind) {
    case Paced::Kind::Wait:
        // The three texts go into one arg() call, which fills all places at once, so a percent
        // sign with a digit inside the reason is not taken for a place.
        return QStringLiteral("------%1: 等待 %2, 在 %3 发送下一封邮件------")
            .arg(e.reason, waitText(e.waitMs), whenText(e.until));
    case Paced::Kind::ReconnectAfterWait:
        return QStringLiteral("------%1: 等待 %2, 先关闭连接, 在 %3 重新连接后继续发送------")
            .arg(e.reason, waitText(e.waitMs), whenText(e.until));
    case Paced::Kind::Reconnect:
        return QStringLiteral("------%1: 关闭这个连接, 马上重新连接后继续发送------").arg(e.reason);
    case Paced::Kind::FewerRecipients:
        return QStringLiteral("------%1: 以后每封邮件最多 %2 个收件人, 继续发送------")
            .arg(e.reason)
            .arg(e.recipients);
    // A pause from 07:00 until 09:00 the same day leaves out 今天不再发送, and one until tomorrow
    // includes it. The isValid() test comes first because a null date compares as earlier than
    // today and would pass for a pause that ends today.
    case Paced::Kind::PauseForDay:
        // A pause until later today (the allowed hours begin) says so.
        return QStringLiteral("------%1: %2发送任务暂停; %3 以后可以继续发送 "
                              "(窗口中的继续发送, 或 tarvolin-cli run resume)------")
            .arg(e.reason,
                 e.until.isValid() && e.until.date() <= QDate::currentDate()
                     ? QString()
                     : QStringLiteral("今天不再发送, "),
                 e.until.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    case Paced::Kind::PauseAccount:
        return QStringLiteral(
                   "------%1: 这个账户要等待 %2, 先停止用它发送; %3 以后可以再用它------")
            .arg(e.reason, waitText(e.waitMs), whenText(e.until));
    // The reason is the whole line here, without the dashes that frame the other kinds.
    case Paced::Kind::NotRecorded:
        return e.reason;
    }
    return {};
}

// Bytes appended to out without the general insertion's checks.
void put(QByteArray& out, QByteArrayView bytes)
{
    // The old size is taken before resize(), as the new bytes start there. The bytes must not lie
    // inside out itself, because resize() may move its buffer and leave the view dangling.
    const qsizetype at = out.size();
    out.resize(at + bytes.size());
    std::memcpy(out.data() + at, bytes.data(), std::size_t(bytes.size()));
}

// Text as visibleText() gives it, in UTF-8, appended to out: ASCII without
// control characters (nearly every address and server line) byte for byte.
void appendVisible(QStringView text, QByteArray& out)
{
    // Room is made for one byte per UTF-16 unit, which is exact only while the text is plain
    // ASCII. The write pointer is taken after resize(), which may have moved the buffer.
    const qsizetype start = out.size();
    out.resize(start + text.size());
    char* to = out.data() + start;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // The first character outside 0x20 to 0x7E ends the fast way: the bytes written so far and
        // the unused room are cut off, and the whole text is converted again. Text already in out
        // before start stays.
        if (u < 0x20 || u >= 0x7F) {
            out.truncate(start);
            put(out, visibleText(text).toUtf8());
            return;
        }
        *to++ = char(u);
    }
}

} // namespace

// Each event type needs its own handler: there is no catch-all, so a new type in the variant does
// not compile until it is given a line or an empty handler below. Lines are added after what out
// already holds.
void SendTranscript::append(const SendEvent& event, QStringList& out)
{
    std::visit(
        Overloaded{
            [&](const Connecting& e) {
                add(out, QStringLiteral("------连接到 ") + e.host + QStringLiteral("------"));
                if (e.tls)
                    add(out, QStringLiteral("------端口 %1, SSL/TLS 加密连接------").arg(e.port));
            },
            [&](const Connected&) { add(out, QStringLiteral("------连接完成------")); },
            [&](const ConnectFailed& e) { add(out, QStringLiteral("连接失败: ") + e.reason); },
            [&](const ReplyLine& e) { add(out, QStringLiteral("服务器返回数据 -> ") % e.text); },
            [&](const Note& e) { add(out, noteText(e.kind)); },
            [&](const BytesDropped& e) {
                add(out, QStringLiteral("丢弃服务器在 TLS 握手之前多发的 %1 个字节").arg(e.count));
            },
            [&](const AuthStarted& e) {
                // The stars are fixed text; only the mechanism's name is taken from the event.
                add(out, QStringLiteral("AUTH ") + e.mechanism + QStringLiteral(" ****"));
            },
            [&](const SessionFailed& e) { add(out, e.text); },
            [&](const RecipientWritten& e) {
                // One line for each recipient: made in one piece.
                add(out, QStringLiteral("发送到接收人: ") % e.address % QStringLiteral("  ( ") %
                             e.company % QStringLiteral(" )"));
            },
            [&](const RecipientRefused& e) {
                // Refused by the program: for its address, or for its
                // message (its own file missing, too large for the server).
                if (e.reply.code == 0 && !smtp::addressProblem(e.address).isEmpty())
                    add(out, QStringLiteral("接收人地址无效, 未发送: %1 (%2)")
                                 .arg(visibleText(e.address), e.reason));
                else if (e.reply.code == 0)
                    add(out, QStringLiteral("未发送: %1 (%2)").arg(e.address, e.reason));
                else
                    add(out, QStringLiteral("接收人被拒绝: %1  服务器返回: %2")
                                 .arg(e.address, e.reply.toString()));
            },
            [&](const RecipientsCarriedOver& e) {
                add(out, QStringLiteral("服务器限制每封邮件的接收人数 (%1 个), 余下 %2 "
                                        "个接收人在新的邮件事务中发送")
                             .arg(e.limit)
                             .arg(e.remaining));
            },
            [&](const TestFinished& e) {
                // A test that failed with an empty failure text adds no line at all.
                if (e.ok)
                    add(out, QStringLiteral("------连接测试成功------"));
                else if (!e.failure.isEmpty())
                    add(out, QStringLiteral("连接测试失败: ") + e.failure);
            },
            [&](const Paced& e) { add(out, pacedText(e)); },
            [&](const Closed&) { add(out, QStringLiteral("------连接已经关闭------")); },
            [&](const SendNotStarted& e) { add(out, QStringLiteral("发送失败: ") + e.reason); },
            [&](const AccountFailed& e) {
                add(out, QStringLiteral("------账户 %1 无法发送: %2; 这个发送任务不再用它------")
                             .arg(e.account, e.reason));
            },
            [&](const AccountSwitched& e) {
                add(out, QStringLiteral("------改用账户 %1 继续发送, 发件人 %2------")
                             .arg(e.to, e.sender));
            },
            [&](const RunPaused& e) {
                const QString when = e.until.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                // With one account the text speaks of that account, with more of all accounts
                // having reached their limits.
                const QString who = e.accounts > 1 ? QStringLiteral("所有账户都已达到限制")
                                                   : QStringLiteral("账户已达到限制");
                // When the run goes on by itself the line gives only the time; otherwise it adds
                // the command with the run's number, which the user needs to resume it.
                if (e.goesOn)
                    add(out, QStringLiteral("------%1 (%2), 发送任务暂停, 将于 %3 继续------")
                                 .arg(who, e.reason, when));
                else
                    add(out, QStringLiteral("------%1 (%2), 发送任务暂停; %3 以后可以继续发送 "
                                            "(tarvolin-cli run resume %4)------")
                                 .arg(who, e.reason, when)
                                 .arg(e.run));
            },
            [&](const RunGoesOn&) { add(out, QStringLiteral("------暂停结束, 继续发送------")); },
            [&](const RecipientsSuppressed& e) {
                add(out, QStringLiteral("------已屏蔽 %1 位收件人 (在屏蔽名单中, 不发送)------")
                             .arg(e.count));
            },
            // What the user counts rather than reads.
            [](const SessionReady&) {},
            [](const RecipientAccepted&) {},
            [](const TransactionQueued&) {},
            [](const TransactionFailed&) {},
            [](const Progress&) {},
            [](const PasswordAsked&) {},
            [](const NotConnected&) {},
            [](const RunEnded&) {},
        },
        event);
}

// Starts with an empty list on each call, so an event without a line gives an empty list.
QStringList SendTranscript::lines(const SendEvent& event)
{
    QStringList out;
    append(event, out);
    return out;
}

void SendTranscript::append(const SendResult& result, QStringList& out)
{
    switch (result.outcome) {
    case SendResult::Outcome::Completed:
        add(out, QStringLiteral("------发送完成------"));
        add(out, QStringLiteral("共 %1 个接收人: 服务器接受 %2 个, 拒绝 %3 个")
                     .arg(result.total)
                     .arg(result.accepted)
                     .arg(result.refused));
        break;
    case SendResult::Outcome::Failed:
        add(out, QStringLiteral("发送失败: %1 (服务器已接受 %2 个接收人的邮件, 共 %3 个接收人)")
                     .arg(result.failure)
                     .arg(result.accepted)
                     .arg(result.total));
        break;
    // The unsent count is derived, not stored: with 100 recipients, 60 accepted and 5 refused, 35
    // are told as unsent.
    case SendResult::Outcome::Stopped:
        add(out, QStringLiteral(
                     "发送已停止: 服务器已接受 %1 个接收人的邮件, 拒绝 %2 个, 余下 %3 个未发送")
                     .arg(result.accepted)
                     .arg(result.refused)
                     .arg(result.total - result.accepted - result.refused));
        break;
    }
}

QStringList SendTranscript::lines(const SendResult& result)
{
    QStringList out;
    append(result, out);
    return out;
}

void SendTranscriptBytes::appendLines(QByteArray& out)
{
    // as_const keeps the loop from detaching the list, which would copy it if it were shared.
    for (const QString& line : std::as_const(m_lines)) {
        out += line.toUtf8();
        out += '\n';
    }
    // The list is kept between calls, so without this the next event would write these lines
    // again.
    m_lines.clear();
}

void SendTranscriptBytes::append(const SendEvent& event, QByteArray& out)
{
    if (const auto* e = std::get_if<RecipientWritten>(&event)) {
        // The empty test matters for the first recipient: an empty company equals the initial
        // m_company, and without the test the line would lose its closing bracket and line break.
        // Once filled, the bytes hold at least that ending, so they are not empty again.
        if (e->company != m_company || m_companyBytes.isEmpty()) {
            m_company = e->company;
            m_companyBytes.clear();
            appendVisible(m_company, m_companyBytes);
            // The ending is stored with the company, so a following recipient of the same company
            // needs only its address converted.
            m_companyBytes += " )\n";
        }
        put(out, "发送到接收人: ");
        appendVisible(e->address, out);
        put(out, "  ( ");
        put(out, m_companyBytes);
        return;
    }
    // Server replies skip the list as well; the line break is written here because appendLines()
    // is not reached.
    if (const auto* e = std::get_if<ReplyLine>(&event)) {
        put(out, "服务器返回数据 -> ");
        appendVisible(e->text, out);
        put(out, "\n");
        return;
    }
    // m_lines is empty at this point, since each use of it ends in appendLines(). An event without
    // a line leaves out unchanged.
    SendTranscript::append(event, m_lines);
    appendLines(out);
}

void SendTranscriptBytes::append(const SendResult& result, QByteArray& out)
{
    SendTranscript::append(result, m_lines);
    appendLines(out);
}

} // namespace tarvolin
