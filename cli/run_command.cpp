/*
 * Lists, shows and exports send runs, and carries on with sending them. runRun handles the reading
 * commands and picks a store by database engine: SendRunStore for a database file, SharedRunStore
 * for PostgreSQL; both feed the same formatting helpers. runTakeOn resumes or retries a run in
 * this process alone, holding it from RunTakeOn::prepare until the send gives it up or release is
 * called. runWork instead joins a run on a database server that several processes may send at
 * once, and workRun drives that in an event loop. Both sending paths rebuild the connection from
 * the snapshot kept with the run, with the command line's options over it.
 */
#include "cli/run_command.h"

#include "addressbook/address_records.h"
#include "addressbook/send_run_findings.h"
#include "addressbook/send_run_plans.h"
#include "addressbook/send_runs.h"
#include "addressbook/shared_runs.h"
#include "addressbook/transfer/send_run_export.h"
#include "cli/cli.h"
#include "mail/run_worker.h"
#include "mail/send_run_take_on.h"
#include "mail/send_transcript.h"
#include "settings/connection_settings.h"
#include "settings/provider_profiles.h"
#include "settings/send_accounts.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace tarvolin::cli {

using namespace tarvolin::transfer;

namespace {

// The reading commands return 1 when a database or run can't be read or a file can't be written.
// When sending, 1 is kExitPartial, some recipients refused, so the two sets of codes must not be
// mixed.
constexpr int kExitUsage = 2;
constexpr int kExitNotRead = 1;

struct Options {
    QString action;
    QString run;
    QString file;
    QString database;
    QString state;
    // Tells "--state=" from no --state: the first is refused as an unknown state, the second means
    // no filter.
    bool stateGiven = false;
    bool help = false;
};

// The states a command line names, by the program's name or an ASCII one.
struct StateName {
    RecipientState state;
    const char* ascii;
};
// RecipientState::Sending has no entry, so --state can't ask for it, although the listings count
// it.
constexpr StateName kStateNames[] = {
    {RecipientState::Waiting, "waiting"},       {RecipientState::Accepted, "accepted"},
    {RecipientState::Deferred, "deferred"},     {RecipientState::Failed, "failed"},
    {RecipientState::NotSent, "not-sent"},      {RecipientState::Unconfirmed, "unconfirmed"},
    {RecipientState::Suppressed, "suppressed"},
};

// The program's own name has to match exactly; the ASCII one may be in either case, so "Failed"
// and "failed" give the same state.
std::optional<RecipientState> stateFromArgument(const QString& text)
{
    const QString name = text.trimmed();
    for (const StateName& known : kStateNames) {
        if (name == recipientStateName(known.state) ||
            name.compare(QLatin1StringView(known.ascii), Qt::CaseInsensitive) == 0)
            return known.state;
    }
    return std::nullopt;
}

// Built from the same table that stateFromArgument searches, so the usage text and the error
// message name just the states that are accepted.
QString stateNames()
{
    QStringList names;
    for (const StateName& known : kStateNames)
        names.append(QStringLiteral("%1 (%2)").arg(recipientStateName(known.state),
                                                   QLatin1StringView(known.ascii)));
    return names.join(QStringLiteral("、"));
}

bool parseOptions(const QStringList& arguments, Options* options, QString* error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption db(QStringLiteral("db"), {}, QStringLiteral("FILE"));
    const QCommandLineOption state(QStringLiteral("state"), {}, QStringLiteral("S"));
    const QCommandLineOption help(QStringLiteral("help"));
    parser.addOptions({db, state, help});
    // The parser skips its first word as the program name, so "run" is put in front to keep the
    // action.
    if (!parser.parse(QStringList{QStringLiteral("run")} + arguments)) {
        *error = parser.errorText();
        return false;
    }
    options->help = parser.isSet(help);
    const QStringList words = parser.positionalArguments();
    options->action = words.value(0);
    options->run = words.value(1);
    options->file = words.value(2);
    options->database = parser.value(db);
    options->state = parser.value(state);
    options->stateGiven = parser.isSet(state);
    // Leaves before the checks below, so that --help works together with extra words or a
    // misplaced --state.
    if (options->help)
        return true;
    // The number of words each action may have: list 1, show 2 with the run, anything else 3 with
    // the file. So "show 7 out.csv" is refused for "out.csv". An unknown action also gets 3 here
    // and is reported by runRun.
    const qsizetype wanted = options->action == u"list" ? 1 : options->action == u"show" ? 2 : 3;
    if (words.size() > wanted) {
        *error = QStringLiteral("多余的参数: %1").arg(words.mid(wanted).join(u' '));
        return false;
    }
    if (options->action == u"list" && parser.isSet(state)) {
        *error = QStringLiteral("--state 只用于 show 和 export");
        return false;
    }
    return true;
}

QString localTime(qint64 ms)
{
    return SendRunRowFormat().time(ms);
}

// "-" stands for a run without a lease, one that no process is working on.
QString holderText(const SendRunSummary& summary)
{
    if (!summary.lease)
        return QStringLiteral("-");
    return QStringLiteral("%1 进程 %2，到 %3")
        .arg(summary.lease->holder.host)
        .arg(summary.lease->holder.pid)
        .arg(localTime(summary.lease->untilMs));
}

// The columns a text takes on a terminal: two for the wide characters of
// Chinese and the full-width forms, one for the rest.
int displayWidth(const QString& text)
{
    // "任务A" gives 2 + 2 + 1 = 5. Counting characters instead would put the columns of writeAligned
    // out of line as soon as a subject has Chinese text.
    int width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A surrogate pair is one character on the screen, so it is joined and its second half
        // skipped. A high surrogate without a partner keeps its own value, which is in none of the
        // wide ranges, and counts as one column.
        if (text[i].isHighSurrogate() && i + 1 < text.size()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000;
        width += wide ? 2 : 1;
    }
    return width;
}

// At most `columns` wide, cut with "…", and on one line.
QString fitted(QString text, int columns)
{
    text.replace(u'\r', u' ').replace(u'\n', u' ').replace(u'\t', u' ');
    if (displayWidth(text) <= columns)
        return text;
    // Leaves one column for the "…". With columns 5, "发送任务" (8 wide) is cut to "发送" (4) and
    // becomes "发送…" (5). The result can be one column short: with 4 the limit is 3, only "发" fits,
    // and "发…" is 3 wide.
    while (!text.isEmpty() && displayWidth(text) > columns - 1)
        text.chop(1);
    return text + QStringLiteral("…");
}

// The rows as columns lined up with spaces (the last one not padded).
void writeAligned(QTextStream& out, const QList<QStringList>& rows)
{
    // Two passes, because the padding of the first row depends on the widest cell of the last.
    // Cells are visited from column 0 up, so widths never lacks more than the one entry appended
    // here, and rows of different lengths are allowed.
    QList<int> widths;
    for (const QStringList& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus a gap of two. Under the header "编号", 4 wide, "12"
            // gets 4 - 2 + 2 = 4 spaces and the header itself 2.
            if (i + 1 < row.size())
                line += QString(widths[i] - displayWidth(row[i]) + 2, u' ');
        }
        out << line << u'\n';
    }
}

// The states a listing counts, in the order they are shown.
constexpr RecipientState kShownStates[] = {
    RecipientState::Waiting, RecipientState::Accepted,   RecipientState::Deferred,
    RecipientState::Failed,  RecipientState::NotSent,    RecipientState::Unconfirmed,
    RecipientState::Sending, RecipientState::Suppressed,
};

// The runs as a table, who works on each as `holders` tells it.
int writeRunList(const Result<QList<SendRunSummary>>& runs,
                 const std::function<QString(const SendRunSummary&)>& holders, QTextStream& out,
                 QTextStream& err)
{
    if (!runs) {
        err << runs.error().text << u'\n';
        return kExitNotRead;
    }
    // An empty database is not an error: the message goes to out and the exit code is 0.
    if (runs->isEmpty()) {
        out << QStringLiteral("此数据库中还没有发送任务。\n");
        return kExitOk;
    }
    QList<QStringList> rows;
    QStringList header{QStringLiteral("编号"), QStringLiteral("时间"), QStringLiteral("主题"),
                       QStringLiteral("收件人")};
    // Header and rows both loop over kShownStates, so their counts stay under the right captions
    // when a state is added or moved. A column added to the header by hand needs its cell in the
    // row at the same place.
    for (const RecipientState state : kShownStates)
        header.append(recipientStateName(state));
    header << QStringLiteral("未完成") << QStringLiteral("处理者");
    rows.append(header);
    for (const SendRunSummary& run : *runs) {
        QStringList row{QString::number(run.id), localTime(run.createdMs), fitted(run.subject, 40),
                        QString::number(run.total)};
        for (const RecipientState state : kShownStates)
            row.append(QString::number(run.count(state)));
        row << (run.unfinished ? QStringLiteral("是") : QStringLiteral("-")) << holders(run);
        rows.append(row);
    }
    writeAligned(out, rows);
    return kExitOk;
}

// The store is given the current time, against which it can judge the leases that holderText then
// prints.
int listRuns(SendRunStore& store, QTextStream& out, QTextStream& err)
{
    return writeRunList(store.runs(QDateTime::currentMSecsSinceEpoch()), holderText, out, err);
}

// One line of a listing: tab-separated, a value with a tab, a line break or
// a quote quoted as in CSV, so that the lines read back as text with tabs.
QString tabLine(const QStringList& fields)
{
    QString record = csvRecord(fields, u'\t');
    record.chop(2); // CR LF
    return record + u'\n';
}

// The lines of a run before its connections and recipients.
void writeRunHead(QTextStream& out, qint64 run, const SendRunSummary& summary,
                  const SendRunSnapshot& snapshot, const QString& holders)
{
    // Shared by showRun and showSharedRun, which differ in how they name the holders; that text
    // comes ready-made. Counts of zero are shown for the usual states, so a run with nothing
    // deferred says so.
    QStringList counts;
    for (const RecipientState shown : kShownStates) {
        // 发送中 and 已屏蔽 only where a run has them.
        if (summary.count(shown) > 0 ||
            (shown != RecipientState::Sending && shown != RecipientState::Suppressed))
            counts.append(
                QStringLiteral("%1 %2").arg(recipientStateName(shown)).arg(summary.count(shown)));
    }
    out << QStringLiteral("发送任务 %1\n").arg(run)
        << QStringLiteral("时间：%1\n").arg(localTime(summary.createdMs))
        << QStringLiteral("主题：%1\n").arg(fitted(snapshot.subject, 200))
        << QStringLiteral("服务器：%1:%2（%3）\n")
               .arg(snapshot.server)
               .arg(snapshot.port)
               .arg(snapshot.security)
        << QStringLiteral("发件人：%1\n").arg(snapshot.sender)
        << QStringLiteral("收件人：%1（%2）\n")
               .arg(summary.total)
               .arg(counts.join(QStringLiteral("，")))
        << QStringLiteral("未完成：%1\n")
               .arg(summary.unfinished ? QStringLiteral("是") : QStringLiteral("否"))
        << QStringLiteral("处理者：%1\n").arg(holders);
}

// The header of the recipients' lines, then one line a recipient.
void writeRecipientHeader(QTextStream& out)
{
    // Column 2, the scope, is skipped by picking the captions one by one. recipientLine drops the
    // same index from the values, so a change to the order of sendRunColumns has to be followed in
    // both places.
    const QList<ExportColumn> columns = sendRunColumns();
    // The scope is left out of the lines: it is in the export.
    out << tabLine({QStringLiteral("序号"), columns[0].caption, columns[1].caption,
                    columns[3].caption, columns[4].caption, columns[5].caption, columns[6].caption,
                    columns[7].caption, columns[8].caption});
}

QString recipientLine(SendRunRowFormat& format, const SendRunRecipient& recipient)
{
    QStringList fields = format.fields(recipient);
    // Removed before the number is put in front: index 2 counts in the export's columns. After the
    // prepend it would be the company, and the scope would stay. Positions are stored from 0 and
    // shown from 1, so position 0 prints as 1.
    fields.removeAt(2);
    fields.prepend(QString::number(recipient.position + 1));
    return tabLine(fields);
}

int showRun(Database& database, SendRunStore& store, qint64 run,
            std::optional<RecipientState> state, QTextStream& out, QTextStream& err)
{
    // One time for the summary and the recipients, so that both judge the run as of the same
    // moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const Result<SendRunSummary> summary = store.summary(run, now);
    if (!summary) {
        err << summary.error().text << u'\n';
        return kExitNotRead;
    }
    const Result<SendRunSnapshot> snapshot = store.snapshot(run);
    if (!snapshot) {
        err << snapshot.error().text << u'\n';
        return kExitNotRead;
    }
    writeRunHead(out, run, *summary, *snapshot, holderText(*summary));
    // The connection of the start and of each take-on, then the bounces
    // and refusals the mailbox scans tied to the run.
    const Result<QList<SendRunSession>> sessions = runSessions(database, run, *snapshot);
    // The findings are read only when the sessions were. Otherwise an empty result stands in, and
    // the check below takes the error from sessions, the one that really failed.
    const Result<QList<SendRunFinding>> findings =
        sessions ? runFindings(database, run) : Result<QList<SendRunFinding>>();
    if (!sessions || !findings) {
        // The head is already in the stream. Flushing it before the message keeps the two in order
        // when out and err go to the same terminal.
        out.flush();
        err << (sessions ? findings.error() : sessions.error()).text << u'\n';
        return kExitNotRead;
    }
    for (const QString& line : sessionLines(*sessions) + findingLines(*findings))
        out << line << u'\n';
    // The empty line marks where the free text ends and the tab-separated lines begin.
    out << u'\n';

    writeRecipientHeader(out);
    SendRunRowFormat format;
    // Each recipient is written as it is read, so a long run need not be held in memory. In
    // return, a failure midway comes after some lines are already out, and only the exit code
    // tells that the listing is incomplete.
    const Result<> read = store.recipients(run, state, now, [&](const SendRunRecipient& recipient) {
        out << recipientLine(format, recipient);
    });
    if (!read) {
        out.flush();
        err << read.error().text << u'\n';
        return kExitNotRead;
    }
    return kExitOk;
}

int exportRun(SendRunStore& store, qint64 run, std::optional<RecipientState> state,
              const QString& file, QTextStream& out, QTextStream& err)
{
    // The file name's suffix decides the format. ExportResult carries the row count beside the
    // outcome in end, so end has to be checked before rows is reported as done.
    const ExportResult written = exportSendRun(store, run, state, file, exportFormatForPath(file));
    if (!written.end) {
        err << written.end.error().text << u'\n';
        return kExitNotRead;
    }
    out << QStringLiteral("已导出发送任务 %1 的 %2 个收件人到 %3\n")
               .arg(run)
               .arg(written.rows)
               .arg(file);
    return kExitOk;
}

// The run's own connection, unless the options name another.
Result<SendSettings> snapshotSettings(const SendRunSnapshot& snapshot, const SendOptions& options,
                                      const SendServices& services)
{
    SendDefaults stored;
    stored.server = snapshot.server;
    stored.sender = snapshot.sender;
    stored.company = snapshot.company;
    stored.connection.port = quint16(snapshot.port);
    stored.connection.security =
        securityFromKey(snapshot.security).value_or(ConnectionSecurity::None);
    stored.connection.user = snapshot.login;
    // The number of recipients per message is taken from email.ini; the other values here come
    // from the run.
    stored.connection.recipientsPerMessage =
        readSendDefaults(services.iniFile).connection.recipientsPerMessage;
    // The profile is applied to the run's values first, and commandSendSettings then takes the
    // result as the defaults under the command line's options. The other way round, a profile
    // could replace a server that was typed explicitly.
    const Result<SendDefaults> profiled =
        withProfile(std::move(stored), options.profile, services.profilesFile);
    return profiled ? commandSendSettings(options, *profiled, services)
                    : Result<SendSettings>(failure(profiled.error().text));
}

// One line for each sending process and account. counts is indexed by the state's enum value, and
// states with a count of zero are left out, since a worker has usually met only a few of them.
QString senderLine(const SharedRunSender& sender)
{
    QStringList counts;
    for (const RecipientState state : kShownStates) {
        if (sender.counts[std::size_t(state)] > 0)
            counts.append(QStringLiteral("%1 %2")
                              .arg(recipientStateName(state))
                              .arg(sender.counts[std::size_t(state)]));
    }
    return QStringLiteral("发送者：%1 进程 %2，账户 %3：%4（%5）")
        .arg(sender.host)
        .arg(sender.pid)
        .arg(sender.account)
        .arg(sender.total)
        .arg(counts.join(QStringLiteral("，")));
}

// A process may hold several leases on a run, one for each batch it has taken, so it is named
// once: leases of host A process 5, A 5 and B 7 give two holders. The order is that of their first
// lease.
QString sharedHolders(const QList<SendRunLease>& leases)
{
    if (leases.isEmpty())
        return QStringLiteral("-");
    QStringList holders;
    for (const SendRunLease& lease : leases) {
        const QString holder =
            QStringLiteral("%1 进程 %2").arg(lease.holder.host).arg(lease.holder.pid);
        if (!holders.contains(holder))
            holders.append(holder);
    }
    return holders.join(QStringLiteral("、"));
}

int listSharedRuns(SharedRunStore& store, QTextStream& out, QTextStream& err)
{
    return writeRunList(
        store.runs(),
        [&](const SendRunSummary& run) {
            const Result<QList<SendRunLease>> leases = store.leases(run.id);
            // A run whose leases can't be read shows "?" and the listing goes on. That keeps it
            // apart from "-", which says that nobody holds the run.
            return leases ? sharedHolders(*leases) : QStringLiteral("?");
        },
        out, err);
}

int showSharedRun(SharedRunStore& store, qint64 run, std::optional<RecipientState> state,
                  QTextStream& out, QTextStream& err)
{
    const Result<SendRunSummary> summary = store.summary(run);
    // Each read happens only if the one before it succeeded, and otherwise passes that error on. A
    // snapshot that fails therefore fills senders and leases with its own error, and the single
    // check of leases reports it. Success of leases means that all four hold a value, which is
    // what allows the dereferences below.
    const Result<SendRunSnapshot> snapshot =
        summary ? store.snapshot(run) : Result<SendRunSnapshot>(std::unexpected(summary.error()));
    const Result<QList<SharedRunSender>> senders =
        snapshot ? store.senders(run)
                 : Result<QList<SharedRunSender>>(std::unexpected(snapshot.error()));
    const Result<QList<SendRunLease>> leases =
        senders ? store.leases(run) : Result<QList<SendRunLease>>(std::unexpected(senders.error()));
    if (!leases) {
        err << leases.error().text << u'\n';
        return kExitNotRead;
    }
    writeRunHead(out, run, *summary, *snapshot, sharedHolders(*leases));
    for (const SharedRunSender& sender : *senders)
        out << senderLine(sender) << u'\n';
    out << u'\n';
    writeRecipientHeader(out);
    SendRunRowFormat format;
    // Nothing was printed until the four reads above succeeded, but the recipients are written as
    // they come, so this failure can still follow partial output.
    const Result<> read = store.recipients(run, state, [&](const SendRunRecipient& recipient) {
        out << recipientLine(format, recipient);
    });
    if (!read) {
        out.flush();
        err << read.error().text << u'\n';
        return kExitNotRead;
    }
    return kExitOk;
}

} // namespace

// Runs resume and retry. It works in stages: words and options, taking the run on, connection,
// schedule, further accounts, pause check, recording the session, sending. After prepare has
// succeeded, this process may hold the run, so a new error return between there and sendJob has to
// call takeOn->release() first, as the existing ones do. Without that the run would look busy to
// the next attempt.
int runTakeOn(const QStringList& arguments, const SendServices& services, QTextStream& out,
              QTextStream& err, bool showProgress)
{
    // Goes first because work has options of its own, such as --batch, which the parsing below
    // would pass on to parseSendOptions.
    if (arguments.value(0) == u"work")
        return runWork(arguments, services, out, err, showProgress);
    const bool retry = arguments.value(0) == u"retry";
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << runUsage();
        err.flush();
        return kExitUsage;
    };
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    // Looked for before the run's number is read, so that "run resume --help" shows the help
    // instead of complaining about the number.
    if (arguments.contains(QStringLiteral("--help"))) {
        out << runUsage();
        out.flush();
        return kExitOk;
    }
    bool ok = false;
    const qint64 run = arguments.value(1).toLongLong(&ok);
    if (!ok || run < 1)
        return usageError(arguments.size() < 2
                              ? QStringLiteral("缺少发送任务的编号。")
                              : QStringLiteral("发送任务的编号应是正整数: %1").arg(arguments[1]));
    // What is left are the connection options of send.
    bool unconfirmed = false;
    bool permanent = false;
    QStringList rest;
    for (const QString& argument : arguments.mid(2)) {
        // The run's own switches are taken out here because parseSendOptions handles the options
        // of send. --permanent is taken only for retry; with resume it stays in rest and is judged
        // there like any other word.
        if (argument == u"--unconfirmed")
            unconfirmed = true;
        else if (retry && argument == u"--permanent")
            permanent = true;
        else
            rest.append(argument);
    }
    SendOptions options;
    QString error;
    if (!parseSendOptions(rest, &options, &error))
        return usageError(error);
    // A selection that differs from an empty one means that a range or condition was given. The
    // recipients are fixed by the run, so it is refused instead of being ignored.
    if (!options.mailFile.isEmpty() || options.selection.rows != RecipientSelection{})
        return usageError(
            QStringLiteral("发送任务自带邮件和收件人: 不能再给 --mail、--range 或条件。"));

    const DatabaseLocation location{
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    // Another process at work on the run: refused at once, as cron wants.
    Result<RunTakeOn> takeOn = RunTakeOn::prepare(
        {location, run, retry ? TakeOnKind::Retry : TakeOnKind::Resume, permanent, unconfirmed});
    if (!takeOn)
        return fail(takeOn.error().text);
    const SendRunSnapshot& snapshot = takeOn->snapshot();
    // Comes before the finished check, so that a run with nothing left to send still tells about
    // recipients in doubt. The text has %1 twice, and the first arg fills both with the run's
    // number.
    if (takeOn->unconfirmed() > 0 && !unconfirmed)
        out << QStringLiteral("发送任务 %1 有 %2 个收件人未确认 (服务器可能已收到邮件), 这次"
                              "不发送; 要发送它们请加 --unconfirmed。名单: tarvolin-cli run "
                              "show %1 --state unconfirmed\n")
                   .arg(run)
                   .arg(takeOn->unconfirmed());
    if (takeOn->finished()) {
        out << QStringLiteral("发送任务 %1 已完成, 没有要发送的收件人。\n").arg(run);
        out.flush();
        return kExitOk;
    }

    const Result<SendSettings> settings = snapshotSettings(snapshot, options, services);
    if (!settings) {
        takeOn->release();
        return fail(settings.error().text);
    }
    // A reference, so the new sender and company are set in the job that is sent. They have to be
    // set before the lines below, which use job.mail for the further accounts, the day's count and
    // the recorded session.
    SendJob& job = takeOn->job();
    if (!options.from.isEmpty())
        job.mail.sender = options.from;
    if (!options.company.isEmpty())
        job.mail.company = options.company;
    // The run's schedule: the options', else the one kept with the run.
    SendSchedule schedule = options.schedule;
    // A schedule on the command line replaces the kept one as a whole; the two are not merged. A
    // run without a kept plan goes on with the default schedule of SendOptions.
    if (!options.scheduleGiven) {
        Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
        const Result<std::optional<QString>> plan =
            database ? runPlan(**database, run)
                     : Result<std::optional<QString>>(std::unexpected(database.error()));
        const std::optional<SendSchedule> stored =
            plan && *plan ? SendSchedule::fromData(**plan) : std::optional<SendSchedule>();
        // A plan that is there but can't be read stops the command. Treating it like a missing
        // plan would send at once, perhaps outside the hours the run was given.
        if (!plan || (*plan && !stored)) {
            takeOn->release();
            return fail(QStringLiteral("无法读出发送任务 %1 的发送时间: %2")
                            .arg(run)
                            .arg(plan ? QStringLiteral("内容无法识别") : plan.error().text));
        }
        if (stored)
            schedule = *stored;
    }
    const Result<std::vector<SenderAccount>> further =
        furtherAccountsOf(services, *settings, job.mail.sender);
    if (!further) {
        takeOn->release();
        return fail(further.error().text);
    }
    // Not yet its time, or the day's cap reached (of the one account: with
    // further accounts, the next may send): nothing to do now, as cron
    // wants, and said until when.
    const DayCount sentToday = accountSentToday(*settings, job.mail.sender, location, err);
    // Only this copy loses its limits, and only when there are further accounts, so that just the
    // schedule can pause the start. The limits of settings stay as they are for sendJob.
    SendSettings checked = *settings;
    if (!further->empty())
        checked.limits = {};
    if (const std::optional<PaceDecision> pause = pauseAtStart(checked, schedule, sentToday)) {
        takeOn->release();
        out << pausedLine(run, pause->resumeAt, pause->reason) << u'\n';
        out.flush();
        return kExitPaused;
    }
    writePlanLine(out, job.recipients.size(), *settings, schedule, sentToday);
    // Built after --from and --company were applied, so the run's history shows the sender really
    // used. The change is worked out before recordSession adds this session to the run.
    const SendRunSession session = runSession(*settings, securityKey(settings->security), job.mail,
                                              QDateTime::currentMSecsSinceEpoch());
    if (const QString change = takeOn->connectionChange(session); !change.isEmpty())
        out << change << u'\n';
    out.flush();
    // Sending does not begin unless the session is stored, so that the run's history does not lack
    // a connection that sent mail for it.
    if (const Result<> recorded = takeOn->recordSession(session); !recorded) {
        takeOn->release();
        return fail(recorded.error().text);
    }

    SendRecord record = takeOn->takeRecord();
    CommandLinePasswordSource passwords(options.passwordVariable, services.secrets);
    passwords.setVariableFor(*settings);
    bool started = false;
    const int code =
        sendJob(*settings, job, std::move(record), passwords, out, err, showProgress, &started,
                schedule, retry ? TakeOnKind::Retry : TakeOnKind::Resume, *further);
    // A send that started gave the lease up with its log; one that never
    // started (no connection, no password, the log not begun) has not.
    if (!started)
        takeOn->release();
    return code;
}

// Prepares one worker for a shared run: parses its words, finds the run and the account to send
// with, and leaves the sending to workRun. Unlike runTakeOn it does not take the run as a whole,
// so other workers can be at it at the same time.
int runWork(const QStringList& arguments, const SendServices& services, QTextStream& out,
            QTextStream& err, bool showProgress)
{
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << runUsage();
        err.flush();
        return kExitUsage;
    };
    const auto fail = [&](const QString& text) {
        err << text << u'\n';
        err.flush();
        return kExitFailure;
    };
    bool ok = false;
    const qint64 run = arguments.value(1).toLongLong(&ok);
    if (!ok || run < 1)
        return usageError(arguments.size() < 2
                              ? QStringLiteral("缺少发送任务的编号。")
                              : QStringLiteral("发送任务的编号应是正整数: %1").arg(arguments[1]));
    RunWorkOptions work;
    work.run = run;
    QString accountName;
    QStringList rest;
    // Counts by index because value() moves i on to the option's value. argument still refers to
    // the option's own word after that, which the error messages rely on.
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size())
                return std::nullopt;
            return arguments[++i];
        };
        // The two-word form is matched here, as in "--batch 200". Words that match none of the
        // three names go to parseSendOptions as connection options.
        if (argument == u"--account" || argument == u"--batch" || argument == u"--lease") {
            const std::optional<QString> given = value();
            if (!given)
                return usageError(QStringLiteral("%1 缺少值。").arg(argument));
            if (argument == u"--account") {
                accountName = *given;
                continue;
            }
            const qint64 number = given->toLongLong(&ok);
            // --batch has to be at least 1 and --lease at least 2, so "--lease 1" is refused while
            // "--batch 1" is accepted.
            if (!ok || number < 1 || (argument == u"--lease" && number < 2))
                return usageError(
                    argument == u"--lease"
                        ? QStringLiteral("--lease 应是不小于 2 的秒数: %1").arg(*given)
                        : QStringLiteral("--batch 应是正整数: %1").arg(*given));
            if (argument == u"--batch")
                work.batchSize = number;
            else
                work.leaseMs = number * 1000;
            continue;
        }
        rest.append(argument);
    }
    SendOptions options;
    QString error;
    if (!parseSendOptions(rest, &options, &error))
        return usageError(error);
    if (!options.mailFile.isEmpty() || options.selection.rows != RecipientSelection{})
        return usageError(
            QStringLiteral("发送任务自带邮件和收件人: 不能再给 --mail、--range 或条件。"));
    work.location = {
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    // The engine is told from the location alone, so a database file is refused before it is
    // opened.
    if (engineOf(work.location) != Database::Engine::Postgres)
        return fail(QStringLiteral("run work 用于数据库服务器上的发送任务 (--db postgresql://…); "
                                   "地址库文件上的发送任务请用 run resume。"));
    Result<std::unique_ptr<Database>> database = openAddressDatabase(work.location);
    if (!database)
        return fail(
            QStringLiteral("无法打开地址库 %1: %2").arg(work.location.path, database.error().text));
    SharedRunStore store(**database);
    const Result<SendRunSnapshot> snapshot = store.snapshot(run);
    if (!snapshot)
        return fail(snapshot.error().text);
    const Result<SendSettings> settings = snapshotSettings(*snapshot, options, services);
    if (!settings)
        return fail(settings.error().text);
    // The account to use without --account: the run's own connection and sender, with the command
    // line's options over them.
    work.account = {*settings, securityKey(settings->security),
                    options.from.isEmpty() ? snapshot->sender : options.from,
                    options.company.isEmpty() ? snapshot->company : options.company};
    if (!accountName.isEmpty()) {
        // One of the 发送账户 window's accounts, with its own limits.
        if (!services.settings)
            return fail(QStringLiteral("没有保存的发送账户。"));
        const StoredSendAccounts stored = readSendAccounts(*services.settings);
        const auto found =
            std::find_if(stored.accounts.begin(), stored.accounts.end(),
                         [&](const SendAccount& a) { return a.name == accountName; });
        if (found == stored.accounts.end())
            return fail(QStringLiteral("没有名为 %1 的发送账户。").arg(accountName));
        QString problem;
        const ProviderProfiles profiles = loadProviderProfiles(services.profilesFile, &problem);
        const Result<SenderAccount> account =
            senderAccount(*services.settings, *found, profiles, *settings);
        if (!account)
            return fail(account.error().text);
        // Replaces the account as a whole, so sender and company come from the stored account too,
        // not from --from and --company above.
        work.account = *account;
    }
    // Closes this connection before the long send; the worker gets the location in work instead.
    // store was built on this database and must not be used from here on, while snapshot is a
    // value of its own and stays valid for the mail below.
    database->reset();
    return workRun(work,
                   {work.account.sender, work.account.company, snapshot->subject, snapshot->body},
                   options.passwordVariable, services, out, err, showProgress);
}

// Sends batches of the run until the worker reports that it has finished. SendService and
// RunWorker report through signals, which the lambdas below turn into output while the event loop
// runs. All the connections use loop as their context, so they end with it. loop is destroyed
// before worker and service, so a signal sent while those two go away can't reach locals that are
// already gone.
int workRun(const RunWorkOptions& work, const MailContent& mail, const QString& passwordVariable,
            const SendServices& services, QTextStream& out, QTextStream& err, bool showProgress)
{
    const qint64 run = work.run;
    CommandLinePasswordSource passwords(passwordVariable, services.secrets);
    passwords.setVariableFor(work.account.settings);
    SendService service;
    service.setPasswordSource(&passwords);
    RunWorker worker(service, work);
    QEventLoop loop;
    std::optional<SendResult> result;
    SendTranscriptBytes transcript;
    QByteArray pending;
    const auto writePending = [&] {
        // The transcript's bytes go straight to the device, past the text stream's buffer. Text
        // still in that buffer has to go out first, or it would appear after lines that came
        // later. A stream on a string has no device and gets the bytes as text.
        out.flush();
        if (!pending.isEmpty()) {
            if (QIODevice* device = out.device())
                device->write(pending);
            else
                out << QString::fromUtf8(pending);
            pending.clear();
        }
        if (auto* file = qobject_cast<QFileDevice*>(out.device()))
            file->flush();
    };
    QTimer flush;
    // With an interval of 0 the timer fires once the events already waiting are handled, so
    // several reports in quick succession lead to one write instead of one each.
    flush.setSingleShot(true);
    flush.setInterval(0);
    QObject::connect(&flush, &QTimer::timeout, &loop, writePending);
    QObject::connect(&service, &SendService::reportedBatch, &loop, [&](SendEvents events) {
        for (const SendEvent& event : events)
            transcript.append(event, pending);
        if (!pending.isEmpty() && !flush.isActive())
            flush.start();
    });
    qint64 taken = 0;
    QObject::connect(&worker, &RunWorker::batchTaken, &loop, [&](qint64 batch, int recipients) {
        // Adds up over the batches: 500, 500 and 120 recipients show as 1120 at the end. The
        // pending transcript is written before the batch's line, so the replies of the previous
        // batch stay above it.
        taken += recipients;
        writePending();
        out << QStringLiteral("发送任务 %1：第 %2 批，%3 个收件人\n")
                   .arg(run)
                   .arg(batch)
                   .arg(recipients);
        out.flush();
        if (showProgress) {
            err << QStringLiteral("\r已领取 %1 个接收人").arg(taken);
            err.flush();
        }
    });
    QObject::connect(&worker, &RunWorker::recipientsSuppressed, &loop, [&](qint64 count) {
        // The worker reports these, not the service, so the event is made here to appear in the
        // transcript like the others.
        transcript.append(send_event::RecipientsSuppressed{count, run}, pending);
        writePending();
    });
    QObject::connect(&worker, &RunWorker::finished, &loop, [&](const SendResult& r) {
        // Set before quit, because the code after exec dereferences result without a test.
        // Anything else that ends this loop would have to set it as well.
        result = r;
        loop.quit();
    });
    out << QStringLiteral("参与发送任务 %1：%2 进程 %3\n")
               .arg(run)
               .arg(worker.holder().host)
               .arg(worker.holder().pid);
    out.flush();
    if (const Result<> started = worker.start(mail); !started) {
        err << started.error().text << u'\n';
        err.flush();
        return kExitFailure;
    }
    loop.exec();
    // The loop can end while the flush timer is still waiting, and it will not fire afterwards, so
    // the last lines are written here, before the totals.
    writePending();
    if (showProgress && taken > 0)
        err << u'\n';
    out << QStringLiteral("本进程发送了 %1 个收件人：已接受 %2，被拒绝 %3\n")
               .arg(result->total)
               .arg(result->accepted)
               .arg(result->refused);
    out.flush();
    // Asked before the outcome, so a worker that stopped at a limit or at the end of its hours
    // returns 3, with the time to go on, and not a failure.
    if (result->pausedUntil.isValid()) {
        out << pausedLine(run, result->pausedUntil, result->pauseReason) << u'\n';
        out.flush();
        return kExitPaused;
    }
    if (result->outcome != SendResult::Outcome::Completed) {
        err << result->failure << u'\n';
        err.flush();
        return kExitFailure;
    }
    // The send itself was completed, so refused recipients give 1 and not 2; a worker that found
    // nothing to take has none refused and returns 0.
    return result->refused > 0 ? kExitPartial : kExitOk;
}

// %1 is the list of states from stateNames. Another % followed by a digit in this text would be
// taken as a place marker too.
QString runUsage()
{
    return QStringLiteral(
               "用法: tarvolin-cli run list [--db FILE]\n"
               "      tarvolin-cli run show RUN [--state S] [--db FILE]\n"
               "      tarvolin-cli run export RUN FILE [--state S] [--db FILE]\n"
               "      tarvolin-cli run resume RUN [--unconfirmed] [连接选项]\n"
               "      tarvolin-cli run retry RUN [--permanent] [--unconfirmed] [连接选项]\n"
               "      tarvolin-cli run work RUN [--account NAME] [--batch N] [--lease S] "
               "[连接选项]\n"
               "\n"
               "list    列出地址库中的发送任务: 时间 (本地时间)、主题、各状态的收件人数、\n"
               "        是否未完成, 以及正在处理它的进程。\n"
               "show    显示编号为 RUN 的发送任务, 再每个收件人一行 (制表符分隔):\n"
               "        序号 (从 1 起)、邮件地址、公司、状态、代码、扩展代码、回复、时间、次数。\n"
               "export  把发送任务的收件人连同状态和回复写成 CSV (UTF-8 带 BOM) 或 .xlsx\n"
               "        (按文件名后缀)。\n"
               "resume  继续发送: 按顺序发送待发和暂时失败的收件人。\n"
               "retry   重发失败: 只发送暂时失败的收件人; 加 --permanent 也发送永久失败的。\n"
               "        两者都不发送未确认的收件人 (服务器可能已收到邮件), 除非加 --unconfirmed;\n"
               "        已接受的收件人从不再发。连接选项与 send 相同 (--server、--port、\n"
               "        --security、--user、--password-env、--ca-file、--from、--company、\n"
               "        --recipients-per-message、--profile), 默认用发送任务建立时的服务器和\n"
               "        发件人; 发送限制与 send 相同: 选项给的, 否则帐号保存的, 否则 --profile\n"
               "        的默认限制 (--messages-per-minute、--recipients-per-day、--gap 等, 见\n"
               "        tarvolin-cli send --help)。当天已发送的数量记在地址库中, 所以因每天的\n"
               "        限制暂停的任务可以第二天用 resume 继续。\n"
               "        另一个进程正在处理该任务时立即退出; 任务已完成时退出码为 0。\n"
               "        发送任务按建立时保存的发送时间发送 (send 的 --start-at、--hours、--days;\n"
               "        这里再给时替换保存的): "
               "未到开始时间、不在允许的时间内或已达到当天的限制时,\n"
               "        不连接服务器, 写出 \"发送任务 N 将于 … 继续：原因\" 并以退出码 3 退出;\n"
               "        发送中到了允许时间的结束或当天的限制时, 暂停并同样以 3 退出。所以可以\n"
               "        让 cron 或 systemd 的定时器每隔几分钟运行一次 run resume (见 README)。\n"
               "work    参与发送数据库服务器 (--db postgresql://…) 上的发送任务: 几个进程 (可在\n"
               "        不同的机器上, 各用自己的账户和限制) 同时发送同一个任务, 每次领取一批\n"
               "        (--batch, 默认 500) 待发的收件人并持有租约 (--lease 秒, 默认 60), 直到\n"
               "        没有可领取的收件人 (退出码 0, 有被拒绝的为 1)、达到限制而暂停 (3) 或\n"
               "        失败 (2)。进程中断时, 它那一批在租约到期后回到任务中, 已发出句点的\n"
               "        收件人记为未确认; 没有收件人会被两个发送者各发一次。--account NAME\n"
               "        用发送账户窗口中的账户, 否则用任务建立时的服务器和发件人。\n"
               "\n"
               "选项:\n"
               "  --db FILE    地址库文件 (默认: 窗口当前使用的数据库)\n"
               "  --state S    只取该状态的收件人: %1\n"
               "\n"
               "退出码: 0 成功; 1 地址库或发送任务无法读取, 或文件无法写入; 2 参数错误。\n"
               "resume 和 retry 的退出码与 send 相同: 0 全部接受; 1 有收件人被拒绝;\n"
               "2 发送失败、任务正被另一个进程处理或参数错误; 3 发送任务暂停, 到输出中\n"
               "说明的时间再继续。\n")
        .arg(stateNames());
}

// Runs list, show and export. The words are checked in full before the database is opened, so a
// typing error is reported with the usage and code 2 even when the database can't be reached.
// resume, retry and work belong to runTakeOn and are unknown commands here.
int runRun(const QStringList& arguments, const RunServices& services, QTextStream& out,
           QTextStream& err)
{
    Options options;
    QString error;
    const auto usageError = [&](const QString& text) {
        err << text << u'\n' << runUsage();
        err.flush();
        return kExitUsage;
    };
    if (!parseOptions(arguments, &options, &error))
        return usageError(error);
    if (options.help || options.action == u"--help") {
        out << runUsage();
        out.flush();
        return kExitOk;
    }
    if (options.action != u"list" && options.action != u"show" && options.action != u"export")
        return usageError(options.action.isEmpty()
                              ? QStringLiteral("缺少 list、show、export、resume 或 retry。")
                              : QStringLiteral("未知的 run 命令: %1").arg(options.action));
    qint64 run = 0;
    // list has no run, so run stays 0 and is not used; for the others 0 and negative numbers are
    // refused along with text.
    if (options.action != u"list") {
        if (options.run.isEmpty())
            return usageError(QStringLiteral("缺少发送任务的编号。"));
        bool ok = false;
        run = options.run.toLongLong(&ok);
        if (!ok || run < 1)
            return usageError(QStringLiteral("发送任务的编号应是正整数: %1").arg(options.run));
    }
    if (options.action == u"export" && options.file.isEmpty())
        return usageError(QStringLiteral("缺少文件名。"));
    std::optional<RecipientState> state;
    if (options.stateGiven) {
        // An unknown state is an error and not an empty listing, which would look as if no
        // recipient had that state.
        state = stateFromArgument(options.state);
        if (!state)
            return usageError(
                QStringLiteral("不认识的状态: %1 (可用 %2)").arg(options.state, stateNames()));
    }

    const DatabaseLocation location{
        commandDatabase(options.database, services.storedDatabase, services.defaultDatabase, err),
        services.connect};
    const Result<std::unique_ptr<Database>> database = openAddressDatabase(location);
    if (!database) {
        err << QStringLiteral("无法打开地址库 %1: %2\n").arg(location.path, database.error().text);
        err.flush();
        return kExitNotRead;
    }
    // Runs on a server can have several senders at once, so they have their own store and their
    // own way of naming the holders. export has no branch for them and ends with a message and
    // code 1.
    if ((*database)->engine() == Database::Engine::Postgres) {
        SharedRunStore shared(**database);
        int code = kExitOk;
        if (options.action == u"list")
            code = listSharedRuns(shared, out, err);
        else if (options.action == u"show")
            code = showSharedRun(shared, run, state, out, err);
        else {
            err << QStringLiteral("数据库服务器上的发送任务还不能导出; 请用 run show。\n");
            code = kExitNotRead;
        }
        out.flush();
        err.flush();
        return code;
    }
    SendRunStore store(**database);
    int code = kExitOk;
    if (options.action == u"list")
        code = listRuns(store, out, err);
    else if (options.action == u"show")
        code = showRun(**database, store, run, state, out, err);
    else
        code = exportRun(store, run, state, options.file, out, err);
    // Flushed once here for all three actions, since their normal returns leave text in the
    // streams.
    out.flush();
    err.flush();
    return code;
}

} // namespace tarvolin::cli
