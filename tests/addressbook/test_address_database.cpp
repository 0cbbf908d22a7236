/*
 * Runs the address record functions and the database engine against real files, and mostly checks
 * the outcome through the fixture's own SQLite connections instead of the code under test. Each
 * test starts from a new database in a temporary folder, which it may fill, reshape with plain
 * SQL, lock or make unwritable. The record functions get a path and connect string per call, so a
 * test changes the file between calls without keeping a connection open. Failures are judged by
 * their message text as well as by the missing result.
 */
#include "addressbook/address_records.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

// QtTest finds the tests as private slots. A slot ending in _data fills the table for the test of
// the same name, which then runs once per row, and init runs before every such run, so rows do not
// see each other's changes.
class TestAddressDatabase : public QObject {
    Q_OBJECT

private slots:
    void init();

    void openRefuses_data();
    void openRefuses();
    void openAcceptsFileWithoutRecordWhenNoPasswordIsSet();

    void valuesAreStoredAndFoundExactly_data();
    void valuesAreStoredAndFoundExactly();
    void lookupAndDeleteIgnoreLetterCase();
    void deleteRemovesEveryMatchAndNothingElse();
    void updateChangesTheRowWithThatIdOnly();
    void columnsInAnotherOrderAreWrittenByName();
    void namesOutsideTheAddressTableAreRefused();

    void lockedFileFailsAfterTheBusyTimeoutThenWorks();
    void refusedStatementIsRolledBack();
    void transactionRollsBackUnlessCommitted();
    void readOnlyFileIsReadButNotWritten();
    void fullDiskIsNamedAsSuch();

    void failedStatementsCarryTheirCause_data();
    void failedStatementsCarryTheirCause();

private:
    // Built anew at each call from the current m_path, with the password the fixture gave the
    // file. Tests of a wrong password or of another file make their own location.
    DatabaseLocation location() const { return {m_path, testConnect()}; }

    // Owns the folder that m_path lies in. Replacing it deletes the previous test's files, so
    // nothing may still keep them from being removed by then.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestAddressDatabase::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    // The timeout belongs to the engine's single instance and outlives a test. Without this reset,
    // the short value set by the locked file test would carry over into the tests after it.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
}

void TestAddressDatabase::openRefuses_data()
{
    // "kind" selects the file that openRefuses prepares, "connect" is the connect string to try,
    // and "description" is a part the error message must contain. "good" has no branch there and
    // stands for the untouched database from init.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("connect");
    QTest::addColumn<QString>("description");

    QTest::newRow("missing file") << "missing" << testConnect() << "找不到数据库文件";
    QTest::newRow("not a database") << "text" << testConnect() << "不是有效的数据库";
    QTest::newRow("a folder") << "folder" << testConnect() << "不是有效的数据库";
    QTest::newRow("an empty file")
        << "empty" << testConnect() << "是空的（0 字节），不是 Tarvolin 的地址数据库";
    // The same text is expected with and without a password: an empty file is reported as empty,
    // not as a wrong password, and it does not count as a database without a password either.
    QTest::newRow("an empty file, no password") << "empty" << QStringLiteral(";UID=;PWD=")
                                                << "是空的（0 字节），不是 Tarvolin 的地址数据库";
    QTest::newRow("wrong password")
        << "good" << testConnect(QStringLiteral("WrongPassw")) << "不是有效的密码。";
    QTest::newRow("no password given")
        << "good" << QStringLiteral(";UID=;PWD=") << "不是有效的密码。";
    // With a password given, a missing record counts as a wrong password. The same file opens when
    // the password is empty, as openAcceptsFileWithoutRecordWhenNoPasswordIsSet shows.
    QTest::newRow("no password record") << "norecord" << testConnect() << "不是有效的密码。";
    QTest::newRow("no MailList") << "notable" << testConnect() << "没有地址表 MailList";
    QTest::newRow("MailList without email") << "nocolumn" << testConnect() << "没有列 email";
}

void TestAddressDatabase::openRefuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, connect);
    QFETCH(QString, description);

    const QDir dir(m_dir->path());
    // The first four kinds point the path at something else in the folder; the last three keep it
    // and damage the good database in place.
    QString path = m_path;
    if (kind == u"missing") {
        path = dir.filePath(QStringLiteral("nothing.Mdb"));
    } else if (kind == u"text") {
        path = dir.filePath(QStringLiteral("notes.Mdb"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content makes this a different case from the empty file: 4096 bytes that do not
        // begin with SQLite's file header.
        file.write(QByteArray(4096, 'x'));
    } else if (kind == u"empty") {
        path = dir.filePath(QStringLiteral("empty.Mdb"));
        QFile file(path);
        // Opening for writing is enough to create the file with 0 bytes; it is closed at the end
        // of the branch.
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == u"folder") {
        path = dir.filePath(QStringLiteral("folder.Mdb"));
        QVERIFY(dir.mkdir(QStringLiteral("folder.Mdb")));
    } else if (kind == u"norecord") {
        QCOMPARE(execSql(path, QStringLiteral("DROP TABLE TarvolinAccess")), QString());
    } else if (kind == u"notable") {
        QCOMPARE(execSql(path, QStringLiteral("DROP TABLE MailList")), QString());
    } else if (kind == u"nocolumn") {
        // The table keeps its name but has "mail" where "email" is expected, so the refusal has to
        // come from a look at the columns and not just at the tables.
        QCOMPARE(execSql(path, QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList "
                                              "(ID INTEGER PRIMARY KEY, mail, company, product)")),
                 QString());
    }

    const Result<std::unique_ptr<Database>> opened = openAddressDatabase({path, connect});
    QVERIFY(!opened);
    const QString error = opened.error().text;
    QVERIFY2(error.contains(description), qPrintable(error));
    // The message is meant for display, so the file's real password must not appear in it.
    QVERIFY(!error.contains(kTestPassword));
    // A failed open never makes a file.
    if (kind == u"missing")
        QVERIFY(!QFile::exists(path));
    // Nor does it write into an empty one.
    if (kind == u"empty")
        QCOMPARE(QFileInfo(path).size(), 0);
}

void TestAddressDatabase::openAcceptsFileWithoutRecordWhenNoPasswordIsSet()
{
    // Made with an empty password, then stripped of its access table. Neither the file nor the
    // connect string asks for a password, so the open has to succeed.
    const QString path =
        makeAddressDatabase(QDir(m_dir->path()), QStringLiteral("open.Mdb"), QString());
    QCOMPARE(execSql(path, QStringLiteral("DROP TABLE TarvolinAccess")), QString());
    const Result<std::unique_ptr<Database>> opened =
        openAddressDatabase({path, QStringLiteral(";UID=;PWD=")});
    QVERIFY2(opened, qPrintable(errorText(opened)));
}

void TestAddressDatabase::valuesAreStoredAndFoundExactly_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("company");

    // The values are chosen to break a statement that pastes them into its text: the quote in this
    // company would end the literal, and the rest would drop the table.
    QTest::newRow("apostrophe") << QStringLiteral("o'brien@mail.ie")
                                << QStringLiteral("O'Brien's Pub'; DROP TABLE MailList; --");
    // These are the wildcards of SQL's LIKE; the next row has those of GLOB. Both must be stored
    // and compared as ordinary characters.
    QTest::newRow("percent and underscore")
        << QStringLiteral("a_b%c@x.com") << QStringLiteral("100% _pure_");
    QTest::newRow("star and question mark") << QStringLiteral("a*b?@x.com") << QStringLiteral("*?");
    QTest::newRow("Chinese") << QStringLiteral("张三@例子.中国")
                             << QStringLiteral("北京某某有限公司");
    // The address is 43 letters plus the 7 characters of "@ab.com", 50 in all. The company is 50
    // characters too but takes 150 bytes in UTF-8, so a limit counted in bytes would show here.
    QTest::newRow("50 characters")
        << QString(43, u'a') + QStringLiteral("@ab.com") << QString(50, u'公');
    QTest::newRow("empty company") << QStringLiteral("plain@x.com") << QString();
}

void TestAddressDatabase::valuesAreStoredAndFoundExactly()
{
    QFETCH(QString, email);
    QFETCH(QString, company);

    // A row that is already there puts the tested one at index 1 below, and lets the row count
    // show that the insert neither replaced nor removed anything.
    QVERIFY(insertRows(m_path,
                       {{QStringLiteral("other@x.com"), QStringLiteral("x"), QStringLiteral("y")}})
                .isEmpty());
    const Result<> inserted =
        insertRecord(location(), email, QStringLiteral("email"), company, QStringLiteral("company"),
                     QString(), QStringLiteral("product"), QStringLiteral("MailList"));
    QVERIFY2(inserted.has_value(), qPrintable(errorText(inserted)));

    const QList<QStringList> rows = storedRows(m_path);
    QCOMPARE(rows.size(), 2);
    // Empty texts are stored as empty texts, never as Null.
    QCOMPARE(rows.at(1).mid(1), (QStringList{email, company, QString()}));

    const Result<bool> found =
        findRecord(location(), email, QStringLiteral("email"), QStringLiteral("MailList"));
    QVERIFY(found.has_value());
    QVERIFY(*found);
    // A pattern character in a value matches only itself.
    const Result<bool> near = findRecord(location(), email.left(email.size() - 1) + u'%',
                                         QStringLiteral("email"), QStringLiteral("MailList"));
    QVERIFY(near.has_value() && !*near);
}

void TestAddressDatabase::lookupAndDeleteIgnoreLetterCase()
{
    QVERIFY(insertRows(m_path, {{QStringLiteral("Mixed.Case@Example.COM"), QStringLiteral("c"),
                                 QStringLiteral("p")}})
                .isEmpty());
    const Result<bool> found = findRecord(location(), QStringLiteral("mixed.case@example.com"),
                                          QStringLiteral("email"), QStringLiteral("MailList"));
    QVERIFY(found.has_value());
    QVERIFY(*found);

    QVERIFY(deleteRecord(location(), QStringLiteral("MIXED.CASE@EXAMPLE.COM"),
                         QStringLiteral("email"), QStringLiteral("MailList"))
                .has_value());
    // The success of the delete proves nothing by itself, since deleting an absent address
    // succeeds as well. The empty table shows that the upper-case spelling matched.
    QVERIFY(storedRows(m_path).isEmpty());
}

void TestAddressDatabase::deleteRemovesEveryMatchAndNothingElse()
{
    // Two spellings of one address surround a row to keep. The last two rows differ only in their
    // email: a non-null empty QString is stored as empty text, a null one as Null.
    QVERIFY(insertRows(m_path, {{QStringLiteral("twice@x.com"), QStringLiteral("1"), QString()},
                                {QStringLiteral("keep@x.com"), QStringLiteral("2"), QString()},
                                {QStringLiteral("TWICE@x.com"), QStringLiteral("3"), QString()},
                                {QStringLiteral(""), QStringLiteral("empty"), QString()},
                                {QString(), QStringLiteral("null"), QString()}})
                .isEmpty());
    QVERIFY(deleteRecord(location(), QStringLiteral("twice@x.com"), QStringLiteral("email"),
                         QStringLiteral("MailList"))
                .has_value());
    // QString() compares equal to any empty text, so the middle entry is the row with the empty
    // email; the Null row reads back as "<null>" and stays distinct.
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("keep@x.com"), QString(), QStringLiteral("<null>")}));

    // The empty value removes the rows holding the empty text, not the Null one.
    QVERIFY(deleteRecord(location(), QString(), QStringLiteral("email"), QStringLiteral("MailList"))
                .has_value());
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("keep@x.com"), QStringLiteral("<null>")}));

    // Finding nothing to delete is a success, not an error, and the two remaining rows stay.
    const Result<> none = deleteRecord(location(), QStringLiteral("absent@x.com"),
                                       QStringLiteral("email"), QStringLiteral("MailList"));
    QVERIFY(none.has_value());
    QCOMPARE(storedRows(m_path).size(), 2);
}

void TestAddressDatabase::updateChangesTheRowWithThatIdOnly()
{
    QVERIFY(
        insertRows(m_path, {{QStringLiteral("a@x.com"), QStringLiteral("A"), QStringLiteral("1")},
                            {QStringLiteral("b@x.com"), QStringLiteral("B"), QStringLiteral("2")}})
            .isEmpty());
    // Takes the ID from the second stored row instead of assuming how IDs are numbered.
    const qint64 id = storedRows(m_path).at(1).at(0).toLongLong();
    const Result<> updated =
        updateRecord(location(), id, QStringLiteral("email"), QStringLiteral("company"),
                     QStringLiteral("product"), QStringLiteral("new'@x.com"), QStringLiteral("N"),
                     QString(), QStringLiteral("MailList"));
    QVERIFY2(updated.has_value(), qPrintable(errorText(updated)));
    // mid(1) drops the ID and leaves email, company and product. The first row is compared as
    // well, to catch an update that reaches beyond the given ID.
    QCOMPARE(storedRows(m_path).at(0).mid(1),
             (QStringList{QStringLiteral("a@x.com"), QStringLiteral("A"), QStringLiteral("1")}));
    QCOMPARE(storedRows(m_path).at(1).mid(1),
             (QStringList{QStringLiteral("new'@x.com"), QStringLiteral("N"), QString()}));

    const auto before = storedRows(m_path);
    // No row has this ID. The update still reports success, and comparing the whole table shows
    // that it neither changed nor added a row.
    QVERIFY(updateRecord(location(), id + 100, QStringLiteral("email"), QStringLiteral("company"),
                         QStringLiteral("product"), QStringLiteral("z"), QStringLiteral("z"),
                         QStringLiteral("z"), QStringLiteral("MailList"))
                .has_value());
    QCOMPARE(storedRows(m_path), before);
}

void TestAddressDatabase::columnsInAnotherOrderAreWrittenByName()
{
    // The email column comes last here and the company first. An insert relying on column position
    // would mix up the values, while storedRows selects by name and would reveal it.
    QCOMPARE(execSql(m_path, QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (company "
                                            "TEXT, ID INTEGER PRIMARY KEY, product TEXT, email "
                                            "TEXT COLLATE NOCASE)")),
             QString());
    QVERIFY(insertRecord(location(), QStringLiteral("e@x.com"), QStringLiteral("email"),
                         QStringLiteral("Co"), QStringLiteral("company"), QStringLiteral("Pr"),
                         QStringLiteral("product"), QStringLiteral("MailList"))
                .has_value());
    QCOMPARE(storedRows(m_path).at(0).mid(1),
             (QStringList{QStringLiteral("e@x.com"), QStringLiteral("Co"), QStringLiteral("Pr")}));
}

void TestAddressDatabase::namesOutsideTheAddressTableAreRefused()
{
    // SQL parameters can stand for values but not for column or table names, so a name used in a
    // statement becomes part of its text. This one would turn the condition into one that matches
    // more than the given value, and has to be refused; so does a table other than the address
    // table below.
    const Result<> result =
        deleteRecord(location(), QStringLiteral("x"), QStringLiteral("email = email OR 1"),
                     QStringLiteral("MailList"));
    QVERIFY(!result.has_value());
    QVERIFY(!insertRecord(location(), QStringLiteral("a"), QStringLiteral("email"),
                          QStringLiteral("b"), QStringLiteral("company"), QStringLiteral("c"),
                          QStringLiteral("product"), QStringLiteral("sqlite_master"))
                 .has_value());
}

void TestAddressDatabase::lockedFileFailsAfterTheBusyTimeoutThenWorks()
{
    // Keeps the wait for the lock to about a tenth of a second instead of the engine's default.
    DatabaseEngine::instance().setBusyTimeout(100);
    {
        // The inner scope matters: the lock's destructor rolls back and closes its connection at
        // the closing brace, so the same insert can succeed right after it.
        HeldLock lock(m_path);
        QVERIFY(lock.held());
        const Result<> result =
            insertRecord(location(), QStringLiteral("a@x.com"), QStringLiteral("email"), QString(),
                         QStringLiteral("company"), QString(), QStringLiteral("product"),
                         QStringLiteral("MailList"));
        QVERIFY(!result.has_value());
        QVERIFY2(result.error().text.contains(dbtext::locked(m_path)),
                 qPrintable(errorText(result)));
    }
    QVERIFY(insertRecord(location(), QStringLiteral("a@x.com"), QStringLiteral("email"), QString(),
                         QStringLiteral("company"), QString(), QStringLiteral("product"),
                         QStringLiteral("MailList"))
                .has_value());
    // Exactly one row: the attempt that timed out left nothing behind and was not carried out
    // later.
    QCOMPARE(storedEmails(m_path), QStringList{QStringLiteral("a@x.com")});
}

void TestAddressDatabase::refusedStatementIsRolledBack()
{
    // A file whose rules refuse an empty company, as another tool may have made it.
    QCOMPARE(execSql(m_path,
                     QStringLiteral("DROP TABLE MailList; CREATE TABLE MailList (ID INTEGER "
                                    "PRIMARY KEY, email TEXT, company TEXT CHECK (company <> ''), "
                                    "product TEXT)")),
             QString());
    // The empty company must arrive as empty text to break the rule. As Null it would pass,
    // because SQL takes a CHECK whose result is Null as satisfied.
    const Result<> refused =
        insertRecord(location(), QStringLiteral("a@x.com"), QStringLiteral("email"), QString(),
                     QStringLiteral("company"), QString(), QStringLiteral("product"),
                     QStringLiteral("MailList"));
    QVERIFY(!refused.has_value());
    // The engine's own wording has to survive in the message, so that the user learns which kind
    // of rule refused the row.
    QVERIFY2(refused.error().text.contains(QStringLiteral("CHECK")),
             qPrintable(errorText(refused)));
    // Nothing is left half done: no row, and no lock that would keep
    // another writer waiting.
    QVERIFY(storedRows(m_path).isEmpty());
    // BEGIN IMMEDIATE asks for the write lock at once, and execSql sets no busy timeout, so a lock
    // left by the refused insert would come back as an error text here.
    QCOMPARE(execSql(m_path, QStringLiteral("BEGIN IMMEDIATE; COMMIT")), QString());
}

void TestAddressDatabase::transactionRollsBackUnlessCommitted()
{
    // Works on one open connection instead of the record functions, because what counts is the
    // state of that connection between two transactions.
    Result<std::unique_ptr<Database>> opened = openAddressDatabase(location());
    QVERIFY2(opened, qPrintable(errorText(opened)));
    const std::unique_ptr<Database> database = std::move(*opened);
    QString error;
    const QString insert = QStringLiteral("INSERT INTO MailList (email) VALUES (?)");
    {
        Transaction transaction(*database);
        QVERIFY(transaction.begin(&error));
        // This insert succeeds, and the next statement fails on a missing table. The scope then
        // ends without a commit, so the destructor has to undo the good insert as well.
        QVERIFY(database->execute(insert, {QStringLiteral("gone@x.com")}, &error));
        QVERIFY(
            !database->execute(QStringLiteral("INSERT INTO NoSuchTable VALUES (1)"), {}, &error));
    }
    {
        // The connection is out of the transaction: a new one can begin.
        Transaction transaction(*database);
        QVERIFY2(transaction.begin(&error), qPrintable(error));
        QVERIFY(database->execute(insert, {QStringLiteral("kept@x.com")}, &error));
        QVERIFY(transaction.commit(&error));
    }
    // Read through a second connection while the first is still open, so it sees committed rows
    // only: "kept" is there and "gone" is not.
    QCOMPARE(storedEmails(m_path), QStringList{QStringLiteral("kept@x.com")});
}

void TestAddressDatabase::readOnlyFileIsReadButNotWritten()
{
    // The row has to go in before the file becomes immutable, to give the later lookup something
    // to find.
    QVERIFY(insertRows(m_path, {{QStringLiteral("a@x.com"), QString(), QString()}}).isEmpty());
    // Permission bits do not bind root, the immutable attribute does.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), m_path}) != 0)
        QSKIP("chattr cannot make the file read-only here");
    // Runs on every way out, including the early return of a failed QVERIFY. With the attribute
    // still set, the temporary folder could not delete the file.
    const auto writable = qScopeGuard([this] {
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
    });

    const Result<bool> found = findRecord(location(), QStringLiteral("A@X.COM"),
                                          QStringLiteral("email"), QStringLiteral("MailList"));
    QVERIFY2(found.has_value(), qPrintable(errorText(found)));
    QVERIFY(*found);
    const Result<> refused =
        insertRecord(location(), QStringLiteral("b@x.com"), QStringLiteral("email"), QString(),
                     QStringLiteral("company"), QString(), QStringLiteral("product"),
                     QStringLiteral("MailList"));
    QVERIFY(!refused.has_value());
    // Compares the whole message, so the cause must be named as a read-only file and not just as a
    // failed write.
    QCOMPARE(refused.error().text, dbtext::readOnly(m_path));
}

void TestAddressDatabase::fullDiskIsNamedAsSuch()
{
    test::SmallDisk disk(m_dir->filePath(QStringLiteral("disk")), 512);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString onDisk = disk.filePath(QStringLiteral("MailData.Mdb"));
    // The copy has to be made before the disk is filled, while there is still room for it.
    QVERIFY(QFile::copy(m_path, onDisk));
    QVERIFY(disk.fill());

    // The company has 1 << 16 = 65536 characters, so the row needs far more room than a short one
    // that might fit into space the file already has.
    const Result<> refused =
        insertRecord(DatabaseLocation{onDisk, testConnect()}, QStringLiteral("b@x.com"),
                     QStringLiteral("email"), QString(1 << 16, u'x'), QStringLiteral("company"),
                     QString(), QStringLiteral("product"), QStringLiteral("MailList"));
    QVERIFY(!refused.has_value());
    QCOMPARE(refused.error().text, dbtext::diskFull(onDisk));

    const QString copy = disk.filePath(QStringLiteral("copy.Mdb"));
    const Result<> copied = DatabaseEngine::instance().copyDatabase(m_path, copy);
    QVERIFY(!copied);
    // The message names the target, which lies on the full disk, and not the source of the copy.
    QCOMPARE(copied.error().text, dbtext::diskFull(copy));
}

void TestAddressDatabase::failedStatementsCarryTheirCause_data()
{
    // Each name selects a branch in failedStatementsCarryTheirCause. "deleteMany" has no test of
    // its own and is handled by the final else, so a new name needs a branch before that one.
    QTest::addColumn<QString>("procedure");
    QTest::newRow("insert") << "insert";
    QTest::newRow("update") << "update";
    QTest::newRow("find") << "find";
    QTest::newRow("find other") << "findOther";
    QTest::newRow("delete") << "delete";
    QTest::newRow("delete several") << "deleteMany";
}

void TestAddressDatabase::failedStatementsCarryTheirCause()
{
    QFETCH(QString, procedure);

    // The window names the command in the title of its box; the statement
    // gives the cause, and shows nothing itself.
    const DatabaseLocation wrong{m_path, testConnect(QStringLiteral("WrongPassw"))};
    const QString email = QStringLiteral("email");
    const QString table = QStringLiteral("MailList");
    Result<> outcome;
    if (procedure == u"insert") {
        outcome = insertRecord(wrong, QStringLiteral("a"), email, QStringLiteral("b"),
                               QStringLiteral("company"), QStringLiteral("c"),
                               QStringLiteral("product"), table);
    } else if (procedure == u"update") {
        outcome =
            updateRecord(wrong, 1, email, QStringLiteral("company"), QStringLiteral("product"),
                         QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), table);
    } else if (procedure == u"find" || procedure == u"findOther") {
        // The two lookups return Result<bool>, so only their error is carried over. If one
        // succeeded, outcome would stay as it was created and the check at the end would fail.
        const Result<bool> found =
            procedure == u"find" ? findRecord(wrong, QStringLiteral("a"), email, table)
                                 : findOtherRecord(wrong, QStringLiteral("a"), email, table, 1);
        if (!found)
            outcome = std::unexpected(found.error());
    } else if (procedure == u"delete") {
        outcome = deleteRecord(wrong, QStringLiteral("a"), email, table);
    } else {
        outcome = deleteRecords(wrong, {QStringLiteral("a")}, email, table);
    }

    QVERIFY(!outcome);
    // All six procedures must give this exact text, with nothing added about the command that was
    // running.
    QCOMPARE(outcome.error().text, dbtext::kWrongPassword);
}

// Supplies a main() with a QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, so its moc output has to be included below.
QTEST_GUILESS_MAIN(TestAddressDatabase)
#include "test_address_database.moc"
