/*
 * Checks how the SPF and DMARC records of a sender's domain are judged, and how the lookup that
 * fetches them behaves against a local server. The table of verdicts feeds hand-made TxtAnswer
 * values to interpretSenderDomain and needs no network. The lookup tests run a SenderDomainCheck
 * and take the report from its finished signal; they are skipped where dnsmasq or root rights are
 * missing. One rule runs through all of it: a lookup that failed gives Unknown and is never told
 * as a missing record.
 */
#include "settings/sender_domain.h"
#include "tests/support/dnsmasq_server.h"

#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace tarvolin;
using namespace Qt::StringLiterals;
using tarvolin::test::DnsmasqServer;
using L = tarvolin::DomainFindingLevel;
using S = tarvolin::TxtAnswer::Status;

// Both types are columns of the verdict table, which QtTest keeps as QVariant.
Q_DECLARE_METATYPE(tarvolin::DomainFindingLevel)
Q_DECLARE_METATYPE(tarvolin::TxtAnswer)

namespace {

TxtAnswer answered(QStringList texts)
{
    return {S::Answered, std::move(texts), {}};
}
// The two kinds of empty answer must stay apart: NotFound means that there is no record and leads
// to Problem, while Failed means that nothing was learnt and leads to Unknown.
const TxtAnswer kNotFound{S::NotFound, {}, {}};
const TxtAnswer kFailed{S::Failed, {}, QStringLiteral("Server failure")};

// Runs one complete check and returns its report. If no signal comes, the result is a default
// report, which lacks the texts that the callers look for.
SenderDomainReport checkWith(const QHostAddress& nameserver, const QString& domain,
                             int timeoutMs = 10'000)
{
    SenderDomainCheck check;
    check.setNameserver(nameserver);
    check.setTimeout(timeoutMs);
    // Connected before start(), so a finish that comes early is not missed.
    QSignalSpy finished(&check, &SenderDomainCheck::finished);
    check.start(domain);
    // Waits five seconds longer than the check's own limit, 15 against 10 by default, so a check
    // that times out can still deliver its report.
    if (!finished.wait(timeoutMs + 5'000))
        return {};
    return finished.front().front().value<SenderDomainReport>();
}

} // namespace

class TestSenderDomain : public QObject {
    Q_OBJECT
private slots:
    // QSignalSpy stores signal arguments by their metatype, so the report type is registered
    // before any test listens for finished.
    void initTestCase() { qRegisterMetaType<SenderDomainReport>(); }

    void receiversReadTheRecords_data();
    void receiversReadTheRecords();
    void theDomainOfTheSender_data();
    void theDomainOfTheSender();
    void aRealServerAnswers();
    void aServerThatNeverAnswersIsACheckNotMade();
};

void TestSenderDomain::receiversReadTheRecords_data()
{
    QTest::addColumn<TxtAnswer>("domainTxt");
    QTest::addColumn<TxtAnswer>("dmarcTxt");
    QTest::addColumn<L>("spfLevel");
    QTest::addColumn<QString>("spfWords");
    QTest::addColumn<L>("dmarcLevel");
    QTest::addColumn<QString>("dmarcWords");
    QTest::addColumn<L>("overall");

    // A good answer for each side. Rows that test one record use the other's good answer beside
    // it, so the overall level follows the record under test.
    const TxtAnswer reject = answered({QStringLiteral("v=DMARC1; p=reject; rua=mailto:d@x.cn")});
    const TxtAnswer strictSpf = answered({QStringLiteral("v=spf1 include:spf.x.cn -all")});
    QTest::newRow("strict") << strictSpf << reject << L::Good << u"拒绝 (-all)"_s << L::Good
                            << u"p=reject"_s << L::Good;
    // The unrelated TXT record is passed over. The policy is read without a space after the
    // semicolon and is reported in lower case.
    QTest::newRow("soft fail, quarantine, other TXT beside")
        << answered(
               {QStringLiteral("google-site-verification=abc"), QStringLiteral("v=spf1 mx ~all")})
        << answered({QStringLiteral("v=DMARC1;p=Quarantine")}) << L::Good << u"可疑 (~all)"_s
        << L::Good << u"p=quarantine"_s << L::Good;
    QTest::newRow("version tag in capitals")
        << answered({QStringLiteral("V=SPF1 -ALL")})
        << answered({QStringLiteral("v=dmarc1; p=reject")}) << L::Good << u"-all"_s << L::Good
        << u"p=reject"_s << L::Good;
    // A record without all is fine when it hands the decision to another domain; without such a
    // redirect it is only a Warning, as in the "no all" row.
    QTest::newRow("redirect") << answered({QStringLiteral("v=spf1 redirect=_spf.x.cn")}) << reject
                              << L::Good << u"_spf.x.cn"_s << L::Good << u"reject"_s << L::Good;
    QTest::newRow("nothing at all") << kNotFound << kNotFound << L::Problem << u"没有 SPF 记录"_s
                                    << L::Problem << u"没有 DMARC 记录"_s << L::Problem;
    // v=spf10 begins with v=spf1 but is another version, and spf1 alone lacks the v= tag. A plain
    // prefix search would take the first for an SPF record.
    QTest::newRow("TXT records, none of them SPF")
        << answered({QStringLiteral("v=spf10 -all"), QStringLiteral("spf1 -all")}) << reject
        << L::Problem << u"可能伪造"_s << L::Good << u"reject"_s << L::Problem;
    // Each record would do by itself; having two is the fault, because SPF allows a domain only
    // one.
    QTest::newRow("two SPF records")
        << answered({QStringLiteral("v=spf1 -all"), QStringLiteral("v=spf1 mx ~all")}) << reject
        << L::Problem << u"2 条 SPF 记录"_s << L::Good << u"reject"_s << L::Problem;
    QTest::newRow("+all") << answered({QStringLiteral("v=spf1 mx +all")}) << reject << L::Problem
                          << u"允许任何服务器"_s << L::Good << u"reject"_s << L::Problem;
    // In SPF a mechanism without a qualifier counts as +, so a bare all lets every server send,
    // just like +all.
    QTest::newRow("all without a qualifier")
        << answered({QStringLiteral("v=spf1 all")}) << reject << L::Problem << u"以 all 结尾"_s
        << L::Good << u"reject"_s << L::Problem;
    QTest::newRow("?all") << answered({QStringLiteral("v=spf1 a ?all")}) << reject << L::Warning
                          << u"中立"_s << L::Good << u"reject"_s << L::Warning;
    QTest::newRow("no all") << answered({QStringLiteral("v=spf1 ip4:192.0.2.1")}) << reject
                            << L::Warning << u"没有以 all 结尾"_s << L::Good << u"reject"_s
                            << L::Warning;
    QTest::newRow("p=none") << strictSpf << answered({QStringLiteral("v=DMARC1; p=none")})
                            << L::Good << u"-all"_s << L::Warning << u"只监测"_s << L::Warning;
    QTest::newRow("no policy") << strictSpf
                               << answered({QStringLiteral("v=DMARC1; rua=mailto:a@b")}) << L::Good
                               << u"-all"_s << L::Problem << u"没有有效的策略"_s << L::Problem;
    QTest::newRow("two DMARC records")
        << strictSpf
        << answered({QStringLiteral("v=DMARC1; p=none"), QStringLiteral("v=DMARC1; p=reject")})
        << L::Good << u"-all"_s << L::Problem << u"2 条 DMARC 记录"_s << L::Problem;
    // DMARC requires v= to come first, so this is no DMARC record at all, and the message says so
    // instead of complaining about the policy.
    QTest::newRow("version not the first tag")
        << strictSpf << answered({QStringLiteral("p=reject; v=DMARC1")}) << L::Good << u"-all"_s
        << L::Problem << u"没有 DMARC 记录"_s << L::Problem;
    // A lookup that failed says the check was not made, never that the
    // records are missing.
    QTest::newRow("both lookups failed") << kFailed << kFailed << L::Unknown << u"无法查询"_s
                                         << L::Unknown << u"无法查询"_s << L::Unknown;
    // Unknown outweighs Problem in the overall level: with one half not looked up, the verdict as
    // a whole stays open.
    QTest::newRow("DMARC lookup failed beside a missing SPF")
        << kNotFound << kFailed << L::Problem << u"没有 SPF 记录"_s << L::Unknown
        << u"不能说明记录是否存在"_s << L::Unknown;
}

void TestSenderDomain::receiversReadTheRecords()
{
    QFETCH(TxtAnswer, domainTxt);
    QFETCH(TxtAnswer, dmarcTxt);
    QFETCH(L, spfLevel);
    QFETCH(QString, spfWords);
    QFETCH(L, dmarcLevel);
    QFETCH(QString, dmarcWords);
    QFETCH(L, overall);

    const SenderDomainReport report =
        interpretSenderDomain(QStringLiteral("x.cn"), domainTxt, dmarcTxt);
    QCOMPARE(report.spf.level, spfLevel);
    QVERIFY2(report.spf.text.contains(spfWords), qPrintable(report.spf.text));
    QCOMPARE(report.dmarc.level, dmarcLevel);
    QVERIFY2(report.dmarc.text.contains(dmarcWords), qPrintable(report.dmarc.text));
    QCOMPARE(report.level(), overall);
    // The level alone is not enough; the words must not claim a missing record either.
    if (spfLevel == L::Unknown)
        QVERIFY(!report.spf.text.contains(u"没有 SPF"_s));
    if (dmarcLevel == L::Unknown)
        QVERIFY(!report.dmarc.text.contains(u"没有 DMARC"_s));
    // The full text carries both findings and the reminder whatever the verdict, so good results
    // are shown with the reminder too.
    const QString text = report.text();
    QVERIFY(text.contains(report.spf.text) && text.contains(report.dmarc.text));
    QVERIFY(text.contains(senderdomaintext::kReminder));
}

// An empty error column means that the sender is accepted and domain holds the expected result.
void TestSenderDomain::theDomainOfTheSender_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("error");
    QTest::newRow("capitals, spaces")
        << u"  Li.Ming@Example.COM "_s << u"example.com"_s << QString();
    // DNS is asked in the ASCII form of an international name, so the domain comes back already
    // converted.
    QTest::newRow("international domain")
        << u"li@例子.测试"_s << u"xn--fsqu00a.xn--0zwm56d"_s << QString();
    QTest::newRow("empty") << QString() << QString() << senderdomaintext::kNoSender;
    QTest::newRow("no address") << u"li ming"_s << QString() << u"不是有效的邮件地址"_s;
}

void TestSenderDomain::theDomainOfTheSender()
{
    QFETCH(QString, sender);
    QFETCH(QString, domain);
    QFETCH(QString, error);
    const Result<QString> found = senderDomain(sender);
    if (error.isEmpty()) {
        QVERIFY2(found, qPrintable(found ? QString() : found.error().text));
        QCOMPARE(*found, domain);
    } else {
        QVERIFY(!found);
        QVERIFY2(found.error().text.contains(error), qPrintable(found.error().text));
    }
}

void TestSenderDomain::aRealServerAnswers()
{
    // unavailable() gives the reason why the server cannot run, and an empty text when it can.
    if (const QString why = DnsmasqServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DnsmasqServer dns;
    QString error;
    // Each entry is one record with its list of strings. good.test has one record in two strings,
    // while twice.test stands here twice and so has two records.
    QVERIFY2(dns.start({{u"good.test"_s, {u"v=spf1 ip4:192.0.2.1"_s, u" ~all"_s}},
                        {u"_dmarc.good.test"_s, {u"v=DMARC1; p=quarantine"_s}},
                        {u"twice.test"_s, {u"v=spf1 -all"_s}},
                        {u"twice.test"_s, {u"v=spf1 mx -all"_s}}},
                       &error),
             qPrintable(error));

    // The record's two strings are read as one text.
    const SenderDomainReport good = checkWith(dns.address(), u"good.test"_s);
    QCOMPARE(good.domain, u"good.test"_s);
    QCOMPARE(good.spf.level, L::Good);
    // The strings are joined with nothing between them; the space before ~all belongs to the
    // second string.
    QVERIFY2(good.spf.text.contains(u"「v=spf1 ip4:192.0.2.1 ~all」"_s), qPrintable(good.spf.text));
    QCOMPARE(good.dmarc.level, L::Good);
    QVERIFY(good.dmarc.text.contains(u"p=quarantine"_s));

    const SenderDomainReport twice = checkWith(dns.address(), u"twice.test"_s);
    QVERIFY2(twice.spf.text.contains(u"2 条 SPF 记录"_s), qPrintable(twice.spf.text));
    // Only the SPF side of twice.test has entries. The DMARC lookup goes to the _dmarc name, which
    // was not set up.
    QVERIFY2(twice.dmarc.text.contains(u"没有 DMARC 记录"_s), qPrintable(twice.dmarc.text));

    // A name the server knows nothing of: no records, not a failed check.
    const SenderDomainReport missing = checkWith(dns.address(), u"missing.test"_s);
    QCOMPARE(missing.spf.level, L::Problem);
    QVERIFY2(missing.spf.text.contains(u"没有 SPF 记录"_s), qPrintable(missing.spf.text));
    QCOMPARE(missing.dmarc.level, L::Problem);
}

// Plays a server that is reached but stays silent, so the check can end only through its own time
// limit.
void TestSenderDomain::aServerThatNeverAnswersIsACheckNotMade()
{
    if (::geteuid() != 0)
        QSKIP("a silent server on port 53 needs root");
    // A socket that reads the queries and never answers them.
    QUdpSocket silent;
    QHostAddress address;
    for (int i = 1; i < 50 && silent.state() != QAbstractSocket::BoundState; ++i) {
        address = QHostAddress(QStringLiteral("127.54.17.%1").arg(i));
        silent.bind(address, 53);
    }
    QCOMPARE(silent.state(), QAbstractSocket::BoundState);
    SenderDomainCheck check;
    check.setNameserver(address);
    // Far below the five seconds waited for later, so the signal has to come from the check's own
    // limit.
    check.setTimeout(700);
    QSignalSpy finished(&check, &SenderDomainCheck::finished);
    check.start(u"good.test"_s);
    QVERIFY(check.isRunning());
    QVERIFY(finished.wait(5'000));
    QVERIFY(!check.isRunning());
    const auto report = finished.front().front().value<SenderDomainReport>();
    QCOMPARE(report.spf.level, L::Unknown);
    QCOMPARE(report.dmarc.level, L::Unknown);
    // 700 ms is told as 1, so a limit below one second does not appear as 0 in the message.
    QVERIFY2(report.spf.text.contains(senderdomaintext::timedOut(1)), qPrintable(report.spf.text));
    QVERIFY(!report.text().contains(u"没有 SPF 记录"_s));
}

// The lookups need an event loop but no display, so the test also runs where there is no desktop.
QTEST_GUILESS_MAIN(TestSenderDomain)
#include "test_sender_domain.moc"
