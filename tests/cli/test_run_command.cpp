/*
 * Drives the run commands inside the test process, through runRun and runTakeOn, and checks their
 * exit codes and texts against a database in a temporary directory. init makes a new directory and
 * database ahead of each test function and data row; makeRuns then fills it with two known runs
 * through the run store, and the commands open the same file for themselves. Two tests take a run
 * on over a local SMTP sink and look at what the database keeps of it. Small helpers watch from
 * outside, one reading the table names, another noting when the file is opened.
 */
#include "addressbook/address_records.h"
#include "addressbook/send_run_sessions.h"
#include "addressbook/send_runs.h"
#include "cli/run_command.h"
#include "cli/send_command.h"
#include "settings/connection_settings.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/addressbook/transfer_test_support.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/result_text.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace tarvolin;
using namespace tarvolin::cli;
using tarvolin::test::errorText;
using tarvolin::test::execSql;
using tarvolin::test::fieldsOf;
using tarvolin::test::readAll;
using tarvolin::test::testConnect;

namespace {

// Milliseconds since the epoch. Other stored times of the runs are written as offsets from it, and
// the expected texts are formed from the same sums with local().
constexpr qint64 kCreated = 1'766'570'400'000;

QString local(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss");
}

struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

// Reads the schema over a connection of its own, read-only, so that looking at the file cannot add
// to it. The fixed order lets two lists be compared directly.
QStringList tableNames(const QString& path)
{
    QStringList names;
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        names.append(
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return names;
}

// Counts the opens of one file, by any connection, as the kernel tells them.
class FileOpens {
public:
    // Counting starts here; opens made before do not show. IN_NONBLOCK lets count() stop when
    // nothing is queued instead of waiting, and IN_CLOEXEC keeps the descriptor out of started
    // programs.
    explicit FileOpens(const QString& path)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~FileOpens()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would share the descriptor, and the two destructors would close it twice.
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    bool valid() const { return m_fd >= 0; }
    // The opens so far.
    int count()
    {
        alignas(inotify_event) char buffer[4096];
        // Drains the queue: read returns -1 once nothing is left, which ends the loop. A rise
        // between two calls thus means that the file was opened in between.
        for (ssize_t got; (got = read(m_fd, buffer, sizeof buffer)) > 0;) {
            // One read can bring several events, each a header and len bytes of name. For a
            // watched file len is 0, so three events start at bytes 0, 16 and 32.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++m_count;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_count;
    }

private:
    int m_fd;
    int m_count = 0;
};

// Output that notes how many opens of a file there were at its last write.
class NotingBuffer final : public QBuffer {
public:
    explicit NotingBuffer(FileOpens& opens)
        : m_opens(opens)
    {
    }
    int opensAtLastWrite = -1;

protected:
    // QTextStream hands its text over when it flushes, so this runs at flushes and not at each
    // piece of text. A later write replaces the number, which leaves the one of the last.
    qint64 writeData(const char* data, qint64 size) override
    {
        opensAtLastWrite = m_opens.count();
        return QBuffer::writeData(data, size);
    }

private:
    FileOpens& m_opens;
};

} // namespace

// tarvolin-cli run list|show|export on real database files made by the run
// store: what each prints, the state filter, the exit codes and texts.
class TestRunCommand : public QObject {
    Q_OBJECT

private slots:
    void init();

    void listOnAFileThatNeverSentLeavesItAsItWas();
    void listShowsEveryRunNewestFirst();
    void showPrintsTheSummaryAndALinePerRecipient_data();
    void showPrintsTheSummaryAndALinePerRecipient();
    void exportWritesTheFileBySuffix();
    void failuresExitWithTheirTexts_data();
    void failuresExitWithTheirTexts();
    void usageErrorsExitWith2_data();
    void usageErrorsExitWith2();
    void takeOnOverAnotherConnectionIsASessionOfTheRun();
    void aResumedSendLeavesTheDatabaseAloneOnceItHasEnded();

private:
    // Calls the command as a function, with fresh streams, so out and err hold the text of this
    // one command. QTextStream writes straight into a QString, so nothing needs flushing before
    // the return.
    Outcome run(const QStringList& arguments)
    {
        Outcome outcome;
        QTextStream out(&outcome.out);
        QTextStream err(&outcome.err);
        outcome.code = runRun(arguments, m_services, out, err);
        return outcome;
    }
    // Two runs: 1 finished, 2 half sent and held by a process.
    void makeRuns();
    // The services of a send on the test's database.
    SendServices sendServices() const
    {
        SendServices services;
        services.iniFile = m_dir->filePath(u"email.ini"_qs);
        services.storedDatabase = m_db;
        services.connect = testConnect();
        services.localName = u"client.test"_qs;
        return services;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
    RunServices m_services;
};

void TestRunCommand::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = tarvolin::test::makeAddressDatabase(QDir(m_dir->path()));
    QVERIFY(!m_db.isEmpty());
    // The database the window uses: no --db works on it.
    m_services = {testConnect(), m_db, QString()};
}

void TestRunCommand::makeRuns()
{
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_db, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    SendRunStore store(**opened);
    SendRunSnapshot first;
    first.createdMs = kCreated;
    first.subject = QStringLiteral("十月目录");
    first.server = QStringLiteral("mail.example.cn");
    first.port = 465;
    first.security = QStringLiteral("ssl");
    first.sender = QStringLiteral("sales@example.cn");
    const Result<qint64> one = store.createRun(
        first, {Recipient{0, QStringLiteral("a@example.cn"), QStringLiteral("甲"), {}}});
    QVERIFY2(one, qPrintable(errorText(one)));
    QVERIFY(store.write(*one, {{0,
                                RecipientState::Accepted,
                                {250, QStringLiteral("2.0.0"), QStringLiteral("Ok")},
                                kCreated + 5000,
                                true}}));

    SendRunSnapshot second = first;
    second.createdMs = kCreated + 86'400'000;
    // The tabs here and in 乙's company test the printing: the summary and the list show a space,
    // while a recipient's line keeps the tab inside quotes.
    second.subject = QStringLiteral("新品\t介绍");
    const Result<qint64> two = store.createRun(
        second, {Recipient{0, QStringLiteral("a@example.cn"), QStringLiteral("甲"), {}},
                 Recipient{0, QStringLiteral("b@example.cn"), QStringLiteral("乙\t公司"), {}},
                 Recipient{0, QStringLiteral("c@example.cn"), {}, {}}});
    QVERIFY2(two, qPrintable(errorText(two)));
    // Position 1 is the second recipient, b, which show prints as 序号 2. The time is 90,000,000 -
    // 86,400,000 ms = one hour after this run was made; a and c stay waiting.
    QVERIFY(store.write(*two, {{1,
                                RecipientState::Failed,
                                {550, QStringLiteral("5.1.1"), QStringLiteral("no such user")},
                                kCreated + 90'000'000,
                                true}}));
    // The lease is taken on the real clock, not from kCreated, and lasts 600,000 ms = 10 minutes,
    // so it still holds when the command prints 处理者.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(store.takeLease(*two, LeaseHolder{QStringLiteral("worker-host"), 4321, u"t"_qs}, now,
                            now + 600'000));
}

void TestRunCommand::listOnAFileThatNeverSentLeavesItAsItWas()
{
    const QStringList before = tableNames(m_db);
    const Outcome outcome = run({QStringLiteral("list")});
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    QCOMPARE(outcome.out, QStringLiteral("此数据库中还没有发送任务。\n"));
    QCOMPARE(tableNames(m_db), before);
    // Checks the ground of the test: had the table been there already, equal lists would not show
    // that listing creates nothing.
    QVERIFY(!before.contains(QStringLiteral("SendRun")));
}

void TestRunCommand::listShowsEveryRunNewestFirst()
{
    makeRuns();
    const Outcome outcome = run({QStringLiteral("list"), QStringLiteral("--db"), m_db});
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    const QStringList lines = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // Cells stand at least two blanks apart, while text such as a date and time holds single ones,
    // so the split is at two or more.
    const auto cells = [](const QString& line) {
        return line.split(QRegularExpression(QStringLiteral("\\s{2,}")));
    };
    QCOMPARE(cells(lines[0]),
             (QStringList{u"编号"_qs, u"时间"_qs, u"主题"_qs, u"收件人"_qs, u"待发"_qs,
                          u"已接受"_qs, u"暂时失败"_qs, u"永久失败"_qs, u"未发送"_qs, u"未确认"_qs,
                          u"发送中"_qs, u"已屏蔽"_qs, u"未完成"_qs, u"处理者"_qs}));
    // The last cell ends with the lease's end, which changes with the clock; the first 13 are
    // compared whole and that one by its beginning.
    QStringList second = cells(lines[1]);
    QCOMPARE(second.mid(0, 13), (QStringList{u"2"_qs, local(kCreated + 86'400'000), u"新品 介绍"_qs,
                                             u"3"_qs, u"2"_qs, u"0"_qs, u"0"_qs, u"1"_qs, u"0"_qs,
                                             u"0"_qs, u"0"_qs, u"0"_qs, u"是"_qs}));
    QVERIFY2(second.value(13).startsWith(u"worker-host 进程 4321，到 "_qs), qPrintable(lines[1]));
    QCOMPARE(cells(lines[2]),
             (QStringList{u"1"_qs, local(kCreated), u"十月目录"_qs, u"1"_qs, u"0"_qs, u"1"_qs,
                          u"0"_qs, u"0"_qs, u"0"_qs, u"0"_qs, u"0"_qs, u"0"_qs, u"-"_qs, u"-"_qs}));
    // The columns line up on a terminal, the Chinese two columns wide.
    const auto columnOfCell = [](const QString& line, int cell) {
        // Walks the line while adding up display widths and returns the column where the wanted
        // cell begins, the first cell being 0. With 编号, two blanks and 时间, cell 1 begins at 2 + 2
        // + 1 + 1 = 6.
        int column = 0;
        int seen = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // A cell begins at a character after two blanks. The order of the conditions matters:
            // i > 1 keeps i - 2 inside the line, and seen grows when the others are true.
            if (i > 1 && line[i] != u' ' && line[i - 1] == u' ' && line[i - 2] == u' ' &&
                ++seen == cell)
                return column;
            column += line[i].unicode() >= 0x2E80 ? 2 : 1;
        }
        return -1;
    };
    // Cell 3 follows the subject, where width and length part: 新品 介绍 is 5 characters but 9
    // columns, 十月目录 is 4 and 8. Padding by characters would shift this cell and those after it.
    for (const int cell : {3, 12, 13}) {
        QCOMPARE(columnOfCell(lines[1], cell), columnOfCell(lines[0], cell));
        QCOMPARE(columnOfCell(lines[2], cell), columnOfCell(lines[0], cell));
    }
}

void TestRunCommand::showPrintsTheSummaryAndALinePerRecipient_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("lines");
    const QString header = u"序号\t邮件地址\t公司名称\t状态\t代码\t扩展代码\t回复\t时间\t次数"_qs;
    const QString a = u"1\ta@example.cn\t甲\t待发\t\t\t\t\t0"_qs;
    const QString b = u"2\tb@example.cn\t\"乙\t公司\"\t永久失败\t550\t5.1.1\tno such user\t"_qs +
                      local(kCreated + 90'000'000) + u"\t1"_qs;
    const QString c = u"3\tc@example.cn\t\t待发\t\t\t\t\t0"_qs;
    QTest::newRow("every recipient") << QStringList() << QStringList{header, a, b, c};
    // A state may be given by its Chinese name or by its English one, in either case shown, after
    // a blank or an equals sign.
    QTest::newRow("--state 待发") << QStringList{u"--state"_qs, u"待发"_qs}
                                  << QStringList{header, a, c};
    QTest::newRow("--state failed") << QStringList{u"--state=failed"_qs} << QStringList{header, b};
    // No match is not an error: the header is still printed and the exit code stays 0.
    QTest::newRow("--state Accepted, none")
        << QStringList{u"--state"_qs, u"Accepted"_qs} << QStringList{header};
}

void TestRunCommand::showPrintsTheSummaryAndALinePerRecipient()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, lines);
    makeRuns();
    const Outcome outcome = run(QStringList{u"show"_qs, u"2"_qs} + options);
    QCOMPARE(outcome.err, QString());
    QCOMPARE(outcome.code, 0);
    const qsizetype blank = outcome.out.indexOf(u"\n\n"_qs);
    QVERIFY(blank > 0);
    const QString summary = outcome.out.left(blank);
    // The counts are those of the whole run: this text is the same for the rows with --state,
    // which cut down the lines below but not the summary. The lease's end time follows, hence
    // startsWith.
    QVERIFY2(summary.startsWith(u"发送任务 2\n时间："_qs + local(kCreated + 86'400'000) +
                                u"\n主题：新品 介绍\n服务器：mail.example.cn:465（ssl）\n"
                                u"发件人：sales@example.cn\n"
                                u"收件人：3（待发 2，已接受 0，暂时失败 0，永久失败 1，未发送 0，"
                                u"未确认 0）\n未完成：是\n处理者：worker-host 进程 4321"_qs),
             qPrintable(summary));
    QCOMPARE(outcome.out.mid(blank + 2).split(u'\n', Qt::SkipEmptyParts), lines);
}

void TestRunCommand::exportWritesTheFileBySuffix()
{
    makeRuns();
    for (const QString& name : {u"run.csv"_qs, u"run.xlsx"_qs}) {
        const QString path = m_dir->filePath(name);
        const Outcome outcome = run({u"export"_qs, u"2"_qs, path, u"--state"_qs, u"永久失败"_qs});
        QCOMPARE(outcome.err, QString());
        QCOMPARE(outcome.code, 0);
        QCOMPARE(outcome.out, u"已导出发送任务 2 的 1 个收件人到 %1\n"_qs.arg(path));
        const tarvolin::test::ReadAll read = readAll(path);
        QCOMPARE(read.error, QString());
        const QList<QStringList> rows = fieldsOf(read.records);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].value(3), u"状态"_qs);
        // Columns differ from those of show: there is no 序号, and one more column stands before 状态.
        // The tab in the company comes through both formats unchanged. Columns after the seventh
        // are not compared.
        QCOMPARE(rows[1].mid(0, 7),
                 (QStringList{u"b@example.cn"_qs, u"乙\t公司"_qs, QString(), u"永久失败"_qs,
                              u"550"_qs, u"5.1.1"_qs, u"no such user"_qs}));
    }
}

void TestRunCommand::failuresExitWithTheirTexts_data()
{
    QTest::addColumn<QString>("damage"); // SQL run on the file with runs
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");

    QTest::newRow("a run that is not there")
        << QString() << QStringList{u"show"_qs, u"7"_qs} << sendruntext::noSuchRun(7);
    QTest::newRow("export of a run that is not there")
        << QString() << QStringList{u"export"_qs, u"7"_qs, u"x.csv"_qs}
        << sendruntext::noSuchRun(7);
    QTest::newRow("run tables of a newer layout")
        << u"UPDATE SendRunSchema SET version = 9"_qs << QStringList{u"list"_qs}
        << sendruntext::newerSchema(9);
    QTest::newRow("damaged run tables")
        << u"ALTER TABLE SendRunPart DROP COLUMN count"_qs << QStringList{u"show"_qs, u"1"_qs}
        << sendruntext::damaged(u"表 SendRunPart 缺少列 count"_qs);
    // Here and in the next row just the beginning of the text is given; the reason after it is not
    // checked.
    QTest::newRow("not an address database")
        << u"DROP TABLE MailList"_qs << QStringList{u"list"_qs} << u"无法打开地址库 "_qs;
    QTest::newRow("a database that is not there")
        << QString() << QStringList{u"list"_qs, u"--db"_qs, u"none.Mdb"_qs}
        << u"无法打开地址库 none.Mdb: "_qs;
}

void TestRunCommand::failuresExitWithTheirTexts()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    makeRuns();
    // The damage comes after makeRuns, which needs a sound file and makes the run tables that some
    // rows alter. execSql gives the error text, so an empty one means that the SQL ran.
    if (!damage.isEmpty())
        QCOMPARE(execSql(m_db, damage), QString());
    // x.csv and none.Mdb are relative names; from here they resolve inside the temporary
    // directory.
    QDir::setCurrent(m_dir->path());
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.err.startsWith(said), qPrintable(outcome.err));
    QVERIFY(!QFile::exists(m_dir->filePath(u"x.csv"_qs)));
}

void TestRunCommand::usageErrorsExitWith2_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    QTest::newRow("nothing") << QStringList() << u"缺少 list、show、export、resume 或 retry。"_qs;
    QTest::newRow("unknown") << QStringList{u"resend"_qs} << u"未知的 run 命令: resend"_qs;
    QTest::newRow("no run") << QStringList{u"show"_qs} << u"缺少发送任务的编号。"_qs;
    QTest::newRow("not a number") << QStringList{u"show"_qs, u"x1"_qs}
                                  << u"发送任务的编号应是正整数: x1"_qs;
    // Runs are numbered from 1, so 0 is refused as an argument and not looked up as a missing run,
    // which would exit with 1.
    QTest::newRow("zero") << QStringList{u"show"_qs, u"0"_qs} << u"发送任务的编号应是正整数: 0"_qs;
    QTest::newRow("no file") << QStringList{u"export"_qs, u"1"_qs} << u"缺少文件名。"_qs;
    // 发送中 is a column of the list but not a state to filter by.
    QTest::newRow("unknown state") << QStringList{u"show"_qs, u"1"_qs, u"--state"_qs, u"发送中"_qs}
                                   << u"不认识的状态: 发送中 (可用 待发 (waiting)、"_qs;
    QTest::newRow("empty state") << QStringList{u"show"_qs, u"1"_qs, u"--state="_qs}
                                 << u"不认识的状态:  (可用"_qs;
    QTest::newRow("state on list") << QStringList{u"list"_qs, u"--state"_qs, u"待发"_qs}
                                   << u"--state 只用于 show 和 export"_qs;
    QTest::newRow("too many") << QStringList{u"show"_qs, u"1"_qs, u"2"_qs} << u"多余的参数: 2"_qs;
    QTest::newRow("unknown option")
        << QStringList{u"list"_qs, u"--permanent"_qs} << u"Unknown option 'permanent'."_qs;
}

void TestRunCommand::usageErrorsExitWith2()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.code, 2);
    QVERIFY2(outcome.err.startsWith(said), qPrintable(outcome.err));
    QVERIFY(outcome.err.contains(runUsage()));
    QCOMPARE(outcome.out, QString());

    const Outcome help = run({u"show"_qs, u"--help"_qs});
    QCOMPARE(help.code, 0);
    QCOMPARE(help.out, runUsage());
}

void TestRunCommand::takeOnOverAnotherConnectionIsASessionOfTheRun()
{
    if (!tarvolin::test::SmtpSink::available())
        QSKIP("postfix (smtp-sink) is not installed");
    tarvolin::test::SmtpSink sink;
    QVERIFY(sink.start());
    // A run made with a login over a port where nothing listens now.
    Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_db, testConnect()});
    QVERIFY2(opened, qPrintable(errorText(opened)));
    SendRunSnapshot made;
    made.createdMs = kCreated;
    made.subject = u"新品"_qs;
    made.server = u"127.0.0.1"_qs;
    made.port = tarvolin::test::freePort();
    made.security = securityKey(ConnectionSecurity::None);
    made.login = u"old-user"_qs;
    made.sender = u"sales@example.cn"_qs;
    made.company = u"甲"_qs;
    const Result<qint64> run = SendRunStore(**opened).createRun(
        made, {Recipient{0, u"a@example.cn"_qs, {}, {}}, Recipient{0, u"b@example.cn"_qs, {}, {}}});
    QVERIFY2(run, qPrintable(errorText(run)));

    // Resumed over the sink's port with no login.
    QString out;
    QString err;
    {
        QTextStream o(&out);
        QTextStream e(&err);
        const SendServices services = sendServices();
        const int code = runTakeOn({u"resume"_qs, QString::number(*run), u"--port"_qs,
                                    QString::number(sink.port()), u"--user"_qs, QString()},
                                   services, o, e, false);
        QCOMPARE(code, 0);
    }
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY2(out.contains(u"这次经 127.0.0.1:%1 (none), 登录名 无 发送"_qs.arg(sink.port())),
             qPrintable(out));
    QCOMPARE(sink.dumps().size(), 1);

    const Result<QList<SendRunSession>> sessions =
        runSessions(**opened, *run, *SendRunStore(**opened).snapshot(*run));
    QVERIFY2(sessions, qPrintable(errorText(sessions)));
    // One session for the making of the run and one for the resume, in that order.
    QCOMPARE(sessions->size(), qsizetype(2));
    QCOMPARE(sessions->at(0), startSession(made, kCreated));
    // The time of the resume comes from the clock, so it is checked for its lower bound and set to
    // 0 before the rest is compared.
    SendRunSession taken = sessions->at(1);
    QVERIFY(taken.atMs >= kCreated);
    taken.atMs = 0;
    QCOMPARE(taken, (SendRunSession{0, u"127.0.0.1"_qs, sink.port(), u"none"_qs, QString(),
                                    u"sales@example.cn"_qs, u"甲"_qs}));

    // run show: a line for each, after the header.
    const Outcome shown = this->run({u"show"_qs, QString::number(*run)});
    QCOMPARE(shown.code, 0);
    const QStringList lines = shown.out.left(shown.out.indexOf(u"\n\n"_qs)).split(u'\n');
    // Eight lines of summary, from 发送任务 to 处理者, take the places 0 to 7; the two connections follow
    // at 8 and 9.
    QCOMPARE(lines.size(), 10);
    QCOMPARE(
        lines[8],
        u"连接 1：%1，127.0.0.1:%2（none），登录名 old-user，发件人 sales@example.cn，公司 甲"_qs
            .arg(local(kCreated))
            .arg(made.port));
    QVERIFY2(lines[9].endsWith(
                 u"，127.0.0.1:%1（none），登录名 无，发件人 sales@example.cn，公司 甲"_qs.arg(
                     sink.port())),
             qPrintable(lines[9]));
}

void TestRunCommand::aResumedSendLeavesTheDatabaseAloneOnceItHasEnded()
{
    if (!tarvolin::test::SmtpSink::available())
        QSKIP("postfix (smtp-sink) is not installed");
    tarvolin::test::SmtpSink sink;
    QVERIFY(sink.start());
    // The lambda closes its connection on return, so the test itself does not hold the file when
    // the counting starts. It returns the error rather than checking it, as QVERIFY leaves a
    // function without a value.
    Result<qint64> run = [&]() -> Result<qint64> {
        Result<std::unique_ptr<Database>> opened = openAddressDatabase({m_db, testConnect()});
        if (!opened)
            return std::unexpected(opened.error());
        SendRunSnapshot made;
        made.createdMs = kCreated;
        made.subject = u"新品"_qs;
        made.server = u"127.0.0.1"_qs;
        made.port = sink.port();
        made.security = securityKey(ConnectionSecurity::None);
        made.sender = u"sales@example.cn"_qs;
        return SendRunStore(**opened).createRun(made, {Recipient{0, u"a@example.cn"_qs, {}, {}},
                                                       Recipient{0, u"b@example.cn"_qs, {}, {}}});
    }();
    QVERIFY2(run, qPrintable(errorText(run)));

    // The send's log gives the lease up as it closes, before the send's end
    // is printed: nothing opens the file after that.
    FileOpens opens(m_db);
    QVERIFY(opens.valid());
    NotingBuffer output(opens);
    QVERIFY(output.open(QIODevice::WriteOnly));
    QString err;
    {
        QTextStream o(&output);
        QTextStream e(&err);
        const SendServices services = sendServices();
        QCOMPARE(runTakeOn({u"resume"_qs, QString::number(*run)}, services, o, e, false), 0);
    }
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QCOMPARE(sink.dumps().size(), 1);
    // Above 0 shows that the watch saw the command open the file; 0 on both sides of the next line
    // would prove nothing.
    QVERIFY(output.opensAtLastWrite > 0);
    // This has to stand before the list below, which opens the file itself.
    QCOMPARE(opens.count(), output.opensAtLastWrite);

    // And the lease is given up: the run is free and finished.
    const Outcome listed = this->run({u"list"_qs});
    QCOMPARE(listed.code, 0);
    const QStringList row = listed.out.split(u'\n').value(1).split(u' ', Qt::SkipEmptyParts);
    QVERIFY2(row.size() > 2 && row.last() == u"-" && row[row.size() - 2] == u"-",
             qPrintable(listed.out));
}

QTEST_GUILESS_MAIN(TestRunCommand)
#include "test_run_command.moc"
