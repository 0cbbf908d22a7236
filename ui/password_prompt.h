#pragma once

#include "app/app_context.h"
#include "settings/secret_store.h"

#include <optional>

namespace tarvolin::ui {

// Asks for the password of a login (hidden as typed), through the dialog
// service; nothing when the user cancels. storeMissing says in the prompt
// that the system has no secret store, so the password holds for this run.
inline std::optional<QString> askForPassword(AppContext& context, const QString& server,
                                             const QString& user, bool storeMissing)
{
    InputRequest request;
    request.prompt = QStringLiteral("请输入 %1 在 %2 的密码 (或授权码)：").arg(user, server);
    if (storeMissing)
        request.prompt = secrettext::kNoStore + QStringLiteral("\r\n\r\n") + request.prompt;
    request.password = true;
    return context.dialogs().inputText(request);
}

// Finds the password of the login, asking the user when neither this run
// nor the secret store has it; a password asked for is kept for this run.
// done gets nothing when the user cancels.
inline void findPassword(AppContext& context, PasswordBook& book, QObject* receiver,
                         const QString& server, quint16 port, const QString& user,
                         std::function<void(std::optional<QString>)> done)
{
    const QString key = secretKey(server, port, user);
    book.find(
        key, receiver, [&context, &book, key, server, user, done](const SecretResult& result) {
            if (result.status == SecretResult::Status::Done) {
                done(result.password);
                return;
            }
            const bool missing = result.status == SecretResult::Status::Unavailable;
            const std::optional<QString> password = askForPassword(context, server, user, missing);
            if (password)
                book.rememberForRun(key, *password);
            done(password);
        });
}

} // namespace tarvolin::ui
