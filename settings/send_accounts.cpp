#include "settings/send_accounts.h"

#include "addressbook/address_validation.h"
#include "addressbook/send_account_days.h"
#include "app/settings_store.h"
#include "settings/account_limits.h"
#include "settings/connection_settings.h"
#include "settings/send_settings.h"
#include "settings/server_settings.h"

#include <QHash>
#include <QStringList>

namespace tarvolin {

namespace {

// The keys of one entry, "1/Server" and so on, with "size" the number of
// entries: the form of QSettings' arrays.
const QString kSize = QStringLiteral("size");
const QString kName = QStringLiteral("Name");
const QString kProfile = QStringLiteral("Profile");
const QString kServer = QStringLiteral("Server");
const QString kPort = QStringLiteral("Port");
const QString kSecurity = QStringLiteral("Security");
const QString kUser = QStringLiteral("User");
const QString kSender = QStringLiteral("Sender");
const QString kCompany = QStringLiteral("Company");
const QString kEnabled = QStringLiteral("Enabled");
const QString kEntryKeys[] = {kName, kProfile, kServer,  kPort,   kSecurity,
                              kUser, kSender,  kCompany, kEnabled};

// More entries than anybody keeps: a size beyond it is taken as broken.
constexpr int kMostAccounts = 1000;

QString entryKey(int number, const QString& key)
{
    return QString::number(number) + u'/' + key;
}

std::optional<bool> flagFromText(const QString& text)
{
    const QString flag = text.trimmed().toLower();
    if (flag == u"true" || flag == u"1")
        return true;
    if (flag == u"false" || flag == u"0")
        return false;
    return std::nullopt;
}

QString shownName(const SendAccount& account)
{
    return account.name.trimmed().isEmpty() ? accountName(account.server, account.user)
                                            : account.name.trimmed();
}

// The entry's account from its texts; what is wrong with them otherwise.
Result<SendAccount> accountFromTexts(const QHash<QString, QString>& texts)
{
    SendAccount account;
    account.name = texts.value(kName);
    account.profile = texts.value(kProfile).trimmed();
    account.server = texts.value(kServer).trimmed();
    account.user = texts.value(kUser).trimmed();
    account.sender = texts.value(kSender).trimmed();
    account.company = texts.value(kCompany);
    if (!texts.contains(kServer))
        return failure(QStringLiteral("没有服务器 (%1)").arg(kServer));
    const std::optional<ConnectionSecurity> security =
        securityFromKey(texts.value(kSecurity, securityKey(ConnectionSecurity::None)).trimmed());
    if (!security)
        return failure(
            QStringLiteral("加密方式“%1”不是 none、starttls 或 ssl").arg(texts.value(kSecurity)));
    account.security = *security;
    if (texts.contains(kPort)) {
        const std::optional<quint16> port = parsePort(texts.value(kPort).trimmed());
        if (!port)
            return failure(
                QStringLiteral("端口“%1”不是 1 到 65535 之间的数字").arg(texts.value(kPort)));
        account.port = *port;
    } else {
        account.port = defaultPort(account.security);
    }
    const std::optional<bool> enabled = flagFromText(texts.value(kEnabled, QStringLiteral("true")));
    if (!enabled)
        return failure(
            QStringLiteral("“%1”不是 true 或 false (%2)").arg(texts.value(kEnabled), kEnabled));
    account.enabled = *enabled;
    if (const std::optional<QString> problem = accountProblem(account))
        return failure(*problem);
    return account;
}

std::vector<std::pair<QString, QString>> accountTexts(const SendAccount& account)
{
    return {{kName, account.name},
            {kProfile, account.profile.trimmed()},
            {kServer, account.server.trimmed()},
            {kPort, QString::number(account.port)},
            {kSecurity, securityKey(account.security)},
            {kUser, account.user.trimmed()},
            {kSender, account.sender.trimmed()},
            {kCompany, account.company},
            {kEnabled, account.enabled ? QStringLiteral("true") : QStringLiteral("false")}};
}

QString entryProblem(const UserSettings& store, int number, const QString& name,
                     const QString& what)
{
    const QString entry = name.trimmed().isEmpty()
                              ? QString::number(number)
                              : QStringLiteral("%1 (%2)").arg(number).arg(name.trimmed());
    return QStringLiteral("%1: 发送账户 %2 有误 (%3/%4): %5")
        .arg(store.location(), entry, userkeys::kAccountsSection, QString::number(number), what);
}

// Which account of the provider it is: the login, or without one the
// sender, as the day's counts tell the accounts apart.
QString identity(const SendAccount& account)
{
    return sendAccountKey(account.server, account.user.trimmed(), account.sender);
}

} // namespace

std::optional<QString> accountProblem(const SendAccount& account)
{
    const QString name = shownName(account);
    if (account.name.trimmed().isEmpty())
        return QStringLiteral("对不起, 请给账户起一个名称。");
    if (!isAcceptableServerName(account.server.trimmed()))
        return QStringLiteral("对不起, 账户“%1”的邮件服务器不正确。").arg(name);
    if (!IsValidEmail(account.sender.trimmed()))
        return QStringLiteral("对不起, 账户“%1”的发件人地址不正确。").arg(name);
    for (const QString& text : {account.name, account.server, account.user, account.sender,
                                account.company, account.profile}) {
        if (text.contains(u'\n') || text.contains(u'\r'))
            return QStringLiteral("对不起, 账户“%1”的设置不能包含换行。").arg(name);
    }
    return std::nullopt;
}

StoredSendAccounts readSendAccounts(const UserSettings& store)
{
    StoredSendAccounts read;
    const SettingKey sizeKey{userkeys::kAccountsSection, kSize};
    const QString sizeText = store.get(sizeKey).trimmed();
    bool ok = sizeText.isEmpty();
    int size = ok ? 0 : sizeText.toInt(&ok);
    if (!ok || size < 0 || size > kMostAccounts) {
        // The entries are still read: up to the first number that has none.
        read.unreadable.append({QStringLiteral("%1: 设置 %2/%3 有误: “%4”不是账户的个数")
                                    .arg(store.location(), sizeKey.section, sizeKey.key, sizeText),
                                {}});
        size = 0;
        while (size < kMostAccounts &&
               !store.get({userkeys::kAccountsSection, entryKey(size + 1, kServer)}).isEmpty())
            ++size;
    }
    QHash<QString, int> taken; // account name (server and login) -> entry number
    for (int number = 1; number <= size; ++number) {
        QHash<QString, QString> texts;
        UnreadableSendAccount entry;
        for (const QString& key : kEntryKeys) {
            const QString text =
                store.get({userkeys::kAccountsSection, entryKey(number, key)}, QString(u'\0'));
            if (text == QChar(u'\0'))
                continue;
            texts.insert(key, text);
            entry.stored.emplace_back(key, text);
        }
        Result<SendAccount> account = accountFromTexts(texts);
        if (account) {
            const QString key = identity(*account);
            if (const auto earlier = taken.constFind(key); earlier != taken.cend())
                account = failure(
                    QStringLiteral("服务器和登录名 (%1) 与账户 %2 相同").arg(key).arg(*earlier));
            else
                taken.insert(key, number);
        }
        if (account) {
            read.accounts.append(*account);
            continue;
        }
        entry.problem = entryProblem(store, number, texts.value(kName), account.error().text);
        entry.disabled = flagFromText(texts.value(kEnabled)) == false;
        read.unreadable.append(std::move(entry));
    }
    return read;
}

std::optional<QString> accountsProblem(const QList<SendAccount>& accounts)
{
    QHash<QString, QString> taken; // account name (server and login) -> the account's name
    for (const SendAccount& account : accounts) {
        if (const std::optional<QString> problem = accountProblem(account))
            return problem;
        const QString key = identity(account);
        if (const auto earlier = taken.constFind(key); earlier != taken.cend())
            return QStringLiteral("对不起, 账户“%1”和“%2”的服务器和登录名相同 (%3); "
                                  "一个帐号只能有一个账户。")
                .arg(*earlier, shownName(account), key);
        taken.insert(key, shownName(account));
    }
    return std::nullopt;
}

Result<> saveSendAccounts(UserSettings& store, const QList<SendAccount>& accounts,
                          const QList<UnreadableSendAccount>& keep)
{
    if (const std::optional<QString> problem = accountsProblem(accounts))
        return failure(*problem);
    std::vector<std::pair<QString, QString>> values;
    int number = 0;
    auto add = [&](const std::vector<std::pair<QString, QString>>& texts) {
        ++number;
        for (const auto& [key, text] : texts)
            values.emplace_back(entryKey(number, key), text);
    };
    for (const SendAccount& account : accounts)
        add(accountTexts(account));
    for (const UnreadableSendAccount& entry : keep) {
        if (!entry.stored.empty())
            add(entry.stored);
    }
    values.emplace_back(kSize, QString::number(number));
    return store.replaceSection(userkeys::kAccountsSection, values);
}

Result<SenderAccount> senderAccount(const UserSettings& store, const SendAccount& account,
                                    const ProviderProfiles& profiles, const SendSettings& common)
{
    ConnectionSettings connection;
    connection.port = account.port;
    connection.security = account.security;
    connection.user = account.user.trimmed();
    SenderAccount sender;
    sender.settings = sendSettingsFor(account.server, connection);
    sender.settings.timeouts = common.timeouts;
    sender.settings.localName = common.localName;
    sender.settings.extraCaCertificates = common.extraCaCertificates;
    const ProviderProfile* profile =
        account.profile.isEmpty() ? nullptr : profiles.find(account.profile);
    if (!profile || profile->isOther())
        profile = profiles.forServer(account.server);
    const Result<SendLimits> limits =
        accountSendLimits(store, sender.settings.server, sender.settings.user,
                          profile ? profile->limits : SendLimits());
    if (!limits)
        return failure(limits.error().text);
    sender.settings.limits = *limits;
    sender.security = securityKey(account.security);
    sender.sender = account.sender.trimmed();
    sender.company = account.company;
    return sender;
}

Result<std::vector<SenderAccount>> furtherSenderAccounts(const UserSettings& store,
                                                         const ProviderProfiles& profiles,
                                                         const SendSettings& first,
                                                         const QString& firstSender)
{
    const StoredSendAccounts stored = readSendAccounts(store);
    QStringList problems;
    for (const UnreadableSendAccount& entry : stored.unreadable) {
        if (!entry.disabled)
            problems.append(entry.problem);
    }
    const QString firstAccount = sendAccountKey(first.server, first.user.trimmed(), firstSender);
    std::vector<SenderAccount> accounts;
    for (const SendAccount& account : stored.accounts) {
        if (!account.enabled)
            continue;
        if (identity(account) == firstAccount) {
            problems.append(
                QStringLiteral("%1: 发送账户“%2”与服务器设置中的帐号相同 (%3); 请在“发送账户”中"
                               "修改或停用它。")
                    .arg(store.location(), shownName(account), firstAccount));
            continue;
        }
        Result<SenderAccount> sender = senderAccount(store, account, profiles, first);
        if (!sender) {
            problems.append(
                QStringLiteral("发送账户“%1”: %2").arg(shownName(account), sender.error().text));
            continue;
        }
        accounts.push_back(std::move(*sender));
    }
    if (!problems.isEmpty())
        return failure(problems.join(u'\n'));
    return accounts;
}

} // namespace tarvolin
