#pragma once

#include "addressbook/address_records.h"
#include "app/background_job.h"
#include "app/result.h"
#include "mail/mailbox_scan.h"
#include "settings/mailbox_settings.h"

#include <QDialog>
#include <QSslCertificate>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tarvolin {
class AppContext;
class PasswordBook;
class ProviderProfiles;
} // namespace tarvolin

namespace tarvolin::ui {

// The scan of the sender's own mailbox for bounces and refusals: the
// mailbox account (server, port, security, login; the password from the
// secret store as for sending, or typed and then stored), kept in the
// per-user store, and 读取退信, which runs the scan on a worker thread with
// its progress and a stop, then shows what it found.
class MailboxScanDialog final : public QDialog {
    Q_OBJECT
public:
    struct Setup {
        const ProviderProfiles* profiles = nullptr; // must outlive the window
        std::shared_ptr<PasswordBook> passwords;
        QList<QSslCertificate> extraCaCertificates;
    };
    MailboxScanDialog(AppContext& context, Setup setup, QWidget* parent);
    ~MailboxScanDialog() override;

    QLineEdit* txtServer = nullptr;
    QLineEdit* txtPort = nullptr;
    QComboBox* cboSecurity = nullptr; // SSL/TLS, STARTTLS
    QLineEdit* txtUser = nullptr;
    QLineEdit* txtPassword = nullptr; // never filled from the store
    QLineEdit* txtMailbox = nullptr;
    // 发送前读取退信: the window's send scans this mailbox first; stored
    // as soon as it is changed.
    QCheckBox* chkScanBeforeSend = nullptr;
    QPushButton* cmdScan = nullptr; // 读取退信
    QPushButton* cmdStop = nullptr; // 停止
    QPushButton* cmdClose = nullptr;
    QProgressBar* prgRead = nullptr;
    QLabel* lbProgress = nullptr;
    QPlainTextEdit* txtReport = nullptr;

    // The account as the boxes stand.
    MailboxSettings settings() const;
    void cmdScan_Click();
    void cmdStop_Click();
    bool isScanning() const { return m_job.isRunning(); }

signals:
    // A scan has ended; the suppression list may have changed.
    void scanFinished();

protected:
    // Closed during a scan, the window goes at once and the scan stops
    // after the batch it reads; the window closes for good once it has.
    void closeEvent(QCloseEvent* event) override;

private:
    void startScan(const QString& password);
    void showProgress();
    void scanReturned();
    void applyEnablingRule();

    AppContext& m_context;
    Setup m_setup;
    DatabaseLocation m_location;
    BackgroundJob m_job;
    // What the running scan hands back, read after it finished.
    Result<MailboxScanReport> m_result = MailboxScanReport();
    QString m_rulesProblem;
    bool m_asking = false; // a password request is under way
    bool m_closeWhenDone = false;
};

namespace scandialogtext {
inline const QString kTitle = QStringLiteral("读取退信");
inline const QString kScan = QStringLiteral("读取退信");
inline const QString kScanBeforeSend = QStringLiteral("发送前读取退信");
QString passwordPrompt(const QString& user, const QString& server);
QString progress(qint64 done, qint64 total);
// What the report window shows of a scan, a line for each finding and the
// summary at the end.
QString reportText(const MailboxScanReport& report, const QString& mailbox);
} // namespace scandialogtext

} // namespace tarvolin::ui
