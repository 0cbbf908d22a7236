#pragma once

#include "addressbook/address_fields.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/mail_template.h"
#include "mail/mime_message.h"
#include "mail/smtp_message.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tarvolin {

// The subject and the body of a mail read as templates.
struct MailTemplates {
    MailTemplate subject;
    MailTemplate body;

    // The subject and the body of mail, their fields checked against
    // knownFields (the fields of the database). The failure names the part
    // and where the fault stands: "主题：第 1 行第 3 列：未知字段 {联系人}".
    static Result<MailTemplates> parse(const MailContent& mail, const QStringList& knownFields);

    bool usesFields() const { return subject.usesFields() || body.usesFields(); }
    // The fields used that are not built in, each once, subject first: those
    // whose values a send reads from the database.
    QStringList furtherFields() const;
};

// A rich mail read as templates: the subject, the HTML, its text part (made
// from the HTML when the mail has none) and the names of the attachments,
// and the field that names each recipient's own file.
struct RichTemplates {
    MailTemplate subject;
    MailTemplate html;
    MailTemplate text;
    QList<MailTemplate> attachmentNames; // one per attachment of the mail
    // "{字段}" when the mail names each recipient's own file; else empty.
    MailTemplate attachmentField;

    // The templates of mail, their fields checked against knownFields. The
    // braces of style sheets (<style>) are not fields. The failure names
    // the part: "HTML：第 2 行第 5 列：未知字段 {电话}", "附件字段：未知字段 {报价}".
    static Result<RichTemplates> parse(const RichMail& mail, const QStringList& knownFields);

    bool usesFields() const;
    QStringList furtherFields() const;
};

// The message of each recipient of a mail sent to each on its own: To: the
// recipient's address with their company as display name, the subject and
// the body with the fields filled with the recipient's values (the subject
// as a header takes them without line breaks, the plain-text body as they
// are). The three built-in fields come from the recipient itself, the
// further ones from a table read for a list of recipients, found again by
// the address's ID, so that a send of part of the list (a later account, a
// take-on) finds the same values.
class RecipientMessages {
public:
    // further: the values of templates.furtherFields() for recipients, row
    // for row (none when no further field is used).
    RecipientMessages(MailTemplates templates, const QList<Recipient>& recipients,
                      FieldValueTable further = {});

    // The messages of a rich mail: the HTML, its text part, the pictures
    // (related parts) and the attachments of everyone (made ready once,
    // shared by every message); each recipient's own file (the attachment
    // field's value) is read for their message, a relative name taken in
    // attachmentFolder. Each their own when each is set or the templates
    // use fields, else the one message to all.
    RecipientMessages(RichTemplates templates, QList<PreparedFile> pictures,
                      QList<PreparedFile> attachments, QString attachmentFolder, bool each,
                      const QList<Recipient>& recipients, FieldValueTable further = {});

    const MailTemplates& templates() const { return m_templates; }
    bool isRich() const { return m_rich != nullptr; }
    // Whether each recipient gets a message of their own (always for a
    // plain mail's messages); else the rich one message to all.
    bool toEach() const;

    // The subject and the body of mail (the sender and company as they
    // stand in it) for the recipient.
    MailContent contentFor(const MailContent& mail, const Recipient& recipient) const;
    // The recipient's message for the DATA phase, and the same as a file.
    SmtpMessage message(const MailContent& mail, const Recipient& recipient,
                        const MessageOptions& options) const;
    QByteArray messageFile(const MailContent& mail, const Recipient& recipient,
                           const MessageOptions& options) const;
    // The recipient's message, plain or rich. A rich mail whose own file
    // of the recipient is missing or cannot be read is an error for that
    // recipient alone: "附件不存在：报价单-张三.pdf".
    Result<SmtpMessage> recipientMessage(const MailContent& mail, const Recipient& recipient,
                                         const MessageOptions& options) const;
    Result<QByteArray> recipientFile(const MailContent& mail, const Recipient& recipient,
                                     const MessageOptions& options) const;
    // The one message to all of a rich mail: To: the company as a group
    // with no members, as a plain mail's; the fields as for an empty row.
    MimeMessage messageToAll(const MailContent& mail, const MessageOptions& options) const;

    // The size of the largest message of the recipients, estimated from
    // one recipient's message without their own file and the size of the
    // largest own file (which is looked at, not read).
    qint64 largestMessageSize(const MailContent& mail, const QList<Recipient>& recipients) const;
    // The path of a recipient's own file, or empty when the mail names none
    // or the field is empty for them.
    QString ownFileOf(const Recipient& recipient) const;

    // The rows of the recipients given at construction whose mail would
    // have an empty field without a default, in their order.
    std::vector<EmptyFieldRow> rowsWithEmptyFields(const QList<Recipient>& recipients) const;

private:
    QString render(const MailTemplate& mailTemplate, const std::vector<int>& sources,
                   const Recipient& recipient, MailTemplate::Context context) const;

    struct Rich;
    RichMail richFor(const MailContent& mail, const Recipient& recipient) const;
    Result<MimeMessage> richMessage(const MailContent& mail, const Recipient& recipient,
                                    const MessageOptions& options) const;
    qsizetype furtherRow(const Recipient& recipient) const;

    MailTemplates m_templates;
    std::shared_ptr<const Rich> m_rich;
    FieldValueTable m_further;
    QHash<qint64, qsizetype> m_rowOf; // the further table's row of an address's ID
    std::vector<int> m_subjectSources;
    std::vector<int> m_bodySources;
};

} // namespace tarvolin

namespace tarvolin {

struct DatabaseLocation;

// Whether the text may hold a field (or a brace written double): it has a
// brace.
bool mayUseFields(const QString& text);

// The fields a template may name for the database at location (see
// fieldNames()); the three built-in alone when it has no path.
Result<QStringList> templateFieldNames(const DatabaseLocation& location);

// The messages of a send to recipients: each their own when each is set or
// the mail uses fields (the fields checked against those of the database at
// location, the three built-in alone when it has no path, the further
// ones used read for the recipients); none when the mail goes to all as
// one. A mail whose braces hold no field has them made single in mail.
Result<std::shared_ptr<const RecipientMessages>>
recipientMessagesFor(const DatabaseLocation& location, MailContent& mail,
                     const QList<Recipient>& recipients, bool each);

// The messages of a rich mail to recipients: the pictures and the
// attachments of everyone read once (a file that cannot be read is an
// error that names it); each their own message when each is set or the mail
// uses fields (an attachment field counts), else the one message to all.
// The mail's subject and text part (made from the HTML when it has none)
// go into content, for the run's record. attachmentFolder: where a
// recipient's own file of a relative name is.
Result<std::shared_ptr<const RecipientMessages>>
richMessagesFor(const DatabaseLocation& location, const RichMail& mail, MailContent& content,
                const QList<Recipient>& recipients, bool each, const QString& attachmentFolder);

// A row with empty fields as a line of the question before a send:
// "第 3 行 a@b.test: 字段 {联系人} {城市} 为空".
QString emptyFieldsLine(const EmptyFieldRow& row);

// The recipients without the rows of rows (each from 1, in order), as a
// send leaves out those whose fields are empty.
QList<Recipient> withoutRows(const QList<Recipient>& recipients,
                             const std::vector<EmptyFieldRow>& rows);

// A name for the file of row's message (from 1, written with at least
// digits figures): the row, then the address with every character that a
// file name should not hold made "_", then ".eml".
QString messageFileName(qint64 row, const QString& address, int digits);

} // namespace tarvolin
