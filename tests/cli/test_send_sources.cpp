/*
 * Checks what a command-line send gets from outside itself: recipients from an address database,
 * the subject and body from a document file, and the password from an environment variable or the
 * secret store. initTestCase fills one small database, which the range and wrong-password tests
 * then read; the test of repeated texts builds its own. Loading recipients returns a Result at
 * once, while a password arrives through a callback, so those tests store it in an optional and
 * wait for it. The range test also loads the window's grid, so that both ways of sending are held
 * to the same recipients.
 */
#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "app/app_state.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"
#include "mail/mail_document.h"
#include "settings/secret_store.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/result_text.h"
#include "tests/support/secret_service.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;

class TestSendSources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void addressesFollowRangeAndCondition_data();
    void addressesFollowRangeAndCondition();
    void repeatedTextsComeBackAsStored();
    void listOfTheGridKeepsSharingItsTexts();
    void wrongPasswordIsReported();
    void documentIsRead();
    void missingDocumentIsReported();
    void passwordComesFromTheStoreOrSaysWhyNot_data();
    void passwordComesFromTheStoreOrSaysWhyNot();
    void variableIsThePasswordOfTheOptionsLoginAlone();

private:
    // Started by the first data row that needs the keyring, then shared by the later ones, so what
    // one row writes is still stored for the next.
    test::SecretService m_secrets;
    bool m_secretsStarted = false;
    // Holds the database and the documents, and removes them when the test object goes.
    QTemporaryDir m_dir;
    QString m_database;
    QHash<QString, QString> m_scopes; // the business scope of each address
};

void TestSendSources::initTestCase()
{
    m_database = test::makeAddressDatabase(QDir(m_dir.path()));
    QVERIFY(!m_database.isEmpty());
    m_scopes = {{QStringLiteral("d@example.com"), QStringLiteral("机械")},
                {QStringLiteral("a@example.com"), QStringLiteral("电子元件")},
                {QStringLiteral("c@example.com"), QString()},
                {QStringLiteral("b@example.com"), QStringLiteral("贸易")}};
    QVERIFY(
        test::insertRows(m_database, {{QStringLiteral("d@example.com"), QStringLiteral("Delta"),
                                       m_scopes[QStringLiteral("d@example.com")]},
                                      {QStringLiteral("a@example.com"), QStringLiteral("天津电子"),
                                       m_scopes[QStringLiteral("a@example.com")]},
                                      {QStringLiteral("c@example.com"), QStringLiteral("Gamma")},
                                      {QStringLiteral("b@example.com"), QStringLiteral("北京电子"),
                                       m_scopes[QStringLiteral("b@example.com")]}})
            .isEmpty());
}

// A first and last of 0 stand for no range, and an empty company for no condition.
void TestSendSources::addressesFollowRangeAndCondition_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("company");
    QTest::addColumn<bool>("fuzzy");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("everything, sorted by address")
        << 0 << 0 << QString() << false
        << QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com"),
                       QStringLiteral("c@example.com"), QStringLiteral("d@example.com")};
    // Positions count from 1 in the sorted list and both ends belong to the range: of a, b, c, d,
    // positions 2 to 3 are b and c.
    QTest::newRow("range 2-3") << 2 << 3 << QString() << false
                               << QStringList{QStringLiteral("b@example.com"),
                                              QStringLiteral("c@example.com")};
    // With fuzzy set the company need only contain the text: 天津电子 and 北京电子 do, Delta and Gamma do
    // not.
    QTest::newRow("contained text")
        << 0 << 0 << QStringLiteral("电子") << true
        << QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    QTest::newRow("exact text, other letter case") << 0 << 0 << QStringLiteral("GAMMA") << false
                                                   << QStringList{QStringLiteral("c@example.com")};
    QTest::newRow("range within the condition's result")
        << 2 << 2 << QStringLiteral("电子") << true << QStringList{QStringLiteral("b@example.com")};
    // Pasted into the SQL as it stands, this text would close the literal and add a condition that
    // is true for each row, so all four would come back. Taken as a value it equals no company.
    QTest::newRow("quote in the text matches nothing")
        << 0 << 0 << QStringLiteral("' OR '1'='1") << false << QStringList{};
}

void TestSendSources::addressesFollowRangeAndCondition()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, company);
    QFETCH(bool, fuzzy);
    QFETCH(QStringList, addresses);

    SendSelection query;
    query.database = m_database;
    query.rows.first = first;
    query.rows.last = last;
    query.rows.content.company = company;
    query.rows.content.fuzzy = fuzzy;
    // The source is asked directly, without the send command around it.
    DatabaseAddressSource source(test::testConnect());
    const Result<QList<Recipient>> rows = source.load(query);
    // QVERIFY2 may build its message even when the check passes, so error() is asked only of a
    // failed result.
    QVERIFY2(rows, qPrintable(rows ? QString() : rows.error().text));
    QStringList got;
    for (const Recipient& row : *rows)
        got.append(row.address);
    QCOMPARE(got, addresses);

    // The window, with the same range and condition set as its filter
    // dialog sets them, loads the grid and hands the send the same
    // recipients. Its range boxes always hold a range: all rows by default.
    AppState state;
    state.strDataPath = m_database;
    state.strConnect = test::testConnect();
    // A row with a range uses it as it is. A condition without a range becomes 1 to 4, the whole
    // database, as in "contained text". With neither, the filter flag keeps its default and only
    // the first position is set.
    if (first > 0 || !company.isEmpty()) {
        state.listSelection = first > 0 ? query.rows : RecipientSelection{1, 4, query.rows.content};
        state.blnFiltered = true;
    } else {
        state.listSelection.first = 1;
    }
    AddressGrid grid;
    QVERIFY(loadAddressGrid(state, grid).result);
    // Both lists go through recipientsFromRows, so they are compared after the same trimming and
    // the same stop at an empty address.
    const QList<Recipient> window = recipientsFromRows(gridRecipientRows(grid));
    const QList<Recipient> command = recipientsFromRows(*rows);
    QCOMPARE(window, command);
    // Whole rows: the ID of each and its business scope came along.
    for (const Recipient& recipient : command) {
        QVERIFY(recipient.id > 0);
        QCOMPARE(recipient.scope, m_scopes.value(recipient.address));
    }
}

// The window's list is made from the grid's rows: an address with nothing
// to trim stays the grid's own text, not a copy (a million copies would
// hold the window's send at half as much memory again).
void TestSendSources::listOfTheGridKeepsSharingItsTexts()
{
    // Four cases in one list: nothing to trim, spaces on both sides, an empty address, and a good
    // address behind the empty one, which must not be taken.
    const QList<Recipient> grid{{1, QStringLiteral("a@x.test"), QStringLiteral("甲"), {}},
                                {2, QStringLiteral(" b@x.test  "), {}, {}},
                                {3, QString(), {}, {}},
                                {4, QStringLiteral("c@x.test"), {}, {}}};
    const QList<Recipient> list = recipientsFromRows(grid);
    QCOMPARE(list.size(), 2); // the list ends at the first empty address
    // constData() does not detach, so equal pointers mean that both strings share one buffer;
    // equal texts alone would not show that.
    QCOMPARE(list[0].address.constData(), grid[0].address.constData());
    QCOMPARE(list[0].company.constData(), grid[0].company.constData());
    QCOMPARE(list[1].address, QStringLiteral("b@x.test"));
    // Trimming makes a new text for the list and leaves the grid's own one with its spaces.
    QCOMPARE(grid[1].address, QStringLiteral(" b@x.test  "));
}

// Companies and business scopes that recur, differ only in letter case or
// length, are empty, or are all different (more than the reader keeps for
// sharing): each row comes back with its own texts.
void TestSendSources::repeatedTextsComeBackAsStored()
{
    QTemporaryDir dir;
    const QString database = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!database.isEmpty());
    // Chosen to be mixed up easily: three texts that start alike with different lengths, two that
    // differ in letter case, and an empty one.
    const QStringList recurring{QStringLiteral("北京电子"),
                                QStringLiteral("北京电子厂"),
                                QStringLiteral("acme"),
                                QStringLiteral("ACME"),
                                QString(),
                                QStringLiteral("北京")};
    QList<QStringList> rows;
    QHash<QString, std::pair<QString, QString>> expected;
    for (int i = 0; i < 12000; ++i) {
        const QString address = QStringLiteral("u%1@example.test").arg(i, 5, 10, QLatin1Char('0'));
        // The middle third all different; before and after it, the same few.
        const bool distinct = i >= 4000 && i < 8000;
        const QString company =
            distinct ? QStringLiteral("公司 %1").arg(i) : recurring[i % recurring.size()];
        // The scope moves on once in seven rows while the company moves on with each, so the pairs
        // vary. Row 8 has company 8 % 6 = 2, acme, and scope 8 / 7 = 1, 北京电子厂.
        const QString scope =
            distinct ? QStringLiteral("范围 %1").arg(i) : recurring[(i / 7) % recurring.size()];
        rows.append({address, company, scope});
        // Looked up by address later, so the check does not depend on the order in which the rows
        // are returned.
        expected.insert(address, {company, scope});
    }
    QVERIFY(test::insertRows(database, rows).isEmpty());

    // The rows of the query keep their defaults, which select the whole table.
    SendSelection query;
    query.database = database;
    DatabaseAddressSource source(test::testConnect());
    const Result<QList<Recipient>> read = source.load(query);
    QVERIFY2(read, qPrintable(read ? QString() : read.error().text));
    QCOMPARE(read->size(), rows.size());
    for (const Recipient& row : *read) {
        const auto texts = expected.value(row.address);
        QCOMPARE(row.company, texts.first);
        QCOMPARE(row.scope, texts.second);
    }
}

void TestSendSources::wrongPasswordIsReported()
{
    SendSelection query;
    query.database = m_database;
    DatabaseAddressSource source(test::testConnect(QStringLiteral("WrongWords")));
    const Result<QList<Recipient>> rows = source.load(query);
    QVERIFY(!rows);
    QVERIFY(!rows.error().text.isEmpty());
    // The connection text holds the password, and an error that quoted it would show the password
    // to whoever reads the output.
    QVERIFY(!rows.error().text.contains(QStringLiteral("WrongWords")));
}

void TestSendSources::documentIsRead()
{
    const QString path = m_dir.filePath(QStringLiteral("mail.tvl"));
    QString error;
    // The body has a CRLF inside, which must come back unchanged from the file.
    QVERIFY(writeMailDocumentFile(
        path, {QStringLiteral("新年问候"), QStringLiteral("第一行\r\n第二行")}, &error));
    FileMailDocumentSource source;
    MailText mail;
    QVERIFY2(source.read(path, &mail, &error), qPrintable(error));
    QCOMPARE(mail.subject, QStringLiteral("新年问候"));
    QCOMPARE(mail.body, QStringLiteral("第一行\r\n第二行"));
}

void TestSendSources::missingDocumentIsReported()
{
    FileMailDocumentSource source;
    MailText mail;
    QString error;
    const QString path = m_dir.filePath(QStringLiteral("none.tvl"));
    QVERIFY(!source.read(path, &mail, &error));
    QVERIFY(!error.isEmpty());
    // A failed read must not leave an empty document behind at that path.
    QVERIFY(!QFile::exists(path));
}

// The store column picks the branch of the test. The password column is both what is written to
// the keyring beforehand and the expected answer; empty means that nothing is written. An empty
// error means that the password must be found.
void TestSendSources::passwordComesFromTheStoreOrSaysWhyNot_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password"); // the answer, when there is one
    QTest::addColumn<QString>("error");

    QTest::newRow("stored") << "keyring" << QStringLiteral("sales") << QStringLiteral("授权码-7")
                            << QString();
    // Asks for another login than the row above, because the password of sales is still in the
    // shared keyring.
    QTest::newRow("not stored") << "keyring" << QStringLiteral("boss") << QString()
                                << QStringLiteral(
                                       "系统密码库中没有 boss@smtp.example.cn:465 的密码; "
                                       "请在窗口中保存密码, 或用 --password-env VAR");
    QTest::newRow("no secret service")
        << "missing" << QStringLiteral("sales") << QString()
        << QStringLiteral("系统密码库不可用 (%1); 请用 --password-env VAR")
               .arg(secrettext::kNoStoreReason);
    QTest::newRow("no store") << "none" << QStringLiteral("sales") << QString()
                              << QStringLiteral(
                                     "系统密码库不可用 (没有密码库); 请用 --password-env VAR");
}

// Without --password-env the password comes from the secret store: found,
// not there and no store at all are three answers, each in its own words.
void TestSendSources::passwordComesFromTheStoreOrSaysWhyNot()
{
    QFETCH(QString, store);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, error);

    SendSettings settings;
    settings.server = QStringLiteral("smtp.example.cn");
    settings.port = 465;
    settings.user = user;
    KeychainSecretStore keyring;
    test::MissingSecretStore missing;
    // Stays null for the "none" row, which is how the source is told that there is no store.
    SecretStore* secrets = nullptr;
    if (store == u"keyring") {
        // Skips this data row alone; the rows with a missing store or none still run without the
        // daemons.
        if (!test::SecretService::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        // The flag turns true before start() is called, so a second keyring row neither starts the
        // service again nor repeats a failed start.
        if (!std::exchange(m_secretsStarted, true))
            QVERIFY(m_secrets.start());
        secrets = &keyring;
        if (!password.isEmpty()) {
            std::optional<Result<>> written;
            keyring.write(secretKey(settings.server, settings.port, settings.user), password, this,
                          [&](const Result<>& r) { written = r; });
            // The write reports through its callback, and the lookup below must not begin before
            // it has.
            QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 20000);
            QVERIFY2(*written, qPrintable(test::errorText(*written)));
        }
    } else if (store == u"missing") {
        secrets = &missing;
    }

    // An empty variable name makes the source turn to the store.
    CommandLinePasswordSource source(QString(), secrets);
    std::optional<PasswordAnswer> answer;
    source.findPassword(settings, this, [&](const PasswordAnswer& a) { answer = a; });
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(test::errorText(*answer), error);
    if (*answer)
        QCOMPARE(answer->value().value_or(QStringLiteral("(nothing)")), password);
}

// --password-env names the password of the login of the options; a
// further account of the run has its own in the store, not that one.
void TestSendSources::variableIsThePasswordOfTheOptionsLoginAlone()
{
    qputenv("TVL_TEST_PASSWORD", "secret-a");
    // QVERIFY and QCOMPARE return from the function when they fail; the guard removes the variable
    // on that path too, so later tests do not see it.
    const auto unset = qScopeGuard([] { qunsetenv("TVL_TEST_PASSWORD"); });
    SendSettings a;
    a.server = QStringLiteral("smtp.example.cn");
    a.port = 465;
    a.user = QStringLiteral("a@example.cn");
    // The same server and port with another user, so the login name alone decides between the
    // variable and the store.
    SendSettings b = a;
    b.user = QStringLiteral("b@example.cn");
    // With no working store, a password for a can come only from the variable, and b has to end in
    // the store's error.
    test::MissingSecretStore missing;
    CommandLinePasswordSource source(QStringLiteral("TVL_TEST_PASSWORD"), &missing);
    source.setVariableFor(a);
    std::optional<PasswordAnswer> ofA;
    std::optional<PasswordAnswer> ofB;
    source.findPassword(a, this, [&](const PasswordAnswer& answer) { ofA = answer; });
    source.findPassword(b, this, [&](const PasswordAnswer& answer) { ofB = answer; });
    // Both callbacks write to locals of this function, so it waits for the two of them before
    // reading either.
    QTRY_VERIFY(ofA.has_value() && ofB.has_value());
    QVERIFY(*ofA);
    QCOMPARE(ofA->value().value_or(QString()), QStringLiteral("secret-a"));
    QVERIFY(!*ofB);
    QVERIFY2(test::errorText(*ofB).startsWith(QStringLiteral("系统密码库不可用")),
             qPrintable(test::errorText(*ofB)));
}

QTEST_GUILESS_MAIN(TestSendSources)
#include "test_send_sources.moc"
