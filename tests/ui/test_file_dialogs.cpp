/*
 * Checks the file dialogs the program asks for: their filters, the extension added to a typed
 * name, and the files they list. Requests come from the real windows, whose dialogs are answered
 * with a cancel by the test's dialog service, which records what was asked. Such a request is then
 * applied by prepareFileDialog to a real QFileDialog, shown without blocking, and the test types
 * into its widgets and accepts it. Other tests build the request by hand or call the filter
 * conversion directly.
 */
#include "addressbook/address_grid.h"
#include "app/dialog_service.h"
#include "settings/database_files.h"
#include "tests/support/file_helpers.h"
#include "tests/support/test_context.h"
#include "ui/compose_panel.h"
#include "ui/export_dialog.h"
#include "ui/frm_main.h"
#include "ui/import_dialog.h"
#include "ui/qt_dialog_service.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::FrmMain;

namespace {

// The Qt file dialog that the program would show for a request, as a widget
// dialog in a folder of the test's own; never run modally.
std::unique_ptr<QFileDialog> preparedDialog(const FileDialogRequest& request, bool save,
                                            const QString& folder)
{
    auto dialog = std::make_unique<QFileDialog>();
    // A native dialog has no Qt child widgets, and the tests find the name field, the type list
    // and the file model as children.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    ui::prepareFileDialog(*dialog, request, save);
    // Set after the preparation, so the test's folder replaces any folder chosen there.
    dialog->setDirectory(folder);
    return dialog;
}

// The request of the compose panel's Save dialog for a new mail.
FileDialogRequest composeSaveRequest(TestContext& t)
{
    t.state().varIniFile = t.context->paths.iniFile();
    FrmMain window(*t.context, {});
    window.load();
    window.composePanel()->txtSubject->setText(QStringLiteral("报价单"));
    window.composePanel()->cmdSaveMail_Click(); // cancelled
    // The cancelled dialog is still recorded, and the newest entry is the one just asked for. The
    // request is returned by value, so it outlives the window.
    return t.dialogs.shown().constLast().file;
}

// The request of an address file's Save dialog: the export window's in the
// given format, or the import report's for its skipped rows.
FileDialogRequest addressSaveRequest(TestContext& t, const QString& which)
{
    // "skipped" takes the import report and "xlsx" the workbook format; any other value, such as
    // "csv", falls to the GBK CSV option.
    if (which == QStringLiteral("skipped")) {
        ui::ImportReportDialog report(*t.context, {}, nullptr);
        report.saveSkippedRows(); // cancelled
    } else {
        AddressGrid grid;
        ui::ExportDialog dialog(*t.context, grid, nullptr);
        (which == QStringLiteral("xlsx") ? dialog.optXlsx : dialog.optCsvGbk)->setChecked(true);
        dialog.startExport(); // cancelled
    }
    return t.dialogs.shown().constLast().file;
}

// Types a name into a prepared Save dialog and accepts it as its Save button
// does; the path the dialog hands back.
QString typeAndAccept(QFileDialog& dialog, const QString& typed)
{
    dialog.show(); // not modal: the caller goes on at once
    // QVERIFY returns without a value and so does not fit a function with a result. An empty path
    // is returned instead, which fails the caller's comparison.
    if (!QTest::qWaitForWindowExposed(&dialog))
        return {};
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name)
        return {};
    name->clear();
    // Sent as key events that carry their text, since Chinese characters have no key code of their
    // own; Key_unknown fills that place.
    for (QChar c : typed)
        QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, QString(c), Qt::NoModifier);
    // The spy must exist before the accept, which emits fileSelected while it runs.
    QSignalSpy chosen(&dialog, &QFileDialog::fileSelected);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object. If
    // the dialog refuses the name, no signal comes and the result is an empty path.
    QMetaObject::invokeMethod(&dialog, "accept");
    return chosen.size() == 1 ? chosen.first().at(0).toString() : QString();
}

} // namespace

class TestFileDialogs : public QObject {
    Q_OBJECT
private slots:
    void filtersInQtForm_data();
    void filtersInQtForm();
    void dialogsShowTheirPatternsOnce_data();
    void dialogsShowTheirPatternsOnce();
    void typedNameGetsTheMailExtension_data();
    void typedNameGetsTheMailExtension();
    void typedAddressFileNameGetsItsExtension_data();
    void typedAddressFileNameGetsItsExtension();
    void databasePickerListsEveryLetterCase();
};

void TestFileDialogs::filtersInQtForm_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("expected");
    // The description already ends with its pattern in parentheses, so nothing is appended;
    // otherwise the pattern would be shown twice.
    QTest::newRow("description ends with the pattern")
        << QStringLiteral("邮件文件(*.tvl)|*.tvl") << QStringLiteral("邮件文件(*.tvl)");
    QTest::newRow("database files")
        << QStringLiteral("数据库文件(*.Mdb)|*.Mdb") << QStringLiteral("数据库文件(*.Mdb)");
    QTest::newRow("bare description")
        << QStringLiteral("文本|*.txt") << QStringLiteral("文本 (*.txt)");
    // Semicolons part the patterns in the program's form, spaces in Qt's: *.csv;*.xlsx becomes
    // (*.csv *.xlsx).
    QTest::newRow("several patterns")
        << QStringLiteral("表格|*.csv;*.xlsx") << QStringLiteral("表格 (*.csv *.xlsx)");
    // The list inside the description must be rewritten too, since Qt takes its patterns from
    // those closing parentheses.
    QTest::newRow("several patterns listed in the description")
        << QStringLiteral("表格(*.csv;*.xlsx)|*.csv;*.xlsx")
        << QStringLiteral("表格(*.csv *.xlsx)");
    // The (*.a) inside the text is not the pattern to filter by, so (*.b) is added at the end,
    // where Qt looks for it.
    QTest::newRow("a pattern the description does not end with")
        << QStringLiteral("文件(*.a) 等|*.b") << QStringLiteral("文件(*.a) 等 (*.b)");
    // Four parts make two pairs of description and pattern. Each pair is converted by itself, the
    // first left as it is and the second given its (*), and they are joined with two semicolons.
    QTest::newRow("two entries") << QStringLiteral("邮件文件(*.tvl)|*.tvl|所有文件|*")
                                 << QStringLiteral("邮件文件(*.tvl);;所有文件 (*)");
}

void TestFileDialogs::filtersInQtForm()
{
    QFETCH(QString, filter);
    QFETCH(QString, expected);
    QCOMPARE(qtFileFilter(filter), expected);
}

void TestFileDialogs::dialogsShowTheirPatternsOnce_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("shown");
    QTest::newRow("mail documents")
        << ui::composetext::kFilter << QStringLiteral("邮件文件(*.tvl)");
    QTest::newRow("address databases")
        << databasetext::kPickFilter << QStringLiteral("数据库文件(*.Mdb)");
}

void TestFileDialogs::dialogsShowTheirPatternsOnce()
{
    QFETCH(QString, filter);
    QFETCH(QString, shown);
    QTemporaryDir folder;
    FileDialogRequest request;
    request.filter = filter;
    const auto dialog = preparedDialog(request, false, folder.path());
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    // One entry in the list shows that the filter was not split or repeated on its way into the
    // dialog.
    QCOMPARE(types->count(), 1);
    QCOMPARE(types->itemText(0), shown);
}

void TestFileDialogs::typedNameGetsTheMailExtension_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("no extension") << QStringLiteral("春季报价") << QStringLiteral("春季报价.tvl");
    QTest::newRow("the extension typed")
        << QStringLiteral("春季报价.tvl") << QStringLiteral("春季报价.tvl");
    // The default extension is for names without one: 春季报价 gains .tvl, while 春季报价.txt stays as
    // typed.
    QTest::newRow("another extension kept")
        << QStringLiteral("春季报价.txt") << QStringLiteral("春季报价.txt");
}

void TestFileDialogs::typedNameGetsTheMailExtension()
{
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    TestContext t;
    const FileDialogRequest request = composeSaveRequest(t);
    QTemporaryDir folder;
    const auto dialog = preparedDialog(request, true, folder.path());
    dialog->show(); // not modal: the test goes on at once
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    QCOMPARE(name->text(), QStringLiteral("报价单")); // the subject, offered
    name->clear();
    for (QChar c : typed)
        QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, QString(c), Qt::NoModifier);
    // Still without the extension here: it is added on accepting, not while typing.
    QCOMPARE(name->text(), typed);
    QSignalSpy chosen(dialog.get(), &QFileDialog::fileSelected);
    QMetaObject::invokeMethod(dialog.get(), "accept"); // as the Save button does
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen.first().at(0).toString(), QDir(folder.path()).filePath(saved));
}

void TestFileDialogs::typedAddressFileNameGetsItsExtension_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    // The request is made by the window in the given format, so these rows also check that the
    // chosen format decides the extension.
    QTest::newRow("workbook") << QStringLiteral("xlsx") << QStringLiteral("地址")
                              << QStringLiteral("地址.xlsx");
    QTest::newRow("CSV") << QStringLiteral("csv") << QStringLiteral("地址")
                         << QStringLiteral("地址.csv");
    QTest::newRow("workbook, extension typed")
        << QStringLiteral("xlsx") << QStringLiteral("地址.xlsx") << QStringLiteral("地址.xlsx");
    QTest::newRow("skipped rows") << QStringLiteral("skipped") << QStringLiteral("跳过")
                                  << QStringLiteral("跳过.csv");
}

// The extension is added by the dialog itself, so that its overwrite question
// is about the file that is then written, not about the name as typed.
void TestFileDialogs::typedAddressFileNameGetsItsExtension()
{
    QFETCH(QString, which);
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    TestContext t;
    const FileDialogRequest request = addressSaveRequest(t, which);
    // Without this flag the dialog would not ask before replacing a file.
    QVERIFY(request.confirmOverwrite);
    // A new, empty folder, so no file of that name exists and no overwrite question holds up the
    // accept.
    QTemporaryDir folder;
    const auto dialog = preparedDialog(request, true, folder.path());
    QCOMPARE(typeAndAccept(*dialog, typed), QDir(folder.path()).filePath(saved));
}

void TestFileDialogs::databasePickerListsEveryLetterCase()
{
    QTemporaryDir folder;
    // The names differ in their first letter as well as in the case of the extension, so they stay
    // three files where the file system ignores case, and their sorted order is plain.
    const QStringList databases = {QStringLiteral("a.Mdb"), QStringLiteral("b.mdb"),
                                   QStringLiteral("c.MDB")};
    // The text file shows that the filter is at work: without it the model would list four rows.
    for (const QString& name : databases + QStringList{QStringLiteral("d.txt")})
        test::writeBytes(QDir(folder.path()).filePath(name), "x");
    FileDialogRequest request;
    request.filter = databasetext::kPickFilter;
    request.fileMustExist = true;
    const auto dialog = preparedDialog(request, false, folder.path());
    auto* model = dialog->findChild<QFileSystemModel*>();
    QVERIFY(model);
    const QModelIndex root = model->index(folder.path());
    // QFileSystemModel reads a folder in the background, so the count starts at zero and has to be
    // waited for.
    QTRY_COMPARE(model->rowCount(root), 3);
    QStringList listed;
    for (int row = 0; row < model->rowCount(root); ++row)
        listed << model->index(row, 0, root).data().toString();
    // Sorted here so that the comparison does not depend on the order in which the model lists the
    // files.
    listed.sort();
    QCOMPARE(listed, databases);
}

QTEST_MAIN(TestFileDialogs)
#include "test_file_dialogs.moc"
