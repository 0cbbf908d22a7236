// The address book on a PostgreSQL server, as the server panel sets it: the
// URL of the settings (never with the password), the connection test against
// a real server, and the grid loaded from it with the password the window
// was given.

#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/address_schema.h"
#include "addressbook/postgres_database.h"
#include "app/app_state.h"
#include "app/settings_store.h"
#include "app/workspace.h"
#include "settings/database_server.h"
#include "settings/secret_store.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_context.h"
#include "ui/database_server_dialog.h"
#include "ui/server_panel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::ui;
using tarvolin::test::PostgresServer;
using tarvolin::test::TestContext;

// Must stand at global scope, outside the unnamed namespace. QtTest keeps the values of a test
// table as meta types, so addColumn<DatabaseServer> and QFETCH need this declaration.
Q_DECLARE_METATYPE(tarvolin::DatabaseServer)

namespace {

// A secret store that keeps its passwords in memory, answering at once.
class MemorySecretStore final : public SecretStore {
public:
    // The map is held by reference, so the test can look into it after the store has been moved
    // into the PasswordBook; it has to stay alive for as long as the store is used.
    explicit MemorySecretStore(QHash<QString, QString>& passwords)
        : m_passwords(passwords)
    {
    }
    void read(const QString& key, QObject*, ReadDone done) override
    {
        // The contains() check keeps a missing key apart from a stored empty password: value()
        // alone would give an empty string for both. done runs before read returns.
        done(m_passwords.contains(key) ? SecretRead(m_passwords.value(key)) : SecretRead());
    }
    void write(const QString& key, const QString& password, QObject*, WriteDone done) override
    {
        m_passwords.insert(key, password);
        done({});
    }

private:
    QHash<QString, QString>& m_passwords;
};

} // namespace

class TestDatabaseServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void urlNamesTheServerAndNoPassword_data();
    void urlNamesTheServerAndNoPassword();
    void incompleteSettingsAreNamed_data();
    void incompleteSettingsAreNamed();
    void panelOpensTheAddressBookOnTheServer();

private:
    // Started by the panel test alone, so the table-driven tests run where no server programs are
    // installed.
    PostgresServer m_server;
};

void TestDatabaseServer::initTestCase()
{
    // libpq falls back on these two variables when a connection gives no password. Left as the
    // developer has them, they could let a connection succeed without the password typed into the
    // window.
    qunsetenv("PGPASSWORD");
    qputenv("PGPASSFILE", "/nonexistent");
}

void TestDatabaseServer::urlNamesTheServerAndNoPassword_data()
{
    QTest::addColumn<DatabaseServer>("server");
    QTest::addColumn<QString>("url");
    QTest::newRow("plain") << DatabaseServer{QStringLiteral("db.example.com"),
                                             5432,
                                             QStringLiteral("sales"),
                                             QStringLiteral("desk1"),
                                             DatabaseTls::Disable,
                                             {}}
                           << QStringLiteral(
                                  "postgresql://desk1@db.example.com:5432/sales?sslmode=disable");
    // The user and the database name are percent-encoded as UTF-8, three bytes for each of these
    // characters: 张 becomes %E5%BC%A0. In the CA path the space becomes %20 while the slashes
    // stay. The row above has no CA file, and its URL has no sslrootcert part.
    QTest::newRow("verify-full with a CA file")
        << DatabaseServer{QStringLiteral("10.0.0.5"), 6543,
                          QStringLiteral("客户"),     QStringLiteral("张三"),
                          DatabaseTls::VerifyFull,    QStringLiteral("/etc/ssl/our ca.pem")}
        << QStringLiteral("postgresql://%E5%BC%A0%E4%B8%89@10.0.0.5:6543/"
                          "%E5%AE%A2%E6%88%B7?sslmode=verify-full&sslrootcert=/etc/ssl/"
                          "our%20ca.pem");
}

void TestDatabaseServer::urlNamesTheServerAndNoPassword()
{
    QFETCH(DatabaseServer, server);
    QFETCH(QString, url);
    QCOMPARE(databaseServerUrl(server), url);
    // The round trip has to give back an equal server, TLS mode and CA file included, because the
    // settings keep only the URL. A file path gives nullopt, which keeps the two kinds of location
    // apart.
    QCOMPARE(databaseServerOfUrl(url), std::optional<DatabaseServer>(server));
    QCOMPARE(databaseServerOfUrl(QStringLiteral("/home/me/MailData.Mdb")), std::nullopt);
}

void TestDatabaseServer::incompleteSettingsAreNamed_data()
{
    QTest::addColumn<DatabaseServer>("server");
    QTest::addColumn<QString>("problem");
    // A server that passes: Require asks for no CA file. The copies below each spoil one thing, so
    // the message expected for a row can have one cause only.
    const DatabaseServer whole{QStringLiteral("h"),  5432, QStringLiteral("d"), QStringLiteral("u"),
                               DatabaseTls::Require, {}};
    DatabaseServer noHost = whole;
    // Two spaces rather than an empty string, so a blank address counts as a missing one.
    noHost.host = QStringLiteral("  ");
    DatabaseServer noUser = whole;
    noUser.user.clear();
    DatabaseServer noCa = whole;
    noCa.tls = DatabaseTls::VerifyFull;
    // Copied from noCa to keep VerifyFull; with Require the path would not be the point of the
    // test.
    DatabaseServer missingCa = noCa;
    missingCa.caFile = QStringLiteral("/nonexistent/ca.pem");
    // An empty problem text means that the settings are complete.
    QTest::newRow("whole") << whole << QString();
    QTest::newRow("no host") << noHost << QStringLiteral("请填写数据库服务器的地址。");
    QTest::newRow("no user") << noUser << QStringLiteral("请填写数据库的用户名。");
    QTest::newRow("verify-full without a CA file")
        << noCa << QStringLiteral("核对证书需要签发服务器证书的 CA 证书文件。");
    QTest::newRow("a CA file that is not there")
        << missingCa << QStringLiteral("找不到 CA 证书文件“/nonexistent/ca.pem”。");
}

void TestDatabaseServer::incompleteSettingsAreNamed()
{
    QFETCH(DatabaseServer, server);
    QFETCH(QString, problem);
    QCOMPARE(databaseServerProblem(server), problem);
}

void TestDatabaseServer::panelOpensTheAddressBookOnTheServer()
{
    if (!PostgresServer::available())
        QSKIP("the PostgreSQL server programs (Debian package postgresql) are not installed");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    QVERIFY2(m_server.createDatabase(QStringLiteral("panel"), &error), qPrintable(error));
    // The URL from m_server.url is passed on with no password beside it, so the owner's password
    // reaches libpq through the environment of this process.
    qputenv("PGPASSWORD", PostgresServer::kOwnerPassword);
    QVERIFY(
        createAddressDatabase(m_server.url(QStringLiteral("panel"), PostgresServer::kOwner), {}));
    // Removed before the panel is used, so that the connections below depend on the password from
    // the dialog or the store.
    qunsetenv("PGPASSWORD");
    QVERIFY(m_server.admin(QStringLiteral("panel"),
                           {QStringLiteral("INSERT INTO MailList (email, company) VALUES "
                                           "('b@x.com', '乙'), ('A@x.com', '甲')")},
                           &error));

    TestContext t;
    // The parent of the panel, which it deletes. Declared after the TestContext, it is destroyed
    // first, while the context the panel refers to still exists.
    QWidget host;
    auto* panel = new ServerPanel(*t.context, &host);
    QHash<QString, QString> stored;
    const auto book = std::make_shared<PasswordBook>(std::make_unique<MemorySecretStore>(stored));
    panel->setPasswordBook(book);
    QCOMPARE(panel->cboDatabaseKind->currentIndex(), 0); // a file unless chosen
    // Setting the index in code does not emit activated, so the signal is emitted by hand as if
    // the user had chosen the second entry. The dialog must open without blocking, since the next
    // lines fill it in.
    emit panel->cboDatabaseKind->activated(1);
    DatabaseServerDialog* dialog = panel->databaseServerDialog();
    QVERIFY(dialog);
    dialog->txtHost->setText(QStringLiteral("127.0.0.1"));
    dialog->txtPort->setText(QString::number(m_server.port()));
    dialog->txtDatabase->setText(QStringLiteral("panel"));
    dialog->txtUser->setText(QString::fromLatin1(PostgresServer::kUser));
    // Looked up by the item's data, not by position, so reordering the TLS entries does not break
    // the test.
    dialog->cboTls->setCurrentIndex(dialog->cboTls->findData(int(DatabaseTls::Disable)));
    const QString url = databaseServerUrl(dialog->server());

    // A wrong password, then the right one.
    dialog->txtPassword->setText(QStringLiteral("not-it"));
    // The message is compared right after the click, so the connection test has to finish within
    // it. value(0) gives an empty string if no message came, which fails the comparison instead of
    // crashing.
    dialog->cmdTest->click();
    QCOMPARE(t.dialogs.messageTexts().value(0),
             dbservertext::kTestFailed + QStringLiteral("\r\n\r\n") + pgtext::wrongPassword(url));
    dialog->txtPassword->setText(QString::fromLatin1(PostgresServer::kUserPassword));
    dialog->cmdTest->click();
    QCOMPARE(t.dialogs.messageTexts().value(1), dbservertext::testPassed(url));
    dialog->cmdOk->click();

    // The URL goes into the path box and the settings; the password into
    // the secret store alone.
    QCOMPARE(panel->txtData->text(), url);
    QVERIFY(!url.contains(QString::fromLatin1(PostgresServer::kUserPassword)));
    QCOMPARE(panel->cboDatabaseKind->currentIndex(), 1);
    // The key is made from the server read back out of the URL, so the password can be found again
    // from the saved setting alone.
    QCOMPARE(stored.value(databaseServerSecretKey(*databaseServerOfUrl(url))),
             QString::fromLatin1(PostgresServer::kUserPassword));
    panel->txtSmtpServer->setText(QStringLiteral("smtp.x.com"));
    panel->txtEmail->setText(QStringLiteral("me@x.com"));
    panel->txtCompany->setText(QStringLiteral("我们"));
    panel->cmdSaveServer_Click();
    QCOMPARE(t.settings().get(userkeys::kDataBase, QString()), url);

    // As on the next start: the server is the database in use (a location
    // that is no file does not fall back to the default), the password read
    // from the store, the list loaded from the server in the file's order.
    const DatabaseChoice choice =
        chooseDatabase(QString(), url, t.context->paths.defaultDatabase());
    QCOMPARE(choice.path, url);
    QVERIFY(!choice.fellBack);
    // Clears the password remembered in this process, so that the one compared below must have
    // come from the store.
    rememberServerPassword(url, {});
    bool ran = false;
    panel->withDatabasePassword([&] { ran = true; });
    // Runs the event loop until the callback has been called, so an answer that comes later is
    // accepted too.
    QTRY_VERIFY(ran);
    QCOMPARE(rememberedServerPassword(url), QString::fromLatin1(PostgresServer::kUserPassword));
    // Has to be set before the next calls: loadAddressGrid is given the state, not the URL.
    t.state().strDataPath = url;
    panel->showActiveDatabase();
    QCOMPARE(panel->lbActiveDatabase->toolTip(), QStringLiteral("正在使用: ") + url);
    AddressGrid grid;
    const GridLoadOutcome loaded = loadAddressGrid(t.state(), grid);
    QVERIFY2(loaded.result, qPrintable(loaded.result ? QString() : loaded.result.error().text));
    QCOMPARE(grid.TextMatrix(1, 1), QStringLiteral("A@x.com"));
    QCOMPARE(grid.TextMatrix(2, 1), QStringLiteral("b@x.com"));
    m_server.stop();
}

QTEST_MAIN(TestDatabaseServer)
#include "test_database_server.moc"
