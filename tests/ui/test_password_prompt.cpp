#include "settings/secret_store.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/result_text.h"
#include "tests/support/secret_service.h"
#include "tests/support/test_context.h"
#include "ui/password_prompt.h"

#include <QApplication>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::TestContext;

class TestPasswordPrompt : public QObject {
    Q_OBJECT

private slots:
    void askedOnlyWhenTheStoreHasNone_data();
    void askedOnlyWhenTheStoreHasNone();

private:
    test::SecretService m_secrets;
    bool m_secretsStarted = false;
};

void TestPasswordPrompt::askedOnlyWhenTheStoreHasNone_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("toldNoStore");
    QTest::newRow("stored") << "keyring" << QStringLiteral("sales") << false << false;
    QTest::newRow("not stored") << "keyring" << QStringLiteral("boss") << true << false;
    QTest::newRow("no secret service") << "missing" << QStringLiteral("sales") << true << true;
}

// A password in the store is used without a question; without one the user
// is asked, and told so when the system has no store to keep it in. The
// answer holds for the run.
void TestPasswordPrompt::askedOnlyWhenTheStoreHasNone()
{
    QFETCH(QString, store);
    QFETCH(QString, user);
    QFETCH(bool, asked);
    QFETCH(bool, toldNoStore);

    const QString server = QStringLiteral("smtp.example.cn");
    const QString stored = QStringLiteral("授权码-stored");
    const QString typed = QStringLiteral("typed-now");
    std::unique_ptr<SecretStore> secrets;
    if (store == u"keyring") {
        if (!test::SecretService::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        if (!std::exchange(m_secretsStarted, true))
            QVERIFY(m_secrets.start());
        auto keyring = std::make_unique<KeychainSecretStore>();
        std::optional<Result<>> written;
        keyring->write(secretKey(server, 465, QStringLiteral("sales")), stored, this,
                       [&](const Result<>& r) { written = r; });
        QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 20000);
        QVERIFY2(*written, qPrintable(test::errorText(*written)));
        secrets = std::move(keyring);
    } else {
        secrets = std::make_unique<test::MissingSecretStore>();
    }
    PasswordBook book(std::move(secrets));
    TestContext t;
    t.dialogs.answerInput(typed);

    for (int round = 0; round < 2; ++round) {
        std::optional<std::optional<QString>> found;
        ui::findPassword(*t.context, book, this, server, 465, user,
                         [&](std::optional<QString> password) { found = password; });
        QTRY_VERIFY(found.has_value());
        QCOMPARE(found->value_or(QStringLiteral("(none)")), asked ? typed : stored);
    }
    // Asked once at most: the second round took the run's answer.
    QCOMPARE(t.dialogs.shown().size(), asked ? 1 : 0);
    if (asked) {
        const InputRequest& prompt = t.dialogs.shown()[0].input;
        QVERIFY(prompt.password);
        QVERIFY2(prompt.prompt.contains(user), qPrintable(prompt.prompt));
        QCOMPARE(prompt.prompt.startsWith(secrettext::kNoStore), toldNoStore);
    }
}

QTEST_MAIN(TestPasswordPrompt)
#include "test_password_prompt.moc"
