/*
 * Checks how provider profiles are read from JSON and found again by id or by server. The shipped
 * file is tested for the values it must offer, and small files built from validProfile() and
 * fileOf() for each way to be refused. load() and parse() refuse a whole file for a single fault,
 * whereas loadProviderProfiles() still hands back a list with "other" in it and reports the
 * trouble through its second argument. Tests on the shipped file need TARVOLIN_BIN_DIR to name the
 * folder that holds providers.json.
 */
#include "mail/send_limits.h"
#include "settings/provider_profiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

namespace {

// The file as the build ships it beside the executables.
QString shippedFile()
{
    // With the variable unset the path is empty, which QDir takes as the current folder.
    return QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR"))
        .filePath(QStringLiteral("providers.json"));
}

// One profile that loads as it stands, with the id p. A broken row swaps a piece of this text or
// passes other limits, so it has a single fault. The replaced piece must match the text exactly:
// if it is not found the profile stays valid, and the row fails because nothing is refused. The
// limits are pasted in unchecked, which is how a row can pass a list.
QByteArray
validProfile(const QByteArray& limits = R"({"messagesPerMinute": {"value": 5, "source": "s"}})")
{
    return R"({"id": "p", "name": "P", "server": "smtp.p.test", "port": 465, "security": "ssl",
               "login": {"fullAddress": true}, "limits": )" +
           limits + "}";
}

// Wraps the text between the brackets of the list. Several profiles are passed joined by commas,
// and text that is no profile at all goes in just the same.
QByteArray fileOf(const QByteArray& profiles)
{
    return R"({"profiles": [)" + profiles + "]}";
}

} // namespace

class TestProviderProfiles : public QObject {
    Q_OBJECT
private slots:
    void shippedFileNamesEveryProviderWithUsableLimits();
    void brokenFilesAreRefusedNamingFileAndFault_data();
    void brokenFilesAreRefusedNamingFileAndFault();
    void otherIsAlwaysOfferedAndChangesNothing();
    void aFileThatCannotBeUsedLeavesOtherAlone();
    void serverFindsItsProfile();
};

void TestProviderProfiles::shippedFileNamesEveryProviderWithUsableLimits()
{
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(shippedFile());
    // The error is asked for only when loading failed, since the text may be worked out even when
    // the check passes.
    QVERIFY2(profiles, qPrintable(profiles ? QString() : profiles.error().text));
    // The id is also the text of each check, so a failure names the provider.
    for (const char* id :
         {"qq", "exmail", "163", "126", "aliyun-qiye", "aliyun-directmail", "gmail", "outlook"}) {
        const ProviderProfile* profile = profiles->find(QString::fromLatin1(id));
        QVERIFY2(profile, id);
        QVERIFY2(!profile->server.isEmpty(), id);
        QVERIFY2(profile->security != ConnectionSecurity::None, id);
        QVERIFY2(profile->login.fullAddress, id);
        QVERIFY2(!profile->login.hint.isEmpty(), id);
        // Every provider caps the day and the minute; a careful default
        // says so.
        QVERIFY2(profile->limits.perDay.any() && profile->limits.perMinute.any(), id);
        QVERIFY2(profile->limits.recipientsPerMessage > 0, id);
        QVERIFY2(!profile->limits.problem(), id);
    }
    const ProviderProfile* qq = profiles->find(QStringLiteral("qq"));
    QCOMPARE(qq->server, QStringLiteral("smtp.qq.com"));
    QCOMPARE(qq->port, quint16(465));
    QCOMPARE(qq->security, ConnectionSecurity::Tls);
    QVERIFY(qq->login.authorizationCode);
    QVERIFY(qq->login.hint.contains(QStringLiteral("授权码")));
    QCOMPARE(profiles->find(QStringLiteral("gmail"))->security, ConnectionSecurity::StartTls);
    // The mailbox a scan for bounces reads; DirectMail only sends.
    QCOMPARE(qq->imap.server, QStringLiteral("imap.qq.com"));
    QCOMPARE(qq->imap.port, quint16(993));
    QVERIFY(!qq->imap.startTls);
    // A profile without a mailbox has an empty server name there, not an error.
    QVERIFY(profiles->find(QStringLiteral("aliyun-directmail"))->imap.server.isEmpty());
    QCOMPARE(profiles->find(QStringLiteral("aliyun-directmail"))->limits.recipientsPerMessage, 100);
    // The "other" entry closes the list and brings no limits of its own.
    QVERIFY(profiles->profiles().last().isOther());
    QVERIFY(!profiles->other().limits.any());
    // The largest message, where the provider publishes it; else unknown.
    QCOMPARE(profiles->find(QStringLiteral("gmail"))->maxMessageBytes, 25 * 1024 * 1024);
    QCOMPARE(profiles->find(QStringLiteral("qq"))->maxMessageBytes, 0);

    // Each number says where it comes from.
    QFile file(shippedFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reads the JSON directly, because the sources are checked here as they are written in the
    // file.
    for (const QJsonValue& profile :
         QJsonDocument::fromJson(file.readAll()).object().value(u"profiles").toArray()) {
        QJsonObject limits = profile.toObject().value(u"limits").toObject();
        // The message size stands beside the limits in the file, not among them. It is added to
        // this local copy so that the loop below checks its source as well; a profile without one
        // is left as it is.
        if (const QJsonValue size = profile.toObject().value(u"maxMessageBytes");
            !size.isUndefined())
            limits.insert(QStringLiteral("maxMessageBytes"), size);
        for (auto it = limits.begin(); it != limits.end(); ++it) {
            const QString source = it.value().toObject().value(u"source").toString();
            QVERIFY2(source.startsWith(QStringLiteral("published: ")) ||
                         source.contains(QStringLiteral("careful default")),
                     qPrintable(it.key()));
            // A published number needs a link to go with it. A careful default needs none.
            if (source.startsWith(QStringLiteral("published: ")))
                QVERIFY2(source.contains(QStringLiteral("https://")), qPrintable(it.key()));
        }
    }
}

// Each fault is a part of the expected message, not the whole of it: the file name in front is
// checked separately.
void TestProviderProfiles::brokenFilesAreRefusedNamingFileAndFault_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("fault");
    // The text breaks off inside the list, so parsing fails before any profile is looked at.
    QTest::newRow("not JSON") << QByteArray("{\"profiles\": [")
                              << QStringLiteral("不是有效的 JSON");
    QTest::newRow("no list") << QByteArray("{}") << QStringLiteral("没有服务商列表");
    QTest::newRow("list of a number") << fileOf("3") << QStringLiteral("有一项不是对象");
    QTest::newRow("no id") << fileOf(R"({"name": "P", "server": "s.test"})")
                           << QStringLiteral("没有 id");
    // Once the id is known the message names the profile, as "p" here. The row above has no id to
    // name.
    QTest::newRow("no server") << fileOf(
                                      R"({"id": "p", "name": "P", "port": 25, "security": "none"})")
                               << QStringLiteral("服务商 p: 没有服务器");
    QTest::newRow("no name") << fileOf(R"({"id": "p", "server": "s.test"})")
                             << QStringLiteral("服务商 p: 没有名称");
    QTest::newRow("port zero") << fileOf(validProfile().replace("465", "0"))
                               << QStringLiteral("端口 (port)");
    // A number in quotes is not converted; the port has to be a JSON number.
    QTest::newRow("port as text") << fileOf(validProfile().replace("465", "\"465\""))
                                  << QStringLiteral("端口 (port)");
    QTest::newRow("unknown security") << fileOf(validProfile().replace("\"ssl\"", "\"tls1.3\""))
                                      << QStringLiteral("加密方式 (security)");
    QTest::newRow("negative limit")
        << fileOf(validProfile(R"({"messagesPerDay": {"value": -1, "source": "s"}})"))
        << QStringLiteral("发送限制不能是负数");
    QTest::newRow("absurd limit")
        << fileOf(validProfile(R"({"recipientsPerDay": {"value": 1000000000, "source": "s"}})"))
        << QStringLiteral("发送限制不能超过");
    // Either value would do alone. The fault is in the pair, as 1000 lies below 5000.
    QTest::newRow("gap ending before it starts")
        << fileOf(validProfile(R"({"gapMinMs": {"value": 5000, "source": "s"},
                                   "gapMaxMs": {"value": 1000, "source": "s"}})"))
        << QStringLiteral("间隔的上限不能小于下限");
    // 2.5 is refused, not rounded to a whole number.
    QTest::newRow("limit not whole")
        << fileOf(validProfile(R"({"messagesPerHour": {"value": 2.5, "source": "s"}})"))
        << QStringLiteral("messagesPerHour 的值 (value) 不是整数");
    // 20 is a whole number, but it is looked for under "value" inside an object. A bare number
    // therefore gives the same fault as 2.5.
    QTest::newRow("limit as a bare number")
        << fileOf(validProfile(R"({"messagesPerHour": 20})"))
        << QStringLiteral("messagesPerHour 的值 (value) 不是整数");
    QTest::newRow("limit without source")
        << fileOf(validProfile(R"({"messagesPerHour": {"value": 20}})"))
        << QStringLiteral("messagesPerHour 没有出处 (source)");
    // A name that is not known is a fault and is not skipped, so a misspelt limit cannot quietly
    // go missing.
    QTest::newRow("unknown limit")
        << fileOf(validProfile(R"({"messagesPerWeek": {"value": 20, "source": "s"}})"))
        << QStringLiteral("未知的发送限制 messagesPerWeek");
    QTest::newRow("limits not an object")
        << fileOf(validProfile("[]")) << QStringLiteral("发送限制 (limits) 应是一个对象");
    // The new entry is put in front of "limits", which the replacement text repeats so that the
    // rest of the profile still follows.
    QTest::newRow("message size without source")
        << fileOf(validProfile().replace("\"limits\"", R"("maxMessageBytes": {"value": 100},
                                                           "limits")"))
        << QStringLiteral("邮件大小上限 (maxMessageBytes) 没有出处 (source)");
    QTest::newRow("negative message size")
        << fileOf(validProfile().replace(
               "\"limits\"", R"("maxMessageBytes": {"value": -5, "source": "s"}, "limits")"))
        << QStringLiteral("邮件大小上限 (maxMessageBytes) 的值 (value) 应是非负整数");
    // The mailbox entry may be left out, as in validProfile(), but once it is there it needs a
    // server.
    QTest::newRow("mailbox without a server")
        << fileOf(validProfile().replace("\"login\"", "\"imap\": {\"port\": 993}, \"login\""))
        << QStringLiteral("邮箱服务器 (imap) 应是带 server 的对象");
    QTest::newRow("mailbox in plain text")
        << fileOf(validProfile().replace(
               "\"login\"",
               "\"imap\": {\"server\": \"i.p.test\", \"security\": \"none\"}, \"login\""))
        << QStringLiteral("邮箱服务器的加密方式 (imap.security) 应是 ssl 或 starttls");
    QTest::newRow("mailbox port beyond range")
        << fileOf(validProfile().replace(
               "\"login\"", "\"imap\": {\"server\": \"i.p.test\", \"port\": 70000}, \"login\""))
        << QStringLiteral("邮箱服务器的端口 (imap.port) 应是 1 到 65535 之间的整数");
    // Both profiles are fine alone. The id must be unique because find() looks a profile up by it.
    QTest::newRow("one id twice") << fileOf(validProfile() + "," + validProfile())
                                  << QStringLiteral("服务商 p 出现了两次");
}

void TestProviderProfiles::brokenFilesAreRefusedNamingFileAndFault()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("providers.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    // Closing writes out what is still buffered, so that load() sees the whole text.
    file.close();
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(path);
    QVERIFY(!profiles);
    // The message has to begin with the path of the file, so that the user knows which one to
    // mend, and then name the fault.
    QVERIFY2(profiles.error().text.startsWith(QStringLiteral("服务商配置文件 %1 有误: ").arg(path)),
             qPrintable(profiles.error().text));
    QVERIFY2(profiles.error().text.contains(fault), qPrintable(profiles.error().text));
}

void TestProviderProfiles::otherIsAlwaysOfferedAndChangesNothing()
{
    const Result<ProviderProfiles> profiles =
        ProviderProfiles::parse(fileOf(validProfile()), QStringLiteral("x.json"));
    QVERIFY(profiles);
    // The file holds one profile, and "other" is added although the file does not list it.
    QCOMPARE(profiles->profiles().size(), 2);
    // Only the limit per minute is given in validProfile(). The limit per day, which is left out,
    // reads as 0.
    QCOMPARE(profiles->profiles()[0].limits.perMinute.messages, 5);
    QCOMPARE(profiles->profiles()[0].limits.perDay.messages, 0);
    QVERIFY(profiles->other().server.isEmpty());
    QCOMPARE(profiles->ids(), QStringLiteral("p, other"));
}

void TestProviderProfiles::aFileThatCannotBeUsedLeavesOtherAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("missing.json"));
    QString problem;
    const ProviderProfiles profiles = loadProviderProfiles(path, &problem);
    // Loading fails, yet the list is not empty: "other" is there, so the caller still has an entry
    // to offer.
    QCOMPARE(profiles.profiles().size(), 1);
    QVERIFY(profiles.profiles()[0].isOther());
    QVERIFY2(problem.startsWith(QStringLiteral("无法读取服务商配置文件 %1").arg(path)),
             qPrintable(problem));
    QVERIFY(problem.endsWith(QStringLiteral("现在只能选“其他”。")));

    // The text still holds the message of the failed call. A load that works must empty it, or the
    // old problem would be shown again.
    loadProviderProfiles(shippedFile(), &problem);
    QVERIFY(problem.isEmpty());
}

void TestProviderProfiles::serverFindsItsProfile()
{
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(shippedFile());
    QVERIFY(profiles);
    // Spaces around the name and the letter case are ignored. The comparison is between pointers,
    // so both lookups must end at the same entry of the list.
    QCOMPARE(profiles->forServer(QStringLiteral("  SMTP.163.com ")),
             profiles->find(QStringLiteral("163")));
    QCOMPARE(profiles->forServer(QStringLiteral("mail.example.test")), nullptr);
    // The "other" entry has an empty server name, but an empty search must not find it.
    QCOMPARE(profiles->forServer(QString()), nullptr);
}

// Only files and JSON are handled here, so the tests run without an application object.
QTEST_APPLESS_MAIN(TestProviderProfiles)
#include "test_provider_profiles.moc"
