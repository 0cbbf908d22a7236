#pragma once

#include "app/result.h"
#include "mail/smtp_transport.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace tarvolin {

// How the mailbox is reached: always encrypted, from the first byte (IMAPS)
// or after STARTTLS; the certificate is checked as the SMTP side checks it.
enum class MailboxSecurity { Ssl, StartTls };

struct MailboxAccount {
    QString server;
    quint16 port = 993;
    MailboxSecurity security = MailboxSecurity::Ssl;
    QString user;
    QString mailbox = QStringLiteral("INBOX");
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's
    int timeoutMs = 60'000;                     // for each answer of the server

    bool operator==(const MailboxAccount&) const = default;
};

// What EXAMINE told of a mailbox.
struct MailboxStatus {
    qint64 uidValidity = 0;
    qint64 exists = 0;
    qint64 uidNext = 0;
};

// One message as read.
struct FetchedMessage {
    qint64 uid = 0;
    QByteArray bytes;
    bool cut = false; // longer than kMaxMessageBytes: only its start was read
};

// A read-only IMAP client for the scan of the sender's own mailbox: it logs
// in, EXAMINEs a mailbox, searches it by UID and fetches messages with
// BODY.PEEK, so that nothing in the mailbox is changed, deleted, moved or
// marked. It runs in the calling thread and waits there (its own event loop
// for each wait), so that tarvolin-cli and a worker thread of the window run
// it alike. Every line and every literal of the server is bounded.
class ImapReader {
public:
    // At most this much of a message is read (a bounce report tells what it
    // has to tell in its first parts; the rest is the returned message).
    static constexpr qint64 kMaxMessageBytes = 2 << 20;
    // The longest line (outside literals) taken from the server: a SEARCH
    // answer for a million messages fits.
    static constexpr qint64 kMaxLineBytes = 16 << 20;
    // Messages fetched by one command.
    static constexpr int kFetchBatch = 50;

    explicit ImapReader(std::unique_ptr<SmtpTransport> transport = {});
    ~ImapReader();
    ImapReader(const ImapReader&) = delete;
    ImapReader& operator=(const ImapReader&) = delete;

    // Connects, starts TLS and logs in. The password is sent to the server
    // only, over TLS, and never kept or written anywhere.
    Result<> open(const MailboxAccount& account, const QString& password);
    Result<MailboxStatus> examine(const QString& mailbox);
    // The UIDs above `after`, ascending.
    Result<std::vector<qint64>> uidsAfter(qint64 after);
    // Fetches the messages in batches of kFetchBatch; each batch is handed
    // to `batch` in UID order once its command has ended (a failure it
    // returns ends the fetch). A connection lost on the way fails after
    // the batches handed over so far.
    using Batch = std::function<Result<>(const std::vector<FetchedMessage>& messages)>;
    Result<> fetch(const std::vector<qint64>& uids, const Batch& batch);
    // LOGOUT, and the connection closed.
    void close();

private:
    using Untagged =
        std::function<Result<>(const QByteArray& line, const QList<QByteArray>& literals)>;
    Result<> connect(const MailboxAccount& account);
    Result<> waitForBytes();
    Result<QByteArray> readLine();
    Result<QByteArray> readLiteral(qint64 size);
    // Sends a command and reads up to its tagged answer. Each untagged line
    // (with its literals) goes to `untagged`.
    Result<QByteArray> command(const QByteArray& text, const Untagged& untagged = {},
                               const QList<QByteArray>& literals = {});
    Result<> write(const QByteArray& bytes);

    std::unique_ptr<SmtpTransport> m_transport;
    QByteArray m_buffer;
    QString m_failure; // why the stream ended, once it has
    bool m_closed = false;
    int m_timeoutMs = 60'000;
    int m_tag = 0;
    QString m_server;
};

// Texts of the scan's connection.
namespace imaptext {
QString lost(const QString& server);
QString tooLarge(qint64 size);
QString refused(const QString& what, const QByteArray& answer);
inline const QString kTimedOut = QStringLiteral("邮箱服务器在规定时间内没有回答");
inline const QString kNoStartTls =
    QStringLiteral("邮箱服务器不支持 STARTTLS, 没有发送任何明文内容; 请改用 SSL/TLS (端口 993)");
} // namespace imaptext

} // namespace tarvolin
