#include "ui/qt_dialog_service.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace tarvolin::ui;

// Qt's own texts in the program's language: the buttons of its message boxes
// and the labels of its file dialogs.
class TestQtTranslation : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(tarvolin::installQtTranslation(*qApp), "qt6-translations-l10n is missing");
    }

    void messageBoxButtonsAreChinese()
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tarvolin"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
        QCOMPARE(box.button(QMessageBox::No)->text(), QStringLiteral("否(&N)"));
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    }

    void fileDialogIsChinese()
    {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        QStringList labels;
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            labels.append(label->text());
        QVERIFY2(labels.contains(QStringLiteral("文件名称(&N)：")), qPrintable(labels.join(u'|')));
    }
};

QTEST_MAIN(TestQtTranslation)
#include "test_qt_translation.moc"
