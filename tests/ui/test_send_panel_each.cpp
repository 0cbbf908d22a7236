#include "mail/mime_message.h"
#include "mail/send_run_take_on.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/test_context.h"
#include "ui/send_panel.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::ui;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// The sending panel over a test context, its list three rows (the second
// without a company), connected to aiosmtpd.
struct EachWindow {
    TestContext env;
    QWidget host;
    SendPanel* panel = nullptr;
    Aiosmtpd server;
    QList<Recipient> rows{{0, u"a@x.test"_s, u"甲公司"_s, {}},
                          {0, u"b@x.test"_s, {}, {}},
                          {0, u"c@x.test"_s, u"丙公司"_s, {}}};

    EachWindow()
    {
        panel = new SendPanel(*env.context, &host);
        panel->setNotificationSound({});
        panel->setSettingsSource([] {
            SendSettings s;
            s.server = u"127.0.0.1"_s;
            s.localName = u"client.test"_s;
            return s;
        });
        AppState& s = env.state();
        s.strSmtpServer = u"127.0.0.1"_s;
        s.strMailFrom = u"sales@tarvolin.test"_s;
        s.strCompany = u"特沃林"_s;
        s.strSubject = u"新品"_s;
        s.strMessage = u"你好\n"_s;
        panel->setRecipientSource([this] { return rows; });
        panel->cmdConnect->setEnabled(true);
    }

    bool connect(const QStringList& options = {})
    {
        if (!server.start(options))
            return false;
        panel->setServerPort(server.port());
        QTest::mouseClick(panel->cmdConnect, Qt::LeftButton);
        return QTest::qWaitFor([this] { return panel->cmdSend->isEnabled(); }, 10000);
    }

    // Clicks 发送邮件 with the answers given to the questions, in turn;
    // true once the send has ended, or (sent false) once the questions are
    // over and nothing went.
    [[nodiscard]] bool send(const QList<MessageAnswer>& answers, bool sent = true)
    {
        for (MessageAnswer answer : answers)
            env.dialogs.answerMessage(answer);
        QSignalSpy finished(panel, &SendPanel::sendFinished);
        QTest::mouseClick(panel->cmdSend, Qt::LeftButton);
        if (!QTest::qWaitFor([this] { return !panel->isReadingRecipients(); }, 10000))
            return false;
        return sent ? finished.wait(20000) : finished.isEmpty();
    }

    // The main window's mail a rich one: the HTML and a catalogue attached.
    void useCatalogue(const QString& html, const QByteArray& catalogue)
    {
        panel->setRichMailSource([html, catalogue] {
            RichMail mail;
            mail.subject = u"春季目录"_s;
            mail.html = html;
            mail.attachments << MimeFile{{}, catalogue, u"产品目录.pdf"_s, {}, {}};
            return std::optional(mail);
        });
    }

    // The envelope's recipients of each message the server took.
    QList<QStringList> envelopes() const
    {
        QList<QStringList> result;
        for (const QJsonObject& message : server.messages()) {
            QStringList rcpts;
            for (const QJsonValue& value : message.value(u"rcpt_tos"_s).toArray())
                rcpts << value.toString();
            result << rcpts;
        }
        return result;
    }
};

} // namespace

class TestSendPanelEach : public QObject {
    Q_OBJECT
private slots:
    void optionAndFieldsSendEachTheirOwn_data();
    void optionAndFieldsSendEachTheirOwn();
    void emptyFieldsAreAskedAbout_data();
    void emptyFieldsAreAskedAbout();
    void richMailOverTheSizeIsAskedAbout_data();
    void richMailOverTheSizeIsAskedAbout();
    void aMailThatCannotBeMadeIsReported();
    void ownFilesAreBesideTheRichMailsFile();
    void aRichRunKeepsItsMailForItsTakeOns();
};

void TestSendPanelEach::optionAndFieldsSendEachTheirOwn_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("each");
    QTest::newRow("option ticked") << true << u"新品"_s << true;
    QTest::newRow("fields, option clear") << false << u"{公司名称|贵公司}：新品"_s << true;
    QTest::newRow("neither") << false << u"新品"_s << false;
}

void TestSendPanelEach::optionAndFieldsSendEachTheirOwn()
{
    QFETCH(bool, ticked);
    QFETCH(QString, subject);
    QFETCH(bool, each);
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    QCOMPARE(w.panel->chkEach->text(), u"每位收件人单独发送"_s);
    QVERIFY(!w.panel->chkEach->isChecked());
    w.panel->chkEach->setChecked(ticked);
    w.env.state().strSubject = subject;
    QVERIFY(w.connect());
    QVERIFY(w.send({MessageAnswer::Yes}));
    QCOMPARE(w.panel->chkEach->isChecked(), each); // on by itself with fields
    if (!each) {
        QCOMPARE(w.envelopes(),
                 (QList<QStringList>{{u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s}}));
        return;
    }
    QCOMPARE(w.envelopes(),
             (QList<QStringList>{{u"a@x.test"_s}, {u"b@x.test"_s}, {u"c@x.test"_s}}));
    const QList<QJsonObject> messages = w.server.messages();
    QCOMPARE(messages.at(1).value(u"to_addresses"_s).toArray().at(0).toString(), u"b@x.test"_s);
    if (subject.contains(u'{')) {
        QCOMPARE(messages.at(0).value(u"subject"_s).toString(), u"甲公司：新品"_s);
        QCOMPARE(messages.at(1).value(u"subject"_s).toString(), u"贵公司：新品"_s);
    }
}

void TestSendPanelEach::emptyFieldsAreAskedAbout_data()
{
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<QList<QStringList>>("envelopes");
    QTest::newRow("继续发送") << MessageAnswer::Yes
                              << QList<QStringList>{
                                     {u"a@x.test"_s}, {u"b@x.test"_s}, {u"c@x.test"_s}};
    QTest::newRow("跳过这些收件人")
        << MessageAnswer::No << QList<QStringList>{{u"a@x.test"_s}, {u"c@x.test"_s}};
    QTest::newRow("取消") << MessageAnswer::Cancel << QList<QStringList>{};
}

void TestSendPanelEach::emptyFieldsAreAskedAbout()
{
    QFETCH(MessageAnswer, answer);
    QFETCH(QList<QStringList>, envelopes);
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    w.env.state().strSubject = u"{公司名称}：新品"_s; // no default
    QVERIFY(w.connect());
    w.env.dialogs.clear();
    // The question, then (unless cancelled) the one of how many.
    QVERIFY(w.send({answer, MessageAnswer::Yes}, !envelopes.isEmpty()));
    const QList<MessageRequest> asked = w.env.dialogs.messages();
    QVERIFY(!asked.isEmpty());
    const MessageRequest& question = asked.first();
    QCOMPARE(question.buttons, MessageButtons::YesNoCancel);
    QCOMPARE(question.defaultAnswer, std::optional(MessageAnswer::Cancel));
    QVERIFY2(question.text.contains(u"第 2 行 b@x.test: 字段 {公司名称} 为空"_s),
             qPrintable(question.text));
    QVERIFY(question.text.contains(u"继续发送"_s) && question.text.contains(u"跳过这些收件人"_s) &&
            question.text.contains(u"取消"_s));
    if (envelopes.isEmpty()) {
        QCOMPARE(asked.size(), 1); // nothing more is asked
        QTest::qWait(200);
    } else {
        // The count asked about is that of the recipients who go.
        QVERIFY2(asked.at(1).text.contains(u"发送给 %1 个接收人"_s.arg(envelopes.size())),
                 qPrintable(asked.at(1).text));
    }
    QCOMPARE(w.envelopes(), envelopes);
    QVERIFY(w.panel->cmdSend->isEnabled());
}

void TestSendPanelEach::richMailOverTheSizeIsAskedAbout_data()
{
    QTest::addColumn<MessageAnswer>("answer");
    QTest::newRow("sent all the same") << MessageAnswer::Yes;
    QTest::newRow("not sent") << MessageAnswer::No;
}

// The rich mail of the main window's source goes as one message to all,
// the user asked first since it is over the provider's size.
void TestSendPanelEach::richMailOverTheSizeIsAskedAbout()
{
    QFETCH(MessageAnswer, answer);
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    const QByteArray catalogue = binaryContent(40'000);
    w.useCatalogue(u"<p>您好，请看目录。</p>"_s, catalogue);
    w.panel->setSizeLimitSource([] { return qint64(30'000); });
    QVERIFY(w.connect());
    w.env.dialogs.clear();
    const bool sent = answer == MessageAnswer::Yes;
    QVERIFY(w.send({answer, MessageAnswer::Yes}, sent));
    const QStringList asked = w.env.dialogs.messageTexts();
    QVERIFY(!asked.isEmpty());
    QVERIFY2(asked.first().contains(u"超过了服务商的限制"_s), qPrintable(asked.first()));
    if (!sent) {
        QCOMPARE(asked.size(), 1);
        QTest::qWait(200);
        QVERIFY(w.server.messages().isEmpty());
        return;
    }
    QCOMPARE(w.envelopes(), (QList<QStringList>{{u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s}}));
    const QJsonObject described = describeMessage(
        QByteArray::fromBase64(w.server.messages().at(0).value(u"raw"_s).toString().toLatin1()));
    QCOMPARE(described.value(u"subject"_s).toString(), u"春季目录"_s);
    QStringList types;
    QString attachment;
    for (const QJsonValue& part : messageParts(described)) {
        types << part.toObject().value(u"content_type"_s).toString();
        if (part.toObject().value(u"disposition"_s).toString() == u"attachment") {
            attachment = part.toObject().value(u"filename"_s).toString();
            QCOMPARE(part.toObject().value(u"sha256"_s).toString(), sha256(catalogue));
        }
    }
    QCOMPARE(types, (QStringList{u"multipart/mixed"_s, u"multipart/alternative"_s, u"text/plain"_s,
                                 u"text/html"_s, u"application/pdf"_s}));
    QCOMPARE(attachment, u"产品目录.pdf"_s);
}

void TestSendPanelEach::aMailThatCannotBeMadeIsReported()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    w.panel->setRichMailSource([] {
        RichMail mail;
        mail.subject = u"目录"_s;
        mail.html = u"<p>{电话}</p>"_s;
        return std::optional(mail);
    });
    QVERIFY(w.connect());
    w.env.dialogs.clear();
    QVERIFY(w.send({}, false));
    const QStringList asked = w.env.dialogs.messageTexts();
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked.first().contains(u"HTML：第 1 行第 4 列：未知字段 {电话}"_s),
             qPrintable(asked.first()));
    QVERIFY(w.server.messages().isEmpty());
    QVERIFY(w.panel->cmdSend->isEnabled());
}

// The window's run of a rich mail, each their own, keeps the mail: its
// resume gives the recipient the server put off the HTML and the
// attachment as the others had them.
void TestSendPanelEach::aRichRunKeepsItsMailForItsTakeOns()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    const QByteArray catalogue = binaryContent(5'000);
    w.useCatalogue(u"<p>{公司名称|您}好，请看目录。</p>"_s, catalogue);
    QVERIFY(w.connect({u"--defer"_s, u"b@x.test"_s}));
    QVERIFY(w.send({MessageAnswer::Yes}));
    QCOMPARE(w.envelopes(), (QList<QStringList>{{u"a@x.test"_s}, {u"c@x.test"_s}}));

    const DatabaseLocation location{w.env.state().strDataPath, w.env.state().strConnect};
    Result<RunTakeOn> takeOn = RunTakeOn::prepare({location, 1, TakeOnKind::Resume});
    QVERIFY2(takeOn, qPrintable(takeOn ? QString() : takeOn.error().text));
    SendJob& job = takeOn->job();
    QCOMPARE(job.recipients.size(), 1);
    QVERIFY(job.each && job.each->isRich());
    const Result<QByteArray> file = job.each->recipientFile(job.mail, job.recipients.at(0), {});
    takeOn->release();
    QVERIFY(file);
    const QJsonObject described = describeMessage(*file);
    QCOMPARE(described.value(u"to_addr"_s).toString(), u"b@x.test"_s);
    QStringList types;
    for (const QJsonValue& value : messageParts(described)) {
        const QJsonObject part = value.toObject();
        types << part.value(u"content_type"_s).toString();
        if (part.value(u"content_type"_s).toString() == u"text/html")
            QVERIFY2(part.value(u"text"_s).toString().contains(u"<p>您好，请看目录。</p>"_s),
                     qPrintable(part.value(u"text"_s).toString()));
        if (part.value(u"disposition"_s).toString() == u"attachment") {
            QCOMPARE(part.value(u"filename"_s).toString(), u"产品目录.pdf"_s);
            QCOMPARE(part.value(u"sha256"_s).toString(), sha256(catalogue));
        }
    }
    QCOMPARE(types, (QStringList{u"multipart/mixed"_s, u"multipart/alternative"_s, u"text/plain"_s,
                                 u"text/html"_s, u"application/pdf"_s}));
}

QTEST_MAIN(TestSendPanelEach)
void TestSendPanelEach::ownFilesAreBesideTheRichMailsFile()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    EachWindow w;
    // Each recipient's own file is named by their address, beside the mail's
    // file (the editor's folder), not beside the address database: b has none.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    for (const QString& name : {u"a@x.test"_s, u"c@x.test"_s}) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
    }
    w.panel->setRichMailSource([] {
        RichMail mail;
        mail.subject = u"报价"_s;
        mail.html = u"<p>您好，附上报价。</p>"_s;
        mail.attachmentField = u"邮件地址"_s;
        return std::optional(mail);
    });
    w.panel->setRichMailFolderSource([&] { return folder.path(); });
    QVERIFY(w.connect());
    QVERIFY(w.send({MessageAnswer::Yes, MessageAnswer::Yes}));
    QCOMPARE(w.envelopes(), (QList<QStringList>{{u"a@x.test"_s}, {u"c@x.test"_s}}));
}

#include "test_send_panel_each.moc"
