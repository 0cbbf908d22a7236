#include "addressbook/send_account_days.h"
#include "tests/addressbook/address_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

class TestSendAccountDays : public QObject {
    Q_OBJECT

private slots:
    void accountKeys_data();
    void accountKeys();
    void aFileWithoutTheTableHasSentNothing();
    void writersAddUpByDayAndAccount();
    void aWriteThatFailsIsReported();
};

void TestSendAccountDays::accountKeys_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("key");
    QTest::newRow("login") << QStringLiteral("SMTP.163.com ") << QStringLiteral("Me@163.com")
                           << QStringLiteral("other@163.com")
                           << QStringLiteral("smtp.163.com/Me@163.com");
    QTest::newRow("no login: the sender")
        << QStringLiteral("mx.example.cn") << QStringLiteral("")
        << QStringLiteral(" Sales@Example.cn") << QStringLiteral("mx.example.cn/sales@example.cn");
}

void TestSendAccountDays::accountKeys()
{
    QFETCH(QString, server);
    QFETCH(QString, login);
    QFETCH(QString, sender);
    QFETCH(QString, key);
    QCOMPARE(sendAccountKey(server, login, sender), key);
}

void TestSendAccountDays::aFileWithoutTheTableHasSentNothing()
{
    QTemporaryDir dir;
    const QString path = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    Result<std::unique_ptr<Database>> database = openAddressDatabase({path, test::testConnect()});
    QVERIFY(database);
    const Result<AccountDayCount> count =
        readAccountDay(**database, QStringLiteral("a/b"), QDate(2026, 12, 24));
    QVERIFY(count);
    QCOMPARE(*count, AccountDayCount{});
    // Reading made no table: the file is as it was.
    QCOMPARE(test::execSql(path, QStringLiteral("SELECT * FROM SendAccountDay")).isEmpty(), false);
}

// Two writers, as two processes the same day would be: what each added is
// there, per day and per account, once both have ended.
void TestSendAccountDays::writersAddUpByDayAndAccount()
{
    QTemporaryDir dir;
    const QString path = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    const DatabaseLocation location{path, test::testConnect()};
    const QDate today(2026, 12, 24);
    {
        AccountDayWriter first(location, QStringLiteral("smtp.a/x"), 20);
        AccountDayWriter second(location, QStringLiteral("smtp.a/x"), 20);
        AccountDayWriter other(location, QStringLiteral("smtp.b/y"), 20);
        for (int i = 0; i < 50; ++i) {
            first.add(today, 3);
            second.add(i < 40 ? today : today.addDays(1), 2);
            if (i % 10 == 0)
                QTest::qWait(5); // some batches written while others are added
        }
        other.add(today, 100);
        QVERIFY(first.finish());
        QVERIFY(second.finish());
    } // other writes what it holds as it goes
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    QVERIFY(database);
    const auto read = [&](const QString& account, const QDate& day) {
        const Result<AccountDayCount> count = readAccountDay(**database, account, day);
        return count ? *count : AccountDayCount{-1, -1};
    };
    QCOMPARE(read(QStringLiteral("smtp.a/x"), today), (AccountDayCount{90, 230}));
    QCOMPARE(read(QStringLiteral("smtp.a/x"), today.addDays(1)), (AccountDayCount{10, 20}));
    QCOMPARE(read(QStringLiteral("smtp.b/y"), today), (AccountDayCount{1, 100}));
    QCOMPARE(read(QStringLiteral("smtp.b/y"), today.addDays(-1)), AccountDayCount{});
}

void TestSendAccountDays::aWriteThatFailsIsReported()
{
    QTemporaryDir dir;
    const QString path = test::makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!path.isEmpty());
    AccountDayWriter writer({path, test::testConnect()}, QStringLiteral("smtp.a/x"), 10);
    QVERIFY(QFile::remove(path)); // the file is gone while the send goes on
    writer.add(QDate(2026, 12, 24), 1);
    const Result<> finished = writer.finish();
    QVERIFY(!finished);
    QVERIFY2(finished.error().text.contains(QStringLiteral("MailData.Mdb")),
             qPrintable(finished.error().text));
}

QTEST_GUILESS_MAIN(TestSendAccountDays)
#include "test_send_account_days.moc"
