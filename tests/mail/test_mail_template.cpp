/*
 * Checks how a text with fields in braces becomes the subject or body of one recipient's mail.
 * MailTemplate::parse() takes the text and the known names and gives either a template or an error
 * with line and column; the render calls then take one value for each name in fields(), in that
 * order. The bytes from renderAnsiInto() must lead to the same message as the rendered text, which
 * is checked against a message put together from the smtp pieces. The last tests feed templates
 * from recipient lists through RecipientValues and look for rows that would leave a gap.
 */
#include "addressbook/address_fields.h"
#include "app/ansi_codec.h"
#include "mail/mail_template.h"
#include "mail/smtp_message.h"

#include <QTest>
#include <QTimeZone>

using namespace tarvolin;
using namespace Qt::StringLiterals;

using Values = QMap<QString, QString>;
using Context = MailTemplate::Context;

// Needed for Context to be a column type in the data tables.
Q_DECLARE_METATYPE(Context)

namespace {

// parse() refuses a name that is not in this list. The last two names are not built in and show
// that a caller can add its own.
const QStringList kKnown = builtInFieldNames() + QStringList{u"联系人"_s, u"Phone"_s};

// The text for one recipient whose fields have the values given (the others
// empty).
QString renderWith(const MailTemplate& parsed, const Values& values, Context context)
{
    // The views point into these strings, so held must be filled before they are made and must
    // outlive the render call. A name missing from the map gives an empty string.
    std::vector<QString> held;
    for (const QString& name : parsed.fields())
        held.push_back(values.value(name));
    const std::vector<QStringView> views(held.begin(), held.end());
    return parsed.render(views, context);
}

// The plain message of mail as the builder's pieces make it from the text:
// the body encoded, its line breaks made CR LF, the period rule applied.
QByteArray messageOfText(const MailContent& mail, const MessageOptions& options, const QString& to,
                         const QString& name)
{
    // The order matters: line breaks are made CR LF before the encoding is chosen, and periods are
    // doubled only on the encoded lines.
    const smtp::BodyEncoding body =
        smtp::encodeBody(smtp::normalizeLineBreaks(toAnsi(mail.body)), options.eightBitMime);
    QByteArray data = smtp::mailHeaders(mail, options, to, name) +
                      "Content-Type: text/plain; charset=" + smtp::charsetFor(mail.body) +
                      "\r\nContent-Transfer-Encoding: " + body.transfer + "\r\n\r\n";
    const QByteArray onWire = smtp::dotStuff(body.body);
    data += onWire;
    // The closing period must stand on a line of its own. An empty body gets no extra line break,
    // as the blank line after the headers already ends in one.
    if (!onWire.isEmpty() && !onWire.endsWith("\r\n"))
        data += "\r\n";
    return data + ".\r\n";
}

} // namespace

// Subjects and bodies with fields: the syntax, the defaults, the escaping by
// where the text goes, the faults with where they stand, and the check for
// rows that would leave a gap.
class TestMailTemplate : public QObject {
    Q_OBJECT

private slots:
    void rendersEachRecipientsValues_data();
    void rendersEachRecipientsValues();
    void refusesFaultsWithWhereTheyStand_data();
    void refusesFaultsWithWhereTheyStand();
    void appendsToWhatTheBufferHolds();
    void aBodyRenderedAsBytesMakesTheMessageOfItsText_data();
    void aBodyRenderedAsBytesMakesTheMessageOfItsText();
    void findsTheRowsWithAnEmptyFieldWithoutDefault();
    void takesFurtherFieldsFromTheirTable();
};

// usesFields tells whether the text holds a real field; doubled braces alone do not count as one.
void TestMailTemplate::rendersEachRecipientsValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Values>("values");
    QTest::addColumn<Context>("context");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("usesFields");

    const Values company{{u"公司名称"_s, u"甲公司"_s}};
    const Values empty{{u"公司名称"_s, QString()}};
    // A value of nothing but white space counts as empty, so the default takes its place.
    const Values blank{{u"公司名称"_s, u" \t "_s}};
    const auto plain = Context::PlainText;
    const auto html = Context::Html;
    const auto header = Context::Header;

    QTest::newRow("no field") << u"您好"_s << company << plain << u"您好"_s << false;
    QTest::newRow("empty text") << QString() << company << plain << QString() << false;
    QTest::newRow("a field") << u"{公司名称}：您好"_s << company << plain << u"甲公司：您好"_s
                             << true;
    QTest::newRow("spaces around the name")
        << u"{ 公司名称 }"_s << company << plain << u"甲公司"_s << true;
    QTest::newRow("the same field twice")
        << u"{公司名称}/{公司名称}"_s << company << plain << u"甲公司/甲公司"_s << true;
    QTest::newRow("three built-in fields") << u"{邮件地址} {公司名称} {经营范围}"_s
                                           << Values{{u"邮件地址"_s, u"a@b.cn"_s},
                                                     {u"公司名称"_s, u"甲"_s},
                                                     {u"经营范围"_s, u"五金"_s}}
                                           << plain << u"a@b.cn 甲 五金"_s << true;
    QTest::newRow("default unused")
        << u"{公司名称|贵公司}"_s << company << plain << u"甲公司"_s << true;
    QTest::newRow("default for empty")
        << u"尊敬的{公司名称|贵公司}"_s << empty << plain << u"尊敬的贵公司"_s << true;
    QTest::newRow("default for white space")
        << u"{公司名称|贵公司}"_s << blank << plain << u"贵公司"_s << true;
    // Spaces around a name are dropped, but those in a default belong to its text.
    QTest::newRow("default kept as written")
        << u"{公司名称| 贵 公司 }"_s << empty << plain << u" 贵 公司 "_s << true;
    // Only the first bar divides name and default; later ones are part of the default.
    QTest::newRow("default holding a bar")
        << u"{联系人|先生|女士}"_s << Values{} << plain << u"先生|女士"_s << true;
    QTest::newRow("empty default") << u"[{公司名称|}]"_s << empty << plain << u"[]"_s << true;
    // Not an error when rendering: the gap is simply left. rowsWithEmptyFields() is what finds
    // such rows.
    QTest::newRow("empty value without default")
        << u"[{公司名称}]"_s << empty << plain << u"[]"_s << true;
    QTest::newRow("doubled braces")
        << u"{{公司名称}}"_s << company << plain << u"{公司名称}"_s << false;
    // The first two braces make a literal one and the third opens the field. At the end the first
    // brace closes the field and the other two make a literal one.
    QTest::newRow("doubled braces around a field")
        << u"{{{公司名称}}}"_s << company << plain << u"{甲公司}"_s << true;
    // A value is inserted as it is and not parsed again, so a recipient's data can neither name
    // another field nor cause a syntax error.
    QTest::newRow("a value holding braces")
        << u"{公司名称}"_s << Values{{u"公司名称"_s, u"{联系人}}"_s}} << plain << u"{联系人}}"_s
        << true;
    QTest::newRow("characters outside the BMP")
        << u"😀{公司名称}😀"_s << Values{{u"公司名称"_s, u"𠀀"_s}} << plain << u"😀𠀀😀"_s << true;
    QTest::newRow("a further field") << u"{联系人}您好"_s << Values{{u"联系人"_s, u"王经理"_s}}
                                     << plain << u"王经理您好"_s << true;

    const Values markup{{u"公司名称"_s, u"<b>A&B \"C\" 'D'</b>"_s}};
    QTest::newRow("plain text never escaped")
        << u"<p>{公司名称}</p>"_s << markup << plain << u"<p><b>A&B \"C\" 'D'</b></p>"_s << true;
    // The template's own tags stay markup, while all five special characters in the value are
    // escaped, the apostrophe as &#39;.
    QTest::newRow("html escapes the value, not the text")
        << u"<p>{公司名称}</p>"_s << markup << html
        << u"<p>&lt;b&gt;A&amp;B &quot;C&quot; &#39;D&#39;&lt;/b&gt;</p>"_s << true;
    // A default is escaped like a value, although it is written in the template itself.
    QTest::newRow("html escapes the default")
        << u"<p>{公司名称|A&B}</p>"_s << empty << html << u"<p>A&amp;B</p>"_s << true;
    // The line break is not turned into a tag.
    QTest::newRow("html keeps a line break")
        << u"{公司名称}"_s << Values{{u"公司名称"_s, u"甲\n乙"_s}} << html << u"甲\n乙"_s << true;

    const Values injected{{u"公司名称"_s, u"甲\r\nBcc: x@y.cn\x1b[2J\t乙"_s}};
    // CR and LF each become a space, so the value cannot start a header line of its own. The
    // escape character is removed without a space, and the tab stays.
    QTest::newRow("header loses line breaks and controls")
        << u"致{公司名称}"_s << injected << header << u"致甲  Bcc: x@y.cn[2J\t乙"_s << true;
    QTest::newRow("plain body keeps them")
        << u"{公司名称}"_s << injected << plain << u"甲\r\nBcc: x@y.cn\x1b[2J\t乙"_s << true;
    QTest::newRow("header keeps markup")
        << u"{公司名称}"_s << markup << header << u"<b>A&B \"C\" 'D'</b>"_s << true;
}

void TestMailTemplate::rendersEachRecipientsValues()
{
    QFETCH(QString, text);
    QFETCH(Values, values);
    QFETCH(Context, context);
    QFETCH(QString, expected);
    QFETCH(bool, usesFields);

    const Result<MailTemplate> parsed = MailTemplate::parse(text, kKnown);
    // The conditional keeps error() from being called on a result that holds a template.
    QVERIFY2(parsed, qPrintable(parsed ? QString() : parsed.error().text));
    QCOMPARE(parsed->usesFields(), usesFields);
    QCOMPARE(renderWith(*parsed, values, context), expected);
}

// Lines and columns count from 1, and the column is that of the brace at fault.
void TestMailTemplate::refusesFaultsWithWhereTheyStand_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");

    const QString unclosed = u"“{”没有配对的“}”（要写“{”本身，请写成“{{”）"_s;
    const QString lone = u"多余的“}”（要写“}”本身，请写成“}}”）"_s;
    QTest::newRow("unknown field, third line")
        << u"第一行\n第二行\r\n您好，{联系人们}！"_s << u"第 3 行第 4 列：未知字段 {联系人们}"_s;
    QTest::newRow("letter case counts") << u"{phone}"_s << u"第 1 行第 1 列：未知字段 {phone}"_s;
    QTest::newRow("unknown with a default")
        << u"ab{城市|北京}"_s << u"第 1 行第 3 列：未知字段 {城市}"_s;
    QTest::newRow("unclosed at the end") << u"您好 {公司名称"_s << u"第 1 行第 4 列："_s + unclosed;
    // A field must close on its own line; the brace on the next line does not count, and the
    // opening one is reported.
    QTest::newRow("closed only on the next line")
        << u"x\n您好 {公司名称\n}"_s << u"第 2 行第 4 列："_s + unclosed;
    QTest::newRow("lone closing brace") << u"a}b"_s << u"第 1 行第 2 列："_s + lone;
    // The first two braces make a literal one, which leaves the third alone at column 3.
    QTest::newRow("odd closing braces") << u"}}}"_s << u"第 1 行第 3 列："_s + lone;
    // The brace at column 6 closes the field, so the one at column 7 has no partner.
    QTest::newRow("closing brace after a field")
        << u"{公司名称}}"_s << u"第 1 行第 7 列："_s + lone;
    QTest::newRow("empty name") << u"a{}"_s << u"第 1 行第 2 列：字段名为空"_s;
    QTest::newRow("blank name with default") << u"{ |x}"_s << u"第 1 行第 1 列：字段名为空"_s;
    QTest::newRow("brace inside a field")
        << u"{公司{名称}"_s << u"第 1 行第 4 列：字段中不能再有“{”"_s;
    QTest::newRow("lone CR breaks lines") << u"a\rb\r{x}"_s << u"第 3 行第 1 列：未知字段 {x}"_s;
    // The name has 60 letters, of which the message shows 50 and an ellipsis. The brace follows
    // nine characters, hence column 10.
    QTest::newRow("a long unknown name is cut")
        << (u"<style>p {"_s + QString(60, u'x') + u"}</style>"_s)
        << (u"第 1 行第 10 列：未知字段 {"_s + QString(50, u'x') + u"…}"_s);
    // Each emoji takes two UTF-16 units, so counting units would give column 5 instead of 3.
    QTest::newRow("a character outside the BMP is one column")
        << u"😀😀{x}"_s << u"第 1 行第 3 列：未知字段 {x}"_s;
}

void TestMailTemplate::refusesFaultsWithWhereTheyStand()
{
    QFETCH(QString, text);
    QFETCH(QString, error);

    const Result<MailTemplate> parsed = MailTemplate::parse(text, kKnown);
    QVERIFY(!parsed);
    QCOMPARE(parsed.error().text, error);
}

// Rendering twice into the same string shows that renderInto() neither clears the buffer nor keeps
// anything from the call before.
void TestMailTemplate::appendsToWhatTheBufferHolds()
{
    const Result<MailTemplate> parsed = MailTemplate::parse(u"{公司名称}，您好"_s, kKnown);
    QVERIFY(parsed);
    QString out = u"Subject: "_s;
    const QString value = u"甲公司"_s;
    const std::array<QStringView, 1> values{value};
    parsed->renderInto(out, values, Context::Header);
    parsed->renderInto(out, values, Context::Header);
    QCOMPARE(out, u"Subject: 甲公司，您好甲公司，您好"_s);
}

// transfer is the Content-Transfer-Encoding expected for the finished body, which depends on the
// values as well as on the text.
void TestMailTemplate::aBodyRenderedAsBytesMakesTheMessageOfItsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Values>("values");
    QTest::addColumn<bool>("eightBitMime");
    QTest::addColumn<QByteArray>("transfer");

    const Values company{{u"公司名称"_s, u"甲公司"_s}};
    QTest::newRow("chinese, 8bit")
        << u"尊敬的 {公司名称}：\n您好。\n"_s << company << true << QByteArray("8bit");
    // The same kind of text has to become base64 when bytes above 0x7F may not be sent as they
    // are.
    QTest::newRow("chinese without 8BITMIME")
        << u"尊敬的 {公司名称}：\n您好。"_s << company << false << QByteArray("base64");
    QTest::newRow("ascii value, 7bit")
        << u"Dear {邮件地址}\n"_s << Values{{u"邮件地址"_s, u"a@b.cn"_s}} << false
        << QByteArray("7bit");
    QTest::newRow("default") << u"{公司名称|贵公司}好"_s << Values{} << true << QByteArray("8bit");
    // The period rule and the line breaks hold across a value's edges.
    QTest::newRow("value opens a line with a period")
        << u"a\n{公司名称}"_s << Values{{u"公司名称"_s, u".甲\n.乙"_s}} << true
        << QByteArray("8bit");
    // The value's lone CR becomes CR LF, which puts the text's period at the start of a line where
    // it must be doubled.
    QTest::newRow("period after a value's line break")
        << u"{公司名称}.x\n."_s << Values{{u"公司名称"_s, u"甲\r"_s}} << true << QByteArray("8bit");
    // The two halves meet as one CR LF. Normalizing value and text apart would make two line
    // breaks of them.
    QTest::newRow("CR of a value, LF of the text")
        << u"x{公司名称}\ny"_s << Values{{u"公司名称"_s, u"甲\r"_s}} << true << QByteArray("8bit");
    QTest::newRow("lone CR and LF")
        << u"a\rb\n\r{公司名称}\r\r\n"_s << company << true << QByteArray("8bit");
    QTest::newRow("outside GBK") << u"{公司名称}"_s << Values{{u"公司名称"_s, u"😀𠀀"_s}} << true
                                 << QByteArray("8bit");
    // The escape character forces base64 even though 8-bit data is allowed.
    QTest::newRow("a control character")
        << u"{公司名称}"_s << Values{{u"公司名称"_s, u"甲\x1b乙"_s}} << true
        << QByteArray("base64");
    // 995 letters and three characters of two bytes make 1001 bytes, over the limit for a line, so
    // the body has to be base64.
    QTest::newRow("a line over 998 bytes")
        << (QString(995, u'x') + u"{公司名称}"_s) << company << true << QByteArray("base64");
    // 992 and 6 bytes make exactly 998, which still goes as 8bit.
    QTest::newRow("a line of 998 bytes")
        << (QString(992, u'x') + u"{公司名称}"_s) << company << true << QByteArray("8bit");
    QTest::newRow("empty") << u"{公司名称|}"_s << Values{} << false << QByteArray("7bit");
}

void TestMailTemplate::aBodyRenderedAsBytesMakesTheMessageOfItsText()
{
    QFETCH(QString, text);
    QFETCH(Values, values);
    QFETCH(bool, eightBitMime);
    QFETCH(QByteArray, transfer);

    const Result<MailTemplate> parsed = MailTemplate::parse(text, kKnown);
    QVERIFY(parsed);
    std::vector<QString> held;
    for (const QString& name : parsed->fields())
        held.push_back(values.value(name));
    const std::vector<QStringView> views(held.begin(), held.end());
    // Four bytes stand in the buffer beforehand; the view below skips them, so the comparison also
    // proves that renderAnsiInto() appends. The view points into bytes, which must not change
    // while it is in use.
    QByteArray bytes = "kept";
    parsed->renderAnsiInto(bytes, views);
    QVERIFY(bytes.startsWith("kept"));
    const QByteArrayView ansi = QByteArrayView(bytes).sliced(4);
    // Rendering straight to bytes must equal rendering to text and converting that, line breaks
    // still untouched.
    QCOMPARE(ansi.toByteArray(), toAnsi(parsed->render(views, Context::PlainText)));

    MessageOptions options;
    options.eightBitMime = eightBitMime;
    // A fixed time, eight hours ahead of UTC, and a fixed message id give the compared messages
    // the same headers.
    options.date = QDateTime(QDate(2026, 12, 24), QTime(9, 0), QTimeZone(8 * 3600));
    options.messageId = u"1@x.test"_s;
    const MailContent mail{u"a@x.test"_s, u"特沃林"_s, u"主题"_s,
                           parsed->render(views, Context::PlainText)};
    const QByteArray expected = messageOfText(mail, options, u"b@y.test"_s, u"乙"_s);
    const SmtpMessage fromBytes = buildMessage(mail, ansi, options, u"b@y.test"_s, u"乙"_s);
    // The message is made in three ways, from bytes, from text and from the separate pieces, and
    // must be the same to the byte.
    QCOMPARE(fromBytes.data, expected);
    QCOMPARE(buildMessage(mail, options, u"b@y.test"_s, u"乙"_s).data, expected);
    // Only an 8bit body needs the server's 8BITMIME support; 7bit and base64 bodies must not ask
    // for it.
    QCOMPARE(fromBytes.needsEightBitMime, transfer == "8bit");
    QVERIFY2(fromBytes.headers.contains("Content-Transfer-Encoding: " + transfer + "\r\n"),
             fromBytes.headers.constData());
}

void TestMailTemplate::findsTheRowsWithAnEmptyFieldWithoutDefault()
{
    // The subject has a default for the company; the body needs it and the
    // scope. A field the subject gives a default for still leaves a gap in
    // the body.
    const Result<MailTemplate> subject = MailTemplate::parse(u"致{公司名称|贵公司}"_s, kKnown);
    // The company appears with and without a default. The use without one decides, so an empty
    // company is a gap here.
    const Result<MailTemplate> body =
        MailTemplate::parse(u"{经营范围}：{公司名称|贵公司}，{公司名称}"_s, kKnown);
    QVERIFY(subject && body);
    const QList<Recipient> recipients = {
        {1, u"a@x.cn"_s, u"甲"_s, u"五金"_s},
        {2, u"b@x.cn"_s, QString(), u"电子"_s},
        {3, u"c@x.cn"_s, u"丙"_s, u"  "_s},
        {4, u"d@x.cn"_s, QString(), QString()},
    };
    const RecipientValues values(recipients);
    const std::array<const MailTemplate*, 2> both{&*subject, &*body};
    const std::vector<EmptyFieldRow> gaps = rowsWithEmptyFields(both, values);
    // Row 1 is complete and not listed. Row 3 is, since two spaces count as empty. Row 4 names the
    // scope before the company, as the body does.
    const std::vector<EmptyFieldRow> expected = {
        {2, u"b@x.cn"_s, {u"公司名称"_s}},
        {3, u"c@x.cn"_s, {u"经营范围"_s}},
        {4, u"d@x.cn"_s, {u"经营范围"_s, u"公司名称"_s}},
    };
    // The sizes must match first, or the loop could read past the end of expected.
    QCOMPARE(gaps.size(), expected.size());
    for (std::size_t i = 0; i < gaps.size(); ++i)
        QCOMPARE(gaps[i], expected[i]);

    // With every field given a default, no row has a gap.
    const std::array<const MailTemplate*, 1> subjectOnly{&*subject};
    QVERIFY(rowsWithEmptyFields(subjectOnly, values).empty());
}

// Phone passes parse() because it is a known name, yet no column supplies it. Being known and
// having a value are separate matters.
void TestMailTemplate::takesFurtherFieldsFromTheirTable()
{
    const Result<MailTemplate> body =
        MailTemplate::parse(u"{联系人|您}好，{公司名称}的{Phone}"_s, kKnown);
    QVERIFY(body);
    const QList<Recipient> recipients = {{7, u"a@x.cn"_s, u"甲"_s, {}},
                                         {9, u"b@x.cn"_s, u"乙"_s, {}}};
    // The table holds 联系人 but not Phone: Phone reads as empty.
    FieldValueTable further({u"城市"_s, u"联系人"_s}, 2);
    // setValue() takes the row, then the column. Row 0 is the first recipient by position, not by
    // its number 7; the second row stays empty.
    further.setValue(0, 0, u"北京"_s);
    further.setValue(0, 1, u"王经理"_s);
    const RecipientValues values(recipients, &further);
    // Where each field comes from is worked out once for the template, then used for every row,
    // with row as the buffer that fill() writes to.
    const std::vector<int> sources = values.sourcesOf(*body);
    std::vector<QStringView> row;
    QStringList rendered;
    for (qsizetype i = 0; i < values.size(); ++i) {
        values.fill(i, sources, row);
        rendered.append(body->render(row, Context::PlainText));
    }
    // The second recipient has no contact in the table and gets the default, while the missing
    // Phone leaves nothing after 的 in both.
    QCOMPARE(rendered, (QStringList{u"王经理好，甲的"_s, u"您好，乙的"_s}));
    const std::array<const MailTemplate*, 1> templates{&*body};
    const std::vector<EmptyFieldRow> gaps = rowsWithEmptyFields(templates, values);
    // Both rows have a gap because of Phone. The second row's empty contact adds none, as that
    // field has a default.
    QCOMPARE(gaps.size(), std::size_t(2));
    QCOMPARE(gaps[0].fields, QStringList{u"Phone"_s});
}

// Runs on QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestMailTemplate)
#include "test_mail_template.moc"
