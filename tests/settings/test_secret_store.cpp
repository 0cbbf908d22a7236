#include "settings/secret_store.h"
#include "tests/support/secret_service.h"

#include <QSignalSpy>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::SecretService;

class TestSecretStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!SecretService::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        QVERIFY(m_service.start());
    }

    void storedPasswordReadsBackUnderItsKeyOnly()
    {
        KeychainSecretStore store;
        const QString key =
            secretKey(QStringLiteral("smtp.example.cn"), 465, QStringLiteral("sales@example.cn"));
        std::optional<SecretResult> written;
        store.write(key, QStringLiteral("授权码-1"), this,
                    [&](const SecretResult& r) { written = r; });
        QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 20000);
        QCOMPARE(written->status, SecretResult::Status::Done);

        QCOMPARE(readSecret(store, key).password, QStringLiteral("授权码-1"));
        // Another server, port or login: not the same password.
        for (const QString& other :
             {secretKey(QStringLiteral("smtp.other.cn"), 465, QStringLiteral("sales@example.cn")),
              secretKey(QStringLiteral("smtp.example.cn"), 587, QStringLiteral("sales@example.cn")),
              secretKey(QStringLiteral("smtp.example.cn"), 465, QStringLiteral("boss@example.cn"))})
            QCOMPARE(readSecret(store, other).status, SecretResult::Status::NotFound);
    }

    void passwordGivenForTheRunComesFirst()
    {
        PasswordBook book(std::make_unique<KeychainSecretStore>());
        const QString key = secretKey(QStringLiteral("smtp.run.cn"), 25, QStringLiteral("u"));
        book.rememberForRun(key, QStringLiteral("for-this-run"));
        std::optional<SecretResult> found;
        book.find(key, this, [&](const SecretResult& r) { found = r; });
        QTRY_VERIFY(found.has_value());
        QCOMPARE(found->password, QStringLiteral("for-this-run"));
        // And nothing went into the store.
        QCOMPARE(readSecret(book.store(), key).status, SecretResult::Status::NotFound);
    }

private:
    SecretService m_service;
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "test_secret_store.moc"
