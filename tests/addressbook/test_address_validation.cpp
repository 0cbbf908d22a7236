/*
 * Checks which mail addresses are accepted, what is said of the refused ones, and how a domain
 * turns between its Unicode and its "xn--" form. Each test is a pair: the "_data" slot fills a
 * table, and the slot of the plain name runs once for each row and fetches the columns by name. An
 * empty problem text stands for an accepted address, and the validity check has to agree with it.
 * The conversions answer a refused address in different ways: one gives the text back unchanged,
 * the other gives an empty text.
 */
#include "addressbook/address_validation.h"

#include <QTest>

using tarvolin::asciiEmail;
using tarvolin::emailProblem;
using tarvolin::IsValidEmail;
using tarvolin::otherEmailSpelling;

// Qt Test finds the private slots through the meta-object and pairs them by name, so a test and
// its table must be renamed together. The class has no members, so no row depends on another
// having run.
class TestAddressValidation : public QObject {
    Q_OBJECT

private slots:
    void acceptsTheAddressesOfRealLists_data();
    void acceptsTheAddressesOfRealLists();
    void refusesWhatIsNoAddress_data();
    void refusesWhatIsNoAddress();
    void asciiEmailGivesTheDomainInItsIdnaForm_data();
    void asciiEmailGivesTheDomainInItsIdnaForm();
    void otherSpellingTurnsTheDomainEitherWay_data();
    void otherSpellingTurnsTheDomainEitherWay();
};

void TestAddressValidation::acceptsTheAddressesOfRealLists_data()
{
    // The column name and type must match the QFETCH in the test; a mismatch shows up when the
    // test runs, not when it compiles.
    QTest::addColumn<QString>("text");

    // The longest label DNS allows. The table of refused addresses builds the same text and adds
    // one character to cross the limit.
    const QString label63(63, u'a');
    // These texts serve as row names too, so they are all ASCII; the addresses with other
    // characters get ASCII names of their own below. A domain of bare numbers passes here, while
    // the bracketed address literal is refused.
    const char* const accepted[] = {
        "li.na@qq.com",
        "ma.xiaoming@163.com",
        "liu.yang@szled.com",
        "zhang.san.feng@sina.com.cn",
        "wang_wei@126.com",
        "13800138000@139.com",
        "2851234567@qq.com",
        "sales-01@szled.com.cn",
        "chen+orders@gmail.com",
        "info@shenzhen-led.cn",
        "a@b.cn",
        "A.B@EXAMPLE.COM",
        "o'brien@example.ie",
        "!#$%&'*+-/=?^_`{|}~@example.com",
        "x@xn--fsqu00a.xn--fiqs8s",
        "x@1.2.3.4",
        "user@mail.3com.com",
        "a-b@a-b.c-d.cn",
    };
    for (const char* text : accepted)
        QTest::newRow(text) << QString::fromUtf8(text);
    QTest::newRow("internationalised domain") << QStringLiteral("info@例子.中国");
    QTest::newRow("internationalised label among ASCII") << QStringLiteral("kefu@公司.com.cn");
    QTest::newRow("umlaut domain") << QStringLiteral("anna@münchen.de");
    // Top-level domains outside Qt's display list of IDN registries.
    QTest::newRow("Chinese top-level domain") << QStringLiteral("user@例子.公司");
    QTest::newRow("umlaut under a new top-level domain") << QStringLiteral("user@bücher.shop");
    QTest::newRow("label of 63") << QStringLiteral("a@%1.cn").arg(label63);
    // The upper edge of the local part: 64 characters pass here, and 65 are refused in the other
    // table.
    QTest::newRow("local part of 64") << QStringLiteral("%1@qq.com").arg(QString(64, u'x'));
    // 3 * 64 + 61 = 253 characters of domain.
    QTest::newRow("domain of 253")
        << QStringLiteral("a@%1.%1.%1.%2").arg(label63, QString(61, u'b'));
}

void TestAddressValidation::acceptsTheAddressesOfRealLists()
{
    QFETCH(QString, text);
    // On failure the problem text is printed, which tells why the address was refused.
    QVERIFY2(IsValidEmail(text), qPrintable(emailProblem(text)));
    QCOMPARE(emailProblem(text), QString());
}

// The expected texts are exact, so an address with several faults also fixes which one is
// reported. Changing the order of the checks or the wording breaks rows here.
void TestAddressValidation::refusesWhatIsNoAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problem");

    const QString label63(63, u'a');
    QTest::newRow("empty") << QString() << QStringLiteral("邮件地址为空");
    QTest::newRow("nothing after @")
        << QStringLiteral("abcde.fg@") << QStringLiteral("“@”后面没有域名");
    QTest::newRow("no @") << QStringLiteral("abcde.gh") << QStringLiteral("没有“@”");
    QTest::newRow("nothing before @")
        << QStringLiteral("@bcde.gh") << QStringLiteral("“@”前面没有内容");
    QTest::newRow("two @") << QStringLiteral("a@b@c.de") << QStringLiteral("有多个“@”");
    // There is no ASCII "@" in this text, yet the full-width sign has to be named rather than a
    // missing "@". The two dot rows below do the same for a domain without an ASCII dot.
    QTest::newRow("full-width at sign")
        << QStringLiteral("abc＠de.fgh") << QStringLiteral("含全角的“＠”，应为半角的“@”");
    QTest::newRow("full-width dot")
        << QStringLiteral("abc@qq．com") << QStringLiteral("含全角的“．”，应为半角的“.”");
    QTest::newRow("ideographic full stop")
        << QStringLiteral("abc@qq。com") << QStringLiteral("含全角的“。”，应为半角的“.”");
    // Full-width letters have no message of their own as the signs do; they count as a domain that
    // can't be converted.
    QTest::newRow("full-width letters") << QStringLiteral("abc@ｑｑ.com")
                                        << QStringLiteral("域名中的非英文字符无法转换为国际化域名");
    QTest::newRow("angle brackets")
        << QStringLiteral("<li.na@qq.com>") << QStringLiteral("含有尖括号");
    QTest::newRow("name and address")
        << QStringLiteral("Li Na <li.na@qq.com>") << QStringLiteral("含有尖括号");
    // A refused character is shown in one of three ways: a space by its word, a control character
    // as its U+ code, others in quotes.
    QTest::newRow("leading space")
        << QStringLiteral(" li.na@qq.com") << QStringLiteral("“@”前面的部分含有不允许的字符空格");
    QTest::newRow("trailing space")
        << QStringLiteral("li.na@qq.com ") << QStringLiteral("域名中含有不允许的字符空格");
    // This text also holds a second "@", spaces and a line break; the angle brackets are reported
    // ahead of them all.
    QTest::newRow("line break") << QStringLiteral("li.na@qq.com\r\nRCPT TO:<x@y.cn>")
                                << QStringLiteral("含有尖括号");
    QTest::newRow("line feed") << QStringLiteral("li.na@qq.com\nx")
                               << QStringLiteral("域名中含有不允许的字符U+000A");
    // The zero character goes in through arg(), and QString keeps its length, so the text doesn't
    // end there.
    QTest::newRow("NUL in local part") << QStringLiteral("li%1na@qq.com").arg(QChar(0))
                                       << QStringLiteral("“@”前面的部分含有不允许的字符U+0000");
    QTest::newRow("Chinese local part")
        << QStringLiteral("张三@例子.中国") << QStringLiteral("“@”前面的部分含有不允许的字符“张”");
    QTest::newRow("comma") << QStringLiteral("a,b@qq.com")
                           << QStringLiteral("“@”前面的部分含有不允许的字符“,”");
    // The quote comes before the space, so the quote is named: the first refused character from
    // the left is the one reported.
    QTest::newRow("quoted local part")
        << QStringLiteral("\"a b\"@qq.com") << QStringLiteral("“@”前面的部分含有不允许的字符“\"”");
    QTest::newRow("leading dot") << QStringLiteral(".lina@qq.com")
                                 << QStringLiteral("“@”前面的部分不能以“.”开头或结尾");
    QTest::newRow("trailing dot before @")
        << QStringLiteral("lina.@qq.com") << QStringLiteral("“@”前面的部分不能以“.”开头或结尾");
    QTest::newRow("double dot") << QStringLiteral("li..na@qq.com")
                                << QStringLiteral("“@”前面的部分含有连续的“.”");
    QTest::newRow("local part of 65") << QStringLiteral("%1@qq.com").arg(QString(65, u'x'))
                                      << QStringLiteral("“@”前面的部分超过 64 个字符");
    QTest::newRow("no dot in domain")
        << QStringLiteral("user@examplecn") << QStringLiteral("域名中没有“.”");
    QTest::newRow("localhost") << QStringLiteral("root@localhost")
                               << QStringLiteral("域名中没有“.”");
    QTest::newRow("domain ends with dot")
        << QStringLiteral("a@qq.com.")
        << QStringLiteral("域名不能以“.”开头或结尾，也不能含有连续的“.”");
    QTest::newRow("domain starts with dot")
        << QStringLiteral("ab@.efgh.cn")
        << QStringLiteral("域名不能以“.”开头或结尾，也不能含有连续的“.”");
    QTest::newRow("double dot in domain")
        << QStringLiteral("a@qq..com")
        << QStringLiteral("域名不能以“.”开头或结尾，也不能含有连续的“.”");
    QTest::newRow("label starts with hyphen")
        << QStringLiteral("a@-qq.com") << QStringLiteral("域名的一段不能以“-”开头或结尾");
    QTest::newRow("label ends with hyphen")
        << QStringLiteral("a@qq-.com") << QStringLiteral("域名的一段不能以“-”开头或结尾");
    QTest::newRow("underscore in domain")
        << QStringLiteral("a@q_q.com") << QStringLiteral("域名中含有不允许的字符“_”");
    QTest::newRow("address literal")
        << QStringLiteral("a@[127.0.0.1]") << QStringLiteral("域名中含有不允许的字符“[”");
    // The placeholder is followed by a literal "a": 63 + 1 = 64 characters.
    QTest::newRow("label of 64") << QStringLiteral("a@%1a.cn").arg(label63)
                                 << QStringLiteral("域名的一段超过 63 个字符");
    // 3 * 64 + 62 = 254, while the longest label is 63, so nothing but the whole length is at
    // fault.
    QTest::newRow("domain of 254")
        << QStringLiteral("a@%1.%1.%1.%2").arg(label63, QString(62, u'b'))
        << QStringLiteral("域名超过 253 个字符");
    QTest::newRow("internationalised domain without dot")
        << QStringLiteral("a@中国") << QStringLiteral("域名中没有“.”");
    // Sixty characters fit as typed, but each needs at least one Punycode digit, and the prefix
    // "xn--" adds four: 64 or more, past 63. It is reported as a failed conversion, not as a label
    // that is too long.
    QTest::newRow("internationalised label too long in ACE form")
        << QStringLiteral("a@%1.cn").arg(QString(60, u'中'))
        << QStringLiteral("域名中的非英文字符无法转换为国际化域名");
}

void TestAddressValidation::refusesWhatIsNoAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, problem);
    QVERIFY(!IsValidEmail(text));
    QCOMPARE(emailProblem(text), problem);
}

void TestAddressValidation::asciiEmailGivesTheDomainInItsIdnaForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ascii");

    // Capitals stay in the domain too: an ASCII address isn't folded to lower case.
    QTest::newRow("ASCII stays") << QStringLiteral("Li.Na@QQ.com")
                                 << QStringLiteral("Li.Na@QQ.com");
    QTest::newRow("Chinese domain")
        << QStringLiteral("info@例子.中国") << QStringLiteral("info@xn--fsqu00a.xn--fiqs8s");
    // The domain alone could be converted, but the local part is refused, so nothing changes. An
    // unchanged result therefore doesn't tell whether the address was valid.
    QTest::newRow("refused address stays")
        << QStringLiteral("张三@例子.中国") << QStringLiteral("张三@例子.中国");
}

void TestAddressValidation::asciiEmailGivesTheDomainInItsIdnaForm()
{
    QFETCH(QString, text);
    QFETCH(QString, ascii);
    QCOMPARE(asciiEmail(text), ascii);
}

void TestAddressValidation::otherSpellingTurnsTheDomainEitherWay_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("other");

    QTest::newRow("Chinese to ASCII")
        << QStringLiteral("Li.Na@例子.中国") << QStringLiteral("Li.Na@xn--fsqu00a.xn--fiqs8s");
    // The "XN--" prefix is recognised in capitals as well.
    QTest::newRow("ASCII to Chinese, any letter case")
        << QStringLiteral("li.na@XN--FSQU00A.xn--fiqs8s") << QStringLiteral("li.na@例子.中国");
    // One encoded label is enough for another spelling to exist; the plain label is carried over
    // as it is.
    QTest::newRow("one label of each")
        << QStringLiteral("a@xn--fsqu00a.com") << QStringLiteral("a@例子.com");
    QTest::newRow("Chinese top-level domain")
        << QStringLiteral("user@xn--fsqu00a.xn--55qx5d") << QStringLiteral("user@例子.公司");
    QTest::newRow("plain ASCII domain") << QStringLiteral("li.na@qq.com") << QString();
    // The prefix with nothing after it decodes to no label, so there is no other spelling.
    QTest::newRow("no valid IDNA label") << QStringLiteral("a@xn--.com") << QString();
    QTest::newRow("refused address") << QStringLiteral("a@例子") << QString();
}

void TestAddressValidation::otherSpellingTurnsTheDomainEitherWay()
{
    QFETCH(QString, text);
    QFETCH(QString, other);
    // QCOMPARE treats a null and an empty QString as equal, so the rows without another spelling
    // accept either.
    QCOMPARE(otherEmailSpelling(text), other);
}

// Runs the tests under QCoreApplication, so no display is needed. The moc output is included after
// the class because Q_OBJECT stands in a source file and the generated code needs the full
// definition.
QTEST_GUILESS_MAIN(TestAddressValidation)
#include "test_address_validation.moc"
