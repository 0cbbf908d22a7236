/*
 * Clicks through making, picking and activating an address database, with a ScriptedDialogService
 * answering in place of the user, and checks the dialogs, the files, the stored path and the grid.
 * init() gives each test a fresh context whose default database holds two rows. Tests that click
 * call makeButtons() first, since the panels exist only after it, and queue an answer before the
 * click that asks for it; a file dialog without one counts as cancelled. Making a copy does not
 * activate it: cmdSelect only fills txtData, and Command1 then makes the database named there the
 * active one. The copy and naming functions are also tested directly, without the panels.
 */
#include "addressbook/address_grid.h"
#include "app/startup.h"
#include "settings/database_files.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/database_buttons.h"
#include "ui/server_panel.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
namespace text = tarvolin::databasetext;

// The fixture is rebuilt around each test and each data row by init() and cleanup(), so a row may
// delete, lock or add files without disturbing the next.
class TestDatabaseFiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void newDatabase_data();
    void newDatabase();
    void newDatabaseTarget_data();
    void newDatabaseTarget();
    void copyHoldsWhatWasJustWritten();
    void copyOntoAFullDiskNamesTheCopy();

    void pickPutsTheFileIntoThePathBox();
    void cancelledPickOffersTheEarlierPickAgain();
    void refreshMakesThePickedCopyActive();
    void refreshWithEmptyBoxReloadsTheStoredDatabase();
    void refreshWithAMissingFileWarnsAndUsesTheDefault();

private:
    QString defaultDatabase() const { return m_test->context->paths.defaultDatabase(); }
    // The folder of the default database, where new copies go.
    QString dataFolder() const { return QFileInfo(defaultDatabase()).absolutePath(); }
    // The name may hold a folder of its own, as in sub/list.mdb. An empty name gives the data
    // folder with a slash at the end.
    QString inDataFolder(const QString& name) const { return dataFolder() + u'/' + name; }
    void makeButtons();

    // Owns the context that the panels refer to, so it has to outlive m_window.
    std::unique_ptr<TestContext> m_test;
    // The current folder belongs to the whole process, so it is kept here for cleanup() to put
    // back.
    QString m_previousCurrent;
    // Parent and owner of the widgets below. It stays null in tests that never call makeButtons().
    std::unique_ptr<QWidget> m_window;
    // These three point to children of m_window: they are not deleted here, and are of no use once
    // the window is reset.
    ui::ServerPanel* m_server = nullptr;
    ui::AddressPanel* m_addresses = nullptr;
    ui::DatabaseButtons* m_buttons = nullptr;
};

void TestDatabaseFiles::init()
{
    m_test = std::make_unique<TestContext>();
    QCOMPARE(useNewAddressDatabase(*m_test), defaultDatabase());
    // insertRows() is taken to have worked when what it returns is empty. These two rows are why
    // the grid counts 3 with the default database: a header and two addresses.
    QVERIFY(insertRows(defaultDatabase(),
                       {{QStringLiteral("one@x.com"), QStringLiteral("1"), QStringLiteral("a")},
                        {QStringLiteral("two@x.com"), QStringLiteral("2"), QStringLiteral("b")}})
                .isEmpty());
    // The stored path is what a refresh with an empty path box goes back to.
    m_test->settings().save(userkeys::kDataPath, defaultDatabase());
    // Another current folder than the data folder: names without a folder
    // must not land there.
    m_previousCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_test->path(QString())));
}

void TestDatabaseFiles::cleanup()
{
    // The window goes first because its panels hold references into the context. The current
    // folder is left before the context is dropped, since init() moved the process into the
    // context's own folder.
    m_window.reset();
    QDir::setCurrent(m_previousCurrent);
    m_test.reset();
}

void TestDatabaseFiles::makeButtons()
{
    m_window = std::make_unique<QWidget>();
    m_server = new ui::ServerPanel(*m_test->context, m_window.get());
    m_addresses = new ui::AddressPanel(*m_test->context, m_window.get());
    // The address panel is needed only for its grid, which can be filled and read while hidden.
    m_addresses->hide();
    // The callback is how a refresh reaches the grid. It looks up m_addresses when called, so that
    // pointer must be set before the first click.
    m_buttons = new ui::DatabaseButtons(
        *m_test->context, *m_server, [this] { m_addresses->ConfigGrid(); }, m_window.get());
    m_window->show();
    // A widget reports focus only in an active window, and the test of the pick checks that the
    // path box has it.
    QApplication::setActiveWindow(m_window.get());
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

// The kind selects the setup and the typed answer in newDatabase(). The message is how the result
// text must begin, and a row with an empty made expects no new file.
void TestDatabaseFiles::newDatabase_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("made"); // file expected afterwards, relative to the data folder

    // The icon does not tell success from failure: a refused name shows the exclamation mark, but
    // a failed copy shows the same information icon as a finished one.
    const int exclamation = int(MessageIcon::Exclamation);
    const int information = int(MessageIcon::Information);
    QTest::newRow("cancelled") << "cancel" << text::kNoName << exclamation << QString();
    QTest::newRow("empty name") << "empty" << text::kNoName << exclamation << QString();
    QTest::newRow("default database, other letter case")
        << "default" << text::kDuplicateName << exclamation << QString();
    QTest::newRow("default database's name alone, other letter case")
        << "defaultname" << text::kDuplicateName << exclamation << QString();
    QTest::newRow("existing file")
        << "existing" << text::kDuplicateName << exclamation << QString();
    // The current folder already holds a here.mdb in this row. The name is still free, because
    // names without a folder are looked up in the data folder.
    QTest::newRow("name of a file in the current folder is free")
        << "current" << text::kCopied << information << QStringLiteral("here.mdb");
    QTest::newRow("plain word gets .mdb")
        << "word" << text::kCopied << information << QStringLiteral("客户 2024.mdb");
    // The period in v1.2 is enough to keep .mdb from being added, so this copy has no database
    // extension and must still open as one.
    QTest::newRow("a period anywhere keeps the name")
        << "period" << text::kCopied << information << QStringLiteral("v1.2 list");
    QTest::newRow("relative folder inside the data folder")
        << "subfolder" << text::kCopied << information << QStringLiteral("sub/list.mdb");
    // This path is known only at run time, so a marker stands in the table and is swapped for the
    // real path in newDatabase().
    QTest::newRow("full path used as typed")
        << "absolute" << text::kCopied << information << QStringLiteral("<elsewhere>");
    QTest::newRow("missing folder") << "folder" << text::kCopyError << information << QString();
    QTest::newRow("default database held by another program")
        << "locked" << text::kCopyError << information << QString();
    QTest::newRow("default database missing")
        << "nosource" << text::kCopyError << information << QString();
}

// Sets the scene for the row's kind, clicks once, then compares the dialogs and the folder
// listings with what the row expects.
void TestDatabaseFiles::newDatabase()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(int, icon);
    QFETCH(QString, made);

    makeButtons();
    ScriptedDialogService& dialogs = m_test->dialogs;
    // Starts the record afresh, so that the two dialogs counted below both come from the click.
    dialogs.clear();
    if (kind == u"cancel") {
        // No value is a cancelled dialog, while the empty string in the next branch is a confirmed
        // but empty box. Both must end in the same message.
        dialogs.answerInput(std::nullopt);
    } else if (kind == u"empty") {
        dialogs.answerInput(QString());
    } else if (kind == u"default") {
        QString name = defaultDatabase();
        // Swaps the case of every letter in the whole path. On a file system that minds case, no
        // file has that name, so the refusal has to come from comparing it with the default path,
        // not from finding a file.
        for (QChar& c : name)
            c = c.isUpper() ? c.toLower() : c.toUpper();
        dialogs.answerInput(name);
    } else if (kind == u"defaultname") {
        dialogs.answerInput(kDefaultDatabaseName.toLower());
    } else if (kind == u"current") {
        // A file of that name in the current folder is no concern of the copy.
        QFile other(m_test->path(QStringLiteral("here.mdb")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("not a database");
        other.close();
        dialogs.answerInput(QStringLiteral("here"));
    } else if (kind == u"subfolder") {
        // The folder has to be there beforehand. The copy does not create it, as the row with
        // no-such-folder shows.
        QVERIFY(QDir(dataFolder()).mkpath(QStringLiteral("sub")));
        dialogs.answerInput(QStringLiteral("sub/list"));
    } else if (kind == u"absolute") {
        QVERIFY(QDir().mkpath(m_test->path(QStringLiteral("elsewhere"))));
        dialogs.answerInput(m_test->path(QStringLiteral("elsewhere/abs.mdb")));
    } else if (kind == u"existing") {
        QFile taken(inDataFolder(QStringLiteral("taken.mdb")));
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.write("mine");
        taken.close();
        dialogs.answerInput(QStringLiteral("taken"));
    } else if (kind == u"word") {
        dialogs.answerInput(QStringLiteral("客户 2024"));
    } else if (kind == u"period") {
        dialogs.answerInput(QStringLiteral("v1.2 list"));
    } else if (kind == u"folder") {
        dialogs.answerInput(QStringLiteral("no-such-folder/list"));
    } else if (kind == u"nosource") {
        QVERIFY(QFile::remove(defaultDatabase()));
        dialogs.answerInput(QStringLiteral("fresh"));
    }
    // Declared outside the branch so that the lock is still held during the click.
    std::optional<HeldLock> lock;
    if (kind == u"locked") {
        // Waits only 50 ms for the lock instead of the default time, as this row is meant to fail.
        // The default is put back after the click.
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(defaultDatabase());
        QVERIFY(lock->held());
        dialogs.answerInput(QStringLiteral("while-locked"));
    }
    // Listed after the setup, so files made or removed for the row are already counted and only
    // the click can cause a difference.
    const QStringList before = QDir(dataFolder()).entryList(QDir::Files);
    const QStringList currentBefore = QDir::current().entryList(QDir::Files);

    m_server->cmdCreateDatabase->click();
    // Released before the checks below, which may need to read the default database.
    lock.reset();
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);

    const QList<ScriptedDialogService::Shown>& shown = dialogs.shown();
    // Whatever the outcome, there is one question and then one message. A refused name does not
    // bring the question up again.
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown.at(0).kind, ScriptedDialogService::Shown::Kind::Input);
    QCOMPARE(shown.at(0).input.prompt,
             QStringLiteral("请输入新建数据库名称：\r\n\r\n  注意：名称不能重复！"));
    QCOMPARE(shown.at(0).input.defaultText, QString());
    const MessageRequest& result = shown.at(1).message;
    QVERIFY2(result.text.startsWith(message), qPrintable(result.text));
    // Where no copy is expected, made is empty and this is just the data folder. It is used only
    // in the branches for a finished copy.
    const QString madePath = made == u"<elsewhere>"
                                 ? m_test->path(QStringLiteral("elsewhere/abs.mdb"))
                                 : inDataFolder(made);
    // This case has to come first: its row also expects kCopyError and would otherwise get only
    // the looser check below. The message must name the folder in full, though only its relative
    // name was typed.
    if (kind == u"folder")
        QCOMPARE(result.text, message + QStringLiteral("文件夹“%1”不存在。")
                                            .arg(inDataFolder(QStringLiteral("no-such-folder"))));
    else if (message == text::kCopyError)
        QVERIFY(result.text.size() > message.size()); // the description follows directly
    else if (message == text::kCopied)
        QCOMPARE(result.text, message + QStringLiteral("\r\n\r\n") + madePath); // where it is
    else
        QCOMPARE(result.text, message);
    QCOMPARE(int(result.icon), icon);
    QCOMPARE(result.caption, QStringLiteral("Tarvolin"));

    QStringList after = QDir(dataFolder()).entryList(QDir::Files);
    if (!made.isEmpty()) {
        QVERIFY2(QFileInfo(madePath).isFile(), qPrintable(madePath));
        // Takes the expected copy out, so the rest must equal the earlier list. Copies in sub or
        // elsewhere are not in this listing, which does not go into subfolders, and for them
        // nothing is removed.
        after.removeOne(made);
        // The copy is a database with the same rows and the same password.
        const auto opened = openAddressDatabase({madePath, testConnect()});
        QVERIFY2(opened, qPrintable(errorText(opened)));
        QCOMPARE(storedRows(madePath), storedRows(defaultDatabase()));
    }
    // Nothing else appears, here or in the current folder, and an existing
    // file keeps its content.
    QCOMPARE(after, before);
    QCOMPARE(QDir::current().entryList(QDir::Files), currentBefore);
    if (kind == u"existing") {
        QFile taken(inDataFolder(QStringLiteral("taken.mdb")));
        QVERIFY(taken.open(QIODevice::ReadOnly));
        QCOMPARE(taken.readAll(), QByteArray("mine"));
    }
}

void TestDatabaseFiles::newDatabaseTarget_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("target"); // relative to the data folder; empty when refused

    QTest::newRow("plain word") << QStringLiteral("客户") << QStringLiteral("客户.mdb");
    QTest::newRow("default database's name, other letter case")
        << kDefaultDatabaseName.toUpper() << QString();
    QTest::newRow("existing file") << QStringLiteral("taken") << QString();
    QTest::newRow("existing file, other letter case of the name")
        << QStringLiteral("taken.mdb") << QString();
}

// Tests the choice of a name by itself: the function gives back a full path or the refusal,
// without dialogs and without touching the disk.
void TestDatabaseFiles::newDatabaseTarget()
{
    QFETCH(QString, name);
    QFETCH(QString, target);
    QFile taken(inDataFolder(QStringLiteral("taken.mdb")));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();

    // The namespace is needed because this slot has the same name and would hide the function.
    const Result<QString> chosen = tarvolin::newDatabaseTarget(defaultDatabase(), name);
    if (target.isEmpty()) {
        QVERIFY(!chosen);
        QCOMPARE(chosen.error().text, text::kDuplicateName);
    } else {
        // A refusal turns into an empty string here, so it fails the comparison instead of being
        // read as a value.
        QCOMPARE(chosen.value_or(QString()), inDataFolder(target));
    }
    // Choosing the name shows nothing and makes nothing.
    QVERIFY(m_test->dialogs.shown().isEmpty());
    QVERIFY(!QFile::exists(inDataFolder(QStringLiteral("客户.mdb"))));
}

void TestDatabaseFiles::copyHoldsWhatWasJustWritten()
{
    // Another connection writes in write-ahead mode and stays open: its
    // rows are committed but not yet in the main file, where a plain file
    // copy would miss them.
    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(defaultDatabase()).constData(), &writer), SQLITE_OK);
    // With automatic checkpoints off, the new row stays in the write-ahead log. The writer is
    // closed only after the copy, because the last connection to close normally moves the log into
    // the main file.
    QCOMPARE(sqlite3_exec(writer,
                          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                          "INSERT INTO MailList (email) VALUES ('fresh@x.com')",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    const QString target = m_test->path(QStringLiteral("snapshot.Mdb"));
    const Result<> copied = copyDatabaseFile(defaultDatabase(), target);
    // Closed before the result is checked, since a failing QVERIFY2 returns at once and would
    // leave the connection open.
    sqlite3_close(writer);
    QVERIFY2(copied, qPrintable(errorText(copied)));
    QCOMPARE(storedEmails(target),
             (QStringList{QStringLiteral("one@x.com"), QStringLiteral("two@x.com"),
                          QStringLiteral("fresh@x.com")}));
}

void TestDatabaseFiles::copyOntoAFullDiskNamesTheCopy()
{
    SmallDisk disk(m_test->path(QStringLiteral("disk")), 64);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    QVERIFY(disk.fill());
    const QString target = disk.filePath(QStringLiteral("copy.mdb"));

    const Result<> copied = copyDatabaseFile(defaultDatabase(), target);
    QVERIFY(!copied);
    // The message names the file the user asked for, not the one the copy
    // is built in before it takes that name.
    const QString error = copied.error().text;
    QVERIFY2(error.contains(QStringLiteral("磁盘已满")), qPrintable(error));
    QVERIFY2(error.contains(u'\u201c' + target + u'\u201d'), qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral(".part-")), qPrintable(error));
    // A failed copy must clear up after itself: neither the target nor a partly written file may
    // remain.
    QCOMPARE(disk.entries(), QStringList());
}

void TestDatabaseFiles::pickPutsTheFileIntoThePathBox()
{
    makeButtons();
    // A path longer than 50 characters, as most are, goes in whole.
    QVERIFY(QDir().mkpath(m_test->path(QStringLiteral("客户资料/2024 年/华东地区/展会名单"))));
    const QString picked =
        m_test->path(QStringLiteral("客户资料/2024 年/华东地区/展会名单/深圳 LED 展会客户.Mdb"));
    QVERIFY(picked.size() > 50);
    QVERIFY(copyDatabaseFile(defaultDatabase(), picked));
    // Some other text, to show that the pick replaces the whole content of the box.
    m_server->txtData->setText(QStringLiteral("typed"));
    m_test->dialogs.answerFile(picked);
    m_server->cmdSelect->click();

    const ScriptedDialogService::Shown& request = m_test->dialogs.shown().constFirst();
    QCOMPARE(request.kind, ScriptedDialogService::Shown::Kind::OpenFile);
    QCOMPARE(request.file.title, QStringLiteral("打开 数据库格式"));
    QCOMPARE(request.file.filter, QStringLiteral("数据库文件(*.Mdb)"));
    QVERIFY(request.file.fileMustExist);
    QCOMPARE(m_server->txtData->text(), picked);
    // Focus may arrive only after further events, so this keeps trying for a while instead of
    // checking once.
    QTRY_VERIFY(m_server->txtData->hasFocus());
    // Picking alone changes nothing else.
    QCOMPARE(m_test->state().strDataPath, defaultDatabase());
}

// Cancelling has two outcomes. Before any pick the box keeps its text; after one, the earlier pick
// comes back and replaces even what was typed since, here "edited".
void TestDatabaseFiles::cancelledPickOffersTheEarlierPickAgain()
{
    makeButtons();
    m_server->txtData->setText(QStringLiteral("as it was"));
    m_server->cmdSelect->click(); // cancelled on first use
    QCOMPARE(m_server->txtData->text(), QStringLiteral("as it was"));

    const QString picked = m_test->path(QStringLiteral("other.Mdb"));
    QVERIFY(copyDatabaseFile(defaultDatabase(), picked));
    m_test->dialogs.answerFile(picked);
    m_server->cmdSelect->click();
    m_server->txtData->setText(QStringLiteral("edited"));
    m_server->cmdSelect->click(); // cancelled again
    QCOMPARE(m_server->txtData->text(), picked);
    // The dialog is also told to start from the earlier pick.
    QCOMPARE(m_test->dialogs.shown().constLast().file.initialPath, picked);
    QVERIFY(m_test->dialogs.messages().isEmpty());
}

void TestDatabaseFiles::refreshMakesThePickedCopyActive()
{
    makeButtons();
    m_test->dialogs.answerInput(QStringLiteral("copy"));
    m_server->cmdCreateDatabase->click();
    const QString copy = inDataFolder(QStringLiteral("copy.mdb"));
    QCOMPARE(m_server->lbActiveDatabase->toolTip(),
             QStringLiteral("正在使用: ") + defaultDatabase());
    // The third address goes into the copy only, so the grid shows which of the two databases it
    // was filled from.
    QVERIFY(insertRows(copy, {{QStringLiteral("three@x.com"), QString(), QString()}}).isEmpty());

    m_test->dialogs.answerFile(copy);
    m_server->cmdSelect->click();
    m_server->Command1->click();

    QCOMPARE(m_test->state().strDataPath, copy);
    QCOMPARE(m_test->settings().get(userkeys::kDataPath), copy);
    const AddressGrid& grid = m_addresses->grid();
    QCOMPARE(grid.Rows(), 4);
    QCOMPARE(grid.TextMatrix(3, 1), QStringLiteral("two@x.com"));
    QCOMPARE(grid.TextMatrix(2, 1), QStringLiteral("three@x.com"));
    // The only message is the one from making the copy, so a refresh that works says nothing.
    QCOMPARE(m_test->dialogs.messageTexts(),
             QStringList{text::kCopied + QStringLiteral("\r\n\r\n") + copy});
    // The panel shows which database is now in use.
    QCOMPARE(m_server->lbActiveDatabase->toolTip(), QStringLiteral("正在使用: ") + copy);
}

void TestDatabaseFiles::refreshWithEmptyBoxReloadsTheStoredDatabase()
{
    makeButtons();
    m_server->txtData->clear();
    m_server->Command1->click();
    QCOMPARE(m_test->state().strDataPath, defaultDatabase());
    QCOMPARE(m_addresses->grid().Rows(), 3);
    QVERIFY(m_test->dialogs.messages().isEmpty());
}

// A path that leads nowhere must be neither used nor stored: after one warning the state, the
// setting, the grid and the label all show the default database.
void TestDatabaseFiles::refreshWithAMissingFileWarnsAndUsesTheDefault()
{
    makeButtons();
    const QString gone = m_test->path(QStringLiteral("gone.Mdb"));
    m_server->txtData->setText(gone);
    m_server->Command1->click();

    const QList<MessageRequest> shown = m_test->dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].caption, startuptext::kNetworkPathCaption);
    QCOMPARE(shown[0].text, startuptext::kNetworkPathText);
    QCOMPARE(shown[0].icon, MessageIcon::Exclamation);
    QCOMPARE(shown[0].buttons, MessageButtons::Ok);
    QCOMPARE(m_test->state().strDataPath, defaultDatabase());
    QCOMPARE(m_test->settings().get(userkeys::kDataPath), defaultDatabase());
    QCOMPARE(m_addresses->grid().Rows(), 3);
    QCOMPARE(m_server->lbActiveDatabase->toolTip(),
             QStringLiteral("正在使用: ") + defaultDatabase());
}

int main(int argc, char** argv)
{
    // Widgets need a QApplication, and it has to exist before the first of them is made. The value
    // of qExec() becomes the exit code, which is 0 only when no test failed.
    QApplication application(argc, argv);
    TestDatabaseFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_database_files.moc"
