/*
 * Drives the mailbox scan dialog and the send panel through their widgets, against a Dovecot
 * server and an SMTP server started by the tests. A test delivers mail to Dovecot, clicks a
 * button, waits for a signal while the event loop runs, and then checks the widgets, the stored
 * settings and the address database. The helpers in the fixture share the context, certificates,
 * database path and marked run that are set up before a test. The scan tests use the dialog alone;
 * the last two run the scan as the first step of a send.
 */
#include "addressbook/send_runs.h"
#include "addressbook/suppression_list.h"
#include "app/settings_store.h"
#include "mail/mailbox_scan.h"
#include "settings/mailbox_settings.h"
#include "settings/provider_profiles.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/dovecot_server.h"
#include "tests/mail/marked_run.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/test_certificates.h"
#include "tests/support/file_helpers.h"
#include "tests/support/missing_secret_store.h"
#include "tests/support/test_context.h"
#include "ui/mailbox_scan_dialog.h"
#include "ui/send_panel.h"
#include "ui/transcript_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;
using tarvolin::ui::MailboxScanDialog;
using tarvolin::ui::SendPanel;
namespace text = tarvolin::ui::scandialogtext;

namespace {

QByteArray plainMessage(int i)
{
    return "From: friend@example.org\r\nSubject: note " + QByteArray::number(i) +
           "\r\nMessage-ID: <note-" + QByteArray::number(i) + "@example.org>\r\n\r\nHi\r\n";
}

} // namespace

// The mailbox scan's window against a real Dovecot: the account kept, the
// password as for sending, the scan off the window's thread with its
// progress and a stop that keeps what was read.
class TestMailboxScanDialog : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs initTestCase() once, and init() and cleanup() around every test function and
    // every data row, so no row sees another's settings or database.
    void initTestCase();
    void init();
    void cleanup();

    void accountComesFromTheProviderUntilStored();
    void scanSuppressesWhatTheReportsProve();
    void stopKeepsWhatWasReadAndTheNextScanGoesOn();
    void aWrongPasswordIsTold();
    void closedDuringAScanItGoesAtOnce();

    void scanBeforeSendIsKeptWithTheAccount();
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row.
    void sendScansTheMailboxFirst_data();
    void sendScansTheMailboxFirst();
    void stoppedDuringTheScanNothingIsSent();

private:
    // A new connection to the current test's database, owned by the caller. A failure to open
    // gives null, which the tests check before they use it.
    std::unique_ptr<Database> open() const
    {
        Result<std::unique_ptr<Database>> database =
            openAddressDatabase({m_path, m_test->state().strConnect});
        return database ? std::move(*database) : nullptr;
    }
    QByteArray report(const QString& name, const QString& recipient) const
    {
        return m_marked.report(name, recipient);
    }
    // A Dovecot of the test's own; false (after a failed check) when it
    // could not start.
    bool start(DovecotServer& dovecot) const
    {
        QString error;
        const bool started = dovecot.start(m_certificates.certificate(u"good"_s),
                                           m_certificates.key(u"good"_s), &error);
        if (!started)
            qWarning("%s", qPrintable(error));
        return started;
    }
    // Every window gets its own password book over a store that is missing, so a typed password is
    // known to that window only and is gone with it. The test authority is passed as an extra CA
    // for the TLS connection to Dovecot.
    std::unique_ptr<MailboxScanDialog> window() const
    {
        MailboxScanDialog::Setup setup;
        setup.passwords = std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>());
        setup.extraCaCertificates = m_certificates.authority();
        auto dialog = std::make_unique<MailboxScanDialog>(*m_test->context, setup, nullptr);
        dialog->show();
        return dialog;
    }
    void fill(MailboxScanDialog& dialog, quint16 port, const QString& password) const
    {
        dialog.txtServer->setText(u"127.0.0.1"_s);
        dialog.cboSecurity->setCurrentIndex(
            dialog.cboSecurity->findData(int(MailboxSecurity::Ssl)));
        // Set after the security choice, because a change there can put the usual port in this box
        // (143 for STARTTLS), while the test server listens on a port of its own.
        dialog.txtPort->setText(QString::number(port));
        dialog.txtUser->setText(QString::fromLatin1(DovecotServer::kUser));
        dialog.txtPassword->setText(password);
    }
    // Call it right after the click, before events are processed: the spy sees only what is
    // emitted once it exists. wait() runs the event loop, which lets the scan's end come in; false
    // means that a minute passed without it.
    static bool scanEnds(MailboxScanDialog& dialog)
    {
        QSignalSpy finished(&dialog, &MailboxScanDialog::scanFinished);
        return finished.wait(60'000);
    }

    // The last UID the scans of this Dovecot's mailbox have read; -1 when
    // the state cannot be read.
    qint64 lastUidRead(const DovecotServer& dovecot) const
    {
        // The state is found by a key made from the account, so server, port and user must match
        // what fill() and storeMailbox() use. The other fields keep their defaults.
        MailboxAccount account;
        account.server = u"127.0.0.1"_s;
        account.port = dovecot.imapsPort();
        account.user = QString::fromLatin1(DovecotServer::kUser);
        const Result<MailboxScanState> state = readMailboxState(*open(), mailboxStateKey(account));
        return state ? state->lastUid : -1;
    }
    // The mailbox of this Dovecot stored, with 发送前读取退信 on.
    void storeMailbox(const DovecotServer& dovecot) const
    {
        // Security and mailbox name stay at their defaults. A failed QVERIFY returns from this
        // helper only, so the test is marked as failed but its caller runs on.
        MailboxSettings account;
        account.server = u"127.0.0.1"_s;
        account.port = dovecot.imapsPort();
        account.user = QString::fromLatin1(DovecotServer::kUser);
        QVERIFY(saveMailboxSettings(m_test->settings(), account));
        QVERIFY(saveScanBeforeSend(m_test->settings(), true));
    }
    // The send panel over the test's database, connected to the server on
    // port, the mailbox password (when given) known for this run; the
    // addresses of the marked run in the list.
    std::unique_ptr<SendPanel> sendPanel(quint16 port, const QString& mailboxPassword,
                                         quint16 imapsPort) const
    {
        AppState& state = m_test->state();
        state.strSmtpServer = u"127.0.0.1"_s;
        state.strMailFrom = u"sales@tarvolin.test"_s;
        state.strCompany = u"特沃林"_s;
        state.strSubject = u"新品"_s;
        state.strMessage = u"你好"_s;
        auto panel = std::make_unique<SendPanel>(*m_test->context, nullptr);
        auto passwords = std::make_shared<PasswordBook>(std::make_unique<MissingSecretStore>());
        // The key must be built from the same server, port and user as the stored account, or the
        // scan before the send would not find the password. An empty password leaves the book
        // without an entry.
        if (!mailboxPassword.isEmpty())
            passwords->rememberForRun(
                secretKey(u"127.0.0.1"_s, imapsPort, QString::fromLatin1(DovecotServer::kUser)),
                mailboxPassword);
        panel->setPasswordBook(passwords);
        panel->setMailboxScan(nullptr, m_certificates.authority());
        // The lambda captures nothing, so the panel may call it at any time without depending on
        // this function's locals.
        panel->setSettingsSource([] {
            SendSettings settings;
            settings.server = u"127.0.0.1"_s;
            settings.localName = u"client.test"_s;
            return settings;
        });
        panel->setServerPort(port);
        panel->setRecipientSource([] {
            return QList<Recipient>{{0, u"Li.Ming@Example.cn"_s, u"甲"_s, {}},
                                    {0, u"kept@example.cn"_s, u"乙"_s, {}}};
        });
        // A mouse click on a disabled button does nothing, so the tests need it enabled before
        // they can connect.
        panel->cmdConnect->setEnabled(true);
        panel->show();
        return panel;
    }
    // Connects, clicks 发送邮件 and answers Yes; the addresses the server
    // was given, once the send has ended.
    std::optional<QStringList> sendOver(SendPanel& panel, const test::Aiosmtpd& server) const
    {
        // Sending becomes possible only once the connection is up, hence the wait for cmdSend. No
        // value means that connecting or sending timed out; an empty list would mean that the send
        // ended and the server got no message.
        QTest::mouseClick(panel.cmdConnect, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return panel.cmdSend->isEnabled(); }, 10'000))
            return std::nullopt;
        QSignalSpy finished(&panel, &SendPanel::sendFinished);
        // Queued before the click, because the click itself brings up the question that needs the
        // answer.
        m_test->dialogs.answerMessage(MessageAnswer::Yes);
        QTest::mouseClick(panel.cmdSend, Qt::LeftButton);
        if (!finished.wait(60'000))
            return std::nullopt;
        // Envelope recipients in the order the server received them, so a caller that compares
        // lists checks the order as well.
        QStringList addresses;
        for (const QJsonObject& message : server.messages())
            for (const QJsonValue& address : message.value(u"rcpt_tos"_s).toArray())
                addresses.append(address.toString());
        return addresses;
    }

    TestCertificates m_certificates;
    std::unique_ptr<TestContext> m_test;
    QString m_path;
    MarkedRun m_marked;
    // The marked run's number, copied in init(); the dialog's report is expected to name it beside
    // a bounced address.
    qint64 m_run = 0;
};

void TestMailboxScanDialog::initTestCase()
{
    // Made once and shared by all tests. If this fails, Qt Test runs none of the test functions.
    QVERIFY(m_certificates.make());
}

void TestMailboxScanDialog::init()
{
    // The order matters: the new database is made for this context, open() needs both the path and
    // the context's connect string, and the marked run is written through the opened database.
    m_test = std::make_unique<TestContext>();
    m_path = useNewAddressDatabase(*m_test);
    QVERIFY(!m_path.isEmpty());
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    QVERIFY(m_marked.make(*database,
                          {u"Li.Ming@Example.cn"_s, u"token@example.org"_s, u"kept@example.cn"_s}));
    m_run = m_marked.run;
}

void TestMailboxScanDialog::cleanup()
{
    // Dialogs and panels refer to this context. They are locals of the test functions, or deleted
    // within them, so they are gone before it is.
    m_test.reset();
}

void TestMailboxScanDialog::accountComesFromTheProviderUntilStored()
{
    // The SMTP server of a provider whose profile names its IMAP server.
    const QString profiles = m_test->context->paths.providerProfilesFile();
    // QFile::copy does not overwrite, so a file already there has to go first. It does not matter
    // if there was none.
    QFile::remove(profiles);
    QVERIFY(QFile::copy(
        QDir(qEnvironmentVariable("TARVOLIN_BIN_DIR")).filePath(u"providers.json"_s), profiles));
    // Written before the dialog is built, as its fields are checked straight after construction:
    // smtp.163.com leads through the profile to imap.163.com, and Email becomes the user.
    writeBytes(m_test->context->paths.iniFile(),
               "[Config]\r\nSmtpServer=smtp.163.com\r\nEmail=li@163.com\r\n");
    QString problem;
    const ProviderProfiles loaded = loadProviderProfiles(profiles, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    MailboxScanDialog::Setup setup;
    // Only a pointer is handed over, so the loaded profiles must outlive both dialogs below.
    setup.profiles = &loaded;
    {
        MailboxScanDialog dialog(*m_test->context, setup, nullptr);
        QCOMPARE(dialog.txtServer->text(), u"imap.163.com"_s);
        QCOMPARE(dialog.txtPort->text(), u"993"_s);
        QCOMPARE(dialog.txtUser->text(), u"li@163.com"_s);
        QCOMPARE(dialog.txtMailbox->text(), u"INBOX"_s);
        // STARTTLS proposes its port in place of the usual one.
        dialog.cboSecurity->setCurrentIndex(
            dialog.cboSecurity->findData(int(MailboxSecurity::StartTls)));
        QCOMPARE(dialog.txtPort->text(), u"143"_s);
        // Nothing to scan without a server: asked for, nothing stored.
        dialog.txtServer->clear();
        QTest::mouseClick(dialog.cmdScan, Qt::LeftButton);
        QCOMPARE(m_test->dialogs.messageTexts().constLast(), u"请填写邮箱 (IMAP) 服务器"_s);
        QVERIFY(!dialog.isScanning());
        // The result wraps an optional: value() takes the outcome of the read, and the empty
        // optional inside means that no account is stored.
        QVERIFY(!readMailboxSettings(m_test->settings()).value());
    }
    // Every value differs from what the first dialog proposed at the start (port 1993 against 993,
    // Bounces against INBOX), so a field that was not restored would make the comparison fail.
    MailboxSettings stored;
    stored.server = u"mail.example.cn"_s;
    stored.port = 1993;
    stored.security = MailboxSecurity::StartTls;
    stored.user = u"box"_s;
    stored.mailbox = u"Bounces"_s;
    QVERIFY(saveMailboxSettings(m_test->settings(), stored));
    MailboxScanDialog dialog(*m_test->context, setup, nullptr);
    QCOMPARE(dialog.settings(), stored);
}

void TestMailboxScanDialog::scanSuppressesWhatTheReportsProve()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    QVERIFY(dovecot.deliver(report(u"qq-not-found.eml"_s, u"Li.Ming@Example.cn"_s)));
    QVERIFY(dovecot.deliver(report(u"refusal-token.eml"_s, u"token@example.org"_s)));
    QVERIFY(dovecot.deliver(report(u"forged-provider.eml"_s, u"kept@example.cn"_s)));
    QVERIFY(dovecot.deliver(plainMessage(1)));
    // Taken after the last delivery, so that any later difference in the mail files would come
    // from the scan.
    const QMap<QString, QByteArray> before = dovecot.mailFiles();

    std::unique_ptr<MailboxScanDialog> dialog = window();
    fill(*dialog, dovecot.imapsPort(), QString::fromLatin1(DovecotServer::kPassword));
    QTest::mouseClick(dialog->cmdScan, Qt::LeftButton);
    // The click returns while the scan is still running, so the buttons can be checked in their
    // scanning state before scanEnds() lets events through.
    QVERIFY(dialog->isScanning());
    QVERIFY(!dialog->cmdScan->isEnabled());
    QVERIFY(dialog->cmdStop->isEnabled());
    QVERIFY(scanEnds(*dialog));
    const QString shown = dialog->txtReport->toPlainText();
    QVERIFY2(shown.contains(u"读取 4 封邮件; 新发现 2 条; 加入屏蔽名单 2 个地址"_s),
             qPrintable(shown));
    QVERIFY2(shown.contains(u"退信  Li.Ming@Example.cn  (发送任务 %1)"_s.arg(m_run)),
             qPrintable(shown));
    QVERIFY2(shown.contains(u"未采信: "_s), qPrintable(shown));
    QCOMPARE(dialog->lbProgress->text(), u"完成"_s);
    QVERIFY(dialog->cmdScan->isEnabled());

    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    SuppressionList list(*database);
    QCOMPARE(list.lookup(u"li.ming@example.cn"_s).value()->reason, SuppressionReason::HardBounce);
    QCOMPARE(list.lookup(u"token@example.org"_s).value()->reason, SuppressionReason::Refused);
    QVERIFY(!list.contains(u"kept@example.cn"_s).value());
    // Read-only: the mailbox as it was.
    QCOMPARE(dovecot.mailFiles(), before);
    // The account kept for the next time, without its password.
    const MailboxSettings kept = readMailboxSettings(m_test->settings()).value().value();
    QCOMPARE(kept.server, u"127.0.0.1"_s);
    QCOMPARE(kept.port, dovecot.imapsPort());
    QVERIFY(!readBytes(m_test->settingsFile()).contains(DovecotServer::kPassword));
    // Without a secret store the typed password holds for this run, and
    // the user is told.
    QTRY_VERIFY(m_test->dialogs.messageTexts().join(u'\n').contains(
        secrettext::kNotStored.arg(secrettext::kNoStoreReason)));
}

void TestMailboxScanDialog::stopKeepsWhatWasReadAndTheNextScanGoesOn()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    // More than four batches, the last one partial. Were a batch 50 messages, this would be 207:
    // the stopped scan reads 50 and the next one the other 157.
    constexpr int kMessages = 4 * ImapReader::kFetchBatch + 7;
    for (int i = 0; i < kMessages; ++i)
        QVERIFY(dovecot.deliver(plainMessage(i)));

    std::unique_ptr<MailboxScanDialog> dialog = window();
    fill(*dialog, dovecot.imapsPort(), QString::fromLatin1(DovecotServer::kPassword));
    QTest::mouseClick(dialog->cmdScan, Qt::LeftButton);
    // Clicked at once, so the request is there before the first batch ends. A batch is not broken
    // off, which makes the number read exact.
    QTest::mouseClick(dialog->cmdStop, Qt::LeftButton);
    // The stop button goes off with the click, before the scan has ended, so a stop is asked for
    // once.
    QVERIFY(!dialog->cmdStop->isEnabled());
    QVERIFY(scanEnds(*dialog));
    QString shown = dialog->txtReport->toPlainText();
    // The stop comes at the end of the first batch.
    QVERIFY2(shown.contains(u"读取 %1 封邮件"_s.arg(ImapReader::kFetchBatch)), qPrintable(shown));
    QVERIFY2(shown.contains(mailboxscantext::kStopped), qPrintable(shown));
    QCOMPARE(dialog->lbProgress->text(), u"已停止"_s);

    // Again, the password box empty: the one given for this run is used.
    dialog->txtPassword->clear();
    QTest::mouseClick(dialog->cmdScan, Qt::LeftButton);
    QVERIFY(scanEnds(*dialog));
    shown = dialog->txtReport->toPlainText();
    // Exactly the remainder: a higher count would mean mail read twice, a lower one mail passed
    // over.
    QVERIFY2(shown.contains(u"读取 %1 封邮件"_s.arg(kMessages - ImapReader::kFetchBatch)),
             qPrintable(shown));
    QVERIFY(!shown.contains(mailboxscantext::kStopped));
    QCOMPARE(dialog->lbProgress->text(), u"完成"_s);
    QCOMPARE(dialog->prgRead->value(), dialog->prgRead->maximum());
}

void TestMailboxScanDialog::aWrongPasswordIsTold()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    std::unique_ptr<MailboxScanDialog> dialog = window();
    fill(*dialog, dovecot.imapsPort(), u"wrong"_s);
    QTest::mouseClick(dialog->cmdScan, Qt::LeftButton);
    QVERIFY(scanEnds(*dialog));
    // The failure has to show in three places: a message box, the report and the progress label.
    // The scan button comes back so that the user can try again.
    const MessageRequest told = m_test->dialogs.messages().constLast();
    QCOMPARE(told.icon, MessageIcon::Critical);
    QVERIFY2(told.text.startsWith(u"读取退信失败"_s), qPrintable(told.text));
    QVERIFY2(dialog->txtReport->toPlainText().startsWith(u"扫描失败: "_s),
             qPrintable(dialog->txtReport->toPlainText()));
    QCOMPARE(dialog->lbProgress->text(), u"失败"_s);
    QVERIFY(dialog->cmdScan->isEnabled());
}

void TestMailboxScanDialog::closedDuringAScanItGoesAtOnce()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    // UIDs in the new mailbox count up from 1, so the last UID read equals the number of messages
    // read. One batch read leaves two unread, which tells a stopped scan from a complete one.
    for (int i = 0; i < 3 * ImapReader::kFetchBatch; ++i)
        QVERIFY(dovecot.deliver(plainMessage(i)));
    // Ownership leaves the unique_ptr because WA_DeleteOnClose lets Qt delete the dialog; keeping
    // both would delete it twice. The QPointer turns null when that happens.
    QPointer<MailboxScanDialog> dialog = window().release();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Made before the click and kept here rather than in scanEnds(), because its record must still
    // be readable after the dialog is gone.
    QSignalSpy finished(dialog.data(), &MailboxScanDialog::scanFinished);
    fill(*dialog, dovecot.imapsPort(), QString::fromLatin1(DovecotServer::kPassword));
    QTest::mouseClick(dialog->cmdScan, Qt::LeftButton);
    QVERIFY(dialog->isScanning());
    // The close is refused while the scan runs, yet the window is hidden at once. The object lives
    // on until the scan has ended and is then deleted, after a single scanFinished.
    QVERIFY(dialog->close() == false);
    QVERIFY(!dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 60'000);
    QCOMPARE(finished.size(), 1);
    // What was read before the stop is kept: the next scan reads the rest.
    QCOMPARE(lastUidRead(dovecot), qint64(ImapReader::kFetchBatch));
}

void TestMailboxScanDialog::scanBeforeSendIsKeptWithTheAccount()
{
    QVERIFY(!readScanBeforeSend(m_test->settings()));
    {
        MailboxScanDialog dialog(*m_test->context, {}, nullptr);
        QCOMPARE(dialog.chkScanBeforeSend->text(), text::kScanBeforeSend);
        QVERIFY(!dialog.chkScanBeforeSend->isChecked());
        // The choice is stored by the click itself, with no scan or separate save needed.
        dialog.chkScanBeforeSend->click();
        QVERIFY(readScanBeforeSend(m_test->settings()));
        // Saving the account (as 读取退信 does) keeps the choice.
        dialog.txtServer->setText(u"mail.example.cn"_s);
        dialog.txtUser->setText(u"box"_s);
        QVERIFY(saveMailboxSettings(m_test->settings(), dialog.settings()));
        QVERIFY(readScanBeforeSend(m_test->settings()));
    }
    // A second dialog, built from the stored settings alone, shows that both the choice and the
    // account were kept. Its click then turns the choice off again.
    MailboxScanDialog dialog(*m_test->context, {}, nullptr);
    QVERIFY(dialog.chkScanBeforeSend->isChecked());
    QCOMPARE(dialog.txtServer->text(), u"mail.example.cn"_s);
    dialog.chkScanBeforeSend->click();
    QVERIFY(!readScanBeforeSend(m_test->settings()));
}

void TestMailboxScanDialog::sendScansTheMailboxFirst_data()
{
    // "received" lists the SMTP recipients in order and "told" is text the transcript must
    // contain. "warned" means that the scan failed, so the bounced address is also expected to be
    // missing from the suppression list.
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("stored"); // the mailbox's account is stored
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("warned");
    const QString pass = QString::fromLatin1(DovecotServer::kPassword);
    // The bounce is on the list before the send: its address is left out.
    QTest::newRow("scanned") << pass << true << QStringList{u"kept@example.cn"_s}
                             << u"读取 1 封邮件; 新发现 1 条; 加入屏蔽名单 1 个地址"_s << false;
    // A scan that fails only warns: the list as it stood is sent to.
    const QStringList both{u"Li.Ming@Example.cn"_s, u"kept@example.cn"_s};
    QTest::newRow("wrong password") << u"wrong"_s << true << both << u"读取退信失败: "_s << true;
    QTest::newRow("no mailbox server")
        << pass << false << both << u"读取退信失败: 请填写邮箱 (IMAP) 服务器"_s << true;
}

void TestMailboxScanDialog::sendScansTheMailboxFirst()
{
    QFETCH(QString, password);
    QFETCH(bool, stored);
    QFETCH(QStringList, received);
    QFETCH(QString, told);
    QFETCH(bool, warned);
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (!test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    QVERIFY(dovecot.deliver(report(u"qq-not-found.eml"_s, u"Li.Ming@Example.cn"_s)));
    // The last row turns the option on without an account. The password is known there, so the
    // missing server is the only reason for the scan to fail.
    if (stored)
        storeMailbox(dovecot);
    else
        QVERIFY(saveScanBeforeSend(m_test->settings(), true));
    test::Aiosmtpd server;
    QVERIFY(server.start());
    std::unique_ptr<SendPanel> panel = sendPanel(server.port(), password, dovecot.imapsPort());
    // Connected before the send, since the scan starts and ends inside sendOver().
    QSignalSpy scanned(panel.get(), &SendPanel::mailboxScanned);
    const std::optional<QStringList> sentTo = sendOver(*panel, server);
    QVERIFY(sentTo);
    QCOMPARE(*sentTo, received);
    std::unique_ptr<Database> database = open();
    QVERIFY(database);
    QCOMPARE(SuppressionList(*database).contains(u"li.ming@example.cn"_s).value(), !warned);
    // The send's transcript begins with what the scan said.
    const QString shown = panel->txtCommunication->toPlainText();
    QVERIFY2(shown.startsWith(mailboxscantext::kBeforeSend), qPrintable(shown));
    QVERIFY2(shown.contains(told), qPrintable(shown));
    QCOMPARE(shown.contains(mailboxscantext::kBeforeSendNotDone), warned);
    // Without an account no scan is started, so the signal stays out even though the transcript
    // reports a failure. A wrong password does start one, and it counts.
    QCOMPARE(scanned.size(), stored ? 1 : 0);
    // Told in the transcript only: no message box held the send up.
    for (const MessageRequest& message : m_test->dialogs.messages())
        QVERIFY2(message.icon != MessageIcon::Critical, qPrintable(message.text));
}

void TestMailboxScanDialog::stoppedDuringTheScanNothingIsSent()
{
    if (const QString why = DovecotServer::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (!test::Aiosmtpd::available())
        QSKIP("python3-aiosmtpd is not installed");
    DovecotServer dovecot;
    QVERIFY(start(dovecot));
    for (int i = 0; i < 3 * ImapReader::kFetchBatch; ++i)
        QVERIFY(dovecot.deliver(plainMessage(i)));
    storeMailbox(dovecot);
    test::Aiosmtpd server;
    QVERIFY(server.start());
    std::unique_ptr<SendPanel> panel = sendPanel(
        server.port(), QString::fromLatin1(DovecotServer::kPassword), dovecot.imapsPort());
    // The steps of sendOver() are repeated here because that helper waits for the end of a send,
    // which must not come in this test.
    QTest::mouseClick(panel->cmdConnect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel->cmdSend->isEnabled(), 10'000);
    QSignalSpy scanned(panel.get(), &SendPanel::mailboxScanned);
    QSignalSpy finished(panel.get(), &SendPanel::sendFinished);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    QTest::mouseClick(panel->cmdSend, Qt::LeftButton);
    // The window goes on while the mailbox is read; 断开连接 stops it.
    QVERIFY(panel->isScanningMailbox());
    QVERIFY(!panel->cmdSend->isEnabled());
    // Waiting for the text keeps the event loop running, so it also shows that the window answers
    // during the scan and that the stop falls within it.
    QTRY_VERIFY(panel->txtCommunication->toPlainText().contains(u"正在读取邮箱"_s));
    QTest::mouseClick(panel->cmdStop, Qt::LeftButton);
    QVERIFY(scanned.wait(60'000));
    QVERIFY(!panel->isScanningMailbox());
    // A send started by the end of the scan would come through the event loop. This gives it time
    // to show before the checks that nothing was sent.
    QTest::qWait(200);
    QVERIFY(finished.isEmpty());
    QVERIFY(server.messages().isEmpty());
    QVERIFY(!panel->isReadingRecipients());
    // The stop also ended the connection, so sending stays off after the scan is over.
    QVERIFY(!panel->cmdSend->isEnabled());
    const QString shown = panel->txtCommunication->toPlainText();
    QVERIFY2(shown.contains(mailboxscantext::kStopped), qPrintable(shown));
    // What was read before the stop is kept.
    QCOMPARE(lastUidRead(dovecot), qint64(ImapReader::kFetchBatch));
}

// Supplies main() with the application object that the widgets need. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestMailboxScanDialog)
#include "test_mailbox_scan_dialog.moc"
