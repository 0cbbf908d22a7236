#pragma once

#include "addressbook/address_list.h"
#include "addressbook/suppression_list.h"
#include "app/background_job.h"
#include "app/result.h"
#include "ui/mailbox_scan_dialog.h"

#include <QFrame>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tarvolin {
class AddressGrid;
class AppContext;
} // namespace tarvolin

namespace tarvolin::ui {

class SuppressedMarks;
class SuppressedRowDelegate;
class SuppressionDialog;

// pic1, the address list: the grid Grid1, the three edit boxes and the
// buttons Add, Delete, Save and Filter.
class AddressPanel final : public QFrame {
    Q_OBJECT
public:
    AddressPanel(AppContext& context, QWidget* parent);
    ~AddressPanel() override;

    // Loads Grid1 from the active database on a worker thread and returns
    // at once. Grid1 is hidden and lbCount tells the rows read so far until
    // the rows are handed to the list in one step; meanwhile the list goes
    // on holding the rows of the last load whole. A load started while one
    // runs supersedes it: the rows of the older one are never shown.
    // Meanwhile Save, Delete and Export are disabled (they act on the rows
    // shown); Add, the filter's OK and 清除筛选, an import and a database
    // switch start the load again; whatever reads the list (a send's
    // recipients, the filter dialog's bounds) waits for the load.
    void ConfigGrid();
    bool isLoading() const;
    // Returns once no load runs: a running one is waited for and its rows
    // handed over (with its error box, if it failed).
    void waitForLoad();

    // The address list that Grid1 shows: data rows 1 to Rows() - 1, the
    // address in column 1, the company in column 2. Whoever asks for it
    // gets the list of the last load whole: a running load is waited for.
    AddressGrid& grid();
    // The list as it stands, without waiting for a running load.
    const AddressGrid& shownGrid() const { return *m_grid; }

    QTableView* Grid1 = nullptr;
    QLineEdit* txtPM = nullptr; // email
    QLineEdit* txtDJ = nullptr; // company
    QLineEdit* txtDW = nullptr; // product
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdDel = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdSearch = nullptr;
    QPushButton* cmdImport = nullptr; // import addresses from a CSV, text or .xlsx file
    QPushButton* cmdExport = nullptr; // export addresses to CSV or .xlsx
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label5_0 = nullptr;
    QLabel* Label9 = nullptr;
    // Below the grid: the suppressed addresses' mark, the suppression list
    // and the mailbox scan.
    QLabel* lbSuppressed = nullptr;
    QPushButton* cmdSuppression = nullptr; // 屏蔽名单…
    QPushButton* cmdMailboxScan = nullptr; // 读取退信…

    // The suppressed addresses the grid marks (grey, with the reason as
    // tool tip).
    SuppressedMarks& suppressedMarks() { return *m_marks; }
    const SuppressedRowDelegate& suppressedRows() const { return *m_rowDelegate; }
    // Opens the suppression list, without blocking the window.
    void cmdSuppression_Click();
    SuppressionDialog* suppressionDialog() const;
    // Opens the mailbox scan, without blocking the window.
    void cmdMailboxScan_Click();
    MailboxScanDialog* mailboxScanDialog() const;
    // The profiles, passwords and certificates the mailbox scan uses.
    void setMailboxScanSetup(MailboxScanDialog::Setup setup) { m_scanSetup = std::move(setup); }
    // Reads the suppressed addresses again, and says how many there are
    // (after a scan of the mailbox elsewhere, too).
    void refreshMarks();

    // The status line's counters that ConfigGrid writes: lbCount (rows
    // filled) and lbCounts (records of the table).
    void setCounterLabels(QLabel* lbCount, QLabel* lbCounts);

signals:
    // A load has handed its rows over (or failed, after its error box).
    void loadFinished();

private:
    void cmdAdd_Click();
    void cmdDel_Click();
    void cmdSave_Click();
    void cmdImport_Click();
    void cmdExport_Click();
    void Grid1_DblClick();
    void applyEnablingRule();
    void txtDW_Enter();

    void attachGrid();
    void showCursorInView();
    void takeCursorFromView();
    void applyColumnWidths();
    void setCount(QLabel* label, qint64 value);
    void showLoadedRows();
    // Stops every load still reading and waits for it, rows unshown (the
    // grid stays as it was, hidden); true when the newest was running.
    bool stopLoads();
    // The same for the loads that a newer one superseded.
    void stopSupersededLoads();
    enum class OnDuplicate { ClearBox, KeepBox };
    bool passesAddressTests(const Result<bool>& duplicate, OnDuplicate onDuplicate);

    void showMarksCount();

    AppContext& m_context;
    AddressGrid* m_grid = nullptr;
    SuppressedMarks* m_marks = nullptr;
    SuppressedRowDelegate* m_rowDelegate = nullptr;
    QString m_marksDatabase; // the database whose list the marks hold
    QPointer<SuppressionDialog> m_suppression;
    QPointer<MailboxScanDialog> m_scan;
    MailboxScanDialog::Setup m_scanSetup;
    QLabel* m_lbCount = nullptr;
    QLabel* m_lbCounts = nullptr;
    bool m_syncingCursor = false;
    // One load: the rows its worker writes, and its job (last, so that a
    // running worker is waited for before the rows go).
    struct LoadRun {
        GridLoadRows rows;
        // The suppressed addresses, read after the rows when the load is
        // of another database than the marks hold.
        std::optional<Result<SuppressedSet>> marks;
        QString marksDatabase;
        BackgroundJob job;
    };
    std::unique_ptr<LoadRun> m_load; // the newest load
    // Superseded loads still returning; their rows are never shown.
    std::vector<std::unique_ptr<LoadRun>> m_superseded;
};

// The texts of the address panel's messages.
namespace addresstext {
inline const QString kDuplicate =
    QStringLiteral("对不起，该邮件地址已经存在，请修改代码后再添加。");
inline const QString kInvalid = QStringLiteral("对不起，该邮件地址不正确，请修改。");
inline const QString kDuplicateCaption = QStringLiteral("邮件重复");
inline const QString kSelectFirst = QStringLiteral("请先选择E-Mail后,再按删除按钮。    ");
inline const QString kDeleteOneBefore = QStringLiteral("真的删除 [ ");
inline const QString kDeleteOneAfter = QStringLiteral(" ] 吗？    ");
inline const QString kDeleteManyAfter = QStringLiteral(" 及其它邮件地址！ ] 吗？    ");
inline const QString kSaveQuestion = QStringLiteral("真的要更新当前记录吗（Y/N）？    ");
inline const QString kSaveError = QStringLiteral("保存记录错误!    ");
} // namespace addresstext

} // namespace tarvolin::ui
