#include "cli/addr_command.h"

#include "addressbook/address_fields.h"
#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "addressbook/filter_condition.h"
#include "addressbook/list_move.h"
#include "addressbook/recipient.h"
#include "addressbook/send_runs.h"
#include "addressbook/transfer/address_export.h"
#include "addressbook/transfer/address_import.h"
#include "addressbook/transfer/sqlite_address_sink.h"
#include "cli/cli.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <limits>
#include <optional>

namespace tarvolin::cli {

using namespace tarvolin::transfer;

namespace {

// How often the progress line is rewritten.
constexpr int kProgressIntervalMs = 200;

struct Options {
    QString action;
    QString file;
    QString database;
    QString encoding;
    QString delimiter;
    QString sheet;
    QString map;
    QString format;
    QString skipped;
    bool dryRun = false;
    bool keepColumns = false;
    bool withFields = false;
    bool help = false;
    QString from; // move: the two address books
    QString to;
    bool add = false;
    RecipientSelection selection; // list and export: the range and the condition
};

bool parseOptions(const QStringList& arguments, Options* options, QString* error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption db(QStringLiteral("db"), {}, QStringLiteral("FILE"));
    const QCommandLineOption encoding(QStringLiteral("encoding"), {}, QStringLiteral("NAME"));
    const QCommandLineOption delimiter(QStringLiteral("delimiter"), {}, QStringLiteral("D"));
    const QCommandLineOption sheet(QStringLiteral("sheet"), {}, QStringLiteral("NAME"));
    const QCommandLineOption map(QStringLiteral("map"), {}, QStringLiteral("MAP"));
    const QCommandLineOption format(QStringLiteral("format"), {}, QStringLiteral("FORMAT"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"));
    const QCommandLineOption skipped(QStringLiteral("skipped"), {}, QStringLiteral("FILE"));
    const QCommandLineOption keepColumns(QStringLiteral("keep-columns"));
    const QCommandLineOption withFields(QStringLiteral("with-fields"));
    const QCommandLineOption range(QStringLiteral("range"), {}, QStringLiteral("FIRST-LAST"));
    const QCommandLineOption email(QStringLiteral("email"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption company(QStringLiteral("company-match"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption product(QStringLiteral("product"), {}, QStringLiteral("TEXT"));
    const QCommandLineOption fuzzy(QStringLiteral("fuzzy"));
    const QCommandLineOption help(QStringLiteral("help"));
    const QCommandLineOption from(QStringLiteral("from"), {}, QStringLiteral("LOC"));
    const QCommandLineOption to(QStringLiteral("to"), {}, QStringLiteral("LOC"));
    const QCommandLineOption add(QStringLiteral("add"));
    parser.addOptions({db, encoding, delimiter, sheet, map, format, dryRun, skipped, keepColumns,
                       withFields, range, email, company, product, fuzzy, help, from, to, add});
    if (!parser.parse(QStringList{QStringLiteral("addr")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    options->help = parser.isSet(help);
    const QStringList words = parser.positionalArguments();
    options->action = words.value(0);
    options->file = words.value(1);
    const qsizetype wanted =
        options->action == u"list" || options->action == u"fields" || options->action == u"move"
            ? 1
            : 2;
    if (!options->help && words.size() > wanted) {
        *error = QStringLiteral("多余的参数: %1").arg(words.mid(wanted).join(u' '));
        return false;
    }
    options->database = parser.value(db);
    options->encoding = parser.value(encoding);
    options->delimiter = parser.value(delimiter);
    options->sheet = parser.value(sheet);
    options->map = parser.value(map);
    options->format = parser.value(format);
    options->dryRun = parser.isSet(dryRun);
    options->skipped = parser.value(skipped);
    options->keepColumns = parser.isSet(keepColumns);
    options->withFields = parser.isSet(withFields);
    options->from = parser.value(from);
    options->to = parser.value(to);
    options->add = parser.isSet(add);
    const bool moves = parser.isSet(from) || parser.isSet(to) || parser.isSet(add);
    if (options->action != u"move" && moves) {
        *error = QStringLiteral("--from、--to 和 --add 只用于 move");
        return false;
    }
    if (options->action == u"move" && parser.isSet(db)) {
        *error = QStringLiteral("move 用 --from 和 --to 指定两个地址库, 不用 --db");
        return false;
    }
    if (parser.isSet(range)) {
        static const QRegularExpression pattern(
            QStringLiteral("^\\s*(\\d{1,9})\\s*-\\s*(\\d{1,9})\\s*$"));
        const QRegularExpressionMatch m = pattern.match(parser.value(range));
        options->selection.first = m.hasMatch() ? m.captured(1).toInt() : 0;
        options->selection.last = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (options->selection.first < 1 || options->selection.last < options->selection.first) {
            *error = QStringLiteral("范围应写成 FIRST-LAST, 1 <= FIRST <= LAST: %1")
                         .arg(parser.value(range));
            return false;
        }
    }
    options->selection.content = {parser.value(email), parser.value(company), parser.value(product),
                                  parser.isSet(fuzzy)};
    const bool importOnly = parser.isSet(encoding) || parser.isSet(delimiter) ||
                            parser.isSet(sheet) || parser.isSet(map) || parser.isSet(dryRun) ||
                            parser.isSet(skipped) || parser.isSet(keepColumns);
    const bool selects = parser.isSet(range) || parser.isSet(email) || parser.isSet(company) ||
                         parser.isSet(product) || parser.isSet(fuzzy);
    if ((options->action == u"import" || options->action == u"fields" ||
         options->action == u"move") &&
        selects) {
        *error = QStringLiteral("--range、--email、--company-match、--product 和 --fuzzy "
                                "只用于 export 和 list");
        return false;
    }
    if (options->action != u"import" && importOnly) {
        *error = QStringLiteral("--encoding、--delimiter、--sheet、--map、--dry-run、--skipped 和 "
                                "--keep-columns 只用于 import");
        return false;
    }
    if (options->action != u"export" && parser.isSet(format)) {
        *error = QStringLiteral("--format 只用于 export");
        return false;
    }
    if (options->action != u"export" && parser.isSet(withFields)) {
        *error = QStringLiteral("--with-fields 只用于 export");
        return false;
    }
    return true;
}

// A progress line on a terminal, rewritten in place.
class ProgressLine {
public:
    ProgressLine(QTextStream& err, bool enabled)
        : m_err(err)
        , m_enabled(enabled)
    {
        m_timer.start();
    }
    ~ProgressLine()
    {
        if (m_shown) {
            m_err << u'\n';
            m_err.flush();
        }
    }
    void show(const QString& what, qint64 done, qint64 total)
    {
        if (!m_enabled || m_timer.elapsed() < kProgressIntervalMs)
            return;
        m_timer.restart();
        m_err << u'\r' << what << u' ';
        if (total > 0)
            m_err << QStringLiteral("%1%").arg(done * 100 / total, 3);
        else
            m_err << done;
        m_err << QStringLiteral("   ");
        m_err.flush();
        m_shown = true;
    }

private:
    QTextStream& m_err;
    bool m_enabled;
    bool m_shown = false;
    QElapsedTimer m_timer;
};

QString columnName(int column, const QStringList& firstRow, bool header)
{
    if (column < 0)
        return QStringLiteral("（无）");
    QString letters;
    for (int n = column + 1; n > 0; n = (n - 1) / 26)
        letters.prepend(QChar(u'A' + (n - 1) % 26));
    if (header && column < firstRow.size() && !firstRow[column].isEmpty())
        return QStringLiteral("%1 列（%2）").arg(letters, firstRow[column]);
    return QStringLiteral("%1 列").arg(letters);
}

// What the import found in the file and takes from it, for the first lines
// of the report.
QString describeSource(const TableInfo& info, const ColumnMapping& mapping,
                       const QStringList& firstRow)
{
    QString text;
    if (info.kind == TableKind::Workbook) {
        text = QStringLiteral("工作表：%1\n").arg(info.sheets.value(info.sheet));
    } else {
        text = QStringLiteral("编码：%1，分隔符：%2\n")
                   .arg(encodingName(info.encoding), delimiterName(info.delimiter));
    }
    text += QStringLiteral("%1：%2，%3：%4，%5：%6%7\n")
                .arg(fieldCaption(AddressField::Email),
                     columnName(mapping.email, firstRow, mapping.hasHeader),
                     fieldCaption(AddressField::Company),
                     columnName(mapping.company, firstRow, mapping.hasHeader),
                     fieldCaption(AddressField::Product),
                     columnName(mapping.product, firstRow, mapping.hasHeader),
                     mapping.hasHeader ? QStringLiteral("（第 1 行是标题行）") : QString());
    return text;
}

// What a file's run tables are, as runTablesNotice says; not read yet
// while empty.
using RunNotice = std::optional<std::optional<QString>>;

int runImport(const Options& options, const DatabaseLocation& database, QTextStream& out,
              QTextStream& err, bool showProgress, RunNotice& notice)
{
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    // The report of skipped rows never takes the place of the file being
    // imported or of the database: nothing asks before it is written.
    if (!options.skipped.isEmpty() && QFileInfo::exists(options.skipped)) {
        const QString target = QFileInfo(options.skipped).canonicalFilePath();
        if (target == QFileInfo(options.file).canonicalFilePath())
            return fail(QStringLiteral("跳过的行不能另存为要导入的文件 %1").arg(options.skipped));
        if (target == QFileInfo(database.path).canonicalFilePath())
            return fail(QStringLiteral("跳过的行不能另存为地址库 %1").arg(options.skipped));
    }
    TableOptions table;
    if (!options.encoding.isEmpty()) {
        table.encoding = encodingFromName(options.encoding);
        if (!table.encoding)
            return fail(QStringLiteral("不认识的编码: %1 (可用 utf-8、utf-16le、utf-16be、gbk)")
                            .arg(options.encoding));
    }
    if (!options.delimiter.isEmpty()) {
        table.delimiter = delimiterFromName(options.delimiter);
        if (!table.delimiter)
            return fail(QStringLiteral("不认识的分隔符: %1 (可用 , ; tab)").arg(options.delimiter));
    }
    table.sheet = options.sheet;
    const Result<std::unique_ptr<TableReader>> opened = openTable(options.file, table);
    if (!opened)
        return fail(opened.error().text);
    TableReader& reader = **opened;

    const TablePreview preview = previewTable(reader, 1);
    if (!preview.result)
        return fail(preview.result.error().text);
    const QStringList firstRow =
        preview.records.empty() ? QStringList() : preview.records.front().fields;
    ImportOptions import;
    import.mapping = guessMapping(firstRow);
    if (!options.map.isEmpty()) {
        const Result<ColumnMapping> parsed = parseMapping(options.map, firstRow, import.mapping);
        if (!parsed)
            return fail(parsed.error().text);
        import.mapping = *parsed;
    }
    import.dryRun = options.dryRun;
    import.keepColumns = options.keepColumns;

    SqliteAddressSink sink(database);
    if (const Result<> opened = sink.open(); !opened)
        return fail(
            QStringLiteral("无法打开地址库 %1: %2").arg(database.path, opened.error().text));
    ProgressLine line(err, showProgress);
    const ImportResult result =
        importAddresses(reader, import, sink, [&](ImportStage stage, qint64 done, qint64 total) {
            line.show(stage == ImportStage::Reading ? QStringLiteral("读取文件")
                                                    : QStringLiteral("写入数据库"),
                      done, total);
            return true;
        });
    // Read on the import's own connection, told at the command's end.
    if (Database* connection = sink.database())
        notice = runTablesNotice(*connection);
    if (!result.end)
        return fail(result.end.error().text);
    out << describeSource(reader.info(), import.mapping, firstRow) << formatReport(result.report);
    out.flush();
    if (!options.skipped.isEmpty() && !result.report.skipped.empty()) {
        if (const Result<> saved = writeSkippedRowsCsv(options.skipped, result.report); !saved)
            return fail(
                QStringLiteral("无法保存跳过的行 %1: %2").arg(options.skipped, saved.error().text));
        out << QStringLiteral("跳过的行已另存为 %1\n").arg(options.skipped);
        out.flush();
    }
    return result.exitCode();
}

int runList(const Options& options, const DatabaseLocation& database, QTextStream& out,
            QTextStream& err)
{
    // One row a line; a value with a tab, a line break or a quote is quoted
    // as in CSV, so that the lines read back as tab-separated text.
    const auto line = [](const QStringList& fields) {
        QString record = csvRecord(fields, u'\t');
        record.chop(2); // CR LF
        return record + u'\n';
    };
    out << line({QStringLiteral("ID"), fieldCaption(AddressField::Email),
                 fieldCaption(AddressField::Company), fieldCaption(AddressField::Product)});
    const Result<> result =
        readRecipientRows(database, options.selection, [&](const Recipient& row) {
            out << line({QString::number(row.id), row.address, row.company, row.scope});
        });
    out.flush();
    if (!result) {
        err << QStringLiteral("无法读取地址库 %1: %2\n").arg(database.path, result.error().text);
        err.flush();
        return kExitFailure;
    }
    return kExitOk;
}

int runExport(const Options& options, const DatabaseLocation& database, QTextStream& out,
              QTextStream& err, bool showProgress)
{
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    const Result<ExportFormat> named = exportFormatNamed(options.format, options.file);
    if (!named)
        return fail(named.error().text);
    const ExportFormat format = *named;

    std::vector<AddressRow> rows;
    QList<Recipient> recipients;
    const Result<> read = readRecipientRows(database, options.selection, [&](const Recipient& row) {
        rows.push_back({row.address, row.company, row.scope});
        if (options.withFields)
            recipients.append(row);
    });
    if (!read)
        return fail(QStringLiteral("无法读取地址库 %1: %2").arg(database.path, read.error().text));
    std::optional<FieldValueTable> further;
    if (options.withFields) {
        Result<QStringList> names = fieldNames(database);
        if (!names)
            return fail(
                QStringLiteral("无法读取地址库 %1: %2").arg(database.path, names.error().text));
        Result<FieldValueTable> values =
            readFieldValues(database, recipients, names->mid(builtInFieldNames().size()));
        if (!values)
            return fail(
                QStringLiteral("无法读取地址库 %1: %2").arg(database.path, values.error().text));
        further = std::move(*values);
    }
    ExportResult written;
    {
        ProgressLine line(err, showProgress);
        const auto progress = [&](qint64 done, qint64 total) {
            line.show(QStringLiteral("导出"), done, total);
            return true;
        };
        written = further ? exportAddresses(options.file, format, rows, *further, progress)
                          : exportAddresses(options.file, format, rows, progress);
    }
    if (!written.end)
        return fail(written.end.error().text);
    out << QStringLiteral("已导出 %1 个地址到 %2\n").arg(written.rows).arg(options.file);
    out.flush();
    return kExitOk;
}

int runFields(const DatabaseLocation& database, QTextStream& out, QTextStream& err)
{
    const Result<QStringList> names = fieldNames(database);
    if (!names) {
        err << QStringLiteral("无法读取地址库 %1: %2\n").arg(database.path, names.error().text);
        err.flush();
        return kExitFailure;
    }
    for (const QString& name : *names)
        out << name << u'\n';
    out.flush();
    return kExitOk;
}

int runMove(const Options& options, const QString& connect, QTextStream& out, QTextStream& err,
            bool showProgress)
{
    // A file is opened with the database password; a server's role finds
    // its own.
    const DatabaseLocation from{options.from, connect};
    const DatabaseLocation to{options.to, connect};
    ProgressLine line(err, showProgress);
    const Result<ListMoveOutcome> moved =
        moveAddressList(from, to, {options.add}, [&](qint64 done, qint64 total) {
            line.show(QStringLiteral("迁移地址"), done, total);
            return true;
        });
    if (!moved) {
        err << QStringLiteral("迁移失败: %1\n").arg(moved.error().text);
        err.flush();
        return kExitFailure;
    }
    out << QStringLiteral("已读出: %1\n已添加: %2\n重复: %3\n跳过: %4\n屏蔽名单新增: %5\n")
               .arg(moved->read)
               .arg(moved->added)
               .arg(moved->duplicates)
               .arg(moved->skipped)
               .arg(moved->suppressed);
    for (const SkippedRow& skipped : moved->report.skipped) {
        if (skipped.reason != SkipReason::DuplicateInDatabase &&
            skipped.reason != SkipReason::DuplicateInFile)
            out << QStringLiteral("跳过 %1: %2\n").arg(skipped.email, describeSkip(skipped));
    }
    out.flush();
    return moved->skipped > 0 ? kExitPartial : kExitOk;
}

} // namespace

QString addrUsage()
{
    return QStringLiteral(
        "用法: tarvolin-cli addr import FILE [选项]\n"
        "      tarvolin-cli addr export FILE [选项]\n"
        "      tarvolin-cli addr list [选项]\n"
        "      tarvolin-cli addr fields [--db FILE]\n"
        "      tarvolin-cli addr move --from LOC --to LOC [--add]\n"
        "\n"
        "import  把 CSV、制表符分隔的文本 (.csv .txt) 或 Excel 工作簿 (.xlsx) 中的地址\n"
        "        导入地址库, 全部在一个事务中; 报告列出每个跳过的行及原因。\n"
        "export  把地址写成 CSV (UTF-8 带 BOM, 或 GBK) 或 .xlsx。\n"
        "list    把地址列表的行写成制表符分隔的文本。\n"
        "fields  列出地址库的字段名, 每行一个: 先是邮件地址、公司名称、经营范围,\n"
        "        再是导入时保留的其他字段。\n"
        "move    把一个地址簿 (文件或 postgresql:// 地址) 的地址、其他字段和屏蔽名单\n"
        "        迁入另一个, 在目标上一个事务中完成, 提交前核对地址数;\n"
        "        目标已有地址时须加 --add, 重复的地址按导入的规则计数。\n"
        "\n"
        "选项:\n"
        "  --db FILE              地址库文件 (默认: 窗口当前使用的数据库)\n"
        "import:\n"
        "  --encoding NAME        文本文件的编码: utf-8、utf-16le、utf-16be、gbk\n"
        "                         (默认: 由字节顺序标记或内容判断)\n"
        "  --delimiter D          分隔符: , ; tab (默认: 由内容判断)\n"
        "  --sheet NAME           工作簿的工作表名或序号 (默认: 第一个)\n"
        "  --map email=COL,company=COL,product=COL\n"
        "                         各字段所在的列: 序号 (从 1 起)、列字母、标题文字或 -\n"
        "  --dry-run              只检查并报告, 不写入数据库\n"
        "  --skipped FILE         把跳过的行 (整行, 加行号和原因) 另存为 CSV,\n"
        "                         改正后可再导入\n"
        "  --keep-columns         把其他列 (联系人、城市、电话 ...) 保留为各地址的其他\n"
        "                         字段, 以列的标题为字段名 (文件须有标题行)\n"
        "export 和 list:\n"
        "  --range FIRST-LAST     只取第 FIRST 到第 LAST 条记录\n"
        "  --email TEXT           条件: 邮件地址\n"
        "  --company-match TEXT   条件: 公司\n"
        "  --product TEXT         条件: 经营范围\n"
        "  --fuzzy                条件按包含的文字匹配, 而不是完全相同\n"
        "export:\n"
        "  --format csv|gbk|xlsx  文件格式 (默认: .xlsx 为工作簿, 其余为 UTF-8 CSV)\n"
        "  --with-fields          其他字段作为更多的列写在后面\n"
        "move:\n"
        "  --from LOC             源地址簿 (文件路径或 postgresql:// 地址)\n"
        "  --to LOC               目标地址簿\n"
        "  --add                  目标已有地址时也迁入, 跳过重复的地址\n"
        "\n"
        "报告写到标准输出; 标准错误是终端时, 另有一行进度。\n"
        "退出码: 0 全部行已导入 (或导出、列出成功); 1 有行被跳过; 2 失败或参数错误。\n");
}

int runAddr(const QStringList& arguments, const AddrServices& services, QTextStream& out,
            QTextStream& err, bool showProgress)
{
    Options options;
    QString error;
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << addrUsage();
        err.flush();
        return kExitFailure;
    };
    if (!parseOptions(arguments, &options, &error))
        return usageError(error);
    if (options.help || options.action == u"--help") {
        out << addrUsage();
        out.flush();
        return kExitOk;
    }
    if (options.action != u"import" && options.action != u"export" && options.action != u"list" &&
        options.action != u"fields" && options.action != u"move")
        return usageError(options.action.isEmpty()
                              ? QStringLiteral("缺少 import、export、list、fields 或 move。")
                              : QStringLiteral("未知的 addr 命令: %1").arg(options.action));
    if (options.action == u"move") {
        if (options.from.isEmpty() || options.to.isEmpty())
            return usageError(QStringLiteral("move 需要 --from 和 --to。"));
        return runMove(options, services.connect, out, err, showProgress);
    }
    if (options.action != u"list" && options.action != u"fields" && options.file.isEmpty())
        return usageError(QStringLiteral("缺少文件名。"));

    const DatabaseLocation database{
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    RunNotice notice;
    const int code =
        options.action == u"import"   ? runImport(options, database, out, err, showProgress, notice)
        : options.action == u"export" ? runExport(options, database, out, err, showProgress)
        : options.action == u"fields" ? runFields(database, out, err)
                                      : runList(options, database, out, err);
    // A file whose send runs this program cannot use is still an address
    // book: the command has done its work, and says what holds for the runs.
    // The reads of a list or an export hold no connection of their own here:
    // the file is opened for it then.
    if (!notice) {
        if (const Result<std::unique_ptr<Database>> opened = openAddressDatabase(database); opened)
            notice = runTablesNotice(**opened);
    }
    if (notice && *notice) {
        out.flush(); // after what the command wrote, on a terminal too
        err << QStringLiteral("注意: ") << **notice << u'\n';
        err.flush();
    }
    return code;
}

} // namespace tarvolin::cli
