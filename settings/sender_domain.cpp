#include "settings/sender_domain.h"

#include "addressbook/address_validation.h"

#include <QDnsLookup>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace tarvolin {

namespace {

QString levelTag(DomainFindingLevel level)
{
    switch (level) {
    case DomainFindingLevel::Good:
        return QStringLiteral("[正常]");
    case DomainFindingLevel::Warning:
        return QStringLiteral("[注意]");
    case DomainFindingLevel::Problem:
        return QStringLiteral("[问题]");
    case DomainFindingLevel::Unknown:
        break;
    }
    return QStringLiteral("[未能检查]");
}

// The records of the answer whose text begins with the version tag: for
// SPF "v=spf1" followed by a space or the end (RFC 7208 4.5), for DMARC
// the first tag "v=DMARC1" (RFC 7489 6.4).
QStringList spfRecords(const QStringList& texts)
{
    QStringList found;
    for (const QString& text : texts) {
        const QString trimmed = text.trimmed();
        if (trimmed.startsWith(QStringLiteral("v=spf1"), Qt::CaseInsensitive) &&
            (trimmed.size() == 6 || trimmed.at(6).isSpace()))
            found.append(trimmed);
    }
    return found;
}

// The tags of a DMARC record, names folded to lower case.
QList<std::pair<QString, QString>> dmarcTags(const QString& record)
{
    QList<std::pair<QString, QString>> tags;
    for (const QString& part : record.split(u';')) {
        const qsizetype equals = part.indexOf(u'=');
        if (equals < 0)
            continue;
        tags.append({part.left(equals).trimmed().toLower(), part.mid(equals + 1).trimmed()});
    }
    return tags;
}

bool isDmarcRecord(const QString& text)
{
    const QList<std::pair<QString, QString>> tags = dmarcTags(text);
    return !tags.isEmpty() && tags.front().first == u"v" &&
           tags.front().second.compare(QStringLiteral("DMARC1"), Qt::CaseInsensitive) == 0;
}

QString quoted(const QString& record)
{
    constexpr qsizetype kShown = 120;
    return QStringLiteral("「%1」").arg(
        record.size() > kShown ? record.left(kShown) + QStringLiteral("…") : record);
}

DomainFinding spfFinding(const QString& domain, const TxtAnswer& answer)
{
    using L = DomainFindingLevel;
    if (answer.status == TxtAnswer::Status::Failed)
        return {L::Unknown, QStringLiteral("SPF: 无法查询 %1 的 TXT 记录 (%2)。检查没有完成, "
                                           "不能说明记录是否存在; 请稍后再试。")
                                .arg(domain, answer.error)};
    const QStringList records = spfRecords(answer.texts);
    if (records.isEmpty())
        return {L::Problem,
                QStringLiteral("SPF: %1 没有 SPF 记录 (v=spf1)。许多收件服务器会把这样的邮件当作"
                               "可能伪造的发件人, 放进垃圾邮件或拒收。")
                    .arg(domain)};
    if (records.size() > 1)
        return {L::Problem,
                QStringLiteral("SPF: %1 有 %2 条 SPF 记录, 按 RFC 7208 这是永久错误 (permerror), "
                               "收件服务器会当作 SPF 无效。请把它们合并为一条。")
                    .arg(domain)
                    .arg(records.size())};
    const QString& record = records.front();
    const QStringList terms = record.split(u' ', Qt::SkipEmptyParts).mid(1);
    QString all;
    QString redirect;
    for (const QString& term : terms) {
        const QString lower = term.toLower();
        if (lower == u"all" || (lower.size() == 4 && lower.endsWith(QStringLiteral("all")) &&
                                QStringLiteral("+-~?").contains(lower.front())))
            all = lower;
        else if (lower.startsWith(QStringLiteral("redirect=")))
            redirect = term.mid(9);
    }
    if (all == u"all" || all == u"+all")
        return {L::Problem, QStringLiteral("SPF: 记录以 %1 结尾, 允许任何服务器以 %2 的名义发信, "
                                           "等于没有保护; 收件服务器不会因此信任邮件。%3")
                                .arg(all, domain, quoted(record))};
    if (all == u"?all")
        return {L::Warning, QStringLiteral("SPF: 记录以 ?all 结尾 (中立), 没有说明其他服务器能否以 "
                                           "%1 的名义发信, 收件服务器不把它当作保护。%2")
                                .arg(domain, quoted(record))};
    if (all == u"~all")
        return {L::Good, QStringLiteral("SPF: 已设置。其他服务器以 %1 的名义发出的邮件会被当作"
                                        "可疑 (~all)。%2")
                             .arg(domain, quoted(record))};
    if (all == u"-all")
        return {L::Good, QStringLiteral("SPF: 已设置。其他服务器以 %1 的名义发出的邮件会被拒绝 "
                                        "(-all)。%2")
                             .arg(domain, quoted(record))};
    if (!redirect.isEmpty())
        return {L::Good, QStringLiteral("SPF: 已设置, 用 %1 的记录 (redirect)。%2")
                             .arg(redirect, quoted(record))};
    return {L::Warning, QStringLiteral("SPF: 记录没有以 all 结尾, 未列出的服务器结果为中立, "
                                       "收件服务器不把它当作保护。%1")
                            .arg(quoted(record))};
}

DomainFinding dmarcFinding(const QString& domain, const TxtAnswer& answer)
{
    using L = DomainFindingLevel;
    const QString name = QStringLiteral("_dmarc.") + domain;
    if (answer.status == TxtAnswer::Status::Failed)
        return {L::Unknown, QStringLiteral("DMARC: 无法查询 %1 的 TXT 记录 (%2)。检查没有完成, "
                                           "不能说明记录是否存在; 请稍后再试。")
                                .arg(name, answer.error)};
    QStringList records;
    std::ranges::copy_if(answer.texts, std::back_inserter(records), isDmarcRecord);
    if (records.isEmpty())
        return {L::Problem,
                QStringLiteral("DMARC: %1 没有 DMARC 记录 (v=DMARC1)。Gmail、Yahoo 等大型邮箱对批量"
                               "发信人要求有 DMARC 记录, 没有时批量邮件可能被拒收或放进垃圾邮件。")
                    .arg(name)};
    if (records.size() > 1)
        return {L::Problem,
                QStringLiteral("DMARC: %1 有 %2 条 DMARC 记录, 收件服务器会一条也不采用 "
                               "(RFC 7489), 等于没有 DMARC。请只留一条。")
                    .arg(name)
                    .arg(records.size())};
    const QString& record = records.front();
    QString policy;
    for (const auto& [tag, value] : dmarcTags(record)) {
        if (tag == u"p") {
            policy = value.toLower();
            break;
        }
    }
    if (policy == u"reject")
        return {L::Good, QStringLiteral("DMARC: 策略为 p=reject, 冒用 %1 且未通过检查的邮件会被"
                                        "拒收。%2")
                             .arg(domain, quoted(record))};
    if (policy == u"quarantine")
        return {L::Good, QStringLiteral("DMARC: 策略为 p=quarantine, 冒用 %1 且未通过检查的邮件会"
                                        "被放进垃圾邮件。%2")
                             .arg(domain, quoted(record))};
    if (policy == u"none")
        return {L::Warning, QStringLiteral("DMARC: 策略为 p=none, 只监测、不保护: 满足大型邮箱对"
                                           "批量发信人的最低要求, 但冒用 %1 的邮件照样投递。%2")
                                .arg(domain, quoted(record))};
    return {L::Problem, QStringLiteral("DMARC: 记录没有有效的策略 (p=none、quarantine 或 reject), "
                                       "收件服务器不采用它。%1")
                            .arg(quoted(record))};
}

TxtAnswer answerOf(const QDnsLookup& lookup)
{
    TxtAnswer answer;
    switch (lookup.error()) {
    case QDnsLookup::NoError:
        break;
    case QDnsLookup::NotFoundError:
        answer.status = TxtAnswer::Status::NotFound;
        return answer;
    default:
        answer.status = TxtAnswer::Status::Failed;
        answer.error = lookup.errorString();
        return answer;
    }
    for (const QDnsTextRecord& record : lookup.textRecords()) {
        QByteArray joined;
        for (const QByteArray& part : record.values())
            joined += part;
        answer.texts.append(QString::fromUtf8(joined));
    }
    answer.status =
        answer.texts.isEmpty() ? TxtAnswer::Status::NotFound : TxtAnswer::Status::Answered;
    return answer;
}

} // namespace

QString SenderDomainReport::text() const
{
    return QStringLiteral("发件域名 %1 的检查结果:\n%2 %3\n%4 %5\n\n%6")
        .arg(domain, levelTag(spf.level), spf.text, levelTag(dmarc.level), dmarc.text,
             senderdomaintext::kReminder);
}

DomainFindingLevel SenderDomainReport::level() const
{
    // Unknown outweighs a problem: the check is not complete.
    const auto weight = [](DomainFindingLevel level) {
        switch (level) {
        case DomainFindingLevel::Good:
            return 0;
        case DomainFindingLevel::Warning:
            return 1;
        case DomainFindingLevel::Problem:
            return 2;
        case DomainFindingLevel::Unknown:
            break;
        }
        return 3;
    };
    return weight(spf.level) >= weight(dmarc.level) ? spf.level : dmarc.level;
}

Result<QString> senderDomain(const QString& senderAddress)
{
    const QString address = senderAddress.trimmed();
    if (address.isEmpty())
        return failure(senderdomaintext::kNoSender);
    if (!IsValidEmail(address))
        return failure(QStringLiteral("发件人不是有效的邮件地址: %1 (%2)")
                           .arg(address, emailProblem(address)));
    const QString domain = address.mid(address.lastIndexOf(u'@') + 1);
    const QByteArray ace = QUrl::toAce(domain);
    if (ace.isEmpty())
        return failure(QStringLiteral("发件人的域名无法转换为 DNS 的形式: %1").arg(domain));
    return QString::fromLatin1(ace).toLower();
}

SenderDomainReport interpretSenderDomain(const QString& domain, const TxtAnswer& domainTxt,
                                         const TxtAnswer& dmarcTxt)
{
    return {domain, spfFinding(domain, domainTxt), dmarcFinding(domain, dmarcTxt)};
}

SenderDomainCheck::SenderDomainCheck(QObject* parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SenderDomainCheck::timedOut);
}

SenderDomainCheck::~SenderDomainCheck() = default;

bool SenderDomainCheck::isRunning() const
{
    return m_pending > 0;
}

QDnsLookup* SenderDomainCheck::makeLookup(const QString& name)
{
    auto* lookup = new QDnsLookup(QDnsLookup::TXT, name, this);
    if (!m_nameserver.isNull())
        lookup->setNameserver(m_nameserver);
    connect(lookup, &QDnsLookup::finished, this, &SenderDomainCheck::lookupDone);
    return lookup;
}

void SenderDomainCheck::start(const QString& domain)
{
    for (QDnsLookup* old : {m_spfLookup.data(), m_dmarcLookup.data()}) {
        if (old) {
            old->disconnect(this);
            old->abort();
            old->deleteLater();
        }
    }
    m_domain = domain;
    m_spf = {};
    m_dmarc = {};
    m_pending = 2;
    m_spfLookup = makeLookup(domain);
    m_dmarcLookup = makeLookup(QStringLiteral("_dmarc.") + domain);
    m_timer->start(m_timeoutMs);
    m_spfLookup->lookup();
    m_dmarcLookup->lookup();
}

void SenderDomainCheck::lookupDone()
{
    auto* lookup = qobject_cast<QDnsLookup*>(sender());
    if (!lookup || m_pending == 0)
        return;
    if (lookup == m_spfLookup) {
        m_spf = answerOf(*lookup);
        m_spfLookup = nullptr;
    } else if (lookup == m_dmarcLookup) {
        m_dmarc = answerOf(*lookup);
        m_dmarcLookup = nullptr;
    } else {
        return;
    }
    lookup->deleteLater();
    if (--m_pending == 0)
        finish();
}

void SenderDomainCheck::timedOut()
{
    if (m_pending == 0)
        return;
    const QString why = senderdomaintext::timedOut((m_timeoutMs + 999) / 1000);
    for (auto [lookup, answer] :
         {std::pair{m_spfLookup.data(), &m_spf}, std::pair{m_dmarcLookup.data(), &m_dmarc}}) {
        if (!lookup)
            continue;
        lookup->disconnect(this);
        lookup->abort();
        lookup->deleteLater();
        *answer = {TxtAnswer::Status::Failed, {}, why};
    }
    m_pending = 0;
    finish();
}

void SenderDomainCheck::finish()
{
    m_timer->stop();
    m_spfLookup = nullptr;
    m_dmarcLookup = nullptr;
    emit finished(interpretSenderDomain(m_domain, m_spf, m_dmarc));
}

namespace senderdomaintext {
QString timedOut(int seconds)
{
    return QStringLiteral("%1 秒内没有回答").arg(seconds);
}
} // namespace senderdomaintext

} // namespace tarvolin
