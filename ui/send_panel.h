#pragma once

#include <QFrame>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// pic4, sending: the transcript, Connect, Stop and Send, and the options
// for what happens after a send.
class SendPanel final : public QFrame {
    Q_OBJECT
public:
    SendPanel(AppContext& context, QWidget* parent);

    // Appends one line to the transcript and scrolls to it.
    void AddText(const QString& text);

    QPlainTextEdit* txtCommunication = nullptr;
    QPushButton* cmdConnect = nullptr;
    QPushButton* cmdStop = nullptr;
    QPushButton* cmdSend = nullptr;
    QGroupBox* Frame1 = nullptr;
    QCheckBox* chkNotify = nullptr;
    QCheckBox* chkCloseOnline = nullptr;
    QCheckBox* chkShutDown = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label13 = nullptr;

private:
    AppContext& m_context;
};

} // namespace tarvolin::ui
