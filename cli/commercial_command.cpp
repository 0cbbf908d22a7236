/*
 * Shows or changes the stored footer and refusal address of advertising mail. runCommercial()
 * parses the words and, without an option to change something, prints the present settings.
 * Otherwise it loads the settings, replaces only the parts given and saves them together. The
 * check of the footer runs after the save and prints notes only, so it neither stops the save nor
 * changes the exit code.
 */
#include "cli/commercial_command.h"

#include "cli/cli.h"
#include "settings/commercial_settings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QStringDecoder>

namespace tarvolin::cli {

namespace {

Result<QString> readFooterFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("无法读取页脚文件 %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got, so only the error state tells a broken read from a short
    // file.
    if (file.error() != QFileDevice::NoError)
        return failure(QStringLiteral("无法读取页脚文件 %1: %2").arg(path, file.errorString()));
    // Stateless makes a sequence cut off at the end of the file count as an error instead of being
    // held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The call decodes only on conversion to QString, so the type must be spelled out for
    // hasError() to be meaningful. The byte order mark is cut: EF BB BF 41 gives just "A".
    QString text = decoder(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    if (decoder.hasError())
        return failure(QStringLiteral("页脚文件 %1 不是 UTF-8 文本").arg(path));
    return text;
}

void show(const CommercialSettings& settings, bool marked, QTextStream& out)
{
    out << QStringLiteral("退订地址: %1\n")
               .arg(settings.refusalAddress.isEmpty() ? QStringLiteral("(发件人地址)")
                                                      : settings.refusalAddress);
    out << QStringLiteral("窗口中的邮件标为广告邮件: %1\n")
               .arg(marked ? QStringLiteral("是") : QStringLiteral("否"));
    // A footer of nothing but white space counts as not set.
    if (settings.footer.trimmed().isEmpty()) {
        out << QStringLiteral("页脚: (未设置)\n");
        return;
    }
    out << QStringLiteral("页脚:\n") << settings.footer;
    if (!settings.footer.endsWith(u'\n'))
        out << u'\n';
}

} // namespace

QString commercialUsage()
{
    return QStringLiteral(
        "用法: tarvolin-cli commercial [--footer-file FILE] [--refusal ADDR]\n"
        "\n"
        "广告邮件的设置, 与窗口 广告设置… 中的相同。不带选项时显示现在的设置。\n"
        "\n"
        "选项:\n"
        "  --footer-file FILE   页脚的模板 (UTF-8 文本): 发件人的名称、联系方式和退订办法,\n"
        "                       退订办法中要有退订地址; 可用字段, 如 {公司名称}\n"
        "  --refusal ADDR       退订地址, 收退订邮件的地址; --refusal \"\" 为发件人地址\n"
        "  --help               显示本说明\n"
        "\n"
        "用 tarvolin-cli send --commercial 发送广告邮件: 主题要以“广告”或“AD”开头\n"
        "(--add-ad-label 自动加上), 页脚加在正文的最后, 邮件带 List-Unsubscribe 头。\n");
}

int runCommercial(const QStringList& arguments, UserSettings& store, const QString& sender,
                  QTextStream& out, QTextStream& err)
{
    QCommandLineParser parser;
    // Makes "-refusal x" mean the same as "--refusal x" instead of a row of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption footerFile(QStringLiteral("footer-file"), {}, QStringLiteral("FILE"));
    const QCommandLineOption refusal(QStringLiteral("refusal"), {}, QStringLiteral("ADDR"));
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOptions({footerFile, refusal, help});
    auto fail = [&](const QString& text, bool usage = false) {
        err << text << u'\n';
        if (usage)
            err << commercialUsage();
        err.flush();
        return kExitFailure;
    };
    // parse() skips the first entry as the program's name, so a word is put there. Unlike
    // process() it returns on an error, which leaves the message and exit code to fail().
    if (!parser.parse(QStringList{QStringLiteral("commercial")} + arguments))
        return fail(parser.errorText(), true);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("多余的参数: %1").arg(parser.positionalArguments().join(u' ')),
                    true);
    if (parser.isSet(help)) {
        out << commercialUsage();
        out.flush();
        return kExitOk;
    }
    // Starting from the stored values keeps what is not given: --refusal alone leaves the footer
    // as it was.
    CommercialSettings settings = readCommercialSettings(store);
    if (!parser.isSet(footerFile) && !parser.isSet(refusal)) {
        show(settings, readCommercialMark(store), out);
        out.flush();
        return kExitOk;
    }
    if (parser.isSet(footerFile)) {
        Result<QString> footer = readFooterFile(parser.value(footerFile));
        // Returns before the save, so an unreadable file also leaves the refusal address
        // unchanged.
        if (!footer)
            return fail(footer.error().text);
        settings.footer = std::move(*footer);
    }
    // isSet() is asked, not whether the value is empty, because --refusal "" clears the address
    // and so goes back to the sender's.
    if (parser.isSet(refusal))
        settings.refusalAddress = parser.value(refusal).trimmed();
    if (const Result<> saved = saveCommercialSettings(store, settings); !saved)
        return fail(saved.error().text);
    out << QStringLiteral("已保存广告邮件的设置。\n");
    // What a send would still find missing in the footer. Without a
    // refusal address of its own and a known sender, the address it must
    // name is not known: only the rest is checked.
    MailContent probe;
    probe.sender = sender.trimmed();
    // The probe has no real subject; the label stands in so that a missing one is not reported.
    probe.subject = commercialtext::kLabel;
    const bool addressKnown = !settings.refusalFor(probe.sender).isEmpty();
    for (const CommercialProblem& problem : commercialProblems(probe, settings)) {
        // With no stored address and an empty sender, addressKnown is false and NoRefusal is
        // passed over; with a sender it is printed. BadRefusal is passed over in both cases.
        if (problem.kind == CommercialProblem::Kind::BadRefusal ||
            (problem.kind == CommercialProblem::Kind::NoRefusal && !addressKnown))
            continue;
        out << QStringLiteral("注意: ") << problem.text << u'\n';
    }
    out.flush();
    return kExitOk;
}

} // namespace tarvolin::cli
