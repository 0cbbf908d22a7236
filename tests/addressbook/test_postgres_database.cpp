// The address database on a PostgreSQL server: a private server started for
// the test, the schema made by the program as the database's owner, and the
// statements run as a role that may only read and write the tables. The
// record tables run against the file and the server alike.

#include "addressbook/address_fields.h"
#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/address_schema.h"
#include "addressbook/list_move.h"
#include "addressbook/postgres_database.h"
#include "addressbook/send_account_days.h"
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/sqlite_address_sink.h"
#include "addressbook/transfer/table_reader.h"
#include "app/app_state.h"
#include "mail/mailbox_scan.h"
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

    void gridOrderIsTheFilesOrder_data();
    void gridOrderIsTheFilesOrder();
    void gridLoadFromALostServerShowsNothing();
    void furtherTablesWorkOnBothEngines_data();
    void furtherTablesWorkOnBothEngines();
    void importIntoALostServerWritesNothing();
    void listMovesBothWaysWithItsCounts();
    void moveIntoAListThatHoldsAddresses_data();
    void moveIntoAListThatHoldsAddresses();
    void olderSchemaIsUpgradedByItsOwnerOnly();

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
    // A private server with one address book made by its owner, reached as
    // the owner (PGPASSWORD set until the test ends), for the tests that
    // stop their server.
    QString startOwnServer(PostgresServer& server, const QString& name);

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
    // As the file's engine reads them: "?N" is parameter N, a "?" after it N + 1.
    QTest::newRow("numbered, used twice")
        << QStringLiteral("INSERT INTO t VALUES (?1, ?2) ON CONFLICT DO UPDATE SET b = ?2")
        << QStringLiteral("INSERT INTO t VALUES ($1, $2) ON CONFLICT DO UPDATE SET b = $2") << 2;
    QTest::newRow("plain after numbered")
        << QStringLiteral("SELECT ?12, ?") << QStringLiteral("SELECT $12, $13") << 13;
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

QString TestPostgresDatabase::startOwnServer(PostgresServer& server, const QString& name)
{
    QString error;
    if (!server.start(&error) || !server.createDatabase(name, &error)) {
        qWarning("%s", qPrintable(error));
        return {};
    }
    qputenv("PGPASSWORD", PostgresServer::kOwnerPassword);
    const QString url = server.url(name, PostgresServer::kOwner);
    if (const Result<> made = createAddressDatabase(url, {}); !made)
        qWarning("%s", qPrintable(made.error().text));
    return url;
}

namespace {

// Every cell of the rows as text, one row a line.
QStringList cellsOf(const AddressRows& rows)
{
    QStringList lines;
    for (int row = 0; row < rows.size(); ++row) {
        QStringList cells;
        for (int k = 0; k < AddressRows::kColumns; ++k)
            cells.append(QString::fromUtf8(rows.cell(row, k)));
        lines.append(cells.join(u'|'));
    }
    return lines;
}

// Fills the book with the rows, in order; a null address is written NULL.
void fillBook(const DatabaseLocation& book, const QStringList& emails)
{
    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(book);
    QVERIFY2(opened, qPrintable(errorText(opened)));
    int n = 0;
    for (const QString& email : emails) {
        const QString company = QStringLiteral("公司%1").arg(++n);
        const Result<> added =
            email.isNull()
                ? run(**opened,
                      QStringLiteral("INSERT INTO MailList (email, company) VALUES (NULL, ?)"),
                      {company})
                : run(**opened,
                      QStringLiteral("INSERT INTO MailList (email, company, product) VALUES "
                                     "(?, ?, ?)"),
                      {email, company, QStringLiteral("范围")});
        QVERIFY2(added, qPrintable(errorText(added)));
    }
}

} // namespace

void TestPostgresDatabase::gridOrderIsTheFilesOrder_data()
{
    QTest::addColumn<qint32>("first");
    QTest::addColumn<qint32>("last");
    QTest::newRow("the whole list") << 1 << std::numeric_limits<qint32>::max();
    QTest::newRow("a range") << 3 << 9;
}

void TestPostgresDatabase::gridOrderIsTheFilesOrder()
{
    QFETCH(qint32, first);
    QFETCH(qint32, last);
    // Letters of either case, letters beyond ASCII that are not folded,
    // the signs between "Z" and "a", an address that starts another, empty
    // and null addresses that tie and go by their ID.
    const QStringList emails{
        QStringLiteral("bob@x.com"),
        QStringLiteral("Alice@x.com"),
        QString(),
        QStringLiteral("_under@x.com"),
        QStringLiteral("Ärger@x.com"),
        QStringLiteral("ärger@y.com"),
        QStringLiteral(""),
        QStringLiteral("alice@x.co"),
        QStringLiteral("[b@x.com"),
        QStringLiteral("ZED@x.com"),
        QString(),
        QStringLiteral("éa@x.com"),
        QStringLiteral(""),
        QStringLiteral("Bo@x.com"),
        QStringLiteral("张三@x.com"),
        QStringLiteral("9@x.com"),
    };
    QHash<QString, QStringList> loaded;
    for (const QString& engine : {kFile, kServer}) {
        const DatabaseLocation book = newAddressBook(engine);
        fillBook(book, emails);
        if (QTest::currentTestFailed())
            return;
        AddressRows rows;
        const AddressListResult read = readAddressList(book, {{}, {}, first, last}, rows);
        QVERIFY2(read.result, qPrintable(errorText(read.result)));
        QCOMPARE(read.total, qint64(emails.size()));
        loaded[engine] = cellsOf(rows);
    }
    QCOMPARE(loaded[kServer], loaded[kFile]);
    if (first == 1) {
        QCOMPARE(loaded[kServer].size(), emails.size());
        QCOMPARE(loaded[kServer].first(), QStringLiteral("3||公司3|"));
    }
}

void TestPostgresDatabase::gridLoadFromALostServerShowsNothing()
{
    PostgresServer server;
    const QString url = startOwnServer(server, QStringLiteral("lostgrid"));
    QVERIFY(!url.isEmpty());
    QString error;
    // Enough rows that the server is still sending when it goes.
    QVERIFY2(server.admin(QStringLiteral("lostgrid"),
                          {QStringLiteral("INSERT INTO MailList (email, company, product) SELECT "
                                          "'user' || n || '@example.com', '某某有限公司 ' || n, "
                                          "'贸易' FROM generate_series(1, 300000) AS n")},
                          &error),
             qPrintable(error));
    AppState state;
    AddressGrid grid;
    grid.setRows(3);
    grid.setTextMatrix(1, 1, QStringLiteral("before@x.com"));
    bool stopped = false;
    GridLoadRows loaded = readGridRows({{url, QString()}, {}}, [&](qint64 read, qint64) {
        if (!stopped && read >= 8192) {
            stopped = true;
            server.stop();
        }
        return true;
    });
    qunsetenv("PGPASSWORD");
    QVERIFY(stopped);
    QVERIFY(!loaded.read.result);
    QVERIFY2(loaded.read.result.error().text.startsWith(QStringLiteral("无法连接数据库服务器")),
             qPrintable(loaded.read.result.error().text));
    const GridLoadOutcome outcome = showGridRows(state, grid, std::move(loaded));
    QVERIFY(!outcome.result);
    QCOMPARE(grid.filledRows(), 0);
    QCOMPARE(outcome.count, qint64(0));
}

void TestPostgresDatabase::furtherTablesWorkOnBothEngines_data()
{
    addEngineColumn();
    QTest::newRow("file") << kFile;
    QTest::newRow("server") << kServer;
}

void TestPostgresDatabase::furtherTablesWorkOnBothEngines()
{
    QFETCH(QString, engine);
    const DatabaseLocation book = newAddressBook(engine);
    fillBook(book, {QStringLiteral("a@x.com"), QStringLiteral("b@x.com")});
    if (QTest::currentTestFailed())
        return;

    // The further fields: a value set twice keeps the second; a deleted
    // address takes its values with it.
    QVERIFY2(setFieldValue(book, 1, QStringLiteral("城市"), QStringLiteral("北京")), "first value");
    QVERIFY(setFieldValue(book, 1, QStringLiteral("城市"), QStringLiteral("上海")));
    QVERIFY(setFieldValue(book, 2, QStringLiteral("电话"), QStringLiteral("123")));
    const Result<QStringList> names = fieldNames(book);
    QVERIFY2(names, qPrintable(errorText(names)));
    QCOMPARE(names->mid(3), (QStringList{QStringLiteral("城市"), QStringLiteral("电话")}));
    const QList<Recipient> recipients{{1, QStringLiteral("a@x.com"), {}, {}},
                                      {2, QStringLiteral("b@x.com"), {}, {}}};
    const Result<FieldValueTable> values = readFieldValues(book, recipients, names->mid(3));
    QVERIFY2(values, qPrintable(errorText(values)));
    QCOMPARE(values->value(0, 0).toString(), QStringLiteral("上海"));
    QCOMPARE(values->value(1, 1).toString(), QStringLiteral("123"));
    QVERIFY(deleteRecord(book, QStringLiteral("b@x.com"), QStringLiteral("email"),
                         addresstable::kTable));

    const Result<std::unique_ptr<Database>> opened = openAddressDatabase(book);
    QVERIFY2(opened, qPrintable(errorText(opened)));
    Database& database = **opened;
    auto left = query(database, QStringLiteral("SELECT count(*) FROM MailListField"));
    QVERIFY2(left, qPrintable(errorText(left)));
    QCOMPARE((*left)->integer(0), std::optional<qint64>(1));
    left->reset();

    // The suppression list: an address added twice counts once; the third
    // soft bounce puts an address on the list.
    SuppressionList list(database);
    const Result<qint64> added =
        list.add({{QStringLiteral("Gone@X.com"),
                   SuppressionReason::HardBounce,
                   {},
                   QStringLiteral("550"),
                   7},
                  {QStringLiteral("gone@x.com"), SuppressionReason::Manual, {}, {}, {}}});
    QVERIFY2(added, qPrintable(errorText(added)));
    QCOMPARE(*added, qint64(1));
    for (int i = 1; i <= SuppressionList::kSoftBouncesToSuppress; ++i) {
        const Result<SoftBounceCount> counted =
            list.addSoftBounce(QStringLiteral("soft@x.com"), QStringLiteral("452"));
        QVERIFY2(counted, qPrintable(errorText(counted)));
        QCOMPARE(counted->count, qint64(i));
        QCOMPARE(counted->suppressed, i == SuppressionList::kSoftBouncesToSuppress);
    }
    const Result<QList<SuppressionEntry>> entries = list.list(0, 10);
    QVERIFY2(entries, qPrintable(errorText(entries)));
    QCOMPARE(entries->size(), 2);
    QCOMPARE(entries->at(0).address, QStringLiteral("Gone@X.com"));
    QCOMPARE(entries->at(0).run, std::optional<qint64>(7));
    QVERIFY2(list.remove(QStringLiteral("gone@x.com"), QStringLiteral("客户要求")).value_or(false),
             "removed");
    QCOMPARE(list.count().value_or(-1), qint64(1));

    // The accounts' day counts add up.
    const QDate day(2026, 5, 1);
    const QString account = QStringLiteral("smtp.x.com/me");
    QVERIFY(addToAccountDay(database, account, day, {1, 40}));
    QVERIFY(addToAccountDay(database, account, day, {2, 2}));
    const Result<AccountDayCount> count = readAccountDay(database, account, day);
    QVERIFY2(count, qPrintable(errorText(count)));
    QCOMPARE(count->messages, qint64(3));
    QCOMPARE(count->recipients, qint64(42));

    // The run marks' key is made once and read back the same.
    const Result<QByteArray> key = runMarkKey(database);
    QVERIFY2(key, qPrintable(errorText(key)));
    QCOMPARE(runMarkKey(database).value_or(QByteArray()), *key);
    const Result<MailboxScanState> state = readMailboxState(database, QStringLiteral("a/b/INBOX"));
    QVERIFY2(state, qPrintable(errorText(state)));
    QCOMPARE(state->lastUid, qint64(0));
}

void TestPostgresDatabase::importIntoALostServerWritesNothing()
{
    const QString csv = m_files.filePath(QStringLiteral("lost-import.csv"));
    {
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("邮件地址,公司名称,经营范围\n");
        for (int i = 0; i < 60000; ++i)
            file.write(QStringLiteral("user%1@example.com,公司%1,贸易\n").arg(i).toUtf8());
    }
    PostgresServer server;
    const QString url = startOwnServer(server, QStringLiteral("lostimport"));
    QVERIFY(!url.isEmpty());
    Result<std::unique_ptr<transfer::TableReader>> reader = transfer::openTable(csv);
    QVERIFY2(reader, qPrintable(errorText(reader)));
    transfer::SqliteAddressSink sink({url, QString()});
    transfer::ImportOptions options;
    options.mapping = {true, 0, 1, 2};
    bool stopped = false;
    const transfer::ImportResult result = transfer::importAddresses(
        **reader, options, sink, [&](transfer::ImportStage stage, qint64 done, qint64) {
            if (stage == transfer::ImportStage::Writing && done > 0 && !stopped) {
                stopped = true;
                server.stop();
            }
            return true;
        });
    QVERIFY(stopped);
    QVERIFY(!result.end);
    QVERIFY2(result.end.error().text.contains(QStringLiteral("无法连接数据库服务器")),
             qPrintable(result.end.error().text));
    QString error;
    QVERIFY2(server.restart(&error), qPrintable(error));
    const QStringList rows = storedEmails({url, QString()});
    qunsetenv("PGPASSWORD");
    QCOMPARE(rows, QStringList());
}

void TestPostgresDatabase::listMovesBothWaysWithItsCounts()
{
    const DatabaseLocation file = newAddressBook(kFile);
    fillBook(file, {QStringLiteral("a@x.com"), QStringLiteral("zhang@例子.中国"),
                    QStringLiteral("c@x.com")});
    if (QTest::currentTestFailed())
        return;
    QVERIFY(setFieldValue(file, 3, QStringLiteral("城市"), QStringLiteral("广州")));
    {
        const Result<std::unique_ptr<Database>> opened = openAddressDatabase(file);
        QVERIFY(opened);
        QVERIFY(SuppressionList(**opened).add(
            {QStringLiteral("nomore@x.com"), SuppressionReason::Refused, {}, {}, {}}));
    }

    const DatabaseLocation server = newAddressBook(kServer);
    // A row that is no address (stored by another program) is not moved,
    // and the outcome says so.
    fillBook(file, {QStringLiteral("张三@例子.中国")});
    const Result<ListMoveOutcome> there = moveAddressList(file, server);
    QVERIFY2(there, qPrintable(errorText(there)));
    QCOMPARE(there->read, qint64(4));
    QCOMPARE(there->added, qint64(3));
    QCOMPARE(there->duplicates, qint64(0));
    QCOMPARE(there->skipped, qint64(1));
    QCOMPARE(there->report.skipped.at(0).email, QStringLiteral("张三@例子.中国"));
    QCOMPARE(there->suppressed, qint64(1));
    QCOMPARE(storedEmails(server), storedEmails(file).mid(0, 3));

    // Into a database that the owner made empty: the schema comes first.
    QString error;
    QVERIFY2(m_server.createDatabase(QStringLiteral("moved"), &error), qPrintable(error));
    qputenv("PGPASSWORD", PostgresServer::kOwnerPassword);
    const Result<ListMoveOutcome> made = moveAddressList(
        file, {m_server.url(QStringLiteral("moved"), PostgresServer::kOwner), QString()});
    qunsetenv("PGPASSWORD");
    QVERIFY2(made, qPrintable(errorText(made)));
    QCOMPARE(made->added, qint64(3));
    QCOMPARE(storedEmails({m_server.url(QStringLiteral("moved"), PostgresServer::kUser), {}}),
             storedEmails(server));

    const DatabaseLocation back = newAddressBook(kFile);
    const Result<ListMoveOutcome> returned = moveAddressList(server, back);
    QVERIFY2(returned, qPrintable(errorText(returned)));
    QCOMPARE(returned->added, qint64(3));
    QCOMPARE(storedEmails(back), storedEmails(server));
    for (const DatabaseLocation& book : {server, back}) {
        const Result<std::unique_ptr<Database>> opened = openAddressDatabase(book);
        QVERIFY2(opened, qPrintable(errorText(opened)));
        QVERIFY(SuppressionList(**opened).contains(QStringLiteral("NoMore@x.com")).value_or(false));
        auto city = query(**opened, QStringLiteral("SELECT f.value FROM MailListField f JOIN "
                                                   "MailList m ON m.ID = f.address WHERE m.email "
                                                   "= 'c@x.com' AND f.name = '城市'"));
        QVERIFY2(city, qPrintable(errorText(city)));
        QVERIFY(!(*city)->eof());
        QCOMPARE((*city)->text(0), QStringLiteral("广州"));
    }
}

void TestPostgresDatabase::moveIntoAListThatHoldsAddresses_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("file to server") << kFile << kServer;
    QTest::newRow("server to file") << kServer << kFile;
}

void TestPostgresDatabase::moveIntoAListThatHoldsAddresses()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    const DatabaseLocation source = newAddressBook(from);
    fillBook(source,
             {QStringLiteral("a@x.com"), QStringLiteral("B@x.com"), QStringLiteral("c@x.com")});
    const DatabaseLocation target = newAddressBook(to);
    fillBook(target, {QStringLiteral("b@X.com")});
    if (QTest::currentTestFailed())
        return;

    const Result<ListMoveOutcome> refused = moveAddressList(source, target);
    QVERIFY(!refused);
    QCOMPARE(refused.error().text, movetext::targetNotEmpty(1));
    QCOMPARE(storedEmails(target), QStringList{QStringLiteral("b@X.com")});

    const Result<ListMoveOutcome> added = moveAddressList(source, target, {true});
    QVERIFY2(added, qPrintable(errorText(added)));
    QCOMPARE(added->read, qint64(3));
    QCOMPARE(added->added, qint64(2));
    QCOMPARE(added->duplicates, qint64(1));
    QCOMPARE(storedEmails(target),
             (QStringList{QStringLiteral("b@X.com"), QStringLiteral("a@x.com"),
                          QStringLiteral("c@x.com")}));
}

void TestPostgresDatabase::olderSchemaIsUpgradedByItsOwnerOnly()
{
    QString error;
    for (const char* opener : {PostgresServer::kUser, PostgresServer::kOwner}) {
        const QString name = QStringLiteral("older%1").arg(++m_databases);
        QVERIFY2(m_server.createDatabase(name, &error), qPrintable(error));
        QVERIFY(createAddressDatabase(m_server.url(name, PostgresServer::kOwner), {}));
        // The first version had MailList alone.
        QVERIFY2(m_server.admin(name,
                                {QStringLiteral("DROP TABLE MailListField, MailListFieldName, "
                                                "Suppression, SuppressionRemoved, SoftBounce, "
                                                "SuppressionSchema, SendAccountDay, "
                                                "MailboxScanState, MailboxFinding, RunMarkKey"),
                                 QStringLiteral("UPDATE TarvolinSchema SET version = 1")},
                                &error),
                 qPrintable(error));
        const QString url = m_server.url(name, opener);
        const Result<std::unique_ptr<Database>> opened = openAddressDatabase({url, QString()});
        if (opener == PostgresServer::kUser) {
            QVERIFY(!opened);
            QVERIFY2(opened.error().text.startsWith(pgtext::upgradeRefused(url, 1, QString())),
                     qPrintable(opened.error().text));
            continue;
        }
        QVERIFY2(opened, qPrintable(errorText(opened)));
        QCOMPARE(pgschema::version(**opened).value_or(0), pgschema::kVersion);
        QVERIFY(SuppressionList(**opened).add(
            {QStringLiteral("x@x.com"), SuppressionReason::Manual, {}, {}, {}}));
    }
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
