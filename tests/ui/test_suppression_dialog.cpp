/*
 * Drives the suppression list window and the address panel with simulated clicks, then checks what
 * the widgets show, what messages were given and what the database holds. Each test starts with
 * its own context and its own new address database file, and most seed that file through a
 * separate connection before the window is built. Answers to input and file boxes are queued
 * before the click that asks for them. Searches, list loads and file jobs may finish after the
 * click returns, so those results are polled for or waited for before they are compared.
 */
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/suppression_transfer.h"
#include "cli/suppress_command.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/file_helpers.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/suppressed_marks.h"
#include "ui/suppression_dialog.h"
#include "ui/twips.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;
using tarvolin::ui::AddressPanel;
using tarvolin::ui::SuppressionDialog;
namespace text = tarvolin::ui::suppressiondialogtext;

namespace {

// Fixed in UTC, while the expected texts below go through toLocalTime(), so the tests hold in any
// time zone. In a zone eight hours ahead this moment shows as 16:00.
const QDateTime kDecember = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);

// Reads column 0 of the rows on the current page, in display order, so a comparison with a list
// checks the order as well as the content.
QStringList shownAddresses(const SuppressionDialog& dialog)
{
    QStringList shown;
    for (int i = 0; i < dialog.lstEntries->topLevelItemCount(); ++i)
        shown.append(dialog.lstEntries->topLevelItem(i)->text(0));
    return shown;
}

// Sets the state of each row, not just the wanted one, so an earlier selection is dropped. The
// match is exact, case included: pass the address as the list shows it.
void select(SuppressionDialog& dialog, const QString& address)
{
    for (int i = 0; i < dialog.lstEntries->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = dialog.lstEntries->topLevelItem(i);
        item->setSelected(item->text(0) == address);
    }
}

} // namespace

// The suppression list's window and the address panel's marks, over a real
// database file.
class TestSuppressionDialog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listShowsCountsPagesAndSearch();
    void addByHandAndRemoveWithAReason();
    void exportAndImportAsTheCommandLineDoes();
    void aBrokenFileChangesNothing();
    void panelMarksSuppressedRowsAndFollowsTheList();

private:
    // Opens a further connection to the test's file, owned by the caller. A failure gives null,
    // which callers must check before use.
    std::unique_ptr<Database> open() const
    {
        Result<std::unique_ptr<Database>> database =
            openAddressDatabase({m_path, m_test->state().strConnect});
        return database ? std::move(*database) : nullptr;
    }
    // Seeds the list through a connection that closes on return. A failed QVERIFY leaves just this
    // helper: the test is marked as failed, but its next lines still run.
    void suppress(const QList<SuppressionEntry>& entries) const
    {
        std::unique_ptr<Database> database = open();
        QVERIFY(database);
        QVERIFY(SuppressionList(*database).add(entries));
    }

    // Lives for one test function. The windows are locals of the test and take a reference to its
    // context, so they are gone before cleanup() resets it.
    std::unique_ptr<TestContext> m_test;
    QString m_path;
};

void TestSuppressionDialog::init()
{
    m_test = std::make_unique<TestContext>();
    // Needs the context made on the line above. An empty path means that no database could be
    // made.
    m_path = useNewAddressDatabase(*m_test);
    QVERIFY(!m_path.isEmpty());
}

void TestSuppressionDialog::cleanup()
{
    m_test.reset();
}

void TestSuppressionDialog::listShowsCountsPagesAndSearch()
{
    QList<SuppressionEntry> entries;
    for (int i = 0; i < SuppressionDialog::kPageSize + 20; ++i)
        entries.append({u"n%1@x.com"_s.arg(i, 4, 10, QChar(u'0')),
                        SuppressionReason::Imported,
                        kDecember,
                        {},
                        {}});
    // Mixed case, evidence and a run number: the spelling must come back as given, and the last
    // column must show the run and the evidence together.
    entries.append(
        {u"Li.Ming@Example.CN"_s, SuppressionReason::Refused, kDecember, u"退订回复"_s, 7});
    entries.append({u"wang_5%@example.cn"_s, SuppressionReason::HardBounce, kDecember, {}, {}});
    suppress(entries);

    SuppressionDialog dialog(*m_test->context, nullptr);
    // The numbered entries are kPageSize + 20 and two more were appended, so the second page holds
    // 22 rows.
    const qint64 total = SuppressionDialog::kPageSize + 22;
    QVERIFY2(dialog.lbCount->text().startsWith(text::counted(total, total, {})),
             qPrintable(dialog.lbCount->text()));
    QCOMPARE(dialog.lstEntries->topLevelItemCount(), SuppressionDialog::kPageSize);
    QVERIFY(!dialog.cmdPrevious->isEnabled());
    QVERIFY(dialog.cmdNext->isEnabled());
    QTest::mouseClick(dialog.cmdNext, Qt::LeftButton);
    QCOMPARE(dialog.lstEntries->topLevelItemCount(), 22);
    QVERIFY(!dialog.cmdNext->isEnabled());

    // A search in either case, its wildcards taken as they stand.
    const struct {
        QString typed;
        QStringList found;
    } searches[] = {{u"LI.MING@example"_s, {u"Li.Ming@Example.CN"_s}},
                    {u"5%"_s, {u"wang_5%@example.cn"_s}},
                    {u"example.cn"_s, {u"Li.Ming@Example.CN"_s, u"wang_5%@example.cn"_s}},
                    {u"nobody"_s, {}}};
    // Each expected list differs from the one before it, so QTRY_COMPARE cannot pass on rows left
    // over from the previous search.
    for (const auto& search : searches) {
        dialog.txtSearch->setText(search.typed);
        // Read beside the window.
        QTRY_COMPARE(shownAddresses(dialog), search.found);
        QVERIFY(!dialog.isSearching());
        // The total stays that of the whole list while the first number follows the search.
        QCOMPARE(dialog.lbCount->text(), text::counted(search.found.size(), total, search.typed));
    }
    dialog.txtSearch->setText(u"li.ming"_s);
    QTRY_COMPARE(dialog.lstEntries->topLevelItemCount(), 1);
    const QTreeWidgetItem* row = dialog.lstEntries->topLevelItem(0);
    // The reason's word, the local time to the minute, and then the run number in front of the
    // evidence.
    QCOMPARE(row->text(1), u"退订"_s);
    QCOMPARE(row->text(2), kDecember.toLocalTime().toString(u"yyyy-MM-dd HH:mm"_s));
    QCOMPARE(row->text(3), u"发送任务 7 退订回复"_s);
}

void TestSuppressionDialog::addByHandAndRemoveWithAReason()
{
    suppress({{u"kept@example.cn"_s, SuppressionReason::Refused, kDecember, {}, {}}});
    SuppressionDialog dialog(*m_test->context, nullptr);
    QSignalSpy changed(&dialog, &SuppressionDialog::listChanged);
    ScriptedDialogService& dialogs = m_test->dialogs;

    dialogs.answerInput(u"  New@Example.cn "_s);
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    QCOMPARE(changed.size(), 1);
    // Two addresses are stored by now, yet one is shown: after an add the list is narrowed to the
    // new address until the search box is cleared further down.
    QTRY_COMPARE(shownAddresses(dialog), QStringList{u"New@Example.cn"_s});
    // Again in another spelling: it is there already, with its reason.
    dialogs.answerInput(u"KEPT@example.cn"_s);
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    // The message repeats the spelling just typed but gives the reason stored with the existing
    // entry.
    QCOMPARE(dialogs.messageTexts().constLast(), u"KEPT@example.cn 已在屏蔽名单中 (退订)"_s);
    dialogs.answerInput(u"not an address"_s);
    QTest::mouseClick(dialog.cmdAdd, Qt::LeftButton);
    QVERIFY(dialogs.messageTexts().constLast().startsWith(u"不是有效的邮件地址: not an address"_s));
    // Neither the duplicate nor the invalid address may emit listChanged, so the count stays at
    // the one real add.
    QCOMPARE(changed.size(), 1);

    dialog.txtSearch->clear();
    QTRY_COMPARE(shownAddresses(dialog), (QStringList{u"kept@example.cn"_s, u"New@Example.cn"_s}));
    QVERIFY(!dialog.cmdRemove->isEnabled());
    select(dialog, u"kept@example.cn"_s);
    QVERIFY(dialog.cmdRemove->isEnabled());
    // No reason: nothing removed.
    dialogs.answerInput(u"   "_s);
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    QCOMPARE(dialogs.messageTexts().constLast(), suppressiontext::kNoWhy);
    // Cancelled: nothing asked further.
    const qsizetype shown = dialogs.shown().size();
    dialogs.answerInput(std::nullopt);
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    // The one new request is the prompt itself; a message after the cancel would make it two.
    QCOMPARE(dialogs.shown().size(), shown + 1);
    QCOMPARE(dialogs.shown().constLast().input.prompt, text::removePrompt({u"kept@example.cn"_s}));
    QCOMPARE(shownAddresses(dialog).size(), 2);
    dialogs.answerInput(u"客户来电要求恢复"_s);
    QTest::mouseClick(dialog.cmdRemove, Qt::LeftButton);
    // Compared without polling: the list must already be up to date when the click returns.
    QCOMPARE(shownAddresses(dialog), QStringList{u"New@Example.cn"_s});
    QCOMPARE(changed.size(), 2);

    // Checked over a second connection, so the result comes from the file and not from the
    // window's own state.
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    const Result<QList<SuppressionRemoval>> removals = SuppressionList(*database).removals();
    QVERIFY(removals);
    QCOMPARE(removals->size(), 1);
    // A removal leaves a record with the address, the reason it had been suppressed for and the
    // explanation typed in.
    QCOMPARE(removals->front().address, u"kept@example.cn"_s);
    QCOMPARE(removals->front().reason, SuppressionReason::Refused);
    QCOMPARE(removals->front().why, u"客户来电要求恢复"_s);
    const Result<std::optional<SuppressionEntry>> added =
        SuppressionList(*database).lookup(u"new@example.cn"_s);
    QVERIFY(added && *added);
    QCOMPARE((*added)->reason, SuppressionReason::Manual);
}

void TestSuppressionDialog::exportAndImportAsTheCommandLineDoes()
{
    suppress({{u"a@example.cn"_s, SuppressionReason::Refused, kDecember, u"退订回复"_s, 3},
              {u"b@例子.cn"_s, SuppressionReason::HardBounce, kDecember, u"5.1.1"_s, {}}});
    SuppressionDialog dialog(*m_test->context, nullptr);
    const QString exported = m_test->path(u"window.csv"_s);
    m_test->dialogs.answerFile(exported);
    QTest::mouseClick(dialog.cmdExport, Qt::LeftButton);
    // The export is still running when the click returns, and a second job must not be startable
    // meanwhile.
    QVERIFY(dialog.isBusy());
    QVERIFY(!dialog.cmdImport->isEnabled());
    dialog.waitForJob();
    QCOMPARE(m_test->dialogs.messageTexts().constLast(), transfer::exportSummary(2, exported));

    // The same file as tarvolin-cli suppress export writes.
    const QString byCommand = m_test->path(u"command.csv"_s);
    cli::AddrServices services;
    services.connect = m_test->state().strConnect;
    services.defaultDatabase = m_path;
    QString output;
    QString errors;
    QTextStream out(&output);
    QTextStream err(&errors);
    QCOMPARE(cli::runSuppress({u"export"_s, byCommand, u"--db"_s, m_path}, services, out, err), 0);
    QCOMPARE(readBytes(exported), readBytes(byCommand));

    // Read back into an empty list: reasons, dates and evidence kept.
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    // Taken before the removals, as the reference for what the import must restore.
    const QList<SuppressionEntry> before = list.list(0, 10).value();
    QVERIFY(list.remove(u"a@example.cn"_s, u"测试"_s).value());
    QVERIFY(list.remove(u"b@例子.cn"_s, u"测试"_s).value());
    QSignalSpy changed(&dialog, &SuppressionDialog::listChanged);
    m_test->dialogs.answerFile(exported);
    QTest::mouseClick(dialog.cmdImport, Qt::LeftButton);
    dialog.waitForJob();
    QCOMPARE(m_test->dialogs.messageTexts().constLast(), transfer::importSummary({2, 2, {}}));
    QCOMPARE(changed.size(), 1);
    QList<SuppressionEntry> after = list.list(0, 10).value();
    QCOMPARE(after.size(), 2);
    // The run's number went into the evidence's text on the way out.
    QCOMPARE(after[0].evidence, u"发送任务 3 退订回复"_s);
    // Evidence and run are known to differ after the round trip, so they are copied back from the
    // snapshot; comparing whole entries then covers the remaining fields.
    after[0].evidence = before[0].evidence;
    after[0].run = before[0].run;
    QCOMPARE(after, before);
    QCOMPARE(shownAddresses(dialog).size(), 2);
}

// The valid lines around a bad one are still imported; a file that cannot be read leaves those two
// addresses as they were.
void TestSuppressionDialog::aBrokenFileChangesNothing()
{
    const QString file = m_test->path(u"list.csv"_s);
    writeBytes(file, "邮件地址\nfirst@example.cn\nnot an address\nsecond@example.cn\n");
    SuppressionDialog dialog(*m_test->context, nullptr);
    m_test->dialogs.answerFile(file);
    QTest::mouseClick(dialog.cmdImport, Qt::LeftButton);
    dialog.waitForJob();
    const QString told = m_test->dialogs.messageTexts().constLast();
    // The expected summary is built with one skipped line, as in the file; how the message names
    // that line is checked next.
    QVERIFY2(told.startsWith(transfer::importSummary({2, 2, {u"x"_s}})), qPrintable(told));
    QVERIFY2(told.contains(u"跳过 第 3 行: 不是有效的邮件地址: not an address"_s),
             qPrintable(told));

    // A file that is not there: told, and the list as it was.
    m_test->dialogs.answerFile(m_test->path(u"missing.xlsx"_s));
    QTest::mouseClick(dialog.cmdImport, Qt::LeftButton);
    dialog.waitForJob();
    const MessageRequest failed = m_test->dialogs.messages().constLast();
    QCOMPARE(failed.icon, MessageIcon::Critical);
    QVERIFY2(failed.text.startsWith(text::kImportTitle), qPrintable(failed.text));
    QCOMPARE(shownAddresses(dialog), (QStringList{u"first@example.cn"_s, u"second@example.cn"_s}));
}

void TestSuppressionDialog::panelMarksSuppressedRowsAndFollowsTheList()
{
    // insertRows returns an error text, so empty means success. The book and the suppression list
    // spell the first address differently, and the row must be marked all the same.
    QVERIFY(insertRows(m_path, {{u"Li.Ming@Example.cn"_s, u"甲"_s, {}},
                                {u"free@example.cn"_s, u"乙"_s, {}},
                                {u"later@example.cn"_s, u"丙"_s, {}}})
                .isEmpty());
    suppress({{u"li.ming@example.CN"_s, SuppressionReason::Refused, kDecember, {}, {}}});
    QWidget window;
    window.resize(700, 400);
    // Owned by its parent window, so it is not deleted here.
    auto* panel = new AddressPanel(*m_test->context, &window);
    panel->setGeometry(ui::twipsRect(0, 0, 9795, 5010));
    window.show();
    panel->ConfigGrid();
    // The grid's rows and the marks load separately; both must be in before the model is examined.
    panel->waitForLoad();
    panel->suppressedMarks().waitForLoad();
    QTRY_VERIFY(!panel->suppressedMarks().isLoading());

    const QAbstractItemModel* model = panel->Grid1->model();
    // Lists the addresses of marked rows. Each cell is compared with column 0 of its row; a row
    // that disagrees adds a text that is no address, which makes the comparison fail.
    const auto marked = [&] {
        QStringList found;
        for (int row = 0; row < model->rowCount(); ++row) {
            // Every cell of the row alike.
            bool cells = true;
            for (int column = 0; column < model->columnCount(); ++column)
                cells = cells && panel->suppressedRows().isSuppressed(model->index(row, column)) ==
                                     panel->suppressedRows().isSuppressed(model->index(row, 0));
            if (!cells)
                found.append(u"a row marked in part"_s);
            else if (panel->suppressedRows().isSuppressed(model->index(row, 0)))
                found.append(model->index(row, 1).data().toString());
        }
        return found;
    };
    QCOMPARE(marked(), QStringList{u"Li.Ming@Example.cn"_s});
    QVERIFY(panel->lbSuppressed->text().contains(u"1 个地址"_s));
    QCOMPARE(panel->suppressedMarks().toolTip(u"Li.Ming@Example.cn"_s),
             u"已屏蔽：退订 "_s + kDecember.toLocalTime().toString(u"yyyy-MM-dd"_s));
    QCOMPARE(panel->suppressedMarks().toolTip(u"free@example.cn"_s), QString());

    // A change in the window marks the row at once, without a new load of
    // the grid.
    QTest::mouseClick(panel->cmdSuppression, Qt::LeftButton);
    SuppressionDialog* dialog = panel->suppressionDialog();
    QVERIFY(dialog);
    m_test->dialogs.answerInput(u"later@example.cn"_s);
    QTest::mouseClick(dialog->cmdAdd, Qt::LeftButton);
    // The mark follows the dialog's change through the event loop, hence the polling.
    QTRY_COMPARE(panel->suppressedMarks().size(), 2);
    QStringList both = marked();
    // Sorted so that the grid's row order does not matter. Capital L comes before small l, which
    // gives the order expected below.
    both.sort();
    QCOMPARE(both, (QStringList{u"Li.Ming@Example.cn"_s, u"later@example.cn"_s}));
    QVERIFY(panel->lbSuppressed->text().contains(u"2 个地址"_s));
    dialog->close();
}

// Q_OBJECT is used in a .cpp file here, so the moc output has to be included after the class.
QTEST_MAIN(TestSuppressionDialog)
#include "test_suppression_dialog.moc"
