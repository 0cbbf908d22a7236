/*
 * Reads and writes passwords in the desktop's secret store and keeps others in memory for the run.
 * Each request is a QtKeychain job that reports through a callback tied to a context object.
 * PasswordBook looks in its own table before asking the store, and readSecret turns the callback
 * style into a blocking call.
 */
#include "settings/secret_store.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace tarvolin {

QString secretKey(const QString& server, quint16 port, const QString& user)
{
    return user.trimmed() + u'@' + server.trimmed().toLower() + u':' + QString::number(port);
}

QString secretStoreErrorText(int keychainError)
{
    switch (keychainError) {
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("用户拒绝了对系统密码库的访问");
    case QKeychain::AccessDenied:
        return QStringLiteral("系统密码库拒绝了访问 (密码库可能已锁定)");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("系统密码库中原有的密码无法替换");
    default:
        // No backend, none on this platform, or the desktop's secret
        // service cannot be reached (no D-Bus session, no keyring daemon).
        return secrettext::kNoStoreReason;
    }
}

namespace {

// QtKeychain's own description is English and technical (such as "Failed
// to execute child process dbus-launch"): the user is told in words of the
// program's own.
std::unexpected<Error> storeFailure(QKeychain::Job* job)
{
    return failure(secretStoreErrorText(job->error()));
}

} // namespace

KeychainSecretStore::KeychainSecretStore(const QString& service)
    : m_service(service)
{
}

void KeychainSecretStore::read(const QString& key, QObject* context, ReadDone done)
{
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(key);
    // With context as the receiver, Qt drops the connection when context is destroyed, and done is
    // then not called. The job deletes itself after finishing either way.
    QObject::connect(job, &QKeychain::Job::finished, context, [job, done](QKeychain::Job*) {
        switch (job->error()) {
        case QKeychain::NoError:
            done(std::optional(job->textData()));
            break;
        // No entry is a normal answer, an empty optional, which callers can tell from a store that
        // failed.
        case QKeychain::EntryNotFound:
            done(std::optional<QString>());
            break;
        default:
            done(storeFailure(job));
            break;
        }
    });
    job->start();
}

void KeychainSecretStore::write(const QString& key, const QString& password, QObject* context,
                                WriteDone done)
{
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setKey(key);
    job->setTextData(password);
    QObject::connect(job, &QKeychain::Job::finished, context, [job, done](QKeychain::Job*) {
        if (job->error() == QKeychain::NoError)
            done({});
        else
            done(storeFailure(job));
    });
    job->start();
}

PasswordBook::PasswordBook(std::unique_ptr<SecretStore> store)
    : m_store(store ? std::move(store) : std::make_unique<KeychainSecretStore>())
{
}

void PasswordBook::find(const QString& key, QObject* context, SecretStore::ReadDone done)
{
    // A password remembered for the run wins over the stored one, even if it is empty.
    if (const auto it = m_forRun.constFind(key); it != m_forRun.constEnd()) {
        const SecretRead found = std::optional(*it);
        // Answers through the event loop, so done runs after find has returned, just as with a
        // real store. The value is copied into the lambda because the table may change before
        // then.
        QTimer::singleShot(0, context, [done, found] { done(found); });
        return;
    }
    m_store->read(key, context, std::move(done));
}

void PasswordBook::rememberForRun(const QString& key, const QString& password)
{
    m_forRun.insert(key, password);
}

SecretRead readSecret(SecretStore& store, const QString& key, int timeoutMs)
{
    QObject context;
    QEventLoop loop;
    // Starts out as the timeout failure, which stands unless the callback replaces it; 30000 ms
    // reads as 30 seconds.
    SecretRead result = failure(QStringLiteral("密码库没有在 %1 秒内应答").arg(timeoutMs / 1000));
    bool finished = false;
    store.read(key, &context, [&](const SecretRead& r) {
        result = r;
        finished = true;
        loop.quit();
    });
    // A store that answers at once has already called quit, which has no effect on a loop not yet
    // running; without this test exec would then wait for the full timeout. A later answer is
    // dropped because context is gone once this returns.
    if (!finished) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result;
}

} // namespace tarvolin
