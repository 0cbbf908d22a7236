#pragma once

#include "mail/send_service.h"
#include "settings/connection_check.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarvolin::ui {

struct ConnectionTestRequest {
    SendSettings settings;
    // The password typed into the server panel: it counts before the one
    // the source has; empty for none typed.
    QString typedPassword;
    PasswordSource* passwords = nullptr; // must outlive the test
    // The table that explains the server's error replies; null for the
    // program's own (ReplyClassifier::shipped()). Must outlive the window.
    const ReplyClassifier* replies = nullptr;
};

// The small window of the connection test: connects, starts TLS, logs in
// and quits as a send would, through the send service, and lists each step
// with its outcome and the meaning of the server's error replies (from the
// reply table where it knows them, else of their codes). It sends
// no mail. The window shows once the connection is tried: when the user
// declines to give the password it closes unseen.
class ConnectionTestDialog final : public QDialog {
    Q_OBJECT
public:
    ConnectionTestDialog(const ConnectionTestRequest& request, QWidget* parent);
    ~ConnectionTestDialog() override;

    // Starts the test; testDone() reports its end.
    void start();
    bool isRunning() const { return m_running; }
    SendService& service() { return m_service; }

    QPlainTextEdit* txtSteps = nullptr;
    QLabel* lbResult = nullptr;
    QPushButton* cmdClose = nullptr;

signals:
    void testDone(bool ok);

private:
    // The typed password, else the request's source.
    class TypedFirst final : public PasswordSource {
    public:
        explicit TypedFirst(const ConnectionTestRequest& request)
            : m_typed(request.typedPassword)
            , m_source(request.passwords)
        {
        }
        void findPassword(const SendSettings& settings, QObject* context, Done done) override;

    private:
        QString m_typed;
        PasswordSource* m_source;
    };

    void onEvent(const SendEvent& event);
    void addLine(const QString& line);
    void finish(bool ok, const QString& failure);

    ConnectionTestRequest m_request;
    TypedFirst m_passwords;
    SendService m_service;
    ReplyExplanations m_explanations;
    bool m_running = false;
    bool m_refused = false; // the attempt met a port that refused it
};

} // namespace tarvolin::ui
