#include "mail/send_service.h"

#include "addressbook/address_validation.h"
#include "addressbook/postgres_database.h"
#include "addressbook/send_run_plans.h"
#include "addressbook/send_run_sessions.h"
#include "mail/run_message_marks.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>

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
    snapshot.mail.refusalAddress = mail.refusalAddress;
    return snapshot;
}

SendService::SendService(std::unique_ptr<SmtpTransport> transport, QObject* parent)
    : QObject(parent)
    , m_client(std::move(transport))
{
    setPaceClock(SystemPaceClock::instance());
    m_quitWait.setSingleShot(true);
    m_quitWait.setInterval(kQuitWaitMs);
    connect(&m_quitWait, &QTimer::timeout, this, &SendService::endRun);
    connect(&m_client, &SmtpClient::reportedBatch, this, [this](SendEvents events) {
        if (sendingOverConnections())
            m_connections->observeFirst(events);
        relay(events);
    });
    connect(&m_client, &SmtpClient::progress, this, [this](int answered, int total) {
        emit progress(sendingOverConnections() ? m_connections->answered(answered) : answered,
                      total);
    });
    connect(&m_client, &SmtpClient::connected, this, &SendService::onConnected);
    connect(&m_client, &SmtpClient::sendFinished, this, &SendService::onSendFinished);
    connect(&m_client, &SmtpClient::testFinished, this, &SendService::onTestFinished);
    connect(&m_client, &SmtpClient::connectFailed, this, [this](const QString& reason) {
        emit connectFailed(reason);
        endRun();
    });
    connect(&m_client, &SmtpClient::closed, this, [this] {
        // The first connection of a send that goes on over others closes
        // for the front ends once the send has ended.
        if (m_closingLog || sendingOverConnections()) {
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
    // The writers' threads call into the service: they end first.
    if (m_days)
        (void)m_days->finish();
    if (m_endingDays)
        (void)m_endingDays->finish();
}

void SendService::setPaceClock(const PaceClock& clock)
{
    const SendLimits limits = m_pacer ? m_pacer->limits() : SendLimits{};
    m_clock = &clock;
    m_otherPacers.clear();
    m_pacerAccount.clear();
    m_pacer = makePacer();
    m_pacer->setLimits(limits);
    m_client.setPacer(m_pacer.get());
}

std::unique_ptr<SendPacer> SendService::makePacer()
{
    auto pacer = std::make_unique<SendPacer>(*m_clock);
    pacer->setSchedule(m_schedule);
    pacer->setOnAccepted([this](const QDate& day, qint64 recipients) {
        if (m_days)
            m_days->add(day, recipients);
    });
    return pacer;
}

void SendService::usePacerOf(const SendSettings& settings)
{
    // What one account sent counts against its own windows and day alone,
    // and stays counted when it sends again later.
    const QString account =
        settings.server + u'\n' + QString::number(settings.port) + u'\n' + settings.user;
    if (account == m_pacerAccount)
        return;
    if (m_pacerAccount.isEmpty()) {
        m_pacerAccount = account; // the first account has the pacer made for it
        return;
    }
    m_otherPacers[m_pacerAccount] = std::move(m_pacer);
    if (const auto kept = m_otherPacers.find(account); kept != m_otherPacers.end()) {
        m_pacer = std::move(kept->second);
        m_otherPacers.erase(kept);
    } else {
        m_pacer = makePacer();
    }
    m_pacerAccount = account;
    m_client.setPacer(m_pacer.get());
}

void SendService::setReplyClassifier(const ReplyClassifier& classifier)
{
    m_client.setReplyMeaning([classifier](const SmtpReply& reply, ReplyStage stage) {
        return classifier.classify(reply, stage);
    });
}

namespace {

send_event::Paced notRecorded(const QString& text)
{
    send_event::Paced event;
    event.kind = send_event::Paced::Kind::NotRecorded;
    event.reason = text;
    return event;
}

} // namespace

void SendService::startDayCount(const SendJob& job)
{
    endDayCount(); // the last send's writer, if it is still at work
    m_pacer->beginSend();
    const QString account = sendAccountKey(m_settings.server, m_settings.user, job.mail.sender);
    const QDate today = QDate::currentDate();
    const auto take = [this](const QDate& day, const Result<AccountDayCount>& count) {
        if (count)
            m_pacer->setSentToday({day, count->messages, count->recipients});
        else
            report(notRecorded(QStringLiteral("无法读出今天已发送的数量: ") + count.error().text));
    };
    if (m_pacer->limits().perDay.any()) {
        // The day's cap needs the count before the first message.
        Result<std::unique_ptr<Database>> database = openAddressDatabase(m_record->location);
        take(today, database ? readAccountDay(**database, account, today)
                             : Result<AccountDayCount>(std::unexpected(database.error())));
        m_days = std::make_unique<AccountDayWriter>(m_record->location, account);
        return;
    }
    // Otherwise the writer reads it, off the send's thread, for a cap set
    // during the send.
    m_days = std::make_unique<AccountDayWriter>(
        m_record->location, account, AccountDayWriter::kFlushMs, today,
        [this, take](const QDate& day, const Result<AccountDayCount>& count) {
            QMetaObject::invokeMethod(
                this, [take, day, count] { take(day, count); }, Qt::QueuedConnection);
        });
}

void SendService::stopDayCount()
{
    if (!m_days)
        return;
    m_days->stop();
    m_endingDays = std::move(m_days);
}

void SendService::endDayCount()
{
    stopDayCount();
    if (!m_endingDays)
        return;
    const Result<> written = m_endingDays->finish();
    m_endingDays.reset();
    if (!written)
        report(notRecorded(QStringLiteral("无法记下今天已发送的数量: ") + written.error().text));
}

void SendService::recordSession()
{
    if (!m_record || m_lastRun == 0)
        return;
    QString security = m_record->snapshot.security;
    if (security.isEmpty())
        security = m_settings.security == ConnectionSecurity::Tls ? QStringLiteral("ssl")
                   : m_settings.security == ConnectionSecurity::StartTls
                       ? QStringLiteral("starttls")
                       : QStringLiteral("none");
    SendRunSession session;
    session.atMs = QDateTime::currentMSecsSinceEpoch();
    session.server = m_settings.server;
    session.port = m_settings.port;
    session.security = security;
    session.login = m_settings.user;
    session.sender = m_sender;
    session.company = m_company;
    Result<std::unique_ptr<Database>> database = openAddressDatabase(m_record->location);
    const Result<> recorded = database ? tarvolin::recordSession(**database, m_lastRun, session)
                                       : Result<>(std::unexpected(database.error()));
    if (!recorded)
        report(notRecorded(QStringLiteral("无法记下新的连接: ") + recorded.error().text));
}

void SendService::relay(SendEvents events)
{
    if (m_closingLog) {
        // After the send's end, as the client told them: kept, as the
        // client's batch is valid for the call alone.
        m_heldBack.emplace_back(
            [this, kept = std::vector<SendEvent>(events.begin(), events.end())] { relay(kept); });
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
    m_settings = settings;
    m_client.setTimeouts(settings.timeouts);
    m_client.setSecurity(settings.security);
    m_client.setRecipientsPerMessage(settings.limits.recipientsPerMessage > 0
                                         ? settings.limits.recipientsPerMessage
                                         : settings.recipientsPerMessage);
    usePacerOf(settings);
    m_pacer->setLimits(settings.limits);
    m_client.setExtraCaCertificates(settings.extraCaCertificates);
    m_client.setLocalName(settings.localName);
    m_client.setLogin({});
    m_login = {};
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
    if (!settings.user.isEmpty()) {
        m_login = {settings.user, password};
        m_client.setLogin(m_login);
    }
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
    if (const std::optional<QString> problem = m_pacer->limits().problem())
        return failure(*problem);
    QString error;
    // A send the client refuses at once (not connected, one under way, a
    // bad sender) makes no run; the log of one under way stays its own.
    const bool logged = m_record && m_client.isConnected() && !m_client.isSending() &&
                        smtp::addressProblem(job.mail.sender).isEmpty();
    SendJob sent = job;
    // A database server's runs are shared runs, which `tarvolin-cli send` and
    // `run work` send in batches; this service logs a file's runs only.
    if (logged && isPostgresLocation(m_record->location.path))
        return failure(sendservicetext::kServerRunsElsewhere);
    if (logged) {
        // Nobody on the suppression list is sent to: the client takes the
        // recipients as the check clears them, leaves out those on the
        // list, and they are logged 已屏蔽 (the run keeps the whole list).
        // The key of the marks and whether there is a list at all are read
        // first: the run is made once its reader is done, rather than
        // beside it, where each would wait for the other's locks.
        releaseGate();
        std::shared_ptr<SendCheckGate> gate = checksOf(job);
        const Result<SendCheckGate::Head> head = gate->head();
        if (!head)
            return failure(sendcheckstext::notRead(head.error().text));
        // Nothing goes out unless the run is there to log it.
        Result<std::unique_ptr<SendRunLog>> log = SendRunLog::start(*m_record, job.recipients);
        if (!log)
            return failure(QStringLiteral("无法建立发送任务, 没有发送: ") + log.error().text);
        m_log = std::move(*log);
        m_lastRun = m_log->run();
        if (head->listed) {
            m_gate = gate;
            sent.gate = std::move(gate);
            connect(m_gate.get(), &SendCheckGate::advanced, this, &SendService::onChecksAdvanced);
        }
        sent.marks =
            std::make_shared<RunMessageMarks>(RunMarks(head->markKey), m_lastRun, job.mail.sender);
        // The take-ons from cron or a timer keep to the run's schedule.
        if (const SendSchedule& schedule = m_pacer->schedule(); schedule.any()) {
            Result<std::unique_ptr<Database>> database = openAddressDatabase(m_record->location);
            const Result<> stored = database
                                        ? storeRunPlan(**database, m_lastRun, schedule.toData())
                                        : Result<>(std::unexpected(database.error()));
            if (!stored) {
                releaseGate();
                closeLog();
                return failure(QStringLiteral("无法把发送时间保存到发送任务 %1, 没有发送: %2")
                                   .arg(m_lastRun)
                                   .arg(stored.error().text));
            }
        }
        m_client.setSendLog(m_log.get());
        m_sender = job.mail.sender;
        m_company = job.mail.company;
        startDayCount(job);
        const QPointer<SendService> self(this);
        emit runStarted(m_lastRun);
        if (!self)
            return {};
        // What the gate cleared while the connection was made.
        if (m_gate && m_gate->cleared() > 0) {
            logLeftOut(*m_gate, m_gate->suppressedSoFar());
            if (!self)
                return {};
        }
    }
    // A send of no run of this service's (a batch of a shared run) is
    // logged by the log given from outside.
    const bool outside =
        !logged && !m_record && m_outsideLog && m_client.isConnected() && !m_client.isSending();
    if (outside)
        m_client.setSendLog(m_outsideLog);
    // Over several connections at once, when the account allows it.
    const SendJob over = overConnections(sent);
    if (m_connections && (m_log || outside)) {
        m_connections->setSendLog(m_log ? static_cast<SmtpSendLog*>(m_log.get()) : m_outsideLog);
        m_client.setSendLog(m_connections->shared());
    }
    if (!m_client.send(over, &error)) {
        m_connections.reset();
        releaseGate();
        if (outside)
            m_client.setSendLog(nullptr);
        if (logged) {
            closeLog();
            endDayCount();
        }
        return failure(error);
    }
    return {};
}

bool keepsLeaseAfter(const SendResult& result)
{
    return result.pausedUntil.isValid() ||
           (result.outcome == SendResult::Outcome::Failed && result.sessionFailed);
}

bool SendService::giveLeaseUpAtClose()
{
    SendRunLog* const log = m_log ? m_log.get() : m_closingLog.get();
    if (!log)
        return false;
    log->setKeepLease(false);
    return true;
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
    if (sendingOverConnections()) {
        // The first connection's send may have ended while the others go
        // on: it then stays open for the send's end.
        if (m_client.isSending())
            m_client.quit();
        m_connections->stop();
        return;
    }
    m_client.quit();
}

std::shared_ptr<SendCheckGate> SendService::checksOf(const SendJob& job)
{
    std::shared_ptr<SendCheckGate> pending = std::move(m_checks);
    if (pending && pending->isFor(m_record->location, job.recipients))
        return pending;
    return std::make_shared<SendCheckGate>(m_record->location, job.recipients);
}

void SendService::onChecksAdvanced(const std::vector<qsizetype>& newlySuppressed)
{
    const SendCheckGate* const gate = qobject_cast<const SendCheckGate*>(sender());
    if (!gate || gate != m_gate.get() || !m_log)
        return;
    logLeftOut(*gate, newlySuppressed);
}

void SendService::logLeftOut(const SendCheckGate& gate, const std::vector<qsizetype>& suppressed)
{
    m_log->markLeftOut(suppressed, sendcheckstext::kSuppressed);
    if (gate.isDone() && !gate.failure() && gate.suppressedCount() > 0)
        report(send_event::RecipientsSuppressed{gate.suppressedCount(), m_lastRun});
}

void SendService::releaseGate()
{
    if (!m_gate)
        return;
    disconnect(m_gate.get(), nullptr, this, nullptr);
    // Not inside its own signal: a gate goes once the thread is back in
    // the event loop (its reader is waited for then).
    QTimer::singleShot(0, this, [gate = std::exchange(m_gate, {})] {});
}

void SendService::sendAndQuit(const SendSettings& settings, const SendJob& job)
{
    startRun();
    m_runJob = job;
    // The list is read while the connection is made and the login done.
    m_checks.reset();
    if (m_record)
        m_checks = std::make_shared<SendCheckGate>(m_record->location, job.recipients);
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
    if (m_client.isSending()) {
        // A new connection of the send under way (its pace or a reply asked
        // it): for the front ends the send is still connected, as it was.
        if (m_log)
            recordSession();
        return;
    }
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

SendJob SendService::overConnections(const SendJob& job)
{
    m_connections.reset();
    const int count = std::min(m_pacer->limits().connections, kMaxSendConnections);
    if (count <= 1 || !job.each || job.recipients.size() < 2 || m_client.isSending() ||
        !m_client.isConnected())
        return job;
    ConnectionSetup setup;
    setup.host = m_settings.server;
    setup.port = m_settings.port;
    setup.security = m_settings.security;
    setup.login = m_login;
    setup.timeouts = m_settings.timeouts;
    setup.recipientsPerMessage = m_client.recipientsPerMessage();
    setup.extraCaCertificates = m_settings.extraCaCertificates;
    setup.localName = m_settings.localName;
    setup.replyMeaning = m_replyMeaning;
    setup.longestIdleMs = m_longestIdleMs;
    setup.longestWaitMs = m_longestWaitMs;
    m_connections = std::make_unique<SendConnections>(
        m_client, std::move(setup), int(std::min<qsizetype>(count, job.recipients.size())),
        m_pacer.get());
    connect(m_connections.get(), &SendConnections::reportedBatch, this, &SendService::relay);
    connect(m_connections.get(), &SendConnections::progress, this, &SendService::progress);
    connect(m_connections.get(), &SendConnections::connectionOpened, this, [this] {
        if (m_log)
            recordSession();
    });
    connect(m_connections.get(), &SendConnections::finished, this, &SendService::finishSend);
    return m_connections->prepare(job);
}

void SendService::onSendFinished(const SendResult& result)
{
    if (sendingOverConnections()) {
        // The others may still send: the send ends with the last of them.
        if (const std::optional<SendResult> all = m_connections->firstFinished(result))
            finishSend(*all);
        return;
    }
    finishSend(result);
}

void SendService::finishSend(const SendResult& sent)
{
    releaseGate();
    if (!m_log) {
        if (m_outsideLog)
            m_client.setSendLog(nullptr);
        sendEnded(sent, {});
        return;
    }
    // The log's last fold is waited for off this thread (the window's):
    // the send's end is told once the log holds it.
    m_client.setSendLog(nullptr);
    SendRunLog* const log = m_log.get();
    // A run kept for another account keeps its lease only when another
    // account may go on: the send paused, or its connection or login failed.
    if (m_record && m_record->keepLease && !keepsLeaseAfter(sent))
        log->setKeepLease(false);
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
    // Once the log is written, the last counts are, while QUIT goes; the
    // window's send (no QUIT to come) waits for them.
    if (m_running)
        stopDayCount();
    else
        endDayCount();
    const QPointer<SendService> self(this);
    emit sendFinished(result);
    // What the client told while the log closed (the connection closed,
    // say) comes after the end of the send, as it came.
    for (std::function<void()>& held : std::exchange(m_heldBack, {})) {
        if (!self)
            return;
        held();
    }
    if (!self)
        return;
    if (!m_running) {
        // Paused for the day: the connection has nothing more to carry.
        if (result.pausedUntil.isValid() && m_client.isConnected() && !m_client.isSending())
            m_client.quit();
        return;
    }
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
    endDayCount();
    report(send_event::RunEnded{});
    emit ended();
}

} // namespace tarvolin
