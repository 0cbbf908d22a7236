#pragma once

#include "app/app_context.h"
#include "mail/send_service.h"
#include "settings/secret_store.h"

#include <functional>
#include <memory>
#include <optional>

namespace tarvolin::ui {

// Asks for the password of a login (hidden as typed), through the dialog
// service; nothing when the user cancels. storeMissing says in the prompt
// that the system has no secret store, so the password holds for this run.
std::optional<QString> askForPassword(AppContext& context, const QString& server,
                                      const QString& user, bool storeMissing);

// Finds the password of the login, asking the user when neither this run
// nor the secret store has it; a password asked for is kept for this run.
// done gets nothing when the user cancels.
void findPassword(AppContext& context, PasswordBook& book, QObject* receiver, const QString& server,
                  quint16 port, const QString& user,
                  std::function<void(std::optional<QString>)> done);

// Stores the password of a login under key in the book's secret store.
// When it cannot be stored there, it is kept for this run and the user is
// told (secrettext::kNotStored). done, when given, learns whether it was
// stored; neither happens once receiver has gone.
void storePassword(AppContext& context, const std::shared_ptr<PasswordBook>& book,
                   const QString& key, const QString& password, QObject* receiver,
                   std::function<void(bool stored)> done = {});

// The window's passwords for a connection, the send's and the connection
// test's: findPassword() over the password book the panels share. A
// password that comes after the server box has changed is not used: the
// user has moved on to another server.
class PromptPasswordSource final : public PasswordSource {
public:
    explicit PromptPasswordSource(AppContext& context)
        : m_context(context)
    {
    }

    void setPasswordBook(std::shared_ptr<PasswordBook> book) { m_book = std::move(book); }
    // The book, made on first use when none was given.
    std::shared_ptr<PasswordBook> passwordBook();

    void findPassword(const SendSettings& settings, QObject* context, Done done) override;

private:
    AppContext& m_context;
    std::shared_ptr<PasswordBook> m_book;
};

} // namespace tarvolin::ui
