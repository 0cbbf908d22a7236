#pragma once

#include "app/recipient_selection.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace tarvolin {

// The mail and connection texts shared by the windows.
struct ModModule {
    QString strSmtpServer; // text of txtSmtpServer, as typed
    QString strMailFrom;   // text of txtEmail
    QString strRcptTo;     // recipient of the RCPT command now being sent, trimmed
    QString strMessage;    // text of txtMessage
    QString strCrLf;       // CR LF once the main window has loaded, empty before
    QString strHeaders;    // header block of the message being sent
    QString strCompany;    // text of txtCompany
    QString strSubject;    // text of txtSubject
    QString strReply;      // data of the last read from the socket
};

// Database, document, list and load state.
struct ModConstant {
    QString strDataPath;         // full path of the address database in use
    QString strConnect;          // ";UID=;PWD=" followed by the database password
    bool blnMailChanged = false; // the compose panel holds unsaved edits
    QString strMailFile;         // path of the current mail document, empty for a new mail
    bool blnMainLoaded = false;  // the main window has finished loading
    std::int32_t lngTotal = 0;   // records found by the last address query
    // The addresses the window's list shows, as the filter dialog set them:
    // the range of positions and the content filter, held as values (the
    // address book builds the bound query from them). Every address until a
    // filter is applied.
    RecipientSelection listSelection;
    bool blnFiltered = false; // a filter has been applied since the program started
};

// The parameter block of ReadIni and WriteIni. "Unset" reads as the empty
// text everywhere, so the fields are plain texts that start empty.
struct ModIni {
    QString varIniFile;
    QString varIniSection;
    QString varIniKey;
    QString varIniValue;
    QString varIniResult;
};

// The one record of values shared by the windows and procedures. Exactly one
// instance lives for the whole run (owned by the application context); the
// three groups are reachable by their field names directly.
struct AppState : ModModule, ModConstant, ModIni {};

} // namespace tarvolin
