#include "addressbook/address_validation.h"

#include <QTest>

using tarvolin::IsValidEmail;

class TestAddressValidation : public QObject {
    Q_OBJECT

private slots:
    void isValidEmail_data();
    void isValidEmail();
};

void TestAddressValidation::isValidEmail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    // Length, position of the first "@" and of the first "." (0 = absent).
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("8, @3, .6") << QStringLiteral("ab@de.gh") << true;
    QTest::newRow("8, @2, .5") << QStringLiteral("a@cd.fgh") << true;
    QTest::newRow("8, @1, .6") << QStringLiteral("@bcde.gh") << false;
    QTest::newRow("8, @3, .4") << QStringLiteral("ab@.efgh") << false;
    QTest::newRow("8, no @, .6") << QStringLiteral("abcde.gh") << false;
    QTest::newRow("8, @3, no .") << QStringLiteral("ab@defgh") << false;
    QTest::newRow("7, @3, .6") << QStringLiteral("ab@de.g") << false;
    QTest::newRow("8, @7, .5: the only dot before the @") << QStringLiteral("abcd.f@h") << true;
    QTest::newRow("11, @5, .2: an early dot rejects") << QStringLiteral("a.cd@fgh.jk") << false;
    QTest::newRow("second @ and spaces are not tested") << QStringLiteral(" a@b@c.de f") << true;
    QTest::newRow("Chinese characters count one each") << QStringLiteral("张三@例子.中国") << true;
    QTest::newRow("full-width at sign is no @") << QStringLiteral("abc＠de.fgh") << false;
}

void TestAddressValidation::isValidEmail()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsValidEmail(text), valid);
}

QTEST_GUILESS_MAIN(TestAddressValidation)
#include "test_address_validation.moc"
