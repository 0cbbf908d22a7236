/*
 * Checks advertising mail for its label, contact details and a way to refuse, and builds the
 * content to send with the footer added. commercialProblems only reports, while commercialContent
 * and commercialMail return changed copies; neither of those adds the subject label, which takes a
 * call to withAdLabel. The footer is still a template at this stage, so its fields must come
 * through unrendered, in the HTML form too. listUnsubscribeValue puts the refusal address and the
 * recipient's token into a mailto link.
 */
#include "mail/commercial_mail.h"

#include "addressbook/address_validation.h"
#include "mail/mail_template.h"

#include <QRegularExpression>
#include <QUrl>

#include <cctype>

namespace tarvolin {

namespace {

// Limited to ASCII because QChar::isLetter also accepts Chinese characters, and "AD新品" must count
// as labelled.
bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The words that say how to refuse.
bool saysHowToRefuse(const QString& footer)
{
    static const QStringList words = {QStringLiteral("退订"),     QStringLiteral("拒收"),
                                      QStringLiteral("取消订阅"), QStringLiteral("不再接收"),
                                      QStringLiteral("不再收到"), QStringLiteral("unsubscribe"),
                                      QStringLiteral("opt out"),  QStringLiteral("opt-out")};
    return std::any_of(words.begin(), words.end(), [&](const QString& word) {
        return footer.contains(word, Qt::CaseInsensitive);
    });
}

bool holdsContact(const QString& footer)
{
    // Full-width punctuation is shut out of the address, so one written directly after "：" or
    // inside "（）" is still recognised.
    static const QRegularExpression address(QStringLiteral(
        "[^\\s@<>()\\[\\]（）【】：:，,；;]+@[^\\s@<>()\\[\\]（）【】：:，,；;]+\\.[^\\s@<>"
        "()\\[\\]（）【】：:，,；;。]+"));
    // A telephone number: seven digits or more, with the usual separators.
    static const QRegularExpression telephone(QStringLiteral("\\+?\\d[\\d\\s()\\-]{5,}\\d"));
    if (address.match(footer).hasMatch())
        return true;
    QRegularExpressionMatchIterator it = telephone.globalMatch(footer);
    while (it.hasNext()) {
        const QString number = it.next().captured();
        // The pattern counts separators towards its length, so the digits are counted again: "12 -
        // 34 5" matches with 9 characters but has 5 digits and is refused, while "010-12345678"
        // has 11 and passes.
        if (std::count_if(number.begin(), number.end(), [](QChar c) { return c.isDigit(); }) >= 7)
            return true;
    }
    return false;
}

// Whether the text names the address as an address of its own, in any
// letter case: "stop@x.test" is not named by "nonstop@x.test" or
// "stop@x.test.cn".
bool namesAddress(const QString& text, const QString& address)
{
    const auto partOfAddress = [](QChar c) {
        return (c.unicode() < 0x80 && c.isLetterOrNumber()) || QStringView(u"._%+-@").contains(c);
    };
    // The search goes on after a rejected hit, since the address may stand alone further on. It
    // must not be empty, which commercialProblems tests first.
    for (qsizetype at = text.indexOf(address, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(address, at + 1, Qt::CaseInsensitive)) {
        const qsizetype end = at + address.size();
        const bool before = at > 0 && partOfAddress(text[at - 1]);
        // A full stop after it ends the sentence unless a label follows.
        const bool after =
            end < text.size() && partOfAddress(text[end]) &&
            !(text[end] == u'.' && (end + 1 == text.size() || !partOfAddress(text[end + 1])));
        if (!before && !after)
            return true;
    }
    return false;
}

// Leaves blanks at the start alone. A footer of nothing but white space becomes empty, which the
// functions that add it treat as no footer.
QString trimmedEnd(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace())
        --end;
    return text.left(end);
}

} // namespace

// Falls back to the sender when the refusal address is blank. The result is empty when both are,
// which commercialProblems reports.
QString CommercialSettings::refusalFor(const QString& sender) const
{
    const QString refusal = refusalAddress.trimmed();
    return refusal.isEmpty() ? sender.trimmed() : refusal;
}

bool hasAdLabel(const QString& subject)
{
    QStringView text = QStringView(subject).trimmed();
    static const QString brackets = QStringLiteral("【[（(〔「『<《");
    // Skips a single opening bracket and the blanks after it, so "[AD] Sale" is read as "AD]
    // Sale".
    if (!text.isEmpty() && brackets.contains(text.front()))
        text = text.sliced(1).trimmed();
    if (text.startsWith(commercialtext::kLabel))
        return true;
    // The size test guards text[2] for a subject that is just "AD". "AD: Sale" is labelled,
    // "ADVICE" is not, and neither is lower-case "ad".
    return text.startsWith(u"AD") && (text.size() == 2 || !isAsciiLetter(text[2]));
}

QString withAdLabel(const QString& subject)
{
    // A label in any form hasAdLabel accepts is enough, so a subject marked "[AD]" does not get a
    // second one.
    if (hasAdLabel(subject))
        return subject;
    return commercialtext::kLabel + commercialtext::kLabelSeparator + subject.trimmed();
}

// Gathers the problems instead of stopping at the first, so the user sees them together; an empty
// list means the mail passed. Without knownFields the footer's template syntax is not checked.
QList<CommercialProblem> commercialProblems(const MailContent& mail,
                                            const CommercialSettings& settings,
                                            const std::optional<QStringList>& knownFields)
{
    using Kind = CommercialProblem::Kind;
    QList<CommercialProblem> problems;
    if (!hasAdLabel(mail.subject))
        problems.append({Kind::NoLabel, QStringLiteral("邮件主题没有以“广告”或“AD”开头。")});
    const QString refusal = settings.refusalFor(mail.sender);
    const QString footer = settings.footer.trimmed();
    // An empty footer is one problem and not three: the contact and refusal tests would fail for
    // the same reason.
    if (footer.isEmpty()) {
        problems.append({Kind::NoFooter,
                         QStringLiteral("没有设置广告邮件的页脚: 页脚要写明发件人的名称、联系方式"
                                        "和退订办法。")});
    } else {
        if (knownFields) {
            if (const Result<MailTemplate> parsed = MailTemplate::parse(footer, *knownFields);
                !parsed)
                problems.append(
                    {Kind::FooterTemplate, QStringLiteral("页脚：") + parsed.error().text});
        }
        if (!holdsContact(footer))
            problems.append(
                {Kind::NoContact, QStringLiteral("页脚中没有发件人的联系方式 (电话或邮件地址)。")});
        // The empty test comes first because namesAddress needs an address to look for. The footer
        // must both name this address and use a word for refusing.
        if (refusal.isEmpty() || !namesAddress(footer, refusal) || !saysHowToRefuse(footer))
            problems.append(
                {Kind::NoRefusal,
                 QStringLiteral("页脚中没有退订办法: 要写明发邮件到退订地址 %1 即可退订。")
                     .arg(refusal.isEmpty() ? QStringLiteral("(未设置)") : refusal)});
    }
    // Tested apart from the footer, so a bad address is reported even when the footer is missing.
    if (refusal.isEmpty()) {
        problems.append(
            {Kind::BadRefusal, QStringLiteral("没有退订地址: 请设置退订地址或发件人地址。")});
    } else if (const QString problem = emailProblem(refusal); !problem.isEmpty()) {
        problems.append(
            {Kind::BadRefusal, QStringLiteral("退订地址“%1”无效: %2").arg(refusal, problem)});
    }
    return problems;
}

QString problemsText(const QList<CommercialProblem>& problems)
{
    QStringList lines;
    for (const CommercialProblem& problem : problems)
        lines.append(problem.text);
    return lines.join(u'\n');
}

QString refusalReminder(const QString& refusalAddress)
{
    return QStringLiteral("这是广告邮件。发送之后至少 30 天内, 请每天查看退订地址 %1 的邮件, "
                          "收到退订的, 不要再给他发送广告邮件 (扫描邮箱会把退订的地址加入屏蔽"
                          "名单)。")
        .arg(refusalAddress);
}

// Puts one blank line between body and footer: "Hi\r\n\r\n" with the footer "F" gives
// "Hi\r\n\r\nF\r\n". An empty body gives the footer without blank lines before it.
QString withFooterText(const QString& text, const QString& footer)
{
    const QString lines = trimmedEnd(footer);
    if (lines.isEmpty())
        return text;
    // A single CRLF in the body decides the line breaks for the whole addition.
    const bool crlf = text.contains(QStringLiteral("\r\n"));
    const QString lineBreak = crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QString ownBreaks = lines;
    // Brought to bare line feeds first; otherwise the replacement below would turn an existing
    // CRLF into "\r\r\n".
    ownBreaks.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (crlf)
        ownBreaks.replace(u'\n', lineBreak);
    QString result = trimmedEnd(text);
    if (!result.isEmpty())
        result += lineBreak + lineBreak;
    result += ownBreaks;
    // A text that ended in a line break keeps one at its end.
    if (text.endsWith(u'\n'))
        result += lineBreak;
    return result;
}

// Scans the footer once, escaping plain text and copying fields as they stand: "A & {name}\nB"
// becomes "A &amp; {name}<br>\r\nB" inside the block. Escaping the whole footer at once would also
// change characters within the fields.
QString footerHtml(const QString& footer)
{
    const QString text = trimmedEnd(footer);
    QString html = QStringLiteral(
        "<div class=\"tvl-footer\" style=\"margin-top:2em;padding-top:0.5em;border-top:1px "
        "solid #cccccc;color:#666666;font-size:12px\"><p>");
    qsizetype literal = 0; // where the literal text not yet written begins
    // Does not move literal itself; a caller that goes on scanning must set it past what it has
    // handled, or that text is written twice.
    const auto writeLiteral = [&](qsizetype end) {
        html += text.sliced(literal, end - literal).toHtmlEscaped();
    };
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text[i];
        // Must come before the field test, or the second brace of "{{" could open a field.
        if ((c == u'{' || c == u'}') && i + 1 < text.size() && text[i + 1] == c) {
            i += 2; // a brace written double stays so: the template makes it single
            continue;
        }
        if (c == u'{') {
            // A field, as it stands up to its "}" on the same line: the
            // template renders (and escapes) its value and its default.
            qsizetype end = i + 1;
            // Stops at a line break or another "{", so a brace that is not closed on its line
            // stays literal text.
            while (end < text.size() && text[end] != u'}' && text[end] != u'\n' &&
                   text[end] != u'\r' && text[end] != u'{')
                ++end;
            if (end < text.size() && text[end] == u'}') {
                writeLiteral(i);
                html += QStringView(text).sliced(i, end + 1 - i);
                i = literal = end + 1;
                continue;
            }
        }
        if (c == u'\r' || c == u'\n') {
            writeLiteral(i);
            html += QStringLiteral("<br>\r\n");
            // Steps over CRLF as one break; counting it as two would double the line spacing.
            i += c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n' ? 2 : 1;
            literal = i;
            continue;
        }
        ++i;
    }
    writeLiteral(text.size());
    html += QStringLiteral("</p></div>");
    return html;
}

QString withFooterHtml(const QString& html, const QString& footer)
{
    if (trimmedEnd(footer).isEmpty())
        return html;
    const QString block = footerHtml(footer);
    // The body's end is tried before the document's, so the block lands inside the body when both
    // tags exist. The last occurrence is used, and HTML with neither tag gets the block at its
    // end.
    for (const QString& end : {QStringLiteral("</body>"), QStringLiteral("</html>")}) {
        const qsizetype at = html.lastIndexOf(end, -1, Qt::CaseInsensitive);
        if (at >= 0)
            return html.left(at) + block + QStringLiteral("\r\n") + html.mid(at);
    }
    return html + block;
}

MailContent commercialContent(const MailContent& mail, const CommercialSettings& settings)
{
    MailContent result = mail;
    result.body = withFooterText(mail.body, settings.footer);
    result.refusalAddress = settings.refusalFor(mail.sender);
    return result;
}

// When both parts are empty, the text part becomes the footer alone.
RichMail commercialMail(const RichMail& mail, const CommercialSettings& settings)
{
    RichMail result = mail;
    // A text part made from the HTML takes the footer from it.
    if (!mail.text.isEmpty() || mail.html.isEmpty())
        result.text = withFooterText(mail.text, settings.footer);
    if (!mail.html.isEmpty())
        result.html = withFooterHtml(mail.html, settings.footer);
    result.refusalAddress = settings.refusalFor(mail.sender);
    return result;
}

namespace {

// Percent-encoding with lower-case hexadecimal digits, which RFC 3986
// makes the same: spam filters take "%" and two capital letters in a header
// ("%AE" of "退订" in upper case) for a mail template left unfilled
// (SpamAssassin's UNRESOLVED_TEMPLATE).
QByteArray percentEncoded(const QString& text, const QByteArray& keep = {})
{
    QByteArray encoded = QUrl::toPercentEncoding(text, keep);
    // Encoding turns a literal "%" into "%25", so a "%" here starts an escape of three bytes. "退"
    // comes out as "%e9%80%80"; characters outside escapes keep their case.
    for (qsizetype i = 0; i + 2 < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            encoded[i + 1] = char(std::tolower(static_cast<unsigned char>(encoded[i + 1])));
            encoded[i + 2] = char(std::tolower(static_cast<unsigned char>(encoded[i + 2])));
            i += 2;
        }
    }
    return encoded;
}

} // namespace

QByteArray listUnsubscribeValue(const QString& refusalAddress, const QString& token)
{
    // RFC 6068: the address with every character but the unreserved ones,
    // "@" and "+" percent-encoded (no line break or bracket can remain), the
    // subject as UTF-8 with the space as "%20".
    const QByteArray to = percentEncoded(asciiEmail(refusalAddress.trimmed()), "@+");
    QString subject = commercialtext::kRefusalSubject;
    // The token goes into the subject, where BounceReader::read looks for it when the refusal
    // comes back. A blank token leaves the fixed subject without a trailing space.
    if (const QString mark = smtp::headerText(token).trimmed(); !mark.isEmpty())
        subject += u' ' + mark;
    return "<mailto:" + to + "?subject=" + percentEncoded(subject) + '>';
}

namespace commercialtext {

QString footerExample(const QString& refusalAddress)
{
    const QString address =
        refusalAddress.isEmpty() ? QStringLiteral("you@example.com") : refusalAddress;
    // Both places take the same address. The example has a telephone number of 11 digits, an
    // address set off by blanks and a word for refusing, which are the things commercialProblems
    // looks for in a footer.
    return QStringLiteral("本邮件由 XX 公司发送。联系电话: 010-12345678, 邮箱: %1\n"
                          "如不希望再收到我们的邮件, 请发邮件到 %1 并在主题中写“退订”。")
        .arg(address);
}

} // namespace commercialtext

} // namespace tarvolin
