/*
 * Checks how the connection settings travel to and from the ini file, and how a typed port is
 * parsed. Each test that touches the file has its own TestContext and points varIniFile at that
 * context's ini path before it reads or saves, so nothing carries over between tests. The rows
 * expect a stored value that cannot be used to fall back to its default alone, while a save
 * refuses a login name that is too long and writes none of the settings.
 */
#include "app/settings_store.h"
#include "settings/connection_settings.h"
#include "settings/server_settings.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"

#include <QTest>

using namespace tarvolin;
using tarvolin::test::readBytes;
using tarvolin::test::TestContext;
using tarvolin::test::writeBytes;

// Qt Test runs the private slots as tests, except those ending in _data: such a slot fills the
// table for its namesake, which then runs once per row.
class TestConnectionSettings : public QObject {
    Q_OBJECT
private slots:
    // The section is there but holds no connection key. Comparing with a default-built
    // ConnectionSettings covers the whole struct, so the defaults of the reader and of the type
    // cannot drift apart unnoticed.
    void fileWithoutTheKeysKeepsPlainPort25()
    {
        TestContext t;
        t.state().varIniFile = t.context->paths.iniFile();
        writeBytes(t.state().varIniFile, "[Config]\r\nSmtpServer=smtp.example.cn\r\n");
        QCOMPARE(readConnectionSettings(t.state()), ConnectionSettings{});
    }

    void storedValuesReadBack_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("port");
        // The enum travels as an int, cast at both ends, so a failed comparison prints the two
        // numbers.
        QTest::addColumn<int>("security");
        QTest::addColumn<QString>("user");
        QTest::newRow("ssl") << QByteArray("Port=465\r\nSecurity=ssl\r\nUser=sales@example.cn")
                             << 465 << int(ConnectionSecurity::Tls) << "sales@example.cn";
        QTest::newRow("starttls, any case") << QByteArray("Port=587\r\nSecurity=STARTTLS") << 587
                                            << int(ConnectionSecurity::StartTls) << "";
        // 70000 is above 65535, the largest quint16. Cut to 16 bits it would read as 4464, so the
        // expected 25 also tells a range check from a silent wrap.
        QTest::newRow("port out of range") << QByteArray("Port=70000\r\nSecurity=none") << 25
                                           << int(ConnectionSecurity::None) << "";
        QTest::newRow("port not a number")
            << QByteArray("Port=abc") << 25 << int(ConnectionSecurity::None) << "";
        // Only the unusable key falls back: the port stays 2525 while the unknown word becomes
        // None.
        QTest::newRow("unknown security") << QByteArray("Port=2525\r\nSecurity=ssl3") << 2525
                                          << int(ConnectionSecurity::None) << "";
    }
    void storedValuesReadBack()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, port);
        QFETCH(int, security);
        QFETCH(QString, user);
        TestContext t;
        t.state().varIniFile = t.context->paths.iniFile();
        writeBytes(t.state().varIniFile, "[Config]\r\n" + config + "\r\n");
        const ConnectionSettings read = readConnectionSettings(t.state());
        QCOMPARE(read.port, quint16(port));
        QCOMPARE(int(read.security), security);
        QCOMPARE(read.user, user);
    }

    // 100 is the default and also replaces 0, a word and 20000. As 500 is accepted, the upper
    // limit lies somewhere from 500 to 19999.
    void recipientsPerMessageReadsBack_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("count");
        QTest::newRow("missing") << QByteArray("Port=25") << 100;
        QTest::newRow("raised") << QByteArray("RecipientsPerMessage=500") << 500;
        QTest::newRow("lowered") << QByteArray("RecipientsPerMessage= 20 ") << 20;
        QTest::newRow("zero") << QByteArray("RecipientsPerMessage=0") << 100;
        QTest::newRow("too many") << QByteArray("RecipientsPerMessage=20000") << 100;
        QTest::newRow("not a number") << QByteArray("RecipientsPerMessage=many") << 100;
    }
    void recipientsPerMessageReadsBack()
    {
        QFETCH(QByteArray, config);
        QFETCH(int, count);
        TestContext t;
        t.state().varIniFile = t.context->paths.iniFile();
        writeBytes(t.state().varIniFile, "[Config]\r\n" + config + "\r\n");
        QCOMPARE(readConnectionSettings(t.state()).recipientsPerMessage, count);

        // The save goes over whatever the row left in the file, so a missing or unusable value has
        // to give way to 250.
        ConnectionSettings written;
        written.recipientsPerMessage = 250;
        const Result<> saved = writeConnectionSettings(t.state(), written);
        QVERIFY2(saved, qPrintable(test::errorText(saved)));
        QVERIFY(readBytes(t.state().varIniFile).contains("RecipientsPerMessage=250"));
        QCOMPARE(readConnectionSettings(t.state()), written);
    }

    // The save writes the connection beside the three texts and keeps the
    // rest of the file; what it writes reads back the same.
    void saveWritesConnectionBesideServer()
    {
        TestContext t;
        t.state().varIniFile = t.context->paths.iniFile();
        writeBytes(t.state().varIniFile, "; kept\r\n[Other]\r\nA=1\r\n");
        ServerSettings typed{QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
                             QStringLiteral("示例贸易公司"), QString()};
        // recipientsPerMessage is not listed and keeps its default. The spaces around the login
        // name are there to be trimmed: it reads back without them below.
        typed.connection = {465, ConnectionSecurity::Tls, QStringLiteral(" 销售@example.cn ")};
        QVERIFY(saveServerSettings(*t.context, typed));

        const QByteArray ini = readBytes(t.state().varIniFile);
        QVERIFY(ini.startsWith("; kept\r\n[Other]\r\nA=1\r\n"));
        QVERIFY2(ini.contains("Port=465") && ini.contains("Security=ssl"), ini.constData());
        QVERIFY(ini.indexOf("CompanyName") < ini.indexOf("Port"));
        // The path is set again after the restart, because the read below finds the file through
        // it.
        t.restart();
        t.state().varIniFile = t.context->paths.iniFile();
        const ConnectionSettings read = readConnectionSettings(t.state());
        QCOMPARE(read.port, quint16(465));
        QCOMPARE(read.security, ConnectionSecurity::Tls);
        QCOMPARE(read.user, QStringLiteral("销售@example.cn"));
    }

    // email.ini gives back 49 bytes of a value: a longer login name would
    // come back cut and fail every login.
    void tooLongLoginNameWritesNothing()
    {
        TestContext t;
        t.state().varIniFile = t.context->paths.iniFile();
        ServerSettings typed{QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
                             QStringLiteral("公司"), QString()};
        // The count is 20 x 2 + 11 = 51, two bytes for each Chinese character. The name has only
        // 31 characters, so a check that counted characters against 49 would let it through.
        typed.connection.user = QString(20, u'销') + QStringLiteral("@example.cn"); // 51 bytes
        const std::optional<ServerRefusal> refusal = checkServerSettings(typed);
        QVERIFY(refusal);
        QCOMPARE(refusal->reason, ServerRefusal::Reason::TooLong);
        QCOMPARE(refusal->field, ServerField::User);
        // The save has to refuse by itself, without relying on the caller to have run
        // checkServerSettings() first.
        const Result<> result = saveServerSettings(*t.context, typed);
        QVERIFY(!result);
        QCOMPARE(result.error().text, servertext::kLongUser);
        QVERIFY(!readBytes(t.state().varIniFile).contains("SmtpServer"));
    }

    void portText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port"); // 0: refused
        QTest::newRow("usual") << "587" << 587;
        QTest::newRow("spaces") << " 465 " << 465;
        QTest::newRow("highest") << "65535" << 65535;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("too high") << "65536" << 0;
        QTest::newRow("negative") << "-25" << 0;
        QTest::newRow("empty") << "" << 0;
        // The digits in front must not be enough: 25a is refused, not read as 25.
        QTest::newRow("letters") << "25a" << 0;
    }
    void portText()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        const auto parsed = parsePort(text);
        QCOMPARE(parsed.value_or(0), quint16(port));
    }
};

// No widgets are used, so a QCoreApplication will do. The moc file is included because the class
// with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestConnectionSettings)
#include "test_connection_settings.moc"
