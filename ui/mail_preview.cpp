/*
 * Shows a mail as a given recipient would get it, and can send that exact mail to a test address.
 * setMail() takes the mail and fetches the recipient list; the row box, the buttons and the search
 * then choose whom to show. They all end in showRecipient(), which builds the personal copy, fills
 * the views and collects warnings. That copy stays in m_current, which sendTest() hands to the
 * sender; the sender's signals bring back the log and the outcome.
 */
#include "ui/mail_preview.h"

#include "app/app_context.h"
#include "mail/html_text.h"
#include "mail/test_mail_sender.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvolin::ui {

MailBrowser::MailBrowser(QWidget* parent)
    : QTextBrowser(parent)
{
    // A click on a link in the mail neither replaces the preview nor starts a browser.
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

void MailBrowser::setMail(const RichMail& mail)
{
    // Must be set before setHtml(), because laying out the HTML asks loadResource() for the
    // pictures.
    m_pictures = mail.pictures;
    document()->clear();
    if (mail.html.isEmpty())
        setPlainText(mail.text);
    else
        setHtml(mail.html);
}

QVariant MailBrowser::loadResource(int type, const QUrl& name)
{
    // Style sheets and other linked resources get nothing; only pictures are answered.
    if (type != QTextDocument::ImageResource)
        return {};
    if (name.scheme().compare(u"cid", Qt::CaseInsensitive) != 0)
        return {}; // remote pictures are not loaded, nor files of this machine
    // For "cid:logo" the path is "logo". It comes percent-decoded, so "cid:a%40b" looks for the
    // content id "a@b". The comparison is case-sensitive, unlike that of the scheme.
    const QString id = name.path();
    for (const MimeFile& picture : m_pictures) {
        if (picture.contentId != id)
            continue;
        // Bytes already in memory win; the file is read only when there are none. If that fails,
        // the data stays empty and a null image results.
        QByteArray data = picture.data;
        if (data.isEmpty() && !picture.path.isEmpty()) {
            if (Result<QByteArray> read = mime::readFile(picture.path))
                data = *read;
        }
        return QImage::fromData(data);
    }
    return {};
}

MailPreview::MailPreview(AppContext& context, const RichEditorSources& sources, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_context(context)
    , m_sources(sources)
    , m_passwords(context)
    , m_sender(std::make_unique<TestMailSender>())
{
    setObjectName(QStringLiteral("frmMailPreview"));
    setWindowTitle(previewtext::kTitle);
    resize(760, 640);
    if (m_sources.passwords)
        m_passwords.setPasswordBook(m_sources.passwords);

    auto* layout = new QVBoxLayout(this);
    auto* rowBar = new QHBoxLayout;
    rowBar->addWidget(new QLabel(QStringLiteral("收件人：第"), this));
    spnRow = new QSpinBox(this);
    spnRow->setObjectName(QStringLiteral("spnRow"));
    // Rows count from 1 for the user, while m_rows counts from 0; showRow() and find() convert
    // between them.
    spnRow->setMinimum(1);
    rowBar->addWidget(spnRow);
    lbRows = new QLabel(this);
    lbRows->setObjectName(QStringLiteral("lbRows"));
    rowBar->addWidget(lbRows);
    cmdPrevious = new QPushButton(QStringLiteral("上一位"), this);
    cmdPrevious->setObjectName(QStringLiteral("cmdPrevious"));
    cmdNext = new QPushButton(QStringLiteral("下一位"), this);
    cmdNext->setObjectName(QStringLiteral("cmdNext"));
    rowBar->addWidget(cmdPrevious);
    rowBar->addWidget(cmdNext);
    rowBar->addSpacing(16);
    txtFind = new QLineEdit(this);
    txtFind->setObjectName(QStringLiteral("txtFind"));
    txtFind->setPlaceholderText(QStringLiteral("查找邮件地址"));
    rowBar->addWidget(txtFind, 1);
    cmdFind = new QPushButton(QStringLiteral("查找"), this);
    cmdFind->setObjectName(QStringLiteral("cmdFind"));
    rowBar->addWidget(cmdFind);
    layout->addLayout(rowBar);

    auto* headers = new QFormLayout;
    lbSubject = new QLabel(this);
    lbSubject->setObjectName(QStringLiteral("lbSubject"));
    lbFrom = new QLabel(this);
    lbFrom->setObjectName(QStringLiteral("lbFrom"));
    lbTo = new QLabel(this);
    lbTo->setObjectName(QStringLiteral("lbTo"));
    // Plain text keeps markup in a subject or name visible as typed instead of rendering it.
    for (QLabel* label : {lbSubject, lbFrom, lbTo}) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    headers->addRow(QStringLiteral("主题："), lbSubject);
    headers->addRow(QStringLiteral("发件人："), lbFrom);
    headers->addRow(QStringLiteral("收件人："), lbTo);
    layout->addLayout(headers);
    lbWarnings = new QLabel(this);
    lbWarnings->setObjectName(QStringLiteral("lbWarnings"));
    lbWarnings->setTextFormat(Qt::PlainText);
    lbWarnings->setWordWrap(true);
    lbWarnings->setStyleSheet(QStringLiteral("color: #C00000"));
    layout->addWidget(lbWarnings);

    auto* split = new QSplitter(Qt::Vertical, this);
    // The order of creation sets the splitter's indexes: 0 for the HTML, 1 for the text, 2 for the
    // files. The stretch factors below rely on it.
    brwHtml = new MailBrowser(split);
    brwHtml->setObjectName(QStringLiteral("brwHtml"));
    txtText = new QPlainTextEdit(split);
    txtText->setObjectName(QStringLiteral("txtText"));
    txtText->setReadOnly(true);
    lstFiles = new QTreeWidget(split);
    lstFiles->setObjectName(QStringLiteral("lstFiles"));
    lstFiles->setRootIsDecorated(false);
    lstFiles->setHeaderLabels({QStringLiteral("文件"), QStringLiteral("类别")});
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 2);
    split->setStretchFactor(2, 1);
    layout->addWidget(split, 1);

    auto* testBar = new QHBoxLayout;
    cmdTestSend = new QPushButton(previewtext::kTestTitle, this);
    cmdTestSend->setObjectName(QStringLiteral("cmdTestSend"));
    testBar->addWidget(cmdTestSend);
    lbTestResult = new QLabel(this);
    lbTestResult->setObjectName(QStringLiteral("lbTestResult"));
    lbTestResult->setTextFormat(Qt::PlainText);
    lbTestResult->setWordWrap(true);
    testBar->addWidget(lbTestResult, 1);
    layout->addLayout(testBar);
    txtTestLog = new QPlainTextEdit(this);
    txtTestLog->setObjectName(QStringLiteral("txtTestLog"));
    txtTestLog->setReadOnly(true);
    txtTestLog->setMaximumHeight(90);
    layout->addWidget(txtTestLog);

    // The row box is the one place that holds the current row. The buttons only step it, and
    // valueChanged does the showing, so at the first or last row a step changes nothing.
    connect(spnRow, &QSpinBox::valueChanged, this, &MailPreview::showRow);
    connect(cmdPrevious, &QPushButton::clicked, this, [this] { spnRow->stepDown(); });
    connect(cmdNext, &QPushButton::clicked, this, [this] { spnRow->stepUp(); });
    connect(cmdFind, &QPushButton::clicked, this, [this] { find(txtFind->text()); });
    connect(txtFind, &QLineEdit::returnPressed, this, [this] { find(txtFind->text()); });
    connect(cmdTestSend, &QPushButton::clicked, this, &MailPreview::sendTest);
    connect(m_sender.get(), &TestMailSender::transcriptLine, txtTestLog,
            &QPlainTextEdit::appendPlainText);
    // Success and failure are handled alike, since the text tells which it was.
    connect(m_sender.get(), &TestMailSender::finished, this, [this](bool, const QString& text) {
        lbTestResult->setText(text);
        cmdTestSend->setEnabled(true);
    });
}

MailPreview::~MailPreview()
{
    // The sender is destroyed with the other members after this body. Cutting its connections to
    // the window keeps a late finished signal from running the lambda on a half-destroyed object.
    m_sender->disconnect(this);
}

void MailPreview::setMail(const RichMail& mail, const QString& attachmentDirectory)
{
    m_mail = mail;
    m_attachmentDirectory = attachmentDirectory;
    m_rows = m_sources.recipients ? m_sources.recipients() : QList<Recipient>{};
    // Lowering the maximum can change the value and so call showRow() by itself. With signals
    // blocked, the mail is shown once, by the call at the end: if the box stood at 9 and the new
    // list has 4 rows, it moves to 4 and row 4 is shown.
    const QSignalBlocker blocker(spnRow);
    // An empty list still needs a valid range, so the maximum is at least 1 and the box is
    // disabled instead.
    spnRow->setMaximum(std::max<qsizetype>(1, m_rows.size()));
    spnRow->setEnabled(!m_rows.isEmpty());
    cmdPrevious->setEnabled(!m_rows.isEmpty());
    cmdNext->setEnabled(!m_rows.isEmpty());
    lbRows->setText(QStringLiteral("位，共 %1 位").arg(m_rows.size()));
    // With no recipients, the mail's own sender and company stand in as the recipient.
    if (m_rows.isEmpty())
        showRecipient(Recipient{0, mail.sender, mail.company, {}});
    else
        showRow(spnRow->value());
}

void MailPreview::showRow(int row)
{
    if (row < 1 || row > m_rows.size())
        return;
    // Moving the box emits valueChanged, which calls this method again with the values now equal;
    // that second call does the showing.
    if (spnRow->value() != row) {
        spnRow->setValue(row); // shows it
        return;
    }
    showRecipient(m_rows.at(row - 1));
}

void MailPreview::find(const QString& text)
{
    // Takes the first address containing the text, ignoring case. The search starts from the top
    // each time, so repeating it gives the same row.
    const QString wanted = text.trimmed();
    if (wanted.isEmpty())
        return;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).address.contains(wanted, Qt::CaseInsensitive)) {
            // Setting a box to the value it already has emits nothing. The row must then be shown
            // directly, for instance when an earlier search left an address outside the list on
            // display.
            if (spnRow->value() == i + 1)
                showRow(int(i + 1));
            else
                spnRow->setValue(int(i + 1));
            return;
        }
    }
    // Not in the list: the mail as an address of the user's own would get it.
    showRecipient(Recipient{0, wanted, {}, {}});
}

void MailPreview::showRecipient(const Recipient& recipient)
{
    const DatabaseLocation location =
        m_sources.database ? m_sources.database() : DatabaseLocation{};
    Result<RecipientPreview> preview =
        previewRecipient(location, m_mail, recipient, m_attachmentDirectory);
    // Cleared before the result is checked, so that a failure does not leave the previous
    // recipient's files listed.
    lstFiles->clear();
    if (!preview) {
        // Without a current mail sendTest() does nothing, so the mail shown before cannot be sent
        // by mistake.
        m_current.reset();
        lbSubject->clear();
        lbFrom->clear();
        lbTo->setText(recipient.address);
        brwHtml->clear();
        txtText->clear();
        lbWarnings->setText(preview.error().text);
        cmdTestSend->setEnabled(false);
        return;
    }
    m_current = std::move(*preview);
    // Refers into m_current, so it holds only until the next recipient is shown.
    const RichMail& mail = m_current->mail;
    // The two-argument arg() replaces both places in one pass, so a name that itself contains "%2"
    // stays as it is.
    const auto mailbox = [](const QString& name, const QString& address) {
        return name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address);
    };
    lbSubject->setText(mail.subject);
    lbFrom->setText(mailbox(mail.company, mail.sender));
    lbTo->setText(mailbox(mail.toName, mail.toAddress));
    brwHtml->setMail(mail);
    // A mail without a text part shows the text derived from its HTML.
    txtText->setPlainText(mail.text.isEmpty() ? htmlToText(mail.html) : mail.text);
    for (const MimeFile& picture : mail.pictures) {
        auto* item = new QTreeWidgetItem(lstFiles);
        item->setText(0, picture.fileName.isEmpty() ? picture.contentId : picture.fileName);
        item->setText(1, QStringLiteral("图片（正文中）"));
    }
    // The recipient's own file comes after those for everyone.
    const qsizetype own = m_mail.attachments.size();
    for (qsizetype i = 0; i < mail.attachments.size(); ++i) {
        const MimeFile& file = mail.attachments.at(i);
        auto* item = new QTreeWidgetItem(lstFiles);
        item->setText(0, file.fileName.isEmpty() ? QFileInfo(file.path).fileName() : file.fileName);
        item->setText(1, i >= own ? QStringLiteral("附件（此收件人自己的）")
                                  : QStringLiteral("附件（所有收件人）"));
    }

    QStringList warnings;
    if (!m_current->emptyFields.isEmpty()) {
        warnings << QStringLiteral("以下字段对此收件人为空：%1")
                        .arg(m_current->emptyFields.join(QStringLiteral("、")));
    }
    if (!m_current->attachmentProblem.isEmpty())
        warnings << m_current->attachmentProblem;
    warnings << fileProblems(mail);
    // The message is built only to learn whether it can be and how large it gets; the result is
    // then dropped. `built` stays in scope in the else branch, where its size is compared with the
    // limit.
    if (Result<MimeMessage> built = buildMimeMessage(mail, MessageOptions{}); !built) {
        warnings << built.error().text;
    } else if (const qint64 limit = messageSizeLimit(0); built->exceeds(limit)) {
        warnings << sizeWarning(built->size(), limit);
    }
    lbWarnings->setText(warnings.join(u'\n'));
    // Browsing stays possible during a test, but a second test has to wait until the first has
    // finished.
    cmdTestSend->setEnabled(!m_sender->isRunning());
}

void MailPreview::sendTest()
{
    if (!m_current || m_sender->isRunning())
        return;
    // The send would not give this recipient a mail: there is none to test.
    if (!m_current->attachmentProblem.isEmpty()) {
        lbTestResult->setText(QStringLiteral("此收件人的邮件不会发出：") +
                              m_current->attachmentProblem);
        return;
    }
    InputRequest request;
    request.title = previewtext::kTestTitle;
    request.prompt = previewtext::kTestAddressPrompt;
    request.defaultText = m_context.state.strMailFrom;
    // No address means no test; the log and the result of the last one stay on screen.
    const std::optional<QString> address = m_context.dialogs().inputText(request);
    if (!address)
        return;
    const SendSettings settings = m_sources.settings ? m_sources.settings() : SendSettings{};
    // Emptied before the start, so that the log holds only the lines of this test.
    txtTestLog->clear();
    // Sends the copy made for the recipient on display, with their fields filled in, but to the
    // address just entered. If the start fails, the reason is shown and the button stays enabled
    // for another try.
    if (Result<> started = m_sender->start(settings, &m_passwords, m_current->mail, *address);
        !started) {
        lbTestResult->setText(started.error().text);
        return;
    }
    lbTestResult->setText(previewtext::kSending);
    cmdTestSend->setEnabled(false);
}

} // namespace tarvolin::ui
