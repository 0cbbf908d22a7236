#pragma once

#include "app/result.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarvolin {

// What a read of the secret store gives: the password stored under the key,
// or nothing when there is none. It fails when there is no secret store or
// the store failed, with the reason in the user's words.
using SecretRead = Result<std::optional<QString>>;

// The key of a password: login name, server and port, so that a password
// is only ever given to the server and login it was stored for.
QString secretKey(const QString& server, quint16 port, const QString& user);

// The system's secret store, or a stand-in. Requests finish later, on the
// thread's event loop; done is not called when context has gone.
class SecretStore {
public:
    using ReadDone = std::function<void(const SecretRead&)>;
    // A write fails as a read does, when the password could not be stored.
    using WriteDone = std::function<void(const Result<>&)>;
    virtual ~SecretStore() = default;
    virtual void read(const QString& key, QObject* context, ReadDone done) = 0;
    virtual void write(const QString& key, const QString& password, QObject* context,
                       WriteDone done) = 0;
};

// The secret store of the desktop through QtKeychain (libsecret on Linux),
// service "Tarvolin".
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(const QString& service = QStringLiteral("Tarvolin"));
    void read(const QString& key, QObject* context, ReadDone done) override;
    void write(const QString& key, const QString& password, QObject* context,
               WriteDone done) override;

private:
    QString m_service;
};

// Passwords for the program's run: the secret store first, and where it is
// missing the passwords the user gave for this run only.
class PasswordBook {
public:
    explicit PasswordBook(std::unique_ptr<SecretStore> store = {});

    SecretStore& store() { return *m_store; }
    // The password under key: one given for this run, else the store's.
    void find(const QString& key, QObject* context, SecretStore::ReadDone done);
    // Keeps a password for this run only.
    void rememberForRun(const QString& key, const QString& password);

private:
    std::unique_ptr<SecretStore> m_store;
    QHash<QString, QString> m_forRun;
};

// The user's words for a failure of QtKeychain (its QKeychain::Error).
QString secretStoreErrorText(int keychainError);

// Waits for a read (for the command line, which has no window to keep alive).
SecretRead readSecret(SecretStore& store, const QString& key, int timeoutMs = 30'000);

namespace secrettext {
// Why a secret store request failed, when the desktop has no secret store.
inline const QString kNoStoreReason =
    QStringLiteral("系统没有可用的密码库, 桌面的密码服务无法连接");
// Told when a password is asked for without a secret store.
inline const QString kNoStore =
    QStringLiteral("系统没有可用的密码库, 密码不能保存; 本次运行中连接时将询问密码。");
// Told when a password was to be saved and could not be.
inline const QString kNotStored =
    QStringLiteral("密码不能保存到系统密码库 (%1)。本次运行中将使用刚输入的密码; "
                   "以后每次运行程序, 第一次连接时会询问一次密码。");
} // namespace secrettext

} // namespace tarvolin
