/*
 * Gets passwords for server logins from a password book, which is asked first, and from the user
 * when the book has none. Answers come through callbacks, so callers must go on from there and not
 * after the call. Passwords that the secret store cannot take are remembered for the current run
 * instead.
 */
#include "ui/password_prompt.h"

namespace tarvolin::ui {

std::optional<QString> askForPassword(AppContext& context, const QString& server,
                                      const QString& user, bool storeMissing)
{
    InputRequest request;
    request.prompt = QStringLiteral("请输入 %1 在 %2 的密码 (或授权码)：").arg(user, server);
    if (storeMissing)
        request.prompt = secrettext::kNoStore + QStringLiteral("\r\n\r\n") + request.prompt;
    request.password = true;
    return context.dialogs().inputText(request);
}

void findPassword(AppContext& context, PasswordBook& book, QObject* receiver, const QString& server,
                  quint16 port, const QString& user,
                  std::function<void(std::optional<QString>)> done)
{
    const QString key = secretKey(server, port, user);
    // The answer has two levels: an error means the store could not be read, and a success holding
    // nothing means it has no such password. Both lead to the prompt, but only the error adds the
    // notice about the missing store.
    book.find(key, receiver, [&context, &book, key, server, user, done](const SecretRead& found) {
        if (found && *found) {
            done(**found);
            return;
        }
        const bool missing = !found;
        const std::optional<QString> password = askForPassword(context, server, user, missing);
        if (password)
            book.rememberForRun(key, *password);
        done(password);
    });
}

std::shared_ptr<PasswordBook> PromptPasswordSource::passwordBook()
{
    if (!m_book)
        m_book = std::make_shared<PasswordBook>();
    return m_book;
}

void storePassword(AppContext& context, const std::shared_ptr<PasswordBook>& book,
                   const QString& key, const QString& password, QObject* receiver,
                   std::function<void(bool stored)> done)
{
    // A weak pointer, so a pending write does not keep the book alive; if the book has gone, the
    // user is still told of the failure.
    const std::weak_ptr<PasswordBook> weak = book;
    book->store().write(
        key, password, receiver, [&context, weak, key, password, done](const Result<>& stored) {
            if (!stored) {
                if (const auto b = weak.lock())
                    b->rememberForRun(key, password);
                context.dialogs().inform(secrettext::kNotStored.arg(stored.error().text),
                                         MessageIcon::Exclamation);
            }
            if (done)
                done(stored.has_value());
        });
}

void PromptPasswordSource::findPassword(const SendSettings& settings, QObject* context, Done done)
{
    const QString serverBox = m_context.state.strSmtpServer;
    // The book lives as long as the request: the panel may take another.
    const std::shared_ptr<PasswordBook> book = passwordBook();
    // The inner callback holds the book only by reference, so this lambda captures the shared
    // pointer to keep it alive until the answer comes.
    ui::findPassword(m_context, *book, context, settings.server, settings.port, settings.user,
                     [this, book, serverBox, done](const std::optional<QString>& password) {
                         if (password && serverBox != m_context.state.strSmtpServer)
                             done(std::optional<QString>());
                         else
                             done(password);
                     });
}

} // namespace tarvolin::ui
