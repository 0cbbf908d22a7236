/*
 * Takes an SMTP connection from the server's greeting to the point where mail can be sent, through
 * EHLO or HELO, STARTTLS and login. Each command is announced with wire.await() before it is
 * written, and its reply comes back through onReply(), which sends the next command or returns an
 * Outcome that tells the caller to go on, start TLS or stop. After a StartTls outcome the caller
 * does the handshake and calls tlsEstablished(), which begins again with EHLO. The capabilities
 * read from the latest EHLO reply decide which steps are possible.
 */
#include "mail/smtp_session.h"

namespace tarvolin {

SmtpCapabilities SmtpCapabilities::fromEhlo(const SmtpReply& ehlo)
{
    SmtpCapabilities c;
    const QList<QByteArray> texts = ehlo.texts();
    // Starts at 1 because the first line of an EHLO reply carries the server's greeting, not a
    // keyword.
    for (qsizetype i = 1; i < texts.size(); ++i) {
        const QList<QByteArray> words = texts[i].trimmed().split(' ');
        const QByteArray keyword = words.value(0).toUpper();
        if (keyword == "STARTTLS") {
            c.startTls = true;
        } else if (keyword == "AUTH" || keyword.startsWith("AUTH=")) {
            // Handles both "AUTH PLAIN LOGIN" and the older "AUTH=LOGIN PLAIN". In the second,
            // LOGIN is part of the first word and is cut out after the five characters of "AUTH=",
            // giving PLAIN and LOGIN. A server may send both forms, so repeated names are dropped.
            QList<QByteArray> mechanisms = words.mid(1);
            if (keyword.startsWith("AUTH="))
                mechanisms << keyword.mid(5);
            for (const QByteArray& m : std::as_const(mechanisms)) {
                const QByteArray name = m.toUpper();
                if (!name.isEmpty() && !c.authMechanisms.contains(name))
                    c.authMechanisms << name;
            }
        } else if (keyword == "PIPELINING") {
            c.pipelining = true;
        } else if (keyword == "8BITMIME") {
            c.eightBitMime = true;
        } else if (keyword == "SIZE") {
            bool ok = false;
            const qint64 size = words.value(1).toLongLong(&ok);
            // SIZE without a number, or with 0, which stands for no fixed limit, leaves sizeLimit
            // as it was.
            if (ok && size > 0)
                c.sizeLimit = size;
        } else if (keyword == "LIMITS") {
            for (qsizetype w = 1; w < words.size(); ++w) {
                const QByteArray word = words[w].toUpper();
                if (!word.startsWith("RCPTMAX="))
                    continue;
                bool ok = false;
                // "RCPTMAX=50" gives 50 after its eight-character prefix; a value that is no
                // positive int is ignored.
                const int limit = word.mid(8).toInt(&ok);
                if (ok && limit > 0)
                    c.recipientLimit = limit;
            }
        }
    }
    return c;
}

// Clearing m_authenticated matters for a new connection: established() skips the login while it is
// set. The options stay until open() replaces them.
void SmtpSession::reset()
{
    m_state = State::Greeting;
    m_greeting = {};
    m_capabilities = {};
    m_authenticated = false;
}

void SmtpSession::greeted(const SmtpReply& reply)
{
    m_greeting = reply;
    // Only 220 opens the session; another positive code counts as a refusal too.
    m_state = reply.code == 220 ? State::Greeted : State::GreetingRefused;
}

void SmtpSession::open(SmtpWire& wire, const Options& options)
{
    m_options = options;
    // Without EHLO, and until it is answered, the server offers nothing.
    m_capabilities = {};
    m_state = State::Ehlo;
    wire.await(SmtpStep::Ehlo);
    wire.write("EHLO " + m_options.localName + "\r\n");
}

void SmtpSession::tlsEstablished(SmtpWire& wire)
{
    wire.report(send_event::Note{send_event::Note::Kind::TlsEstablished});
    // What the server offered before encryption could have been altered on the way, so it is
    // dropped and asked for again.
    m_capabilities = {};
    m_state = State::Ehlo;
    wire.await(SmtpStep::Ehlo);
    wire.write("EHLO " + m_options.localName + "\r\n");
}

// Used when the encryption or login that the options demand cannot be had; a refused EHLO or HELO
// without such demands gives Kind::Failed instead.
SmtpSession::Outcome SmtpSession::fatal(const QString& failure)
{
    m_state = State::Failed;
    return {Outcome::Kind::Fatal, failure};
}

SmtpSession::Outcome SmtpSession::onReply(SmtpStep step, const SmtpReply& reply, SmtpWire& wire,
                                          bool encrypted, bool loopback)
{
    switch (step) {
    case SmtpStep::Ehlo:
        if (reply.isPositive()) {
            m_capabilities = SmtpCapabilities::fromEhlo(reply);
            // The EHLO reply after the handshake arrives with encrypted set, so it passes on to
            // established() instead of asking for STARTTLS a second time.
            if (m_options.security == ConnectionSecurity::StartTls && !encrypted) {
                if (!m_capabilities.startTls)
                    return fatal(QStringLiteral("服务器没有提供 STARTTLS 加密, 为了不以明文发送, "
                                                "连接已经停止, 没有发送任何内容"));
                m_state = State::StartTls;
                wire.await(SmtpStep::StartTls);
                wire.write("STARTTLS\r\n");
                return {};
            }
            return established(wire, encrypted, loopback);
        }
        if (m_options.security == ConnectionSecurity::StartTls || !m_options.login.user.isEmpty()) {
            // Without EHLO there is neither STARTTLS nor AUTH.
            return fatal(
                QStringLiteral("服务器拒绝了 EHLO 命令, 无法加密或登录, 没有发送任何内容: ") +
                reply.toString());
        }
        // A permanent refusal may mean that the server knows only HELO, so that is tried next. A
        // temporary one such as 421 ends the attempt. HELO brings no capabilities, so the empty
        // set from before stays.
        if (reply.code >= 500) {
            m_state = State::Helo;
            wire.await(SmtpStep::Helo);
            wire.write("HELO " + m_options.localName + "\r\n");
            return {};
        }
        m_state = State::Failed;
        return {Outcome::Kind::Failed,
                QStringLiteral("服务器拒绝了 EHLO 命令: ") + reply.toString()};
    case SmtpStep::StartTls:
        if (reply.code == 220) {
            // Nothing more is written here until tlsEstablished(), since the next bytes on the
            // connection belong to the handshake.
            m_state = State::TlsHandshake;
            return {Outcome::Kind::StartTls, {}};
        }
        return fatal(QStringLiteral("服务器拒绝了 STARTTLS 命令, 为了不以明文发送, 连接已经停止, "
                                    "没有发送任何内容: ") +
                     reply.toString());
    case SmtpStep::Helo:
        if (reply.isPositive())
            return established(wire, encrypted, loopback);
        m_state = State::Failed;
        return {Outcome::Kind::Failed,
                QStringLiteral("服务器拒绝了 HELO 命令: ") + reply.toString()};
    case SmtpStep::Auth:
        return authReply(reply, wire);
    default:
        return {};
    }
}

// The PLAIN response is an empty authorization identity, the user and the password, separated by
// NUL bytes: user "a" and password "b" give "AGEAYg==". The NULs are added as a counted array and
// a single char because a "\0" string literal would append nothing.
QByteArray SmtpSession::plainCredentials() const
{
    return (QByteArray(1, '\0') + m_options.login.user.toUtf8() + '\0' +
            m_options.login.password.toUtf8())
        .toBase64();
}

SmtpSession::Outcome SmtpSession::established(SmtpWire& wire, bool encrypted, bool loopback)
{
    if (m_options.login.user.isEmpty() || m_authenticated) {
        m_state = State::Ready;
        wire.report(send_event::SessionReady{m_capabilities});
        return {Outcome::Kind::Ready, {}};
    }
    // Both login methods send the password merely in base64, which anyone can decode, so an
    // unencrypted connection is accepted for loopback alone.
    if (!encrypted && !loopback)
        return fatal(QStringLiteral("连接没有加密, 不能以明文发送登录名和密码; "
                                    "请选择 STARTTLS 或 SSL/TLS"));
    // PLAIN is preferred when both are offered; it fits into one command, while LOGIN needs two
    // further exchanges.
    const bool plain = m_capabilities.offersAuth("PLAIN");
    if (!plain && !m_capabilities.offersAuth("LOGIN"))
        return fatal(QStringLiteral("服务器没有提供 AUTH PLAIN 或 AUTH LOGIN 登录"));
    m_state = State::Auth;
    m_authLogin = !plain;
    // Counts the 334 replies answered in this login; authReply() picks its answer by it.
    m_authStep = 0;
    wire.await(SmtpStep::Auth);
    if (m_authLogin) {
        wire.report(send_event::AuthStarted{QStringLiteral("LOGIN")});
        wire.write("AUTH LOGIN\r\n");
    } else {
        wire.report(send_event::AuthStarted{QStringLiteral("PLAIN")});
        wire.write("AUTH PLAIN " + plainCredentials() + "\r\n");
    }
    return {};
}

SmtpSession::Outcome SmtpSession::authReply(const SmtpReply& reply, SmtpWire& wire)
{
    if (reply.code == 235) {
        m_authenticated = true;
        m_state = State::Ready;
        wire.report(send_event::Note{send_event::Note::Kind::LoggedIn});
        wire.report(send_event::SessionReady{m_capabilities});
        return {Outcome::Kind::Ready, {}};
    }
    if (reply.code == 334) {
        // AUTH LOGIN asks for the name, then the password; PLAIN asks for
        // its one response when the server wants it without the command.
        QByteArray answer;
        // With LOGIN the first 334 gets the user, the second the password and a third "*". With
        // PLAIN the first gets the credentials again and a second "*". The server's refusal of the
        // cancelled exchange then ends in fatal() below.
        if (m_authLogin && m_authStep == 0)
            answer = m_options.login.user.toUtf8().toBase64();
        else if (m_authLogin && m_authStep == 1)
            answer = m_options.login.password.toUtf8().toBase64();
        else if (!m_authLogin && m_authStep == 0)
            answer = plainCredentials();
        else
            answer = "*"; // cancels the exchange
        ++m_authStep;
        wire.await(SmtpStep::Auth);
        wire.write(answer + "\r\n");
        return {};
    }
    if (reply.code == 535)
        return fatal(QStringLiteral(
                         "登录失败: 服务器不接受登录名或密码 (有的邮箱要求使用授权码代替密码): ") +
                     reply.toString());
    return fatal(QStringLiteral("登录失败: ") + reply.toString());
}

} // namespace tarvolin
