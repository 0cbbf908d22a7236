/*
 * Fills the templates of a mail with each recipient's values and builds the plain or rich message
 * that goes to them. recipientMessagesFor() and richMessagesFor() check the fields, read the
 * further values and build one RecipientMessages, which then serves every recipient. Its
 * constructors work out once where each template's values come from, and the const methods look
 * the recipient up, render and hand the result to the message builders. A rich mail adds the
 * shared Rich data: its templates and the files already encoded. The helpers at the end prepare
 * lists and names around a send.
 */
#include "mail/recipient_messages.h"

#include "addressbook/address_records.h"
#include "mail/html_text.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarvolin {

// Parses the subject before the body and stops at the first fault, so a mail with faults in both
// reports the subject's alone. The prefix tells the user which part the position in the error text
// belongs to.
Result<MailTemplates> MailTemplates::parse(const MailContent& mail, const QStringList& knownFields)
{
    Result<MailTemplate> subject = MailTemplate::parse(mail.subject, knownFields);
    if (!subject)
        return failure(QStringLiteral("主题：") + subject.error().text);
    Result<MailTemplate> body = MailTemplate::parse(mail.body, knownFields);
    if (!body)
        return failure(QStringLiteral("正文：") + body.error().text);
    return MailTemplates{std::move(*subject), std::move(*body)};
}

// Walks the subject, then the body, and keeps the first appearance of a name. A subject with {A}
// {B} and a body with {B} {C}, none built in, gives A, B, C. An empty result lets furtherValues()
// leave the database alone.
QStringList MailTemplates::furtherFields() const
{
    const QStringList builtIn = builtInFieldNames();
    QStringList names;
    for (const MailTemplate* part : {&subject, &body}) {
        for (const QString& name : part->fields()) {
            if (!builtIn.contains(name) && !names.contains(name))
                names.append(name);
        }
    }
    return names;
}

namespace {

// The HTML with the braces of its style sheets written double: a rule
// "p { margin: 0 }" is no field.
QString withStyleBracesDouble(const QString& html)
{
    // The lazy .*? ends each match at the nearest closing tag, so text between two style sheets
    // keeps its fields. The dot must match line breaks too, as sheets usually span lines. A style
    // element that is never closed does not match, and its braces are read as fields.
    static const QRegularExpression style(QStringLiteral("<style\\b[^>]*>.*?</style\\s*>"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    QString result;
    // The end of the last match: everything before it is already in result. Text between matches
    // is copied unchanged from here.
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = style.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        result += QStringView(html).sliced(from, m.capturedStart() - from);
        QString sheet = m.captured();
        // "p{margin:0}" becomes "p{{margin:0}}", which the template renders with single braces
        // again. Braces the sheet already had double become four and come out as two, so a sheet
        // reaches the reader as written, and a field name inside one is never filled.
        sheet.replace(u'{', QStringLiteral("{{")).replace(u'}', QStringLiteral("}}"));
        result += sheet;
        from = m.capturedEnd();
    }
    // A match is never empty, so zero here means that no style sheet was found and the HTML can go
    // back as it is.
    if (from == 0)
        return html;
    result += QStringView(html).sliced(from);
    return result;
}

// The names of the fields that are not built in, each once, in order of first use: parts as
// listed, then more. The list decides which values are read from the database, so a template left
// out here would have no values for its further fields.
QStringList furtherOf(std::initializer_list<const MailTemplate*> parts,
                      const QList<MailTemplate>& more)
{
    const QStringList builtIn = builtInFieldNames();
    QStringList names;
    const auto add = [&](const MailTemplate& part) {
        for (const QString& name : part.fields()) {
            if (!builtIn.contains(name) && !names.contains(name))
                names.append(name);
        }
    };
    for (const MailTemplate* part : parts)
        add(*part);
    for (const MailTemplate& part : more)
        add(part);
    return names;
}

} // namespace

// Parses the parts in the order subject, HTML, text, attachment names, attachment field, and
// returns the first failure with the part's name in front. Nothing is read from disk: an
// attachment's path serves only to find its name.
Result<RichTemplates> RichTemplates::parse(const RichMail& mail, const QStringList& knownFields)
{
    const auto part = [&](const QString& where, const QString& text) -> Result<MailTemplate> {
        Result<MailTemplate> parsed = MailTemplate::parse(text, knownFields);
        if (!parsed)
            return failure(where + parsed.error().text);
        return parsed;
    };
    RichTemplates templates;
    Result<MailTemplate> subject = part(QStringLiteral("主题："), mail.subject);
    if (!subject)
        return std::unexpected(subject.error());
    templates.subject = std::move(*subject);
    // Charset declarations are dropped here because buildPreparedMessage() expects HTML without
    // them. The style braces are doubled before the parse, or the rules of a sheet would be taken
    // for unknown fields.
    const QString html = withStyleBracesDouble(withoutCharsetDeclaration(mail.html));
    Result<MailTemplate> htmlTemplate = part(QStringLiteral("HTML："), html);
    if (!htmlTemplate)
        return std::unexpected(htmlTemplate.error());
    templates.html = std::move(*htmlTemplate);
    // The text part made from the HTML keeps its fields as text.
    const QString text = mail.text.isEmpty() && !mail.html.isEmpty() ? htmlToText(html) : mail.text;
    Result<MailTemplate> textTemplate = part(QStringLiteral("纯文本："), text);
    if (!textTemplate)
        return std::unexpected(textTemplate.error());
    templates.text = std::move(*textTemplate);
    // Each attachment gets a template, even when its name has no field: richMessage() finds the
    // template by the attachment's index, so the two lists must keep the same length and order.
    for (const MimeFile& file : mail.attachments) {
        const QString name =
            file.fileName.isEmpty() ? QFileInfo(file.path).fileName() : file.fileName;
        Result<MailTemplate> named = part(QStringLiteral("附件名“%1”：").arg(name), name);
        if (!named)
            return std::unexpected(named.error());
        templates.attachmentNames << std::move(*named);
    }
    // The setting holds a bare field name, without braces. It is checked against the known fields
    // first, so that an unknown one is reported by name and not by a position in a text the user
    // never wrote.
    if (const QString field = mail.attachmentField.trimmed(); !field.isEmpty()) {
        if (!knownFields.contains(field))
            return failure(QStringLiteral("附件字段：未知字段 {%1}").arg(field));
        // Wrapping the name in braces turns it into a one-field template, so the file's name is
        // looked up and rendered like any other value.
        Result<MailTemplate> own = MailTemplate::parse(u'{' + field + u'}', knownFields);
        if (!own)
            return failure(QStringLiteral("附件字段：") + own.error().text);
        templates.attachmentField = std::move(*own);
    }
    return templates;
}

// An attachment field alone is enough to make this true, since each recipient then needs a message
// of their own to carry their own file.
bool RichTemplates::usesFields() const
{
    return subject.usesFields() || html.usesFields() || text.usesFields() ||
           attachmentField.usesFields() ||
           std::any_of(attachmentNames.begin(), attachmentNames.end(),
                       [](const MailTemplate& name) { return name.usesFields(); });
}

QStringList RichTemplates::furtherFields() const
{
    return furtherOf({&subject, &html, &text, &attachmentField}, attachmentNames);
}

// What a rich mail needs beyond the subject and the text. The constructor fills it once and it is
// held as const from then on, so copies of RecipientMessages can share it.
struct RecipientMessages::Rich {
    RichTemplates templates;
    // The source lists belong to the templates above: entry i tells valuesOf() where the value for
    // a template's place i comes from. They are worked out once, so that rendering for a recipient
    // needs no search by field name.
    std::vector<int> htmlSources;
    std::vector<int> textSources;
    std::vector<int> fieldSources;
    // One list per attachment name; nameSources[i], templates.attachmentNames[i] and
    // attachments[i] belong together.
    std::vector<std::vector<int>> nameSources;
    QList<PreparedFile> pictures;
    QList<PreparedFile> attachments;
    QString folder;
    // Set when the caller asks for it or the templates use fields; when false, messageToAll()
    // builds the single message.
    bool each = true;
};

// The table's rows match the recipients by position only at this moment, so the position is noted
// under each address's ID. Later calls may pass recipients from a part of the list or in another
// order and still find their row.
RecipientMessages::RecipientMessages(MailTemplates templates, const QList<Recipient>& recipients,
                                     FieldValueTable further)
    : m_templates(std::move(templates))
    , m_further(std::move(further))
{
    if (m_further.rows() > 0) {
        m_rowOf.reserve(recipients.size());
        for (qsizetype row = 0; row < recipients.size() && row < m_further.rows(); ++row) {
            // A recipient with ID 0 cannot be told from others with ID 0, so it gets no entry and
            // no further values row. When an ID appears twice, the later row replaces the earlier
            // one.
            if (const qint64 id = recipients.at(row).id; id != 0)
                m_rowOf.insert(id, row);
        }
    }
    // The sources depend on the templates and the table, not on a recipient, so an empty list will
    // do.
    static const QList<Recipient> none;
    const RecipientValues sources(none, &m_further);
    m_subjectSources = sources.sourcesOf(m_templates.subject);
    m_bodySources = sources.sourcesOf(m_templates.body);
}

namespace {

// The values of the sources for the recipient, their further values found
// by the address's ID.
void valuesOf(const FieldValueTable& further, const QHash<qint64, qsizetype>& rowOf,
              const Recipient& recipient, const std::vector<int>& sources,
              std::vector<QStringView>& values)
{
    // -1 stands for no row: the recipient has no ID, or the ID was not among the recipients given
    // at construction.
    const qsizetype row = recipient.id != 0 ? rowOf.value(recipient.id, -1) : -1;
    values.resize(sources.size());
    // The views own nothing. They point at text held elsewhere, such as the recipient and the
    // further table, and must be used before either changes or goes away.
    for (std::size_t i = 0; i < sources.size(); ++i)
        values[i] = RecipientValues::valueOf(recipient, &further, row, sources[i]);
}

} // namespace

// The sources must be those worked out for this very template, since values are matched to fields
// by position. The context decides how values are written, so it must fit the part of the message
// the text goes into.
QString RecipientMessages::render(const MailTemplate& mailTemplate, const std::vector<int>& sources,
                                  const Recipient& recipient, MailTemplate::Context context) const
{
    std::vector<QStringView> values;
    valuesOf(m_further, m_rowOf, recipient, sources, values);
    return mailTemplate.render(values, context);
}

// Delegates to the plain constructor with the text part as the body, so the row lookup, the
// subject and rowsWithEmptyFields() work alike for both kinds of mail. The subject and text are
// copied there, because templates is still needed below.
RecipientMessages::RecipientMessages(RichTemplates templates, QList<PreparedFile> pictures,
                                     QList<PreparedFile> attachments, QString attachmentFolder,
                                     bool each, const QList<Recipient>& recipients,
                                     FieldValueTable further)
    : RecipientMessages(MailTemplates{templates.subject, templates.text}, recipients,
                        std::move(further))
{
    auto rich = std::make_shared<Rich>();
    static const QList<Recipient> none;
    const RecipientValues sources(none, &m_further);
    rich->htmlSources = sources.sourcesOf(templates.html);
    rich->textSources = sources.sourcesOf(templates.text);
    rich->fieldSources = sources.sourcesOf(templates.attachmentField);
    for (const MailTemplate& name : templates.attachmentNames)
        rich->nameSources.push_back(sources.sourcesOf(name));
    // Must come before the templates are moved into rich, as must the source lists above.
    rich->each = each || templates.usesFields();
    rich->templates = std::move(templates);
    rich->pictures = std::move(pictures);
    rich->attachments = std::move(attachments);
    rich->folder = std::move(attachmentFolder);
    m_rich = std::move(rich);
}

bool RecipientMessages::toEach() const
{
    return !m_rich || m_rich->each;
}

qsizetype RecipientMessages::furtherRow(const Recipient& recipient) const
{
    return recipient.id != 0 ? m_rowOf.value(recipient.id, -1) : -1;
}

// Needs a rich mail: m_rich is dereferenced without a test. The pictures and attachments of the
// result stay empty, since buildPreparedMessage() takes the prepared files separately.
RichMail RecipientMessages::richFor(const MailContent& mail, const Recipient& recipient) const
{
    const Rich& rich = *m_rich;
    RichMail result;
    result.sender = mail.sender;
    result.company = mail.company;
    result.refusalAddress = mail.refusalAddress;
    result.toAddress = recipient.address;
    result.toName = recipient.company;
    result.subject =
        render(m_templates.subject, m_subjectSources, recipient, MailTemplate::Context::Header);
    result.html =
        render(rich.templates.html, rich.htmlSources, recipient, MailTemplate::Context::Html);
    result.text =
        render(rich.templates.text, rich.textSources, recipient, MailTemplate::Context::PlainText);
    return result;
}

// The value is trimmed, so a field holding only spaces counts as naming no file. The result is the
// name as the field gives it; the callers join it to the attachment folder.
QString RecipientMessages::ownFileOf(const Recipient& recipient) const
{
    if (!m_rich || !m_rich->templates.attachmentField.usesFields())
        return {};
    return render(m_rich->templates.attachmentField, m_rich->fieldSources, recipient,
                  MailTemplate::Context::Header)
        .trimmed();
}

// Builds one recipient's message from the shared files, with attachment names filled in and their
// own file added last. Only that own file is read from disk, so a failure here concerns this
// recipient alone and the next one can still be built.
Result<MimeMessage> RecipientMessages::richMessage(const MailContent& mail,
                                                   const Recipient& recipient,
                                                   const MessageOptions& options) const
{
    const Rich& rich = *m_rich;
    const RichMail content = richFor(mail, recipient);
    // A copy of the list that shares the encoded bytes. Changing a file name below detaches the
    // list, so the shared attachments keep their names for the next recipient.
    QList<PreparedFile> attachments = rich.attachments;
    for (qsizetype i = 0; i < attachments.size(); ++i) {
        const MailTemplate& name = rich.templates.attachmentNames.at(i);
        if (name.usesFields()) {
            const QString rendered = render(name, rich.nameSources[std::size_t(i)], recipient,
                                            MailTemplate::Context::Header)
                                         .trimmed();
            // A name that renders to nothing leaves the prepared file's name in place, so the
            // attachment is not sent nameless.
            if (!rendered.isEmpty())
                attachments[i].fileName = rendered;
        }
    }
    if (const QString own = ownFileOf(recipient); !own.isEmpty()) {
        // An absolute name is used as it stands; a relative one is joined to the folder.
        const QString path = QDir(rich.folder).filePath(own);
        if (!QFileInfo::exists(path))
            return failure(QStringLiteral("附件不存在：") + own);
        // Read once here, so that a failure says why in the recipient's words.
        Result<QByteArray> read = mime::readFile(path);
        if (!read)
            return failure(QStringLiteral("附件无法读取：%1（%2）").arg(own, read.error().text));
        MimeFile file;
        file.data = std::move(*read);
        // Only the last part of the name is shown to the reader: "offers/a.pdf" arrives as
        // "a.pdf". With the path left empty, prepareFile() takes the bytes already read and does
        // not open the file again.
        file.fileName = QFileInfo(own).fileName();
        // The number follows the shared attachments: with two of them, the own file is number 3.
        Result<PreparedFile> prepared = prepareFile(file, false, int(attachments.size()) + 1);
        if (!prepared)
            return std::unexpected(prepared.error());
        attachments << std::move(*prepared);
    }
    return buildPreparedMessage(content, options, rich.pictures, attachments);
}

// Gives the form for the DATA phase, with dots stuffed and the final dot added by smtpMessage().
// recipientFile() builds the same rich message but returns its bytes as stored.
Result<SmtpMessage> RecipientMessages::recipientMessage(const MailContent& mail,
                                                        const Recipient& recipient,
                                                        const MessageOptions& options) const
{
    if (!m_rich)
        return message(mail, recipient, options);
    Result<MimeMessage> built = richMessage(mail, recipient, options);
    if (!built)
        return std::unexpected(built.error());
    return built->smtpMessage();
}

Result<QByteArray> RecipientMessages::recipientFile(const MailContent& mail,
                                                    const Recipient& recipient,
                                                    const MessageOptions& options) const
{
    if (!m_rich)
        return messageFile(mail, recipient, options);
    Result<MimeMessage> built = richMessage(mail, recipient, options);
    if (!built)
        return std::unexpected(built.error());
    return std::move(built->bytes);
}

// The empty recipient has no ID and so no row of further values. Attachments go under their
// prepared names, and no own file is added, as there is no recipient to look one up for.
MimeMessage RecipientMessages::messageToAll(const MailContent& mail,
                                            const MessageOptions& options) const
{
    if (!m_rich)
        return {buildMessageFile(mail, options), false};
    RichMail content = richFor(mail, Recipient{});
    content.toAddress.clear();
    content.toName.clear();
    return buildPreparedMessage(content, options, m_rich->pictures, m_rich->attachments);
}

qint64 RecipientMessages::largestMessageSize(const MailContent& mail,
                                             const QList<Recipient>& recipients) const
{
    if (recipients.isEmpty())
        return 0;
    MessageOptions options;
    // Text is sized as 8bit, as for a server that offers 8BITMIME. Text that has to go as base64
    // takes about a third more.
    options.eightBitMime = true;
    if (!m_rich)
        return messageFile(mail, recipients.first(), options).size();
    if (!m_rich->each)
        return messageToAll(mail, options).size();
    // Every message but the own file as the first recipient's; the largest
    // own file on top.
    const RichMail content = richFor(mail, recipients.first());
    qint64 largest =
        buildPreparedMessage(content, options, m_rich->pictures, m_rich->attachments).size();
    // -1 means that no recipient names a file. It differs from 0 because even an empty file adds
    // the headers of its part. With own files of 0 and 3000 bytes, the part for 3000 is added;
    // with none, nothing is.
    qint64 ownFile = -1;
    for (const Recipient& recipient : recipients) {
        if (const QString own = ownFileOf(recipient); !own.isEmpty())
            ownFile = std::max(ownFile, QFileInfo(QDir(m_rich->folder).filePath(own)).size());
    }
    if (ownFile >= 0)
        largest += encodedPartSize(ownFile);
    return largest;
}

MailContent RecipientMessages::contentFor(const MailContent& mail, const Recipient& recipient) const
{
    MailContent content;
    content.sender = mail.sender;
    content.company = mail.company;
    content.refusalAddress = mail.refusalAddress;
    content.subject =
        render(m_templates.subject, m_subjectSources, recipient, MailTemplate::Context::Header);
    content.body =
        render(m_templates.body, m_bodySources, recipient, MailTemplate::Context::PlainText);
    return content;
}

// The fast path for a plain mail's send: the body is rendered straight to bytes and handed over
// beside content, whose own body stays empty. messageFile() takes the slower way through
// contentFor().
SmtpMessage RecipientMessages::message(const MailContent& mail, const Recipient& recipient,
                                       const MessageOptions& options) const
{
    MailContent content;
    content.sender = mail.sender;
    content.company = mail.company;
    content.subject =
        render(m_templates.subject, m_subjectSources, recipient, MailTemplate::Context::Header);
    // The body goes straight into the wire's bytes, its literal text encoded
    // once for all recipients; the buffer serves every message of the thread.
    thread_local QByteArray body;
    // Views left from an earlier call may point at text that is gone; valuesOf() overwrites every
    // entry before the render reads them. Being per thread, the buffers need no lock when several
    // threads build messages.
    thread_local std::vector<QStringView> values;
    body.resize(0); // keeps its room
    valuesOf(m_further, m_rowOf, recipient, m_bodySources, values);
    m_templates.body.renderAnsiInto(body, values);
    return buildMessage(content, QByteArrayView(body), options, recipient.address,
                        recipient.company);
}

QByteArray RecipientMessages::messageFile(const MailContent& mail, const Recipient& recipient,
                                          const MessageOptions& options) const
{
    return buildMessageFile(contentFor(mail, recipient), options, recipient.address,
                            recipient.company);
}

// Here the values are matched by position, not by ID, so the list must be the one given at
// construction, in the same order.
std::vector<EmptyFieldRow>
RecipientMessages::rowsWithEmptyFields(const QList<Recipient>& recipients) const
{
    // A table with fewer rows than recipients, as when no further field is used, cannot be read
    // row for row and is left out.
    const FieldValueTable* further = m_further.rows() >= recipients.size() ? &m_further : nullptr;
    const RecipientValues values(recipients, further);
    // For a rich mail the body here is its text part, so only the HTML, the attachment names and
    // the attachment field need adding.
    std::vector<const MailTemplate*> parts{&m_templates.subject, &m_templates.body};
    if (m_rich) {
        parts.push_back(&m_rich->templates.html);
        for (const MailTemplate& name : m_rich->templates.attachmentNames)
            parts.push_back(&name);
        parts.push_back(&m_rich->templates.attachmentField);
    }
    // The namespace is needed: the bare name would find this member function instead of the free
    // one.
    return tarvolin::rowsWithEmptyFields(parts, values);
}

} // namespace tarvolin

namespace tarvolin {

namespace {

// The values of the further fields for the recipients; none when no name.
Result<FieldValueTable> furtherValues(const DatabaseLocation& location,
                                      const QList<Recipient>& recipients, const QStringList& names)
{
    // Without further fields the database is not read, and the table has no rows, which leaves the
    // ID lookup empty too.
    if (names.isEmpty())
        return FieldValueTable();
    Result<FieldValueTable> values = readFieldValues(location, recipients, names);
    if (!values)
        return failure(QStringLiteral("无法读出地址的字段: ") + values.error().text);
    return values;
}

} // namespace

bool mayUseFields(const QString& text)
{
    // A closing brace alone counts too, so that "}}" reaches the parser and is made single.
    return text.contains(u'{') || text.contains(u'}');
}

Result<QStringList> templateFieldNames(const DatabaseLocation& location)
{
    if (location.path.isEmpty())
        return builtInFieldNames();
    Result<QStringList> names = fieldNames(location);
    if (!names)
        return failure(QStringLiteral("无法读出地址库的字段: ") + names.error().text);
    return names;
}

// A null pointer in a successful result means that one message goes to all; callers must tell it
// apart from an error. mail is changed only in that case, and only when it has braces.
Result<std::shared_ptr<const RecipientMessages>>
recipientMessagesFor(const DatabaseLocation& location, MailContent& mail,
                     const QList<Recipient>& recipients, bool each)
{
    // A mail to all without a brace needs no parsing, so the database is not even asked for its
    // field names.
    if (!each && !mayUseFields(mail.subject) && !mayUseFields(mail.body))
        return nullptr;
    const Result<QStringList> known = templateFieldNames(location);
    if (!known)
        return std::unexpected(known.error());
    Result<MailTemplates> templates = MailTemplates::parse(mail, *known);
    if (!templates)
        return std::unexpected(templates.error());
    if (!each && !templates->usesFields()) {
        // Braces written double and nothing else: the one message to all
        // has them single.
        mail.subject = templates->subject.render({}, MailTemplate::Context::Header);
        // "{{x}}" becomes "{x}". No field is used, so the empty list of values is enough.
        mail.body = templates->body.render({}, MailTemplate::Context::PlainText);
        return nullptr;
    }
    Result<FieldValueTable> further =
        furtherValues(location, recipients, templates->furtherFields());
    if (!further)
        return std::unexpected(further.error());
    return std::make_shared<const RecipientMessages>(std::move(*templates), recipients,
                                                     std::move(*further));
}

// Unlike recipientMessagesFor(), a success always holds messages; toEach() tells whether they
// differ by recipient. The templates are checked before any file is read, so a misspelt field is
// reported first. content is written only after every step has succeeded.
Result<std::shared_ptr<const RecipientMessages>>
richMessagesFor(const DatabaseLocation& location, const RichMail& mail, MailContent& content,
                const QList<Recipient>& recipients, bool each, const QString& attachmentFolder)
{
    Result<QStringList> known = templateFieldNames(location);
    if (!known)
        return std::unexpected(known.error());
    Result<RichTemplates> templates = RichTemplates::parse(mail, *known);
    if (!templates)
        return std::unexpected(templates.error());
    // The files of everyone, read and encoded once for every message.
    const bool html = !mail.html.isEmpty();
    // Without HTML there is no place for inline pictures, so they are prepared as ordinary
    // attachments.
    Result<QList<PreparedFile>> pictures = prepareFiles(mail.pictures, html);
    if (!pictures)
        return std::unexpected(pictures.error());
    Result<QList<PreparedFile>> attachments = prepareFiles(mail.attachments, false);
    if (!attachments)
        return std::unexpected(attachments.error());
    // The field names must be taken before the templates are moved into the messages below.
    Result<FieldValueTable> further =
        furtherValues(location, recipients, templates->furtherFields());
    if (!further)
        return std::unexpected(further.error());
    auto messages = std::make_shared<const RecipientMessages>(
        std::move(*templates), std::move(*pictures), std::move(*attachments), attachmentFolder,
        each, recipients, std::move(*further));
    // What the run records of the mail: its subject and its text part,
    // with the braces as the user wrote them.
    content.subject = mail.subject;
    // Made from the HTML as the user wrote it, not from the copy with doubled style braces.
    content.body = mail.text.isEmpty() && html ? htmlToText(mail.html) : mail.text;
    // A commercial mail's refusal address names the List-Unsubscribe of
    // each message.
    if (!mail.refusalAddress.isEmpty())
        content.refusalAddress = mail.refusalAddress;
    return messages;
}

QString emptyFieldsLine(const EmptyFieldRow& row)
{
    QStringList names;
    for (const QString& name : row.fields)
        names.append(u'{' + name + u'}');
    // The address and the names go into one arg() call, so that a "%3" inside an address is not
    // taken for the next placeholder.
    return QStringLiteral("第 %1 行 %2: 字段 %3 为空")
        .arg(row.row)
        .arg(row.address, names.join(u' '));
}

// One pass over both lists, which works only when rows is in ascending order without repeats: a
// number lower than the one before it would never match, and gap would stop there. From five
// recipients, rows 2 and 4 leave the first, third and fifth.
QList<Recipient> withoutRows(const QList<Recipient>& recipients,
                             const std::vector<EmptyFieldRow>& rows)
{
    QList<Recipient> kept;
    kept.reserve(recipients.size() - qsizetype(rows.size()));
    auto gap = rows.begin();
    for (qsizetype row = 0; row < recipients.size(); ++row) {
        // Rows count from 1 and the index from 0.
        if (gap != rows.end() && gap->row == row + 1) {
            ++gap;
            continue;
        }
        kept.append(recipients.at(row));
    }
    return kept;
}

QString messageFileName(qint64 row, const QString& address, int digits)
{
    QString safe;
    safe.reserve(address.size());
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                           (u >= u'0' && u <= u'9') || u == u'.' || u == u'@' || u == u'-' ||
                           u == u'_' || u == u'+';
        safe += plain ? c : QChar(u'_');
    }
    // A name of dots alone (".", "..") would be a folder.
    if (safe.isEmpty() || safe.count(u'.') == safe.size())
        safe = QStringLiteral("_");
    // The address is cut to 100 characters to bound the length of the name. digits is a least
    // width, so a longer row number is written in full.
    return QStringLiteral("%1-%2.eml").arg(row, digits, 10, QChar(u'0')).arg(safe.left(100));
}

} // namespace tarvolin
