#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// pic3, mail editing: the subject, the body and the buttons New, Open and Save.
class ComposePanel final : public QFrame {
    Q_OBJECT
public:
    ComposePanel(AppContext& context, QWidget* parent);

    // Reads the mail document at path into the two boxes.
    void OpenEmail(const QString& path);

    QLineEdit* txtSubject = nullptr;
    QPlainTextEdit* txtMessage = nullptr;
    QPushButton* cmdNewMail = nullptr;
    QPushButton* cmdOpenMail = nullptr;
    QPushButton* cmdSaveMail = nullptr;
    QLabel* Label4_1 = nullptr;
    QLabel* Label4_2 = nullptr;

signals:
    void connectRuleInputChanged();

private:
    AppContext& m_context;
};

} // namespace tarvolin::ui
