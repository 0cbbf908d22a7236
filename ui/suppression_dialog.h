#pragma once

#include "addressbook/address_records.h"
#include "addressbook/suppression_list.h"
#include "app/background_job.h"
#include "app/result.h"

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace tarvolin {
class AppContext;
} // namespace tarvolin

namespace tarvolin::ui {

// The suppression list (屏蔽名单) of the database in use: its addresses with
// reason and date, a page at a time, with the count and a search; adding by
// hand, removing (with the reason, kept in the list's history), import and
// export in the formats of "tarvolin-cli suppress", and the mailbox scan a
// button away. Imports and exports run on a worker thread.
class SuppressionDialog final : public QDialog {
    Q_OBJECT
public:
    SuppressionDialog(AppContext& context, QWidget* parent);
    ~SuppressionDialog() override;

    static constexpr qint64 kPageSize = 500;

    QLineEdit* txtSearch = nullptr;
    QLabel* lbCount = nullptr;         // "共 N 个地址", or what the search found
    QTreeWidget* lstEntries = nullptr; // 邮件地址, 原因, 日期, 证据
    QPushButton* cmdPrevious = nullptr;
    QPushButton* cmdNext = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdImport = nullptr;
    QPushButton* cmdExport = nullptr;
    QPushButton* cmdScan = nullptr; // 读取退信…
    QPushButton* cmdClose = nullptr;

    // Reads the page shown again (after a change made elsewhere).
    void refresh();
    void cmdAdd_Click();
    void cmdRemove_Click();
    void cmdImport_Click();
    void cmdExport_Click();
    // Whether an import or export is running; waits for one (tests).
    bool isBusy() const { return m_job.isRunning(); }
    void waitForJob() { m_job.waitForFinished(); }
    // Whether a search is being read (a search goes over the whole list,
    // beside the window).
    bool isSearching() const { return m_search.isRunning(); }

signals:
    // The list has changed (an address added, removed or imported).
    void listChanged();
    // 读取退信… was clicked.
    void scanRequested();

private:
    // Opens the database and hands the list to use; false after telling
    // why it could not be opened.
    bool withList(const QString& title, const std::function<void(SuppressionList&)>& use);
    // A page of the list as read: the counts and the entries.
    struct Page {
        qint64 total = 0;
        qint64 matching = 0;
        qint64 offset = 0;
        QList<SuppressionEntry> entries;
        QString problem;
    };
    static Page readPage(SuppressionList& list, const QString& search, qint64 offset);
    // Reads the page: at once without a search, else beside the window.
    void showPage();
    void showRead(const Page& page, const QString& search);
    void applyEnablingRule();
    void startJob(const QString& title, const QString& running,
                  std::function<Result<QString>(SuppressionList&)> work, bool changes);
    void jobFinished();

    AppContext& m_context;
    DatabaseLocation m_location;
    qint64 m_offset = 0;
    qint64 m_matching = 0;
    qint64 m_total = 0;
    QTimer* m_searchDelay = nullptr;
    BackgroundJob m_search;
    Page m_searchRead;          // what the search hands back
    QString m_searchText;       // the text it looks for
    bool m_searchAgain = false; // the text or the list changed meanwhile
    BackgroundJob m_job;
    // What the running job hands back, read after it finished.
    QString m_jobTitle;
    bool m_jobChanges = false;
    Result<QString> m_jobResult = QString();
};

namespace suppressiondialogtext {
inline const QString kTitle = QStringLiteral("屏蔽名单");
inline const QString kAddTitle = QStringLiteral("添加到屏蔽名单");
inline const QString kAddPrompt = QStringLiteral("要屏蔽的邮件地址 (不再向它发送):");
inline const QString kRemoveTitle = QStringLiteral("取消屏蔽");
inline const QString kSelectFirst = QStringLiteral("请先在名单中选择要取消屏蔽的地址。");
inline const QString kImportTitle = QStringLiteral("导入屏蔽名单");
inline const QString kExportTitle = QStringLiteral("导出屏蔽名单");
inline const QString kOpenFailed = QStringLiteral("无法打开地址库");
QString removePrompt(const QStringList& addresses);
QString counted(qint64 matching, qint64 total, const QString& search);
} // namespace suppressiondialogtext

} // namespace tarvolin::ui
