/*
 * Imports addresses from a text table or an Excel workbook into the active database. loadFile()
 * and later changes of encoding, delimiter or sheet go through reopen(), which opens a reader,
 * takes a preview and fills the grid and the column boxes from it. startImport() lends that reader
 * to a background job, and finishImport() shows the outcome and, on success, replaces the dialog
 * with a report. m_filling mutes the change signals while the code itself sets the boxes. The
 * worker leaves its outcome in m_workerResult, which is copied to m_result once the job has
 * finished.
 */
#include "ui/import_dialog.h"

#include "addressbook/transfer/sqlite_address_sink.h"
#include "app/app_context.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tarvolin::ui {

using namespace tarvolin::transfer;

namespace {

// Turns a zero-based column into spreadsheet letters. The letters have no zero digit, hence the n
// - 1 in each round: column 25 gives Z, column 26 gives AA, and column 27 starts with n = 28,
// yields B, then n = 1 yields A, so AB.
QString columnLetters(int column)
{
    QString letters;
    for (int n = column + 1; n > 0; n = (n - 1) / 26)
        letters.prepend(QChar(u'A' + (n - 1) % 26));
    return letters;
}

} // namespace

ImportDialog::ImportDialog(AppContext& context, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("frmImport"));
    setWindowTitle(importtext::kTitle);
    setWindowModality(Qt::WindowModal);
    resize(640, 460);

    lblFile = new QLabel(this);
    lblFile->setObjectName(QStringLiteral("lblFile"));
    lblFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long file name is cut to the window's width; it does not widen the
    // window (a name of 255 bytes would take it past the screen's edge).
    lblFile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lblFound = new QLabel(this);
    lblFound->setObjectName(QStringLiteral("lblFound"));

    cboEncoding = new QComboBox(this);
    cboEncoding->setObjectName(QStringLiteral("cboEncoding"));
    // The item data carries the choice to reopen(). Here -1 stands for automatic, so that an
    // encoding whose enum value is 0 can still be chosen.
    cboEncoding->addItem(importtext::kAutomatic, -1);
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf16LE,
                                        TextEncoding::Utf16BE, TextEncoding::Gb18030}) {
        cboEncoding->addItem(encoding == TextEncoding::Gb18030 ? QStringLiteral("GBK / GB18030")
                                                               : encodingName(encoding),
                             int(encoding));
    }
    cboDelimiter = new QComboBox(this);
    cboDelimiter->setObjectName(QStringLiteral("cboDelimiter"));
    // For delimiters 0 can mean automatic, since none of the offered characters has that code.
    cboDelimiter->addItem(importtext::kAutomatic, 0);
    for (const char delimiter : {',', ';', '\t'})
        cboDelimiter->addItem(delimiterName(delimiter), int(delimiter));
    cboSheet = new QComboBox(this);
    cboSheet->setObjectName(QStringLiteral("cboSheet"));
    chkHeader = new QCheckBox(QStringLiteral("第 1 行是标题行"), this);
    chkHeader->setObjectName(QStringLiteral("chkHeader"));

    const auto mappingBox = [this](const QString& name) {
        auto* box = new QComboBox(this);
        box->setObjectName(name);
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        return box;
    };
    cboEmail = mappingBox(QStringLiteral("cboEmail"));
    cboCompany = mappingBox(QStringLiteral("cboCompany"));
    cboProduct = mappingBox(QStringLiteral("cboProduct"));

    grdPreview = new QTableWidget(this);
    grdPreview->setObjectName(QStringLiteral("grdPreview"));
    grdPreview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdPreview->setSelectionMode(QAbstractItemView::NoSelection);
    grdPreview->horizontalHeader()->setDefaultSectionSize(150);

    prgImport = new QProgressBar(this);
    prgImport->setObjectName(QStringLiteral("prgImport"));
    prgImport->setRange(0, 100);
    prgImport->setValue(0);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));

    cmdImport = new QPushButton(QStringLiteral("导入"), this);
    cmdImport->setObjectName(QStringLiteral("cmdImport"));
    cmdImport->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("取消"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* source = new QHBoxLayout;
    source->addWidget(new QLabel(QStringLiteral("编码："), this));
    source->addWidget(cboEncoding);
    source->addWidget(new QLabel(QStringLiteral("分隔符："), this));
    source->addWidget(cboDelimiter);
    source->addWidget(new QLabel(QStringLiteral("工作表："), this));
    source->addWidget(cboSheet);
    source->addStretch();
    auto* columns = new QHBoxLayout;
    columns->addWidget(chkHeader);
    for (const auto& [field, box] :
         {std::pair{AddressField::Email, cboEmail}, std::pair{AddressField::Company, cboCompany},
          std::pair{AddressField::Product, cboProduct}}) {
        columns->addWidget(new QLabel(fieldCaption(field) + QStringLiteral("："), this));
        columns->addWidget(box);
    }
    columns->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblStatus, 1);
    buttons->addWidget(cmdImport);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblFile);
    layout->addWidget(lblFound);
    layout->addLayout(source);
    layout->addLayout(columns);
    layout->addWidget(grdPreview, 1);
    layout->addWidget(prgImport);
    layout->addLayout(buttons);

    // The signals are connected after the boxes have got their fixed items: the first item added
    // to an empty box becomes current and emits currentIndexChanged, which would call reopen()
    // before there is a path.
    const auto reopenOnChange = [this] {
        if (!m_filling)
            reopen();
    };
    connect(cboEncoding, &QComboBox::currentIndexChanged, this, reopenOnChange);
    connect(cboDelimiter, &QComboBox::currentIndexChanged, this, reopenOnChange);
    connect(cboSheet, &QComboBox::currentIndexChanged, this, reopenOnChange);
    // The header tick and the column boxes change only how the rows are interpreted, so the labels
    // are refreshed without reading the file again.
    connect(chkHeader, &QCheckBox::toggled, this, [this] {
        if (!m_filling)
            updateHeaderLabels();
    });
    for (QComboBox* box : {cboEmail, cboCompany, cboProduct}) {
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            if (!m_filling)
                updateHeaderLabels();
        });
    }
    connect(cmdImport, &QPushButton::clicked, this, &ImportDialog::startImport);
    // The button goes to the overridden reject(), the same way Escape goes, so both cancel a
    // running import first.
    connect(cmdCancel, &QPushButton::clicked, this, &ImportDialog::reject);
    // This dialog is the receiver, so signals emitted from another thread are queued to the
    // dialog's own thread, where the slots may touch widgets.
    connect(&m_job, &BackgroundJob::progressed, this, &ImportDialog::showProgress);
    connect(&m_job, &BackgroundJob::finished, this, &ImportDialog::finishImport);
}

ImportDialog::~ImportDialog()
{
    // The window goes away during an import: it is cancelled, and the
    // worker is waited for, since it works on this window's reader.
    m_job.cancelAndWait();
}

// Starts a file with automatic choices. The resets are muted so that the file is opened once, by
// the reopen() at the end, and the sheet box is emptied so that no sheet number of the previous
// file is passed on. Returns false when the file cannot be opened or previewed.
bool ImportDialog::loadFile(const QString& path)
{
    m_path = path;
    m_fileCaption = QStringLiteral("文件：%1").arg(QFileInfo(path).fileName());
    showFileName();
    lblFile->setToolTip(path);
    m_filling = true;
    cboEncoding->setCurrentIndex(0);
    cboDelimiter->setCurrentIndex(0);
    cboSheet->clear();
    m_filling = false;
    return reopen();
}

// Cuts from the full caption in m_fileCaption and not from the label's text, which may already be
// shortened; otherwise a window made wider again could not show the whole name.
void ImportDialog::showFileName()
{
    lblFile->setText(
        lblFile->fontMetrics().elidedText(m_fileCaption, Qt::ElideMiddle, lblFile->width()));
}

void ImportDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    showFileName();
}

// Opens m_path with the current choices. The new reader and preview stay in local variables until
// both have succeeded, so a failure returns false with m_reader, m_preview and the grid unchanged.
bool ImportDialog::reopen()
{
    TableOptions options;
    if (const int encoding = cboEncoding->currentData().toInt(); encoding >= 0)
        options.encoding = TextEncoding(encoding);
    if (const int delimiter = cboDelimiter->currentData().toInt(); delimiter > 0)
        options.delimiter = char(delimiter);
    // The sheet is passed as a number counted from 1, in text form: index 0 becomes "1". On the
    // first opening the box is empty and the option keeps its default.
    if (cboSheet->count() > 0)
        options.sheet = QString::number(cboSheet->currentIndex() + 1);

    Result<std::unique_ptr<TableReader>> opened = openTable(m_path, options);
    TablePreview preview;
    if (opened) {
        // Opening may succeed and reading the first rows still fail. The preview's error is moved
        // into opened, so that both failures take the one path below.
        preview = previewTable(**opened, kPreviewRows);
        if (!preview.result)
            opened = std::unexpected(preview.result.error());
    }
    if (!opened) {
        m_context.dialogs().reportError(importtext::kError, opened.error().text);
        // The choice that the file cannot be read with is undone: the boxes
        // keep showing how the preview, and so the import, reads the file.
        m_filling = true;
        cboEncoding->setCurrentIndex(m_shownChoice[0]);
        cboDelimiter->setCurrentIndex(m_shownChoice[1]);
        cboSheet->setCurrentIndex(m_shownChoice[2]);
        m_filling = false;
        return false;
    }
    m_shownChoice = {cboEncoding->currentIndex(), cboDelimiter->currentIndex(),
                     cboSheet->currentIndex()};
    // The reader is kept for the import itself; the one it replaces is destroyed here, so this
    // must not happen while a worker is reading.
    m_reader = std::move(*opened);
    m_preview = std::move(preview);
    fillPreview();
    return true;
}

// Shows the newly opened table and guesses its columns. Each successful reopening runs this, so a
// header tick or column choice made by hand is replaced by a new guess. The labels are refreshed
// once at the end, when all the boxes hold their final values.
void ImportDialog::fillPreview()
{
    const TableInfo info = m_reader->info();
    m_filling = true;
    const bool workbook = info.kind == TableKind::Workbook;
    cboEncoding->setEnabled(!workbook);
    cboDelimiter->setEnabled(!workbook);
    cboSheet->setEnabled(workbook && info.sheets.size() > 1);
    // loadFile() has emptied the box, so a new workbook fills it. Going to another sheet of the
    // same workbook finds the same count and keeps the items.
    if (workbook && cboSheet->count() != info.sheets.size()) {
        cboSheet->clear();
        cboSheet->addItems(info.sheets);
    }
    if (workbook) {
        cboSheet->setCurrentIndex(info.sheet);
        lblFound->setText(QStringLiteral("Excel 工作簿，%1 个工作表；读取工作表“%2”")
                              .arg(info.sheets.size())
                              .arg(info.sheets.value(info.sheet)));
    } else {
        lblFound->setText(QStringLiteral("找到的编码：%1，分隔符：%2")
                              .arg(encodingName(info.encoding), delimiterName(info.delimiter)));
    }

    const auto& records = m_preview.records;
    grdPreview->clear();
    grdPreview->setColumnCount(int(m_preview.columnCount));
    grdPreview->setRowCount(int(records.size()));
    for (int r = 0; r < int(records.size()); ++r) {
        // The row header shows the number stored in the record, which need not be the grid's r +
        // 1.
        grdPreview->setVerticalHeaderItem(
            r, new QTableWidgetItem(QString::number(records[std::size_t(r)].row)));
        const QStringList& fields = records[std::size_t(r)].fields;
        // A record with fewer fields than the table has columns leaves its last cells without an
        // item, so code that reads the grid must expect null there.
        for (int c = 0; c < fields.size(); ++c)
            grdPreview->setItem(r, c, new QTableWidgetItem(fields[c]));
    }
    const QStringList firstRow = records.empty() ? QStringList() : records.front().fields;
    const ColumnMapping guessed = guessMapping(firstRow);
    chkHeader->setChecked(guessed.hasHeader);
    fillMappingBoxes(guessed);
    m_filling = false;
    updateHeaderLabels();
    lblStatus->setText(records.empty() ? QStringLiteral("文件中没有数据。") : QString());
}

// Offers each column in all three boxes, with the column number as item data, and selects the
// mapped one. Item 0 is the entry for no column, with -1 as its data.
void ImportDialog::fillMappingBoxes(const ColumnMapping& mapping)
{
    const QStringList firstRow =
        m_preview.records.empty() ? QStringList() : m_preview.records.front().fields;
    for (const auto& [field, box] :
         {std::pair{AddressField::Email, cboEmail}, std::pair{AddressField::Company, cboCompany},
          std::pair{AddressField::Product, cboProduct}}) {
        box->clear();
        box->addItem(importtext::kNoColumn, -1);
        for (int c = 0; c < int(m_preview.columnCount); ++c) {
            // value() gives an empty string where the first row is too short, and the box then
            // shows the letters alone. A long text is cut to 16 characters because the boxes size
            // themselves to their contents.
            const QString sample = firstRow.value(c).left(16);
            box->addItem(sample.isEmpty() ? columnLetters(c)
                                          : QStringLiteral("%1：%2").arg(columnLetters(c), sample),
                         c);
        }
        // findData() returns an item index, one more than the column: column 2 is item 3. A column
        // the table lacks gives -1, which max() turns into item 0, no column.
        box->setCurrentIndex(std::max(0, box->findData(mapping.column(field))));
    }
}

// Reads the item data and not the index, since the two differ by one; -1 means that the field is
// not imported.
ColumnMapping ImportDialog::mapping() const
{
    ColumnMapping mapping;
    mapping.hasHeader = chkHeader->isChecked();
    mapping.email = cboEmail->currentData().toInt();
    mapping.company = cboCompany->currentData().toInt();
    mapping.product = cboProduct->currentData().toInt();
    return mapping;
}

// Brings everything that depends on the mapping up to date: the column labels, the grey of the
// first row and the import button. It has to run after each change to the boxes, the preview or
// the job's state.
void ImportDialog::updateHeaderLabels()
{
    const ColumnMapping current = mapping();
    for (int c = 0; c < grdPreview->columnCount(); ++c) {
        QString label = columnLetters(c);
        for (const AddressField field :
             {AddressField::Email, AddressField::Company, AddressField::Product}) {
            // One column may be chosen for several fields; their captions are then appended one
            // after another.
            if (current.column(field) == c)
                label += QStringLiteral(" → ") + fieldCaption(field);
        }
        grdPreview->setHorizontalHeaderItem(c, new QTableWidgetItem(label));
    }
    // The header row is shown greyed: it is not imported.
    for (int c = 0; c < grdPreview->columnCount() && grdPreview->rowCount() > 0; ++c) {
        if (QTableWidgetItem* item = grdPreview->item(0, c))
            item->setForeground(current.hasHeader
                                    ? palette().color(QPalette::Disabled, QPalette::Text)
                                    : palette().color(QPalette::Text));
    }
    // An import needs an idle job, at least one previewed record and an email column; company and
    // product may stay at -1.
    cmdImport->setEnabled(!m_job.isRunning() && !m_preview.records.empty() && current.email >= 0);
}

// Locks the choices during an import. This also protects the reader: with the source boxes
// disabled, the user cannot trigger a reopen() that destroys it under the worker. m_reader must be
// set.
void ImportDialog::setBusy(bool busy)
{
    const TableInfo info = m_reader->info();
    const bool workbook = info.kind == TableKind::Workbook;
    cboEncoding->setEnabled(!busy && !workbook);
    cboDelimiter->setEnabled(!busy && !workbook);
    cboSheet->setEnabled(!busy && workbook && info.sheets.size() > 1);
    for (QWidget* control :
         std::initializer_list<QWidget*>{chkHeader, cboEmail, cboCompany, cboProduct})
        control->setEnabled(!busy);
    // reject() disables this button while a cancel is under way, so it is enabled again here for
    // both states.
    cmdCancel->setEnabled(true);
    if (busy)
        cmdImport->setEnabled(false);
    else
        updateHeaderLabels();
}

void ImportDialog::startImport()
{
    if (m_job.isRunning() || !m_reader)
        return;
    ImportOptions options;
    options.mapping = mapping();
    if (options.mapping.email < 0) {
        m_context.dialogs().inform(QStringLiteral("请选择邮件地址所在的列。"),
                                   MessageIcon::Exclamation);
        return;
    }
    // Drops the result of an earlier run, so that m_result stays empty until this one has
    // finished.
    m_result.reset();
    setBusy(true);
    prgImport->setValue(0);
    lblStatus->setText(QStringLiteral("正在读取文件…"));

    // The database location is fetched here and copied into the job, so the worker does not touch
    // m_context. The reader is passed as a plain pointer and stays owned by m_reader.
    const DatabaseLocation database = activeDatabase(m_context);
    TableReader* reader = m_reader.get();
    m_job.start([this, database, reader, options](JobControl& control) {
        // The sink's connection is made, used and closed in this thread.
        SqliteAddressSink sink(database);
        if (const Result<> opened = sink.open(); !opened) {
            // The result is reset before the error goes in, so that no counts or skipped rows of
            // an earlier run remain beside it.
            m_workerResult = {};
            m_workerResult.end = std::unexpected(opened.error());
            return;
        }
        // The callback passes the stage on as a plain int, which showProgress() compares with
        // ImportStage::Writing, and hands the answer of report() back to the importer.
        m_workerResult = importAddresses(*reader, options, sink,
                                         [&control](ImportStage stage, qint64 done, qint64 total) {
                                             return control.report(int(stage), done, total);
                                         });
    });
}

// Shows the job's current progress. reject() calls it directly as well, so that the cancelling
// text appears without waiting for the next progress signal.
void ImportDialog::showProgress()
{
    const JobProgress progress = m_job.progress();
    const bool writing = progress.stage == int(ImportStage::Writing);
    // Cancelling is checked before the stage text is set, so a late progress signal does not put
    // the reading or writing text back.
    if (m_job.isCancelling()) {
        lblStatus->setText(QStringLiteral("正在取消…"));
        return;
    }
    lblStatus->setText(writing ? QStringLiteral("正在写入数据库…")
                               : QStringLiteral("正在读取文件…"));
    if (progress.total > 0) {
        // The range is set each time because the bar may be in its busy state. With 50 of 200 done
        // the value is 50 * 100 / 200 = 25.
        prgImport->setRange(0, 100);
        prgImport->setValue(int(progress.done * 100 / progress.total));
    } else {
        prgImport->setRange(0, 0); // busy
    }
}

// Ends a run in one of three ways. After an error or a cancel the dialog stays open with its
// preview, so the user can try again; after a success it closes and leaves the report on screen.
void ImportDialog::finishImport()
{
    m_result = m_workerResult;
    // The bar may still have the busy range 0 to 0, in which the values set below would not show
    // as a percentage.
    prgImport->setRange(0, 100);
    setBusy(false);

    if (!m_result->end) {
        prgImport->setValue(0);
        lblStatus->setText(QString());
        m_context.dialogs().reportError(importtext::kError, m_result->end.error().text);
        return;
    }
    if (m_result->cancelled()) {
        prgImport->setValue(0);
        lblStatus->setText(importtext::kCancelled);
        m_context.dialogs().inform(importtext::kCancelled, MessageIcon::Information);
        return;
    }
    prgImport->setValue(100);
    // When no address was added, the list has nothing new to show and the signal is left out.
    if (m_result->report.added > 0)
        emit imported();
    // The report gets this dialog's parent and not the dialog itself, which closes a few lines
    // below and would take a child window with it.
    auto* report = new ImportReportDialog(m_context, m_result->report, parentWidget());
    report->setAttribute(Qt::WA_DeleteOnClose);
    m_report = report;
    // The report deletes itself on closing, so the pointer is cleared then. With this dialog as
    // context, the connection ends if the dialog is destroyed first.
    connect(report, &QObject::destroyed, this, [this] { m_report = nullptr; });
    // open() returns at once, so accept() closes this dialog while the report is still showing.
    report->open();
    accept();
}

// Cancel, Escape and the close box arrive here. During an import the call only asks the job to
// stop and the dialog stays visible; finishImport() then reports the cancel, and the next reject()
// closes the window.
void ImportDialog::reject()
{
    if (m_job.isRunning()) {
        // The import stops at its next check and rolls back; the window
        // closes only once the database is as it was.
        m_job.cancel();
        cmdCancel->setEnabled(false);
        showProgress();
        return;
    }
    QDialog::reject();
}

// ---- report ----------------------------------------------------------------

ImportReportDialog::ImportReportDialog(AppContext& context, ImportReport report, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_report(std::move(report))
{
    setObjectName(QStringLiteral("frmImportReport"));
    setWindowTitle(QStringLiteral("导入报告"));
    setWindowModality(Qt::WindowModal);
    resize(520, 360);

    txtReport = new QPlainTextEdit(this);
    txtReport->setObjectName(QStringLiteral("txtReport"));
    txtReport->setReadOnly(true);
    // The text is made once from the report; m_report is kept because saving the skipped rows
    // needs it later.
    txtReport->setPlainText(formatReport(m_report));
    cmdSaveCsv = new QPushButton(QStringLiteral("将跳过的行另存为 CSV…"), this);
    cmdSaveCsv->setObjectName(QStringLiteral("cmdSaveCsv"));
    // With no skipped rows there is nothing to save.
    cmdSaveCsv->setEnabled(!m_report.skipped.empty());
    cmdClose = new QPushButton(QStringLiteral("关闭"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    cmdClose->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdSaveCsv);
    buttons->addStretch();
    buttons->addWidget(cmdClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(txtReport, 1);
    layout->addLayout(buttons);

    connect(cmdSaveCsv, &QPushButton::clicked, this, &ImportReportDialog::saveSkippedRows);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::accept);
}

// Writes the skipped rows to a CSV file the user picks. No path means the file dialog was
// cancelled and nothing is written. A failed write is reported, and the report stays open so that
// another place can be tried.
void ImportReportDialog::saveSkippedRows()
{
    FileDialogRequest request;
    request.title = QStringLiteral("保存跳过的行");
    request.filter = QStringLiteral("CSV 文件 (*.csv)");
    request.initialPath = QStringLiteral("跳过的行.csv");
    request.confirmOverwrite = true;
    request.defaultSuffix = QStringLiteral("csv");
    const std::optional<QString> path = m_context.dialogs().saveFile(request);
    if (!path)
        return;
    if (const Result<> saved = writeSkippedRowsCsv(*path, m_report); !saved)
        m_context.dialogs().reportError(QStringLiteral("保存文件错误!    "), saved.error().text);
}

} // namespace tarvolin::ui
