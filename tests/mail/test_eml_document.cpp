#include "mail/eml_document.h"

#include <QTest>

using namespace tarvolin;

class TestEmlDocument : public QObject {
    Q_OBJECT
private slots:
    void empty();
};

void TestEmlDocument::empty()
{
    QVERIFY(!parseEml(QByteArray()));
}

QTEST_GUILESS_MAIN(TestEmlDocument)
#include "test_eml_document.moc"
