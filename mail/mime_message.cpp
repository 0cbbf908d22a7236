/*
 * Builds complete MIME messages from text, HTML, pictures and attachments, and puts them into the
 * form SMTP sends. buildMimeMessage cleans the HTML, derives a plain text if none is given and
 * encodes the files; buildPreparedMessage then nests the parts and puts the mail headers in front.
 * Files already encoded can go to buildPreparedMessage directly, which reads nothing from disk.
 * Each part is an Entity of headers and body, and multipart joins entities into a larger one.
 * Whether any text part needs 8BITMIME is gathered along the way and travels with the message to
 * smtpMessage.
 */
#include "mail/mime_message.h"

#include "app/ansi_codec.h"
#include "mail/html_text.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace tarvolin {

namespace mime {

namespace {

// The longest header line the builder writes (RFC 2047 section 2: 76
// characters for a line with an encoded word).
constexpr qsizetype kMaxHeaderLine = 76;
// Percent-encoded characters of a name per RFC 2231 segment: with
// " filename*0*=UTF-8''" and ";" a line of at most 71 characters.
constexpr qsizetype kSegmentChars = 50;

// Controls such as tab, CR and LF fail the test too, not just characters beyond ASCII. Empty text
// passes.
bool isPlainAscii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80 || c.unicode() < 0x20)
            return false;
    }
    return true;
}

// RFC 2231 attribute-char: every CHAR but space, controls, "*", "'", "%" and
// the tspecials of RFC 2045.
bool isAttributeChar(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F)
        return false;
    return !QByteArrayView("*'%()<>@,;:\\\"/[]?=").contains(char(c));
}

QByteArray percentEncoded(QStringView text)
{
    QByteArray result;
    // Works on UTF-8 bytes, so the caller has to pass whole characters, surrogate pairs included.
    // "é" becomes "%C3%A9"; the padding turns a one-digit value such as 9 into "%09".
    for (char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (isAttributeChar(byte))
            result += char(byte);
        else
            result += '%' + QByteArray::number(byte, 16).toUpper().rightJustified(2, '0');
    }
    return result;
}

// For "ab\r\n cd" the break is at 2 and the size is 7, so the result is 3, the length of " cd".
qsizetype lastLineLength(const QByteArray& text)
{
    const qsizetype start = text.lastIndexOf("\r\n");
    return start < 0 ? text.size() : text.size() - start - 2;
}

} // namespace

// Missing paths and folders are told apart first, to give clearer messages than a failed open.
Result<QByteArray> readFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return failure(QStringLiteral("文件不存在"));
    if (!info.isFile())
        return failure(QStringLiteral("不是文件"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(file.errorString());
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got, so an empty or short result looks like a good one unless
    // the error is asked for.
    if (file.error() != QFileDevice::NoError)
        return failure(file.errorString());
    return bytes;
}

QString mimeTypeFor(const QString& fileName, const QByteArray& data)
{
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFileNameAndData(fileName, data);
    return type.isValid() ? type.name() : QStringLiteral("application/octet-stream");
}

// Appends the parameters to a header, folding where the next one would pass 76 characters. After
// "Content-Disposition: attachment;" (32 characters) a parameter of up to 43 stays on the line, as
// 32 + 1 + 43 = 76; a longer one starts a new line.
QByteArray headerWithParameters(QByteArrayView head, const QList<QByteArray>& parameters)
{
    QByteArray line = head.toByteArray();
    for (const QByteArray& parameter : parameters) {
        line += ';';
        // A parameter may bring line breaks of its own from encoded words; only its first line has
        // to fit behind the current one.
        const qsizetype firstLine = parameter.indexOf("\r\n");
        const qsizetype width = firstLine < 0 ? parameter.size() : firstLine;
        line += lastLineLength(line) + 1 + width > kMaxHeaderLine ? "\r\n " : " ";
        line += parameter;
    }
    return line + "\r\n";
}

// Gives one parameter for a short plain name, else the quoted form followed by the RFC 2231 form.
// The quoted form has to stay first, because fileEntity takes just the first entry for
// Content-Type.
QList<QByteArray> fileNameParameters(const QByteArray& name, const QString& fileName)
{
    const QString text = smtp::headerText(fileName);
    // A plain name that contains "=?" takes the long way, since a reader could mistake it for an
    // encoded word.
    const bool plain =
        isPlainAscii(text) && !text.contains(QStringLiteral("=?")) && text.size() <= 60;
    if (plain)
        return {name + '=' + smtp::quotedString(text)};
    // A long ASCII name goes through quotedString for its escapes and loses the outer quotes,
    // because they are written here for both cases.
    QList<QByteArray> result;
    // Readers of RFC 2047 in parameters take encoded words in a quoted string.
    result << name + "=\"" +
                  (isPlainAscii(text) ? smtp::quotedString(text).sliced(1).chopped(1)
                                      : smtp::encodedWords(text)) +
                  '"';
    QList<QByteArray> segments{QByteArray()};
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is taken as one unit: encoded apart, its halves would not give valid
        // UTF-8.
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray bytes = percentEncoded(QStringView(text).sliced(i, length));
        // A character is not split between segments. A Chinese character of three UTF-8 bytes
        // takes 9 places, so five fill 45 and a sixth, which would make 54, opens the next
        // segment.
        if (segments.last().size() + bytes.size() > kSegmentChars)
            segments << QByteArray();
        segments.last() += bytes;
        i += length;
    }
    // A single segment is written as name*=, several as name*0*=, name*1*= and so on. The charset
    // prefix stands on the first segment alone, as RFC 2231 has it.
    if (segments.size() == 1) {
        result << name + "*=UTF-8''" + segments.first();
    } else {
        for (qsizetype i = 0; i < segments.size(); ++i) {
            result << name + '*' + QByteArray::number(i) + "*=" + (i == 0 ? "UTF-8''" : "") +
                          segments[i];
        }
    }
    return result;
}

} // namespace mime

namespace {

using namespace mime;

// A MIME entity: its Content-* header lines and its body.
struct Entity {
    QByteArray headers;
    QByteArray body;

    // Each header line in `headers` ends with CR LF already, so the one added here makes the blank
    // line before the body.
    QByteArray bytes() const { return headers + "\r\n" + body; }
};

// The charset label is taken from the same text that toAnsi converts, and the two have to agree.
// The flag is only ever raised, so a later part that needs no 8BITMIME does not clear it for an
// earlier one.
Entity textEntity(QByteArrayView subtype, const QString& text, bool eightBitMime,
                  bool* needsEightBitMime)
{
    const smtp::BodyEncoding body =
        smtp::encodeBody(smtp::normalizeLineBreaks(toAnsi(text)), eightBitMime);
    *needsEightBitMime = *needsEightBitMime || body.eightBit;
    return {"Content-Type: text/" + subtype.toByteArray() + "; charset=" + smtp::charsetFor(text) +
                "\r\nContent-Transfer-Encoding: " + body.transfer + "\r\n",
            body.body};
}

// Three 32-bit words fill the 12 bytes, which makes a boundary of 6 + 24 = 30 characters, within
// the 70 that MIME allows.
QByteArray newBoundary()
{
    QByteArray random(12, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(random.data()), 3);
    // "=_" can stand in no base64 text and in no quoted-printable line.
    return "=_tvl_" + random.toHex();
}

Entity multipart(QByteArrayView subtype, const QList<Entity>& parts,
                 const QList<QByteArray>& parameters = {})
{
    QList<QByteArray> bodies;
    for (const Entity& part : parts)
        bodies << part.bytes();
    QByteArray boundary;
    bool clash = true;
    // A boundary found inside any part would end that part early, so a new one is drawn until none
    // contains it. The parts are compared with their headers, which covers the boundaries of
    // nested multiparts too.
    while (clash) {
        boundary = newBoundary();
        clash = std::any_of(bodies.begin(), bodies.end(),
                            [&](const QByteArray& body) { return body.contains(boundary); });
    }
    QByteArray body;
    // The CR LF after each part belongs to the delimiter that follows, not to the part's content.
    for (const QByteArray& part : bodies)
        body += "--" + boundary + "\r\n" + part + "\r\n";
    body += "--" + boundary + "--\r\n";
    return {headerWithParameters("Content-Type: multipart/" + subtype.toByteArray(),
                                 QList<QByteArray>{"boundary=\"" + boundary + '"'} + parameters),
            body};
}

QString fileNameOf(const MimeFile& file)
{
    if (!file.fileName.isEmpty())
        return file.fileName;
    return QFileInfo(file.path).fileName();
}

Entity fileEntity(const PreparedFile& file, bool inlinePicture)
{
    Entity entity;
    // Content-Type carries just the first form of the name; Content-Disposition below carries all
    // of them.
    entity.headers += headerWithParameters("Content-Type: " + file.type,
                                           fileNameParameters("name", file.fileName).mid(0, 1));
    entity.headers += "Content-Transfer-Encoding: base64\r\n";
    if (inlinePicture && !file.contentId.isEmpty())
        entity.headers += "Content-ID: <" + file.contentId + ">\r\n";
    entity.headers += headerWithParameters(inlinePicture ? "Content-Disposition: inline"
                                                         : "Content-Disposition: attachment",
                                           fileNameParameters("filename", file.fileName));
    entity.body = file.base64;
    return entity;
}

// The first part followed by a part for each file.
QList<Entity> withFiles(const Entity& first, const QList<PreparedFile>& files, bool inlinePictures)
{
    QList<Entity> parts{first};
    for (const PreparedFile& file : files)
        parts << fileEntity(file, inlinePictures);
    return parts;
}

} // namespace

// Splits off the headers, keeping the CR LF of the last one, hence end + 2. Without a blank line
// the whole message counts as headers.
SmtpMessage MimeMessage::smtpMessage() const
{
    SmtpMessage message;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    message.headers = end < 0 ? bytes : bytes.first(end + 2);
    // Dots are doubled before the closing "." is added, or the end mark would be doubled as well.
    // That mark has to stand on a line of its own, so a missing line end is added first.
    message.data = smtp::dotStuff(bytes);
    if (!message.data.isEmpty() && !message.data.endsWith("\r\n"))
        message.data += "\r\n";
    message.data += ".\r\n";
    message.needsEightBitMime = needsEightBitMime;
    return message;
}

// A size announced by the server wins over the profile's limit, whether larger or smaller; zero or
// less counts as not given in both.
qint64 messageSizeLimit(qint64 announcedSize, qint64 profileLimit)
{
    if (announcedSize > 0)
        return announcedSize;
    return profileLimit > 0 ? profileLimit : kDefaultMaxMessageBytes;
}

// Megabytes are counted as 1024 × 1024 bytes, with one decimal: 26214400 bytes show as 25.0 MB.
QString sizeWarning(qint64 size, qint64 maxBytes)
{
    const auto megabytes = [](qint64 bytes) {
        return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
    };
    return QStringLiteral("邮件大小为 %1，超过了服务商的限制 %2，服务器可能会拒收。")
        .arg(megabytes(size), megabytes(maxBytes));
}

// A path takes precedence over bytes given in `data`, which are used when the path is empty. The
// number serves only to name a file that has no name of its own.
Result<PreparedFile> prepareFile(const MimeFile& file, bool inlinePicture, int number)
{
    QByteArray data = file.data;
    if (!file.path.isEmpty()) {
        Result<QByteArray> read = readFile(file.path);
        if (!read) {
            return failure(QStringLiteral("%1“%2”无法读取：%3")
                               .arg(inlinePicture ? QStringLiteral("图片") : QStringLiteral("附件"),
                                    file.path, read.error().text));
        }
        data = std::move(*read);
    }
    PreparedFile prepared;
    prepared.fileName = fileNameOf(file);
    if (prepared.fileName.isEmpty()) {
        prepared.fileName =
            (inlinePicture ? QStringLiteral("图片%1") : QStringLiteral("附件%1")).arg(number);
    }
    // A type read from another program's file goes into the header only
    // when it is a plain type/subtype: anything else could add parameters.
    static const QRegularExpression plainType(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*$"));
    prepared.type =
        (plainType.match(file.mimeType).hasMatch() ? file.mimeType
                                                   : mimeTypeFor(prepared.fileName, data))
            .toLatin1();
    // The id as msg-id allows it: printable ASCII without brackets.
    for (QChar c : file.contentId) {
        if (c.unicode() > 0x20 && c.unicode() < 0x7F && c != u'<' && c != u'>')
            prepared.contentId += char(c.unicode());
    }
    // The size before encoding; encodedPartSize estimates what such a size becomes in the message.
    prepared.size = data.size();
    prepared.base64 = smtp::base64Lines(data);
    return prepared;
}

// Stops at the first file that cannot be prepared and returns its error, so there is no partial
// list.
Result<QList<PreparedFile>> prepareFiles(const QList<MimeFile>& files, bool inlinePictures)
{
    QList<PreparedFile> prepared;
    prepared.reserve(files.size());
    for (const MimeFile& file : files) {
        // Files count from 1 in the message: the body comes first, as 0.
        Result<PreparedFile> one = prepareFile(file, inlinePictures, int(prepared.size()) + 1);
        if (!one)
            return std::unexpected(one.error());
        prepared << std::move(*one);
    }
    return prepared;
}

qint64 encodedPartSize(qint64 contentBytes)
{
    // Base64 makes 4 of 3 bytes, in lines of 76 with CR LF; the headers of a
    // part with a long name in both forms stay below 1 KB.
    const qint64 encoded = (contentBytes + 2) / 3 * 4;
    return encoded + (encoded + 75) / 76 * 2 + 1024;
}

// With everything present the nesting is mixed(alternative(plain, related(html, pictures)),
// attachments). A level with nothing to hold is left out, so a mail of text alone has no multipart
// at all.
MimeMessage buildPreparedMessage(const RichMail& mail, const MessageOptions& options,
                                 const QList<PreparedFile>& pictures,
                                 const QList<PreparedFile>& attachments)
{
    MimeMessage message;
    bool* eightBit = &message.needsEightBitMime;
    Entity body = textEntity("plain", mail.text, options.eightBitMime, eightBit);
    if (!mail.html.isEmpty()) {
        Entity htmlPart = textEntity("html", mail.html, options.eightBitMime, eightBit);
        if (!pictures.isEmpty())
            htmlPart =
                multipart("related", withFiles(htmlPart, pictures, true), {"type=\"text/html\""});
        // The plain text goes first, because readers take the last alternative they can show.
        body = multipart("alternative", {body, htmlPart});
    }
    // Pictures without HTML to show them go along as attachments.
    const QList<PreparedFile> files = mail.html.isEmpty() ? pictures + attachments : attachments;
    if (!files.isEmpty())
        body = multipart("mixed", withFiles(body, files, false));

    const MailContent headerContent{
        mail.sender, mail.company, mail.subject, {}, mail.refusalAddress};
    message.bytes = smtp::mailHeaders(headerContent, options, mail.toAddress, mail.toName);
    // The body's Content-* lines join the mail headers directly, so mailHeaders must not end with
    // a blank line; the one added next closes the whole block.
    message.bytes += body.headers;
    message.bytes += "\r\n";
    message.bytes += body.body;
    if (!message.bytes.endsWith("\r\n"))
        message.bytes += "\r\n";
    return message;
}

Result<MimeMessage> buildMimeMessage(const RichMail& mail, const MessageOptions& options)
{
    RichMail ready = mail;
    // The part's own header names the charset, so a declaration left in the HTML could contradict
    // it. The plain text is derived from the cleaned HTML, and only when the mail brings none.
    ready.html = withoutCharsetDeclaration(mail.html);
    if (ready.text.isEmpty() && !ready.html.isEmpty())
        ready.text = htmlToText(ready.html);
    // Without HTML the pictures are prepared as attachments, which also decides whether an error
    // or a made-up name calls them picture or attachment.
    Result<QList<PreparedFile>> pictures = prepareFiles(mail.pictures, !ready.html.isEmpty());
    if (!pictures)
        return std::unexpected(pictures.error());
    Result<QList<PreparedFile>> attachments = prepareFiles(mail.attachments, false);
    if (!attachments)
        return std::unexpected(attachments.error());
    return buildPreparedMessage(ready, options, *pictures, *attachments);
}

} // namespace tarvolin
