#pragma once

#include "mail/smtp_client.h"
#include "settings/connection_settings.h"

#include <QDialog>
#include <QSslCertificate>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarvolin::ui {

struct ConnectionTestRequest {
    QString server;
    ConnectionSettings connection;
    QString password;
    QList<QSslCertificate> extraCa; // trusted besides the system's
};

// The small window of the connection test: connects, starts TLS, logs in
// and quits as a send would, and lists each step with its outcome and the
// meaning of the server's error codes. It sends no mail.
class ConnectionTestDialog final : public QDialog {
    Q_OBJECT
public:
    ConnectionTestDialog(const ConnectionTestRequest& request, QWidget* parent);
    ~ConnectionTestDialog() override;

    // Starts the test; testDone() reports its end.
    void start();
    bool isRunning() const { return m_running; }
    SmtpClient& client() { return m_client; }

    QPlainTextEdit* txtSteps = nullptr;
    QLabel* lbResult = nullptr;
    QPushButton* cmdClose = nullptr;

signals:
    void testDone(bool ok);

private:
    void addLine(const QString& line);
    void finish(bool ok, const QString& failure);

    ConnectionTestRequest m_request;
    SmtpClient m_client;
    bool m_running = false;
};

} // namespace tarvolin::ui
