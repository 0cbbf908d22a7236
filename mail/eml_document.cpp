/*
 * Turns a rich mail into the bytes of a mail file and such bytes back into a rich mail. Writing
 * lets buildMimeMessage() make the message, adds a header for the attachment field and saves the
 * result. Reading lets GMime parse the bytes while onWarning() gathers damage; a damaged mail is
 * refused as a whole, otherwise its headers are copied and Collector walks the MIME tree. Headers
 * and Collector fill the same RichMail.
 */
#include "mail/eml_document.h"

#include "app/checked_save_file.h"
#include "mail/html_text.h"

#include <QTimeZone>

// GLib's headers name a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <memory>
#include <mutex>

namespace tarvolin {

namespace {

constexpr char kAttachmentFieldHeader[] = "X-Tarvolin-Attachment-Field";

// GMime's objects are reference-counted GObjects. The deleter gives back one reference, so Owned
// must not hold borrowed pointers such as a message's body.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct OptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

void initGMime()
{
    // GMime must be initialized before its other functions run; call_once makes a second thread
    // wait until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

QString fromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Takes over the string and frees it, so the caller must not use it again. Null gives an empty
// string.
QString takeUtf8(char* text)
{
    const QString result = fromUtf8(text);
    g_free(text);
    return result;
}

QString withNewlines(QString text)
{
    // CR LF must go first: were single CRs replaced before it, "a\r\nb" would become "a\n\nb".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// What the parser reports that means content was lost or cut.
QString damage(GMimeParserWarning warning)
{
    switch (warning) {
    case GMIME_WARN_TRUNCATED_MESSAGE:
        return QStringLiteral("邮件不完整（在中途截断）");
    case GMIME_WARN_MALFORMED_MULTIPART:
    case GMIME_WARN_PART_WITHOUT_CONTENT:
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
        return QStringLiteral("邮件的 MIME 结构已损坏（某一部分不完整）");
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
        return QStringLiteral("邮件的 MIME 结构已损坏（多部分内容缺少分隔符）");
    case GMIME_CRIT_NESTING_OVERFLOW:
        return QStringLiteral("邮件的 MIME 结构嵌套过深");
    default:
        return {};
    }
}

struct Warnings {
    QStringList damage;
};

// Called by GMime during the parse. Codes for which damage() has no text are let pass, and kinds
// that share a text are listed once.
void onWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data)
{
    const QString text = damage(code);
    auto* warnings = static_cast<Warnings*>(data);
    if (!text.isEmpty() && !warnings->damage.contains(text))
        warnings->damage << text;
}

QByteArray decodedContent(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    // Writing the wrapper to a stream undoes the transfer encoding, such as base64. The byte array
    // belongs to the stream, hence the copy.
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

QString mimeTypeOf(GMimeObject* object)
{
    return takeUtf8(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)))
        .toLower();
}

// The text of a text part in the charset it names. Without one (which
// RFC 2045 makes US-ASCII, but Chinese mail programs leave out for GBK), as
// an HTML file is read: its byte-order mark, its <meta>, UTF-8, else GB18030.
QString bodyText(GMimePart* part)
{
    if (g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"))
        return takeUtf8(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    return html::decodeHtml(decodedContent(part));
}

// The first plain text and the first HTML become the body, other parts pictures or attachments.
// The mail must outlive the collector.
class Collector {
public:
    explicit Collector(RichMail& mail)
        : m_mail(mail)
    {
    }

    void walk(GMimeObject* object, bool inRelated, bool relatedRoot)
    {
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            const bool related = g_mime_content_type_is_type(g_mime_object_get_content_type(object),
                                                             "multipart", "related");
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) {
                // The first child of multipart/related is its root, the body; the others are what
                // the body refers to. With an alternative and a picture in it, the alternative
                // gets (true, true), so its own text and HTML get (false, true) and count as body,
                // while the picture gets (true, false). A multipart that is not the root passes
                // inRelated on.
                walk(g_mime_multipart_get_part(multipart, i),
                     related || (inRelated && !relatedRoot), related ? i == 0 : relatedRoot);
            }
            return;
        }
        // A forwarded mail stays whole as an attachment and is not walked, or its text could be
        // taken for this mail's body.
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            MimeFile file;
            if (message) {
                char* text = g_mime_object_to_string(GMIME_OBJECT(message), nullptr);
                file.data = QByteArray(text);
                g_free(text);
            }
            file.mimeType = QStringLiteral("message/rfc822");
            file.fileName = QStringLiteral("附件%1.eml").arg(m_mail.attachments.size() + 1);
            m_mail.attachments << file;
            return;
        }
        if (!GMIME_IS_PART(object))
            return;
        GMimePart* part = GMIME_PART(object);
        const bool attachment = g_mime_part_is_attachment(part);
        const QString type = mimeTypeOf(object);
        const bool asBody = !attachment && (!inRelated || relatedRoot);
        // The flag, not an empty m_mail.text, marks the text as found: an empty first part still
        // counts, and a later one falls through to the files below.
        if (asBody && type == u"text/plain" && !m_haveText && GMIME_IS_TEXT_PART(object)) {
            m_mail.text = withNewlines(bodyText(part));
            m_haveText = true;
            return;
        }
        if (asBody && type == u"text/html" && !m_haveHtml && GMIME_IS_TEXT_PART(object)) {
            m_mail.html = withNewlines(bodyText(part));
            m_haveHtml = true;
            return;
        }
        MimeFile file;
        file.data = decodedContent(part);
        file.fileName = fromUtf8(g_mime_part_get_filename(part));
        file.mimeType = type;
        // A picture of the HTML, also when its writer marked it as an
        // attachment: the HTML refers to it by its Content-ID.
        const QString contentId = fromUtf8(g_mime_object_get_content_id(object));
        // A related part marked as an attachment and without a Content-ID goes to the attachments;
        // an unmarked one stays a picture even without an id.
        if (inRelated && (!attachment || !contentId.isEmpty())) {
            file.contentId = contentId;
            m_mail.pictures << file;
        } else {
            if (file.fileName.isEmpty())
                file.fileName = QStringLiteral("附件%1").arg(m_mail.attachments.size() + 1);
            m_mail.attachments << file;
        }
    }

private:
    RichMail& m_mail;
    bool m_haveText = false;
    bool m_haveHtml = false;
};

// One of these headers is enough, so a draft with only a Subject opens while a text with none of
// them is refused.
bool hasMailHeader(GMimeObject* message)
{
    static const char* const names[] = {"From",       "To",           "Subject",  "Date",
                                        "Message-ID", "MIME-Version", "Received", "Return-Path",
                                        "Sender",     "Reply-To",     "Cc"};
    GMimeHeaderList* headers = g_mime_object_get_header_list(message);
    for (const char* name : names) {
        if (g_mime_header_list_contains(headers, name))
            return true;
    }
    return false;
}

// Returns the display name and writes the address through the pointer. With no entry, several, or
// a group, the name is empty and the address left as it was: of two recipients neither is taken.
QString firstName(InternetAddressList* list, QString* address)
{
    if (!list || internet_address_list_length(list) != 1)
        return {};
    InternetAddress* first = internet_address_list_get_address(list, 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(first))
        return {};
    *address = fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first)));
    return fromUtf8(internet_address_get_name(first));
}

} // namespace

Result<QByteArray> emlBytes(const RichMail& mail, const MessageOptions& options)
{
    MessageOptions sevenBit = options;
    sevenBit.eightBitMime = false;
    Result<MimeMessage> message = buildMimeMessage(mail, sevenBit);
    if (!message)
        return std::unexpected(message.error());
    // The field that names each recipient's own file, kept with the mail.
    if (const QString field = smtp::headerText(mail.attachmentField).trimmed(); !field.isEmpty()) {
        // The position found is the last header's line end; two bytes further, before the empty
        // line, the new header goes in. In "A: 1\r\n\r\nx" these are 4 and 6. This relies on the
        // built message having CR LF line ends.
        const qsizetype end = message->bytes.indexOf("\r\n\r\n");
        message->bytes.insert(end + 2, QByteArray(kAttachmentFieldHeader) + ": " +
                                           smtp::unstructured(field) + "\r\n");
    }
    return std::move(message->bytes);
}

Result<> writeEmlFile(const QString& path, const RichMail& mail, const MessageOptions& options)
{
    const Result<QByteArray> bytes = emlBytes(mail, options);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (Result<> saved = CheckedSaveFile::save(path, *bytes); !saved)
        return failure(QStringLiteral("无法保存邮件文件“%1”：%2").arg(path, saved.error().text));
    return {};
}

Result<EmlDocument> parseEml(QByteArrayView bytes)
{
    if (bytes.trimmed().isEmpty())
        return failure(QStringLiteral("文件是空的，不是邮件"));
    // A mail is text: its header block holds no NUL byte.
    const qsizetype headerEnd = bytes.indexOf("\n\n");
    const qsizetype crlfEnd = bytes.indexOf("\r\n\r\n");
    // The earlier empty line ends the headers, whichever line ends it has; without one, all bytes
    // count as headers. A NUL byte in the body is let pass here.
    const qsizetype head =
        std::min(headerEnd < 0 ? bytes.size() : headerEnd, crlfEnd < 0 ? bytes.size() : crlfEnd);
    if (bytes.first(head).contains('\0'))
        return failure(QStringLiteral("文件不是邮件（没有邮件头）"));

    initGMime();
    Owned<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.data(), size_t(bytes.size())));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    std::unique_ptr<GMimeParserOptions, OptionsFree> options(g_mime_parser_options_new());
    Warnings warnings;
    g_mime_parser_options_set_warning_callback(options.get(), onWarning, &warnings);
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    // Checked before the damage, so a file that is no mail gets that message and not one about a
    // broken structure.
    if (!message || !hasMailHeader(GMIME_OBJECT(message.get())))
        return failure(QStringLiteral("文件不是邮件（没有邮件头）"));
    if (!warnings.damage.isEmpty())
        return failure(QStringLiteral("邮件已损坏：") + warnings.damage.join(QStringLiteral("；")));

    EmlDocument document;
    RichMail& mail = document.mail;
    mail.subject = fromUtf8(g_mime_message_get_subject(message.get()));
    mail.company = firstName(g_mime_message_get_from(message.get()), &mail.sender);
    mail.toName = firstName(g_mime_message_get_to(message.get()), &mail.toAddress);
    document.messageId = fromUtf8(g_mime_message_get_message_id(message.get()));
    mail.attachmentField =
        fromUtf8(g_mime_object_get_header(GMIME_OBJECT(message.get()), kAttachmentFieldHeader))
            .trimmed();
    if (GDateTime* date = g_mime_message_get_date(message.get())) {
        // GLib gives the offset in microseconds: for +08:00, 28800000000 becomes 28800 seconds.
        // The date keeps the offset it was written with; without a date in the mail it stays
        // invalid.
        const int offset = int(g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND);
        document.date = QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(date), QTimeZone(offset));
    }
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) {
        Collector collector(mail);
        collector.walk(body, false, false);
    }
    return document;
}

Result<EmlDocument> readEmlFile(const QString& path)
{
    const Result<QByteArray> bytes = mime::readFile(path);
    Result<EmlDocument> document = bytes ? parseEml(*bytes) : std::unexpected(bytes.error());
    if (!document)
        return failure(QStringLiteral("无法打开邮件文件“%1”：%2").arg(path, document.error().text));
    return document;
}

} // namespace tarvolin
