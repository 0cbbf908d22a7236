#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"

#include <QJsonArray>
#include <QMap>
#include <QTest>

using namespace tarvolin::test;

namespace {

// One message for each recipient; no limit of the program's own is set: the
// send keeps to the server's caps by its replies alone.
const QStringList kOnePerMessage{QStringLiteral("--recipients-per-message"), QStringLiteral("1")};

// The recipients of the messages the server accepted, one entry a time.
QStringList deliveredTo(const ProviderServer& server)
{
    QStringList to;
    for (const QJsonObject& entry : server.log(QStringLiteral("accepted"))) {
        for (const QJsonValue& address : entry.value(QStringLiteral("rcpt_tos")).toArray())
            to << address.toString();
    }
    to.sort();
    return to;
}

QStringList everyone(int count)
{
    QStringList all;
    for (int i = 0; i < count; ++i)
        all << CliHome::address(i);
    all.sort();
    return all;
}

// The program's table with the waits of these providers' rules in seconds
// (the seconds given) instead of minutes, in a file of its own; 0 seconds:
// the rule makes a new connection at once (the shipped rule's wait of 15
// minutes, over a minute, closes the connection and makes a new one at its
// end, as a wait this long always does; a wait of seconds keeps it).
bool writeShortWaitTable(const QString& path, const QMap<QString, int>& seconds)
{
    QFile shipped(QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR"))
                      .filePath(QStringLiteral("smtp_replies.json")));
    if (!shipped.open(QIODevice::ReadOnly))
        return false;
    QJsonObject table = QJsonDocument::fromJson(shipped.readAll()).object();
    QJsonArray rules = table.value(QStringLiteral("rules")).toArray();
    int changed = 0;
    for (qsizetype i = 0; i < rules.size(); ++i) {
        QJsonObject rule = rules[i].toObject();
        const QString name = rule.value(QStringLiteral("rule")).toString();
        if (!seconds.contains(name))
            continue;
        rule.remove(QStringLiteral("waitMinutes"));
        if (seconds.value(name) > 0) {
            rule.insert(QStringLiteral("waitSeconds"), seconds.value(name));
            rule.insert(
                QStringLiteral("explanation"),
                rule.value(QStringLiteral("explanation"))
                    .toString()
                    .replace(QStringLiteral("{minutes} 分钟"), QStringLiteral("{seconds} 秒")));
        } else {
            // No wait: a new connection at once.
            rule.insert(QStringLiteral("action"), QStringLiteral("Reconnect"));
            rule.insert(QStringLiteral("explanation"),
                        QStringLiteral("QQ 邮箱：连接过于频繁，马上重新连接继续"));
        }
        rules[i] = rule;
        ++changed;
    }
    table.insert(QStringLiteral("rules"), rules);
    QFile file(path);
    return changed == seconds.size() && file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(table).toJson()) > 0;
}

// The reply table of the tarvolin-cli processes that a CliHome made while
// it lives starts.
class ReplyTable {
public:
    explicit ReplyTable(const QString& path) { qputenv("TARVOLIN_SMTP_REPLIES", path.toUtf8()); }
    ~ReplyTable() { qunsetenv("TARVOLIN_SMTP_REPLIES"); }
};

} // namespace

class TestProviderReplies : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void connectionCapReconnects();
    void neteaseConnectionCapsReconnect_data();
    void neteaseConnectionCapsReconnect();
    void minuteCapWaitsTheRulesTime();
    void dayCapPausesAndResumeFinishes();
    void unreadableTableIsSaidOnce();
};

// QQ Mail's "550 Connection frequency limited" after 2 messages on a
// connection: the send makes a new connection (a table whose rule does so at
// once), and every recipient gets the mail once.
void TestProviderReplies::connectionCapReconnects()
{
    QTemporaryDir dir;
    const QString tablePath = dir.filePath(QStringLiteral("replies.json"));
    QVERIFY(writeShortWaitTable(tablePath, {{QStringLiteral("qq-550-connection-frequency"), 0}}));
    const ReplyTable table(tablePath);
    CliHome home(5);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    ProviderServer server;
    QVERIFY(server.start({QStringLiteral("--per-connection"), QStringLiteral("2")}));

    QCOMPARE(home.run(home.sendArguments(server.port()) + kOnePerMessage), 0);
    const QString output = home.output();
    QVERIFY2(output.contains(QStringLiteral("QQ 邮箱：连接过于频繁，马上重新连接继续")),
             qPrintable(output));
    QCOMPARE(deliveredTo(server), everyone(5));
    QSet<int> connections;
    for (const QJsonObject& entry : server.log(QStringLiteral("accepted")))
        connections.insert(entry.value(QStringLiteral("connection")).toInt());
    QCOMPARE(connections.size(), 3);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 5);
}

void TestProviderReplies::neteaseConnectionCapsReconnect_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("connections");
    // 3 messages of one recipient each on a connection, then "451 MI:DMC".
    QTest::newRow("451 MI:DMC") << QStringList{QStringLiteral("--netease-per-connection"),
                                               QStringLiteral("3")}
                                << QStringLiteral("451 MI:DMC") << 3;
    // 4 recipients on a connection (2 a message), then "450 RP:DRC" at the
    // RCPT of the fifth: the rest go over a second connection.
    QTest::newRow("450 RP:DRC")
        << QStringList{QStringLiteral("--netease-recipients-per-connection"), QStringLiteral("4")}
        << QStringLiteral("450 RP:DRC") << 2;
}

// NetEase's per-connection caps, with the program's own table: the send
// closes the connection, makes a new one at once (its counts new) and goes
// on; every recipient gets the mail once, nobody is left 暂时失败.
void TestProviderReplies::neteaseConnectionCapsReconnect()
{
    QFETCH(QStringList, options);
    QFETCH(QString, reply);
    QFETCH(int, connections);
    CliHome home(7);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    ProviderServer server;
    QVERIFY(server.start(options));
    const QStringList perMessage{QStringLiteral("--recipients-per-message"),
                                 reply.startsWith(u"450") ? QStringLiteral("2")
                                                          : QStringLiteral("1")};

    QCOMPARE(home.run(home.sendArguments(server.port()) + perMessage), 0);
    const QString output = home.output();
    QVERIFY2(output.contains(reply), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("马上重新连接后继续发送")), qPrintable(output));
    QCOMPARE(deliveredTo(server), everyone(7));
    QSet<int> used;
    for (const QJsonObject& entry : server.log(QStringLiteral("accepted")))
        used.insert(entry.value(QStringLiteral("connection")).toInt());
    QCOMPARE(int(used.size()), connections);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 7);
    QVERIFY(home.inState(1, QStringLiteral("deferred")).isEmpty());
}

// NetEase's "451 MI:SFQ" at more than 2 messages in 2 seconds: the send
// waits what the rule says (a table with a short wait) and goes on; no
// message goes before the wait is over.
void TestProviderReplies::minuteCapWaitsTheRulesTime()
{
    QTemporaryDir dir;
    const QString tablePath = dir.filePath(QStringLiteral("replies.json"));
    QVERIFY(writeShortWaitTable(tablePath, {{QStringLiteral("netease-451-MI:SFQ"), 2}}));
    const ReplyTable table(tablePath);
    CliHome home(5);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    ProviderServer server;
    QVERIFY(server.start({QStringLiteral("--per-minute"), QStringLiteral("2"),
                          QStringLiteral("--minute-seconds"), QStringLiteral("2")}));

    QCOMPARE(home.run(home.sendArguments(server.port()) + kOnePerMessage), 0);
    const QString output = home.output();
    QVERIFY2(output.contains(QStringLiteral("暂停 2 秒后继续")), qPrintable(output));
    QCOMPARE(deliveredTo(server), everyone(5));
    const QList<QJsonObject> refused = server.log(QStringLiteral("refused"));
    QVERIFY(!refused.isEmpty());
    const QList<QJsonObject> accepted = server.log(QStringLiteral("accepted"));
    for (const QJsonObject& refusal : refused) {
        QVERIFY(refusal.value(QStringLiteral("reply")).toString().startsWith(u"451 MI:SFQ"));
        const double at = refusal.value(QStringLiteral("time")).toDouble();
        for (const QJsonObject& entry : accepted) {
            const double sent = entry.value(QStringLiteral("time")).toDouble();
            QVERIFY2(sent < at || sent >= at + 1.9,
                     qPrintable(QStringLiteral("a message %1 s after the refusal").arg(sent - at)));
        }
    }
}

// NetEase's "554 MI:STC" after 2 messages in a day: the run pauses for the
// day with the rest 暂时失败, and a resume the next day (a server with no
// cap) finishes it.
void TestProviderReplies::dayCapPausesAndResumeFinishes()
{
    CliHome home(5);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    ProviderServer capped;
    QVERIFY(capped.start({QStringLiteral("--per-day"), QStringLiteral("2")}));

    QCOMPARE(home.run(home.sendArguments(capped.port()) + kOnePerMessage), 3);
    const QString output = home.output();
    QVERIFY2(output.contains(QStringLiteral("554 MI:STC")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("发送任务 1 将于 ")), qPrintable(output));
    QCOMPARE(capped.log(QStringLiteral("accepted")).size(), 2);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 2);
    QCOMPARE(home.inState(1, QStringLiteral("deferred")).size() +
                 home.inState(1, QStringLiteral("waiting")).size(),
             3);
    QVERIFY(home.inState(1, QStringLiteral("failed")).isEmpty());

    ProviderServer tomorrow;
    QVERIFY(tomorrow.start({}));
    QCOMPARE(home.run(home.takeOnArguments(QStringLiteral("resume"), 1,
                                           CliHome::server(tomorrow.port()) + kOnePerMessage)),
             0);
    QStringList all = deliveredTo(capped) + deliveredTo(tomorrow);
    all.sort();
    QCOMPARE(all, everyone(5));
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 5);
}

// A table that is not JSON: the send says so once, at its start, and goes
// on with the standard meanings of the codes.
void TestProviderReplies::unreadableTableIsSaidOnce()
{
    QTemporaryDir dir;
    const QString tablePath = dir.filePath(QStringLiteral("replies.json"));
    QFile broken(tablePath);
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{\"rules\": [");
    broken.close();
    const ReplyTable table(tablePath);
    CliHome home(3);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    ProviderServer server;
    QVERIFY(server.start({}));

    QCOMPARE(home.run(home.sendArguments(server.port()) + kOnePerMessage), 0);
    const QString output = home.output();
    const QString said =
        QStringLiteral("回复规则文件 %1 不是有效的 JSON").arg(QDir::toNativeSeparators(tablePath));
    QCOMPARE(output.count(said), 1);
    QVERIFY(output.contains(QStringLiteral("发送按回复代码的标准含义处理。")));
    QCOMPARE(deliveredTo(server), everyone(3));
}

QTEST_GUILESS_MAIN(TestProviderReplies)
#include "test_provider_replies.moc"
