/*
 * Tests that typed server settings are either refused with a message or stored in two places: the
 * mail texts in the ini file that varIniFile names, then the data path in the user settings. The
 * tests that save build a fresh context, point varIniFile at a file, call saveServerSettings and
 * look at the bytes or values left behind. Where input is refused, checkServerSettings is asked
 * first and the save must then fail with the same text. Failure tests also check what remains: a
 * failed ini write leaves the user settings without a data path, while a failed user settings
 * write leaves the ini already changed.
 */
#include "app/ansi_codec.h"
#include "app/ini_file.h"
#include "app/settings_store.h"
#include "settings/server_settings.h"
#include "tests/support/file_faults.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>
#endif

using tarvolin::test::readBytes;
using tarvolin::test::writeBytes;

using namespace tarvolin;
using tarvolin::test::TestContext;
using Reason = tarvolin::ServerRefusal::Reason;

namespace {

// The accepted baseline: tests copy it and spoil one field, so a refusal can be traced to that
// field. The connection member is not listed and keeps its defaults. The Chinese company name
// makes the ANSI conversion matter, since its bytes differ from its characters.
const ServerSettings kGood{QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
                           QStringLiteral("示例贸易公司"), QStringLiteral("/data/客户.Mdb")};

} // namespace

// Qt Test runs the private slots in order and pairs each name with its _data slot, which supplies
// the rows. There is no init slot, so a test that needs a context must build its own, and no test
// relies on files left by another.
class TestServerSettings : public QObject {
    Q_OBJECT

private slots:
    void serverName_data();
    void serverName();
    void saveWritesIniAndDataBaseAsTyped();
    void rejectedInputWritesNothing_data();
    void rejectedInputWritesNothing();
    void unwritableIniFails_data();
    void unwritableIniFails();
    void unwritableUserStoreFailsAfterIni();
    void failedSaveLeavesTheOldFileWhole();
    void oneSaveWritesTheFileOnce();
    void textsThatWouldNotReadBackWholeAreRefused_data();
    void textsThatWouldNotReadBackWholeAreRefused();
    void refusedServerNameSaysWhy();
};

void TestServerSettings::serverName_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("no period") << QStringLiteral("mailhost") << false;
    QTest::newRow("localhost") << QStringLiteral("localhost") << true;
    QTest::newRow("localhost in capitals") << QStringLiteral("LocalHost") << true;
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << true;
    QTest::newRow("IPv6 address") << QStringLiteral("2001:db8::25") << true;
    QTest::newRow("a name with a port is no address") << QStringLiteral("mailhost:25") << false;
    QTest::newRow("localhost with more") << QStringLiteral("localhost2") << false;
    // A period in first place refuses the name even though others follow at later positions.
    // Together with "a.b" below, the accepted names with periods have their first one at index 1
    // or later.
    QTest::newRow("leading period, another later") << QStringLiteral(".mail.example.cn") << false;
    QTest::newRow("period in second place") << QStringLiteral("a.b") << true;
    QTest::newRow("period at the end") << QStringLiteral("mail.") << true;
    QTest::newRow("host name") << QStringLiteral("smtp.example.cn") << true;
    QTest::newRow("dotted address") << QStringLiteral("127.0.0.1") << true;
    // The space fills index 0 and the period lands at index 1, so the name passes; nothing is
    // trimmed before the check.
    QTest::newRow("space before the period counts") << QStringLiteral(" .cn") << true;
    QTest::newRow("full-width period is no period") << QStringLiteral("mail。cn") << false;
}

void TestServerSettings::serverName()
{
    QFETCH(QString, server);
    QFETCH(bool, accepted);
    QCOMPARE(isAcceptableServerName(server), accepted);
}

// Looks at the raw bytes of the file as well as the value read back, so that an encoding or key
// order that the reader would tolerate is still noticed.
void TestServerSettings::saveWritesIniAndDataBaseAsTyped()
{
    TestContext t;
    // The save writes to the path held in the state, so this has to be set before the call.
    t.state().varIniFile = t.context->paths.iniFile();
    ServerSettings typed = kGood;
    typed.email = QStringLiteral("li.na@example.cn"); // a dot among the first characters
    typed.company = QStringLiteral("示例 公司 ");     // a trailing space is kept in the file
    const Result<> result = saveServerSettings(*t.context, typed);
    QVERIFY2(result, qPrintable(test::errorText(result)));

    const QByteArray ini = readBytes(t.state().varIniFile);
    QVERIFY2(ini.contains("[Config]"), ini.constData());
    QVERIFY(ini.contains("SmtpServer=smtp.example.cn"));
    QVERIFY(ini.contains("Email=li.na@example.cn"));
    // The file holds ANSI bytes, so the expected text is converted before the search. The
    // converted text ends in the typed space, which makes this line the check that it was kept.
    QVERIFY(ini.contains("CompanyName=" + toAnsi(typed.company)));
    // indexOf gives -1 for a missing key, which would pass as smaller; the contains checks above
    // have already shown that the keys are there.
    QVERIFY(ini.indexOf("SmtpServer") < ini.indexOf("Email"));
    QVERIFY(ini.indexOf("Email") < ini.indexOf("CompanyName"));
    QCOMPARE(readIniText(t.state().varIniFile, inikeys::kSmtpServer), typed.smtpServer);
    // The data path is kept in the user settings, not in email.ini.
    QCOMPARE(t.settings().get(userkeys::kDataBase), typed.dataPath);
}

void TestServerSettings::rejectedInputWritesNothing_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("email");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("message");
    const QString badServer =
        servertext::kBadServer + QStringLiteral("\r\n\r\n") + servertext::kBadServerReason;
    QTest::newRow("server without a period")
        << QStringLiteral("mailhost") << kGood.email << int(Reason::Server) << badServer;
    // Both texts are bad here: the period is at index 0 and the address has no @. Expecting the
    // server's reason fixes the order of the checks.
    QTest::newRow("server checked before the address")
        << QStringLiteral(".cn") << QStringLiteral("bad") << int(Reason::Server) << badServer;
    QTest::newRow("address without domain") << kGood.smtpServer << QStringLiteral("abcde.fg@")
                                            << int(Reason::Email) << servertext::kBadEmail;
    QTest::newRow("address in angle brackets")
        << kGood.smtpServer << QStringLiteral("<li.na@qq.com>") << int(Reason::Email)
        << servertext::kBadEmail;
}

void TestServerSettings::rejectedInputWritesNothing()
{
    QFETCH(QString, server);
    QFETCH(QString, email);
    QFETCH(int, reason);
    QFETCH(QString, message);
    TestContext t;
    t.state().varIniFile = t.context->paths.iniFile();
    const ServerSettings typed{server, email, kGood.company, kGood.dataPath};
    const std::optional<ServerRefusal> refusal = checkServerSettings(typed);
    // QVERIFY returns from the test on failure, so the dereferences below are reached only with a
    // refusal present.
    QVERIFY(refusal);
    QCOMPARE(int(refusal->reason), reason);
    QCOMPARE(refusalText(*refusal), message);
    // The save itself refuses the same texts, with the same message.
    const Result<> result = saveServerSettings(*t.context, typed);
    QVERIFY(!result);
    QCOMPARE(result.error().text, message);
    QVERIFY(!QFile::exists(t.state().varIniFile));
    QVERIFY(t.settings().get(userkeys::kDataBase, QStringLiteral("<none>")) ==
            QStringLiteral("<none>"));
}

void TestServerSettings::unwritableIniFails_data()
{
    QTest::addColumn<bool>("readOnlyFile");
    QTest::newRow("email.ini marked read-only") << true;
    QTest::newRow("folder of email.ini is a file") << false;
}

void TestServerSettings::unwritableIniFails()
{
    QFETCH(bool, readOnlyFile);
    TestContext t;
    QString ini;
    const QByteArray before = "[Config]\r\nSmtpServer=old.example.cn\r\n";
    if (readOnlyFile) {
        ini = t.context->paths.iniFile();
        writeBytes(ini, before);
        // The old content goes in first, because the helper may not be able to write once the
        // permission is gone.
        QVERIFY(QFile::setPermissions(ini, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    } else {
        writeBytes(t.path(QStringLiteral("not-a-folder")), "x");
        // A regular file stands where the folder should be, so this path cannot be created
        // whatever rights the process has.
        ini = t.path(QStringLiteral("not-a-folder/email.ini"));
    }
    t.state().varIniFile = ini;

    const Result<> result = saveServerSettings(*t.context, kGood);
    QVERIFY(!result);
    QVERIFY2(result.error().text.contains(ini), qPrintable(result.error().text));
    // The window reports it; the save shows nothing itself.
    QVERIFY(t.dialogs.shown().isEmpty());
    // Only the read-only case had a file beforehand, and its bytes must be unchanged.
    if (readOnlyFile)
        QCOMPARE(readBytes(ini), before);
    // The ini is written first, and its failure must stop the save before the data path is stored.
    QCOMPARE(t.settings().get(userkeys::kDataBase, QStringLiteral("<none>")),
             QStringLiteral("<none>"));
}

void TestServerSettings::unwritableUserStoreFailsAfterIni()
{
    TestContext t;
    writeBytes(t.path(QStringLiteral("plain-file")), "x");
    // This context has a usable ini path, but its user.conf lies beneath a plain file and cannot
    // be created. It borrows the dialogs of t, so the check below sees anything this save would
    // show.
    AppContext context(AppPaths(t.exeDir(), t.userDataDir(), AppPaths::Writability::Writable),
                       UserSettings::inFile(t.path(QStringLiteral("plain-file/user.conf"))),
                       t.dialogs);
    context.state.varIniFile = context.paths.iniFile();
    const Result<> result = saveServerSettings(context, kGood);
    QVERIFY(!result);
    QVERIFY(!result.error().text.isEmpty());
    QVERIFY(t.dialogs.shown().isEmpty());
    // The new address is in the ini although the save reported failure: the first step is not
    // undone when the second fails.
    QVERIFY(readBytes(context.state.varIniFile).contains("Email=sales@example.cn"));
}

namespace {

// The hand-written comment and the [Other] section are content that a save must carry over.
// CompanyName is absent, so a save has to add a line inside [Config], ahead of [Other], and not
// only replace values.
const QByteArray kOldIni = "; written by hand\r\n"
                           "[Config]\r\n"
                           "SmtpServer=old.example.cn\r\n"
                           "Email=old@example.cn\r\n"
                           "\r\n"
                           "[Other]\r\n"
                           "Keep=1\r\n";

} // namespace

// A write that fails part way through a save (here: the file grows past the
// process's file-size limit at the point where the fourth of seven writes of
// one key each would have failed) leaves the old file as it was, not some
// keys new and the rest old.
void TestServerSettings::failedSaveLeavesTheOldFileWhole()
{
#ifndef Q_OS_UNIX
    QSKIP("needs RLIMIT_FSIZE");
#else
    TestContext t;
    ServerSettings typed = kGood;
    typed.connection = {587, ConnectionSecurity::StartTls, QStringLiteral("sales"), 50};

    // The file's size after each of the key-by-key writes.
    const QString scratch = t.path(QStringLiteral("scratch.ini"));
    // A scratch copy is written one key at a time to learn the sizes; the real ini is not touched
    // by this rehearsal.
    writeBytes(scratch, kOldIni);
    const std::pair<QByteArray, QByteArray> keys[] = {
        {"SmtpServer", toAnsi(typed.smtpServer)},
        {"Email", toAnsi(typed.email)},
        {"CompanyName", toAnsi(typed.company)},
        {"Port", "587"},
    };
    QList<qint64> sizes;
    for (const auto& [key, value] : keys) {
        QVERIFY(ini::writeString("Config", key, value, scratch));
        sizes.append(QFileInfo(scratch).size());
    }
    // The limit is set to sizes[2], the size after three keys. If the Port line did not make the
    // file larger, that limit would not stop the fourth write and the test would prove nothing.
    QVERIFY(sizes[3] > sizes[2]);

    const QString ini = t.context->paths.iniFile();
    writeBytes(ini, kOldIni);
    t.state().varIniFile = ini;
    Result<> result;
    {
        // The limit applies to the whole process, so the block confines it to the save. The result
        // is declared outside in order to outlive the block, and the destructor lifts the limit
        // even if the QVERIFY below returns early.
        test::FileSizeLimit limit(static_cast<rlim_t>(sizes[2]));
        QVERIFY(limit.isActive());
        result = saveServerSettings(*t.context, typed);
    }
    QVERIFY(!result);
    QVERIFY2(result.error().text.contains(ini), qPrintable(result.error().text));
    QCOMPARE(readBytes(ini), kOldIni);
    // The wildcard also matches a leftover file whose name starts with email.ini, so a temporary
    // one left beside it after the failure would be caught.
    QCOMPARE(QDir(QFileInfo(ini).absolutePath()).entryList({QStringLiteral("email.ini*")}),
             QStringList{QStringLiteral("email.ini")});
    QCOMPARE(t.settings().get(userkeys::kDataBase, QStringLiteral("<none>")),
             QStringLiteral("<none>"));

    // Without the limit the same save goes through whole.
    result = saveServerSettings(*t.context, typed);
    QVERIFY2(result, qPrintable(test::errorText(result)));
    QCOMPARE(readConnectionSettings(t.state()), typed.connection);
    QCOMPARE(readIniText(ini, inikeys::kCompanyName), typed.company);
    // The old tail is still at the very end, so the added keys went into [Config] and not after
    // the last section.
    QVERIFY(readBytes(ini).endsWith("[Other]\r\nKeep=1\r\n"));
#endif
}

// Every key of one save reaches email.ini through a single replacement of
// the file.
void TestServerSettings::oneSaveWritesTheFileOnce()
{
#ifndef Q_OS_LINUX
    QSKIP("counts the file's replacements with inotify");
#else
    TestContext t;
    const QString ini = t.context->paths.iniFile();
    writeBytes(ini, kOldIni);
    t.state().varIniFile = ini;

    // Non-blocking mode lets the read loop below end with an error once the queue is empty,
    // instead of waiting for another event.
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watcher >= 0);
    const QByteArray folder = QFile::encodeName(QFileInfo(ini).absolutePath());
    // The folder is watched because a rename puts a new file under the name, and a watch on the
    // old file would not follow it. IN_MOVED_TO reports a rename into place and IN_CLOSE_WRITE a
    // write in place. The watch starts after the old content was written, so that write is not
    // counted.
    QVERIFY(inotify_add_watch(watcher, folder.constData(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0);

    const Result<> result = saveServerSettings(*t.context, kGood);
    QVERIFY2(result, qPrintable(test::errorText(result)));

    int replacements = 0;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(watcher, buffer, sizeof buffer);
        if (got <= 0)
            break;
        // One read can return several events of different lengths. Each is a fixed header followed
        // by len bytes of padded name, so the step is the sum of both: 16 + 16 = 32 bytes for
        // "email.ini".
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Building the QByteArray from the pointer stops at the first NUL and so drops the
            // padding. Events for other names, such as a temporary file being closed, are passed
            // over.
            if (event->len > 0 && QByteArray(event->name) == "email.ini" &&
                (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)))
                ++replacements;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watcher);
    QCOMPARE(replacements, 1);
    QCOMPARE(readIniText(ini, inikeys::kSmtpServer), kGood.smtpServer);
    // kGood leaves the connection at its defaults, and the save writes the default port out too.
    QCOMPARE(readIniText(ini, inikeys::kPort), QStringLiteral("25"));
#endif
}

void TestServerSettings::textsThatWouldNotReadBackWholeAreRefused_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal"); // empty: saved, and read back whole

    const int server = int(ServerField::Server);
    const int email = int(ServerField::Email);
    const int company = int(ServerField::Company);
    const int user = int(ServerField::User);
    // 49 bytes come back whole, 50 do not.
    QTest::newRow("server of 49 characters")
        << server << QString(38, u's') + QStringLiteral(".example.cn") << QString();
    // 39 letters and the 11 of ".example.cn" make 50, one more than the row above.
    QTest::newRow("server of 50 characters")
        << server << QString(39, u's') + QStringLiteral(".example.cn") << servertext::kLongServer;
    QTest::newRow("sender of 49 characters")
        << email << QString(38, u'a') + QStringLiteral("@example.cn") << QString();
    QTest::newRow("sender of 50 characters")
        << email << QString(39, u'a') + QStringLiteral("@example.cn") << servertext::kLongEmail;
    // The limit counts ANSI bytes, not characters: 24 characters of two bytes and one letter give
    // 49, while the 25 characters of the next row give 50.
    QTest::newRow("company of 24 Chinese characters and a letter")
        << company << QString(24, u'贸') + u'A' << QString();
    QTest::newRow("company of 25 Chinese characters")
        << company << QString(25, u'贸') << servertext::kLongCompany;
    QTest::newRow("login name of 25 Chinese characters")
        << user << QString(25, u'销') << servertext::kLongUser;
    // A line break would start a line of its own in email.ini.
    QTest::newRow("server with a second line")
        << server << QStringLiteral("smtp.example.cn\r\nSmtpServer=evil.example.cn")
        << servertext::kBreakServer;
    // The name has a period in an allowed place, so the line break alone must cause the refusal.
    // One at the very end counts as well.
    QTest::newRow("server with a line feed at the end")
        << server << QStringLiteral("smtp.example.cn\n") << servertext::kBreakServer;
    QTest::newRow("company with a new section")
        << company << QStringLiteral("示例公司\n[Other]\nKey=1") << servertext::kBreakCompany;
    QTest::newRow("company with a carriage return")
        << company << QStringLiteral("示例\r公司") << servertext::kBreakCompany;
    QTest::newRow("login name with a line break inside")
        << user << QStringLiteral("sales\nUser=boss") << servertext::kBreakUser;
    // A NUL ends the value where it is read back.
    QTest::newRow("company with a NUL")
        << company << QStringLiteral("示例") + QChar(u'\0') + QStringLiteral("公司")
        << servertext::kNulCompany;
    QTest::newRow("server with a NUL")
        << server << QStringLiteral("smtp.example.cn") + QChar(u'\0') + u'x'
        << servertext::kNulServer;
    QTest::newRow("login name with a NUL")
        << user << QChar(u'\0') + QStringLiteral("sales") << servertext::kNulUser;
}

void TestServerSettings::textsThatWouldNotReadBackWholeAreRefused()
{
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    TestContext t;
    t.state().varIniFile = t.context->paths.iniFile();
    ServerSettings typed = kGood;
    SettingKey key;
    // Puts the text in the field under test and remembers the ini key under which that field is
    // read back.
    switch (ServerField(field)) {
    case ServerField::Server:
        typed.smtpServer = text;
        key = inikeys::kSmtpServer;
        break;
    case ServerField::Email:
        typed.email = text;
        key = inikeys::kEmail;
        break;
    case ServerField::Company:
        typed.company = text;
        key = inikeys::kCompanyName;
        break;
    case ServerField::User:
        typed.connection.user = text;
        key = inikeys::kUser;
        break;
    }
    const std::optional<ServerRefusal> refused = checkServerSettings(typed);
    const Result<> result = saveServerSettings(*t.context, typed);
    if (refusal.isEmpty()) {
        QVERIFY(!refused);
        QVERIFY2(result, qPrintable(test::errorText(result)));
        QCOMPARE(readIniText(t.state().varIniFile, key), text);
        return;
    }
    QVERIFY(refused);
    // Any of the three reasons will do at this point; the field and the message compared below pin
    // down which one it was.
    QVERIFY(refused->reason == Reason::TooLong || refused->reason == Reason::LineBreak ||
            refused->reason == Reason::Nul);
    QCOMPARE(int(refused->field), field);
    QCOMPARE(refusalText(*refused), refusal);
    QVERIFY(!result);
    QCOMPARE(result.error().text, refusal);
    QVERIFY(!QFile::exists(t.state().varIniFile));
    QCOMPARE(t.settings().get(userkeys::kDataBase, QStringLiteral("<none>")),
             QStringLiteral("<none>"));
}

void TestServerSettings::refusedServerNameSaysWhy()
{
    TestContext t;
    t.state().varIniFile = t.context->paths.iniFile();
    ServerSettings typed = kGood;
    typed.smtpServer = QStringLiteral("mailhost");
    const std::optional<ServerRefusal> refusal = checkServerSettings(typed);
    QVERIFY(refusal);
    QCOMPARE(refusal->reason, Reason::Server);
    QCOMPARE(refusalText(*refusal),
             servertext::kBadServer + QStringLiteral("\r\n\r\n") + servertext::kBadServerReason);
    // The explanation must show the period in quotes, so that the user learns what the name lacks.
    QVERIFY(servertext::kBadServerReason.contains(QStringLiteral("\".\"")));

    // The same settings now pass, although "localhost" has no period either: it is an exception to
    // the rule the message explains.
    typed.smtpServer = QStringLiteral("localhost");
    QVERIFY(saveServerSettings(*t.context, typed));
    QCOMPARE(readIniText(t.state().varIniFile, inikeys::kSmtpServer), QStringLiteral("localhost"));
}

// The guiless main creates no GUI application, so the tests run without a display. The moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestServerSettings)
#include "test_server_settings.moc"
