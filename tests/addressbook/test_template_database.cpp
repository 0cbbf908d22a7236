/*
 * Checks the built template MailData.Mdb and the program tarvolin-mkdb, both found in the folder
 * named by TARVOLIN_BIN_DIR. The template is opened with the password from installation.ini, and
 * its columns and query plan are read through sqlite3 directly; test rows go into a copy, so the
 * template keeps its content. The maker runs as a child process and is judged by its exit code and
 * by the files it leaves.
 */
#include "addressbook/address_list.h"
#include "app/installation.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/result_text.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;

class TestTemplateDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void buildMakesAnEmptyAddressTableWithTheInstallationPassword();
    void addressOrderIsServedByAnIndex();
    void makerNeverReplacesAFile();
    void makerTakesAnotherPasswordFromStandardInput();

private:
    int runMaker(const QStringList& arguments, const QByteArray& input = {});
    // SHA-256 of the whole content, so a change of a single byte shows; an empty array if the file
    // cannot be opened.
    static QByteArray digestOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly)
                   ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                   : QByteArray();
    }

    QDir m_bin;
    // Shared by the maker tests for the life of the object, so each of them needs a file name of
    // its own.
    QTemporaryDir m_dir;
};

// Runs once before the tests; if a check fails here, QtTest skips them all.
void TestTemplateDatabase::initTestCase()
{
    m_bin = QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR"));
    QVERIFY(m_bin.exists(QStringLiteral("tarvolin-mkdb")));
}

// Returns the exit code, or -1 if the program did not start, crashed or ran longer than 30
// seconds. On a timeout the QProcess destructor kills the child.
int TestTemplateDatabase::runMaker(const QStringList& arguments, const QByteArray& input)
{
    QProcess maker;
    maker.start(m_bin.filePath(QStringLiteral("tarvolin-mkdb")), arguments);
    maker.write(input);
    // Gives the child the end of its input, without which a program reading to the end would wait
    // until the timeout.
    maker.closeWriteChannel();
    if (!maker.waitForFinished(30000))
        return -1;
    return maker.exitStatus() == QProcess::NormalExit ? maker.exitCode() : -1;
}

void TestTemplateDatabase::buildMakesAnEmptyAddressTableWithTheInstallationPassword()
{
    const QString path = m_bin.filePath(QStringLiteral("MailData.Mdb"));
    const Result<Installation> loaded =
        Installation::load(m_bin.filePath(QStringLiteral("installation.ini")));
    QVERIFY2(loaded, qPrintable(errorText(loaded)));
    const Installation installation = *loaded;
    QVERIFY(!installation.databasePassword.isEmpty());

    const auto opened = openAddressDatabase({path, testConnect(installation.databasePassword)});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    // A wrong password has to be reported with its own text, not as a general failure to open.
    const auto refused = openAddressDatabase({path, testConnect(QStringLiteral("NotThePass"))});
    QVERIFY(!refused);
    QCOMPARE(refused.error().text, dbtext::kWrongPassword);

    // The columns in their order; ID numbered by the database.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.Mdb"));
    QVERIFY(QFile::copy(path, copy));
    // Only email is given, so the IDs have to come from the database, the second greater than the
    // first.
    QCOMPARE(execSql(copy, QStringLiteral("DELETE FROM MailList;"
                                          "INSERT INTO MailList (email) VALUES ('a');"
                                          "INSERT INTO MailList (email) VALUES ('b')")),
             QString());
    const QList<QStringList> rows = storedRows(copy);
    QCOMPARE(rows.size(), 2);
    QVERIFY(rows.at(1).at(0).toLongLong() > rows.at(0).at(0).toLongLong());
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(copy).constData(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT group_concat(name) FROM pragma_table_info('MailList')", -1,
                       &statement, nullptr);
    QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
    // fromUtf8 copies the text, which SQLite frees when the statement is finalized.
    QCOMPARE(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
             QStringLiteral("ID,email,company,product"));
    // Finalize before close: sqlite3_close refuses a connection that still has statements.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

void TestTemplateDatabase::addressOrderIsServedByAnIndex()
{
    const QString path = m_bin.filePath(QStringLiteral("MailData.Mdb"));
    sqlite3* db = nullptr;
    QCOMPARE(
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    // The plan is made without running the query, so the parameter can stay unbound.
    const QByteArray plan =
        "EXPLAIN QUERY PLAN " + addressListStatement(QStringLiteral("email = ?")).toUtf8();
    sqlite3_stmt* statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, plan.constData(), -1, &statement, nullptr), SQLITE_OK);
    QString details;
    // Column 3 of a plan row is its description; a plan can have several rows, so they are joined
    // for the search.
    while (sqlite3_step(statement) == SQLITE_ROW)
        details +=
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    QVERIFY2(details.contains(QStringLiteral("INDEX MailList_email")), qPrintable(details));
    // A temporary B-tree would mean that SQLite sorts the rows itself instead of reading them in
    // index order.
    QVERIFY2(!details.contains(QStringLiteral("TEMP B-TREE")), qPrintable(details));
}

void TestTemplateDatabase::makerNeverReplacesAFile()
{
    const QString target = m_dir.filePath(QStringLiteral("kept.Mdb"));
    QVERIFY(insertRows(makeAddressDatabase(QDir(m_dir.path()), QStringLiteral("kept.Mdb")),
                       {{QStringLiteral("mine@x.com"), QString(), QString()}})
                .isEmpty());
    // Taken after the row is inserted, so it stands for the file as the maker finds it.
    const QByteArray before = digestOf(target);
    const QString installation = m_bin.filePath(QStringLiteral("installation.ini"));

    // An existing target is an error, exit code 1, unless --keep-existing is given, which turns it
    // into success. The file stays the same in both cases.
    QCOMPARE(runMaker({QStringLiteral("--installation"), installation, target}), 1);
    QCOMPARE(digestOf(target), before);
    QCOMPARE(runMaker({QStringLiteral("--installation"), installation,
                       QStringLiteral("--keep-existing"), target}),
             0);
    QCOMPARE(digestOf(target), before);
    QCOMPARE(storedEmails(target), QStringList{QStringLiteral("mine@x.com")});
}

void TestTemplateDatabase::makerTakesAnotherPasswordFromStandardInput()
{
    const QString target = m_dir.filePath(QStringLiteral("other.Mdb"));
    // The newline ends the password and is not part of it, as the open below shows.
    QCOMPARE(runMaker({QStringLiteral("--password-stdin"), target}, "OtherPassw\n"), 0);
    const auto opened = openAddressDatabase({target, testConnect(QStringLiteral("OtherPassw"))});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    // The fixture's default password has to fail, which shows that the one from standard input was
    // used.
    QVERIFY(!openAddressDatabase({target, testConnect()}));
    // Nothing but the database is left in the folder.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("other.Mdb*")}, QDir::Files),
             QStringList{QStringLiteral("other.Mdb")});
}

QTEST_GUILESS_MAIN(TestTemplateDatabase)
#include "test_template_database.moc"
