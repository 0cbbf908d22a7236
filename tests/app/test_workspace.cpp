#include "app/startup.h"
#include "app/workspace.h"
#include "tests/support/scripted_dialog_service.h"
#include "ui/startup_messages.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

// The window and tarvolin-cli, under whatever file names, work in one
// workspace: the same per-user store and the same choice of database.
class TestWorkspace : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneStoreWhateverTheExecutableIsCalled();
    void commandLineFallsBackAsTheWindowDoes();
    void firstCommandOfAnInstalledProgramFindsTheWindowsDatabase();

private:
    struct Run {
        int code = -1;
        QString out;
        QString err;
    };
    // Runs the copy of tarvolin-cli, which is called "mailer" here (or the
    // one of the given folder).
    Run cli(const QStringList& arguments, const QString& bin = QString()) const;
    // A database of the installation's password holding one address.
    void makeDatabase(const QString& path, const QString& address) const;

    QTemporaryDir m_home;
    QDir m_bin;
    QDir m_installed{qEnvironmentVariable("TARVOLIN_BIN_DIR")};
};

void TestWorkspace::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Before any store is opened: the per-user folders of this test and of
    // the programs it starts are in the temporary home.
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
    QDir(m_home.path()).mkpath(QStringLiteral("bin"));
    m_bin = QDir(m_home.filePath(QStringLiteral("bin")));
    QVERIFY(QFile::copy(m_installed.filePath(QStringLiteral("tarvolin-cli")),
                        m_bin.filePath(QStringLiteral("mailer"))));
    QVERIFY(QFile::copy(m_installed.filePath(kInstallationFileName),
                        m_bin.filePath(kInstallationFileName)));
}

TestWorkspace::Run TestWorkspace::cli(const QStringList& arguments, const QString& bin) const
{
    QProcess process;
    process.setWorkingDirectory(m_home.path());
    process.start(QDir(bin.isEmpty() ? m_bin.path() : bin).filePath(QStringLiteral("mailer")),
                  arguments);
    process.waitForFinished(60000);
    Run run;
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

void TestWorkspace::makeDatabase(const QString& path, const QString& address) const
{
    QCOMPARE(QProcess::execute(
                 m_installed.filePath(QStringLiteral("tarvolin-mkdb")),
                 {QStringLiteral("--installation"), m_bin.filePath(kInstallationFileName), path}),
             0);
    const QString csv = m_home.filePath(QStringLiteral("rows.csv"));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("email,company\n" + address.toUtf8() + ",C\n");
    file.close();
    const Run run =
        cli({QStringLiteral("addr"), QStringLiteral("import"), csv, QStringLiteral("--db"), path});
    QVERIFY2(run.code == 0, qPrintable(run.err));
}

void TestWorkspace::oneStoreWhateverTheExecutableIsCalled()
{
    // This test's executable stands for a window under another file name:
    // the database it stores is the one a renamed tarvolin-cli works on.
    const QString list = m_home.filePath(QStringLiteral("list.Mdb"));
    makeDatabase(list, QStringLiteral("stored@example.test"));
    makeDatabase(m_bin.filePath(kDefaultDatabaseName), QStringLiteral("default@example.test"));
    {
        const Workspace workspace = Workspace::forRunningProgram();
        QCOMPARE(workspace.settings().location(),
                 m_home.filePath(QStringLiteral("config/tarvolin/tarvolin.conf")));
        QVERIFY(workspace.settings().save(userkeys::kDataPath, list));
    }

    const Run run = cli({QStringLiteral("addr"), QStringLiteral("list")});
    QCOMPARE(run.err, QString());
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.contains(QStringLiteral("stored@example.test")), qPrintable(run.out));
    QVERIFY2(!run.out.contains(QStringLiteral("default@example.test")), qPrintable(run.out));
}

void TestWorkspace::commandLineFallsBackAsTheWindowDoes()
{
    const QString defaultDatabase = m_bin.filePath(kDefaultDatabaseName);
    if (!QFile::exists(defaultDatabase))
        makeDatabase(defaultDatabase, QStringLiteral("default@example.test"));
    const QString gone = m_home.filePath(QStringLiteral("moved-away.Mdb"));
    Workspace(AppPaths(m_bin.path(), m_home.filePath(QStringLiteral("unused"))),
              std::make_unique<UserSettings>(kWorkspaceName))
        .settings()
        .save(userkeys::kDataPath, gone);

    // The command line goes on with the default database, and says so.
    const Run run = cli({QStringLiteral("addr"), QStringLiteral("list")});
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.contains(QStringLiteral("default@example.test")), qPrintable(run.out));
    QCOMPARE(run.err, QStringLiteral("无法打开保存的地址库 %1, 现在使用本地地址库 %2\n")
                          .arg(gone, defaultDatabase));

    // The window over the same files takes the same database, with its box.
    test::ScriptedDialogService dialogs;
    AppContext context(Workspace(AppPaths(m_bin.path(), m_home.filePath(QStringLiteral("unused"))),
                                 std::make_unique<UserSettings>(kWorkspaceName)),
                       dialogs);
    ui::showDataPathChange(dialogs, SetDataPath(context, QString()));
    QCOMPARE(context.state.strDataPath, defaultDatabase);
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages()[0].caption, startuptext::kNetworkPathCaption);

    // A database named on the command line is used as named, or not at all.
    const Run named =
        cli({QStringLiteral("addr"), QStringLiteral("list"), QStringLiteral("--db"), gone});
    QCOMPARE(named.code, 2);
    QVERIFY2(named.err.contains(gone), qPrintable(named.err));
    QVERIFY2(!named.out.contains(QStringLiteral("default@example.test")), qPrintable(named.out));
}

void TestWorkspace::firstCommandOfAnInstalledProgramFindsTheWindowsDatabase()
{
    // Installed where the user cannot write: the shipped files in
    // share/tarvolin, the working files in the user's data folder, which
    // nothing has made yet.
    const QDir prefix(m_home.filePath(QStringLiteral("usr")));
    QVERIFY(prefix.mkpath(QStringLiteral("bin")) &&
            prefix.mkpath(QStringLiteral("share/tarvolin")));
    const QString bin = prefix.filePath(QStringLiteral("bin"));
    const QDir share(prefix.filePath(QStringLiteral("share/tarvolin")));
    QVERIFY(QFile::copy(m_bin.filePath(QStringLiteral("mailer")),
                        QDir(bin).filePath(QStringLiteral("mailer"))));
    QVERIFY(
        QFile::copy(m_bin.filePath(kInstallationFileName), share.filePath(kInstallationFileName)));
    makeDatabase(share.filePath(kDefaultDatabaseName), QStringLiteral("shipped@example.test"));
    Workspace(AppPaths(bin, m_home.filePath(QStringLiteral("unused"))),
              std::make_unique<UserSettings>(kWorkspaceName))
        .settings()
        .save(userkeys::kDataPath, QString());

    const Run run = cli({QStringLiteral("addr"), QStringLiteral("list")}, bin);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.contains(QStringLiteral("shipped@example.test")), qPrintable(run.out));
    QVERIFY(QFile::exists(m_home.filePath(QStringLiteral("data/tarvolin/MailData.Mdb"))));
}

QTEST_GUILESS_MAIN(TestWorkspace)
#include "test_workspace.moc"
