#pragma once

#include "mail/send_events.h"
#include "mail/smtp_client.h"

#include <QStringList>

namespace tarvolin {

// The transcript of a connection, in the words of the sending panel, made
// from the client's events; the window and the command-line sender both
// show it. Each line is one line: server text and list text in it have
// their control characters made visible (visibleText()). Events with no
// line of their own (a recipient accepted, progress…) give none.
class SendTranscript {
public:
    static QStringList lines(const SendEvent& event);
    // The end of a send.
    static QStringList lines(const SendResult& result);
    // The same lines, appended to out (whose room a caller may keep).
    static void append(const SendEvent& event, QStringList& out);
    static void append(const SendResult& result, QStringList& out);
};

// The same lines as UTF-8 bytes, each ended by "\n", for a transcript that
// goes to a file or a terminal: the lines of every recipient and every
// server reply are written straight into the bytes, without a QString for
// each. It keeps the bytes of the last company text between events (every
// recipient of a send from one company shares it).
class SendTranscriptBytes {
public:
    void append(const SendEvent& event, QByteArray& out);
    void append(const SendResult& result, QByteArray& out);

private:
    void appendLines(QByteArray& out);

    QString m_company;
    QByteArray m_companyBytes;
    QStringList m_lines; // the lines of the other events, for a moment
};

} // namespace tarvolin
