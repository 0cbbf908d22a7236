#include "mail/smtp_reply.h"

#include "app/ansi_codec.h"

namespace tarvolin {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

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
    return fromAnsi(joined);
}

void SmtpReplyReader::reset()
{
    m_partial.clear();
    m_current = SmtpReply{};
    m_error.clear();
}

bool SmtpReplyReader::feed(QByteArrayView data, QList<SmtpReply>& out)
{
    if (failed())
        return false;
    while (!data.isEmpty()) {
        const qsizetype end = data.indexOf('\n');
        if (end < 0) {
            if (m_partial.size() + data.size() > kMaxLineLength) {
                m_error = QStringLiteral("服务器返回的一行超过 %1 个字节").arg(kMaxLineLength);
                m_partial.clear();
                return false;
            }
            m_partial.append(data);
            return true;
        }
        QByteArrayView line = data.first(end);
        data = data.sliced(end + 1);
        bool ok = false;
        if (m_partial.isEmpty()) {
            ok = takeLine(line, out);
        } else {
            if (m_partial.size() + line.size() > kMaxLineLength) {
                m_error = QStringLiteral("服务器返回的一行超过 %1 个字节").arg(kMaxLineLength);
                m_partial.clear();
                return false;
            }
            m_partial.append(line);
            const QByteArray whole = std::exchange(m_partial, QByteArray());
            ok = takeLine(whole, out);
        }
        if (!ok)
            return false;
    }
    return true;
}

bool SmtpReplyReader::takeLine(QByteArrayView line, QList<SmtpReply>& out)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() > kMaxLineLength) {
        m_error = QStringLiteral("服务器返回的一行超过 %1 个字节").arg(kMaxLineLength);
        return false;
    }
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
    m_current.lines.append(line.toByteArray());
    const bool last = line.size() == 3 || line[3] == ' ';
    if (last)
        out.append(std::exchange(m_current, SmtpReply{}));
    return true;
}

} // namespace tarvolin
