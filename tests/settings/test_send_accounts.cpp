/*
 * Checks how send accounts are written to and read from a user settings file, and how a send
 * builds its further accounts from them. Each test makes its own Store, a settings object over a
 * file in a temporary directory, so no test sees another's entries. Accounts go in through
 * saveSendAccounts or as raw text through writeRaw, and come out through readSendAccounts or
 * furtherSenderAccounts. Reopening the file in between proves that the values come from disk and
 * not from memory. The table-driven tests look for a fragment of the message, so its other words
 * may change freely.
 */
#include "app/settings_store.h"
#include "settings/account_limits.h"
#include "settings/send_accounts.h"
#include "tests/support/file_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::readBytes;

// The table of refused accounts has a column of this type, and QtTest keeps such values as
// QVariant. The macro specialises a Qt template, so it stands outside every namespace and gives
// the full type name.
Q_DECLARE_METATYPE(tarvolin::SendAccount)

namespace {

// Names the profile qq, so its limits can come from the entry with that id in profilesWithQq().
// enabled keeps its default, and the send test relies on that default being on.
SendAccount qqAccount()
{
    SendAccount account;
    account.name = QStringLiteral("QQ 邮箱 (销售)");
    account.profile = QStringLiteral("qq");
    account.server = QStringLiteral("smtp.qq.com");
    account.port = 465;
    account.security = ConnectionSecurity::Tls;
    account.user = QStringLiteral("sales@qq.com");
    account.sender = QStringLiteral("sales@qq.com");
    // Semicolon, equals sign and quotes have a meaning of their own in an INI file. The value
    // comes back equal only if the store writes them in a form that its reader can undo.
    account.company = QStringLiteral("示例贸易公司; 销售部 = \"一部\"");
    return account;
}

// The counterpart of qqAccount(): no profile, no login, a port of its own, and switched off. A
// test that wants it in a send must set enabled first.
SendAccount ownServerAccount()
{
    SendAccount account;
    account.name = QStringLiteral("own");
    account.server = QStringLiteral("mail.example.cn");
    account.port = 2525;
    account.security = ConnectionSecurity::StartTls;
    account.sender = QStringLiteral("news@example.cn");
    account.enabled = false;
    return account;
}

// Goes through the real parser, so the limits reach the tests the way a provider file would bring
// them. The numbers 10 and 500 are repeated in qqLimits() and have to change together with it.
ProviderProfiles profilesWithQq()
{
    const QByteArray json = R"({"profiles": [
        {"id": "qq", "name": "QQ 邮箱", "server": "smtp.qq.com", "port": 465, "security": "ssl",
         "login": {"fullAddress": true, "authorizationCode": true, "hint": "授权码"},
         "limits": {"messagesPerMinute": {"value": 10, "source": "test"},
                    "recipientsPerDay": {"value": 500, "source": "test"}}},
        {"id": "other", "name": "其他", "server": ""}]})";
    const Result<ProviderProfiles> profiles =
        ProviderProfiles::parse(json, QStringLiteral("providers.json"));
    // QVERIFY returns without a value and cannot be used in a function that has a result, so
    // broken test data ends the whole run here.
    if (!profiles)
        qFatal("%s", qPrintable(profiles.error().text));
    return *profiles;
}

// What the qq profile's limits must turn into: messagesPerMinute 10 and recipientsPerDay 500, with
// all other limits left at their defaults.
SendLimits qqLimits()
{
    SendLimits limits;
    limits.perMinute.messages = 10;
    limits.perDay.recipients = 500;
    return limits;
}

// The settings of the send's first account, as email.ini gives them.
SendSettings sendSettingsForTest()
{
    SendSettings settings;
    settings.server = QStringLiteral("smtp.example.com");
    settings.user = QStringLiteral("me");
    settings.localName = QStringLiteral("client.example.com");
    // An unusual number, so that a timeout left at some default is not mistaken for one copied
    // from these settings.
    settings.timeouts.greeting = 1234;
    return settings;
}

// The order of the members matters: file is built from dir, and settings from file. Destruction
// runs the other way, so the settings are closed before the directory is removed.
struct Store {
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("user.conf"));
    std::unique_ptr<UserSettings> settings = UserSettings::inFile(file);
    // The new object is opened before the assignment destroys the old one, so for a moment both
    // exist on the same file.
    void restart() { settings = UserSettings::inFile(file); }
    void writeRaw(const QByteArray& text)
    {
        // The old settings go first, unlike in restart(), so nothing they may do on closing can
        // touch the text written next.
        settings.reset();
        tarvolin::test::writeBytes(file, text);
        restart();
    }
};

} // namespace

// Has no state and no set-up slot; whatever a test needs lives in its own Store, so each slot can
// be run alone.
class TestSendAccounts : public QObject {
    Q_OBJECT
private slots:
    void accountsAreKeptAcrossARestartInTheirOrder();
    void fewerAccountsLeaveNothingOfTheRemovedOnes();
    void aBadEntryIsToldAndTheOthersStayUsable_data();
    void aBadEntryIsToldAndTheOthersStayUsable();
    void anUnreadableEntryIsKeptWhenTheOthersAreSaved();
    void refusedAccountsAreNotStored_data();
    void refusedAccountsAreNotStored();
    void aSendTakesTheEnabledAccountsWithTheirLimits();
    void aSendIsRefusedWhatItCannotUse_data();
    void aSendIsRefusedWhatItCannotUse();
    void accountsWithoutALoginAreTheirSenders();
};

// Comparing the lists checks order as well as content. The first read also settles that an empty
// store gives no accounts.
void TestSendAccounts::accountsAreKeptAcrossARestartInTheirOrder()
{
    Store s;
    QVERIFY(readSendAccounts(*s.settings).accounts.isEmpty());
    const QList<SendAccount> accounts{qqAccount(), ownServerAccount()};
    const Result<> saved = saveSendAccounts(*s.settings, accounts);
    // QVERIFY2 may build its message even when the check passes, so error() is asked for only when
    // there is one.
    QVERIFY2(saved, qPrintable(saved ? QString() : saved.error().text));
    s.restart();
    const StoredSendAccounts read = readSendAccounts(*s.settings);
    QVERIFY(read.unreadable.isEmpty());
    QCOMPARE(read.accounts, accounts);
    // The store's own form, readable by hand.
    const QByteArray bytes = readBytes(s.file);
    // Entries are numbered from 1, a backslash parts the number from the key, and size holds the
    // count. Renaming a key would make files already written unreadable, and this check would show
    // it.
    QVERIFY2(bytes.contains("1\\Server=smtp.qq.com") && bytes.contains("2\\Port=2525") &&
                 bytes.contains("2\\Enabled=false") && bytes.contains("size=2"),
             bytes.constData());
}

void TestSendAccounts::fewerAccountsLeaveNothingOfTheRemovedOnes()
{
    Store s;
    QVERIFY(saveSendAccounts(*s.settings, {qqAccount(), ownServerAccount()}));
    QVERIFY(saveSendAccounts(*s.settings, {ownServerAccount()}));
    s.restart();
    QCOMPARE(readSendAccounts(*s.settings).accounts, QList<SendAccount>{ownServerAccount()});
    QVERIFY(!readBytes(s.file).contains("smtp.qq.com"));
    QVERIFY(saveSendAccounts(*s.settings, {}));
    // Read without a restart(), so the save itself must have brought the file up to date.
    QVERIFY(!readBytes(s.file).contains("example.cn"));
}

void TestSendAccounts::aBadEntryIsToldAndTheOthersStayUsable_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("told");
    // Each row's text becomes entry 2 of the file. base gives a name and a good sender, so a row
    // built on it is refused only for what it adds or, with base alone, for the missing server.
    const QByteArray base = "2\\Name=broken\n2\\Sender=x@example.cn\n";
    QTest::newRow("port no number") << base + "2\\Server=mail.example.cn\n2\\Port=abc\n"
                                    << QStringLiteral("端口“abc”不是");
    QTest::newRow("port too large") << base + "2\\Server=mail.example.cn\n2\\Port=70000\n"
                                    << QStringLiteral("端口“70000”");
    QTest::newRow("unknown security") << base + "2\\Server=mail.example.cn\n2\\Security=tls13\n"
                                      << QStringLiteral("加密方式“tls13”");
    QTest::newRow("no server") << base << QStringLiteral("没有服务器");
    QTest::newRow("server without a dot") << base + "2\\Server=mailhost\n"
                                          << QStringLiteral("邮件服务器不正确");
    // Written out in full, since base already holds a good sender.
    QTest::newRow("bad sender") << QByteArray("2\\Name=broken\n2\\Server=m.example.cn\n"
                                              "2\\Sender=not-an-address\n")
                                << QStringLiteral("发件人地址不正确");
    QTest::newRow("enabled neither") << base + "2\\Server=mail.example.cn\n2\\Enabled=maybe\n"
                                     << QStringLiteral("“maybe”不是 true 或 false");
    QTest::newRow("the first's account again")
        << base + "2\\Server=SMTP.QQ.COM \n2\\User= sales@qq.com\n"
        << QStringLiteral("与账户 1 相同");
}

// The broken entry stands between two good ones, so a reader that stops at the first fault would
// lose the third. The good ones close up to places 0 and 1, while the problem still gives the
// number used in the file.
void TestSendAccounts::aBadEntryIsToldAndTheOthersStayUsable()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, told);
    Store s;
    // Entry 3 follows the row's text directly, so each row has to end with a line break. size=3
    // counts the broken entry too.
    s.writeRaw("[Accounts]\n1\\Name=first\n1\\Server=smtp.qq.com\n1\\User=sales@qq.com\n"
               "1\\Sender=sales@qq.com\n" +
               entry + "3\\Name=third\n3\\Server=smtp.163.com\n3\\Sender=me@163.com\nsize=3\n");
    const StoredSendAccounts read = readSendAccounts(*s.settings);
    QCOMPARE(read.accounts.size(), 2);
    QCOMPARE(read.accounts[0].server, QStringLiteral("smtp.qq.com"));
    QCOMPARE(read.accounts[1].server, QStringLiteral("smtp.163.com"));
    QCOMPARE(read.unreadable.size(), 1);
    const QString problem = read.unreadable[0].problem;
    QVERIFY2(problem.contains(s.settings->location()) && problem.contains(QStringLiteral("2")) &&
                 problem.contains(told),
             qPrintable(problem));
}

// What readSendAccounts could not read is handed back to saveSendAccounts as its third argument.
// Without that, saving the good accounts would drop an entry that the user could still repair by
// hand.
void TestSendAccounts::anUnreadableEntryIsKeptWhenTheOthersAreSaved()
{
    Store s;
    s.writeRaw("[Accounts]\n1\\Name=broken\n1\\Server=mail.example.cn\n1\\Port=abc\n"
               "1\\Sender=x@example.cn\nsize=1\n");
    StoredSendAccounts read = readSendAccounts(*s.settings);
    QCOMPARE(read.unreadable.size(), 1);
    QVERIFY(saveSendAccounts(*s.settings, {qqAccount()}, read.unreadable));
    s.restart();
    read = readSendAccounts(*s.settings);
    QCOMPARE(read.accounts, QList<SendAccount>{qqAccount()});
    QCOMPARE(read.unreadable.size(), 1);
    QVERIFY2(read.unreadable[0].problem.contains(QStringLiteral("“abc”")),
             qPrintable(read.unreadable[0].problem));
    // The broken entry was number 1 and is now 2, behind the one good account, with its port text
    // unchanged.
    QVERIFY(readBytes(s.file).contains("2\\Port=abc"));

    // A count that is no number: the entries are still read, and the next
    // save mends it.
    QByteArray text = readBytes(s.file);
    // The count was 2: one good account and one kept entry.
    text.replace("size=2", "size=lots");
    s.writeRaw(text);
    read = readSendAccounts(*s.settings);
    QCOMPARE(read.accounts, QList<SendAccount>{qqAccount()});
    // The count is reported first, as a problem of its own, followed by the entry with the port
    // “abc”.
    QCOMPARE(read.unreadable.size(), 2);
    QVERIFY(read.unreadable[0].problem.contains(QStringLiteral("“lots”")));
}

void TestSendAccounts::refusedAccountsAreNotStored_data()
{
    // Each row starts from ownServerAccount(), which other tests save without trouble, and changes
    // only what should be refused.
    QTest::addColumn<SendAccount>("changed");
    QTest::addColumn<QString>("told");
    SendAccount same = ownServerAccount();
    // With spaces and case put aside this is qqAccount()'s server and login. The port stays 2525
    // against 465, so a different port does not make it another account.
    same.server = QStringLiteral(" SMTP.qq.com");
    same.user = QStringLiteral("sales@qq.com ");
    QTest::newRow("same server and login") << same << QStringLiteral("服务器和登录名相同");
    SendAccount noName = ownServerAccount();
    noName.name = QStringLiteral("  ");
    QTest::newRow("no name") << noName << QStringLiteral("请给账户起一个名称");
    SendAccount badServer = ownServerAccount();
    // Contains a dot, so looking for a dot alone would let it through; what is wrong is the empty
    // part before it.
    badServer.server = QStringLiteral(".example");
    QTest::newRow("bad server") << badServer << QStringLiteral("邮件服务器不正确");
    SendAccount badSender = ownServerAccount();
    badSender.sender = QStringLiteral("news at example.cn");
    QTest::newRow("bad sender") << badSender << QStringLiteral("发件人地址不正确");
    SendAccount lineBreak = ownServerAccount();
    lineBreak.company = QStringLiteral("一\n二");
    QTest::newRow("line break") << lineBreak << QStringLiteral("换行");
}

// A refused save must leave the file as it was. The list holds a good account and a bad one, and
// neither the bad one nor a half-written list may replace what was saved before.
void TestSendAccounts::refusedAccountsAreNotStored()
{
    QFETCH(SendAccount, changed);
    QFETCH(QString, told);
    Store s;
    QVERIFY(saveSendAccounts(*s.settings, {qqAccount()}));
    const Result<> saved = saveSendAccounts(*s.settings, {qqAccount(), changed});
    QVERIFY(!saved);
    QVERIFY2(saved.error().text.contains(told), qPrintable(saved.error().text));
    s.restart();
    QCOMPARE(readSendAccounts(*s.settings).accounts, QList<SendAccount>{qqAccount()});
}

// Four accounts are stored and three come back in their stored order, since off is disabled. Each
// of the three gets its limits from a different place: its named profile, the stored limits, or
// the profile found by its server.
void TestSendAccounts::aSendTakesTheEnabledAccountsWithTheirLimits()
{
    Store s;
    SendAccount own = ownServerAccount();
    own.enabled = true;
    SendAccount off = ownServerAccount();
    off.server = QStringLiteral("off.example.cn");
    // No profile is named and the server is in capitals, so the qq limits can be found only by
    // comparing server names without regard to case.
    SendAccount neteaseByServer;
    neteaseByServer.name = QStringLiteral("by server");
    neteaseByServer.server = QStringLiteral("SMTP.QQ.COM");
    neteaseByServer.user = QStringLiteral("other@qq.com");
    neteaseByServer.sender = QStringLiteral("other@qq.com");
    QVERIFY(saveSendAccounts(*s.settings, {qqAccount(), off, own, neteaseByServer}));
    SendLimits ownLimits;
    ownLimits.perHour = {30, 60};
    // The login is empty because own has no user; server and login together are the key under
    // which the send looks the limits up.
    QVERIFY(
        saveAccountLimits(*s.settings, QStringLiteral("mail.example.cn"), QString(), ownLimits));

    SendSettings first = sendSettingsForTest();
    const Result<std::vector<SenderAccount>> accounts =
        furtherSenderAccounts(*s.settings, profilesWithQq(), first, QStringLiteral("me@qq.com"));
    QVERIFY2(accounts, qPrintable(accounts ? QString() : accounts.error().text));
    QCOMPARE(accounts->size(), size_t(3));
    const SenderAccount& qq = (*accounts)[0];
    QCOMPARE(qq.settings.server, QStringLiteral("smtp.qq.com"));
    QCOMPARE(qq.settings.port, quint16(465));
    QCOMPARE(qq.settings.security, ConnectionSecurity::Tls);
    QCOMPARE(qq.settings.user, QStringLiteral("sales@qq.com"));
    // The same choice as the enum above, as the word that the provider JSON also uses for it.
    QCOMPARE(qq.security, QStringLiteral("ssl"));
    QCOMPARE(qq.sender, QStringLiteral("sales@qq.com"));
    QCOMPARE(qq.company, qqAccount().company);
    // No limits stored: the profile's; the common settings of the send.
    QCOMPARE(qq.settings.limits, qqLimits());
    QCOMPARE(qq.settings.localName, first.localName);
    QCOMPARE(qq.settings.timeouts.greeting, first.timeouts.greeting);
    // Stored limits come first.
    QCOMPARE((*accounts)[1].settings.server, QStringLiteral("mail.example.cn"));
    QCOMPARE((*accounts)[1].settings.limits, ownLimits);
    // No profile named: the provider of its server.
    QCOMPARE((*accounts)[2].settings.limits, qqLimits());
}

void TestSendAccounts::aSendIsRefusedWhatItCannotUse_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("refused");
    // Has no size line, since the rows add entries and must give the count themselves.
    const QByteArray good = "[Accounts]\n1\\Name=good\n1\\Server=mail.example.cn\n"
                            "1\\Sender=a@example.cn\n";
    QTest::newRow("unreadable enabled entry")
        << good + "2\\Name=bad\n2\\Server=b.example.cn\n2\\Port=x\n2\\Sender=b@example.cn\n"
                  "size=2\n"
        << QStringLiteral("发送账户 2 (bad) 有误") << true;
    // The port is unreadable but Enabled=false is not, so the send knows that it does not need
    // this entry and goes on with the good one.
    QTest::newRow("unreadable disabled entry")
        << good + "2\\Name=bad\n2\\Server=b.example.cn\n2\\Port=x\n2\\Sender=b@example.cn\n"
                  "2\\Enabled=false\nsize=2\n"
        << QString() << false;
    QTest::newRow("the first account again")
        << QByteArray("[Accounts]\n1\\Name=dup\n1\\Server=SMTP.example.com\n"
                      "1\\User=me\n1\\Sender=me@example.com\nsize=1\n")
        << QStringLiteral("与服务器设置中的帐号相同") << true;
    QTest::newRow("limits that cannot be read")
        << good + "size=1\n"
        << QStringLiteral("Limits/@mail.example.cn") << true;
}

void TestSendAccounts::aSendIsRefusedWhatItCannotUse()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, told);
    QFETCH(bool, refused);
    Store s;
    s.writeRaw(raw);
    // Only the limits row expects a message with this section's name. Its fault lies outside the
    // accounts, so it is saved here, under "@" and the server, the key for an empty login.
    if (told.contains(userkeys::kLimitsSection))
        QVERIFY(s.settings->save({userkeys::kLimitsSection, QStringLiteral("@mail.example.cn")},
                                 QStringLiteral("messagesPerMinute=lots")));
    const Result<std::vector<SenderAccount>> accounts = furtherSenderAccounts(
        *s.settings, profilesWithQq(), sendSettingsForTest(), QStringLiteral("me@qq.com"));
    QCOMPARE(!accounts, refused);
    // The comparison above returns on a mismatch, so from here refused also tells whether accounts
    // holds an error or a value.
    if (refused)
        QVERIFY2(accounts.error().text.contains(told), qPrintable(accounts.error().text));
    else
        QCOMPARE(accounts->size(), size_t(1));
}

// Accounts that do not log in are told apart by their senders, as the
// day's counts tell them apart: two of one server are two accounts, and one
// with the first account's sender is that account again.
void TestSendAccounts::accountsWithoutALoginAreTheirSenders()
{
    Store s;
    SendAccount b;
    b.name = QStringLiteral("b");
    b.server = QStringLiteral("127.0.0.1");
    b.sender = QStringLiteral("b@x.test");
    // Same server and same empty login as b, so the sender alone keeps the save from refusing the
    // two as duplicates.
    SendAccount c = b;
    c.name = QStringLiteral("c");
    c.sender = QStringLiteral("c@x.test");
    QVERIFY(saveSendAccounts(*s.settings, {b, c}));
    SendSettings first = sendSettingsForTest();
    first.server = QStringLiteral("127.0.0.1");
    first.user.clear();
    Result<std::vector<SenderAccount>> accounts =
        furtherSenderAccounts(*s.settings, profilesWithQq(), first, QStringLiteral("a@x.test"));
    QVERIFY2(accounts, qPrintable(accounts ? QString() : accounts.error().text));
    QCOMPARE(accounts->size(), size_t(2));
    accounts =
        furtherSenderAccounts(*s.settings, profilesWithQq(), first, QStringLiteral("C@x.test"));
    QVERIFY(!accounts);
    QVERIFY2(accounts.error().text.contains(QStringLiteral("发送账户“c”与服务器设置中的帐号相同")),
             qPrintable(accounts.error().text));
}

QTEST_MAIN(TestSendAccounts)
#include "test_send_accounts.moc"
