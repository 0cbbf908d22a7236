#include "settings/connection_check.h"

#include <QStringList>

namespace tarvolin {

QString connectionTestSuccessText(const ConnectionSettings& settings)
{
    const bool encrypted = settings.security != ConnectionSecurity::None;
    const bool login = !settings.user.isEmpty();
    QString shown = QStringLiteral("可以连接");
    if (encrypted && login)
        shown = QStringLiteral("可以连接、加密和登录");
    else if (encrypted)
        shown = QStringLiteral("可以连接和加密");
    else if (login)
        shown = QStringLiteral("可以连接和登录");
    QStringList untried;
    if (!encrypted)
        untried << QStringLiteral("没有选择加密");
    if (!login)
        untried << QStringLiteral("没有登录");
    QString text = QStringLiteral("连接测试成功: ") + shown;
    if (!untried.isEmpty())
        text += QStringLiteral(" (%1)").arg(untried.join(QStringLiteral(", ")));
    return text + u'。';
}

QString connectionFailureHint(const ConnectionSettings& settings, bool refused)
{
    const QString usual =
        QStringLiteral("465 端口用 SSL/TLS, 587 端口用 STARTTLS, 25 端口不加密或用 STARTTLS");
    if (refused)
        return QStringLiteral("提示: 服务器的端口 %1 没有接受连接。请检查端口和加密方式是否与"
                              "邮件服务商的说明一致 (通常 %2)。")
            .arg(settings.port)
            .arg(usual);
    if (settings.port == 465 && settings.security != ConnectionSecurity::Tls)
        return QStringLiteral("提示: 465 端口通常要求 SSL/TLS 加密; 请把加密方式改为 SSL/TLS, "
                              "或改用 587 端口和 STARTTLS。");
    if ((settings.port == 587 || settings.port == 25) &&
        settings.security == ConnectionSecurity::Tls)
        return QStringLiteral("提示: %1 端口通常不用 SSL/TLS; 请把加密方式改为 STARTTLS, "
                              "或改用 465 端口和 SSL/TLS。")
            .arg(settings.port);
    return {};
}

QStringList ReplyExplanations::take(const QString& serverLine)
{
    QList<SmtpReply> replies;
    if (!m_reader.feed(wireBytes(serverLine) + "\r\n", replies)) {
        // Not a reply line: what follows starts afresh.
        m_reader.reset();
        return {};
    }
    QStringList lines;
    for (const SmtpReply& reply : replies) {
        if (reply.code < 400)
            continue;
        const ReplyAction action = m_table.classify(reply, m_stage);
        if (action.known()) {
            lines << QStringLiteral("    (%1)").arg(action.explanation);
        } else if (const QString meaning = explainReplyCode(reply.code); !meaning.isEmpty()) {
            lines << QStringLiteral("    (%1: %2)").arg(reply.code).arg(meaning);
        }
    }
    return lines;
}

} // namespace tarvolin
