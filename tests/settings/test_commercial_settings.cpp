#include "app/settings_store.h"
#include "settings/commercial_settings.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace Qt::StringLiterals;

namespace {

struct Store {
    QTemporaryDir dir;
    QString file = dir.filePath(u"user.conf"_s);
    std::unique_ptr<UserSettings> settings = UserSettings::inFile(file);
    void restart() { settings = UserSettings::inFile(file); }
};

} // namespace

class TestCommercialSettings : public QObject {
    Q_OBJECT
private slots:
    void nothingStored();
    void keptAcrossARestartWithTheMark();
    void anInvalidRefusalAddressIsNotStored();
};

void TestCommercialSettings::nothingStored()
{
    Store s;
    QCOMPARE(readCommercialSettings(*s.settings), CommercialSettings());
    QVERIFY(!readCommercialMark(*s.settings));
    QCOMPARE(CommercialSettings().refusalFor(u" sales@x.test "_s), u"sales@x.test"_s);
}

// A footer of several lines (with CR LF as the window's box may give, and
// characters QSettings escapes) comes back line for line; the mark is kept
// when the settings are saved, and the settings when the mark is.
void TestCommercialSettings::keptAcrossARestartWithTheMark()
{
    Store s;
    QVERIFY(saveCommercialMark(*s.settings, true));
    const CommercialSettings settings{u"华光贸易; 电话 0755-23456789\r\n退订 = 发邮件到 "
                                      u"stop@x.test, \"TD\" \\ #1\n"_s,
                                      u" stop@x.test "_s};
    QVERIFY(saveCommercialSettings(*s.settings, settings));
    s.restart();
    const CommercialSettings read = readCommercialSettings(*s.settings);
    QCOMPARE(read.footer,
             u"华光贸易; 电话 0755-23456789\n退订 = 发邮件到 stop@x.test, \"TD\" \\ #1\n"_s);
    QCOMPARE(read.refusalAddress, u"stop@x.test"_s);
    QVERIFY(readCommercialMark(*s.settings));
    QVERIFY(saveCommercialMark(*s.settings, false));
    s.restart();
    QVERIFY(!readCommercialMark(*s.settings));
    QCOMPARE(readCommercialSettings(*s.settings).refusalAddress, u"stop@x.test"_s);
}

void TestCommercialSettings::anInvalidRefusalAddressIsNotStored()
{
    Store s;
    QVERIFY(saveCommercialSettings(*s.settings, {u"页脚"_s, u"stop@x.test"_s}));
    const Result<> saved = saveCommercialSettings(*s.settings, {u"新页脚"_s, u"stop at x"_s});
    QVERIFY(!saved);
    QVERIFY2(saved.error().text.contains(u"退订地址“stop at x”无效"_s),
             qPrintable(saved.error().text));
    QCOMPARE(readCommercialSettings(*s.settings),
             (CommercialSettings{u"页脚"_s, u"stop@x.test"_s}));
}

QTEST_GUILESS_MAIN(TestCommercialSettings)
#include "test_commercial_settings.moc"
