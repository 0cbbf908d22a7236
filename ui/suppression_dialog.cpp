/*
 * Shows the blocked addresses of one database a page at a time and lets the user search, add,
 * unblock, import and export them. Reads without a search text run on the window's thread; reads
 * with one run in m_search, and imports and exports run in m_job. Both ways of reading fill a Page
 * through readPage and hand it to showRead, which takes over the counts and the offset and
 * rebuilds the rows. The workers leave their results in members that the window reads once
 * finished is signalled. Pages, counts and buttons all follow from m_offset and m_matching.
 */
#include "ui/suppression_dialog.h"

#include "addressbook/transfer/suppression_transfer.h"
#include "app/app_context.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvolin::ui {

using namespace suppressiondialogtext;

namespace {

// How many skipped rows of an import the message names.
constexpr qsizetype kSkippedShown = 20;

} // namespace

// The list must hold at least one address, as front() is taken without a check; cmdRemove_Click
// returns earlier when nothing is selected. One address is named alone. For three, the first is
// named together with the number 3, which includes the one named.
QString suppressiondialogtext::removePrompt(const QStringList& addresses)
{
    const QString named =
        addresses.size() == 1
            ? addresses.front()
            : QStringLiteral("%1 等 %2 个地址").arg(addresses.front()).arg(addresses.size());
    return QStringLiteral("取消屏蔽 %1 的原因 (必填, 记入历史):").arg(named);
}

// A search of nothing but blanks counts as no search. showPage makes the same test to choose how
// to read, so the label and the read agree on what was asked.
QString suppressiondialogtext::counted(qint64 matching, qint64 total, const QString& search)
{
    if (search.trimmed().isEmpty())
        return QStringLiteral("共 %1 个地址").arg(total);
    return QStringLiteral("找到 %1 个 (共 %2 个地址)").arg(matching).arg(total);
}

// m_location is taken once here, so the dialog keeps to the database that was active when it was
// made, even if another becomes active later.
SuppressionDialog::SuppressionDialog(AppContext& context, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_location(activeDatabase(context))
{
    setObjectName(QStringLiteral("SuppressionDialog"));
    setWindowTitle(kTitle);
    resize(760, 440);
    auto* layout = new QVBoxLayout(this);

    auto* searchRow = new QHBoxLayout;
    auto* searchLabel = new QLabel(QStringLiteral("查找:"), this);
    txtSearch = new QLineEdit(this);
    txtSearch->setObjectName(QStringLiteral("txtSearch"));
    txtSearch->setPlaceholderText(QStringLiteral("地址中的文字"));
    txtSearch->setClearButtonEnabled(true);
    lbCount = new QLabel(this);
    lbCount->setObjectName(QStringLiteral("lbCount"));
    cmdPrevious = new QPushButton(QStringLiteral("上一页"), this);
    cmdPrevious->setObjectName(QStringLiteral("cmdPrevious"));
    cmdNext = new QPushButton(QStringLiteral("下一页"), this);
    cmdNext->setObjectName(QStringLiteral("cmdNext"));
    searchRow->addWidget(searchLabel);
    searchRow->addWidget(txtSearch, 1);
    searchRow->addWidget(lbCount);
    searchRow->addWidget(cmdPrevious);
    searchRow->addWidget(cmdNext);
    layout->addLayout(searchRow);

    lstEntries = new QTreeWidget(this);
    lstEntries->setObjectName(QStringLiteral("lstEntries"));
    lstEntries->setRootIsDecorated(false);
    lstEntries->setUniformRowHeights(true);
    lstEntries->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstEntries->setHeaderLabels(transfer::suppressionHeader());
    lstEntries->header()->setStretchLastSection(true);
    layout->addWidget(lstEntries, 1);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const QString& name, const QString& caption) {
        auto* made = new QPushButton(caption, this);
        made->setObjectName(name);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in the
        // search box could then click one of these, such as the one that adds an address.
        made->setAutoDefault(false);
        buttons->addWidget(made);
        return made;
    };
    cmdAdd = button(QStringLiteral("cmdAdd"), QStringLiteral("添加(&A)…"));
    cmdRemove = button(QStringLiteral("cmdRemove"), QStringLiteral("取消屏蔽(&R)…"));
    cmdImport = button(QStringLiteral("cmdImport"), QStringLiteral("导入(&I)…"));
    cmdExport = button(QStringLiteral("cmdExport"), QStringLiteral("导出(&E)…"));
    cmdScan = button(QStringLiteral("cmdScan"), QStringLiteral("读取退信(&M)…"));
    cmdScan->setToolTip(QStringLiteral("从发件人自己的邮箱读取退信和退订回复 (只读)"));
    buttons->addStretch(1);
    cmdClose = button(QStringLiteral("cmdClose"), QStringLiteral("关闭"));
    layout->addLayout(buttons);

    m_searchDelay = new QTimer(this);
    m_searchDelay->setSingleShot(true);
    m_searchDelay->setInterval(250);
    // start() on a running timer begins the interval again, so a read follows 250 ms after the
    // last change of the text and not after each key.
    connect(txtSearch, &QLineEdit::textChanged, m_searchDelay, qOverload<>(&QTimer::start));
    connect(m_searchDelay, &QTimer::timeout, this, [this] {
        // An offset into the old matches means nothing for a new text, so the new search begins at
        // its first page.
        m_offset = 0;
        showPage();
    });
    connect(cmdPrevious, &QPushButton::clicked, this, [this] {
        m_offset = std::max<qint64>(0, m_offset - kPageSize);
        showPage();
    });
    connect(cmdNext, &QPushButton::clicked, this, [this] {
        // There is no upper bound here: applyEnablingRule turns the button off on the last page,
        // and readPage brings an offset past the end back to the last page.
        m_offset += kPageSize;
        showPage();
    });
    connect(lstEntries, &QTreeWidget::itemSelectionChanged, this,
            &SuppressionDialog::applyEnablingRule);
    connect(cmdAdd, &QPushButton::clicked, this, &SuppressionDialog::cmdAdd_Click);
    connect(cmdRemove, &QPushButton::clicked, this, &SuppressionDialog::cmdRemove_Click);
    connect(cmdImport, &QPushButton::clicked, this, &SuppressionDialog::cmdImport_Click);
    connect(cmdExport, &QPushButton::clicked, this, &SuppressionDialog::cmdExport_Click);
    // The dialog does no mailbox reading itself; it passes the click on as a signal, and the owner
    // can call refresh() when the list has changed.
    connect(cmdScan, &QPushButton::clicked, this, &SuppressionDialog::scanRequested);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
    connect(&m_job, &BackgroundJob::finished, this, &SuppressionDialog::jobFinished);
    // A result is shown only if it still answers the text in the box. When the text has changed,
    // or showPage was called meanwhile, the result is dropped and the page read again. This relies
    // on m_search no longer counting as running when finished arrives; otherwise showPage would
    // just set m_searchAgain once more.
    connect(&m_search, &BackgroundJob::finished, this, [this] {
        if (m_searchAgain || m_searchText != txtSearch->text()) {
            m_searchAgain = false;
            showPage();
            return;
        }
        showRead(m_searchRead, m_searchText);
    });
    // The first read needs every widget above to exist. The search box is still empty, so it runs
    // at once and the dialog opens with its rows filled.
    showPage();
}

SuppressionDialog::~SuppressionDialog() = default;

// The database lives only for the length of this call, so use must not keep the list. True means
// that the database was opened, not that use succeeded: errors inside use have to be reported
// there, and callers learn the outcome through variables they capture.
bool SuppressionDialog::withList(const QString& title,
                                 const std::function<void(SuppressionList&)>& use)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(m_location);
    if (!database) {
        m_context.dialogs().reportError(
            title,
            QStringLiteral("%1 %2: %3").arg(kOpenFailed, m_location.path, database.error().text));
        return false;
    }
    SuppressionList list(**database);
    use(list);
    return true;
}

void SuppressionDialog::refresh()
{
    showPage();
}

// Static, so that it touches no member and can run on the worker thread as well as on the
// window's. A failure leaves its text in problem; if counting fails, the counts stay 0 and there
// are no entries.
SuppressionDialog::Page SuppressionDialog::readPage(SuppressionList& list, const QString& search,
                                                    qint64 offset)
{
    Page page;
    const Result<qint64> total = list.count();
    const Result<qint64> matching = list.countMatching(search);
    if (!total || !matching) {
        page.problem = !total ? total.error().text : matching.error().text;
        return page;
    }
    page.total = *total;
    page.matching = *matching;
    // An offset past the matches, as after the last page was emptied by removals, goes back to the
    // start of the last page. With 1000 matches and offset 1000, 999 / 500 * 500 gives 500, the
    // page of 501 to 1000. With no matches, -1 / 500 rounds to 0, so the offset is 0.
    page.offset = offset >= page.matching
                      ? std::max<qint64>(0, (page.matching - 1) / kPageSize * kPageSize)
                      : offset;
    Result<QList<SuppressionEntry>> entries = list.find(search, page.offset, kPageSize);
    if (!entries)
        page.problem = entries.error().text;
    else
        page.entries = std::move(*entries);
    return page;
}

// Reads the page at m_offset for the text now in the box. While a search runs, neither branch
// reads: m_searchAgain is set and the finished handler calls this again, so an older result cannot
// land on top of a newer page.
void SuppressionDialog::showPage()
{
    const QString search = txtSearch->text();
    if (search.trimmed().isEmpty()) {
        if (m_search.isRunning()) {
            m_searchAgain = true;
            return;
        }
        Page page;
        if (!withList(kTitle,
                      [&](SuppressionList& list) { page = readPage(list, search, m_offset); }))
            return;
        showRead(page, search);
        return;
    }
    if (m_search.isRunning()) {
        m_searchAgain = true;
        return;
    }
    // Kept to be compared with the box when the search ends. The worker gets its own copies of the
    // text, the location and the offset, because the members may change while it reads.
    m_searchText = search;
    const DatabaseLocation location = m_location;
    const qint64 offset = m_offset;
    lbCount->setText(QStringLiteral("正在查找…"));
    m_search.start([this, location, search, offset](JobControl&) {
        // The worker opens a database of its own and shares none with the window's thread. An open
        // failure travels in problem, since a dialog may be shown only from the window's thread;
        // showRead reports it.
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        if (!database) {
            m_searchRead = Page();
            m_searchRead.problem = database.error().text;
            return;
        }
        SuppressionList list(**database);
        m_searchRead = readPage(list, search, offset);
    });
    // Must come after start(), as the rule asks whether a search is running. Paging and removal
    // then stay off while the rows on screen belong to an earlier read.
    applyEnablingRule();
}

// Also called with a failed page: the error is told first, then the list is emptied or left
// without rows, so that old rows do not stand under new counts.
void SuppressionDialog::showRead(const Page& page, const QString& search)
{
    if (!page.problem.isEmpty())
        m_context.dialogs().reportError(QStringLiteral("无法读取屏蔽名单"), page.problem);
    m_total = page.total;
    m_matching = page.matching;
    // readPage may have moved the offset back, so the member takes the offset that was really
    // read. The paging buttons and the range in the label are worked out from it.
    m_offset = page.offset;
    lstEntries->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(page.entries.size());
    for (const SuppressionEntry& entry : page.entries) {
        QStringList fields = transfer::suppressionFields(entry);
        // Column 2 is the date; the list shows it in local time to the minute, in place of the
        // text that the import and export fields carry.
        fields[2] = entry.added.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        items.append(new QTreeWidgetItem(fields));
    }
    lstEntries->addTopLevelItems(items);
    // The columns as wide as their texts, with a little room between them.
    for (int column = 0; column < 3; ++column) {
        lstEntries->resizeColumnToContents(column);
        lstEntries->setColumnWidth(column, lstEntries->columnWidth(column) + 12);
    }
    // The range is added only when the matches do not fit on one page. With 1200 matches and
    // offset 1000, 200 entries are read and the label says 1001-1200.
    QString counts = counted(m_matching, m_total, search);
    if (m_matching > kPageSize)
        counts += QStringLiteral(", 显示第 %1-%2 个")
                      .arg(m_offset + 1)
                      .arg(m_offset + qint64(page.entries.size()));
    lbCount->setText(counts);
    applyEnablingRule();
}

// Has to be called after anything it looks at changes: a job or search starting, a new page, the
// selection. A job turns off all but closing and scanning. A search turns off only paging and
// removal, so the text can still be edited.
void SuppressionDialog::applyEnablingRule()
{
    const bool idle = !m_job.isRunning();
    const bool paging = idle && !m_search.isRunning();
    cmdPrevious->setEnabled(paging && m_offset > 0);
    // There is a next page only if a match lies beyond this one: with 1000 matches at offset 500,
    // 1000 < 1000 is false and the button is off.
    cmdNext->setEnabled(paging && m_offset + kPageSize < m_matching);
    cmdAdd->setEnabled(idle);
    cmdRemove->setEnabled(paging && !lstEntries->selectedItems().isEmpty());
    cmdImport->setEnabled(idle);
    cmdExport->setEnabled(idle);
    txtSearch->setEnabled(idle);
}

void SuppressionDialog::cmdAdd_Click()
{
    InputRequest request;
    request.prompt = kAddPrompt;
    request.title = kAddTitle;
    const std::optional<QString> typed = m_context.dialogs().inputText(request);
    if (!typed || typed->trimmed().isEmpty())
        return;
    SuppressionEntry entry;
    entry.address = typed->trimmed();
    entry.reason = SuppressionReason::Manual;
    // Stays false if the database cannot be opened, if adding fails or if the address is already
    // there, so the result of withList need not be looked at.
    bool changed = false;
    withList(kAddTitle, [&](SuppressionList& list) {
        const Result<qint64> added = list.add(entry);
        if (!added) {
            m_context.dialogs().message({added.error().text, MessageIcon::Exclamation, kAddTitle,
                                         MessageButtons::Ok, std::nullopt});
            return;
        }
        // Zero means that nothing was added because the address is listed already. The entry kept
        // in the list may have another reason than Manual, so it is looked up for the message; if
        // that fails, the reason of the new entry is named.
        if (*added == 0) {
            const Result<std::optional<SuppressionEntry>> kept = list.lookup(entry.address);
            const QString reason = kept && *kept ? suppressionReasonText((*kept)->reason)
                                                 : suppressionReasonText(entry.reason);
            m_context.dialogs().message(
                {QStringLiteral("%1 已在屏蔽名单中 (%2)").arg(entry.address, reason),
                 MessageIcon::Information, kAddTitle, MessageButtons::Ok, std::nullopt});
            return;
        }
        changed = true;
    });
    if (!changed)
        return;
    // The box is set to the new address so that the list shows it. Its signals are held back
    // because showPage is called right below; textChanged would start the delay and read the same
    // page a second time.
    txtSearch->blockSignals(true);
    txtSearch->setText(entry.address);
    txtSearch->blockSignals(false);
    m_offset = 0;
    showPage();
    emit listChanged();
}

void SuppressionDialog::cmdRemove_Click()
{
    // The addresses are copied as text before the prompt, so the rows are not needed any more when
    // the answer comes.
    QStringList addresses;
    for (const QTreeWidgetItem* item : lstEntries->selectedItems())
        addresses.append(item->text(0));
    if (addresses.isEmpty()) {
        m_context.dialogs().message({kSelectFirst, MessageIcon::Information, kRemoveTitle,
                                     MessageButtons::Ok, std::nullopt});
        return;
    }
    InputRequest request;
    request.prompt = removePrompt(addresses);
    request.title = kRemoveTitle;
    const std::optional<QString> why = m_context.dialogs().inputText(request);
    // Cancelling ends quietly, while an empty or blank reason is answered with a message, as a
    // removal must carry one.
    if (!why)
        return;
    if (why->trimmed().isEmpty()) {
        m_context.dialogs().message({suppressiontext::kNoWhy, MessageIcon::Exclamation,
                                     kRemoveTitle, MessageButtons::Ok, std::nullopt});
        return;
    }
    qint64 removed = 0;
    withList(kRemoveTitle, [&](SuppressionList& list) {
        // Stops at the first failure. Addresses removed before it stay counted, so listChanged is
        // still emitted for them. An address for which remove() gives false is not counted and
        // does not stop the loop.
        for (const QString& address : std::as_const(addresses)) {
            const Result<bool> done = list.remove(address, *why);
            if (!done) {
                m_context.dialogs().reportError(kRemoveTitle, done.error().text);
                return;
            }
            removed += *done ? 1 : 0;
        }
    });
    showPage();
    if (removed > 0)
        emit listChanged();
}

void SuppressionDialog::cmdImport_Click()
{
    FileDialogRequest request;
    request.title = kImportTitle;
    request.filter =
        QStringLiteral("表格文件 (*.csv;*.txt;*.xlsx)|*.csv;*.txt;*.xlsx|所有文件 (*.*)|*.*");
    request.fileMustExist = true;
    const std::optional<QString> path = m_context.dialogs().openFile(request);
    if (!path)
        return;
    const QString file = *path;
    startJob(
        kImportTitle, QStringLiteral("正在导入 %1 …").arg(file),
        [file](SuppressionList& list) -> Result<QString> {
            const Result<transfer::SuppressionImport> imported =
                transfer::importSuppressionList(list, file);
            if (!imported)
                return failure(imported.error().text);
            QString text = transfer::importSummary(*imported);
            // With 25 skipped rows, the first 20 are named and a line with an ellipsis follows;
            // with exactly 20 there is no ellipsis.
            for (qsizetype i = 0; i < imported->skipped.size() && i < kSkippedShown; ++i)
                text += QStringLiteral("\n  跳过 ") + imported->skipped[i];
            if (imported->skipped.size() > kSkippedShown)
                text += QStringLiteral("\n  …");
            return text;
        },
        true);
}

void SuppressionDialog::cmdExport_Click()
{
    FileDialogRequest request;
    request.title = kExportTitle;
    request.filter = QStringLiteral("CSV 文件 (UTF-8)|*.csv|Excel 工作簿|*.xlsx");
    request.initialPath = QStringLiteral("屏蔽名单.csv");
    request.confirmOverwrite = true;
    request.defaultSuffix = QStringLiteral("csv");
    const std::optional<QString> path = m_context.dialogs().saveFile(request);
    if (!path)
        return;
    const QString file = *path;
    startJob(
        kExportTitle, QStringLiteral("正在导出到 %1 …").arg(file),
        [file](SuppressionList& list) -> Result<QString> {
            // The format is worked out from the path and not from the filter picked in the dialog,
            // so the suffix the user types decides.
            const Result<qint64> written =
                transfer::exportSuppressionList(list, file, transfer::exportFormatForPath(file));
            if (!written)
                return failure(written.error().text);
            return transfer::exportSummary(*written, file);
        },
        false);
}

// Expects that no job is running, since the three job members are overwritten without a check;
// applyEnablingRule keeps the import and export buttons off meanwhile. work runs on the worker
// thread and must not touch widgets, which is why the callers capture just the file name. changes
// says whether success is to be followed by listChanged.
void SuppressionDialog::startJob(const QString& title, const QString& running,
                                 std::function<Result<QString>(SuppressionList&)> work,
                                 bool changes)
{
    m_jobTitle = title;
    m_jobChanges = changes;
    m_jobResult = QString();
    const DatabaseLocation location = m_location;
    m_job.start([this, location, work = std::move(work)](JobControl&) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        if (!database) {
            m_jobResult = failure(
                QStringLiteral("%1 %2: %3").arg(kOpenFailed, location.path, database.error().text));
            return;
        }
        SuppressionList list(**database);
        m_jobResult = work(list);
    });
    // Stands in the count label until the next read puts the counts back.
    lbCount->setText(running);
    applyEnablingRule();
}

// Runs on the window's thread after the worker has written m_jobResult. The first page is read
// again after failures too, which also replaces the progress text. listChanged follows for a
// successful import but not for an export.
void SuppressionDialog::jobFinished()
{
    if (m_jobResult)
        m_context.dialogs().message(
            {*m_jobResult, MessageIcon::Information, m_jobTitle, MessageButtons::Ok, std::nullopt});
    else
        m_context.dialogs().reportError(m_jobTitle, m_jobResult.error().text);
    m_offset = 0;
    showPage();
    if (m_jobChanges && m_jobResult)
        emit listChanged();
}

} // namespace tarvolin::ui
