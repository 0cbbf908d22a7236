#pragma once

#include "app/dialog_service.h"
#include "ui/rich_editor_window.h"

#include <QFrame>
#include <QPointer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tarvolin {
class AppContext;
class ComposedMail;
} // namespace tarvolin

namespace tarvolin::ui {

class CommercialDialog;

// pic3, mail editing: the subject, the body and the buttons New, Open and Save.
class ComposePanel final : public QFrame {
    Q_OBJECT
public:
    ComposePanel(AppContext& context, QWidget* parent);

    // Reads the mail document at path (spaces around it removed) into the
    // two boxes, makes it the current document and clears the changed flag.
    // Reports its own failures and then changes nothing.
    void OpenEmail(const QString& path);
    // Writes the mail in the two boxes as a document to path, replacing the
    // file only once the whole document is written. Reports its own
    // failures; returns false after such a report.
    bool SaveMailFile(const QString& path);

    // The body as the mail has it: the text of txtMessage with CR LF line breaks.
    QString messageText() const;

    // The Click events of the three buttons.
    void cmdNewMail_Click();
    void cmdOpenMail_Click();
    // Returns false when a document was to be written and the write failed.
    bool cmdSaveMail_Click();

    // Before the window closes: an open rich editor asks about its own
    // unsaved edits first (its Cancel keeps the window). Then, when the
    // mail holds unsaved edits, asks the
    // question of New with a Cancel button besides. Yes saves as Save does,
    // No discards the edits, Cancel keeps them. Returns true when the window
    // may close: the edits were saved or discarded. A Save dialog cancelled
    // or a write that failed keeps the edits, marked as unsaved.
    bool queryClose();

    QLineEdit* txtSubject = nullptr;
    QPlainTextEdit* txtMessage = nullptr;
    QPushButton* cmdNewMail = nullptr;
    QPushButton* cmdOpenMail = nullptr;
    QPushButton* cmdSaveMail = nullptr;
    QLabel* Label4_1 = nullptr;
    QLabel* Label4_2 = nullptr;
    // 富文本编辑…: the rich editor, and the line that says a rich mail is
    // the one the send takes.
    QPushButton* cmdRichEditor = nullptr;
    QLabel* lbRichMail = nullptr;

    // The rich mail of the editor, when there is one: the send takes it.
    ComposedMail& composedMail() const { return *m_composed; }
    // What the editor and its preview take from the main window.
    void setRichEditorSources(RichEditorSources sources) { m_richSources = std::move(sources); }
    // Opens the rich editor (or brings the open one to the front).
    RichEditorWindow* openRichEditor();
    RichEditorWindow* richEditor() const { return m_richEditor; }

    // 广告邮件: the mail is commercial (kept in the per-user store), and
    // 广告设置…, which opens the footer and refusal address.
    QCheckBox* chkCommercial = nullptr;
    QPushButton* cmdCommercial = nullptr;
    void cmdCommercial_Click();
    // The settings window 广告设置… opened, while it is open.
    CommercialDialog* commercialDialog() const;

signals:
    void connectRuleInputChanged();

private:
    enum class SaveOutcome { Written, Cancelled, Failed };

    void txtSubject_Change();
    void txtMessage_Change();
    // Asks whether to save unsaved edits and saves on Yes. Returns false
    // when the save was asked for and failed: the edits are then kept.
    bool saveBeforeDiscarding();
    // Writes the mail to the current document, or to a place the Save
    // dialog asks for; changes neither the flag nor the Save button.
    SaveOutcome saveMail();
    // Puts the panel into the unchanged state: focus in the subject, Save off.
    void endAsUnchanged();

    AppContext& m_context;
    ComposedMail* m_composed = nullptr;
    RichEditorSources m_richSources;
    QPointer<RichEditorWindow> m_richEditor;

    QPointer<CommercialDialog> m_commercialDialog;
    // The file name the file dialog last held, offered by the next dialog.
    QString m_dialogFileName;
};

namespace composetext {
inline const QString kSaveQuestion = QStringLiteral("邮件已经修改过，是否需要保存。");
inline const QString kNewMailError = QStringLiteral("添加新邮件错误!    ");
inline const QString kOpenTitle = QStringLiteral("打开 邮件格式");
inline const QString kSaveTitle = QStringLiteral("保存为 Tvl 格式");
inline const QString kFilter = qtFileFilter(QStringLiteral("邮件文件(*.tvl)|*.tvl"));
// Added to a name typed without an extension.
inline const QString kSuffix = QStringLiteral("tvl");
inline const QString kSaveFailed = QStringLiteral("保存文件出错：");
inline const QString kOpenFailed = QStringLiteral("打开文件出错：");
} // namespace composetext

} // namespace tarvolin::ui
