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
// come in any pieces, and how they are cut changes nothing. What it keeps
// between pieces is bounded: a line longer than kMaxLineLength, a reply of
// more than kMaxLines lines or a line that is no reply line makes the reader
// fail; it then takes nothing more until reset.
class SmtpReplyReader {
public:
    // The longest reply line taken, not counting its line break. RFC 5321
    // section 4.5.3.1.5 asks clients to take 512 octets with the CR LF; real
    // servers sometimes send more.
    static constexpr qsizetype kMaxLineLength = 4096;
    static constexpr int kMaxLines = 512;

    // Appends the replies completed by data to out, and when lines is given,
    // every line completed by data (line break removed), whether or not it
    // is a well-formed reply line. Returns false when the data is malformed
    // (see error()).
    bool feed(QByteArrayView data, QList<SmtpReply>& out, QList<QByteArray>* lines = nullptr);
    // Part of a reply has come and its end has not.
    bool midReply() const { return !m_partial.isEmpty() || !m_current.lines.isEmpty(); }

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    void reset();

private:
    bool takeLine(const QByteArray& line, QList<SmtpReply>& out);
    void tooLong();

    QByteArray m_partial;
    SmtpReply m_current;
    QString m_error;
};

// Text for a transcript line, with every control character made visible so
// that nothing a server or a database sends can move the cursor, colour the
// terminal or start a line of its own: CR, LF, TAB, ESC, NUL and the other
// C0 codes and DEL as "\r", "\n", "\t", "\x1B", "\x00", "\x7F"; the C1
// codes and the Unicode line and paragraph separators as "\u0085",
// "\u2028"…. Text without them comes back as it is (for a QString: the
// same string, not a copy).
QString visibleText(QStringView text);
QString visibleText(const QString& text);

// Text as it goes on the wire, and what comes from it: the program's code
// page (toAnsi(), fromAnsi()), with ASCII, nearly all of SMTP, taken as it
// is without a converter.
QByteArray wireBytes(QStringView text);
QString wireText(QByteArrayView bytes);

// What a reply code commonly means, in plain words for the user; empty for
// codes without an explanation of their own.
QString explainReplyCode(int code);

} // namespace tarvolin
