#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

class QLabel;

namespace tarvolin {
class AppContext;
}

namespace tarvolin::ui {

class FrmMain;

// The splash window: shown while the main window loads behind it, closed by
// its timer on the first tick after that load has finished, and the main
// window shown when it closes.
class FrmSplash final : public QWidget {
    Q_OBJECT
public:
    FrmSplash(AppContext& context, QStringList arguments);
    ~FrmSplash() override;

    // The load of the splash window: shows and paints it, then loads the
    // main window without showing it. Returns false when the main window's
    // load failed; the error has been reported then.
    bool load();

    // The main window, once loaded. It is handed over when the splash closes.
    FrmMain* mainWindow() const { return m_main.get(); }
    // Hands the main window's ownership to the caller.
    std::unique_ptr<FrmMain> takeMainWindow();

    QTimer Timer1;
    QLabel* Label1 = nullptr;

    static constexpr int kWidthTwips = 5700;
    static constexpr int kHeightTwips = 4695;

    void Timer1_Timer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    AppContext& m_context;
    QStringList m_arguments;
    std::unique_ptr<FrmMain> m_main;
};

} // namespace tarvolin::ui
