/*
 * Runs the settings code against real files in a temporary folder: the ini functions, the per-user
 * settings and the text-to-number conversions. WriteIni and ReadIni take no arguments besides an
 * AppState, so section, key and value travel through its varIni fields, and what was read comes
 * back in varIniResult. The write and read helpers fill those fields, and iniResultText then cuts
 * the readable part out of the result. State and ini file are renewed before each test, while the
 * folder is shared, which is why the tests of the user settings each name a file of their own.
 */
#include "app/ansi_codec.h"
#include "app/conversions.h"
#include "app/settings_store.h"
#include "tests/support/file_faults.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;

class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    void init();

    void readIniGivesValueThenNuls();
    void readIniDropsLeadingSpacesKeepsTrailing();
    void readIniCutsLongGbkValueAt49Bytes();
    void readIniKeepsPreviousResultWhenNothingFound_data();
    void readIniKeepsPreviousResultWhenNothingFound();
    void writeIniRoundTripsChineseInGbk();
    void writeIniReportsAFileThatCannotBeWritten();
    void iniResultTextWithoutNulIsEmpty();

    void userSettingsGetAndSave();
    void userSettingsNumberDefaultComesBackAsText();
    void userSettingsKeepValuesAcrossInstances();
    void userSettingsOnAFullDiskKeepTheirFile();

    void conversions_data();
    void conversions();

private:
    // One folder serves the whole run, so files other than email.ini stay behind for later tests;
    // a new test must not reuse their names.
    QTemporaryDir m_dir;
    AppState m_state;
    QString iniPath() const { return m_dir.filePath(QStringLiteral("email.ini")); }
    // Stores one value through WriteIni. QVERIFY2 returns only from this helper, so after a failed
    // write the calling test is marked as failed but still runs on.
    void write(const SettingKey& key, const QString& value)
    {
        m_state.varIniSection = inikeys::kConfig;
        m_state.varIniKey = key.key;
        m_state.varIniValue = value;
        const Result<> written = WriteIni(m_state);
        QVERIFY2(written, qPrintable(test::errorText(written)));
    }
    // Leaves varIniResult as it was before the call, so a test can put a text there and see
    // whether ReadIni replaced it.
    void read(const SettingKey& key)
    {
        m_state.varIniSection = inikeys::kConfig;
        m_state.varIniKey = key.key;
        ReadIni(m_state);
    }
};

// Qt Test calls this before each test function and before each row of a data-driven one, so no row
// sees the ini file of the row before.
void TestSettingsStore::init()
{
    QFile::remove(iniPath());
    // The reset has to come before the path is set, since it wipes varIniFile along with the other
    // fields.
    m_state = AppState();
    m_state.varIniFile = iniPath();
}

void TestSettingsStore::readIniGivesValueThenNuls()
{
    write(inikeys::kSmtpServer, QStringLiteral("smtp.example.com"));
    read(inikeys::kSmtpServer);
    // The result has a fixed length of 50 whatever the value is: here 16 characters of text and 34
    // NULs. Code that wants the text alone has to go through iniResultText.
    QCOMPARE(m_state.varIniResult.size(), 50);
    QCOMPARE(m_state.varIniResult.left(16), QStringLiteral("smtp.example.com"));
    QCOMPARE(m_state.varIniResult.mid(16), QString(34, QChar(u'\0')));
    QCOMPARE(iniResultText(m_state), QStringLiteral("smtp.example.com"));
}

void TestSettingsStore::readIniDropsLeadingSpacesKeepsTrailing()
{
    // The value is handed over inside double quotes. Reading gives it back without the quotes and
    // without the three leading spaces, but with the two trailing ones.
    write(inikeys::kCompanyName, QStringLiteral("\"   Acme Ltd  \""));
    read(inikeys::kCompanyName);
    QCOMPARE(iniResultText(m_state), QStringLiteral("Acme Ltd  "));
}

void TestSettingsStore::readIniCutsLongGbkValueAt49Bytes()
{
    // 30 Chinese characters are 60 bytes of GBK; the file holds them whole.
    const QString company =
        QString::fromUtf16(u"北京市海淀区中关村科技园区电子信息产业股份有限公司总部办公室");
    QCOMPARE(company.size(), 30);
    write(inikeys::kCompanyName, company);
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(toAnsi(company)));

    // 49 bytes are 24 whole characters and the lead byte of the 25th, which
    // cannot stand alone and is dropped.
    read(inikeys::kCompanyName);
    QCOMPARE(iniResultText(m_state), company.left(24));
    QVERIFY(!iniResultText(m_state).contains(QChar(QChar::ReplacementCharacter)));

    // A value of 49 ASCII characters and more.
    write(inikeys::kSmtpServer, QString(60, u'm'));
    read(inikeys::kSmtpServer);
    QCOMPARE(iniResultText(m_state), QString(49, u'm'));
}

void TestSettingsStore::readIniKeepsPreviousResultWhenNothingFound_data()
{
    QTest::addColumn<QByteArray>("content");
    // Empty content stands for no file at all; the test creates the file only when a row has bytes
    // to put in it.
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("no section") << QByteArray("[Other]\r\nEmail=a@b.cn\r\n");
    QTest::newRow("no key") << QByteArray("[Config]\r\nSmtpServer=x.cn\r\n");
    // A key that is present with nothing after the equals sign is treated like a missing key: the
    // old result stays.
    QTest::newRow("empty value") << QByteArray("[Config]\r\nEmail=\r\n");
}

void TestSettingsStore::readIniKeepsPreviousResultWhenNothingFound()
{
    QFETCH(QByteArray, content);
    if (!content.isEmpty()) {
        // The file object lives only in this block, so its destructor flushes and closes the file
        // before ReadIni opens it.
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // This text holds no NUL, so both checks below can hold at once: the raw result is kept, yet
    // iniResultText reports nothing.
    m_state.varIniResult = QStringLiteral("previous");
    read(inikeys::kEmail);
    QCOMPARE(m_state.varIniResult, QStringLiteral("previous"));
    QVERIFY(iniResultText(m_state).isEmpty());
}

void TestSettingsStore::writeIniRoundTripsChineseInGbk()
{
    write(inikeys::kCompanyName, QStringLiteral("天津电子公司"));
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares the whole file byte by byte: section line, key and value without spaces around the
    // equals sign, CR LF line ends, and two GBK bytes for each of the six characters.
    QCOMPARE(file.readAll(), QByteArray("[Config]\r\nCompanyName=") +
                                 QByteArray::fromHex("ccecbdf2b5e7d7d3b9abcbbe") + "\r\n");
    read(inikeys::kCompanyName);
    QCOMPARE(iniResultText(m_state), QStringLiteral("天津电子公司"));
}

void TestSettingsStore::writeIniReportsAFileThatCannotBeWritten()
{
    // A regular file stands where the path needs a folder. Opening a file below it fails even for
    // root, which permission bits would not ensure.
    const QString notADir = m_dir.filePath(QStringLiteral("plain-file"));
    QFile blocker(notADir);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_state.varIniFile = notADir + QStringLiteral("/email.ini");
    m_state.varIniSection = inikeys::kConfig;
    m_state.varIniKey = inikeys::kEmail.key;
    m_state.varIniValue = QStringLiteral("a@b.cn");
    const Result<> refused = WriteIni(m_state);
    QVERIFY(!refused);
    const QString error = refused.error().text;
    QVERIFY2(error.contains(m_state.varIniFile), qPrintable(error));
}

void TestSettingsStore::iniResultTextWithoutNulIsEmpty()
{
    m_state.varIniResult = QStringLiteral("no nul here");
    QVERIFY(iniResultText(m_state).isEmpty());
}

void TestSettingsStore::userSettingsGetAndSave()
{
    // A missing key gives the default, or an empty text when the caller passes none.
    auto settings = UserSettings::inFile(m_dir.filePath(QStringLiteral("user.conf")));
    QCOMPARE(settings->get(userkeys::kDataPath), QString());
    QCOMPARE(settings->get(userkeys::kDataBase, QStringLiteral("fallback")),
             QStringLiteral("fallback"));
    QVERIFY(settings->save(userkeys::kDataBase, QStringLiteral("/data/客户.Mdb")));
    QCOMPARE(settings->get(userkeys::kDataBase, QStringLiteral("fallback")),
             QStringLiteral("/data/客户.Mdb"));
    // An empty text is a stored value like others: the key now exists, so the fallback no longer
    // applies. This differs from the ini functions, where an empty value counts as not found.
    QVERIFY(settings->save(userkeys::kDataBase, QString()));
    QCOMPARE(settings->get(userkeys::kDataBase, QStringLiteral("fallback")), QString());
}

void TestSettingsStore::userSettingsNumberDefaultComesBackAsText()
{
    auto settings = UserSettings::inFile(m_dir.filePath(QStringLiteral("numbers.conf")));
    // A numeric default is turned into text in its shortest form, so 1.0 comes back as "1" and not
    // "1.0".
    QCOMPARE(settings->get(userkeys::kLeft, 4852.5), QStringLiteral("4852.5"));
    QCOMPARE(settings->get(userkeys::kNotify, 1.0), QStringLiteral("1"));
}

void TestSettingsStore::userSettingsKeepValuesAcrossInstances()
{
    const QString file = m_dir.filePath(QStringLiteral("persist.conf"));
    {
        // The inner block destroys this instance before the next one opens the file, so the values
        // can only come from disk.
        auto settings = UserSettings::inFile(file);
        QVERIFY(settings->save(userkeys::kNotify, QStringLiteral("0")));
        QVERIFY(settings->save(userkeys::kDataPath, QStringLiteral("/x/MailData.Mdb")));
    }
    auto settings = UserSettings::inFile(file);
    QCOMPARE(settings->get(userkeys::kNotify, 1.0), QStringLiteral("0"));
    QCOMPARE(settings->get(userkeys::kDataPath), QStringLiteral("/x/MailData.Mdb"));
}

void TestSettingsStore::userSettingsOnAFullDiskKeepTheirFile()
{
    // The settings file gets a small file system of its own, which can be filled without touching
    // the disk the other tests use.
    test::SmallDisk disk(m_dir.filePath(QStringLiteral("disk")), 64);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString file = disk.filePath(QStringLiteral("tarvolin.conf"));
    {
        auto settings = UserSettings::inFile(file);
        QVERIFY(settings->save(userkeys::kDataPath, QStringLiteral("/x/MailData.Mdb")));
    }
    // The first save must come before the disk is filled, so that there is an intact file whose
    // bytes a failed save could damage.
    const QByteArray before = test::readBytes(file);
    QVERIFY(disk.fill());

    auto settings = UserSettings::inFile(file);
    // A value of 8192 characters needs far more room than the short file already occupies, so the
    // save cannot succeed within the space it has.
    const Result<> refused = settings->save(userkeys::kDataBase, QString(8192, u'x'));
    QVERIFY(!refused);
    const QString error = refused.error().text;
    QVERIFY2(error.contains(QStringLiteral("磁盘已满")), qPrintable(error));
    QVERIFY2(error.contains(file), qPrintable(error));
    QCOMPARE(test::readBytes(file), before);
}

void TestSettingsStore::conversions_data()
{
    // The two flags say whether textToSingle and textToInteger16 accept the text at all;
    // leadingNumber gives a number for every row, with 0 when the text starts with none.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isSingle");
    QTest::addColumn<bool>("isInteger16");
    QTest::addColumn<int>("integer16");
    QTest::addColumn<double>("leading");

    QTest::newRow("whole") << QStringLiteral("1") << true << true << 1 << 1.0;
    QTest::newRow("spaces around") << QStringLiteral(" 2 ") << true << true << 2 << 2.0;
    // Exactly half way between 4852 and 4853, so the even neighbour 4852 is taken; likewise 2.5
    // gives 2, where rounding halves up would give 3.
    QTest::newRow("fraction") << QStringLiteral("4852.5") << true << true << 4852 << 4852.5;
    QTest::newRow("half rounds to even") << QStringLiteral("2.5") << true << true << 2 << 2.5;
    QTest::newRow("negative") << QStringLiteral("-15") << true << true << -15 << -15.0;
    QTest::newRow("letters") << QStringLiteral("abc") << false << false << 0 << 0.0;
    // The two strict conversions refuse the text because of its tail, while leadingNumber reads as
    // far as the digits go and gives 12.
    QTest::newRow("number then letters") << QStringLiteral("12abc") << false << false << 0 << 12.0;
    QTest::newRow("empty") << QString() << false << false << 0 << 0.0;
    // 40000 is above 32767, the largest signed 16-bit value, so the integer conversion gives no
    // value instead of wrapping round.
    QTest::newRow("out of 16-bit range")
        << QStringLiteral("40000") << true << false << 0 << 40000.0;
}

void TestSettingsStore::conversions()
{
    QFETCH(QString, text);
    QFETCH(bool, isSingle);
    QFETCH(bool, isInteger16);
    QFETCH(int, integer16);
    QFETCH(double, leading);

    QCOMPARE(textToSingle(text).has_value(), isSingle);
    const std::optional<std::int16_t> whole = textToInteger16(text);
    QCOMPARE(whole.has_value(), isInteger16);
    // Rows whose text is refused carry 0 only to fill the column; it is not compared.
    if (whole)
        QCOMPARE(int(*whole), integer16);
    QCOMPARE(leadingNumber(text), leading);
}

// Makes a main function around QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "test_settings_store.moc"
