/*
 * Turns the words of a send command into a finished send and an exit code. parseSendOptions()
 * fills a SendOptions, then runSend() merges it with the stored defaults, reads the mail and the
 * address rows, and builds a SendJob, which it writes out as files, hands to workRun() when the
 * database is Postgres, or passes to sendJob(). sendJob() drives a SendService through a
 * SendRunDriver inside a local event loop, and its lambdas share one buffer of transcript bytes.
 * Text for the user goes to two streams: results and transcript to out, errors and progress to
 * err.
 */
#include "cli/send_command.h"

#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/send_account_days.h"
#include "addressbook/shared_runs.h"
#include "cli/cli.h"
#include "cli/run_command.h"
#include "mail/commercial_mail.h"
#include "mail/mailbox_scan.h"
#include "mail/recipient_messages.h"
#include "mail/reply_classifier.h"
#include "mail/send_plan.h"
#include "mail/send_run_driver.h"
#include "mail/send_transcript.h"
#include "settings/commercial_settings.h"
#include "settings/connection_settings.h"
#include "settings/provider_profiles.h"
#include "settings/send_schedule_settings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDevice>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvolin::cli {

ListAddressSource::ListAddressSource(QStringList addresses, QString company)
    : m_addresses(std::move(addresses))
    , m_company(std::move(company))
{
}

// The selection is ignored: each address given at construction becomes one row, in the given order
// and with the same company, so ranges and conditions filter nothing here. An empty list gives an
// empty result, not a failure.
Result<QList<Recipient>> ListAddressSource::load(const SendSelection&)
{
    QList<Recipient> rows;
    rows.reserve(m_addresses.size());
    for (const QString& address : std::as_const(m_addresses))
        rows.append({0, address, m_company, {}});
    return rows;
}

CommandLinePasswordSource::CommandLinePasswordSource(QString variable, SecretStore* store)
    : m_variable(std::move(variable))
    , m_store(store)
{
}

// Answers through done exactly once on each path, before returning. The environment variable comes
// first and the password store second; a failure with the variable is reported at once and does
// not fall back to the store.
void CommandLinePasswordSource::findPassword(const SendSettings& settings, QObject*, Done done)
{
    const QString key = secretKey(settings.server, settings.port, settings.user);
    // An empty m_for lets the variable serve any account. Otherwise it serves the one account
    // whose key equals m_for, and other accounts fall through to the store, so one account's
    // password is not offered to another's server.
    if (!m_variable.isEmpty() && (m_for.isEmpty() || m_for == key)) {
        // The bytes need a name of their own because constData() points into them in both calls
        // below.
        const QByteArray name = m_variable.toLocal8Bit();
        // Only an unset variable is an error; one that is set but empty passes this test and
        // yields an empty password.
        if (!qEnvironmentVariableIsSet(name.constData()))
            return done(failure(QStringLiteral("环境变量 %1 没有设置").arg(m_variable)));
        return done(std::optional(qEnvironmentVariable(name.constData())));
    }
    // Having no store at all becomes the same kind of error as a store that cannot be read, so
    // both end in the message that suggests --password-env.
    const SecretRead secret =
        m_store ? readSecret(*m_store, key) : failure(QStringLiteral("没有密码库"));
    if (!secret)
        return done(failure(QStringLiteral("系统密码库不可用 (%1); 请用 --password-env VAR")
                                .arg(secret.error().text)));
    // Here the store was readable but holds nothing under this key. That is told apart from a
    // failed read because the user can cure it by saving the password.
    if (!*secret)
        return done(
            failure(QStringLiteral(
                        "系统密码库中没有 %1 的密码; 请在窗口中保存密码, 或用 --password-env VAR")
                        .arg(key)));
    done(*secret);
}

// Builds the connection in layers: the server and connection from the options where given, else
// from the stored defaults, then the limits. Fails on an unreadable certificate file, on account
// limits that cannot be read, or when the merged limits contradict each other; it opens no
// connection itself.
Result<SendSettings> commandSendSettings(const SendOptions& options, const SendDefaults& stored,
                                         const SendServices& services)
{
    SendSettings settings =
        sendSettingsFor(options.server.isEmpty() ? stored.server : options.server,
                        changedConnection(stored.connection, options.connection));
    settings.timeouts = services.timeouts;
    settings.localName = services.localName;
    if (!options.caFile.isEmpty()) {
        settings.extraCaCertificates = QSslCertificate::fromPath(options.caFile);
        // fromPath() returns an empty list both for a file it cannot read and for one without a
        // certificate, so an empty list is the sign of either.
        if (settings.extraCaCertificates.isEmpty())
            return failure(QStringLiteral("无法读取证书文件 %1").arg(options.caFile));
    }
    // The lowest layer of the limits: it stands as it is when there is no settings store, and is
    // otherwise the fallback handed to accountSendLimits().
    settings.limits = stored.limits;
    if (services.settings) {
        const Result<SendLimits> limits =
            accountSendLimits(*services.settings, settings.server, settings.user, stored.limits);
        if (!limits)
            return failure(limits.error().text);
        settings.limits = *limits;
    }
    // The options given override the account's limits one by one.
    options.limits.applyTo(settings.limits);
    // Checked after all layers are merged, since values that are fine alone can clash together,
    // such as a minimum gap from one layer and a maximum from another.
    if (const std::optional<QString> problem = settings.limits.problem())
        return failure(*problem);
    return settings;
}

namespace {

// The options of the pace, each with the limit it sets.
struct LimitOption {
    const char16_t* name;
    // A pointer to member, so that one loop in parseSendOptions() can store the value of each
    // option in its own field.
    std::optional<qint64> SendLimitOptions::*member;
};
// parseSendOptions() walks this table twice, first to register the options and then to read them.
// A new limit of this kind needs a row here, a line in SendLimitOptions::applyTo() and its text in
// sendLimitUsage().
constexpr LimitOption kLimitOptions[] = {
    {u"messages-per-connection", &SendLimitOptions::messagesPerConnection},
    {u"recipients-per-connection", &SendLimitOptions::recipientsPerConnection},
    {u"messages-per-minute", &SendLimitOptions::messagesPerMinute},
    {u"recipients-per-minute", &SendLimitOptions::recipientsPerMinute},
    {u"messages-per-hour", &SendLimitOptions::messagesPerHour},
    {u"recipients-per-hour", &SendLimitOptions::recipientsPerHour},
    {u"messages-per-day", &SendLimitOptions::messagesPerDay},
    {u"recipients-per-day", &SendLimitOptions::recipientsPerDay},
    {u"connections", &SendLimitOptions::connections},
};

// A count beyond any limit stands for the largest, which problem() refuses.
qint64 clampedCount(const QString& digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // The caller's pattern has let through only digits with an optional minus sign, so a failed
    // conversion means a number out of range: 99999999999999999999 becomes 9223372036854775807.
    return ok ? value : std::numeric_limits<qint64>::max();
}

// Reads the four schedule options into options->schedule, one after the other. On false, error
// holds the text and the schedule may be partly changed, so the caller must not go on with these
// options.
bool parseScheduleOptions(const QCommandLineParser& parser, const QCommandLineOption& startAt,
                          const QCommandLineOption& hours, const QCommandLineOption& days,
                          const QCommandLineOption& workingDays, SendOptions* options,
                          QString* error)
{
    SendSchedule& schedule = options->schedule;
    if (parser.isSet(startAt)) {
        const QString text = parser.value(startAt).trimmed();
        QDateTime at;
        // The first format that matches the whole text wins. A time with a T and no seconds fails
        // the first two and is taken by the third. The result is in local time, as the usage text
        // promises.
        for (const QString& format :
             {QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
              QStringLiteral("yyyy-MM-dd'T'HH:mm"), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")}) {
            at = QDateTime::fromString(text, format);
            if (at.isValid())
                break;
        }
        if (!at.isValid()) {
            *error = QStringLiteral("--start-at 应写成 \"YYYY-MM-DD HH:MM\" (本地时间): %1")
                         .arg(parser.value(startAt));
            return false;
        }
        schedule.startAt = at;
    }
    if (parser.isSet(hours)) {
        const auto span = parseAllowedHours(parser.value(hours));
        if (!span) {
            *error = QStringLiteral("--hours 应写成 开始-结束, 如 9:00-17:00: %1")
                         .arg(parser.value(hours));
            return false;
        }
        schedule.from = span->first;
        schedule.to = span->second;
    }
    // Both options write schedule.days, so giving both is refused instead of letting one silently
    // win.
    if (parser.isSet(days) && parser.isSet(workingDays)) {
        *error = QStringLiteral("--days 和 --working-days 只能用一个");
        return false;
    }
    if (parser.isSet(days)) {
        const std::optional<quint8> allowed = parseAllowedDays(parser.value(days));
        if (!allowed) {
            *error = QStringLiteral("--days 应写成 1-5 或 1,3,5 (1 为周一, 7 为周日): %1")
                         .arg(parser.value(days));
            return false;
        }
        schedule.days = *allowed;
    }
    if (parser.isSet(workingDays))
        schedule.days = SendSchedule::kWorkingDays;
    // Looks at the schedule as a whole, after its parts have been parsed one by one.
    if (const std::optional<QString> problem = schedule.problem()) {
        *error = *problem;
        return false;
    }
    // One option is enough to set this, and runSend() then does not read the saved schedule at
    // all. With --hours alone, the saved start time and weekdays therefore do not apply either.
    options->scheduleGiven = parser.isSet(startAt) || parser.isSet(hours) || parser.isSet(days) ||
                             parser.isSet(workingDays);
    return true;
}

// Runs the mailbox scan as its own command on the database of the send. runSend() calls this
// before it loads the rows, so that what the scan changes in the database is there when they are
// read.
void scanBeforeSend(const SendOptions& options, const QString& database,
                    const SendServices& services, QTextStream& out, QTextStream& err)
{
    out << mailboxscantext::kBeforeSend << u'\n';
    // Flushed before the scan begins, so that the user sees what the program is busy with while
    // the mailbox is read.
    out.flush();
    // scanArguments already has the names that the scan command knows, because parseSendOptions()
    // took off the "imap-" prefix.
    const QStringList arguments =
        QStringList{QStringLiteral("scan"), QStringLiteral("--db"), database} +
        options.scanArguments;
    // Having no scan function counts as a failed scan and leads to the same line as one that went
    // wrong.
    const int scanned =
        services.scanMailbox ? services.scanMailbox(arguments, out, err) : kExitFailure;
    // What the scan could not read is said; the send goes on all the same,
    // with the list as it stands.
    if (scanned != kExitOk)
        out << mailboxscantext::kBeforeSendNotDone << u'\n';
    out.flush();
}

} // namespace

// Changes just the limits that have an option and leaves the others as they came. That lets
// parseSendOptions() try the options on default limits and commandSendSettings() lay them over
// those of the account.
void SendLimitOptions::applyTo(SendLimits& limits) const
{
    // Clamps before narrowing, so that a huge count stays huge for the later check. A plain cast
    // would turn 4294967297 into 1, a valid-looking limit; this gives 2147483647.
    const auto toInt = [](qint64 value) {
        return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max()));
    };
    if (messagesPerConnection)
        limits.messagesPerConnection = toInt(*messagesPerConnection);
    if (recipientsPerConnection)
        limits.recipientsPerConnection = toInt(*recipientsPerConnection);
    if (messagesPerMinute)
        limits.perMinute.messages = *messagesPerMinute;
    if (recipientsPerMinute)
        limits.perMinute.recipients = *recipientsPerMinute;
    if (messagesPerHour)
        limits.perHour.messages = *messagesPerHour;
    if (recipientsPerHour)
        limits.perHour.recipients = *recipientsPerHour;
    if (messagesPerDay)
        limits.perDay.messages = *messagesPerDay;
    if (recipientsPerDay)
        limits.perDay.recipients = *recipientsPerDay;
    // The two ends come as a pair, so an option never replaces one end and leaves the other from
    // the account.
    if (gapMs) {
        limits.gapMinMs = toInt(gapMs->first);
        limits.gapMaxMs = toInt(gapMs->second);
    }
    if (connections)
        limits.connections = toInt(*connections);
}

// Kept apart from sendUsage(), which joins it in. The names here are plain text that nothing ties
// to kLimitOptions or --gap, so a renamed option must be changed in both places.
QString sendLimitUsage()
{
    return QStringLiteral(
        "发送速度 (按服务商的限制; 0 为不限; 超过时等待、重新连接或暂停到第二天):\n"
        "  --messages-per-connection N    每个连接最多 N 封邮件, 之后重新连接\n"
        "  --recipients-per-connection N  每个连接最多 N 个收件人, 之后重新连接\n"
        "  --messages-per-minute N        任意一分钟内最多 N 封邮件\n"
        "  --recipients-per-minute N      任意一分钟内最多 N 个收件人\n"
        "  --messages-per-hour N          任意一小时内最多 N 封邮件\n"
        "  --recipients-per-hour N        任意一小时内最多 N 个收件人\n"
        "  --messages-per-day N           每天 (本地时间) 最多 N 封邮件\n"
        "  --recipients-per-day N         每天最多 N 个收件人; 达到后发送暂停,\n"
        "                                 第二天用 tarvolin-cli run resume 继续\n"
        "  --gap MIN-MAX                  两封邮件之间随机间隔 MIN 到 MAX 秒 (如 5-15, 或 10)\n"
        "  --connections N                每个接收人一封邮件时, 同时用 N 个连接发送 (1 到 8,\n"
        "                                 默认 1); 以上限制对所有连接合计, 每个连接的限制\n"
        "                                 对每个连接\n");
}

QString sendScheduleUsage()
{
    return QStringLiteral(
        "发送时间 (本地时间; 与发送任务一起保存, run resume 也按它发送):\n"
        "  --start-at \"YYYY-MM-DD HH:MM\"  不早于这个时间开始发送 (可带秒: HH:MM:SS)\n"
        "  --hours FROM-TO                只在每天的 FROM 到 TO 之间发送, 如 9:00-17:00;\n"
        "                                 TO 早于 FROM 时跨过午夜, 如 22:00-6:00; 0-24 为全天\n"
        "  --days LIST                    只在一周中的这些天发送: 1 为周一, 7 为周日,\n"
        "                                 如 1-5 或 1,3,5\n"
        "  --working-days                 同 --days 1-5\n"
        "  不在允许的时间内时发送任务暂停 (退出码 3), 并说明何时可以继续;\n"
        "  发送中到了允许时间的结束, 发完正在发送的那封邮件后暂停。\n");
}

// Printed to out for --help, and to err after bad arguments or a missing --mail. The defaults,
// ranges and exit codes it names are written out by hand and have to follow the code.
QString sendUsage()
{
    return QStringLiteral(
               "用法: tarvolin-cli send [选项]\n"
               "\n"
               "把一个邮件文档发送到地址库中的地址, 与窗口的发送完全相同。服务器、发件人和公司\n"
               "取自 email.ini, 地址库取自窗口当前使用的数据库, 除非选项另有指定。\n"
               "\n"
               "选项:\n"
               "  --mail FILE            要发送的邮件: 邮件文档 FILE.tvl, 或邮件文件 FILE.eml\n"
               "                         (HTML、纯文本、图片和附件; 发件人和公司未指定时取自它)\n"
               "  --db FILE              地址库文件\n"
               "  --server HOST          SMTP 服务器\n"
               "  --port N               服务器端口 (默认取自 email.ini, 否则按加密方式 "
               "25/587/465)\n"
               "  --security MODE        加密方式: none, starttls 或 ssl (默认取自 email.ini)\n"
               "  --user NAME            登录名 (默认取自 email.ini; 空则不登录)\n"
               "  --password-env VAR     从环境变量 VAR 读取密码; 不指定时从系统密码库读取\n"
               "  --profile ID           按服务商配置发送: 服务器、端口和加密方式取自配置 (可再用\n"
               "                         --server、--port、--security 改); "
               "发送限制按顺序取自选项、\n"
               "                         窗口 发送限制… 中为帐号保存的、配置的默认限制。ID: qq,\n"
               "                         exmail, 163, 126, aliyun-qiye, aliyun-directmail, gmail,\n"
               "                         outlook, other (见 providers.json)\n"
               "  --ca-file FILE.pem     除系统证书外, 另外信任的证书颁发机构\n"
               "  --recipients-per-message N\n"
               "                         一封邮件最多发给 N 个接收人 (1 到 10000; 默认取自 "
               "email.ini,\n"
               "                         否则 100); 服务器声明了上限 (LIMITS RCPTMAX) "
               "时按服务器的\n"
               "  --from ADDR            发件人地址\n"
               "  --company NAME         发件人公司 (显示名)\n"
               "  --range FIRST-LAST     只发送第 FIRST 到第 LAST 条记录\n"
               "  --email TEXT           条件: 邮件地址\n"
               "  --company-match TEXT   条件: 公司\n"
               "  --product TEXT         条件: 经营范围\n"
               "  --fuzzy                条件按包含的文字匹配, 而不是完全相同\n"
               "  --each                 每个接收人一封邮件 (收件人是他自己, 字段按他的值填写);\n"
               "                         主题或正文中有字段 (如 {公司名称|贵公司}) 时也是如此\n"
               "  --dry-run DIR          不发送: 把所选各行的邮件写成 DIR 中的 .eml 文件\n"
               "  --skip-empty           跳过没有默认值的字段为空的行 (逐行列出)\n"
               "  --allow-empty          这些行照样发送; 两者都不指定时拒绝发送\n"
               "  --commercial           广告邮件: 主题要以“广告”或“AD”开头, 页脚 (发件人的名称、\n"
               "                         联系方式和退订办法, 见 tarvolin-cli commercial) 加在正文\n"
               "                         的最后, 邮件带 List-Unsubscribe 头; 缺少的拒绝发送\n"
               "  --add-ad-label         主题没有“广告”或“AD”时, 在前面加上“广告：”\n"
               "  --scan-first           发送前读取退信: 先只读地扫描发件人的邮箱 (同\n"
               "                         tarvolin-cli mailbox scan), 把退信和退订加入屏蔽名单;\n"
               "                         邮箱用 --imap-server HOST, --imap-port N,\n"
               "                         --imap-security ssl|starttls, --imap-user NAME,\n"
               "                         --imap-mailbox NAME, --imap-password-env VAR,\n"
               "                         --imap-ca-file FILE 指定。扫描失败只是警告, 照样发送\n"
               "  --attachment-dir DIR   每位接收人自己的附件 (邮件的附件字段) 所在的文件夹;\n"
               "                         默认为邮件文件所在的文件夹\n"
               "  --allow-large          邮件超过服务商的大小限制 (未知时 20 MB) 时照样发送;\n"
               "                         不指定时拒绝发送\n"
               "  --help                 显示本说明\n"
               "\n") +
           sendLimitUsage() + QStringLiteral("\n") + sendScheduleUsage() +
           QStringLiteral(
               "\n"
               "发送前, 有发送限制或发送时间使发送变慢时, 先写出一行计划: \"按此速度,\n"
               "最后一个收件人将在 12月28日 星期一 15:40 发出\"。\n"
               "通信记录写到标准输出; 标准错误是终端时, 另有一行进度。\n"
               "退出码: 0 服务器接受了全部接收人和邮件; 1 有接收人被拒绝; 2 发送失败\n"
               "或参数错误; 3 发送任务暂停 (未到开始时间、不在允许的发送时间内, 或达到\n"
               "当天的限制), 输出的最后一行说明何时可以用 tarvolin-cli run resume 继续。\n");
}

// Checks the arguments without touching the database or the mail. On false, error holds the
// message and options may be half filled. The help flag does not cut the checks short: --help
// together with --port 0 is still an error. A missing --mail is left to runSend(), so that --help
// works alone.
bool parseSendOptions(const QStringList& arguments, SendOptions* options, QString* error)
{
    QCommandLineParser parser;
    // Makes -port 25 mean the same as --port 25. Without it, Qt would read a single dash as a
    // group of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption db(QStringLiteral("db"), {}, QStringLiteral("FILE"));
    const QCommandLineOption mail(QStringLiteral("mail"), {}, QStringLiteral("FILE"));
    const QCommandLineOption server(QStringLiteral("server"), {}, QStringLiteral("HOST"));
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    const QCommandLineOption from(QStringLiteral("from"), {}, QStringLiteral("ADDR"));
    const QCommandLineOption company(QStringLiteral("company"), {}, QStringLiteral("NAME"));
    const QCommandLineOption range(QStringLiteral("range"), {}, QStringLiteral("FIRST-LAST"));
    const QCommandLineOption email(QStringLiteral("email"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption companyMatch(QStringLiteral("company-match"), {},
                                          QStringLiteral("TEXT"));
    const QCommandLineOption product(QStringLiteral("product"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption fuzzy(QStringLiteral("fuzzy"));
    const QCommandLineOption security(QStringLiteral("security"), {}, QStringLiteral("MODE"));
    const QCommandLineOption user(QStringLiteral("user"), {}, QStringLiteral("NAME"));
    const QCommandLineOption passwordEnv(QStringLiteral("password-env"), {}, QStringLiteral("VAR"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), {}, QStringLiteral("FILE"));
    const QCommandLineOption recipients(QStringLiteral("recipients-per-message"), {},
                                        QStringLiteral("N"));
    const QCommandLineOption profile(QStringLiteral("profile"), {}, QStringLiteral("ID"));
    // A password on the command line is visible to every user of the
    // machine (ps, /proc) and lands in shell histories.
    for (const QString& argument : arguments) {
        // Looked for before parse(), which has no such option and would only call it unknown
        // instead of naming the ways that work. The single-dash form is included because the
        // parser mode above treats it like the long one.
        if (argument == u"--password" || argument.startsWith(QStringLiteral("--password=")) ||
            argument == u"-password") {
            *error = QStringLiteral("密码不能写在命令行上; 请用 --password-env VAR 或系统密码库");
            return false;
        }
    }
    const QCommandLineOption help(QStringLiteral("help"));
    const QCommandLineOption each(QStringLiteral("each"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"), {}, QStringLiteral("DIR"));
    const QCommandLineOption skipEmpty(QStringLiteral("skip-empty"));
    const QCommandLineOption allowEmpty(QStringLiteral("allow-empty"));
    const QCommandLineOption attachmentDir(QStringLiteral("attachment-dir"), {},
                                           QStringLiteral("DIR"));
    const QCommandLineOption allowLarge(QStringLiteral("allow-large"));
    parser.addOptions({each, dryRun, skipEmpty, allowEmpty, attachmentDir, allowLarge});
    const QCommandLineOption commercial(QStringLiteral("commercial"));
    const QCommandLineOption addAdLabel(QStringLiteral("add-ad-label"));
    parser.addOptions({commercial, addAdLabel});
    const QCommandLineOption scanFirst(QStringLiteral("scan-first"));
    parser.addOption(scanFirst);
    // The mailbox of --scan-first, with the options of "mailbox scan".
    static const char* const kScanOptions[] = {"server",       "port",    "security", "user",
                                               "password-env", "ca-file", "mailbox"};
    // Built in the order of kScanOptions; the loop further down relies on the same index meaning
    // the same option in both.
    QList<QCommandLineOption> scanOptions;
    for (const char* name : kScanOptions)
        scanOptions.append(QCommandLineOption(QStringLiteral("imap-") + QLatin1StringView(name), {},
                                              QStringLiteral("VALUE")));
    parser.addOptions(scanOptions);
    parser.addOptions({db, mail, server, port, from, company, range, email, companyMatch, product,
                       fuzzy, help, security, user, passwordEnv, caFile, recipients, profile});
    const QCommandLineOption gap(QStringLiteral("gap"), {}, QStringLiteral("MIN-MAX"));
    parser.addOption(gap);
    const QCommandLineOption startAt(QStringLiteral("start-at"), {}, QStringLiteral("TIME"));
    const QCommandLineOption hours(QStringLiteral("hours"), {}, QStringLiteral("FROM-TO"));
    const QCommandLineOption days(QStringLiteral("days"), {}, QStringLiteral("LIST"));
    const QCommandLineOption workingDays(QStringLiteral("working-days"));
    parser.addOptions({startAt, hours, days, workingDays});
    for (const LimitOption& limit : kLimitOptions)
        parser.addOption(
            QCommandLineOption(QString::fromUtf16(limit.name), {}, QStringLiteral("N")));
    // parse() takes the first element as the program name and skips it, so "send" fills that place
    // and the real arguments start after it.
    if (!parser.parse(QStringList{QStringLiteral("send")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Every value belongs to an option, so a leftover word is a mistake, often missing quotes:
    // --company Foo Bar leaves Bar here.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("多余的参数: %1").arg(parser.positionalArguments().join(u' '));
        return false;
    }
    options->help = parser.isSet(help);
    options->each = parser.isSet(each);
    options->commercial = parser.isSet(commercial);
    options->addAdLabel = parser.isSet(addAdLabel);
    // The label is added by commercialSendMail(), which runs only for a commercial mail. Without
    // this check the option would be ignored without a word.
    if (options->addAdLabel && !options->commercial) {
        *error = QStringLiteral("--add-ad-label 只用于广告邮件 (--commercial)");
        return false;
    }
    options->scanFirst = parser.isSet(scanFirst);
    // Rewrites the options for the scan command: --imap-port 993 is stored as the two words --port
    // and 993.
    for (qsizetype i = 0; i < scanOptions.size(); ++i) {
        if (parser.isSet(scanOptions[i]))
            options->scanArguments << QStringLiteral("--") + QLatin1StringView(kScanOptions[i])
                                   << parser.value(scanOptions[i]);
    }
    if (!options->scanArguments.isEmpty() && !options->scanFirst) {
        *error = QStringLiteral("--imap-… 选项只和 --scan-first 一起使用");
        return false;
    }
    options->dryRun = parser.value(dryRun);
    // An empty dryRun means a real send in runSend(). An option given with an empty value, perhaps
    // from an unset shell variable, must therefore stop here, or the mail would go out instead of
    // into a folder.
    if (parser.isSet(dryRun) && options->dryRun.isEmpty()) {
        *error = QStringLiteral("--dry-run 需要一个文件夹");
        return false;
    }
    options->attachmentFolder = parser.value(attachmentDir);
    // An empty folder stands for the mail file's own folder later on, so an empty value is refused
    // instead of quietly meaning that default.
    if (parser.isSet(attachmentDir) && options->attachmentFolder.isEmpty()) {
        *error = QStringLiteral("--attachment-dir 需要一个文件夹");
        return false;
    }
    options->allowLarge = parser.isSet(allowLarge);
    if (parser.isSet(skipEmpty) && parser.isSet(allowEmpty)) {
        *error = QStringLiteral("--skip-empty 和 --allow-empty 不能同时使用");
        return false;
    }
    if (parser.isSet(skipEmpty))
        options->emptyFields = SendOptions::EmptyFields::Skip;
    else if (parser.isSet(allowEmpty))
        options->emptyFields = SendOptions::EmptyFields::Allow;
    options->database = parser.value(db);
    options->mailFile = parser.value(mail);
    options->server = parser.value(server);
    options->from = parser.value(from);
    options->company = parser.value(company);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        // The range is tested on the wide type before the cast: 65536 would turn into 0 as a
        // quint16. Negative numbers and other text already fail in toUInt().
        if (!ok || value == 0 || value > 65535) {
            *error = QStringLiteral("端口必须是 1 到 65535 之间的数: %1").arg(parser.value(port));
            return false;
        }
        options->connection.port = quint16(value);
    }
    if (parser.isSet(recipients)) {
        // Assigned only when the option is given, so that otherwise the stored value stays in
        // force. An empty result after parsing means the text was wrong or out of range.
        options->connection.recipientsPerMessage =
            parseRecipientsPerMessage(parser.value(recipients));
        if (!options->connection.recipientsPerMessage) {
            *error = QStringLiteral("每封邮件接收人数必须是 1 到 %1 之间的数: %2")
                         .arg(kMaxRecipientsPerMessage)
                         .arg(parser.value(recipients));
            return false;
        }
    }
    for (const LimitOption& limit : kLimitOptions) {
        const QString name = QString::fromUtf16(limit.name);
        if (!parser.isSet(name))
            continue;
        // A minus sign is let through on purpose, leaving negative values to the range checks
        // after the loop; this message is for text that is no whole number.
        static const QRegularExpression count(QStringLiteral("^\\s*(-?\\d+)\\s*$"));
        const QRegularExpressionMatch m = count.match(parser.value(name));
        if (!m.hasMatch()) {
            *error = QStringLiteral("--%1 应为整数 (0 为不限): %2").arg(name, parser.value(name));
            return false;
        }
        options->limits.*limit.member = clampedCount(m.captured(1));
    }
    // For the other limits 0 means no limit, but a send needs at least one connection, so 0 is
    // refused here. The check comes ahead of the general one below so that the message can quote
    // what was typed.
    if (const std::optional<qint64> connections = options->limits.connections;
        connections && (*connections < 1 || *connections > kMaxSendConnections)) {
        *error = QStringLiteral("--connections 应为 1 到 %1 之间的整数: %2")
                     .arg(kMaxSendConnections)
                     .arg(parser.value(QStringLiteral("connections")));
        return false;
    }
    if (parser.isSet(gap)) {
        // Takes one number, or two joined by a dash, each with up to nine digits and three
        // decimals. The name hides the --range option within this block only; the option is used
        // again further down.
        static const QRegularExpression range(QStringLiteral(
            "^\\s*(\\d{1,9}(?:\\.\\d{1,3})?)\\s*(?:-\\s*(\\d{1,9}(?:\\.\\d{1,3})?)\\s*)?$"));
        const QRegularExpressionMatch m = range.match(parser.value(gap));
        if (!m.hasMatch()) {
            *error = QStringLiteral("--gap 应写成 MIN-MAX 秒 (如 5-15) 或一个秒数: %1")
                         .arg(parser.value(gap));
            return false;
        }
        // Rounds instead of cutting off, because decimals are not exact in a double: 1.005 times
        // 1000 comes out just below 1005 and would be cut to 1004. Three decimals at most mean
        // that no finer part is lost.
        const auto ms = [](const QString& seconds) {
            return qint64(std::llround(seconds.toDouble() * 1000));
        };
        const qint64 low = ms(m.captured(1));
        // "5-15" gives 5000 and 15000; "10" gives 10000 for both ends, a fixed gap. The ends are
        // not put in order here.
        options->limits.gapMs = {low, m.captured(2).isEmpty() ? low : ms(m.captured(2))};
    }
    // Tries the options on default limits, so that a bad value is reported as an argument error
    // before any file is read. commandSendSettings() checks again once the limits of the account
    // are merged in.
    SendLimits given;
    options->limits.applyTo(given);
    if (const std::optional<QString> problem = given.problem()) {
        *error = *problem;
        return false;
    }
    if (!parseScheduleOptions(parser, startAt, hours, days, workingDays, options, error))
        return false;
    if (parser.isSet(security)) {
        options->connection.security = securityFromKey(parser.value(security));
        if (!options->connection.security) {
            *error = QStringLiteral("加密方式应为 none, starttls 或 ssl: %1")
                         .arg(parser.value(security));
            return false;
        }
    }
    if (parser.isSet(user))
        options->connection.user = parser.value(user).trimmed();
    options->passwordVariable = parser.value(passwordEnv);
    options->profile = parser.value(profile).trimmed();
    options->caFile = parser.value(caFile);
    if (parser.isSet(range)) {
        static const QRegularExpression pattern(
            QStringLiteral("^\\s*(\\d{1,9})\\s*-\\s*(\\d{1,9})\\s*$"));
        const QRegularExpressionMatch m = pattern.match(parser.value(range));
        // Text that does not match becomes 0, which the test below refuses along with a real 0, so
        // one message covers both. Nine digits at most keep toInt() from overflowing. "5-3" fails
        // because the last is below the first.
        const int first = m.hasMatch() ? m.captured(1).toInt() : 0;
        const int last = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (first < 1 || last < first) {
            *error = QStringLiteral("范围应写成 FIRST-LAST, 1 <= FIRST <= LAST: %1")
                         .arg(parser.value(range));
            return false;
        }
        options->selection.rows.first = first;
        options->selection.rows.last = last;
    }
    options->selection.rows.content.email = parser.value(email);
    // This is a condition on the recipients' company; the sender's own company name came from
    // --company above.
    options->selection.rows.content.company = parser.value(companyMatch);
    options->selection.rows.content.product = parser.value(product);
    options->selection.rows.content.fuzzy = parser.isSet(fuzzy);
    return true;
}

// Supplies the starting count for a daily limit. If the database cannot be opened or read, it
// warns on err and returns an empty count, so the send is not stopped by it.
DayCount accountSentToday(const SendSettings& settings, const QString& sender,
                          const DatabaseLocation& location, QTextStream& err)
{
    // The count matters only against a daily limit, so without one the database is not opened at
    // all.
    if (!settings.limits.perDay.any() || location.path.isEmpty())
        return {};
    // Read once, so that the count asked for and the date returned with it belong to the same day
    // even if midnight passes in between.
    const QDate today = QDate::currentDate();
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    // A failed open is turned into the result type of the read, so that the one check below
    // handles both errors.
    const Result<AccountDayCount> count =
        database ? readAccountDay(**database,
                                  sendAccountKey(settings.server, settings.user, sender), today)
                 : Result<AccountDayCount>(std::unexpected(database.error()));
    if (!count) {
        err << QStringLiteral("无法读出今天已发送的数量: ") << count.error().text << u'\n';
        return {};
    }
    return {today, count->messages, count->recipients};
}

// Tells whether a send begun now would have to pause at once, without sending anything: it puts
// the limits, the schedule and today's count into a fresh pacer and asks for its first decision.
// They must all be set before next(), which decides from them.
std::optional<PaceDecision> pauseAtStart(const SendSettings& settings, const SendSchedule& schedule,
                                         const DayCount& sentToday)
{
    SendPacer pacer;
    pacer.setLimits(settings.limits);
    pacer.setSchedule(schedule);
    pacer.setSentToday(sentToday);
    const PaceDecision decision = pacer.next();
    // Shorter waits are not a reason to hold back the start, so any other decision returns
    // nothing.
    if (decision.kind != PaceDecision::Kind::PauseForDay)
        return std::nullopt;
    return decision;
}

QString pausedLine(qint64 run, const QDateTime& until, const QString& reason)
{
    // The time and the reason go in with one arg() call, so a "%1" inside either text is not
    // mistaken for a place to fill.
    return QStringLiteral("发送任务 %1 将于 %2 继续：%3")
        .arg(run)
        .arg(planTimeText(until, QDateTime::currentDateTime()), reason);
}

// Says when the last recipient will be reached, if planLine() has something to say. The estimate
// uses this one account, even when the run may later move on to further ones.
void writePlanLine(QTextStream& out, qint64 recipients, const SendSettings& settings,
                   const SendSchedule& schedule, const DayCount& sentToday)
{
    if (const std::optional<QString> line = planLine(recipients, {{settings.limits, sentToday}},
                                                     schedule, QDateTime::currentDateTime()))
        out << *line << u'\n';
    out.flush();
}

namespace {

// The mail of a commercial send: the label put in front when asked for, the
// checks (what is missing stops the send), the reminder about the refusal
// address, and the footer and refusal address added.
Result<MailContent> commercialSendMail(MailContent mail, const CommercialSettings& settings,
                                       const SendOptions& options, const SendServices& services,
                                       const QString& database, QTextStream& out)
{
    // Has to come before commercialProblems(), which would otherwise report the missing label that
    // the user has just asked to be added. A subject that already carries one is left alone.
    if (options.addAdLabel && !hasAdLabel(mail.subject)) {
        mail.subject = withAdLabel(mail.subject);
        out << QStringLiteral("主题前已加上“广告”: %1\n").arg(mail.subject);
    }
    // The footer's fields are checked against the database's when they can
    // be read; else the send's own reading of the fields tells.
    std::optional<QStringList> known;
    // When the names cannot be read, known stays unset, which is different from an empty list that
    // would say the database has no fields.
    if (!database.isEmpty()) {
        if (Result<QStringList> names = fieldNames({database, services.connect}); names)
            known = std::move(*names);
    }
    if (const QList<CommercialProblem> problems = commercialProblems(mail, settings, known);
        !problems.isEmpty()) {
        QString text = QStringLiteral("不能发送广告邮件:\n") + problemsText(problems);
        // The two hints are independent: this one answers a missing label, the next one any other
        // problem. A mail with both kinds gets both.
        if (std::any_of(problems.begin(), problems.end(), [](const CommercialProblem& problem) {
                return problem.kind == CommercialProblem::Kind::NoLabel;
            }))
            text += QStringLiteral("\n(用 --add-ad-label 在主题前加上“广告：”)");
        if (std::any_of(problems.begin(), problems.end(), [](const CommercialProblem& problem) {
                return problem.kind != CommercialProblem::Kind::NoLabel;
            }))
            text += QStringLiteral("\n(页脚和退订地址用 tarvolin-cli commercial 设置)");
        return failure(text);
    }
    out << refusalReminder(settings.refusalFor(mail.sender)) << u'\n';
    out.flush();
    // The footer is added last, so the checks above have judged the mail as the user wrote it.
    return commercialContent(mail, settings);
}

// The rows whose mail would have a gap, as the refusal lists them: the
// first few, then how many more.
void writeEmptyFieldRows(QTextStream& err, const std::vector<EmptyFieldRow>& gaps)
{
    constexpr std::size_t kShown = 20;
    // With 23 rows, 20 are listed and the line below reports 3 more; with exactly 20 that line is
    // left out.
    for (std::size_t i = 0; i < gaps.size() && i < kShown; ++i) {
        err << emptyFieldsLine(gaps[i]) << u'\n';
    }
    if (gaps.size() > kShown)
        err << QStringLiteral("…… 另有 %1 行\n").arg(gaps.size() - kShown);
}

// The recipients without the rows of gaps, each left out said on out.
QList<Recipient> withoutRows(const QList<Recipient>& recipients,
                             const std::vector<EmptyFieldRow>& gaps, QTextStream& out)
{
    for (const EmptyFieldRow& gap : gaps)
        out << QStringLiteral("跳过") << emptyFieldsLine(gap) << u'\n';
    // The qualified name picks the function of the outer namespace, which does the removing; this
    // one adds the lines on out.
    return tarvolin::withoutRows(recipients, gaps);
}

} // namespace

// Writes one file for each recipient and returns how many were written. A recipient whose message
// cannot be built is reported and counted apart, while a file that cannot be written ends the work
// and leaves the earlier files in the folder.
Result<qsizetype> writeDryRun(const SendJob& job, const QString& folder, QTextStream& out)
{
    if (!QDir().mkpath(folder))
        return failure(QStringLiteral("无法创建文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    const QDir dir(folder);
    // The width of the largest row number, passed on for the file names: 250 recipients give 3.
    const int digits = int(QString::number(job.recipients.size()).size());
    MessageOptions options;
    options.eightBitMime = true; // a file holds 8bit text as it is
    qsizetype written = 0;
    qsizetype refused = 0;
    // Without each their own, every recipient gets the one message to all.
    const QByteArray toAll = job.each        ? QByteArray()
                             : job.richToAll ? job.richToAll->messageToAll(job.mail, options).bytes
                                             : buildMessageFile(job.mail, options);
    for (qsizetype row = 0; row < job.recipients.size(); ++row) {
        const Recipient& recipient = job.recipients.at(row);
        const Result<QByteArray> own =
            job.each ? job.each->recipientFile(job.mail, recipient, options) : toAll;
        if (!own) {
            // As the send would: that recipient alone gets no message.
            out << QStringLiteral("第 %1 行 %2: %3\n")
                       .arg(row + 1)
                       .arg(recipient.address, own.error().text);
            ++refused;
            continue;
        }
        const QByteArray& bytes = *own;
        // The number is the position in job.recipients after skipped rows were taken out, so it
        // need not match the row in the address book. A refused recipient leaves a gap in the
        // numbers.
        const QString path = dir.filePath(messageFileName(row + 1, recipient.address, digits));
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and puts it in place at commit(). A failure in any
        // of the three steps thus leaves no half-written message and keeps an older file of that
        // name.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return failure(QStringLiteral("无法写入 %1: %2")
                               .arg(QDir::toNativeSeparators(path), file.errorString()));
        ++written;
    }
    out << QStringLiteral("%1 个接收人各一封邮件\n").arg(written);
    if (refused > 0)
        out << QStringLiteral("%1 个接收人的邮件无法生成\n").arg(refused);
    return written;
}

// Finds the message size above which runSend() refuses or warns. Without a profiles file, or when
// no profile fits, the 0 leaves the choice to messageSizeLimit().
qint64 commandSizeLimit(const QString& profile, const QString& server, const QString& profilesFile)
{
    if (profilesFile.isEmpty())
        return messageSizeLimit(0);
    QString problem;
    const ProviderProfiles profiles = loadProviderProfiles(profilesFile, &problem);
    // An ID that was given decides even if --server names another host; the server is looked up
    // only without one.
    const ProviderProfile* found =
        profile.isEmpty() ? profiles.forServer(server) : profiles.find(profile);
    return messageSizeLimit(0, found ? found->maxMessageBytes : 0);
}

namespace {

// A send from a database server: its run is made there, for this process
// and any others (tarvolin-cli run work) to send in batches.
int sendSharedRun(const SendRecord& record, const SendSettings& settings, const SendJob& job,
                  const QString& passwordVariable, const SendServices& services, QTextStream& out,
                  QTextStream& err, bool showProgress)
{
    Result<std::unique_ptr<Database>> database = openAddressDatabase(record.location);
    // The snapshot and the recipients are stored together as a new run before anything is sent. A
    // failed open is carried into the same result, so both errors stop here with nothing sent.
    const Result<qint64> run =
        database ? SharedRunStore(**database).createRun(record.snapshot, job.recipients)
                 : Result<qint64>(std::unexpected(database.error()));
    if (!run) {
        err << QStringLiteral("无法建立发送任务, 没有发送: ") << run.error().text << u'\n';
        err.flush();
        return kExitFailure;
    }
    // Deletes the Database, not just the pointer's wrapper, and so gives up this connection before
    // the long work starts. workRun() is handed the location instead. The value is there, since a
    // failed open returned above.
    database->reset();
    out << QStringLiteral("发送任务 %1\n").arg(*run);
    RunWorkOptions work;
    work.location = record.location;
    work.run = *run;
    work.account = {settings, securityKey(settings.security), job.mail.sender, job.mail.company};
    return workRun(work, job.mail, passwordVariable, services, out, err, showProgress);
}

} // namespace

// Works from cheap checks to costly ones: arguments, mail, sender, address rows, messages, then
// the dry run's exit, the settings, the size and the record of the run. An error at any of these
// steps returns kExitFailure with nothing sent.
int runSend(const QStringList& arguments, const SendServices& services, QTextStream& out,
            QTextStream& err, bool showProgress)
{
    SendOptions options;
    QString error;
    if (!parseSendOptions(arguments, &options, &error)) {
        err << error << '\n' << sendUsage();
        err.flush();
        return kExitFailure;
    }
    if (options.help) {
        out << sendUsage();
        out.flush();
        return kExitOk;
    }
    auto fail = [&](const QString& text) {
        err << text << '\n';
        err.flush();
        return kExitFailure;
    };
    // Comes after the help branch, so that --help can be used without a mail.
    if (options.mailFile.isEmpty()) {
        err << QStringLiteral("缺少 --mail FILE.tvl\n") << sendUsage();
        err.flush();
        return kExitFailure;
    }
    if (!services.documents)
        return fail(QStringLiteral("无法读取邮件文档 %1: 没有文档来源").arg(options.mailFile));
    MailText mail;
    // There are three outcomes: an error, a rich mail, or an empty optional, which means the file
    // is to be read as a plain document below.
    Result<std::optional<RichMail>> rich = services.documents->readRich(options.mailFile);
    if (!rich)
        return fail(rich.error().text);
    if (*rich) {
        mail = {(*rich)->subject, (*rich)->text};
    } else if (!services.documents->read(options.mailFile, &mail, &error)) {
        return fail(QStringLiteral("无法读取邮件文档 %1: %2").arg(options.mailFile, error));
    }
    // Subject and text were copied into mail above, so the rich mail can be moved out here; rich
    // must not be read after this.
    std::optional<RichMail> richMail = std::move(*rich);
    const Result<SendDefaults> profiled =
        withProfile(readSendDefaults(services.iniFile), options.profile, services.profilesFile);
    if (!profiled)
        return fail(profiled.error().text);
    const SendDefaults& stored = *profiled;
    // The fallbacks are written back into options, so later code looks in one place. The order is
    // option, then stored value, then for sender and company the mail file.
    if (options.server.isEmpty())
        options.server = stored.server;
    if (options.from.isEmpty())
        options.from = stored.sender;
    if (options.company.isEmpty())
        options.company = stored.company;
    // A mail file names its sender and company: they count where neither
    // the options nor email.ini give them.
    if (richMail && options.from.isEmpty())
        options.from = richMail->sender;
    if (richMail && options.company.isEmpty())
        options.company = richMail->company;
    // A dry run sends nothing: it needs no server.
    if (options.server.isEmpty() && options.dryRun.isEmpty())
        return fail(QStringLiteral("没有 SMTP 服务器: email.ini 中没有, 也没有 --server"));
    // Needed even for a dry run, unlike the server, because sender and company become part of the
    // mail.
    if (options.from.isEmpty())
        return fail(QStringLiteral("没有发件人地址: email.ini 中没有, 也没有 --from"));
    if (options.company.isEmpty())
        return fail(QStringLiteral("没有公司名称: email.ini 中没有, 也没有 --company"));

    // A rich mail may have an empty text, since its content can lie in HTML or images; a plain one
    // without a body has nothing to send. A subject is required of both.
    if (mail.subject.isEmpty() || (mail.body.isEmpty() && !richMail))
        return fail(QStringLiteral("邮件文档 %1 的主题或正文为空").arg(options.mailFile));

    SendSelection selection = options.selection;
    // Settled once and used from here on for the scan, the rows, the fields, the record and the
    // daily count, so that they cannot refer to different databases.
    selection.database =
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err);
    // Left out of a dry run, which should not change the block list.
    if (options.scanFirst && options.dryRun.isEmpty())
        scanBeforeSend(options, selection.database, services, out, err);
    // Starts as a failure that simply stays when there is no address source, so the check below
    // needs no case of its own.
    Result<QList<Recipient>> rows = failure(QStringLiteral("没有地址来源"));
    if (services.addresses)
        rows = services.addresses->load(selection);
    if (!rows)
        return fail(
            QStringLiteral("无法读取地址库 %1: %2").arg(selection.database, rows.error().text));

    SendJob job;
    job.mail = {options.from, options.company, mail.subject, mail.body};
    if (options.commercial) {
        const CommercialSettings settings =
            services.settings ? readCommercialSettings(*services.settings) : CommercialSettings{};
        Result<MailContent> commercial =
            commercialSendMail(job.mail, settings, options, services, selection.database, out);
        if (!commercial)
            return fail(commercial.error().text);
        // job.mail must be replaced before the messages are built and the run is recorded, since
        // both take the mail from it.
        job.mail = std::move(*commercial);
        // A rich mail goes in the same form: the subject as checked, the
        // footer in its text and HTML parts, List-Unsubscribe.
        if (richMail) {
            richMail->subject = job.mail.subject;
            richMail = commercialMail(*richMail, settings);
        }
    }
    job.recipients = recipientsFromRows(std::move(*rows));
    // Builds what goes to the recipients, with field values from the selected database.
    // Recipients' own attachments are looked for beside the mail file unless a folder was given;
    // the run's record below must choose the same folder.
    Result<std::shared_ptr<const RecipientMessages>> messages =
        richMail ? richMessagesFor({selection.database, services.connect}, *richMail, job.mail,
                                   job.recipients, options.each,
                                   options.attachmentFolder.isEmpty()
                                       ? QFileInfo(options.mailFile).absolutePath()
                                       : options.attachmentFolder)
                 : recipientMessagesFor({selection.database, services.connect}, job.mail,
                                        job.recipients, options.each);
    if (!messages)
        return fail(messages.error().text);
    // At most one of the two is set. A null result lands in job.each and leaves both empty, which
    // is the case of one plain message to all.
    if (*messages && !(*messages)->toEach())
        job.richToAll = std::move(*messages);
    else
        job.each = std::move(*messages);
    if (job.each) {
        // Only mail made for each recipient can have such gaps. Refuse stops here, for a dry run
        // too; Skip shortens the recipients; Allow passes through with the gaps in place.
        const std::vector<EmptyFieldRow> gaps = job.each->rowsWithEmptyFields(job.recipients);
        if (!gaps.empty()) {
            if (options.emptyFields == SendOptions::EmptyFields::Refuse) {
                writeEmptyFieldRows(err, gaps);
                return fail(QStringLiteral("有 %1 行的字段为空 (没有默认值): 用 --skip-empty "
                                           "跳过这些行, 或用 --allow-empty 照样发送")
                                .arg(gaps.size()));
            }
            if (options.emptyFields == SendOptions::EmptyFields::Skip) {
                job.recipients = withoutRows(job.recipients, gaps, out);
                // Skipping may leave nobody, and that is reported as an error and not taken for a
                // successful send to no one.
                if (job.recipients.isEmpty())
                    return fail(QStringLiteral("每一行都有为空的字段, 没有可发送的接收人"));
            }
        }
    }
    // Leaves before the settings, the size check and the run's record, so a dry run needs no
    // server or password and makes no run.
    if (!options.dryRun.isEmpty()) {
        const Result<qsizetype> written = writeDryRun(job, options.dryRun, out);
        if (!written)
            return fail(written.error().text);
        out << QStringLiteral("已写出 %1 封邮件到 %2, 没有发送\n")
                   .arg(*written)
                   .arg(QDir::toNativeSeparators(options.dryRun));
        out.flush();
        return kExitOk;
    }
    const Result<SendSettings> settings = commandSendSettings(options, stored, services);
    if (!settings)
        return fail(settings.error().text);
    // Measured for rich mail only. This has to wait until the settings are known, since the limit
    // may depend on the server.
    if (const RecipientMessages* rich = job.each ? job.each.get() : job.richToAll.get();
        rich && rich->isRich()) {
        const qint64 limit =
            commandSizeLimit(options.profile, settings->server, services.profilesFile);
        // A message exactly at the limit passes. Beyond it the send stops, or with --allow-large
        // goes on after a warning.
        if (const qint64 size = rich->largestMessageSize(job.mail, job.recipients); size > limit) {
            if (!options.allowLarge)
                return fail(sizeWarning(size, limit) +
                            QStringLiteral(" 用 --allow-large 照样发送"));
            err << sizeWarning(size, limit) << u'\n';
            err.flush();
        }
    }

    std::optional<SendRecord> record;
    // Without keepRuns the record stays empty and sendJob() gets none.
    if (services.keepRuns) {
        record.emplace();
        record->location = {selection.database, services.connect};
        record->snapshot = runSnapshot(*settings, job.mail, securityKey(settings->security),
                                       QFileInfo(options.mailFile).absoluteFilePath());
        // The snapshot keeps the mail itself and not just the path of its file, in its final form
        // with any commercial footer.
        Result<SendRunMail> kept = runMailOf(
            job.mail, richMail ? &*richMail : nullptr, options.each,
            options.attachmentFolder.isEmpty() ? QFileInfo(options.mailFile).absolutePath()
                                               : options.attachmentFolder);
        if (!kept)
            return fail(kept.error().text);
        record->snapshot.mail = std::move(*kept);
    }
    // A run on Postgres can be shared by several processes, so it is created first and then worked
    // on in batches. Other engines go on to sendJob(), where this process sends alone.
    if (record && engineOf(record->location) == Database::Engine::Postgres)
        return sendSharedRun(*record, *settings, job, options.passwordVariable, services, out, err,
                             showProgress);
    const Result<std::vector<SenderAccount>> further =
        furtherAccountsOf(services, *settings, job.mail.sender);
    if (!further)
        return fail(further.error().text);
    // The schedule the user set (the window's 发送时间), unless the options
    // give one.
    if (!options.scheduleGiven && services.settings) {
        const Result<SendSchedule> stored = readSendSchedule(*services.settings);
        if (!stored)
            return fail(stored.error().text);
        options.schedule = *stored;
    }
    writePlanLine(
        out, job.recipients.size(), *settings, options.schedule,
        accountSentToday(*settings, job.mail.sender, {selection.database, services.connect}, err));
    CommandLinePasswordSource passwords(options.passwordVariable, services.secrets);
    // Ties the variable to the first account. Further accounts then get their passwords from the
    // store, as findPassword() decides.
    passwords.setVariableFor(*settings);
    return sendJob(*settings, job, std::move(record), passwords, out, err, showProgress, nullptr,
                   options.schedule, TakeOnKind::Resume, *further);
}

// Having no hook for further accounts is the normal case of a single account, so it gives an empty
// list and no error.
Result<std::vector<SenderAccount>> furtherAccountsOf(const SendServices& services,
                                                     const SendSettings& first,
                                                     const QString& firstSender)
{
    if (!services.furtherAccounts)
        return std::vector<SenderAccount>{};
    return services.furtherAccounts(first, firstSender);
}

// Sends the job and blocks in its own event loop until the driver reports the end, then returns
// the exit code. The caller keeps ownership of passwords and the streams, which must live through
// the call; record is handed on to the driver.
int sendJob(const SendSettings& settings, const SendJob& job, std::optional<SendRecord> record,
            PasswordSource& passwords, QTextStream& out, QTextStream& err, bool showProgress,
            bool* runStarted, const SendSchedule& schedule, TakeOnKind kind,
            const std::vector<SenderAccount>& further)
{
    // Cleared first and set again when the run starts, so that a caller can tell a failure before
    // the start from one during the send.
    if (runStarted)
        *runStarted = false;
    // A run number already present marks a run taken up again. It is read now because record is
    // moved into the driver further down.
    const bool resumed = record && record->run != 0;
    SendService service;
    service.setPasswordSource(&passwords);
    // The driver hears the service's signals before the lines below.
    SendRunDriver driver(service);
    // Also the context object of the connections below, so they end with it and no lambda is
    // called after these locals are gone.
    QEventLoop loop;
    bool ended = false;
    std::optional<SendResult> result;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    bool progressShown = false;

    // The transcript is written out as it happens, one batch at a time: the
    // client reports the events of each piece of its work together, and
    // their lines are written and flushed as soon as the event loop next
    // turns, before the program waits for the server again. A file the
    // transcript is redirected to thus holds every line up to the moment the
    // command is stopped or killed, not only what a buffer let through at
    // the end, and a million recipients cost a few hundred writes rather
    // than two million. The lines are made as UTF-8 bytes (what the stream
    // would write) and go to its device in one piece.
    SendTranscriptBytes transcript;
    QByteArray pending;
    // Anything else written to out or err in this function calls this first, so that the
    // transcript keeps its place in the order of events.
    auto writePending = [&] {
        if (!pending.isEmpty()) {
            if (QIODevice* device = out.device()) {
                out.flush(); // what the stream holds comes first
                device->write(pending);
            } else {
                // A stream without a device writes into a string, which takes text and not bytes.
                out << QString::fromUtf8(pending);
            }
            pending.clear();
        }
        // Done even with nothing pending, because some callers have just written to out
        // themselves. The file below has a buffer of its own that the stream's flush does not
        // empty for certain.
        out.flush();
        if (auto* file = qobject_cast<QFileDevice*>(out.device()))
            file->flush();
    };
    QTimer flush;
    flush.setSingleShot(true);
    flush.setInterval(0);
    QObject::connect(&flush, &QTimer::timeout, &loop, writePending);
    const auto take = [&](SendEvents events) {
        const qsizetype before = pending.size();
        for (const SendEvent& event : events)
            transcript.append(event, pending);
        // One start covers all batches that arrive before the timer fires, and events that add no
        // text start nothing.
        if (pending.size() != before && !flush.isActive())
            flush.start();
    };
    QObject::connect(&service, &SendService::reportedBatch, &loop, take);
    const auto showAnswered = [&](int answered, int total) {
        // At most one progress line in 200 ms, except when everyone has answered: at 500 of 500
        // the line is shown however soon it comes, so the last count seen is the full one.
        if (!showProgress || (sinceProgress.elapsed() < 200 && answered < total))
            return;
        sinceProgress.restart();
        writePending(); // the transcript so far comes before the progress line
        // The carriage return puts each count over the one before it on the same terminal line.
        err << QStringLiteral("\r已应答 %1 / %2 个接收人").arg(answered).arg(total);
        err.flush();
        progressShown = true;
    };
    QObject::connect(&service, &SendService::notConnected, &loop, [&](const QString& reason) {
        writePending();
        err << reason << '\n';
        err.flush();
    });
    // Each account's send ends with its own lines.
    QObject::connect(&service, &SendService::sendFinished, &loop, [&](const SendResult& r) {
        transcript.append(r, pending);
        writePending();
    });
    bool told = false;
    QObject::connect(&service, &SendService::runStarted, &loop, [&](qint64 run) {
        if (runStarted)
            *runStarted = true;
        // Each further account can report the run's start again; exchange() lets the first report
        // through and stops the rest, so the run's number is printed once.
        if (std::exchange(told, true))
            return; // the same run, from another account
        writePending();
        out << (resumed ? QStringLiteral("继续发送任务 %1\n") : QStringLiteral("发送任务 %1\n"))
                   .arg(run);
        writePending();
    });

    // The run goes from the account of the settings, then from the further
    // accounts in turn when one reaches a limit.
    std::vector<SenderAccount> accounts{
        {settings, securityKey(settings.security), job.mail.sender, job.mail.company}};
    // The order of the list is the order of use, so the account of the settings has to stay in
    // front.
    accounts.insert(accounts.end(), further.begin(), further.end());
    driver.setAccounts(std::move(accounts));
    driver.setSchedule(schedule); // and every account's send, through the driver
    // Waiting is cut short only when there is another account to move on to; with a single account
    // the service keeps its own rule.
    if (!further.empty())
        service.setLongestWait(SendRunDriver::kSwitchOverWaitMs);
    QObject::connect(&driver, &SendRunDriver::reportedBatch, &loop, take);
    QObject::connect(&driver, &SendRunDriver::progress, &loop, showAnswered);
    QObject::connect(&driver, &SendRunDriver::finished, &loop, [&](const SendResult& r) {
        writePending();
        result = r;
        ended = true;
        loop.quit();
    });

    // A table of the servers' replies that cannot be read is said at the
    // start; the send goes on with the standard meanings of the codes.
    if (const QString problem = ReplyClassifier::shippedProblem(); !problem.isEmpty()) {
        out << problem << '\n';
        writePending();
    }
    // record is moved away here and must not be used afterwards. With a failed start the driver
    // will not end the loop, so ended is set by hand and result stays empty, which gives
    // kExitFailure below.
    if (const Result<> started = driver.start(job, std::move(record), kind); !started) {
        // As the service says a send that cannot start.
        const SendEvent event = send_event::SendNotStarted{started.error().text};
        // A view of one event on the stack. take() turns it into bytes before it returns, so the
        // event need not live longer.
        take(SendEvents(&event, 1));
        ended = true;
    }
    // The driver may finish during start(). Its quit() then has no running loop to end, and
    // calling exec() afterwards would wait forever.
    if (!ended)
        loop.exec();
    // The timer cannot fire once the loop has ended, so whatever is still pending is written here.
    writePending();
    // Ends the progress line, so that the shell prompt or the next message does not land on it.
    if (progressShown)
        err << '\n';
    err.flush();
    // Tested before the outcome, so a run that stopped for the day is told apart from a failed
    // one. The line comes after the whole transcript, where the usage text tells scripts to look.
    if (result && result->pausedUntil.isValid()) {
        out << pausedLine(driver.run(), result->pausedUntil, result->pauseReason) << u'\n';
        out.flush();
        return kExitPaused;
    }
    if (!result || result->outcome != SendResult::Outcome::Completed)
        return kExitFailure;
    // With 3 recipients refused out of 100 the send is complete but the code is kExitPartial;
    // kExitOk needs a count of zero.
    return result->refused > 0 ? kExitPartial : kExitOk;
}

} // namespace tarvolin::cli
