#include "mail/send_service.h"

#include "addressbook/address_validation.h"

#include <QMetaMethod>
#include <QPointer>

namespace tarvolin {

SendRunSnapshot runSnapshot(const SendSettings& settings, const MailContent& mail,
                            const QString& security, const QString& documentPath)
{
    SendRunSnapshot snapshot;
    snapshot.subject = mail.subject;
    snapshot.body = mail.body;
    snapshot.documentPath = documentPath;
    snapshot.server = settings.server;
    snapshot.port = settings.port;
    snapshot.security = security;
    snapshot.login = settings.user;
    snapshot.sender = mail.sender;
    snapshot.company = mail.company;
    return snapshot;
}

SendService::SendService(std::unique_ptr<SmtpTransport> transport, QObject* parent)
    : QObject(parent)
    , m_client(std::move(transport))
{
    m_quitWait.setSingleShot(true);
    m_quitWait.setInterval(kQuitWaitMs);
    connect(&m_quitWait, &QTimer::timeout, this, &SendService::endRun);
    connect(&m_client, &SmtpClient::reportedBatch, this, &SendService::relay);
    connect(&m_client, &SmtpClient::progress, this, &SendService::progress);
    connect(&m_client, &SmtpClient::connected, this, &SendService::onConnected);
    connect(&m_client, &SmtpClient::sendFinished, this, &SendService::onSendFinished);
    connect(&m_client, &SmtpClient::testFinished, this, &SendService::onTestFinished);
    connect(&m_client, &SmtpClient::connectFailed, this, [this](const QString& reason) {
        emit connectFailed(reason);
        endRun();
    });
    connect(&m_client, &SmtpClient::closed, this, [this] {
        if (m_closingLog) {
            m_heldBack.emplace_back([this] {
                emit closed();
                endRun();
            });
            return;
        }
        emit closed();
        endRun();
    });
}

SendService::~SendService()
{
    // The client's last signals, as it goes, reach nobody.
    m_client.disconnect(this);
}

void SendService::relay(SendEvents events)
{
    if (m_closingLog) {
        // After the send's end, as the client told them.
        m_heldBack.emplace_back([this, events = std::move(events)] { relay(events); });
        return;
    }
    const QPointer<SendService> self(this);
    emit reportedBatch(events);
    if (!self)
        return;
    static const QMetaMethod reportedSignal = QMetaMethod::fromSignal(&SendService::reported);
    if (!isSignalConnected(reportedSignal))
        return;
    for (const SendEvent& event : events) {
        emit reported(event);
        if (!self)
            return;
    }
}

void SendService::report(const SendEvent& event)
{
    relay(SendEvents(&event, 1));
}

void SendService::connectToServer(const SendSettings& settings)
{
    const quint64 attempt = ++m_attempt;
    m_client.setTimeouts(settings.timeouts);
    m_client.setSecurity(settings.security);
    m_client.setRecipientsPerMessage(settings.recipientsPerMessage);
    m_client.setExtraCaCertificates(settings.extraCaCertificates);
    m_client.setLocalName(settings.localName);
    m_client.setLogin({});
    if (settings.user.isEmpty()) {
        startConnecting(settings, {});
        return;
    }
    if (!m_passwords) {
        refuseConnection(QStringLiteral("没有 %1 的密码").arg(settings.user));
        return;
    }
    report(send_event::PasswordAsked{settings.user});
    m_passwords->findPassword(settings, this,
                              [this, attempt, settings](const PasswordAnswer& answer) {
                                  if (attempt != m_attempt)
                                      return; // given up, or another attempt since
                                  if (!answer || !*answer) {
                                      refuseConnection(answer ? QString() : answer.error().text);
                                      return;
                                  }
                                  startConnecting(settings, **answer);
                              });
}

void SendService::startConnecting(const SendSettings& settings, const QString& password)
{
    if (!settings.user.isEmpty())
        m_client.setLogin({settings.user, password});
    QString error;
    if (!m_client.connectToServer(settings.server, settings.port, &error))
        refuseConnection(error);
}

void SendService::refuseConnection(const QString& reason)
{
    report(send_event::NotConnected{reason});
    emit notConnected(reason);
    endRun();
}

Result<> SendService::send(const SendJob& job)
{
    QString error;
    // A send the client refuses at once (not connected, one under way, a
    // bad sender) makes no run; the log of one under way stays its own.
    const bool logged = m_record && m_client.isConnected() && !m_client.isSending() &&
                        smtp::addressProblem(job.mail.sender).isEmpty();
    if (logged) {
        // Nothing goes out unless the run is there to log it.
        Result<std::unique_ptr<SendRunLog>> log = SendRunLog::start(*m_record, job.recipients);
        if (!log)
            return failure(QStringLiteral("无法建立发送任务, 没有发送: ") + log.error().text);
        m_log = std::move(*log);
        m_lastRun = m_log->run();
        m_client.setSendLog(m_log.get());
        const QPointer<SendService> self(this);
        emit runStarted(m_lastRun);
        if (!self)
            return {};
    }
    if (!m_client.send(job, &error)) {
        if (logged)
            closeLog();
        return failure(error);
    }
    return {};
}

Result<> SendService::closeLog()
{
    if (!m_log)
        return {};
    m_client.setSendLog(nullptr);
    const Result<> finished = m_log->finish();
    m_log.reset();
    return finished;
}

void SendService::stop()
{
    ++m_attempt;
    m_runJob.reset();
    m_runTest = false;
    m_client.quit();
}

void SendService::sendAndQuit(const SendSettings& settings, const SendJob& job)
{
    startRun();
    m_runJob = job;
    connectToServer(settings);
}

void SendService::testConnection(const SendSettings& settings)
{
    startRun();
    m_runTest = true;
    connectToServer(settings);
}

void SendService::startRun()
{
    m_running = true;
    m_quitWait.stop();
    m_runJob.reset();
    m_runTest = false;
}

void SendService::onConnected()
{
    emit connected();
    if (std::exchange(m_runTest, false)) {
        QString error;
        if (!m_client.testConnection(&error)) {
            report(send_event::TestFinished{false, error});
            onTestFinished(false, error);
        }
        return;
    }
    if (!m_runJob)
        return;
    const SendJob job = *std::exchange(m_runJob, std::nullopt);
    if (const Result<> started = send(job); !started) {
        report(send_event::SendNotStarted{started.error().text});
        emit sendNotStarted(started.error().text);
        endRun();
    }
}

void SendService::onSendFinished(const SendResult& sent)
{
    if (!m_log) {
        sendEnded(sent, {});
        return;
    }
    // The log's last fold is waited for off this thread (the window's):
    // the send's end is told once the log holds it.
    m_client.setSendLog(nullptr);
    SendRunLog* const log = m_log.get();
    m_closingLog = std::move(m_log);
    log->finishLater([this, sent](const Result<>& logged) {
        m_closingLog.release()->deleteLater(); // not inside its own call
        sendEnded(sent, logged);
    });
}

void SendService::sendEnded(const SendResult& sent, const Result<>& logged)
{
    SendResult result = sent;
    if (!logged && result.outcome != SendResult::Outcome::Failed) {
        // The mail went, but the log does not hold how its recipients stand.
        result.outcome = SendResult::Outcome::Failed;
        result.failure = QStringLiteral("无法写入发送记录: ") + logged.error().text;
    }
    const QPointer<SendService> self(this);
    emit sendFinished(result);
    // What the client told while the log closed (the connection closed,
    // say) comes after the end of the send, as it came.
    for (std::function<void()>& held : std::exchange(m_heldBack, {})) {
        if (!self)
            return;
        held();
    }
    if (!self || !m_running)
        return;
    if (!m_client.isConnected()) {
        endRun();
        return;
    }
    // A server that does not close after QUIT keeps nobody waiting long.
    m_quitWait.start();
    m_client.quit();
}

void SendService::onTestFinished(bool ok, const QString& failure)
{
    emit testFinished(ok, failure);
    if (!m_running)
        return;
    // A test that passed has written QUIT: the run ends with the close. One
    // that failed leaves the connection as the failure left it.
    if (!ok || !m_client.isConnected()) {
        endRun();
        return;
    }
    m_quitWait.start();
}

void SendService::endRun()
{
    if (!std::exchange(m_running, false))
        return;
    m_quitWait.stop();
    m_runJob.reset();
    m_runTest = false;
    report(send_event::RunEnded{});
    emit ended();
}

} // namespace tarvolin
