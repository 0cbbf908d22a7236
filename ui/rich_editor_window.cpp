/*
 * Runs the window in which a mail's HTML body, plain-text part and attachments are edited
 * together. Edits in the boxes reach markModified(), which restarts a short timer; when it fires,
 * applyEdits() collects the mail through mail(), refreshes the text part and the list of problems,
 * and hands the result to the composed mail. Loading goes the other way: openFile() reads a file
 * and setMail() fills the boxes, with m_loading set so that the editor's own writes do not count
 * as edits. The boxes must exist before the fields are read, and the fields before a mail is
 * shown, because setMail() looks up the attachment field and ends in applyEdits().
 */
#include "ui/rich_editor_window.h"

#include "addressbook/address_fields.h"
#include "app/app_context.h"
#include "mail/composed_mail.h"
#include "mail/eml_document.h"
#include "mail/html_text.h"
#include "mail/recipient_messages.h"
#include "mail/recipient_preview.h"
#include "ui/mail_preview.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUuid>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {

// Sizes in KB or MB, as the attachment list shows them.
QString sizeText(qint64 bytes)
{
    // Whole KB rounded up, so a small file does not show as 0: 1536 bytes give (1536 + 1023) /
    // 1024 = 2 KB, and 1 byte gives 1 KB. Only an empty file shows 0 KB.
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    // From 1 MB on, one decimal: 1572864 bytes show as 1.5 MB.
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// A file with a path is measured on disk at the time of the call, so the answer can change between
// calls; one without a path is measured by the bytes held in memory. A path that no longer exists
// counts as 0.
qint64 fileSize(const MimeFile& file)
{
    return file.path.isEmpty() ? file.data.size() : QFileInfo(file.path).size();
}

// Attachments added in this window carry only a path, so their name is taken from it; a name set
// explicitly wins.
QString nameOf(const MimeFile& file)
{
    return file.fileName.isEmpty() ? QFileInfo(file.path).fileName() : file.fileName;
}

// The colours offered by the colour menu, built once on the first call; the reference stays good
// for the life of the program.
const QList<QColor>& swatches()
{
    static const QList<QColor> colours{
        QColor(0x00, 0x00, 0x00), QColor(0x80, 0x80, 0x80), QColor(0xC0, 0x00, 0x00),
        QColor(0xFF, 0x66, 0x00), QColor(0xCC, 0x99, 0x00), QColor(0x00, 0x80, 0x00),
        QColor(0x00, 0x66, 0xCC), QColor(0x00, 0x00, 0x99), QColor(0x80, 0x00, 0x80)};
    return colours;
}

// The HTML box: pictures pasted or dropped into it go to the window, which
// makes them parts of the mail; other content as a QTextEdit takes it.
class PictureTextEdit final : public QTextEdit {
public:
    PictureTextEdit(QWidget* parent, std::function<bool(const QMimeData*)> pictures)
        : QTextEdit(parent)
        , m_pictures(std::move(pictures))
    {
    }

protected:
    // Qt asks this before it lets a drop or paste through, so pictures and URLs have to be
    // accepted here or insertFromMimeData() would not get to see them.
    bool canInsertFromMimeData(const QMimeData* source) const override
    {
        return source->hasImage() || source->hasUrls() || QTextEdit::canInsertFromMimeData(source);
    }
    void insertFromMimeData(const QMimeData* source) override
    {
        if (!m_pictures(source))
            QTextEdit::insertFromMimeData(source);
    }

private:
    // Returns true when it has dealt with the content, even if that ended in an error message;
    // false leaves the content to QTextEdit.
    std::function<bool(const QMimeData*)> m_pictures;
};

} // namespace

// Starts from the rich mail already composed, if there is one, and otherwise from the plain mail
// of the compose panel. Both the context and the composed mail are held by reference and must
// outlive the window.
RichEditorWindow::RichEditorWindow(AppContext& context, ComposedMail& composed,
                                   RichEditorSources sources, QWidget* parent)
    : QMainWindow(parent, Qt::Window)
    , m_context(context)
    , m_composed(composed)
    , m_sources(std::move(sources))
{
    setObjectName(QStringLiteral("frmRichEditor"));
    setWindowTitle(richeditortext::kTitle);
    resize(900, 680);
    // Single shot and restarted by each edit, so applyEdits() runs 300 ms after the last one
    // rather than on every keystroke. It is made before the boxes because the edit handlers and
    // setMail() use it.
    m_update = new QTimer(this);
    m_update->setSingleShot(true);
    m_update->setInterval(300);
    connect(m_update, &QTimer::timeout, this, &RichEditorWindow::applyEdits);
    buildToolbars();
    buildPanes();
    readFields();
    if (m_composed.richMail()) {
        setMail(*m_composed.richMail());
    } else {
        // The plain mail of the compose panel to start from; it becomes the
        // rich mail to send once it is edited here.
        m_loading = true;
        txtSubject->setText(m_context.state.strSubject);
        // Works on a copy, so the panel's own text keeps its line ends; "a\r\nb" goes into the box
        // as "a\nb".
        txtHtml->setPlainText(QString(m_context.state.strMessage).replace(u'\r', QString()));
        txtText->setPlainText(htmlToText(editorHtml()));
        m_loading = false;
    }
    m_modified = false;
}

RichEditorWindow::~RichEditorWindow() = default;

// Null until showPreview() makes a preview, and again after that one is closed. It is defined here
// because the header only forward declares MailPreview, and QPointer needs the whole class to
// convert to it.
MailPreview* RichEditorWindow::preview() const
{
    return m_preview;
}

void RichEditorWindow::buildToolbars()
{
    QToolBar* file = addToolBar(QStringLiteral("文件"));
    file->setObjectName(QStringLiteral("tbFile"));
    actOpen = file->addAction(QStringLiteral("打开…"), this, &RichEditorWindow::open);
    actSave = file->addAction(QStringLiteral("保存"), this, [this] { save(); });
    actSaveAs = file->addAction(QStringLiteral("另存为…"), this, [this] { saveAs(); });
    file->addSeparator();
    actPreview = file->addAction(QStringLiteral("预览…"), this, &RichEditorWindow::showPreview);

    QToolBar* format = addToolBar(QStringLiteral("格式"));
    format->setObjectName(QStringLiteral("tbFormat"));
    actBold = format->addAction(QStringLiteral("粗体"));
    actBold->setCheckable(true);
    actBold->setShortcut(QKeySequence::Bold);
    // triggered comes from the user's action and not from setChecked(), so the handler in
    // buildPanes() that moves the check mark with the cursor does not change the text's format in
    // turn. Merging touches the weight alone and leaves italic, size and colour as they are.
    connect(actBold, &QAction::triggered, this, [this](bool on) {
        QTextCharFormat f;
        f.setFontWeight(on ? QFont::Bold : QFont::Normal);
        txtHtml->mergeCurrentCharFormat(f);
    });
    actItalic = format->addAction(QStringLiteral("斜体"));
    actItalic->setCheckable(true);
    actItalic->setShortcut(QKeySequence::Italic);
    connect(actItalic, &QAction::triggered, this, [this](bool on) {
        QTextCharFormat f;
        f.setFontItalic(on);
        txtHtml->mergeCurrentCharFormat(f);
    });
    cboSize = new QComboBox(format);
    cboSize->setObjectName(QStringLiteral("cboSize"));
    cboSize->setToolTip(QStringLiteral("字号"));
    for (int size : {9, 10, 12, 14, 16, 18, 24, 32})
        cboSize->addItem(QString::number(size), size);
    // Index 1 is 10 points, the size buildPanes() gives the HTML box; the two should be changed
    // together.
    cboSize->setCurrentIndex(1);
    format->addWidget(cboSize);
    // activated is sent for a choice by the user, also when the same size is picked again, which
    // lets one size be applied to several selections in a row.
    connect(cboSize, &QComboBox::activated, this, [this](int index) {
        QTextCharFormat f;
        f.setFontPointSize(cboSize->itemData(index).toInt());
        txtHtml->mergeCurrentCharFormat(f);
        txtHtml->setFocus();
    });
    auto* colour = new QToolButton(format);
    colour->setObjectName(QStringLiteral("cmdColour"));
    colour->setText(QStringLiteral("颜色"));
    colour->setPopupMode(QToolButton::InstantPopup);
    auto* colours = new QMenu(colour);
    for (const QColor& c : swatches()) {
        QPixmap swatch(16, 16);
        swatch.fill(c);
        // The colour is captured by value, since each menu entry needs its own.
        colours->addAction(QIcon(swatch), c.name(), this, [this, c] { setColour(c); });
    }
    colour->setMenu(colours);
    format->addWidget(colour);
    actBullets = format->addAction(QStringLiteral("项目符号"), this, [this] { toggleList(false); });
    actNumbers = format->addAction(QStringLiteral("编号"), this, [this] { toggleList(true); });
    actLink = format->addAction(QStringLiteral("链接…"), this, &RichEditorWindow::insertLink);
    actPicture = format->addAction(QStringLiteral("图片…"), this, &RichEditorWindow::insertPicture);
    format->addSeparator();
    cboFields = new QComboBox(format);
    cboFields->setObjectName(QStringLiteral("cboFields"));
    cboFields->setToolTip(QStringLiteral("地址库的字段"));
    format->addWidget(cboFields);
    cmdInsertField = new QPushButton(QStringLiteral("插入字段"), format);
    cmdInsertField->setObjectName(QStringLiteral("cmdInsertField"));
    format->addWidget(cmdInsertField);
    connect(cmdInsertField, &QPushButton::clicked, this, &RichEditorWindow::insertField);
}

void RichEditorWindow::buildPanes()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* subjectRow = new QHBoxLayout;
    subjectRow->addWidget(new QLabel(QStringLiteral("主题："), central));
    txtSubject = new QLineEdit(central);
    txtSubject->setObjectName(QStringLiteral("txtSubject"));
    subjectRow->addWidget(txtSubject);
    layout->addLayout(subjectRow);

    auto* split = new QSplitter(Qt::Vertical, central);
    // The callback runs insertPictures() first for whatever is pasted or dropped into the box.
    txtHtml = new PictureTextEdit(
        split, [this](const QMimeData* source) { return insertPictures(source); });
    txtHtml->setObjectName(QStringLiteral("txtHtml"));
    txtHtml->setAcceptRichText(true);
    txtHtml->setFontPointSize(10);

    auto* textPane = new QWidget(split);
    auto* textLayout = new QVBoxLayout(textPane);
    textLayout->setContentsMargins(0, 0, 0, 0);
    auto* textHead = new QHBoxLayout;
    textHead->addWidget(new QLabel(QStringLiteral("纯文本部分："), textPane));
    lbTextState = new QLabel(textPane);
    lbTextState->setObjectName(QStringLiteral("lbTextState"));
    lbTextState->setStyleSheet(QStringLiteral("color: #C00000"));
    textHead->addWidget(lbTextState, 1);
    cmdRemakeText = new QPushButton(QStringLiteral("由 HTML 重新生成"), textPane);
    cmdRemakeText->setObjectName(QStringLiteral("cmdRemakeText"));
    textHead->addWidget(cmdRemakeText);
    textLayout->addLayout(textHead);
    txtText = new QPlainTextEdit(textPane);
    txtText->setObjectName(QStringLiteral("txtText"));
    textLayout->addWidget(txtText);

    auto* filesPane = new QWidget(split);
    auto* filesLayout = new QVBoxLayout(filesPane);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    auto* filesHead = new QHBoxLayout;
    filesHead->addWidget(new QLabel(QStringLiteral("附件（发给每位收件人）："), filesPane));
    filesHead->addStretch(1);
    cmdAddAttachment = new QPushButton(QStringLiteral("添加附件…"), filesPane);
    cmdAddAttachment->setObjectName(QStringLiteral("cmdAddAttachment"));
    cmdRemoveAttachment = new QPushButton(QStringLiteral("移除附件"), filesPane);
    cmdRemoveAttachment->setObjectName(QStringLiteral("cmdRemoveAttachment"));
    filesHead->addWidget(cmdAddAttachment);
    filesHead->addWidget(cmdRemoveAttachment);
    filesLayout->addLayout(filesHead);
    lstAttachments = new QTreeWidget(filesPane);
    lstAttachments->setObjectName(QStringLiteral("lstAttachments"));
    lstAttachments->setHeaderLabels(
        {QStringLiteral("文件名"), QStringLiteral("大小"), QStringLiteral("位置")});
    lstAttachments->setRootIsDecorated(false);
    lstAttachments->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    filesLayout->addWidget(lstAttachments);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->addWidget(
        new QLabel(QStringLiteral("每位收件人自己的附件，文件名取自字段："), filesPane));
    cboAttachmentField = new QComboBox(filesPane);
    cboAttachmentField->setObjectName(QStringLiteral("cboAttachmentField"));
    fieldRow->addWidget(cboAttachmentField);
    fieldRow->addStretch(1);
    filesLayout->addLayout(fieldRow);

    // The panes were created as children of the splitter already; adding them in this order fixes
    // their indexes, 0 for the HTML box, 1 for the text pane and 2 for the files, which the
    // stretch factors below rely on.
    split->addWidget(txtHtml);
    split->addWidget(textPane);
    split->addWidget(filesPane);
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 1);
    layout->addWidget(split, 1);
    lbProblems = new QLabel(central);
    lbProblems->setObjectName(QStringLiteral("lbProblems"));
    lbProblems->setWordWrap(true);
    lbProblems->setStyleSheet(QStringLiteral("color: #C00000"));
    lbProblems->setVisible(false);
    layout->addWidget(lbProblems);
    setCentralWidget(central);

    // Connected after the boxes are built, so setting them up raises no edit.
    connect(txtSubject, &QLineEdit::textChanged, this, &RichEditorWindow::markModified);
    connect(txtHtml, &QTextEdit::textChanged, this, &RichEditorWindow::onHtmlChanged);
    connect(txtText, &QPlainTextEdit::textChanged, this, &RichEditorWindow::onTextEdited);
    connect(cmdRemakeText, &QPushButton::clicked, this, &RichEditorWindow::remakeText);
    connect(cmdAddAttachment, &QPushButton::clicked, this, &RichEditorWindow::addAttachment);
    connect(cmdRemoveAttachment, &QPushButton::clicked, this, &RichEditorWindow::removeAttachment);
    connect(cboAttachmentField, &QComboBox::currentIndexChanged, this,
            &RichEditorWindow::markModified);
    // Keeps the two buttons in step with the text at the cursor.
    connect(txtHtml, &QTextEdit::currentCharFormatChanged, this, [this](const QTextCharFormat& f) {
        actBold->setChecked(f.fontWeight() >= QFont::Bold);
        actItalic->setChecked(f.fontItalic());
    });
}

// Fills both field boxes from the active database. When it cannot be read, the built-in names
// stand in and the reason is kept in m_fieldProblem, which applyEdits() shows with the other
// problems.
void RichEditorWindow::readFields()
{
    const DatabaseLocation location =
        m_sources.database ? m_sources.database() : DatabaseLocation{};
    QStringList names = builtInFieldNames();
    if (Result<QStringList> read = templateFieldNames(location))
        names = std::move(*read);
    else
        m_fieldProblem = read.error().text;
    m_knownFields = names;
    const QString chosen = cboAttachmentField->currentText();
    // Clearing and refilling the box changes its index, which would otherwise reach markModified()
    // and count as an edit by the user.
    const QSignalBlocker blocker(cboAttachmentField);
    cboFields->clear();
    cboFields->addItems(names);
    cboAttachmentField->clear();
    cboAttachmentField->addItem(richeditortext::kNoAttachmentField);
    cboAttachmentField->addItems(names);
    // Index 0 is the entry for no field, so only a real field is chosen again; a field that is
    // gone leaves the box on that first entry.
    if (const int index = cboAttachmentField->findText(chosen); index > 0)
        cboAttachmentField->setCurrentIndex(index);
}

// The HTML of the box made ready to be a template. An empty box gives an empty string instead of
// Qt's skeleton page, so callers can test html.isEmpty() to learn whether there is a body at all.
QString RichEditorWindow::editorHtml() const
{
    if (txtHtml->document()->isEmpty())
        return {};
    QString html = txtHtml->toHtml();
    // The editor's own head: a style sheet (whose braces a template would
    // take for fields) and its marker. The one rule that matters, spaces
    // kept as typed, goes on each paragraph instead.
    static const QRegularExpression style(QStringLiteral("<style[^>]*>.*?</style>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression marker(QStringLiteral("<meta name=\"qrichtext\"[^>]*>"));
    html.remove(style);
    html.remove(marker);
    // The rule is taken out before it is put in, so a paragraph that already has it does not get
    // it twice: both <p style="margin:0"> and <p style="white-space:pre-wrap;margin:0"> end as the
    // second form.
    for (const QString& tag : {QStringLiteral("<p style=\""), QStringLiteral("<li style=\"")}) {
        const QString kept = tag + QStringLiteral("white-space:pre-wrap;");
        html.replace(kept, tag);
        html.replace(tag, kept);
    }
    return html;
}

// Built afresh from the boxes at each call, so it is right even while the timer is still waiting.
RichMail RichEditorWindow::mail() const
{
    RichMail mail;
    mail.sender = m_context.state.strMailFrom;
    mail.company = m_context.state.strCompany;
    mail.subject = txtSubject->text();
    mail.html = editorHtml();
    // Until the user edits the text part it is made from the HTML here, and not read from the box,
    // which may lag behind until applyEdits() runs.
    mail.text = m_textEdited ? txtText->toPlainText() : htmlToText(mail.html);
    // Only pictures the HTML still refers to go into the mail. One deleted from the text stays in
    // m_pictures, so an undo that brings back its cid: reference brings back the part as well.
    for (const MimeFile& picture : m_pictures) {
        if (mail.html.contains(QStringLiteral("cid:") + picture.contentId))
            mail.pictures << picture;
    }
    mail.attachments = m_attachments;
    if (cboAttachmentField->currentIndex() > 0)
        mail.attachmentField = cboAttachmentField->currentText();
    return mail;
}

// Replaces everything in the boxes and clears m_modified; a caller whose mail is not yet saved
// must set the flag again afterwards, as openFile() does for an HTML file.
void RichEditorWindow::setMail(const RichMail& mail)
{
    m_loading = true;
    txtSubject->setText(mail.subject);
    m_pictures.clear();
    QTextDocument* document = txtHtml->document();
    for (const MimeFile& picture : mail.pictures) {
        MimeFile kept = picture;
        // A picture known only by its path is read now, because both the display and the mail use
        // its bytes. If reading fails, the picture stays in the list with no data.
        if (kept.data.isEmpty() && !kept.path.isEmpty()) {
            if (Result<QByteArray> read = mime::readFile(kept.path))
                kept.data = *read;
        }
        QImage image;
        image.loadFromData(kept.data);
        // Registered under the same cid: name the HTML uses, and before the HTML is set, so that
        // the box can find the picture when it lays out the text.
        document->addResource(QTextDocument::ImageResource,
                              QUrl(QStringLiteral("cid:") + kept.contentId), image);
        m_pictures << kept;
    }
    if (mail.html.isEmpty())
        txtHtml->setPlainText(mail.text);
    else
        // A line break after the document (as a mail file ends its part)
        // would join the last paragraph, whose spaces are kept, as a space.
        txtHtml->setHtml(mail.html.trimmed());
    // Made from the box and not from mail.html, because Qt rewrites the HTML it is given and later
    // comparisons use the box's version.
    const QString made = htmlToText(editorHtml());
    const auto same = [](QString a, QString b) {
        a.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        b.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        return a.trimmed() == b.trimmed();
    };
    // The text part counts as the user's own only if it differs from what the HTML yields, apart
    // from line ends and outer blanks. "Hi\r\n" beside HTML that yields "Hi" is no difference, so
    // the text goes on following the HTML; "Hello" would be kept as it is.
    m_textEdited = !mail.html.isEmpty() && !mail.text.isEmpty() && !same(mail.text, made);
    txtText->setPlainText(m_textEdited ? mail.text : made);
    m_attachments = mail.attachments;
    showAttachments();
    {
        const QSignalBlocker blocker(cboAttachmentField);
        int index = 0;
        if (!mail.attachmentField.isEmpty()) {
            index = cboAttachmentField->findText(mail.attachmentField);
            if (index < 0) {
                // A field the active database does not have is added to the box, so mail() gives
                // it back instead of losing it. With four entries, the new one gets index 5 - 1 =
                // 4.
                cboAttachmentField->addItem(mail.attachmentField);
                index = cboAttachmentField->count() - 1;
            }
        }
        cboAttachmentField->setCurrentIndex(index);
    }
    m_loading = false;
    m_modified = false;
    // Run at once, not by the timer, so the composed mail and the problems match the new mail when
    // this returns.
    applyEdits();
}

// Does nothing while m_loading is set, which separates the editor's own changes from the user's.
// Starting a running timer begins its 300 ms again.
void RichEditorWindow::markModified()
{
    if (m_loading)
        return;
    m_modified = true;
    m_update->start();
}

// The text part is not remade here; applyEdits() does that once the typing pauses.
void RichEditorWindow::onHtmlChanged()
{
    if (m_loading)
        return;
    markModified();
}

// From the first edit on, the text part stops following the HTML, until remakeText() or a newly
// loaded mail decides otherwise. The m_loading test is vital: applyEdits() writes to this box
// itself, and without the test that write would set the flag.
void RichEditorWindow::onTextEdited()
{
    if (m_loading)
        return;
    m_textEdited = true;
    markModified();
}

// Drops the user's own text. The flag has to be cleared first, since mail() chooses the source of
// the text by it.
void RichEditorWindow::remakeText()
{
    m_textEdited = false;
    markModified();
    applyEdits();
}

// Called by the timer and directly by commands that need the result at once; stopping the timer
// keeps a waiting run from repeating the work. It does not touch m_modified, so it can run for a
// mail that was just loaded.
void RichEditorWindow::applyEdits()
{
    m_update->stop();
    const RichMail current = mail();
    // Written only when the text differs, as setPlainText() would reset the cursor and scroll
    // position of the box.
    if (!m_textEdited && txtText->toPlainText() != current.text) {
        m_loading = true;
        txtText->setPlainText(current.text);
        m_loading = false;
    }
    const bool outOfStep = m_textEdited && !current.html.isEmpty() &&
                           current.text.trimmed() != htmlToText(current.html).trimmed();
    lbTextState->setText(outOfStep ? richeditortext::kTextOutOfStep : QString());

    // The list is rebuilt from nothing on each run, so a problem goes away once its cause is
    // mended. Problems are only shown here; they do not stop the mail from being handed on or
    // saved.
    m_problems.clear();
    if (!m_fieldProblem.isEmpty())
        m_problems << m_fieldProblem;
    if (Result<RichMailTemplates> parsed = RichMailTemplates::parse(current, m_knownFields);
        !parsed)
        m_problems << parsed.error().text;
    m_problems << fileProblems(current);
    m_problems << m_htmlWarnings;
    // Pictures from the web pasted in: said as for an HTML file opened.
    if (Result<PreparedHtml> prepared = prepareHtml(current.html, QString())) {
        m_problems << prepared->warnings;
        // Only the names of these pictures are used, for the message; they are not added to
        // m_pictures.
        for (const MimeFile& picture : prepared->pictures) {
            m_problems << QStringLiteral("图片“%1”不会随邮件发送：请删除它，再用“图片…”插入。")
                              .arg(picture.fileName);
        }
    } else
        m_problems << prepared.error().text;
    // The warnings kept from an opened HTML file can turn up again when the same HTML is checked
    // here.
    m_problems.removeDuplicates();
    // An estimate, with two bytes for each character of text and a third more for files, as base64
    // turns 3 bytes into 4: a 3000000-byte picture counts as 4000000. A mail exactly at the limit
    // gives no warning.
    qint64 size = (current.html.size() + current.text.size()) * 2;
    for (const MimeFile& file : current.pictures + current.attachments)
        size += fileSize(file) * 4 / 3;
    if (const qint64 limit = messageSizeLimit(0); size > limit)
        m_problems << sizeWarning(size, limit);
    lbProblems->setText(m_problems.join(u'\n'));
    lbProblems->setVisible(!m_problems.isEmpty());
    // The folder of the mail's file, or none for a mail that has not been saved as .eml.
    m_composed.setFolder(m_path.isEmpty() ? QString() : QFileInfo(m_path).absolutePath());
    m_composed.setRichMail(current);
}

// Rows are in the order of m_attachments, and removeAttachment() uses the row as an index into it;
// sorting the list would break that.
void RichEditorWindow::showAttachments()
{
    lstAttachments->clear();
    for (const MimeFile& file : m_attachments) {
        auto* item = new QTreeWidgetItem(lstAttachments);
        item->setText(0, nameOf(file));
        item->setText(1, sizeText(fileSize(file)));
        item->setText(2, file.path.isEmpty() ? QStringLiteral("（邮件中）") : file.path);
    }
}

void RichEditorWindow::setColour(const QColor& colour)
{
    QTextCharFormat f;
    f.setForeground(colour);
    // Colours the selection, or the text typed next when nothing is selected.
    txtHtml->mergeCurrentCharFormat(f);
}

void RichEditorWindow::toggleList(bool numbered)
{
    QTextCursor cursor = txtHtml->textCursor();
    const QTextListFormat::Style style =
        numbered ? QTextListFormat::ListDecimal : QTextListFormat::ListDisc;
    if (QTextList* list = cursor.currentList(); list && list->format().style() == style) {
        // The same list again: the paragraph leaves it.
        QTextBlockFormat block = cursor.blockFormat();
        list->remove(cursor.block());
        block.setIndent(0);
        cursor.setBlockFormat(block);
        return;
    }
    // No list here, or one of the other kind: a new list is made, so a bulleted paragraph turns
    // into a numbered one in a single step.
    QTextListFormat format;
    format.setStyle(style);
    cursor.createList(format);
}

void RichEditorWindow::insertLink()
{
    InputRequest request;
    request.title = QStringLiteral("插入链接");
    request.prompt = QStringLiteral("链接地址（http://、https:// 或 mailto:）：");
    request.defaultText = QStringLiteral("https://");
    const std::optional<QString> answer = m_context.dialogs().inputText(request);
    if (!answer)
        return;
    const QString url = answer->trimmed();
    const QString scheme = QUrl(url).scheme().toLower();
    // An address typed without a scheme has an empty one and is refused too.
    if (scheme != u"http" && scheme != u"https" && scheme != u"mailto") {
        m_context.dialogs().reportError(
            QStringLiteral("插入链接出错："),
            QStringLiteral("“%1”不是 http、https 或 mailto 链接。").arg(url));
        return;
    }
    QTextCursor cursor = txtHtml->textCursor();
    QTextCharFormat f;
    f.setAnchor(true);
    f.setAnchorHref(url);
    f.setForeground(QColor(0x00, 0x66, 0xCC));
    f.setFontUnderline(true);
    // Selected text keeps its words and gains the link; with no selection the address itself
    // becomes the linked text.
    if (cursor.hasSelection())
        cursor.mergeCharFormat(f);
    else
        cursor.insertText(url, f);
}

void RichEditorWindow::insertPicture()
{
    FileDialogRequest request;
    request.title = QStringLiteral("插入图片");
    request.filter = QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.bmp)");
    request.fileMustExist = true;
    if (const std::optional<QString> path = m_context.dialogs().openFile(request))
        insertPictureFile(*path);
}

bool RichEditorWindow::insertPictureFile(const QString& path)
{
    Result<QByteArray> data = mime::readFile(path);
    if (!data) {
        m_context.dialogs().reportError(
            QStringLiteral("插入图片出错："),
            QStringLiteral("图片“%1”无法读取：%2").arg(path, data.error().text));
        return false;
    }
    return insertPictureData(*data, QFileInfo(path).fileName(), path);
}

// The decoded image serves to check the bytes and to show the picture, while the mail gets the
// bytes as given, so a JPEG is not encoded again. where is used only in the error message.
bool RichEditorWindow::insertPictureData(const QByteArray& data, const QString& fileName,
                                         const QString& where)
{
    QImage image;
    if (!image.loadFromData(data)) {
        m_context.dialogs().reportError(QStringLiteral("插入图片出错："),
                                        QStringLiteral("“%1”不是可以显示的图片。").arg(where));
        return false;
    }
    MimeFile picture;
    picture.data = data;
    picture.fileName = fileName;
    picture.mimeType = mime::mimeTypeFor(picture.fileName, picture.data);
    // A new id for each insertion, so the same file inserted twice makes two separate parts.
    picture.contentId = QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("@tarvolin");
    m_pictures << picture;
    const QString name = QStringLiteral("cid:") + picture.contentId;
    // The part and the resource are in place before the image goes into the text, so the change it
    // raises already finds both.
    txtHtml->document()->addResource(QTextDocument::ImageResource, QUrl(name), image);
    QTextImageFormat format;
    format.setName(name);
    txtHtml->textCursor().insertImage(format);
    return true;
}

bool RichEditorWindow::insertPictures(const QMimeData* source)
{
    if (source->hasImage()) {
        // A picture copied from another program: sent as PNG.
        const QImage image = qvariant_cast<QImage>(source->imageData());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // Numbered by the pictures held so far, including ones since deleted from the text: with
        // two held, the new one is 图片3.png.
        insertPictureData(bytes, QStringLiteral("图片%1.png").arg(m_pictures.size() + 1),
                          QStringLiteral("粘贴的图片"));
        // True even if the insertion failed: the user has been told, and the box should not try
        // the content again.
        return true;
    }
    // URLs that come with HTML are a piece of a page and are left to the box.
    if (!source->hasUrls() || source->hasHtml())
        return false;
    // Picture files dropped or pasted: each becomes a picture of the mail.
    QStringList paths;
    for (const QUrl& url : source->urls()) {
        // One URL that is not a local file turns the whole lot down. The paths are gathered first
        // so that this happens before any picture is inserted.
        if (!url.isLocalFile())
            return false;
        paths << url.toLocalFile();
    }
    for (const QString& path : paths)
        insertPictureFile(path);
    return true;
}

void RichEditorWindow::addAttachment()
{
    FileDialogRequest request;
    request.title = QStringLiteral("添加附件");
    request.filter = QStringLiteral("所有文件 (*)");
    request.fileMustExist = true;
    const std::optional<QString> path = m_context.dialogs().openFile(request);
    if (!path)
        return;
    MimeFile file;
    // Only the path is stored, not the contents. It is made absolute so that it does not depend on
    // the working directory later on.
    file.path = QFileInfo(*path).absoluteFilePath();
    if (const QString why = whyUnreadable(file.path); !why.isEmpty()) {
        m_context.dialogs().reportError(QStringLiteral("添加附件出错："),
                                        QStringLiteral("附件“%1”无法读取：%2").arg(file.path, why));
        return;
    }
    m_attachments << file;
    showAttachments();
    // markModified() records the edit and starts the timer; applyEdits() then does the work at
    // once and stops it again.
    markModified();
    applyEdits();
}

void RichEditorWindow::removeAttachment()
{
    const int row = lstAttachments->indexOfTopLevelItem(lstAttachments->currentItem());
    // With no current row the index is -1, and nothing is removed.
    if (row < 0 || row >= m_attachments.size())
        return;
    m_attachments.removeAt(row);
    showAttachments();
    markModified();
    applyEdits();
}

void RichEditorWindow::insertField()
{
    if (cboFields->currentText().isEmpty())
        return;
    // A field called Name goes in as {Name}, the form a template reads; selected text is replaced
    // by it.
    txtHtml->textCursor().insertText(QStringLiteral("{%1}").arg(cboFields->currentText()));
    txtHtml->setFocus();
}

bool RichEditorWindow::maySetAside()
{
    if (!m_modified)
        return true;
    switch (
        m_context.dialogs().askYesNoCancel(richeditortext::kSaveQuestion, MessageIcon::Question)) {
    // A save that fails, or a file dialog that is cancelled, counts as a cancel, so the edits are
    // not lost.
    case MessageAnswer::Yes:
        return save();
    case MessageAnswer::No:
        return true;
    // Cancel, or the question closed without an answer.
    default:
        return false;
    }
}

void RichEditorWindow::open()
{
    if (!maySetAside())
        return;
    FileDialogRequest request;
    request.title = richeditortext::kOpenTitle;
    request.filter = richeditortext::kOpenFilter;
    request.fileMustExist = true;
    if (const std::optional<QString> path = m_context.dialogs().openFile(request))
        openFile(*path);
}

// Does not ask about unsaved edits; open() does that through maySetAside() before it calls this. A
// file that cannot be read leaves the current mail as it was.
bool RichEditorWindow::openFile(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    const QString title = QStringLiteral("打开文件出错：");
    if (suffix == u"tvl") {
        // A plain mail: the compose panel's own document, sent as it is.
        m_update->stop();
        m_composed.setRichMail(std::nullopt);
        m_modified = false;
        if (m_sources.openPlain)
            m_sources.openPlain(path);
        close();
        return true;
    }
    if (suffix == u"html" || suffix == u"htm") {
        Result<PreparedHtml> prepared = openHtmlFile(path);
        if (!prepared) {
            m_context.dialogs().reportError(title, prepared.error().text);
            return false;
        }
        RichMail mail;
        // The subject already typed is kept, while attachments and the attachment field are
        // cleared by setMail().
        mail.subject = txtSubject->text();
        mail.html = prepared->html;
        mail.pictures = prepared->pictures;
        // The warnings and the path are set before setMail(), whose applyEdits() reads both. With
        // the path empty, save() asks for a name and does not write over an earlier .eml file.
        m_htmlWarnings = prepared->warnings;
        m_path.clear();
        setMail(mail);
        // Set after setMail(), which clears it: the page has not been saved as a mail yet.
        m_modified = true;
        if (!prepared->warnings.isEmpty())
            m_context.dialogs().inform(prepared->warnings.join(u'\n'), MessageIcon::Exclamation);
        return true;
    }
    Result<EmlDocument> document = readEmlFile(path);
    if (!document) {
        m_context.dialogs().reportError(title, document.error().text);
        return false;
    }
    m_htmlWarnings.clear();
    // Set before setMail(), since applyEdits() takes the mail's folder from it.
    m_path = path;
    m_composed.setFolder(QFileInfo(path).absolutePath());
    setMail(document->mail);
    setWindowTitle(richeditortext::kTitle + QStringLiteral(" - ") + QFileInfo(path).fileName());
    return true;
}

bool RichEditorWindow::save()
{
    if (m_path.isEmpty())
        return saveAs();
    return saveFile(m_path);
}

bool RichEditorWindow::saveAs()
{
    FileDialogRequest request;
    request.title = richeditortext::kSaveTitle;
    request.filter = richeditortext::kSaveFilter;
    request.confirmOverwrite = true;
    request.defaultSuffix = QStringLiteral("eml");
    request.initialPath = m_path;
    const std::optional<QString> path = m_context.dialogs().saveFile(request);
    // A cancelled dialog gives false, the same as a failed save, which maySetAside() relies on.
    return path && saveFile(*path);
}

bool RichEditorWindow::saveFile(const QString& path)
{
    const QString title = QStringLiteral("保存文件出错：");
    // The save dialog's filter does not keep a user from typing another suffix, so it is checked
    // here, in any letter case.
    if (QFileInfo(path).suffix().compare(u"tvl", Qt::CaseInsensitive) == 0) {
        m_context.dialogs().reportError(title, richeditortext::kTvlRefused);
        return false;
    }
    // Brings the composed mail and the text box up to date with what is about to be written.
    applyEdits();
    if (Result<> written = writeEmlFile(path, mail()); !written) {
        m_context.dialogs().reportError(title, written.error().text);
        return false;
    }
    // The path and the flag change only after the file is written, so a failed save leaves the
    // mail unsaved under its old name.
    m_path = path;
    // applyEdits() ran above with the old path, so the folder is set again for the new one.
    m_composed.setFolder(QFileInfo(path).absolutePath());
    m_modified = false;
    setWindowTitle(richeditortext::kTitle + QStringLiteral(" - ") + QFileInfo(path).fileName());
    return true;
}

void RichEditorWindow::showPreview()
{
    applyEdits();
    if (!m_preview) {
        m_preview = new MailPreview(m_context, m_sources, this);
        // A closed preview deletes itself, which turns the QPointer null, and the next call makes
        // a new one; a preview still open is reused with the current mail.
        m_preview->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_preview->setMail(mail(), m_path.isEmpty() ? QString() : QFileInfo(m_path).absolutePath());
    m_preview->show();
    m_preview->raise();
}

void RichEditorWindow::closeEvent(QCloseEvent* event)
{
    if (!maySetAside()) {
        event->ignore();
        return;
    }
    // Answering No declines only the file. Edits made in the last 300 ms still have to reach the
    // composed mail, which outlives this window and is what gets sent.
    if (m_update->isActive())
        applyEdits();
    event->accept();
}

} // namespace tarvolin::ui
