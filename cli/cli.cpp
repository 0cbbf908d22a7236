/*
 * Turns the words of the command line into one call of a command's function and hands its return
 * value back as the exit code. run() picks the command from the word after the program's name.
 * Apart from doc, which gets only its words, the commands go through a helper that sets up the
 * window's workspace and gathers paths and the connect string for them. Where a helper passes
 * pointers, they lead to its own locals, so these must live until the command returns.
 * commandDatabase() holds the rule for which address database a command works on.
 */
#include "cli/cli.h"

#include "app/workspace.h"
#include "cli/addr_command.h"
#include "cli/commercial_command.h"
#include "cli/doc_command.h"
#include "cli/mailbox_command.h"
#include "cli/run_command.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"
#include "cli/suppress_command.h"
#include "mail/bounce_reader.h"
#include "settings/provider_profiles.h"
#include "settings/send_accounts.h"
#include "settings/send_settings.h"

#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace tarvolin::cli {

namespace {

// Zero-terminated UTF-16, which QString::fromUtf16 reads up to the terminator. run() prints it to
// out for --help, and to err when the command is missing or unknown.
const char16_t kUsage[] =
    u"用法: tarvolin-cli <命令> [选项]\n"
    u"\n"
    u"命令:\n"
    u"  doc          制作和显示邮件文档（.tvl），见 tarvolin-cli doc --help\n"
    u"  send         把邮件文档发送到地址库中的地址，见 tarvolin-cli send --help\n"
    u"  addr         导入、导出和列出地址，见 tarvolin-cli addr --help\n"
    u"  run          列出、显示、导出、继续发送、重发和参与发送发送任务，见 tarvolin-cli run "
    u"--help\n"
    u"  mailbox      扫描发件人邮箱中的退信和退订回复，见 tarvolin-cli mailbox --help\n"
    u"  suppress     屏蔽名单: 列出、加入、取消、导入和导出，见 tarvolin-cli suppress --help\n"
    u"  commercial   广告邮件的页脚和退订地址，见 tarvolin-cli commercial --help\n"
    u"  --help       显示本说明\n"
    u"  --version    显示版本\n";

// The workspace of the window. An installed program's data folder is made
// and filled here as at the window's start, so that a first command finds
// the database the window would; a problem is told on err.
Workspace commandWorkspace(QTextStream& err)
{
    Workspace workspace = Workspace::forRunningProgram();
    // A failure is printed but does not end the command: the workspace is returned all the same.
    if (const Result<> prepared = workspace.paths().prepareDataDir(); !prepared)
        err << prepared.error().text << u'\n';
    return workspace;
}

// The connect string of the installation; a problem with its file is told on err.
QString connectString(const Workspace& workspace, QTextStream& err)
{
    const Result<Installation> installation = workspace.loadInstallation();
    if (!installation)
        err << installation.error().text << u'\n';
    // When the file cannot be loaded, the string is built from a default Installation, so the
    // command still goes on.
    return Workspace::connectString(installation.value_or(Installation{}));
}

bool progressWanted()
{
    // It is stderr that is tested, not stdout, because progress goes to err: with out redirected
    // to a file the terminal still shows progress, and with err redirected none is written into
    // the log.
    return ::isatty(STDERR_FILENO) != 0;
}

int runSendCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    const Workspace workspace = commandWorkspace(err);
    // For resume, retry and work, run() leaves the word "run" at the front, as in {"run",
    // "resume", ...}; after "send" only that command's own words arrive.
    const bool takeOn = arguments.value(0) == u"run";
    const QString connect = connectString(workspace, err);
    DatabaseAddressSource addresses(connect);
    FileMailDocumentSource documents;
    KeychainSecretStore secrets;
    // services takes the addresses of the sources above, and the two lambdas below capture locals
    // by reference, services itself among them. All of them must stay alive until runTakeOn or
    // runSend returns, so services must not be handed out of this function.
    SendServices services;
    services.addresses = &addresses;
    services.documents = &documents;
    services.secrets = &secrets;
    services.iniFile = workspace.paths().iniFile();
    services.storedDatabase = workspace.storedDatabase();
    services.defaultDatabase = workspace.paths().defaultDatabase();
    services.connect = connect;
    services.keepRuns = true;
    services.profilesFile = workspace.paths().providerProfilesFile();
    services.settings = &workspace.settings();
    // Lets a send scan the mailbox through the same runMailbox as the mailbox command, on the same
    // database and secrets. The last argument is the progress flag, which stays off here even on a
    // terminal.
    services.scanMailbox = [&](const QStringList& words, QTextStream& to, QTextStream& errors) {
        MailboxServices mailbox;
        mailbox.connect = connect;
        mailbox.storedDatabase = services.storedDatabase;
        mailbox.defaultDatabase = services.defaultDatabase;
        mailbox.iniFile = services.iniFile;
        mailbox.secrets = &secrets;
        mailbox.rulesFile = bounceRulesFile();
        return runMailbox(words, mailbox, to, errors, false);
    };
    // The further accounts of the 发送账户 window, with their providers'
    // limits where none are stored.
    services.furtherAccounts = [&](const SendSettings& first, const QString& sender) {
        QString problem;
        // Loaded when the accounts are asked for, not up front, so a command that never asks does
        // not load the profiles.
        const ProviderProfiles profiles = loadProviderProfiles(services.profilesFile, &problem);
        return furtherSenderAccounts(workspace.settings(), profiles, first, sender);
    };
    // mid(1) drops the leading "run", so runTakeOn sees {"resume", ...}.
    if (takeOn)
        return runTakeOn(arguments.mid(1), services, out, err, progressWanted());
    return runSend(arguments, services, out, err, progressWanted());
}

// The database of the addr and run commands and its connect string.
AddrServices databaseServices(QTextStream& err)
{
    const Workspace workspace = commandWorkspace(err);
    AddrServices services;
    services.connect = connectString(workspace, err);
    services.storedDatabase = workspace.storedDatabase();
    services.defaultDatabase = workspace.paths().defaultDatabase();
    // The result holds only strings and no pointer into the workspace, so it stays valid after the
    // workspace is gone. That lets the callers build it right in the argument list.
    return services;
}

int runAddrCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    return runAddr(arguments, databaseServices(err), out, err, progressWanted());
}

int runSuppressCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    return runSuppress(arguments, databaseServices(err), out, err);
}

int runMailboxCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    const Workspace workspace = commandWorkspace(err);
    // Declared before services, which points to it, and kept until runMailbox has returned.
    KeychainSecretStore secrets;
    MailboxServices services;
    services.connect = connectString(workspace, err);
    services.storedDatabase = workspace.storedDatabase();
    services.defaultDatabase = workspace.paths().defaultDatabase();
    services.iniFile = workspace.paths().iniFile();
    services.secrets = &secrets;
    services.rulesFile = bounceRulesFile();
    services.settings = &workspace.settings();
    services.profilesFile = workspace.paths().providerProfilesFile();
    return runMailbox(arguments, services, out, err, progressWanted());
}

int runCommercialCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    const Workspace workspace = commandWorkspace(err);
    // The sender matters because it stands in as the refusal address when none is stored.
    const QString sender = readSendDefaults(workspace.paths().iniFile()).sender;
    return runCommercial(arguments, workspace.settings(), sender, out, err);
}

int runRunCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    return runRun(arguments, databaseServices(err), out, err);
}

} // namespace

QString commandDatabase(const QString& given, const QString& stored, const QString& defaultDatabase,
                        QTextStream& err)
{
    // A database named for this command is used as named: sending to or
    // importing into another one in its place would be a surprise.
    if (!given.isEmpty())
        return given;
    // The empty first argument says that no database was named, which leaves the stored path and
    // the default to choose from.
    const DatabaseChoice choice = chooseDatabase(QString(), stored, defaultDatabase);
    // The warning names the path that failed, so a fallback without such a path stays silent.
    if (choice.fellBack && !choice.unreachable.isEmpty()) {
        err << QStringLiteral("无法打开保存的地址库 %1, 现在使用本地地址库 %2\n")
                   .arg(choice.unreachable, choice.path);
        // Flushed at once, so that the warning is visible before a long import or send begins.
        err.flush();
    }
    return choice.path;
}

int run(const QStringList& arguments)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    // value() gives an empty string when the word is not there, so a bare "tarvolin-cli" reaches
    // the missing-command message at the end instead of reading past the list.
    const QString command = arguments.value(1);
    if (command == u"--help" || command == u"-h") {
        out << QString::fromUtf16(kUsage) << u'\n' << docUsage();
        return kExitOk;
    }
    if (command == u"doc")
        return runDocCommand(arguments.mid(2));
    if (command == u"send")
        return runSendCommand(arguments.mid(2), out, err);
    if (command == u"addr")
        return runAddrCommand(arguments.mid(2), out, err);
    // Must be tested before the plain "run" below, which would otherwise take these words too.
    // They need the send services; mid(1) keeps "run" in front as the mark runSendCommand looks
    // for, while other run words go on with mid(2).
    if (command == u"run" && (arguments.value(2) == u"resume" || arguments.value(2) == u"retry" ||
                              arguments.value(2) == u"work"))
        return runSendCommand(arguments.mid(1), out, err);
    if (command == u"run")
        return runRunCommand(arguments.mid(2), out, err);
    if (command == u"mailbox")
        return runMailboxCommand(arguments.mid(2), out, err);
    if (command == u"suppress")
        return runSuppressCommand(arguments.mid(2), out, err);
    if (command == u"commercial")
        return runCommercialCommand(arguments.mid(2), out, err);
    if (command == u"--version") {
        out << QStringLiteral("tarvolin-cli %1\n").arg(QStringLiteral(TARVOLIN_VERSION));
        return kExitOk;
    }
    // The message and the usage go to err, so output piped from stdout stays free of them.
    err << (command.isEmpty() ? QStringLiteral("缺少命令。\n")
                              : QStringLiteral("未知命令：%1\n").arg(command))
        << QString::fromUtf16(kUsage);
    return kExitFailure;
}

} // namespace tarvolin::cli
