/*
 * Drives the server settings panel and its limits dialog through widget clicks and typed text, and
 * checks which provider is chosen, what the connection boxes show and which limits a send would
 * get. A test builds its own TestContext and, unless it is about the missing profile file,
 * installs the shipped profiles before it opens a Window. Results are read back from the widgets,
 * from the dialogs recorded in t.dialogs or straight from the settings store. Limits belong to a
 * pair of server and login, so a test has to write and read them under the same pair. Expected
 * provider limits come from the shipped file, not from numbers repeated here.
 */
#include "app/settings_store.h"
#include "cli/send_command.h"
#include "settings/account_limits.h"
#include "settings/send_settings.h"
#include "tests/support/test_context.h"
#include "tests/ui/main_window.h"
#include "ui/frm_main.h"
#include "ui/limits_dialog.h"
#include "ui/server_panel.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace tarvolin;

// Lets SendLimits travel in a QVariant, which the "careful" column of a data-driven test needs.
// The macro has to stand outside any namespace and name the type in full.
Q_DECLARE_METATYPE(tarvolin::SendLimits)
using tarvolin::test::TestContext;
using tarvolin::ui::LimitsDialog;
using tarvolin::ui::ServerPanel;

namespace {

// The directory comes from the environment of the test run; with the variable unset the path falls
// back to the working directory.
QString shippedFile()
{
    return QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR"))
        .filePath(QStringLiteral("providers.json"));
}

// Puts the shipped profile file where the installation has it.
void installProfiles(TestContext& t)
{
    const QString target = t.context->paths.providerProfilesFile();
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. The result is ignored
    // because there may be none.
    QFile::remove(target);
    // A failing QVERIFY in a helper marks the test as failed but returns only from the helper; the
    // calling test runs on.
    QVERIFY(QFile::copy(shippedFile(), target));
}

// Reads the file afresh, past the window, to get the expected values. A failed load or an unknown
// id gives a default-built profile, so a caller that relies on real limits should check that there
// are any.
ProviderProfile shippedProfile(const QString& id)
{
    const Result<ProviderProfiles> profiles = ProviderProfiles::load(shippedFile());
    return profiles && profiles->find(id) ? *profiles->find(id) : ProviderProfile();
}

// The main window with the server settings panel in front.
struct Window : tarvolin::test::MainWindow {
    using MainWindow::MainWindow;
    void choose(const QString& id) const
    {
        // Moving the index makes the combo box signal the change, as a user's choice would. An id
        // not in the list gives index -1, which clears the selection.
        panel->cboProfile->setCurrentIndex(panel->cboProfile->findData(id));
    }
    QString chosen() const { return panel->cboProfile->currentData().toString(); }
    // Returns the dialog the panel holds after the click, which is null when the panel refuses to
    // open one, as it does without a server. Fetch it anew after closing; an older pointer must
    // not be reused.
    LimitsDialog* openLimits() const
    {
        panel->cmdLimits->click();
        return panel->limitsDialog();
    }
};

ConnectionSecurity security(const ServerPanel* panel)
{
    return ConnectionSecurity(panel->cboSecurity->currentData().toInt());
}

} // namespace

// Qt Test runs the private slots in the order they are declared; a slot whose name ends in _data
// supplies the rows for its namesake and is not a test itself. The class has no fields, so nothing
// carries over from one test to the next.
class TestServerProfiles : public QObject {
    Q_OBJECT
private slots:
    void choosingAProviderFillsTheConnectionAndTellsTheLogin();
    void theServerBoxChoosesItsProvider();
    void savingWithAProviderStoresItsLimitsForANewAccountOnly();
    void aLimitChangedInTheDialogIsKeptAcrossARestart();
    void theDialogRefusesWhatTheLimitsRefuse_data();
    void theDialogRefusesWhatTheLimitsRefuse();
    void restoringDefaultsOffersTheProvidersLimits();
    void limitsNeedAServer();
    void storedLimitsThatCannotBeReadAreToldAndNotDropped();
    void aSendIsToldOnceOfStoredLimitsThatCannotBeRead_data();
    void aSendIsToldOnceOfStoredLimitsThatCannotBeRead();
    void aMissingProfileFileIsToldAndOtherStaysOffered();
    void windowAndCommandLineSendWithTheSameLimits();
};

void TestServerProfiles::choosingAProviderFillsTheConnectionAndTellsTheLogin()
{
    TestContext t;
    installProfiles(t);
    Window w(t);
    QCOMPARE(w.chosen(), kOtherProfileId);
    QVERIFY(!w.panel->lbLoginHint->isVisible());
    // The address is in place before the provider is chosen, because the login expected below is
    // taken from it.
    w.panel->txtEmail->setText(QStringLiteral("me@qq.com"));
    w.panel->txtCompany->setText(QStringLiteral("示例公司"));

    w.choose(QStringLiteral("qq"));
    QCOMPARE(w.panel->txtSmtpServer->text(), QStringLiteral("smtp.qq.com"));
    // The state is checked apart from the box: the new server must reach it at once, before
    // anything is saved.
    QCOMPARE(t.state().strSmtpServer, QStringLiteral("smtp.qq.com"));
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("465"));
    QCOMPARE(security(w.panel), ConnectionSecurity::Tls);
    // The login is the whole address.
    QCOMPARE(w.panel->txtUser->text(), QStringLiteral("me@qq.com"));
    QVERIFY(w.panel->lbLoginHint->isVisible());
    QVERIFY2(w.panel->lbLoginHint->text().contains(QStringLiteral("授权码")) &&
                 w.panel->lbLoginHint->text().contains(QStringLiteral("不是")),
             qPrintable(w.panel->lbLoginHint->text()));
    QVERIFY(w.panel->cmdSaveServer->isEnabled());

    // A provider on STARTTLS: its port, not the usual port of the security
    // left by the one before; a login typed by the user stays.
    w.panel->txtUser->setText(QStringLiteral("someone@gmail.com"));
    w.choose(QStringLiteral("gmail"));
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("587"));
    QCOMPARE(security(w.panel), ConnectionSecurity::StartTls);
    QCOMPARE(w.panel->txtUser->text(), QStringLiteral("someone@gmail.com"));
    QVERIFY(w.panel->lbLoginHint->text().contains(QStringLiteral("应用专用密码")));

    // "Other" leaves the boxes as they are.
    w.choose(kOtherProfileId);
    // These are still Gmail's values from the step before; only the hint goes away.
    QCOMPARE(w.panel->txtSmtpServer->text(), QStringLiteral("smtp.gmail.com"));
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("587"));
    QVERIFY(!w.panel->lbLoginHint->isVisible());
    QVERIFY(t.dialogs.shown().isEmpty());
}

void TestServerProfiles::theServerBoxChoosesItsProvider()
{
    TestContext t;
    installProfiles(t);
    {
        // The inner scope closes the file, and so flushes it, before the window opens and starts
        // with this connection.
        QFile file(t.context->paths.iniFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // No port is written, so the 25 expected below is what the panel shows for a stored
        // connection without one, where choosing a provider would have filled in that provider's
        // port.
        file.write("[Config]\r\nSmtpServer=smtp.163.com\r\nEmail=me@163.com\r\n");
    }
    Window w(t);
    QCOMPARE(w.chosen(), QStringLiteral("163"));
    QVERIFY(w.panel->lbLoginHint->text().contains(QStringLiteral("授权码")));
    // The stored connection is not replaced by the provider's.
    QCOMPARE(w.panel->txtPort->text(), QStringLiteral("25"));
    w.panel->txtSmtpServer->setText(QStringLiteral("mail.example.cn"));
    QCOMPARE(w.chosen(), kOtherProfileId);
    QVERIFY(!w.panel->lbLoginHint->isVisible());
    // The match ignores case and takes the whole name: this host ends in qq.com but must give
    // exmail, not qq.
    w.panel->txtSmtpServer->setText(QStringLiteral("SMTP.exmail.qq.com"));
    QCOMPARE(w.chosen(), QStringLiteral("exmail"));
}

void TestServerProfiles::savingWithAProviderStoresItsLimitsForANewAccountOnly()
{
    TestContext t;
    installProfiles(t);
    const SendLimits qq = shippedProfile(QStringLiteral("qq")).limits;
    // Without this check an empty profile would let the comparisons below pass while proving
    // nothing.
    QVERIFY(qq.any());
    {
        Window w(t);
        w.panel->txtEmail->setText(QStringLiteral("me@qq.com"));
        w.panel->txtCompany->setText(QStringLiteral("示例公司"));
        w.choose(QStringLiteral("qq"));
        // Nothing is set until the user saves: a send now has no limits, as
        // before.
        QVERIFY(!w.panel->sendSettings().limits.any());
        w.panel->cmdSaveServer->click();
        QVERIFY(t.dialogs.shown().isEmpty());
        QCOMPARE(w.panel->sendSettings().limits, qq);
        // Read from the store itself, under the server and the login that was filled in from the
        // address.
        const Result<std::optional<SendLimits>> stored = readAccountLimits(
            t.settings(), QStringLiteral("smtp.qq.com"), QStringLiteral("me@qq.com"));
        // Two things are checked: that reading succeeded and that an entry exists. Only then may
        // the value be reached with the double dereference.
        QVERIFY(stored && *stored);
        QCOMPARE(**stored, qq);
    }
    // Limits the user set are not replaced by the provider's on a later save.
    SendLimits own;
    own.perDay.messages = 42;
    // Written straight to the store after the first window is gone, so the next one meets limits
    // that differ from the provider's.
    QVERIFY(saveAccountLimits(t.settings(), QStringLiteral("smtp.qq.com"),
                              QStringLiteral("me@qq.com"), own));
    t.restart();
    installProfiles(t);
    Window w(t);
    QCOMPARE(w.chosen(), QStringLiteral("qq"));
    // An unrelated field changes so that there is something to save; the 42 messages a day must
    // survive that save.
    w.panel->txtCompany->setText(QStringLiteral("另一个公司"));
    w.panel->cmdSaveServer->click();
    QCOMPARE(w.panel->sendSettings().limits, own);
}

void TestServerProfiles::aLimitChangedInTheDialogIsKeptAcrossARestart()
{
    TestContext t;
    installProfiles(t);
    {
        Window w(t);
        w.panel->txtUser->setText(QStringLiteral("me@163.com"));
        w.choose(QStringLiteral("163"));
        LimitsDialog* dialog = w.openLimits();
        QVERIFY(dialog);
        // Shown beside the window, not blocking it; and resizable.
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->isSizeGripEnabled());
        QVERIFY(dialog->lbAccount->text().contains(QStringLiteral("me@163.com @ smtp.163.com")));
        // Nothing stored yet: the provider's defaults are offered, and said so.
        QCOMPARE(dialog->limits(), shippedProfile(QStringLiteral("163")).limits);
        QVERIFY(dialog->lbNote->text().contains(QStringLiteral("尚未")));
        // Boxes are looked up by the same field names that the stored text uses, such as
        // messagesPerMinute.
        dialog->box(QStringLiteral("messagesPerMinute"))->setValue(3);
        dialog->box(QStringLiteral("gapMaxMs"))->setValue(20000);
        // The connections at once: one unless set, at most eight.
        QSpinBox* connections = dialog->box(QStringLiteral("connections"));
        // A spin box shows its special text while it stands at its minimum, so an unset value
        // reads as "1" to the user.
        QCOMPARE(connections->specialValueText(), QStringLiteral("1"));
        QCOMPARE(connections->maximum(), kMaxSendConnections);
        connections->setValue(4);
        dialog->cmdOk->click();
        QVERIFY(t.dialogs.shown().isEmpty());
        // Waits with the event loop running, since the panel need not let go of the dialog within
        // the click itself.
        QTRY_VERIFY(!w.panel->limitsDialog());
    }
    t.restart();
    installProfiles(t);
    Window w(t);
    QCOMPARE(w.panel->txtSmtpServer->text(), QString()); // the server was never saved
    w.panel->txtSmtpServer->setText(QStringLiteral("smtp.163.com"));
    w.panel->txtUser->setText(QStringLiteral("me@163.com"));
    // The dialog stores the whole set, not just the changed boxes: the provider's limits with 3
    // messages a minute, a 20000 ms upper gap and 4 connections laid over them.
    SendLimits expected = shippedProfile(QStringLiteral("163")).limits;
    expected.perMinute.messages = 3;
    expected.gapMaxMs = 20000;
    expected.connections = 4;
    QCOMPARE(w.panel->sendSettings().limits, expected);
    LimitsDialog* dialog = w.openLimits();
    QCOMPARE(dialog->box(QStringLiteral("messagesPerMinute"))->value(), 3);
    // The note about defaults is gone, because this account now has stored limits.
    QVERIFY(!dialog->lbNote->isVisible());
    // Another login on the same server is another account.
    dialog->cmdCancel->click();
    w.panel->txtUser->setText(QStringLiteral("other@163.com"));
    // No limits at all, although the server is a known provider's: its defaults are merely offered
    // until they are saved for this login.
    QVERIFY(!w.panel->sendSettings().limits.any());
}

// Each row puts one value into one box of the dialog for qq and names the exact message expected.
// The first row relies on that provider's upper gap being below 60000 ms; in the second,
// 90,000,000 ms is 25 hours, one more than allowed.
void TestServerProfiles::theDialogRefusesWhatTheLimitsRefuse_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("gap ending before it starts")
        << QStringLiteral("gapMinMs") << 60000 << QStringLiteral("间隔的上限不能小于下限。");
    QTest::newRow("gap over a day") << QStringLiteral("gapMaxMs") << 90'000'000
                                    << QStringLiteral("两封邮件之间的间隔不能超过 24 小时。");
    QTest::newRow("recipients per message")
        << QStringLiteral("recipientsPerMessage") << 200000
        << QStringLiteral("每封邮件的收件人数不能超过 100000。");
    QTest::newRow("a day beyond any provider's")
        << QStringLiteral("recipientsPerDay") << 999'999'999
        << QStringLiteral("发送限制不能超过 100000000。");
}

void TestServerProfiles::theDialogRefusesWhatTheLimitsRefuse()
{
    QFETCH(QString, field);
    QFETCH(int, value);
    QFETCH(QString, text);
    TestContext t;
    installProfiles(t);
    Window w(t);
    w.choose(QStringLiteral("qq"));
    LimitsDialog* dialog = w.openLimits();
    dialog->box(field)->setValue(value);
    // A spin box silently clamps what is out of its range. Reading the value back proves that it
    // got in, so the refusal comes from the check on OK.
    QCOMPARE(dialog->box(field)->value(), value);
    dialog->cmdOk->click();
    QCOMPARE(t.dialogs.messageTexts(), QStringList{text});
    QCOMPARE(t.dialogs.messages()[0].icon, MessageIcon::Information);
    // The dialog stays open with the value, and nothing is stored.
    QVERIFY(w.panel->limitsDialog() && w.panel->limitsDialog()->isVisible());
    // The login box was left empty, so the account is the server with an empty login. The read
    // must succeed and find no entry, which is different from a failed read.
    const Result<std::optional<SendLimits>> stored =
        readAccountLimits(t.settings(), QStringLiteral("smtp.qq.com"), QString());
    QVERIFY(stored && !*stored);
}

void TestServerProfiles::restoringDefaultsOffersTheProvidersLimits()
{
    TestContext t;
    installProfiles(t);
    SendLimits own;
    own.perHour.recipients = 7;
    // Stored with an empty login to match the window below, where only the server is typed.
    QVERIFY(saveAccountLimits(t.settings(), QStringLiteral("smtp.126.com"), QString(), own));
    Window w(t);
    w.panel->txtSmtpServer->setText(QStringLiteral("smtp.126.com"));
    LimitsDialog* dialog = w.openLimits();
    QCOMPARE(dialog->limits(), own);
    dialog->cmdDefaults->click();
    QCOMPARE(dialog->limits(), shippedProfile(QStringLiteral("126")).limits);
    // For a server of no provider, the defaults are no limits.
    dialog->cmdCancel->click();
    w.panel->txtSmtpServer->setText(QStringLiteral("mail.example.cn"));
    dialog = w.openLimits();
    // Gives the button something to clear; in an untouched dialog the comparison would hold even
    // if the click did nothing.
    dialog->box(QStringLiteral("messagesPerDay"))->setValue(9);
    dialog->cmdDefaults->click();
    QCOMPARE(dialog->limits(), SendLimits());
}

// Limits are stored by server, so with the box empty there is no account to open the dialog for:
// the click gives one message instead.
void TestServerProfiles::limitsNeedAServer()
{
    TestContext t;
    installProfiles(t);
    Window w(t);
    w.panel->cmdLimits->click();
    QVERIFY(!w.panel->limitsDialog());
    QCOMPARE(t.dialogs.messages().size(), 1);
    QCOMPARE(t.dialogs.messages()[0].icon, MessageIcon::Exclamation);
}

void TestServerProfiles::storedLimitsThatCannotBeReadAreToldAndNotDropped()
{
    TestContext t;
    installProfiles(t);
    // The key is the login, an @ and the server, so an empty login leaves "@smtp.qq.com". The
    // value has the right form but "lots" is no number, which makes the entry unreadable rather
    // than absent.
    QVERIFY(t.settings().save({userkeys::kLimitsSection, QStringLiteral("@smtp.qq.com")},
                              QStringLiteral("messagesPerMinute=lots")));
    Window w(t);
    w.panel->txtSmtpServer->setText(QStringLiteral("smtp.qq.com"));
    // The send keeps to the provider's careful limits rather than to none.
    QCOMPARE(w.panel->sendSettings().limits, shippedProfile(QStringLiteral("qq")).limits);
    LimitsDialog* dialog = w.openLimits();
    QVERIFY(dialog->lbNote->isVisible());
    // The note must give both the place of the entry and the text that could not be read, so that
    // the user can find and mend it.
    QVERIFY2(dialog->lbNote->text().contains(QStringLiteral("Limits/@smtp.qq.com")) &&
                 dialog->lbNote->text().contains(QStringLiteral("“lots”不是整数")),
             qPrintable(dialog->lbNote->text()));
    // OK replaces the unreadable entry with the limits on show, after which reading succeeds
    // again.
    dialog->cmdOk->click();
    QTRY_VERIFY(!w.panel->limitsDialog());
    const Result<std::optional<SendLimits>> stored =
        readAccountLimits(t.settings(), QStringLiteral("smtp.qq.com"), QString());
    QVERIFY(stored && *stored);
}

// "careful" is what a send falls back to and "instead" is how the message words it: the provider's
// defaults for a known server, no limits for any other.
void TestServerProfiles::aSendIsToldOnceOfStoredLimitsThatCannotBeRead_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<SendLimits>("careful");
    QTest::addColumn<QString>("instead");
    QTest::newRow("a provider's server")
        << "smtp.qq.com" << shippedProfile(QStringLiteral("qq")).limits
        << QStringLiteral("按 QQ 邮箱 的默认限制");
    QTest::newRow("a server of one's own")
        << "mail.example.cn" << SendLimits() << QStringLiteral("不限制发送速度");
}

void TestServerProfiles::aSendIsToldOnceOfStoredLimitsThatCannotBeRead()
{
    QFETCH(QString, server);
    QFETCH(SendLimits, careful);
    QFETCH(QString, instead);
    TestContext t;
    installProfiles(t);
    QVERIFY(t.settings().save({userkeys::kLimitsSection, QStringLiteral("me@") + server},
                              QStringLiteral("messagesPerMinute=lots")));
    Window w(t);
    w.panel->txtSmtpServer->setText(server);
    w.panel->txtUser->setText(QStringLiteral("me"));
    QCOMPARE(w.panel->sendSettings().limits, careful);
    // Counted after the boxes were filled and the settings asked for once, so typing the server
    // and login must not add a message of its own.
    QCOMPARE(t.dialogs.messages().size(), 1);
    const MessageRequest told = t.dialogs.messages()[0];
    QCOMPARE(told.icon, MessageIcon::Exclamation);
    QVERIFY2(told.text.contains(QStringLiteral("Limits/me@") + server) &&
                 told.text.contains(QStringLiteral("“lots”不是整数")) &&
                 told.text.contains(instead),
             qPrintable(told.text));
    // The connection and the send each ask: one box, not one each.
    QCOMPARE(w.panel->sendSettings().limits, careful);
    QCOMPARE(t.dialogs.messages().size(), 1);

    // Mended in the store: the limits count again, and a new fault is told.
    SendLimits own;
    own.perMinute.messages = 3;
    QVERIFY(saveAccountLimits(t.settings(), server, QStringLiteral("me"), own));
    QCOMPARE(w.panel->sendSettings().limits, own);
    // The same unreadable text as at first. It is told again because readable limits were read in
    // between, which takes the count from 1 to 2.
    QVERIFY(t.settings().save({userkeys::kLimitsSection, QStringLiteral("me@") + server},
                              QStringLiteral("messagesPerMinute=lots")));
    // Called just for the message it raises; the settings it returns are not needed.
    w.panel->sendSettings();
    QCOMPARE(t.dialogs.messages().size(), 2);
}

void TestServerProfiles::aMissingProfileFileIsToldAndOtherStaysOffered()
{
    TestContext t;
    QFile::remove(t.context->paths.providerProfilesFile());
    Window w(t);
    QCOMPARE(w.panel->cboProfile->count(), 1);
    QCOMPARE(w.chosen(), kOtherProfileId);
    // The label for login hints also carries the failure to load the profiles, with the path of
    // the file.
    QVERIFY(w.panel->lbLoginHint->isVisible());
    QVERIFY2(w.panel->lbLoginHint->text().contains(t.context->paths.providerProfilesFile()) &&
                 w.panel->lbLoginHint->text().contains(QStringLiteral("只能选“其他”")),
             qPrintable(w.panel->lbLoginHint->text()));
    // No box at start: the window is usable as before.
    QVERIFY(t.dialogs.shown().isEmpty());
    w.panel->txtSmtpServer->setText(QStringLiteral("smtp.qq.com"));
    // Without profiles the server name leads to no provider, so there are no default limits to
    // fall back on.
    QVERIFY(!w.panel->sendSettings().limits.any());
}

void TestServerProfiles::windowAndCommandLineSendWithTheSameLimits()
{
    TestContext t;
    installProfiles(t);
    {
        QFile file(t.context->paths.iniFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Server and User together name the account whose limits are stored below; the window and
        // the command line both have to arrive at this pair.
        file.write("[Config]\r\nSmtpServer=smtp.qq.com\r\nEmail=me@qq.com\r\nCompanyName=ACME\r\n"
                   "Port=465\r\nSecurity=ssl\r\nUser=me@qq.com\r\n");
    }
    SendLimits own;
    own.perMinute = {4, 8};
    own.gapMinMs = 100;
    own.gapMaxMs = 200;
    QVERIFY(saveAccountLimits(t.settings(), QStringLiteral("smtp.qq.com"),
                              QStringLiteral("me@qq.com"), own));
    Window w(t);
    cli::SendOptions options;
    QString error;
    // No server or login is given as an option, so the command has to take them from the ini file.
    QVERIFY(cli::parseSendOptions({QStringLiteral("--mail"), QStringLiteral("m.tvl")}, &options,
                                  &error));
    cli::SendServices services;
    // The store is the one service filled in; working out the settings needs no more, and nothing
    // is sent.
    services.settings = &t.settings();
    const Result<SendSettings> command =
        cli::commandSendSettings(options, readSendDefaults(t.state().varIniFile), services);
    QVERIFY(command);
    // Both are compared with the stored limits and not with each other, so two sides that agreed
    // on having none would still fail.
    QCOMPARE(command->limits, own);
    QCOMPARE(w.panel->sendSettings().limits, own);
}

// Creates the application object that the widgets need and runs the slots. The moc file is
// included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestServerProfiles)
#include "test_server_profiles.moc"
