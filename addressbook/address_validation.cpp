#include "addressbook/address_validation.h"

#include <QUrl>

namespace tarvolin {

namespace {

constexpr qsizetype kMaxLocalPart = 64; // RFC 5321, section 4.5.3.1.1
constexpr qsizetype kMaxLabel = 63;
constexpr qsizetype kMaxDomain = 253;

bool isAtext(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    return QStringView(u"!#$%&'*+-/=?^_`{|}~").contains(c);
}

bool isLetterDigitHyphen(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           u == u'-';
}

// A character as a report quotes it: control characters by their code.
QString shown(QChar c)
{
    if (c == u' ')
        return QStringLiteral("空格");
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
        return QStringLiteral("U+%1").arg(
            QString::number(c.unicode(), 16).rightJustified(4, u'0').toUpper());
    return QStringLiteral("“%1”").arg(c);
}

bool hasNonAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return true;
    }
    return false;
}

QString localPartProblem(QStringView local)
{
    if (local.isEmpty())
        return QStringLiteral("“@”前面没有内容");
    if (local.size() > kMaxLocalPart)
        return QStringLiteral("“@”前面的部分超过 %1 个字符").arg(kMaxLocalPart);
    for (const QChar c : local) {
        if (c != u'.' && !isAtext(c))
            return QStringLiteral("“@”前面的部分含有不允许的字符%1").arg(shown(c));
    }
    if (local.startsWith(u'.') || local.endsWith(u'.'))
        return QStringLiteral("“@”前面的部分不能以“.”开头或结尾");
    if (local.contains(u".."))
        return QStringLiteral("“@”前面的部分含有连续的“.”");
    return {};
}

// The domain in its ASCII form, tested label by label.
QString asciiDomainProblem(QStringView domain)
{
    if (domain.size() > kMaxDomain)
        return QStringLiteral("域名超过 %1 个字符").arg(kMaxDomain);
    for (const QChar c : domain) {
        if (c != u'.' && !isLetterDigitHyphen(c))
            return QStringLiteral("域名中含有不允许的字符%1").arg(shown(c));
    }
    if (!domain.contains(u'.'))
        return QStringLiteral("域名中没有“.”");
    for (const QStringView label : domain.split(u'.')) {
        if (label.isEmpty())
            return QStringLiteral("域名不能以“.”开头或结尾，也不能含有连续的“.”");
        if (label.size() > kMaxLabel)
            return QStringLiteral("域名的一段超过 %1 个字符").arg(kMaxLabel);
        if (label.startsWith(u'-') || label.endsWith(u'-'))
            return QStringLiteral("域名的一段不能以“-”开头或结尾");
    }
    return {};
}

QString domainProblem(const QString& domain)
{
    if (domain.isEmpty())
        return QStringLiteral("“@”后面没有域名");
    if (!hasNonAscii(domain))
        return asciiDomainProblem(domain);
    if (!domain.contains(u'.'))
        return QStringLiteral("域名中没有“.”");
    for (const QChar c : domain) {
        if (c.unicode() < 0x80 && c != u'.' && !isLetterDigitHyphen(c))
            return QStringLiteral("域名中含有不允许的字符%1").arg(shown(c));
    }
    // IDNA maps full-width letters and dots and upper case to other
    // characters: only a domain that reads back as it was written is taken.
    const QByteArray ace = QUrl::toAce(domain);
    if (ace.isEmpty() || QUrl::fromAce(ace, QUrl::IgnoreIDNWhitelist) != domain.toLower())
        return QStringLiteral("域名中的非英文字符无法转换为国际化域名");
    return asciiDomainProblem(QString::fromLatin1(ace));
}

// An ASCII address in the plainest usual form, tested in one pass: a
// dot-atom local part of 1 to kMaxLocalPart characters, one "@" and a
// domain of two or more labels of letters, digits and hyphens (1 to
// kMaxLabel characters, no hyphen at either end), kMaxDomain characters at
// most. Every address it takes, the full test below takes too; what it
// does not take goes to the full test, which says why.
bool plainAsciiAddress(QStringView text)
{
    const qsizetype at = text.indexOf(u'@');
    if (at < 1 || at > kMaxLocalPart || at + 1 >= text.size() || text.size() - at - 1 > kMaxDomain)
        return false;
    QChar previous = u'.';
    for (const QChar c : text.first(at)) {
        if (c == u'.' ? previous == u'.' : !isAtext(c))
            return false; // a dot at the start or after another, or a sign not allowed
        previous = c;
    }
    if (previous == u'.')
        return false;
    qsizetype labels = 1;
    qsizetype label = 0;
    previous = u'.';
    for (const QChar c : text.sliced(at + 1)) {
        if (c == u'.') {
            if (label == 0 || previous == u'-')
                return false;
            ++labels;
            label = 0;
        } else if (!isLetterDigitHyphen(c) || (label == 0 && c == u'-') || ++label > kMaxLabel) {
            return false;
        }
        previous = c;
    }
    return labels >= 2 && label > 0 && previous != u'-';
}

} // namespace

QString emailProblem(const QString& text)
{
    // Nearly every address of a list: no need for the reasons below.
    if (plainAsciiAddress(text))
        return {};
    if (text.isEmpty())
        return QStringLiteral("邮件地址为空");
    if (text.contains(u'<') || text.contains(u'>'))
        return QStringLiteral("含有尖括号");
    const qsizetype at = text.indexOf(u'@');
    if (at < 0) {
        if (text.contains(u'＠'))
            return QStringLiteral("含全角的“＠”，应为半角的“@”");
        return QStringLiteral("没有“@”");
    }
    if (text.indexOf(u'@', at + 1) >= 0)
        return QStringLiteral("有多个“@”");
    const QString domain = text.mid(at + 1);
    for (const QChar dot : {QChar(u'．'), QChar(u'。'), QChar(u'｡')}) {
        if (domain.contains(dot))
            return QStringLiteral("含全角的“%1”，应为半角的“.”").arg(dot);
    }
    if (const QString problem = localPartProblem(QStringView(text).left(at)); !problem.isEmpty())
        return problem;
    return domainProblem(domain);
}

bool IsValidEmail(const QString& text)
{
    return emailProblem(text).isEmpty();
}

QString asciiEmail(const QString& text)
{
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0 || !hasNonAscii(QStringView(text).mid(at + 1)) || !IsValidEmail(text))
        return text;
    return text.left(at + 1) + QString::fromLatin1(QUrl::toAce(text.mid(at + 1)));
}

QString otherEmailSpelling(const QString& text)
{
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0 || !IsValidEmail(text))
        return {};
    const QString domain = text.mid(at + 1);
    if (hasNonAscii(domain))
        return asciiEmail(text);
    if (!domain.contains(QStringLiteral("xn--"), Qt::CaseInsensitive))
        return {};
    const QString unicode = QUrl::fromAce(domain.toLower().toLatin1(), QUrl::IgnoreIDNWhitelist);
    // A label that is no valid IDNA form stays as it is.
    if (unicode.isEmpty() || !hasNonAscii(unicode))
        return {};
    const QString other = text.left(at + 1) + unicode;
    return IsValidEmail(other) ? other : QString();
}

} // namespace tarvolin
