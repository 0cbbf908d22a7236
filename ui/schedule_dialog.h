#pragma once

#include "app/result.h"
#include "mail/send_schedule.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace tarvolin {
class DialogService;
} // namespace tarvolin

namespace tarvolin::ui {

// When sends may go: the start (at once or at a date and time), the allowed
// hours of a day (the whole day or from–to) and the allowed days of the
// week. What is wrong with the schedule (SendSchedule::problem()) shows
// as it is edited, and OK is refused while there is something; otherwise
// OK hands the schedule to `save`, closing when that succeeds. Shown
// without blocking the window.
class ScheduleDialog final : public QDialog {
    Q_OBJECT
public:
    using Save = std::function<Result<>(const SendSchedule& schedule)>;

    // note: shown above the boxes when not empty (a stored schedule that
    // could not be read).
    ScheduleDialog(DialogService& dialogs, const SendSchedule& current, const QString& note,
                   Save save, QWidget* parent);

    // The schedule as the boxes stand, and back.
    SendSchedule schedule() const;
    void setSchedule(const SendSchedule& schedule);

    QLabel* lbNote = nullptr;
    QRadioButton* optNow = nullptr;   // 立即
    QRadioButton* optAt = nullptr;    // 定时
    QDateTimeEdit* dtStart = nullptr; // the start, with optAt
    QRadioButton* optAllDay = nullptr;
    QRadioButton* optHours = nullptr;
    QTimeEdit* tmFrom = nullptr;
    QTimeEdit* tmTo = nullptr;
    QCheckBox* chkDay[7] = {};             // Monday to Sunday
    QPushButton* cmdWorkingDays = nullptr; // 工作日
    QPushButton* cmdEveryDay = nullptr;    // 每天
    QLabel* lbProblem = nullptr;           // what problem() says; hidden when nothing
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    void cmdOk_Click();

private:
    void showProblem();
    void setDays(quint8 days);

    DialogService& m_dialogs;
    Save m_save;
};

namespace scheduledialogtext {
inline const QString kTitle = QStringLiteral("发送时间");
} // namespace scheduledialogtext

} // namespace tarvolin::ui
