#include "addressbook/send_run_journal.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tarvolin;
using namespace Qt::StringLiterals;

// A run's journal file: its records as they are written and read back,
// and the file as private as its database.
class TestRunJournalFile : public QObject {
    Q_OBJECT
private slots:
    void recipientTextsComeBackAsWritten_data();
    void recipientTextsComeBackAsWritten();
    void journalIsAsPrivateAsItsDatabase_data();
    void journalIsAsPrivateAsItsDatabase();
};

// Every text of a recipient list comes back as UTF-8 gives it, whatever its
// characters, and the shortcuts for a company or scope like the one before
// change nothing.

void TestRunJournalFile::recipientTextsComeBackAsWritten_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII") << u"user000001@example.test"_s;
    QTest::newRow("empty") << QString();
    QTest::newRow("Chinese") << u"客户公司（上海）"_s;
    QTest::newRow("outside the BMP") << u"a😀b𠀋c"_s;
    QTest::newRow("ASCII, then Chinese") << u"abc甲"_s;
    QTest::newRow("a lone surrogate") << QString(QChar(0xD800)) + u"x"_s;
    QTest::newRow("a lone surrogate at its end") << u"x"_s + QString(QChar(0xD800));
    QTest::newRow("long") << QString(5000, u'长');
}

void TestRunJournalFile::recipientTextsComeBackAsWritten()
{
    QFETCH(QString, text);
    // Each text as address, company and scope; between two recipients that
    // share it, and after one that does not.
    const QList<Recipient> list = {
        Recipient{0, text, text, text},
        Recipient{0, u"b@x.test"_s, text, u"other"_s},
        Recipient{0, text + u"@x.test"_s, u"other"_s, text},
        Recipient{0, text, u"other"_s, text},
    };
    QByteArray bytes = journalformat::header(7, u"token"_s);
    journalformat::appendRecipients(bytes, 1, 0, list, 0, list.size());
    journalformat::appendRecipients(bytes, 2, 1, list, 1, 2); // a part from within the list
    const QTemporaryDir dir;
    const QString path = dir.filePath(u"j"_s);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    const Result<JournalContents> read = readSendRunJournal(path);
    QVERIFY2(read, read ? "" : qPrintable(read.error().text));
    QCOMPARE(read->records.size(), 2);
    QVERIFY(!read->tornTail);
    // What comes back is the text as UTF-8 gives it (a lone surrogate
    // becomes the replacement character, as toUtf8() makes it).
    const auto utf8 = [](const QString& value) {
        return QString::fromUtf8(value.toUtf8());
    };
    const auto expected = [&](const Recipient& recipient) {
        return Recipient{0, utf8(recipient.address), utf8(recipient.company),
                         utf8(recipient.scope)};
    };
    const JournalRecord& whole = read->records.at(0);
    QCOMPARE(whole.first, 0);
    QCOMPARE(whole.count, list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const Recipient& got = whole.recipients.at(whole.offset + i);
        const Recipient want = expected(list.at(i));
        QCOMPARE(got.address, want.address);
        QCOMPARE(got.company, want.company);
        QCOMPARE(got.scope, want.scope);
    }
    const JournalRecord& part = read->records.at(1);
    QCOMPARE(part.first, 1);
    QCOMPARE(part.count, 2);
    for (qsizetype i = 0; i < 2; ++i) {
        const Recipient& got = part.recipients.at(part.offset + i);
        const Recipient want = expected(list.at(1 + i));
        QCOMPARE(got.address, want.address);
        QCOMPARE(got.company, want.company);
        QCOMPARE(got.scope, want.scope);
    }
}

// The journal holds the list: made with the database's permissions, not
// the umask's (a private database keeps its list private while it sends).
void TestRunJournalFile::journalIsAsPrivateAsItsDatabase_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("private") << 0600;
    QTest::newRow("shared with the group") << 0660;
    QTest::newRow("readable by all") << 0644;
}

void TestRunJournalFile::journalIsAsPrivateAsItsDatabase()
{
    QFETCH(int, mode);
    const QTemporaryDir dir;
    const QString database = dir.filePath(u"list.Mdb"_s);
    {
        QFile file(database);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(::chmod(QFile::encodeName(database).constData(), mode_t(mode)), 0);
    const mode_t umask = ::umask(0); // the journal's mode is not the umask's
    const auto restore = qScopeGuard([&] { ::umask(umask); });
    const QString path = sendRunJournalPath(database, 3);
    Result<std::unique_ptr<SendRunJournalFile>> journal =
        SendRunJournalFile::create(path, 3, u"token"_s);
    QVERIFY2(journal, journal ? "" : qPrintable(journal.error().text));
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(int(status.st_mode & 0777), mode);
}

QTEST_GUILESS_MAIN(TestRunJournalFile)
#include "test_run_journal_file.moc"
