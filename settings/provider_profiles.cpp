/*
 * Loads the mail provider profiles from a JSON file and looks them up by id or by server. load
 * reads the bytes, parse walks the list, and readProfile checks and fills one profile at a time;
 * the first problem rejects the whole file. loadProviderProfiles turns such a failure into a
 * message and a fallback list. Both the default constructor and parse put an "other" profile in
 * the list, which other() relies on. The lookups return pointers into the object's own list, so
 * they hold no longer than that list stays unchanged.
 */
#include "settings/provider_profiles.h"

#include "settings/account_limits.h"
#include "settings/connection_settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace tarvolin {

namespace {

ProviderProfile otherProfile()
{
    ProviderProfile other;
    other.id = kOtherProfileId;
    other.name = QStringLiteral("其他");
    return other;
}

// A whole number of the file, at most `most`; nothing for anything else.
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 most)
{
    if (!value.isDouble())
        return std::nullopt;
    // JSON numbers arrive as doubles. 25.0 passes, 25.5 fails the floor test, and the range is
    // tested before the cast because converting a double that does not fit is undefined. Negative
    // numbers down to -most pass, so callers that need a lower bound test it themselves.
    const double number = value.toDouble();
    if (std::floor(number) != number || number < -double(most) || number > double(most))
        return std::nullopt;
    return qint64(number);
}

// What is wrong with one profile, or nothing; the profile filled in.
std::optional<QString> readProfile(const QJsonObject& object, ProviderProfile* profile)
{
    // The id comes first because each later message names the profile by it. On failure the
    // profile is left partly filled, and parse drops it.
    profile->id = object.value(u"id").toString().trimmed();
    if (profile->id.isEmpty())
        return QStringLiteral("一个服务商没有 id");
    const QString where = QStringLiteral("服务商 %1: ").arg(profile->id);
    profile->name = object.value(u"name").toString().trimmed();
    if (profile->name.isEmpty())
        return where + QStringLiteral("没有名称 (name)");
    const bool other = profile->isOther();
    profile->server = object.value(u"server").toString().trimmed();
    if (profile->server.isEmpty() && !other)
        return where + QStringLiteral("没有服务器 (server)");
    // "other" may leave out port and security and keep the defaults, but a value it does give is
    // checked like any other profile's.
    if (object.contains(u"port") || !other) {
        const std::optional<qint64> port = wholeNumber(object.value(u"port"), 65535);
        if (!port || *port < 1)
            return where + QStringLiteral("端口 (port) 应是 1 到 65535 之间的整数");
        profile->port = quint16(*port);
    }
    if (object.contains(u"security") || !other) {
        const std::optional<ConnectionSecurity> security =
            securityFromKey(object.value(u"security").toString());
        if (!security)
            return where + QStringLiteral("加密方式 (security) 应是 none、starttls 或 ssl");
        profile->security = *security;
    }
    // A missing imap means no mailbox server, while a null or a string counts as present and is
    // refused below.
    if (const QJsonValue imapValue = object.value(u"imap"); !imapValue.isUndefined()) {
        const QJsonObject imap = imapValue.toObject();
        profile->imap.server = imap.value(u"server").toString().trimmed();
        if (!imapValue.isObject() || profile->imap.server.isEmpty())
            return where + QStringLiteral("邮箱服务器 (imap) 应是带 server 的对象");
        if (imap.contains(u"port")) {
            const std::optional<qint64> port = wholeNumber(imap.value(u"port"), 65535);
            if (!port || *port < 1)
                return where +
                       QStringLiteral("邮箱服务器的端口 (imap.port) 应是 1 到 65535 之间的整数");
            profile->imap.port = quint16(*port);
        }
        // A missing security gives "ssl" here, and so does a value that is not a string, since
        // toString falls back to its argument for both.
        const QString security = imap.value(u"security").toString(QStringLiteral("ssl"));
        if (security != u"ssl" && security != u"starttls")
            return where +
                   QStringLiteral("邮箱服务器的加密方式 (imap.security) 应是 ssl 或 starttls");
        profile->imap.startTls = security == u"starttls";
    }
    // The login part is optional and not checked: a missing or wrongly typed entry leaves false or
    // an empty hint.
    const QJsonObject login = object.value(u"login").toObject();
    profile->login.fullAddress = login.value(u"fullAddress").toBool();
    profile->login.authorizationCode = login.value(u"authorizationCode").toBool();
    profile->login.hint = login.value(u"hint").toString().trimmed();

    if (const QJsonValue size = object.value(u"maxMessageBytes"); !size.isUndefined()) {
        // As a limit: {"value": N, "source": "..."}.
        const QJsonObject entry = size.toObject();
        const std::optional<qint64> value =
            wholeNumber(entry.value(u"value"), 1024LL * 1024 * 1024 * 1024);
        // Zero is accepted and means the same as leaving the entry out: the size is unknown.
        if (!value || *value < 0)
            return where +
                   QStringLiteral("邮件大小上限 (maxMessageBytes) 的值 (value) 应是非负整数");
        if (entry.value(u"source").toString().trimmed().isEmpty())
            return where + QStringLiteral("邮件大小上限 (maxMessageBytes) 没有出处 (source)");
        profile->maxMessageBytes = *value;
    }

    const QJsonValue limitsValue = object.value(u"limits");
    // Missing limits are fine and the loop below then does nothing, but a null or a list is
    // refused instead of being taken for "no limits".
    if (!limitsValue.isUndefined() && !limitsValue.isObject())
        return where + QStringLiteral("发送限制 (limits) 应是一个对象");
    const QJsonObject limits = limitsValue.toObject();
    for (auto it = limits.begin(); it != limits.end(); ++it) {
        // Keys are looked up in the table of known limits, so a misspelt name stops the load
        // instead of silently leaving that limit unset.
        const LimitField* field = limitField(it.key());
        if (!field)
            return where + QStringLiteral("未知的发送限制 %1").arg(it.key());
        // Each number comes with where it is published: {"value": N, "source": "..."}.
        const QJsonObject entry = it.value().toObject();
        const std::optional<qint64> value = wholeNumber(entry.value(u"value"), 2'000'000'000);
        if (!value)
            return where + QStringLiteral("发送限制 %1 的值 (value) 不是整数").arg(it.key());
        if (entry.value(u"source").toString().trimmed().isEmpty())
            return where + QStringLiteral("发送限制 %1 没有出处 (source)").arg(it.key());
        field->set(profile->limits, *value);
    }
    // Checked once all the limits are set, because problem() looks at the set as a whole and the
    // order of the keys should not matter.
    if (const std::optional<QString> problem = profile->limits.problem())
        return where + *problem;
    return std::nullopt;
}

} // namespace

bool ProviderProfile::isOther() const
{
    return id == kOtherProfileId;
}

ProviderProfiles::ProviderProfiles()
    : m_profiles{otherProfile()}
{
}

Result<ProviderProfiles> ProviderProfiles::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(
            QStringLiteral("无法读取服务商配置文件 %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll gives back what it got even when reading breaks off, so the error has to be asked
    // for separately; otherwise a cut-off file would be reported as bad JSON.
    if (file.error() != QFileDevice::NoError)
        return failure(
            QStringLiteral("无法读取服务商配置文件 %1: %2").arg(path, file.errorString()));
    return parse(bytes, path);
}

Result<ProviderProfiles> ProviderProfiles::parse(const QByteArray& json, const QString& path)
{
    const auto bad = [&path](const QString& what) {
        return failure(QStringLiteral("服务商配置文件 %1 有误: %2").arg(path, what));
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return bad(QStringLiteral("不是有效的 JSON (第 %1 个字节处: %2)")
                       .arg(error.offset + 1)
                       .arg(error.errorString()));
    const QJsonValue list = document.object().value(u"profiles");
    if (!document.isObject() || !list.isArray())
        return bad(QStringLiteral("没有服务商列表 (profiles)"));

    ProviderProfiles profiles;
    // The default constructor has already added "other"; left in, it would make a file that names
    // "other" itself fail as a duplicate.
    profiles.m_profiles.clear();
    bool hasOther = false;
    for (const QJsonValue& value : list.toArray()) {
        if (!value.isObject())
            return bad(QStringLiteral("服务商列表中有一项不是对象"));
        ProviderProfile profile;
        if (const std::optional<QString> problem = readProfile(value.toObject(), &profile))
            return bad(*problem);
        // Tested before the append, so the profile is not found as its own duplicate. Ids are
        // compared exactly: "qq" and "QQ" count as two.
        if (profiles.find(profile.id))
            return bad(QStringLiteral("服务商 %1 出现了两次").arg(profile.id));
        hasOther = hasOther || profile.isOther();
        profiles.m_profiles.append(profile);
    }
    // A file that names "other" keeps its own entry and position; otherwise the built-in one goes
    // last.
    if (!hasOther)
        profiles.m_profiles.append(otherProfile());
    return profiles;
}

const ProviderProfile* ProviderProfiles::find(const QString& id) const
{
    for (const ProviderProfile& profile : m_profiles) {
        if (profile.id == id)
            return &profile;
    }
    return nullptr;
}

const ProviderProfile* ProviderProfiles::forServer(const QString& server) const
{
    // Blank input is turned away first, so that it cannot match a profile by an empty server name.
    // " SMTP.Example.com " finds a profile whose server is "smtp.example.com".
    const QString wanted = server.trimmed();
    if (wanted.isEmpty())
        return nullptr;
    for (const ProviderProfile& profile : m_profiles) {
        // "other" is skipped even if the file gives it a server, since it stands for no particular
        // provider.
        if (!profile.isOther() && profile.server.compare(wanted, Qt::CaseInsensitive) == 0)
            return &profile;
    }
    return nullptr;
}

const ProviderProfile& ProviderProfiles::other() const
{
    const ProviderProfile* other = find(kOtherProfileId);
    // The assertion is gone in release builds, so any new way of filling the list has to keep
    // "other" in it.
    Q_ASSERT(other);
    return *other;
}

QString ProviderProfiles::ids() const
{
    QStringList ids;
    for (const ProviderProfile& profile : m_profiles)
        ids.append(profile.id);
    return ids.join(QStringLiteral(", "));
}

// problem must not be null: it is cleared on success and filled on failure. The full stop is added
// only where the error text lacks one, so that the closing sentence follows cleanly.
ProviderProfiles loadProviderProfiles(const QString& path, QString* problem)
{
    Result<ProviderProfiles> loaded = ProviderProfiles::load(path);
    if (loaded) {
        problem->clear();
        return std::move(*loaded);
    }
    *problem = loaded.error().text;
    if (!problem->endsWith(u'。'))
        *problem += u'。';
    *problem += QStringLiteral("现在只能选“其他”。");
    return ProviderProfiles();
}

} // namespace tarvolin
