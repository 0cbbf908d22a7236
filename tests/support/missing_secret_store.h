#pragma once

#include "settings/secret_store.h"

#include <QTimer>

namespace tarvolin::test {

// A secret store that is not there, as on a desktop without a secret
// service: every read and write answers "unavailable".
class MissingSecretStore final : public SecretStore {
public:
    void read(const QString&, QObject* context, Done done) override
    {
        QTimer::singleShot(0, context, [done] {
            done({SecretResult::Status::Unavailable, {}, secrettext::kNoStoreReason});
        });
    }
    void write(const QString&, const QString&, QObject* context, Done done) override
    {
        read({}, context, std::move(done));
    }
};

} // namespace tarvolin::test
