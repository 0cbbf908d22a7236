#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarvolin {

// One complete reply of an SMTP server: its three-digit code and its lines
// as received (code and separator included, line break removed).
struct SmtpReply {
    int code = 0;
    QList<QByteArray> lines;

    bool isPositive() const { return code >= 200 && code < 300; }
    bool isIntermediate() const { return code >= 300 && code < 400; }
    // The lines after the code and its separator, e.g. the EHLO keywords.
    QList<QByteArray> texts() const;
    // The whole reply on one line, for the transcript.
    QString toString() const;
};

// Splits what a server sends into replies (RFC 5321 section 4.2). Bytes may
// come in any pieces. What it keeps between pieces is bounded: a line that
// grows past kMaxLineLength without a line break, a reply of more than
// kMaxLines lines or a line that is no reply line makes the reader fail; it
// then takes nothing more until reset.
class SmtpReplyReader {
public:
    // RFC 5321 allows 512 octets; real servers sometimes send a little more.
    static constexpr qsizetype kMaxLineLength = 4096;
    static constexpr int kMaxLines = 512;

    // Appends the replies completed by data to out. Returns false when the
    // data is malformed (see error()).
    bool feed(QByteArrayView data, QList<SmtpReply>& out);

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    void reset();

private:
    bool takeLine(QByteArrayView line, QList<SmtpReply>& out);

    QByteArray m_partial;
    SmtpReply m_current;
    QString m_error;
};

// What a reply code commonly means, in plain words for the user; empty for
// codes without an explanation of their own.
QString explainReplyCode(int code);

} // namespace tarvolin
