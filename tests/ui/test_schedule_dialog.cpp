/*
 * Drives the schedule dialog through a real server panel: open() clicks the panel's button, the
 * tests work the dialog's controls, and the outcome is read back both from dialog->schedule() and
 * from the settings store. The settings belong to the TestContext rather than to a window, so a
 * window built after restart() shows what an earlier dialog stored. workingHours() is the
 * reference value, chosen to differ from a default SendSchedule so that a schedule which was lost
 * cannot pass for one that was kept.
 */
#include "app/settings_store.h"
#include "settings/send_schedule_settings.h"
#include "tests/support/test_context.h"
#include "tests/ui/main_window.h"
#include "ui/schedule_dialog.h"
#include "ui/server_panel.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::ScheduleDialog;

namespace {

struct Window : tarvolin::test::MainWindow {
    using MainWindow::MainWindow;
    ScheduleDialog* open() const
    {
        panel->cmdSchedule->click();
        return panel->scheduleDialog();
    }
};

// 4 January 2027 is a Monday, so the start falls on a day that the working-day set allows.
SendSchedule workingHours()
{
    SendSchedule schedule;
    schedule.startAt = QDateTime(QDate(2027, 1, 4), QTime(8, 30));
    schedule.from = QTime(9, 0);
    schedule.to = QTime(17, 30);
    schedule.days = SendSchedule::kWorkingDays;
    return schedule;
}

} // namespace

class TestScheduleDialog : public QObject {
    Q_OBJECT
private slots:
    void filledAndOkIsStoredAndShownAgain();
    void aProblemIsShownAsTypedAndOkRefused_data();
    void aProblemIsShownAsTypedAndOkRefused();
    void aStoredScheduleThatCannotBeReadIsTold();
};

void TestScheduleDialog::filledAndOkIsStoredAndShownAgain()
{
    TestContext t;
    Window w(t);
    ScheduleDialog* dialog = w.open();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("发送时间"));
    // Nothing stored: at once, the whole day, every day.
    QVERIFY(dialog->optNow->isChecked());
    QVERIFY(dialog->optAllDay->isChecked());
    QVERIFY(!dialog->dtStart->isEnabled());
    QVERIFY(!dialog->tmFrom->isEnabled());
    for (QCheckBox* day : dialog->chkDay)
        QVERIFY(day->isChecked());
    QVERIFY(dialog->lbProblem->isHidden());

    dialog->optAt->setChecked(true);
    QVERIFY(dialog->dtStart->isEnabled());
    dialog->dtStart->setDateTime(QDateTime(QDate(2027, 1, 4), QTime(8, 30)));
    dialog->optHours->setChecked(true);
    dialog->tmFrom->setTime(QTime(9, 0));
    dialog->tmTo->setTime(QTime(17, 30));
    dialog->cmdWorkingDays->click();
    QVERIFY(dialog->chkDay[4]->isChecked());
    QVERIFY(!dialog->chkDay[5]->isChecked() && !dialog->chkDay[6]->isChecked());
    // The dialog builds the schedule from its controls, so this compares the unsaved input; the
    // store is compared separately after OK.
    QCOMPARE(dialog->schedule(), workingHours());
    dialog->cmdOk->click();
    // The dialog goes away through the event loop, so the panel's pointer is polled until it is
    // null.
    QTRY_VERIFY(!w.panel->scheduleDialog());
    const Result<SendSchedule> stored = readSendSchedule(t.settings());
    QVERIFY(stored);
    QCOMPARE(*stored, workingHours());
    QVERIFY(t.dialogs.shown().isEmpty());

    t.restart();
    Window again(t);
    dialog = again.open();
    QVERIFY(dialog->optAt->isChecked());
    QCOMPARE(dialog->schedule(), workingHours());
    // Cancel keeps what is stored.
    dialog->cmdEveryDay->click();
    dialog->optNow->setChecked(true);
    dialog->cmdCancel->click();
    // A failed read falls back to the default schedule, which differs from the expected one, so an
    // error fails the comparison instead of hiding in it.
    QCOMPARE(readSendSchedule(t.settings()).value_or(SendSchedule()), workingHours());
}

void TestScheduleDialog::aProblemIsShownAsTypedAndOkRefused_data()
{
    QTest::addColumn<bool>("sameHours");
    QTest::addColumn<bool>("noDay");
    QTest::newRow("from equal to to") << true << false;
    QTest::newRow("no day") << false << true;
}

void TestScheduleDialog::aProblemIsShownAsTypedAndOkRefused()
{
    QFETCH(bool, sameHours);
    QFETCH(bool, noDay);
    TestContext t;
    QVERIFY(saveSendSchedule(t.settings(), workingHours()));
    Window w(t);
    ScheduleDialog* dialog = w.open();
    // The start stays at 9:00 and the end becomes 9:00 too, which leaves a window of no length.
    if (sameHours)
        dialog->tmTo->setTime(dialog->tmFrom->time());
    if (noDay) {
        for (QCheckBox* day : dialog->chkDay)
            day->setChecked(false);
    }
    const std::optional<QString> problem = dialog->schedule().problem();
    QVERIFY(problem);
    QVERIFY(!dialog->lbProblem->isHidden());
    QCOMPARE(dialog->lbProblem->text(), *problem);
    // A disabled button ignores click(), which is why the handler is called directly below.
    QVERIFY(!dialog->cmdOk->isEnabled());
    // Asked all the same, OK tells and stores nothing.
    dialog->cmdOk_Click();
    QCOMPARE(t.dialogs.messageTexts(), QStringList{*problem});
    QVERIFY(w.panel->scheduleDialog());
    QCOMPARE(readSendSchedule(t.settings()).value_or(SendSchedule()), workingHours());

    // Mended, the problem goes and OK stores.
    if (sameHours)
        dialog->optAllDay->setChecked(true);
    if (noDay)
        dialog->chkDay[6]->setChecked(true);
    QVERIFY(dialog->lbProblem->isHidden());
    QVERIFY(dialog->cmdOk->isEnabled());
    // Taken before the click, because the dialog is gone once OK has been accepted.
    const SendSchedule mended = dialog->schedule();
    dialog->cmdOk->click();
    QTRY_VERIFY(!w.panel->scheduleDialog());
    QCOMPARE(readSendSchedule(t.settings()).value_or(SendSchedule()), mended);
}

void TestScheduleDialog::aStoredScheduleThatCannotBeReadIsTold()
{
    TestContext t;
    // The text is written under the key itself, past saveSendSchedule(), since a range reaching to
    // 9 has no counterpart among seven days.
    QVERIFY(t.settings().save({userkeys::kScheduleSection, QStringLiteral("Days")},
                              QStringLiteral("1-9")));
    Window w(t);
    ScheduleDialog* dialog = w.open();
    QVERIFY(!dialog->lbNote->isHidden());
    QVERIFY2(dialog->lbNote->text().contains(QStringLiteral("Schedule/Days")) &&
                 dialog->lbNote->text().contains(QStringLiteral("“1-9”")),
             qPrintable(dialog->lbNote->text()));
    // What cannot be read counts as the default schedule, and OK then writes that default over the
    // unreadable text.
    QCOMPARE(dialog->schedule(), SendSchedule());
    dialog->cmdOk->click();
    QTRY_VERIFY(!w.panel->scheduleDialog());
    // Here the fallback is workingHours(), because the default is the expected value and a failed
    // read must not look like it.
    QCOMPARE(readSendSchedule(t.settings()).value_or(workingHours()), SendSchedule());
}

QTEST_MAIN(TestScheduleDialog)
#include "test_schedule_dialog.moc"
