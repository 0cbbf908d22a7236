#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "app/app_state.h"
#include "cli/send_sources.h"
#include "mail/mail_document.h"
#include "tests/addressbook/address_fixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;

class TestSendSources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void addressesFollowRangeAndCondition_data();
    void addressesFollowRangeAndCondition();
    void wrongPasswordIsReported();
    void documentIsRead();
    void missingDocumentIsReported();

private:
    QTemporaryDir m_dir;
    QString m_database;
    QHash<QString, QString> m_scopes; // the business scope of each address
};

void TestSendSources::initTestCase()
{
    m_database = test::makeAddressDatabase(QDir(m_dir.path()));
    QVERIFY(!m_database.isEmpty());
    m_scopes = {{QStringLiteral("d@example.com"), QStringLiteral("机械")},
                {QStringLiteral("a@example.com"), QStringLiteral("电子元件")},
                {QStringLiteral("c@example.com"), QString()},
                {QStringLiteral("b@example.com"), QStringLiteral("贸易")}};
    QVERIFY(
        test::insertRows(m_database, {{QStringLiteral("d@example.com"), QStringLiteral("Delta"),
                                       m_scopes[QStringLiteral("d@example.com")]},
                                      {QStringLiteral("a@example.com"), QStringLiteral("天津电子"),
                                       m_scopes[QStringLiteral("a@example.com")]},
                                      {QStringLiteral("c@example.com"), QStringLiteral("Gamma")},
                                      {QStringLiteral("b@example.com"), QStringLiteral("北京电子"),
                                       m_scopes[QStringLiteral("b@example.com")]}})
            .isEmpty());
}

void TestSendSources::addressesFollowRangeAndCondition_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QString>("company");
    QTest::addColumn<bool>("fuzzy");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("everything, sorted by address")
        << 0 << 0 << QString() << false
        << QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com"),
                       QStringLiteral("c@example.com"), QStringLiteral("d@example.com")};
    QTest::newRow("range 2-3") << 2 << 3 << QString() << false
                               << QStringList{QStringLiteral("b@example.com"),
                                              QStringLiteral("c@example.com")};
    QTest::newRow("contained text")
        << 0 << 0 << QStringLiteral("电子") << true
        << QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    QTest::newRow("exact text, other letter case") << 0 << 0 << QStringLiteral("GAMMA") << false
                                                   << QStringList{QStringLiteral("c@example.com")};
    QTest::newRow("range within the condition's result")
        << 2 << 2 << QStringLiteral("电子") << true << QStringList{QStringLiteral("b@example.com")};
    QTest::newRow("quote in the text matches nothing")
        << 0 << 0 << QStringLiteral("' OR '1'='1") << false << QStringList{};
}

void TestSendSources::addressesFollowRangeAndCondition()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QString, company);
    QFETCH(bool, fuzzy);
    QFETCH(QStringList, addresses);

    SendSelection query;
    query.database = m_database;
    query.rows.first = first;
    query.rows.last = last;
    query.rows.content.company = company;
    query.rows.content.fuzzy = fuzzy;
    DatabaseAddressSource source(test::testConnect());
    const Result<QList<Recipient>> rows = source.load(query);
    QVERIFY2(rows, qPrintable(rows ? QString() : rows.error().text));
    QStringList got;
    for (const Recipient& row : *rows)
        got.append(row.address);
    QCOMPARE(got, addresses);

    // The window, with the same range and condition set as its filter
    // dialog sets them, loads the grid and hands the send the same
    // recipients. Its range boxes always hold a range: all rows by default.
    AppState state;
    state.strDataPath = m_database;
    state.strConnect = test::testConnect();
    if (first > 0 || !company.isEmpty()) {
        state.listSelection = first > 0 ? query.rows : RecipientSelection{1, 4, query.rows.content};
        state.blnFiltered = true;
    } else {
        state.listSelection.first = 1;
    }
    AddressGrid grid;
    QVERIFY(loadAddressGrid(state, grid).result);
    const QList<Recipient> window = recipientsFromRows(gridRecipientRows(grid));
    const QList<Recipient> command = recipientsFromRows(*rows);
    QCOMPARE(window, command);
    // Whole rows: the ID of each and its business scope came along.
    for (const Recipient& recipient : command) {
        QVERIFY(recipient.id > 0);
        QCOMPARE(recipient.scope, m_scopes.value(recipient.address));
    }
}

void TestSendSources::wrongPasswordIsReported()
{
    SendSelection query;
    query.database = m_database;
    DatabaseAddressSource source(test::testConnect(QStringLiteral("WrongWords")));
    const Result<QList<Recipient>> rows = source.load(query);
    QVERIFY(!rows);
    QVERIFY(!rows.error().text.isEmpty());
    QVERIFY(!rows.error().text.contains(QStringLiteral("WrongWords")));
}

void TestSendSources::documentIsRead()
{
    const QString path = m_dir.filePath(QStringLiteral("mail.tvl"));
    QString error;
    QVERIFY(writeMailDocumentFile(
        path, {QStringLiteral("新年问候"), QStringLiteral("第一行\r\n第二行")}, &error));
    FileMailDocumentSource source;
    MailText mail;
    QVERIFY2(source.read(path, &mail, &error), qPrintable(error));
    QCOMPARE(mail.subject, QStringLiteral("新年问候"));
    QCOMPARE(mail.body, QStringLiteral("第一行\r\n第二行"));
}

void TestSendSources::missingDocumentIsReported()
{
    FileMailDocumentSource source;
    MailText mail;
    QString error;
    const QString path = m_dir.filePath(QStringLiteral("none.tvl"));
    QVERIFY(!source.read(path, &mail, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestSendSources)
#include "test_send_sources.moc"
