/*
 * Checks that each way of saving a file leaves either the complete new file or the untouched old
 * one, with an error text that names the cause. Some tests drive CheckedSaveFile directly through
 * open, writeAll, seek, commit and cancelWriting. The others take saves of the program from one
 * shared table and run each of them with room to spare, under a file size limit, on a full disk
 * and onto a device node. The usual course is to put kOldFile at the target, bring about the
 * failure, save, then compare the bytes, the error text and the folder listing, which shows up
 * temporary files left behind. Tests that need a mount or a device node skip themselves where that
 * is not permitted.
 */
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/address_import.h"
#include "app/checked_save_file.h"
#include "app/ini_file.h"
#include "cli/addr_command.h"
#include "mail/mail_document.h"
#include "settings/server_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_faults.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <functional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

using namespace tarvolin;
using tarvolin::test::readBytes;
using tarvolin::test::SmallDisk;
using tarvolin::test::writeBytes;

namespace {

// The email.ini of a user who keeps a section of their own in it.
const QByteArray kOldFile = "[Config]\r\nSmtpServer=smtp.old-server.cn\r\nEmail=sales@old-server.cn"
                            "\r\nCompanyName=Old Company\r\n[Mine]\r\nNote=my own notes, "
                            "kept here for years\r\nMore=and more of them\r\n";

// One of the program's saves: writes the file at the path and returns the
// error text it gives, empty when it says the file was saved.
using SaveOperation = std::function<QString(const QString& path)>;

// Forty rows, customer0 to customer39, with Chinese company names, so that the exports have
// non-ASCII text to encode and far more than the 40 bytes the size limit test allows.
std::vector<transfer::AddressRow> someAddresses()
{
    std::vector<transfer::AddressRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back({QStringLiteral("customer%1@example.cn").arg(i),
                        QStringLiteral("深圳第%1贸易公司").arg(i), QStringLiteral("LED")});
    return rows;
}

// Turns the outcome of an export into the SaveOperation convention: result.end goes through
// errorText, and the success test relies on that being empty when the export worked.
QString exportWith(const QString& path, transfer::ExportFormat format)
{
    const transfer::ExportResult result = transfer::exportAddresses(path, format, someAddresses());
    return test::errorText(result.end);
}

// Fills the table for four tests. The name column is the file name to save under, and its ending
// suits the format written. A save added here is put through all four situations at once, so it
// must return an empty text on success and an error that holds the path on failure.
void saveOperations()
{
    QTest::addColumn<SaveOperation>("save");
    QTest::addColumn<QString>("name");

    QTest::newRow("email.ini") << SaveOperation([](const QString& path) {
        // The new server name has 18 characters, as has the one in kOldFile, so the saved file
        // does not grow. The full disk test still expects an error here, so a save must need room
        // for its new bytes beside the old file.
        const Result<> written =
            ini::writeString("Config", "SmtpServer", "smtp.new-server.cn", path);
        return written ? QString() : written.error().text;
    }) << QStringLiteral("email.ini");
    QTest::newRow("mail document") << SaveOperation([](const QString& path) {
        QString error;
        // With 2000 characters in the body the document passes the 40-byte limit in any encoding.
        const MailDocument document{QStringLiteral("新品介绍"),
                                    QString(2000, QChar(u'文')) + QStringLiteral("\r\n")};
        return writeMailDocumentFile(path, document, &error) ? QString() : error;
    }) << QStringLiteral("mail.tvl");
    QTest::newRow("address export, CSV") << SaveOperation([](const QString& path) {
        return exportWith(path, transfer::ExportFormat::CsvUtf8);
    }) << QStringLiteral("addresses.csv");
    QTest::newRow("address export, GBK CSV") << SaveOperation([](const QString& path) {
        return exportWith(path, transfer::ExportFormat::CsvGbk);
    }) << QStringLiteral("addresses-gbk.csv");
    QTest::newRow("address export, xlsx") << SaveOperation([](const QString& path) {
        return exportWith(path, transfer::ExportFormat::Xlsx);
    }) << QStringLiteral("addresses.xlsx");
    QTest::newRow("skipped rows of an import") << SaveOperation([](const QString& path) {
        transfer::ImportReport report;
        for (int i = 0; i < 20; ++i) {
            transfer::SkippedRow skipped;
            skipped.row = i + 2;
            skipped.email = QStringLiteral("bad%1").arg(i);
            report.skipped.push_back(skipped);
        }
        const Result<> written = transfer::writeSkippedRowsCsv(path, report);
        return written ? QString() : written.error().text;
    }) << QStringLiteral("skipped.csv");
}

} // namespace

// Makes the function type known to Qt's metatype system, through which test columns are stored and
// fetched.
Q_DECLARE_METATYPE(SaveOperation)

// Every save either replaces its file whole or leaves it as it was, and a
// failed one says so, naming a full disk as such.
class TestCheckedSave : public QObject {
    Q_OBJECT

private slots:
    void init();

    void savesNewAndReplacesExistingFiles();
    void streamingWriterMaySeekBack();
    void uncommittedSaveLeavesTheTargetAlone();
    void fullDiskPartWayKeepsTheOldFile();

    // Qt Test pairs a _data slot with the test of the same name and runs that test once per row,
    // so these wrappers are what give each test the whole table.
    void everySaveSucceedsOnRoom_data() { saveOperations(); }
    void everySaveSucceedsOnRoom();
    void everySaveKeepsTheOldFileWhenAWriteFails_data() { saveOperations(); }
    void everySaveKeepsTheOldFileWhenAWriteFails();
    void everySaveKeepsTheOldFileOnAFullDisk_data() { saveOperations(); }
    void everySaveKeepsTheOldFileOnAFullDisk();
    void everySaveLeavesADeviceInItsPlace_data() { saveOperations(); }
    void everySaveLeavesADeviceInItsPlace();
    void saveOntoAFolderIsRefused();
    void failuresAreToldInChinese_data();
    void failuresAreToldInChinese();

    void serverSettingsOnAFullDiskKeepEmailIni();
    void addressExportCommandOnAFullDiskFails();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls init() before each test and before each row of a table, so every run gets an empty
// folder of its own. The listings that expect exactly one file depend on this. Assigning the new
// folder destroys the previous one together with its files.
void TestCheckedSave::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestCheckedSave::savesNewAndReplacesExistingFiles()
{
    const QString path = m_dir->filePath(QStringLiteral("file.txt"));
    const Result<> first = CheckedSaveFile::save(path, "first");
    QVERIFY2(first, qPrintable(test::errorText(first)));
    QCOMPARE(readBytes(path), QByteArray("first"));
    // Readable by the group but not by others, a mix that a newly created file is unlikely to get
    // by default. The checks after the second save can therefore tell kept permissions from fresh
    // ones.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const Result<> second = CheckedSaveFile::save(path, QByteArray(100000, 'x'));
    QVERIFY2(second, qPrintable(test::errorText(second)));
    QCOMPARE(readBytes(path), QByteArray(100000, 'x'));
    // The replacement keeps the permissions the user gave the file.
    const QFile::Permissions permissions = QFile::permissions(path);
    QVERIFY(permissions.testFlag(QFile::ReadGroup));
    QVERIFY(!permissions.testFlag(QFile::ReadOther));
    // Hidden files are listed too, because a temporary file left beside the target may have a name
    // that starts with a dot.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("file.txt")});
}

void TestCheckedSave::streamingWriterMaySeekBack()
{
    // As a zip writer does: a header is written, then rewritten once the
    // length of what follows is known.
    const QString path = m_dir->filePath(QStringLiteral("stream.bin"));
    CheckedSaveFile file(path);
    QVERIFY(file.open());
    QVERIFY(file.writeAll("HEAD????"));
    QVERIFY(file.writeAll("payload"));
    // Offset 4 is just behind HEAD, so the four digits take the place of the four question marks
    // and the payload from offset 8 on stays as it is.
    QVERIFY(file.seek(4));
    QVERIFY(file.writeAll("0007"));
    // Without this the position would be 8 and END would overwrite the first three bytes of the
    // payload. The size is 15 here, 8 for the header and 7 for the payload, so END is appended.
    QVERIFY(file.seek(file.size()));
    QVERIFY(file.writeAll("END"));
    QVERIFY2(file.commit(), qPrintable(file.errorText()));
    QCOMPARE(readBytes(path), QByteArray("HEAD0007payloadEND"));
}

void TestCheckedSave::uncommittedSaveLeavesTheTargetAlone()
{
    const QString path = m_dir->filePath(QStringLiteral("keep.txt"));
    writeBytes(path, kOldFile);
    {
        // Leaves the block with neither commit() nor cancelWriting(), so the destructor alone must
        // drop the half-written data.
        CheckedSaveFile file(path);
        QVERIFY(file.open());
        QVERIFY(file.writeAll("half of a new"));
    }
    {
        CheckedSaveFile file(path);
        QVERIFY(file.open());
        QVERIFY(file.writeAll("another"));
        file.cancelWriting();
        // After cancelWriting() a commit has to report failure, so that a caller who goes on
        // regardless does not take the save for done.
        QVERIFY(!file.commit());
    }
    QCOMPARE(readBytes(path), kOldFile);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("keep.txt")});
}

void TestCheckedSave::fullDiskPartWayKeepsTheOldFile()
{
    SmallDisk disk(m_dir->filePath(QStringLiteral("disk")), 256);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString path = disk.filePath(QStringLiteral("big.bin"));
    writeBytes(path, kOldFile);
    QVERIFY(disk.fill(16 * 1024));

    // Written in small pieces, as a CSV export writes: the first pieces fit.
    CheckedSaveFile file(path);
    QVERIFY(file.open());
    bool allWritten = true;
    // At most 64 pieces of 1024 bytes, 65536 in all. The loop stops at the first refused piece, so
    // a false allWritten means that a write failed partway.
    for (int i = 0; i < 64 && allWritten; ++i)
        allWritten = file.writeAll(QByteArray(1024, char('a' + i % 26)));
    QVERIFY(!allWritten);
    // The failed write must be remembered: commit() may not put the pieces that did fit in place
    // of the old file, and the cause must still be the full disk when it is asked for afterwards.
    QVERIFY(!file.commit());
    QCOMPARE(file.failure(), CheckedSaveFile::Failure::DiskFull);
    QCOMPARE(file.errorText(), savetext::kDiskFull + savetext::kUnchanged);
    QCOMPARE(readBytes(path), kOldFile);
    QCOMPARE(disk.entries(), QStringList{QStringLiteral("big.bin")});
}

void TestCheckedSave::everySaveSucceedsOnRoom()
{
    QFETCH(SaveOperation, save);
    QFETCH(QString, name);
    const QString path = m_dir->filePath(name);
    // The old bytes are the same INI text for every format. Only the email.ini save keeps part of
    // them; for the others they merely have to be gone afterwards.
    writeBytes(path, kOldFile);
    QCOMPARE(save(path), QString());
    QVERIFY(readBytes(path) != kOldFile);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

void TestCheckedSave::everySaveKeepsTheOldFileWhenAWriteFails()
{
#ifdef Q_OS_UNIX
    QFETCH(SaveOperation, save);
    QFETCH(QString, name);
    const QString path = m_dir->filePath(name);
    // Written before the limit is set, since kOldFile is itself longer than 40 bytes. The limit
    // ends with its block, so the checks below run without it.
    writeBytes(path, kOldFile);

    QString error;
    {
        // Every file of the process may hold 40 bytes: the new one fails past them.
        const test::FileSizeLimit limit(40);
        QVERIFY(limit.isActive());
        error = save(path);
    }
    QVERIFY2(!error.isEmpty(), "the save claimed success");
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    QVERIFY2(error.contains(savetext::kUnchanged), qPrintable(error));
    // Qt gives this text when a device has no error recorded, so finding it would mean that the
    // real cause was lost on the way to the user.
    QVERIFY2(!error.contains(QStringLiteral("Unknown error")), qPrintable(error));
    QCOMPARE(readBytes(path), kOldFile);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
#else
    QSKIP("needs a limit on the file size (Unix)");
#endif
}

void TestCheckedSave::everySaveKeepsTheOldFileOnAFullDisk()
{
    QFETCH(SaveOperation, save);
    QFETCH(QString, name);
    SmallDisk disk(m_dir->filePath(QStringLiteral("disk")), 256);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    const QString path = disk.filePath(name);
    // The old file must be in place before fill(), as there would be no room for it afterwards.
    writeBytes(path, kOldFile);
    QVERIFY(disk.fill());

    const QString error = save(path);
    QVERIFY2(!error.isEmpty(), "the save claimed success");
    QVERIFY2(error.contains(QStringLiteral("磁盘已满")), qPrintable(error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    QCOMPARE(readBytes(path), kOldFile);
    QCOMPARE(disk.entries(), QStringList{name});
}

void TestCheckedSave::everySaveLeavesADeviceInItsPlace()
{
#ifdef Q_OS_UNIX
    QFETCH(SaveOperation, save);
    QFETCH(QString, name);
    // A node of the null device, as /dev/null is: a save named onto it must
    // not put a plain file in the device's place.
    const QString path = m_dir->filePath(name);
    const QByteArray node = QFile::encodeName(path);
    if (::mknod(node.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        QSKIP("a device node cannot be made here (needs root)");

    const QString error = save(path);
    struct stat status {};
    // lstat() looks at the node itself and does not follow a link, so a link put in its place
    // would be noticed as well.
    QCOMPARE(::lstat(node.constData(), &status), 0);
    QVERIFY2(S_ISCHR(status.st_mode), "the device was replaced by a plain file");
    QVERIFY2(!error.isEmpty(), "the save claimed success");
    QVERIFY2(error.contains(QStringLiteral("不是普通文件")), qPrintable(error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(path)), qPrintable(error));
    // QDir lists device nodes only with the System flag. The wider filter also shows leftovers of
    // other kinds.
    QCOMPARE(QDir(m_dir->path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{name});
#else
    QSKIP("device nodes are a Unix thing");
#endif
}

void TestCheckedSave::saveOntoAFolderIsRefused()
{
    const QString path = m_dir->filePath(QStringLiteral("folder.tvl"));
    QVERIFY(QDir().mkpath(path));
    const Result<> saved = CheckedSaveFile::save(path, "bytes");
    QVERIFY(!saved);
    QCOMPARE(saved.error().text,
             QStringLiteral("写入失败：这是一个文件夹，不是文件。") + savetext::kUnchanged);
    QVERIFY(QFileInfo(path).isDir());
}

void TestCheckedSave::failuresAreToldInChinese_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder")
        << QStringLiteral("no-such-folder/mail.tvl") << QStringLiteral("写入失败：文件夹不存在。");
    QTest::newRow("folder is a file") << QStringLiteral("plain/mail.tvl")
                                      << QStringLiteral("写入失败：路径中有一部分不是文件夹。");
}

void TestCheckedSave::failuresAreToldInChinese()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    // Only the second row needs this file, as its path uses "plain" like a folder. The first row
    // fails because its folder was never made.
    writeBytes(m_dir->filePath(QStringLiteral("plain")), "a file");
    const Result<> saved = CheckedSaveFile::save(m_dir->filePath(name), "bytes");
    QVERIFY(!saved);
    // The whole text is compared: where no target can exist, the sentence about the unchanged file
    // must not follow the reason, unlike in the folder test above.
    QCOMPARE(saved.error().text, reason);
}

void TestCheckedSave::serverSettingsOnAFullDiskKeepEmailIni()
{
    test::TestContext context;
    SmallDisk disk(context.path(QStringLiteral("disk")), 256);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");
    // Points the settings at the small disk, so that saveServerSettings() meets the full disk
    // while the rest of the context lies elsewhere.
    context.state().varIniFile = disk.filePath(kIniFileName);
    writeBytes(context.state().varIniFile, kOldFile);
    QVERIFY(disk.fill());

    const Result<> result = saveServerSettings(
        *context.context, {QStringLiteral("smtp.new-server.cn"), QStringLiteral("me@new-server.cn"),
                           QStringLiteral("New Company"), QString()});
    QVERIFY(!result);
    const QString error = result.error().text;
    QVERIFY2(error.contains(QStringLiteral("磁盘已满")), qPrintable(error));
    QVERIFY2(error.contains(context.state().varIniFile), qPrintable(error));
    QCOMPARE(readBytes(context.state().varIniFile), kOldFile);
    QCOMPARE(disk.entries(), QStringList{kIniFileName});
}

void TestCheckedSave::addressExportCommandOnAFullDiskFails()
{
    // The database stays in the ordinary folder and only the output goes to the full disk, so a
    // failure comes from writing the export and not from reading the addresses.
    const QString db = test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!db.isEmpty());
    QList<QStringList> rows;
    for (int i = 0; i < 32; ++i)
        rows.append({QStringLiteral("buyer%1@example.cn").arg(i), QStringLiteral("公司"),
                     QStringLiteral("灯")});
    QCOMPARE(test::insertRows(db, rows), QString());
    SmallDisk disk(m_dir->filePath(QStringLiteral("disk")), 256);
    if (!disk.isMounted())
        QSKIP("a small tmpfs cannot be mounted here (needs root)");

    for (const QString& name : {QStringLiteral("list.csv"), QStringLiteral("list.xlsx")}) {
        const QString path = disk.filePath(name);
        writeBytes(path, kOldFile);
    }
    QVERIFY(disk.fill());
    // No format is passed to the command, so the two runs differ only in the ending of the file
    // name. A failed run must leave both old files alone, which the listing after the loop
    // confirms.
    for (const QString& name : {QStringLiteral("list.csv"), QStringLiteral("list.xlsx")}) {
        const QString path = disk.filePath(name);
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const int code =
            cli::runAddr({QStringLiteral("export"), path, QStringLiteral("--db"), db},
                         {test::testConnect(), QString(), QString()}, outStream, errStream, false);
        QCOMPARE(code, 2);
        QCOMPARE(out, QString());
        QVERIFY2(err.contains(QStringLiteral("磁盘已满")), qPrintable(err));
        QVERIFY2(err.contains(path), qPrintable(err));
        QCOMPARE(readBytes(path), kOldFile);
    }
    QCOMPARE(disk.entries(),
             (QStringList{QStringLiteral("list.csv"), QStringLiteral("list.xlsx")}));
}

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include has to
// follow because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCheckedSave)
#include "test_checked_save.moc"
