#include "mail/send_transcript.h"

namespace tarvolin {

namespace {

using namespace send_event;

QStringList visible(QStringList lines)
{
    for (QString& line : lines)
        line = visibleText(line);
    return lines;
}

QString noteText(Note::Kind kind)
{
    switch (kind) {
    case Note::Kind::WaitingForGreeting:
        return QStringLiteral("等待服务器的问候……");
    case Note::Kind::TlsStarting:
        return QStringLiteral("------开始 TLS 加密------");
    case Note::Kind::TlsEstablished:
        return QStringLiteral("------TLS 加密已建立------");
    case Note::Kind::LoggedIn:
        return QStringLiteral("------登录成功------");
    case Note::Kind::Stopping:
        return QStringLiteral("正在停止发送……");
    case Note::Kind::Quitting:
        return QStringLiteral("------关闭连接------");
    }
    return {};
}

} // namespace

QStringList SendTranscript::lines(const SendEvent& event)
{
    return visible(std::visit(
        Overloaded{
            [](const Connecting& e) {
                QStringList out{QStringLiteral("------连接到 ") + e.host +
                                QStringLiteral("------")};
                if (e.tls)
                    out << QStringLiteral("------端口 %1, SSL/TLS 加密连接------").arg(e.port);
                return out;
            },
            [](const Connected&) { return QStringList{QStringLiteral("------连接完成------")}; },
            [](const ConnectFailed& e) {
                return QStringList{QStringLiteral("连接失败: ") + e.reason};
            },
            [](const ReplyLine& e) {
                return QStringList{QStringLiteral("服务器返回数据 -> ") + e.text};
            },
            [](const Note& e) { return QStringList{noteText(e.kind)}; },
            [](const BytesDropped& e) {
                return QStringList{
                    QStringLiteral("丢弃服务器在 TLS 握手之前多发的 %1 个字节").arg(e.count)};
            },
            [](const AuthStarted& e) {
                return QStringList{QStringLiteral("AUTH ") + e.mechanism + QStringLiteral(" ****")};
            },
            [](const SessionReady&) { return QStringList{}; },
            [](const SessionFailed& e) { return QStringList{e.text}; },
            [](const RecipientWritten& e) {
                return QStringList{QStringLiteral("发送到接收人: ") + e.address +
                                   QStringLiteral("  ( ") + e.company + QStringLiteral(" )")};
            },
            [](const RecipientAccepted&) { return QStringList{}; },
            [](const RecipientRefused& e) {
                if (e.reply.code == 0)
                    return QStringList{QStringLiteral("接收人地址无效, 未发送: %1 (%2)")
                                           .arg(visibleText(e.address), e.reason)};
                return QStringList{QStringLiteral("接收人被拒绝: %1  服务器返回: %2")
                                       .arg(e.address, e.reply.toString())};
            },
            [](const RecipientsCarriedOver& e) {
                return QStringList{QStringLiteral("服务器限制每封邮件的接收人数 (%1 个), 余下 %2 "
                                                  "个接收人在新的邮件事务中发送")
                                       .arg(e.limit)
                                       .arg(e.remaining)};
            },
            [](const TransactionQueued&) { return QStringList{}; },
            [](const TransactionFailed&) { return QStringList{}; },
            [](const Progress&) { return QStringList{}; },
            [](const TestFinished& e) {
                if (e.ok)
                    return QStringList{QStringLiteral("------连接测试成功------")};
                if (e.failure.isEmpty())
                    return QStringList{};
                return QStringList{QStringLiteral("连接测试失败: ") + e.failure};
            },
            [](const Closed&) { return QStringList{QStringLiteral("------连接已经关闭------")}; },
        },
        event));
}

QStringList SendTranscript::lines(const SendResult& result)
{
    QStringList out;
    switch (result.outcome) {
    case SendResult::Outcome::Completed:
        out << QStringLiteral("------发送完成------")
            << QStringLiteral("共 %1 个接收人: 服务器接受 %2 个, 拒绝 %3 个")
                   .arg(result.total)
                   .arg(result.accepted)
                   .arg(result.refused);
        break;
    case SendResult::Outcome::Failed:
        out << QStringLiteral("发送失败: %1 (服务器已接受 %2 个接收人的邮件, 共 %3 个接收人)")
                   .arg(result.failure)
                   .arg(result.accepted)
                   .arg(result.total);
        break;
    case SendResult::Outcome::Stopped:
        out << QStringLiteral(
                   "发送已停止: 服务器已接受 %1 个接收人的邮件, 拒绝 %2 个, 余下 %3 个未发送")
                   .arg(result.accepted)
                   .arg(result.refused)
                   .arg(result.total - result.accepted - result.refused);
        break;
    }
    return visible(out);
}

} // namespace tarvolin
