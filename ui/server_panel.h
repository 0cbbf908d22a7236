#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

// pic2, the server settings: server, sender, company and the database path,
// with the save button and the database buttons.
class ServerPanel final : public QFrame {
    Q_OBJECT
public:
    ServerPanel(AppContext& context, QWidget* parent);

    QLineEdit* txtSmtpServer = nullptr;
    QLineEdit* txtEmail = nullptr;
    QLineEdit* txtCompany = nullptr;
    QLineEdit* txtData = nullptr;
    QPushButton* cmdSelect = nullptr;
    QPushButton* cmdSaveServer = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* cmdCreateDatabase = nullptr;
    QLabel* Label1[4] = {};
    QLabel* Label4_0 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label4_4 = nullptr;

    // The Click event of cmdSaveServer.
    void cmdSaveServer_Click();

signals:
    // One of the texts that the connect rule reads has changed.
    void connectRuleInputChanged();

private:
    void applySaveRule();
    void txtSmtpServer_Change();
    void txtEmail_Change();
    void txtCompany_Change();
    void txtData_Change();

    AppContext& m_context;
};

} // namespace tarvolin::ui
