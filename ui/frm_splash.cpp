/*
 * Carries the program from start to main window. load() puts the splash on screen, then builds and
 * loads the main window in the same thread, so timer ticks are handled only when events are
 * processed. Timer1_Timer polls blnMainLoaded in the shared state and closes the splash, and
 * closeEvent shows the main window, which m_main must still own at that point.
 */
#include "ui/frm_splash.h"

#include "app/app_context.h"
#include "app/startup.h"
#include "ui/frm_main.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <exception>

namespace tarvolin::ui {

FrmSplash::FrmSplash(AppContext& context, QStringList arguments)
    : QWidget(nullptr, Qt::SplashScreen)
    , m_context(context)
    , m_arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("frmSplash"));
    setWindowTitle(QStringLiteral("Tarvolin"));
    setFixedSize(twipsSize(kWidthTwips, kHeightTwips));
    setAutoFillBackground(true);
    QPalette red = palette();
    red.setColor(QPalette::Window, QColor(255, 0, 0));
    setPalette(red);

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("Image1"));
    picture->setPixmap(programIcon(QStringLiteral("splash")).pixmap(QSize(180, 180)));
    picture->setAlignment(Qt::AlignCenter);
    picture->setGeometry(0, px(450), width(), 200);

    Label1 = new QLabel(QStringLiteral("Tarvolin 群发邮件"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont font(QStringLiteral("Arial Black"));
    font.setPointSizeF(21.75);
    font.setBold(true);
    Label1->setFont(font);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setAttribute(Qt::WA_TranslucentBackground);
    QPalette white = Label1->palette();
    white.setColor(QPalette::WindowText, QColor(255, 255, 255));
    Label1->setPalette(white);
    Label1->setGeometry(0, height() - px(1050), width(), px(600));

    const QRect screenRect = QGuiApplication::primaryScreen()->geometry();
    // rect() starts at 0,0, so its centre is half the splash: on a screen 1920 wide a splash 400
    // wide gets 959 - 199 = 760 as its left edge.
    move(screenRect.center() - rect().center());

    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, &FrmSplash::Timer1_Timer);
    Timer1.start();
}

FrmSplash::~FrmSplash() = default;

bool FrmSplash::load()
{
    show();
    // Seen while the main window loads: let the window system map it, then
    // paint it at once.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    repaint();
    // m_main owns the window before its load runs and keeps it when the load returns false.
    m_main = std::make_unique<FrmMain>(m_context, m_arguments);
    return m_main->load();
}

std::unique_ptr<FrmMain> FrmSplash::takeMainWindow()
{
    return std::move(m_main);
}

void FrmSplash::Timer1_Timer()
{
    if (!m_context.state.blnMainLoaded)
        return;
    // A closed window still exists and its timer would go on ticking, so the timer is stopped
    // first.
    Timer1.stop();
    close();
}

void FrmSplash::closeEvent(QCloseEvent* event)
{
    // The unload shows the main window.
    if (m_main && m_context.state.blnMainLoaded)
        m_main->show();
    event->accept();
}

} // namespace tarvolin::ui
