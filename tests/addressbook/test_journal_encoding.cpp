#include "addressbook/send_run_journal.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin;
using namespace Qt::StringLiterals;

// The journal's records as they are written and read back: every text of a
// recipient list comes back as UTF-8 gives it, whatever its characters, and
// the shortcuts for a company or scope like the one before change nothing.
class TestJournalEncoding : public QObject {
    Q_OBJECT
private slots:
    void recipientTextsComeBackAsWritten_data();
    void recipientTextsComeBackAsWritten();
};

void TestJournalEncoding::recipientTextsComeBackAsWritten_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII") << u"user000001@example.test"_s;
    QTest::newRow("empty") << QString();
    QTest::newRow("Chinese") << u"客户公司（上海）"_s;
    QTest::newRow("outside the BMP") << u"a😀b𠀋c"_s;
    QTest::newRow("ASCII, then Chinese") << u"abc甲"_s;
    QTest::newRow("a lone surrogate") << QString(QChar(0xD800)) + u"x"_s;
    QTest::newRow("long") << QString(5000, u'长');
}

void TestJournalEncoding::recipientTextsComeBackAsWritten()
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

QTEST_GUILESS_MAIN(TestJournalEncoding)
#include "test_journal_encoding.moc"
