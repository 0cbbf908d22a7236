/*
 * Turns the bytes a mail server sends into complete replies, and turns replies and other text into
 * something a person can read. Bytes enter through feed(), which cuts them into lines and passes
 * each to takeLine(); that checks the line and gathers it into the current reply until its last
 * line comes. The unfinished line and the unfinished reply survive between calls, and a stored
 * error text is what marks the reader as failed until reset(). The free functions below keep no
 * state: they escape control characters, explain reply codes and convert between text and wire
 * bytes.
 */
#include "mail/smtp_reply.h"

#include "app/ansi_codec.h"

#include <algorithm>

namespace tarvolin {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// A bare "250" has nothing from index 4 on and yields an empty entry, so the result keeps one
// entry per line and its indexes match those of lines.
QList<QByteArray> SmtpReply::texts() const
{
    QList<QByteArray> result;
    result.reserve(lines.size());
    for (const QByteArray& line : lines)
        result.append(line.mid(4));
    return result;
}

QString SmtpReply::toString() const
{
    QByteArray joined;
    for (const QByteArray& line : lines) {
        if (!joined.isEmpty())
            joined += ' ';
        joined += line;
    }
    return wireText(joined);
}

void SmtpReplyReader::reset()
{
    m_partial.clear();
    m_current = SmtpReply{};
    m_error.clear();
}

void SmtpReplyReader::tooLong()
{
    m_error = QStringLiteral("服务器返回的一行超过 %1 个字节").arg(kMaxLineLength);
    m_partial.clear();
}

bool SmtpReplyReader::feed(QByteArrayView data, QList<SmtpReply>& out, QList<QByteArray>* lines)
{
    if (failed())
        return false;
    // A line is kept until its LF comes; it may hold kMaxLineLength bytes
    // and its CR. The bound is on the line, not on the pieces it came in.
    while (!data.isEmpty()) {
        const qsizetype end = data.indexOf('\n');
        if (end < 0) {
            const qsizetype kept = m_partial.size() + data.size();
            // One byte over the limit is allowed only while it may be the CR of the line break:
            // 4097 pending bytes pass if the last is CR and fail otherwise.
            if (kept > kMaxLineLength + 1 || (kept == kMaxLineLength + 1 && data.back() != '\r')) {
                tooLong();
                return false;
            }
            m_partial.append(data);
            return true;
        }
        QByteArrayView line = data.first(end);
        data = data.sliced(end + 1);
        QByteArray whole;
        if (!m_partial.isEmpty()) {
            // Checked before the pieces are joined, so an overlong line is refused without being
            // copied together first.
            if (m_partial.size() + line.size() > kMaxLineLength + 1) {
                tooLong();
                return false;
            }
            // line becomes a view into whole from here on, which is why whole is declared outside
            // this block; m_partial is left empty for the next unfinished line.
            whole = std::exchange(m_partial, QByteArray());
            whole.append(line);
            line = whole;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        // Catches what the looser checks above let through, a line of 4097 bytes that does not end
        // in CR.
        if (line.size() > kMaxLineLength) {
            tooLong();
            return false;
        }
        // One copy of the line serves the list of lines and the reply.
        const QByteArray bytes = line.toByteArray();
        // Recorded before the line is parsed, so that a line that makes the reader fail is still
        // in the list.
        if (lines)
            lines->append(bytes);
        if (!takeLine(bytes, out))
            return false;
    }
    return true;
}

bool SmtpReplyReader::takeLine(const QByteArray& line, QList<SmtpReply>& out)
{
    // Accepts "250", "250 text" and "250-text" but refuses "2500" and "150 text". The size test
    // must come first, since the others index the line.
    const bool codeOk = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && isDigit(line[1]) &&
                        isDigit(line[2]) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!codeOk) {
        m_error = QStringLiteral("服务器返回的不是 SMTP 应答: %1")
                      .arg(fromAnsi(line.first(std::min<qsizetype>(line.size(), 80))));
        return false;
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!m_current.lines.isEmpty() && code != m_current.code) {
        m_error =
            QStringLiteral("多行应答的代码前后不一致: %1 与 %2").arg(m_current.code).arg(code);
        return false;
    }
    if (m_current.lines.size() >= kMaxLines) {
        m_error = QStringLiteral("服务器的应答超过 %1 行").arg(kMaxLines);
        return false;
    }
    m_current.code = code;
    m_current.lines.append(line);
    // A hyphen after the code announces more lines; a space or a bare code ends the reply. The
    // exchange leaves m_current empty, so the next line may carry a different code.
    const bool last = line.size() == 3 || line[3] == ' ';
    if (last)
        out.append(std::exchange(m_current, SmtpReply{}));
    return true;
}

namespace {

// True for the characters that must be replaced by an escape, not for those that can stay as they
// are.
bool shown(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool plain(QStringView text)
{
    return std::none_of(text.begin(), text.end(), [](QChar c) { return shown(c.unicode()); });
}

} // namespace

QString visibleText(const QString& text)
{
    return plain(text) ? text : visibleText(QStringView(text));
}

QString visibleText(QStringView text)
{
    if (plain(text))
        return text.toString();
    QString result;
    result.reserve(text.size() + 16);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!shown(u)) {
            result += c;
        } else if (u == u'\r') {
            result += QLatin1String("\\r");
        } else if (u == u'\n') {
            result += QLatin1String("\\n");
        } else if (u == u'\t') {
            result += QLatin1String("\\t");
        } else if (u < 0x80) {
            // Padding to two digits turns BEL, value 7, into "\x07"; the upper-casing covers the
            // digits and leaves the "x" small.
            result += QLatin1String("\\x") +
                      QString::number(uint(u), 16).rightJustified(2, u'0').toUpper();
        } else {
            result += QLatin1String("\\u") +
                      QString::number(uint(u), 16).rightJustified(4, u'0').toUpper();
        }
    }
    return result;
}

QString explainReplyCode(int code)
{
    switch (code) {
    case 421:
        return QStringLiteral("服务器暂时不提供服务, 正在关闭连接; 请稍后再试。");
    case 450:
        return QStringLiteral("邮箱暂时不可用 (例如正忙或被临时限制); 请稍后再试。");
    case 451:
        return QStringLiteral("服务器处理时出错, 请求已中止; 请稍后再试。");
    case 452:
        return QStringLiteral("服务器存储空间不足, 或一封邮件的接收人太多。");
    case 454:
        return QStringLiteral("服务器暂时无法开始 TLS 加密或登录; 请稍后再试。");
    case 530:
        return QStringLiteral("服务器要求先登录 (或先加密连接); 请填写登录名和密码。");
    case 535:
        return QStringLiteral("登录名或密码不正确; 有的邮箱要求使用授权码代替登录密码。");
    case 550:
        return QStringLiteral("邮箱不存在或不可用, 或服务器拒绝为此发件人发信。");
    case 553:
        return QStringLiteral("邮箱地址不被接受, 例如发件人地址与登录名不符。");
    case 554:
        return QStringLiteral("服务器拒绝了这次连接或邮件 (例如被视为垃圾邮件)。");
    default:
        return {};
    }
}

QByteArray wireBytes(QStringView text)
{
    for (const QChar c : text) {
        // One character outside ASCII sends the whole text through the code page, not just that
        // character.
        if (c.unicode() >= 0x80)
            return toAnsi(text);
    }
    return text.toLatin1();
}

QString wireText(QByteArrayView bytes)
{
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative, so without the cast this test
        // would miss them.
        if (static_cast<unsigned char>(c) >= 0x80)
            return fromAnsi(bytes);
    }
    return QString::fromLatin1(bytes);
}

} // namespace tarvolin
