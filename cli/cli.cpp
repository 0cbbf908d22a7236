#include "cli/cli.h"

#include "cli/doc_command.h"

#include <QTextStream>

#include <cstdio>

namespace tarvolin::cli {

namespace {

const char16_t kUsage[] =
    u"用法: tarvolin-cli <命令> [选项]\n"
    u"\n"
    u"命令:\n"
    u"  --help       显示本说明\n"
    u"  --version    显示版本\n"
    u"  doc          制作和显示邮件文档（.tvl），见 tarvolin-cli doc --help\n";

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
