#include "mail/recipient_preview.h"

#include "mail/html_text.h"
#include "mail/recipient_messages.h"
#include "mail/smtp_message.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace tarvolin {

Result<RichMailTemplates> RichMailTemplates::parse(const RichMail& mail,
                                                   const QStringList& knownFields)
{
    RichMailTemplates templates;
    const std::array<std::pair<const QString*, MailTemplate*>, 3> parts{{
        {&mail.subject, &templates.subject},
        {&mail.html, &templates.html},
        {&mail.text, &templates.text},
    }};
    const std::array<QString, 3> names{QStringLiteral("主题："), QStringLiteral("HTML 正文："),
                                       QStringLiteral("纯文本：")};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Result<MailTemplate> part = MailTemplate::parse(*parts[i].first, knownFields);
        if (!part)
            return failure(names[i] + part.error().text);
        *parts[i].second = std::move(*part);
    }
    templates.attachmentField = mail.attachmentField.trimmed();
    if (!templates.attachmentField.isEmpty() && !knownFields.contains(templates.attachmentField))
        return failure(QStringLiteral("附件字段：未知字段 {%1}").arg(templates.attachmentField));
    return templates;
}

QStringList RichMailTemplates::furtherFields() const
{
    const QStringList builtIn = builtInFieldNames();
    QStringList names;
    const auto add = [&](const QString& name) {
        if (!builtIn.contains(name) && !names.contains(name))
            names.append(name);
    };
    for (const MailTemplate* part : {&subject, &html, &text}) {
        for (const QString& name : part->fields())
            add(name);
    }
    if (!attachmentField.isEmpty())
        add(attachmentField);
    return names;
}

QString whyUnreadable(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("文件不存在");
    if (!info.isFile())
        return QStringLiteral("不是文件");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return {};
}

RecipientPreview previewFor(const RichMailTemplates& templates, const RichMail& mail,
                            const Recipient& recipient, const FieldValueTable* further,
                            qsizetype furtherRow, const QString& attachmentDirectory)
{
    // One recipient, whose further values stand in furtherRow.
    const QList<Recipient> one{recipient};
    FieldValueTable row;
    if (further && furtherRow >= 0) {
        row = FieldValueTable(further->names(), 1);
        for (int column = 0; column < further->names().size(); ++column)
            row.setValue(0, column, further->value(furtherRow, column).toString());
    }
    const RecipientValues values(one, further ? &row : nullptr);
    const auto render = [&](const MailTemplate& part, MailTemplate::Context context) {
        std::vector<QStringView> filled;
        values.fill(0, values.sourcesOf(part), filled);
        return part.render(filled, context);
    };

    RecipientPreview preview;
    preview.mail = mail;
    preview.mail.toAddress = recipient.address;
    preview.mail.toName = recipient.company;
    preview.mail.subject = render(templates.subject, MailTemplate::Context::Header);
    preview.mail.html = render(templates.html, MailTemplate::Context::Html);
    preview.mail.text = render(templates.text, MailTemplate::Context::PlainText);
    preview.mail.attachmentField.clear();

    const MailTemplate* parts[] = {&templates.subject, &templates.html, &templates.text};
    for (const EmptyFieldRow& gap : rowsWithEmptyFields(parts, values))
        preview.emptyFields = gap.fields;

    if (!templates.attachmentField.isEmpty()) {
        MailTemplate field;
        if (Result<MailTemplate> parsed = MailTemplate::parse(
                QStringLiteral("{%1}").arg(templates.attachmentField), {templates.attachmentField});
            parsed)
            field = std::move(*parsed);
        const QString name = render(field, MailTemplate::Context::PlainText).trimmed();
        if (name.isEmpty()) {
            if (!preview.emptyFields.contains(templates.attachmentField))
                preview.emptyFields.append(templates.attachmentField);
        } else {
            const QString path = QDir(attachmentDirectory).absoluteFilePath(name);
            if (const QString why = whyUnreadable(path); why.isEmpty())
                preview.mail.attachments.append(MimeFile{path, {}, {}, {}, {}});
            else if (!QFileInfo::exists(path))
                preview.attachmentProblem = QStringLiteral("附件不存在：%1").arg(name);
            else
                preview.attachmentProblem = QStringLiteral("附件无法读取：%1（%2）").arg(name, why);
        }
    }
    return preview;
}

Result<RecipientPreview> previewRecipient(const DatabaseLocation& location, const RichMail& mail,
                                          const Recipient& recipient,
                                          const QString& attachmentDirectory)
{
    const Result<QStringList> known = templateFieldNames(location);
    if (!known)
        return std::unexpected(known.error());
    Result<RichMailTemplates> templates = RichMailTemplates::parse(mail, *known);
    if (!templates)
        return std::unexpected(templates.error());
    FieldValueTable further;
    const QStringList names = templates->furtherFields();
    if (!names.isEmpty()) {
        Result<FieldValueTable> values = readFieldValues(location, {recipient}, names);
        if (!values)
            return failure(QStringLiteral("无法读出地址的字段: ") + values.error().text);
        further = std::move(*values);
    }
    return previewFor(*templates, mail, recipient, names.isEmpty() ? nullptr : &further, 0,
                      attachmentDirectory);
}

QStringList fileProblems(const RichMail& mail)
{
    QStringList problems;
    const auto check = [&](const MimeFile& file, const QString& kind) {
        const QString name =
            file.fileName.isEmpty() ? QFileInfo(file.path).fileName() : file.fileName;
        if (!file.path.isEmpty()) {
            if (const QString why = whyUnreadable(file.path); !why.isEmpty()) {
                problems << QStringLiteral("%1“%2”无法读取：%3").arg(kind, file.path, why);
                return;
            }
        }
        if (smtp::charsetFor(name) == "GB18030") {
            problems << QStringLiteral(
                            "%1名“%2”含有 GBK 以外的字符，较旧的邮件程序可能显示不正确。")
                            .arg(kind, name);
        }
    };
    for (const MimeFile& picture : mail.pictures)
        check(picture, QStringLiteral("图片"));
    for (const MimeFile& attachment : mail.attachments)
        check(attachment, QStringLiteral("附件"));
    return problems;
}

} // namespace tarvolin
