/*
 * Scans the sender's own mailbox for bounces and unsubscribe replies and prints what was found as
 * tab-separated lines. runMailbox settles the account first, from the stored mailbox or the
 * defaults with the options laid over it, then loads the bounce rules, opens the address database,
 * finds the password and starts MailboxScan. The later steps need the earlier ones: the password
 * is looked up under the final server, port and login. Errors before the scan end the command with
 * kExitFailure, except unreadable bounce rules, which cost only a warning.
 */
#include "cli/mailbox_command.h"

#include "addressbook/address_records.h"
#include "cli/cli.h"
#include "cli/send_command.h"
#include "mail/mailbox_scan.h"
#include "settings/mailbox_settings.h"
#include "settings/provider_profiles.h"
#include "settings/send_settings.h"

#include <QCommandLineParser>
#include <QElapsedTimer>

namespace tarvolin::cli {

namespace {

// The option texts as typed. An empty string means not given, so "--port=" and no --port at all
// are treated alike.
struct Options {
    QString action;
    QString database;
    QString server;
    QString port;
    QString security;
    QString user;
    QString mailbox;
    QString passwordEnv;
    QString caFile;
    bool help = false;
};

bool parseOptions(const QStringList& arguments, Options* options, QString* error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption db(QStringLiteral("db"), {}, QStringLiteral("FILE"));
    const QCommandLineOption server(QStringLiteral("server"), {}, QStringLiteral("HOST"));
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("PORT"));
    const QCommandLineOption security(QStringLiteral("security"), {}, QStringLiteral("S"));
    const QCommandLineOption user(QStringLiteral("user"), {}, QStringLiteral("NAME"));
    const QCommandLineOption mailbox(QStringLiteral("mailbox"), {}, QStringLiteral("NAME"));
    const QCommandLineOption passwordEnv(QStringLiteral("password-env"), {}, QStringLiteral("VAR"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"), {}, QStringLiteral("FILE"));
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOptions({db, server, port, security, user, mailbox, passwordEnv, caFile, help});
    // QCommandLineParser takes the first word as the program name and skips it, so "mailbox" is
    // put in front; otherwise "scan" would be lost. parse() reports errors by its return value,
    // leaving the messages and the exit code to the caller.
    if (!parser.parse(QStringList{QStringLiteral("mailbox")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    const QStringList words = parser.positionalArguments();
    options->help = parser.isSet(help);
    options->action = words.value(0);
    // Extra words are let through with --help, so that help is shown whatever else was typed.
    if (!options->help && words.size() > 1) {
        *error = QStringLiteral("多余的参数: %1").arg(words.mid(1).join(u' '));
        return false;
    }
    options->database = parser.value(db);
    options->server = parser.value(server);
    options->port = parser.value(port);
    options->security = parser.value(security);
    options->user = parser.value(user);
    options->mailbox = parser.value(mailbox);
    options->passwordEnv = parser.value(passwordEnv);
    options->caFile = parser.value(caFile);
    return true;
}

// The fields stand in the order the usage text promises: kind, address, run, status, subject.
// Scripts may split on the tabs, so a new field belongs at the end.
QString findingLine(const Finding& finding)
{
    return QStringLiteral("%1\t%2\t任务 %3\t%4\t%5\n")
        .arg(findingKindText(finding.kind), finding.address)
        .arg(finding.run)
        .arg(finding.status, finding.subject);
}

} // namespace

QString mailboxUsage()
{
    return QStringLiteral(
        "用法: tarvolin-cli mailbox scan [--server HOST] [选项]\n"
        "\n"
        "scan  只读地扫描发件人自己的邮箱 (IMAP, 加密): 找出发送任务的退信和退订回复,\n"
        "      把退信 (5.x.x) 和退订的地址加入屏蔽名单, 软退信 (4.x.x) 计数, 同一地址\n"
        "      第 3 次软退信时加入屏蔽名单。邮箱中的邮件不删除、不移动、不标记。\n"
        "      每次扫描从上次结束处继续 (按邮箱记住 UIDVALIDITY 和最后的 UID)。\n"
        "      只采信带有本程序发送标记 (发送任务的 Message-ID 或退订码) 的报告。\n"
        "\n"
        "选项:\n"
        "  --db FILE              地址库文件 (默认: 窗口当前使用的数据库)\n"
        "  --server HOST          邮箱 (IMAP) 服务器 (默认: 窗口 读取退信 中保存的邮箱,\n"
        "                         其次是 SMTP 服务器的服务商的邮箱服务器)\n"
        "  --security ssl|starttls  加密方式 (默认 ssl)\n"
        "  --port PORT            端口 (默认: ssl 为 993, starttls 为 143)\n"
        "  --user NAME            登录名 (默认取自 email.ini)\n"
        "  --mailbox NAME         邮箱文件夹 (默认 INBOX)\n"
        "  --password-env VAR     从环境变量 VAR 读取密码; 不指定时从系统密码库读取\n"
        "                         (键为 登录名@服务器:端口)\n"
        "  --ca-file FILE.pem     除系统证书外, 另外信任的证书颁发机构\n"
        "\n"
        "发现的每一条写到标准输出: 类别、地址、发送任务、状态、报告的主题。\n"
        "退出码: 0 扫描完成; 1 扫描中途断开 (已读的部分已保存, 下次继续); 2 失败或参数错误。\n");
}

int runMailbox(const QStringList& arguments, const MailboxServices& services, QTextStream& out,
               QTextStream& err, bool showProgress)
{
    Options options;
    QString error;
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << mailboxUsage();
        err.flush();
        return kExitFailure;
    };
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    if (!parseOptions(arguments, &options, &error))
        return usageError(error);
    if (options.help || options.action == u"--help") {
        out << mailboxUsage();
        out.flush();
        return kExitOk;
    }
    if (options.action != u"scan")
        return usageError(options.action.isEmpty()
                              ? QStringLiteral("缺少 scan。")
                              : QStringLiteral("未知的 mailbox 命令: %1").arg(options.action));
    // Without --server, the mailbox the window keeps (or the one of the
    // SMTP server's provider); each option takes its part's place.
    MailboxSettings base;
    // With --server the stored mailbox is not read at all: its port, login and folder belong to
    // another server, so the defaults are used instead. Without --server and without a settings
    // store, base.server becomes empty here and the check below reports the missing option.
    if (options.server.trimmed().isEmpty() && services.settings) {
        QString profilesProblem;
        const ProviderProfiles profiles =
            loadProviderProfiles(services.profilesFile, &profilesProblem);
        Result<MailboxSettings> stored =
            mailboxSettings(*services.settings, profiles, services.iniFile);
        if (!stored)
            return fail(stored.error().text);
        base = std::move(*stored);
    } else {
        base = defaultMailboxSettings(ProviderProfiles(), services.iniFile);
        base.server = options.server.trimmed();
    }
    if (base.server.isEmpty())
        return usageError(QStringLiteral("缺少 --server (邮箱服务器)。"));
    if (!options.security.isEmpty()) {
        const QString security = options.security.toLower();
        if (security == u"ssl")
            base.security = MailboxSecurity::Ssl;
        else if (security == u"starttls")
            base.security = MailboxSecurity::StartTls;
        else
            return usageError(
                QStringLiteral("--security 只能是 ssl 或 starttls (邮箱只以加密方式读取): %1")
                    .arg(options.security));
        // Choosing the encryption also resets the port, even one stored with the mailbox, so this
        // has to come before --port is applied. By the usage text's defaults, "--security
        // starttls" alone gives 143; with "--port 1143" added, the next block sets 1143.
        base.port = usualMailboxPort(base.security);
    }
    if (!options.port.isEmpty()) {
        bool ok = false;
        const uint port = options.port.toUInt(&ok);
        // Checked as uint before the cast, because 65536 would wrap to 0 in quint16.
        if (!ok || port == 0 || port > 65535)
            return usageError(QStringLiteral("端口应在 1 到 65535 之间: %1").arg(options.port));
        base.port = quint16(port);
    }
    if (!options.user.isEmpty())
        base.user = options.user;
    if (base.user.trimmed().isEmpty())
        return usageError(QStringLiteral("缺少 --user (登录名)。"));
    if (!options.mailbox.isEmpty())
        base.mailbox = options.mailbox;
    // Trimmed before the account is copied from base, since server, port and login together form
    // the key of the stored password; a stray space would look up a different entry.
    base.server = base.server.trimmed();
    base.user = base.user.trimmed();
    MailboxAccount account = base;
    if (!options.caFile.isEmpty()) {
        account.extraCaCertificates = QSslCertificate::fromPath(options.caFile);
        // fromPath gives an empty list both for a file it can't read and for one without a
        // certificate. Stopping here names the cause, where going on would end in a TLS error that
        // does not mention the file.
        if (account.extraCaCertificates.isEmpty())
            return fail(QStringLiteral("无法读取证书文件 %1").arg(options.caFile));
    }

    // Without the rules file the scan still runs, with an empty rule list.
    QList<BounceRule> rules;
    if (Result<QList<BounceRule>> loaded = loadBounceRules(services.rulesFile); loaded)
        rules = std::move(*loaded);
    else
        err << mailboxscantext::rulesProblem(loaded.error().text) << u'\n';

    const DatabaseLocation location{
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database)
        return fail(
            QStringLiteral("无法打开地址库 %1: %2").arg(location.path, database.error().text));

    // The password, as the send finds it: an environment variable or the
    // secret store, under the mailbox's own server, port and login.
    CommandLinePasswordSource passwords(options.passwordEnv, services.secrets);
    // SendSettings serves only as the lookup key here; nothing is sent with it.
    SendSettings key;
    key.server = account.server;
    key.port = account.port;
    key.user = account.user;
    // The answer is read right after findPassword returns, so the callback has to run before that.
    // If it did not, this initial failure would end the command with an empty message. An answer
    // without an error can still hold no password, which is why two checks follow.
    PasswordAnswer password = failure(QString());
    passwords.findPassword(key, nullptr, [&](const PasswordAnswer& answer) { password = answer; });
    if (!password)
        return fail(password.error().text);
    if (!*password)
        return fail(QStringLiteral("没有 %1 的密码").arg(account.user));

    MailboxScan scan(**database, rules);
    QElapsedTimer shown;
    shown.start();
    bool progressShown = false;
    const Result<MailboxScanReport> report =
        scan.run(account, **password, [&](qint64 done, qint64 total) {
            // Redraws at most every 200 ms, but lets the last count through: of 1000 mails, a call
            // with 300 after 50 ms is skipped, while 1000 is shown however soon it comes.
            // Otherwise the line could stay at an old number.
            if (!showProgress || (shown.elapsed() < 200 && done < total))
                return;
            shown.restart();
            err << QStringLiteral("\r读取邮件 %1 / %2   ").arg(done).arg(total);
            err.flush();
            progressShown = true;
        });
    // The progress line ends without a line break, so one is needed before a message or a shell
    // prompt follows.
    if (progressShown)
        err << u'\n';
    if (!report)
        return fail(report.error().text);
    if (report->restarted)
        out << QStringLiteral(
                   "邮箱 %1 的 UIDVALIDITY 已改变, 已从头重新扫描 (已有的发现不重复计)\n")
                   .arg(account.mailbox);
    for (const Finding& finding : report->findings)
        out << findingLine(finding);
    for (const QString& line : report->untrusted)
        out << QStringLiteral("未采信\t") << line << u'\n';
    out << mailboxScanSummary(*report) << u'\n';
    out.flush();
    // A scan cut short still has results: its findings and summary are already printed above, and
    // only the exit code and this message tell it from a complete one.
    if (!report->stopped.isEmpty()) {
        err << QStringLiteral("扫描中途停止: %1; 已读的 %2 封已保存, 下次扫描从这里继续\n")
                   .arg(report->stopped)
                   .arg(report->read);
        err.flush();
        return kExitPartial;
    }
    return kExitOk;
}

} // namespace tarvolin::cli
