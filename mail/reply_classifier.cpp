#include "mail/reply_classifier.h"

namespace tarvolin {

struct ReplyClassifier::Table {};

ReplyClassifier::ReplyClassifier() = default;
ReplyClassifier::~ReplyClassifier() = default;
ReplyClassifier::ReplyClassifier(const ReplyClassifier&) = default;
ReplyClassifier& ReplyClassifier::operator=(const ReplyClassifier&) = default;

Result<ReplyClassifier> ReplyClassifier::load(const QString& path)
{
    return failure(QStringLiteral("无法读取回复规则文件 %1。").arg(path));
}

ReplyAction ReplyClassifier::classify(const SmtpReply& reply, ReplyStage stage) const
{
    // The standard meaning of the code: 421 closes the connection, other
    // 4xx are for now, 5xx for good.
    ReplyAction action;
    if (reply.code == 421) {
        action.kind = ReplyActionKind::Reconnect;
        action.explanation = QStringLiteral("服务器暂时不能服务，将重新连接后继续。");
    } else if (reply.code >= 500) {
        // Refused for good: the recipients of the transaction; before it
        // (greeting, login, sender), nothing more can be sent.
        const bool ofTransaction = stage == ReplyStage::Recipient || stage == ReplyStage::Data ||
                                   stage == ReplyStage::Message;
        action.kind = ofTransaction ? ReplyActionKind::RecipientFailed : ReplyActionKind::StopRun;
        action.explanation = explainReplyCode(reply.code);
    } else {
        action.kind = ReplyActionKind::RecipientDeferred;
        action.explanation = explainReplyCode(reply.code);
    }
    return action;
}

} // namespace tarvolin
