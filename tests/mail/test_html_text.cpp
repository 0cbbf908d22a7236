#include "mail/html_text.h"

#include <QTest>

using namespace tarvolin;

class TestHtmlText : public QObject {
    Q_OBJECT
private slots:
    void toText_data();
    void toText();
};

void TestHtmlText::toText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::newRow("paragraphs") << "<p>一</p><p>二</p>" << "一\n\n二";
}

void TestHtmlText::toText()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(htmlToText(html), text);
}

QTEST_GUILESS_MAIN(TestHtmlText)
#include "test_html_text.moc"
