#include "addressbook/address_fields.h"
#include "addressbook/recipient.h"
#include "mail/composed_mail.h"
#include "mail/eml_document.h"
#include "mail/html_text.h"
#include "mail/mail_document.h"
#include "mail/test_mail_sender.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/mail/mime_reference.h"
#include "tests/mail/real_smtp_servers.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/compose_panel.h"
#include "ui/frm_main.h"
#include "ui/mail_preview.h"
#include "ui/rich_editor_window.h"
#include "ui/send_panel.h"
#include "ui/server_panel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

using namespace tarvolin;
using namespace tarvolin::test;
using namespace Qt::StringLiterals;
using tarvolin::ui::MailPreview;
using tarvolin::ui::RichEditorWindow;
namespace richeditortext = tarvolin::ui::richeditortext;

namespace {

QByteArray onePointPng()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8"
                                  "DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
}

// Types text as key presses, one character each.
void typeText(QWidget* widget, const QString& text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// The main window over a database of three rows (li, wang, zhao) with the
// further fields 联系人 and 报价单, its list loaded, and the rich editor
// open from the compose panel.
struct EditorWindow {
    TestContext t;
    std::unique_ptr<ui::FrmMain> frm;
    RichEditorWindow* editor = nullptr;
    DatabaseLocation location;
    QList<Recipient> rows;

    bool open()
    {
        const QString path = useNewAddressDatabase(t);
        if (path.isEmpty())
            return false;
        insertRows(path, {{u"wang@example.test"_s, u"甲公司"_s, u"五金"_s},
                          {u"li@example.test"_s, u"乙电子"_s, u"电子"_s},
                          {u"zhao@example.test"_s, u"丙灯具"_s, u"灯具"_s}});
        location = {path, testConnect()};
        Result<QList<Recipient>> read = readRecipients(location, {});
        if (!read || read->size() != 3)
            return false;
        rows = *read;
        if (!setFieldValue(location, rows[1].id, u"联系人"_s, u"王经理"_s) ||
            !setFieldValue(location, rows[1].id, u"报价单"_s, u"q-wang.pdf"_s) ||
            !setFieldValue(location, rows[0].id, u"报价单"_s, u"q-li.pdf"_s))
            return false;
        t.state().varIniFile = t.context->paths.iniFile();
        t.state().strMailFrom = u"sales@tarvolin.test"_s;
        t.state().strCompany = u"特沃林"_s;
        frm = std::make_unique<ui::FrmMain>(*t.context, QStringList());
        frm->load();
        frm->show();
        if (!QTest::qWaitFor([&] { return frm->recipientRows().size() == 3; }, 10000))
            return false;
        frm->tbTVL_ButtonClick(u"mailedit"_s);
        QTest::mouseClick(frm->composePanel()->cmdRichEditor, Qt::LeftButton);
        editor = frm->composePanel()->richEditor();
        return editor && editor->isVisible();
    }

    // Types text into the HTML box, selects it all and leaves it selected.
    void typeAndSelect(const QString& text) const
    {
        editor->txtHtml->setFocus();
        typeText(editor->txtHtml, text);
        editor->txtHtml->selectAll();
    }
    ComposedMail& composed() const { return frm->composePanel()->composedMail(); }
};

} // namespace

class TestRichEditor : public QObject {
    Q_OBJECT

private slots:
    void formattingLandsInTheHtml_data();
    void formattingLandsInTheHtml();
    void aPictureGoesAsARelatedPart();
    void aFileThatIsNoPictureIsRefused();
    void picturesPastedBecomePartsOfTheMail();
    void filesThatCannotGoAreToldInTheEditor();
    void emlSavedAndOpenedIsUnchanged();
    void tvlIsNotForRichMailButOpensIntoThePlainPanel();
    void textPartFollowsTheHtmlUntilEdited();
    void thePlainPanelsNewSetsTheRichMailAside();
    void theEditorStartsFromThePlainMail();
    void aRichMailStandsForThePlainOneToConnect();
    void fieldsAreTheDatabasesAndCheckedAsTyped();
    void htmlFileFromElsewhereTellsItsWarnings();
    void previewFillsTheChosenRow();
    void testSendFromThePreviewArrives();
};

void TestRichEditor::formattingLandsInTheHtml_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bold") << u"bold"_s << u"font-weight:700;\">春季目录"_s;
    QTest::newRow("italic") << u"italic"_s << u"font-style:italic;\">春季目录"_s;
    QTest::newRow("size") << u"size"_s << u"font-size:18pt;\">春季目录"_s;
    QTest::newRow("colour") << u"colour"_s << u"color:#c00000;\">春季目录"_s;
    QTest::newRow("bulleted list") << u"bullets"_s << u"<ul style="_s;
    QTest::newRow("numbered list") << u"numbers"_s << u"<ol style="_s;
    QTest::newRow("link") << u"link"_s << u"<a href=\"https://tarvolin.test/目录\">"_s;
}

void TestRichEditor::formattingLandsInTheHtml()
{
    QFETCH(QString, command);
    QFETCH(QString, expected);
    EditorWindow w;
    QVERIFY(w.open());
    w.typeAndSelect(u"春季目录"_s);
    if (command == u"bold") {
        w.editor->actBold->trigger();
    } else if (command == u"italic") {
        w.editor->actItalic->trigger();
    } else if (command == u"size") {
        w.editor->cboSize->setCurrentIndex(w.editor->cboSize->findText(u"18"_s));
        emit w.editor->cboSize->activated(w.editor->cboSize->currentIndex());
    } else if (command == u"colour") {
        w.editor->setColour(QColor(0xC0, 0x00, 0x00));
    } else if (command == u"bullets") {
        w.editor->actBullets->trigger();
    } else if (command == u"numbers") {
        w.editor->actNumbers->trigger();
    } else {
        w.t.dialogs.answerInput(u"https://tarvolin.test/目录"_s);
        w.editor->actLink->trigger();
    }
    w.editor->applyEdits();
    const RichMail mail = w.editor->mail();
    QVERIFY2(mail.html.contains(expected), qPrintable(mail.html));
    // The editor's style sheet would read as fields: the HTML takes none.
    QVERIFY(!mail.html.contains(u'{'));
    QCOMPARE(mail.text.trimmed(), command == u"bullets"   ? u"- 春季目录"_s
                                  : command == u"numbers" ? u"1. 春季目录"_s
                                  : command == u"link" ? u"春季目录 (https://tarvolin.test/目录)"_s
                                                       : u"春季目录"_s);
    // The send reads the editor's mail from the composed mail.
    QVERIFY(w.composed().richMail());
    QCOMPARE(*w.composed().richMail(), mail);
    QCOMPARE(w.frm->composePanel()->lbRichMail->text(), u"发送时使用富文本邮件"_s);
}

void TestRichEditor::aPictureGoesAsARelatedPart()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    const QString picture = dir.filePath(u"标志.png"_s);
    QVERIFY(writeFile(picture, onePointPng()));
    w.typeAndSelect(u"您好"_s);
    w.editor->txtHtml->moveCursor(QTextCursor::End);
    w.t.dialogs.answerFile(picture);
    w.editor->actPicture->trigger();
    w.editor->applyEdits();

    const RichMail mail = w.editor->mail();
    QCOMPARE(mail.pictures.size(), 1);
    QVERIFY(mail.html.contains(u"<img src=\"cid:"_s + mail.pictures[0].contentId + u'"'));
    Result<MimeMessage> built = buildMimeMessage(mail, {});
    QVERIFY(built);
    // GMime reads the picture back as the HTML's related part.
    Result<EmlDocument> read = parseEml(built->bytes);
    QVERIFY(read);
    QCOMPARE(read->mail.pictures.size(), 1);
    QCOMPARE(read->mail.pictures[0].data, onePointPng());
    QCOMPARE(read->mail.pictures[0].fileName, u"标志.png"_s);
    QVERIFY(read->mail.html.contains(u"cid:"_s + read->mail.pictures[0].contentId));
    QCOMPARE(contentTypes(describeMessage(built->bytes)),
             (QStringList{u"multipart/alternative"_s, u"text/plain"_s, u"multipart/related"_s,
                          u"text/html"_s, u"image/png"_s}));

    // A picture deleted from the text no longer goes with the mail.
    w.editor->txtHtml->clear();
    typeText(w.editor->txtHtml, u"没有图片"_s);
    QVERIFY(w.editor->mail().pictures.isEmpty());
}

void TestRichEditor::aFileThatIsNoPictureIsRefused()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    const QString notPicture = dir.filePath(u"key.png"_s);
    QVERIFY(writeFile(notPicture, "-----BEGIN PRIVATE KEY-----\n"));
    w.t.dialogs.clear();
    w.t.dialogs.answerFile(notPicture);
    w.editor->insertPicture();
    QCOMPARE(w.t.dialogs.messageTexts(),
             QStringList{errorReportText(u"插入图片出错："_s,
                                         u"“%1”不是可以显示的图片。"_s.arg(notPicture))});
    w.t.dialogs.answerFile(dir.filePath(u"gone.png"_s));
    w.editor->insertPicture();
    QCOMPARE(w.t.dialogs.messageTexts().size(), 2);
    QVERIFY(w.t.dialogs.messageTexts().last().contains(u"文件不存在"_s));
    QVERIFY(w.editor->mail().pictures.isEmpty());
}

void TestRichEditor::picturesPastedBecomePartsOfTheMail()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    const QString file = dir.filePath(u"拖入.png"_s);
    QVERIFY(writeFile(file, onePointPng()));
    w.editor->txtHtml->setFocus();
    // A picture copied from another program, then a picture file.
    auto* copied = new QMimeData;
    copied->setImageData(QImage::fromData(onePointPng()));
    QApplication::clipboard()->setMimeData(copied);
    w.editor->txtHtml->paste();
    auto* files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(file)});
    QApplication::clipboard()->setMimeData(files);
    w.editor->txtHtml->paste();
    w.editor->applyEdits();
    const RichMail mail = w.editor->mail();
    QCOMPARE(mail.pictures.size(), 2);
    QCOMPARE(mail.pictures[0].fileName, u"图片1.png"_s);
    QCOMPARE(QImage::fromData(mail.pictures[0].data).size(), QSize(1, 1));
    QCOMPARE(mail.pictures[1].fileName, u"拖入.png"_s);
    QCOMPARE(mail.pictures[1].data, onePointPng());
    QVERIFY(w.editor->problems().isEmpty());

    // HTML naming a picture on this machine: it would not go, and is said.
    auto* html = new QMimeData;
    html->setHtml(u"<p>网页<img src=\"%1\"></p>"_s.arg(QUrl::fromLocalFile(file).toString()));
    QApplication::clipboard()->setMimeData(html);
    w.editor->txtHtml->paste();
    w.editor->applyEdits();
    QCOMPARE(w.editor->problems(),
             QStringList{u"图片“拖入.png”不会随邮件发送：请删除它，再用“图片…”插入。"_s});
}

void TestRichEditor::filesThatCannotGoAreToldInTheEditor()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    // Over the 20 MB a provider takes when its profile names no limit.
    const QString huge = dir.filePath(u"样品.bin"_s);
    QFile file(huge);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(16LL * 1024 * 1024));
    file.close();
    w.t.dialogs.answerFile(huge);
    w.editor->addAttachment();
    QCOMPARE(w.editor->problems().size(), 1);
    QVERIFY2(
        w.editor->problems()[0].startsWith(u"邮件大小为 21.3 MB，超过了服务商的限制 20.0 MB"_s),
        qPrintable(w.editor->problems()[0]));
    // A file gone after it was added is said, and one that is not there
    // is not added.
    QVERIFY(QFile::remove(huge));
    w.editor->applyEdits();
    QCOMPARE(w.editor->problems(), QStringList{u"附件“%1”无法读取：文件不存在"_s.arg(huge)});
    w.t.dialogs.clear();
    w.t.dialogs.answerFile(dir.filePath(u"没有.pdf"_s));
    w.editor->addAttachment();
    QCOMPARE(w.t.dialogs.messageTexts().size(), 1);
    QCOMPARE(w.editor->lstAttachments->topLevelItemCount(), 1);
}

void TestRichEditor::emlSavedAndOpenedIsUnchanged()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    const QString picture = dir.filePath(u"logo.png"_s);
    const QString attachment = dir.filePath(u"产品目录 2025.pdf"_s);
    QVERIFY(writeFile(picture, onePointPng()));
    QVERIFY(writeFile(attachment, "%PDF-1.4 目录"));
    w.editor->txtSubject->setText(u"{公司名称|贵公司}：春季目录"_s);
    w.typeAndSelect(u"尊敬的{联系人|客户}：  请看附件。"_s);
    w.editor->actBold->trigger();
    w.editor->txtHtml->moveCursor(QTextCursor::End);
    w.t.dialogs.answerFile(picture);
    w.editor->insertPicture();
    w.t.dialogs.answerFile(attachment);
    QTest::mouseClick(w.editor->cmdAddAttachment, Qt::LeftButton);
    QCOMPARE(w.editor->lstAttachments->topLevelItemCount(), 1);
    QCOMPARE(w.editor->lstAttachments->topLevelItem(0)->text(0), u"产品目录 2025.pdf"_s);
    QCOMPARE(w.editor->lstAttachments->topLevelItem(0)->text(1), u"1 KB"_s);
    w.editor->applyEdits();
    w.editor->txtText->setPlainText(u"尊敬的{联系人|客户}：请看附件（纯文本）。"_s);
    w.editor->applyEdits();
    const RichMail before = w.editor->mail();

    const QString first = dir.filePath(u"first.eml"_s);
    w.t.dialogs.answerFile(first);
    w.editor->actSave->trigger();
    QVERIFY(QFile::exists(first));
    QVERIFY(!w.editor->isModified());

    // A fresh editor reads the file back as it was written.
    RichEditorWindow again(*w.t.context, w.composed(), {});
    QVERIFY(again.openFile(first));
    const RichMail after = again.mail();
    QCOMPARE(after.subject, before.subject);
    QCOMPARE(after.html, before.html);
    QCOMPARE(after.text, before.text);
    QCOMPARE(again.lbTextState->text(), richeditortext::kTextOutOfStep);
    QCOMPARE(after.pictures.size(), 1);
    QCOMPARE(after.pictures[0].contentId, before.pictures[0].contentId);
    QCOMPARE(after.pictures[0].data, onePointPng());
    QCOMPARE(after.attachments.size(), 1);
    QCOMPARE(after.attachments[0].fileName, u"产品目录 2025.pdf"_s);
    QCOMPARE(after.attachments[0].data, QByteArray("%PDF-1.4 目录"));
    // Saved again, the file reads as the first did.
    QVERIFY(again.saveFile(dir.filePath(u"second.eml"_s)));
    Result<EmlDocument> one = readEmlFile(first);
    Result<EmlDocument> two = readEmlFile(dir.filePath(u"second.eml"_s));
    QVERIFY(one && two);
    QCOMPARE(two->mail, one->mail);
}

void TestRichEditor::tvlIsNotForRichMailButOpensIntoThePlainPanel()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    w.typeAndSelect(u"富文本"_s);
    w.editor->actBold->trigger();
    w.editor->applyEdits();
    w.t.dialogs.clear();
    const QString tvl = dir.filePath(u"mail.tvl"_s);
    w.t.dialogs.answerFile(tvl);
    QVERIFY(!w.editor->saveAs());
    QCOMPARE(w.t.dialogs.messageTexts(),
             QStringList{errorReportText(u"保存文件出错："_s, richeditortext::kTvlRefused)});
    QVERIFY(!QFile::exists(tvl));

    // A .tvl opened in the editor is a plain mail: the compose panel has it.
    QVERIFY(writeFile(tvl, encodeMailDocument({u"纯文本主题"_s, u"纯文本内容"_s})));
    w.t.dialogs.answerMessage(MessageAnswer::No); // the rich edits are not saved
    w.t.dialogs.answerFile(tvl);
    w.editor->actOpen->trigger();
    QCOMPARE(w.frm->composePanel()->txtSubject->text(), u"纯文本主题"_s);
    QVERIFY(!w.composed().richMail());
    QVERIFY(w.frm->composePanel()->lbRichMail->text().isEmpty());
    QTRY_VERIFY(!w.frm->composePanel()->richEditor());
}

void TestRichEditor::thePlainPanelsNewSetsTheRichMailAside()
{
    EditorWindow w;
    QVERIFY(w.open());
    w.typeAndSelect(u"富文本"_s);
    w.editor->applyEdits();
    QVERIFY(w.composed().richMail());
    ui::ComposePanel* panel = w.frm->composePanel();
    // Closing the window: the editor's Cancel keeps it open, edits and all.
    w.t.dialogs.clear();
    w.t.dialogs.answerMessage(MessageAnswer::Cancel);
    QVERIFY(!panel->queryClose());
    QCOMPARE(w.t.dialogs.messageTexts(), QStringList{richeditortext::kSaveQuestion});
    QVERIFY(panel->richEditor() && panel->richEditor()->isVisible());

    // New in the plain panel: the rich mail is no longer the one to send.
    w.t.dialogs.answerMessage(MessageAnswer::No);
    QTest::mouseClick(panel->cmdNewMail, Qt::LeftButton);
    QVERIFY(!w.composed().richMail());
    QVERIFY(panel->lbRichMail->text().isEmpty());
    QTRY_VERIFY(!panel->richEditor());
}

void TestRichEditor::theEditorStartsFromThePlainMail()
{
    EditorWindow w;
    QVERIFY(w.open());
    w.editor->close();
    QTRY_VERIFY(!w.frm->composePanel()->richEditor());
    ui::ComposePanel* panel = w.frm->composePanel();
    panel->txtSubject->setText(u"{公司名称}：目录"_s);
    panel->txtMessage->setPlainText(u"第一行\n第二行"_s);
    RichEditorWindow* e = panel->openRichEditor();
    QCOMPARE(e->txtSubject->text(), u"{公司名称}：目录"_s);
    QCOMPARE(e->txtText->toPlainText(), u"第一行\n第二行"_s);
    // Looked at only, the plain mail is still the one to send.
    QTest::qWait(400);
    QVERIFY(!w.composed().richMail());
    typeText(e->txtHtml, u"！"_s);
    e->applyEdits();
    QVERIFY(w.composed().richMail());
    QCOMPARE(w.composed().richMail()->subject, u"{公司名称}：目录"_s);
}

void TestRichEditor::aRichMailStandsForThePlainOneToConnect()
{
    EditorWindow w;
    QVERIFY(w.open());
    ui::ServerPanel* server = w.frm->serverPanel();
    server->txtSmtpServer->setText(u"127.0.0.1"_s);
    server->txtEmail->setText(u"sales@tarvolin.test"_s);
    server->txtCompany->setText(u"特沃林"_s);
    ui::ComposePanel* panel = w.frm->composePanel();
    panel->txtSubject->clear();
    panel->txtMessage->clear();
    QPushButton* connect = w.frm->sendPanel()->cmdConnect;
    QVERIFY(!connect->isEnabled());

    // The editor's mail, with a subject of its own, is the one to send:
    // the empty plain panel asks for nothing more.
    w.editor->txtSubject->setText(u"目录"_s);
    w.typeAndSelect(u"富文本"_s);
    w.editor->applyEdits();
    QVERIFY(w.composed().richMail());
    QTRY_VERIFY(connect->isEnabled());

    // Set aside, the plain panel's empty mail counts again.
    w.composed().setRichMail(std::nullopt);
    QTRY_VERIFY(!connect->isEnabled());
    QVERIFY(connect->toolTip().contains(u"主题"_s));
}

void TestRichEditor::textPartFollowsTheHtmlUntilEdited()
{
    EditorWindow w;
    QVERIFY(w.open());
    RichEditorWindow* e = w.editor;
    e->txtHtml->setFocus();
    typeText(e->txtHtml, u"第一段"_s);
    QTRY_COMPARE(e->txtText->toPlainText(), u"第一段"_s); // once the typing pauses
    QVERIFY(e->lbTextState->text().isEmpty());

    e->txtText->setFocus();
    e->txtText->moveCursor(QTextCursor::End);
    typeText(e->txtText, u"（手改）"_s);
    e->applyEdits();
    QCOMPARE(e->mail().text, u"第一段（手改）"_s);
    QCOMPARE(e->lbTextState->text(), richeditortext::kTextOutOfStep);
    typeText(e->txtHtml, u"又一句"_s);
    e->applyEdits();
    QCOMPARE(e->txtText->toPlainText(), u"第一段（手改）"_s);

    QTest::mouseClick(e->cmdRemakeText, Qt::LeftButton);
    QCOMPARE(e->txtText->toPlainText(), u"第一段又一句"_s);
    QCOMPARE(e->mail().text, u"第一段又一句"_s);
    QVERIFY(e->lbTextState->text().isEmpty());
}

void TestRichEditor::fieldsAreTheDatabasesAndCheckedAsTyped()
{
    EditorWindow w;
    QVERIFY(w.open());
    RichEditorWindow* e = w.editor;
    const QStringList fields{u"邮件地址"_s, u"公司名称"_s, u"经营范围"_s, u"联系人"_s, u"报价单"_s};
    QStringList listed;
    for (int i = 0; i < e->cboFields->count(); ++i)
        listed << e->cboFields->itemText(i);
    QCOMPARE(listed, fields);
    QCOMPARE(e->cboAttachmentField->count(), fields.size() + 1);
    QCOMPARE(e->cboAttachmentField->itemText(0), richeditortext::kNoAttachmentField);

    e->txtHtml->setFocus();
    typeText(e->txtHtml, u"您好，"_s);
    e->cboFields->setCurrentIndex(3);
    QTest::mouseClick(e->cmdInsertField, Qt::LeftButton);
    typeText(e->txtHtml, u"！"_s);
    e->cboAttachmentField->setCurrentIndex(5);
    e->applyEdits();
    QVERIFY(e->mail().html.contains(u"您好，{联系人}！"_s));
    QCOMPARE(e->mail().attachmentField, u"报价单"_s);
    QVERIFY(e->problems().isEmpty());
    QVERIFY(!e->lbProblems->isVisibleTo(e));

    typeText(e->txtHtml, u"{电话}"_s);
    e->applyEdits();
    QCOMPARE(e->problems().size(), 1);
    QVERIFY2(e->problems()[0].startsWith(u"HTML 正文：第 "_s) &&
                 e->problems()[0].endsWith(u"未知字段 {电话}"_s),
             qPrintable(e->problems()[0]));
    QVERIFY(e->lbProblems->isVisibleTo(e));
}

void TestRichEditor::htmlFileFromElsewhereTellsItsWarnings()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(u"logo.png"_s), onePointPng()));
    const QString page = dir.filePath(u"page.html"_s);
    QVERIFY(
        writeFile(page, QStringLiteral("<html><head><meta charset=\"gbk\"><style>p { color: red; }"
                                       "</style></head><body><p onclick=\"x()\">商品"
                                       "<img src=\"logo.png\"><img src=\"https://ads.test/t.gif\">"
                                       "</p><script>steal()</script></body></html>")
                            .toUtf8()
                            .replace("商品", QByteArray::fromHex("c9ccc6b7"))));
    w.t.dialogs.clear();
    QVERIFY(w.editor->openFile(page));
    QCOMPARE(w.t.dialogs.messages().size(), 1);
    const QString told = w.t.dialogs.messageTexts()[0];
    QVERIFY2(told.contains(u"已删除 2 处脚本"_s) && told.contains(u"https://ads.test/t.gif"_s),
             qPrintable(told));
    const RichMail mail = w.editor->mail();
    QVERIFY(mail.html.contains(u"商品"_s));
    QVERIFY(!mail.html.contains(u"steal"_s));
    QVERIFY(!mail.html.contains(u'{'));
    QCOMPARE(mail.pictures.size(), 1);
    QCOMPARE(mail.pictures[0].data, onePointPng());
    // The warnings stay in view while the mail is edited.
    QVERIFY(w.editor->problems().join(u'\n').contains(u"https://ads.test/t.gif"_s));
    QCOMPARE(w.editor->problems().size(), 2);
}

void TestRichEditor::previewFillsTheChosenRow()
{
    EditorWindow w;
    QVERIFY(w.open());
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(u"q-wang.pdf"_s), "%PDF wang"));
    RichMail mail;
    mail.subject = u"{公司名称}：报价"_s;
    mail.html = u"<p>尊敬的{联系人|客户}：<img src=\"https://ads.test/t.gif\"></p>"_s;
    mail.attachmentField = u"报价单"_s;
    w.editor->setMail(mail);
    // A remote picture in the editor is said, as for a file opened.
    QCOMPARE(w.editor->problems(),
             QStringList{u"远程图片“https://ads.test/t.gif”没有随邮件发送：许多邮件程序默认不显示"
                         u"远程图片。"_s});
    w.editor->showPreview();
    MailPreview* preview = w.editor->preview();
    QVERIFY(preview && preview->isVisible());
    // The row's own file is found in the folder the mail was saved in.
    preview->setMail(w.editor->mail(), dir.path());
    QCOMPARE(preview->lbRows->text(), u"位，共 3 位"_s);

    preview->spnRow->setValue(2); // wang
    QCOMPARE(preview->lbSubject->text(), u"甲公司：报价"_s);
    QCOMPARE(preview->lbFrom->text(), u"特沃林 <sales@tarvolin.test>"_s);
    QCOMPARE(preview->lbTo->text(), u"甲公司 <wang@example.test>"_s);
    QVERIFY(preview->brwHtml->toPlainText().contains(u"尊敬的王经理："_s));
    QCOMPARE(preview->txtText->toPlainText().trimmed(), u"尊敬的王经理："_s);
    QCOMPARE(preview->lstFiles->topLevelItemCount(), 1);
    QCOMPARE(preview->lstFiles->topLevelItem(0)->text(0), u"q-wang.pdf"_s);
    QCOMPARE(preview->lbWarnings->text(), QString());
    // Remote pictures are not fetched.
    QVERIFY(preview->brwHtml
                ->loadResource(QTextDocument::ImageResource, QUrl(u"https://ads.test/t.gif"_s))
                .isNull());

    QTest::mouseClick(preview->cmdPrevious, Qt::LeftButton); // li
    QCOMPARE(preview->lbTo->text(), u"乙电子 <li@example.test>"_s);
    QVERIFY(preview->brwHtml->toPlainText().contains(u"尊敬的客户："_s));
    QCOMPARE(preview->lbWarnings->text(), u"附件不存在：q-li.pdf"_s);
    // Its mail would not go: nothing to test, and no address asked for.
    w.t.dialogs.clear();
    QTest::mouseClick(preview->cmdTestSend, Qt::LeftButton);
    QCOMPARE(preview->lbTestResult->text(), u"此收件人的邮件不会发出：附件不存在：q-li.pdf"_s);
    QVERIFY(w.t.dialogs.shown().isEmpty());

    preview->txtFind->setText(u"ZHAO"_s);
    QTest::mouseClick(preview->cmdFind, Qt::LeftButton);
    QCOMPARE(preview->spnRow->value(), 3);
    QCOMPARE(preview->lbWarnings->text(), u"以下字段对此收件人为空：报价单"_s);

    // An address not in the list: as that address would get it.
    preview->find(u"me@tarvolin.test"_s);
    QCOMPARE(preview->lbTo->text(), u"me@tarvolin.test"_s);
    QCOMPARE(preview->lbSubject->text(), u"：报价"_s);
    QCOMPARE(preview->lbWarnings->text(), u"以下字段对此收件人为空：公司名称、报价单"_s);
}

void TestRichEditor::testSendFromThePreviewArrives()
{
    if (!Aiosmtpd::available())
        QSKIP("aiosmtpd is not installed");
    Aiosmtpd server;
    QVERIFY(server.start());
    EditorWindow w;
    QVERIFY(w.open());
    ui::ServerPanel* panel = w.frm->serverPanel();
    panel->txtSmtpServer->setText(u"127.0.0.1"_s);
    panel->txtPort->setText(QString::number(server.port()));
    panel->txtEmail->setText(u"sales@tarvolin.test"_s);
    RichMail mail;
    mail.subject = u"{公司名称}：报价"_s;
    mail.html = u"<p>尊敬的<b>{联系人|客户}</b>：</p>"_s;
    w.editor->setMail(mail);
    w.editor->showPreview();
    MailPreview* preview = w.editor->preview();
    preview->spnRow->setValue(2);

    w.t.dialogs.clear();
    w.t.dialogs.answerInput(u"me@tarvolin.test"_s);
    QTest::mouseClick(preview->cmdTestSend, Qt::LeftButton);
    // The address asked for offers the sender's own.
    QCOMPARE(w.t.dialogs.shown().size(), 1);
    QCOMPARE(w.t.dialogs.shown()[0].input.defaultText, u"sales@tarvolin.test"_s);
    // The window goes on while the mail goes.
    QCOMPARE(preview->lbTestResult->text(), ui::previewtext::kSending);
    QVERIFY(!preview->cmdTestSend->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(preview->lbTestResult->text(),
                              u"测试邮件已发送到 me@tarvolin.test。"_s, 20000);
    QVERIFY(preview->cmdTestSend->isEnabled());
    QVERIFY(!preview->txtTestLog->toPlainText().isEmpty());

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].value(u"rcpt_tos"_s).toArray(), QJsonArray{u"me@tarvolin.test"_s});
    const QJsonObject described =
        describeMessage(QByteArray::fromBase64(messages[0].value(u"raw"_s).toString().toLatin1()));
    QCOMPARE(described.value(u"subject"_s).toString(), u"甲公司：报价"_s);
    QCOMPARE(described.value(u"to_addr"_s).toString(), u"wang@example.test"_s);
    const QJsonArray parts = messageParts(described);
    QCOMPARE(parts.size(), 3);
    QCOMPARE(parts[1].toObject().value(u"text"_s).toString().trimmed(), u"尊敬的王经理："_s);
    QVERIFY(parts[2].toObject().value(u"text"_s).toString().contains(
        u"font-weight:700;\">王经理</span>"_s));
}

QTEST_MAIN(TestRichEditor)
#include "test_rich_editor.moc"
