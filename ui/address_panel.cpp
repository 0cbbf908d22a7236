#include "ui/address_panel.h"

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "addressbook/address_records.h"
#include "addressbook/address_validation.h"
#include "app/app_context.h"
#include "app/conversions.h"
#include "ui/export_dialog.h"
#include "ui/import_dialog.h"
#include "ui/suppressed_marks.h"
#include "ui/suppression_dialog.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyle>
#include <QTableView>

#include <utility>

namespace tarvolin::ui {

namespace {
const QString kEmail = QStringLiteral("email");
const QString kCompany = QStringLiteral("company");
const QString kProduct = QStringLiteral("product");
const QString kMailList = QStringLiteral("MailList");

// The ID column always has room for this many digits; the last column
// keeps at least this width for it.
constexpr int kIdDigits = 7;
constexpr int kLastColumnMinimumTwips = 1200;
} // namespace

AddressPanel::AddressPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
    , m_grid(new AddressGrid(this))
{
    setObjectName(QStringLiteral("pic1"));

    Grid1 = new QTableView(this);
    Grid1->setObjectName(QStringLiteral("Grid1"));
    Grid1->setGeometry(twipsRect(105, 150, 9510, 3195));
    Grid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid1->setSelectionBehavior(QAbstractItemView::SelectItems);
    Grid1->setSelectionMode(QAbstractItemView::ContiguousSelection);
    Grid1->setWordWrap(false);
    Grid1->verticalHeader()->hide();
    Grid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Grid1->verticalHeader()->setDefaultSectionSize(px(255));
    Grid1->horizontalHeader()->setHighlightSections(false);
    Grid1->horizontalHeader()->setMinimumSectionSize(px(150));

    Label2 = makeLabel(this, QStringLiteral("Label2"), QStringLiteral("邮件地址"),
                       twipsRect(165, 3840, 1305, 255));
    Label3 = makeLabel(this, QStringLiteral("Label3"), QStringLiteral("单位名称"),
                       twipsRect(3585, 3840, 1305, 255));
    Label5_0 = makeLabel(this, QStringLiteral("Label5(0)"), QStringLiteral("经营范围 "),
                         twipsRect(6720, 3840, 1305, 255));

    txtPM = makeLineEdit(this, QStringLiteral("txtPM"), 50, twipsRect(135, 4095, 3345, 300));
    txtDJ = makeLineEdit(this, QStringLiteral("txtDJ"), 50, twipsRect(3585, 4095, 3030, 300));
    txtDW = makeLineEdit(this, QStringLiteral("txtDW"), 50, twipsRect(6720, 4095, 2865, 300));

    cmdAdd = makePictureButton(this, QStringLiteral("cmdAdd"), QStringLiteral("add"),
                               QStringLiteral("添加"), twipsRect(135, 4530, 1080, 405));
    cmdDel = makePictureButton(this, QStringLiteral("cmdDel"), QStringLiteral("delete"),
                               QStringLiteral("删除"), twipsRect(1275, 4530, 1080, 405));
    cmdSave = makePictureButton(this, QStringLiteral("cmdSave"), QStringLiteral("save"),
                                QStringLiteral("保存"), twipsRect(2565, 4530, 1080, 405));
    cmdSearch = makePictureButton(this, QStringLiteral("cmdSearch"), QStringLiteral("filter"),
                                  QStringLiteral("筛选"), twipsRect(3705, 4530, 1080, 405));
    cmdImport = makePictureButton(this, QStringLiteral("cmdImport"), QStringLiteral("import"),
                                  QStringLiteral("导入地址"), twipsRect(4845, 4530, 1080, 405));
    cmdExport = makePictureButton(this, QStringLiteral("cmdExport"), QStringLiteral("export"),
                                  QStringLiteral("导出地址"), twipsRect(5985, 4530, 1080, 405));
    cmdAdd->setEnabled(false);
    cmdSave->setEnabled(false);

    // Beside the six buttons the hint takes two lines.
    Label9 = makeLabel(this, QStringLiteral("Label9"),
                       QStringLiteral("修改邮件地址：双击须修改邮件,然后按保存按钮。"),
                       twipsRect(7185, 4500, 2430, 465));
    Label9->setWordWrap(true);

    // The strip between the grid and the edit boxes.
    lbSuppressed =
        makeLabel(this, QStringLiteral("lbSuppressed"), QString(), twipsRect(165, 3420, 6900, 270));
    cmdSuppression = makeTextButton(this, QStringLiteral("cmdSuppression"),
                                    QStringLiteral("屏蔽名单…"), twipsRect(7185, 3390, 1170, 330));
    cmdSuppression->setToolTip(
        QStringLiteral("不再发送的地址: 退订、退信、手动添加的; 添加、取消、导入、导出"));
    cmdMailboxScan = makeTextButton(this, QStringLiteral("cmdMailboxScan"),
                                    QStringLiteral("读取退信…"), twipsRect(8445, 3390, 1170, 330));
    cmdMailboxScan->setToolTip(
        QStringLiteral("从发件人自己的邮箱读取退信和退订回复, 把这些地址加入屏蔽名单"));
    m_marks = new SuppressedMarks([this] { return activeDatabase(m_context); }, this);
    m_rowDelegate = new SuppressedRowDelegate(*m_marks, 1, this);
    Grid1->setItemDelegate(m_rowDelegate);
    connect(m_marks, &SuppressedMarks::changed, this, [this] {
        showMarksCount();
        Grid1->viewport()->update();
    });
    connect(cmdSuppression, &QPushButton::clicked, this, &AddressPanel::cmdSuppression_Click);
    connect(cmdMailboxScan, &QPushButton::clicked, this, &AddressPanel::cmdMailboxScan_Click);

    for (QLineEdit* box : {txtPM, txtDJ, txtDW})
        selectAllOnFocus(box);
    connect(txtPM, &QLineEdit::textChanged, this, &AddressPanel::applyEnablingRule);
    connect(txtDJ, &QLineEdit::textChanged, this, &AddressPanel::applyEnablingRule);
    connect(txtPM, &QLineEdit::returnPressed, txtDJ, [this] { txtDJ->setFocus(); });
    connect(txtDJ, &QLineEdit::returnPressed, txtDW, [this] { txtDW->setFocus(); });
    connect(txtDW, &QLineEdit::returnPressed, this, &AddressPanel::txtDW_Enter);

    connect(cmdAdd, &QPushButton::clicked, this, &AddressPanel::cmdAdd_Click);
    connect(cmdDel, &QPushButton::clicked, this, &AddressPanel::cmdDel_Click);
    connect(cmdSave, &QPushButton::clicked, this, &AddressPanel::cmdSave_Click);
    connect(cmdImport, &QPushButton::clicked, this, &AddressPanel::cmdImport_Click);
    connect(cmdExport, &QPushButton::clicked, this, &AddressPanel::cmdExport_Click);
    connect(Grid1, &QTableView::doubleClicked, this, &AddressPanel::Grid1_DblClick);

    connect(m_grid, &AddressGrid::cursorChanged, this, &AddressPanel::showCursorInView);
    connect(m_grid, &AddressGrid::columnWidthChanged, this, &AddressPanel::applyColumnWidths);
    attachGrid();
}

AddressPanel::~AddressPanel() = default;

void AddressPanel::setCounterLabels(QLabel* lbCount, QLabel* lbCounts)
{
    m_lbCount = lbCount;
    m_lbCounts = lbCounts;
}

void AddressPanel::setCount(QLabel* label, qint64 value)
{
    if (label)
        label->setText(QString::number(value));
}

// ---- the grid and its view ------------------------------------------------

// Sets the view's model; the view makes a new selection model each time and
// keeps the old one, which goes here.
static void setViewModel(QTableView* view, QAbstractItemModel* model)
{
    QItemSelectionModel* old = view->selectionModel();
    view->setModel(model);
    if (old && old != view->selectionModel())
        old->deleteLater();
}

void AddressPanel::attachGrid()
{
    setViewModel(Grid1, m_grid);
    connect(Grid1->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &AddressPanel::takeCursorFromView);
    connect(Grid1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AddressPanel::takeCursorFromView);
    applyColumnWidths();
    showCursorInView();
}

void AddressPanel::applyColumnWidths()
{
    for (int col = 0; col < m_grid->Cols(); ++col)
        Grid1->setColumnWidth(col, px(m_grid->ColWidth(col)));
    // The ID column is wide enough for the IDs it holds, seven digits at
    // least, so that none is cut to "…"; the last column gives up the width
    // it takes beyond its own, so that the list still fits the grid.
    const int digits = std::max(kIdDigits, m_grid->widestId());
    const int margin = Grid1->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Grid1);
    const int idWidth =
        Grid1->fontMetrics().horizontalAdvance(QString(digits, u'0')) + 2 * (margin + 1) + 4;
    const int extra = idWidth - px(m_grid->ColWidth(0));
    if (extra <= 0)
        return;
    const int last = m_grid->Cols() - 1;
    Grid1->setColumnWidth(0, idWidth);
    Grid1->setColumnWidth(last,
                          std::max(px(kLastColumnMinimumTwips), Grid1->columnWidth(last) - extra));
}

// Shows the grid's current cell and selection in the view.
void AddressPanel::showCursorInView()
{
    QItemSelectionModel* selection = Grid1->selectionModel();
    if (!selection || m_syncingCursor)
        return;
    m_syncingCursor = true;
    const AddressGrid& grid = *m_grid;
    if (grid.Row() >= 1) {
        const QModelIndex current = grid.index(grid.Row() - 1, grid.Col());
        selection->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
        const QModelIndex corner = grid.index(std::max(grid.RowSel(), 1) - 1, grid.ColSel());
        selection->select(QItemSelection(current, corner), QItemSelectionModel::ClearAndSelect);
    } else {
        selection->clear();
    }
    m_syncingCursor = false;
}

// Takes the cell and selection that the user placed in the view: the cell
// where the selection started is the current cell (Row, Col), the cell the
// user moved to is the other corner (RowSel, ColSel).
void AddressPanel::takeCursorFromView()
{
    if (m_syncingCursor)
        return;
    const QModelIndex current = Grid1->selectionModel()->currentIndex();
    if (!current.isValid())
        return;
    int anchorRow = current.row();
    int anchorCol = current.column();
    const QItemSelection selected = Grid1->selectionModel()->selection();
    for (const QItemSelectionRange& range : selected) {
        if (!range.contains(current))
            continue;
        anchorRow = current.row() == range.top() ? range.bottom() : range.top();
        anchorCol = current.column() == range.left() ? range.right() : range.left();
        break;
    }
    m_syncingCursor = true;
    m_grid->setCursor(anchorRow + 1, anchorCol, current.row() + 1, current.column());
    m_syncingCursor = false;
}

void AddressPanel::ConfigGrid()
{
    // A newer load supersedes one that runs: the older one is told to stop
    // (at its next report; it may be waiting for the database) and is not
    // waited for; its rows are never shown.
    std::erase_if(m_superseded, [](const auto& run) { return !run->job.isRunning(); });
    if (m_load && m_load->job.isRunning()) {
        m_load->job.disconnect(this);
        m_load->job.cancel();
        m_superseded.push_back(std::move(m_load));
    }
    m_load = std::make_unique<LoadRun>();
    LoadRun* run = m_load.get();
    connect(&run->job, &BackgroundJob::progressed, this,
            [this, run] { setCount(m_lbCount, run->job.progress().done); });
    connect(&run->job, &BackgroundJob::finished, this, &AddressPanel::showLoadedRows);

    Grid1->setVisible(false);
    // The worker reads with what the state says now, and touches neither
    // the state nor the list. The marks follow the database: read again,
    // after the rows, when it is another one.
    const GridLoadRequest request = gridLoadRequest(m_context.state);
    const DatabaseLocation marks = activeDatabase(m_context);
    const bool readMarks = marks.path != m_marksDatabase;
    run->marksDatabase = marks.path;
    run->job.start([run, request, marks, readMarks](JobControl& control) {
        run->rows = readGridRows(
            request, [&control](qint64 read, qint64 kept) { return control.report(kept, read); });
        if (readMarks && !control.cancelled())
            run->marks = SuppressedMarks::read(marks);
    });
    applyEnablingRule();
}

void AddressPanel::stopSupersededLoads()
{
    for (const std::unique_ptr<LoadRun>& run : m_superseded)
        run->job.cancelAndWait();
    m_superseded.clear();
}

bool AddressPanel::stopLoads()
{
    stopSupersededLoads();
    if (!isLoading())
        return false;
    m_load->job.disconnect(this);
    m_load->job.cancelAndWait();
    m_load.reset();
    applyEnablingRule();
    return true;
}

bool AddressPanel::isLoading() const
{
    return m_load && m_load->job.isRunning();
}

void AddressPanel::waitForLoad()
{
    if (m_load)
        m_load->job.waitForFinished();
}

AddressGrid& AddressPanel::grid()
{
    waitForLoad();
    return *m_grid;
}

void AddressPanel::showLoadedRows()
{
    applyEnablingRule();
    GridLoadRows loaded = std::exchange(m_load->rows, {});
    if (loaded.read.stopped)
        return;
    if (m_load->marks) {
        m_marksDatabase = m_load->marksDatabase;
        m_marks->take(std::move(*m_load->marks));
        m_load->marks.reset();
    }
    const GridLoadOutcome outcome = showGridRows(m_context.state, *m_grid, std::move(loaded));
    applyColumnWidths();
    setCount(m_lbCount, outcome.count);
    if (outcome.counts)
        setCount(m_lbCounts, *outcome.counts);
    if (!outcome.result) {
        // The grid stays hidden until a load succeeds.
        m_context.dialogs().reportError(gridtext::kLoadError, outcome.result.error().text);
        emit loadFinished();
        return;
    }
    Grid1->setVisible(true);
    m_grid->setCursor(1, 1, 1, 3);
    showCursorInView();
    emit loadFinished();
}

// ---- the suppressed addresses ----------------------------------------------

void AddressPanel::refreshMarks()
{
    m_marks->refresh();
}

void AddressPanel::showMarksCount()
{
    if (!m_marks->problem().isEmpty()) {
        lbSuppressed->setText(QStringLiteral("无法读取屏蔽名单: %1").arg(m_marks->problem()));
        return;
    }
    lbSuppressed->setText(
        m_marks->size() == 0
            ? QString()
            : QStringLiteral("屏蔽名单中有 %1 个地址; 灰色的地址在名单中, 发送时不发给它们。")
                  .arg(m_marks->size()));
}

SuppressionDialog* AddressPanel::suppressionDialog() const
{
    return m_suppression;
}

MailboxScanDialog* AddressPanel::mailboxScanDialog() const
{
    return m_scan;
}

void AddressPanel::cmdSuppression_Click()
{
    if (m_suppression) {
        m_suppression->raise();
        m_suppression->activateWindow();
        return;
    }
    m_suppression = new SuppressionDialog(m_context, this);
    m_suppression->setAttribute(Qt::WA_DeleteOnClose);
    m_suppression->setWindowFlag(Qt::Window);
    connect(m_suppression, &SuppressionDialog::listChanged, this, &AddressPanel::refreshMarks);
    connect(m_suppression, &SuppressionDialog::scanRequested, this,
            &AddressPanel::cmdMailboxScan_Click);
    m_suppression->show();
}

void AddressPanel::cmdMailboxScan_Click()
{
    if (m_scan) {
        m_scan->show();
        m_scan->raise();
        m_scan->activateWindow();
        return;
    }
    m_scan = new MailboxScanDialog(m_context, m_scanSetup, this);
    m_scan->setAttribute(Qt::WA_DeleteOnClose);
    m_scan->setWindowFlag(Qt::Window);
    connect(m_scan, &MailboxScanDialog::scanFinished, this, [this] {
        refreshMarks();
        if (m_suppression)
            m_suppression->refresh();
    });
    m_scan->show();
}

// ---- editing --------------------------------------------------------------

void AddressPanel::applyEnablingRule()
{
    const bool enabled = !txtPM->text().isEmpty() && !txtDJ->text().isEmpty();
    cmdAdd->setEnabled(enabled);
    // Changing, deleting and exporting act on the rows shown, which a
    // running load is about to replace (the grid is hidden meanwhile).
    const bool listShown = !isLoading();
    cmdSave->setEnabled(enabled && listShown);
    cmdDel->setEnabled(listShown);
    cmdExport->setEnabled(listShown);
}

void AddressPanel::txtDW_Enter()
{
    if (cmdAdd->isEnabled()) {
        cmdAdd_Click();
        return;
    }
    if (txtPM->text().isEmpty())
        txtPM->setFocus();
    else
        txtDJ->setFocus();
}

// The tests a new or changed address passes, with the messages of adding:
// the duplicate test (one that could not be made is reported as such and the
// boxes keep what the user typed), then the address test. False once a
// message has been shown.
bool AddressPanel::passesAddressTests(const Result<bool>& duplicate, OnDuplicate onDuplicate)
{
    DialogService& dialogs = m_context.dialogs();
    if (!duplicate) {
        dialogs.reportError(recordtext::kLookupError, duplicate.error().text);
        txtPM->setFocus();
        return false;
    }
    if (*duplicate) {
        dialogs.message({addresstext::kDuplicate, MessageIcon::Information,
                         addresstext::kDuplicateCaption, MessageButtons::Ok, std::nullopt});
        if (onDuplicate == OnDuplicate::ClearBox)
            txtPM->clear();
        txtPM->setFocus();
        return false;
    }
    if (!IsValidEmail(txtPM->text())) {
        dialogs.message({addresstext::kInvalid, MessageIcon::Information,
                         addresstext::kDuplicateCaption, MessageButtons::Ok, std::nullopt});
        txtPM->setFocus();
        return false;
    }
    return true;
}

void AddressPanel::cmdAdd_Click()
{
    DialogService& dialogs = m_context.dialogs();
    const Result<bool> duplicate =
        findRecord(activeDatabase(m_context), trimSpaces(txtPM->text()), kEmail, kMailList);
    if (!passesAddressTests(duplicate, OnDuplicate::ClearBox))
        return;
    // A load still reading holds the database, which the insert would meet
    // as another program's lock; its rows are about to be stale anyway.
    const bool stopped = stopLoads();
    // After a refused insert the database is as it was: the grid stays, and
    // so do the boxes, for another try.
    const Result<> inserted =
        insertRecord(activeDatabase(m_context), txtPM->text(), kEmail, txtDJ->text(), kCompany,
                     txtDW->text(), kProduct, kMailList);
    if (!inserted) {
        if (stopped)
            ConfigGrid();
        dialogs.reportError(recordtext::kInsertError, inserted.error().text);
        txtPM->setFocus();
        return;
    }
    ConfigGrid();
    txtPM->clear();
    txtDJ->clear();
    txtDW->clear();
    txtPM->setFocus();
}

void AddressPanel::cmdDel_Click()
{
    AddressGrid& grid = this->grid();
    DialogService& dialogs = m_context.dialogs();
    const QString text = grid.Text();
    if (text.isEmpty()) {
        dialogs.inform(addresstext::kSelectFirst, MessageIcon::Exclamation);
        return;
    }
    const bool oneRow = grid.RowSel() == grid.Row();
    if (!dialogs.askYesNo(
            addresstext::kDeleteOneBefore + text +
                (oneRow ? addresstext::kDeleteOneAfter : addresstext::kDeleteManyAfter),
            MessageIcon::Critical)) {
        txtPM->setFocus();
        return;
    }
    // The rows chosen go from the database by their addresses, all at once
    // or not at all; the grid then shows what the database holds, and the
    // counters what is left.
    const int top = std::min(grid.Row(), grid.RowSel());
    const int bottom = std::max(grid.Row(), grid.RowSel());
    const GridDeleteOutcome outcome = deleteGridRows(m_context.state, grid, top, bottom);
    if (!outcome.result) {
        dialogs.reportError(recordtext::kDeleteError, outcome.result.error().text);
    } else {
        grid.setRow(top);
        setCount(m_lbCount, outcome.count);
        if (outcome.counts)
            setCount(m_lbCounts, *outcome.counts);
        if (!outcome.counted)
            dialogs.reportError(gridtext::kLoadError, outcome.counted.error().text);
    }
    txtPM->setFocus();
    grid.setColSel(3);
}

void AddressPanel::cmdSave_Click()
{
    AddressGrid& grid = this->grid();
    if (grid.Text().isEmpty())
        return;
    if (!m_context.dialogs().askYesNo(addresstext::kSaveQuestion, MessageIcon::Information)) {
        txtPM->setFocus();
        return;
    }
    const int row = grid.Row();
    const QString idText = grid.TextMatrix(row, 0);
    bool isNumber = false;
    const qint64 id = trimSpaces(idText).toLongLong(&isNumber);
    if (!isNumber) {
        m_context.dialogs().reportError(
            addresstext::kSaveError,
            QStringLiteral("类型不匹配：第 %1 行的编号“%2”不是整数。").arg(row).arg(idText));
        return;
    }
    // A change passes the same tests as a new address; the row's own
    // address, in any letter case, is no duplicate of itself.
    DialogService& dialogs = m_context.dialogs();
    const Result<bool> duplicate = findOtherRecord(
        activeDatabase(m_context), trimSpaces(txtPM->text()), kEmail, kMailList, id);
    if (!passesAddressTests(duplicate, OnDuplicate::KeepBox))
        return;
    // The row shows the new texts only once the database holds them.
    const Result<> updated = updateRecord(activeDatabase(m_context), id, kEmail, kCompany, kProduct,
                                          txtPM->text(), txtDJ->text(), txtDW->text(), kMailList);
    if (!updated) {
        dialogs.reportError(recordtext::kUpdateError, updated.error().text);
        txtPM->setFocus();
        return;
    }
    grid.setTextMatrix(row, 1, txtPM->text());
    grid.setTextMatrix(row, 2, txtDJ->text());
    grid.setTextMatrix(row, 3, txtDW->text());
    txtPM->setFocus();
}

void AddressPanel::Grid1_DblClick()
{
    const AddressGrid& grid = this->grid();
    const int row = grid.Row();
    txtPM->setText(grid.TextMatrix(row, 1));
    txtDJ->setText(grid.TextMatrix(row, 2));
    txtDW->setText(grid.TextMatrix(row, 3));
}

// ---- import and export -----------------------------------------------------

void AddressPanel::cmdImport_Click()
{
    FileDialogRequest request;
    request.title = importtext::kTitle;
    request.filter = importtext::kFileFilter;
    request.fileMustExist = true;
    const std::optional<QString> path = m_context.dialogs().openFile(request);
    if (!path)
        return;
    auto* dialog = new ImportDialog(m_context, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!dialog->loadFile(*path)) {
        delete dialog;
        return;
    }
    connect(dialog, &ImportDialog::imported, this, &AddressPanel::ConfigGrid);
    // The import writes while its window is open, which no load may meet
    // reading the database; none starts meanwhile (the window is modal).
    stopSupersededLoads();
    waitForLoad();
    dialog->open();
}

void AddressPanel::cmdExport_Click()
{
    auto* dialog = new ExportDialog(m_context, grid(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

} // namespace tarvolin::ui
