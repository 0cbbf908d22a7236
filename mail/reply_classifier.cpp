#include "mail/reply_classifier.h"

#include "app/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QSet>

#include <array>
#include <atomic>
#include <optional>

namespace tarvolin {

namespace {

const QString kTableFileName = QStringLiteral("smtp_replies.json");
constexpr qint64 kMaxTableSize = 1024 * 1024;
constexpr int kMaxWaitMinutes = 24 * 60;
constexpr int kMaxWaitSeconds = kMaxWaitMinutes * 60;

constexpr std::array kStages{ReplyStage::Greeting,  ReplyStage::Login, ReplyStage::MailFrom,
                             ReplyStage::Recipient, ReplyStage::Data,  ReplyStage::Message};
constexpr std::array kActions{ReplyActionKind::RecipientFailed, ReplyActionKind::RecipientDeferred,
                              ReplyActionKind::WaitAndGo,       ReplyActionKind::Reconnect,
                              ReplyActionKind::FewerRecipients, ReplyActionKind::StopForToday,
                              ReplyActionKind::StopRun};

unsigned stageBit(ReplyStage stage)
{
    return 1u << unsigned(stage);
}

// An enhanced status code (RFC 3463): class, subject, detail; -1 in a
// rule's code for "any".
using Enhanced = std::array<int, 3>;

// The enhanced code a reply's text starts with: "4.5.3 Too many…".
std::optional<Enhanced> enhancedOf(const SmtpReply& reply)
{
    if (reply.lines.isEmpty())
        return std::nullopt;
    const QByteArray text = reply.lines.first().mid(4);
    Enhanced parts{};
    qsizetype at = 0;
    for (int part = 0; part < 3; ++part) {
        const qsizetype start = at;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            ++at;
        if (at == start)
            return std::nullopt;
        parts[part] = text.mid(start, at - start).toInt();
        const bool last = part == 2;
        if (!last && (at >= text.size() || text[at] != '.'))
            return std::nullopt;
        if (last && at < text.size() && text[at] != ' ' && text[at] != '\t')
            return std::nullopt;
        ++at;
    }
    if (parts[0] != 2 && parts[0] != 4 && parts[0] != 5)
        return std::nullopt;
    return parts;
}

// "5.7.*" -> {5, 7, -1}; nullopt when it is not of that form.
std::optional<Enhanced> parseEnhanced(const QString& text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    Enhanced code{};
    for (int i = 0; i < 3; ++i) {
        if (parts[i] == u'*') {
            code[i] = -1;
            continue;
        }
        bool ok = false;
        code[i] = parts[i].toInt(&ok);
        if (!ok || parts[i].size() > 3 || !parts[i].front().isDigit() || code[i] < 0)
            return std::nullopt;
    }
    if (code[0] != -1 && code[0] != 2 && code[0] != 4 && code[0] != 5)
        return std::nullopt;
    return code;
}

} // namespace

QString replyStageName(ReplyStage stage)
{
    switch (stage) {
    case ReplyStage::Greeting:
        return QStringLiteral("Greeting");
    case ReplyStage::Login:
        return QStringLiteral("Login");
    case ReplyStage::MailFrom:
        return QStringLiteral("MailFrom");
    case ReplyStage::Recipient:
        return QStringLiteral("Recipient");
    case ReplyStage::Data:
        return QStringLiteral("Data");
    case ReplyStage::Message:
        return QStringLiteral("Message");
    }
    return {};
}

QString replyActionName(ReplyActionKind kind)
{
    switch (kind) {
    case ReplyActionKind::RecipientFailed:
        return QStringLiteral("RecipientFailed");
    case ReplyActionKind::RecipientDeferred:
        return QStringLiteral("RecipientDeferred");
    case ReplyActionKind::WaitAndGo:
        return QStringLiteral("WaitAndGo");
    case ReplyActionKind::Reconnect:
        return QStringLiteral("Reconnect");
    case ReplyActionKind::FewerRecipients:
        return QStringLiteral("FewerRecipients");
    case ReplyActionKind::StopForToday:
        return QStringLiteral("StopForToday");
    case ReplyActionKind::StopRun:
        return QStringLiteral("StopRun");
    }
    return {};
}

struct ReplyClassifier::Table {
    struct Rule {
        QString name;
        int code = 0;
        std::optional<Enhanced> enhanced;
        QString text; // empty: any text
        std::optional<QRegularExpression> pattern;
        unsigned stages = 0;
        ReplyActionKind action = ReplyActionKind::RecipientDeferred;
        int waitMinutes = 0;
        int waitSeconds = 0;
        QString explanation; // {minutes} and {seconds} filled in
        bool explainsOnly = false;

        bool matches(int replyCode, const std::optional<Enhanced>& replyEnhanced,
                     const QString& replyText) const
        {
            if (code != replyCode)
                return false;
            if (enhanced) {
                if (!replyEnhanced)
                    return false;
                for (int i = 0; i < 3; ++i) {
                    if ((*enhanced)[i] != -1 && (*enhanced)[i] != (*replyEnhanced)[i])
                        return false;
                }
            }
            if (!text.isEmpty() && !replyText.contains(text, Qt::CaseInsensitive))
                return false;
            if (pattern && !pattern->match(replyText).hasMatch())
                return false;
            return true;
        }
    };
    QList<Rule> rules;
};

ReplyClassifier::ReplyClassifier() = default;
ReplyClassifier::~ReplyClassifier() = default;
ReplyClassifier::ReplyClassifier(const ReplyClassifier&) = default;
ReplyClassifier& ReplyClassifier::operator=(const ReplyClassifier&) = default;

namespace {

// The line of a place in the file, for the parse error.
int lineAt(const QByteArray& data, int offset)
{
    return int(data.first(std::clamp<qsizetype>(offset, 0, data.size())).count('\n')) + 1;
}

const QSet<QString>& knownFields()
{
    static const QSet<QString> fields{
        QStringLiteral("rule"),         QStringLiteral("provider"),   QStringLiteral("code"),
        QStringLiteral("enhanced"),     QStringLiteral("text"),       QStringLiteral("pattern"),
        QStringLiteral("stages"),       QStringLiteral("action"),     QStringLiteral("waitMinutes"),
        QStringLiteral("explanation"),  QStringLiteral("source"),     QStringLiteral("note"),
        QStringLiteral("explainsOnly"), QStringLiteral("waitSeconds")};
    return fields;
}

std::optional<int> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != double(qint64(number)) || number < -1e9 || number > 1e9)
        return std::nullopt;
    return int(number);
}

} // namespace

Result<ReplyClassifier> ReplyClassifier::load(const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    QFile file(path);
    if (!file.exists())
        return failure(QStringLiteral("回复规则文件 %1 不存在。").arg(shown));
    if (!file.open(QIODevice::ReadOnly))
        return failure(
            QStringLiteral("无法读取回复规则文件 %1：%2。").arg(shown, file.errorString()));
    if (file.size() > kMaxTableSize)
        return failure(QStringLiteral("回复规则文件 %1 太大（超过 %2 KB），不像是回复规则文件。")
                           .arg(shown)
                           .arg(kMaxTableSize / 1024));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failure(
            QStringLiteral("无法读取回复规则文件 %1：%2。").arg(shown, file.errorString()));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return failure(QStringLiteral("回复规则文件 %1 不是有效的 JSON：第 %2 行，%3。")
                           .arg(shown)
                           .arg(lineAt(data, parseError.offset))
                           .arg(parseError.errorString()));
    if (!document.isObject() || !document.object().value(QStringLiteral("rules")).isArray())
        return failure(QStringLiteral("回复规则文件 %1 没有规则列表 \"rules\"。").arg(shown));

    auto table = std::make_shared<Table>();
    QSet<QString> names;
    const QJsonArray rules = document.object().value(QStringLiteral("rules")).toArray();
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const QJsonObject object = rules[i].toObject();
        const QString name = object.value(QStringLiteral("rule")).toString();
        auto fault = [&](const QString& what) {
            const QString named = name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name);
            return failure(QStringLiteral("回复规则文件 %1 的第 %2 条规则%3：%4。")
                               .arg(shown)
                               .arg(i + 1)
                               .arg(named, what));
        };
        if (!rules[i].isObject())
            return fault(QStringLiteral("不是一个对象 {…}"));
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!knownFields().contains(it.key()))
                return fault(QStringLiteral("未知的字段 \"%1\"").arg(it.key()));
        }
        auto text = [&](const QString& field, bool required) -> Result<QString> {
            const QJsonValue value = object.value(field);
            if (value.isUndefined() && !required)
                return QString();
            if (value.isUndefined())
                return fault(QStringLiteral("缺少字段 \"%1\"").arg(field));
            if (!value.isString() || value.toString().trimmed().isEmpty())
                return fault(QStringLiteral("字段 \"%1\" 应是一段不空的文字").arg(field));
            return value.toString();
        };
        Table::Rule rule;
        for (const QString& field :
             {QStringLiteral("rule"), QStringLiteral("provider"), QStringLiteral("explanation")}) {
            if (Result<QString> value = text(field, true); !value)
                return std::unexpected(value.error());
        }
        rule.name = name;
        if (names.contains(name))
            return fault(QStringLiteral("规则名与前面的规则重复"));
        names.insert(name);

        const QJsonValue code = object.value(QStringLiteral("code"));
        if (code.isUndefined())
            return fault(QStringLiteral("缺少字段 \"code\""));
        const std::optional<int> codeValue = wholeNumber(code);
        if (!codeValue || *codeValue < 400 || *codeValue > 599)
            return fault(QStringLiteral("回复代码 \"code\" 应是 400 到 599 之间的整数"));
        rule.code = *codeValue;

        Result<QString> enhanced = text(QStringLiteral("enhanced"), false);
        if (!enhanced)
            return std::unexpected(enhanced.error());
        if (!enhanced->isEmpty()) {
            rule.enhanced = parseEnhanced(*enhanced);
            if (!rule.enhanced)
                return fault(QStringLiteral("增强状态码 \"%1\" 不是 \"5.7.1\" 或 \"5.7.*\" 的形式")
                                 .arg(*enhanced));
        }

        Result<QString> match = text(QStringLiteral("text"), false);
        if (!match)
            return std::unexpected(match.error());
        rule.text = *match;
        Result<QString> pattern = text(QStringLiteral("pattern"), false);
        if (!pattern)
            return std::unexpected(pattern.error());
        if (!pattern->isEmpty()) {
            if (!rule.text.isEmpty())
                return fault(QStringLiteral("\"text\" 与 \"pattern\" 只能有一个"));
            QRegularExpression expression(*pattern, QRegularExpression::CaseInsensitiveOption);
            if (!expression.isValid())
                return fault(QStringLiteral("模式 \"%1\" 无效：%2（第 %3 个字符）")
                                 .arg(*pattern, expression.errorString())
                                 .arg(expression.patternErrorOffset() + 1));
            expression.optimize();
            rule.pattern = std::move(expression);
        }

        const QJsonValue stages = object.value(QStringLiteral("stages"));
        if (stages.isUndefined())
            return fault(QStringLiteral("缺少字段 \"stages\""));
        if (stages.toString() == u'*') {
            for (const ReplyStage stage : kStages)
                rule.stages |= stageBit(stage);
        } else if (stages.isArray() && !stages.toArray().isEmpty()) {
            for (const QJsonValue& value : stages.toArray()) {
                const auto found =
                    std::find_if(kStages.begin(), kStages.end(), [&](ReplyStage stage) {
                        return value.isString() && replyStageName(stage) == value.toString();
                    });
                if (found == kStages.end()) {
                    QStringList all;
                    for (const ReplyStage stage : kStages)
                        all << replyStageName(stage);
                    return fault(
                        QStringLiteral("未知的阶段 \"%1\"；可用的有 \"*\" 或 %2")
                            .arg(value.toVariant().toString(), all.join(QStringLiteral("、"))));
                }
                rule.stages |= stageBit(*found);
            }
        } else {
            return fault(QStringLiteral("阶段 \"stages\" 应是 \"*\" 或阶段名的列表"));
        }

        Result<QString> action = text(QStringLiteral("action"), true);
        if (!action)
            return std::unexpected(action.error());
        const auto kind = std::find_if(kActions.begin(), kActions.end(), [&](ReplyActionKind k) {
            return replyActionName(k) == *action;
        });
        if (kind == kActions.end()) {
            QStringList all;
            for (const ReplyActionKind k : kActions)
                all << replyActionName(k);
            return fault(QStringLiteral("未知的动作 \"%1\"；可用的有 %2")
                             .arg(*action, all.join(QStringLiteral("、"))));
        }
        rule.action = *kind;

        const QJsonValue explainsOnly = object.value(QStringLiteral("explainsOnly"));
        if (!explainsOnly.isUndefined() && !explainsOnly.isBool())
            return fault(QStringLiteral("\"explainsOnly\" 应是 true 或 false"));
        rule.explainsOnly = explainsOnly.toBool(false);

        const QJsonValue wait = object.value(QStringLiteral("waitMinutes"));
        const QJsonValue waitSeconds = object.value(QStringLiteral("waitSeconds"));
        if (rule.action == ReplyActionKind::WaitAndGo) {
            if (!wait.isUndefined() && !waitSeconds.isUndefined())
                return fault(QStringLiteral("\"waitMinutes\" 与 \"waitSeconds\" 只能有一个"));
            if (!waitSeconds.isUndefined()) {
                const std::optional<int> seconds = wholeNumber(waitSeconds);
                if (!seconds || *seconds < 1 || *seconds > kMaxWaitSeconds)
                    return fault(
                        QStringLiteral("等待的秒数 \"waitSeconds\" 应是 1 到 %1 之间的整数")
                            .arg(kMaxWaitSeconds));
                rule.waitSeconds = *seconds;
            } else {
                if (wait.isUndefined())
                    return fault(QStringLiteral("动作 WaitAndGo 缺少等待的分钟数 \"waitMinutes\""));
                const std::optional<int> minutes = wholeNumber(wait);
                if (!minutes || *minutes < 1 || *minutes > kMaxWaitMinutes)
                    return fault(
                        QStringLiteral("等待的分钟数 \"waitMinutes\" 应是 1 到 %1 之间的整数")
                            .arg(kMaxWaitMinutes));
                rule.waitMinutes = *minutes;
            }
        } else if (!wait.isUndefined() || !waitSeconds.isUndefined()) {
            return fault(
                wait.isUndefined()
                    ? QStringLiteral("只有动作 WaitAndGo 才有等待的秒数 \"waitSeconds\"")
                    : QStringLiteral("只有动作 WaitAndGo 才有等待的分钟数 \"waitMinutes\""));
        }
        QString explanation = object.value(QStringLiteral("explanation")).toString();
        rule.explanation =
            explanation.replace(QStringLiteral("{minutes}"), QString::number(rule.waitMinutes))
                .replace(QStringLiteral("{seconds}"), QString::number(rule.waitSeconds));
        table->rules.append(std::move(rule));
    }
    ReplyClassifier classifier;
    classifier.m_table = std::move(table);
    return classifier;
}

int ReplyClassifier::ruleCount() const
{
    return m_table ? int(m_table->rules.size()) : 0;
}

ReplyAction ReplyClassifier::classify(const SmtpReply& reply, ReplyStage stage) const
{
    if (m_table) {
        const std::optional<Enhanced> enhanced = enhancedOf(reply);
        std::optional<QString> text; // made when a rule of the code asks for it
        for (const Table::Rule& rule : m_table->rules) {
            if (rule.code != reply.code || !(rule.stages & stageBit(stage)))
                continue;
            if (!text) {
                QByteArray joined;
                for (const QByteArray& line : reply.lines) {
                    if (!joined.isEmpty())
                        joined += ' ';
                    joined += line.mid(4);
                }
                text = wireText(joined);
            }
            if (rule.matches(reply.code, enhanced, *text))
                return {rule.action, rule.waitMinutes, rule.waitSeconds,
                        rule.name,   rule.explanation, rule.explainsOnly};
        }
    }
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

QString ReplyClassifier::tableFile(const AppPaths& paths)
{
    return QDir(paths.installedFilesDir()).filePath(kTableFileName);
}

namespace {

// The table of the running program, read once.
struct Shipped {
    Shipped()
    {
        const AppPaths paths(QCoreApplication::applicationDirPath(), QString(),
                             AppPaths::Writability::ReadOnly);
        QString path = qEnvironmentVariable("TARVOLIN_SMTP_REPLIES");
        if (path.isEmpty())
            path = ReplyClassifier::tableFile(paths);
        Result<ReplyClassifier> loaded = ReplyClassifier::load(path);
        if (loaded)
            classifier = std::move(*loaded);
        else
            problem = loaded.error().text + QStringLiteral("发送按回复代码的标准含义处理。");
    }

    ReplyClassifier classifier;
    QString problem;
    std::atomic_bool told{false};
};

Shipped& shippedTable()
{
    static Shipped shipped;
    return shipped;
}

} // namespace

const ReplyClassifier& ReplyClassifier::shipped()
{
    return shippedTable().classifier;
}

QString ReplyClassifier::shippedProblem()
{
    return shippedTable().problem;
}

QString ReplyClassifier::takeShippedProblem()
{
    Shipped& table = shippedTable();
    if (table.problem.isEmpty() || table.told.exchange(true))
        return {};
    return table.problem;
}

} // namespace tarvolin
