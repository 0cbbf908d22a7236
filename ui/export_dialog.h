#pragma once

#include "addressbook/transfer/address_export.h"
#include "app/background_job.h"

#include <QDialog>

#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace tarvolin {
class AddressGrid;
class AppContext;
} // namespace tarvolin

namespace tarvolin::ui {

// The export window: the rows the grid holds now (the current filter and
// range) or every row of the active database, written as CSV in UTF-8 with
// byte-order mark, CSV in GBK, or an .xlsx workbook, on a worker thread.
class ExportDialog final : public QDialog {
    Q_OBJECT
public:
    ExportDialog(AppContext& context, const AddressGrid& grid, QWidget* parent);
    ~ExportDialog() override;

    bool isRunning() const { return m_job.isRunning(); }
    const std::optional<transfer::ExportResult>& result() const { return m_result; }
    transfer::ExportFormat format() const;

    QRadioButton* optGridRows = nullptr;
    QRadioButton* optAllRows = nullptr;
    QRadioButton* optCsvUtf8 = nullptr;
    QRadioButton* optCsvGbk = nullptr;
    QRadioButton* optXlsx = nullptr;
    QProgressBar* prgExport = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* cmdExport = nullptr;
    QPushButton* cmdCancel = nullptr;

public slots:
    // Asks for the file through the dialog service and writes it.
    void startExport();
    void reject() override;

private:
    void finishExport();

    AppContext& m_context;
    const AddressGrid& m_grid;
    transfer::ExportResult m_workerResult;
    std::optional<transfer::ExportResult> m_result;
    // Last, so that a running export is waited for before what it uses goes.
    BackgroundJob m_job;
};

namespace exporttext {
inline const QString kTitle = QStringLiteral("导出地址");
inline const QString kError = QStringLiteral("导出地址错误!    ");
} // namespace exporttext

} // namespace tarvolin::ui
