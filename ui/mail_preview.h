#pragma once

#include "mail/mime_message.h"
#include "mail/recipient_preview.h"
#include "ui/password_prompt.h"
#include "ui/rich_editor_window.h"

#include <QTextBrowser>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace tarvolin {
class TestMailSender;
}

namespace tarvolin::ui {

// The HTML of a mail as a mail program shows it: its pictures from the
// mail's own parts (cid:), nothing from the network.
class MailBrowser final : public QTextBrowser {
    Q_OBJECT
public:
    explicit MailBrowser(QWidget* parent);
    void setMail(const RichMail& mail);
    QVariant loadResource(int type, const QUrl& name) override;

private:
    QList<MimeFile> m_pictures;
};

// The mail as a chosen recipient will receive it: a row of the current
// list (stepped through, or found by its address) or an address typed;
// the subject, From and To, the HTML, the text part, the files with the
// recipient's own; a field that comes out empty, a file that cannot go and
// a message over the size limit said clearly. 发送测试邮件 sends that
// message to an address of the user's.
class MailPreview final : public QWidget {
    Q_OBJECT
public:
    MailPreview(AppContext& context, const RichEditorSources& sources, QWidget* parent = nullptr);
    ~MailPreview() override;

    // The mail (as the editor holds it) and the folder its recipients'
    // own files are named in.
    void setMail(const RichMail& mail, const QString& attachmentDirectory);
    // Shows the mail of row (from 1) of the list.
    void showRow(int row);
    // Finds the first row whose address holds text (letter case aside),
    // else previews the text as an address of its own.
    void find(const QString& text);
    // 发送测试邮件: asks for the address (the sender's offered) and sends.
    void sendTest();
    // The preview shown, when the mail could be filled.
    const std::optional<RecipientPreview>& current() const { return m_current; }
    TestMailSender& testSender() { return *m_sender; }

    QSpinBox* spnRow = nullptr;
    QLabel* lbRows = nullptr;
    QPushButton* cmdPrevious = nullptr;
    QPushButton* cmdNext = nullptr;
    QLineEdit* txtFind = nullptr;
    QPushButton* cmdFind = nullptr;
    QLabel* lbSubject = nullptr;
    QLabel* lbFrom = nullptr;
    QLabel* lbTo = nullptr;
    QLabel* lbWarnings = nullptr;
    MailBrowser* brwHtml = nullptr;
    QPlainTextEdit* txtText = nullptr;
    QTreeWidget* lstFiles = nullptr;
    QPushButton* cmdTestSend = nullptr;
    QLabel* lbTestResult = nullptr;
    QPlainTextEdit* txtTestLog = nullptr;

private:
    void showRecipient(const Recipient& recipient);

    AppContext& m_context;
    RichEditorSources m_sources;
    PromptPasswordSource m_passwords;
    std::unique_ptr<TestMailSender> m_sender;
    RichMail m_mail;
    QString m_attachmentDirectory;
    QList<Recipient> m_rows;
    std::optional<RecipientPreview> m_current;
};

namespace previewtext {
inline const QString kTitle = QStringLiteral("邮件预览");
inline const QString kTestAddressPrompt = QStringLiteral("把测试邮件发送到这个地址：");
inline const QString kTestTitle = QStringLiteral("发送测试邮件");
inline const QString kSending = QStringLiteral("正在发送测试邮件……");
} // namespace previewtext

} // namespace tarvolin::ui
