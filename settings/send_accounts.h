#pragma once

#include "app/result.h"
#include "mail/send_service.h"
#include "mail/sender_account.h"
#include "mail/smtp_options.h"
#include "settings/provider_profiles.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tarvolin {

class UserSettings;

// One of the user's further sender accounts, beside the one of email.ini
// (which is always the first of a send). Kept in the per-user store that the
// window and tarvolin-cli share, section "Accounts"; its password lives in
// the secret store only (secretKey() of server, port and login name), and
// its limits are those of settings/account_limits for its server and login.
struct SendAccount {
    QString name;    // as the user sees it
    QString profile; // the provider profile's id; empty for none
    QString server;
    quint16 port = 25;
    ConnectionSecurity security = ConnectionSecurity::None;
    QString user;        // the login name; empty for no login
    QString sender;      // the envelope sender and the From address
    QString company;     // the From's display name
    bool enabled = true; // whether it takes part in sends

    bool operator==(const SendAccount&) const = default;
};

// What is wrong with an account as the user gave it, in words for the user;
// nothing when it can be stored (a name, a server the server panel takes, a
// sender address).
std::optional<QString> accountProblem(const SendAccount& account);

// What is wrong with a list of accounts: the first that accountProblem()
// refuses, or two with the same server and login name (as account_limits
// compares them); nothing when it can be stored.
std::optional<QString> accountsProblem(const QList<SendAccount>& accounts);

// An entry of the store that cannot be read: what is wrong with it (naming
// the store and the entry) and its keys as they are stored, so that saving
// the others does not lose it.
struct UnreadableSendAccount {
    QString problem;
    std::vector<std::pair<QString, QString>> stored; // key within the entry, text
    // Whether the entry says it takes no part in sends.
    bool disabled = false;
};

struct StoredSendAccounts {
    QList<SendAccount> accounts; // in their stored order
    QList<UnreadableSendAccount> unreadable;
};

// The accounts of the store. An entry that cannot be read (a port or
// security that is no such thing, a missing server, an account whose server
// and login name an earlier entry already has) is among `unreadable`; the
// others are still read.
StoredSendAccounts readSendAccounts(const UserSettings& store);

// Replaces the stored accounts with these, in one write of the store, the
// unreadable entries given kept after them. Refuses, storing nothing, what
// accountsProblem() refuses; fails, naming the store's file, when it could
// not be written.
Result<> saveSendAccounts(UserSettings& store, const QList<SendAccount>& accounts,
                          const QList<UnreadableSendAccount>& keep = {});

// The account as a send takes it: its connection with the limits stored for
// it, else the defaults of its provider profile (or of the provider whose
// server it is), else none; the timeouts, EHLO name and extra certificate
// authorities of `common`. Fails when its stored limits cannot be read.
Result<SenderAccount> senderAccount(const UserSettings& store, const SendAccount& account,
                                    const ProviderProfiles& profiles, const SendSettings& common);

// The enabled further accounts for a send whose first account (email.ini's)
// is `first`, in their stored order. Fails, naming the store and each entry,
// when an entry that may take part cannot be read, when its limits cannot
// be read, or when it is the first account again (the same server and login
// name; without a login, the same sender).
Result<std::vector<SenderAccount>> furtherSenderAccounts(const UserSettings& store,
                                                         const ProviderProfiles& profiles,
                                                         const SendSettings& first,
                                                         const QString& firstSender);

namespace accountstext {
inline const QString kSaveError = QStringLiteral("保存发送账户错误!    ");
} // namespace accountstext

} // namespace tarvolin
