/*
 * Reads or writes one .tvl mail document, with output through raw stdio so that stdout gets
 * exactly the UTF-8 bytes made here. runDocCommand answers help itself and hands the words after
 * the subcommand to show or make. show decodes a document and prints it; make parses its options,
 * reads and checks the whole body, and writes the document as its last step. So an earlier error
 * in make, such as a body that is not UTF-8, leaves an existing output file as it was.
 */
#include "cli/doc_command.h"

#include "cli/cli.h"
#include "mail/mail_document.h"

#include <QFile>
#include <QStringDecoder>

#include <cstdio>
#include <optional>

namespace tarvolin::cli {

namespace {

const char16_t kDocUsage[] =
    u"用法:\n"
    u"  tarvolin-cli doc show FILE.tvl\n"
    u"      显示邮件文档：主题、一个空行和正文，UTF-8 输出到标准输出，\n"
    u"      文字与文档中的完全相同（正文的换行保持原样）。\n"
    u"  tarvolin-cli doc make --subject TEXT [--body-file FILE] [--crlf] OUT.tvl\n"
    u"      写邮件文档 OUT.tvl：主题为 TEXT，正文取自 FILE（UTF-8），\n"
    u"      不给 --body-file 时取自标准输入。--crlf 把正文的换行写成 CR LF，\n"
    u"      与程序的编辑框所写的相同。已有的文件只在新文档完整写好后才被替换。\n"
    u"\n"
    u"退出码: 0 成功；2 参数错误、文件不存在、无法读取或写入。\n";

void printError(const QString& text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

int usageError(const QString& text)
{
    printError(text);
    printError(QStringLiteral("（tarvolin-cli doc --help 显示用法）"));
    return kExitFailure;
}

// fwrite can succeed while the bytes are still in stdio's buffer, so a full disk may show only at
// fflush; true needs both to succeed.
bool writeStdout(const QByteArray& bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) ==
               size_t(bytes.size()) &&
           std::fflush(stdout) == 0;
}

// A malformed sequence gives nullopt instead of text with replacement characters in it.
// QStringDecoder drops a leading byte order mark by default, so it does not become part of the
// body.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

int show(const QStringList& arguments)
{
    if (arguments.size() != 1 || arguments[0].startsWith(u'-'))
        return usageError(arguments.isEmpty()
                              ? QStringLiteral("doc show: 缺少文件名。")
                              : QStringLiteral("doc show: 参数不对：%1").arg(arguments.join(u' ')));
    const QString& path = arguments[0];
    QByteArray bytes;
    QString error;
    if (!readMailDocumentFile(path, &bytes, &error)) {
        printError(QStringLiteral("无法打开 %1：%2").arg(path, error));
        return kExitFailure;
    }
    const MailDocument document = decodeMailDocument(bytes);
    // Subject "Hi" and body "A\r\nB" come out as "Hi\n\nA\r\nB": no line break is added at the
    // end, so the body can be taken back unchanged.
    if (!writeStdout((document.subject + QStringLiteral("\n\n") + document.body).toUtf8())) {
        printError(QStringLiteral("无法写入标准输出。"));
        return kExitFailure;
    }
    return kExitOk;
}

int make(const QStringList& arguments)
{
    std::optional<QString> subject;
    std::optional<QString> bodyFile;
    bool crlf = false;
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Accepts both "--subject Hi" and "--subject=Hi"; in the second, mid(9 + 1) leaves "Hi".
        // The first form moves i on, so the loop skips the value, and takes the next word even if
        // it starts with a dash. nullopt means that no word follows.
        const auto takeValue = [&](const QString& option) -> std::optional<QString> {
            if (argument == option) {
                if (i + 1 >= arguments.size())
                    return std::nullopt;
                return arguments[++i];
            }
            return argument.mid(option.size() + 1); // --option=value
        };
        if (argument == u"--subject" || argument.startsWith(u"--subject=")) {
            subject = takeValue(QStringLiteral("--subject"));
            // Tests for a missing value, not an empty one: "--subject=" makes a document with an
            // empty subject.
            if (!subject)
                return usageError(QStringLiteral("doc make: --subject 后面缺少主题。"));
        } else if (argument == u"--body-file" || argument.startsWith(u"--body-file=")) {
            bodyFile = takeValue(QStringLiteral("--body-file"));
            if (!bodyFile || bodyFile->isEmpty())
                return usageError(QStringLiteral("doc make: --body-file 后面缺少文件名。"));
        } else if (argument == u"--crlf") {
            crlf = true;
        } else if (argument.startsWith(u'-') && argument != u"-") {
            return usageError(QStringLiteral("doc make: 未知选项：%1").arg(argument));
        } else {
            // A lone "-" also lands here and counts as a file name.
            rest.append(argument);
        }
    }
    if (!subject)
        return usageError(QStringLiteral("doc make: 缺少 --subject。"));
    if (rest.size() != 1)
        return usageError(
            rest.isEmpty()
                ? QStringLiteral("doc make: 缺少输出文件名。")
                : QStringLiteral("doc make: 只能有一个输出文件：%1").arg(rest.join(u' ')));
    const QString& out = rest[0];

    QFile input;
    bool opened = false;
    if (bodyFile) {
        input.setFileName(*bodyFile);
        opened = input.exists() && input.open(QIODevice::ReadOnly);
    } else {
        opened = input.open(stdin, QIODevice::ReadOnly);
    }
    const QString inputName = bodyFile ? *bodyFile : QStringLiteral("标准输入");
    if (!opened) {
        printError(QStringLiteral("无法读取 %1：%2")
                       .arg(inputName, bodyFile && !input.exists() ? QStringLiteral("文件不存在。")
                                                                   : input.errorString()));
        return kExitFailure;
    }
    const QByteArray bodyBytes = input.readAll();
    // readAll returns what it got before a failure, so without this test a body cut short would be
    // written as if whole.
    if (input.error() != QFileDevice::NoError) {
        printError(QStringLiteral("无法读取 %1：%2").arg(inputName, input.errorString()));
        return kExitFailure;
    }
    std::optional<QString> body = decodeUtf8(bodyBytes);
    if (!body) {
        printError(QStringLiteral("%1 不是有效的 UTF-8 文字。").arg(inputName));
        return kExitFailure;
    }
    if (crlf) {
        // Going through LF first keeps existing CR LF pairs from becoming CR CR LF: "a\r\nb\nc"
        // becomes "a\nb\nc", then "a\r\nb\r\nc".
        body->replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        body->replace(u'\n', QStringLiteral("\r\n"));
    }

    QString error;
    if (!writeMailDocumentFile(out, {*subject, *body}, &error)) {
        // The description ends with the path on a line of its own, which
        // the first line here already names.
        error.remove(QStringLiteral("\r\n") + out);
        printError(QStringLiteral("无法写入 %1：%2").arg(out, error));
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

QString docUsage()
{
    return QString::fromUtf16(kDocUsage);
}

int runDocCommand(const QStringList& arguments)
{
    const QString sub = arguments.value(0);
    if (sub == u"--help" || sub == u"-h" || sub == u"help") {
        writeStdout(docUsage().toUtf8());
        return kExitOk;
    }
    // Help counts only right after the subcommand; further on, make treats it as an unknown
    // option.
    const QString second = arguments.value(1);
    if ((sub == u"show" || sub == u"make") && (second == u"--help" || second == u"-h")) {
        writeStdout(docUsage().toUtf8());
        return kExitOk;
    }
    if (sub == u"show")
        return show(arguments.mid(1));
    if (sub == u"make")
        return make(arguments.mid(1));
    return usageError(sub.isEmpty() ? QStringLiteral("doc: 缺少子命令 show 或 make。")
                                    : QStringLiteral("doc: 未知子命令：%1").arg(sub));
}

} // namespace tarvolin::cli
