#include "mail/smtp_message.h"

#include "addressbook/address_validation.h"
#include "app/ansi_codec.h"
#include "mail/commercial_mail.h"

#include <QLocale>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>

namespace tarvolin {

namespace smtp {

namespace {

// Bytes of text per encoded word: 36 bytes make 48 base64 characters, so a
// word with its frame stays within 63 characters and a header line within 78.
constexpr qsizetype kWordBytes = 36;
// The longest header line that holds an encoded word (RFC 2047 section 2).
constexpr qsizetype kMaxEncodedLine = 76;
// Body lines longer than this (RFC 5321: 1000 octets with CR LF) go base64.
constexpr qsizetype kMaxTextLine = 998;

bool hasFourByteSequence(QByteArrayView bytes)
{
    for (qsizetype i = 0; i + 1 < bytes.size(); ++i) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80)
            continue;
        const auto next = static_cast<unsigned char>(bytes[i + 1]);
        if (isAnsiLeadByte(lead) && next >= 0x30 && next <= 0x39)
            return true;
        ++i; // the second byte of a two-byte character
    }
    return false;
}

bool isAscii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

bool isAsciiBytes(QByteArrayView bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// A character that no header or body may carry as it is: the C0 controls
// other than TAB (CR and LF are line breaks, handled apart) and DEL.
bool isControl(char16_t c)
{
    return (c < 0x20 && c != u'\t') || c == 0x7F;
}

// Bytes that neither 7bit nor 8bit may carry (RFC 2045 section 2.7 and 2.8:
// no NUL, CR and LF only as CR LF) and the other controls but TAB. The bytes
// have their line breaks made CR LF already, and no byte of a two- or
// four-byte character lies in this range.
bool hasControlBytes(QByteArrayView crlfText)
{
    for (qsizetype i = 0; i < crlfText.size(); ++i) {
        const auto c = static_cast<unsigned char>(crlfText[i]);
        if (c == '\r' && i + 1 < crlfText.size() && crlfText[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n' || isControl(c))
            return true;
    }
    return false;
}

bool isAtextOrSpace(QChar c)
{
    if (c.unicode() >= 0x80 || c.unicode() < 0x20)
        return false;
    if (c.isLetterOrNumber() || c == u' ')
        return true;
    return QStringView(u"!#$%&'*+-/=?^_`{|}~").contains(c);
}

qsizetype longestLine(QByteArrayView crlfText)
{
    qsizetype longest = 0;
    qsizetype start = 0;
    while (start <= crlfText.size()) {
        qsizetype end = crlfText.indexOf("\r\n", start);
        if (end < 0)
            end = crlfText.size();
        longest = std::max(longest, end - start);
        start = end + 2;
    }
    return longest;
}

} // namespace

QByteArray base64Lines(QByteArrayView bytes)
{
    const QByteArray encoded = bytes.toByteArray().toBase64();
    QByteArray result;
    result.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < encoded.size(); i += 76) {
        if (i > 0)
            result += "\r\n";
        result += QByteArrayView(encoded).sliced(i, std::min<qsizetype>(76, encoded.size() - i));
    }
    return result;
}

namespace {

QByteArray domainOf(const QString& address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    const QString domain = at >= 0 ? address.mid(at + 1) : QString();
    bool ok = !domain.isEmpty();
    for (QChar c : domain) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-')
            ok = false;
    }
    return ok ? domain.toLatin1() : QByteArrayLiteral("tarvolin.localhost");
}

// " <address>" after a display name, on a line of its own when the line
// of the name's last encoded word would grow past the 76 characters that
// RFC 2047 section 2 allows it.
// `line` is the header up to and with the name.
QByteArray addressAfterPhrase(const QByteArray& line, const QByteArray& address)
{
    const QByteArray angle = "<" + address + ">";
    const qsizetype lineStart = line.lastIndexOf("\r\n");
    const qsizetype lastLine = lineStart < 0 ? line.size() : line.size() - lineStart - 2;
    if (line.endsWith("?=") && lastLine + 1 + angle.size() > kMaxEncodedLine)
        return "\r\n " + angle;
    return " " + angle;
}

} // namespace

QString headerText(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\r' || c == u'\n')
            result += u' ';
        else if (!isControl(c.unicode()))
            result += c;
    }
    return result;
}

QByteArray charsetFor(const QString& text)
{
    return hasFourByteSequence(toAnsi(text)) ? QByteArrayLiteral("GB18030")
                                             : QByteArrayLiteral("GBK");
}

QByteArray encodedWords(const QString& text)
{
    const QByteArray prefix = "=?" + charsetFor(text) + "?B?";
    QByteArray result;
    QByteArray chunk;
    auto flush = [&] {
        if (chunk.isEmpty())
            return;
        if (!result.isEmpty())
            result += "\r\n ";
        result += prefix + chunk.toBase64() + "?=";
        chunk.clear();
    };
    // The text encoded at once, then cut between its characters: a byte
    // below 0x80 is one, a lead byte and a digit start four, else two.
    const QByteArray bytes = toAnsi(text);
    for (qsizetype i = 0; i < bytes.size();) {
        qsizetype length = 1;
        if (isAnsiLeadByte(static_cast<unsigned char>(bytes[i])) && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            length = next >= 0x30 && next <= 0x39 ? 4 : 2;
        }
        length = std::min(length, bytes.size() - i);
        if (chunk.size() + length > kWordBytes)
            flush();
        chunk += QByteArrayView(bytes).sliced(i, length);
        i += length;
    }
    flush();
    return result;
}

QByteArray phrase(const QString& text)
{
    if (!isAscii(text) || text.size() > 60)
        return encodedWords(text);
    if (std::all_of(text.begin(), text.end(), isAtextOrSpace) && !text.trimmed().isEmpty() &&
        !text.contains(QStringLiteral("=?")))
        return text.toLatin1();
    return quotedString(text);
}

QByteArray quotedString(const QString& asciiText)
{
    QByteArray quoted = "\"";
    for (QChar c : asciiText) {
        if (c == u'"' || c == u'\\')
            quoted += '\\';
        quoted += char(c.unicode());
    }
    return quoted + '"';
}

QByteArray unstructured(const QString& text)
{
    if (isAscii(text) && text.size() <= 60 && !text.contains(QStringLiteral("=?")))
        return text.toLatin1();
    return encodedWords(text);
}

QByteArray normalizeLineBreaks(QByteArrayView bytes)
{
    QByteArray result;
    result.reserve(bytes.size() + bytes.size() / 16);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            result += "\r\n";
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            result += "\r\n";
        } else {
            result += c;
        }
    }
    return result;
}

QByteArray dotStuff(QByteArrayView bytes)
{
    QByteArray result;
    result.reserve(bytes.size() + 16);
    bool lineStart = true;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (lineStart && c == '.')
            result += '.';
        result += c;
        lineStart = c == '\n' && i > 0 && bytes[i - 1] == '\r';
    }
    return result;
}

QByteArray rfc5322Date(const QDateTime& date)
{
    // The messages of a send share their Date for a second: the text is
    // made once for them.
    thread_local QDateTime lastDate;
    thread_local QByteArray lastText;
    if (date == lastDate && date.offsetFromUtc() == lastDate.offsetFromUtc() && !lastText.isEmpty())
        return lastText;
    lastDate = date;
    const QLocale c = QLocale::c();
    const int offset = date.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(QChar(offset < 0 ? u'-' : u'+'))
                             .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                             .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    lastText = (c.toString(date, QStringLiteral("ddd, d MMM yyyy HH:mm:ss ")) + zone).toLatin1();
    return lastText;
}

QString ehloName(const QString& hostName, const QHostAddress& localAddress)
{
    const QString name = hostName.trimmed();
    const bool qualified =
        name.contains(u'.') && !name.startsWith(u'.') && !name.endsWith(u'.') &&
        std::all_of(name.begin(), name.end(), [](QChar c) {
            return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == u'.' || c == u'-';
        });
    if (qualified)
        return name;
    QHostAddress address = localAddress;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QStringLiteral("[%1]").arg(QHostAddress(v4).toString());
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        address.setScopeId(QString());
        return QStringLiteral("[IPv6:%1]").arg(address.toString());
    }
    return QStringLiteral("[127.0.0.1]");
}

QString addressProblem(const QString& address)
{
    // The same test of the address form as the address book and the
    // settings. An address it takes has none of the characters below.
    const QString problem = emailProblem(address);
    if (problem.isEmpty())
        return {};
    if (address.isEmpty())
        return QStringLiteral("地址为空");
    for (QChar c : address) {
        if (c == u'\r' || c == u'\n')
            return QStringLiteral("地址中含有换行符");
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QStringLiteral("地址中含有控制字符");
        if (c == u'<' || c == u'>')
            return QStringLiteral("地址中含有尖括号");
    }
    return QStringLiteral("地址格式不正确: ") + problem;
}

BodyEncoding encodeBody(QByteArrayView crlfText, bool eightBitMime)
{
    const bool plainText = longestLine(crlfText) <= kMaxTextLine && !hasControlBytes(crlfText);
    if (plainText && isAsciiBytes(crlfText))
        return {"7bit", crlfText.toByteArray(), false};
    if (plainText && eightBitMime)
        return {"8bit", crlfText.toByteArray(), true};
    return {"base64", base64Lines(crlfText), false};
}

QByteArray mailHeaders(const MailContent& mail, const MessageOptions& options,
                       const QString& toAddress, const QString& toName)
{
    const QString sender = headerText(asciiEmail(mail.sender));
    const QString company = headerText(mail.company).trimmed();
    const QString subject = headerText(mail.subject);
    const QDateTime date = options.date.isValid() ? options.date : QDateTime::currentDateTime();
    const QString messageId = options.messageId.isEmpty()
                                  ? QUuid::createUuid().toString(QUuid::WithoutBraces) + u'@' +
                                        QString::fromLatin1(domainOf(sender))
                                  : options.messageId;

    QByteArray h;
    h.reserve(512);
    h += "Date: ";
    h += rfc5322Date(date);
    h += "\r\nMessage-ID: <";
    h += toAnsi(headerText(messageId));
    h += ">\r\n";
    // The From line of a send's every message is made once for them.
    thread_local QString lastSender;
    thread_local QString lastCompany;
    thread_local QByteArray lastFrom;
    if (lastFrom.isEmpty() || sender != lastSender || company != lastCompany) {
        if (company.isEmpty()) {
            lastFrom = "From: <" + toAnsi(sender) + ">\r\n";
        } else {
            const QByteArray from = "From: " + phrase(company);
            lastFrom = from + addressAfterPhrase(from, toAnsi(sender)) + "\r\n";
        }
        lastSender = sender;
        lastCompany = company;
    }
    h += lastFrom;
    const QString recipient = headerText(asciiEmail(toAddress)).trimmed();
    const QString recipientName = headerText(toName).trimmed();
    if (!recipient.isEmpty() && recipientName.isEmpty()) {
        h += "To: <";
        h += toAnsi(recipient);
        h += ">\r\n";
    } else if (!recipient.isEmpty()) {
        const QByteArray to = "To: " + phrase(recipientName);
        h += to;
        h += addressAfterPhrase(to, toAnsi(recipient));
        h += "\r\n";
    } else {
        // The company as a group with no members: every recipient gets the
        // very same message and sees no other address. An encoded word must
        // be followed by white space (RFC 2047 section 5), so a space stands
        // before the colon.
        const QByteArray group =
            company.isEmpty() ? QByteArrayLiteral("undisclosed-recipients") : phrase(company);
        h += "To: " + group + (group.endsWith("?=") ? " :;\r\n" : ":;\r\n");
    }
    h += "Subject: ";
    h += unstructured(subject);
    h += "\r\n";
    if (!mail.refusalAddress.trimmed().isEmpty()) {
        h += "List-Unsubscribe: ";
        h += listUnsubscribeValue(mail.refusalAddress, options.refusalToken);
        h += "\r\n";
    }
    h += "MIME-Version: 1.0\r\n";
    return h;
}

} // namespace smtp

namespace {

// The header block (Content-Type and transfer encoding with it) and the
// encoded body, neither dot-stuffed.
struct PlainParts {
    QByteArray headers;
    smtp::BodyEncoding body;
};

QByteArray plainHeaders(const MailContent& mail, const MessageOptions& options,
                        const QString& toAddress, const QString& toName, QByteArrayView ansiBody,
                        const QByteArray& transfer)
{
    QByteArray h = smtp::mailHeaders(mail, options, toAddress, toName);
    h += "Content-Type: text/plain; charset=";
    h += smtp::hasFourByteSequence(ansiBody) ? QByteArrayLiteral("GB18030")
                                             : QByteArrayLiteral("GBK");
    h += "\r\nContent-Transfer-Encoding: " + transfer + "\r\n";
    return h;
}

PlainParts plainParts(const MailContent& mail, QByteArrayView ansiBody,
                      const MessageOptions& options, const QString& toAddress,
                      const QString& toName)
{
    PlainParts parts;
    parts.body = smtp::encodeBody(smtp::normalizeLineBreaks(ansiBody), options.eightBitMime);
    parts.headers = plainHeaders(mail, options, toAddress, toName, ansiBody, parts.body.transfer);
    return parts;
}

// What a body's bytes hold, as encodeBody() decides by them once their line
// breaks are CR LF: read in one pass over the bytes as they are.
struct BodyScan {
    qsizetype longestLine = 0;
    bool control = false;
    bool ascii = true;
};

BodyScan scanBody(QByteArrayView bytes)
{
    BodyScan scan;
    qsizetype line = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            scan.longestLine = std::max(scan.longestLine, line);
            line = 0;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            continue;
        }
        ++line;
        if (c >= 0x80)
            scan.ascii = false;
        else if (smtp::isControl(c))
            scan.control = true;
    }
    scan.longestLine = std::max(scan.longestLine, line);
    return scan;
}

// Appends the body with every line break made CR LF and the period rule
// applied, in one pass.
void appendBodyOnWire(QByteArray& out, QByteArrayView bytes)
{
    const qsizetype start = out.size();
    // At most one more byte for each byte: a period doubled, a lone CR or LF
    // made two.
    out.resize(start + 2 * bytes.size());
    char* to = out.data() + start;
    bool lineStart = true;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            *to++ = '\r';
            *to++ = '\n';
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            *to++ = '.';
        *to++ = c;
        lineStart = false;
    }
    out.resize(to - out.data());
}

} // namespace

SmtpMessage buildMessage(const MailContent& mail, const MessageOptions& options,
                         const QString& toAddress, const QString& toName)
{
    return buildMessage(mail, QByteArrayView(toAnsi(mail.body)), options, toAddress, toName);
}

SmtpMessage buildMessage(const MailContent& mail, QByteArrayView ansiBody,
                         const MessageOptions& options, const QString& toAddress,
                         const QString& toName)
{
    SmtpMessage message;
    const BodyScan scan = scanBody(ansiBody);
    const bool plainText = scan.longestLine <= smtp::kMaxTextLine && !scan.control;
    QByteArray transfer;
    if (plainText && scan.ascii) {
        transfer = QByteArrayLiteral("7bit");
    } else if (plainText && options.eightBitMime) {
        transfer = QByteArrayLiteral("8bit");
        message.needsEightBitMime = true;
    } else {
        transfer = QByteArrayLiteral("base64");
    }
    message.headers = plainHeaders(mail, options, toAddress, toName, ansiBody, transfer);
    const QByteArray& h = message.headers;
    const QByteArray base64 = transfer == "base64"
                                  ? smtp::base64Lines(smtp::normalizeLineBreaks(ansiBody))
                                  : QByteArray();
    const QByteArrayView body = base64.isEmpty() ? ansiBody : QByteArrayView(base64);
    message.data.reserve(h.size() + 2 * body.size() + 8);
    message.data += h;
    message.data += "\r\n";
    const qsizetype bodyStart = message.data.size();
    // Base64 has neither a period nor a lone line break: it goes as it is.
    if (base64.isEmpty())
        appendBodyOnWire(message.data, body);
    else
        message.data += base64;
    // The message ends in a line break before the final "." line: the
    // body's own when it has one, so that it arrives as written.
    if (message.data.size() > bodyStart && !message.data.endsWith("\r\n"))
        message.data += "\r\n";
    message.data += ".\r\n";
    return message;
}

QByteArray buildMessageFile(const MailContent& mail, const MessageOptions& options,
                            const QString& toAddress, const QString& toName)
{
    const QByteArray ansiBody = toAnsi(mail.body);
    const PlainParts parts = plainParts(mail, ansiBody, options, toAddress, toName);
    QByteArray file = parts.headers;
    file += "\r\n";
    file += parts.body.body;
    if (!parts.body.body.isEmpty() && !parts.body.body.endsWith("\r\n"))
        file += "\r\n";
    return file;
}

} // namespace tarvolin
