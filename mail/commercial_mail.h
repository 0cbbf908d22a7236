#pragma once

#include "mail/mime_message.h"
#include "mail/smtp_message.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvolin {

// A mail marked commercial (广告邮件) must carry the label "广告" or "AD" at
// the front of its subject, a footer with the sender's name, contact and how
// to refuse (the refusal address among it), and a List-Unsubscribe header
// that names the refusal address. The refusal address must be read for 30
// days after the send.

// What the user sets once for commercial mail.
struct CommercialSettings {
    // The footer's template: the sender's name, contact and how to refuse.
    // Fields are written as in the mail ("{公司名称}") and take each
    // recipient's values when each gets a message of their own.
    QString footer;
    // Where refusals go; empty: the sender's address.
    QString refusalAddress;

    // The refusal address of a mail from sender.
    QString refusalFor(const QString& sender) const;

    friend bool operator==(const CommercialSettings&, const CommercialSettings&) = default;
};

// Whether the subject begins with the label: "广告" or "AD" (as a word of
// its own: "ADVANCE" is none), after white space and one opening bracket
// ("【广告】", "[AD]", "(广告)").
bool hasAdLabel(const QString& subject);
// The subject with the label put in front: "广告：" and the subject; a
// subject that has the label already as it stands.
QString withAdLabel(const QString& subject);

// What a commercial send lacks.
struct CommercialProblem {
    enum class Kind {
        NoLabel,        // the subject does not begin with 广告 or AD
        NoFooter,       // no footer is set
        FooterTemplate, // the footer's fields cannot be read
        NoContact,      // the footer gives no telephone number or e-mail address
        NoRefusal,      // the footer does not say how to refuse, with the refusal address
        BadRefusal,     // the refusal address is missing or not a valid address
    };
    Kind kind = Kind::NoLabel;
    QString text; // what is missing, in the user's words

    friend bool operator==(const CommercialProblem&, const CommercialProblem&) = default;
};

// What a commercial send of mail (its sender and subject) with the settings
// lacks, in the order above; none: it may go. With knownFields (the fields
// of the database) the footer's fields are checked against them too.
QList<CommercialProblem> commercialProblems(const MailContent& mail,
                                            const CommercialSettings& settings,
                                            const std::optional<QStringList>& knownFields = {});
// The problems' texts, one a line.
QString problemsText(const QList<CommercialProblem>& problems);

// The reminder shown before each commercial send.
QString refusalReminder(const QString& refusalAddress);

// The footer at the end of a plain text: after an empty line, in the text's
// own line breaks (CR LF when it has them), white space at the footer's end
// left off.
QString withFooterText(const QString& text, const QString& footer);
// The footer as a block of HTML: its text HTML-escaped, a line break for
// each of its own, and its fields kept as they stand so that the recipient's
// values (escaped by the template) take their place.
QString footerHtml(const QString& footer);
// The HTML with the footer's block before its last "</body>" (else before
// "</html>", else at its end).
QString withFooterHtml(const QString& html, const QString& footer);

// The mail as a commercial send sends it: the footer at the end of the body
// and the refusal address for the List-Unsubscribe header.
MailContent commercialContent(const MailContent& mail, const CommercialSettings& settings);
// The same for a rich mail: the footer at the end of the text part (when the
// mail has one of its own) and of the HTML.
RichMail commercialMail(const RichMail& mail, const CommercialSettings& settings);

// The value of the List-Unsubscribe header (RFC 2369): the mailto URL of the
// refusal address with the subject "退订" and, when given, the recipient's
// token after a space, percent-encoded as UTF-8:
// "<mailto:stop@example.com?subject=%e9%80%80%e8%ae%a2%20TVU-7-…>".
QByteArray listUnsubscribeValue(const QString& refusalAddress, const QString& token = {});

namespace commercialtext {
inline const QString kLabel = QStringLiteral("广告");
inline const QString kLabelSeparator = QStringLiteral("：");
inline const QString kRefusalSubject = QStringLiteral("退订");
// An example of a footer, shown where none is written yet.
QString footerExample(const QString& refusalAddress);
} // namespace commercialtext

} // namespace tarvolin
