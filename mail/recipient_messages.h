#pragma once

#include "addressbook/address_fields.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/mail_template.h"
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

    const MailTemplates& templates() const { return m_templates; }

    // The subject and the body of mail (the sender and company as they
    // stand in it) for the recipient.
    MailContent contentFor(const MailContent& mail, const Recipient& recipient) const;
    // The recipient's message for the DATA phase, and the same as a file.
    SmtpMessage message(const MailContent& mail, const Recipient& recipient,
                        const MessageOptions& options) const;
    QByteArray messageFile(const MailContent& mail, const Recipient& recipient,
                           const MessageOptions& options) const;

    // The rows of the recipients given at construction whose mail would
    // have an empty field without a default, in their order.
    std::vector<EmptyFieldRow> rowsWithEmptyFields(const QList<Recipient>& recipients) const;

private:
    QString render(const MailTemplate& mailTemplate, const std::vector<int>& sources,
                   const Recipient& recipient, MailTemplate::Context context) const;

    MailTemplates m_templates;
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

// A name for the file of row's message (from 1, written with at least
// digits figures): the row, then the address with every character that a
// file name should not hold made "_", then ".eml".
QString messageFileName(qint64 row, const QString& address, int digits);

} // namespace tarvolin
