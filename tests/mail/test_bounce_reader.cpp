#include "addressbook/transfer/address_row.h"
#include "mail/bounce_reader.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace tarvolin;
using namespace Qt::StringLiterals;

namespace {

const QByteArray kKey(32, 'k');
constexpr qint64 kRun = 7;
const QString kRecipient = u"Li.Ming@Example.cn"_s;

QByteArray fixture(const QString& name)
{
    QFile file(QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                   .filePath(u"tests/data/bounces/"_s + name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

BounceReader makeReader()
{
    const QString rulesFile = QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                                  .filePath(u"resources/bounce_rules.json"_s);
    const Result<QList<BounceRule>> rules = loadBounceRules(rulesFile);
    return BounceReader(RunMarks(kKey), rules.value_or(QList<BounceRule>()),
                        [](qint64 run, const QString& address) {
                            return run == kRun && transfer::foldAddress(address) ==
                                                      transfer::foldAddress(kRecipient);
                        });
}

} // namespace

// Reports as they come from providers and MTAs, and replies that refuse:
// what each says, and which are not trusted.
class TestBounceReader : public QObject {
    Q_OBJECT

private slots:
    void theShippedRulesLoad();
    void marksHoldOnlyForTheirRunAndKey();
    void reportsSayWhatTheyProve_data();
    void reportsSayWhatTheyProve();
    void badRuleTablesAreRefused_data();
    void badRuleTablesAreRefused();
};

void TestBounceReader::theShippedRulesLoad()
{
    const Result<QList<BounceRule>> rules =
        loadBounceRules(QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                            .filePath(u"resources/bounce_rules.json"_s));
    QVERIFY2(rules, rules ? "" : qPrintable(rules.error().text));
    QVERIFY(rules->size() >= 10);
}

void TestBounceReader::marksHoldOnlyForTheirRunAndKey()
{
    const RunMarks marks(kKey);
    const QString id = marks.messageId(kRun, u"example.test"_s);
    QCOMPARE(marks.runOfMessageId(id), std::optional<qint64>(kRun));
    QVERIFY(marks.messageId(kRun, u"example.test"_s) != id); // unique per message
    QCOMPARE(RunMarks(QByteArray(32, 'x')).runOfMessageId(id), std::nullopt);
    QString otherRun = id;
    otherRun.replace(u"tvl.7."_s, u"tvl.8."_s);
    QCOMPARE(marks.runOfMessageId(otherRun), std::nullopt);
    const QString token = marks.refusalToken(kRun, kRecipient);
    QCOMPARE(marks.runOfToken(u"Re: 退订 "_s + token, u" li.ming@example.CN"_s),
             std::optional<qint64>(kRun));
    QCOMPARE(marks.runOfToken(token, u"other@example.cn"_s), std::nullopt);
}

void TestBounceReader::reportsSayWhatTheyProve_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>(
        "recipient");              // put in for @RCPT@; "-": the run's, under another Message-ID
    QTest::addColumn<int>("kind"); // FindingKind, or -1 for nothing trusted
    QTest::addColumn<QString>("status");    // a part of the finding's status
    QTest::addColumn<QString>("untrusted"); // a part of why it is not trusted

    const int hard = int(FindingKind::HardBounce);
    const int soft = int(FindingKind::SoftBounce);
    const int refusal = int(FindingKind::Refusal);
    QTest::newRow("QQ") << u"qq-not-found.eml"_s << kRecipient << hard << u"QQ 邮箱"_s << QString();
    QTest::newRow("NetEase in GBK")
        << u"netease-user-not-found.eml"_s << kRecipient << hard << u"网易邮箱"_s << QString();
    QTest::newRow("Gmail over quota")
        << u"gmail-over-quota.eml"_s << kRecipient << soft << u"Gmail"_s << QString();
    QTest::newRow("Outlook with the message returned")
        << u"outlook-ndr.eml"_s << kRecipient << hard << u"Outlook"_s << QString();
    QTest::newRow("Aliyun in base64")
        << u"aliyun-not-found.eml"_s << kRecipient << hard << u"阿里云邮箱"_s << QString();
    QTest::newRow("Exmail") << u"exmail-not-found.eml"_s << kRecipient << hard << u"腾讯企业邮箱"_s
                            << QString();
    QTest::newRow("DSN delayed") << u"dsn-delayed.eml"_s << kRecipient << soft << u"4.4.1"_s
                                 << QString();
    QTest::newRow("DSN for an address of no run")
        << u"dsn-delayed.eml"_s << u"stranger@example.org"_s << -1 << QString()
        << u"不是发送任务 7 的收件人"_s;
    QTest::newRow("DSN for a message of no run")
        << u"dsn-delayed.eml"_s << u"-"_s << -1 << QString() << u"不属于任何发送任务"_s;
    QTest::newRow("DSN naming nobody")
        << u"dsn-no-recipient.eml"_s << kRecipient << -1 << QString() << u"没有写明失败的收件人"_s;
    QTest::newRow("forged provider bounce")
        << u"forged-provider.eml"_s << kRecipient << -1 << QString() << u"不予采信"_s;
    QTest::newRow("refusal with the token")
        << u"refusal-token.eml"_s << kRecipient << refusal << u"退订码"_s << QString();
    QTest::newRow("refusal reply to a run's message")
        << u"refusal-reply.eml"_s << kRecipient << refusal << u"回复退订"_s << QString();
    QTest::newRow("refusal reply from somebody else")
        << u"refusal-reply.eml"_s << u"stranger@example.org"_s << -1 << QString()
        << u"不是发送任务 7 的收件人"_s;
    QTest::newRow("refusal with nothing of a run")
        << u"refusal-no-reference.eml"_s << kRecipient << -1 << QString() << u"不予采信"_s;
    QTest::newRow("broken MIME") << u"broken-mime.eml"_s << kRecipient << -1 << QString()
                                 << QString();
}

void TestBounceReader::reportsSayWhatTheyProve()
{
    QFETCH(QString, file);
    QFETCH(QString, recipient);
    QFETCH(int, kind);
    QFETCH(QString, status);
    QFETCH(QString, untrusted);
    const RunMarks marks(kKey);
    QByteArray message = fixture(file);
    QVERIFY(!message.isEmpty());
    QString id = marks.messageId(kRun, u"example.test"_s);
    if (recipient == u"-") {
        recipient = kRecipient;
        id = u"1f0c6a52-0e55-4b8e-9d1e-3c4a7a2d9b10@example.test"_s;
    }
    message.replace("@MSGID@", id.toUtf8());
    message.replace("@RCPT@", recipient.toUtf8());
    message.replace("@TOKEN@", marks.refusalToken(kRun, recipient).toUtf8());

    const ReportReading reading = makeReader().read(message);
    if (kind < 0) {
        QVERIFY(reading.findings.isEmpty());
        if (!untrusted.isEmpty())
            QVERIFY2(reading.untrusted.contains(untrusted), qPrintable(reading.untrusted));
        return;
    }
    QVERIFY2(reading.untrusted.isEmpty(), qPrintable(reading.untrusted));
    QCOMPARE(reading.findings.size(), 1);
    const Finding& finding = reading.findings[0];
    QCOMPARE(int(finding.kind), kind);
    QCOMPARE(transfer::foldAddress(finding.address), transfer::foldAddress(recipient));
    QCOMPARE(finding.run, kRun);
    QVERIFY2(finding.status.contains(status), qPrintable(finding.status));
    QVERIFY(!finding.subject.isEmpty());
    QVERIFY(!finding.date.isEmpty());
    QVERIFY(!finding.proof.isEmpty());
}

void TestBounceReader::badRuleTablesAreRefused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("said");
    QTest::newRow("not JSON") << QByteArray("{") << u"不是有效的 JSON"_s;
    QTest::newRow("another format") << QByteArray(R"({"format":"x","rules":[]})") << u"格式不对"_s;
    QTest::newRow("bad pattern")
        << QByteArray(R"({"format":"tarvolin-bounce-rules","rules":[{"provider":"p","pattern":"(",)"
                      R"("kind":"hard","meaning":"m"}]})")
        << u"第 1 条: pattern"_s;
    QTest::newRow("bad kind")
        << QByteArray(R"({"format":"tarvolin-bounce-rules","rules":[{"provider":"p","pattern":"x",)"
                      R"("kind":"maybe","meaning":"m"}]})")
        << u"kind 应为 hard 或 soft"_s;
}

void TestBounceReader::badRuleTablesAreRefused()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, said);
    const Result<QList<BounceRule>> rules = parseBounceRules(json);
    QVERIFY(!rules);
    QVERIFY2(rules.error().text.contains(said), qPrintable(rules.error().text));
}

QTEST_GUILESS_MAIN(TestBounceReader)
#include "test_bounce_reader.moc"
