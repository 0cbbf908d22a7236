#include "app/settings_store.h"
#include "tests/addressbook/address_fixture.h"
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
#include <QScreen>
#include <QTest>
#include <QToolBar>

using namespace tarvolin;
using tarvolin::test::TestContext;
using tarvolin::ui::FrmMain;

namespace {

void writeIni(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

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

private:
    std::unique_ptr<FrmMain> loadedWindow(TestContext& t, QStringList arguments = {})
    {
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
    QCOMPARE(t.state().lngRange[0], 1);

    const QRect screen = window->screen()->geometry();
    QCOMPARE(window->x(), (screen.width() - window->frameGeometry().width()) / 2);
    QCOMPARE(window->y(), (screen.height() - window->frameGeometry().height()) / 2);

    QCOMPARE(window->sendPanel()->chkNotify->checkState(), Qt::Checked);
    QCOMPARE(window->sendPanel()->chkCloseOnline->checkState(), Qt::Unchecked);
    QCOMPARE(window->sendPanel()->chkShutDown->checkState(), Qt::Unchecked);
    QVERIFY(window->serverPanel()->txtSmtpServer->text().isEmpty());
    QVERIFY(window->serverPanel()->txtData->text().isEmpty());
    QCOMPARE(window->visiblePanel(), window->pic[1]);
    QVERIFY(!window->serverPanel()->cmdSaveServer->isEnabled());
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestFrmMain::controlsAsCreated_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength"); // 0: not a one-line box
    QTest::addColumn<bool>("enabled");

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
    FrmMain window(*t.context, {});
    auto* control = window.findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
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
        if (i % 2 == 1) {
            QVERIFY(action->isSeparator());
            continue;
        }
        const Expected& e = expected[i / 2];
        QCOMPARE(action->objectName(), QString::fromLatin1(e.key));
        QCOMPARE(action->text(), e.caption);
        if (!e.toolTip.isEmpty())
            QCOMPARE(action->toolTip(), e.toolTip);
        QVERIFY(!action->icon().isNull());
        QVERIFY(action->isEnabled());
    }
}

void TestFrmMain::toolbarSwitchesPanelsAndFocus_data()
{
    QTest::addColumn<QString>("key");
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
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QAction* action = window->findChild<QAction*>(key);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(window->visiblePanel(), window->pic[panel]);
    for (int other = 0; other < 6; ++other)
        QCOMPARE(window->pic[other]->isVisible(), other == panel);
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
    auto color = [&] {
        return window->lbLink->palette().color(QPalette::WindowText);
    };
    QCOMPARE(color(), QColor(0, 0, 0));

    QTest::mouseMove(window->lbLink, window->lbLink->rect().center());
    QTRY_VERIFY(window->linkHover());
    QCOMPARE(color(), QColor(255, 0, 0));
    QVERIFY(window->lbLink->font().underline());

    // Over another control the look stays.
    QTest::mouseMove(window->lbCount, window->lbCount->rect().center());
    QTest::mouseMove(window->lbCount, window->lbCount->rect().center() + QPoint(1, 0));
    QVERIFY(window->linkHover());

    // Over the window's own surface (the lamp takes no mouse events) it goes.
    QTest::mouseMove(window.get(), window->shStatus->geometry().center());
    QTRY_VERIFY(!window->linkHover());
    QCOMPARE(color(), QColor(0, 0, 0));
    QVERIFY(!window->lbLink->font().underline());
}

void TestFrmMain::serverBoxesFilledFromIni()
{
    TestContext t;
    writeIni(t.context->paths.iniFile(), "; kept by hand\r\n[Config]\r\nSmtpServer = "
                                         "smtp.example.com\r\nEmail=\"  me@example.com\"\r\n"
                                         "CompanyName=" +
                                             QByteArray::fromHex("ccecbdf2b5e7d7d3") + "\r\n");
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
    t.settings().save(userkeys::kLeft, QStringLiteral("1500"));
    t.settings().save(userkeys::kTop, QStringLiteral("750"));
    {
        auto window = loadedWindow(t);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->pos(), QPoint(100, 50));
        window->sendPanel()->chkNotify->setChecked(false);
        window->sendPanel()->chkShutDown->setChecked(true);
        window->move(200, 120);
        window->close();
    }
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
    QTest::addColumn<bool>("notifyRestored");
    QTest::newRow("Left not a number") << QStringLiteral("Left") << QStringLiteral("abc") << false;
    QTest::newRow("Top not a number") << QStringLiteral("Top") << QStringLiteral("12px") << false;
    QTest::newRow("Notify not a number")
        << QStringLiteral("Notify") << QStringLiteral("yes") << false;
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
    t.settings().save(userkeys::kNotify, QStringLiteral("1"));
    t.settings().save({QStringLiteral("Option"), key}, value);
    auto window = loadedWindow(t, {QStringLiteral("/tmp/mail.tvl")});

    const QList<MessageRequest> boxes = t.dialogs.messages();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].text.startsWith(QStringLiteral("系统初始化错误!    \r\n\r\n")));
    QVERIFY2(boxes[0].text.contains(value), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].icon, MessageIcon::Critical);
    QCOMPARE(boxes[0].caption, QStringLiteral("Tarvolin"));
    QCOMPARE(boxes[0].buttons, MessageButtons::Ok);

    // The steps after the failing one are skipped; the window still loads.
    QVERIFY(window->serverPanel()->txtSmtpServer->text().isEmpty());
    QCOMPARE(window->visiblePanel(), window->pic[1]);
    QCOMPARE(window->sendPanel()->chkNotify->checkState(),
             notifyRestored ? Qt::Checked : Qt::Unchecked);
    QCOMPARE(t.state().lngRange[0], 0);
    QVERIFY(t.state().blnMainLoaded);
}

void TestFrmMain::greyedNotifyIsAccepted()
{
    TestContext t;
    t.settings().save(userkeys::kNotify, QStringLiteral("2"));
    auto window = loadedWindow(t);
    QVERIFY(t.dialogs.shown().isEmpty());
    QCOMPARE(window->sendPanel()->chkNotify->checkState(), Qt::PartiallyChecked);
    window->close();
    QCOMPARE(t.settings().get(userkeys::kNotify), QStringLiteral("2"));
}

void TestFrmMain::commandLineShowsComposePanel()
{
    TestContext t;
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
    QCOMPARE(window->size(), size);
    window->showMinimized();
    window->showNormal();
    QCOMPARE(window->size(), size);
}

void TestFrmMain::helpTextIsExact()
{
    const QString text = ui::helpText();
    QVERIFY(text.endsWith(QStringLiteral("\r\n")));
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
    QCOMPARE(window.txtHelp->toPlainText(),
             QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    QVERIFY(window.txtHelp->isReadOnly());
    QCOMPARE(window.txtHelp->palette().color(QPalette::Base), QColor(0, 128, 0));
    QCOMPARE(window.txtHelp->palette().color(QPalette::Text), QColor(255, 255, 255));
}

void TestFrmMain::statusLineAsCreated()
{
    TestContext t;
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
    QVERIFY(test::insertRows(t.templateDatabase(),
                             {{QStringLiteral("b@example.com"), QStringLiteral("B 公司")},
                              {QStringLiteral("  a@example.com "), QStringLiteral(" A ")},
                              {QStringLiteral("c@example.com"), QString()}})
                .isEmpty());
    auto window = loadedWindow(t);
    using Rows = QList<std::pair<QString, QString>>;
    QCOMPARE(window->recipientRows(),
             (Rows{{QStringLiteral("  a@example.com "), QStringLiteral(" A ")},
                   {QStringLiteral("b@example.com"), QStringLiteral("B 公司")},
                   {QStringLiteral("c@example.com"), QString()}}));

    // A filter that leaves one row: the list, and so the send, is that row.
    t.state().strFilter = QStringLiteral("email = ?");
    t.state().filterValues = {QStringLiteral("B@EXAMPLE.COM")};
    t.state().blnFiltered = true;
    window->ConfigGrid();
    QCOMPARE(window->recipientRows(),
             (Rows{{QStringLiteral("b@example.com"), QStringLiteral("B 公司")}}));
}

QTEST_MAIN(TestFrmMain)
#include "test_frm_main.moc"
