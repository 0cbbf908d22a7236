/*
 * Spreads one send over the caller's own connected client and further clients that this object
 * creates, with each client drawing recipients from one shared queue. The first client's events
 * come in through observeFirst(), and its SessionReady opens the others, whose signals are handled
 * here directly. Each end of a send, failed connect or stop passes through ended(), which keeps
 * the counts, restarts idle connections and decides whether the whole send is over. The result
 * comes out once: returned from firstFinished() when the first connection's end settles it,
 * otherwise through finished(). The job must go through prepare() and the log be set before the
 * first client starts.
 */
#include "mail/send_connections.h"

#include <algorithm>

namespace tarvolin {

bool SharedSendLog::messageMayGo(Cleared cleared)
{
    // The callback is queued before the log is asked, so that it is already in the list whenever
    // the log answers.
    m_waiting->push_back(std::move(cleared));
    // The lambda holds the list by shared pointer and not through this, so an answer that comes
    // after this object is gone still finds it. The exchange empties the list before the callbacks
    // run, so a client that asks again from within its callback joins the next round rather than
    // the list being walked.
    const std::shared_ptr<std::vector<Cleared>> waiting = m_waiting;
    const bool now = m_log.messageMayGo([waiting](const Result<>& result) {
        for (Cleared& each : std::exchange(*waiting, {}))
            each(result);
    });
    if (now)
        m_waiting->pop_back(); // this one goes at once; those before wait on
    return now;
}

SendConnections::SendConnections(SmtpClient& first, ConnectionSetup setup, int count,
                                 SendPacer* pacer, QObject* parent)
    : QObject(parent)
    , m_first(first)
    , m_setup(std::move(setup))
    , m_count(std::clamp(count, 1, kMaxSendConnections))
    , m_pacer(pacer)
{
    // The room for every connection is taken up front because references into the vector are held
    // while it grows: observe() is still working on the first entry when openFurther() appends the
    // others. With a count of 4, three are appended without a reallocation.
    m_connections.reserve(std::size_t(m_count));
    Connection& own = m_connections.emplace_back();
    own.client = &m_first;
    // The caller starts the first send itself, so it counts as under way from here. Otherwise
    // ended() could find nothing sending and close the send too early.
    own.sending = true;
}

SendConnections::~SendConnections()
{
    // The owned clients are destroyed with the members, before QObject's destructor drops the
    // signal connections. Without this, a signal given while a client is torn down would run a
    // handler on a half-destroyed object.
    for (Connection& connection : m_connections) {
        if (connection.owned)
            connection.owned->disconnect(this);
    }
}

SendJob SendConnections::prepare(SendJob job)
{
    // The queue is held by shared pointer, so the copy kept here and the one returned draw from
    // the same recipients. What one connection takes is no longer there for another.
    job.queue = std::make_shared<RecipientQueue>(int(job.recipients.size()));
    m_job = job;
    return job;
}

void SendConnections::setSendLog(SmtpSendLog* log)
{
    // Only a reference to the log is kept, so it must outlive its use here. Further clients get
    // shared() when they are opened, which is why a log set after that point would not reach them.
    if (log)
        m_shared.emplace(*log);
    else
        m_shared.reset();
}

void SendConnections::observeFirst(SendEvents events)
{
    observe(m_connections.front(), events);
}

void SendConnections::observe(Connection& connection, SendEvents events)
{
    // These counts drive the decisions in ended(): took tells whether a failed send had begun on
    // recipients, failed whether a transaction left some behind. A refusal with a reply code is
    // not added to took, since its RecipientWritten was counted already.
    for (const SendEvent& event : events) {
        std::visit(Overloaded{
                       [&](const send_event::RecipientWritten&) { ++connection.took; },
                       [&](const send_event::RecipientRefused& e) {
                           if (e.reply.code == 0)
                               ++connection.took; // refused before its command was written
                       },
                       [&](const send_event::TransactionFailed& e) {
                           connection.failed += int(e.recipients.size());
                       },
                       [&](const send_event::Progress& e) { connection.answered = e.answered; },
                       [&](const send_event::SessionReady&) {
                           // The further connections once the first has logged in:
                           // a login the server refuses is refused once.
                           if (&connection == &m_connections.front() && !m_furtherOpened)
                               openFurther();
                       },
                       [](const auto&) {},
                   },
                   event);
    }
}

void SendConnections::openFurther()
{
    // Set even when nothing is opened below, so a later SessionReady, as after a renewed
    // connection, does not open a second set.
    m_furtherOpened = true;
    if (m_stopped || m_ended)
        return;
    for (int k = 1; k < m_count; ++k) {
        Connection& connection = m_connections.emplace_back();
        connection.owned = std::make_unique<SmtpClient>();
        SmtpClient& client = *connection.owned;
        connection.client = &client;
        client.setTimeouts(m_setup.timeouts);
        client.setSecurity(m_setup.security);
        client.setLogin(m_setup.login);
        client.setRecipientsPerMessage(m_setup.recipientsPerMessage);
        client.setExtraCaCertificates(m_setup.extraCaCertificates);
        client.setLocalName(m_setup.localName);
        if (m_setup.replyMeaning)
            client.setReplyMeaning(m_setup.replyMeaning);
        client.setLongestIdle(m_setup.longestIdleMs);
        client.setLongestWait(m_setup.longestWaitMs);
        client.setPacer(m_pacer, k);
        client.setSendLog(shared());
        const auto at = std::size_t(k);
        // Handlers find their connection by index. Entries are never removed, only marked gone, so
        // the index stays right for the life of the object.
        connect(&client, &SmtpClient::reportedBatch, this, [this, at](SendEvents events) {
            observe(m_connections[at], events);
            emit reportedBatch(events);
        });
        // The client's own count is ignored, as it covers just its share. The first connection's
        // stored value is handed back unchanged to get the sum over all.
        connect(&client, &SmtpClient::progress, this, [this](int, int total) {
            emit progress(answered(m_connections[0].answered), total);
        });
        connect(&client, &SmtpClient::connected, this, [this, at] {
            Connection& opened = m_connections[at];
            opened.connecting = false;
            // quitFurther() passed this one over because it was still connecting, so it is closed
            // here.
            if (m_ended) {
                opened.client->quit();
                return;
            }
            emit connectionOpened();
            startOn(opened);
            if (!opened.sending) {
                // Nobody is left for it: an end may be due.
                if (std::optional<SendResult> result = ended(opened, {}, false))
                    emit finished(*result);
            }
        });
        connect(&client, &SmtpClient::connectFailed, this, [this, at] {
            Connection& failed = m_connections[at];
            failed.connecting = false;
            failed.gone = true;
            if (std::optional<SendResult> result = ended(failed, {}, false))
                emit finished(*result);
        });
        connect(&client, &SmtpClient::closed, this, [this, at] { m_connections[at].gone = true; });
        connect(&client, &SmtpClient::sendFinished, this, [this, at](const SendResult& result) {
            if (std::optional<SendResult> all = ended(m_connections[at], result, true))
                emit finished(*all);
        });
        connection.connecting = true;
        QString error;
        if (!client.connectToServer(m_setup.host, m_setup.port, &error)) {
            // Left set, connecting would make ended() wait for a connection that never comes while
            // recipients are still queued.
            connection.connecting = false;
            connection.gone = true;
        }
    }
}

void SendConnections::startOn(Connection& connection)
{
    // A connection is started only when it is open and idle, recipients wait, and the send is not
    // stopping, halted, paused or over. Callers can therefore try every connection without
    // checking first.
    if (m_stopped || m_halted || m_ended || m_pausedUntil.isValid() || connection.gone ||
        connection.sending || connection.connecting || !m_job.queue || m_job.queue->empty() ||
        !connection.client->isConnected())
        return;
    // The counts are for one send on the connection, which may run several; answeredBefore carries
    // the earlier ones.
    connection.took = 0;
    connection.failed = 0;
    connection.answered = 0;
    // Set before the call: a send may end within it.
    connection.sending = true;
    QString error;
    if (!connection.client->send(m_job, &error)) {
        connection.sending = false;
        connection.gone = true;
        m_lastFailure = error;
    }
}

std::optional<SendResult> SendConnections::firstFinished(const SendResult& result)
{
    return ended(m_connections.front(), result, true);
}

std::optional<SendResult> SendConnections::ended(Connection& connection, const SendResult& result,
                                                 bool sent)
{
    // The result is given once, so ends that arrive after it are ignored.
    if (m_ended)
        return std::nullopt;
    // Without a send that ended, as after a failed connect or from stop(), the counts stay
    // untouched and only the question of whether the whole send is over is asked.
    if (sent) {
        connection.sending = false;
        // Moved over and zeroed together, so that answered() does not count these recipients
        // twice.
        connection.answeredBefore += connection.answered;
        connection.answered = 0;
        m_accepted += result.accepted;
        m_refused += result.refused;
        m_tookAny = m_tookAny || connection.took > 0;
        if (!result.failure.isEmpty())
            m_lastFailure = result.failure;
        if (result.pausedUntil.isValid() && !m_pausedUntil.isValid()) {
            // The account's pace (or its server) holds the whole send back:
            // the others end after their transaction under way.
            m_pausedUntil = result.pausedUntil;
            m_pauseReason = result.pauseReason;
            for (Connection& other : m_connections) {
                if (other.sending)
                    other.client->quit();
            }
        }
        if (result.outcome == SendResult::Outcome::Failed) {
            if (&connection == &m_connections.front() && result.sessionFailed && !m_furtherOpened)
                m_firstSessionFailed = true;
            // A send that failed leaves the recipients of its failed
            // transaction as one connection's send does, and gives back
            // those it never wrote. A connection that is lost takes nothing
            // more while the others go on; a server that stopped the send
            // on a connection still open (its reply to a message, a rule
            // of the provider) stops it on every connection.
            const bool lost = !connection.client->isConnected();
            // For example, a send that took 5 recipients and failed with the connection still open
            // halts every connection. Had the connection dropped instead, only this one would be
            // gone and the others would go on with the queue.
            const bool stoppedByServer = connection.took > 0 && !lost;
            if ((connection.failed > 0 || stoppedByServer) && m_failure.isEmpty())
                m_failure = result.failure;
            if (stoppedByServer && !m_halted) {
                m_halted = true;
                for (Connection& other : m_connections) {
                    if (other.sending)
                        other.client->quit();
                }
            }
            if (connection.took > 0 || result.sessionFailed || lost)
                connection.gone = true;
        }
        if (!connection.client->isConnected())
            connection.gone = true;
    }
    // What a connection gave back goes to those free to take it.
    for (Connection& free : m_connections)
        startOn(free);
    // startOn() can end a send within the call and come back into this method, so the whole send
    // may be over by now and its result already given.
    if (m_ended)
        return std::nullopt; // a send that ended at once has ended it all
    const bool anySending = std::any_of(m_connections.begin(), m_connections.end(),
                                        [](const Connection& c) { return c.sending; });
    const bool anyConnecting = std::any_of(m_connections.begin(), m_connections.end(),
                                           [](const Connection& c) { return c.connecting; });
    if (anySending)
        return std::nullopt;
    // A connection still being made is waited for while recipients wait
    // for it, unless the send is stopping.
    if (anyConnecting && !m_job.queue->empty() && !m_stopped && !m_halted &&
        !m_pausedUntil.isValid())
        return std::nullopt;
    // Set before the quits, so that ends they bring about return early above instead of giving a
    // second result.
    m_ended = true;
    quitFurther();
    return outcome();
}

SendResult SendConnections::outcome() const
{
    SendResult all;
    all.total = int(m_job.recipients.size());
    all.accepted = m_accepted;
    all.refused = m_refused;
    // The order decides what is told when several apply: a pause comes before a stop, a stop
    // before a failure. A kept failure outranks accepted recipients, so a send with 90 accepted
    // and one failed transaction does not count as completed.
    if (m_pausedUntil.isValid()) {
        all.outcome = SendResult::Outcome::Stopped;
        all.pausedUntil = m_pausedUntil;
        all.pauseReason = m_pauseReason;
    } else if (m_stopped) {
        all.outcome = SendResult::Outcome::Stopped;
    } else if (!m_failure.isEmpty()) {
        all.failure = m_failure;
    } else if (!m_job.queue->empty()) {
        // Every connection is gone with recipients still to go.
        all.failure = m_lastFailure.isEmpty() ? QStringLiteral("所有连接都已断开") : m_lastFailure;
        all.sessionFailed = !m_tookAny;
    } else if (m_accepted > 0) {
        all.outcome = SendResult::Outcome::Completed;
    } else {
        all.failure =
            m_lastFailure.isEmpty() ? QStringLiteral("服务器拒绝了所有接收人") : m_lastFailure;
    }
    if (m_firstSessionFailed)
        all.sessionFailed = true;
    return all;
}

int SendConnections::answered(int firstAnswered)
{
    // Stores the caller's figure before summing. If the first has 30 from ended sends and 5 now,
    // and a second has 12 and 8, the sum is 55.
    m_connections.front().answered = firstAnswered;
    int sum = 0;
    for (const Connection& connection : m_connections)
        sum += connection.answeredBefore + connection.answered;
    return sum;
}

void SendConnections::stop()
{
    // Set first, so that a connection ending during the quits below is not started again and one
    // still being made is not waited for.
    m_stopped = true;
    for (std::size_t k = 1; k < m_connections.size(); ++k) {
        Connection& connection = m_connections[k];
        if (connection.sending)
            connection.client->quit();
    }
    // The first's is the caller's; when only connections being made were
    // left, the send ends now.
    if (!m_ended && !m_connections.front().sending) {
        if (std::optional<SendResult> all = ended(m_connections.front(), {}, false))
            emit finished(*all);
    }
}

void SendConnections::quitFurther()
{
    for (std::size_t k = 1; k < m_connections.size(); ++k) {
        Connection& connection = m_connections[k];
        // One being made quits once it is open.
        connection.client->setSendLog(nullptr);
        if (!connection.connecting && connection.client->isConnected())
            connection.client->quit();
    }
}

} // namespace tarvolin
