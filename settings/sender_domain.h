#pragma once

#include "app/result.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QDnsLookup;
class QTimer;

namespace tarvolin {

// What a TXT lookup of one name gave.
struct TxtAnswer {
    enum class Status {
        Answered, // the name has TXT records (texts holds them)
        NotFound, // the name does not exist or has no TXT record
        Failed,   // the lookup could not be made (error says why)
    };
    Status status = Status::NotFound;
    QStringList texts; // each record's strings joined, as RFC 7208 reads them
    QString error;
};

// How a finding of the check weighs.
enum class DomainFindingLevel {
    Good,    // what a receiver wants to see
    Warning, // allowed, but gives receivers little to trust
    Problem, // receivers will distrust the mail or treat it as forged
    Unknown, // the check could not be made
};

struct DomainFinding {
    DomainFindingLevel level = DomainFindingLevel::Unknown;
    QString text;
    bool operator==(const DomainFinding&) const = default;
};

// The check of the sender's domain: one finding for SPF, one for DMARC.
struct SenderDomainReport {
    QString domain; // in its ASCII form
    DomainFinding spf;
    DomainFinding dmarc;
    // The findings as the window shows them, each on a line of its own,
    // with the reminder that nothing of it is needed to send.
    QString text() const;
    // The worst of the two.
    DomainFindingLevel level() const;
};

// The domain of the sender's address in its ASCII form (an internationalised
// domain in its xn-- form), or why there is none.
Result<QString> senderDomain(const QString& senderAddress);

// What a receiver will think of the domain's records: the TXT records of
// the domain itself (SPF, "v=spf1") and of _dmarc.DOMAIN ("v=DMARC1").
SenderDomainReport interpretSenderDomain(const QString& domain, const TxtAnswer& domainTxt,
                                         const TxtAnswer& dmarcTxt);

// Looks up the two names through QDnsLookup on the thread's event loop and
// tells the report once both have answered, failed or timed out. The check
// only informs: nothing of it is needed to send.
class SenderDomainCheck final : public QObject {
    Q_OBJECT
public:
    explicit SenderDomainCheck(QObject* parent = nullptr);
    ~SenderDomainCheck() override;

    // The server to ask (port 53) instead of the system's; for tests.
    void setNameserver(const QHostAddress& nameserver) { m_nameserver = nameserver; }
    // How long both lookups may take together.
    void setTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    static constexpr int kDefaultTimeoutMs = 15'000;

    // Starts the check of the domain (ASCII form); a check under way is
    // abandoned.
    void start(const QString& domain);
    bool isRunning() const;

signals:
    void finished(const tarvolin::SenderDomainReport& report);

private:
    void lookupDone();
    void timedOut();
    void finish();
    QDnsLookup* makeLookup(const QString& name);

    QHostAddress m_nameserver;
    int m_timeoutMs = kDefaultTimeoutMs;
    QString m_domain;
    QPointer<QDnsLookup> m_spfLookup;
    QPointer<QDnsLookup> m_dmarcLookup;
    TxtAnswer m_spf;
    TxtAnswer m_dmarc;
    int m_pending = 0;
    QTimer* m_timer = nullptr;
};

namespace senderdomaintext {
inline const QString kNoSender = QStringLiteral("请先填写发件人的 E-Mail 地址");
inline const QString kReminder =
    QStringLiteral("(此检查仅供参考, 发送邮件并不需要这些记录。记录由域名的管理者在 DNS 中设置。)");
QString timedOut(int seconds);
} // namespace senderdomaintext

} // namespace tarvolin
