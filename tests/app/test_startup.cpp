/*
 * Plays through the start of the program in a throwaway installation and checks which address
 * database it ends up using, what it stores and which message boxes the user sees. The core
 * functions SetDataPath and prepareStartup only return a description of what they did; the
 * wrappers here pass it to the ui functions, which put the boxes into t.dialogs. Tests then
 * compare the state, the settings and the recorded boxes. A later program start is played by
 * t.restart followed by startUp. Some cases need root, to mount a small disk or to act as another
 * user.
 */
#include "addressbook/address_records.h"
#include "addressbook/address_schema.h"
#include "app/settings_store.h"
#include "app/startup.h"
#include "tests/support/file_faults.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"
#include "ui/startup_messages.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace tarvolin;
using tarvolin::test::TestContext;

namespace {

// Creates or overwrites a file; the object closes it on return. The default single byte is no real
// database, which is enough where the choice of a path depends only on whether the file can be
// opened.
void touch(const QString& path, const QByteArray& content = "x")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Whether a user other than root could open the file, checked in a child
// process running as "nobody" when the test runs as root (root reads every
// file, whatever its permission bits say).
bool openableByAnUnprivilegedUser(const QString& path)
{
    // Without root the permission bits already apply to this process, so no second process is
    // needed.
    if (geteuid() != 0)
        return canOpenForReading(path);
    // The rights are given up in a child because the change cannot be undone; the test itself
    // stays root and can go on working with its files.
    const pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once the user id is no longer root, the process has no
        // right to change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // _exit ends the child at once, without returning into the test and without running the
        // destructors and exit handlers it shares in copy with the parent.
        _exit(canOpenForReading(path) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only after a normal exit; a child ended by a signal counts
    // as unable to open the file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SetDataPath as the window calls it: the core shows nothing itself, the
// window then shows the boxes of what it did.
DataPathChange setDataPath(TestContext& t, const QString& path)
{
    // The number of boxes before the call is the measure for the check below: if it grows during
    // SetDataPath, the core has shown something on its own.
    const qsizetype before = t.dialogs.shown().size();
    DataPathChange change = SetDataPath(*t.context, path);
    // QVERIFY cannot be used in a function that returns a value, as it expands to a plain return.
    // qFail marks the test as failed and lets the function finish.
    if (t.dialogs.shown().size() != before)
        QTest::qFail("SetDataPath showed a box itself", __FILE__, __LINE__);
    // Only here do boxes come about, so each box a test finds stems from the returned change.
    ui::showDataPathChange(t.dialogs, change);
    return change;
}

// The first steps of the start-up as the window runs them.
StartupReport startUp(TestContext& t)
{
    // The same check as in setDataPath, here for the whole start-up: the report must carry
    // everything, and the boxes follow from it afterwards.
    const qsizetype before = t.dialogs.shown().size();
    StartupReport report = prepareStartup(*t.context);
    if (t.dialogs.shown().size() != before)
        QTest::qFail("prepareStartup showed a box itself", __FILE__, __LINE__);
    ui::showStartupReport(t.dialogs, report);
    return report;
}

// Lays out an installed program: bin/ holds only the executable, the shipped
// template database and installation.ini lie in share/tarvolin; nothing has
// run yet, so the per-user data folder and settings do not exist.
void installIntoShare(TestContext& t)
{
    const QDir share(t.path(QStringLiteral("share/tarvolin")));
    QVERIFY(QDir().mkpath(share.path()));
    // A real database is needed here, not a touched file, because one test later opens the copy
    // made from it. Its password has to match the one written to the installation file below.
    const Result<> made =
        createAddressDatabase(share.filePath(kDefaultDatabaseName), QStringLiteral("Installed1"));
    QVERIFY2(made, qPrintable(test::errorText(made)));
    touch(share.filePath(kInstallationFileName), "[Database]\nPassword=Installed1\n");
    touch(share.filePath(kSoundFileName), "RIFF");
    // The restart comes after the files are in place, so that the new context decides about its
    // folders with the shipped files present.
    t.restart(AppPaths::Writability::Detect);
    // Guards the layout: if the program chose the folder of its executable, the tests built on
    // this helper would say nothing about the user folder.
    QVERIFY(!t.context->paths.usesExecutableDir());
}

} // namespace

// The class has no data members. Each test that needs an installation builds its own TestContext,
// so settings, files and boxes do not carry over from one test to the next.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void setDataPathOpensStoredFileSilently();
    void setDataPathTakesGivenPathAndStoresIt();
    void setDataPathFallsBackWithWarning_data();
    void setDataPathFallsBackWithWarning();
    void unreadableFileCountsAsUnreachable();
    void firstStartBesideTheProgramUsesItsDatabaseSilently();
    void fullSettingsDiskIsNoUnreachablePath();
    void prepareStartupSetsConnectStringAndIniPath();
    void prepareStartupReportsMissingInstallationFile();
    void documentPathFromArguments_data();
    void documentPathFromArguments();
    void readOnlyExecutableFolderKeepsFilesInUserDataFolder();
    void writableExecutableFolderIsUsedAsItIs();
    void installedProgramWorksInTheUserFolder();
    void firstStartOfAnInstallationUsesItsNewDatabaseSilently();
    void warningStillTellsOfAStoredPathThatIsGone();
    void storedPathOutlivesAMadeAgainDataFolder();
    void firstStartOnAFullDiskLeavesNoBrokenDatabase();
    void folderUnderARegularFileIsNotWritable();
    void folderOfAnotherUserIsNotWritable();
};

void TestStartup::setDataPathOpensStoredFileSilently()
{
    TestContext t;
    const QString db = t.path(QStringLiteral("Stored.Mdb"));
    touch(db);
    // The path goes straight into the settings, as an earlier run would have left it; the empty
    // argument below then asks for the stored path.
    t.settings().save(userkeys::kDataPath, db);
    setDataPath(t, QString());
    QCOMPARE(t.state().strDataPath, db);
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestStartup::setDataPathTakesGivenPathAndStoresIt()
{
    TestContext t;
    // The name holds Chinese characters and a space, and must come back from the settings
    // unchanged.
    const QString db = t.path(QStringLiteral("客户 地址.Mdb"));
    touch(db);
    setDataPath(t, db);
    QCOMPARE(t.state().strDataPath, db);
    QCOMPARE(t.settings().get(userkeys::kDataPath), db);
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestStartup::setDataPathFallsBackWithWarning_data()
{
    // Plain names are resolved below the folder of the test; an empty name means nothing stored or
    // nothing given. Each row must end in the same fallback and the same single warning.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("given");
    QTest::newRow("nothing stored, no default database") << QString() << QString();
    QTest::newRow("stored file gone") << QStringLiteral("gone.Mdb") << QString();
    // A folder exists under that path, so a check for mere existence would accept it; it has to
    // count as unreachable too.
    QTest::newRow("stored path is a folder") << QStringLiteral("folder") << QString();
    QTest::newRow("stored path under a regular file") << QStringLiteral("plain/x.Mdb") << QString();
    QTest::newRow("given path missing") << QString() << QStringLiteral("missing.Mdb");
    QTest::newRow("unreachable share")
        << QString() << QStringLiteral("//server/share/MailData.Mdb");
}

void TestStartup::setDataPathFallsBackWithWarning()
{
    QFETCH(QString, stored);
    QFETCH(QString, given);
    TestContext t;
    QDir().mkpath(t.path(QStringLiteral("folder")));
    touch(t.path(QStringLiteral("plain")));
    // Keeps an empty name empty, since turning it into a path would change its meaning, and keeps
    // names that start with a slash, such as //server/share/MailData.Mdb. Others land in the test
    // folder: gone.Mdb becomes t.path("gone.Mdb").
    auto resolve = [&](const QString& name) {
        return name.isEmpty() || name.startsWith(u'/') ? name : t.path(name);
    };
    // With nothing stored and nothing given, an existing database beside the program would be
    // taken without a word. Only that row therefore removes it, so that the warning has a cause.
    if (!stored.isEmpty())
        t.settings().save(userkeys::kDataPath, resolve(stored));
    else if (given.isEmpty())
        QVERIFY(QFile::remove(QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb"))));

    const DataPathChange change = setDataPath(t, resolve(given));
    // The two flags are independent: the asked-for path was given up, and the fallback path was
    // saved in its place, so the settings no longer hold the unreachable one.
    QVERIFY(change.fellBack);
    QVERIFY(change.stored);

    const QString fallback = QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb"));
    QCOMPARE(t.state().strDataPath, fallback);
    QCOMPARE(t.settings().get(userkeys::kDataPath), fallback);
    const QList<MessageRequest> boxes = t.dialogs.messages();
    // Exactly one box: a successful save of the fallback adds none of its own.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("网络路径错误"));
    QCOMPARE(boxes[0].icon, MessageIcon::Exclamation);
    QCOMPARE(boxes[0].buttons, MessageButtons::Ok);
    QCOMPARE(boxes[0].text,
             QStringLiteral("\r\n网 络 路 径 错 误 , 现 在 启 用 本 地 数 据 库 。        \r\n\r\n"
                            "如 果 需 要 , 请 重 新 定 义 网 络 数 据 库 的 路 径  ！    "));
}

void TestStartup::unreadableFileCountsAsUnreachable()
{
    TestContext t;
    const QString db = t.path(QStringLiteral("locked.Mdb"));
    touch(db);
    // Leaves the owner only the right to write, so the file exists but nobody except root can read
    // it.
    QVERIFY(QFile::setPermissions(db, QFileDevice::WriteOwner));
    // The temporary folder must be passable for the other user.
    QFile::setPermissions(t.path(QString()), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ExeOther);
    QVERIFY(!openableByAnUnprivilegedUser(db));
    // Root would open the file in spite of its permissions and SetDataPath would accept it, so the
    // fallback can be seen only when the test runs as an ordinary user.
    if (geteuid() != 0) {
        setDataPath(t, db);
        QCOMPARE(t.dialogs.messages().size(), 1);
        QVERIFY(t.state().strDataPath != db);
    }
}

void TestStartup::firstStartBesideTheProgramUsesItsDatabaseSilently()
{
    // A build tree or a portable copy: the database lies beside the program
    // and this user has never set a path.
    TestContext t(AppPaths::Writability::Detect);
    // These three checks pin the starting point: files are kept beside the program, a database is
    // there, and no path is stored. Without them the silence below could have another cause.
    QVERIFY(t.context->paths.usesExecutableDir());
    const QString beside = QDir(t.exeDir()).filePath(kDefaultDatabaseName);
    QVERIFY(QFile::exists(beside));
    QVERIFY(t.settings().get(userkeys::kDataPath).isEmpty());

    startUp(t);
    QCOMPARE(t.dialogs.shown().size(), 0);
    QCOMPARE(t.state().strDataPath, beside);
    // The first start stores the path although the user chose nothing. That is what turns the
    // later loss of the same file into a case for a warning.
    QCOMPARE(t.settings().get(userkeys::kDataPath), beside);

    // Once it is the stored path, losing it is warned of.
    QVERIFY(QFile::remove(beside));
    t.restart(AppPaths::Writability::Detect);
    startUp(t);
    QCOMPARE(t.dialogs.messages().size(), 1);
    QCOMPARE(t.dialogs.messages().at(0).caption, startuptext::kNetworkPathCaption);
}

void TestStartup::fullSettingsDiskIsNoUnreachablePath()
{
    TestContext t;
    // Only the settings lie on the small disk. The databases stay outside it, so a failed save is
    // the one thing the full disk can cause here.
    test::SmallDisk disk(t.path(QStringLiteral("home")), 64);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString stored = t.path(QStringLiteral("Stored.Mdb"));
    const QString other = t.path(QStringLiteral("Other.Mdb"));
    touch(stored);
    touch(other);
    const QString settingsFile = disk.filePath(QStringLiteral("tarvolin.conf"));
    // Saved while there is still room, so that the settings file exists and holds a path once the
    // disk is full.
    QVERIFY(UserSettings::inFile(settingsFile)->save(userkeys::kDataPath, stored));
    QVERIFY(disk.fill());
    const QByteArray settingsBefore = test::readBytes(settingsFile);
    // Builds the context by hand because the settings must come from the file on the small disk.
    // The boxes are cleared too, so each part below counts only its own.
    auto start = [&] {
        t.context = std::make_unique<AppContext>(AppPaths(t.exeDir(), t.userDataDir()),
                                                 UserSettings::inFile(settingsFile), t.dialogs);
        t.dialogs.clear();
    };

    // The stored database is there: it is used, and nothing is said.
    start();
    setDataPath(t, QString());
    QCOMPARE(t.state().strDataPath, stored);
    QCOMPARE(t.dialogs.shown().size(), 0);

    // Another database is picked: it is used, and the box tells that the
    // choice could not be stored because the disk is full, not that a path
    // is unreachable.
    start();
    const DataPathChange change = setDataPath(t, other);
    // Using a path and storing it are reported apart: the picked database is opened, and only the
    // saving failed.
    QVERIFY(!change.fellBack);
    QVERIFY(!change.stored);
    QCOMPARE(t.state().strDataPath, other);
    const QList<MessageRequest> boxes = t.dialogs.messages();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].caption != startuptext::kNetworkPathCaption);
    QVERIFY2(boxes[0].text.contains(QStringLiteral("磁盘已满")), qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(settingsFile), qPrintable(boxes[0].text));
    // The refused save must leave the old settings file as it was, byte for byte, neither cut nor
    // emptied.
    QCOMPARE(test::readBytes(settingsFile), settingsBefore);

    // The database is gone (the one stored, or the one the settings still
    // hold from the try above): after the warning that the default
    // database is used, the user learns that this choice will not be kept
    // either (the next start warns again).
    QVERIFY(QFile::remove(stored));
    QVERIFY(QFile::remove(other));
    start();
    const DataPathChange fallback = setDataPath(t, QString());
    QVERIFY(fallback.fellBack);
    QVERIFY(!fallback.stored);
    QCOMPARE(t.state().strDataPath, t.context->paths.defaultDatabase());
    const QList<MessageRequest> warned = t.dialogs.messages();
    // Two boxes in a fixed order: first the one about the path, then the one about the settings
    // that could not be saved.
    QCOMPARE(warned.size(), 2);
    QCOMPARE(warned[0].caption, startuptext::kNetworkPathCaption);
    QVERIFY2(warned[1].text.contains(QStringLiteral("磁盘已满")), qPrintable(warned[1].text));
    QCOMPARE(warned[1].icon, MessageIcon::Exclamation);
    QCOMPARE(test::readBytes(settingsFile), settingsBefore);
}

void TestStartup::prepareStartupSetsConnectStringAndIniPath()
{
    TestContext t;
    // The password given here has to reappear after PWD= in the connect string, which is how the
    // start-up is seen to have read the installation file.
    t.writeInstallation(QStringLiteral("SecretWord"));
    touch(QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb")));
    startUp(t);
    QCOMPARE(t.state().strConnect, QStringLiteral(";UID=;PWD=SecretWord"));
    QCOMPARE(t.state().varIniFile, QDir(t.exeDir()).filePath(QStringLiteral("email.ini")));
    // Nothing stored yet: the database beside the program is taken silently.
    QCOMPARE(t.state().strDataPath, QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb")));
    QCOMPARE(t.dialogs.messages().size(), 0);

    // The next start finds the stored path and says nothing.
    t.restart();
    startUp(t);
    QVERIFY(t.dialogs.messages().isEmpty());
}

void TestStartup::prepareStartupReportsMissingInstallationFile()
{
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    // The stored path leads nowhere either, so there is more than one thing to complain about. The
    // checks on boxes[0] below make sure that the installation error comes first.
    t.settings().save(userkeys::kDataPath, t.path(QStringLiteral("none")));
    const StartupReport report = startUp(t);
    QVERIFY(!report.installation);
    QVERIFY2(report.installation.error().text.contains(QStringLiteral("installation.ini")),
             qPrintable(report.installation.error().text));
    // The missing file does not stop the start-up: the connect string is still built, with an
    // empty password.
    QCOMPARE(t.state().strConnect, QStringLiteral(";UID=;PWD="));
    const QList<MessageRequest> boxes = t.dialogs.messages();
    QVERIFY(!boxes.isEmpty());
    QVERIFY(boxes[0].text.startsWith(QStringLiteral("系统初始化错误!    \r\n\r\n")));
    QVERIFY(boxes[0].text.contains(QStringLiteral("installation.ini")));
    QCOMPARE(boxes[0].icon, MessageIcon::Critical);
}

void TestStartup::documentPathFromArguments_data()
{
    // The arguments are joined with single spaces into one path and double quotes are dropped
    // wherever they stand, so a.tvl and b.tvl become "a.tvl b.tvl".
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path");
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("plain") << QStringList{QStringLiteral("/tmp/a.tvl")}
                           << QStringLiteral("/tmp/a.tvl");
    QTest::newRow("quoted path with spaces") << QStringList{QStringLiteral("\"/tmp/my mail.tvl\"")}
                                             << QStringLiteral("/tmp/my mail.tvl");
    QTest::newRow("two files are one path")
        << QStringList{QStringLiteral("a.tvl"), QStringLiteral("b.tvl")}
        << QStringLiteral("a.tvl b.tvl");
    QTest::newRow("quote in the middle")
        << QStringList{QStringLiteral("ab\"c.tvl")} << QStringLiteral("abc.tvl");
}

void TestStartup::documentPathFromArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    // The namespace is needed: inside the class the test function of the same name hides the free
    // function.
    QCOMPARE(tarvolin::documentPathFromArguments(arguments), path);
}

void TestStartup::readOnlyExecutableFolderKeepsFilesInUserDataFolder()
{
    // The folder is declared read-only instead of being made so, which gives the same outcome for
    // root, whom permission bits do not hold back.
    TestContext t(AppPaths::Writability::ReadOnly);
    // The installed files lie beside the executable.
    t.writeInstallation();
    touch(QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb")), "template");
    touch(QDir(t.exeDir()).filePath(QStringLiteral("notify.wav")), "RIFF");
    // Restarted once the shipped files lie in place, so that the context checked below was built
    // with them present.
    t.restart(AppPaths::Writability::ReadOnly);
    const AppPaths& paths = t.context->paths;
    QVERIFY(!paths.usesExecutableDir());
    QCOMPARE(paths.iniFile(), QDir(t.userDataDir()).filePath(QStringLiteral("email.ini")));

    startUp(t);
    // The first start copies the template; the database in use is the copy.
    QFile copy(QDir(t.userDataDir()).filePath(QStringLiteral("MailData.Mdb")));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("template"));
    QVERIFY(QFile::exists(QDir(t.userDataDir()).filePath(QStringLiteral("notify.wav"))));
    // The state has to name the copy; with the path of the template, later changes would go to the
    // folder that counts as read-only.
    QCOMPARE(t.state().strDataPath, copy.fileName());

    // A setting saved now lands in the user's folder and reads back.
    t.state().varIniSection = inikeys::kConfig;
    t.state().varIniKey = inikeys::kSmtpServer.key;
    t.state().varIniValue = QStringLiteral("mail.example.com");
    // WriteIni takes its target from varIniFile, which the start-up has set, so this also shows
    // that the state points into the user folder.
    QVERIFY(WriteIni(t.state()));
    QVERIFY(!QFile::exists(QDir(t.exeDir()).filePath(QStringLiteral("email.ini"))));
    ReadIni(t.state());
    QCOMPARE(iniResultText(t.state()), QStringLiteral("mail.example.com"));

    // A later start never overwrites the working copy.
    copy.close();
    // Opening for writing only empties the file, so the text below replaces the template content
    // and a second copying would show. The file is closed again before the restart so that the
    // bytes are on disk.
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write("addresses of the user");
    copy.close();
    t.restart(AppPaths::Writability::ReadOnly);
    startUp(t);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("addresses of the user"));
}

void TestStartup::writableExecutableFolderIsUsedAsItIs()
{
    TestContext t(AppPaths::Writability::Detect);
    QVERIFY(t.context->paths.usesExecutableDir());
    QCOMPARE(t.context->paths.defaultDatabase(),
             QDir(t.exeDir()).filePath(QStringLiteral("MailData.Mdb")));
    // Succeeds with nothing to do: when the executable folder is used, the user data folder must
    // not even be created.
    QVERIFY(t.context->paths.prepareDataDir());
    QVERIFY(!QDir(t.userDataDir()).exists());
}

void TestStartup::installedProgramWorksInTheUserFolder()
{
    // bin/ holds only the executable; the shipped files are in share/tarvolin.
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    const QString share = t.path(QStringLiteral("share/tarvolin"));
    QVERIFY(QDir().mkpath(share));
    touch(QDir(share).filePath(QStringLiteral("MailData.Mdb")), "template");
    touch(QDir(share).filePath(QStringLiteral("installation.ini")),
          "[Database]\nPassword=Installed1\n");
    // Built directly from the two folders, without a start-up, so the chosen paths can be checked
    // before prepareDataDir puts anything there.
    const AppPaths paths(t.exeDir(), t.userDataDir());
    QCOMPARE(paths.installedFilesDir(), share);
    QVERIFY(!paths.usesExecutableDir());
    QCOMPARE(paths.defaultDatabase(),
             QDir(t.userDataDir()).filePath(QStringLiteral("MailData.Mdb")));
    // Until this call defaultDatabase is only a name in the user folder; the call puts the shipped
    // database there.
    QVERIFY(paths.prepareDataDir());
    QVERIFY(QFile::exists(paths.defaultDatabase()));
    // If loading fails, value_or supplies an empty Installation, so the comparison fails with a
    // readable difference instead of reaching into a missing value.
    QCOMPARE(Installation::load(paths.installationSettingsFile())
                 .value_or(Installation{})
                 .databasePassword,
             QStringLiteral("Installed1"));
}

void TestStartup::firstStartOfAnInstallationUsesItsNewDatabaseSilently()
{
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    installIntoShare(t);
    const QString made = QDir(t.userDataDir()).filePath(kDefaultDatabaseName);

    startUp(t);
    QCOMPARE(t.dialogs.shown().size(), 0);
    QCOMPARE(t.state().strDataPath, made);
    QCOMPARE(t.settings().get(userkeys::kDataPath), made);
    // Opens the copy with the connect string of the start-up. This works only if the database was
    // copied whole and the password from installation.ini fits it.
    const auto opened = openAddressDatabase({made, t.state().strConnect});
    QVERIFY2(opened, qPrintable(test::errorText(opened)));

    // The second start finds the path stored by the first and has to be just as silent.
    t.restart(AppPaths::Writability::Detect);
    startUp(t);
    QCOMPARE(t.dialogs.shown().size(), 0);
    QCOMPARE(t.state().strDataPath, made);
}

void TestStartup::warningStillTellsOfAStoredPathThatIsGone()
{
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    installIntoShare(t);
    // This start makes the database in the user folder, which is the one to fall back on at the
    // end.
    startUp(t);
    // The user points the program at a database of their own, which later goes.
    const QString own = t.path(QStringLiteral("客户.Mdb"));
    touch(own);
    // Replaces the stored default path, so what goes missing below is a choice of the user.
    setDataPath(t, own);
    QCOMPARE(t.settings().get(userkeys::kDataPath), own);
    QVERIFY(QFile::remove(own));

    t.restart(AppPaths::Writability::Detect);
    startUp(t);
    const QList<MessageRequest> boxes = t.dialogs.messages();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, startuptext::kNetworkPathCaption);
    // The fallback is the database in the user folder, not one beside the executable, where this
    // layout has none.
    QCOMPARE(t.state().strDataPath, QDir(t.userDataDir()).filePath(kDefaultDatabaseName));
}

void TestStartup::storedPathOutlivesAMadeAgainDataFolder()
{
    // A path set before the data folder was made (or made again after the
    // user removed it) stays the one in use.
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    installIntoShare(t);
    const QString own = t.path(QStringLiteral("shared.Mdb"));
    touch(own);
    // Stored before the first start, so the data folder does not exist yet when the path is
    // already set.
    t.settings().save(userkeys::kDataPath, own);

    startUp(t);
    // The data folder is still filled with its own database, but making it must not redirect the
    // user: the checks below expect the older path in state and settings.
    QVERIFY(QFile::exists(QDir(t.userDataDir()).filePath(kDefaultDatabaseName)));
    QCOMPARE(t.dialogs.shown().size(), 0);
    QCOMPARE(t.state().strDataPath, own);
    QCOMPARE(t.settings().get(userkeys::kDataPath), own);
}

void TestStartup::firstStartOnAFullDiskLeavesNoBrokenDatabase()
{
    TestContext t(AppPaths::Writability::Writable, TestContext::Installed::Nothing);
    installIntoShare(t);
    // Mounted on the user data folder itself, and only after the shipped files were laid out
    // elsewhere, so the space runs out just when the start-up copies into that folder.
    test::SmallDisk disk(t.userDataDir(), 64);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    QVERIFY(disk.fill());

    startUp(t);
    const QList<MessageRequest> boxes = t.dialogs.messages();
    QVERIFY(!boxes.isEmpty());
    // The first box has to be the initialisation error with its cause; a warning about the path
    // alone would hide that the disk is full.
    QVERIFY2(boxes[0].text.startsWith(startuptext::kInitError + QStringLiteral("\r\n\r\n")),
             qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(QStringLiteral("磁盘已满")), qPrintable(boxes[0].text));
    // No empty or cut database took the name, to be refused at every later start.
    QCOMPARE(disk.entries(), QStringList());
}

void TestStartup::folderUnderARegularFileIsNotWritable()
{
    TestContext t;
    touch(t.path(QStringLiteral("file")));
    // Nothing can be created below a regular file, so the answer is no even for root. The line
    // after it checks the opposite case, which a function that always said no would fail.
    QVERIFY(!AppPaths::isFolderWritable(t.path(QStringLiteral("file/sub"))));
    QVERIFY(AppPaths::isFolderWritable(t.exeDir()));
}

void TestStartup::folderOfAnotherUserIsNotWritable()
{
    // Only root may change to another user id, so the test has nothing to check for an ordinary
    // user.
    if (geteuid() != 0)
        QSKIP("needs root to act as another user");
    // A folder only its owner may write to, tested as "nobody".
    TestContext t;
    const QString folder = t.path(QStringLiteral("installed"));
    QVERIFY(QDir().mkpath(folder));
    // In octal this is 0705: the owner may do everything, others may list and enter but not write,
    // and the group gets nothing.
    const auto rx = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadOther | QFileDevice::ExeOther;
    QFile::setPermissions(folder, rx);
    // The folder above must let the other user pass as well; otherwise the inner folder would be
    // out of reach and the test would succeed for the wrong reason.
    QFile::setPermissions(t.path(QString()), rx);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        // Built in the child after the change of user, so that the decision about the folder is
        // made with the rights of that user.
        AppPaths paths(folder, QStringLiteral("/tmp/unused"));
        // Exit code 0 needs both answers to be right, 1 means that one was wrong, and 3 above that
        // the user could not be changed. The parent compares the code, so a failure shows which it
        // was.
        _exit(!AppPaths::isFolderWritable(folder) && !paths.usesExecutableDir() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Checked first, because the exit code read below is valid only if the child ended normally.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Runs with QCoreApplication and no display: the boxes are recorded by t.dialogs, so no window
// system is needed.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
