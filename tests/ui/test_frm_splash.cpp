#include "app/settings_store.h"
#include "tests/support/test_context.h"
#include "ui/frm_main.h"
#include "ui/frm_splash.h"
#include "ui/main_sequence.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTest>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::FrmMain;
using tarvolin::ui::FrmSplash;

namespace {

QWidget* visibleTopLevel(const QString& name)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Reports every widget that is shown.
class ShowWatcher final : public QObject {
public:
    explicit ShowWatcher(std::function<void(QWidget*)> shown)
        : m_shown(std::move(shown))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            m_shown(static_cast<QWidget*>(watched));
        return false;
    }

private:
    std::function<void(QWidget*)> m_shown;
};

} // namespace

class TestFrmSplash : public QObject {
    Q_OBJECT

private slots:
    void splashLooksAsDesigned();
    void timerHandsOverOnlyOnceMainWindowIsLoaded();
    void startupShowsWarningThenSplashThenMainWindow();
};

void TestFrmSplash::splashLooksAsDesigned()
{
    TestContext t;
    FrmSplash splash(*t.context, {});
    QCOMPARE(splash.size(), QSize(380, 313));
    QCOMPARE(splash.palette().color(QPalette::Window), QColor(255, 0, 0));
    QCOMPARE(splash.Label1->font().family(), QStringLiteral("Arial Black"));
    QCOMPARE(splash.Label1->font().pointSizeF(), 21.75);
    QVERIFY(splash.Label1->text().contains(QStringLiteral("Tarvolin")));
    QCOMPARE(splash.Timer1.interval(), 1000);
    QVERIFY(splash.Timer1.isActive());
    // No control menu, no minimise or maximise button, not in the task bar.
    QCOMPARE(splash.windowType(), Qt::SplashScreen);
}

void TestFrmSplash::timerHandsOverOnlyOnceMainWindowIsLoaded()
{
    TestContext t;
    t.state().varIniFile = t.context->paths.iniFile();
    FrmSplash splash(*t.context, {});
    splash.Timer1.stop(); // ticks are driven by hand here
    QVERIFY(splash.load());
    QVERIFY(splash.isVisible());
    QVERIFY(splash.mainWindow());
    QVERIFY(!splash.mainWindow()->isVisible());
    QVERIFY(t.state().blnMainLoaded);

    // A tick that falls while the load is still under way does nothing.
    t.state().blnMainLoaded = false;
    splash.Timer1_Timer();
    QVERIFY(splash.isVisible());
    QVERIFY(!splash.mainWindow()->isVisible());

    t.state().blnMainLoaded = true;
    splash.Timer1_Timer();
    QVERIFY(!splash.isVisible());
    QVERIFY(splash.mainWindow()->isVisible());
    splash.mainWindow()->close();
}

void TestFrmSplash::startupShowsWarningThenSplashThenMainWindow()
{
    TestContext t;
    t.writeInstallation();
    // The stored database is gone: the warning comes first, before the splash.
    t.settings().save(userkeys::kDataPath, t.path(QStringLiteral("gone.Mdb")));
    bool splashVisibleAtWarning = true;
    t.dialogs.onMessage = [&](const MessageRequest&) {
        splashVisibleAtWarning = visibleTopLevel(QStringLiteral("frmSplash")) != nullptr;
    };

    // The moments the two windows are shown, taken from their show events
    // (delivered while show() runs); the main window is closed once seen.
    QElapsedTimer clock;
    qint64 splashSeen = -1;
    qint64 mainSeen = -1;
    bool splashVisibleWithMain = true;
    ShowWatcher watcher([&](QWidget* widget) {
        if (widget->objectName() == u"frmSplash" && splashSeen < 0)
            splashSeen = clock.elapsed();
        if (widget->objectName() == u"FrmMain" && mainSeen < 0) {
            mainSeen = clock.elapsed();
            QTimer::singleShot(0, widget, [&, widget] {
                splashVisibleWithMain = visibleTopLevel(QStringLiteral("frmSplash")) != nullptr;
                widget->close();
            });
        }
    });
    qApp->installEventFilter(&watcher);
    clock.start();

    const int exitCode = ui::Main(*t.context, {});

    qApp->removeEventFilter(&watcher);
    QCOMPARE(exitCode, 0);
    QVERIFY(!splashVisibleWithMain);
    QCOMPARE(t.dialogs.messages().size(), 1);
    QCOMPARE(t.dialogs.messages()[0].caption, QStringLiteral("网络路径错误"));
    QVERIFY(!splashVisibleAtWarning);
    QVERIFY(splashSeen >= 0);
    QVERIFY(mainSeen >= 0);
    // The main window comes on the splash timer's first tick after the load.
    QVERIFY2(mainSeen - splashSeen >= 900, qPrintable(QString::number(mainSeen - splashSeen)));
    // Closing the main window saved its position.
    QVERIFY(!t.settings().get(userkeys::kLeft).isEmpty());
}

QTEST_MAIN(TestFrmSplash)
#include "test_frm_splash.moc"
