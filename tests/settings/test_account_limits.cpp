#include "app/settings_store.h"
#include "settings/account_limits.h"
#include "settings/send_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

namespace {

SendLimits someLimits()
{
    SendLimits limits;
    limits.recipientsPerMessage = 10;
    limits.messagesPerConnection = 20;
    limits.perMinute = {5, 10};
    limits.perHour.recipients = 200;
    limits.perDay = {500, 1000};
    limits.gapMinMs = 3000;
    limits.gapMaxMs = 8000;
    return limits;
}

} // namespace

class TestAccountLimits : public QObject {
    Q_OBJECT
private slots:
    void limitsOfAnAccountAreKeptAcrossARestart();
    void accountsAreComparedAsTheSecretStoreComparesThem();
    void everyLimitGoesThroughItsText();
    void storedTextThatCannotBeReadIsTold_data();
    void storedTextThatCannotBeReadIsTold();
    void limitsThatProblemRefusesAreNotStored();
    void storedLimitsComeBeforeTheDefaults();
};

void TestAccountLimits::limitsOfAnAccountAreKeptAcrossARestart()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("user.conf"));
    {
        const auto store = UserSettings::inFile(file);
        const Result<std::optional<SendLimits>> none =
            readAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me@qq.com"));
        QVERIFY(none && !*none);
        QVERIFY(saveAccountLimits(*store, QStringLiteral("smtp.qq.com"),
                                  QStringLiteral("me@qq.com"), someLimits()));
        // Limits of none at all are stored as such, not as nothing.
        QVERIFY(saveAccountLimits(*store, QStringLiteral("smtp.163.com"),
                                  QStringLiteral("me@163.com"), SendLimits()));
    }
    const auto store = UserSettings::inFile(file);
    const Result<std::optional<SendLimits>> back =
        readAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me@qq.com"));
    QVERIFY(back && *back);
    QCOMPARE(**back, someLimits());
    const Result<std::optional<SendLimits>> zero =
        readAccountLimits(*store, QStringLiteral("smtp.163.com"), QStringLiteral("me@163.com"));
    QVERIFY(zero && *zero);
    QVERIFY(!(*zero)->any());
}

void TestAccountLimits::accountsAreComparedAsTheSecretStoreComparesThem()
{
    QTemporaryDir dir;
    const auto store = UserSettings::inFile(dir.filePath(QStringLiteral("user.conf")));
    QVERIFY(saveAccountLimits(*store, QStringLiteral(" SMTP.QQ.com "),
                              QStringLiteral(" a/b\\c@qq.com "), someLimits()));
    const auto read = [&](const char* server, const char* user) {
        const Result<std::optional<SendLimits>> limits =
            readAccountLimits(*store, QString::fromUtf8(server), QString::fromUtf8(user));
        return limits && limits->has_value();
    };
    QVERIFY(read("smtp.qq.com", "a/b\\c@qq.com"));
    // Another login, or another server, is another account.
    QVERIFY(!read("smtp.qq.com", "A/b\\c@qq.com"));
    QVERIFY(!read("smtp.exmail.qq.com", "a/b\\c@qq.com"));
    QVERIFY(!read("smtp.qq.com", ""));
    QCOMPARE(accountName(QStringLiteral(" SMTP.QQ.com "), QStringLiteral(" me ")),
             QStringLiteral("me@smtp.qq.com"));
}

void TestAccountLimits::everyLimitGoesThroughItsText()
{
    // Each field on its own: a field read or set by another's functions
    // would come back in the wrong place.
    qint64 value = 1;
    for (const LimitField& field : limitFields()) {
        SendLimits limits;
        // A shortest gap needs a longest one at least as long.
        limits.gapMaxMs = field.name == u"gapMinMs" ? 1000 : 0;
        field.set(limits, ++value);
        const Result<SendLimits> back = limitsFromText(limitsText(limits));
        QVERIFY2(back, qPrintable(field.name));
        QCOMPARE(*back, limits);
        QCOMPARE(field.get(*back), value);
        QVERIFY2(limitsText(limits).contains(field.name + u'=' + QString::number(value) + u';') ||
                     limitsText(limits).endsWith(field.name + u'=' + QString::number(value)),
                 qPrintable(limitsText(limits)));
        // The others are not touched.
        SendLimits others = *back;
        field.set(others, 0);
        others.gapMaxMs = 0;
        QVERIFY2(!others.any(), qPrintable(field.name));
    }
    QCOMPARE(limitsText(SendLimits()), QString());
}

void TestAccountLimits::storedTextThatCannotBeReadIsTold_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fault");
    QTest::newRow("unknown name") << QStringLiteral("messagesPerWeek=3")
                                  << QStringLiteral("未知的发送限制“messagesPerWeek=3”");
    QTest::newRow("no value") << QStringLiteral("messagesPerDay")
                              << QStringLiteral("未知的发送限制“messagesPerDay”");
    QTest::newRow("not a number") << QStringLiteral("messagesPerDay=many")
                                  << QStringLiteral("发送限制 messagesPerDay 的值“many”不是整数");
    QTest::newRow("beyond an int")
        << QStringLiteral("gapMaxMs=99999999999") << QStringLiteral("不是整数");
    QTest::newRow("negative") << QStringLiteral("recipientsPerMessage=-1")
                              << QStringLiteral("发送限制不能是负数。");
    QTest::newRow("gap backwards") << QStringLiteral("gapMinMs=5000;gapMaxMs=10")
                                   << QStringLiteral("间隔的上限不能小于下限。");
}

void TestAccountLimits::storedTextThatCannotBeReadIsTold()
{
    QFETCH(QString, text);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const auto store = UserSettings::inFile(dir.filePath(QStringLiteral("user.conf")));
    QVERIFY(store->save({userkeys::kLimitsSection, QStringLiteral("me@smtp.qq.com")}, text));
    const Result<std::optional<SendLimits>> limits =
        readAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"));
    QVERIFY(!limits);
    QVERIFY2(limits.error().text.startsWith(store->location()), qPrintable(limits.error().text));
    QVERIFY2(limits.error().text.contains(QStringLiteral("Limits/me@smtp.qq.com")),
             qPrintable(limits.error().text));
    QVERIFY2(limits.error().text.contains(fault), qPrintable(limits.error().text));
    // A send is not made with limits nobody can read.
    QVERIFY(!accountSendLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"), {}));
}

void TestAccountLimits::limitsThatProblemRefusesAreNotStored()
{
    QTemporaryDir dir;
    const auto store = UserSettings::inFile(dir.filePath(QStringLiteral("user.conf")));
    SendLimits limits;
    limits.gapMinMs = 9000;
    limits.gapMaxMs = 1000;
    const Result<> saved =
        saveAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"), limits);
    QVERIFY(!saved);
    QCOMPARE(saved.error().text, *limits.problem());
    const Result<std::optional<SendLimits>> back =
        readAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"));
    QVERIFY(back && !*back);
}

void TestAccountLimits::storedLimitsComeBeforeTheDefaults()
{
    QTemporaryDir dir;
    const auto store = UserSettings::inFile(dir.filePath(QStringLiteral("user.conf")));
    SendLimits defaults;
    defaults.perDay.messages = 7;
    const Result<SendLimits> none =
        accountSendLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"), defaults);
    QVERIFY(none);
    QCOMPARE(*none, defaults);
    QVERIFY(saveAccountLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"),
                              someLimits()));
    const Result<SendLimits> stored =
        accountSendLimits(*store, QStringLiteral("smtp.qq.com"), QStringLiteral("me"), defaults);
    QVERIFY(stored);
    QCOMPARE(*stored, someLimits());
}

QTEST_APPLESS_MAIN(TestAccountLimits)
#include "test_account_limits.moc"
