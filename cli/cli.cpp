#include "cli/cli.h"

#include "app/app_paths.h"
#include "app/installation.h"
#include "app/settings_store.h"
#include "app/startup.h"
#include "cli/addr_command.h"
#include "cli/doc_command.h"
#include "cli/send_command.h"
#include "cli/send_sources.h"

#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace tarvolin::cli {

namespace {

const char16_t kUsage[] =
    u"用法: tarvolin-cli <命令> [选项]\n"
    u"\n"
    u"命令:\n"
    u"  doc          制作和显示邮件文档（.tvl），见 tarvolin-cli doc --help\n"
    u"  send         把邮件文档发送到地址库中的地址，见 tarvolin-cli send --help\n"
    u"  addr         导入、导出和列出地址，见 tarvolin-cli addr --help\n"
    u"  --help       显示本说明\n"
    u"  --version    显示版本\n";

// What the commands that work on the window's files share: where they are,
// the connect string of the installation and the database the window uses.
struct WindowFiles {
    AppPaths paths = AppPaths::forRunningProgram();
    QString connect;
    QString storedDatabase;
    QString defaultDatabase;
};

WindowFiles windowFiles(QTextStream& err)
{
    WindowFiles files;
    QString problem;
    const Installation installation =
        Installation::load(files.paths.installationSettingsFile(), &problem);
    if (!problem.isEmpty())
        err << problem << u'\n';
    files.connect = kConnectPrefix + installation.databasePassword;
    // The database the window uses, from the window's own per-user store.
    files.storedDatabase = UserSettings(QStringLiteral("tarvolin")).get(userkeys::kDataPath);
    files.defaultDatabase = files.paths.defaultDatabase();
    return files;
}

bool progressWanted()
{
    return ::isatty(STDERR_FILENO) != 0;
}

int runSendCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    const WindowFiles files = windowFiles(err);
    DatabaseAddressSource addresses(files.connect);
    FileMailDocumentSource documents;
    KeychainSecretStore secrets;
    SendServices services;
    services.addresses = &addresses;
    services.documents = &documents;
    services.secrets = &secrets;
    services.iniFile = files.paths.iniFile();
    services.storedDatabase = files.storedDatabase;
    services.defaultDatabase = files.defaultDatabase;
    return runSend(arguments, services, out, err, progressWanted());
}

int runAddrCommand(const QStringList& arguments, QTextStream& out, QTextStream& err)
{
    const WindowFiles files = windowFiles(err);
    AddrServices services;
    services.connect = files.connect;
    services.storedDatabase = files.storedDatabase;
    services.defaultDatabase = files.defaultDatabase;
    return runAddr(arguments, services, out, err, progressWanted());
}

} // namespace

int run(const QStringList& arguments)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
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
    if (command == u"--version") {
        out << QStringLiteral("tarvolin-cli %1\n").arg(QStringLiteral(TARVOLIN_VERSION));
        return kExitOk;
    }
    err << (command.isEmpty() ? QStringLiteral("缺少命令。\n")
                              : QStringLiteral("未知命令：%1\n").arg(command))
        << QString::fromUtf16(kUsage);
    return kExitFailure;
}

} // namespace tarvolin::cli
