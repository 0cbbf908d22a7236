#include "settings/secret_store.h"
#include "tests/support/secret_service.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace tarvolin;
using tarvolin::test::SecretService;

namespace {

// Set in the environment of a copy of this test that reads a password where
// the desktop has no secret service, and prints what it got.
constexpr char kProbeVariable[] = "TARVOLIN_TEST_READ_WITHOUT_SERVICE";

int readWithoutService()
{
    KeychainSecretStore store;
    const SecretResult result =
        readSecret(store, secretKey(QStringLiteral("smtp.example.cn"), 465, QStringLiteral("u")));
    const char* status = result.status == SecretResult::Status::Done       ? "done"
                         : result.status == SecretResult::Status::NotFound ? "not found"
                                                                           : "unavailable";
    std::fputs(status, stdout);
    std::fputs("\n", stdout);
    std::fputs(result.error.toUtf8().constData(), stdout);
    return 0;
}

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT
private slots:
    // No session bus, no display to start one from: QtKeychain fails with
    // an English text of its own ("Cannot autolaunch D-Bus without X11
    // $DISPLAY", "Failed to execute child process dbus-launch").
    void missingServiceIsToldInTheProgramsWords()
    {
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        environment.insert(QString::fromLatin1(kProbeVariable), QStringLiteral("1"));
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        QCOMPARE(output, QStringLiteral("unavailable\n") + secrettext::kNoStoreReason);
    }

    void storedPasswordReadsBackUnderItsKeyOnly()
    {
        startService();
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
        startService();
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
    void startService()
    {
        if (!SecretService::available())
            QSKIP("dbus-daemon or gnome-keyring-daemon is not installed");
        if (!std::exchange(m_started, true))
            QVERIFY(m_service.start());
    }

    SecretService m_service;
    bool m_started = false;
};

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (qEnvironmentVariableIsSet(kProbeVariable))
        return readWithoutService();
    TestSecretStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_secret_store.moc"
