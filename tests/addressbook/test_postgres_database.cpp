// The address database on a PostgreSQL server: a private server started for
// the test, the schema made by the program as the database's owner, and the
// statements run as a role that may only read and write the tables. The
// record tables run against the file and the server alike.

#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/address_schema.h"
#include "addressbook/postgres_database.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/postgres_server.h"
#include "tests/support/result_text.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarvolin;
using namespace tarvolin::test;

Q_DECLARE_METATYPE(tarvolin::ContentFilter)

namespace {

const QString kFile = QStringLiteral("file");
const QString kServer = QStringLiteral("postgresql");

} // namespace

class TestPostgresDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void parametersAreNumberedOutsideQuotes_data();
    void parametersAreNumberedOutsideQuotes();
    void serverAnswersTheUserRole();

    void lookupAndDeleteFoldAsciiLettersOnly_data();
    void lookupAndDeleteFoldAsciiLettersOnly();
    void valuesAreStoredExactly_data();
    void valuesAreStoredExactly();
    void filterFoldsAsciiLettersOnly_data();
    void filterFoldsAsciiLettersOnly();
    void sameAddressTwiceIsRefusedByTheIndex();
    void desksAddingOneAddressAtOnceGetOneRow();
    void lostServerIsNamedAndNothingIsHalfWritten();
    void userRoleMayNotChangeTheSchema();
    void preparedStatementRunsManyTimes();

    void openRefuses_data();
    void openRefuses();
    void tlsChecksTheServerCertificate_data();
    void tlsChecksTheServerCertificate();

private:
    // A new, empty address database of the engine: a file, or a database
    // on the server with the program's schema, reached as the user role.
    DatabaseLocation newAddressBook(const QString& engine);
    QStringList storedEmails(const DatabaseLocation& location);
    void addEngineColumn();

    PostgresServer m_server;
    // A second server, for the TLS connections, made on first use.
    PostgresServer m_tlsServer;
    TestCertificates m_certificates;
    QTemporaryDir m_files;
    QString m_passwordFile;
    int m_databases = 0;
    // The address books of the filter table, one per engine, filled once.
    QHash<QString, DatabaseLocation> m_filterBooks;
};

void TestPostgresDatabase::initTestCase()
{
    if (!PostgresServer::available())
        QSKIP("the PostgreSQL server programs (Debian package postgresql) are not installed");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    // The passwords of the roles, found by libpq in its password file.
    m_passwordFile = m_files.filePath(QStringLiteral("pgpass"));
    QFile file(m_passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (const auto& [role, password] :
         {std::pair{PostgresServer::kOwner, PostgresServer::kOwnerPassword},
          std::pair{PostgresServer::kUser, PostgresServer::kUserPassword}})
        file.write(QStringLiteral("127.0.0.1:%1:*:%2:%3\n")
                       .arg(m_server.port())
                       .arg(QString::fromLatin1(role), QString::fromLatin1(password))
                       .toUtf8());
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    qputenv("PGPASSFILE", QFile::encodeName(m_passwordFile));
    qunsetenv("PGPASSWORD");
}

void TestPostgresDatabase::cleanupTestCase()
{
    m_server.stop();
    m_tlsServer.stop();
}

DatabaseLocation TestPostgresDatabase::newAddressBook(const QString& engine)
{
    if (engine == kFile) {
        const QString path = m_files.filePath(QStringLiteral("book%1.mdb").arg(++m_databases));
        const Result<> made = createAddressDatabase(path, QStringLiteral("pw"));
        if (!made)
            qWarning("%s", qPrintable(made.error().text));
        return {path, QStringLiteral(";UID=;PWD=pw")};
    }
    const QString name = QStringLiteral("book%1").arg(++m_databases);
    QString error;
    if (!m_server.createDatabase(name, &error))
        qWarning("%s", qPrintable(error));
    const Result<> made = createAddressDatabase(m_server.url(name, PostgresServer::kOwner), {});
    if (!made)
        qWarning("%s", qPrintable(made.error().text));
    return {m_server.url(name, PostgresServer::kUser), QString()};
}

QStringList TestPostgresDatabase::storedEmails(const DatabaseLocation& location)
{
    QStringList emails;
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return {QStringLiteral("<%1>").arg(database.error().text)};
    auto rows = query(**database, QStringLiteral("SELECT email FROM MailList ORDER BY ID"));
    if (!rows)
        return {QStringLiteral("<%1>").arg(rows.error().text)};
    for (; !(*rows)->eof(); (*rows)->moveNext(nullptr))
        emails.append((*rows)->isNull(0) ? QStringLiteral("<null>") : (*rows)->text(0));
    return emails;
}

void TestPostgresDatabase::addEngineColumn()
{
    QTest::addColumn<QString>("engine");
}

void TestPostgresDatabase::parametersAreNumberedOutsideQuotes_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("numbered");
    QTest::addColumn<int>("count");

    QTest::newRow("plain") << QStringLiteral("SELECT * FROM t WHERE a = ? AND b = ?")
                           << QStringLiteral("SELECT * FROM t WHERE a = $1 AND b = $2") << 2;
    QTest::newRow("in a text") << QStringLiteral("SELECT '?', 'it''s ?' FROM t WHERE a = ?")
                               << QStringLiteral("SELECT '?', 'it''s ?' FROM t WHERE a = $1") << 1;
    QTest::newRow("in a name") << QStringLiteral("SELECT \"a?\" FROM t WHERE b = ?")
                               << QStringLiteral("SELECT \"a?\" FROM t WHERE b = $1") << 1;
    QTest::newRow("in a comment") << QStringLiteral("SELECT ? -- why?\nFROM t WHERE a = ?")
                                  << QStringLiteral("SELECT $1 -- why?\nFROM t WHERE a = $2") << 2;
    QTest::newRow("none") << QStringLiteral("SELECT 1") << QStringLiteral("SELECT 1") << 0;
}

void TestPostgresDatabase::parametersAreNumberedOutsideQuotes()
{
    QFETCH(QString, sql);
    QFETCH(QString, numbered);
    QFETCH(int, count);
    int found = -1;
    QCOMPARE(numberedParameters(sql, &found), numbered);
    QCOMPARE(found, count);
}

void TestPostgresDatabase::serverAnswersTheUserRole()
{
    QString error;
    QVERIFY2(m_server.createDatabase(QStringLiteral("answers"), &error), qPrintable(error));
    Result<std::unique_ptr<Database>> database = openPostgresDatabase(
        m_server.url(QStringLiteral("answers"), PostgresServer::kUser), QString());
    QVERIFY2(database, qPrintable(errorText(database)));
    QCOMPARE((*database)->engine(), Database::Engine::Postgres);
    auto rows = query(**database, QStringLiteral("SELECT current_user, ? + 1, ?"),
                      {qint64(41), QStringLiteral("张三")});
    QVERIFY2(rows, qPrintable(errorText(rows)));
    QCOMPARE((*rows)->text(0), QString::fromLatin1(PostgresServer::kUser));
    QCOMPARE((*rows)->integer(1), std::optional<qint64>(42));
    QCOMPARE((*rows)->kind(1), RecordSet::Kind::Number);
    QCOMPARE((*rows)->text(2), QStringLiteral("张三"));
    QVERIFY((*rows)->moveNext(nullptr));
    QVERIFY((*rows)->eof());

    // A text that the server cannot hold is refused, not cut short.
    const QString zero = QStringLiteral("a") + QChar() + QStringLiteral("b@x.com");
    const Result<std::unique_ptr<RecordSet>> refused =
        query(**database, QStringLiteral("SELECT ?"), {zero});
    QVERIFY(!refused);
    QCOMPARE(refused.error().text, pgtext::kZeroCharacter);
    const std::unique_ptr<PreparedStatement> statement =
        (*database)->prepare(QStringLiteral("SELECT ?"), &error);
    QVERIFY2(statement, qPrintable(error));
    const QByteArray bytes = zero.toUtf8();
    QVERIFY(!statement->bindText(1, std::string_view(bytes.constData(), std::size_t(bytes.size())),
                                 &error));
    QCOMPARE(error, pgtext::kZeroCharacter);
}

void TestPostgresDatabase::lookupAndDeleteFoldAsciiLettersOnly_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("looked");
    QTest::addColumn<bool>("same");

    struct Case {
        const char* name;
        QString stored;
        QString looked;
        bool same;
    };
    const QList<Case> cases{
        {"ASCII letters", QStringLiteral("Anna.Lee@Example.COM"),
         QStringLiteral("anna.lee@example.com"), true},
        {"exact", QStringLiteral("a@x.com"), QStringLiteral("a@x.com"), true},
        {"accented letter", QStringLiteral("Émile@x.fr"), QStringLiteral("émile@x.fr"), false},
        {"Cyrillic", QStringLiteral("Иван@x.ru"), QStringLiteral("иван@x.ru"), false},
        {"full-width", QStringLiteral("ＡＢ@x.cn"), QStringLiteral("ａｂ@x.cn"), false},
        {"sharp s", QStringLiteral("straße@x.de"), QStringLiteral("STRASSE@x.de"), false},
        {"dotless i", QStringLiteral("ı@x.tr"), QStringLiteral("I@x.tr"), false},
        {"pattern characters", QStringLiteral("a_b%c@x.com"), QStringLiteral("aXbYc@x.com"), false},
    };
    for (const QString& engine : {kFile, kServer}) {
        for (const Case& c : cases)
            QTest::addRow("%s, %s", qPrintable(engine), c.name)
                << engine << c.stored << c.looked << c.same;
    }
}

void TestPostgresDatabase::lookupAndDeleteFoldAsciiLettersOnly()
{
    QFETCH(QString, engine);
    QFETCH(QString, stored);
    QFETCH(QString, looked);
    QFETCH(bool, same);

    const DatabaseLocation book = newAddressBook(engine);
    const QString table = addresstable::kTable;
    const QString email = addresstable::kEmail;
    for (const QString& address : {stored, QStringLiteral("other@x.com")}) {
        const Result<> added =
            insertRecord(book, address, email, QStringLiteral("c"), addresstable::kCompany,
                         QString(), addresstable::kProduct, table);
        QVERIFY2(added, qPrintable(errorText(added)));
    }
    const Result<bool> found = findRecord(book, looked, email, table);
    QVERIFY2(found, qPrintable(errorText(found)));
    QCOMPARE(*found, same);

    const Result<> deleted = deleteRecord(book, looked, email, table);
    QVERIFY2(deleted, qPrintable(errorText(deleted)));
    QCOMPARE(storedEmails(book), same ? QStringList{QStringLiteral("other@x.com")}
                                      : QStringList({stored, QStringLiteral("other@x.com")}));
}

void TestPostgresDatabase::valuesAreStoredExactly_data()
{
    addEngineColumn();
    for (const QString& engine : {kFile, kServer})
        QTest::newRow(qPrintable(engine)) << engine;
}

void TestPostgresDatabase::valuesAreStoredExactly()
{
    QFETCH(QString, engine);
    const DatabaseLocation book = newAddressBook(engine);
    const QString table = addresstable::kTable;
    const QStringList emails{QStringLiteral("o'brien@mail.ie"), QStringLiteral("张三@例子.中国"),
                             QStringLiteral("what?@x.com"), QString()};
    for (const QString& address : emails) {
        const Result<> added = insertRecord(
            book, address, addresstable::kEmail, QStringLiteral("'; DROP TABLE MailList; --"),
            addresstable::kCompany, QString(), addresstable::kProduct, table);
        QVERIFY2(added, qPrintable(errorText(added)));
    }
    // Empty texts stay empty texts, never Null.
    QCOMPARE(storedEmails(book), emails);

    qint64 id = -1;
    {
        const Result<std::unique_ptr<Database>> database = openAddressDatabase(book);
        QVERIFY2(database, qPrintable(errorText(database)));
        auto rows = query(**database,
                          QStringLiteral("SELECT ID, company, product FROM MailList "
                                         "WHERE email = ?"),
                          {QStringLiteral("what?@x.com")});
        QVERIFY2(rows, qPrintable(errorText(rows)));
        QVERIFY(!(*rows)->eof());
        id = (*rows)->integer(0).value_or(-1);
        QVERIFY(id > 0);
        QCOMPARE((*rows)->text(1), QStringLiteral("'; DROP TABLE MailList; --"));
        QVERIFY(!(*rows)->isNull(2));
        QCOMPARE((*rows)->text(2), QString());
    }

    const Result<> updated =
        updateRecord(book, id, addresstable::kEmail, addresstable::kCompany, addresstable::kProduct,
                     QStringLiteral("new@x.com"), QStringLiteral("N"), QStringLiteral("P"), table);
    QVERIFY2(updated, qPrintable(errorText(updated)));
    QCOMPARE(storedEmails(book).at(2), QStringLiteral("new@x.com"));
}

void TestPostgresDatabase::filterFoldsAsciiLettersOnly_data()
{
    addEngineColumn();
    QTest::addColumn<ContentFilter>("content");
    QTest::addColumn<qint64>("count");

    struct Case {
        const char* name;
        ContentFilter content;
        qint64 count;
    };
    const QString none;
    const QList<Case> cases{
        {"exact, ASCII letters of another case",
         {QStringLiteral("anna@EXAMPLE.com"), none, none, false},
         1},
        {"exact, accented letter of another case",
         {QStringLiteral("émile@x.fr"), none, none, false},
         0},
        {"exact is not contained", {QStringLiteral("anna"), none, none, false}, 0},
        {"contained, ASCII letter of another case",
         {none, QStringLiteral("müller"), none, true},
         1},
        {"contained, umlaut of another case", {none, QStringLiteral("MÜLLER"), none, true}, 0},
        {"% is no wildcard", {none, QStringLiteral("10%"), none, true}, 1},
        {"* is any run", {none, QStringLiteral("1*off"), none, true}, 2},
        {"? is one character", {none, QStringLiteral("1?0"), none, true}, 1},
        {"_ is no wildcard", {none, QStringLiteral("1_0"), none, true}, 0},
        {"Chinese", {none, none, QStringLiteral("医"), true}, 1},
        {"two tests", {QStringLiteral("B@X.COM"), none, QStringLiteral("P"), false}, 1},
    };
    for (const QString& engine : {kFile, kServer}) {
        for (const Case& c : cases)
            QTest::addRow("%s, %s", qPrintable(engine), c.name) << engine << c.content << c.count;
    }
}

void TestPostgresDatabase::filterFoldsAsciiLettersOnly()
{
    QFETCH(QString, engine);
    QFETCH(ContentFilter, content);
    QFETCH(qint64, count);

    QHash<QString, DatabaseLocation>& books = m_filterBooks;
    if (!books.contains(engine)) {
        const DatabaseLocation book = newAddressBook(engine);
        for (const QStringList& row :
             {QStringList{QStringLiteral("Anna@Example.com"), QStringLiteral("Müller GmbH"),
                          QStringLiteral("医疗器械")},
              QStringList{QStringLiteral("b@x.com"), QStringLiteral("10% off"),
                          QStringLiteral("p")},
              QStringList{QStringLiteral("Émile@x.fr"), QStringLiteral("100 off"), QString()}}) {
            const Result<> added = insertRecord(book, row.at(0), addresstable::kEmail, row.at(1),
                                                addresstable::kCompany, row.at(2),
                                                addresstable::kProduct, addresstable::kTable);
            QVERIFY2(added, qPrintable(errorText(added)));
        }
        books.insert(engine, book);
    }
    RecipientSelection selection;
    selection.content = content;
    const Result<qint64> counted = countAddresses(books.value(engine), selection);
    QVERIFY2(counted, qPrintable(errorText(counted)));
    QCOMPARE(*counted, count);
}

void TestPostgresDatabase::sameAddressTwiceIsRefusedByTheIndex()
{
    const DatabaseLocation book = newAddressBook(kServer);
    const QString table = addresstable::kTable;
    auto add = [&](const QString& address) {
        return insertRecord(book, address, addresstable::kEmail, QString(), addresstable::kCompany,
                            QString(), addresstable::kProduct, table);
    };
    QVERIFY(add(QStringLiteral("Dup@Example.com")));
    const Result<> again = add(QStringLiteral("dup@EXAMPLE.COM"));
    QVERIFY(!again);
    QCOMPARE(again.error().text, pgtext::kDuplicate);
    // Other letters than A-Z make another address; empty addresses are many.
    QVERIFY(add(QStringLiteral("dÜp@example.com")));
    QVERIFY(add(QStringLiteral("düp@example.com")));
    QVERIFY(add(QString()));
    QVERIFY(add(QString()));
    QCOMPARE(storedEmails(book).size(), 5);

    // An address changed into one that is there already is refused too.
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(book);
    QVERIFY2(database, qPrintable(errorText(database)));
    auto id = query(**database, QStringLiteral("SELECT max(ID) FROM MailList"));
    QVERIFY(id);
    const Result<> changed = updateRecord(book, (*id)->integer(0).value_or(0), addresstable::kEmail,
                                          addresstable::kCompany, addresstable::kProduct,
                                          QStringLiteral("DUP@example.com"), {}, {}, table);
    QVERIFY(!changed);
    QCOMPARE(changed.error().text, pgtext::kDuplicate);
}

void TestPostgresDatabase::desksAddingOneAddressAtOnceGetOneRow()
{
    const DatabaseLocation book = newAddressBook(kServer);
    constexpr int kDesks = 8;
    std::vector<Result<>> outcomes(kDesks);
    std::atomic<int> ready{0};
    {
        std::vector<std::jthread> desks;
        for (int d = 0; d < kDesks; ++d) {
            desks.emplace_back([&, d] {
                // Each its own spelling, all one address; started together.
                const QString address =
                    d % 2 ? QStringLiteral("same@example.com") : QStringLiteral("SAME@Example.com");
                ready.fetch_add(1);
                while (ready.load() < kDesks)
                    std::this_thread::yield();
                outcomes[std::size_t(d)] = insertRecord(
                    book, address, addresstable::kEmail, QString::number(d), addresstable::kCompany,
                    QString(), addresstable::kProduct, addresstable::kTable);
            });
        }
    }
    int added = 0;
    for (const Result<>& outcome : outcomes) {
        if (outcome)
            ++added;
        else
            QCOMPARE(outcome.error().text, pgtext::kDuplicate);
    }
    QCOMPARE(added, 1);
    QCOMPARE(storedEmails(book).size(), 1);
}

void TestPostgresDatabase::lostServerIsNamedAndNothingIsHalfWritten()
{
    PostgresServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(server.createDatabase(QStringLiteral("lost"), &error), qPrintable(error));
    qputenv("PGPASSWORD", PostgresServer::kOwnerPassword);
    const QString url = server.url(QStringLiteral("lost"), PostgresServer::kOwner);
    QVERIFY(createAddressDatabase(url, {}));
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({url, QString()});
    qunsetenv("PGPASSWORD");
    QVERIFY2(opened, qPrintable(errorText(opened)));
    Database& database = **opened;
    {
        Transaction transaction(database);
        QVERIFY(transaction.begin(&error));
        QVERIFY(database.execute(QStringLiteral("INSERT INTO MailList (email) VALUES (?)"),
                                 {QStringLiteral("half@x.com")}, &error));
        server.stop();
        QVERIFY(!database.execute(QStringLiteral("INSERT INTO MailList (email) VALUES (?)"),
                                  {QStringLiteral("other@x.com")}, &error));
        QVERIFY2(error.startsWith(QStringLiteral("无法连接数据库服务器")), qPrintable(error));
        QVERIFY(!transaction.commit(&error));
    } // the rollback of a lost connection does not hang or crash

    QVERIFY2(server.restart(&error), qPrintable(error));
    qputenv("PGPASSWORD", PostgresServer::kOwnerPassword);
    const QStringList rows = storedEmails({url, QString()});
    qunsetenv("PGPASSWORD");
    QCOMPARE(rows, QStringList());
}

void TestPostgresDatabase::userRoleMayNotChangeTheSchema()
{
    const DatabaseLocation book = newAddressBook(kServer);
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(book);
    QVERIFY2(database, qPrintable(errorText(database)));
    for (const QString& sql :
         {QStringLiteral("CREATE TABLE Other (a integer)"), QStringLiteral("DROP TABLE MailList"),
          QStringLiteral("ALTER TABLE MailList DROP COLUMN company")}) {
        const Result<> refused = run(**database, sql);
        QVERIFY2(!refused, qPrintable(sql));
        QVERIFY2(refused.error().text.startsWith(pgtext::noRights(QString())),
                 qPrintable(refused.error().text));
    }
    // The schema cannot be made twice.
    QVERIFY(!createAddressDatabase(
        QString(book.path).replace(QString::fromLatin1(PostgresServer::kUser),
                                   QString::fromLatin1(PostgresServer::kOwner)),
        {}));
}

void TestPostgresDatabase::preparedStatementRunsManyTimes()
{
    const DatabaseLocation book = newAddressBook(kServer);
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(book);
    QVERIFY2(opened, qPrintable(errorText(opened)));
    Database& database = **opened;

    QString error;
    Transaction transaction(database);
    QVERIFY2(transaction.beginWrite(&error), qPrintable(error));
    const std::unique_ptr<PreparedStatement> insert =
        database.prepare(QStringLiteral("INSERT INTO MailList (email, company, product) "
                                        "VALUES (?, ?, ?)"),
                         &error);
    QVERIFY2(insert, qPrintable(error));
    for (int i = 0; i < 200; ++i) {
        const QByteArray email = QStringLiteral("用户%1@x.com").arg(i).toUtf8();
        QVERIFY2(insert->bindText(1, std::string_view(email.constData(), std::size_t(email.size())),
                                  &error),
                 qPrintable(error));
        QVERIFY(insert->bindInt64(2, i, &error));
        QVERIFY(i % 2 ? insert->bindNull(3, &error) : insert->bindText(3, {}, &error));
        QCOMPARE(insert->step(&error), PreparedStatement::Step::Done);
        insert->reset();
    }
    QVERIFY(!insert->bindText(4, "x", &error));
    QVERIFY2(transaction.commit(&error), qPrintable(error));

    const std::unique_ptr<PreparedStatement> select = database.prepare(
        QStringLiteral("SELECT email, product FROM MailList WHERE company = ?"), &error);
    QVERIFY2(select, qPrintable(error));
    for (qint64 i : {qint64(7), qint64(8)}) {
        QVERIFY(select->bindInt64(1, i, &error));
        QCOMPARE(select->step(&error), PreparedStatement::Step::Row);
        QCOMPARE(QString::fromUtf8(select->utf8(0).data(), qsizetype(select->utf8(0).size())),
                 QStringLiteral("用户%1@x.com").arg(i));
        QVERIFY(select->utf8(1).empty());
        QCOMPARE(select->step(&error), PreparedStatement::Step::Done);
        select->reset();
    }
    auto counts = query(database, QStringLiteral("SELECT count(*), count(product) FROM "
                                                 "MailList"));
    QVERIFY(counts);
    QCOMPARE((*counts)->integer(0), std::optional<qint64>(200));
    QCOMPARE((*counts)->integer(1), std::optional<qint64>(100));
}

void TestPostgresDatabase::openRefuses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");

    // Filled in openRefuses, where the server's port is known.
    QTest::newRow("password in the URL") << QStringLiteral("postgresql://%user:secret@%host/%db")
                                         << QString() << pgtext::kNoPasswordInUrl;
    QTest::newRow("wrong password") << QStringLiteral("postgresql://tarvolin_user@%host/%db")
                                    << QStringLiteral("wrong") << QStringLiteral("wrong");
    QTest::newRow("nobody listening") << QStringLiteral("postgresql://%user@127.0.0.1:1/%db")
                                      << QString() << QStringLiteral("unreachable");
    QTest::newRow("no schema") << QStringLiteral("postgresql://%user@%host/%db")
                               << QStringLiteral("empty") << QStringLiteral("noschema");
    QTest::newRow("newer schema") << QStringLiteral("postgresql://%user@%host/%db")
                                  << QStringLiteral("newer") << QStringLiteral("newer");
}

void TestPostgresDatabase::openRefuses()
{
    QFETCH(QString, url);
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    const QString name = QStringLiteral("refuses%1").arg(++m_databases);
    QString error;
    QVERIFY2(m_server.createDatabase(name, &error), qPrintable(error));
    if (setup != QStringLiteral("empty"))
        QVERIFY(createAddressDatabase(m_server.url(name, PostgresServer::kOwner), {}));
    if (setup == QStringLiteral("newer"))
        QVERIFY2(m_server.admin(name, {QStringLiteral("UPDATE TarvolinSchema SET version = 99")},
                                &error),
                 qPrintable(error));
    url.replace(QStringLiteral("%user"), QString::fromLatin1(PostgresServer::kUser))
        .replace(QStringLiteral("%host"), QStringLiteral("127.0.0.1:%1").arg(m_server.port()))
        .replace(QStringLiteral("%db"), name);
    if (setup == QStringLiteral("wrong"))
        qputenv("PGPASSWORD", "not-the-password");
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase({url, QString()});
    qunsetenv("PGPASSWORD");
    QVERIFY(!opened);
    const QString text = opened.error().text;
    // The password given in the URL is never shown.
    QVERIFY2(!text.contains(QStringLiteral("secret")), qPrintable(text));
    const QString shown = QUrl(url).toDisplayString(QUrl::RemovePassword);
    if (expected == QStringLiteral("wrong"))
        QCOMPARE(text, pgtext::wrongPassword(shown));
    else if (expected == QStringLiteral("unreachable"))
        QVERIFY2(text.startsWith(pgtext::unreachable(shown, QString())), qPrintable(text));
    else if (expected == QStringLiteral("noschema"))
        QCOMPARE(text, pgtext::noSchema(url));
    else if (expected == QStringLiteral("newer"))
        QCOMPARE(text, pgtext::newerSchema(url, 99));
    else
        QCOMPARE(text, expected);
}

void TestPostgresDatabase::tlsChecksTheServerCertificate_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("authority");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("connects");

    const QString ip = QStringLiteral("127.0.0.1");
    const QString other = QStringLiteral("mail.other.test");
    const QString verify = QStringLiteral("verify-full");
    QTest::newRow("verified") << ip << QStringLiteral("ca") << verify << true;
    QTest::newRow("another authority") << ip << QStringLiteral("wrongname") << verify << false;
    QTest::newRow("another name") << other << QStringLiteral("ca") << verify << false;
    // Without a check of the name the certificate of the authority passes.
    QTest::newRow("authority only")
        << other << QStringLiteral("ca") << QStringLiteral("verify-ca") << true;
}

void TestPostgresDatabase::tlsChecksTheServerCertificate()
{
    QFETCH(QString, host);
    QFETCH(QString, authority);
    QFETCH(QString, mode);
    QFETCH(bool, connects);

    TestCertificates& certificates = m_certificates;
    PostgresServer& server = m_tlsServer;
    if (server.port() == 0) {
        QVERIFY(certificates.make());
        server.useTls(certificates.certificate(QStringLiteral("good")),
                      certificates.key(QStringLiteral("good")));
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY2(server.createDatabase(QStringLiteral("secure"), &error), qPrintable(error));
    }
    const QString authorityFile = authority == QStringLiteral("ca")
                                      ? certificates.authorityFile()
                                      : certificates.certificate(authority);
    // The name to check is host; the address to reach is the loopback one.
    const QString url = QStringLiteral("postgresql://%1@%2:%3/secure?hostaddr=127.0.0.1&"
                                       "sslmode=%4&sslrootcert=%5")
                            .arg(QString::fromLatin1(PostgresServer::kUser), host)
                            .arg(server.port())
                            .arg(mode, authorityFile);
    qputenv("PGPASSWORD", PostgresServer::kUserPassword);
    const Result<std::unique_ptr<Database>> opened = openPostgresDatabase(url, QString());
    qunsetenv("PGPASSWORD");
    if (!connects) {
        QVERIFY(!opened);
        QVERIFY2(opened.error().text.startsWith(QStringLiteral("无法连接数据库服务器")) &&
                     opened.error().text.contains(QStringLiteral("certificate")),
                 qPrintable(opened.error().text));
        return;
    }
    QVERIFY2(opened, qPrintable(errorText(opened)));
    auto tls =
        query(**opened, QStringLiteral("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
    QVERIFY2(tls, qPrintable(errorText(tls)));
    QCOMPARE((*tls)->text(0), QStringLiteral("t"));
}

QTEST_GUILESS_MAIN(TestPostgresDatabase)
#include "test_postgres_database.moc"
