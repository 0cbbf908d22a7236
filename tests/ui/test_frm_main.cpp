/*
 * Drives the main window through Qt Test: its controls and panels, the values it stores and
 * restores, the recipient list, and the ways it closes. Each test builds its own TestContext and
 * puts stored values into it before the window loads. Some tests only construct the window to
 * check it as created; the others get it from loadedWindow(), which also runs load(). Answers to
 * dialogs are queued in t.dialogs before the action that asks, and the boxes shown are read back
 * afterwards. The closing tests that need a connection call connectWindow(), then startSend() when
 * a send must be under way.
 */
#include "app/settings_store.h"
#include "mail/mail_document.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/scripted_smtp_server.h"
#include "tests/mail/send_event_log.h"
#include "tests/support/file_helpers.h"
#include "tests/support/test_context.h"
#include "ui/about_help.h"
#include "ui/address_panel.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"
#include "ui/send_panel.h"
#include "ui/server_panel.h"
#include "ui/status_widgets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolBar>

using namespace tarvolin;
using tarvolin::test::ScriptedSmtpServer;
using tarvolin::test::TestContext;
using tarvolin::ui::FrmMain;
namespace composetext = tarvolin::ui::composetext;
namespace mainwindowtext = tarvolin::ui::mainwindowtext;

namespace {

// Writes the ini file byte for byte, so a test decides its line ends and encoding itself. Call it
// before loadedWindow(), because the boxes are filled from the file during load().
void writeIni(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // QVERIFY returns from the function it stands in. A failed open marks the test as failed and
    // leaves this helper, but the calling test runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Connects the window's sending panel to a server on 127.0.0.1 and waits
// for the server's greeting.
bool connectWindow(FrmMain& window, TestContext& t, quint16 port)
{
    // The sender and mail fields are set here once; startSend() later builds its job from the same
    // state.
    AppState& state = t.state();
    state.strSmtpServer = QStringLiteral("127.0.0.1");
    state.strMailFrom = QStringLiteral("sales@tarvolin.test");
    state.strCompany = QStringLiteral("特沃林");
    state.strSubject = QStringLiteral("新品");
    state.strMessage = QStringLiteral("你好\r\n再见");
    SendService& socket = window.sendPanel()->MailSock();
    // Set by the watcher below when a reply line contains "220 ", the SMTP greeting code. It stays
    // true afterwards, whatever other events follow.
    bool greeted = false;
    // The watch starts before the connect click, so the greeting can't slip past it.
    const QMetaObject::Connection watch =
        QObject::connect(&socket, &SendService::reported, [&greeted](const SendEvent& event) {
            const auto* line = std::get_if<send_event::ReplyLine>(&event);
            greeted = greeted || (line && line->text.contains(QStringLiteral("220 ")));
        });
    // 连接 refuses an empty list; the sends of these tests name their own
    // recipients, so one row is enough here.
    window.sendPanel()->setRecipientSource([] {
        return QList<Recipient>{{0, QStringLiteral("a@example.test"), QStringLiteral("甲"), {}}};
    });
    window.sendPanel()->setServerPort(port);
    window.sendPanel()->cmdConnect_Click();
    // Both conditions are needed: the greeting shows that the server has spoken, the enabled
    // cmdSend that the panel has taken the connection as ready. After ten seconds without both,
    // the result is false.
    const bool connected =
        QTest::qWaitFor([&] { return greeted && window.sendPanel()->cmdSend->isEnabled(); }, 10000);
    // The lambda holds a reference to the local greeted, and the socket outlives this function.
    // Without the disconnect, a later event would write to a variable that is gone.
    QObject::disconnect(watch);
    return connected;
}

// Starts a send of the shared mail to these recipients over the window's
// connection, as the sending panel does, and waits until the last recipient
// has gone to the server (and a moment for its answer).
bool startSend(FrmMain& window, TestContext& t, const QStringList& addresses)
{
    // This uses the socket directly instead of clicking cmdSend, so the recipients come from the
    // argument and not from the window's list. The connection must already be open through
    // connectWindow().
    SendService& socket = window.sendPanel()->MailSock();
    bool lastGone = false;
    const QMetaObject::Connection watch =
        QObject::connect(&socket, &SendService::reported, [&](const SendEvent& event) {
            const auto* written = std::get_if<send_event::RecipientWritten>(&event);
            // The match is by address, so the last address must not occur earlier in the list:
            // with a, b, a the flag would be set after the first a. The list must not be empty
            // either, since constLast() needs an element.
            lastGone = lastGone || (written && written->address == addresses.constLast());
        });
    const AppState& state = t.state();
    SendJob job;
    job.mail = {state.strMailFrom, state.strCompany, state.strSubject, state.strMessage};
    for (const QString& address : addresses)
        job.recipients.append({0, address, QStringLiteral("甲"), {}});
    // If send() refuses the job, the && skips the wait and the helper returns false without using
    // up the timeout.
    const bool started = socket.send(job) && QTest::qWaitFor([&] { return lastGone; });
    QObject::disconnect(watch);
    // RecipientWritten tells that the address went out, not that it was answered. The pause runs
    // the event loop for 300 ms, so the reply and the commands after it can pass before the caller
    // goes on.
    QTest::qWait(300);
    return started;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data runs before the test
// of the same name and supplies its rows; the test then runs once per row and reads the columns
// with QFETCH.
class TestFrmMain : public QObject {
    Q_OBJECT

private slots:
    void firstRunWithEmptyStore();
    void controlsAsCreated_data();
    void controlsAsCreated();
    void toolbarHoldsElevenPositions();
    void toolbarSwitchesPanelsAndFocus_data();
    void toolbarSwitchesPanelsAndFocus();
    void unknownToolbarKeyDoesNothing();
    void linkLabelShowsAboutPanel();
    void linkHoverLook();
    void serverBoxesFilledFromIni();
    void positionAndOptionsSurviveARestart();
    void badStoredSettingStopsInitialisation_data();
    void badStoredSettingStopsInitialisation();
    void greyedNotifyIsAccepted();
    void commandLineShowsComposePanel();
    void windowKeepsItsSize();
    void helpTextIsExact();
    void statusLineAsCreated();
    void sendReadsTheGridRowsInListOrder();
    void textPanelsNeedNoHorizontalScrolling();
    void panelsShowEveryControlWhole_data();
    void panelsShowEveryControlWhole();
    void closeAsksAboutAnUnsavedMail_data();
    void closeAsksAboutAnUnsavedMail();
    void closeDuringASend_data();
    void closeDuringASend();
    void closeAgainWhileStoppingEndsAtOnce();
    void closeWhileConnectedSendsQuit();
    void closeDoesNotWaitForAServerThatStaysAfterQuit();

private:
    // Builds a window and runs its start-up. Settings and ini content must be in place before the
    // call. The window is built on t's context, so declare it after t: locals are destroyed in
    // reverse order and the window then goes first.
    std::unique_ptr<FrmMain> loadedWindow(TestContext& t, QStringList arguments = {})
    {
        // The path must be in the state before load(), which fills the server boxes from the ini
        // file.
        t.state().varIniFile = t.context->paths.iniFile();
        auto window = std::make_unique<FrmMain>(*t.context, std::move(arguments));
        window->load();
        return window;
    }
};

void TestFrmMain::firstRunWithEmptyStore()
{
    TestContext t;
    auto window = loadedWindow(t);
    QVERIFY(t.state().blnMainLoaded);
    QCOMPARE(t.state().strCrLf, QStringLiteral("\r\n"));
    // A completed start-up leaves 1 here; badStoredSettingStopsInitialisation finds 0 after one
    // that was cut short.
    QCOMPARE(t.state().listSelection.first, 1);

    const QRect screen = window->screen()->geometry();
    // With no stored position the window is centred, measured with its frame. The divisions are
    // integer ones, so an odd remainder loses half a pixel: 1920 - 657 = 1263 gives 631.
    QCOMPARE(window->x(), (screen.width() - window->frameGeometry().width()) / 2);
    QCOMPARE(window->y(), (screen.height() - window->frameGeometry().height()) / 2);

    QCOMPARE(window->sendPanel()->chkNotify->checkState(), Qt::Checked);
    QCOMPARE(window->sendPanel()->chkCloseOnline->checkState(), Qt::Unchecked);
    QCOMPARE(window->sendPanel()->chkShutDown->checkState(), Qt::Unchecked);
    QVERIFY(window->serverPanel()->txtSmtpServer->text().isEmpty());
    QVERIFY(window->serverPanel()->txtData->text().isEmpty());
    QCOMPARE(window->visiblePanel(), window->pic[1]);
    // Filling the boxes during load() must not count as an edit, or the save button would be
    // enabled here.
    QVERIFY(!window->serverPanel()->cmdSaveServer->isEnabled());
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestFrmMain::controlsAsCreated_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength"); // 0: not a one-line box
    QTest::addColumn<bool>("enabled");

    // The name serves twice: as the row's label in the test output and as the object name that
    // controlsAsCreated looks up. For a push button an empty text marks a picture button, which
    // gets extra checks there.
    auto row = [](const char* name, const QString& text, int maxLength, bool enabled) {
        QTest::newRow(name) << QString::fromLatin1(name) << text << maxLength << enabled;
    };
    row("txtPM", QString(), 50, true);
    row("txtDJ", QString(), 50, true);
    row("txtDW", QString(), 50, true);
    row("cmdAdd", QString(), 0, false);
    row("cmdSave", QString(), 0, false);
    row("cmdDel", QString(), 0, true);
    row("cmdSearch", QString(), 0, true);
    row("Label2", QStringLiteral("邮件地址"), 0, true);
    row("Label3", QStringLiteral("单位名称"), 0, true);
    row("Label5(0)", QStringLiteral("经营范围 "), 0, true);
    row("Label9", QStringLiteral("修改邮件地址：双击须修改邮件,然后按保存按钮。"), 0, true);
    row("txtSmtpServer", QString(), 50, true);
    row("txtEmail", QString(), 50, true);
    row("txtCompany", QString(), 50, true);
    // A whole path: one cut at 50 characters would name another file.
    row("txtData", QString(), tarvolin::ui::ServerPanel::kPathBoxMaxLength, true);
    row("cmdSelect", QString(), 0, true);
    row("cmdSaveServer", QString(), 0, false);
    row("Command1", QStringLiteral("刷新数据库(&R)"), 0, true);
    row("cmdCreateDatabase", QStringLiteral("复制数据库(&C)"), 0, true);
    row("Label1(0)", QStringLiteral("请输入 SMTP 邮件服务器地址："), 0, true);
    row("Label1(1)", QStringLiteral("请您的 E-Mail 地址："), 0, true);
    row("Label1(2)", QStringLiteral("请您的公司名称："), 0, true);
    row("Label1(3)", QStringLiteral("邮件数据库："), 0, true);
    row("Label4(0)",
        QStringLiteral("SMTP 电子邮件发送服务器，良好带宽的服务器，将加快邮件发送速度。"), 0, true);
    row("Label6", QStringLiteral("邮件地址：发送邮件的时候件的发件人。"), 0, true);
    row("Label7", QStringLiteral("公司名称：发件人的显示名字。"), 0, true);
    row("Label4(4)", QStringLiteral("邮件数据库更换之后，请按刷新数据库按来刷新邮件。"), 0, true);
    row("txtSubject", QString(), 50, true);
    row("cmdNewMail", QString(), 0, true);
    row("cmdOpenMail", QString(), 0, true);
    row("cmdSaveMail", QString(), 0, false);
    row("Label4(1)", QStringLiteral("主题："), 0, true);
    row("Label4(2)", QStringLiteral("内   容"), 0, true);
    row("cmdConnect", QString(), 0, false);
    row("cmdStop", QString(), 0, false);
    row("cmdSend", QString(), 0, false);
    row("Frame1", QStringLiteral("发送完之后"), 0, true);
    row("chkNotify", QStringLiteral("声音通知"), 0, true);
    row("chkCloseOnline", QStringLiteral("自动断线"), 0, true);
    row("chkShutDown", QStringLiteral("自动关机"), 0, true);
    row("Label8", QStringLiteral("发送状态 ......"), 0, true);
    row("Label13", QStringLiteral("不同的SMTP服务器返回的代码不同。"), 0, true);
}

void TestFrmMain::controlsAsCreated()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(bool, enabled);

    TestContext t;
    // The window is constructed without load(), so the rows describe the controls before settings,
    // ini file or command line have touched them.
    FrmMain window(*t.context, {});
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    // isEnabled() is also false when a parent is disabled, so a row with true covers the panel and
    // frame around the control as well.
    QCOMPARE(control->isEnabled(), enabled);
    if (auto* box = qobject_cast<QLineEdit*>(control)) {
        QCOMPARE(box->maxLength(), maxLength);
        QCOMPARE(box->text(), text);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        QCOMPARE(label->text(), text);
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
        QCOMPARE(check->text(), text);
    } else if (auto* frame = qobject_cast<QGroupBox*>(control)) {
        QCOMPARE(frame->title(), text);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        QCOMPARE(button->text(), text);
        if (text.isEmpty()) {
            // A picture button says what it does to the pointer and to screen readers.
            QVERIFY(!button->icon().isNull());
            QVERIFY(!button->toolTip().isEmpty());
            QCOMPARE(button->accessibleName(), button->toolTip());
        }
    }
}

void TestFrmMain::toolbarHoldsElevenPositions()
{
    TestContext t;
    FrmMain window(*t.context, {});
    // Separators are actions too, so six buttons with five separators between them make the eleven
    // positions.
    const QList<QAction*> actions = window.tbTVL->actions();
    QCOMPARE(actions.size(), 11);
    struct Expected {
        const char* key;
        QString caption;
        QString toolTip;
    };
    const Expected expected[] = {
        {"mailserver", QStringLiteral("服务器配置"), QStringLiteral("配置邮件地址")},
        {"mailaddress", QStringLiteral("邮件配置"), QStringLiteral("配置邮件发送服务器")},
        {"mailedit", QStringLiteral("编辑邮件"), QStringLiteral("编辑邮件内容")},
        {"mailsend", QStringLiteral("发送邮件"), QStringLiteral("群发邮件所有邮件")},
        {"about", QStringLiteral("关于我们"), QString()},
        {"help", QStringLiteral("使用帮助"), QString()},
    };
    for (int i = 0; i < 11; ++i) {
        QAction* action = actions[i];
        // Odd positions are separators, even ones buttons. Halving the index gives the button's
        // entry: position 8 is expected[4], "about".
        if (i % 2 == 1) {
            QVERIFY(action->isSeparator());
            continue;
        }
        const Expected& e = expected[i / 2];
        QCOMPARE(action->objectName(), QString::fromLatin1(e.key));
        QCOMPARE(action->text(), e.caption);
        // An action without a tool tip of its own reports one derived from its text, so comparing
        // with an empty string would fail. Entries with an empty toolTip are therefore left
        // unchecked.
        if (!e.toolTip.isEmpty())
            QCOMPARE(action->toolTip(), e.toolTip);
        QVERIFY(!action->icon().isNull());
        QVERIFY(action->isEnabled());
    }
}

void TestFrmMain::toolbarSwitchesPanelsAndFocus_data()
{
    QTest::addColumn<QString>("key");
    // The index into window->pic, which differs from the toolbar order: "mailserver" is the first
    // button but shows pic[1], "mailaddress" is the second and shows pic[0].
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("focus");
    QTest::newRow("mailaddress") << QStringLiteral("mailaddress") << 0 << QStringLiteral("txtPM");
    QTest::newRow("mailserver") << QStringLiteral("mailserver") << 1
                                << QStringLiteral("txtSmtpServer");
    QTest::newRow("mailedit") << QStringLiteral("mailedit") << 2 << QStringLiteral("txtSubject");
    QTest::newRow("mailsend") << QStringLiteral("mailsend") << 3 << QString();
    QTest::newRow("about") << QStringLiteral("about") << 4 << QString();
    QTest::newRow("help") << QStringLiteral("help") << 5 << QString();
}

void TestFrmMain::toolbarSwitchesPanelsAndFocus()
{
    QFETCH(QString, key);
    QFETCH(int, panel);
    QFETCH(QString, focus);

    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    // Being exposed is not enough here: QApplication::focusWidget() reports a widget only while
    // one of the application's windows is active.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QAction* action = window->findChild<QAction*>(key);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(window->visiblePanel(), window->pic[panel]);
    // Checks all six panels, so a switch that shows the new panel but leaves the old one visible
    // fails too. isVisible() is true only if the window itself is shown.
    for (int other = 0; other < 6; ++other)
        QCOMPARE(window->pic[other]->isVisible(), other == panel);
    // An empty focus column means that the row makes no claim about the focus. The others poll,
    // since the focus may arrive a little after the switch.
    if (!focus.isEmpty())
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), focus);

    // Clicking the button of the panel already shown changes nothing else.
    action->trigger();
    QCOMPARE(window->visiblePanel(), window->pic[panel]);
}

void TestFrmMain::unknownToolbarKeyDoesNothing()
{
    TestContext t;
    auto window = loadedWindow(t);
    window->tbTVL_ButtonClick(QStringLiteral("MailServer")); // keys compare with case
    QCOMPARE(window->visiblePanel(), window->pic[1]);
}

void TestFrmMain::linkLabelShowsAboutPanel()
{
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->lbLink, Qt::LeftButton);
    QCOMPARE(window->visiblePanel(), window->pic[4]);
    QVERIFY(window->txtAbout->isReadOnly());
    QVERIFY(window->txtAbout->toPlainText().contains(QStringLiteral("Tarvolin")));
}

void TestFrmMain::linkHoverLook()
{
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Reads the palette anew at each call, so the same lambda serves before, during and after the
    // hover.
    auto color = [&] {
        return window->lbLink->palette().color(QPalette::WindowText);
    };
    QCOMPARE(color(), QColor(0, 0, 0));

    // The hover look has two parts, red text and underline, and both are tied to linkHover(). The
    // pointer is placed at the label's centre, and the flag is polled because the move is handled
    // as an event.
    QTest::mouseMove(window->lbLink, window->lbLink->rect().center());
    QTRY_VERIFY(window->linkHover());
    QCOMPARE(color(), QColor(255, 0, 0));
    QVERIFY(window->lbLink->font().underline());

    // Over another control the look stays.
    QTest::mouseMove(window->lbCount, window->lbCount->rect().center());
    // The second position is one pixel further, so this is a movement within lbCount and not just
    // the arrival on it.
    QTest::mouseMove(window->lbCount, window->lbCount->rect().center() + QPoint(1, 0));
    QVERIFY(window->linkHover());

    // Over the window's own surface (the lamp takes no mouse events) it goes.
    QTest::mouseMove(window.get(), window->shStatus->geometry().center());
    // The move was sent to the window at the lamp's centre, because it is the window's own mouse
    // movement that ends the hover look. A change that lets the lamp take mouse events would leave
    // the link red.
    QTRY_VERIFY(!window->linkHover());
    QCOMPARE(color(), QColor(0, 0, 0));
    QVERIFY(!window->lbLink->font().underline());
}

void TestFrmMain::serverBoxesFilledFromIni()
{
    TestContext t;
    // The content covers several reading rules at once: a comment line is skipped, blanks around
    // "=" are dropped, and the quoted value loses both its quotes and its leading blanks. The
    // company name is eight bytes for four characters, so the file is read in a two-byte Chinese
    // encoding and not as UTF-8.
    writeIni(t.context->paths.iniFile(), "; kept by hand\r\n[Config]\r\nSmtpServer = "
                                         "smtp.example.com\r\nEmail=\"  me@example.com\"\r\n"
                                         "CompanyName=" +
                                             QByteArray::fromHex("ccecbdf2b5e7d7d3") + "\r\n");
    // The database path comes from the settings store, while the other three boxes come from the
    // ini file.
    t.settings().save(userkeys::kDataBase, QStringLiteral("/data/other.Mdb"));
    auto window = loadedWindow(t);
    QCOMPARE(window->serverPanel()->txtSmtpServer->text(), QStringLiteral("smtp.example.com"));
    QCOMPARE(window->serverPanel()->txtEmail->text(), QStringLiteral("me@example.com"));
    QCOMPARE(window->serverPanel()->txtCompany->text(), QStringLiteral("天津电子"));
    QCOMPARE(window->serverPanel()->txtData->text(), QStringLiteral("/data/other.Mdb"));
    QVERIFY(!window->serverPanel()->cmdSaveServer->isEnabled());
}

void TestFrmMain::positionAndOptionsSurviveARestart()
{
    TestContext t;
    // Positions are stored in units of 1/15 pixel: 1500 / 15 = 100 and 750 / 15 = 50, which is the
    // position expected below.
    t.settings().save(userkeys::kLeft, QStringLiteral("1500"));
    t.settings().save(userkeys::kTop, QStringLiteral("750"));
    {
        // The inner block destroys the first window before t.restart(), so the second one can get
        // its values only from what was stored.
        auto window = loadedWindow(t);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->pos(), QPoint(100, 50));
        window->sendPanel()->chkNotify->setChecked(false);
        window->sendPanel()->chkShutDown->setChecked(true);
        window->move(200, 120);
        window->close();
    }
    // The way back multiplies by 15: x 200 becomes 3000 and y 120 becomes 1800. The options are
    // stored as "0" and "1", and kCloseOnline is written although the test never touched its box.
    QCOMPARE(t.settings().get(userkeys::kLeft), QStringLiteral("3000"));
    QCOMPARE(t.settings().get(userkeys::kTop), QStringLiteral("1800"));
    QCOMPARE(t.settings().get(userkeys::kNotify), QStringLiteral("0"));
    QCOMPARE(t.settings().get(userkeys::kShutDown), QStringLiteral("1"));
    QCOMPARE(t.settings().get(userkeys::kCloseOnline), QStringLiteral("0"));

    t.restart();
    auto window = loadedWindow(t);
    QCOMPARE(window->pos(), QPoint(200, 120));
    QCOMPARE(window->sendPanel()->chkNotify->checkState(), Qt::Unchecked);
    QCOMPARE(window->sendPanel()->chkShutDown->checkState(), Qt::Checked);
}

void TestFrmMain::badStoredSettingStopsInitialisation_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Says whether Notify was restored before the start-up failed. It is true only for the
    // ShutDown row, which fixes the order: Left, Top and Notify are read before ShutDown.
    QTest::addColumn<bool>("notifyRestored");
    QTest::newRow("Left not a number") << QStringLiteral("Left") << QStringLiteral("abc") << false;
    QTest::newRow("Top not a number") << QStringLiteral("Top") << QStringLiteral("12px") << false;
    QTest::newRow("Notify not a number")
        << QStringLiteral("Notify") << QStringLiteral("yes") << false;
    // The value is a number but no check state. The stored states run from 0 to 2, with 2 accepted
    // in greyedNotifyIsAccepted.
    QTest::newRow("Notify out of range")
        << QStringLiteral("Notify") << QStringLiteral("5") << false;
    QTest::newRow("ShutDown negative")
        << QStringLiteral("ShutDown") << QStringLiteral("-1") << true;
}

void TestFrmMain::badStoredSettingStopsInitialisation()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, notifyRestored);

    TestContext t;
    writeIni(t.context->paths.iniFile(), "[Config]\r\nSmtpServer=smtp.example.com\r\n");
    // A good Notify value is stored first, then the bad value under the row's key. In the two
    // Notify rows the second save replaces the first, so keep this order.
    t.settings().save(userkeys::kNotify, QStringLiteral("1"));
    t.settings().save({QStringLiteral("Option"), key}, value);
    // The mail argument is a probe: had the start-up reached the command line, the compose panel
    // pic[2] would be showing instead of pic[1].
    auto window = loadedWindow(t, {QStringLiteral("/tmp/mail.tvl")});

    const QList<MessageRequest> boxes = t.dialogs.messages();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].text.startsWith(QStringLiteral("系统初始化错误!    \r\n\r\n")));
    // The box must name the rejected value after its fixed opening, so the user can tell which
    // entry is wrong.
    QVERIFY2(boxes[0].text.contains(value), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].icon, MessageIcon::Critical);
    QCOMPARE(boxes[0].caption, QStringLiteral("Tarvolin"));
    QCOMPARE(boxes[0].buttons, MessageButtons::Ok);

    // The steps after the failing one are skipped; the window still loads.
    QVERIFY(window->serverPanel()->txtSmtpServer->text().isEmpty());
    // Panel 1 is what the window shows by itself; the command line step did not run. The server
    // box is empty for the same reason, although the ini file has an SmtpServer entry.
    QCOMPARE(window->visiblePanel(), window->pic[1]);
    QCOMPARE(window->sendPanel()->chkNotify->checkState(),
             notifyRestored ? Qt::Checked : Qt::Unchecked);
    QCOMPARE(t.state().listSelection.first, 0);
    // The flag is set even after a failed start-up. It tells that loading has ended, not that each
    // step of it succeeded.
    QVERIFY(t.state().blnMainLoaded);
}

void TestFrmMain::greyedNotifyIsAccepted()
{
    TestContext t;
    t.settings().save(userkeys::kNotify, QStringLiteral("2"));
    auto window = loadedWindow(t);
    QVERIFY(t.dialogs.shown().isEmpty());
    // The stored numbers are not Qt's: here 1 is checked and 2 is greyed, whereas
    // Qt::PartiallyChecked is 1 and Qt::Checked is 2. A plain cast would swap the two states, so
    // the value is mapped both on loading and on saving.
    QCOMPARE(window->sendPanel()->chkNotify->checkState(), Qt::PartiallyChecked);
    window->close();
    QCOMPARE(t.settings().get(userkeys::kNotify), QStringLiteral("2"));
}

void TestFrmMain::commandLineShowsComposePanel()
{
    TestContext t;
    // The argument carries its own quotes and a path with blanks, and the test creates no such
    // file. The compose panel is still shown, with nothing to save.
    auto window = loadedWindow(t, {QStringLiteral("\"/tmp/no such mail.tvl\"")});
    QCOMPARE(window->visiblePanel(), window->pic[2]);
    QVERIFY(!window->composePanel()->cmdSaveMail->isEnabled());
    QVERIFY(t.state().blnMainLoaded);
}

void TestFrmMain::windowKeepsItsSize()
{
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QSize size = window->size();
    QCOMPARE(size, QSize(657, 427));
    window->resize(900, 700);
    // A resize request must bounce off: the size is fixed at 657 x 427. Minimising and restoring
    // is checked as well, because that also goes through size changes.
    QCOMPARE(window->size(), size);
    window->showMinimized();
    window->showNormal();
    QCOMPARE(window->size(), size);
}

void TestFrmMain::helpTextIsExact()
{
    const QString text = ui::helpText();
    QVERIFY(text.endsWith(QStringLiteral("\r\n")));
    // The last line end is cut off before splitting; otherwise the split would add an empty 24th
    // entry.
    const QStringList lines = text.chopped(2).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), 23);
    for (int empty : {1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 18, 20})
        QVERIFY2(lines[empty - 1].isEmpty(), qPrintable(QString::number(empty)));
    QCOMPARE(lines[4], QString(7, u' ') + QString(27, u'=') +
                           QStringLiteral(" Tarvolin 使用说明 ") + QString(24, u'='));
    QCOMPARE(lines[6], QString(7, u' ') + QStringLiteral("一、怎样使用"));
    QCOMPARE(lines[8],
             QString(11, u' ') + QStringLiteral("1) 邮址配置：添加您所要发送的邮件地址。"));
    QCOMPARE(lines[16],
             QString(11, u' ') +
                 QStringLiteral(
                     "5) 复制数据库：复制新的数据库，该数据库中可以保存其它类型的邮件地址。"));
    QCOMPARE(lines[18], QString(7, u' ') + QStringLiteral("二、注意事项"));
    QCOMPARE(lines[21], QString(12, u' '));
    QCOMPARE(lines[22],
             QString(12, u' ') + QStringLiteral("发送邮件中的连接按钮才有效，否则无效。"));

    TestContext t;
    FrmMain window(*t.context, {});
    // The text box gives its lines back with "\n" alone, so the expected text is converted first.
    // The replacement works on a copy, since replace() changes the string it is called on.
    QCOMPARE(window.txtHelp->toPlainText(),
             QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    QVERIFY(window.txtHelp->isReadOnly());
    QCOMPARE(window.txtHelp->palette().color(QPalette::Base), QColor(0, 128, 0));
    QCOMPARE(window.txtHelp->palette().color(QPalette::Text), QColor(255, 255, 255));
}

void TestFrmMain::statusLineAsCreated()
{
    TestContext t;
    // Without load() the line shows its starting values: a red lamp, the text for no connection,
    // and both counts at 0.
    FrmMain window(*t.context, {});
    QCOMPARE(window.shStatus->fillColor(), QColor(255, 0, 0));
    QCOMPARE(window.lbStatus->text(), QStringLiteral("=> 未连接"));
    QCOMPARE(window.lbStatus->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(window.Label10_1->text(), QStringLiteral("邮件总数："));
    QCOMPARE(window.lbCounts->text(), QStringLiteral("0"));
    QCOMPARE(window.Label10_0->text(), QStringLiteral("待发邮件数："));
    QCOMPARE(window.lbCount->text(), QStringLiteral("0"));
    QCOMPARE(window.lbCount->palette().color(QPalette::WindowText), QColor(192, 0, 0));
    QCOMPARE(window.Label11->text(), QStringLiteral("份"));
    QCOMPARE(window.lbLink->text(), QStringLiteral("Kestrine"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Tarvolin"));
}

void TestFrmMain::sendReadsTheGridRowsInListOrder()
{
    TestContext t;
    // The rows go in as b, a, c, so that insertion order and list order differ. They must be in
    // the database before the window loads; an empty result from insertRows() means success.
    QVERIFY(test::insertRows(t.templateDatabase(),
                             {{QStringLiteral("b@example.com"), QStringLiteral("B 公司")},
                              {QStringLiteral("  a@example.com "), QStringLiteral(" A ")},
                              {QStringLiteral("c@example.com"), QString()}})
                .isEmpty());
    auto window = loadedWindow(t);
    using Rows = QList<std::pair<QString, QString>>;
    // Reads the rows that a send would use, reduced to address and company, so the comparisons
    // leave the other Recipient fields aside.
    const auto cells = [&window] {
        Rows rows;
        for (const Recipient& row : window->recipientRows())
            rows.append({row.address, row.company});
        return rows;
    };
    // The list is ordered by address and not by insertion. Blanks around the stored values are
    // kept: reading the rows trims nothing.
    QCOMPARE(cells(), (Rows{{QStringLiteral("  a@example.com "), QStringLiteral(" A ")},
                            {QStringLiteral("b@example.com"), QStringLiteral("B 公司")},
                            {QStringLiteral("c@example.com"), QString()}}));

    // A filter that leaves one row: the list, and so the send, is that row.
    t.state().listSelection.content.email = QStringLiteral("B@EXAMPLE.COM");
    t.state().blnFiltered = true;
    window->ConfigGrid();
    QCOMPARE(cells(), (Rows{{QStringLiteral("b@example.com"), QStringLiteral("B 公司")}}));
}

void TestFrmMain::textPanelsNeedNoHorizontalScrolling()
{
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    for (const auto& [key, box] : {std::pair{QStringLiteral("help"), window->txtHelp},
                                   std::pair{QStringLiteral("about"), window->txtAbout}}) {
        window->tbTVL_ButtonClick(key);
        QVERIFY(box->isVisible());
        // A scroll range of 0 proves little by itself, because a box that wraps its lines has none
        // either. Hence the line count below: each text block must take exactly one laid-out line.
        QCOMPARE(box->horizontalScrollBar()->maximum(), 0);
        QVERIFY(box->width() <= window->width());
        // Every line fits the width as it stands: none is wrapped either.
        for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next())
            QVERIFY2(block.layout()->lineCount() == 1, qPrintable(block.text()));
    }
}

void TestFrmMain::panelsShowEveryControlWhole_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("panel");
    QTest::newRow("mailaddress") << QStringLiteral("mailaddress") << 0;
    QTest::newRow("mailserver") << QStringLiteral("mailserver") << 1;
    QTest::newRow("mailedit") << QStringLiteral("mailedit") << 2;
    QTest::newRow("mailsend") << QStringLiteral("mailsend") << 3;
    QTest::newRow("about") << QStringLiteral("about") << 4;
    QTest::newRow("help") << QStringLiteral("help") << 5;
}

// Under the font the window is shown with, each panel holds its controls
// whole: every control lies inside the panel (and the panel inside the
// window), no two controls of one panel or frame cover each other, and the
// text of every one-line label, check box and option button fits its width.
void TestFrmMain::panelsShowEveryControlWhole()
{
    QFETCH(QString, key);
    QFETCH(int, panel);
    TestContext t;
    auto window = loadedWindow(t);
    // The texts that appear later are there: a confirmed save.
    window->serverPanel()->lbSaved->setText(servertext::kSaved);
    // The window is shown before measuring, so that the layout and the font in use are the real
    // ones. lbSaved got its text beforehand, since an empty label would pass the width check with
    // almost no room.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->tbTVL_ButtonClick(key);
    QWidget* shown = window->pic[panel];
    QVERIFY(shown->isVisible());
    QVERIFY(window->rect().contains(shown->geometry()));

    // The panel and the plain frames on it hold controls side by side.
    QList<QWidget*> holders = {shown};
    // A work list that grows while it is walked: frames found on a holder are appended and visited
    // later. Keep the index loop, since appending may move the list's storage and would break
    // iterators.
    for (int i = 0; i < holders.size(); ++i) {
        QWidget* holder = holders[i];
        QList<QWidget*> controls;
        // Takes direct children only, because geometry() is relative to the parent. Deeper
        // controls are measured against their own frame when that frame's turn comes.
        for (QWidget* child : holder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // isVisibleTo() asks whether the child would show along with its holder, so controls
            // hidden on purpose are left out. Children that are windows of their own have no place
            // inside the panel.
            if (!child->isVisibleTo(holder) || child->isWindow())
                continue;
            controls << child;
            const QString name = holder->objectName() + u'/' + child->objectName();
            QVERIFY2(holder->rect().contains(child->geometry()), qPrintable(name));
            // The exact class name is compared on purpose: QLabel derives from QFrame, so a cast
            // would take each label for a frame.
            const QByteArray type = child->metaObject()->className();
            if (type == "QFrame" || type == "QGroupBox" || type == "QWidget")
                holders << child;
            // Stays 0 for controls without a width claim, such as buttons, edit boxes and labels
            // that wrap; for them the width check below passes.
            int needed = 0;
            if (auto* label = qobject_cast<QLabel*>(child); label && !label->wordWrap())
                needed = label->sizeHint().width();
            else if (qobject_cast<QCheckBox*>(child) || qobject_cast<QRadioButton*>(child))
                needed = child->sizeHint().width();
            QVERIFY2(child->width() >= needed,
                     qPrintable(
                         QStringLiteral("%1: %2 < %3").arg(name).arg(child->width()).arg(needed)));
        }
        // Compares each pair of siblings once. Controls that merely touch are fine: one covering x
        // 0 to 9 doesn't intersect a neighbour that starts at x 10.
        for (int a = 0; a < controls.size(); ++a) {
            for (int b = a + 1; b < controls.size(); ++b) {
                QVERIFY2(!controls[a]->geometry().intersects(controls[b]->geometry()),
                         qPrintable(controls[a]->objectName() + QStringLiteral(" covers ") +
                                    controls[b]->objectName()));
            }
        }
    }
}

void TestFrmMain::closeAsksAboutAnUnsavedMail_data()
{
    QTest::addColumn<bool>("edited");
    // -1 means that no answer is queued, for the row in which no question may appear.
    QTest::addColumn<int>("answer");     // MessageAnswer
    QTest::addColumn<QString>("saveTo"); // the Save dialog's answer; empty: Cancel
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("written");

    // With Yes, the window may go only after the mail has been written. The last two rows keep it
    // open for two different reasons: the user cancels the file dialog, or the write fails.
    const int yes = int(MessageAnswer::Yes);
    QTest::newRow("unchanged mail: no question") << false << -1 << QString() << true << false;
    QTest::newRow("Cancel keeps the window")
        << true << int(MessageAnswer::Cancel) << QString() << false << false;
    QTest::newRow("No discards the edits")
        << true << int(MessageAnswer::No) << QString() << true << false;
    QTest::newRow("Yes saves, then closes")
        << true << yes << QStringLiteral("mail.tvl") << true << true;
    QTest::newRow("Yes, then Cancel in the Save dialog keeps the window")
        << true << yes << QString() << false << false;
    QTest::newRow("Yes, and the write fails: the window stays")
        << true << yes << QStringLiteral("not-a-folder/mail.tvl") << false << false;
}

void TestFrmMain::closeAsksAboutAnUnsavedMail()
{
    QFETCH(bool, edited);
    QFETCH(int, answer);
    QFETCH(QString, saveTo);
    QFETCH(bool, closes);
    QFETCH(bool, written);
    TestContext t;
    // A plain file takes the name that one row uses as a folder, so writing
    // "not-a-folder/mail.tvl" must fail.
    test::writeBytes(t.path(QStringLiteral("not-a-folder")), "a file");
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    ui::ComposePanel* compose = window->composePanel();
    if (edited) {
        compose->txtSubject->setText(QStringLiteral("报价单"));
        compose->txtMessage->setPlainText(QStringLiteral("第一行\n第二行"));
    }
    if (answer >= 0)
        t.dialogs.answerMessage(MessageAnswer(answer));
    const QString path = saveTo.isEmpty() ? QString() : t.path(saveTo);
    // An answer for the file dialog is queued in each row, also where no such dialog opens. An
    // empty optional stands for Cancel.
    t.dialogs.answerFile(path.isEmpty() ? std::nullopt : std::optional<QString>(path));

    // The return value of close() and the visibility are compared separately: a refused close must
    // leave the window on screen.
    QCOMPARE(window->close(), closes);
    QCOMPARE(window->isVisible(), !closes);
    const QList<MessageRequest> shown = t.dialogs.messages();
    if (!edited) {
        QVERIFY(shown.isEmpty());
    } else {
        QVERIFY(!shown.isEmpty());
        // Looks at the first box alone, so further boxes, for instance after a failed write, don't
        // fail this comparison.
        QCOMPARE(shown[0].text, composetext::kSaveQuestion);
        QCOMPARE(shown[0].icon, MessageIcon::Information);
        QCOMPARE(shown[0].buttons, MessageButtons::YesNoCancel);
        QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    }
    QCOMPARE(QFile::exists(path), written);
    if (written) {
        // The edit box holds "\n" between the lines, but the document is written with "\r\n". The
        // comparison is byte for byte against the encoder's result.
        QCOMPARE(test::readBytes(path), encodeMailDocument({QStringLiteral("报价单"),
                                                            QStringLiteral("第一行\r\n第二行")}));
        QCOMPARE(t.state().strMailFile, path);
    }
    // The position and options are saved only when the window goes.
    QCOMPARE(!t.settings().get(userkeys::kNotify).isEmpty(), closes);
    if (closes)
        return;

    // The edits are kept and still count as unsaved: the next close asks again.
    QCOMPARE(compose->txtSubject->text(), QStringLiteral("报价单"));
    QVERIFY(t.state().blnMailChanged);
    QVERIFY(compose->cmdSaveMail->isEnabled());
    // Forgets the boxes shown so far, so the last comparison sees the second close alone and
    // proves that it asks exactly once.
    t.dialogs.clear();
    t.dialogs.answerMessage(MessageAnswer::No);
    QVERIFY(window->close());
    QCOMPARE(t.dialogs.messageTexts(), QStringList{composetext::kSaveQuestion});
}

void TestFrmMain::closeDuringASend_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("No: the send goes on") << false;
    QTest::newRow("Yes: the transaction ends, then the window closes") << true;
}

void TestFrmMain::closeDuringASend()
{
    QFETCH(bool, stop);
    if (!test::SmtpSink::available())
        QSKIP("Postfix's smtp-sink is not installed");
    test::SmtpSink sink;
    // The answer to DATA comes after two seconds: the window is closed
    // while the transaction is under way.
    QVERIFY(sink.start({QStringLiteral("-w"), QStringLiteral("2")}));
    // The two seconds leave room for the 300 ms pause in startSend(): when the close comes, the
    // answer to DATA is still outstanding.
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(connectWindow(*window, t, sink.port()));
    test::SendEventLog log;
    log.watch(window->sendPanel()->MailSock());
    // The spy is set up before the send starts. wait() further down counts only a signal that
    // arrives after it is called, so the send must not have finished by then; the server's delay
    // sees to that.
    QSignalSpy finished(&window->sendPanel()->MailSock(), &SendService::sendFinished);
    const QStringList recipients = {QStringLiteral("a@example.test"),
                                    QStringLiteral("b@example.test"),
                                    QStringLiteral("c@example.test")};
    QVERIFY(startSend(*window, t, recipients));
    QVERIFY(window->sendPanel()->MailSock().isSending());

    // The answer is queued before close(), because the question is asked during that call.
    t.dialogs.answerMessage(stop ? MessageAnswer::Yes : MessageAnswer::No);
    QVERIFY(!window->close()); // not at once, whatever the answer
    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, mainwindowtext::kStopSendQuestion);
    QCOMPARE(shown[0].buttons, MessageButtons::YesNo);
    QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    QVERIFY(window->isVisible());

    // Both rows wait for the transaction to end by itself. Even after Yes the server must accept
    // all three recipients: stopping ends the work after the running transaction and doesn't cut
    // it off.
    QVERIFY(finished.wait(15000));
    const auto result = finished.first().at(0).value<SendResult>();
    QCOMPARE(result.accepted, 3);
    // The sink's dump may appear a little after the client has its answer, so its count is polled.
    // One dump with three X-Rcpt-Args lines means that the recipients went out in a single
    // transaction.
    QTRY_COMPARE(sink.dumps().size(), 1);
    QCOMPARE(test::readBytes(sink.dumps().constFirst()).count("X-Rcpt-Args:"), 3);
    if (!stop) {
        QCOMPARE(result.outcome, SendResult::Outcome::Completed);
        // Gives a close that was merely postponed the chance to happen, so the checks after it
        // would notice a window that goes although the answer was No.
        QTest::qWait(200);
        QVERIFY(window->isVisible());
        QVERIFY(window->sendPanel()->MailSock().isConnected());
        return;
    }
    // The outcome is Stopped although all recipients were accepted: it records that the user ended
    // the send, not that mail was lost.
    QCOMPARE(result.outcome, SendResult::Outcome::Stopped);
    // QUIT goes, the server closes the connection, and the window goes.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    QVERIFY(!window->sendPanel()->MailSock().isConnected());
    QVERIFY(log.has(send_event::Note::Kind::Quitting));
    // Closed must be the last event, so nothing may be reported once the connection has ended.
    QVERIFY(std::holds_alternative<send_event::Closed>(log.events.constLast()));
    // Still one box: the second, automatic close after the send asks nothing again. The options
    // are stored at that point too.
    QCOMPARE(t.dialogs.messages().size(), 1);
    QVERIFY(!t.settings().get(userkeys::kNotify).isEmpty());
}

void TestFrmMain::closeAgainWhileStoppingEndsAtOnce()
{
    if (!test::SmtpSink::available())
        QSKIP("Postfix's smtp-sink is not installed");
    test::SmtpSink sink;
    // With a minute's delay the transaction can't end within this test, so the window can only go
    // by dropping the connection.
    QVERIFY(sink.start({QStringLiteral("-w"), QStringLiteral("60")}));
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(connectWindow(*window, t, sink.port()));
    QVERIFY(startSend(*window, t, {QStringLiteral("a@example.test")}));
    QVERIFY(window->sendPanel()->MailSock().isSending());

    t.dialogs.answerMessage(MessageAnswer::Yes);
    QVERIFY(!window->close());
    QTest::qWait(300);
    QVERIFY(window->isVisible()); // the server keeps the answer to DATA back
    // The user closes again: the connection is dropped and the window goes.
    window->close();
    // Two seconds are far below the server's 60, so a window that waited for the answer to DATA
    // would fail here. The message count afterwards shows that the second close did not ask again.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 2000);
    QVERIFY(!window->sendPanel()->MailSock().isConnected());
    QCOMPARE(t.dialogs.messages().size(), 1);
}

void TestFrmMain::closeWhileConnectedSendsQuit()
{
    ScriptedSmtpServer server;
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(connectWindow(*window, t, server.port()));
    // Without a send there is no question, yet close() still returns false: QUIT has to go out
    // first, and the window closes itself later.
    QVERIFY(!window->close());
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(!server.commands.isEmpty());
    QCOMPARE(server.commands.constLast(), QByteArray("QUIT"));
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestFrmMain::closeDoesNotWaitForAServerThatStaysAfterQuit()
{
    ScriptedSmtpServer server;
    // Replaces the server's reaction to QUIT. The reply is a proper 221, so the client can't rely
    // on the reply alone to see the connection end.
    server.overrides.insert("QUIT", "221 2.0.0 Bye\r\n"); // and keeps the connection
    TestContext t;
    auto window = loadedWindow(t);
    window->show();
    QVERIFY(connectWindow(*window, t, server.port()));
    QElapsedTimer clock;
    // Started before close(), so the measured time covers the whole grace period and the lower
    // limit below holds.
    clock.start();
    QVERIFY(!window->close());
    QTRY_VERIFY(server.commands.contains("QUIT"));
    // The upper limit adds three seconds to the grace time for a slow machine. The lower limit is
    // 90 % of the grace time, which leaves room for the 5 % a coarse timer may be early.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), FrmMain::kQuitGraceMs + 3000);
    // The grace time was waited for (a coarse timer may end 5 % early).
    QVERIFY2(clock.elapsed() >= FrmMain::kQuitGraceMs * 9 / 10,
             qPrintable(QString::number(clock.elapsed())));
}

// Supplies main() with an application object and runs the slots of the class. The moc output is
// included after it because a class with Q_OBJECT that is defined in a .cpp file needs its
// meta-object code in the same translation unit.
QTEST_MAIN(TestFrmMain)
#include "test_frm_main.moc"
