#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "app/settings_store.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/frm_main.h"
#include "ui/frm_search.h"
#include "ui/twips.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::FrmSearch;
using tarvolin::ui::SearchDialogHost;

namespace {

// These two are complete messages, compared character for character, so the trailing spaces count
// as part of the expected text.
const QString kStartAfterEnd = QStringLiteral("对不起,邮件定位的起始大于(>)结束。    ");
const QString kEndAfterTotal = QStringLiteral("对不起,邮件定位的结束大于(>)邮件总数。    ");
// This and the next two are prefixes: the dialog appends the reason after the blank line. Tests
// therefore use startsWith, or add the known reason, as okReportsADatabaseThatCannotBeCounted
// does.
const QString kLoadError = QStringLiteral("初始化错误!    \r\n\r\n");
const QString kOkError = QStringLiteral("搜索邮件错误!    \r\n\r\n");
const QString kShowError = QStringLiteral("筛选邮件错误!    \r\n\r\n");

// Addresses for a test database: count of them, the first `electronics`
// of which have a company holding 电子.
QList<QStringList> addressRows(int count, int electronics = 0, int from = 1)
{
    QList<QStringList> rows;
    for (int i = from; i < from + count; ++i)
        rows.append({QStringLiteral("user%1@example.com").arg(i, 4, 10, QLatin1Char('0')),
                     i - from < electronics ? QStringLiteral("深圳电子%1").arg(i)
                                            : QStringLiteral("公司%1").arg(i),
                     QString()});
    return rows;
}

// A filter dialog over a test context whose database holds `stored`
// addresses (by default as many as the last load found), with the main
// window's side played by a grid load that records the state it sees.
struct Harness {
    // total is what the last grid load is said to have found, and stored is what the database
    // really holds. Giving both, as in Harness(5, 165, 30), sets up a list that is narrower than
    // the database; a negative stored means that the two agree.
    explicit Harness(std::int32_t total = 120, int stored = -1, int electronics = 0)
        : host(
              *tc.context,
              [this] {
                  // The state is copied, not referenced, so later changes cannot hide an order in
                  // which the reload came before the new range was stored.
                  ++gridLoads;
                  stateAtGridLoad = tc.state();
              },
              nullptr)
    {
        databasePath = test::useNewAddressDatabase(tc);
        if (databasePath.isEmpty())
            qWarning("no test database");
        // Problems in the set-up are only warned about, since a constructor cannot use the QVERIFY
        // macros to end the calling test.
        const QString problem =
            test::insertRows(databasePath, addressRows(stored < 0 ? total : stored, electronics));
        if (!problem.isEmpty())
            qWarning("%s", qPrintable(problem));
        // No real load runs in this harness, so the count one would leave behind is set by hand.
        // It has to be in place before load(), which reads it for the end position and the spin
        // bounds.
        tc.state().lngTotal = total;
    }

    // Creates and fills the dialog when the host has none, otherwise returns the existing one
    // untouched; cancelAndEscapeOnlyHide depends on the second case.
    FrmSearch* load() { return host.loadedDialog(); }

    // Loads the dialog and shows it as the active window.
    FrmSearch* show()
    {
        // Focus changes and key presses reach the boxes as they would for a user only in an active
        // window, so tests of those use this rather than load().
        FrmSearch* dialog = load();
        dialog->show();
        dialog->activateWindow();
        if (!QTest::qWaitForWindowActive(dialog))
            qWarning("the filter dialog did not become active");
        return dialog;
    }

    // tc has to stay declared before host: members are built in order of declaration and destroyed
    // in reverse, so the context exists before the host takes a reference to it and outlives the
    // host.
    TestContext tc;
    QString databasePath;
    int gridLoads = 0;
    AppState stateAtGridLoad;
    SearchDialogHost host;
};

// Runs action on the modal dialog as soon as one is shown. If none appears,
// or the action leaves it open, it is closed anyway so that the test never
// waits on it.
void whenModalShown(std::function<void(QWidget*)> action)
{
    // The caller's next step normally blocks inside the dialog's own event loop, so the action has
    // to come from a timer that this loop serves. Call this before the click that opens the
    // dialog.
    auto* timer = new QTimer;
    // The count is shared because the lambda holds its captures by value and cannot change them,
    // while the count has to last from one tick to the next.
    auto attempts = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, attempts, action] {
        QWidget* modal = QApplication::activeModalWidget();
        // Only ticks without a modal widget are counted. At 10 ms each, the 500th gives up after
        // about five seconds and falls through to remove the timer.
        if (!modal && ++*attempts < 500)
            return;
        // Deletion is deferred because this lambda belongs to a connection of the timer and is
        // still running.
        timer->deleteLater();
        // Stopping comes before the action, which may itself process events; another tick would
        // then run the action a second time on the same dialog.
        timer->stop();
        if (!modal)
            return;
        action(modal);
        // Comparing the pointers tells whether the action has already closed this dialog. Hiding a
        // modal dialog ends its event loop, which lets the blocked click return.
        if (QApplication::activeModalWidget() == modal)
            modal->hide();
    });
    timer->start(10);
}

} // namespace

// Qt Test runs the private slots in order of declaration, and a slot ending in _data supplies the
// rows for the slot of the same name without it. Each test builds its own context, so none relies
// on what an earlier one left behind.
class TestFrmSearch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void layout();
    void loadOffersTheWholeList_data();
    void loadOffersTheWholeList();
    void loadRestoresTheFuzzyOption_data();
    void loadRestoresTheFuzzyOption();
    void loadPlacesTheDialog_data();
    void loadPlacesTheDialog();
    void loadFailureStopsAtTheFailingStep_data();
    void loadFailureStopsAtTheFailingStep();

    void everyControlIsFullyVisible();
    void okRefusesABadRange_data();
    void okRefusesABadRange();
    void okChecksTheEndAgainstTheStoredAddresses_data();
    void okChecksTheEndAgainstTheStoredAddresses();
    void okReportsADatabaseThatCannotBeCounted();
    void clearButtonShowsTheWholeList();
    void okStoresRangeAndConditionThenReloads_data();
    void okStoresRangeAndConditionThenReloads();
    void okReportsAPositionThatIsNoNumber_data();
    void okReportsAPositionThatIsNoNumber();
    void enterInABoxChoosesOk();
    void cancelAndEscapeOnlyHide_data();
    void cancelAndEscapeOnlyHide();
    void closeBoxStoresOptionsAndUnloads();

    void rangeBoxDropsTypedNonDigits();
    void leavingAnEmptyOrZeroRangeBoxSetsOne_data();
    void leavingAnEmptyOrZeroRangeBoxSetsOne();
    void arrowKeysMoveTheFocus_data();
    void arrowKeysMoveTheFocus();
    void spinArrowsStepWithinTheBounds();

    void filterButtonShowsTheDialogModally();
    void filterButtonRefusesAnOpenDialog();
    void listStuckByAFilterComesFree();
    void startLeftAt0CountsFrom1();
};

void TestFrmSearch::initTestCase()
{
    // Dialogs shown alone must not end the test's application when hidden.
    QApplication::setQuitOnLastWindowClosed(false);
}

// Compares the loaded dialog with fixed measurements in twips, 15 to a pixel going by the rows of
// loadPlacesTheDialog. The start box at 1470, 450 is thus expected 98 pixels across and 30 down.
void TestFrmSearch::layout()
{
    Harness h;
    FrmSearch* dialog = h.load();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("邮件筛选"));
    QCOMPARE(dialog->size(),
             ui::twipsSize(FrmSearch::kClientWidthTwips, FrmSearch::kClientHeightTwips));
    // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QVERIFY(!(dialog->windowFlags() & Qt::WindowMinMaxButtonsHint));
    QCOMPARE(dialog->txtStart->maxLength(), 8);
    QCOMPARE(dialog->txtEnd->maxLength(), 8);
    for (QLineEdit* box : {dialog->txtAdd, dialog->txtCompany, dialog->txtProduct})
        QCOMPARE(box->maxLength(), 50);
    // geometry() is relative to the parent widget, so the rectangle below means a place inside the
    // frame only if the frame is the parent.
    QCOMPARE(dialog->txtStart->parentWidget(), dialog->Frame1);
    QCOMPARE(dialog->txtStart->geometry(), ui::twipsRect(1470, 450, 660, 285));
    QCOMPARE(dialog->txtProduct->geometry(), ui::twipsRect(1455, 1950, 2085, 300));
    QCOMPARE(dialog->cmdOK->geometry(), ui::twipsRect(4425, 315, 1245, 435));
    // The default button is the one that Enter in a text box triggers; enterInABoxChoosesOk relies
    // on this.
    QVERIFY(dialog->cmdOK->isDefault());
    QCOMPARE(dialog->Label1->text(), QStringLiteral("邮件定位："));
    QCOMPARE(dialog->Label2->text(), QStringLiteral("至"));
    QCOMPARE(dialog->Label3_0->text(), QStringLiteral("邮件地址："));
    QCOMPARE(dialog->Label3_1->text(), QStringLiteral("公司名称："));
    QCOMPARE(dialog->Label3_2->text(), QStringLiteral("经营范围："));
    QCOMPARE(dialog->chkBlue->text(), QStringLiteral("模糊查询"));
    QVERIFY(dialog->Frame1->title().isEmpty());
}

// Under a font of Chinese glyphs every control lies whole inside the
// dialog, and every control of the frame inside the frame's border.
void TestFrmSearch::everyControlIsFullyVisible()
{
    Harness h;
    FrmSearch* dialog = h.show();
    const QRect inside = dialog->rect();
    // Only direct children are taken, because their geometry is in the dialog's own coordinates.
    // The children of the frame are measured against the frame in the second loop.
    for (QWidget* control : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVERIFY2(inside.contains(control->geometry()), qPrintable(control->objectName()));
    }
    // contentsRect() leaves out the frame's margins, so a control lying over the border fails even
    // though it is within the frame's outer rectangle.
    const QRect frameInside = dialog->Frame1->contentsRect();
    for (QWidget* control : dialog->Frame1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVERIFY2(frameInside.contains(control->geometry()), qPrintable(control->objectName()));
        // A label can lie inside the frame and still cut off its text, so its width is also
        // compared with the width its text asks for.
        if (auto* label = qobject_cast<QLabel*>(control))
            QVERIFY(label->width() >= label->sizeHint().width());
    }
    QVERIFY(dialog->cmdClear->width() >= dialog->cmdClear->sizeHint().width());
    QCOMPARE(dialog->cmdClear->text(), QStringLiteral("清除筛选"));
}

// The row with no addresses is the edge case: the start is still 1 while the end is 0, a pair that
// OK later refuses.
void TestFrmSearch::loadOffersTheWholeList_data()
{
    QTest::addColumn<int>("total");
    QTest::newRow("120 addresses") << 120;
    QTest::newRow("no addresses") << 0;
}

void TestFrmSearch::loadOffersTheWholeList()
{
    QFETCH(int, total);
    Harness h(total);
    FrmSearch* dialog = h.load();
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("1"));
    QCOMPARE(dialog->txtEnd->text(), QString::number(total));
    QCOMPARE(dialog->UpDown1->minimum(), 1);
    // With no addresses the maximum is 0 and lies below the minimum of 1. The spin control has to
    // keep both bounds as given; raising the maximum to 1 would offer a position that does not
    // exist.
    QCOMPARE(dialog->UpDown1->maximum(), total);
    QCOMPARE(dialog->UpDown2->minimum(), 1);
    QCOMPARE(dialog->UpDown2->maximum(), total);
    QCOMPARE(dialog->UpDown2->value(), total);
    QVERIFY(h.tc.dialogs.shown().isEmpty());
}

// The stored text is read leniently: a leading number counts, text without one is 0, and halves go
// to the even neighbour, so 0.5 becomes 0 and 1.5 becomes 2. The result 0, 1 or 2 stands for
// unticked, ticked or greyed. A result of 3 makes the load fail, as
// loadFailureStopsAtTheFailingStep shows.
void TestFrmSearch::loadRestoresTheFuzzyOption_data()
{
    QTest::addColumn<QString>("stored"); // a null text: not stored
    QTest::addColumn<Qt::CheckState>("state");

    QTest::newRow("missing: ticked") << QString() << Qt::Checked;
    QTest::newRow("0") << QStringLiteral("0") << Qt::Unchecked;
    QTest::newRow("1") << QStringLiteral("1") << Qt::Checked;
    QTest::newRow("2: greyed") << QStringLiteral("2") << Qt::PartiallyChecked;
    QTest::newRow("1.5 rounds to even 2") << QStringLiteral("1.5") << Qt::PartiallyChecked;
    QTest::newRow("0.5 rounds to even 0") << QStringLiteral("0.5") << Qt::Unchecked;
    QTest::newRow("no number reads as 0") << QStringLiteral("yes") << Qt::Unchecked;
    QTest::newRow("leading number") << QStringLiteral("1 ticked") << Qt::Checked;
}

void TestFrmSearch::loadRestoresTheFuzzyOption()
{
    QFETCH(QString, stored);
    QFETCH(Qt::CheckState, state);
    Harness h;
    // isNull() rather than isEmpty() marks the row in which nothing is saved, which has to give
    // the default, a ticked box.
    if (!stored.isNull())
        h.tc.settings().save(userkeys::kBlueSearch, stored);
    FrmSearch* dialog = h.load();
    QCOMPARE(dialog->chkBlue->checkState(), state);
    QVERIFY(h.tc.dialogs.shown().isEmpty());
}

// Stored positions are twips and are divided by 15: 1500 and 750 become 100 and 50, while -3000
// and 150000 become -200 and 10000 without being pulled back onto the screen.
void TestFrmSearch::loadPlacesTheDialog_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("top");
    QTest::addColumn<QPoint>("position"); // (-1, -1): centred on the screen

    QTest::newRow("stored position in twips")
        << QStringLiteral("1500") << QStringLiteral("750") << QPoint(100, 50);
    QTest::newRow("outside the screen is applied as it is")
        << QStringLiteral("-3000") << QStringLiteral("150000") << QPoint(-200, 10000);
    QTest::newRow("missing: centred") << QString() << QString() << QPoint(-1, -1);
}

void TestFrmSearch::loadPlacesTheDialog()
{
    QFETCH(QString, left);
    QFETCH(QString, top);
    QFETCH(QPoint, position);
    Harness h;
    if (!left.isNull()) {
        h.tc.settings().save(userkeys::kSearchFormLeft, left);
        h.tc.settings().save(userkeys::kSearchFormTop, top);
    }
    FrmSearch* dialog = h.load();
    // The expected place depends on the screen of the machine running the test, so it is worked
    // out here instead of being fixed in the row.
    if (position == QPoint(-1, -1)) {
        const QRect screen = dialog->screen()->geometry();
        const auto centred = [](int screenPixels, int dialogTwips) {
            // The sum is done in twips and cut to whole pixels at the end. For a screen 1920
            // pixels wide and a dialog of 6000 twips: 1920 * 15 = 28800, less 6000 is 22800, half
            // is 11400, and over 15 gives 760. Rounding earlier could put the result one pixel
            // off.
            return int((screenPixels * 15 - dialogTwips) / 2.0 / 15);
        };
        position = QPoint(centred(screen.width(), FrmSearch::kOuterWidthTwips),
                          centred(screen.height(), FrmSearch::kOuterHeightTwips));
    }
    QCOMPARE(dialog->pos(), position);
}

// Unlike the fuzzy option, the two edges must be numbers as a whole: "1a" fails here, although "1
// ticked" is accepted for the option. The third row is a valid number outside 0 to 2.
void TestFrmSearch::loadFailureStopsAtTheFailingStep_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QString>("stored");

    QTest::newRow("left edge not a number")
        << QStringLiteral("SearchForm_L") << QStringLiteral("x");
    QTest::newRow("top edge not a number")
        << QStringLiteral("SearchForm_T") << QStringLiteral("1a");
    QTest::newRow("fuzzy option out of range")
        << QStringLiteral("BlueSearch") << QStringLiteral("3");
}

void TestFrmSearch::loadFailureStopsAtTheFailingStep()
{
    QFETCH(QString, keyName);
    QFETCH(QString, stored);
    Harness h;
    h.tc.settings().save({QStringLiteral("Option"), keyName}, stored);
    FrmSearch* dialog = h.load();

    const QList<MessageRequest> shown = h.tc.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].text.startsWith(kLoadError), qPrintable(shown[0].text));
    // The message has to quote the stored text that caused the failure, so that the user can tell
    // which value is wrong.
    QVERIFY(shown[0].text.contains(stored));
    QCOMPARE(shown[0].icon, MessageIcon::Critical);
    QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    // The steps after the failing one did not run.
    QVERIFY(dialog->txtStart->text().isEmpty());
    QVERIFY(dialog->txtEnd->text().isEmpty());
    // A load that gets through with no stored option ticks this box. Its being unticked in the two
    // edge rows therefore shows that the option step was not reached.
    QCOMPARE(dialog->chkBlue->checkState(), Qt::Unchecked);
    // The dialog is still there to be shown.
    QCOMPARE(h.host.dialog(), dialog);
}

// A refused range has to leave state and grid alone and put the focus in the box to be corrected.
// In the last row the null texts mean that the boxes keep what the load gave them, 1 and 0, and 1
// > 0 is reported as a start after the end.
void TestFrmSearch::okRefusesABadRange_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");

    QTest::newRow("start after end") << 120 << QStringLiteral("5") << QStringLiteral("3")
                                     << kStartAfterEnd << QStringLiteral("txtStart");
    QTest::newRow("end beyond the total") << 120 << QStringLiteral("1") << QStringLiteral("200")
                                          << kEndAfterTotal << QStringLiteral("txtEnd");
    QTest::newRow("no addresses, end still 0")
        << 0 << QString() << QString() << kStartAfterEnd << QStringLiteral("txtStart");
}

void TestFrmSearch::okRefusesABadRange()
{
    QFETCH(int, total);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, message);
    QFETCH(QString, focus);

    Harness h(total);
    // Filled in beforehand so that the comparison at the end can tell an untouched selection from
    // one that was reset.
    h.tc.state().listSelection = {1, total, {}};
    FrmSearch* dialog = h.show();
    if (!start.isNull()) {
        dialog->txtStart->setText(start);
        dialog->txtEnd->setText(end);
    }
    // The focus starts in a box that no row expects, so finding it in the right box afterwards
    // proves that OK moved it.
    dialog->txtAdd->setFocus();
    dialog->cmdOK->click();

    const QList<MessageRequest> shown = h.tc.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, message);
    QCOMPARE(shown[0].icon, MessageIcon::Information);
    QCOMPARE(shown[0].buttons, MessageButtons::Ok);
    QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    QCOMPARE(dialog->focusWidget()->objectName(), focus);
    QVERIFY(dialog->isVisible());
    QCOMPARE(h.gridLoads, 0);
    QCOMPARE(h.tc.state().listSelection, (RecipientSelection{1, total, {}}));
    QVERIFY(!h.tc.state().blnFiltered);
}

// The end is checked against all 165 stored addresses, not against the 5 that were loaded. In the
// third row only 30 companies hold 电子, yet an end of 120 passes, because the check does not count
// the matches of the condition.
void TestFrmSearch::okChecksTheEndAgainstTheStoredAddresses_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("company");
    QTest::addColumn<bool>("accepted");

    // The last load found 5 (a range of 1 to 5 was applied); 160 more have
    // been stored since.
    QTest::newRow("widened to every address") << QStringLiteral("165") << QString() << true;
    QTest::newRow("one beyond") << QStringLiteral("166") << QString() << false;
    QTest::newRow("a content condition takes the matches of the range")
        << QStringLiteral("120") << QStringLiteral("电子") << true;
}

void TestFrmSearch::okChecksTheEndAgainstTheStoredAddresses()
{
    QFETCH(QString, end);
    QFETCH(QString, company);
    QFETCH(bool, accepted);

    Harness h(5, 165, 30);
    h.tc.state().blnFiltered = true;
    h.tc.state().listSelection = {1, 5, {}};
    FrmSearch* dialog = h.show();
    // The load offers the 5 of the last grid load, so the wider end has to be typed; this is also
    // the starting point for the bound that is 165 further down.
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("5"));
    dialog->txtEnd->setText(end);
    dialog->txtCompany->setText(company);
    dialog->cmdOK->click();

    if (accepted) {
        QVERIFY(h.tc.dialogs.shown().isEmpty());
        QCOMPARE(h.gridLoads, 1);
        QCOMPARE(h.stateAtGridLoad.listSelection.last, end.toInt());
        // What follows holds only for a refused end.
        return;
    }
    QCOMPARE(h.tc.dialogs.messageTexts(), QStringList{kEndAfterTotal});
    QCOMPARE(h.gridLoads, 0);
    QCOMPARE(h.tc.state().listSelection, (RecipientSelection{1, 5, {}}));
    // The box then offers the last position there is, ready to be taken.
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("165"));
    QCOMPARE(dialog->txtEnd->selectedText(), QStringLiteral("165"));
    // The refusal also raises the bound from 5 to 165, so the arrows can then reach every stored
    // address.
    QCOMPARE(dialog->UpDown2->maximum(), 165);
    QCOMPARE(dialog->focusWidget(), dialog->txtEnd);
}

void TestFrmSearch::okReportsADatabaseThatCannotBeCounted()
{
    Harness h;
    // Replaces the connection set up by the harness with one whose password is wrong. The range of
    // 1 to 120 is otherwise valid, so the failure can come only from counting the addresses.
    h.tc.state().strConnect = test::testConnect(QStringLiteral("OtherPassw"));
    FrmSearch* dialog = h.show();
    dialog->cmdOK->click();
    // Comparing the whole list also shows that loading the dialog reported nothing, since the
    // count is first needed when OK is chosen.
    QCOMPARE(h.tc.dialogs.messageTexts(), QStringList{kOkError + dbtext::kWrongPassword});
    QCOMPARE(h.gridLoads, 0);
    QVERIFY(!h.tc.state().blnFiltered);
    QVERIFY(dialog->isVisible());
}

void TestFrmSearch::clearButtonShowsTheWholeList()
{
    Harness h(7);
    AppState& state = h.tc.state();
    state.blnFiltered = true;
    // State and boxes both begin with a filter, so each has to be reset by the button for the
    // checks to pass.
    state.listSelection = {2, 3, {{}, QStringLiteral("电子"), {}, false}};
    FrmSearch* dialog = h.show();
    dialog->txtStart->setText(QStringLiteral("2"));
    dialog->txtCompany->setText(QStringLiteral("电子"));
    // Unticked is the opposite of what a fresh load gives, which makes it visible whether the
    // button leaves the option alone.
    dialog->chkBlue->setCheckState(Qt::Unchecked);
    dialog->cmdClear->click();

    QVERIFY(h.tc.dialogs.shown().isEmpty());
    QCOMPARE(h.gridLoads, 1);
    const AppState& seen = h.stateAtGridLoad;
    QVERIFY(!seen.blnFiltered);
    // The cleared selection is the default one, not a range of 1 to 7. A fixed end would hold back
    // addresses added later; listStuckByAFilterComesFree covers that case.
    QCOMPARE(seen.listSelection, RecipientSelection{});
    QVERIFY(!dialog->isVisible());
    // The next showing offers the whole list; the fuzzy option stays.
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("1"));
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("7"));
    QVERIFY(dialog->txtCompany->text().isEmpty());
    QCOMPARE(dialog->chkBlue->checkState(), Qt::Unchecked);
}

// Each row gives the boxes and the query expected from them. Empty boxes add nothing; the others
// are joined by AND in the order email, company, product. A fuzzy text is wrapped in % and
// compared with LIKE, an exact one is bound as typed and compared with =. Texts travel as bound
// values, so the quote in o'neil never becomes part of the SQL.
void TestFrmSearch::okStoresRangeAndConditionThenReloads_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("product");
    QTest::addColumn<Qt::CheckState>("fuzzy");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("values");

    QTest::newRow("no content: empty condition, the range of all")
        << QStringLiteral("2") << QStringLiteral("7") << QString() << QString() << QString()
        << Qt::Checked << QString() << QStringList();
    QTest::newRow("equal positions, fuzzy company")
        << QStringLiteral("3") << QStringLiteral("3") << QString() << QStringLiteral("电子")
        << QString() << Qt::Checked << QStringLiteral("company LIKE ? ESCAPE '\\'")
        << QStringList{QStringLiteral("%电子%")};
    QTest::newRow("greyed is fuzzy")
        << QStringLiteral("1") << QStringLiteral("120") << QString() << QString()
        << QStringLiteral("软件") << Qt::PartiallyChecked
        << QStringLiteral("product LIKE ? ESCAPE '\\'") << QStringList{QStringLiteral("%软件%")};
    QTest::newRow("exact texts as typed, spaces and quotes kept")
        << QStringLiteral("1") << QStringLiteral("120") << QStringLiteral(" o'neil@x.cn ")
        << QString() << QStringLiteral("100%") << Qt::Unchecked
        << QStringLiteral("email = ? AND product = ?")
        << QStringList{QStringLiteral(" o'neil@x.cn "), QStringLiteral("100%")};
}

void TestFrmSearch::okStoresRangeAndConditionThenReloads()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, email);
    QFETCH(QString, company);
    QFETCH(QString, product);
    QFETCH(Qt::CheckState, fuzzy);
    QFETCH(QString, condition);
    QFETCH(QStringList, values);

    Harness h;
    // An old email is planted so that a condition merged into the previous one, instead of
    // replacing it, would show up as an extra term.
    h.tc.state().listSelection.content.email = QStringLiteral("old@x.cn");
    FrmSearch* dialog = h.show();
    dialog->txtStart->setText(start);
    dialog->txtEnd->setText(end);
    dialog->txtAdd->setText(email);
    dialog->txtCompany->setText(company);
    dialog->txtProduct->setText(product);
    // Three states are switched on only for the greyed row; in the others the box stays a plain
    // two-state one.
    dialog->chkBlue->setTristate(fuzzy == Qt::PartiallyChecked);
    dialog->chkBlue->setCheckState(fuzzy);
    dialog->cmdOK->click();

    QVERIFY(h.tc.dialogs.shown().isEmpty());
    // The grid is reloaded once, with the new range and condition in place.
    QCOMPARE(h.gridLoads, 1);
    // The copy taken during the reload is examined, not the present state, because only the copy
    // shows what the load had to work with.
    const AppState& seen = h.stateAtGridLoad;
    QCOMPARE(seen.listSelection.first, start.toInt());
    QCOMPARE(seen.listSelection.last, end.toInt());
    // The load's query, bound values and all, is built from the selection.
    const AddressQuery query = selectionQuery(seen.listSelection);
    QCOMPARE(query.condition, condition);
    QCOMPARE(query.values, values);
    QVERIFY(seen.blnFiltered);
    QVERIFY(!dialog->isVisible());
    // Hidden, not unloaded: nothing is stored and the same dialog stays.
    QCOMPARE(h.host.dialog(), dialog);
    // The option is saved when the dialog is closed by its close box, not by OK;
    // closeBoxStoresOptionsAndUnloads checks the other side.
    QVERIFY(h.tc.settings().get(userkeys::kBlueSearch).isEmpty());
}

// The first position is converted and stored before the last one is looked at. With "2" and "12a"
// the stored first therefore becomes 2 while the last stays 9; when the first itself is no number,
// the 7 is kept.
void TestFrmSearch::okReportsAPositionThatIsNoNumber_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("storedFirst");

    QTest::newRow("both emptied, Enter before leaving") << QString() << QString() << 7;
    QTest::newRow("pasted letters in the last: first is kept")
        << QStringLiteral("2") << QStringLiteral("12a") << 2;
    QTest::newRow("pasted letters in the first")
        << QStringLiteral("1x") << QStringLiteral("5") << 7;
}

void TestFrmSearch::okReportsAPositionThatIsNoNumber()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(int, storedFirst);

    Harness h;
    h.tc.state().listSelection = {7, 9, {QStringLiteral("old@x.cn"), {}, {}, false}};
    FrmSearch* dialog = h.show();
    dialog->txtStart->setText(start);
    dialog->txtEnd->setText(end);
    dialog->txtCompany->setText(QStringLiteral("电子"));
    // Enter in the box chooses OK without the box losing the focus first.
    dialog->txtStart->setFocus();
    QTest::keyClick(dialog->txtStart, Qt::Key_Return);

    const QList<MessageRequest> shown = h.tc.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].text.startsWith(kOkError), qPrintable(shown[0].text));
    // The text has to be longer than the prefix, so a reason was really appended; its wording is
    // left open.
    QVERIFY(shown[0].text.size() > kOkError.size());
    QCOMPARE(shown[0].icon, MessageIcon::Critical);
    // Last and content are as before in every row: the failure comes before the company typed
    // above is stored.
    QCOMPARE(h.tc.state().listSelection,
             (RecipientSelection{storedFirst, 9, {QStringLiteral("old@x.cn"), {}, {}, false}}));
    QVERIFY(!h.tc.state().blnFiltered);
    QCOMPARE(h.gridLoads, 0);
    QVERIFY(dialog->isVisible());
}

void TestFrmSearch::enterInABoxChoosesOk()
{
    Harness h;
    FrmSearch* dialog = h.show();
    dialog->txtProduct->setFocus();
    QTest::keyClicks(dialog->txtProduct, QStringLiteral("abc"));
    QTest::keyClick(dialog->txtProduct, Qt::Key_Return);
    QCOMPARE(h.gridLoads, 1);
    // Nothing is stored for the fuzzy option here, so the box is ticked by default and abc is
    // searched as %abc%.
    QCOMPARE(selectionQuery(h.stateAtGridLoad.listSelection).values,
             QStringList{QStringLiteral("%abc%")});
    QCOMPARE(dialog->txtProduct->text(), QStringLiteral("abc"));
    QVERIFY(!dialog->isVisible());
}

void TestFrmSearch::cancelAndEscapeOnlyHide_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("cancel button") << false;
    QTest::newRow("Escape key") << true;
}

void TestFrmSearch::cancelAndEscapeOnlyHide()
{
    QFETCH(bool, escape);
    Harness h;
    h.tc.state().listSelection = {1, 120, {}};
    FrmSearch* dialog = h.show();
    // Every kind of input is changed first, so that the later checks can tell "kept as the user
    // left it" from "reset to the defaults".
    dialog->txtStart->setText(QStringLiteral("4"));
    dialog->txtEnd->setText(QStringLiteral("9"));
    dialog->txtCompany->setText(QStringLiteral("电子"));
    dialog->chkBlue->setCheckState(Qt::Unchecked);
    if (escape) {
        dialog->txtCompany->setFocus();
        QTest::keyClick(dialog->txtCompany, Qt::Key_Escape);
    } else {
        dialog->cmdCancel->click();
    }

    QVERIFY(!dialog->isVisible());
    QCOMPARE(h.gridLoads, 0);
    QCOMPARE(h.tc.state().listSelection, (RecipientSelection{1, 120, {}}));
    QVERIFY(!h.tc.state().blnFiltered);
    QVERIFY(h.tc.settings().get(userkeys::kBlueSearch).isEmpty());
    QVERIFY(h.tc.dialogs.shown().isEmpty());

    // Shown again without a new load: the boxes as the user left them, the
    // end not brought up to date with the new total.
    h.tc.state().lngTotal = 7;
    // The host still holds the hidden dialog and returns it as it is. Only a fresh load reads the
    // total, which is why the bound stays at 120 although the total is now 7.
    QCOMPARE(h.load(), dialog);
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("4"));
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("9"));
    QCOMPARE(dialog->txtCompany->text(), QStringLiteral("电子"));
    QCOMPARE(dialog->chkBlue->checkState(), Qt::Unchecked);
    QCOMPARE(dialog->UpDown2->maximum(), 120);
}

void TestFrmSearch::closeBoxStoresOptionsAndUnloads()
{
    Harness h;
    // A guarded pointer is needed because closing destroys the dialog, and the test has to see
    // when that has happened.
    QPointer<FrmSearch> dialog = h.show();
    dialog->move(100, 50);
    dialog->chkBlue->setCheckState(Qt::Unchecked);
    dialog->txtEnd->setText(QStringLiteral("9"));
    // The spy has to be connected before the close, or the signal would be missed.
    QSignalSpy unloaded(dialog.data(), &FrmSearch::unloaded);
    dialog->close();

    QCOMPARE(unloaded.size(), 1);
    QVERIFY(!dialog->isVisible());
    // Positions are saved in twips: 100 * 15 = 1500 and 50 * 15 = 750, the same unit that the load
    // reads back.
    QCOMPARE(h.tc.settings().get(userkeys::kSearchFormLeft), QStringLiteral("1500"));
    QCOMPARE(h.tc.settings().get(userkeys::kSearchFormTop), QStringLiteral("750"));
    QCOMPARE(h.tc.settings().get(userkeys::kBlueSearch), QStringLiteral("0"));
    // The host forgets the dialog at once, but the object itself goes only when the event loop
    // runs. That is why the checks above may still use it, and why its end is awaited below.
    QCOMPARE(h.host.dialog(), nullptr);
    QCOMPARE(h.gridLoads, 0);
    QTRY_VERIFY(dialog.isNull());

    // A filter has since left 7 records: the next showing loads afresh and
    // offers them, placed where the dialog was closed, while OK still
    // checks the end against the 120 addresses of the database.
    h.tc.state().lngTotal = 7;
    FrmSearch* reloaded = h.show();
    QCOMPARE(reloaded->pos(), QPoint(100, 50));
    QCOMPARE(reloaded->chkBlue->checkState(), Qt::Unchecked);
    QCOMPARE(reloaded->txtStart->text(), QStringLiteral("1"));
    QCOMPARE(reloaded->txtEnd->text(), QStringLiteral("7"));
    QCOMPARE(reloaded->UpDown2->maximum(), 7);
    // 100 is above the spin bound of 7 but within the 120 stored addresses. The bound limits the
    // arrows only, not what may be typed.
    reloaded->txtEnd->setText(QStringLiteral("100"));
    reloaded->cmdOK->click();
    QVERIFY(h.tc.dialogs.shown().isEmpty());
    QCOMPARE(h.gridLoads, 1);
    QCOMPARE(h.stateAtGridLoad.listSelection, (RecipientSelection{1, 100, {}}));
}

// Typed keys are filtered one by one, so "a1 b2.-3" leaves 123. Backspace has to get through the
// filter even though it is no digit. Text set by the program is not filtered, which is how
// okReportsAPositionThatIsNoNumber puts letters into the boxes.
void TestFrmSearch::rangeBoxDropsTypedNonDigits()
{
    Harness h;
    FrmSearch* dialog = h.show();
    for (QLineEdit* box : {dialog->txtStart, dialog->txtEnd}) {
        box->setFocus();
        box->clear();
        QTest::keyClicks(box, QStringLiteral("a1 b2.-3"));
        QCOMPARE(box->text(), QStringLiteral("123"));
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(box->text(), QStringLiteral("12"));
        // An input method delivers finished text without ordinary key presses, which a filter on
        // keys would not see, so it is turned off for these boxes.
        QVERIFY(!box->testAttribute(Qt::WA_InputMethodEnabled));
    }
    // The content boxes take any text.
    dialog->txtAdd->setFocus();
    QTest::keyClicks(dialog->txtAdd, QStringLiteral("a1 b"));
    QCOMPARE(dialog->txtAdd->text(), QStringLiteral("a1 b"));
}

// Leaving the box turns an empty text or any run of zeros into 1. A text with another value is not
// tidied up: "05" keeps its leading zero.
void TestFrmSearch::leavingAnEmptyOrZeroRangeBoxSetsOne_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");

    QTest::newRow("empty start") << QStringLiteral("txtStart") << QString() << QStringLiteral("1");
    QTest::newRow("zero end") << QStringLiteral("txtEnd") << QStringLiteral("0")
                              << QStringLiteral("1");
    QTest::newRow("zeros") << QStringLiteral("txtStart") << QStringLiteral("000")
                           << QStringLiteral("1");
    QTest::newRow("a number stays")
        << QStringLiteral("txtEnd") << QStringLiteral("05") << QStringLiteral("05");
}

void TestFrmSearch::leavingAnEmptyOrZeroRangeBoxSetsOne()
{
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, after);
    Harness h;
    FrmSearch* dialog = h.show();
    auto* rangeBox = dialog->findChild<QLineEdit*>(box);
    // The box needs the focus before its text is set, since the rule runs when the focus leaves
    // it; changing the text alone does not trigger it.
    rangeBox->setFocus();
    rangeBox->setText(text);
    dialog->txtCompany->setFocus();
    QCOMPARE(rangeBox->text(), after);
}

// Down walks start, end, address, company, scope and then OK, and Up goes back the same way. Up in
// the start box has nowhere to go and leaves the focus where it is.
void TestFrmSearch::arrowKeysMoveTheFocus_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("to");

    // The column holds int, and Qt Test insists on the exact type for each cell, so the key
    // constants are converted here.
    const int up = Qt::Key_Up;
    const int down = Qt::Key_Down;
    QTest::newRow("down from start")
        << QStringLiteral("txtStart") << down << QStringLiteral("txtEnd");
    QTest::newRow("down from end") << QStringLiteral("txtEnd") << down << QStringLiteral("txtAdd");
    QTest::newRow("down from address")
        << QStringLiteral("txtAdd") << down << QStringLiteral("txtCompany");
    QTest::newRow("down from company")
        << QStringLiteral("txtCompany") << down << QStringLiteral("txtProduct");
    QTest::newRow("down from scope to OK")
        << QStringLiteral("txtProduct") << down << QStringLiteral("cmdOK");
    QTest::newRow("up from end") << QStringLiteral("txtEnd") << up << QStringLiteral("txtStart");
    QTest::newRow("up from address") << QStringLiteral("txtAdd") << up << QStringLiteral("txtEnd");
    QTest::newRow("up from company")
        << QStringLiteral("txtCompany") << up << QStringLiteral("txtAdd");
    QTest::newRow("up from scope")
        << QStringLiteral("txtProduct") << up << QStringLiteral("txtCompany");
    QTest::newRow("up in start is not handled")
        << QStringLiteral("txtStart") << up << QStringLiteral("txtStart");
}

void TestFrmSearch::arrowKeysMoveTheFocus()
{
    QFETCH(QString, from);
    QFETCH(int, key);
    QFETCH(QString, to);
    Harness h;
    FrmSearch* dialog = h.show();
    // The boxes are filled because the check for selected text would pass trivially on empty ones.
    dialog->txtAdd->setText(QStringLiteral("li@example.com"));
    dialog->txtCompany->setText(QStringLiteral("电子"));
    dialog->txtProduct->setText(QStringLiteral("软件"));
    auto* box = dialog->findChild<QLineEdit*>(from);
    box->setFocus();
    // Kept to show that the arrow key only moves the focus and does not change the number in a
    // range box.
    const QString before = box->text();
    QTest::keyClick(box, Qt::Key(key));

    // The macro retries while events are processed, so a focus change that arrives a little later
    // is accepted. When OK is the target, the check for selected text is skipped, as a button is
    // no line edit.
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), to);
    QCOMPARE(box->text(), before);
    // A box that gets the focus has its whole text selected.
    if (auto* target = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
        QTRY_COMPARE(target->selectedText(), target->text());
}

void TestFrmSearch::spinArrowsStepWithinTheBounds()
{
    Harness h;
    FrmSearch* dialog = h.show();
    ui::UpDown* end = dialog->UpDown2;
    // The value already stands at the upper bound, so the click changes nothing; the next one,
    // downwards, gives 119.
    end->upButton()->click();
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("120"));
    end->downButton()->click();
    QCOMPARE(dialog->txtEnd->text(), QStringLiteral("119"));
    QCOMPARE(end->value(), 119);

    ui::UpDown* start = dialog->UpDown1;
    start->downButton()->click();
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("1"));
    // A typed number is the one stepped from.
    dialog->txtStart->setText(QStringLiteral("41"));
    start->upButton()->click();
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("42"));
    // A step from beyond the bounds lands on the nearest one: from 500 with a maximum of 120 the
    // result is 120, not 501.
    dialog->txtStart->setText(QStringLiteral("500"));
    start->upButton()->click();
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("120"));
    // An empty box has no number to step from, and the arrow brings it to the first position.
    dialog->txtStart->clear();
    start->upButton()->click();
    QCOMPARE(dialog->txtStart->text(), QStringLiteral("1"));
    // The arrows do not take the focus from the box.
    QCOMPARE(end->upButton()->focusPolicy(), Qt::NoFocus);

    // With no addresses there is nothing to step through.
    Harness empty(0);
    FrmSearch* none = empty.load();
    none->UpDown2->upButton()->click();
    none->UpDown1->upButton()->click();
    QCOMPARE(none->txtEnd->text(), QStringLiteral("0"));
    QCOMPARE(none->txtStart->text(), QStringLiteral("1"));
}

void TestFrmSearch::filterButtonShowsTheDialogModally()
{
    TestContext tc;
    // insertRows returns a description of the problem, so an empty text means success.
    QVERIFY(test::insertRows(test::useNewAddressDatabase(tc), addressRows(120)).isEmpty());
    ui::FrmMain main(*tc.context, {});
    main.ConfigGrid();
    // The grid is filled in the background; the total is set only once the load has finished, so
    // it must not be read earlier.
    main.addressPanel()->waitForLoad();
    QCOMPARE(tc.state().lngTotal, 120);

    // First click: loaded, shown modally; Cancel returns from the click.
    QPointer<QWidget> seen;
    bool modal = false;
    // Capturing by reference works because the click below does not return until the dialog has
    // gone, so the locals outlive the action.
    whenModalShown([&](QWidget* shown) {
        seen = shown;
        modal = shown->isModal();
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            // This leaves a mark in the dialog: if the second click shows 2 again, the dialog was
            // kept rather than loaded anew.
            dialog->txtStart->setText(QStringLiteral("2"));
            dialog->cmdCancel->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QVERIFY(seen);
    QCOMPARE(seen->objectName(), QStringLiteral("frmSearch"));
    QVERIFY(modal);
    QCOMPARE(seen.data(), main.frmSearch()->dialog());
    QVERIFY(!seen->isVisible());

    // Second click: the same dialog, as left; OK compares with the
    // addresses of the database and stores the range.
    QString startShown;
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            startShown = dialog->txtStart->text();
            dialog->cmdOK->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QCOMPARE(startShown, QStringLiteral("2"));
    QVERIFY(tc.dialogs.shown().isEmpty());
    QCOMPARE(tc.state().listSelection.first, 2);
    QCOMPARE(tc.state().listSelection.last, 120);
    QVERIFY(tc.state().blnFiltered);

    // The close box while shown modally: the click returns, the options are
    // stored, and the next click loads a new dialog.
    whenModalShown([](QWidget* shown) { shown->close(); });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QCOMPARE(main.frmSearch()->dialog(), nullptr);
    // No option had been stored, so the load ticked the box, and closing saves that default as 1.
    QCOMPARE(tc.settings().get(userkeys::kBlueSearch), QStringLiteral("1"));
    QTRY_VERIFY(seen.isNull());
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            startShown = dialog->txtStart->text();
            dialog->cmdCancel->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    // The first position is 1 again, not the 2 left in the old dialog, which shows that this one
    // was freshly loaded.
    QCOMPARE(startShown, QStringLiteral("1"));
    // Cancel only hides, so the host still has the dialog, unlike after the close box.
    QVERIFY(main.frmSearch()->dialog());
}

void TestFrmSearch::filterButtonRefusesAnOpenDialog()
{
    Harness h;
    FrmSearch* dialog = h.show();
    // The host is called directly while its dialog is already open without being modal. It has to
    // report an error and leave that dialog as it is, not show it a second time as a modal one.
    h.host.cmdSearch_Click();
    const QList<MessageRequest> shown = h.tc.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].text.startsWith(kShowError), qPrintable(shown[0].text));
    QCOMPARE(shown[0].icon, MessageIcon::Critical);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
}

// A range of 1 to 5 applied in the main window, then 160 addresses
// imported: the counters tell the truth, the range can be widened to all,
// and 清除筛选 brings back the list that follows the database.
void TestFrmSearch::listStuckByAFilterComesFree()
{
    TestContext tc;
    const QString path = test::useNewAddressDatabase(tc);
    QVERIFY(test::insertRows(path, addressRows(5)).isEmpty());
    ui::FrmMain main(*tc.context, {});
    main.ConfigGrid();
    main.addressPanel()->waitForLoad();
    // Both lambdas refer to end by reference; that holds because the click stays inside this call
    // until the dialog is closed.
    const auto applyRange = [&](const QString& end) {
        whenModalShown([&](QWidget* shown) {
            if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
                dialog->txtEnd->setText(end);
                dialog->cmdOK->click();
            }
        });
        main.addressPanel()->cmdSearch->click();
        main.addressPanel()->waitForLoad();
    };
    applyRange(QStringLiteral("5"));
    // The range 1 to 5 covers every address there is at this point, yet it counts as a filter,
    // which is what makes the later import invisible in the list.
    QVERIFY(tc.state().blnFiltered);

    QVERIFY(test::insertRows(path, addressRows(160, 0, 6)).isEmpty());
    main.ConfigGrid(); // as the import does
    main.addressPanel()->waitForLoad();
    // The two labels differ on purpose: lbCounts shows all addresses in the database, 5 + 160 =
    // 165, while lbCount shows those in the current list.
    QCOMPARE(main.lbCounts->text(), QStringLiteral("165"));
    QCOMPARE(main.lbCount->text(), QStringLiteral("5"));

    int spinMaximum = 0;
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            // Read before anything is typed: the bound has already followed the import, although
            // the last load found only 5 addresses. Otherwise the arrows could not lead out of the
            // old range.
            spinMaximum = dialog->UpDown2->maximum();
            dialog->txtEnd->setText(QStringLiteral("165"));
            dialog->cmdOK->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QCOMPARE(spinMaximum, 165);
    QVERIFY(tc.dialogs.shown().isEmpty());
    QCOMPARE(main.lbCount->text(), QStringLiteral("165"));
    QCOMPARE(main.addressPanel()->grid().filledRows(), 165);

    applyRange(QStringLiteral("5"));
    QCOMPARE(main.lbCount->text(), QStringLiteral("5"));
    // A content filter that one address matches: the last load found one.
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            dialog->txtCompany->setText(QStringLiteral("公司3"));
            // Exact comparison is needed for a single match, as a fuzzy 公司3 would also find 公司30
            // to 公司39 and others.
            dialog->chkBlue->setCheckState(Qt::Unchecked);
            // The end is a position among the matches, so 1 is enough for the one address
            // expected.
            dialog->txtEnd->setText(QStringLiteral("1"));
            dialog->cmdOK->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QCOMPARE(main.lbCount->text(), QStringLiteral("1"));
    QCOMPARE(tc.state().lngTotal, 1);
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown))
            dialog->cmdClear->click();
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QVERIFY(!tc.state().blnFiltered);
    QCOMPARE(main.lbCount->text(), QStringLiteral("165"));
    // The list reloaded after the dialog hid: the next showing offers all
    // of it, not the five of the range that was cleared.
    QString endShown;
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            endShown = dialog->txtEnd->text();
            dialog->cmdCancel->click();
        }
    });
    main.addressPanel()->cmdSearch->click();
    // No load is waited for after this click, because Cancel does not start one.
    QCOMPARE(endShown, QStringLiteral("165"));
    // One more address after clearing shows that the list has no fixed end left: both counters go
    // to 166 without the dialog being used.
    QVERIFY(test::insertRows(path, addressRows(1, 0, 166)).isEmpty());
    main.ConfigGrid();
    main.addressPanel()->waitForLoad();
    QCOMPARE(main.lbCount->text(), QStringLiteral("166"));
    QCOMPARE(main.lbCounts->text(), QStringLiteral("166"));
}

// Enter in the start box chooses OK before the box's own rule turns a 0
// into 1: positions still count from 1, and 0 to 3 is the first three.
void TestFrmSearch::startLeftAt0CountsFrom1()
{
    TestContext tc;
    QVERIFY(test::insertRows(test::useNewAddressDatabase(tc), addressRows(5)).isEmpty());
    ui::FrmMain main(*tc.context, {});
    main.ConfigGrid();
    whenModalShown([&](QWidget* shown) {
        if (auto* dialog = qobject_cast<FrmSearch*>(shown)) {
            dialog->txtEnd->setText(QStringLiteral("3"));
            // The focus goes to the box before the 0 is set and stays there when Enter is pressed,
            // so the rule for leaving a box does not get a chance to correct the 0.
            dialog->txtStart->setFocus();
            dialog->txtStart->setText(QStringLiteral("0"));
            QTest::keyClick(dialog->txtStart, Qt::Key_Return);
        }
    });
    main.addressPanel()->cmdSearch->click();
    main.addressPanel()->waitForLoad();
    QVERIFY(tc.dialogs.shown().isEmpty());
    // OK itself stores 1 for the 0. The range is then 1 to 3 and holds three addresses, which the
    // label and the grid both have to show.
    QCOMPARE(tc.state().listSelection.first, 1);
    QCOMPARE(tc.state().listSelection.last, 3);
    QCOMPARE(main.lbCount->text(), QStringLiteral("3"));
    QCOMPARE(main.addressPanel()->grid().filledRows(), 3);
}

// Supplies main() with a QApplication, which the widgets need. The include after it brings in the
// meta-object code for the class; it has to follow the class definition because the class is
// declared in a source file and not in a header.
QTEST_MAIN(TestFrmSearch)
#include "test_frm_search.moc"
