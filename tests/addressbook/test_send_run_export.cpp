#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "addressbook/transfer/send_run_export.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/file_faults.h"
#include "tests/support/result_text.h"

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::transfer;
using tarvolin::test::errorText;
using tarvolin::test::fieldsOf;
using tarvolin::test::readAll;
using tarvolin::test::readBytes;
using tarvolin::test::testConnect;
using tarvolin::test::writeBytes;

namespace {

constexpr qint64 kAt = 1'766'570'400'000; // 2025-12-24 10:00:00 UTC

QString local(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss");
}

const QStringList kHeader{
    QStringLiteral("邮件地址"), QStringLiteral("公司名称"), QStringLiteral("经营范围"),
    QStringLiteral("状态"),     QStringLiteral("代码"),     QStringLiteral("扩展代码"),
    QStringLiteral("回复"),     QStringLiteral("时间"),     QStringLiteral("次数")};

} // namespace

// The run export: a run's recipients with state and reply, through the
// address export's writers, read back by the program's own readers.
class TestSendRunExport : public QObject {
    Q_OBJECT

private slots:
    void init();

    void readsBackAsTheRunStands_data();
    void readsBackAsTheRunStands();
    void aRunThatIsNotThereWritesNothing();
    void aFailedOrCancelledExportLeavesTheOldFile_data();
    void aFailedOrCancelledExportLeavesTheOldFile();
    void aSendWritesItsLogWhileTheRunIsExported_data();
    void aSendWritesItsLogWhileTheRunIsExported();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    std::unique_ptr<Database> m_database;
    std::unique_ptr<SendRunStore> m_store;
    qint64 m_run = 0;
};

void TestSendRunExport::init()
{
    m_store.reset();
    m_database.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = tarvolin::test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_path.isEmpty());
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_path, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    m_database = std::move(*opened);
    m_store = std::make_unique<SendRunStore>(*m_database);

    SendRunSnapshot snapshot;
    snapshot.createdMs = kAt;
    snapshot.subject = QStringLiteral("新品");
    const Result<qint64> run = m_store->createRun(
        snapshot, {Recipient{0, QStringLiteral("a@example.cn"), QStringLiteral("甲公司"),
                             QStringLiteral("五金")},
                   Recipient{0, QStringLiteral("b@example.cn"), QStringLiteral("乙, \"丙\""),
                             QStringLiteral("两行\n文字")},
                   Recipient{0, QStringLiteral("c@example.cn"), {}, {}},
                   Recipient{0, QStringLiteral("d@example.cn"), QStringLiteral("丁"), {}},
                   Recipient{0, QStringLiteral("bad address"), {}, {}}});
    QVERIFY2(run, qPrintable(errorText(run)));
    m_run = *run;
    const Result<> written = m_store->write(
        m_run,
        {{0,
          RecipientState::Accepted,
          {250, QStringLiteral("2.0.0"), QStringLiteral("Ok")},
          kAt,
          true},
         {1,
          RecipientState::Deferred,
          {451, QStringLiteral("4.7.1"), QStringLiteral("稍后再试\r\n第二行")},
          kAt + 1000,
          true},
         {1,
          RecipientState::Deferred,
          {451, QStringLiteral("4.7.1"), QStringLiteral("稍后再试\r\n第二行")},
          kAt + 2000,
          true},
         // A mark left by a send that is gone: 未确认 now.
         {3, RecipientState::Sending, {}, kAt + 3000, true},
         {4, RecipientState::NotSent, {0, {}, QStringLiteral("邮件地址不正确")}, kAt, false}});
    QVERIFY2(written, qPrintable(errorText(written)));
}

void TestSendRunExport::readsBackAsTheRunStands_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("state"); // -1: all
    QTest::addColumn<QList<QStringList>>("rows");

    const QStringList a{QStringLiteral("a@example.cn"),
                        QStringLiteral("甲公司"),
                        QStringLiteral("五金"),
                        QStringLiteral("已接受"),
                        QStringLiteral("250"),
                        QStringLiteral("2.0.0"),
                        QStringLiteral("Ok"),
                        local(kAt),
                        QStringLiteral("1")};
    const QStringList b{QStringLiteral("b@example.cn"),
                        QStringLiteral("乙, \"丙\""),
                        QStringLiteral("两行\n文字"),
                        QStringLiteral("暂时失败"),
                        QStringLiteral("451"),
                        QStringLiteral("4.7.1"),
                        QStringLiteral("稍后再试\r\n第二行"),
                        local(kAt + 2000),
                        QStringLiteral("2")};
    const QStringList c{QStringLiteral("c@example.cn"),
                        {},
                        {},
                        QStringLiteral("待发"),
                        {},
                        {},
                        {},
                        {},
                        QStringLiteral("0")};
    const QStringList d{QStringLiteral("d@example.cn"),
                        QStringLiteral("丁"),
                        {},
                        QStringLiteral("未确认"),
                        {},
                        {},
                        {},
                        local(kAt + 3000),
                        QStringLiteral("1")};
    const QStringList e{QStringLiteral("bad address"),    {},         {},
                        QStringLiteral("未发送"),         {},         {},
                        QStringLiteral("邮件地址不正确"), local(kAt), QStringLiteral("0")};
    for (const QString& file : {QStringLiteral("run.csv"), QStringLiteral("run.xlsx")}) {
        QTest::addRow("%s, every recipient", qPrintable(file))
            << file << -1 << QList<QStringList>{kHeader, a, b, c, d, e};
        QTest::addRow("%s, 暂时失败", qPrintable(file))
            << file << int(RecipientState::Deferred) << QList<QStringList>{kHeader, b};
        QTest::addRow("%s, 未确认 takes the marks of a send that is gone", qPrintable(file))
            << file << int(RecipientState::Unconfirmed) << QList<QStringList>{kHeader, d};
        QTest::addRow("%s, a state nobody is in", qPrintable(file))
            << file << int(RecipientState::Failed) << QList<QStringList>{kHeader};
    }
}

void TestSendRunExport::readsBackAsTheRunStands()
{
    QFETCH(QString, file);
    QFETCH(int, state);
    QFETCH(QList<QStringList>, rows);
    const QString path = m_dir->filePath(file);
    const std::optional<RecipientState> only =
        state < 0 ? std::nullopt : std::optional(RecipientState(state));
    QList<qint64> totals;
    const ExportResult written = exportSendRun(
        *m_store, m_run, only, path, exportFormatForPath(path), [&](qint64, qint64 total) {
            totals.append(total);
            return true;
        });
    QVERIFY2(written.written(), qPrintable(errorText(written.end)));
    QCOMPARE(written.rows, qint64(rows.size() - 1));

    const tarvolin::test::ReadAll read = readAll(path);
    QCOMPARE(read.error, QString());
    QList<QStringList> fields = fieldsOf(read.records);
    // A reader leaves out the empty cells at a row's end.
    for (qsizetype i = 0; i < fields.size() && i < rows.size(); ++i) {
        while (fields[i].size() < rows[i].size())
            fields[i].append(QString());
    }
    QCOMPARE(fields, rows);
}

void TestSendRunExport::aRunThatIsNotThereWritesNothing()
{
    const QString path = m_dir->filePath(QStringLiteral("old.csv"));
    writeBytes(path, "the old contents");
    const ExportResult missing =
        exportSendRun(*m_store, m_run + 1, std::nullopt, path, ExportFormat::CsvUtf8);
    QVERIFY(!missing.end);
    QCOMPARE(missing.end.error().text, sendruntext::noSuchRun(m_run + 1));
    QCOMPARE(readBytes(path), QByteArray("the old contents"));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).filter(QStringLiteral("old.csv")).size(),
             1);

    // A file that has never sent has no runs at all, and keeps no tables.
    const QString other =
        tarvolin::test::makeAddressDatabase(QDir(m_dir->path()), QStringLiteral("Other.Mdb"));
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({other, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    SendRunStore fresh(**opened);
    const ExportResult none = exportSendRun(
        fresh, 1, std::nullopt, m_dir->filePath(QStringLiteral("new.xlsx")), ExportFormat::Xlsx);
    QVERIFY(!none.end);
    QCOMPARE(none.end.error().text, sendruntext::noSuchRun(1));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("new.xlsx"))));
    QCOMPARE(fresh.hasRunTables().value_or(true), false);
}

void TestSendRunExport::aFailedOrCancelledExportLeavesTheOldFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("CSV") << QStringLiteral("keep.csv");
    QTest::newRow("xlsx") << QStringLiteral("keep.xlsx");
}

void TestSendRunExport::aFailedOrCancelledExportLeavesTheOldFile()
{
    QFETCH(QString, file);
    const QString path = m_dir->filePath(file);
    const ExportFormat format = exportFormatForPath(path);
    writeBytes(path, "the old contents");

    QList<Recipient> many;
    for (int i = 0; i < 5000; ++i)
        many.append(
            Recipient{0, QStringLiteral("user%1@example.cn").arg(i), QStringLiteral("公司"), {}});
    const Result<qint64> big = m_store->createRun(SendRunSnapshot{}, many);
    QVERIFY2(big, qPrintable(errorText(big)));

    qint64 seenTotal = 0;
    const ExportResult cancelled =
        exportSendRun(*m_store, *big, std::nullopt, path, format, [&](qint64 done, qint64 total) {
            seenTotal = total;
            return done < 2000;
        });
    QVERIFY2(cancelled.cancelled(), qPrintable(errorText(cancelled.end)));
    QCOMPARE(cancelled.rows, qint64(2000));
    QCOMPARE(seenTotal, qint64(5000));
    QCOMPARE(readBytes(path), QByteArray("the old contents"));

    // A folder that is a file: nothing can be written there, even by root.
    const QString inside = path + QStringLiteral("/inside.") + file;
    const ExportResult failed = exportSendRun(*m_store, m_run, std::nullopt, inside, format);
    QVERIFY(!failed.end);
    QVERIFY2(failed.end.error().text.startsWith(
                 QStringLiteral("无法写入文件“%1”：").arg(QDir::toNativeSeparators(inside))),
             qPrintable(failed.end.error().text));

#ifdef Q_OS_UNIX
    // A write that fails halfway (a file larger than the process may write).
    {
        tarvolin::test::FileSizeLimit limit(8 * 1024);
        QVERIFY(limit.isActive());
        const ExportResult cut = exportSendRun(*m_store, *big, std::nullopt, path, format);
        QVERIFY(!cut.end);
        QVERIFY2(cut.end.error().text.startsWith(
                     QStringLiteral("无法写入文件“%1”：").arg(QDir::toNativeSeparators(path))),
                 qPrintable(cut.end.error().text));
    }
#endif
    QCOMPARE(readBytes(path), QByteArray("the old contents"));
    // Nothing is left behind beside the target.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden).filter(file).size(), 1);
}

void TestSendRunExport::aSendWritesItsLogWhileTheRunIsExported_data()
{
    aFailedOrCancelledExportLeavesTheOldFile_data();
}

// An export as slow as its disk (or the report window's, or "run show" into
// a pager) holds no lock on the file between its reads: the send of another
// process writes its log at once, and a log that cannot be written would
// stop that send.
void TestSendRunExport::aSendWritesItsLogWhileTheRunIsExported()
{
    QFETCH(QString, file);
    const QString path = m_dir->filePath(file);
    QList<Recipient> many;
    for (int i = 0; i < 20000; ++i)
        many.append(Recipient{0, QStringLiteral("user%1@example.cn").arg(i), {}, {}});
    const Result<qint64> big = m_store->createRun(SendRunSnapshot{}, many);
    QVERIFY2(big, qPrintable(errorText(big)));

    // The writer: a connection of its own that does not wait for a lock.
    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(m_path).constData(), &writer, SQLITE_OPEN_READWRITE,
                             nullptr),
             SQLITE_OK);
    const auto closeWriter = qScopeGuard([&] { sqlite3_close(writer); });
    QStringList refused;
    qint64 written = 0;
    const ExportResult exported = exportSendRun(
        *m_store, *big, std::nullopt, path, exportFormatForPath(path), [&](qint64 done, qint64) {
            const QByteArray update = QByteArrayLiteral("UPDATE SendRunCounts SET journal_seq = ") +
                                      QByteArray::number(done) +
                                      " WHERE run = " + QByteArray::number(*big);
            if (sqlite3_exec(writer, update.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++written;
            else
                refused.append(QString::fromUtf8(sqlite3_errmsg(writer)));
            return true;
        });
    QVERIFY2(exported.written(), qPrintable(errorText(exported.end)));
    QCOMPARE(refused, QStringList());
    QCOMPARE(written, qint64(20));
    QCOMPARE(exported.rows, qint64(20000));
}

QTEST_GUILESS_MAIN(TestSendRunExport)
#include "test_send_run_export.moc"
