#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// A spin control: up and down arrows bound to a text box. Each arrow steps
// the number in the box by one, within the control's bounds, and writes the
// new number into the box. A number typed into the box is the one stepped
// from; when the upper bound is below the lower one there is nothing to step.
class UpDown final : public QWidget {
    Q_OBJECT
public:
    UpDown(QLineEdit* buddy, QWidget* parent);

    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    int value() const { return m_value; }
    void setMinimum(int minimum) { m_minimum = minimum; }
    void setMaximum(int maximum) { m_maximum = maximum; }
    // Sets the value and writes it into the box.
    void setValue(int value);

    void stepUp() { stepBy(1); }
    void stepDown() { stepBy(-1); }

    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void stepBy(int delta);

    QLineEdit* m_buddy;
    QToolButton* m_up;
    QToolButton* m_down;
    int m_minimum = 0;
    int m_maximum = 0;
    int m_value = 0;
};

// frmSearch, the address filter dialog: the range of positions and the
// content condition of the address list. OK stores them in the shared state
// and reloads the grid; 清除筛选 takes the filter away and reloads the whole
// list; Cancel and Escape only hide the dialog; the close box stores its
// position and fuzzy option and unloads it (see SearchDialogHost).
class FrmSearch final : public QDialog {
    Q_OBJECT
public:
    // configGrid: reloads the address grid from the shared state.
    FrmSearch(AppContext& context, std::function<void()> configGrid, QWidget* parent = nullptr);
    ~FrmSearch() override;

    // The load of the dialog: position, fuzzy option, range boxes and spin
    // bounds. A failure is reported with its error box; the steps after it
    // are skipped and the dialog stays as far as it got.
    void load();

    void cmdOK_Click();
    void cmdCancel_Click();
    void cmdClear_Click();

    // The spin controls' upper bounds become lngTotal, the records of the
    // last load; the boxes keep their texts, except the end box after 清除筛选,
    // which then offers lngTotal.
    void followTotal();

    QGroupBox* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtStart = nullptr;
    UpDown* UpDown1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtEnd = nullptr;
    UpDown* UpDown2 = nullptr;
    QLabel* Label3_0 = nullptr;
    QLineEdit* txtAdd = nullptr;
    QLabel* Label3_1 = nullptr;
    QLineEdit* txtCompany = nullptr;
    QLabel* Label3_2 = nullptr;
    QLineEdit* txtProduct = nullptr;
    QCheckBox* chkBlue = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdClear = nullptr; // 清除筛选

    // The client area the dialog is laid out for, in twips: tall enough for
    // the whole frame and a margin under it; and the outer size with the
    // borders and the title bar.
    static constexpr int kClientWidthTwips = 5835;
    static constexpr int kClientHeightTwips = 2715;
    static constexpr int kOuterWidthTwips = kClientWidthTwips + 120;
    static constexpr int kOuterHeightTwips = kClientHeightTwips + 405;

signals:
    // The close box was used: the position and the fuzzy option are stored,
    // and the dialog is to be unloaded.
    void unloaded();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool rangeBoxKeyPress(QLineEdit* box, QKeyEvent* event);
    bool arrowKeyDown(QObject* box, QKeyEvent* event);
    void rangeBox_LostFocus(QLineEdit* box);
    void unload();

    AppContext& m_context;
    std::function<void()> m_configGrid;
    bool m_endFollowsTotal = false;
};

// The main window's one filter dialog through its life: not loaded at
// first; loaded and shown by the filter button; hidden (still loaded) by OK,
// Cancel and Escape, so that the next showing finds the boxes as the user
// left them; unloaded by the close box, so that the next showing loads it
// afresh.
class SearchDialogHost final : public QObject {
    Q_OBJECT
public:
    SearchDialogHost(AppContext& context, std::function<void()> configGrid, QWidget* owner);
    ~SearchDialogHost() override;

    // The Click event of the filter button: loads the dialog when it is not
    // loaded (or brings its spin bounds up to date with the list when it
    // is) and shows it modally; returns when it has been hidden or closed.
    // A failure is reported with "筛选邮件错误!    " and the dialog is not shown.
    void cmdSearch_Click();

    // The dialog, loading it first when it is not loaded (not shown).
    FrmSearch* loadedDialog();
    // The dialog while it is loaded, or null.
    FrmSearch* dialog() const { return m_dialog; }

private:
    AppContext& m_context;
    std::function<void()> m_configGrid;
    QWidget* m_owner;
    QPointer<FrmSearch> m_dialog;
};

} // namespace tarvolin::ui
