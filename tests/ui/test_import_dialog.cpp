/*
 * Checks the address panel's import and export windows against a database file on disk. init()
 * gives a test its own context and database, makePanel() stores the starting rows and waits until
 * the panel has loaded them, and openImport() clicks through to the import window. Answers to file
 * dialogs are queued before the click that asks for them. Imports and exports go on after the
 * click returns, so the tests wait with the QTRY macros and then look at the report, the grid, the
 * stored rows or the raw bytes of the database file.
 */
#include "addressbook/address_grid.h"
#include "addressbook/database.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/export_dialog.h"
#include "ui/import_dialog.h"
#include "ui/twips.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStringDecoder>
#include <QTableWidget>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace tarvolin::transfer;
using tarvolin::ui::AddressPanel;
using tarvolin::ui::ExportDialog;
using tarvolin::ui::ImportDialog;
using tarvolin::ui::ImportReportDialog;

// The export test carries this enum in a data column and fetches it by type, which goes through
// Qt's meta-type system.
Q_DECLARE_METATYPE(ExportFormat)

namespace {

// Builds a UTF-8 file with a header line and the given number of data lines, no address twice.
// numberedCsv(10) gives 11 lines, with user0 to user9.
QByteArray numberedCsv(int rows)
{
    QByteArray csv = "邮件地址,公司名称,经营范围\r\n";
    for (int i = 0; i < rows; ++i)
        csv += QStringLiteral("user%1@example.cn,公司%1,范围%1\r\n").arg(i).toUtf8();
    return csv;
}

} // namespace

// The import and export windows of the address panel, driven as a user
// would: the file is answered through the scripted dialog service, the
// windows are opened without a modal loop.
class TestImportDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void previewsImportsReportsAndReloadsTheGrid();
    void userOverridesDelimiterAndMapping();
    void userPicksTheSheetOfAWorkbook();
    void encodingTheFileCannotBeReadInIsRefusedAndUndone();
    void cancelDuringTheImportLeavesTheDatabaseByteIdentical();
    void failedImportIsReportedAndChangesNothing_data();
    void failedImportIsReportedAndChangesNothing();
    void unreadableFileIsReportedAndNoWindowOpens_data();
    void unreadableFileIsReportedAndNoWindowOpens();
    void reportSavesTheSkippedRowsAsCsv();
    void longFileNameKeepsTheWindowOnTheScreen();
    void importChosenWhileTheListLoads();
    void exportWritesTheGridRowsOrEveryRow_data();
    void exportWritesTheGridRowsOrEveryRow();

private:
    void makePanel(const QList<QStringList>& rows);
    ImportDialog* openImport(const QString& path);
    QStringList gridEmails() const;
    QString file(const QString& name) const { return m_test->path(name); }

    // Declared before m_window, so it is destroyed after it: the panel in that window was built on
    // the context held here.
    std::unique_ptr<TestContext> m_test;
    std::unique_ptr<QWidget> m_window;
    // Owned by m_window through Qt's parent link. It dangles once the window is gone, so cleanup()
    // sets it to null.
    AddressPanel* m_panel = nullptr;
    // The database file of the running test. Helpers open it by this path, apart from the panel,
    // to store rows or to compare bytes.
    QString m_path;
};

// Qt Test calls this before each test function, and again for each row of a data-driven one, so no
// rows carry over. If the check fails, the test body is not run.
void TestImportDialog::init()
{
    m_test = std::make_unique<TestContext>();
    m_path = useNewAddressDatabase(*m_test);
    QVERIFY(!m_path.isEmpty());
}

// Qt Test calls this after a test that failed as well, so what a test leaves changed when a check
// returns early is put right here.
void TestImportDialog::cleanup()
{
    // The timeout belongs to the one shared engine, not to the test context. Two tests lower it,
    // to 100 and 50 ms, and the value would otherwise reach the tests after them.
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    // The window goes before the context, because the panel inside it works on that context.
    m_window.reset();
    m_panel = nullptr;
    m_test.reset();
}

// Stores the rows, then shows a panel that has finished loading them. A row is address, company,
// business scope, and may stop early, as the rows with two values do. State that affects the load,
// such as the filter, must be set before this call.
void TestImportDialog::makePanel(const QList<QStringList>& rows)
{
    // The rows go in before the panel exists, so its first load already finds them.
    QVERIFY(insertRows(m_path, rows).isEmpty());
    m_window = std::make_unique<QWidget>();
    m_window->resize(700, 400);
    m_panel = new AddressPanel(*m_test->context, m_window.get());
    // A twip is 1/1440 inch, so at 96 dpi this is 653 by 334 pixels, which fits in the 700 by 400
    // window.
    m_panel->setGeometry(ui::twipsRect(0, 0, 9795, 5010));
    // The labels have the window as parent and are deleted with it.
    m_panel->setCounterLabels(new QLabel(m_window.get()), new QLabel(m_window.get()));
    m_window->show();
    m_panel->ConfigGrid();
    // ConfigGrid() returns while the list is still being read. Without this wait a test could look
    // at a half-filled grid or take its byte snapshot too early.
    m_panel->waitForLoad();
}

// Clicks the import button with the file answered to the file dialog.
ImportDialog* TestImportDialog::openImport(const QString& path)
{
    // The answer must be queued first: the click runs the panel's handler, file dialog included,
    // before mouseClick() returns.
    m_test->dialogs.answerFile(path);
    QTest::mouseClick(m_panel->cmdImport, Qt::LeftButton);
    // Null when the file was refused and no window opened, so callers check it before use.
    return m_panel->findChild<ImportDialog*>();
}

// Returns the addresses in the order the grid shows them, so a comparison covers the sorting too.
// Filled rows count from 1, and column 1 holds the address.
QStringList TestImportDialog::gridEmails() const
{
    QStringList emails;
    for (int row = 1; row <= m_panel->grid().filledRows(); ++row)
        emails.append(m_panel->grid().TextMatrix(row, 1));
    return emails;
}

void TestImportDialog::previewsImportsReportsAndReloadsTheGrid()
{
    makePanel({{QStringLiteral("old@example.cn"), QStringLiteral("老客户")}});
    // The bytes in front are the UTF-8 byte order mark. The headings differ from the program's own
    // names, so the mapping has to recognise them. One field is quoted because it holds a comma,
    // and the third line repeats a stored address in capitals.
    writeBytes(file(QStringLiteral("in.csv")), "\xEF\xBB\xBF邮箱,单位名称,产品\r\n"
                                               "zhang@example.cn,北京张氏,\"茶叶, 瓷器\"\r\n"
                                               "OLD@example.cn,重复,\r\n"
                                               "li@example.cn,上海李记,零售\r\n");
    ImportDialog* dialog = openImport(file(QStringLiteral("in.csv")));
    QVERIFY(dialog);
    const auto& shown = m_test->dialogs.shown();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].file.filter.contains(QStringLiteral("(*.csv *.txt *.xlsx)")),
             qPrintable(shown[0].file.filter));

    QVERIFY2(dialog->lblFound->text().contains(QStringLiteral("UTF-8")),
             qPrintable(dialog->lblFound->text()));
    QVERIFY(dialog->chkHeader->isChecked());
    QCOMPARE(dialog->cboEmail->currentData().toInt(), 0);
    QCOMPARE(dialog->cboCompany->currentData().toInt(), 1);
    QCOMPARE(dialog->cboProduct->currentData().toInt(), 2);
    QCOMPARE(dialog->grdPreview->rowCount(), 4);
    QCOMPARE(dialog->grdPreview->columnCount(), 3);
    QCOMPARE(dialog->grdPreview->item(1, 2)->text(), QStringLiteral("茶叶, 瓷器"));
    QCOMPARE(dialog->grdPreview->horizontalHeaderItem(0)->text(), QStringLiteral("A → 邮件地址"));

    // A QPointer turns null when its object is deleted. The plain pointer would dangle after the
    // window closes itself.
    QPointer<ImportDialog> watched(dialog);
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(watched.isNull()); // the window closes once the import is done
    auto* report = m_panel->findChild<ImportReportDialog*>();
    QVERIFY(report);
    QVERIFY(report->isVisible());
    const QString text = report->txtReport->toPlainText();
    QVERIFY2(text.contains(QStringLiteral("已导入 2 个地址。")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("第 3 行“OLD@example.cn”：数据库中已有该邮件地址")),
             qPrintable(text));
    // Stored in the order old, zhang, li, the rows appear sorted by address, which also shows that
    // the grid was read again after the import.
    QCOMPARE(gridEmails(),
             (QStringList{QStringLiteral("li@example.cn"), QStringLiteral("old@example.cn"),
                          QStringLiteral("zhang@example.cn")}));
}

void TestImportDialog::userOverridesDelimiterAndMapping()
{
    makePanel({});
    // Both lines hold two semicolons and one comma, so either delimiter splits them evenly. The
    // window must settle on semicolons by itself, and take the first line as data, not as a
    // heading.
    writeBytes(file(QStringLiteral("in.txt")), "wu@example.cn;武汉吴氏;钢材, 铁\r\n"
                                               "zheng@example.cn;西安郑氏;面粉, 大米\r\n");
    ImportDialog* dialog = openImport(file(QStringLiteral("in.txt")));
    QVERIFY(dialog);
    QVERIFY(!dialog->chkHeader->isChecked());
    QCOMPARE(dialog->grdPreview->columnCount(), 3);

    // Read with commas, the file has two columns: the mapping follows.
    dialog->cboDelimiter->setCurrentIndex(dialog->cboDelimiter->findData(int(',')));
    QCOMPARE(dialog->grdPreview->columnCount(), 2);
    QCOMPARE(dialog->grdPreview->item(0, 0)->text(), QStringLiteral("wu@example.cn;武汉吴氏;钢材"));
    // -1 is the entry for no column: the third column, which held the business scope, no longer
    // exists.
    QCOMPARE(dialog->cboProduct->currentData().toInt(), -1);

    // Back to semicolons, and business scope and company swapped by hand.
    dialog->cboDelimiter->setCurrentIndex(dialog->cboDelimiter->findData(int(';')));
    QCOMPARE(dialog->grdPreview->columnCount(), 3);
    dialog->cboCompany->setCurrentIndex(dialog->cboCompany->findData(2));
    dialog->cboProduct->setCurrentIndex(dialog->cboProduct->findData(1));
    QCOMPARE(dialog->grdPreview->horizontalHeaderItem(2)->text(), QStringLiteral("C → 公司名称"));
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(m_panel->findChild<ImportReportDialog*>());
    // A stored row reads number, address, company, business scope. With the mapping swapped, "钢材,
    // 铁" from column C lands in the company field.
    QCOMPARE(storedRows(m_path),
             (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("wu@example.cn"),
                                  QStringLiteral("钢材, 铁"), QStringLiteral("武汉吴氏")},
                                 {QStringLiteral("2"), QStringLiteral("zheng@example.cn"),
                                  QStringLiteral("面粉, 大米"), QStringLiteral("西安郑氏")}}));
}

void TestImportDialog::userPicksTheSheetOfAWorkbook()
{
    makePanel({});
    const QString workbook = importFixture(QStringLiteral("shared_strings.xlsx"));
    // The second sheet is first read directly, without the window, to get the sheet name and row
    // count that the window is compared with.
    TableOptions second;
    second.sheet = QStringLiteral("2");
    const ReadAll expected = readAll(workbook, second);
    QCOMPARE(expected.error, QString());
    QCOMPARE(expected.records.size(), std::size_t(1));

    ImportDialog* dialog = openImport(workbook);
    QVERIFY(dialog);
    QCOMPARE(dialog->cboSheet->count(), 2);
    QVERIFY(dialog->cboSheet->isEnabled());
    // The choice of encoding applies to text files, so it is locked for a workbook.
    QVERIFY(!dialog->cboEncoding->isEnabled());
    // The list counts from 0, so index 1 is the sheet that the direct read above asked for as "2".
    dialog->cboSheet->setCurrentIndex(1);
    QVERIFY2(dialog->lblFound->text().contains(expected.info.sheets.value(1)),
             qPrintable(dialog->lblFound->text()));
    QCOMPARE(dialog->grdPreview->rowCount(), int(expected.records.size()));
    QCOMPARE(dialog->grdPreview->item(0, 0)->text(), QStringLiteral("second@example.cn"));
    QVERIFY(!dialog->chkHeader->isChecked());
    // The import reads the sheet chosen.
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(m_panel->findChild<ImportReportDialog*>());
    QCOMPARE(storedEmails(m_path), QStringList{QStringLiteral("second@example.cn")});
}

void TestImportDialog::encodingTheFileCannotBeReadInIsRefusedAndUndone()
{
    makePanel({});
    ImportDialog* dialog = openImport(importFixture(QStringLiteral("gbk_spreadsheet.csv")));
    QVERIFY(dialog);
    QVERIFY2(dialog->lblFound->text().contains(QStringLiteral("GB18030")),
             qPrintable(dialog->lblFound->text()));
    const QString company = dialog->grdPreview->item(1, 1)->text();
    QCOMPARE(company, QStringLiteral("深圳陈氏电子厂"));

    // The change is handled inside this call: the error is reported and the old choice is back
    // before the next line runs.
    dialog->cboEncoding->setCurrentIndex(dialog->cboEncoding->findData(int(TextEncoding::Utf8)));
    const MessageRequest shown = m_test->dialogs.messages().constLast();
    QCOMPARE(shown.icon, MessageIcon::Critical);
    QVERIFY2(shown.text.startsWith(ui::importtext::kError), qPrintable(shown.text));
    QCOMPARE(dialog->cboEncoding->currentIndex(), 0);
    QCOMPARE(dialog->grdPreview->item(1, 1)->text(), company);

    // The import reads the file as the preview shows it.
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(m_panel->findChild<ImportReportDialog*>());
    // The heading is not stored, so preview row 1 is stored row 0, where field 2 is the company.
    // Readable text here shows that the refused encoding did not reach the import.
    QCOMPARE(storedRows(m_path).value(0).value(2), company);
}

void TestImportDialog::cancelDuringTheImportLeavesTheDatabaseByteIdentical()
{
    makePanel({{QStringLiteral("old@example.cn"), QStringLiteral("老客户")}});
    // The import must still be running when the cancel click arrives. With a few rows it could
    // finish first and there would be nothing to cancel.
    writeBytes(file(QStringLiteral("big.csv")), numberedCsv(40000));
    const QByteArray before = readBytes(m_path);
    ImportDialog* dialog = openImport(file(QStringLiteral("big.csv")));
    QVERIFY(dialog);

    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    // The click has returned and the import goes on, so its work is not done inside the click
    // handler.
    QVERIFY(dialog->isRunning());
    QVERIFY(!dialog->cmdImport->isEnabled());
    // The window takes the click while the import runs.
    QTest::mouseClick(dialog->cmdCancel, Qt::LeftButton);
    QTRY_VERIFY(!dialog->isRunning());
    QVERIFY(dialog->result()->cancelled());
    // After a cancel the window stays open, unlike after a finished import, where it closes and
    // the report takes its place.
    QVERIFY(dialog->isVisible());
    QCOMPARE(m_test->dialogs.messageTexts().constLast(), ui::importtext::kCancelled);
    // Comparing bytes is stricter than comparing rows: it would also show pages that were written
    // and then undone.
    QCOMPARE(readBytes(m_path), before);
    QCOMPARE(gridEmails(), QStringList{QStringLiteral("old@example.cn")});
    // The window can import again after the cancel.
    QVERIFY(dialog->cmdImport->isEnabled());
}

// The two rows make the import fail in different ways. The second column is a piece of text that
// the error message must contain.
void TestImportDialog::failedImportIsReportedAndChangesNothing_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("said");

    QTest::newRow("wrong password") << false << dbtext::kWrongPassword;
    QTest::newRow("database locked") << true << QStringLiteral("正被另一个程序使用");
}

void TestImportDialog::failedImportIsReportedAndChangesNothing()
{
    QFETCH(bool, locked);
    QFETCH(QString, said);
    makePanel({{QStringLiteral("old@example.cn"), QStringLiteral("老客户")}});
    writeBytes(file(QStringLiteral("in.csv")), numberedCsv(10));
    ImportDialog* dialog = openImport(file(QStringLiteral("in.csv")));
    QVERIFY(dialog);
    // The window is open and the preview read before the failure is set up, so it is the import
    // that fails and not the steps leading to it.
    const QByteArray before = readBytes(m_path);

    std::unique_ptr<HeldLock> lock;
    if (locked) {
        // Without this the import would wait out the default timeout before it reports the lock.
        // cleanup() restores the value.
        DatabaseEngine::instance().setBusyTimeout(100);
        lock = std::make_unique<HeldLock>(m_path);
        QVERIFY(lock->held());
    } else {
        // The panel has already loaded with the right password. The import takes the connection
        // string from the state when it starts, so it meets the wrong one.
        m_test->state().strConnect = testConnect(QStringLiteral("wrong"));
    }
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(!dialog->isRunning());
    // The lock has done its work once the import has stopped. It is let go before the database
    // file is read for the comparison.
    lock.reset();
    QVERIFY(!dialog->result()->end);
    const MessageRequest shown = m_test->dialogs.messages().constLast();
    QCOMPARE(shown.icon, MessageIcon::Critical);
    QVERIFY2(shown.text.startsWith(ui::importtext::kError), qPrintable(shown.text));
    QVERIFY2(shown.text.contains(said), qPrintable(shown.text));
    QVERIFY(dialog->isVisible());
    QCOMPARE(readBytes(m_path), before);
}

void TestImportDialog::unreadableFileIsReportedAndNoWindowOpens_data()
{
    QTest::addColumn<QString>("fixture");

    QTest::newRow("workbook that is no zip") << "not_a_zip.xlsx";
    QTest::newRow("zip without a sheet") << "zip_without_workbook.xlsx";
    QTest::newRow("empty file") << "empty.csv";
    QTest::newRow("unclosed quote") << "unclosed_quote.csv";
    QTest::newRow("garbage deflate in the package") << "damaged/tiny_garbage_deflate.xlsx";
    QTest::newRow("garbage deflate in the sheet") << "damaged/garbage_deflate_sheet.xlsx";
    QTest::newRow("a cell of 100 MB") << "bomb_cell.xlsx";
}

// Two outcomes pass: no window and an error message, or a window whose import button is disabled
// and whose status line gives the reason. The database must stay the same in both.
void TestImportDialog::unreadableFileIsReportedAndNoWindowOpens()
{
    QFETCH(QString, fixture);
    makePanel({});
    const QByteArray before = readBytes(m_path);
    ImportDialog* dialog = openImport(importFixture(fixture));
    if (dialog) {
        // A file that opens but holds nothing to import: the window says so
        // and offers no import.
        QVERIFY(!dialog->cmdImport->isEnabled());
        QVERIFY(!dialog->lblStatus->text().isEmpty());
    } else {
        const MessageRequest shown = m_test->dialogs.messages().constLast();
        QCOMPARE(shown.icon, MessageIcon::Critical);
        QVERIFY2(shown.text.startsWith(ui::importtext::kError), qPrintable(shown.text));
    }
    QCOMPARE(readBytes(m_path), before);
}

void TestImportDialog::reportSavesTheSkippedRowsAsCsv()
{
    makePanel({});
    writeBytes(file(QStringLiteral("in.csv")), "邮件地址,公司名称\r\n"
                                               "zhang@example.cn,张\r\n"
                                               "tao＠example.cn,陶\r\n"
                                               ",没有地址\r\n");
    ImportDialog* dialog = openImport(file(QStringLiteral("in.csv")));
    QVERIFY(dialog);
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY(m_panel->findChild<ImportReportDialog*>());
    auto* report = m_panel->findChild<ImportReportDialog*>();
    QVERIFY(report->cmdSaveCsv->isEnabled());

    const QString target = file(QStringLiteral("skipped.csv"));
    // A second answer, this time for the save dialog that the button opens.
    m_test->dialogs.answerFile(target);
    QTest::mouseClick(report->cmdSaveCsv, Qt::LeftButton);
    const ReadAll saved = readAll(target);
    QCOMPARE(saved.error, QString());
    QCOMPARE(saved.info.encoding, TextEncoding::Utf8);
    // A heading and the two skipped lines. Their first field is the line number in the imported
    // file, heading included: 3 and 4.
    QCOMPARE(saved.records.size(), std::size_t(3));
    QCOMPARE(saved.records[1].fields.value(0), QStringLiteral("3"));
    QCOMPARE(saved.records[1].fields.value(1), QStringLiteral("tao＠example.cn"));
    QCOMPARE(saved.records[0].fields,
             (QStringList{QStringLiteral("行号"), QStringLiteral("邮件地址"),
                          QStringLiteral("公司名称"), QStringLiteral("原因")}));
    QCOMPARE(saved.records[1].fields.value(2), QStringLiteral("陶"));
    QVERIFY(saved.records[1].fields.value(3).contains(QStringLiteral("全角")));
    QCOMPARE(saved.records[2].fields.value(0), QStringLiteral("4"));
}

void TestImportDialog::longFileNameKeepsTheWindowOnTheScreen()
{
    makePanel({});
    // As long as the file system takes: 80 Chinese characters, 244 bytes.
    const QString name = QString(QStringLiteral("客户名单")).repeated(20) + QStringLiteral(".csv");
    // A Chinese character here takes 3 bytes in UTF-8: 80 × 3 + 4 for ".csv" is 244, just under
    // the 255 bytes common file systems allow for a name.
    const QString path = file(name);
    writeBytes(path, "邮件地址,公司名称\r\nzhang@example.cn,北京张氏\r\n");
    ImportDialog* dialog = openImport(path);
    QVERIFY(dialog);
    // Frame and label widths mean something only after the window system has shown the window and
    // the layout has run.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    const QRect screen = dialog->screen()->availableGeometry();
    QVERIFY2(dialog->frameGeometry().width() <= screen.width(),
             qPrintable(QString::number(dialog->frameGeometry().width())));
    QVERIFY(dialog->lblFile->width() <= dialog->width());
    // The name is cut in the middle: its start and its extension stay.
    const QString shown = dialog->lblFile->text();
    QVERIFY2(shown.startsWith(QStringLiteral("文件：客户名单")) && shown.endsWith(u".csv") &&
                 shown.contains(u'…'),
             qPrintable(shown));
    // The shortened text must fit the label as drawn, in pixels of its own font, and not just be
    // shorter in characters.
    QVERIFY(dialog->lblFile->fontMetrics().horizontalAdvance(shown) <= dialog->lblFile->width());
    // The full path stays within reach in the tool tip.
    QCOMPARE(dialog->lblFile->toolTip(), path);

    // A wider window shows more of it.
    const int before = shown.size();
    dialog->resize(dialog->width() + 200, dialog->height());
    QTRY_VERIFY(dialog->lblFile->text().size() > before);
}

// A file chosen while the list is still being read: the import must not
// meet the panel's own read as a database another program holds.
void TestImportDialog::importChosenWhileTheListLoads()
{
    // The panel first loads an empty list and finishes. The many rows go in afterwards, so the
    // load under test is the one started by hand below.
    makePanel({});
    QCOMPARE(insertNumberedRows(m_path, 300000), QString());
    writeBytes(file(QStringLiteral("in.csv")), "aa@example.cn,新公司,\r\n");
    // Not followed by waitForLoad() this time: the load has to be still running when the file is
    // chosen.
    m_panel->ConfigGrid();
    // The worker reads once no other connection can lock the database.
    QTRY_VERIFY_WITH_TIMEOUT(!m_panel->isLoading() || !canLockExclusively(m_path), 60000);
    // If the load were already over, the rest would pass without testing anything, so that counts
    // as a failure here.
    QVERIFY(m_panel->isLoading());
    // A write that waits this little for the database fails at once while
    // anything reads it.
    DatabaseEngine::instance().setBusyTimeout(50);
    ImportDialog* dialog = openImport(file(QStringLiteral("in.csv")));
    QVERIFY(dialog);
    QTest::mouseClick(dialog->cmdImport, Qt::LeftButton);
    QTRY_VERIFY2(m_panel->findChild<ImportReportDialog*>(),
                 qPrintable(m_test->dialogs.messageTexts().join(u'\n')));
    const QString text = m_panel->findChild<ImportReportDialog*>()->txtReport->toPlainText();
    QVERIFY2(text.contains(QStringLiteral("已导入 1 个地址。")), qPrintable(text));
    // No message at all: the import waited for the panel's read instead of running into the 50 ms
    // timeout.
    QVERIFY(m_test->dialogs.messageTexts().isEmpty());
    m_panel->waitForLoad();
    // The 300000 numbered rows and the imported one. Its address sorts before theirs, so it is
    // found in row 1.
    QCOMPARE(m_panel->grid().filledRows(), 300001);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("aa@example.cn"));
}

void TestImportDialog::exportWritesTheGridRowsOrEveryRow_data()
{
    QTest::addColumn<bool>("everyRow");
    QTest::addColumn<ExportFormat>("format");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("emails");

    // The expected addresses are in sorted order, although the test stores c, a, b.
    const QStringList grid{QStringLiteral("a@example.cn"), QStringLiteral("b@example.cn")};
    const QStringList all = grid + QStringList{QStringLiteral("c@example.cn")};
    QTest::newRow("grid rows, CSV UTF-8") << false << ExportFormat::CsvUtf8 << "out.csv" << grid;
    QTest::newRow("every row, CSV GBK") << true << ExportFormat::CsvGbk << "out.csv" << all;
    // The Save dialog adds the extension to a typed name (its default
    // suffix); the name it hands back is written as it stands.
    QTest::newRow("grid rows, xlsx, name as chosen")
        << false << ExportFormat::Xlsx << "out" << grid;
    QTest::newRow("every row, xlsx") << true << ExportFormat::Xlsx << "all.xlsx" << all;
}

void TestImportDialog::exportWritesTheGridRowsOrEveryRow()
{
    QFETCH(bool, everyRow);
    QFETCH(ExportFormat, format);
    QFETCH(QString, name);
    QFETCH(QStringList, emails);
    // The range keeps the first two addresses in the grid.
    m_test->state().listSelection = {1, 2, {}};
    // Selection and filter must be set before makePanel(), which loads the grid by them. The range
    // 1 to 2 counts sorted addresses, not stored numbers: it gives a and b, while the first two
    // rows stored are c and a.
    m_test->state().blnFiltered = true;
    makePanel({{QStringLiteral("c@example.cn"), QStringLiteral("丙公司"), QStringLiteral("丙")},
               {QStringLiteral("a@example.cn"), QStringLiteral("甲公司"), QStringLiteral("甲")},
               {QStringLiteral("b@example.cn"), QStringLiteral("乙公司"), QStringLiteral("乙")}});
    QCOMPARE(m_panel->grid().filledRows(), 2);

    QTest::mouseClick(m_panel->cmdExport, Qt::LeftButton);
    auto* dialog = m_panel->findChild<ExportDialog*>();
    QVERIFY(dialog);
    (everyRow ? dialog->optAllRows : dialog->optGridRows)->setChecked(true);
    (format == ExportFormat::Xlsx     ? dialog->optXlsx
     : format == ExportFormat::CsvGbk ? dialog->optCsvGbk
                                      : dialog->optCsvUtf8)
        ->setChecked(true);
    m_test->dialogs.answerFile(file(name));
    // The export window also closes itself when it is done, so its end is seen through a QPointer.
    QPointer<ExportDialog> watched(dialog);
    QTest::mouseClick(dialog->cmdExport, Qt::LeftButton);
    QTRY_VERIFY(watched.isNull());
    QCOMPARE(m_test->dialogs.messageTexts().constLast(),
             QStringLiteral("已导出 %1 个地址。").arg(emails.size()));
    // The first request on record is the save dialog, since the message about the result comes
    // after it.
    const FileDialogRequest& asked = m_test->dialogs.shown().constFirst().file;
    QCOMPARE(asked.defaultSuffix, format == ExportFormat::Xlsx ? u"xlsx" : u"csv");
    QVERIFY(asked.confirmOverwrite);

    // For the name "out" there is no extension to go by, so the workbook must be recognised from
    // its content.
    const ReadAll back = readAll(file(name));
    QCOMPARE(back.error, QString());
    QCOMPARE(back.info.kind,
             format == ExportFormat::Xlsx ? TableKind::Workbook : TableKind::DelimitedText);
    // A workbook has no text encoding to compare. The GBK file reads back as GB18030, which
    // contains GBK.
    if (format != ExportFormat::Xlsx)
        QCOMPARE(back.info.encoding,
                 format == ExportFormat::CsvGbk ? TextEncoding::Gb18030 : TextEncoding::Utf8);
    QStringList exported;
    // Record 0 is the heading. The address is the first field of an exported row.
    for (std::size_t i = 1; i < back.records.size(); ++i)
        exported.append(back.records[i].fields.value(0));
    QCOMPARE(exported, emails);
    QCOMPARE(back.records[1].fields.value(1), QStringLiteral("甲公司"));
}

// The test class is declared in a source file, so the moc output has to be included after it for
// its slots to be found and run.
QTEST_MAIN(TestImportDialog)
#include "test_import_dialog.moc"
