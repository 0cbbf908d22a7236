/*
 * Drives the sending of 广告 mail at three levels: the check that runs before a send, the settings
 * window, and a whole send from the main window to a local SMTP sink. Message boxes go through a
 * scripted dialog service, so a test queues its answers first, acts, then reads back the texts
 * that were shown. The settings written in one step are what later steps read, whether through the
 * settings window or the send itself. The send test skips itself where smtp-sink is not installed.
 */
#include "addressbook/address_fields.h"
#include "app/settings_store.h"
#include "settings/commercial_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/commercial_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/scripted_dialog_service.h"
#include "tests/support/test_context.h"
#include "tests/ui/main_window.h"
#include "ui/address_panel.h"
#include "ui/commercial_dialog.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"
#include "ui/send_panel.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>

using namespace tarvolin;
using namespace tarvolin::ui;
using tarvolin::test::ScriptedDialogService;
using tarvolin::test::TestContext;
using namespace Qt::StringLiterals;

namespace {

const QString kSender = u"sales@tarvolin.test"_s;
// Names kSender on purpose: with no refusal address set, the sender is the refusal address, and
// the footer has to contain it to pass the check.
const QString kFooter = u"特沃林 电话 010-12345678\n退订请发邮件到 sales@tarvolin.test"_s;

// The main window over a real database of numbered rows, loaded, with the
// server on 127.0.0.1 and the sender in the state.
struct SendWindow {
    // Declared before window so that it is destroyed after it: the window is built on env.context.
    // The two panel pointers below come from the window and are valid only while it lives.
    TestContext env;
    std::unique_ptr<FrmMain> window;
    SendPanel* send = nullptr;
    ComposePanel* compose = nullptr;

    explicit SendWindow(int rows)
    {
        const QString path = test::useNewAddressDatabase(env);
        // An empty path skips the insert and construction goes on, so a failed database shows up
        // only later, in the recipient counts.
        if (!path.isEmpty())
            test::insertNumberedRows(path, rows);
        env.state().strSmtpServer = u"127.0.0.1"_s;
        env.state().strMailFrom = kSender;
        env.state().strCompany = u"特沃林"_s;
        window = std::make_unique<FrmMain>(*env.context, QStringList{});
        send = window->sendPanel();
        compose = window->composePanel();
        compose->txtSubject->setText(u"新品目录"_s);
        compose->txtMessage->setPlainText(u"您好\n请看新品目录。"_s);
    }

    // Returns false if the rows do not load within 30 seconds or the send button stays disabled
    // for 10 seconds after the click. The caller has to check the result, since clicking a
    // disabled send button would do nothing.
    bool loadAndConnect(quint16 port)
    {
        window->ConfigGrid();
        if (!QTest::qWaitFor([this] { return !window->addressPanel()->isLoading(); }, 30000))
            return false;
        // The port has to be in place before the click that connects.
        send->setServerPort(port);
        // Enabled by hand because a simulated click on a disabled button has no effect.
        send->cmdConnect->setEnabled(true);
        QTest::mouseClick(send->cmdConnect, Qt::LeftButton);
        return QTest::qWaitFor([this] { return send->cmdSend->isEnabled(); }, 10000);
    }
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data supplies;
// the settings window test has none and runs once.
class TestCommercialDialog : public QObject {
    Q_OBJECT
private slots:
    void checkBeforeASend_data();
    void checkBeforeASend();
    void settingsWindowPreviewsAndStores();
    void aCommercialSendFromTheWindow_data();
    void aCommercialSendFromTheWindow();
};

// The rows pin the order of the check: label question, then footer, then reminder. A No or a bad
// footer ends it at once, so later boxes must not appear. For example, an unlabelled subject with
// a bad footer shows the label question and then the footer's fault, but no reminder.
void TestCommercialDialog::checkBeforeASend_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QString>("sent");      // the subject of the mail that goes; empty: none
    QTest::addColumn<QStringList>("shown"); // a part of each box's text, in order
    const auto yes = int(MessageAnswer::Yes);
    const auto no = int(MessageAnswer::No);
    const QString label = u"是否把主题改为:\n广告：新品目录"_s;
    const QString reminder = u"30 天内"_s;
    QTest::newRow("labelled and set: the reminder, then it goes")
        << u"广告：新品目录"_s << kFooter << QList<int>{yes} << u"广告：新品目录"_s
        << QStringList{reminder};
    QTest::newRow("the label added on Yes") << u"新品目录"_s << kFooter << QList<int>{yes, yes}
                                            << u"广告：新品目录"_s << QStringList{label, reminder};
    QTest::newRow("the label declined: nothing goes")
        << u"新品目录"_s << kFooter << QList<int>{no} << QString() << QStringList{label};
    // The subject starts with AD and brings no label question, so that prefix counts as a label as
    // well as 广告.
    QTest::newRow("the reminder declined")
        << u"AD 新品"_s << kFooter << QList<int>{no} << QString() << QStringList{reminder};
    QTest::newRow("no footer: stopped with the reason, no reminder")
        << u"广告：新品目录"_s << QString() << QList<int>{} << QString()
        << QStringList{u"不能发送广告邮件!"_s + u"    \r\n\r\n没有设置广告邮件的页脚"_s};
    QTest::newRow("a field the database does not have in the footer")
        << u"广告：新品目录"_s << kFooter + u"\n{电话}"_s << QList<int>{} << QString()
        << QStringList{u"页脚：第 3 行第 1 列：未知字段 {电话}"_s};
    QTest::newRow("a footer without the refusal address")
        << u"新品目录"_s << u"特沃林 电话 010-12345678"_s << QList<int>{yes} << QString()
        << QStringList{label, u"页脚中没有退订办法"_s};
}

void TestCommercialDialog::checkBeforeASend()
{
    QFETCH(QString, subject);
    QFETCH(QString, footer);
    QFETCH(QList<int>, answers);
    QFETCH(QString, sent);
    QFETCH(QStringList, shown);
    ScriptedDialogService dialogs;
    // Queued before the call, in the order the boxes will ask. Boxes that only report a fault have
    // no answer in the list.
    for (const int answer : answers)
        dialogs.answerMessage(MessageAnswer(answer));
    const std::optional<MailContent> mail = confirmCommercialSend(
        dialogs, {kSender, u"特沃林"_s, subject, u"您好\n"_s}, {footer, {}}, builtInFieldNames());
    const QStringList texts = dialogs.messageTexts();
    // Compared first, both to catch an extra box and to keep the index in the loop below within
    // range.
    QCOMPARE(texts.size(), shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        QVERIFY2(texts[i].contains(shown[i]), qPrintable(texts[i]));
    QCOMPARE(mail.has_value(), !sent.isEmpty());
    if (!mail)
        return;
    QCOMPARE(mail->subject, sent);
    // The body's own line break is kept and one more makes the blank line before the footer.
    // kFooter can stand here because each row that sends uses it.
    QCOMPARE(mail->body, u"您好\n\n"_s + kFooter + u'\n');
    QCOMPARE(mail->refusalAddress, kSender);
}

void TestCommercialDialog::settingsWindowPreviewsAndStores()
{
    TestContext t;
    test::MainWindow w(t);
    // Set after the window is built, yet the header checked below must name it, so the dialog
    // cannot rely on a sender read at construction of the window.
    t.state().strMailFrom = kSender;
    ComposePanel* compose = w.frm->composePanel();
    QVERIFY(!compose->chkCommercial->isChecked());
    compose->chkCommercial->setChecked(true);
    // The tick is stored as soon as it changes, without any OK.
    QVERIFY(readCommercialMark(t.settings()));

    compose->cmdCommercial->click();
    CommercialDialog* dialog = compose->commercialDialog();
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), u"广告邮件设置"_s);
    // Nothing set: the example offered, the header names the sender.
    QVERIFY(dialog->lbProblems->isVisible());
    QVERIFY(dialog->lbProblems->text().contains(u"没有设置广告邮件的页脚"_s));
    // The subject is 退订 as percent-encoded UTF-8, three bytes for each character.
    QCOMPARE(dialog->lbHeader->text(),
             u"List-Unsubscribe: <mailto:sales@tarvolin.test?subject=%e9%80%80%e8%ae%a2>"_s);
    dialog->cmdExample->click();
    QVERIFY(dialog->txtFooter->toPlainText().contains(kSender));
    // The example offered must itself pass the check, so the problems label goes away.
    QVERIFY(dialog->lbProblems->isHidden());

    // The footer's text as the HTML part shows it: escaped, not read as HTML.
    dialog->txtFooter->setPlainText(
        u"A&B <b>特沃林</b> 电话 010-12345678\n退订: stop@tarvolin.test"_s);
    QVERIFY(dialog->txtPreview->toPlainText().contains(u"A&B <b>特沃林</b>"_s));
    QVERIFY(dialog->lbProblems->text().contains(u"页脚中没有退订办法"_s));
    // The footer names stop@ but not the sender, which stood in as refusal address until now;
    // naming stop@ here makes the two agree and clears the problem.
    dialog->txtRefusal->setText(u"stop@tarvolin.test"_s);
    QVERIFY(dialog->lbProblems->isHidden());
    QVERIFY(dialog->lbHeader->text().contains(u"mailto:stop@tarvolin.test"_s));

    // A refusal address that is none is refused and nothing is stored.
    dialog->txtRefusal->setText(u"stop@"_s);
    dialog->cmdOk->click();
    QVERIFY(dialog->isVisible());
    QVERIFY(t.dialogs.messageTexts().value(0).contains(u"退订地址“stop@”无效"_s));
    // Still equal to default settings, so the valid footer was not stored on its own either.
    QCOMPARE(readCommercialSettings(t.settings()), CommercialSettings());

    dialog->txtRefusal->setText(u"stop@tarvolin.test"_s);
    dialog->cmdOk->click();
    // Polled, since the panel's pointer to the dialog may be cleared only once events are
    // processed.
    QTRY_VERIFY(!compose->commercialDialog());
    QCOMPARE(readCommercialSettings(t.settings()),
             (CommercialSettings{u"A&B <b>特沃林</b> 电话 010-12345678\n退订: stop@tarvolin.test"_s,
                                 u"stop@tarvolin.test"_s}));
    // Opened again, the dialog must fill its fields from what was stored.
    compose->cmdCommercial->click();
    QCOMPARE(compose->commercialDialog()->txtRefusal->text(), u"stop@tarvolin.test"_s);
}

// As a user sends: 广告邮件 ticked, the footer set once, the label added
// on the question; the message that arrives at a real server carries all.
void TestCommercialDialog::aCommercialSendFromTheWindow_data()
{
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<bool>("sends");
    const auto yes = int(MessageAnswer::Yes);
    QTest::newRow("label added, reminder, question: sent")
        << kFooter << QList<int>{yes, yes, yes} << true;
    QTest::newRow("label declined: nothing sent")
        << kFooter << QList<int>{int(MessageAnswer::No)} << false;
    // The one Yes goes to the label question; the missing footer then stops the send.
    QTest::newRow("no footer: nothing sent") << QString() << QList<int>{yes} << false;
}

void TestCommercialDialog::aCommercialSendFromTheWindow()
{
    QFETCH(QString, footer);
    QFETCH(QList<int>, answers);
    QFETCH(bool, sends);
    if (!test::SmtpSink::available())
        QSKIP("Postfix's smtp-sink is not installed");
    test::SmtpSink sink;
    QVERIFY(sink.start());
    SendWindow w(3);
    // The refusal address is left empty, so the sender must take its place in the header read back
    // at the end.
    QVERIFY(saveCommercialSettings(w.env.settings(), {footer, {}}));
    w.compose->chkCommercial->setChecked(true);
    QVERIFY(w.loadAndConnect(sink.port()));
    for (const int answer : answers)
        w.env.dialogs.answerMessage(MessageAnswer(answer));
    // Attached before the click so that no emission is missed.
    QSignalSpy finished(w.send, &SendPanel::sendFinished);
    QTest::mouseClick(w.send->cmdSend, Qt::LeftButton);
    if (!sends) {
        // Checked right after the click, so a refused send must leave the panel idle by the time
        // the click returns.
        QVERIFY(w.send->cmdSend->isEnabled());
        QVERIFY(!w.send->isReadingRecipients());
        // Half a second of silence is the evidence that nothing was started.
        QVERIFY(!finished.wait(500));
        QVERIFY(sink.dumps().isEmpty());
        // Holds even in the row where the label was accepted: the new subject reaches the text box
        // only if the send goes ahead.
        QCOMPARE(w.compose->txtSubject->text(), u"新品目录"_s);
        return;
    }
    QVERIFY(finished.wait(20000));
    const QStringList texts = w.env.dialogs.messageTexts();
    QCOMPARE(texts.size(), 3);
    QVERIFY(texts[0].contains(u"广告：新品目录"_s));
    QVERIFY(texts[1].contains(u"30 天内"_s));
    QCOMPARE(texts[2], u"发送给 3 个接收人?"_s);
    QCOMPARE(w.compose->txtSubject->text(), u"广告：新品目录"_s);
    // One message for three recipients: the sink holds a single dump whose envelope lists all
    // three. Polled because the dump may appear after the signal.
    QTRY_COMPARE(sink.dumps().size(), 1);
    const QJsonObject read = test::readCommercialMessage(sink.dumps().first());
    QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
    QCOMPARE(read.value(u"rcpt_tos"_s).toArray().size(), 3);
    QCOMPARE(read.value(u"subject"_s).toString(), u"广告：新品目录"_s);
    const QJsonObject url = read.value(u"unsubscribe"_s).toObject();
    QCOMPARE(url.value(u"address"_s).toString(), kSender);
    QCOMPARE(url.value(u"subject"_s).toString(), u"退订"_s);
    // smtp-sink's dump ends in a line break of its own.
    QCOMPARE(read.value(u"texts"_s).toArray().at(0).toString().trimmed(),
             u"您好\n请看新品目录。\n\n"_s + kFooter);
}

// Supplies main(). The moc output is included below because the Q_OBJECT class is defined in a
// source file, not a header.
QTEST_MAIN(TestCommercialDialog)
#include "test_commercial_dialog.moc"
