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

// A server name must hold a "." that is not its first character; "localhost"
// and an IPv6 address, which hold none, are accepted as well.
bool isAcceptableServerName(const QString& server);

// email.ini gives back at most this many bytes of a value (in the ANSI code
// page, where a Chinese character takes two).
inline constexpr int kIniValueBytes = 49;

// The boxes whose texts go into email.ini.
enum class ServerField { Server, Email, Company, User };

struct ServerSaveResult {
    enum class Outcome {
        Saved,
        RejectedServer,    // the server name failed its check; nothing written
        RejectedEmail,     // the sender's address failed its check; nothing written
        RejectedTooLong,   // a text would not come back whole from email.ini; nothing written
        RejectedLineBreak, // a text holds a line break; nothing written
        RejectedNul,       // a text holds a NUL, where reading would end it; nothing written
        IniFailed,         // email.ini could not be written
        UserStoreFailed    // email.ini was written, the database path was not
    };
    Outcome outcome = Outcome::Saved;
    QString error;                           // description of a failure
    ServerField field = ServerField::Server; // the box of a refused text
};

// Checks the server name and the sender's address, then that each text
// comes back whole from email.ini (no line break, no NUL, at most
// kIniValueBytes bytes); writes server, sender and company into section "Config" of
// email.ini with port, security, login name and recipients per transaction,
// all in one save of the file (a failure leaves it as it was), and stores the database path
// as the per-user setting "Option"/"DataBase". Texts are stored as typed.
ServerSaveResult saveServerSettings(AppContext& context, const ServerSettings& settings);

// The message for a refused save (RejectedServer, RejectedEmail,
// RejectedTooLong, RejectedLineBreak, RejectedNul); empty for the other
// outcomes.
QString refusalText(const ServerSaveResult& result);

namespace servertext {
inline const QString kBadServer = QStringLiteral("对不起,您输入的邮件服务器不正确。");
// Why, shown below kBadServer.
inline const QString kBadServerReason =
    QStringLiteral("服务器名称必须含有一个不在开头的 \".\", 例如 smtp.163.com 或 "
                   "192.168.1.10; 本机的服务器可以写 localhost。");
inline const QString kBadEmail = QStringLiteral("对不起, 您的邮件地址不正确。");
inline const QString kLongServer =
    QStringLiteral("对不起, 邮件服务器太长 (最多 49 个字节, 一个汉字占两个字节)。");
inline const QString kLongEmail =
    QStringLiteral("对不起, 邮件地址太长 (最多 49 个字节, 一个汉字占两个字节)。");
inline const QString kLongCompany =
    QStringLiteral("对不起, 公司名称太长 (最多 49 个字节, 一个汉字占两个字节)。");
inline const QString kLongUser =
    QStringLiteral("对不起, 登录名太长 (最多 49 个字节, 一个汉字占两个字节)。");
inline const QString kBreakServer = QStringLiteral("对不起, 邮件服务器不能包含换行。");
inline const QString kBreakEmail = QStringLiteral("对不起, 邮件地址不能包含换行。");
inline const QString kBreakCompany = QStringLiteral("对不起, 公司名称不能包含换行。");
inline const QString kBreakUser = QStringLiteral("对不起, 登录名不能包含换行。");
inline const QString kNulServer = QStringLiteral("对不起, 邮件服务器不能包含空字符 (NUL)。");
inline const QString kNulEmail = QStringLiteral("对不起, 邮件地址不能包含空字符 (NUL)。");
inline const QString kNulCompany = QStringLiteral("对不起, 公司名称不能包含空字符 (NUL)。");
inline const QString kNulUser = QStringLiteral("对不起, 登录名不能包含空字符 (NUL)。");
inline const QString kSaveError = QStringLiteral("保存服务器数据错误!    ");
inline const QString kChangeError = QStringLiteral("更改记录错误!    ");
inline const QString kSaved = QStringLiteral("服务器配置已保存");
} // namespace servertext

} // namespace tarvolin
