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

} // namespace tarvolin
