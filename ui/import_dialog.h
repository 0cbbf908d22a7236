#pragma once

#include "addressbook/address_records.h"
#include "addressbook/transfer/address_import.h"
#include "app/background_job.h"

#include <QDialog>

#include <array>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// The import window: a preview of the file's first rows with the columns
// found, the encoding, delimiter or sheet found (each can be overridden),
// the columns taken as address, company and business scope (the user can
// change them), and the import itself, which runs on a worker thread into
// the active database in one transaction, with a progress bar and a Cancel
// that leaves the database as it was.
class ImportDialog final : public QDialog {
    Q_OBJECT
public:
    ImportDialog(AppContext& context, QWidget* parent);
    ~ImportDialog() override;

    // Opens the file and fills the preview; false when the file cannot be
    // read, after the reason was shown through the dialog service.
    bool loadFile(const QString& path);

    bool isRunning() const { return m_job.isRunning(); }
    // The outcome of the last import, once it has finished.
    const std::optional<transfer::ImportResult>& result() const { return m_result; }
    transfer::ColumnMapping mapping() const;
    // The report window that the last import opened, if it is still open.
    QDialog* reportWindow() const { return m_report; }

    // Rows the preview shows.
    static constexpr int kPreviewRows = 20;

    QLabel* lblFile = nullptr;
    QLabel* lblFound = nullptr; // encoding and delimiter, or the sheets, found in the file
    QComboBox* cboEncoding = nullptr;
    QComboBox* cboDelimiter = nullptr;
    QComboBox* cboSheet = nullptr;
    QCheckBox* chkHeader = nullptr;
    QComboBox* cboEmail = nullptr;
    QComboBox* cboCompany = nullptr;
    QComboBox* cboProduct = nullptr;
    QTableWidget* grdPreview = nullptr;
    QProgressBar* prgImport = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* cmdImport = nullptr;
    QPushButton* cmdCancel = nullptr;

signals:
    // The import committed rows to the database (the grid is to be reloaded).
    void imported();

public slots:
    void startImport();
    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Shows the file's name in lblFile, cut in the middle where the window
    // is too narrow for it (the tooltip holds the whole path).
    void showFileName();
    bool reopen();
    void fillPreview();
    void fillMappingBoxes(const transfer::ColumnMapping& mapping);
    void updateHeaderLabels();
    void setBusy(bool busy);
    void showProgress();
    void finishImport();

    AppContext& m_context;
    QString m_path;
    QString m_fileCaption;
    std::unique_ptr<transfer::TableReader> m_reader;
    transfer::TablePreview m_preview;
    bool m_filling = false;
    // The encoding, delimiter and sheet boxes' choices that the preview was read with.
    std::array<int, 3> m_shownChoice{0, 0, -1};

    transfer::ImportResult m_workerResult;
    std::optional<transfer::ImportResult> m_result;
    QDialog* m_report = nullptr;
    // Last, so that a running import is waited for before what it uses goes.
    BackgroundJob m_job;
};

// The report of an import: how many rows were added, and each skipped row
// by its number with its reason; the skipped rows can be saved as CSV.
class ImportReportDialog final : public QDialog {
    Q_OBJECT
public:
    ImportReportDialog(AppContext& context, transfer::ImportReport report, QWidget* parent);

    void saveSkippedRows();

    QPlainTextEdit* txtReport = nullptr;
    QPushButton* cmdSaveCsv = nullptr;
    QPushButton* cmdClose = nullptr;

private:
    AppContext& m_context;
    transfer::ImportReport m_report;
};

namespace importtext {
inline const QString kTitle = QStringLiteral("导入地址");
inline const QString kFileFilter = QStringLiteral("地址文件 (*.csv *.txt *.xlsx);;所有文件 (*)");
inline const QString kError = QStringLiteral("导入地址错误!    ");
inline const QString kCancelled = QStringLiteral("导入已取消，数据库没有改动。");
inline const QString kNoColumn = QStringLiteral("（不导入）");
inline const QString kAutomatic = QStringLiteral("自动");
} // namespace importtext

} // namespace tarvolin::ui
