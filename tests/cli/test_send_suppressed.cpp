// The send leaves the addresses of the suppression list out, in every way a
// run is sent (a new send, one message each, 继续发送, 重发失败): none of them
// reaches the server, the run holds them 已屏蔽, and its messages carry the
// run's Message-IDs.

#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "mail/bounce_reader.h"
#include "mail/mailbox_scan.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

QSet<QString> lines(const QString& path)
{
    QSet<QString> found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            found.insert(QString::fromUtf8(line.trimmed()));
    }
    return found;
}

// The Message-IDs of the messages aiosmtpd wrote with --out.
QStringList messageIds(const QString& path)
{
    QStringList ids;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ids;
    static const QRegularExpression header(QStringLiteral("(?im)^Message-ID: <([^>]*)>\\r?$"));
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QByteArray raw = QByteArray::fromBase64(
            QJsonDocument::fromJson(line).object().value(u"raw").toString().toLatin1());
        ids.append(header.match(QString::fromLatin1(raw)).captured(1));
    }
    return ids;
}

// A send of the home's list to an aiosmtpd that logs every recipient it
// accepts into rcpts; its exit code.
int sendLogged(CliHome& home, const QString& rcpts)
{
    Aiosmtpd server;
    if (!server.start({QStringLiteral("--rcpt-log"), rcpts}))
        return -1;
    return home.run(home.sendArguments(server.port()));
}

bool suppress(CliHome& home, const QString& address)
{
    return home.run({QStringLiteral("suppress"), QStringLiteral("add"), address,
                     QStringLiteral("--db"), home.database()}) == 0;
}

} // namespace

class TestSendSuppressed : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void suppressedRecipientsNeverReachTheServer_data();
    void suppressedRecipientsNeverReachTheServer();
    void everyoneSuppressedSendsNothing();
    void aListThatCannotBeReadStopsTheSend();
};

void TestSendSuppressed::suppressedRecipientsNeverReachTheServer_data()
{
    QTest::addColumn<QString>("how");
    // A new send, in one message and one each: u1 and u3 (in other letter
    // case) are on the list before it.
    QTest::newRow("send") << QStringLiteral("send");
    QTest::newRow("each") << QStringLiteral("each");
    // A first send whose u2 and u4 the server defers; u2 is put on the list
    // before the run is taken on (as a scan in between does).
    QTest::newRow("resume") << QStringLiteral("resume");
    QTest::newRow("retry") << QStringLiteral("retry");
}

void TestSendSuppressed::suppressedRecipientsNeverReachTheServer()
{
    QFETCH(QString, how);
    const bool takeOn = how == u"resume" || how == u"retry";
    CliHome home(6);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    const QString rcpts = dir.filePath(QStringLiteral("rcpts"));
    const QString out = dir.filePath(QStringLiteral("out.jsonl"));
    QSet<QString> left;
    if (!takeOn) {
        QVERIFY(suppress(home, CliHome::address(1)));
        QVERIFY(suppress(home, CliHome::address(3).toUpper()));
        left = {CliHome::address(1), CliHome::address(3)};
        Aiosmtpd server;
        QVERIFY(server.start({QStringLiteral("--rcpt-log"), rcpts, QStringLiteral("--out"), out}));
        QStringList arguments = home.sendArguments(server.port());
        if (how == u"each")
            arguments << QStringLiteral("--each");
        QCOMPARE(home.run(arguments), 0);
        QVERIFY2(home.output().contains(QStringLiteral("已屏蔽 2 位收件人")),
                 qPrintable(home.output()));
    } else {
        {
            Aiosmtpd server;
            QVERIFY(server.start({QStringLiteral("--defer"), CliHome::address(2),
                                  QStringLiteral("--defer"), CliHome::address(4)}));
            QCOMPARE(home.run(home.sendArguments(server.port())), 1);
        }
        QCOMPARE(home.inState(1, QStringLiteral("deferred")),
                 (QSet<QString>{CliHome::address(2), CliHome::address(4)}));
        QVERIFY(suppress(home, QStringLiteral("  U2@Example.TEST ")));
        left = {CliHome::address(2)};
        Aiosmtpd server;
        QVERIFY(server.start({QStringLiteral("--rcpt-log"), rcpts, QStringLiteral("--out"), out}));
        QCOMPARE(home.run(home.takeOnArguments(how, 1, CliHome::server(server.port()))), 0);
        QVERIFY2(home.output().contains(QStringLiteral("已屏蔽 1 位收件人")),
                 qPrintable(home.output()));
        QCOMPARE(lines(rcpts), QSet<QString>{CliHome::address(4)});
    }
    for (const QString& address : std::as_const(left))
        QVERIFY2(!lines(rcpts).contains(address), qPrintable(address));
    QCOMPARE(home.inState(1, QStringLiteral("suppressed")), left);
    QCOMPARE(home.inState(1, QStringLiteral("已屏蔽")), left);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 6 - left.size());
    // Nothing is left to send: the suppressed are never 待发 again.
    QCOMPARE(
        home.run(home.takeOnArguments(QStringLiteral("resume"), 1, CliHome::server(freePort()))),
        0);
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("show"), QStringLiteral("1"),
                       QStringLiteral("--db"), home.database()}),
             0);
    QVERIFY2(home.output().contains(QStringLiteral("已屏蔽 %1").arg(left.size())),
             qPrintable(home.output()));
    QVERIFY2(home.output().contains(QStringLiteral("未完成：否")), qPrintable(home.output()));

    // Each message carries a Message-ID of the run, under the file's key.
    const QStringList ids = messageIds(out);
    QVERIFY(!ids.isEmpty());
    Result<std::unique_ptr<Database>> database = openAddressDatabase({home.database(), kConnect});
    QVERIFY(database);
    const Result<QByteArray> key = runMarkKey(**database);
    QVERIFY(key);
    const RunMarks marks(*key);
    for (const QString& id : ids) {
        QVERIFY2(id.endsWith(QStringLiteral("@example.test")), qPrintable(id));
        QCOMPARE(marks.runOfMessageId(id), std::optional<qint64>(1));
    }
    if (how == u"each")
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
}

void TestSendSuppressed::everyoneSuppressedSendsNothing()
{
    CliHome home(2);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QVERIFY(suppress(home, CliHome::address(0)));
    QVERIFY(suppress(home, CliHome::address(1)));
    QTemporaryDir dir;
    const QString rcpts = dir.filePath(QStringLiteral("rcpts"));
    QCOMPARE(sendLogged(home, rcpts), 0);
    QVERIFY2(home.output().contains(QStringLiteral("已屏蔽 2 位收件人")),
             qPrintable(home.output()));
    QVERIFY(lines(rcpts).isEmpty());
    QCOMPARE(home.inState(1, QStringLiteral("suppressed")),
             (QSet<QString>{CliHome::address(0), CliHome::address(1)}));
}

// A list this program cannot read (of a newer version) is no list: the
// send does not start, rather than send to whoever may be on it.
void TestSendSuppressed::aListThatCannotBeReadStopsTheSend()
{
    CliHome home(2);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QVERIFY(suppress(home, CliHome::address(0)));
    QCOMPARE(
        test::execSql(home.database(), QStringLiteral("UPDATE SuppressionSchema SET version = 9")),
        QString());
    QTemporaryDir dir;
    const QString rcpts = dir.filePath(QStringLiteral("rcpts"));
    QCOMPARE(sendLogged(home, rcpts), 2);
    QVERIFY2(home.output().contains(QStringLiteral("无法读出屏蔽名单, 没有发送: ")),
             qPrintable(home.output()));
    QVERIFY(lines(rcpts).isEmpty());
    // No run was made of it.
    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("list"), QStringLiteral("--db"),
                       home.database()}),
             0);
    QVERIFY2(home.output().contains(QStringLiteral("此数据库中还没有发送任务。")),
             qPrintable(home.output()));
}

QTEST_GUILESS_MAIN(TestSendSuppressed)
#include "test_send_suppressed.moc"
