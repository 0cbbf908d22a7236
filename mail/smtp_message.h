#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QString>

namespace tarvolin {

// What one mail says: the sender's address and display name (the company),
// the subject and the plain-text body.
struct MailContent {
    QString sender;
    QString company;
    QString subject;
    QString body;
};

struct MessageOptions {
    // The server advertised 8BITMIME: a body with non-ASCII bytes may go
    // as 8bit instead of base64. A body with lines over 998 bytes, or with a
    // control character other than TAB and the line breaks (NUL, ESC, BEL,
    // ...), always goes as base64.
    bool eightBitMime = false;
    QDateTime date;    // the Date header; the current time when invalid
    QString messageId; // the Message-ID without brackets; a new one when empty
    // For a message of one recipient of a logged send: the recipient's
    // token that a refusal names (RunMarks::refusalToken), for the header
    // that tells how to refuse; empty for none.
    QString refusalToken;
};

// A message ready for the DATA phase.
struct SmtpMessage {
    QByteArray headers; // the header block, each line ending in CR LF
    // Headers, empty line, body and the terminating "." line, with every
    // line break CR LF and the period rule applied: the bytes written after
    // the 354 reply. A body that ends in a line break is followed directly
    // by the "." line; one that does not gets the one line break that SMTP
    // needs before it.
    QByteArray data;
    // The body goes as 8bit: MAIL FROM must carry BODY=8BITMIME.
    bool needsEightBitMime = false;
};

// The message for the DATA phase. To: the recipient (with toName as display
// name) when toAddress is given, else the company as a group with no members.
SmtpMessage buildMessage(const MailContent& mail, const MessageOptions& options,
                         const QString& toAddress = {}, const QString& toName = {});
// The same message as a mail file holds it: header, empty line and body,
// every line ending in CR LF, neither dot-stuffed nor with the final ".".
QByteArray buildMessageFile(const MailContent& mail, const MessageOptions& options,
                            const QString& toAddress = {}, const QString& toName = {});

// The pieces of the message, public for their tests.
namespace smtp {

// A header text with every CR and LF replaced by a space and the other
// control characters but TAB (NUL, ESC, BEL, DEL, ...) left out: a header
// is one line of text (RFC 5322 allows only printable characters and white
// space in it), and an address header's reader refuses them even inside an
// encoded word.
QString headerText(const QString& text);
// The MIME charset name for text: "GBK" when every character has a GBK
// code, else "GB18030" (which codes all of Unicode).
QByteArray charsetFor(const QString& text);
// RFC 2047 B-encoded words ("=?GBK?B?…?="), each at most 60 characters,
// separated by CR LF SP, never splitting a character.
QByteArray encodedWords(const QString& text);
// A display name as a phrase: as it is when it is plain ASCII words, a
// quoted string for other ASCII, encoded words otherwise.
QByteArray phrase(const QString& text);
// ASCII text as a quoted string, with '"' and '\\' escaped.
QByteArray quotedString(const QString& asciiText);
// An unstructured header value (the subject).
QByteArray unstructured(const QString& text);
// Every CR LF, lone CR and lone LF becomes CR LF.
QByteArray normalizeLineBreaks(QByteArrayView bytes);
// Doubles the period at the start of each line (RFC 5321 section 4.5.2).
QByteArray dotStuff(QByteArrayView bytes);
// Base64 in lines of 76 characters, separated by CR LF.
QByteArray base64Lines(QByteArrayView bytes);
// How a text body goes: "7bit" when it is ASCII, "8bit" with 8BITMIME, and
// "base64" without it or when a line is over 998 bytes or a control
// character other than TAB stands in it. `body` is not dot-stuffed.
struct BodyEncoding {
    QByteArray transfer;
    QByteArray body;
    bool eightBit = false;
};
BodyEncoding encodeBody(QByteArrayView crlfText, bool eightBitMime);
// The header lines Date, Message-ID, From, To, Subject and MIME-Version.
// To: the recipient (with the name as display name) when an address is
// given, else the company as a group with no members.
QByteArray mailHeaders(const MailContent& mail, const MessageOptions& options,
                       const QString& toAddress = {}, const QString& toName = {});
// The date as RFC 5322 writes it: "Tue, 22 Dec 2026 10:28:14 +0800".
QByteArray rfc5322Date(const QDateTime& date);

// The name the client gives in EHLO and HELO: the host name when it is
// fully qualified, else the address literal of the local end of the
// connection ("[127.0.0.1]", "[IPv6:::1]").
QString ehloName(const QString& hostName, const QHostAddress& localAddress);

// Why the program will not put the address into a command, or an empty
// text when it may. Line breaks, other control characters, angle brackets
// and an empty address are refused: each would change or break the command;
// so is any other address that IsValidEmail refuses.
QString addressProblem(const QString& address);

} // namespace smtp

} // namespace tarvolin
