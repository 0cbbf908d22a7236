#pragma once

#include "addressbook/recipient.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class QAction;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QToolBar;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

class AddressPanel;
class ComposePanel;
class LinkLabel;
class SearchDialogHost;
class SendPanel;
class ServerPanel;
class StatusLamp;

// The main window: the toolbar tbTVL, six panels of which one is visible at
// a time, and the status line.
class FrmMain final : public QWidget {
    Q_OBJECT
public:
    // arguments: the program's command-line arguments after its own name.
    FrmMain(AppContext& context, QStringList arguments, QWidget* parent = nullptr);
    ~FrmMain() override;

    // The load of the window: clears blnMainLoaded, sets strCrLf, runs
    // InitMainForm and sets blnMainLoaded. Returns false, after its error
    // box, when the load failed.
    bool load();

    // Loads the address grid (the address panel's ConfigGrid).
    void ConfigGrid();
    // Opens a mail document into the compose panel.
    void OpenEmail(const QString& path);
    // Appends a line to the sending panel's transcript.
    void AddText(const QString& text);

    // The address grid's rows as the bulk send reads them, from row 1 on.
    QList<Recipient> recipientRows() const;

    // A toolbar button was clicked: key is its object name.
    void tbTVL_ButtonClick(const QString& key);
    // Enables cmdConnect exactly when the five texts it needs are filled.
    void applyConnectRule();

    bool linkHover() const { return m_blnLinkHover; }
    // The one panel now shown (pic1 to pic6), or null.
    QWidget* visiblePanel() const;

    AddressPanel* addressPanel() const { return m_addressPanel; }
    ServerPanel* serverPanel() const { return m_serverPanel; }
    ComposePanel* composePanel() const { return m_composePanel; }
    SendPanel* sendPanel() const { return m_sendPanel; }
    // The one filter dialog frmSearch, shown by the address panel's cmdSearch.
    SearchDialogHost* frmSearch() const { return m_frmSearch; }

    QToolBar* tbTVL = nullptr;
    QWidget* pic[6] = {}; // pic1 to pic6
    QPlainTextEdit* txtAbout = nullptr;
    QPlainTextEdit* txtHelp = nullptr;
    StatusLamp* shStatus = nullptr;
    QLabel* lbStatus = nullptr;
    QLabel* Label10_1 = nullptr;
    QLabel* lbCounts = nullptr;
    QLabel* Label11 = nullptr;
    QLabel* Label10_0 = nullptr;
    QLabel* lbCount = nullptr;
    QLabel* Label12 = nullptr;
    LinkLabel* lbLink = nullptr;

    // The six panel buttons of tbTVL, in toolbar order.
    QList<QAction*> panelButtons() const;

    // Outer size of the window in twips, and the client area it is laid out for.
    static constexpr int kOuterWidthTwips = 9975;
    static constexpr int kOuterHeightTwips = 6810;
    static constexpr int kClientWidthTwips = 9855;
    static constexpr int kClientHeightTwips = 6405;
    // How long a closing window waits for the server to end the connection
    // after the send has ended and QUIT has gone.
    static constexpr int kQuitGraceMs = 5000;

protected:
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void buildToolbar();
    void buildStatusLine();
    void InitMainForm();
    void showOnlyPanel(int index);
    void lbLink_MouseMove();
    void surface_MouseMove();
    void setLinkLook(bool hover);
    // Asks what the user would lose by closing; true when the window may
    // close (or close once the connection has ended).
    bool userAgreesToClose();
    // Ends the connection before the window closes: the send under way is
    // stopped as by Stop (its transaction ends, then QUIT), or QUIT is sent.
    // Returns true when the window has to wait for the connection to end.
    bool endConnectionBeforeClosing();
    void saveWindowOptions();

    AppContext& m_context;
    QStringList m_arguments;
    AddressPanel* m_addressPanel = nullptr;
    ServerPanel* m_serverPanel = nullptr;
    ComposePanel* m_composePanel = nullptr;
    SendPanel* m_sendPanel = nullptr;
    SearchDialogHost* m_frmSearch = nullptr;
    bool m_blnLinkHover = false;
    // The user closed the window; it closes once the connection has ended.
    bool m_closeWhenDisconnected = false;
    QTimer* m_quitGrace = nullptr;
};

namespace mainwindowtext {
inline const QString kStopSendQuestion = QStringLiteral("正在发送邮件，是否停止发送并退出？");
} // namespace mainwindowtext

} // namespace tarvolin::ui
