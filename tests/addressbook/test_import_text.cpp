/*
 * Runs Qt Test cases against the import reader: encoding detection, delimiter detection, and
 * complete reads of delimited files. Small cases call detectEncoding, encodingFromName or
 * CsvReader::detectDelimiter directly on bytes or strings in memory. The others go through a real
 * path, either a checked-in fixture or a file written into the shared temporary directory, and
 * then compare the records, row numbers and error text that come back. Failures are matched by a
 * fragment of the Chinese message shown to the user, so rewording a message means changing the
 * expectation here too. The last cases drive openTable directly in order to control the row and
 * progress callbacks.
 */
#include "addressbook/transfer/csv_reader.h"
#include "addressbook/transfer/text_encoding.h"
#include "tests/addressbook/transfer_test_support.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvolin::transfer;
using tarvolin::test::fieldsOf;
using tarvolin::test::importFixture;
using tarvolin::test::readAll;
using tarvolin::test::writeBytes;

// QTest::addColumn accepts only types declared to the meta-type system, so the data tables could
// not hold a TextEncoding column without this.
Q_DECLARE_METATYPE(TextEncoding)

// Text files as spreadsheet programs write them: encodings, delimiters,
// quoting, line ends, and the damaged files a user meets.
class TestImportText : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table first, then its partner
    // runs once per table row. Renaming one without the other breaks the pair.
    void detectsEncoding_data();
    void detectsEncoding();
    void detectionReadsBeyondTheFirstChunk();
    void readsEncodingNames_data();
    void readsEncodingNames();

    void detectsDelimiter_data();
    void detectsDelimiter();

    void readsSpreadsheetFiles_data();
    void readsSpreadsheetFiles();
    void readsMixedLineEndingsAndQuotedLineBreaks();
    void numbersRowsAsASpreadsheetDoes();
    void keepsRowsWithMoreOrFewerFields();
    void anEncodingChosenByTheUserOverridesDetection();
    void charactersSplitBetweenChunksStayWhole_data();
    void charactersSplitBetweenChunksStayWhole();

    void rejectsBadFiles_data();
    void rejectsBadFiles();
    void rejectsFilesByTheirBytes_data();
    void rejectsFilesByTheirBytes();
    void stopsAtAnOverlongFieldInsteadOfReadingTheWholeFile();
    void previewStopsAfterItsRows();
    void cancelStopsTheRead();

private:
    // Lives as long as the test object and removes its contents when destroyed. Files written by
    // one test are still there for the next, so each uses its own file name.
    QTemporaryDir m_dir;
};

void TestImportText::detectsEncoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<TextEncoding>("encoding");
    // Number of bytes the mark takes at the start: 3 for UTF-8, 2 for either UTF-16 order, 0 when
    // there is none.
    QTest::addColumn<int>("bomLength");

    const QByteArray chinese = QStringLiteral("邮件地址,公司").toUtf8();
    // The literal is split because a hex escape takes every hex digit that follows: "\xBFa" would
    // be read as one escape swallowing the letter a.
    QTest::newRow("UTF-8 BOM") << QByteArray("\xEF\xBB\xBF"
                                             "a,b")
                               << TextEncoding::Utf8 << 3;
    // The explicit length keeps the zero bytes, at which a QByteArray built from a plain char
    // pointer would stop.
    QTest::newRow("UTF-16LE BOM") << QByteArray("\xFF\xFE"
                                                "a\0",
                                                4)
                                  << TextEncoding::Utf16LE << 2;
    QTest::newRow("UTF-16BE BOM") << QByteArray("\xFE\xFF\0a", 4) << TextEncoding::Utf16BE << 2;
    QTest::newRow("ASCII") << QByteArray("a@b.cn,x") << TextEncoding::Utf8 << 0;
    QTest::newRow("UTF-8 Chinese, no BOM") << chinese << TextEncoding::Utf8 << 0;
    // 0xD3 opens a two-byte UTF-8 sequence, but 0xCA is no continuation byte, so the text fails as
    // UTF-8 and the result falls to GB18030.
    QTest::newRow("GBK Chinese") << QByteArray("\xD3\xCA\xCF\xE4,\xB9\xAB\xCB\xBE")
                                 << TextEncoding::Gb18030 << 0;
    // The text takes 19 bytes in UTF-8; dropping one leaves the last character with two of its
    // three. An incomplete ending counts as invalid UTF-8, not as a harmless cut.
    QTest::newRow("UTF-8 cut in a character at the end")
        << chinese.left(chinese.size() - 1) << TextEncoding::Gb18030 << 0;
    // C0 80 would spell U+0000 in two bytes where one is enough. Strict UTF-8 forbids such forms,
    // so a lenient decoder would give the wrong answer here.
    QTest::newRow("overlong UTF-8 form") << QByteArray("a\xC0\x80") << TextEncoding::Gb18030 << 0;
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 may not carry.
    QTest::newRow("UTF-8 coded surrogate")
        << QByteArray("a\xED\xA0\x80") << TextEncoding::Gb18030 << 0;
}

void TestImportText::detectsEncoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(TextEncoding, encoding);
    QFETCH(int, bomLength);
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    const DetectedEncoding detected = detectEncoding(buffer);
    QCOMPARE(detected.encoding, encoding);
    QCOMPARE(detected.bomLength, bomLength);
}

void TestImportText::detectionReadsBeyondTheFirstChunk()
{
    // GBK text far into a file that starts as plain ASCII.
    QByteArray bytes(3 << 20, 'a');
    // All 3 MiB before this are valid as UTF-8 and as GB18030 alike; only these bytes decide.
    // Detection that judged by a leading sample would answer UTF-8.
    bytes.append("\r\nx@y.cn,\xB9\xAB\xCB\xBE\r\n");
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QCOMPARE(detectEncoding(buffer).encoding, TextEncoding::Gb18030);
}

void TestImportText::readsEncodingNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("encoding"); // -1 for none

    QTest::newRow("utf-8") << QStringLiteral("utf-8") << int(TextEncoding::Utf8);
    QTest::newRow("UTF8") << QStringLiteral("UTF8") << int(TextEncoding::Utf8);
    // A name without a byte order means little-endian.
    QTest::newRow("utf16") << QStringLiteral("utf16") << int(TextEncoding::Utf16LE);
    QTest::newRow("UTF-16BE") << QStringLiteral("UTF-16BE") << int(TextEncoding::Utf16BE);
    QTest::newRow("gbk") << QStringLiteral("GBK") << int(TextEncoding::Gb18030);
    QTest::newRow("gb2312") << QStringLiteral("gb2312") << int(TextEncoding::Gb18030);
    // Spaces around the name and an underscore inside it do not matter.
    QTest::newRow("gb18030") << QStringLiteral(" gb_18030 ") << int(TextEncoding::Gb18030);
    QTest::newRow("latin1") << QStringLiteral("latin1") << -1;
}

void TestImportText::readsEncodingNames()
{
    QFETCH(QString, name);
    QFETCH(int, encoding);
    const auto parsed = encodingFromName(name);
    // Flattens the optional result to an int, so that an unknown name and a wrong encoding both
    // show up as a plain number mismatch.
    QCOMPARE(parsed ? int(*parsed) : -1, encoding);
}

void TestImportText::detectsDelimiter_data()
{
    QTest::addColumn<QString>("sample");
    // False means that the sample was cut out of a longer text, so its last line may be
    // incomplete.
    QTest::addColumn<bool>("whole");
    QTest::addColumn<char>("delimiter");

    QTest::newRow("comma") << QStringLiteral("a,b,c\nd,e,f\n") << true << ',';
    QTest::newRow("tab") << QStringLiteral("a\tb\tc\r\nd\te\tf\r\n") << true << '\t';
    QTest::newRow("semicolon") << QStringLiteral("a;b\nc;d\n") << true << ';';
    // Semicolons and commas both occur three times in total. Per line, however, semicolons come 1,
    // 1, 1 and commas 2, 0, 1, so a bare total cannot settle this case.
    QTest::newRow("commas inside a semicolon file")
        << QStringLiteral("a;b, c, d\ne;f\ng;h, i\n") << true << ';';
    // Each line has two semicolons inside the quotes and a single comma outside them, so counting
    // without regard to quotes would pick the semicolon.
    QTest::newRow("delimiters inside quotes do not count")
        << QStringLiteral("\"a;b;c\",d\n\"e;f;g\",h\n") << true << ',';
    QTest::newRow("a quoted line break") << QStringLiteral("\"a\nb;c\";d\ne;f\n") << true << ';';
    // With no candidate present at all, the answer is still a usable delimiter: the comma.
    QTest::newRow("one column") << QStringLiteral("a@b.cn\nc@d.cn\n") << true << ',';
    // The last line has four commas but no line end. With whole set to false it is left out, and
    // the two complete lines decide for the semicolon.
    QTest::newRow("cut-off last line is not counted")
        << QStringLiteral("a;b\nc;d\ne,f,g,h,i") << false << ';';
}

void TestImportText::detectsDelimiter()
{
    QFETCH(QString, sample);
    QFETCH(bool, whole);
    QFETCH(char, delimiter);
    QCOMPARE(CsvReader::detectDelimiter(sample, whole), delimiter);
}

void TestImportText::readsSpreadsheetFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<TextEncoding>("encoding");
    QTest::addColumn<char>("delimiter");
    QTest::addColumn<QList<QStringList>>("records");

    QTest::newRow("UTF-8 with BOM, Chinese header, quoting")
        << QStringLiteral("utf8_bom_header.csv") << TextEncoding::Utf8 << ','
        << QList<QStringList>{
               {QStringLiteral("邮件地址"), QStringLiteral("公司名称"), QStringLiteral("经营范围")},
               {QStringLiteral("zhang@example.cn"), QStringLiteral("北京张氏贸易有限公司"),
                QStringLiteral("进出口, 批发")},
               {QStringLiteral("li@example.cn"), QStringLiteral("上海\"李记\"商行"),
                QStringLiteral("零售")},
               {QStringLiteral("wang@example.cn"), QStringLiteral("广州王家\r\n第二分公司"),
                QStringLiteral("物流")}};
    QTest::newRow("GBK from a spreadsheet")
        << QStringLiteral("gbk_spreadsheet.csv") << TextEncoding::Gb18030 << ','
        << QList<QStringList>{
               {QStringLiteral("邮箱"), QStringLiteral("单位名称"), QStringLiteral("产品")},
               {QStringLiteral("chen@example.cn"), QStringLiteral("深圳陈氏电子厂"),
                QStringLiteral("电子元件")},
               {QStringLiteral("zhao@example.cn"), QStringLiteral("杭州赵家丝绸"),
                QStringLiteral("丝绸、茶叶")}};
    QTest::newRow("Unicode text: UTF-16LE, tabs")
        << QStringLiteral("utf16_unicode_text.txt") << TextEncoding::Utf16LE << '\t'
        << QList<QStringList>{
               {QStringLiteral("E-mail"), QStringLiteral("公司"), QStringLiteral("经营范围")},
               {QStringLiteral("sun@example.cn"), QStringLiteral("南京孙氏"),
                QStringLiteral("软件")},
               {QStringLiteral("zhou@example.cn"), QStringLiteral("成都周记"),
                QStringLiteral("火锅底料")}};
    QTest::newRow("semicolons")
        << QStringLiteral("semicolon_no_header.csv") << TextEncoding::Utf8 << ';'
        << QList<QStringList>{{QStringLiteral("wu@example.cn"), QStringLiteral("武汉吴氏"),
                               QStringLiteral("钢材")},
                              {QStringLiteral("zheng@example.cn"),
                               QStringLiteral("西安郑氏; 分号公司"), QStringLiteral("面粉")}};
}

void TestImportText::readsSpreadsheetFiles()
{
    QFETCH(QString, file);
    QFETCH(TextEncoding, encoding);
    QFETCH(char, delimiter);
    QFETCH(QList<QStringList>, records);

    const auto all = readAll(importFixture(file));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QCOMPARE(all.info.kind, TableKind::DelimitedText);
    QCOMPARE(all.info.encoding, encoding);
    QCOMPARE(all.info.delimiter, delimiter);
    QCOMPARE(fieldsOf(all.records), records);
    // Row numbers start at 1 and count the header. The last record of the first fixture holds a
    // quoted line break and is still expected as row 4.
    for (std::size_t i = 0; i < all.records.size(); ++i)
        QCOMPARE(all.records[i].row, qint64(i + 1));
}

void TestImportText::readsMixedLineEndingsAndQuotedLineBreaks()
{
    const auto all = readAll(importFixture(QStringLiteral("mixed_line_endings.csv")));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QStringList emails;
    for (const auto& record : all.records)
        emails.append(record.fields.value(0));
    QCOMPARE(emails,
             (QStringList{QStringLiteral("email"), QStringLiteral("feng@example.cn"),
                          QStringLiteral("chu@example.cn"), QStringLiteral("wei@example.cn"),
                          QStringLiteral("jiang@example.cn")}));
    // The line break inside quotes is kept exactly as CR LF; it is not normalised to a single LF.
    QCOMPARE(all.records[3].fields.value(2), QStringLiteral("多行\r\n说明"));
    // The record before this one spans two physical lines, so counting lines instead of rows would
    // give 6.
    QCOMPARE(all.records[4].row, 5);
}

void TestImportText::numbersRowsAsASpreadsheetDoes()
{
    // Blank lines are rows; a quoted line break is not the end of one.
    const QString path = m_dir.filePath(QStringLiteral("blank-lines.csv"));
    // Mixes all three line ends. Row 1 is the header, row 2 is blank, row 3 holds the quoted
    // break, row 4 is the lone LF, row 5 is b, row 6 is the second CR and row 7 is c, which has no
    // line end. Blank rows give no record but still use up a number.
    writeBytes(path, "email,company\r\n\r\na@example.cn,\"two\r\nlines\"\r\n\n"
                     "b@example.cn,x\r\rc@example.cn,y");
    const auto all = readAll(path);
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    QList<qint64> rows;
    QStringList emails;
    for (const auto& record : all.records) {
        rows.append(record.row);
        emails.append(record.fields.value(0));
    }
    QCOMPARE(emails, (QStringList{QStringLiteral("email"), QStringLiteral("a@example.cn"),
                                  QStringLiteral("b@example.cn"), QStringLiteral("c@example.cn")}));
    QCOMPARE(rows, (QList<qint64>{1, 3, 5, 7}));
}

void TestImportText::keepsRowsWithMoreOrFewerFields()
{
    const auto all = readAll(importFixture(QStringLiteral("ragged_rows.csv")));
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    // Uneven rows are neither padded nor cut to the width of the header: the records after it keep
    // five, two and one fields.
    QCOMPARE(all.records.size(), 4u);
    QCOMPARE(all.records[1].fields.size(), 5);
    QCOMPARE(all.records[2].fields,
             (QStringList{QStringLiteral("shi@example.cn"), QStringLiteral("施氏")}));
    QCOMPARE(all.records[3].fields, QStringList{QStringLiteral("kong@example.cn")});
}

void TestImportText::anEncodingChosenByTheUserOverridesDetection()
{
    // A GBK file read as UTF-8 on the user's word: the first undecodable row
    // is named, instead of garbled text being imported.
    TableOptions options;
    options.encoding = TextEncoding::Utf8;
    const auto asUtf8 = readAll(importFixture(QStringLiteral("gbk_spreadsheet.csv")), options);
    // The header itself is Chinese text in GBK, so decoding already fails in row 1.
    QVERIFY(asUtf8.error.contains(QStringLiteral("第 1 行")));
    QVERIFY(asUtf8.error.contains(QStringLiteral("UTF-8")));

    // A UTF-8 file with BOM read as UTF-8 on the user's word still drops its BOM.
    const auto bom = readAll(importFixture(QStringLiteral("utf8_bom_header.csv")), options);
    // A mark left in place would become an invisible first character of this field and make the
    // comparison fail.
    QCOMPARE(bom.records.at(0).fields.at(0), QStringLiteral("邮件地址"));

    // Bad bytes further down are named by their row as well.
    const QString later = m_dir.filePath(QStringLiteral("bad-row-3.csv"));
    // 0xFF can never occur in UTF-8. The rows before it are plain ASCII, so the reported number
    // must come from the position of the bad byte.
    writeBytes(later, "email\r\na@example.cn\r\nb@exa\xFFmple.cn\r\nc@example.cn\r\n");
    const auto third = readAll(later, options);
    QVERIFY2(third.error.contains(QStringLiteral("第 3 行")), qPrintable(third.error));

    // The same options object now forces both settings. The file is separated by commas, so under
    // a forced semicolon each row has to come back as one field with its commas intact.
    options.encoding = TextEncoding::Gb18030;
    options.delimiter = ';';
    const auto gbk = readAll(importFixture(QStringLiteral("gbk_spreadsheet.csv")), options);
    QVERIFY2(gbk.error.isEmpty(), qPrintable(gbk.error));
    QCOMPARE(gbk.info.delimiter, ';');
    QCOMPARE(gbk.records.at(1).fields,
             QStringList{QStringLiteral("chen@example.cn,深圳陈氏电子厂,电子元件")});
}

void TestImportText::charactersSplitBetweenChunksStayWhole_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QByteArray>("bom");
    QTest::newRow("UTF-8") << QStringLiteral("UTF-8") << QByteArray();
    QTest::newRow("GB18030") << QStringLiteral("GB18030") << QByteArray();
    // Carries its mark in the table because QStringEncoder writes none unless asked to.
    QTest::newRow("UTF-16LE") << QStringLiteral("UTF-16LE") << QByteArray("\xFF\xFE");
}

void TestImportText::charactersSplitBetweenChunksStayWhole()
{
    QFETCH(QString, codec);
    QFETCH(QByteArray, bom);
    // Rows of different lengths, so that every way of cutting a character at
    // the reader's chunk boundaries comes up; one character outside the BMP.
    QString text = QStringLiteral("邮件地址,公司名称\r\n");
    QStringList companies;
    for (int i = 0; i < 12000; ++i) {
        // Runs of one to seven 汉 shift the byte position from row to row. The character after them
        // takes four bytes in UTF-8 and GB18030 and a surrogate pair in UTF-16, and the number
        // makes each name unique, so a lost or swapped row is noticed.
        companies.append(QString(i % 7 + 1, u'汉') + QStringLiteral("𠀀") + QString::number(i));
        text +=
            QStringLiteral("u%1@example.cn,").arg(i) + companies.back() + QStringLiteral("\r\n");
    }
    QStringEncoder encoder(codec.toLatin1().constData());
    // Whether GB18030 is available depends on how Qt was built; an unsupported name gives an
    // invalid encoder, and the test stops here instead of going on with useless output.
    QVERIFY(encoder.isValid());
    const QString path = m_dir.filePath(QStringLiteral("split-%1.csv").arg(codec));
    writeBytes(path, bom + QByteArray(encoder.encode(text)));

    const auto all = readAll(path);
    QVERIFY2(all.error.isEmpty(), qPrintable(all.error));
    // The 12000 companies plus the header row.
    QCOMPARE(all.records.size(), std::size_t(companies.size() + 1));
    for (int i = 0; i < companies.size(); ++i)
        QCOMPARE(all.records[std::size_t(i + 1)].fields.value(1), companies[i]);
}

void TestImportText::rejectsBadFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty") << QStringLiteral("empty.csv") << QStringLiteral("是空的");
    QTest::newRow("unclosed quote")
        << QStringLiteral("unclosed_quote.csv") << QStringLiteral("第 3 行有一个没有闭合的引号");
    // The message names GB18030 because that is the fallback for bytes that fail as UTF-8.
    QTest::newRow("bytes valid in no encoding")
        << QStringLiteral("invalid_bytes.csv")
        << QStringLiteral("第 3 行含有不是 GB18030 文本的字节");
    // The message quotes the bare file name, not the full path.
    QTest::newRow("missing file") << QStringLiteral("no-such-file.csv")
                                  << QStringLiteral("无法打开文件“no-such-file.csv”");
}

void TestImportText::rejectsBadFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, message);
    const auto all = readAll(importFixture(file));
    QVERIFY2(all.error.contains(message), qPrintable(all.error));
}

void TestImportText::rejectsFilesByTheirBytes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    // Seven bytes: the mark, two complete code units and the first half of a third.
    QTest::newRow("UTF-16 cut in a character") << QStringLiteral("cut16.txt")
                                               << QByteArray("\xFF\xFE"
                                                             "a\0@\0b",
                                                             7)
                                               << QStringLiteral("不是 UTF-16LE 文本");
    // B9 AB is a complete character, while CB opens another that never gets its second byte. The
    // end of the file must report this instead of dropping the byte.
    QTest::newRow("GBK cut after a lead byte")
        << QStringLiteral("cutgbk.csv") << QByteArray("a@example.cn,\xB9\xAB\xCB")
        << QStringLiteral("第 1 行含有不是 GB18030 文本的字节");
    // The file is not zero bytes long, yet it is reported as empty because no text follows the
    // mark.
    QTest::newRow("a byte-order mark and nothing else")
        << QStringLiteral("bom.csv") << QByteArray("\xEF\xBB\xBF") << QStringLiteral("是空的");
    // The .csv name does not help: the content decides. The length of 16 keeps the zero bytes in
    // the array.
    QTest::newRow("binary") << QStringLiteral("image.csv")
                            << QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)
                            << QStringLiteral("既不是文本文件");
    QTest::newRow("an Excel 97 workbook")
        << QStringLiteral("old.xls") << QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10)
        << QStringLiteral("旧版 Excel 97-2003 工作簿");
}

void TestImportText::rejectsFilesByTheirBytes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    const QString path = m_dir.filePath(name);
    writeBytes(path, bytes);
    const auto all = readAll(path);
    QVERIFY2(all.error.contains(message), qPrintable(all.error));
}

void TestImportText::stopsAtAnOverlongFieldInsteadOfReadingTheWholeFile()
{
    // An unclosed quote near the top of a large file.
    QByteArray bytes("email,company\r\n\"a@b.cn,x\r\n");
    const QByteArray line("c@d.cn,some company name\r\n");
    // No later line contains a quote, so everything after the opening one belongs to a single
    // field. Three times the limit leaves room to tell an early stop from a full read.
    while (bytes.size() < 3 * CsvReader::kMaxFieldBytes)
        bytes += line;
    const QString path = m_dir.filePath(QStringLiteral("large.csv"));
    writeBytes(path, bytes);

    qint64 lastProgress = 0;
    auto opened = openTable(path);
    QVERIFY(opened);
    // Both callbacks return true to let the read go on, so only the reader itself can end it.
    const ReadResult result = (*opened)->read([](const TableRecord&) { return true; },
                                              [&](qint64 done, qint64) {
                                                  lastProgress = done;
                                                  return true;
                                              });
    QVERIFY(!result);
    // The row named is the one in which the field began, not the point where the limit was
    // reached.
    QVERIFY2(result.error().text.contains(QStringLiteral("第 2 行的一个字段超过 1 MB")),
             qPrintable(result.error().text));
    // Some reading past the limit is allowed for, since input arrives in chunks, but less than two
    // thirds of the file may be consumed.
    QVERIFY(lastProgress < 2 * CsvReader::kMaxFieldBytes);
}

void TestImportText::previewStopsAfterItsRows()
{
    auto opened = openTable(importFixture(QStringLiteral("mixed_line_endings.csv")));
    QVERIFY(opened);
    const TablePreview preview = previewTable(**opened, 2);
    QVERIFY(preview.result);
    // Reaching the requested number of rows is a success with its own end value, distinct from a
    // cancelled read.
    QCOMPARE(*preview.result, ReadEnd::Stopped);
    QCOMPARE(preview.records.size(), 2u);
    QCOMPARE(preview.columnCount, 3);
}

void TestImportText::cancelStopsTheRead()
{
    QByteArray bytes("email\r\n");
    // Each row takes 20 bytes, so the loop adds 26215 of them; with the header a full read would
    // deliver 26216 records.
    while (bytes.size() < 512 * 1024)
        bytes += "someone@example.cn\r\n";
    const QString path = m_dir.filePath(QStringLiteral("cancel.csv"));
    writeBytes(path, bytes);
    auto opened = openTable(path);
    QVERIFY(opened);
    qint64 records = 0;
    const ReadResult result = (*opened)->read(
        [&](const TableRecord&) {
            ++records;
            return true;
        },
        [](qint64, qint64) { return false; });
    QVERIFY(result);
    QCOMPARE(*result, ReadEnd::Cancelled);
    // Records may arrive before progress is first reported, so the bound is loose, but it stays
    // well below the 26216 of a full read.
    QVERIFY(records < 20000);
}

// Guiless gives the tests a QCoreApplication, so they run without a display. The moc include has
// to follow because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestImportText)
#include "test_import_text.moc"
