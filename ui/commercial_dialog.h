#pragma once

#include "app/result.h"
#include "mail/commercial_mail.h"

#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;

namespace tarvolin {
class DialogService;
} // namespace tarvolin

namespace tarvolin::ui {

// The settings of commercial mail (广告设置): the footer's template and the
// refusal address (empty: the sender's), with a preview of the footer as the
// HTML part shows it and of the List-Unsubscribe header, and what a
// commercial send would still find missing. OK hands the settings to `save`
// (a refusal address that is not valid is refused first), closing when that
// succeeds. Shown without blocking the window.
class CommercialDialog final : public QDialog {
    Q_OBJECT
public:
    using Save = std::function<Result<>(const CommercialSettings& settings)>;

    CommercialDialog(DialogService& dialogs, const CommercialSettings& current,
                     const QString& sender, Save save, QWidget* parent);

    CommercialSettings settings() const;

    QPlainTextEdit* txtFooter = nullptr;
    QLineEdit* txtRefusal = nullptr;
    QPushButton* cmdExample = nullptr; // 插入示例: an example footer in an empty box
    QTextBrowser* txtPreview = nullptr;
    QLabel* lbHeader = nullptr;   // the List-Unsubscribe header the mail will carry
    QLabel* lbProblems = nullptr; // what a send would find missing; hidden when nothing
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    void cmdOk_Click();

private:
    void showPreview();

    DialogService& m_dialogs;
    QString m_sender;
    Save m_save;
};

// The check before a commercial send of mail, through the dialogs: a
// subject without the label is offered "广告：" in front (No: the send does
// not go); anything else missing stops the send with the reasons; then the
// reminder about the refusal address, which the user goes on from (Yes) or
// not. With knownFields (the database's) the footer's fields are checked
// too. The mail to send (the label added, the footer and the refusal
// address with it), or nothing when it does not go.
std::optional<MailContent>
confirmCommercialSend(DialogService& dialogs, const MailContent& mail,
                      const CommercialSettings& settings,
                      const std::optional<QStringList>& knownFields = std::nullopt);

namespace commercialdialogtext {
inline const QString kTitle = QStringLiteral("广告邮件设置");
inline const QString kRefused = QStringLiteral("不能发送广告邮件!    ");
QString labelQuestion(const QString& labelled);
QString reminderQuestion(const QString& refusalAddress);
} // namespace commercialdialogtext

} // namespace tarvolin::ui
