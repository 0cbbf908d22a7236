/*
 * Drives the server settings panel inside a real main window with Qt Test: the tests type into
 * boxes, press keys and click buttons, then check the program state, the bytes of email.ini, the
 * user settings and the recorded dialogs. Each test builds a TestContext first and a Window on top
 * of it, so the window is destroyed before the context it uses. Tests of persistence close the
 * first window by leaving its scope, restart the context and open a second window. Functions whose
 * names end in _data fill the rows which the test of the same name reads with QFETCH.
 */
#include "app/dialog_service.h"
#include "app/settings_store.h"
#include "cli/send_command.h"
#include "settings/secret_store.h"
#include "settings/server_settings.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/result_text.h"
#include "tests/support/secret_service.h"
#include "tests/support/test_context.h"
#include "tests/ui/main_window.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"
#include "ui/send_panel.h"
#include "ui/server_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tarvolin;
using tarvolin::test::errorText;
using tarvolin::test::TestContext;
using tarvolin::ui::ServerPanel;

// Lets a test table hold SendSettings as a column, which addColumn<SendSettings>() and QFETCH need
// further down. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(tarvolin::SendSettings)

namespace {

// Returns an empty array when the file cannot be opened. A check such as !contains() therefore
// also holds when no file was written at all.
QByteArray readBytes(const QString& path)
{
    // Opened without the Text flag, so "\r\n" is not translated and two readings can be compared
    // byte for byte.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The main window with the server settings panel in front.
struct Window : tarvolin::test::MainWindow {
    using MainWindow::MainWindow;
    // Searches the panel's children by object name, which lets the tables name a box as a string.
    // It returns null when no line edit has that name.
    QLineEdit* box(const QString& name) const { return panel->findChild<QLineEdit*>(name); }
    // Sets the three texts that the Save button depends on. setText() is enough to trigger the
    // panel's reaction: with three non-empty texts Save is enabled afterwards, without a key being
    // pressed.
    void fill(const QString& server, const QString& email, const QString& company) const
    {
        panel->txtSmtpServer->setText(server);
        panel->txtEmail->setText(email);
        panel->txtCompany->setText(company);
    }
};

// A system without a secret store.
using tarvolin::test::MissingSecretStore;

// Builds the whole message for a refused server name: the heading, a blank line, then the reason.
// Tests compare it with the dialog text as one string.
QString badServer()
{
    return servertext::kBadServer + QStringLiteral("\r\n\r\n") + servertext::kBadServerReason;
}

// Selects the entry by its stored enum value, so the tests depend neither on the order nor on the
// wording of the list. Choosing the entry that is already current is no change for a combo box,
// and it then sends no signal.
void chooseSecurity(ServerPanel* panel, ConnectionSecurity security)
{
    panel->cboSecurity->setCurrentIndex(panel->cboSecurity->findData(int(security)));
}

} // namespace

// Qt Test calls the private slots in the order they are declared and pairs a test with its table
// through the _data suffix, so both names must be changed together. A failed QVERIFY or QCOMPARE
// returns from the current function only, and the remaining tests still run.
class TestServerPanel : public QObject {
    Q_OBJECT

private slots:
    void editsCopyTextsAndApplySaveRule_data();
    void editsCopyTextsAndApplySaveRule();
    void databasePathEditEnablesSave();
    void connectRuleFollowsTheFiveTexts_data();
    void connectRuleFollowsTheFiveTexts();
    void focusSelectsWholeText_data();
    void focusSelectsWholeText();
    void enterMovesThroughFilledBoxes_data();
    void enterMovesThroughFilledBoxes();
    void enterInCompanySavesWhenEnabled();
    void enterInDatabasePathClicksPicker();
    void save_data();
    void save();
    void rejectedServerDisablesUntilNextEdit();
    void failedIniWriteIsReportedAndSaveStaysEnabled();
    void savedSettingsComeBackAfterRestart();
    void securityProposesItsPortInPlaceOfAUsualOne_data();
    void securityProposesItsPortInPlaceOfAUsualOne();
    void saveKeepsConnectionInIniAndPasswordInSecretStore();
    void passwordWithoutSecretStoreHoldsForTheRun();
    void unusablePortIsRefused();
    void tooLongOrBrokenTextGoesBackToItsBox_data();
    void tooLongOrBrokenTextGoesBackToItsBox();
    void panelShowsTheDatabaseInUse();
    void shortenedPathIsNeverCut();
    void recipientsPerMessageIsSavedAndRestored();
    void windowAndCommandLineTakeTheSameSettings_data();
    void windowAndCommandLineTakeTheSameSettings();
    void domainCheckTellsWithoutBlockingTheWindow();
    void domainCheckOfNoAddressAsksForOne();

private:
    // Belongs to the test object and not to a single test, so a service once started stays up
    // until the test object is destroyed.
    tarvolin::test::SecretService m_secrets;
    // Set at the first attempt to start m_secrets, so that the service is not started a second
    // time.
    bool m_secretsStarted = false;
};

// The rows state the rule: a port that is usual for some kind of security (25, 465, 587) or an
// empty box gives way to the usual port of the new choice, while another number stays. For example
// 25 becomes 465 with SSL/TLS and 587 with STARTTLS.
void TestServerPanel::securityProposesItsPortInPlaceOfAUsualOne_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("25 to SSL/TLS") << "25" << int(ConnectionSecurity::Tls) << "465";
    QTest::newRow("25 to STARTTLS") << "25" << int(ConnectionSecurity::StartTls) << "587";
    QTest::newRow("465 to STARTTLS") << "465" << int(ConnectionSecurity::StartTls) << "587";
    QTest::newRow("587 to none") << "587" << int(ConnectionSecurity::None) << "25";
    QTest::newRow("empty to SSL/TLS") << "" << int(ConnectionSecurity::Tls) << "465";
    // 2525 is none of the three usual ports, so it counts as the user's own choice and SSL/TLS
    // does not replace it with 465.
    QTest::newRow("the user's port stays") << "2525" << int(ConnectionSecurity::Tls) << "2525";
}

void TestServerPanel::securityProposesItsPortInPlaceOfAUsualOne()
{
    QFETCH(QString, port);
    QFETCH(int, security);
    QFETCH(QString, proposed);
    TestContext t;
    Window w(t);
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("25")); // as before, with no setting
    // Moves to a different security first, so that the choice under test is a real change and the
    // combo box reports it. A target of StartTls starts from Tls, the other two start from
    // StartTls. Without this step the row "587 to none" would choose None in a fresh panel that
    // already stands on None, and 587 would stay.
    chooseSecurity(w.panel, ConnectionSecurity::StartTls == ConnectionSecurity(security)
                                ? ConnectionSecurity::Tls
                                : ConnectionSecurity::StartTls);
    // Set only after the preparing choice, because that choice has itself moved the port: from 25
    // to 465 or 587.
    w.panel->txtPort->setText(port);
    chooseSecurity(w.panel, ConnectionSecurity(security));
    QCOMPARE(w.panel->txtPort->text(), proposed);
}

void TestServerPanel::saveKeepsConnectionInIniAndPasswordInSecretStore()
{
    // Skips before anything is built, since the test reads the password back from a running secret
    // service.
    if (!tarvolin::test::SecretService::available())
        QSKIP("no secret service to run");
    // std::exchange() returns the old value, so the start runs only when the flag was still false.
    if (!std::exchange(m_secretsStarted, true))
        QVERIFY(m_secrets.start());
    // Mixes ASCII with Chinese characters, so the password also has to survive its encoding on the
    // way into the store and back.
    const QString password = QStringLiteral("Pa55-授权码-xyz");
    TestContext t;
    {
        Window w(t);
        w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
               QStringLiteral("示例贸易公司"));
        // Moves the port from 25 to 465 as a side effect. The test never types a port, yet the
        // secret's key and the check for Port=465 both rely on this step.
        chooseSecurity(w.panel, ConnectionSecurity::Tls);
        w.panel->txtUser->setText(QStringLiteral("sales@example.cn"));
        w.panel->txtPassword->setText(password);
        w.panel->cmdSaveServer->click();
        // Saving empties the box at once; the password is not kept on display while the store is
        // still working.
        QVERIFY(w.panel->txtPassword->text().isEmpty());
        // A second store object, independent of the panel, so the password has to come from the
        // secret service and not from the panel's memory.
        KeychainSecretStore store;
        // The store may finish after click() has returned, so the entry is read repeatedly for up
        // to 20 seconds. The first value_or() turns a failed read into "no entry", the second
        // turns "no entry" into an empty text. Neither equals the password, so the polling simply
        // goes on. The key is made of server, port and login name, and a change of any of the
        // three would look up a different entry.
        QTRY_COMPARE_WITH_TIMEOUT(
            readSecret(store, secretKey(QStringLiteral("smtp.example.cn"), 465,
                                        QStringLiteral("sales@example.cn")))
                .value_or(std::nullopt)
                .value_or(QString()),
            password, 20000);
        QVERIFY(t.dialogs.shown().isEmpty());
    }
    const QByteArray ini = readBytes(t.state().varIniFile);
    QVERIFY2(ini.contains("Port=465") && ini.contains("Security=ssl") &&
                 ini.contains("User=sales@example.cn"),
             ini.constData());
    // Looks for the password as plain UTF-8 and as Base64, in email.ini as well as in the user
    // settings file, so a merely encoded copy would be noticed too.
    for (const QByteArray& stored : {ini, readBytes(t.settingsFile())}) {
        QVERIFY(!stored.contains(password.toUtf8()));
        QVERIFY(!stored.contains(password.toUtf8().toBase64()));
    }

    // The first window is already destroyed here, so what the second one shows must come from
    // storage.
    t.restart();
    Window w(t);
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("465"));
    QCOMPARE(w.panel->cboSecurity->currentText(), QStringLiteral("SSL/TLS"));
    QCOMPARE(w.panel->txtUser->text(), QStringLiteral("sales@example.cn"));
    // A stored password is not put back into its box. Save stays off as well, because loading the
    // settings does not count as an edit.
    QVERIFY(w.panel->txtPassword->text().isEmpty());
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
}

// Covers a login password that cannot be stored: the user is told once, and the password still
// works from memory until the program ends.
void TestServerPanel::passwordWithoutSecretStoreHoldsForTheRun()
{
    TestContext t;
    Window w(t);
    // Shared ownership lets the test question the same book that the panel saves into.
    const auto book = std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>());
    // Has to come before the click, so that the save uses this book.
    w.panel->setPasswordBook(book);
    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
           QStringLiteral("示例贸易公司"));
    w.panel->txtUser->setText(QStringLiteral("sales"));
    w.panel->txtPassword->setText(QStringLiteral("run-only"));
    w.panel->cmdSaveServer->click();
    // The failure can arrive after click() has returned, hence the polling instead of a direct
    // comparison.
    QTRY_COMPARE(t.dialogs.shown().size(), 1);
    // In the program's words: no store, and what happens instead.
    QCOMPARE(t.dialogs.shown()[0].message.text,
             secrettext::kNotStored.arg(secrettext::kNoStoreReason));
    QCOMPARE(t.dialogs.shown()[0].message.icon, MessageIcon::Exclamation);

    // The outer optional tells "not answered yet" from an answer, which may itself be a failure.
    // The callback writes to this local by reference, so the test waits for it before going on.
    std::optional<SecretRead> found;
    // The key uses port 25 because the test chose no security and the port kept its default.
    book->find(secretKey(QStringLiteral("smtp.example.cn"), 25, QStringLiteral("sales")), this,
               [&](const SecretRead& r) { found = r; });
    QTRY_VERIFY(found.has_value());
    // Tests the answer, not the optional: *found is the read result, and its error text is printed
    // if it failed.
    QVERIFY2(*found, qPrintable(errorText(*found)));
    QCOMPARE(found->value_or(QString()), QStringLiteral("run-only"));
    // Failing to store the password must not make the panel fall back to email.ini.
    QVERIFY(!readBytes(t.state().varIniFile).contains("run-only"));
}

// Port 0 lies just below the accepted range of 1 to 65535. The refusal comes before anything is
// written, so even the valid server name does not reach email.ini, and Save stays enabled for the
// corrected port.
void TestServerPanel::unusablePortIsRefused()
{
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
           QStringLiteral("示例贸易公司"));
    w.panel->txtPort->setText(QStringLiteral("0"));
    w.panel->cmdSaveServer->click();
    QCOMPARE(t.dialogs.messageTexts(),
             QStringList{QStringLiteral("对不起, 端口必须是 1 到 65535 之间的数字。")});
    QVERIFY(!readBytes(t.state().varIniFile).contains("SmtpServer"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());
}

void TestServerPanel::recipientsPerMessageIsSavedAndRestored()
{
    TestContext t;
    {
        Window w(t);
        QLineEdit* box = w.box(QStringLiteral("txtRecipients"));
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("100")); // with no setting
        w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
               QStringLiteral("示例贸易公司"));
        // An empty box is refused like a number out of range; it does not fall back to the default
        // of 100.
        box->setText(QString());
        w.panel->cmdSaveServer->click();
        QCOMPARE(
            t.dialogs.messageTexts(),
            QStringList{QStringLiteral("对不起, 每封邮件接收人数必须是 1 到 10000 之间的数字。")});
        // The refusal covers the whole save: the valid server name filled in above is not written
        // either.
        QVERIFY(!readBytes(t.state().varIniFile).contains("SmtpServer"));
        box->setText(QStringLiteral("500"));
        // connectionSettings() reflects the box as it stands, so 500 already applies here, before
        // it is saved.
        QCOMPARE(w.panel->connectionSettings().recipientsPerMessage, 500);
        w.panel->cmdSaveServer->click();
        QVERIFY(readBytes(t.state().varIniFile).contains("RecipientsPerMessage=500"));
    }
    t.restart();
    Window w(t);
    QCOMPARE(w.box(QStringLiteral("txtRecipients"))->text(), QStringLiteral("500"));
}

// The names serve twice: box() finds the line edit by them, and the test picks the matching field
// of the program state.
void TestServerPanel::editsCopyTextsAndApplySaveRule_data()
{
    QTest::addColumn<QString>("boxName");
    QTest::newRow("server") << QStringLiteral("txtSmtpServer");
    QTest::newRow("sender") << QStringLiteral("txtEmail");
    QTest::newRow("company") << QStringLiteral("txtCompany");
}

void TestServerPanel::editsCopyTextsAndApplySaveRule()
{
    QFETCH(QString, boxName);
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("me@example.cn"),
           QStringLiteral("示例公司"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());

    QLineEdit* box = w.box(boxName);
    // Reads the state anew on each call, since the panel copies the text there on every edit. A
    // name that is neither the server nor the sender means the company.
    const auto field = [&]() -> QString {
        if (boxName == u"txtSmtpServer")
            return t.state().strSmtpServer;
        if (boxName == u"txtEmail")
            return t.state().strMailFrom;
        return t.state().strCompany;
    };
    // The other two boxes remain filled, so this shows that one empty text is enough to turn Save
    // off.
    box->clear();
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
    QCOMPARE(field(), QString());

    // One character is enough, even for the sender: while the user types, Save asks only whether
    // the texts are filled. Server names and addresses are checked when saving.
    QTest::keyClicks(box, QStringLiteral("x"));
    QCOMPARE(field(), QStringLiteral("x"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());

    box->setText(QStringLiteral("   ")); // spaces count as filled
    QCOMPARE(field(), QStringLiteral("   "));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());
    QVERIFY(t.dialogs.shown().isEmpty());
}

// Editing the database path applies the same Save rule as the three main boxes, but the path
// itself is not one of the required texts.
void TestServerPanel::databasePathEditEnablesSave()
{
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("me@example.cn"),
           QStringLiteral("示例公司"));
    w.panel->cmdSaveServer->setEnabled(false); // as after start-up
    QTest::keyClicks(w.panel->txtData, QStringLiteral("/data/a.Mdb"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());

    // Clearing the sender already turns Save off. The following edit of the path must not turn it
    // on again while a required text is missing.
    w.panel->txtEmail->clear();
    QTest::keyClicks(w.panel->txtData, QStringLiteral("x"));
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
}

void TestServerPanel::connectRuleFollowsTheFiveTexts_data()
{
    QTest::addColumn<int>("emptied"); // index of the text left empty, -1 for none
    QTest::newRow("all five filled") << -1;
    QTest::newRow("no server") << 0;
    QTest::newRow("no sender") << 1;
    QTest::newRow("no company") << 2;
    QTest::newRow("no subject") << 3;
    QTest::newRow("no body") << 4;
}

void TestServerPanel::connectRuleFollowsTheFiveTexts()
{
    QFETCH(int, emptied);
    TestContext t;
    Window w(t);
    QPushButton* connect = w.frm->sendPanel()->cmdConnect;
    // The order must match the indices in the table: 0 server, 1 sender, 2 company, 3 subject, 4
    // body.
    QWidget* boxes[5] = {w.panel->txtSmtpServer, w.panel->txtEmail, w.panel->txtCompany,
                         w.frm->composePanel()->txtSubject, w.frm->composePanel()->txtMessage};
    // Filling the boxes one by one: the button comes on with the last one.
    for (int i = 0; i < 5; ++i) {
        // Checked before each box is filled. With emptied = -1 the last pass finds four filled
        // boxes and a button that is still off. With emptied = 2 the company is skipped, so the
        // button stays off to the end.
        QVERIFY(!connect->isEnabled());
        if (i != emptied)
            QTest::keyClicks(boxes[i], QStringLiteral("a.b@c.de"));
    }
    QCOMPARE(connect->isEnabled(), emptied < 0);
    if (emptied >= 0)
        return;
    // Emptying any one turns it off again.
    for (QWidget* box : boxes) {
        if (auto* line = qobject_cast<QLineEdit*>(box)) {
            const QString text = line->text();
            line->clear();
            QVERIFY(!connect->isEnabled());
            line->setText(text);
        } else {
            // The message body is the only one of the five that is not a QLineEdit, which is why
            // the cast needs no check.
            auto* body = static_cast<QPlainTextEdit*>(box);
            body->clear();
            QVERIFY(!connect->isEnabled());
            body->setPlainText(QStringLiteral("b"));
        }
        // The text is back before the next box is tried, so each pass has exactly one empty box.
        QVERIFY(connect->isEnabled());
    }
}

void TestServerPanel::focusSelectsWholeText_data()
{
    QTest::addColumn<QString>("boxName");
    for (const char* name : {"txtSmtpServer", "txtEmail", "txtCompany", "txtData"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// Entering a box selects its old text, so typing replaces it. The text mixes Chinese characters,
// Latin letters and spaces to show that the selection does not stop at a word.
void TestServerPanel::focusSelectsWholeText()
{
    QFETCH(QString, boxName);
    TestContext t;
    Window w(t);
    QLineEdit* box = w.box(boxName);
    box->setText(QStringLiteral("选中 all of it"));
    // Moves the focus elsewhere first: a widget that already has the focus gets no focus event
    // from setFocus().
    w.panel->Command1->setFocus();
    box->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(box->selectedText(), QStringLiteral("选中 all of it"));
}

// Enter moves on from the server and the sender only when they are filled; with an empty text the
// focus stays where it is.
void TestServerPanel::enterMovesThroughFilledBoxes_data()
{
    QTest::addColumn<QString>("boxName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("focusAfter");
    QTest::newRow("filled server to sender")
        << QStringLiteral("txtSmtpServer") << QStringLiteral("smtp") << QStringLiteral("txtEmail");
    QTest::newRow("empty server stays")
        << QStringLiteral("txtSmtpServer") << QString() << QStringLiteral("txtSmtpServer");
    QTest::newRow("filled sender to company")
        << QStringLiteral("txtEmail") << QStringLiteral("me") << QStringLiteral("txtCompany");
    QTest::newRow("empty sender stays")
        << QStringLiteral("txtEmail") << QString() << QStringLiteral("txtEmail");
    QTest::newRow("port to login name")
        << QStringLiteral("txtPort") << QStringLiteral("465") << QStringLiteral("txtUser");
    QTest::newRow("login name to password")
        << QStringLiteral("txtUser") << QStringLiteral("me") << QStringLiteral("txtPassword");
}

void TestServerPanel::enterMovesThroughFilledBoxes()
{
    QFETCH(QString, boxName);
    QFETCH(QString, text);
    QFETCH(QString, focusAfter);
    TestContext t;
    Window w(t);
    QLineEdit* box = w.box(boxName);
    box->setText(text);
    box->setFocus();
    // Focus arrives only once the window is active, which can take a few events. The key is sent
    // after that, so that the move starts from the right box.
    QTRY_VERIFY(box->hasFocus());
    QTest::keyClick(box, Qt::Key_Return);
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    QCOMPARE(box->text(), text);
}

// Enter in the last of the three boxes acts like the Save button and obeys its state: nothing
// happens while it is off. Both Key_Return and the keypad's Key_Enter are tried.
void TestServerPanel::enterInCompanySavesWhenEnabled()
{
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("smtp"), QString(), QStringLiteral("示例公司"));
    QTest::keyClick(w.panel->txtCompany, Qt::Key_Return); // saving disabled: nothing
    QVERIFY(t.dialogs.shown().isEmpty());

    // Completes the three texts and so enables Save. The name "smtp" has no period, which only the
    // save itself finds out.
    w.panel->txtEmail->setText(QStringLiteral("me@example.cn"));
    QTest::keyClick(w.panel->txtCompany, Qt::Key_Enter); // saves: the server name is refused
    QCOMPARE(t.dialogs.messageTexts(), QStringList{badServer()});

    // The refusal left Save off; this edit turns it on again, otherwise the next Enter would do
    // nothing.
    w.panel->txtSmtpServer->setText(QStringLiteral("smtp.example.cn"));
    // Drops the recorded refusal, so the check below sees only dialogs of the second save.
    t.dialogs.clear();
    QTest::keyClick(w.panel->txtCompany, Qt::Key_Return);
    QVERIFY(t.dialogs.shown().isEmpty());
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
    QVERIFY(readBytes(t.state().varIniFile).contains("CompanyName="));
}

// Enter in the path box presses the button that picks the database, whether the box is empty or
// already holds a path. The spy counts the clicks: one for the empty box, two after the filled
// one.
void TestServerPanel::enterInDatabasePathClicksPicker()
{
    TestContext t;
    Window w(t);
    QSignalSpy clicks(w.panel->cmdSelect, &QPushButton::clicked);
    QTest::keyClick(w.panel->txtData, Qt::Key_Return);
    QCOMPARE(clicks.count(), 1);
    w.panel->txtData->setText(QStringLiteral("/data/a.Mdb"));
    QTest::keyClick(w.panel->txtData, Qt::Key_Enter);
    QCOMPARE(clicks.count(), 2);
}

// An accepted save turns Save off, because nothing is left to save. A badly formed server name
// also turns it off until the next edit, while a text that is too long, a line break or a refused
// address leaves it on.
void TestServerPanel::save_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("message"); // empty: saved
    QTest::addColumn<QString>("focusAfter");
    QTest::addColumn<bool>("saveEnabledAfter");

    QTest::newRow("saved") << QStringLiteral("smtp.example.cn") << QStringLiteral("me@example.cn")
                           << QString() << QStringLiteral("txtSmtpServer") << false;
    QTest::newRow("localhost") << QStringLiteral("localhost") << QStringLiteral("me@example.cn")
                               << QString() << QStringLiteral("txtSmtpServer") << false;
    QTest::newRow("server without a period")
        << QStringLiteral("mailhost") << QStringLiteral("me@example.cn") << badServer()
        << QStringLiteral("txtSmtpServer") << false;
    QTest::newRow("server beginning with a period")
        << QStringLiteral(".example.cn") << QStringLiteral("me@example.cn") << badServer()
        << QStringLiteral("txtSmtpServer") << false;
    // 39 letters and the 11 characters of ".example.cn" make 50, which the box accepts but the
    // save does not.
    QTest::newRow("server too long for email.ini")
        << QString(39, u's') + QStringLiteral(".example.cn") << QStringLiteral("me@example.cn")
        << servertext::kLongServer << QStringLiteral("txtSmtpServer") << true;
    // Written as it stands, the part after the break would become a second SmtpServer line in
    // email.ini.
    QTest::newRow("pasted server with a line break")
        << QStringLiteral("smtp.example.cn\r\nSmtpServer=evil.example.cn")
        << QStringLiteral("me@example.cn") << servertext::kBreakServer
        << QStringLiteral("txtSmtpServer") << true;
    QTest::newRow("address refused") << QStringLiteral("smtp.example.cn") << QStringLiteral("me@cn")
                                     << servertext::kBadEmail << QStringLiteral("txtEmail") << true;
}

void TestServerPanel::save()
{
    QFETCH(QString, server);
    QFETCH(QString, email);
    QFETCH(QString, message);
    QFETCH(QString, focusAfter);
    QFETCH(bool, saveEnabledAfter);
    TestContext t;
    Window w(t);
    w.fill(server, email, QStringLiteral("示例公司"));
    QCOMPARE(w.panel->txtSmtpServer->text(), server); // a pasted line break stays in the box
    w.panel->txtData->setText(QStringLiteral("/data/客户.Mdb"));
    // Puts the focus in a box that no row expects at the end, so the final focus must be the work
    // of the save.
    w.panel->txtCompany->setFocus();
    QVERIFY(w.panel->lbSaved->text().isEmpty());

    w.panel->cmdSaveServer->click();
    if (message.isEmpty()) {
        QVERIFY(t.dialogs.shown().isEmpty());
        QVERIFY(readBytes(t.state().varIniFile).contains("SmtpServer=" + server.toLatin1()));
        // The database path goes to the user settings, not to email.ini with the server, the
        // sender and the company.
        QCOMPARE(t.settings().get(userkeys::kDataBase), QStringLiteral("/data/客户.Mdb"));
    } else {
        const QList<MessageRequest> shown = t.dialogs.messages();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, message);
        QCOMPARE(shown[0].icon, MessageIcon::Information);
        QCOMPARE(shown[0].buttons, MessageButtons::Ok);
        QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
        // The texts are checked before the first write: a refused save creates no email.ini and
        // leaves the database path unset.
        QVERIFY(!QFile::exists(t.state().varIniFile));
        QVERIFY(t.settings().get(userkeys::kDataBase).isEmpty());
    }
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    QCOMPARE(w.panel->cmdSaveServer->isEnabled(), saveEnabledAfter);
    // A save says that it worked, without a box to answer, until the next edit.
    QCOMPARE(w.panel->lbSaved->text(), message.isEmpty() ? servertext::kSaved : QString());
    // The label stays visible even when it is empty; only its text changes.
    QCOMPARE(w.panel->lbSaved->isVisible(), true);
    QTest::keyClicks(w.panel->txtCompany, QStringLiteral("x"));
    QVERIFY(w.panel->lbSaved->text().isEmpty());
}

void TestServerPanel::tooLongOrBrokenTextGoesBackToItsBox_data()
{
    QTest::addColumn<QString>("boxName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // 25 characters are only half of what the box takes, yet the save refuses them as too long.
    QTest::newRow("company of 25 Chinese characters")
        << QStringLiteral("txtCompany") << QString(25, u'贸') << servertext::kLongCompany;
    // Without the refusal, "[Other]" would stand on a line of its own in email.ini and begin a new
    // section.
    QTest::newRow("company with a line break")
        << QStringLiteral("txtCompany") << QStringLiteral("示例\n[Other]")
        << servertext::kBreakCompany;
    // 39 letters and the 11 characters of "@example.cn" give exactly 50.
    QTest::newRow("sender of 50 characters")
        << QStringLiteral("txtEmail") << QString(39, u'a') + QStringLiteral("@example.cn")
        << servertext::kLongEmail;
    QTest::newRow("login name with a line break")
        << QStringLiteral("txtUser") << QStringLiteral("sales\nUser=boss")
        << servertext::kBreakUser;
}

void TestServerPanel::tooLongOrBrokenTextGoesBackToItsBox()
{
    QFETCH(QString, boxName);
    QFETCH(QString, text);
    QFETCH(QString, message);
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("me@example.cn"),
           QStringLiteral("示例公司"));
    w.box(boxName)->setText(text);
    // Makes sure the box has not cut the text or dropped its line break, so the refusal below is
    // about the full text.
    QCOMPARE(w.box(boxName)->text(), text); // the box takes 50 characters
    w.panel->cmdSaveServer->click();
    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, message);
    QCOMPARE(shown[0].icon, MessageIcon::Information);
    QVERIFY(!QFile::exists(t.state().varIniFile));
    // The focus goes to the box at fault, so the user can correct it and save again at once.
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), boxName);
    QVERIFY(w.panel->cmdSaveServer->isEnabled());
    QVERIFY(w.panel->lbSaved->text().isEmpty());
}

// The label may show a shortened path, so the full one is checked in its tool tip.
void TestServerPanel::panelShowsTheDatabaseInUse()
{
    TestContext t;
    // Set before the window is built, so the panel finds the path when it first shows it.
    t.state().strDataPath = t.context->paths.defaultDatabase();
    Window w(t);
    w.frm->tbTVL_ButtonClick(QStringLiteral("mailserver"));
    QVERIFY(w.panel->isVisible());
    const QString shown = QStringLiteral("正在使用: ") + t.context->paths.defaultDatabase();
    QCOMPARE(w.panel->lbActiveDatabase->toolTip(), shown);
    QVERIFY(w.panel->lbActiveDatabase->isVisible());
    // Long paths are shortened in the middle; the file name stays in view.
    QVERIFY2(w.panel->lbActiveDatabase->text().endsWith(kDefaultDatabaseName),
             qPrintable(w.panel->lbActiveDatabase->text()));
}

// However the folders are named, the path fits the label as the label
// measures it (the glyphs' bounding boxes, not only their advances), shortened
// or not: the paths here come to about the label's width.
void TestServerPanel::shortenedPathIsNeverCut()
{
    TestContext t;
    Window w(t);
    w.frm->tbTVL_ButtonClick(QStringLiteral("mailserver"));
    QLabel* label = w.panel->lbActiveDatabase;
    const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.");
    // A fixed seed gives the same 400 folder names in every run, so a failure can be repeated.
    QRandomGenerator random(20261224);
    for (int i = 0; i < 400; ++i) {
        QString folder;
        // bounded(50) gives 0 to 49, so a folder name has 10 to 59 letters. With "/tmp/" and
        // "/MailData.Mdb" the path comes to 28 to 77 characters.
        const int length = 10 + int(random.bounded(50));
        for (int c = 0; c < length; ++c)
            folder += letters[int(random.bounded(letters.size()))];
        t.state().strDataPath = QStringLiteral("/tmp/") + folder + QStringLiteral("/MailData.Mdb");
        // Called directly, because the test changes the path in the program state without going
        // through the panel.
        w.panel->showActiveDatabase();
        // A label whose size hint is wider than the label itself would cut its text. The failure
        // message gives the text and both widths.
        QVERIFY2(label->sizeHint().width() <= label->width(),
                 qPrintable(QStringLiteral("%1: %2 > %3")
                                .arg(label->text())
                                .arg(label->sizeHint().width())
                                .arg(label->width())));
    }
}

// Any edit turns Save on again, even one in another box: "mailhost" is still there and would be
// refused once more at the next save.
void TestServerPanel::rejectedServerDisablesUntilNextEdit()
{
    TestContext t;
    Window w(t);
    w.fill(QStringLiteral("mailhost"), QStringLiteral("me@example.cn"), QStringLiteral("示例公司"));
    w.panel->cmdSaveServer->click();
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
    QTest::keyClicks(w.panel->txtData, QStringLiteral("d"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());
}

void TestServerPanel::failedIniWriteIsReportedAndSaveStaysEnabled()
{
    TestContext t;
    Window w(t);
    const QString ini = t.state().varIniFile;
    {
        // The file is made after the window, so the panel has not loaded it. The scope closes it,
        // which puts its contents on disk before the permissions change and the bytes are read.
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Config]\r\nSmtpServer=old.example.cn\r\n");
    }
    // Takes the write permission away from everyone, the owner included, so that the save fails at
    // email.ini.
    QVERIFY(QFile::setPermissions(ini, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QByteArray before = readBytes(ini);

    w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("me@example.cn"),
           QStringLiteral("示例公司"));
    w.panel->cmdSaveServer->click();

    const QList<MessageRequest> shown = t.dialogs.messages();
    QCOMPARE(shown.size(), 1);
    // The message has the heading, a blank line and then the details, which must name the file
    // that could not be written.
    QVERIFY(shown[0].text.startsWith(servertext::kSaveError + QStringLiteral("\r\n\r\n")));
    QVERIFY2(shown[0].text.contains(ini), qPrintable(shown[0].text));
    QCOMPARE(shown[0].icon, MessageIcon::Critical);
    QCOMPARE(shown[0].caption, QStringLiteral("Tarvolin"));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());
    // A failed save leaves the old file byte for byte as it was, and Save stays on for another
    // try.
    QCOMPARE(readBytes(ini), before);
}

void TestServerPanel::savedSettingsComeBackAfterRestart()
{
    TestContext t;
    {
        Window w(t);
        w.fill(QStringLiteral("smtp.example.cn"), QStringLiteral("sales@example.cn"),
               QStringLiteral("示例贸易公司"));
        w.panel->txtData->setText(QStringLiteral("/data/客户.Mdb"));
        w.panel->cmdSaveServer->click();
        QVERIFY(t.dialogs.shown().isEmpty());
    }
    t.restart();
    Window w(t);
    QCOMPARE(w.panel->txtSmtpServer->text(), QStringLiteral("smtp.example.cn"));
    QCOMPARE(w.panel->txtEmail->text(), QStringLiteral("sales@example.cn"));
    QCOMPARE(w.panel->txtCompany->text(), QStringLiteral("示例贸易公司"));
    QCOMPARE(w.panel->txtData->text(), QStringLiteral("/data/客户.Mdb"));
    // Loading fills the program state as well as the boxes, so the restored settings are in force
    // without an edit.
    QCOMPARE(t.state().strSmtpServer, QStringLiteral("smtp.example.cn"));
    QCOMPARE(t.state().strMailFrom, QStringLiteral("sales@example.cn"));
    QCOMPARE(t.state().strCompany, QStringLiteral("示例贸易公司"));
    QVERIFY(!w.panel->cmdSaveServer->isEnabled());
}

// An empty security means that none is chosen in the window and --security is not given, so the
// values from the file or their defaults hold.
void TestServerPanel::windowAndCommandLineTakeTheSameSettings_data()
{
    QTest::addColumn<QByteArray>("ini");   // section Config after the server
    QTest::addColumn<QString>("security"); // chosen in the window and given as --security
    QTest::addColumn<SendSettings>("expected");
    // The server is the same in all rows, so only the other four settings are passed in.
    const auto expect = [](quint16 port, ConnectionSecurity security, const QString& user,
                           int perMessage) {
        SendSettings settings;
        settings.server = QStringLiteral("smtp.example.com");
        settings.port = port;
        settings.security = security;
        settings.user = user;
        settings.recipientsPerMessage = perMessage;
        return settings;
    };
    QTest::newRow("only the server stored")
        << QByteArray() << QString() << expect(25, ConnectionSecurity::None, {}, 100);
    // The login name is stored with a space on either side and is expected without them.
    QTest::newRow("everything stored")
        << QByteArray("Port=2525\r\nSecurity=starttls\r\nUser= me@x.test \r\n"
                      "RecipientsPerMessage=50\r\n")
        << QString() << expect(2525, ConnectionSecurity::StartTls, QStringLiteral("me@x.test"), 50);
    QTest::newRow("a new security moves a usual port")
        << QByteArray("Port=25\r\n") << QStringLiteral("ssl")
        << expect(465, ConnectionSecurity::Tls, {}, 100);
    QTest::newRow("a new security keeps the user's port")
        << QByteArray("Port=2525\r\n") << QStringLiteral("starttls")
        << expect(2525, ConnectionSecurity::StartTls, {}, 100);
    // The stored security is chosen again. That is no change, so port 25 stays although 587 is the
    // usual port for STARTTLS.
    QTest::newRow("the same security moves nothing")
        << QByteArray("Port=25\r\nSecurity=starttls\r\n") << QStringLiteral("starttls")
        << expect(25, ConnectionSecurity::StartTls, {}, 100);
    // 0 is not a port, "tls1" is not a known security and "many" is not a number. Each falls back
    // by itself to 25, None and 100.
    QTest::newRow("unreadable values keep their defaults")
        << QByteArray("Port=0\r\nSecurity=tls1\r\nRecipientsPerMessage=many\r\n") << QString()
        << expect(25, ConnectionSecurity::None, {}, 100);
}

// The same email.ini, and the same choice of security in the window as on
// the command line: both connect with the same settings.
void TestServerPanel::windowAndCommandLineTakeTheSameSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, security);
    QFETCH(SendSettings, expected);
    TestContext t;
    {
        // Written and closed before the window is built, since the panel reads the file at
        // start-up.
        QFile file(t.context->paths.iniFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Config]\r\nSmtpServer=smtp.example.com\r\nEmail=me@x.test\r\n"
                   "CompanyName=ACME\r\n" +
                   ini);
    }
    Window w(t);
    QStringList arguments{QStringLiteral("--mail"), QStringLiteral("m.tvl")};
    if (!security.isEmpty()) {
        // Dereferenced without a check: the table uses only "ssl" and "starttls" here, and both
        // are known keys.
        chooseSecurity(w.panel, *securityFromKey(security));
        arguments << QStringLiteral("--security") << security;
    }
    cli::SendOptions options;
    QString error;
    QVERIFY2(cli::parseSendOptions(arguments, &options, &error), qPrintable(error));
    cli::SendServices services;
    // The command line takes its own way to the settings: the parsed options are laid over the
    // defaults read from the same email.ini.
    const Result<SendSettings> command =
        cli::commandSendSettings(options, readSendDefaults(t.state().varIniFile), services);
    QVERIFY(command);
    const SendSettings window = w.panel->sendSettings();
    // Both results are compared with the same expected values, field by field, so a failure names
    // the setting that differs.
    for (const SendSettings& settings : {window, *command}) {
        QCOMPARE(settings.server, expected.server);
        QCOMPARE(settings.port, expected.port);
        QCOMPARE(settings.security, expected.security);
        QCOMPARE(settings.user, expected.user);
        QCOMPARE(settings.recipientsPerMessage, expected.recipientsPerMessage);
    }
}

void TestServerPanel::domainCheckTellsWithoutBlockingTheWindow()
{
    // The test needs its own name server, so it is skipped with the reason when none can be run.
    if (const QString why = tarvolin::test::DnsmasqServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    tarvolin::test::DnsmasqServer dns;
    QString error;
    // The only record served is an SPF text for mail.test. There is no DMARC record, which the
    // message must report.
    QVERIFY2(dns.start({{QStringLiteral("mail.test"), {QStringLiteral("v=spf1 mx ?all")}}}, &error),
             qPrintable(error));
    TestContext t;
    Window w(t);
    // Has to be set before the click, so that the lookup asks the local server and not the
    // system's.
    w.panel->domainCheck().setNameserver(dns.address());
    // The domain comes from the sender's address. It is written in mixed case here, while the
    // message is expected to contain "mail.test" in lower case.
    w.fill(QStringLiteral("smtp.mail.test"), QStringLiteral("Sales@Mail.Test"),
           QStringLiteral("ACME"));
    QTest::mouseClick(w.panel->cmdCheckDomain, Qt::LeftButton);
    // The lookup goes on while the window takes events.
    QVERIFY(!w.panel->cmdCheckDomain->isEnabled());
    QCOMPARE(w.panel->cmdCheckDomain->text(), ui::serverpaneltext::kCheckingDomain);
    QVERIFY(t.dialogs.messages().isEmpty());
    // Polling runs the event loop, which lets the lookup finish; the checks before it ran without
    // handling events and saw the state right after the click.
    QTRY_COMPARE_WITH_TIMEOUT(t.dialogs.messages().size(), 1, 15'000);
    const MessageRequest shown = t.dialogs.messages().front();
    QCOMPARE(shown.caption, ui::serverpaneltext::kCheckDomain);
    QCOMPARE(shown.icon, MessageIcon::Exclamation);
    QVERIFY2(shown.text.contains(QStringLiteral("mail.test")), qPrintable(shown.text));
    QVERIFY2(shown.text.contains(QStringLiteral("?all")), qPrintable(shown.text));
    QVERIFY2(shown.text.contains(QStringLiteral("没有 DMARC 记录")), qPrintable(shown.text));
    QVERIFY(w.panel->cmdCheckDomain->isEnabled());
    QCOMPARE(w.panel->cmdCheckDomain->text(), ui::serverpaneltext::kCheckDomain);
}

void TestServerPanel::domainCheckOfNoAddressAsksForOne()
{
    TestContext t;
    Window w(t);
    // Spaces alone count as no address here, although the Save button takes them as a filled text.
    // The answer comes at once, no lookup is started and the button stays usable.
    w.panel->txtEmail->setText(QStringLiteral("  "));
    QTest::mouseClick(w.panel->cmdCheckDomain, Qt::LeftButton);
    QCOMPARE(t.dialogs.messageTexts(), QStringList{senderdomaintext::kNoSender});
    QVERIFY(!w.panel->domainCheck().isRunning());
    QVERIFY(w.panel->cmdCheckDomain->isEnabled());
}

QTEST_MAIN(TestServerPanel)
#include "test_server_panel.moc"
