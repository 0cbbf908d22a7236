/*
 * Runs the export window against a real address database in a test folder and checks how it ends:
 * written, failed or cancelled. The test queues the answer to the file dialog, calls startExport,
 * and then lets the event loop run until the dialog has a result, because the export works in the
 * background. The outcome is read from the recorded messages, the dialog's own state and the bytes
 * of the target file. The cancel test also holds a lock on the database, so that the cancel is
 * certain to come before the rows are read.
 */
#include "addressbook/address_grid.h"
#include "addressbook/database.h"
#include "app/checked_save_file.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_helpers.h"
#include "tests/support/result_text.h"
#include "tests/support/test_context.h"
#include "ui/export_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::ExportDialog;

class TestExportDialog : public QObject {
    Q_OBJECT

private slots:
    void endsAsTheExportDid_data();
    void endsAsTheExportDid();
    void aCancelledExportSaysSoAndKeepsTheOldFile();
};

void TestExportDialog::endsAsTheExportDid_data()
{
    QTest::addColumn<QString>("problem");
    // An empty problem stands for success; the test derives the expected icon, result and progress
    // from it.
    QTest::newRow("written") << QString();
    QTest::newRow("target is a folder") << "folder";
    QTest::newRow("database is gone") << "database";
}

// Written: the count is told and the window closes. A failure of the file or
// of the database is reported under the export's title and the window stays
// open for another try.
void TestExportDialog::endsAsTheExportDid()
{
    QFETCH(QString, problem);
    TestContext t;
    const QString database = test::useNewAddressDatabase(t);
    QVERIFY(!database.isEmpty());
    QCOMPARE(test::insertRows(database, {{QStringLiteral("a@example.cn"), QStringLiteral("甲")},
                                         {QStringLiteral("b@example.cn"), QStringLiteral("乙")}}),
             QString());
    QString target = t.path(QStringLiteral("地址.csv"));
    QString expected = QStringLiteral("已导出 2 个地址。");
    if (problem == u"folder") {
        // Creates a folder under the very name of the CSV file, so the target exists but cannot be
        // written as a file.
        QVERIFY(QDir().mkpath(target));
        expected =
            errorReportText(ui::exporttext::kError,
                            QStringLiteral("无法写入文件“%1”：写入失败：这是一个文件夹，不是文件。")
                                    .arg(QDir::toNativeSeparators(target)) +
                                savetext::kUnchanged);
    } else if (problem == u"database") {
        // Removed after the rows went in and before the export opens it, so the failure arises in
        // the export itself.
        QVERIFY(QFile::remove(database));
        expected = errorReportText(ui::exporttext::kError, dbtext::missingFile(database));
    }

    AddressGrid grid;
    ExportDialog dialog(*t.context, grid, nullptr);
    dialog.optAllRows->setChecked(true);
    // Queued before startExport, which asks for the target file.
    t.dialogs.answerFile(target);
    dialog.startExport();
    QTRY_VERIFY(dialog.result().has_value());

    QCOMPARE(t.dialogs.messageTexts(), QStringList{expected});
    const MessageIcon icon = problem.isEmpty() ? MessageIcon::Information : MessageIcon::Critical;
    QCOMPARE(t.dialogs.messages().constLast().icon, icon);
    QCOMPARE(dialog.result()->written(), problem.isEmpty());
    // ExportDialog has a result() of its own that hides QDialog's, hence the qualified call.
    // Rejected is also the value a dialog starts with, so the failure rows show that the window
    // was not accepted.
    QCOMPARE(dialog.QDialog::result(), problem.isEmpty() ? QDialog::Accepted : QDialog::Rejected);
    QCOMPARE(dialog.prgExport->value(), problem.isEmpty() ? 100 : 0);
    // Holds for the failures as well: the button must be usable again for the next try.
    QVERIFY(dialog.cmdExport->isEnabled());
    if (problem.isEmpty())
        QVERIFY(test::readBytes(target).contains("b@example.cn,乙"));
}

// Cancel while the rows are read: the export stops at its first report,
// says so in the window and leaves the file that was there.
void TestExportDialog::aCancelledExportSaysSoAndKeepsTheOldFile()
{
    TestContext t;
    const QString database = test::useNewAddressDatabase(t);
    QVERIFY(!database.isEmpty());
    QList<QStringList> rows;
    for (int i = 0; i < 3000; ++i)
        rows.append({QStringLiteral("user%1@example.cn").arg(i), QStringLiteral("公司")});
    QCOMPARE(test::insertRows(database, rows), QString());
    const QString target = t.path(QStringLiteral("地址.csv"));
    test::writeBytes(target, "the old list");

    AddressGrid grid;
    ExportDialog dialog(*t.context, grid, nullptr);
    dialog.optAllRows->setChecked(true);
    t.dialogs.answerFile(target);
    {
        // The worker waits for the database until the cancel is asked for.
        DatabaseEngine::instance().setBusyTimeout(30000);
        // The busy timeout of 30000 ms outlasts the few steps of this block. With a short one the
        // worker could give up on the locked database and end with an error instead of a cancel.
        // The lock is released at the end of the block, after reject().
        test::HeldLock lock(database);
        QVERIFY(lock.held());
        dialog.startExport();
        QVERIFY(dialog.isRunning());
        // While an export runs, reject() asks it to stop; the result comes only once the worker
        // has ended.
        dialog.reject();
        QCOMPARE(dialog.lblStatus->text(), QStringLiteral("正在取消…"));
    }
    QTRY_VERIFY(dialog.result().has_value());
    // The engine is one shared instance, so the usual timeout is put back, and only after the
    // worker has finished waiting.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);

    QVERIFY2(dialog.result()->cancelled(), qPrintable(test::errorText(dialog.result()->end)));
    QCOMPARE(dialog.lblStatus->text(), QStringLiteral("导出已取消。"));
    QCOMPARE(dialog.prgExport->value(), 0);
    // A cancel is told in the status label alone, with no message box.
    QVERIFY(t.dialogs.messages().isEmpty());
    QCOMPARE(test::readBytes(target), QByteArray("the old list"));
}

QTEST_MAIN(TestExportDialog)
#include "test_export_dialog.moc"
