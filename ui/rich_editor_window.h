#pragma once

#include "addressbook/address_records.h"
#include "addressbook/recipient.h"
#include "mail/mime_message.h"
#include "mail/send_service.h"
#include "settings/secret_store.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QColor;
class QComboBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;
class QTimer;
class QTreeWidget;

namespace tarvolin {
class AppContext;
class ComposedMail;
} // namespace tarvolin

namespace tarvolin::ui {

class MailPreview;

// What the rich editor and its preview take from the main window.
struct RichEditorSources {
    std::function<DatabaseLocation()> database;   // the active database: fields and values
    std::function<QList<Recipient>()> recipients; // the current list, for the preview
    std::function<SendSettings()> settings;       // the server settings, for the test send
    std::shared_ptr<PasswordBook> passwords;      // shared with the panels; may be null
    // Opens a .tvl document into the compose panel (the plain mode).
    std::function<void(const QString& path)> openPlain;
};

// The rich editor: a resizable window over the compose panel's plain mode.
// It edits a mail with an HTML body (bold, italic, size, colour, lists,
// links, pictures sent inline), the fields of the database, its plain-text
// part (made from the HTML until the user changes it), the attachments for
// everyone and the field naming each recipient's own file. It opens .eml,
// .html (and .tvl, into the plain mode) and saves .eml. Every change goes
// to the composed mail, which the window's send reads.
class RichEditorWindow final : public QMainWindow {
    Q_OBJECT
public:
    RichEditorWindow(AppContext& context, ComposedMail& composed, RichEditorSources sources,
                     QWidget* parent = nullptr);
    ~RichEditorWindow() override;

    // The mail as it stands: the HTML as a template (fields as typed, a
    // brace written double), its pictures referenced by cid:, the sender
    // and company of the server panel.
    RichMail mail() const;
    // Shows mail in the editor (pictures and files with their contents).
    void setMail(const RichMail& mail);
    // The .eml file the editor reads and writes; empty for a new mail.
    const QString& filePath() const { return m_path; }
    bool isModified() const { return m_modified; }

    // Opens a file: .eml and .html into the editor, .tvl into the compose
    // panel. Reports its own failures; returns false after one.
    bool openFile(const QString& path);
    // Writes the mail as .eml to path (a .tvl path is refused). Reports its
    // own failures; returns false after one.
    bool saveFile(const QString& path);

    // The commands of the toolbar, for the buttons and for tests.
    void open();
    bool save();
    bool saveAs();
    void insertPicture();
    // A picture file, or the bytes of one, inserted at the cursor as a part
    // of the mail. Reports its own failures; false after one.
    bool insertPictureFile(const QString& path);
    bool insertPictureData(const QByteArray& data, const QString& fileName, const QString& where);
    // Pictures pasted or dropped (a picture, or picture files); false for
    // anything else, which the box takes as it would.
    bool insertPictures(const QMimeData* source);
    void insertLink();
    void addAttachment();
    void removeAttachment();
    void insertField();
    void remakeText();
    void showPreview();
    void setColour(const QColor& colour);
    // The composed mail, the text part and the texts about the mail, as
    // the edits stand (done by itself once the edits pause).
    void applyEdits();
    // The texts the editor shows about the mail: faults of its fields,
    // files that cannot go, the warnings of an opened HTML file.
    QStringList problems() const { return m_problems; }

    QLineEdit* txtSubject = nullptr;
    QTextEdit* txtHtml = nullptr;
    QPlainTextEdit* txtText = nullptr;
    QLabel* lbTextState = nullptr;
    QPushButton* cmdRemakeText = nullptr;
    QComboBox* cboFields = nullptr;
    QPushButton* cmdInsertField = nullptr;
    QComboBox* cboSize = nullptr;
    QTreeWidget* lstAttachments = nullptr;
    QPushButton* cmdAddAttachment = nullptr;
    QPushButton* cmdRemoveAttachment = nullptr;
    QComboBox* cboAttachmentField = nullptr;
    QLabel* lbProblems = nullptr;
    QAction* actBold = nullptr;
    QAction* actItalic = nullptr;
    QAction* actBullets = nullptr;
    QAction* actNumbers = nullptr;
    QAction* actLink = nullptr;
    QAction* actPicture = nullptr;
    QAction* actOpen = nullptr;
    QAction* actSave = nullptr;
    QAction* actSaveAs = nullptr;
    QAction* actPreview = nullptr;
    MailPreview* preview() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildToolbars();
    void buildPanes();
    void readFields();
    void toggleList(bool numbered);
    void onHtmlChanged();
    void onTextEdited();
    void markModified();
    void showAttachments();
    QString editorHtml() const;
    // Asks whether to save unsaved edits; false when the user cancels (or
    // the save failed).
    bool maySetAside();

    AppContext& m_context;
    ComposedMail& m_composed;
    RichEditorSources m_sources;
    QString m_path;
    bool m_modified = false;
    bool m_loading = false;     // the editor itself is changing the boxes
    bool m_textEdited = false;  // the user changed the text part
    QList<MimeFile> m_pictures; // every picture inserted or read, by content id
    QList<MimeFile> m_attachments;
    QStringList m_htmlWarnings; // of the HTML file opened
    QStringList m_problems;
    QStringList m_knownFields; // the database's fields
    QString m_fieldProblem;    // why they could not be read
    QTimer* m_update = nullptr;
    QPointer<MailPreview> m_preview;
};

namespace richeditortext {
inline const QString kTitle = QStringLiteral("富文本编辑");
inline const QString kOpenTitle = QStringLiteral("打开邮件");
inline const QString kOpenFilter =
    QStringLiteral("邮件文件 (*.eml *.html *.htm *.tvl);;邮件 (*.eml);;网页 (*.html *.htm);;"
                   "纯文本邮件 (*.tvl)");
inline const QString kSaveTitle = QStringLiteral("保存为 eml 格式");
inline const QString kSaveFilter = QStringLiteral("邮件 (*.eml)");
inline const QString kTvlRefused =
    QStringLiteral("富文本邮件不能保存为 .tvl 文件：.tvl 文件只保存纯文本的主题和内容，"
                   "图片、附件和 HTML 格式会丢失。请保存为 .eml 文件。");
inline const QString kSaveQuestion = QStringLiteral("富文本邮件已经修改过，是否需要保存。");
inline const QString kTextOutOfStep =
    QStringLiteral("纯文本部分已手动修改，与 HTML 内容不再一致。");
inline const QString kNoAttachmentField = QStringLiteral("（无）");
} // namespace richeditortext

} // namespace tarvolin::ui
