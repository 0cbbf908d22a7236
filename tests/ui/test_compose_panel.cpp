#include "app/dialog_service.h"
#include "mail/mail_document.h"
#include "tests/support/file_helpers.h"
#include "tests/support/test_context.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using tarvolin::test::readBytes;
using tarvolin::test::writeBytes;

using namespace tarvolin;
using tarvolin::test::ScriptedDialogService;
using tarvolin::test::TestContext;
using tarvolin::ui::ComposePanel;
using tarvolin::ui::FrmMain;
namespace composetext = tarvolin::ui::composetext;

namespace {

void writeDocument(const QString& path, const MailDocument& document)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(encodeMailDocument(document));
}

// Types text into a widget as key presses, one character each (also
// characters that QTest::keyClicks cannot type).
void typeText(QWidget* widget, const QString& text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// The main window over a test context, shown and active, with the compose
// panel in front.
struct Window {
    explicit Window(TestContext& t, QStringList arguments = {})
        : t(t)
    {
        t.state().varIniFile = t.context->paths.iniFile();
        frm = std::make_unique<FrmMain>(*t.context, std::move(arguments));
        frm->load();
        frm->show();
        QApplication::setActiveWindow(frm.get());
        frm->tbTVL_ButtonClick(QStringLiteral("mailedit"));
        panel = frm->composePanel();
    }
    // The two texts of the panel and the flag agree with the shared state.
    void verifyState() const
    {
        QCOMPARE(t.state().strSubject, panel->txtSubject->text());
        QCOMPARE(t.state().strMessage, panel->messageText());
        QCOMPARE(t.state().blnMailChanged, panel->cmdSaveMail->isEnabled());
    }
    void edit(const QString& subject, const QString& body) const
    {
        panel->txtSubject->setText(subject);
        panel->txtMessage->setPlainText(body);
    }

    TestContext& t;
    std::unique_ptr<FrmMain> frm;
    ComposePanel* panel = nullptr;
};

const ScriptedDialogService::Shown::Kind kMessage = ScriptedDialogService::Shown::Kind::Message;
const ScriptedDialogService::Shown::Kind kOpenFile = ScriptedDialogService::Shown::Kind::OpenFile;
const ScriptedDialogService::Shown::Kind kSaveFile = ScriptedDialogService::Shown::Kind::SaveFile;

} // namespace

class TestComposePanel : public QObject {
    Q_OBJECT

private slots:
    void editsMarkTheMailChanged_data();
    void editsMarkTheMailChanged();
    void bodyLineBreaksAreCrLf();
    void subjectTakesFiftyCharacters();
    void enterInSubject_data();
    void enterInSubject();
    void focusSelectsWholeSubject();
    void newMail_data();
    void newMail();
    void openCancelled();
    void openReadsChosenDocument();
    void openFailureChangesNothing();
    void openEmailTrimsPathAndCutsLongSubject();
    void saveNewMailThroughDialog();
    void saveCancelledWritesNothing();
    void saveOpenedMailWritesBackWithoutDialog();
    void failedSaveKeepsTheEdits();
    void newAfterFailedSaveKeepsTheEdits();
    void subjectThatWouldNotReadBackIsRefused();
    void textsSurviveSaveAndOpen();
    void commandLineOpensDocument();
    void commandLineWithMissingFile();
};

void TestComposePanel::editsMarkTheMailChanged_data()
{
    QTest::addColumn<bool>("inBody");
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<QString>("expected");
    QTest::newRow("typing in the subject") << false << false << QStringLiteral("主题x");
    QTest::newRow("deleting in the subject") << false << true << QStringLiteral("主");
    QTest::newRow("typing in the body") << true << false << QStringLiteral("正文x");
    QTest::newRow("deleting in the body") << true << true << QStringLiteral("正");
}

void TestComposePanel::editsMarkTheMailChanged()
{
    QFETCH(bool, inBody);
    QFETCH(bool, deleting);
    QFETCH(QString, expected);
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("主题"), QStringLiteral("正文"));
    w.panel->cmdSaveMail->setEnabled(false);
    t.state().blnMailChanged = false;

    QSignalSpy rule(w.panel, &ComposePanel::connectRuleInputChanged);
    QWidget* box = inBody ? static_cast<QWidget*>(w.panel->txtMessage) : w.panel->txtSubject;
    box->setFocus();
    if (inBody)
        w.panel->txtMessage->moveCursor(QTextCursor::End);
    else
        w.panel->txtSubject->end(false);
    if (deleting)
        QTest::keyClick(box, Qt::Key_Backspace);
    else
        QTest::keyClicks(box, QStringLiteral("x"));
    QVERIFY(t.state().blnMailChanged);
    QVERIFY(w.panel->cmdSaveMail->isEnabled());
    QCOMPARE(rule.count(), 1);
    QCOMPARE(inBody ? t.state().strMessage : t.state().strSubject, expected);
    w.verifyState();
}

void TestComposePanel::bodyLineBreaksAreCrLf()
{
    TestContext t;
    Window w(t);
    w.panel->txtMessage->setFocus();
    typeText(w.panel->txtMessage, QStringLiteral("您好"));
    QTest::keyClick(w.panel->txtMessage, Qt::Key_Return);
    typeText(w.panel->txtMessage, QStringLiteral("再见"));
    QCOMPARE(t.state().strMessage, QStringLiteral("您好\r\n再见"));
}

void TestComposePanel::subjectTakesFiftyCharacters()
{
    TestContext t;
    Window w(t);
    typeText(w.panel->txtSubject, QString(51, u'字'));
    QCOMPARE(w.panel->txtSubject->text(), QString(50, u'字'));
    QCOMPARE(t.state().strSubject, QString(50, u'字'));
}

void TestComposePanel::enterInSubject_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("focusAfter");
    QTest::newRow("filled subject moves to the body")
        << QStringLiteral("主题") << QStringLiteral("txtMessage");
    QTest::newRow("empty subject stays") << QString() << QStringLiteral("txtSubject");
}

void TestComposePanel::enterInSubject()
{
    QFETCH(QString, subject);
    QFETCH(QString, focusAfter);
    TestContext t;
    Window w(t);
    w.panel->txtSubject->setText(subject);
    w.panel->txtSubject->setFocus();
    QTRY_VERIFY(w.panel->txtSubject->hasFocus());
    QTest::keyClick(w.panel->txtSubject, Qt::Key_Return);
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    QCOMPARE(w.panel->txtSubject->text(), subject);

    // Enter in the body starts a new line.
    QTest::keyClick(w.panel->txtMessage, Qt::Key_Return);
    QCOMPARE(t.state().strMessage, QStringLiteral("\r\n"));
}

void TestComposePanel::focusSelectsWholeSubject()
{
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("全选 this"), QStringLiteral("b"));
    w.panel->txtMessage->setFocus();
    QTRY_VERIFY(w.panel->txtMessage->hasFocus());
    w.panel->cmdSaveMail_Click(); // dialog cancelled; the focus goes back to the subject
    QTRY_COMPARE(w.panel->txtSubject->selectedText(), QStringLiteral("全选 this"));
}

void TestComposePanel::newMail_data()
{
    QTest::addColumn<bool>("edited");
    QTest::addColumn<bool>("haveDocument");
    QTest::addColumn<int>("answer"); // MessageAnswer to the question
    QTest::addColumn<bool>("written");

    QTest::newRow("unchanged: no question") << false << false << int(MessageAnswer::No) << false;
    QTest::newRow("edits, No: discarded") << true << true << int(MessageAnswer::No) << false;
    QTest::newRow("edits, Yes, current document: written back")
        << true << true << int(MessageAnswer::Yes) << true;
    QTest::newRow("edits, Yes, never saved, dialog cancelled")
        << true << false << int(MessageAnswer::Yes) << false;
}

void TestComposePanel::newMail()
{
    QFETCH(bool, edited);
    QFETCH(bool, haveDocument);
    QFETCH(int, answer);
    QFETCH(bool, written);
    TestContext t;
    Window w(t);
    const QString path = t.path(QStringLiteral("current.tvl"));
    const MailDocument old{QStringLiteral("旧"), QStringLiteral("旧正文")};
    if (haveDocument) {
        writeDocument(path, old);
        w.panel->OpenEmail(path);
        w.panel->cmdSaveMail->setEnabled(false);
    }
    if (edited)
        w.edit(QStringLiteral("新主题"), QStringLiteral("新正文"));
    t.dialogs.answerMessage(MessageAnswer(answer));

    w.panel->cmdNewMail_Click();

    const auto& shown = t.dialogs.shown();
    if (edited) {
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown[0].kind, kMessage);
        QCOMPARE(shown[0].message.text, composetext::kSaveQuestion);
        QCOMPARE(shown[0].message.buttons, MessageButtons::YesNo);
        QCOMPARE(shown[0].message.icon, MessageIcon::Information);
        QCOMPARE(shown[0].message.caption, QStringLiteral("Tarvolin"));
        const bool dialog = answer == int(MessageAnswer::Yes) && !haveDocument;
        QCOMPARE(shown.size(), dialog ? 2 : 1);
        if (dialog)
            QCOMPARE(shown[1].kind, kSaveFile);
    } else {
        QVERIFY(shown.isEmpty());
    }
    if (haveDocument) {
        const MailDocument expected =
            written ? MailDocument{QStringLiteral("新主题"), QStringLiteral("新正文")} : old;
        QCOMPARE(decodeMailDocument(readBytes(path)), expected);
    }
    QVERIFY(w.panel->txtSubject->text().isEmpty());
    QVERIFY(w.panel->txtMessage->toPlainText().isEmpty());
    QVERIFY(t.state().strMailFile.isEmpty());
    QVERIFY(!t.state().blnMailChanged);
    QTRY_VERIFY(w.panel->txtSubject->hasFocus());
    w.verifyState();
}

void TestComposePanel::openCancelled()
{
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("留下"), QStringLiteral("这些"));
    t.dialogs.answerMessage(MessageAnswer::No);
    t.dialogs.answerFile(std::nullopt);
    w.panel->cmdOpenMail_Click();

    QCOMPARE(t.dialogs.shown().size(), 2);
    const FileDialogRequest& dialog = t.dialogs.shown()[1].file;
    QCOMPARE(t.dialogs.shown()[1].kind, kOpenFile);
    QCOMPARE(dialog.title, QStringLiteral("打开 邮件格式"));
    QCOMPARE(dialog.filter, QStringLiteral("邮件文件(*.tvl)"));
    QVERIFY(dialog.fileMustExist);
    QVERIFY(dialog.defaultSuffix.isEmpty());
    QCOMPARE(w.panel->txtSubject->text(), QStringLiteral("留下"));
    QCOMPARE(w.panel->messageText(), QStringLiteral("这些"));
    QVERIFY(t.state().strMailFile.isEmpty());
    QVERIFY(!w.panel->cmdSaveMail->isEnabled());
    w.verifyState();
}

void TestComposePanel::openReadsChosenDocument()
{
    TestContext t;
    Window w(t);
    const QString path = t.path(QStringLiteral("春季.tvl"));
    writeDocument(path, {QStringLiteral("春季新品"), QStringLiteral("第一行\r\n第二行")});
    t.dialogs.answerFile(path);
    w.panel->cmdOpenMail_Click();

    QCOMPARE(w.panel->txtSubject->text(), QStringLiteral("春季新品"));
    QCOMPARE(w.panel->txtMessage->toPlainText(), QStringLiteral("第一行\n第二行"));
    QCOMPARE(t.state().strMessage, QStringLiteral("第一行\r\n第二行"));
    QCOMPARE(t.state().strMailFile, path);
    QVERIFY(!t.state().blnMailChanged);
    w.verifyState();

    // The next Open starts with the name the dialog last held.
    t.dialogs.clear();
    w.panel->cmdOpenMail_Click();
    QCOMPARE(t.dialogs.shown().constLast().file.initialPath, path);
}

void TestComposePanel::openFailureChangesNothing()
{
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("原来的"), QStringLiteral("内容"));
    t.state().strMailFile = QStringLiteral("/earlier.tvl");
    const QString missing = t.path(QStringLiteral("missing.tvl"));
    w.panel->OpenEmail(missing);

    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].text.startsWith(composetext::kOpenFailed + QStringLiteral("\r\n")));
    QVERIFY(shown[0].text.endsWith(QStringLiteral("\r\n\r\n") + missing));
    QCOMPARE(shown[0].icon, MessageIcon::Information);
    QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    QVERIFY(!QFile::exists(missing));
    QCOMPARE(w.panel->txtSubject->text(), QStringLiteral("原来的"));
    QCOMPARE(t.state().strMessage, QStringLiteral("内容"));
    QCOMPARE(t.state().strMailFile, QStringLiteral("/earlier.tvl"));
    QVERIFY(t.state().blnMailChanged);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void TestComposePanel::openEmailTrimsPathAndCutsLongSubject()
{
    TestContext t;
    Window w(t);
    const QString path = t.path(QStringLiteral("long subject.tvl"));
    const QString subject = QString(30, u'长') + QString(30, u'x');
    writeDocument(path, {subject, QStringLiteral("b")});
    w.panel->OpenEmail(QStringLiteral("  ") + path + QStringLiteral("   "));
    QVERIFY(t.dialogs.shown().isEmpty());
    QCOMPARE(t.state().strMailFile, path);
    QCOMPARE(w.panel->txtSubject->text(), subject.left(50));
    QCOMPARE(t.state().strSubject, subject.left(50));
    QVERIFY(!t.state().blnMailChanged);
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // A character outside the basic plane that does not fit whole is left out.
    writeDocument(path, {QString(49, u'x') + QStringLiteral("😀 tail"), QStringLiteral("b")});
    w.panel->OpenEmail(path);
    QCOMPARE(w.panel->txtSubject->text(), QString(49, u'x'));
}

void TestComposePanel::saveNewMailThroughDialog()
{
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("报价单"), QStringLiteral("正文"));
    // The panel writes to the path the dialog returns, as it stands.
    const QString path = t.path(QStringLiteral("chosen-path"));
    t.dialogs.answerFile(path);
    QVERIFY(w.panel->cmdSaveMail_Click());

    QCOMPARE(t.dialogs.shown().size(), 1);
    QCOMPARE(t.dialogs.shown()[0].kind, kSaveFile);
    const FileDialogRequest& dialog = t.dialogs.shown()[0].file;
    QCOMPARE(dialog.title, QStringLiteral("保存为 Tvl 格式"));
    QCOMPARE(dialog.filter, QStringLiteral("邮件文件(*.tvl)"));
    // A name typed without an extension gets ".tvl" from the dialog.
    QCOMPARE(dialog.defaultSuffix, QStringLiteral("tvl"));
    QCOMPARE(dialog.initialPath, QStringLiteral("报价单"));
    QVERIFY(dialog.confirmOverwrite);
    QVERIFY(!dialog.fileMustExist);
    QCOMPARE(readBytes(path),
             encodeMailDocument({QStringLiteral("报价单"), QStringLiteral("正文")}));
    QVERIFY(!QFile::exists(path + QStringLiteral(".tvl")));
    QCOMPARE(t.state().strMailFile, path);
    QVERIFY(!t.state().blnMailChanged);
    w.verifyState();
}

void TestComposePanel::saveCancelledWritesNothing()
{
    TestContext t;
    Window w(t);
    w.edit(QStringLiteral("取消"), QStringLiteral("正文"));
    w.panel->cmdSaveMail_Click();
    QVERIFY(t.state().strMailFile.isEmpty());
    QVERIFY(!w.panel->cmdSaveMail->isEnabled());
    QVERIFY(!t.state().blnMailChanged);
    QCOMPARE(QDir(t.path(QString())).entryList({QStringLiteral("*.tvl")}, QDir::Files),
             QStringList());

    typeText(w.panel->txtMessage, QStringLiteral("再"));
    t.dialogs.clear();
    w.panel->cmdSaveMail_Click();
    QCOMPARE(t.dialogs.shown().size(), 1);
    QCOMPARE(t.dialogs.shown()[0].kind, kSaveFile);
}

void TestComposePanel::saveOpenedMailWritesBackWithoutDialog()
{
    TestContext t;
    Window w(t);
    const QString path = t.path(QStringLiteral("opened.tvl"));
    writeDocument(path, {QStringLiteral("旧"), QStringLiteral("旧")});
    w.panel->OpenEmail(path);
    typeText(w.panel->txtSubject, QStringLiteral("新"));
    QVERIFY(w.panel->cmdSaveMail_Click());
    QVERIFY(t.dialogs.shown().isEmpty());
    QCOMPARE(decodeMailDocument(readBytes(path)).subject, QStringLiteral("旧新"));
    QCOMPARE(t.state().strMailFile, path);
    w.verifyState();
}

void TestComposePanel::failedSaveKeepsTheEdits()
{
    TestContext t;
    Window w(t);
    {
        QFile blocker(t.path(QStringLiteral("a-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString path = t.path(QStringLiteral("a-file/mail.tvl"));
    w.edit(QStringLiteral("重要"), QStringLiteral("不能丢"));
    t.dialogs.answerFile(path);
    QVERIFY(!w.panel->cmdSaveMail_Click());

    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].text.startsWith(composetext::kSaveFailed + QStringLiteral("\r\n")));
    QVERIFY2(shown[0].text.contains(path), qPrintable(shown[0].text));
    QCOMPARE(shown[0].icon, MessageIcon::Information);
    // Still unsaved, and the next Save asks for a place again.
    QVERIFY(t.state().blnMailChanged);
    QVERIFY(w.panel->cmdSaveMail->isEnabled());
    QVERIFY(t.state().strMailFile.isEmpty());
    w.verifyState();
}

void TestComposePanel::subjectThatWouldNotReadBackIsRefused()
{
    TestContext t;
    Window w(t);
    const QString path = t.path(QStringLiteral("catalogue.tvl"));
    const MailDocument old{QStringLiteral("Catalogue"), QStringLiteral("正文")};
    writeDocument(path, old);
    w.panel->OpenEmail(path);
    w.edit(QStringLiteral("Catalogue //subject 2025"), QStringLiteral("新正文"));
    QVERIFY(!w.panel->cmdSaveMail_Click());

    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, composetext::kSaveFailed + QStringLiteral("\r\n") +
                                documenttext::kSubjectHoldsSubjectMarker + QStringLiteral("\r\n") +
                                path);
    QCOMPARE(readBytes(path), encodeMailDocument(old));
    QVERIFY(t.state().blnMailChanged);
    w.verifyState();
}

void TestComposePanel::newAfterFailedSaveKeepsTheEdits()
{
    TestContext t;
    Window w(t);
    {
        QFile blocker(t.path(QStringLiteral("a-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    w.edit(QStringLiteral("重要"), QStringLiteral("不能丢"));
    t.dialogs.answerMessage(MessageAnswer::Yes);
    t.dialogs.answerFile(t.path(QStringLiteral("a-file/mail.tvl")));
    w.panel->cmdNewMail_Click();
    QCOMPARE(w.panel->txtSubject->text(), QStringLiteral("重要"));
    QCOMPARE(t.state().strMessage, QStringLiteral("不能丢"));
    QVERIFY(t.state().blnMailChanged);
    w.verifyState();
}

void TestComposePanel::textsSurviveSaveAndOpen()
{
    TestContext t;
    Window w(t);
    const QString subject = QStringLiteral("新品 Spring 😀");
    const QString body = QStringLiteral("尊敬的客户：\r\n\r\n价格\u00A0100 元 🎉\r\nBye\r\n");
    w.edit(subject, body);
    const QString path = t.path(QStringLiteral("round trip.tvl"));
    t.dialogs.answerFile(path);
    w.panel->cmdSaveMail_Click();
    QCOMPARE(readBytes(path), encodeMailDocument({subject, body}));

    w.panel->cmdNewMail_Click();
    QVERIFY(w.panel->txtSubject->text().isEmpty());
    w.panel->OpenEmail(path);
    QCOMPARE(w.panel->txtSubject->text(), subject);
    QCOMPARE(w.panel->messageText(), body);
    QCOMPARE(t.state().strMessage, body);
    QVERIFY(t.dialogs.messages().isEmpty());
}

void TestComposePanel::commandLineOpensDocument()
{
    TestContext t;
    const QString path = t.path(QStringLiteral("命令 行.tvl"));
    writeDocument(path, {QStringLiteral("命令行主题"), QStringLiteral("正文")});
    Window w(t, {QLatin1Char('"') + path + QLatin1Char('"')});
    QCOMPARE(w.frm->visiblePanel(), w.frm->pic[2]);
    QCOMPARE(w.panel->txtSubject->text(), QStringLiteral("命令行主题"));
    QCOMPARE(t.state().strMessage, QStringLiteral("正文"));
    QCOMPARE(t.state().strMailFile, path);
    QVERIFY(!w.panel->cmdSaveMail->isEnabled());
    QVERIFY(!t.state().blnMailChanged);
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestComposePanel::commandLineWithMissingFile()
{
    TestContext t;
    const QString path = t.path(QStringLiteral("gone.tvl"));
    Window w(t, {path});
    QCOMPARE(w.frm->visiblePanel(), w.frm->pic[2]);
    QCOMPARE(t.dialogs.messages().size(), 1);
    QVERIFY(t.dialogs.messages()[0].text.startsWith(composetext::kOpenFailed));
    QVERIFY(!QFile::exists(path));
    QVERIFY(!w.panel->cmdSaveMail->isEnabled());
    QVERIFY(t.state().strMailFile.isEmpty());
}

QTEST_MAIN(TestComposePanel)
#include "test_compose_panel.moc"
