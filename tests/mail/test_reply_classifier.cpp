#include "app/ansi_codec.h"
#include "app/app_paths.h"
#include "mail/reply_classifier.h"
#include "tests/support/result_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

Q_DECLARE_METATYPE(tarvolin::ReplyStage)
Q_DECLARE_METATYPE(tarvolin::ReplyActionKind)

namespace {

// The table as it is shipped, from the source tree.
QString shippedTablePath()
{
    return QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
        .filePath(QStringLiteral("resources/smtp_replies.json"));
}

// A reply as the reader makes it from the server's lines ("\r\n" between).
SmtpReply replyOf(const QByteArray& text)
{
    SmtpReply reply;
    reply.code = text.left(3).toInt();
    for (const QByteArray& line : text.split('\n'))
        reply.lines << (line.endsWith('\r') ? line.chopped(1) : line);
    return reply;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

// A table of one rule: a good rule with `change` put in its place.
QByteArray oneRule(const QByteArray& change)
{
    return R"({"rules": [{"rule": "r1", "provider": "p", "code": 451, "stages": "*", )" + change +
           R"(, "explanation": "e"}]})";
}

// Environment variable under which the copy of this test checks the table
// beside it (shippedTableFallsBack).
constexpr char kCopyExpects[] = "TARVOLIN_TEST_SHIPPED_EXPECTS";

} // namespace

class TestReplyClassifier : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void repliesGetTheirAction_data();
    void repliesGetTheirAction();
    void explanationsSayWhatHappensNext();
    void brokenTablesAreNamed_data();
    void brokenTablesAreNamed();
    void withoutTableTheCodesMeanWhatTheStandardSays();
    void chineseTextsMatchInTheCodePage();
    void runningProgramFindsItsTable();
    void shippedTableFallsBack_data();
    void shippedTableFallsBack();
    void copyChecksItsShippedTable();

private:
    ReplyClassifier m_table;
};

void TestReplyClassifier::initTestCase()
{
    if (qEnvironmentVariableIsSet(kCopyExpects))
        return;
    Result<ReplyClassifier> table = ReplyClassifier::load(shippedTablePath());
    QVERIFY2(table, qPrintable(test::errorText(table)));
    m_table = *table;
}

void TestReplyClassifier::repliesGetTheirAction_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<ReplyStage>("stage");
    QTest::addColumn<ReplyActionKind>("action");
    QTest::addColumn<int>("waitMinutes");
    QTest::addColumn<QString>("rule");
    using S = ReplyStage;
    using A = ReplyActionKind;
    auto row = [](const char* name, const QByteArray& reply, S stage, A action, int wait,
                  const char* rule) {
        QTest::newRow(name) << reply << stage << action << wait << QString::fromLatin1(rule);
    };
    // The providers' own replies.
    row("NetEase per 15 minutes", "451 MI:SFQ Sender send too many mails in 15 minutes",
        S::Recipient, A::WaitAndGo, 20, "netease-451-MI:SFQ");
    row("NetEase per 15 minutes, lower case, after the message", "451 4.7.1 mi:sfq", S::Message,
        A::WaitAndGo, 20, "netease-451-MI:SFQ");
    row("NetEase day's messages", "554 MI:STC 发信人当天内累计邮件数量超过限制", S::MailFrom,
        A::StopForToday, 0, "netease-554-MI:STC");
    row("NetEase day's recipients", "550 RP:TRC 1 http://mail.163.com/help", S::Recipient,
        A::StopForToday, 0, "netease-550-RP:TRC");
    row("NetEase recipients of one message", "550 RP:RCL too many rcpt", S::Recipient,
        A::FewerRecipients, 0, "netease-550-RP:RCL");
    row("NetEase recipients of one connection", "450 RP:DRC", S::Recipient, A::Reconnect, 0,
        "netease-450-RP:DRC");
    row("NetEase messages of one connection", "451 MI:DMC", S::MailFrom, A::Reconnect, 0,
        "netease-451-MI:DMC");
    row("NetEase content, for now", "451 DT:SPM ,please try again", S::Message, A::WaitAndGo, 2,
        "netease-451-DT:SPM");
    row("NetEase content, for good", "554 DT:SPM 发送的邮件内容包含了未被许可的信息", S::Message,
        A::StopRun, 0, "netease-554-DT:SPM");
    row("NetEase From is not the sender", "554 DT:SUM envelope sender mismatch", S::Message,
        A::StopRun, 0, "netease-554-DT:SUM");
    row("QQ connection frequency",
        "550 Connection frequency limited. http://service.mail.qq.com/cgi-bin/help?id=20022",
        S::MailFrom, A::WaitAndGo, 15, "qq-550-connection-frequency");
    row("QQ content", "550 Mail content denied. http://service.mail.qq.com/cgi-bin/help",
        S::Message, A::StopRun, 0, "qq-550-content-denied");
    row("QQ content, cut over two lines", "550-Mail content\r\n550 denied.", S::Message, A::StopRun,
        0, "qq-550-content-denied");
    row("Aliyun frequency",
        "554 5.7.1 Reject by behaviour spam ANTISPAM_BAT[01201311R196b, c01a1b]: too "
        "frequently sending",
        S::Message, A::WaitAndGo, 60, "aliyun-554-ANTISPAM_BAT-frequency");
    row("Aliyun frequency, lower case", "554 antispam_bat[01201311]: much too frequently sending",
        S::Recipient, A::WaitAndGo, 60, "aliyun-554-ANTISPAM_BAT-frequency");
    row("Aliyun behaviour spam", "454 Transient reject by behaviour spam at Rcpt State",
        S::Recipient, A::WaitAndGo, 30, "aliyun-454-behaviour-spam");
    row("Aliyun recipients threshold", "505 the total of RCPTs is achieved the maximum threshold",
        S::Recipient, A::StopForToday, 0, "aliyun-505-rcpt-threshold");
    row("Aliyun sender is not the login",
        "440 mail from account doesn't conform with authentication (Auth Account:a@x.test|Mail "
        "Account:b@x.test)",
        S::MailFrom, A::StopRun, 0, "aliyun-440-mail-from");

    // The standard meanings.
    row("421 greeting", "421 4.7.0 Try again later", S::Greeting, A::WaitAndGo, 5,
        "standard-421-greeting");
    row("421 after the message", "421 4.4.2 Timeout", S::Message, A::Reconnect, 0, "standard-421");
    row("450 recipient", "450 4.2.0 Mailbox busy", S::Recipient, A::RecipientDeferred, 0,
        "standard-450");
    row("451 sender", "451 4.3.0 Local error", S::MailFrom, A::WaitAndGo, 5, "standard-451-early");
    row("452 4.5.3", "452 4.5.3 Too many recipients", S::Recipient, A::FewerRecipients, 0,
        "standard-452-too-many-recipients");
    row("452 too many recipients, no enhanced code", "452 Too many recipients", S::Recipient,
        A::FewerRecipients, 0, "standard-452-too-many-recipients-text");
    row("452 storage, recipient", "452 4.3.1 Insufficient system storage", S::Recipient,
        A::RecipientDeferred, 0, "standard-452");
    row("452 storage, sender", "452 4.3.1 Insufficient system storage", S::MailFrom, A::WaitAndGo,
        10, "standard-452-early");
    row("454 TLS", "454 4.7.0 TLS not available due to local problem", S::Greeting, A::WaitAndGo, 5,
        "standard-454-early");
    row("550 unknown user", "550 5.1.1 <x@y.test>: Recipient address rejected: User unknown",
        S::Recipient, A::RecipientFailed, 0, "standard-550-recipient");
    row("550 policy after the message", "550 5.7.1 Message rejected as spam", S::Message,
        A::StopRun, 0, "standard-550-policy-message");
    row("550 not policy after the message", "550 5.1.1 Mailbox unavailable", S::Message,
        A::RecipientFailed, 0, "standard-550-recipient");
    row("550 sender", "550 5.7.1 Sender rejected", S::MailFrom, A::StopRun, 0,
        "standard-550-sender");
    row("552 too big", "552 5.3.4 Message size exceeds fixed limit", S::Message, A::StopRun, 0,
        "standard-552-message-too-big");
    row("552 mailbox full", "552 5.2.2 Mailbox full", S::Recipient, A::RecipientFailed, 0,
        "standard-552-recipient");
    row("552 5.5.3 recipients", "552 5.5.3 Too many recipients", S::Recipient, A::FewerRecipients,
        0, "standard-552-too-many-recipients");
    row("553 sender not owned",
        "553 5.7.1 <a@x.test>: Sender address rejected: not owned by user b@x.test", S::MailFrom,
        A::StopRun, 0, "standard-553-sender");
    row("554 greeting", "554 5.7.1 Client host blocked", S::Greeting, A::StopRun, 0,
        "standard-554-greeting");
    row("554 after the message", "554 Transaction failed", S::Message, A::StopRun, 0,
        "standard-554");

    // Near-misses: a provider's text under another code or stage, another
    // text under the provider's code, codes that only look enhanced.
    row("MI:SFQ under 550", "550 MI:SFQ", S::Recipient, A::RecipientFailed, 0,
        "standard-550-recipient");
    row("MI:SF Q", "451 MI:SF Q", S::Recipient, A::RecipientDeferred, 0, "standard-451");
    row("4.5.3 after the message", "452 4.5.3 Too many recipients", S::Message,
        A::RecipientDeferred, 0, "standard-452");
    row("5.71 is no enhanced code", "550 5.71 Message rejected", S::Message, A::RecipientFailed, 0,
        "standard-550-recipient");
    row("5.7.1x is no enhanced code", "550 5.7.1x Message rejected", S::Message, A::RecipientFailed,
        0, "standard-550-recipient");
    row("ANTISPAM_BAT for content", "554 ANTISPAM_BAT blocked by content", S::Message, A::StopRun,
        0, "standard-554");
    row("too frequently before ANTISPAM_BAT", "554 too frequently sending ANTISPAM_BAT", S::Message,
        A::StopRun, 0, "standard-554");
    row("QQ text under 421", "421 Connection frequency limited", S::Greeting, A::WaitAndGo, 5,
        "standard-421-greeting");

    // Replies the table does not know: the standard meaning, no rule.
    row("535 login", "535 5.7.8 Authentication credentials invalid", S::Login, A::StopRun, 0, "");
    row("530 sender", "530 5.7.0 Must issue a STARTTLS command first", S::MailFrom, A::StopRun, 0,
        "");
    row("503 recipient", "503 5.5.1 Error: need MAIL command", S::Recipient, A::RecipientFailed, 0,
        "");
    row("432 login", "432 4.7.12 A password transition is needed", S::Login, A::RecipientDeferred,
        0, "");
    row("571 recipient", "571 Delivery not authorized", S::Recipient, A::RecipientFailed, 0, "");
}

void TestReplyClassifier::repliesGetTheirAction()
{
    QFETCH(QByteArray, reply);
    QFETCH(ReplyStage, stage);
    QFETCH(ReplyActionKind, action);
    QFETCH(int, waitMinutes);
    QFETCH(QString, rule);
    const ReplyAction got = m_table.classify(replyOf(reply), stage);
    QCOMPARE(got.rule, rule);
    QCOMPARE(replyActionName(got.kind), replyActionName(action));
    QCOMPARE(got.waitMinutes, waitMinutes);
    QCOMPARE(got.known(), !rule.isEmpty());
    // A send acts on the providers' rules; the standard codes' rules only
    // explain, the conversation handling those codes itself.
    QCOMPARE(got.explainsOnly, rule.startsWith(QStringLiteral("standard-")));
}

void TestReplyClassifier::explanationsSayWhatHappensNext()
{
    QCOMPARE(m_table.classify(replyOf("451 MI:SFQ"), ReplyStage::Recipient).explanation,
             QStringLiteral("网易邮箱：15 分钟内发送太多（451 MI:SFQ），暂停 20 分钟后继续"));
    QCOMPARE(m_table.classify(replyOf("451 DT:SPM"), ReplyStage::Message).explanation,
             QStringLiteral("网易邮箱：邮件被暂时当作垃圾邮件拒收（451 DT:SPM），2 分钟后重发；"
                            "若一再出现，请修改邮件内容"));
    // An unknown reply keeps the standard explanation of its code.
    QCOMPARE(m_table.classify(replyOf("530 Must authenticate"), ReplyStage::MailFrom).explanation,
             explainReplyCode(530));
}

void TestReplyClassifier::brokenTablesAreNamed_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("fault");
    auto row = [](const char* name, const QByteArray& data, const QString& fault) {
        QTest::newRow(name) << data << fault;
    };
    row("empty", "", QStringLiteral("不是有效的 JSON：第 1 行"));
    row("cut short", "{\n  \"rules\": [\n", QStringLiteral("不是有效的 JSON：第 3 行"));
    row("no rules", "{}", QStringLiteral("没有规则列表 \"rules\""));
    row("rules not a list", R"({"rules": {}})", QStringLiteral("没有规则列表 \"rules\""));
    row("a list of rules", "[]", QStringLiteral("没有规则列表 \"rules\""));
    row("rule not an object", R"({"rules": [1]})", QStringLiteral("第 1 条规则：不是一个对象"));
    row("no explanation",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": 451, "stages": "*", "action": "Reconnect"}]})",
        QStringLiteral("第 1 条规则 (r1)：缺少字段 \"explanation\""));
    row("no name",
        R"({"rules": [{"provider": "p", "code": 451, "stages": "*", "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("第 1 条规则：缺少字段 \"rule\""));
    row("no code",
        R"({"rules": [{"rule": "r1", "provider": "p", "stages": "*", "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("第 1 条规则 (r1)：缺少字段 \"code\""));
    row("no stages",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": 451, "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("第 1 条规则 (r1)：缺少字段 \"stages\""));
    row("no action", oneRule(R"("text": "x")"),
        QStringLiteral("第 1 条规则 (r1)：缺少字段 \"action\""));
    row("empty explanation",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": 451, "stages": "*", "action": "Reconnect", "explanation": " "}]})",
        QStringLiteral("字段 \"explanation\" 应是一段不空的文字"));
    row("unknown action", oneRule(R"("action": "Pause")"),
        QStringLiteral("第 1 条规则 (r1)：未知的动作 \"Pause\"；可用的有 RecipientFailed"));
    row("unknown stage", oneRule(R"("action": "Reconnect", "stages": ["Recipient", "Rcpt"])"),
        QStringLiteral("未知的阶段 \"Rcpt\""));
    row("stages neither * nor a list", oneRule(R"("action": "Reconnect", "stages": "Recipient")"),
        QStringLiteral("阶段 \"stages\" 应是 \"*\" 或阶段名的列表"));
    row("no stage", oneRule(R"("action": "Reconnect", "stages": [])"),
        QStringLiteral("阶段 \"stages\" 应是 \"*\" 或阶段名的列表"));
    row("bad pattern", oneRule(R"("action": "Reconnect", "pattern": "MI:(SFQ")"),
        QStringLiteral("模式 \"MI:(SFQ\" 无效"));
    row("text and pattern", oneRule(R"("action": "Reconnect", "text": "a", "pattern": "b")"),
        QStringLiteral("\"text\" 与 \"pattern\" 只能有一个"));
    row("wait without minutes", oneRule(R"("action": "WaitAndGo")"),
        QStringLiteral("动作 WaitAndGo 缺少等待的分钟数 \"waitMinutes\""));
    row("wait 0 minutes", oneRule(R"("action": "WaitAndGo", "waitMinutes": 0)"),
        QStringLiteral("等待的分钟数 \"waitMinutes\" 应是 1 到 1440 之间的整数"));
    row("wait a fraction", oneRule(R"("action": "WaitAndGo", "waitMinutes": 2.5)"),
        QStringLiteral("等待的分钟数 \"waitMinutes\" 应是 1 到 1440 之间的整数"));
    row("wait as text", oneRule(R"("action": "WaitAndGo", "waitMinutes": "5")"),
        QStringLiteral("等待的分钟数 \"waitMinutes\" 应是 1 到 1440 之间的整数"));
    row("wait over a day", oneRule(R"("action": "WaitAndGo", "waitMinutes": 100000)"),
        QStringLiteral("等待的分钟数 \"waitMinutes\" 应是 1 到 1440 之间的整数"));
    row("minutes without wait", oneRule(R"("action": "StopRun", "waitMinutes": 5)"),
        QStringLiteral("只有动作 WaitAndGo 才有等待的分钟数"));
    row("seconds without wait", oneRule(R"("action": "StopRun", "waitSeconds": 5)"),
        QStringLiteral("只有动作 WaitAndGo 才有等待的秒数"));
    row("minutes and seconds",
        oneRule(R"("action": "WaitAndGo", "waitMinutes": 1, "waitSeconds": 5)"),
        QStringLiteral("\"waitMinutes\" 与 \"waitSeconds\" 只能有一个"));
    row("wait 0 seconds", oneRule(R"("action": "WaitAndGo", "waitSeconds": 0)"),
        QStringLiteral("等待的秒数 \"waitSeconds\" 应是 1 到 86400 之间的整数"));
    row("explains only as text", oneRule(R"("action": "Reconnect", "explainsOnly": "yes")"),
        QStringLiteral("\"explainsOnly\" 应是 true 或 false"));
    row("code of a yes",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": 250, "stages": "*", "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("回复代码 \"code\" 应是 400 到 599 之间的整数"));
    row("code as text",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": "451", "stages": "*", "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("回复代码 \"code\" 应是 400 到 599 之间的整数"));
    row("enhanced code of two parts", oneRule(R"("action": "Reconnect", "enhanced": "5.7")"),
        QStringLiteral("增强状态码 \"5.7\" 不是"));
    row("enhanced code of class 3", oneRule(R"("action": "Reconnect", "enhanced": "3.1.1")"),
        QStringLiteral("增强状态码 \"3.1.1\" 不是"));
    row("misspelt field", oneRule(R"("action": "WaitAndGo", "waitMinute": 5)"),
        QStringLiteral("未知的字段 \"waitMinute\""));
    row("same name twice",
        R"({"rules": [{"rule": "r1", "provider": "p", "code": 451, "stages": "*", "action": "Reconnect", "explanation": "e"},
                      {"rule": "r1", "provider": "p", "code": 452, "stages": "*", "action": "Reconnect", "explanation": "e"}]})",
        QStringLiteral("第 2 条规则 (r1)：规则名与前面的规则重复"));
    row("too big", QByteArray(2 * 1024 * 1024, ' '), QStringLiteral("太大"));
}

void TestReplyClassifier::brokenTablesAreNamed()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("smtp_replies.json"));
    writeFile(path, data);
    const Result<ReplyClassifier> table = ReplyClassifier::load(path);
    QVERIFY(!table);
    QVERIFY2(table.error().text.contains(QDir::toNativeSeparators(path)),
             qPrintable(table.error().text));
    QVERIFY2(table.error().text.contains(fault), qPrintable(table.error().text));
}

void TestReplyClassifier::withoutTableTheCodesMeanWhatTheStandardSays()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("smtp_replies.json"));
    const Result<ReplyClassifier> table = ReplyClassifier::load(missing);
    QVERIFY(!table);
    QCOMPARE(table.error().text,
             QStringLiteral("回复规则文件 %1 不存在。").arg(QDir::toNativeSeparators(missing)));

    const ReplyClassifier standard;
    QCOMPARE(standard.ruleCount(), 0);
    const ReplyAction sfq = standard.classify(replyOf("451 MI:SFQ"), ReplyStage::Recipient);
    QVERIFY(!sfq.known());
    QCOMPARE(sfq.kind, ReplyActionKind::RecipientDeferred);
    QCOMPARE(standard.classify(replyOf("421 bye"), ReplyStage::Message).kind,
             ReplyActionKind::Reconnect);
    QCOMPARE(standard.classify(replyOf("550 no"), ReplyStage::MailFrom).kind,
             ReplyActionKind::StopRun);

    // A table whose rules know nothing of a reply leaves it to the code too.
    writeFile(missing, oneRule(R"("action": "Reconnect", "text": "only this")"));
    const Result<ReplyClassifier> small = ReplyClassifier::load(missing);
    QVERIFY2(small, qPrintable(test::errorText(small)));
    QCOMPARE(small->classify(replyOf("451 ONLY THIS"), ReplyStage::Greeting).rule,
             QStringLiteral("r1"));
    QVERIFY(!small->classify(replyOf("451 other"), ReplyStage::Greeting).known());
}

// Replies come in the program's code page (GBK); the table is UTF-8.
void TestReplyClassifier::chineseTextsMatchInTheCodePage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("smtp_replies.json"));
    writeFile(path,
              oneRule(R"("action": "WaitAndGo", "waitMinutes": 7, "text": "发信数量超过限制")"));
    const Result<ReplyClassifier> table = ReplyClassifier::load(path);
    QVERIFY2(table, qPrintable(test::errorText(table)));
    const ReplyAction action =
        table->classify(replyOf(toAnsi(u"451 您的发信数量超过限制")), ReplyStage::MailFrom);
    QCOMPARE(action.rule, QStringLiteral("r1"));
    QCOMPARE(action.waitMinutes, 7);
    QVERIFY(!table->classify(replyOf("451 fa xin shu liang"), ReplyStage::MailFrom).known());
}

void TestReplyClassifier::runningProgramFindsItsTable()
{
    // The build places the table beside the executables, as an installed
    // program has it in share/tarvolin.
    QVERIFY2(ReplyClassifier::shippedProblem().isEmpty(),
             qPrintable(ReplyClassifier::shippedProblem()));
    QCOMPARE(ReplyClassifier::shipped().ruleCount(), m_table.ruleCount());
    QVERIFY(ReplyClassifier::takeShippedProblem().isEmpty());

    const AppPaths installed(QStringLiteral("/opt/t/bin"), QStringLiteral("/home/u/.t"));
    QCOMPARE(ReplyClassifier::tableFile(installed),
             QStringLiteral("/opt/t/share/tarvolin/smtp_replies.json"));
}

void TestReplyClassifier::shippedTableFallsBack_data()
{
    QTest::addColumn<QByteArray>("table"); // empty: no file
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("不存在。");
    QTest::newRow("malformed") << QByteArray(R"({"rules": [{"rule": "x"}]})")
                               << QStringLiteral("的第 1 条规则 (x)：缺少字段 \"provider\"。");
}

// A copy of this test, in a folder of its own whose table is missing or
// malformed, checks what the running program then does (one process reads
// its table once).
void TestReplyClassifier::shippedTableFallsBack()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("test_reply_classifier"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    writeFile(dir.filePath(QStringLiteral("installation.ini")), "[Installation]\n");
    const QString tablePath = dir.filePath(QStringLiteral("smtp_replies.json"));
    if (!table.isEmpty())
        writeFile(tablePath, table);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kCopyExpects),
               QStringLiteral("回复规则文件 %1 ").arg(QDir::toNativeSeparators(tablePath)) +
                   problem + QStringLiteral("发送按回复代码的标准含义处理。"));
    process.setProcessEnvironment(env);
    process.start(copy, {QStringLiteral("copyChecksItsShippedTable")});
    QVERIFY(process.waitForFinished(60'000));
    const QByteArray output = process.readAllStandardOutput() + process.readAllStandardError();
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output);
    QVERIFY2(output.contains("PASS   : TestReplyClassifier::copyChecksItsShippedTable"), output);
}

void TestReplyClassifier::copyChecksItsShippedTable()
{
    if (!qEnvironmentVariableIsSet(kCopyExpects))
        QSKIP("run by shippedTableFallsBack in a copy of this test");
    const QString expected = qEnvironmentVariable(kCopyExpects);
    QCOMPARE(ReplyClassifier::shippedProblem(), expected);
    // Said once: the first to show it takes it.
    QCOMPARE(ReplyClassifier::takeShippedProblem(), expected);
    QCOMPARE(ReplyClassifier::takeShippedProblem(), QString());
    QCOMPARE(ReplyClassifier::shippedProblem(), expected);
    // The standard meanings apply.
    const ReplyAction action =
        ReplyClassifier::shipped().classify(replyOf("451 MI:SFQ"), ReplyStage::Recipient);
    QVERIFY(!action.known());
    QCOMPARE(action.kind, ReplyActionKind::RecipientDeferred);
    QCOMPARE(action.explanation, explainReplyCode(451));
}

QTEST_GUILESS_MAIN(TestReplyClassifier)
#include "test_reply_classifier.moc"
