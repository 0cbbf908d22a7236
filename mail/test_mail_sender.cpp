#include "mail/test_mail_sender.h"

#include "mail/send_transcript.h"
#include "mail/smtp_message.h"

namespace tarvolin {

TestMailSender::TestMailSender(std::unique_ptr<SmtpTransport> transport, QObject* parent)
    : QObject(parent)
    , m_service(std::move(transport))
{
    connect(&m_service, &SendService::reported, this, &TestMailSender::onEvent);
    connect(&m_service, &SendService::notConnected, this, [this](const QString& reason) {
        finish(false, reason.isEmpty() ? QStringLiteral("没有输入密码，测试邮件没有发送。")
                                       : QStringLiteral("测试邮件没有发送：") + reason);
    });
    connect(&m_service, &SendService::connectFailed, this, [this](const QString& reason) {
        finish(false, QStringLiteral("测试邮件没有发送：") + reason);
    });
    connect(&m_service, &SendService::sendNotStarted, this, [this](const QString& reason) {
        finish(false, QStringLiteral("测试邮件没有发送：") + reason);
    });
    connect(&m_service, &SendService::sendFinished, this, [this](const SendResult& result) {
        if (result.accepted > 0) {
            finish(true, QStringLiteral("测试邮件已发送到 %1。").arg(m_address));
            return;
        }
        // The server's own words say most.
        QString why = m_refusal.isEmpty() ? result.failure : m_refusal;
        if (why.isEmpty())
            why = QStringLiteral("服务器没有接受这封邮件");
        finish(false, QStringLiteral("测试邮件没有发送：") + why);
    });
    connect(&m_service, &SendService::ended, this,
            [this] { finish(false, QStringLiteral("测试邮件没有发送：服务器关闭了连接")); });
}

TestMailSender::~TestMailSender()
{
    m_service.disconnect(this);
}

Result<> TestMailSender::start(const SendSettings& settings, PasswordSource* passwords,
                               const RichMail& mail, const QString& address)
{
    if (m_running)
        return failure(QStringLiteral("测试邮件正在发送"));
    const QString to = address.trimmed();
    if (to.isEmpty())
        return failure(QStringLiteral("没有测试邮件的收件地址"));
    if (const QString problem = smtp::addressProblem(to); !problem.isEmpty())
        return failure(QStringLiteral("测试邮件的收件地址“%1”不能使用：%2").arg(to, problem));
    // Built in 7-bit form: it goes whether or not the server takes 8BITMIME.
    Result<MimeMessage> built = buildMimeMessage(mail, MessageOptions{});
    if (!built)
        return std::unexpected(built.error());

    SendJob job;
    job.mail = MailContent{mail.sender, mail.company, mail.subject, {}};
    job.recipients = {Recipient{0, to, {}, {}}};
    job.built = std::make_shared<const MimeMessage>(std::move(*built));
    SendSettings once = settings;
    once.limits = {};
    m_address = to;
    m_refusal.clear();
    m_running = true;
    m_service.setPasswordSource(passwords);
    m_service.sendAndQuit(once, job);
    return {};
}

void TestMailSender::onEvent(const SendEvent& event)
{
    for (const QString& line : SendTranscript::lines(event))
        emit transcriptLine(line);
    if (const auto* refused = std::get_if<send_event::RecipientRefused>(&event)) {
        m_refusal = refused->reason.isEmpty() ? refused->reply.toString() : refused->reason;
    } else if (const auto* failed = std::get_if<send_event::TransactionFailed>(&event)) {
        m_refusal = failed->failure.isEmpty() ? failed->reply.toString() : failed->failure;
    }
}

void TestMailSender::finish(bool ok, const QString& text)
{
    if (!m_running)
        return;
    m_running = false;
    emit finished(ok, text);
}

} // namespace tarvolin
