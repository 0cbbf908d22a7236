#pragma once

#include "settings/connection_settings.h"

#include <QString>

namespace tarvolin {

class AppContext;

// The texts of the server settings panel's four boxes, as typed.
struct ServerSettings {
    QString smtpServer;
    QString email;
    QString company;
    QString dataPath;
    // Port, security and login name, saved beside the three texts.
    ConnectionSettings connection = {};
};

// A server name must hold a "." that is not its first character.
bool isAcceptableServerName(const QString& server);

struct ServerSaveResult {
    enum class Outcome {
        Saved,
        RejectedServer, // the server name failed its check; nothing written
        RejectedEmail,  // the sender's address failed its check; nothing written
        RejectedUser,   // the login name is too long for email.ini; nothing written
        IniFailed,      // email.ini could not be written
        UserStoreFailed // email.ini was written, the database path was not
    };
    Outcome outcome = Outcome::Saved;
    QString error; // description of a failure
};

// Checks the server name and the sender's address, writes server, sender and
// company into section "Config" of email.ini (one WriteIni each, through the
// INI fields of the application state), then port, security and login name,
// and stores the database path as the per-user setting "Option"/"DataBase".
// Texts are stored as typed.
ServerSaveResult saveServerSettings(AppContext& context, const ServerSettings& settings);

namespace servertext {
inline const QString kBadServer = QStringLiteral("对不起,您输入的邮件服务器不正确。");
inline const QString kBadEmail = QStringLiteral("对不起, 您的邮件地址不正确。");
inline const QString kLongUser =
    QStringLiteral("对不起, 登录名太长 (最多 49 个字节, 一个汉字占两个字节)。");
inline const QString kSaveError = QStringLiteral("保存服务器数据错误!    ");
inline const QString kChangeError = QStringLiteral("更改记录错误!    ");
} // namespace servertext

} // namespace tarvolin
