#pragma once

#include "app/result.h"
#include "mail/mime_message.h"
#include "mail/send_service.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarvolin {

// 发送测试邮件: one message, as a recipient will receive it, sent to an
// address of the user's own through the send service (the settings and the
// password source of a send), without a run and without the account's
// pace. It runs on the thread's event loop; finished() tells the outcome.
class TestMailSender final : public QObject {
    Q_OBJECT
public:
    explicit TestMailSender(std::unique_ptr<SmtpTransport> transport = {},
                            QObject* parent = nullptr);
    ~TestMailSender() override;

    // Builds the message of mail (its To: as it stands) and sends it to
    // address alone. Fails at once, sending nothing, for an address that
    // cannot be sent to, a file of the mail that cannot be read, or a test
    // send still under way.
    Result<> start(const SendSettings& settings, PasswordSource* passwords, const RichMail& mail,
                   const QString& address);
    bool isRunning() const { return m_running; }
    SendService& service() { return m_service; }

signals:
    // A line of the conversation, as the send's transcript has it.
    void transcriptLine(const QString& line);
    // The end: ok when the server took the message; text is what the user
    // is told ("测试邮件已发送到 …", or why it was not).
    void finished(bool ok, const QString& text);

private:
    void onEvent(const SendEvent& event);
    void finish(bool ok, const QString& text);

    SendService m_service;
    QString m_address;
    QString m_refusal; // the server's refusal of the recipient or the message
    bool m_running = false;
};

} // namespace tarvolin
