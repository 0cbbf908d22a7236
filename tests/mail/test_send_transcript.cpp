/*
 * Checks the exact Chinese wording made from send events and from a send's final result. The text
 * comes in two forms: SendTranscript gives a list of strings, and SendTranscriptBytes appends
 * UTF-8 with a newline after each line. Table rows pair one event or outcome with its expected
 * lines, and the tests require both forms to agree wherever they build both. The byte writer
 * carries state from one event to the next, so one test feeds a whole sequence through a single
 * writer.
 */
#include "mail/send_transcript.h"

#include <QTest>

using namespace tarvolin;
using namespace tarvolin::send_event;

namespace {

// The lines go in as the server wrote them, code and separator included but without CR LF, as in
// "550-5.1.1 ..." for a line with more to follow.
SmtpReply reply(int code, const QList<QByteArray>& lines)
{
    return {code, lines};
}

// Ends every line with a newline, the last one too, which is the byte writer's format. An empty
// list gives an empty string, so an event without lines must add no bytes at all.
QString joined(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines)
        text += line + u'\n';
    return text;
}

} // namespace

// The transcript lines the sending panel and the command line show, made
// from the client's events: the exact words, one line per line.
class TestSendTranscript : public QObject {
    Q_OBJECT
private slots:
    // Each row holds one event and the lines it must give. An empty list is an expectation as
    // well: the event has to leave the transcript untouched.
    void eventsGiveTheirLines_data()
    {
        QTest::addColumn<SendEvent>("event");
        QTest::addColumn<QStringList>("lines");
        // An unencrypted connection names just the host. The port, 25 here, appears only in the
        // second line that TLS adds.
        QTest::newRow("connecting")
            << SendEvent(Connecting{QStringLiteral("smtp.qq.com"), 25, false})
            << QStringList{QStringLiteral("------连接到 smtp.qq.com------")};
        QTest::newRow("connecting over TLS")
            << SendEvent(Connecting{QStringLiteral("smtp.qq.com"), 465, true})
            << QStringList{QStringLiteral("------连接到 smtp.qq.com------"),
                           QStringLiteral("------端口 465, SSL/TLS 加密连接------")};
        QTest::newRow("connected")
            << SendEvent(Connected{}) << QStringList{QStringLiteral("------连接完成------")};
        QTest::newRow("connect failed")
            << SendEvent(ConnectFailed{QStringLiteral("服务器拒绝连接 (Connection refused)")})
            << QStringList{QStringLiteral("连接失败: 服务器拒绝连接 (Connection refused)")};
        // The escape character sent by the server must come out as the four visible characters
        // \x1B. Written raw, it would recolour the terminal of whoever reads the command line's
        // output.
        QTest::newRow("reply line")
            << SendEvent(ReplyLine{QStringLiteral("250-hello \x1B[31mred")})
            << QStringList{QStringLiteral("服务器返回数据 -> 250-hello \\x1B[31mred")};
        QTest::newRow("waiting for the greeting")
            << SendEvent(Note{Note::Kind::WaitingForGreeting})
            << QStringList{QStringLiteral("等待服务器的问候……")};
        QTest::newRow("TLS starting") << SendEvent(Note{Note::Kind::TlsStarting})
                                      << QStringList{QStringLiteral("------开始 TLS 加密------")};
        QTest::newRow("TLS established")
            << SendEvent(Note{Note::Kind::TlsEstablished})
            << QStringList{QStringLiteral("------TLS 加密已建立------")};
        QTest::newRow("logged in") << SendEvent(Note{Note::Kind::LoggedIn})
                                   << QStringList{QStringLiteral("------登录成功------")};
        QTest::newRow("stopping") << SendEvent(Note{Note::Kind::Stopping})
                                  << QStringList{QStringLiteral("正在停止发送……")};
        QTest::newRow("quitting") << SendEvent(Note{Note::Kind::Quitting})
                                  << QStringList{QStringLiteral("------关闭连接------")};
        QTest::newRow("bytes dropped")
            << SendEvent(BytesDropped{17})
            << QStringList{QStringLiteral("丢弃服务器在 TLS 握手之前多发的 17 个字节")};
        QTest::newRow("auth") << SendEvent(AuthStarted{QStringLiteral("LOGIN")})
                              << QStringList{QStringLiteral("AUTH LOGIN ****")};
        // The failure text stands alone here, with no prefix, unlike a failed connection or a
        // failed connection test.
        QTest::newRow("session failed")
            << SendEvent(SessionFailed{QStringLiteral("等待服务器的应答超时 (300 秒)")})
            << QStringList{QStringLiteral("等待服务器的应答超时 (300 秒)")};
        // The company text holds a line break followed by what looks like a server line. Escaping
        // CR and LF keeps it all inside the recipient's own line, so list data can't pass for a
        // reply.
        QTest::newRow("recipient written, list text made visible")
            << SendEvent(RecipientWritten{3, QStringLiteral("a@x.test"),
                                          QStringLiteral("Evil\r\n服务器返回数据 -> 250")})
            << QStringList{
                   QStringLiteral("发送到接收人: a@x.test  ( Evil\\r\\n服务器返回数据 -> 250 )")};
        // A refusal by the server carries a reply and an empty reason. The lines of the reply are
        // joined with a space and keep their codes, so two reply lines still give one transcript
        // line.
        QTest::newRow("refused by the server")
            << SendEvent(RecipientRefused{
                   1,
                   QStringLiteral("bad@x.test"),
                   reply(550, {"550-5.1.1 <bad@x.test>: unknown", "550 5.1.1 try again"}),
                   {}})
            << QStringList{QStringLiteral("接收人被拒绝: bad@x.test  服务器返回: 550-5.1.1 "
                                          "<bad@x.test>: unknown 550 5.1.1 try again")};
        // Here the reply is empty and the reason is set: the program itself held the recipient
        // back. The newline in the address is shown as \n.
        QTest::newRow("not sent for a bad address")
            << SendEvent(RecipientRefused{
                   2, QStringLiteral("b@x.test\n"), {}, QStringLiteral("地址中含有换行符")})
            << QStringList{
                   QStringLiteral("接收人地址无效, 未发送: b@x.test\\n (地址中含有换行符)")};
        // This event has the same shape as the one before, an empty reply and a reason, yet the
        // wording differs: the address is well formed, so the line must not call it invalid.
        QTest::newRow("not sent for its message")
            << SendEvent(RecipientRefused{
                   2, QStringLiteral("li@x.test"), {}, QStringLiteral("附件不存在：q-li.pdf")})
            << QStringList{QStringLiteral("未发送: li@x.test (附件不存在：q-li.pdf)")};
        // The first number is the limit per mail, the second the recipients still to be served: 50
        // and 120.
        QTest::newRow("carried over")
            << SendEvent(RecipientsCarriedOver{50, 120})
            << QStringList{QStringLiteral(
                   "服务器限制每封邮件的接收人数 (50 个), 余下 120 个接收人在新的邮件事务中发送")};
        QTest::newRow("test passed") << SendEvent(TestFinished{true, {}})
                                     << QStringList{QStringLiteral("------连接测试成功------")};
        QTest::newRow("test failed")
            << SendEvent(TestFinished{false, QStringLiteral("登录失败: 535 no")})
            << QStringList{QStringLiteral("连接测试失败: 登录失败: 535 no")};
        // An unsuccessful test with an empty reason gives no line, rather than a failure prefix
        // with nothing after it.
        QTest::newRow("test stopped, nothing to say")
            << SendEvent(TestFinished{false, {}}) << QStringList{};
        QTest::newRow("closed") << SendEvent(Closed{})
                                << QStringList{QStringLiteral("------连接已经关闭------")};
        // What the user counts rather than reads.
        QTest::newRow("accepted") << SendEvent(RecipientAccepted{0, QStringLiteral("a@x.test"),
                                                                 reply(250, {"250 ok"})})
                                  << QStringList{};
        QTest::newRow("queued") << SendEvent(TransactionQueued{reply(250, {"250 ok"}), {0, 1}})
                                << QStringList{};
        // Silent even though it carries a reply and a reason; neither may leak into the transcript
        // from this event.
        QTest::newRow("transaction failed")
            << SendEvent(TransactionFailed{reply(554, {"554 no"}), {0}, QStringLiteral("x")})
            << QStringList{};
        QTest::newRow("progress") << SendEvent(Progress{3, 10}) << QStringList{};
        QTest::newRow("session ready") << SendEvent(SessionReady{}) << QStringList{};
        // The send service's own steps: only a send that cannot start has a line.
        QTest::newRow("send not started")
            << SendEvent(SendNotStarted{QStringLiteral("发件人地址无效: a\rb")})
            << QStringList{QStringLiteral("发送失败: 发件人地址无效: a\\rb")};
        QTest::newRow("password asked")
            << SendEvent(PasswordAsked{QStringLiteral("sales")}) << QStringList{};
        QTest::newRow("not connected")
            << SendEvent(NotConnected{QStringLiteral("没有 sales 的密码")}) << QStringList{};
        QTest::newRow("run ended") << SendEvent(RunEnded{}) << QStringList{};
        // A run over several accounts.
        const QDateTime until(QDate(2026, 12, 25), QTime(9, 0));
        QTest::newRow("account failed")
            << SendEvent(AccountFailed{QStringLiteral("a@x.test (smtp.x.test)"),
                                       QStringLiteral("没有 a@x.test 的密码")})
            << QStringList{QStringLiteral("------账户 a@x.test (smtp.x.test) 无法发送: 没有 "
                                          "a@x.test 的密码; 这个发送任务不再用它------")};
        QTest::newRow("account switched")
            << SendEvent(AccountSwitched{QStringLiteral("a@x.test (smtp.x.test)"),
                                         QStringLiteral("b@x.test (smtp.x.test)"),
                                         QStringLiteral("b@x.test")})
            << QStringList{QStringLiteral(
                   "------改用账户 b@x.test (smtp.x.test) 继续发送, 发件人 b@x.test------")};
        // With the flag true the line promises a time at which sending goes on. The 3 isn't shown
        // in this form.
        QTest::newRow("run paused, goes on by itself")
            << SendEvent(RunPaused{until, QStringLiteral("已达到每天 2 封邮件的限制"), true, 3, 2})
            << QStringList{QStringLiteral("------所有账户都已达到限制 (已达到每天 2 封邮件的限制), "
                                          "发送任务暂停, 将于 2026-12-25 09:00:00 继续------")};
        // With the flag false the user has to act, so the line says from when and gives the
        // command, and the 3 becomes its argument: "run resume 3".
        QTest::newRow("run paused, taken on later")
            << SendEvent(RunPaused{until, QStringLiteral("554 MI:STC"), false, 3, 1})
            << QStringList{QStringLiteral("------账户已达到限制 (554 MI:STC), 发送任务暂停; "
                                          "2026-12-25 09:00:00 以后可以继续发送 (tarvolin-cli "
                                          "run resume 3)------")};
        QTest::newRow("run goes on")
            << SendEvent(RunGoesOn{})
            << QStringList{QStringLiteral("------暂停结束, 继续发送------")};
    }

    // Runs each row through both forms, so wording changed in one and not in the other fails here.
    void eventsGiveTheirLines()
    {
        QFETCH(SendEvent, event);
        QFETCH(QStringList, lines);
        QCOMPARE(SendTranscript::lines(event), lines);
        // The command line's bytes: the same lines in UTF-8, each with "\n".
        SendTranscriptBytes transcript;
        // Text already in the buffer shows that append adds to it. For a silent event the buffer
        // must still be exactly "before\n".
        QByteArray bytes = "before\n";
        transcript.append(event, bytes);
        QCOMPARE(QString::fromUtf8(bytes), QStringLiteral("before\n") + joined(lines));
    }

    // The bytes of the lines that the transcript writes straight, whatever
    // their text: each recipient with its own company (the writer keeps the
    // last one's bytes), server lines and addresses beyond ASCII or with
    // control characters.
    void bytesAreTheLinesOfEachEvent()
    {
        const QString company = QStringLiteral("客户");
        // The order matters: the same company twice, then a different one, then two empty ones,
        // then the first again. Bytes kept from an earlier company would show up in the wrong
        // line. U+2028 and U+0085 are line separators outside ASCII.
        const QList<SendEvent> events{
            RecipientWritten{0, QStringLiteral("a@x.test"), company},
            RecipientWritten{1, QStringLiteral("b@x.test"), company},
            ReplyLine{QStringLiteral("250 2.1.5 Ok")},
            RecipientWritten{2, QStringLiteral("c@x.test"), QStringLiteral("Acme\tLtd")},
            RecipientWritten{3, QStringLiteral("张三@例子.中国"), QString()},
            RecipientWritten{4, QStringLiteral("d@x.test"), QString()},
            RecipientWritten{5, QStringLiteral("e@x.test\x7F"), company},
            ReplyLine{QStringLiteral("550 邮箱不存在")},
            ReplyLine{QStringLiteral("250 ok\u2028\u0085")},
            ReplyLine{QString()},
            Progress{6, 6},
        };
        // One writer serves the whole sequence. A new one for each event would have nothing kept
        // from before, and a stale company could not be noticed.
        SendTranscriptBytes transcript;
        QByteArray bytes;
        QStringList lines;
        for (const SendEvent& event : events) {
            transcript.append(event, bytes);
            SendTranscript::append(event, lines);
        }
        SendResult result;
        result.outcome = SendResult::Outcome::Completed;
        result.total = 6;
        result.accepted = 6;
        transcript.append(result, bytes);
        SendTranscript::append(result, lines);
        // Ten of the eleven events give one line each, the empty reply included, while Progress
        // gives none. The completed result adds two: 10 + 2 = 12.
        QCOMPARE(lines.size(), 12);
        QCOMPARE(QString::fromUtf8(bytes), joined(lines));
    }

    // The outcome travels as an int and is cast back in the test. The counts are fixed there at 10
    // in total, 7 accepted and 2 refused, so the rows vary only outcome and failure text.
    void endOfASendGivesItsLines_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("completed")
            << int(SendResult::Outcome::Completed) << QString()
            << QStringList{QStringLiteral("------发送完成------"),
                           QStringLiteral("共 10 个接收人: 服务器接受 7 个, 拒绝 2 个")};
        QTest::newRow("failed")
            << int(SendResult::Outcome::Failed) << QStringLiteral("服务器关闭了连接")
            << QStringList{QStringLiteral(
                   "发送失败: 服务器关闭了连接 (服务器已接受 7 个接收人的邮件, 共 10 个接收人)")};
        // A failure text can hold a reply of several lines. Its newline is shown as \n so that the
        // summary stays on one line.
        QTest::newRow("failed with a server's lines")
            << int(SendResult::Outcome::Failed) << QStringLiteral("服务器拒绝了邮件: 554-a\n554 b")
            << QStringList{QStringLiteral("发送失败: 服务器拒绝了邮件: 554-a\\n554 b "
                                          "(服务器已接受 7 个接收人的邮件, 共 10 个接收人)")};
        // The last number is derived: 10 - 7 - 2 = 1 recipient not sent to.
        QTest::newRow("stopped")
            << int(SendResult::Outcome::Stopped) << QString()
            << QStringList{QStringLiteral(
                   "发送已停止: 服务器已接受 7 个接收人的邮件, 拒绝 2 个, 余下 1 个未发送")};
    }

    void endOfASendGivesItsLines()
    {
        QFETCH(int, outcome);
        QFETCH(QString, failure);
        QFETCH(QStringList, lines);
        SendResult result;
        result.outcome = SendResult::Outcome(outcome);
        result.total = 10;
        result.accepted = 7;
        result.refused = 2;
        result.failure = failure;
        QCOMPARE(SendTranscript::lines(result), lines);
    }
};

// Runs with a core application and no GUI, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSendTranscript)
#include "test_send_transcript.moc"
