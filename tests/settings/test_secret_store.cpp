#include "settings/secret_store.h"
#include "tests/support/result_text.h"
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

// What a read gave, in a line that a comparison shows.
QString described(const SecretRead& read)
{
    if (!read)
        return QStringLiteral("unavailable\n") + read.error().text;
    return *read ? QStringLiteral("found\n") + **read : QStringLiteral("not found\n");
}

int readWithoutService()
{
    KeychainSecretStore store;
    const SecretRead result =
        readSecret(store, secretKey(QStringLiteral("smtp.example.cn"), 465, QStringLiteral("u")));
    std::fputs(described(result).toUtf8().constData(), stdout);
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
        std::optional<Result<>> written;
        store.write(key, QStringLiteral("授权码-1"), this, [&](const Result<>& r) { written = r; });
        QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 20000);
        QVERIFY2(*written, qPrintable(tarvolin::test::errorText(*written)));

        QCOMPARE(described(readSecret(store, key)), QStringLiteral("found\n授权码-1"));
        // Another server, port or login: not the same password.
        for (const QString& other :
             {secretKey(QStringLiteral("smtp.other.cn"), 465, QStringLiteral("sales@example.cn")),
              secretKey(QStringLiteral("smtp.example.cn"), 587, QStringLiteral("sales@example.cn")),
              secretKey(QStringLiteral("smtp.example.cn"), 465, QStringLiteral("boss@example.cn"))})
            QCOMPARE(described(readSecret(store, other)), QStringLiteral("not found\n"));
    }

    void passwordGivenForTheRunComesFirst()
    {
        startService();
        PasswordBook book(std::make_unique<KeychainSecretStore>());
        const QString key = secretKey(QStringLiteral("smtp.run.cn"), 25, QStringLiteral("u"));
        book.rememberForRun(key, QStringLiteral("for-this-run"));
        std::optional<SecretRead> found;
        book.find(key, this, [&](const SecretRead& r) { found = r; });
        QTRY_VERIFY(found.has_value());
        QCOMPARE(described(*found), QStringLiteral("found\nfor-this-run"));
        // And nothing went into the store.
        QCOMPARE(described(readSecret(book.store(), key)), QStringLiteral("not found\n"));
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
