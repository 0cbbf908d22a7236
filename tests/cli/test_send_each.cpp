/*
 * Runs the send command and its take-on of a stored run in the test process, then checks exit
 * codes, printed text, written .eml files, messages caught by a local SMTP server and recipient
 * states in the database. EachCli builds a new temporary database for every test and data row, and
 * its run() adds the fixed options to the test's own. A plain mail comes from TextDocuments;
 * useRichMail() puts a mail file on disk in its place and has to come before run(). Row positions,
 * file numbers and stored recipients are all read in the order li, wang, zhao.
 */
#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/send_runs.h"
#include "app/ansi_codec.h"
#include "app/settings_store.h"
#include "cli/cli.h"
#include "cli/run_command.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"
#include "mail/eml_document.h"
#include "settings/commercial_settings.h"
#include "settings/connection_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/commercial_reference.h"
#include "tests/mail/each_reference.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/stored_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::cli;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

// Hands out the same text whatever path it is asked for and never fails, so a test sets its mail
// by assigning text and no mail file has to exist.
class TextDocuments final : public MailDocumentSource {
public:
    MailText text;
    bool read(const QString&, MailText* mail, QString*) override
    {
        *mail = text;
        return true;
    }
};

// tarvolin-cli send on a real address database of three rows, the first
// two with a contact (联系人) as a further field.
struct EachCli {
    // Declared first and so destroyed last: the database, the mail files and the output folders
    // below it stay on disk for as long as the other members live.
    QTemporaryDir dir;
    QString database;
    DatabaseAddressSource addresses{testConnect()};
    TextDocuments documents;
    FileMailDocumentSource mailFiles; // for a mail file of its own
    // With TextDocuments this is only a name to pass to --mail. useRichMail() replaces it with the
    // full path of a file that is really read.
    QString mailFile = u"m.tvl"_s;
    // Holds plain pointers to addresses and to documents or mailFiles, members of this same
    // object, so it must not be used after the EachCli is gone.
    SendServices services;
    QString out;
    QString err;

    EachCli()
    {
        database = makeAddressDatabase(QDir(dir.path()), u"list.Mdb"_s);
        if (database.isEmpty())
            return;
        // Inserted as wang, li, zhao but read back by address, so a test must not count on
        // insertion order. The gaps are deliberate material for the tests: zhao has no company and
        // li gets no contact below, so {公司名称|贵公司} falls back for zhao and {联系人|您} for li.
        insertRows(database, {{u"wang@example.test"_s, u"甲贸易公司"_s, u"五金"_s},
                              {u"li@example.test"_s, u"乙电子公司"_s, u"电子"_s},
                              {u"zhao@example.test"_s, QString(), u"灯具"_s}});
        const DatabaseLocation location{database, testConnect()};
        const Result<QList<Recipient>> rows = readRecipients(location, {});
        if (!rows || rows->size() != 3)
            return;
        // The list is in the order of the addresses: li, wang, zhao.
        if (rows->at(1).address != u"wang@example.test"_s ||
            !setFieldValue(location, rows->at(1).id, u"联系人"_s, u"王经理"_s) ||
            !setFieldValue(location, rows->at(2).id, u"联系人"_s, u"赵总"_s)) {
            // A constructor has no result to return. The emptied name makes the QVERIFY on
            // database, which the tests do right after construction, stop the test when a contact
            // could not be stored.
            database.clear();
            return;
        }
        services.addresses = &addresses;
        services.documents = &documents;
        services.iniFile = dir.filePath(u"email.ini"_s);
        services.connect = testConnect();
        services.keepRuns = true;
        services.localName = u"client.test"_s;
    }

    // Takes the arguments by value and appends the options common to all tests, so callers give
    // only what differs. Both texts are cleared first: after a second call, out and err hold the
    // output of that call alone.
    int run(QStringList arguments)
    {
        out.clear();
        err.clear();
        arguments << u"--db"_s << database << u"--mail"_s << mailFile << u"--from"_s
                  << u"sales@tarvolin.test"_s << u"--company"_s << u"特沃林"_s;

        QTextStream o(&out);
        QTextStream e(&err);
        return runSend(arguments, services, o, e, false);
    }

    // A rich mail file beside the database: the HTML greets by the
    // contact, each recipient's quotation named by the field 报价单 (li's
    // file is there, wang's is not, zhao has none).
    bool useRichMail(qsizetype pictureBytes = 100)
    {
        const DatabaseLocation location{database, testConnect()};
        const Result<QList<Recipient>> rows = readRecipients(location, {});
        // Positions 0 and 1 are li and wang in address order. zhao's 报价单 is left unset, which
        // gives the three cases: own file present, own file missing, no own file named.
        if (!rows || !setFieldValue(location, rows->at(0).id, u"报价单"_s, u"报价-乙.pdf"_s) ||
            !setFieldValue(location, rows->at(1).id, u"报价单"_s, u"报价-甲.pdf"_s))
            return false;
        RichMail mail;
        mail.subject = u"{公司名称|贵公司}的报价"_s;
        mail.html = u"<p>{联系人|您}好：</p><p>请看附件中的报价。</p>"_s;
        mail.attachments << MimeFile{{}, binaryContent(int(pictureBytes)), u"目录.pdf"_s, {}, {}};
        mail.attachmentField = u"报价单"_s;
        mailFile = dir.filePath(u"报价.eml"_s);
        // From here on the mail is read from disk by the real reader, so the text set in documents
        // no longer has any effect.
        services.documents = &mailFiles;
        // Only li's quotation is written, beside the mail file. A test that needs wang's file
        // creates it itself.
        return writeEmlFile(mailFile, mail) && writeFile(dir.filePath(u"报价-乙.pdf"_s), "li's");
    }

    // Sorted by name, which is also the order of the rows here because each name starts with its
    // number; that holds up to nine files, as "10-" would sort before "2-". A folder that does not
    // exist gives an empty list, so tests of a refused run can call this too.
    QStringList files(const QString& folder) const
    {
        return QDir(folder).entryList({u"*.eml"_s}, QDir::Files, QDir::Name);
    }
};

} // namespace

// Needed for MailText to be a column type in addColumn and QFETCH. The macro has to stand outside
// any namespace, hence the full name.
Q_DECLARE_METATYPE(tarvolin::cli::MailText)

class TestSendEach : public QObject {
    Q_OBJECT
private slots:
    void dryRunWritesEachRowsMessage();
    void unknownFieldIsRefusedWithWhereItStands();
    // Qt Test pairs the slots by name: a slot ending in _data runs first and fills the table, then
    // the slot without the suffix runs once per row. Renaming one means renaming the other.
    void rowsWithEmptyFields_data();
    void rowsWithEmptyFields();
    void eachSendsEveryoneTheirOwnMessage_data();
    void eachSendsEveryoneTheirOwnMessage();
    void aResumedRunWithFieldsGoesToEachWithTheirValues();
    void aMailFileGoesToEachWithTheirOwnFile();
    void aRichCommercialRunIsTakenOnWithItsParts_data();
    void aRichCommercialRunIsTakenOnWithItsParts();
    void dryRunOfAMailFileTakesTheAttachmentFolder();
    void aMessageOverTheProvidersSize_data();
    void aMessageOverTheProvidersSize();
};

void TestSendEach::dryRunWritesEachRowsMessage()
{
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    // {经营范围} has no fallback, which works because all three rows have a value for it. The contact
    // has a different fallback in the subject and in the body, so li's message shows that each
    // place uses its own: 您 in the subject, 尊敬的客户 in the body.
    cli.documents.text = {u"{联系人|您}好，{公司名称|贵公司}"_s,
                          u"{联系人|尊敬的客户}：\n{公司名称|贵公司}的{经营范围}新品目录。\n"_s};
    // No server is named: a dry run needs none.
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run({u"--dry-run"_s, folder}), kExitOk);
    QVERIFY2(cli.out.contains(u"已写出 3 封邮件"_s), qPrintable(cli.out + cli.err));
    QVERIFY(!cli.out.contains(u"发送任务"_s)); // no run was made
    QCOMPARE(cli.files(folder),
             (QStringList{u"1-li@example.test.eml"_s, u"2-wang@example.test.eml"_s,
                          u"3-zhao@example.test.eml"_s}));
    struct Expected {
        QString to, subject, body;
    };
    // In the order of the file list, li first. zhao's recipient starts with a space because the
    // empty company name is joined to the address by one.
    const Expected expected[] = {
        {u"乙电子公司 <li@example.test>"_s, u"您好，乙电子公司"_s,
         u"尊敬的客户：\n乙电子公司的电子新品目录。\n"_s},
        {u"甲贸易公司 <wang@example.test>"_s, u"王经理好，甲贸易公司"_s,
         u"王经理：\n甲贸易公司的五金新品目录。\n"_s},
        {u" <zhao@example.test>"_s, u"赵总好，贵公司"_s, u"赵总：\n贵公司的灯具新品目录。\n"_s},
    };
    const QStringList names = cli.files(folder);
    for (int i = 0; i < 3; ++i) {
        // The comparison of the file list above has already ended the test unless there are
        // exactly three names, so names[i] stays in range.
        const QJsonObject message = readEachMessage(QDir(folder).filePath(names[i]));
        QVERIFY(message.value(u"defects"_s).toArray().isEmpty());
        QCOMPARE(toOf(message), QStringList{expected[i].to});
        QCOMPARE(message.value(u"subject"_s).toString(), expected[i].subject);
        QCOMPARE(message.value(u"body"_s).toString(), expected[i].body);
    }
}

void TestSendEach::unknownFieldIsRefusedWithWhereItStands()
{
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    // The position is counted in characters from 1. In the second line 请, 致 and 电 are columns 1 to
    // 3, the space is 4 and the brace is 5, hence 第 2 行第 5 列 in the expected message.
    cli.documents.text = {u"报价"_s, u"您好\n请致电 {电话}。\n"_s};
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run({u"--dry-run"_s, folder}), kExitFailure);
    QVERIFY2(cli.err.contains(u"正文：第 2 行第 5 列：未知字段 {电话}"_s), qPrintable(cli.err));
    // One bad field stops the whole run before the first file, not just the message it stands in.
    QVERIFY(cli.files(folder).isEmpty());
}

void TestSendEach::rowsWithEmptyFields_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("said");
    // The mail of this test uses {联系人} without a fallback, and li, row 1, has no contact. Without
    // an option that one row refuses the run for all three.
    QTest::newRow("refused") << QStringList{} << kExitFailure << QStringList{}
                             << u"第 1 行 li@example.test: 字段 {联系人} 为空"_s;
    // The skipped row is taken out before the files are numbered, so wang becomes 1 and zhao 2,
    // while the message still names li by its place in the list.
    QTest::newRow("skipped") << QStringList{u"--skip-empty"_s} << kExitOk
                             << QStringList{u"1-wang@example.test.eml"_s,
                                            u"2-zhao@example.test.eml"_s}
                             << u"跳过第 1 行 li@example.test: 字段 {联系人} 为空"_s;
    QTest::newRow("allowed") << QStringList{u"--allow-empty"_s} << kExitOk
                             << QStringList{u"1-li@example.test.eml"_s,
                                            u"2-wang@example.test.eml"_s,
                                            u"3-zhao@example.test.eml"_s}
                             << u"已写出 3 封邮件"_s;
}

void TestSendEach::rowsWithEmptyFields()
{
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, files);
    QFETCH(QString, said);
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = {u"{联系人}您好"_s, u"正文\n"_s};
    const QString folder = cli.dir.filePath(u"out"_s);
    QCOMPARE(cli.run(options + QStringList{u"--dry-run"_s, folder}), exitCode);
    // Both outputs are searched together, so a table row need not say whether its text is an error
    // or part of the report.
    QVERIFY2((cli.out + cli.err).contains(said), qPrintable(cli.out + cli.err));
    QCOMPARE(cli.files(folder), files);
}

void TestSendEach::eachSendsEveryoneTheirOwnMessage_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<MailText>("text");
    QTest::addColumn<bool>("each");
    // The ways to get one message per recipient: --each asks for it even when all the texts are
    // alike, and a field in the mail brings it about without the option. With neither, a single
    // message carries all three recipients.
    QTest::newRow("--each, no field")
        << QStringList{u"--each"_s} << MailText{u"目录"_s, u"新品\n"_s} << true;
    QTest::newRow("fields") << QStringList{} << MailText{u"{公司名称|贵公司}"_s, u"新品\n"_s}
                            << true;
    QTest::newRow("fields, three connections")
        << QStringList{u"--connections"_s, u"3"_s} << MailText{u"{公司名称|贵公司}"_s, u"新品\n"_s}
        << true;
    QTest::newRow("neither: one message to all")
        << QStringList{} << MailText{u"目录"_s, u"新品\n"_s} << false;
}

void TestSendEach::eachSendsEveryoneTheirOwnMessage()
{
    // A machine without the tool reports the test as skipped, not failed.
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    QFETCH(MailText, text);
    QFETCH(bool, each);
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    cli.documents.text = text;
    QCOMPARE(cli.run(options + QStringList{u"--server"_s, u"127.0.0.1"_s, u"--port"_s,
                                           QString::number(sink.port())}),
             kExitOk);
    // The server writes its dumps in its own time, so the count is waited for, up to ten seconds.
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == (each ? 3 : 1); }, 10000));
    // The wait above ends the moment the count is reached. This pause gives a surplus message time
    // to show up before the count is compared again.
    QTest::qWait(200);
    QCOMPARE(sink.dumps().size(), each ? 3 : 1);
    // Parallel to addresses: the same index gives the company and the address of one recipient.
    const QStringList companies{u"乙电子公司"_s, u"甲贸易公司"_s, QString()};
    const QStringList addresses{u"li@example.test"_s, u"wang@example.test"_s,
                                u"zhao@example.test"_s};
    for (const QString& dump : sink.dumps()) {
        const QJsonObject message = readEachMessage(dump);
        QStringList rcpts;
        for (const QJsonValue& v : message.value(u"rcpt_tos"_s).toArray())
            rcpts << v.toString();
        if (!each) {
            QCOMPARE(rcpts, addresses);
            QVERIFY(toOf(message).isEmpty()); // the company as a group without members
            continue;
        }
        QCOMPARE(rcpts.size(), 1);
        // The dumps need not come in row order, least of all with three connections, so the
        // recipient is found by the envelope address. An unknown address gives -1 and is stopped
        // by the next check before it is used as an index.
        const qsizetype i = addresses.indexOf(rcpts[0]);
        QVERIFY(i >= 0);
        QCOMPARE(toOf(message), QStringList{companies[i] + u" <"_s + addresses[i] + u'>'});
        // Without a field the subject is the same for everyone and tells nothing about the
        // recipient, so it is compared only when it holds one. zhao has no company and gets the
        // fallback 贵公司.
        if (text.subject.contains(u'{'))
            QCOMPARE(message.value(u"subject"_s).toString(),
                     companies[i].isEmpty() ? u"贵公司"_s : companies[i]);
    }
}

// A run whose mail has fields, taken on: each recipient still gets their
// own message, never the fields as they are written.
void TestSendEach::aResumedRunWithFieldsGoesToEachWithTheirValues()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    // runTakeOn is given no --db here; the database with the stored run comes from the services.
    cli.services.storedDatabase = cli.database;
    qint64 run = 0;
    {
        // The connection lives only in this block, so it is closed before the command works on the
        // same database.
        Result<std::unique_ptr<Database>> opened =
            openAddressDatabase({cli.database, testConnect()});
        QVERIFY(opened);
        // The run is put into the store directly instead of being left over from a broken-off
        // send. Subject and body keep their fields unfilled, so the values can only have been put
        // in during the take-on.
        SendRunSnapshot made;
        made.subject = u"{公司名称|贵公司}：目录"_s;
        made.body = u"{公司名称|您}好\n"_s;
        made.server = u"127.0.0.1"_s;
        // The take-on below gets no server or port on its command line, so the run itself has to
        // lead to the sink.
        made.port = sink.port();
        made.security = securityKey(ConnectionSecurity::None);
        made.sender = u"sales@tarvolin.test"_s;
        made.company = u"特沃林"_s;
        // wang is left out on purpose: the two messages awaited below show that the take-on goes
        // by the run's recipients and not by the three rows of the address list.
        const Result<qint64> created = SendRunStore(**opened).createRun(
            made, {Recipient{0, u"li@example.test"_s, u"乙电子公司"_s, {}},
                   Recipient{0, u"zhao@example.test"_s, {}, {}}});
        QVERIFY(created);
        run = *created;
    }
    QString out;
    QString err;
    {
        QTextStream o(&out);
        QTextStream e(&err);
        QCOMPARE(runTakeOn({u"resume"_s, QString::number(run)}, cli.services, o, e, false),
                 kExitOk);
    }
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == 2; }, 10000));
    QStringList seen;
    for (const QString& dump : sink.dumps()) {
        const QJsonObject message = readEachMessage(dump);
        const QString to = toOf(message).value(0);
        seen << to + u' ' + message.value(u"subject"_s).toString();
    }
    // Arrival order is not fixed, so the lines are sorted before comparing. zhao's line begins
    // with a space and therefore sorts ahead of 乙.
    seen.sort();
    QCOMPARE(seen, (QStringList{u" <zhao@example.test> 贵公司：目录"_s,
                                u"乙电子公司 <li@example.test> 乙电子公司：目录"_s}));
}

// tarvolin-cli send --mail FILE.eml: each their own rich message, a
// recipient whose own file is missing left out with the reason and the run
// going on.
void TestSendEach::aMailFileGoesToEachWithTheirOwnFile()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(cli.useRichMail());
    // Two of three are sent, which is neither success nor failure. zhao has nothing in 报价单 and,
    // with --allow-empty, still gets the mail with the common attachment only.
    QCOMPARE(cli.run({u"--allow-empty"_s, u"--server"_s, u"127.0.0.1"_s, u"--port"_s,
                      QString::number(sink.port())}),
             kExitPartial);
    QVERIFY2(cli.out.contains(u"wang@example.test"_s) &&
                 cli.out.contains(u"附件不存在：报价-甲.pdf"_s),
             qPrintable(cli.out + cli.err));
    QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == 2; }, 10000));
    // Keyed by recipient, so the keys come out sorted and the comparison does not depend on which
    // message arrived first.
    QMap<QString, QJsonObject> received;
    for (const QString& dump : sink.dumps()) {
        const QJsonObject described = describeMessageFile(dump);
        received.insert(described.value(u"to_addr"_s).toString(), described);
    }
    QCOMPARE(received.keys(), (QStringList{u"li@example.test"_s, u"zhao@example.test"_s}));
    // Leaves out the text parts and keeps the order in the message, so the comparisons also check
    // that the common attachment comes before the recipient's own.
    const auto attachments = [](const QJsonObject& described) {
        QStringList names;
        for (const QJsonValue& part : messageParts(described)) {
            if (part.toObject().value(u"disposition"_s).toString() == u"attachment")
                names << part.toObject().value(u"filename"_s).toString();
        }
        return names;
    };
    QCOMPARE(attachments(received.value(u"li@example.test"_s)),
             (QStringList{u"目录.pdf"_s, u"报价-乙.pdf"_s}));
    QCOMPARE(attachments(received.value(u"zhao@example.test"_s)), QStringList{u"目录.pdf"_s});
    QCOMPARE(received.value(u"zhao@example.test"_s).value(u"subject"_s).toString(),
             u"贵公司的报价"_s);
    // The run holds wang as a recipient the program did not send to.
    const QList<StoredRecipient> stored = storedRecipients(cli.database, 1);
    // The send above made the first run in a new database, hence run 1. Leaving wang out of the
    // sending does not take the row out of the run: it keeps place 1 between li and zhao.
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(1).address, u"wang@example.test"_s);
    QCOMPARE(stored.at(1).state, RecipientState::NotSent);
    QCOMPARE(stored.at(1).code, 0);
    QCOMPARE(stored.at(0).state, RecipientState::Accepted);
}

void TestSendEach::aRichCommercialRunIsTakenOnWithItsParts_data()
{
    QTest::addColumn<QString>("kind");
    // The test body is the same for both kinds: recipients that were put off must be picked up by
    // resume as well as by retry.
    QTest::newRow("继续发送") << u"resume"_s;
    QTest::newRow("重发失败") << u"retry"_s;
}

// A rich commercial mail sent each their own, the server putting li and
// zhao off: the take-on sends them the HTML with their values and the
// footer, the attachment for everyone, li's own file and List-Unsubscribe,
// as the first send did, though the mail file is gone by then.
void TestSendEach::aRichCommercialRunIsTakenOnWithItsParts()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    QFETCH(QString, kind);
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(cli.useRichMail());
    // A settings file in the temporary directory keeps the test away from the settings of the user
    // who runs it. The services get only the pointer, so store has to outlive both commands.
    const std::unique_ptr<UserSettings> store =
        UserSettings::inFile(cli.dir.filePath(u"user.conf"_s));
    cli.services.settings = store.get();
    cli.services.storedDatabase = cli.database;
    const QString footer = u"特沃林 电话 021-1234\n退订请发邮件到 stop@tarvolin.test"_s;
    QVERIFY(saveCommercialSettings(*store, {footer, u"stop@tarvolin.test"_s}));
    // Maps each recipient to the raw bytes of the message, which the server reports as base64.
    // Taking the first envelope recipient is enough because each message here goes to one person.
    const auto arrivals = [](const Aiosmtpd& server) {
        QMap<QString, QByteArray> raw;
        for (const QJsonObject& message : server.messages())
            raw.insert(message.value(u"rcpt_tos"_s).toArray().at(0).toString(),
                       QByteArray::fromBase64(message.value(u"raw"_s).toString().toLatin1()));
        return raw;
    };
    {
        Aiosmtpd server;
        // li and zhao are put off by the server and wang never gets that far for want of the file,
        // so no message is accepted. That makes the exit code kExitFailure, where the same mail
        // gave kExitPartial with two accepted.
        QVERIFY(server.start(
            {u"--defer"_s, u"li@example.test"_s, u"--defer"_s, u"zhao@example.test"_s}));
        // Nobody was reached: the send ends as failed.
        QCOMPARE(cli.run({u"--commercial"_s, u"--add-ad-label"_s, u"--allow-empty"_s, u"--server"_s,
                          u"127.0.0.1"_s, u"--port"_s, QString::number(server.port())}),
                 kExitFailure);
        QVERIFY2(cli.out.contains(u"附件不存在：报价-甲.pdf"_s), qPrintable(cli.out + cli.err));
        QCOMPARE(arrivals(server).keys(), QStringList{});
    }
    const QList<StoredRecipient> stored = storedRecipients(cli.database, 1);
    QCOMPARE(stored.size(), 3);
    QCOMPARE(stored.at(0).state, RecipientState::Deferred);
    QCOMPARE(stored.at(2).state, RecipientState::Deferred);
    QVERIFY(QFile::remove(cli.mailFile)); // the run holds its mail
    // The quotation gets new content under the same name. The hash expected below is that of "li's
    // own", which shows that a recipient's own file is read again at the take-on, while the mail
    // itself comes from the run.
    QVERIFY(QFile::remove(cli.dir.filePath(u"报价-乙.pdf"_s)) &&
            writeFile(cli.dir.filePath(u"报价-乙.pdf"_s), "li's own"));

    Aiosmtpd server;
    QVERIFY(server.start());
    QString out;
    QString err;
    {
        QTextStream o(&out);
        QTextStream e(&err);
        // The run was stored with the port of the first server, so the take-on is pointed at the
        // second one. Label, footer and --allow-empty are not repeated.
        QCOMPARE(runTakeOn({kind, u"1"_s, u"--server"_s, u"127.0.0.1"_s, u"--port"_s,
                            QString::number(server.port())},
                           cli.services, o, e, false),
                 kExitOk);
    }
    const QMap<QString, QByteArray> taken = arrivals(server);
    QCOMPARE(taken.keys(), (QStringList{u"li@example.test"_s, u"zhao@example.test"_s}));
    struct Expected {
        QString greeting;
        QStringList attachments;
        QString ownSha256;
    };
    // li has no contact and is greeted with 您, zhao as 赵总. zhao's hash stays empty and is never
    // compared, since no attachment named 报价-乙.pdf is expected there.
    const QMap<QString, Expected> expected{
        {u"li@example.test"_s,
         {u"<p>您好：</p>"_s, {u"目录.pdf"_s, u"报价-乙.pdf"_s}, sha256("li's own")}},
        {u"zhao@example.test"_s, {u"<p>赵总好：</p>"_s, {u"目录.pdf"_s}, {}}}};
    for (auto at = taken.begin(); at != taken.end(); ++at) {
        const QJsonObject described = describeMessage(*at);
        // value() returns a temporary; binding it to a const reference keeps it alive to the end
        // of the loop body.
        const Expected& want = expected.value(at.key());
        QCOMPARE(described.value(u"to_addr"_s).toString(), at.key());
        QVERIFY2(described.value(u"subject"_s).toString().startsWith(u"广告："_s),
                 qPrintable(described.value(u"subject"_s).toString()));
        QStringList attachments;
        // The checks on the parts sit inside the loop and would pass unnoticed if a part were
        // absent. The two flags make sure afterwards that both text forms were there.
        bool html = false;
        bool text = false;
        for (const QJsonValue& value : messageParts(described)) {
            const QJsonObject part = value.toObject();
            const QString type = part.value(u"content_type"_s).toString();
            if (part.value(u"disposition"_s).toString() == u"attachment") {
                attachments << part.value(u"filename"_s).toString();
                // last() is the name just added, so it decides which content is expected: the
                // recipient's own file or the 100 bytes attached for everyone.
                QCOMPARE(part.value(u"sha256"_s).toString(), attachments.last() == u"报价-乙.pdf"
                                                                 ? want.ownSha256
                                                                 : sha256(binaryContent(100)));
            } else if (type == u"text/html") {
                html = true;
                QVERIFY2(part.value(u"text"_s).toString().contains(want.greeting),
                         qPrintable(part.value(u"text"_s).toString()));
                QVERIFY(part.value(u"text"_s).toString().contains(u"021-1234"_s));
            } else if (type == u"text/plain") {
                text = true;
                // Mail lines end in CR LF while the two-line footer is written with a bare line
                // feed, so the CRs are dropped before searching. The HTML part is searched only
                // for the telephone number, which lies within one line.
                QVERIFY2(part.value(u"text"_s).toString().remove(u'\r').contains(footer),
                         qPrintable(part.value(u"text"_s).toString()));
            }
        }
        QVERIFY(html && text);
        QCOMPARE(attachments, want.attachments);
        const QJsonObject commercial = readCommercialBytes(*at);
        QCOMPARE(commercial.value(u"unsubscribe"_s).toObject().value(u"address"_s).toString(),
                 u"stop@tarvolin.test"_s);
    }
    // Read again from the database: the take-on has to move both from Deferred to Accepted in the
    // same run, not just deliver the messages.
    QCOMPARE(storedRecipients(cli.database, 1).at(0).state, RecipientState::Accepted);
    QCOMPARE(storedRecipients(cli.database, 1).at(2).state, RecipientState::Accepted);
}

void TestSendEach::dryRunOfAMailFileTakesTheAttachmentFolder()
{
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    QVERIFY(cli.useRichMail());
    // wang's file is in another folder, given with --attachment-dir; li's
    // is not there.
    const QString other = cli.dir.filePath(u"报价单"_s);
    QVERIFY(QDir().mkpath(other));
    // li's file still lies beside the mail file, yet it is reported missing below: a folder given
    // with --attachment-dir is searched in place of the mail's own.
    QVERIFY(writeFile(QDir(other).filePath(u"报价-甲.pdf"_s), "wang's"));
    const QString folder = cli.dir.filePath(u"out"_s);
    // A row left out for its attachment does not spoil a dry run: the result is kExitOk, where a
    // real send ends with kExitPartial.
    QCOMPARE(cli.run({u"--allow-empty"_s, u"--attachment-dir"_s, other, u"--dry-run"_s, folder}),
             kExitOk);
    QVERIFY2(cli.out.contains(u"第 1 行 li@example.test: 附件不存在：报价-乙.pdf"_s),
             qPrintable(cli.out + cli.err));
    // The numbers are those of the rows, so 1 is simply absent. This differs from --skip-empty,
    // where the remaining rows are numbered from 1 again.
    QCOMPARE(cli.files(folder),
             (QStringList{u"2-wang@example.test.eml"_s, u"3-zhao@example.test.eml"_s}));
    const QJsonObject wang =
        describeMessageFile(QDir(folder).filePath(u"2-wang@example.test.eml"_s));
    QCOMPARE(wang.value(u"subject"_s).toString(), u"甲贸易公司的报价"_s);
    // The hash is compared only when the part turns up, so the flag is needed to fail the test if
    // the attachment is absent.
    bool found = false;
    for (const QJsonValue& part : messageParts(wang)) {
        const QJsonObject p = part.toObject();
        if (p.value(u"filename"_s).toString() == u"报价-甲.pdf") {
            QCOMPARE(p.value(u"sha256"_s).toString(), sha256("wang's"));
            found = true;
        }
        if (p.value(u"content_type"_s).toString() == u"text/html")
            QVERIFY(p.value(u"text"_s).toString().contains(u"<p>王经理好：</p>"_s));
    }
    QVERIFY(found);
}

void TestSendEach::aMessageOverTheProvidersSize_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("messages");
    QTest::newRow("refused") << QStringList{} << kExitFailure << 0;
    QTest::newRow("--allow-large") << QStringList{u"--allow-large"_s} << kExitOk << 3;
}

// The provider of the server takes 20 KB at most; the largest message is
// over it: refused before anything is sent, unless allowed.
void TestSendEach::aMessageOverTheProvidersSize()
{
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(int, messages);
    SmtpSink sink;
    QVERIFY(sink.start());
    EachCli cli;
    QVERIFY(!cli.database.isEmpty());
    // The attachment alone, 30'000 bytes, exceeds the limit of 20480 before any encoding; as
    // base64 it grows to about 40'000 characters.
    QVERIFY(cli.useRichMail(30'000));
    // With wang's quotation in place nobody is left out for a missing file, so the allowed run
    // delivers all three messages.
    QVERIFY(writeFile(cli.dir.filePath(u"报价-甲.pdf"_s), "wang's"));
    cli.services.profilesFile = cli.dir.filePath(u"providers.json"_s);
    QVERIFY(writeFile(cli.services.profilesFile,
                      R"({"profiles": [{"id": "small", "name": "小", "server": "127.0.0.1",
                          "port": 25, "security": "none",
                          "maxMessageBytes": {"value": 20480, "source": "test"}}]})"));
    QCOMPARE(cli.run(options + QStringList{u"--allow-empty"_s, u"--server"_s, u"127.0.0.1"_s,
                                           u"--port"_s, QString::number(sink.port())}),
             exitCode);
    // Expected in both rows: --allow-large lets the send go ahead but does not silence the message
    // about the limit.
    QVERIFY2(cli.err.contains(u"超过了服务商的限制"_s), qPrintable(cli.err));
    if (messages > 0)
        QVERIFY(QTest::qWaitFor([&] { return sink.dumps().size() == messages; }, 10000));
    // When no message is expected there is no count to wait for, so this pause is what gives one
    // sent by mistake the time to appear.
    QTest::qWait(100);
    QCOMPARE(sink.dumps().size(), messages);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSendEach)
#include "test_send_each.moc"
