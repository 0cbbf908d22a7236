/*
 * Builds the controls of the schedule dialog in code and converts between them and a SendSchedule.
 * The controls are the only place the edited schedule lives: setSchedule() writes a schedule into
 * them, and schedule() reads a new one out of them at each call. A change to an option, time,
 * start or day runs showProblem(), which checks what schedule() returns and switches the OK
 * button. cmdOk_Click() reads the schedule once more and hands it to the caller's save function.
 * The constructor must create every control before its last step, setSchedule(), because that step
 * reads them all back.
 */
#include "ui/schedule_dialog.h"

#include "app/dialog_service.h"
#include "settings/send_schedule_settings.h"
#include "ui/widgets.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {

// The order is that of the day bits: index i names chkDay[i], which stands for bit i of
// SendSchedule's days, so Monday is bit 0 and Sunday bit 6.
const QString kDayNames[7] = {QStringLiteral("星期一"), QStringLiteral("星期二"),
                              QStringLiteral("星期三"), QStringLiteral("星期四"),
                              QStringLiteral("星期五"), QStringLiteral("星期六"),
                              QStringLiteral("星期日")};

// The start offered when none is set: the next full hour.
QDateTime nextFullHour()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The hour is added to the date and time together, so the date moves on at midnight: 23:40
    // becomes 23:00 and then 00:00 of the next day. At exactly 14:00 the result is 15:00, not the
    // present moment.
    return QDateTime(now.date(), QTime(now.time().hour(), 0)).addSecs(3600);
}

} // namespace

// The dialog service is held by reference and must outlive the dialog; the save function is moved
// in and owned here.
ScheduleDialog::ScheduleDialog(DialogService& dialogs, const SendSchedule& current,
                               const QString& note, Save save, QWidget* parent)
    : QDialog(parent)
    , m_dialogs(dialogs)
    , m_save(std::move(save))
{
    setObjectName(QStringLiteral("dlgSchedule"));
    setWindowTitle(scheduledialogtext::kTitle);
    setSizeGripEnabled(true);

    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(QStringLiteral("发送从何时开始, 每天哪些时间、一周哪些天可以发送 (本机时间)。"
                                  "到了不允许发送的时间, 发送暂停, 到下一个允许的时间再继续。"),
                   this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    lbNote = new QLabel(note, this);
    lbNote->setObjectName(QStringLiteral("lbNote"));
    lbNote->setWordWrap(true);
    lbNote->setVisible(!note.isEmpty());
    layout->addWidget(lbNote);

    auto* start = new QGroupBox(QStringLiteral("开始"), this);
    auto* startRow = new QHBoxLayout(start);
    optNow = new QRadioButton(QStringLiteral("立即"), start);
    optNow->setObjectName(QStringLiteral("optNow"));
    optAt = new QRadioButton(QStringLiteral("定时:"), start);
    optAt->setObjectName(QStringLiteral("optAt"));
    dtStart = new QDateTimeEdit(start);
    dtStart->setObjectName(QStringLiteral("dtStart"));
    dtStart->setCalendarPopup(true);
    dtStart->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    startRow->addWidget(optNow);
    startRow->addWidget(optAt);
    startRow->addWidget(dtStart, 1);
    layout->addWidget(start);

    auto* hours = new QGroupBox(QStringLiteral("每天允许发送的时间"), this);
    auto* hoursRow = new QHBoxLayout(hours);
    optAllDay = new QRadioButton(QStringLiteral("全天"), hours);
    optAllDay->setObjectName(QStringLiteral("optAllDay"));
    optHours = new QRadioButton(QStringLiteral("从"), hours);
    optHours->setObjectName(QStringLiteral("optHours"));
    tmFrom = new QTimeEdit(hours);
    tmFrom->setObjectName(QStringLiteral("tmFrom"));
    tmFrom->setDisplayFormat(QStringLiteral("HH:mm"));
    tmTo = new QTimeEdit(hours);
    tmTo->setObjectName(QStringLiteral("tmTo"));
    tmTo->setDisplayFormat(QStringLiteral("HH:mm"));
    tmTo->setToolTip(QStringLiteral("结束时间早于开始时间时跨过午夜 (如 22:00 到 06:00)"));
    hoursRow->addWidget(optAllDay);
    hoursRow->addWidget(optHours);
    hoursRow->addWidget(tmFrom, 1);
    hoursRow->addWidget(new QLabel(QStringLiteral("到"), hours));
    hoursRow->addWidget(tmTo, 1);
    layout->addWidget(hours);

    auto* days = new QGroupBox(QStringLiteral("允许发送的日子"), this);
    auto* daysGrid = new QGridLayout(days);
    for (int i = 0; i < 7; ++i) {
        chkDay[i] = new QCheckBox(kDayNames[i], days);
        chkDay[i]->setObjectName(QStringLiteral("chkDay%1").arg(i + 1));
        // Four boxes to a row: Monday to Thursday fill row 0, and Sunday (i = 6) lands in row 1,
        // column 2. That leaves row 2 for the two buttons below.
        daysGrid->addWidget(chkDay[i], i / 4, i % 4);
        connect(chkDay[i], &QCheckBox::toggled, this, &ScheduleDialog::showProblem);
    }
    cmdWorkingDays = new QPushButton(QStringLiteral("工作日"), days);
    cmdWorkingDays->setObjectName(QStringLiteral("cmdWorkingDays"));
    cmdWorkingDays->setToolTip(QStringLiteral("星期一到星期五"));
    cmdEveryDay = new QPushButton(QStringLiteral("每天"), days);
    cmdEveryDay->setObjectName(QStringLiteral("cmdEveryDay"));
    daysGrid->addWidget(cmdWorkingDays, 2, 0);
    daysGrid->addWidget(cmdEveryDay, 2, 1);
    layout->addWidget(days);

    lbProblem = new QLabel(this);
    lbProblem->setObjectName(QStringLiteral("lbProblem"));
    lbProblem->setWordWrap(true);
    QPalette palette = lbProblem->palette();
    palette.setColor(QPalette::WindowText, QColor(192, 0, 0));
    lbProblem->setPalette(palette);
    layout->addWidget(lbProblem);
    layout->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    std::tie(cmdOk, cmdCancel) = addOkCancel(buttons, this);
    layout->addWidget(buttons);

    // The radio buttons of a group exclude each other through the group box.
    connect(optAt, &QRadioButton::toggled, dtStart, &QWidget::setEnabled);
    // A switch between two options emits toggled for both, so showProblem() runs twice; it works
    // everything out again from the controls, so the repeat does no harm.
    for (QRadioButton* option : {optNow, optAt, optAllDay, optHours})
        connect(option, &QRadioButton::toggled, this, &ScheduleDialog::showProblem);
    connect(optHours, &QRadioButton::toggled, tmFrom, &QWidget::setEnabled);
    connect(optHours, &QRadioButton::toggled, tmTo, &QWidget::setEnabled);
    connect(tmFrom, &QTimeEdit::timeChanged, this, &ScheduleDialog::showProblem);
    connect(tmTo, &QTimeEdit::timeChanged, this, &ScheduleDialog::showProblem);
    connect(dtStart, &QDateTimeEdit::dateTimeChanged, this, &ScheduleDialog::showProblem);
    connect(cmdWorkingDays, &QPushButton::clicked, this,
            [this] { setDays(SendSchedule::kWorkingDays); });
    connect(cmdEveryDay, &QPushButton::clicked, this, [this] { setDays(SendSchedule::kEveryDay); });
    connect(cmdOk, &QPushButton::clicked, this, &ScheduleDialog::cmdOk_Click);

    // Comes after the connections and after cmdOk is set, since it ends in showProblem(), which
    // uses that button.
    setSchedule(current);
}

// An option that is not chosen leaves its fields as a new SendSchedule has them, even though the
// disabled editors still hold values.
SendSchedule ScheduleDialog::schedule() const
{
    SendSchedule schedule;
    if (optAt->isChecked()) {
        const QDateTime at = dtStart->dateTime();
        // The editor shows only minutes but can hold seconds from the schedule it was given; they
        // are dropped so that the result is what the user sees: 14:30:45 gives 14:30:00.
        schedule.startAt = QDateTime(at.date(), QTime(at.time().hour(), at.time().minute()));
    }
    if (optHours->isChecked()) {
        schedule.from = tmFrom->time();
        schedule.to = tmTo->time();
    }
    // Cleared first so that only the checked boxes count, whatever a new SendSchedule starts with.
    // Monday and Wednesday give 1 | 4 = 5; no box checked gives 0.
    schedule.days = 0;
    for (int i = 0; i < 7; ++i) {
        if (chkDay[i]->isChecked())
            schedule.days |= quint8(1u << i);
    }
    return schedule;
}

void ScheduleDialog::setSchedule(const SendSchedule& schedule)
{
    const bool at = schedule.startAt.isValid();
    (at ? optAt : optNow)->setChecked(true);
    // Filled even when sending starts at once, so that choosing the timed start later offers a
    // sensible value.
    dtStart->setDateTime(at ? schedule.startAt.toLocalTime() : nextFullHour());
    // Set directly because toggled is emitted only on a change: in a new dialog optAt is already
    // off, so choosing optNow would leave this editor enabled. The two time editors below need the
    // same.
    dtStart->setEnabled(at);
    // One valid end is enough to choose limited hours. The missing end is filled with the default
    // below and becomes part of the schedule: from 08:00 without an end reads back as 08:00 to
    // 17:00.
    const bool hours = schedule.from.isValid() || schedule.to.isValid();
    (hours ? optHours : optAllDay)->setChecked(true);
    tmFrom->setTime(schedule.from.isValid() ? schedule.from : QTime(9, 0));
    tmTo->setTime(schedule.to.isValid() ? schedule.to : QTime(17, 0));
    tmFrom->setEnabled(hours);
    tmTo->setEnabled(hours);
    setDays(schedule.days);
    // Called outright, since values equal to those already in the controls emit no signal and the
    // problem line and OK would not be brought up to date.
    showProblem();
}

// Replaces the whole selection, clearing boxes whose bit is 0; bit 7 is ignored. Each box that
// changes runs showProblem() through its signal.
void ScheduleDialog::setDays(quint8 days)
{
    for (int i = 0; i < 7; ++i)
        chkDay[i]->setChecked((days >> i) & 1);
}

void ScheduleDialog::showProblem()
{
    const std::optional<QString> problem = schedule().problem();
    lbProblem->setText(problem.value_or(QString()));
    lbProblem->setVisible(problem.has_value());
    cmdOk->setEnabled(!problem);
}

void ScheduleDialog::cmdOk_Click()
{
    // Read once, so that the schedule checked is the one saved. The problem is passed on again
    // because this public method can be called while OK is disabled.
    const SendSchedule chosen = schedule();
    if (saveUnlessRefused(
            m_dialogs, chosen.problem(), [&] { return m_save(chosen); }, scheduletext::kSaveError))
        accept();
}

} // namespace tarvolin::ui
