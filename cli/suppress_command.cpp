/*
 * Carries out the "suppress" command, which lists, adds to, removes from, imports into or exports
 * the suppression list of an address database. Control enters at runSuppress(), which parses the
 * words into Options, rejects wrong usage, opens the database and hands one SuppressionList to the
 * function of the action. Usage mistakes are thus reported before the database is opened. Results
 * go to out and failures to err, and each path flushes the stream it wrote before it returns an
 * exit code. That code tells full success, a partial result and failure apart.
 */
#include "cli/suppress_command.h"

#include "addressbook/address_records.h"
#include "addressbook/address_validation.h"
#include "addressbook/suppression_list.h"
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/suppression_transfer.h"
#include "cli/cli.h"

#include <QCommandLineParser>

namespace tarvolin::cli {

using namespace tarvolin::transfer;

namespace {

// The parsed command line. A text that was not given stays empty, and the run functions take an
// empty reason to mean that --reason was left out.
struct Options {
    QString action;
    QString argument; // the address or the file
    QString database;
    // Two meanings: for add and import it must name a known SuppressionReason, while for remove it
    // is free text handed to the list as it stands.
    QString reason;
    QString evidence;
    QString format;
    bool replace = false;
    bool help = false;
};

// Fills options and returns true, or sets error and returns false, in which case options may be
// half filled. It checks the number of words and which options fit which action; whether the
// action exists and has its argument is left to runSuppress().
bool parseOptions(const QStringList& arguments, Options* options, QString* error)
{
    QCommandLineParser parser;
    // Makes -db read as --db; by default Qt would take it as the two short options d and b.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption db(QStringLiteral("db"), {}, QStringLiteral("FILE"));
    const QCommandLineOption reason(QStringLiteral("reason"), {}, QStringLiteral("R"));
    const QCommandLineOption evidence(QStringLiteral("evidence"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption format(QStringLiteral("format"), {}, QStringLiteral("FORMAT"));
    const QCommandLineOption replace(QStringLiteral("replace"));
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOptions({db, reason, evidence, format, replace, help});
    // QCommandLineParser skips the first word as the program's name, so one is put in front;
    // without it the action itself would be lost.
    if (!parser.parse(QStringList{QStringLiteral("suppress")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    options->help = parser.isSet(help);
    const QStringList words = parser.positionalArguments();
    // value() gives an empty string past the end, so a missing action or argument needs no check
    // here.
    options->action = words.value(0);
    options->argument = words.value(1);
    // list takes no argument, the other actions take one. For "list a b" wanted is 1 and the
    // message names "a b"; for "add x y" it is 2 and names "y".
    const qsizetype wanted = options->action == u"list" ? 1 : 2;
    if (!options->help && words.size() > wanted) {
        *error = QStringLiteral("多余的参数: %1").arg(words.mid(wanted).join(u' '));
        return false;
    }
    options->database = parser.value(db);
    options->reason = parser.value(reason);
    options->evidence = parser.value(evidence);
    options->format = parser.value(format);
    options->replace = parser.isSet(replace);
    // An option that does not fit the action is refused instead of ignored, so a user is not left
    // thinking that it had an effect.
    if (parser.isSet(format) && options->action != u"export") {
        *error = QStringLiteral("--format 只用于 export");
        return false;
    }
    if ((parser.isSet(evidence) || options->replace) && options->action != u"add" &&
        options->action != u"import") {
        *error = QStringLiteral("--evidence 和 --replace 只用于 add 和 import");
        return false;
    }
    if (parser.isSet(reason) && options->action != u"add" && options->action != u"remove" &&
        options->action != u"import") {
        *error = QStringLiteral("--reason 只用于 add、remove 和 import");
        return false;
    }
    return true;
}

// Joins the fields with tabs and ends the line with a bare LF. The chop takes two characters
// whatever they are, so it relies on csvRecord() ending its record with CR LF.
QString tsvLine(const QStringList& fields)
{
    QString record = csvRecord(fields, u'\t');
    record.chop(2); // CR LF
    return record + u'\n';
}

// Writes rows as they are read instead of collecting them first. When the read fails midway, the
// header and the earlier rows are already in out, so the exit code is what marks the listing as
// incomplete.
int runList(SuppressionList& list, QTextStream& out, QTextStream& err)
{
    out << tsvLine(suppressionHeader());
    const Result<> read = forEachSuppression(list, [&](const SuppressionEntry& entry) -> Result<> {
        out << tsvLine(suppressionFields(entry));
        // An empty Result is success and lets the reading go on.
        return {};
    });
    out.flush();
    if (!read) {
        err << QStringLiteral("无法读取屏蔽名单: %1\n").arg(read.error().text);
        err.flush();
        return kExitFailure;
    }
    return kExitOk;
}

int runExport(SuppressionList& list, const Options& options, QTextStream& out, QTextStream& err)
{
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    // The format is settled before anything is exported. Both the --format text, empty when not
    // given, and the file name go in, so that the name can decide where the option does not.
    const Result<ExportFormat> named = exportFormatNamed(options.format, options.argument);
    if (!named)
        return fail(named.error().text);
    const Result<qint64> written = exportSuppressionList(list, options.argument, *named);
    if (!written)
        return fail(written.error().text);
    out << exportSummary(*written, options.argument) << u'\n';
    out.flush();
    return kExitOk;
}

int runImport(SuppressionList& list, const Options& options, QTextStream& out, QTextStream& err)
{
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    // Stays without a value when --reason is absent, which is passed on as such and differs from
    // naming a reason. An unknown name ends the command before the import begins.
    std::optional<SuppressionReason> given;
    if (!options.reason.isEmpty()) {
        given = suppressionReasonFromText(options.reason);
        if (!given)
            return fail(QStringLiteral("不认识的原因: %1").arg(options.reason));
    }
    const Result<SuppressionImport> imported =
        importSuppressionList(list, options.argument, {given, options.evidence, options.replace});
    if (!imported)
        return fail(imported.error().text);
    out << importSummary(*imported) << u'\n';
    for (const QString& line : std::as_const(imported->skipped))
        out << QStringLiteral("  跳过 ") << line << u'\n';
    out.flush();
    // Skipped lines do not undo the import: the summary is still printed, and one skipped line is
    // enough to turn the exit code into kExitPartial.
    return imported->skipped.isEmpty() ? kExitOk : kExitPartial;
}

// Adds one address, with Manual as the reason when none is given. An address already on the list
// is no failure: without --replace its entry is kept, and the command still returns kExitOk.
int runAdd(SuppressionList& list, const Options& options, QTextStream& out, QTextStream& err)
{
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    SuppressionEntry entry;
    entry.address = options.argument.trimmed();
    const std::optional<SuppressionReason> reason = options.reason.isEmpty()
                                                        ? std::optional(SuppressionReason::Manual)
                                                        : suppressionReasonFromText(options.reason);
    if (!reason)
        return fail(QStringLiteral("不认识的原因: %1 (可用 退订、退信、多次软退信、手动添加、导入, "
                                   "或 refused、bounce、soft、manual、imported)")
                        .arg(options.reason));
    entry.reason = *reason;
    entry.evidence = options.evidence;
    const Result<qint64> added =
        list.add(entry, options.replace ? SuppressionList::Existing::Replace
                                        : SuppressionList::Existing::Keep);
    if (!added)
        return fail(added.error().text);
    // A positive result means a new entry; zero or less is handled as an address that was already
    // there.
    if (*added > 0) {
        out << QStringLiteral("已加入屏蔽名单: %1 (%2)\n")
                   .arg(entry.address, suppressionReasonText(entry.reason));
    } else {
        // The reason shown must be the one on the list, not the one asked for: adding a Bounce
        // address again without options prints the bounce reason, not Manual. If the lookup fails
        // or finds nothing, the requested reason is shown and the command still succeeds.
        const Result<std::optional<SuppressionEntry>> kept = list.lookup(entry.address);
        const QString reasonText = kept && *kept ? suppressionReasonText((*kept)->reason)
                                                 : suppressionReasonText(entry.reason);
        out << QStringLiteral("%1 已在屏蔽名单中 (%2)%3\n")
                   .arg(entry.address, reasonText,
                        options.replace ? QStringLiteral(", 原因已改") : QString());
    }
    out.flush();
    return kExitOk;
}

int runRemove(SuppressionList& list, const Options& options, QTextStream& out, QTextStream& err)
{
    // Two layers of outcome: an error in the Result is a failure, while false inside it means that
    // the address was not on the list and gives kExitPartial.
    const Result<bool> removed = list.remove(options.argument, options.reason);
    if (!removed) {
        err << removed.error().text << u'\n';
        err.flush();
        return kExitFailure;
    }
    if (!*removed) {
        err << QStringLiteral("%1 不在屏蔽名单中\n").arg(options.argument.trimmed());
        err.flush();
        return kExitPartial;
    }
    out << QStringLiteral("已从屏蔽名单中取消: %1\n").arg(options.argument.trimmed());
    out.flush();
    return kExitOk;
}

} // namespace

QString suppressUsage()
{
    return QStringLiteral(
        "用法: tarvolin-cli suppress list [--db FILE]\n"
        "      tarvolin-cli suppress add ADDR [--reason R] [--evidence TEXT] [--replace]\n"
        "      tarvolin-cli suppress remove ADDR --reason TEXT\n"
        "      tarvolin-cli suppress import FILE [--reason R] [--replace]\n"
        "      tarvolin-cli suppress export FILE [--format csv|gbk|xlsx]\n"
        "\n"
        "屏蔽名单中的地址不再发送。地址的比较同地址库: 两端空白不计, 英文字母不分大小写。\n"
        "list    把屏蔽名单写成制表符分隔的文本: 邮件地址、原因、日期、证据。\n"
        "add     加入一个地址; 原因 R: 退订 (refused)、退信 (bounce)、多次软退信 (soft)、\n"
        "        手动添加 (manual, 默认)、导入 (imported)。已在名单中的地址保留原来的\n"
        "        原因和日期, 除非用 --replace。\n"
        "remove  取消屏蔽一个地址; --reason 写明原因 (必填), 记入历史。\n"
        "import  从 CSV、文本或 .xlsx 文件加入地址, 全部在一个事务中; 本程序导出的文件\n"
        "        连同原因、日期和证据读回, 其他文件的原因为 导入。\n"
        "export  把屏蔽名单写成 CSV (UTF-8 带 BOM, 或 GBK) 或 .xlsx。\n"
        "\n"
        "选项:\n"
        "  --db FILE              地址库文件 (默认: 窗口当前使用的数据库)\n"
        "  --reason R             add、import: 屏蔽原因; remove: 取消的原因\n"
        "  --evidence TEXT        add、import: 证据 (例如哪封退信、哪个发送任务)\n"
        "  --replace              add、import: 已在名单中的地址换成新的原因和日期\n"
        "  --format csv|gbk|xlsx  export: 文件格式 (默认: .xlsx 为工作簿, 其余为 UTF-8 CSV)\n"
        "\n"
        "退出码: 0 完成; 1 import 有行被跳过, 或 remove 的地址不在名单中; 2 失败或参数错误。\n");
}

int runSuppress(const QStringList& arguments, const AddrServices& services, QTextStream& out,
                QTextStream& err)
{
    Options options;
    QString error;
    // For wrong usage the message is followed by the whole help text on err. Failures after this
    // stage print just their own message.
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << suppressUsage();
        err.flush();
        return kExitFailure;
    };
    if (!parseOptions(arguments, &options, &error))
        return usageError(error);
    // Help that was asked for goes to out and succeeds. The parser takes --help as an option, so
    // the word can be the action only after a bare "--", which ends the options.
    if (options.help || options.action == u"--help") {
        out << suppressUsage();
        out.flush();
        return kExitOk;
    }
    static const QStringList actions = {QStringLiteral("list"), QStringLiteral("add"),
                                        QStringLiteral("remove"), QStringLiteral("import"),
                                        QStringLiteral("export")};
    // An action outside this list stops here, and the dispatch at the end relies on that.
    if (!actions.contains(options.action))
        return usageError(options.action.isEmpty()
                              ? QStringLiteral("缺少 list、add、remove、import 或 export。")
                              : QStringLiteral("未知的 suppress 命令: %1").arg(options.action));
    if (options.action != u"list" && options.argument.isEmpty())
        return usageError(options.action == u"add" || options.action == u"remove"
                              ? QStringLiteral("缺少地址。")
                              : QStringLiteral("缺少文件名。"));
    // Trimmed for the test, so a reason of nothing but blanks is refused as well.
    if (options.action == u"remove" && options.reason.trimmed().isEmpty())
        return usageError(suppressiontext::kNoWhy + QStringLiteral(" (--reason TEXT)。"));

    // commandDatabase() settles the path from --db, the stored database and the default one. The
    // result is kept in location because the message for a failed open names that path.
    const DatabaseLocation location{
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database) {
        err << QStringLiteral("无法打开地址库 %1: %2\n").arg(location.path, database.error().text);
        err.flush();
        return kExitFailure;
    }
    // Declared after database, so it is destroyed before it. Keep this order, since the list works
    // on that open database.
    SuppressionList list(**database);
    if (options.action == u"list")
        return runList(list, out, err);
    if (options.action == u"export")
        return runExport(list, options, out, err);
    if (options.action == u"import")
        return runImport(list, options, out, err);
    if (options.action == u"add")
        return runAdd(list, options, out, err);
    // Only remove can still be left here. A new name in actions needs its own branch above, or it
    // would run as a removal.
    return runRemove(list, options, out, err);
}

} // namespace tarvolin::cli
