#include "ui/export_dialog.h"

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "app/app_context.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarvolin::ui {

using namespace tarvolin::transfer;

ExportDialog::ExportDialog(AppContext& context, const AddressGrid& grid, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_grid(grid)
{
    setObjectName(QStringLiteral("frmExport"));
    setWindowTitle(exporttext::kTitle);
    setWindowModality(Qt::WindowModal);

    auto* rows = new QGroupBox(QStringLiteral("导出哪些地址"), this);
    optGridRows = new QRadioButton(
        QStringLiteral("地址列表中现在的 %1 个地址（当前的筛选和范围）").arg(grid.filledRows()),
        rows);
    optGridRows->setObjectName(QStringLiteral("optGridRows"));
    optAllRows = new QRadioButton(QStringLiteral("数据库中的全部地址"), rows);
    optAllRows->setObjectName(QStringLiteral("optAllRows"));
    optGridRows->setChecked(true);
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->addWidget(optGridRows);
    rowsLayout->addWidget(optAllRows);

    auto* formats = new QGroupBox(QStringLiteral("文件格式"), this);
    optCsvUtf8 =
        new QRadioButton(QStringLiteral("CSV，UTF-8（电子表格程序能正确显示中文）"), formats);
    optCsvUtf8->setObjectName(QStringLiteral("optCsvUtf8"));
    optCsvGbk = new QRadioButton(QStringLiteral("CSV，GBK（只认中文 ANSI 编码的程序）"), formats);
    optCsvGbk->setObjectName(QStringLiteral("optCsvGbk"));
    optXlsx = new QRadioButton(QStringLiteral("Excel 工作簿（.xlsx）"), formats);
    optXlsx->setObjectName(QStringLiteral("optXlsx"));
    optCsvUtf8->setChecked(true);
    auto* formatsLayout = new QVBoxLayout(formats);
    formatsLayout->addWidget(optCsvUtf8);
    formatsLayout->addWidget(optCsvGbk);
    formatsLayout->addWidget(optXlsx);

    prgExport = new QProgressBar(this);
    prgExport->setObjectName(QStringLiteral("prgExport"));
    prgExport->setRange(0, 100);
    prgExport->setValue(0);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    cmdExport = new QPushButton(QStringLiteral("导出…"), this);
    cmdExport->setObjectName(QStringLiteral("cmdExport"));
    cmdExport->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("取消"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblStatus, 1);
    buttons->addWidget(cmdExport);
    buttons->addWidget(cmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(rows);
    layout->addWidget(formats);
    layout->addWidget(prgExport);
    layout->addLayout(buttons);

    connect(cmdExport, &QPushButton::clicked, this, &ExportDialog::startExport);
    connect(cmdCancel, &QPushButton::clicked, this, &ExportDialog::reject);
    connect(&m_job, &BackgroundJob::progressed, this, [this] {
        if (const JobProgress progress = m_job.progress(); progress.total > 0)
            prgExport->setValue(int(progress.done * 100 / progress.total));
    });
    connect(&m_job, &BackgroundJob::finished, this, &ExportDialog::finishExport);
}

ExportDialog::~ExportDialog()
{
    m_job.cancelAndWait();
}

ExportFormat ExportDialog::format() const
{
    if (optXlsx->isChecked())
        return ExportFormat::Xlsx;
    return optCsvGbk->isChecked() ? ExportFormat::CsvGbk : ExportFormat::CsvUtf8;
}

void ExportDialog::startExport()
{
    if (m_job.isRunning())
        return;
    const ExportFormat chosen = format();
    const bool workbook = chosen == ExportFormat::Xlsx;
    const QString suffix = workbook ? QStringLiteral("xlsx") : QStringLiteral("csv");
    FileDialogRequest request;
    request.title = exporttext::kTitle;
    request.filter =
        workbook ? QStringLiteral("Excel 工作簿 (*.xlsx)") : QStringLiteral("CSV 文件 (*.csv)");
    request.initialPath = QStringLiteral("地址.") + suffix;
    request.confirmOverwrite = true;
    // The dialog adds the extension to a typed name, so that its overwrite
    // question is asked about the file that is really written.
    request.defaultSuffix = suffix;
    const std::optional<QString> path = m_context.dialogs().saveFile(request);
    if (!path)
        return;

    // The grid's rows are copied here, in the window's thread; the database
    // is read in the worker.
    std::vector<AddressRow> rows;
    const bool gridRows = optGridRows->isChecked();
    if (gridRows) {
        rows.reserve(std::size_t(m_grid.filledRows()));
        for (int row = 1; row <= m_grid.filledRows(); ++row)
            rows.push_back(
                {m_grid.TextMatrix(row, 1), m_grid.TextMatrix(row, 2), m_grid.TextMatrix(row, 3)});
    }
    const DatabaseLocation database = activeDatabase(m_context);

    m_result.reset();
    cmdExport->setEnabled(false);
    for (QRadioButton* option : {optGridRows, optAllRows, optCsvUtf8, optCsvGbk, optXlsx})
        option->setEnabled(false);
    lblStatus->setText(QStringLiteral("正在导出…"));
    m_job.start([this, rows = std::move(rows), gridRows, database, chosen,
                 target = *path](JobControl& control) mutable {
        if (!gridRows) {
            // Every row: the selection with no range and no content filter.
            const AddressListResult read = readAddressList(
                database, selectionQuery(RecipientSelection{}),
                [&rows](const std::array<QByteArrayView, AddressGrid::kColumns>& cells) {
                    rows.push_back({QString::fromUtf8(cells[1]), QString::fromUtf8(cells[2]),
                                    QString::fromUtf8(cells[3])});
                });
            if (!read.result) {
                m_workerResult = {std::unexpected(read.result.error()), 0};
                return;
            }
        }
        m_workerResult =
            exportAddresses(target, chosen, rows, [&control](qint64 done, qint64 total) {
                return control.report(done, total);
            });
    });
}

void ExportDialog::finishExport()
{
    m_result = m_workerResult;
    cmdExport->setEnabled(true);
    cmdCancel->setEnabled(true);
    for (QRadioButton* option : {optGridRows, optAllRows, optCsvUtf8, optCsvGbk, optXlsx})
        option->setEnabled(true);
    lblStatus->setText(QString());
    if (!m_result->end) {
        prgExport->setValue(0);
        m_context.dialogs().reportError(exporttext::kError, m_result->end.error().text);
        return;
    }
    if (m_result->cancelled()) {
        prgExport->setValue(0);
        lblStatus->setText(QStringLiteral("导出已取消。"));
        return;
    }
    prgExport->setValue(100);
    m_context.dialogs().inform(QStringLiteral("已导出 %1 个地址。").arg(m_result->rows),
                               MessageIcon::Information);
    accept();
}

void ExportDialog::reject()
{
    if (m_job.isRunning()) {
        m_job.cancel();
        cmdCancel->setEnabled(false);
        lblStatus->setText(QStringLiteral("正在取消…"));
        return;
    }
    QDialog::reject();
}

} // namespace tarvolin::ui
