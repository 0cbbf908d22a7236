#include "tests/cli/cli_home.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/mail/test_certificates.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <sqlite3.h>

using namespace tarvolin;
using namespace tarvolin::test;

namespace {

// dropping_smtp_server.py: an SMTP server that fails once, on cue.
class DroppingServer {
public:
    bool start(const QStringList& options)
    {
        return m_server.start(QStringLiteral("dropping_smtp_server.py"),
                              QStringList{QStringLiteral("--envelopes"), envelopeFile()} + options);
    }

    quint16 port() const { return m_server.port(); }
    QString envelopeFile() const { return m_dir.filePath(QStringLiteral("envelopes.jsonl")); }

    // A message the server took: its recipients, subject and size.
    struct Taken {
        QStringList recipients;
        QString subject;
        qint64 size = 0;
    };
    QList<Taken> taken() const
    {
        QList<Taken> messages;
        QFile file(envelopeFile());
        if (!file.open(QIODevice::ReadOnly))
            return messages;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            Taken message{{},
                          object.value(QStringLiteral("subject")).toString(),
                          qint64(object.value(QStringLiteral("size")).toDouble())};
            for (const QJsonValue& value : object.value(QStringLiteral("recipients")).toArray())
                message.recipients << value.toString();
            messages << message;
        }
        return messages;
    }

private:
    QTemporaryDir m_dir;
    ScriptServer m_server;
};

// The addresses of run 1 in its order (the grid's), as `run show` lists them.
QStringList runOrder(CliHome& home)
{
    QStringList order;
    if (home.run({QStringLiteral("run"), QStringLiteral("show"), QStringLiteral("1"),
                  QStringLiteral("--db"), home.database()}) != 0)
        return order;
    const QStringList lines = home.output().split(u'\n');
    qsizetype line = lines.indexOf(QRegularExpression(QStringLiteral("^序号\t.*"))) + 1;
    for (; line > 0 && line < lines.size(); ++line) {
        const QStringList fields = lines[line].split(u'\t');
        if (fields.size() > 1)
            order << fields[1];
    }
    return order;
}

QSet<QString> part(const QStringList& order, qsizetype first, qsizetype end)
{
    return QSet<QString>(order.begin() + first, order.begin() + end);
}

// How many copies each address got, by the server's record.
QHash<QString, int> copies(const QList<QStringList>& messages)
{
    QHash<QString, int> count;
    for (const QStringList& message : messages) {
        for (const QString& address : message)
            ++count[address];
    }
    return count;
}

// The first address that did not get exactly one copy, with how many it
// got; empty when every one got one.
// The recipients of each message smtp-sink took whole, by its dumps: it
// writes a dump as the transaction goes, so one cut off before its message
// (held back while the run's list was written, say) names recipients that
// never got it.
QList<QStringList> wholeMessages(const SmtpSink& server, const QByteArray& body)
{
    QList<QStringList> messages;
    for (const QString& dump : server.dumps()) {
        QFile file(dump);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        if (!content.contains("\n\n" + body))
            continue;
        QStringList& recipients = messages.emplace_back();
        for (const QByteArray& line : content.split('\n')) {
            if (line.startsWith("X-Rcpt-Args: "))
                recipients.append(
                    QString::fromLatin1(line.mid(13).trimmed()).remove(u'<').remove(u'>'));
        }
    }
    return messages;
}

QString notOnce(const QHash<QString, int>& received)
{
    for (auto it = received.begin(); it != received.end(); ++it) {
        if (it.value() != 1)
            return it.key() + QStringLiteral(" got %1 copies").arg(it.value());
    }
    return {};
}

// Runs statements on the database file with the engine alone, as another
// program would.
bool execute(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        qWarning("%s: %s", sql, sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

// The rows of a table as stored (each value's type and bytes), and the
// statements that made it and its indexes.
QByteArray tableBytes(const QString& path, const QString& table)
{
    QByteArray bytes;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return bytes;
    }
    const auto dump = [&](const QByteArray& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
            bytes += "error: " + QByteArray(sqlite3_errmsg(db));
            return;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                bytes += QByteArray::number(sqlite3_column_type(statement, i)) + ':';
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
                bytes += QByteArray(data, sqlite3_column_bytes(statement, i)) + '|';
            }
            bytes += '\n';
        }
        sqlite3_finalize(statement);
    };
    const QByteArray name = table.toUtf8();
    dump("SELECT type, name, sql FROM sqlite_master WHERE tbl_name = '" + name + "' ORDER BY name");
    dump("SELECT rowid, * FROM \"" + name + "\" ORDER BY rowid");
    dump("SELECT * FROM sqlite_sequence WHERE name = '" + name + "'");
    sqlite3_close(db);
    return bytes;
}

QStringList sendOptions(const CliHome& home, quint16 port, int perMessage)
{
    return home.sendArguments(port)
           << QStringLiteral("--recipients-per-message") << QString::number(perMessage);
}

QStringList resumeOptions(const CliHome& home, quint16 port)
{
    return home.takeOnArguments(QStringLiteral("resume"), 1, CliHome::server(port));
}

// Sets or clears the immutable attribute of a file, which stops root's
// writes too. False where the file system or the user cannot.
bool setImmutable(const QString& path, bool on)
{
    return QProcess::execute(QStringLiteral("chattr"),
                             {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

} // namespace

class TestRunFaults : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!Aiosmtpd::available())
            QSKIP("aiosmtpd (package python3-aiosmtpd) is not installed");
    }
    void aConnectionLostMidRunLeavesTrueStates_data();
    void aConnectionLostMidRunLeavesTrueStates();
    void aDatabaseMadeReadOnlyStopsTheSendAndResumeEndsIt();
    void aFileOfTheEarlierLayoutKeepsItsAddressesByteForByte();
    void aRunLogThatCannotBeTrustedSendsNothing_data();
    void aRunLogThatCannotBeTrustedSendsNothing();
    void twoResumesAtOnceSendOnce();
    void aKillWhileTheRunIsMadeLosesNoRecipient_data();
    void aKillWhileTheRunIsMadeLosesNoRecipient();

private:
    std::unique_ptr<CliHome> m_large; // 200,000 addresses, made once
    QString m_largeDatabase;
};

void TestRunFaults::aConnectionLostMidRunLeavesTrueStates_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("deferred"); // of the 10 recipients of message 2
    QTest::addColumn<int>("unconfirmed");
    QTest::addColumn<bool>("tls");

    // 30 recipients, 10 a message; the fault falls in message 2.
    QTest::newRow("amid the RCPT commands")
        << QStringLiteral("rcpt") << 4 << 0 << QStringLiteral("服务器关闭了连接") << 3 << 0
        << false;
    QTest::newRow("421 amid the RCPT commands")
        << QStringLiteral("421") << 4 << 0 << QStringLiteral("服务器结束了服务: 421") << 3 << 0
        << false;
    // A message far larger than what the network takes in at once: the
    // server has part of it when it drops, and the client still holds the
    // rest, the final "." with it.
    QTest::newRow("amid the message") << QStringLiteral("data") << 65536 << 16 * 1024 * 1024
                                      << QStringLiteral("服务器关闭了连接") << 10 << 0 << false;
    QTest::newRow("after the final dot, before its reply")
        << QStringLiteral("dot") << 0 << 0 << QStringLiteral("服务器关闭了连接") << 0 << 10
        << false;
    // The same over TLS, where the encryption takes the message before the
    // network does.
    QTest::newRow("after the final dot over TLS, before its reply")
        << QStringLiteral("dot") << 0 << 0 << QStringLiteral("服务器关闭了连接") << 0 << 10 << true;
}

// The connection lost at a moment of a message, or the server saying 421
// and closing: the recipients of the messages before are 已接受; those of
// the message that RCPT accepted are 暂时失败, or 未确认 when its final "."
// had gone out; the rest are 待发. The send exits with 2, and a resume, with
// the mail document deleted, reaches all but the 未确认 with the run's own
// mail, once.
void TestRunFaults::aConnectionLostMidRunLeavesTrueStates()
{
    QFETCH(QString, fault);
    QFETCH(int, after);
    QFETCH(int, bodyBytes);
    QFETCH(QString, reason);
    QFETCH(int, deferred);
    QFETCH(int, unconfirmed);
    QFETCH(bool, tls);

    QByteArray body = "Hello\n";
    while (body.size() < bodyBytes)
        body += QByteArray(70, 'x') + '\n';
    CliHome home(30, body);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    DroppingServer server;
    QStringList options{QStringLiteral("--fault"),   fault,
                        QStringLiteral("--message"), QStringLiteral("2"),
                        QStringLiteral("--after"),   QString::number(after)};
    if (bodyBytes > 0)
        options << QStringLiteral("--receive-buffer") << QStringLiteral("65536");
    TestCertificates certificates;
    QStringList security;
    if (tls) {
        QVERIFY(certificates.make());
        options << QStringLiteral("--cert") << certificates.certificate(QStringLiteral("good"))
                << QStringLiteral("--key") << certificates.key(QStringLiteral("good"));
        security << QStringLiteral("--security") << QStringLiteral("ssl")
                 << QStringLiteral("--ca-file") << certificates.authorityFile();
    }
    QVERIFY(server.start(options));

    QCOMPARE(home.run(sendOptions(home, server.port(), 10) + security), 2);
    QVERIFY2(home.output().contains(reason), qPrintable(home.output().right(2000)));
    const QStringList order = runOrder(home);
    QCOMPARE(order.size(), 30);
    QCOMPARE(home.inState(1, QStringLiteral("accepted")), part(order, 0, 10));
    QCOMPARE(home.inState(1, QStringLiteral("unconfirmed")), part(order, 10, 10 + unconfirmed));
    QCOMPARE(home.inState(1, QStringLiteral("deferred")), part(order, 10, 10 + deferred));
    QCOMPARE(home.inState(1, QStringLiteral("waiting")),
             part(order, 10 + deferred + unconfirmed, 30));

    QVERIFY(QFile::remove(home.mail()));
    QCOMPARE(home.run(resumeOptions(home, server.port()) + security), 0);
    if (unconfirmed > 0)
        QVERIFY2(home.output().contains(QStringLiteral("%1 个收件人未确认").arg(unconfirmed)),
                 qPrintable(home.output().right(2000)));
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), qsizetype(30 - unconfirmed));
    QVERIFY(home.inState(1, QStringLiteral("waiting")).isEmpty());
    QVERIFY(home.inState(1, QStringLiteral("deferred")).isEmpty());

    // Everyone has the mail once: the 未确认 by the message the server kept
    // at the drop, the others by the run's own mail.
    QList<QStringList> messages;
    const QList<DroppingServer::Taken> taken = server.taken();
    for (const DroppingServer::Taken& message : taken) {
        QCOMPARE(message.subject, QStringLiteral("Hi"));
        QCOMPARE(message.size, taken.first().size);
        messages << message.recipients;
    }
    const QHash<QString, int> received = copies(messages);
    QCOMPARE(received.size(), 30);
    QVERIFY2(notOnce(received).isEmpty(), qPrintable(notOnce(received)));
}

// The database file made immutable during a send (which stops root too):
// the send stops with the reason and exit code 2; once the file can be
// written again, a resume ends the run, and nobody has the mail twice.
void TestRunFaults::aDatabaseMadeReadOnlyStopsTheSendAndResumeEndsIt()
{
    constexpr int kCount = 20000;
    CliHome home(kCount);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    if (!setImmutable(home.database(), true) || !setImmutable(home.database(), false))
        QSKIP("chattr +i is refused here (needs root and a file system that has it)");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("envelopes.jsonl"));
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--pipelining"), QStringLiteral("--envelopes"), file}));
    QProcess send;
    home.start(send, home.sendArguments(server.port()));
    QElapsedTimer waited;
    waited.start();
    while (lineCount(file) < 2 && waited.elapsed() < 60000)
        QThread::usleep(200);
    // Writable again however the test ends, so that its folder can go.
    const struct Writable {
        QString path;
        ~Writable() { setImmutable(path, false); }
    } writable{home.database()};
    QVERIFY(setImmutable(home.database(), true));
    const bool ended = send.waitForFinished(60000);
    QVERIFY(setImmutable(home.database(), false));
    QVERIFY(ended);
    const QString output =
        QString::fromUtf8(send.readAllStandardOutput() + send.readAllStandardError());
    QCOMPARE(send.exitCode(), 2);
    QVERIFY2(output.contains(QStringLiteral("无法写入发送记录")), qPrintable(output.right(2000)));
    const qint64 sentBefore = lineCount(file);
    QVERIFY(sentBefore * 100 < kCount); // it stopped, far from the end

    // The marks of the message that was going out when the log failed
    // are 未确认 once the run is taken on.
    QCOMPARE(home.run(resumeOptions(home, server.port())), 0);
    const QSet<QString> unconfirmed = home.inState(1, QStringLiteral("unconfirmed"));
    const QHash<QString, int> received = copies(envelopes(file));
    for (int i = 0; i < kCount; ++i) {
        const QString address = CliHome::address(i);
        const int got = received.value(address);
        QVERIFY2(got == 1 || (got == 0 && unconfirmed.contains(address)),
                 qPrintable(address + QStringLiteral(" got %1").arg(got)));
    }
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size() + unconfirmed.size(),
             qsizetype(kCount));
}

// A file that never sent (no run tables, as tarvolin-mkdb and the import
// make it): the first send makes its run, and MailList and the password
// record stay exactly as they were, the addresses listed as before.
void TestRunFaults::aFileOfTheEarlierLayoutKeepsItsAddressesByteForByte()
{
    CliHome home(5);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    const QStringList tables{QStringLiteral("MailList"), QStringLiteral("TarvolinAccess")};
    QList<QByteArray> before;
    for (const QString& table : tables)
        before << tableBytes(home.database(), table);
    QVERIFY(before[0].contains(CliHome::address(4).toUtf8()));
    QVERIFY(before[1].contains("digest"));
    const QStringList list{QStringLiteral("addr"), QStringLiteral("list"), QStringLiteral("--db"),
                           home.database()};
    QCOMPARE(home.run(list), 0);
    const QString listed = home.output();

    QTemporaryDir dir;
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--envelopes"), envelopeFile(dir)}));
    QCOMPARE(home.run(home.sendArguments(server.port())), 0);
    QVERIFY2(home.output().contains(QStringLiteral("发送任务 1\n")), qPrintable(home.output()));
    QCOMPARE(home.inState(1, QStringLiteral("accepted")).size(), 5);

    for (qsizetype i = 0; i < tables.size(); ++i)
        QCOMPARE(tableBytes(home.database(), tables[i]), before[i]);
    QCOMPARE(home.run(list), 0);
    QCOMPARE(home.output(), listed);
}

void TestRunFaults::aRunLogThatCannotBeTrustedSendsNothing_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a newer schema version")
        << QByteArray("UPDATE SendRunSchema SET version = version + 1")
        << QStringLiteral("更新版本");
    QTest::newRow("the recipients' table dropped")
        << QByteArray("DROP TABLE SendRunPart") << QStringLiteral("缺少表 SendRunPart");
    QTest::newRow("a column missing") << QByteArray("ALTER TABLE SendRun DROP COLUMN lease_until")
                                      << QStringLiteral("表 SendRun 缺少列 lease_until");
    QTest::newRow("the version record gone")
        << QByteArray("DELETE FROM SendRunSchema") << QStringLiteral("版本记录无效");
}

// Run tables of a newer program, or damaged: a send refuses with the
// reason and the server gets no mail (nothing goes out that the log does
// not know about), while the addresses are listed as ever.
void TestRunFaults::aRunLogThatCannotBeTrustedSendsNothing()
{
    QFETCH(QByteArray, damage);
    QFETCH(QString, reason);
    CliHome home(3);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    QTemporaryDir dir;
    const QString file = envelopeFile(dir);
    const QString rcpts = dir.filePath(QStringLiteral("rcpts.txt"));
    Aiosmtpd server;
    QVERIFY(
        server.start({QStringLiteral("--envelopes"), file, QStringLiteral("--rcpt-log"), rcpts}));
    QCOMPARE(home.run(home.sendArguments(server.port())), 0); // the run tables are made
    QCOMPARE(lineCount(rcpts), 3);
    QVERIFY(execute(home.database(), damage.constData()));

    QCOMPARE(home.run(home.sendArguments(server.port())), 2);
    QVERIFY2(home.output().contains(QStringLiteral("无法建立发送任务, 没有发送")) &&
                 home.output().contains(reason),
             qPrintable(home.output()));
    QCOMPARE(lineCount(rcpts), 3);
    QCOMPARE(lineCount(file), 1);

    QCOMPARE(home.run({QStringLiteral("run"), QStringLiteral("list"), QStringLiteral("--db"),
                       home.database()}),
             1);
    QVERIFY2(home.output().contains(reason), qPrintable(home.output()));
    QCOMPARE(home.run({QStringLiteral("addr"), QStringLiteral("list"), QStringLiteral("--db"),
                       home.database()}),
             0);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(home.output().contains(CliHome::address(i)), qPrintable(home.output()));
    // And it says that the file is kept to its addresses, and why.
    QVERIFY2(home.output().contains(QStringLiteral("注意: ")) && home.output().contains(reason),
             qPrintable(home.output()));
    // An import into it too, after its report.
    const QString csv = dir.filePath(QStringLiteral("more.csv"));
    {
        QFile more(csv);
        QVERIFY(more.open(QIODevice::WriteOnly));
        more.write("new@example.cn,乙,零件\n");
    }
    QCOMPARE(home.run({QStringLiteral("addr"), QStringLiteral("import"), csv,
                       QStringLiteral("--db"), home.database()}),
             0);
    const QString imported = home.output();
    const qsizetype said = imported.indexOf(QStringLiteral("注意: "));
    QVERIFY2(said > 0 && imported.indexOf(reason, said) > said, qPrintable(imported));
}

// Two resumes of one run started at the same moment: one sends the run,
// the other exits at once, before it, with the holder's text; the server
// gets each recipient once.
void TestRunFaults::twoResumesAtOnceSendOnce()
{
    constexpr int kCount = 5000;
    CliHome home(kCount);
    QVERIFY2(home.ok(), qPrintable(home.output()));
    {
        // A run with everyone 待发: the server drops at its first RCPT.
        DroppingServer dropping;
        QVERIFY(dropping.start({QStringLiteral("--fault"), QStringLiteral("rcpt")}));
        QCOMPARE(home.run(home.sendArguments(dropping.port())), 2);
        QCOMPARE(home.inState(1, QStringLiteral("waiting")).size(), qsizetype(kCount));
    }
    QTemporaryDir dir;
    const QString file = envelopeFile(dir);
    Aiosmtpd server;
    QVERIFY(server.start({QStringLiteral("--pipelining"), QStringLiteral("--envelopes"), file}));
    QProcess resumes[2];
    for (QProcess& resume : resumes)
        home.start(resume, resumeOptions(home, server.port()));
    QElapsedTimer clock;
    clock.start();
    qint64 endedAt[2] = {-1, -1};
    while ((endedAt[0] < 0 || endedAt[1] < 0) && clock.elapsed() < 240000) {
        for (int i = 0; i < 2; ++i) {
            if (endedAt[i] < 0 && resumes[i].waitForFinished(5))
                endedAt[i] = clock.elapsed();
        }
    }
    QVERIFY(endedAt[0] >= 0 && endedAt[1] >= 0);
    const int sender = resumes[0].exitCode() == 0 ? 0 : 1;
    const int other = 1 - sender;
    QCOMPARE(resumes[sender].exitCode(), 0);
    QCOMPARE(resumes[other].exitCode(), 2);
    const QString refusal = QString::fromUtf8(resumes[other].readAllStandardError());
    QVERIFY2(refusal.contains(QStringLiteral("发送任务 1 正由另一个进程处理")),
             qPrintable(refusal));
    QVERIFY(endedAt[other] < endedAt[sender]);

    const QHash<QString, int> received = copies(envelopes(file));
    QCOMPARE(received.size(), qsizetype(kCount));
    QVERIFY2(notOnce(received).isEmpty(), qPrintable(notOnce(received)));
}

void TestRunFaults::aKillWhileTheRunIsMadeLosesNoRecipient_data()
{
    // When the kill falls: while the transaction that makes the run's row
    // has its rollback journal (0); once the run's own journal holds this
    // many bytes of its list (of about 7 MB); or, for -1, once the
    // transaction's journal is gone again (the run made, its list being
    // written or its first message waiting for it).
    QTest::addColumn<qint64>("written");
    QTest::newRow("its transaction begun") << qint64(0);
    QTest::newRow("a megabyte of its list written") << qint64(1 << 20);
    QTest::newRow("most of its list written") << qint64(4 << 20);
    QTest::newRow("made, before its first message") << qint64(-1);
}

// A send of 200,000 recipients killed while it makes its run, before the
// first message: `run list` and `run resume` answer clearly (no run: one
// whose list was cut short sent nothing and is undone; or the whole run
// 待发), and the send that follows reaches every recipient once.
void TestRunFaults::aKillWhileTheRunIsMadeLosesNoRecipient()
{
    QFETCH(qint64, written);
    if (!SmtpSink::available())
        QSKIP("smtp-sink (package postfix) is not installed");
    constexpr int kCount = 200000;
    if (!m_large) {
        m_large = std::make_unique<CliHome>(kCount);
        QVERIFY2(m_large->ok(), qPrintable(m_large->output()));
        m_largeDatabase = m_large->database();
    }
    CliHome& home = *m_large;
    QTemporaryDir dir;
    const QString database = dir.filePath(QStringLiteral("list.Mdb"));
    QVERIFY(QFile::copy(m_largeDatabase, database));
    home.useDatabase(database);
    const QString rollback = database + QStringLiteral("-journal");
    const QString list = database + QStringLiteral("-run1.journal");

    SmtpSink server;
    QVERIFY(server.start());
    QProcess send;
    home.start(send, home.sendArguments(server.port()));
    QElapsedTimer waited;
    waited.start();
    bool rollbackSeen = false;
    for (;;) {
        QVERIFY2(send.state() != QProcess::NotRunning && !send.waitForFinished(0),
                 "the send ended before the kill");
        QVERIFY(waited.elapsed() < 120000);
        const bool rollbackThere = QFile::exists(rollback);
        if (written < 0    ? rollbackSeen && !rollbackThere
            : written == 0 ? rollbackThere
                           : QFileInfo(list).size() >= written)
            break;
        rollbackSeen = rollbackSeen || rollbackThere;
        QThread::usleep(200); // a poll of the files, not a timed kill
    }
    ::kill(pid_t(send.processId()), SIGKILL);
    QVERIFY(send.waitForFinished(10000));
    const qint64 killedAt = QFileInfo(list).size();
    // A kill at the end of the list may land just after the first message.
    const bool sentBefore = !wholeMessages(server, "Hello\n").isEmpty();

    QCOMPARE(
        home.run({QStringLiteral("run"), QStringLiteral("list"), QStringLiteral("--db"), database}),
        0);
    const bool made = !home.output().contains(QStringLiteral("此数据库中还没有发送任务。"));
    qInfo("killed with %lld bytes of the list written, %s: the run %s", killedAt,
          sentBefore ? "a message out" : "nothing sent", made ? "was made" : "was undone");
    qint64 run = 1;
    if (made) {
        QVERIFY2(home.output().contains(QStringLiteral("200000")), qPrintable(home.output()));
        if (!sentBefore)
            QCOMPARE(home.inState(1, QStringLiteral("waiting")).size(), qsizetype(kCount));
        QCOMPARE(home.run(resumeOptions(home, server.port())), 0);
    } else {
        // Undone, it had sent nothing.
        QVERIFY(!sentBefore);
        QCOMPARE(home.run(resumeOptions(home, server.port())), 2);
        QVERIFY2(home.output().contains(QStringLiteral("没有编号为 1 的发送任务")),
                 qPrintable(home.output()));
        QVERIFY(!QFile::exists(list));
        QVERIFY(wholeMessages(server, "Hello\n").isEmpty());
        QCOMPARE(home.run(home.sendArguments(server.port())), 0);
        const QRegularExpressionMatch number =
            QRegularExpression(QStringLiteral("发送任务 (\\d+)")).match(home.output());
        QVERIFY2(number.hasMatch(), qPrintable(home.output().left(2000)));
        run = number.captured(1).toLongLong();
    }

    QHash<QString, int> received;
    for (const QStringList& message : wholeMessages(server, "Hello\n")) {
        for (const QString& address : message)
            ++received[address];
    }
    // Once each; those the kill left 未确认 were not sent again (once or
    // never, as the server had it).
    const QSet<QString> unconfirmed = home.inState(run, QStringLiteral("unconfirmed"));
    for (const QString& address : unconfirmed)
        received.remove(address);
    QCOMPARE(received.size(), qsizetype(kCount) - unconfirmed.size());
    QVERIFY2(notOnce(received).isEmpty(), qPrintable(notOnce(received)));
    QCOMPARE(home.inState(run, QStringLiteral("accepted")).size(),
             qsizetype(kCount) - unconfirmed.size());
}

QTEST_GUILESS_MAIN(TestRunFaults)
#include "test_run_faults.moc"
