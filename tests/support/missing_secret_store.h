#pragma once

#include "settings/secret_store.h"

#include <QTimer>

namespace tarvolin::test {

// A secret store that is not there, as on a desktop without a secret
// service: every read and write answers "unavailable".
class MissingSecretStore final : public SecretStore {
public:
    void read(const QString&, QObject* context, ReadDone done) override
    {
        QTimer::singleShot(0, context, [done] { done(failure(secrettext::kNoStoreReason)); });
    }
    void write(const QString&, const QString&, QObject* context, WriteDone done) override
    {
        QTimer::singleShot(0, context, [done] { done(failure(secrettext::kNoStoreReason)); });
    }
};

} // namespace tarvolin::test
