#pragma once

#include "app/result.h"
#include "settings/connection_settings.h"

#include <QString>

#include <optional>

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

// Why the save refuses the texts as typed, and the box of the text; nothing
// is written then. These are checks, not failures: the window shows their
// message with the information icon.
struct ServerRefusal {
    enum class Reason {
        Server,    // the server name failed its check
        Email,     // the sender's address failed its check
        TooLong,   // a text would not come back whole from email.ini
        LineBreak, // a text holds a line break
        Nul        // a text holds a NUL, where reading would end it
    };
    Reason reason = Reason::Server;
    ServerField field = ServerField::Server;
};

// Checks the server name and the sender's address, then that each text
// comes back whole from email.ini (no line break, no NUL, at most
// kIniValueBytes bytes). Nothing when the save may go ahead.
std::optional<ServerRefusal> checkServerSettings(const ServerSettings& settings);

// The message of a refusal.
QString refusalText(const ServerRefusal& refusal);

// Writes server, sender and company into section "Config" of email.ini with
// port, security, login name and recipients per transaction, all in one
// save of the file (a failure leaves it as it was), then stores the database
// path as the per-user setting "Option"/"DataBase". Texts are stored as
// typed. Texts that checkServerSettings refuses are not written: the
// failure then carries the refusal's message. A failure of the per-user
// store comes after email.ini was written.
Result<> saveServerSettings(AppContext& context, const ServerSettings& settings);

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
