#include "ui/compose_panel.h"

#include "app/app_context.h"
#include "app/conversions.h"
#include "mail/composed_mail.h"
#include "mail/mail_document.h"
#include "settings/commercial_settings.h"
#include "ui/commercial_dialog.h"
#include "ui/enter_key.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <exception>

namespace tarvolin::ui {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// The wait cursor over the whole application while a document is read.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The subject as the box can hold it: at most its limit of UTF-16 units,
// never ending in half of a character outside the basic plane.
QString subjectForBox(const QString& subject, int limit)
{
    QString cut = subject.left(limit);
    if (cut.size() < subject.size() && !cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

// A mail body as the text box takes it: each CR LF is one line break.
QString bodyForBox(const QString& body)
{
    return QString(body).replace(kCrLf, QStringLiteral("\n"));
}

} // namespace

ComposePanel::ComposePanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("pic3"));

    Label4_1 = makeLabel(this, QStringLiteral("Label4(1)"), QStringLiteral("主题："),
                         twipsRect(300, 195, 900, 270));
    txtSubject =
        makeLineEdit(this, QStringLiteral("txtSubject"), 50, twipsRect(1200, 150, 8250, 330));
    Label4_2 = makeLabel(this, QStringLiteral("Label4(2)"), QStringLiteral("内   容"),
                         twipsRect(300, 645, 900, 270));
    txtMessage = new QPlainTextEdit(this);
    txtMessage->setObjectName(QStringLiteral("txtMessage"));
    txtMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtMessage->setGeometry(twipsRect(1200, 600, 8250, 3660));

    cmdNewMail = makePictureButton(this, QStringLiteral("cmdNewMail"), QStringLiteral("new-mail"),
                                   QStringLiteral("新建邮件"), twipsRect(1200, 4410, 1080, 450));
    cmdOpenMail = makePictureButton(this, QStringLiteral("cmdOpenMail"), QStringLiteral("open"),
                                    QStringLiteral("打开邮件"), twipsRect(2430, 4410, 1080, 450));
    cmdSaveMail = makePictureButton(this, QStringLiteral("cmdSaveMail"), QStringLiteral("save"),
                                    QStringLiteral("保存邮件"), twipsRect(3660, 4410, 1080, 450));
    cmdSaveMail->setEnabled(false);
    cmdRichEditor = new QPushButton(QStringLiteral("富文本编辑…"), this);
    cmdRichEditor->setObjectName(QStringLiteral("cmdRichEditor"));
    cmdRichEditor->setGeometry(twipsRect(4890, 4410, 1200, 450));
    // Under the body's caption, the one free place of the panel.
    lbRichMail =
        makeLabel(this, QStringLiteral("lbRichMail"), QString(), twipsRect(300, 1005, 870, 1200));
    lbRichMail->setWordWrap(true);
    lbRichMail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_composed = new ComposedMail(this);
    connect(cmdRichEditor, &QPushButton::clicked, this, [this] { openRichEditor(); });
    connect(m_composed, &ComposedMail::richMailChanged, this, [this] {
        lbRichMail->setText(m_composed->richMail() ? QStringLiteral("发送时使用富文本邮件")
                                                   : QString());
    });
    chkCommercial = makeCheckBox(this, QStringLiteral("chkCommercial"), QStringLiteral("广告邮件"),
                                 twipsRect(6240, 4485, 1170, 300));
    chkCommercial->setToolTip(QStringLiteral(
        "商业广告邮件: 发送前检查主题的“广告”标识、页脚和退订地址, 并加上 List-Unsubscribe"));
    chkCommercial->setChecked(readCommercialMark(m_context.settings()));
    cmdCommercial = makeTextButton(this, QStringLiteral("cmdCommercial"),
                                   QStringLiteral("广告设置…"), twipsRect(7470, 4410, 1200, 450));
    connect(chkCommercial, &QCheckBox::toggled, this, [this](bool marked) {
        if (const Result<> saved = saveCommercialMark(m_context.settings(), marked); !saved)
            m_context.dialogs().reportError(commercialtext::kSaveError, saved.error().text);
    });
    connect(cmdCommercial, &QPushButton::clicked, this, &ComposePanel::cmdCommercial_Click);

    selectAllOnFocus(txtSubject);
    connect(txtSubject, &QLineEdit::textChanged, this, &ComposePanel::txtSubject_Change);
    connect(txtMessage, &QPlainTextEdit::textChanged, this, &ComposePanel::txtMessage_Change);
    connect(cmdNewMail, &QPushButton::clicked, this, &ComposePanel::cmdNewMail_Click);
    connect(cmdOpenMail, &QPushButton::clicked, this, &ComposePanel::cmdOpenMail_Click);
    connect(cmdSaveMail, &QPushButton::clicked, this, [this] { cmdSaveMail_Click(); });

    // Enter in a filled subject moves on to the body; in an empty one it
    // reaches the box (and does nothing there).
    onEnterKey(txtSubject, [this] {
        if (txtSubject->text().isEmpty())
            return false;
        txtMessage->setFocus();
        return true;
    });
}

CommercialDialog* ComposePanel::commercialDialog() const
{
    return m_commercialDialog;
}

void ComposePanel::cmdCommercial_Click()
{
    if (m_commercialDialog)
        m_commercialDialog->close();
    UserSettings& store = m_context.settings();
    m_commercialDialog = new CommercialDialog(
        m_context.dialogs(), readCommercialSettings(store), m_context.state.strMailFrom,
        [&store](const CommercialSettings& settings) {
            return saveCommercialSettings(store, settings);
        },
        this);
    m_commercialDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_commercialDialog->setWindowFlag(Qt::Window);
    m_commercialDialog->show();
}

QString ComposePanel::messageText() const
{
    // The raw text keeps every character as typed (toPlainText would turn
    // no-break spaces into spaces); blocks are separated by U+2029.
    QString text = txtMessage->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, kCrLf);
    return text;
}

void ComposePanel::txtSubject_Change()
{
    m_context.state.blnMailChanged = true;
    cmdSaveMail->setEnabled(true);
    emit connectRuleInputChanged();
    m_context.state.strSubject = txtSubject->text();
}

void ComposePanel::txtMessage_Change()
{
    // QPlainTextEdit also reports a change when its text is set to what it
    // already holds; only a real change of the text counts. strMessage,
    // which only this handler writes, holds the text as of the last change.
    QString text = messageText();
    if (text == m_context.state.strMessage)
        return;
    m_context.state.blnMailChanged = true;
    cmdSaveMail->setEnabled(true);
    emit connectRuleInputChanged();
    m_context.state.strMessage = std::move(text);
}

void ComposePanel::endAsUnchanged()
{
    txtSubject->setFocus();
    cmdSaveMail->setEnabled(false);
    m_context.state.blnMailChanged = false;
}

bool ComposePanel::saveBeforeDiscarding()
{
    if (!m_context.state.blnMailChanged)
        return true;
    if (!m_context.dialogs().askYesNo(composetext::kSaveQuestion, MessageIcon::Information))
        return true;
    return cmdSaveMail_Click();
}

void ComposePanel::cmdNewMail_Click()
{
    try {
        if (!saveBeforeDiscarding())
            return;
        // The rich mail goes too, its editor asking about its own edits.
        if (m_richEditor && !m_richEditor->close())
            return;
        m_composed->setRichMail(std::nullopt);
        txtSubject->setText(QString());
        txtMessage->setPlainText(QString());
        m_context.state.strMailFile.clear();
        endAsUnchanged();
    } catch (const std::exception& error) {
        m_context.dialogs().reportError(composetext::kNewMailError,
                                        QString::fromLocal8Bit(error.what()));
    }
}

void ComposePanel::cmdOpenMail_Click()
{
    if (!saveBeforeDiscarding())
        return;
    FileDialogRequest request;
    request.title = composetext::kOpenTitle;
    request.filter = composetext::kFilter;
    request.initialPath = m_dialogFileName;
    request.fileMustExist = true;
    if (const std::optional<QString> path = m_context.dialogs().openFile(request)) {
        m_dialogFileName = *path;
        OpenEmail(*path);
    }
    endAsUnchanged();
}

bool ComposePanel::cmdSaveMail_Click()
{
    if (saveMail() == SaveOutcome::Failed) {
        // The edits are not on disk: they stay marked as unsaved, so that
        // New and Open still ask before discarding them.
        txtSubject->setFocus();
        return false;
    }
    endAsUnchanged();
    return true;
}

ComposePanel::SaveOutcome ComposePanel::saveMail()
{
    AppState& state = m_context.state;
    if (!state.strMailFile.isEmpty())
        return SaveMailFile(state.strMailFile) ? SaveOutcome::Written : SaveOutcome::Failed;
    m_dialogFileName = txtSubject->text();
    FileDialogRequest request;
    request.title = composetext::kSaveTitle;
    request.filter = composetext::kFilter;
    request.initialPath = m_dialogFileName;
    request.confirmOverwrite = true;
    request.defaultSuffix = composetext::kSuffix;
    const std::optional<QString> path = m_context.dialogs().saveFile(request);
    if (!path)
        return SaveOutcome::Cancelled;
    m_dialogFileName = *path;
    // A document that could not be written does not become the current
    // one: the next Save asks for a place again.
    if (!SaveMailFile(*path))
        return SaveOutcome::Failed;
    state.strMailFile = *path;
    return SaveOutcome::Written;
}

bool ComposePanel::queryClose()
{
    if (m_richEditor && m_richEditor->isVisible() && !m_richEditor->close())
        return false;
    if (!m_context.state.blnMailChanged)
        return true;
    switch (
        m_context.dialogs().askYesNoCancel(composetext::kSaveQuestion, MessageIcon::Information)) {
    case MessageAnswer::No:
        return true;
    case MessageAnswer::Yes:
        if (saveMail() == SaveOutcome::Written) {
            endAsUnchanged();
            return true;
        }
        txtSubject->setFocus();
        return false;
    default:
        return false;
    }
}

bool ComposePanel::SaveMailFile(const QString& path)
{
    QString error;
    if (writeMailDocumentFile(path, {txtSubject->text(), messageText()}, &error))
        return true;
    m_context.dialogs().inform(composetext::kSaveFailed + kCrLf + error, MessageIcon::Information);
    return false;
}

void ComposePanel::OpenEmail(const QString& path)
{
    const QString trimmed = trimSpaces(path);
    AppState& state = m_context.state;
    MailDocument document;
    {
        const WaitCursor wait;
        QByteArray bytes;
        QString error;
        if (!readMailDocumentFile(trimmed, &bytes, &error)) {
            m_context.dialogs().inform(composetext::kOpenFailed + kCrLf + error + kCrLf + kCrLf +
                                           trimmed,
                                       MessageIcon::Information);
            return;
        }
        document = decodeMailDocument(bytes);
        state.strMailFile = trimmed;
        txtSubject->setText(subjectForBox(document.subject, txtSubject->maxLength()));
        txtMessage->setPlainText(bodyForBox(document.body));
    }
    state.blnMailChanged = false;
    // A plain mail opened is the one to send.
    m_composed->setRichMail(std::nullopt);
}

RichEditorWindow* ComposePanel::openRichEditor()
{
    if (!m_richEditor) {
        RichEditorSources sources = m_richSources;
        if (!sources.openPlain)
            sources.openPlain = [this](const QString& path) {
                // As the panel's own Open: its unsaved edits asked about first.
                if (!saveBeforeDiscarding())
                    return;
                OpenEmail(path);
                endAsUnchanged();
            };
        m_richEditor = new RichEditorWindow(m_context, *m_composed, std::move(sources), this);
        m_richEditor->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_richEditor->show();
    m_richEditor->raise();
    m_richEditor->activateWindow();
    return m_richEditor;
}

} // namespace tarvolin::ui
