#include "addressbook/address_fields.h"
#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "mail/bounce_reader.h"
#include "mail/commercial_mail.h"
#include "mail/eml_document.h"
#include "mail/mail_template.h"
#include "mail/mime_message.h"
#include "mail/recipient_messages.h"
#include "mail/smtp_message.h"
#include "tests/mail/commercial_reference.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;

namespace {

using Kind = CommercialProblem::Kind;

const QString kSender = u"sales@huaguang.test"_s;
const QString kFooter = u"华光贸易有限公司 电话: 0755-2345 6789\n"
                        u"如不希望再收到我们的邮件, 请发邮件到 sales@huaguang.test 退订。"_s;

QList<int> kindsOf(const QList<CommercialProblem>& problems)
{
    QList<int> kinds;
    for (const CommercialProblem& problem : problems)
        kinds << int(problem.kind);
    return kinds;
}

QString textOf(const QJsonObject& read, const char* list)
{
    return read.value(QLatin1String(list)).toArray().at(0).toString();
}

} // namespace

class TestCommercialMail : public QObject {
    Q_OBJECT
private slots:
    void label_data();
    void label();
    void problems_data();
    void problems();
    void footerAtTheEndOfTheText_data();
    void footerAtTheEndOfTheText();
    void footerHtmlRendersAsATemplateEscapedOnce();
    void plainMessageCarriesFooterAndHeader();
    void eachRecipientsHeaderCarriesTheirToken_data();
    void eachRecipientsHeaderCarriesTheirToken();
    void eachRecipientsRichMessageCarriesTheHeader();
    void richMessageHasFooterInBothParts();
    void headerValueIsSafeForAnyAddress_data();
    void headerValueIsSafeForAnyAddress();
};

void TestCommercialMail::label_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("labelled");
    QTest::addColumn<QString>("withLabel");
    QTest::newRow("plain") << u"新品目录"_s << false << u"广告：新品目录"_s;
    QTest::newRow("广告 in front") << u"广告：新品目录"_s << true << u"广告：新品目录"_s;
    QTest::newRow("bracketed 广告") << u"【广告】新品目录"_s << true << u"【广告】新品目录"_s;
    QTest::newRow("spaces first") << u"  广告 新品"_s << true << u"  广告 新品"_s;
    QTest::newRow("AD and a colon") << u"AD: New catalogue"_s << true << u"AD: New catalogue"_s;
    QTest::newRow("[AD]") << u"[AD] New catalogue"_s << true << u"[AD] New catalogue"_s;
    QTest::newRow("AD alone") << u"AD"_s << true << u"AD"_s;
    QTest::newRow("a word that begins with AD")
        << u"ADVANCE notice"_s << false << u"广告：ADVANCE notice"_s;
    QTest::newRow("ad in small letters") << u"ad offer"_s << false << u"广告：ad offer"_s;
    QTest::newRow("广告 later in the subject") << u"新品广告"_s << false << u"广告：新品广告"_s;
    QTest::newRow("empty") << QString() << false << u"广告："_s;
}

void TestCommercialMail::label()
{
    QFETCH(QString, subject);
    QFETCH(bool, labelled);
    QFETCH(QString, withLabel);
    QCOMPARE(hasAdLabel(subject), labelled);
    QCOMPARE(withAdLabel(subject), withLabel);
    QVERIFY(hasAdLabel(withAdLabel(subject)));
}

void TestCommercialMail::problems_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QString>("said"); // a part of the texts

    const QString refusalFooter =
        u"华光贸易 电话 0755-23456789, 退订请发邮件到 stop@huaguang.test"_s;
    QTest::newRow("all there, the sender as refusal address")
        << u"广告：目录"_s << kSender << kFooter << QString() << QList<int>{} << QString();
    QTest::newRow("a refusal address of its own")
        << u"AD catalogue"_s << kSender << refusalFooter << u"stop@huaguang.test"_s << QList<int>{}
        << QString();
    QTest::newRow("refusal address in other letter case")
        << u"广告：目录"_s << kSender << refusalFooter << u"Stop@HuaGuang.test"_s << QList<int>{}
        << QString();
    QTest::newRow("no label") << u"目录"_s << kSender << kFooter << QString()
                              << QList<int>{int(Kind::NoLabel)} << u"“广告”或“AD”"_s;
    QTest::newRow("no footer") << u"广告：目录"_s << kSender << u" \n "_s << QString()
                               << QList<int>{int(Kind::NoFooter)} << u"没有设置广告邮件的页脚"_s;
    QTest::newRow("neither label nor footer")
        << u"目录"_s << kSender << QString() << QString()
        << QList<int>{int(Kind::NoLabel), int(Kind::NoFooter)} << QString();
    QTest::newRow("a footer that says nothing")
        << u"广告：目录"_s << kSender << u"华光贸易有限公司"_s << QString()
        << QList<int>{int(Kind::NoContact), int(Kind::NoRefusal)} << u"联系方式"_s;
    QTest::newRow("a telephone but no way to refuse")
        << u"广告：目录"_s << kSender << u"华光贸易 电话 +86 755 2345 6789"_s << QString()
        << QList<int>{int(Kind::NoRefusal)} << u"sales@huaguang.test"_s;
    QTest::newRow("the address but no word of refusal")
        << u"广告：目录"_s << kSender << u"华光贸易 联系: sales@huaguang.test"_s << QString()
        << QList<int>{int(Kind::NoRefusal)} << u"即可退订"_s;
    QTest::newRow("refusal words with another address")
        << u"广告：目录"_s << kSender << kFooter << u"stop@huaguang.test"_s
        << QList<int>{int(Kind::NoRefusal)} << u"stop@huaguang.test"_s;
    QTest::newRow("a longer address that holds the refusal address")
        << u"广告：目录"_s << kSender
        << u"电话 0755-23456789, 退订请发邮件到 nosales@huaguang.test.cn"_s << QString()
        << QList<int>{int(Kind::NoRefusal)} << QString();
    QTest::newRow("the refusal address at the end of a sentence")
        << u"广告：目录"_s << kSender
        << u"电话 0755-23456789. To unsubscribe, write to "
           u"sales@huaguang.test."_s
        << QString() << QList<int>{} << QString();
    QTest::newRow("too short a number is no telephone")
        << u"广告：目录"_s << kSender << u"华光 退订请回复 TD, 编号 12345"_s << QString()
        << QList<int>{int(Kind::NoContact), int(Kind::NoRefusal)} << QString();
    QTest::newRow("a refusal address that is none")
        << u"广告：目录"_s << kSender << u"电话 0755-23456789, 退订: stop@"_s << u"stop@"_s
        << QList<int>{int(Kind::BadRefusal)} << u"退订地址“stop@”无效"_s;
    QTest::newRow("no refusal address and no sender")
        << u"广告：目录"_s << QString() << kFooter << QString()
        << QList<int>{int(Kind::NoRefusal), int(Kind::BadRefusal)} << u"没有退订地址"_s;
}

void TestCommercialMail::problems()
{
    QFETCH(QString, subject);
    QFETCH(QString, sender);
    QFETCH(QString, footer);
    QFETCH(QString, refusal);
    QFETCH(QList<int>, kinds);
    QFETCH(QString, said);
    MailContent mail{sender, u"华光贸易"_s, subject, u"正文\n"_s};
    const QList<CommercialProblem> found = commercialProblems(mail, {footer, refusal});
    QCOMPARE(kindsOf(found), kinds);
    QVERIFY2(problemsText(found).contains(said), qPrintable(problemsText(found)));
    for (const CommercialProblem& problem : found)
        QVERIFY(!problem.text.isEmpty());
}

// The footer's fields are read as the mail's are: against the database's
// fields when they are known.
void TestCommercialMail::footerAtTheEndOfTheText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QString>("expected");
    QTest::newRow("LF") << u"您好\n目录\n"_s << u"页脚一\n页脚二\n\n"_s
                        << u"您好\n目录\n\n页脚一\n页脚二\n"_s;
    QTest::newRow("CR LF, the footer's LF made CR LF")
        << u"您好\r\n目录"_s << u"页脚一\n页脚二"_s << u"您好\r\n目录\r\n\r\n页脚一\r\n页脚二"_s;
    QTest::newRow("empty lines at the text's end folded")
        << u"您好\n\n\n"_s << u"页脚"_s << u"您好\n\n页脚\n"_s;
    QTest::newRow("empty text") << QString() << u"页脚"_s << u"页脚"_s;
    QTest::newRow("no footer") << u"您好\n"_s << u" \n"_s << u"您好\n"_s;
}

void TestCommercialMail::footerAtTheEndOfTheText()
{
    QFETCH(QString, text);
    QFETCH(QString, footer);
    QFETCH(QString, expected);
    QCOMPARE(withFooterText(text, footer), expected);
}

// The footer's literal text is escaped by footerHtml, its values and
// defaults by the template: each once.
void TestCommercialMail::footerHtmlRendersAsATemplateEscapedOnce()
{
    const QString footer = u"{公司名称|A&B 客户}, 您好 <退订> 请写信\n{{不是字段}}"_s;
    const Result<MailTemplate> parsed =
        MailTemplate::parse(footerHtml(footer), builtInFieldNames());
    QVERIFY2(parsed, parsed ? "" : qPrintable(parsed.error().text));
    QCOMPARE(parsed->fields(), QStringList{u"公司名称"_s});
    const QStringView value = u"<b>甲&乙</b>";
    const QString html = parsed->render(std::span(&value, 1), MailTemplate::Context::Html);
    QVERIFY2(html.contains(
                 u"&lt;b&gt;甲&amp;乙&lt;/b&gt;, 您好 &lt;退订&gt; 请写信<br>\r\n{不是字段}"_s),
             qPrintable(html));
    const QStringView empty = u"";
    const QString fallback = parsed->render(std::span(&empty, 1), MailTemplate::Context::Html);
    QVERIFY2(fallback.contains(u"A&amp;B 客户, 您好"_s), qPrintable(fallback));
    QVERIFY(fallback.startsWith(u"<div"_s) && fallback.endsWith(u"</p></div>"_s));
}

// The one message to all: the footer after the body and List-Unsubscribe
// with the subject 退订 alone, as Python's email package and urllib read it.
void TestCommercialMail::plainMessageCarriesFooterAndHeader()
{
    const MailContent mail = commercialContent(
        {kSender, u"华光贸易"_s, u"广告：新品目录"_s, u"您好，\r\n请看新品目录。\r\n"_s},
        {kFooter, QString()});
    const QJsonObject read = readCommercialBytes(buildMessageFile(mail, {}));
    QVERIFY(!read.isEmpty());
    QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
    QCOMPARE(read.value(u"list_unsubscribe"_s).toArray().size(), 1);
    const QJsonObject url = read.value(u"unsubscribe"_s).toObject();
    QCOMPARE(url.value(u"scheme"_s).toString(), u"mailto"_s);
    QCOMPARE(url.value(u"address"_s).toString(), kSender);
    QCOMPARE(url.value(u"subject"_s).toString(), u"退订"_s);
    QCOMPARE(url.value(u"keys"_s).toArray(), QJsonArray{u"subject"_s});
    QCOMPARE(textOf(read, "texts"), u"您好，\n请看新品目录。\n\n"_s + kFooter + u'\n');
    QVERIFY(read.value(u"longest_line"_s).toInt() <= 998);
    // A mail that is not commercial has no such header.
    const QJsonObject plain =
        readCommercialBytes(buildMessageFile({kSender, u"华光贸易"_s, u"目录"_s, u"正文\n"_s}, {}));
    QCOMPARE(plain.value(u"list_unsubscribe"_s).toArray(), QJsonArray());
}

void TestCommercialMail::eachRecipientsHeaderCarriesTheirToken_data()
{
    QTest::addColumn<bool>("rich");
    QTest::newRow("plain") << false;
    QTest::newRow("rich") << true;
}

// Each recipient's own message: the footer filled with their values, and a
// token in the header's subject that RunMarks ties to the run and to them;
// a rich mail's messages carry the header as well.
void TestCommercialMail::eachRecipientsHeaderCarriesTheirToken()
{
    QFETCH(bool, rich);
    const RunMarks marks(QByteArray(32, 'k'));
    MailContent mail = commercialContent(
        {kSender, u"华光贸易"_s, u"广告：给{公司名称|贵公司}的目录"_s, u"您好\n"_s},
        {u"本邮件发给 {公司名称|贵公司}。\n"_s + kFooter, u"stop@huaguang.test"_s});
    const QList<Recipient> recipients{{1, u"wang@example.test"_s, u"甲&乙公司"_s, {}},
                                      {2, u"li@example.test"_s, QString(), {}}};
    RichMail richMail;
    richMail.subject = mail.subject;
    richMail.html = u"<p>您好</p>"_s;
    richMail.text = mail.body;
    Result<std::shared_ptr<const RecipientMessages>> each =
        rich ? richMessagesFor({}, richMail, mail, recipients, true, {})
             : recipientMessagesFor({}, mail, recipients, false);
    QVERIFY(each && *each);
    const QStringList names{u"甲&乙公司"_s, u"贵公司"_s};
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        MessageOptions options;
        options.refusalToken = marks.refusalToken(7, recipients[i].address);
        const Result<QByteArray> file = (*each)->recipientFile(mail, recipients[i], options);
        QVERIFY(file);
        const QJsonObject read = readCommercialBytes(*file);
        QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
        const QJsonObject url = read.value(u"unsubscribe"_s).toObject();
        QCOMPARE(url.value(u"address"_s).toString(), u"stop@huaguang.test"_s);
        const QString subject = url.value(u"subject"_s).toString();
        QVERIFY2(subject.startsWith(u"退订 TVU-7-"_s), qPrintable(subject));
        QCOMPARE(marks.runOfToken(subject, recipients[i].address), std::optional<qint64>(7));
        QCOMPARE(marks.runOfToken(subject, recipients[1 - i].address), std::nullopt);
        QVERIFY(textOf(read, "texts").contains(u"本邮件发给 "_s + names[i] + u"。\n"_s + kFooter));
    }
}

void TestCommercialMail::eachRecipientsRichMessageCarriesTheHeader()
{
    const RunMarks marks(QByteArray(32, 'k'));
    RichMail rich;
    rich.subject = u"广告：给{公司名称|贵公司}的目录"_s;
    rich.html = u"<html><body><p>您好</p></body></html>"_s;
    rich = commercialMail(rich, {kFooter, u"stop@huaguang.test"_s});
    MailContent content{kSender, u"华光贸易"_s, {}, {}};
    const QList<Recipient> recipients{{1, u"wang@example.test"_s, u"甲公司"_s, {}}};
    Result<std::shared_ptr<const RecipientMessages>> each =
        richMessagesFor({}, rich, content, recipients, true, {});
    QVERIFY(each && *each);
    MessageOptions options;
    options.refusalToken = marks.refusalToken(7, recipients[0].address);
    const Result<QByteArray> bytes = (*each)->recipientFile(content, recipients[0], options);
    QVERIFY(bytes);
    const QJsonObject read = readCommercialBytes(*bytes);
    QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
    const QJsonObject url = read.value(u"unsubscribe"_s).toObject();
    QCOMPARE(url.value(u"address"_s).toString(), u"stop@huaguang.test"_s);
    QCOMPARE(marks.runOfToken(url.value(u"subject"_s).toString(), recipients[0].address),
             std::optional<qint64>(7));
}

// A rich mail: the footer at the end of the text part and, escaped, as a
// block before </body>; Python and GMime read both back.
void TestCommercialMail::richMessageHasFooterInBothParts()
{
    const QString footer =
        u"A&B 贸易 <华光> 电话 0755-23456789\n退订: 发邮件到 stop@huaguang.test"_s;
    RichMail rich;
    rich.sender = kSender;
    rich.company = u"华光贸易"_s;
    rich.toAddress = u"wang@example.test"_s;
    rich.subject = u"广告：目录"_s;
    rich.html = u"<html><body><p>您好</p></body></html>"_s;
    rich.text = u"您好\n"_s;
    const RichMail commercial = commercialMail(rich, {footer, u"stop@huaguang.test"_s});
    MessageOptions options;
    options.refusalToken = u"TVU-3-abc"_s;
    const Result<MimeMessage> built = buildMimeMessage(commercial, options);
    QVERIFY(built);
    const QJsonObject read = readCommercialBytes(built->bytes);
    QCOMPARE(read.value(u"defects"_s).toArray(), QJsonArray());
    QCOMPARE(textOf(read, "texts"), u"您好\n\n"_s + footer + u'\n');
    const QString html = textOf(read, "htmls");
    QVERIFY2(html.contains(u"<p>A&amp;B 贸易 &lt;华光&gt; 电话 0755-23456789<br>\n退订: 发邮件到 "
                           "stop@huaguang.test</p></div>\n</body></html>"_s),
             qPrintable(html));
    QCOMPARE(read.value(u"unsubscribe"_s).toObject().value(u"subject"_s).toString(),
             u"退订 TVU-3-abc"_s);

    const Result<EmlDocument> parsed = parseEml(built->bytes);
    QVERIFY(parsed);
    QVERIFY(parsed->mail.text.endsWith(footer + u'\n'));
    QVERIFY(parsed->mail.html.contains(u"&lt;华光&gt;"_s));

    // Without a text part of its own, the text made from the HTML has it.
    rich.text.clear();
    const Result<MimeMessage> fromHtml =
        buildMimeMessage(commercialMail(rich, {footer, u"stop@huaguang.test"_s}), {});
    QVERIFY(fromHtml);
    const QString text = textOf(readCommercialBytes(fromHtml->bytes), "texts");
    QVERIFY2(text.contains(u"A&B 贸易 <华光> 电话 0755-23456789"_s), qPrintable(text));
    QCOMPARE(text.count(u"0755-23456789"_s), 1);
}

void TestCommercialMail::headerValueIsSafeForAnyAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("value"); // empty: only what any value must be
    QTest::newRow("plain") << u"stop@example.test"_s << QString()
                           << "<mailto:stop@example.test?subject=%e9%80%80%e8%ae%a2>"_ba;
    QTest::newRow("a token")
        << u"stop@example.test"_s << u"TVU-12-a1b2"_s
        << "<mailto:stop@example.test?subject=%e9%80%80%e8%ae%a2%20TVU-12-a1b2>"_ba;
    QTest::newRow("a plus in the address")
        << u"stop+ads@example.test"_s << QString()
        << "<mailto:stop+ads@example.test?subject=%e9%80%80%e8%ae%a2>"_ba;
    QTest::newRow("URL characters in the address are encoded")
        << u"a?b&c%d#e>@example.test"_s << QString()
        << "<mailto:a%3fb%26c%25d%23e%3e@example.test?subject=%e9%80%80%e8%ae%a2>"_ba;
    QTest::newRow("a line break cannot start a header")
        << u"stop@example.test\r\nBcc: x@evil.test"_s << u"T\r\nX-Evil: 1"_s << QByteArray();
    QTest::newRow("an internationalised domain in its ASCII form")
        << u"stop@例子.中国"_s << QString()
        << "<mailto:stop@xn--fsqu00a.xn--fiqs8s?subject=%e9%80%80%e8%ae%a2>"_ba;
}

void TestCommercialMail::headerValueIsSafeForAnyAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, token);
    QFETCH(QByteArray, value);
    const QByteArray made = listUnsubscribeValue(address, token);
    if (!value.isEmpty())
        QCOMPARE(made, value);
    // One URL in brackets, nothing in it that could end the header or the URL.
    QVERIFY(made.startsWith("<mailto:") && made.endsWith('>'));
    QCOMPARE(made.count('<'), 1);
    QCOMPARE(made.count('>'), 1);
    for (const char c : made)
        QVERIFY2(c > 0x20 && c < 0x7F, made.constData());
    // Spam filters take "%" and two capital letters in a header for a mail
    // template left unfilled (SpamAssassin's UNRESOLVED_TEMPLATE).
    static const QRegularExpression unfilled(u"%[A-Z][A-Z_-]"_s);
    QVERIFY2(!unfilled.match(QString::fromLatin1(made)).hasMatch(), made.constData());
}

QTEST_GUILESS_MAIN(TestCommercialMail)
#include "test_commercial_mail.moc"
