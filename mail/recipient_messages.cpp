#include "mail/recipient_messages.h"

#include "addressbook/address_records.h"

namespace tarvolin {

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

RecipientMessages::RecipientMessages(MailTemplates templates, const QList<Recipient>& recipients,
                                     FieldValueTable further)
    : m_templates(std::move(templates))
    , m_further(std::move(further))
{
    if (m_further.rows() > 0) {
        m_rowOf.reserve(recipients.size());
        for (qsizetype row = 0; row < recipients.size() && row < m_further.rows(); ++row) {
            if (const qint64 id = recipients.at(row).id; id != 0)
                m_rowOf.insert(id, row);
        }
    }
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
    const qsizetype row = recipient.id != 0 ? rowOf.value(recipient.id, -1) : -1;
    values.resize(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        values[i] = RecipientValues::valueOf(recipient, &further, row, sources[i]);
}

} // namespace

QString RecipientMessages::render(const MailTemplate& mailTemplate, const std::vector<int>& sources,
                                  const Recipient& recipient, MailTemplate::Context context) const
{
    std::vector<QStringView> values;
    valuesOf(m_further, m_rowOf, recipient, sources, values);
    return mailTemplate.render(values, context);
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

std::vector<EmptyFieldRow>
RecipientMessages::rowsWithEmptyFields(const QList<Recipient>& recipients) const
{
    const FieldValueTable* further = m_further.rows() >= recipients.size() ? &m_further : nullptr;
    const RecipientValues values(recipients, further);
    const MailTemplate* parts[] = {&m_templates.subject, &m_templates.body};
    return tarvolin::rowsWithEmptyFields(parts, values);
}

} // namespace tarvolin

namespace tarvolin {

bool mayUseFields(const QString& text)
{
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

Result<std::shared_ptr<const RecipientMessages>>
recipientMessagesFor(const DatabaseLocation& location, MailContent& mail,
                     const QList<Recipient>& recipients, bool each)
{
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
        mail.body = templates->body.render({}, MailTemplate::Context::PlainText);
        return nullptr;
    }
    FieldValueTable further;
    if (const QStringList names = templates->furtherFields(); !names.isEmpty()) {
        Result<FieldValueTable> values = readFieldValues(location, recipients, names);
        if (!values)
            return failure(QStringLiteral("无法读出地址的字段: ") + values.error().text);
        further = std::move(*values);
    }
    return std::make_shared<const RecipientMessages>(std::move(*templates), recipients,
                                                     std::move(further));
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
    return QStringLiteral("%1-%2.eml").arg(row, digits, 10, QChar(u'0')).arg(safe.left(100));
}

} // namespace tarvolin
