#include "settings/commercial_settings.h"

#include "addressbook/address_validation.h"
#include "app/settings_store.h"

#include <utility>
#include <vector>

namespace tarvolin {

namespace {

const SettingKey kFooter{kCommercialSection, QStringLiteral("Footer")};
const SettingKey kRefusal{kCommercialSection, QStringLiteral("Refusal")};
const SettingKey kMarked{kCommercialSection, QStringLiteral("Marked")};

QString withNewlines(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

CommercialSettings readCommercialSettings(const UserSettings& store)
{
    return {withNewlines(store.get(kFooter)), store.get(kRefusal).trimmed()};
}

Result<> saveCommercialSettings(UserSettings& store, const CommercialSettings& settings)
{
    const QString refusal = settings.refusalAddress.trimmed();
    if (!refusal.isEmpty()) {
        if (const QString problem = emailProblem(refusal); !problem.isEmpty())
            return failure(QStringLiteral("退订地址“%1”无效: %2").arg(refusal, problem));
    }
    const std::vector<std::pair<QString, QString>> values = {
        {kFooter.key, withNewlines(settings.footer)},
        {kRefusal.key, refusal},
        {kMarked.key, readCommercialMark(store) ? QStringLiteral("1") : QStringLiteral("0")}};
    return store.replaceSection(kCommercialSection, values);
}

bool readCommercialMark(const UserSettings& store)
{
    return store.get(kMarked).trimmed() == u"1";
}

Result<> saveCommercialMark(UserSettings& store, bool marked)
{
    return store.save(kMarked, marked ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace tarvolin
