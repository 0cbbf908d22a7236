#pragma once

#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/mail_template.h"
#include "mail/mime_message.h"

#include <QString>
#include <QStringList>

namespace tarvolin {

// The parts of a rich mail that take each recipient's values: the subject,
// the HTML, the text part, and the field naming each recipient's own file.
struct RichMailTemplates {
    MailTemplate subject;
    MailTemplate html;
    MailTemplate text;
    QString attachmentField; // empty: none

    // The parts of mail, their fields checked against knownFields. The
    // failure names the part and where the fault stands ("HTML 正文：第 2 行
    // 第 5 列：未知字段 {电话}"), or the attachment field the database lacks.
    static Result<RichMailTemplates> parse(const RichMail& mail, const QStringList& knownFields);

    // The fields used that are not built in (the attachment field among
    // them), each once: those whose values are read from the database.
    QStringList furtherFields() const;
};

// A rich mail as one recipient will receive it.
struct RecipientPreview {
    // To: the recipient with their company as display name; the subject
    // without line breaks, the HTML with its values HTML-escaped, the text
    // part as the values are; the recipient's own file after the others.
    RichMail mail;
    // The fields used without a default whose value is empty (or white
    // space only) for this recipient, and an empty attachment field.
    QStringList emptyFields;
    // Why the recipient's own file cannot go with the mail ("附件不存在：…");
    // empty when it can or there is none.
    QString attachmentProblem;
};

// The mail for recipient, with the values of the further fields in row
// furtherRow of further (-1: none). The recipient's own file is the value
// of the attachment field, a relative name taken in attachmentDirectory.
RecipientPreview previewFor(const RichMailTemplates& templates, const RichMail& mail,
                            const Recipient& recipient, const FieldValueTable* further,
                            qsizetype furtherRow, const QString& attachmentDirectory);

// The same for a recipient of the database at location (its fields and the
// recipient's values read from it; the three built-in fields alone when the
// location has no path).
Result<RecipientPreview> previewRecipient(const DatabaseLocation& location, const RichMail& mail,
                                          const Recipient& recipient,
                                          const QString& attachmentDirectory);

// Why the file at path cannot be read, in a few words ("文件不存在", "不是
// 文件", the system's description); empty when it can. The file is opened,
// not read.
QString whyUnreadable(const QString& path);

// What the user is told about the files of a mail before it goes: a file
// that is missing or cannot be read, and a name with characters outside GBK,
// which older mail programs may not show. Empty when nothing is amiss.
QStringList fileProblems(const RichMail& mail);

} // namespace tarvolin
