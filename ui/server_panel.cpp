#include "ui/server_panel.h"

#include "app/app_context.h"
#include "settings/enabling_rules.h"
#include "settings/server_settings.h"
#include "ui/enter_key.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <exception>

namespace tarvolin::ui {

namespace {

QLabel* makeHint(QWidget* parent, const QString& objectName, const QString& text, const QRect& r)
{
    QLabel* hint = makeLabel(parent, objectName, text, r);
    hint->setWordWrap(true);
    hint->setFrameShape(QFrame::StyledPanel);
    hint->setMargin(4);
    hint->setAutoFillBackground(true);
    QPalette palette = hint->palette();
    palette.setColor(QPalette::Window, QColor(224, 224, 224));
    hint->setPalette(palette);
    return hint;
}

} // namespace

ServerPanel::ServerPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("pic2"));

    const QString captions[4] = {
        QStringLiteral("请输入 SMTP 邮件服务器地址："), QStringLiteral("请您的 E-Mail 地址："),
        QStringLiteral("请您的公司名称："), QStringLiteral("邮件数据库：")};
    constexpr int rowTop[4] = {150, 1065, 1980, 2895};
    for (int i = 0; i < 4; ++i)
        Label1[i] = makeLabel(this, QStringLiteral("Label1(%1)").arg(i), captions[i],
                              twipsRect(300, rowTop[i], 4500, 270));

    txtSmtpServer = makeLineEdit(this, QStringLiteral("txtSmtpServer"), 50,
                                 twipsRect(300, rowTop[0] + 300, 4500, 330));
    txtEmail = makeLineEdit(this, QStringLiteral("txtEmail"), 50,
                            twipsRect(300, rowTop[1] + 300, 4500, 330));
    txtCompany = makeLineEdit(this, QStringLiteral("txtCompany"), 50,
                              twipsRect(300, rowTop[2] + 300, 4500, 330));
    txtData = makeLineEdit(this, QStringLiteral("txtData"), 50,
                           twipsRect(300, rowTop[3] + 300, 4140, 330));
    cmdSelect = makePictureButton(this, QStringLiteral("cmdSelect"), QStringLiteral("folder"),
                                  QStringLiteral("选择数据库文件"),
                                  twipsRect(4455, rowTop[3] + 300, 345, 330));

    Label4_0 =
        makeHint(this, QStringLiteral("Label4(0)"),
                 QStringLiteral("SMTP 电子邮件发送服务器，良好带宽的服务器，将加快邮件发送速度。"),
                 twipsRect(5100, rowTop[0], 4350, 630));
    Label6 = makeHint(this, QStringLiteral("Label6"),
                      QStringLiteral("邮件地址：发送邮件的时候件的发件人。"),
                      twipsRect(5100, rowTop[1], 4350, 630));
    Label7 =
        makeHint(this, QStringLiteral("Label7"), QStringLiteral("公司名称：发件人的显示名字。"),
                 twipsRect(5100, rowTop[2], 4350, 630));
    Label4_4 = makeHint(this, QStringLiteral("Label4(4)"),
                        QStringLiteral("邮件数据库更换之后，请按刷新数据库按来刷新邮件。"),
                        twipsRect(5100, rowTop[3], 4350, 630));

    cmdSaveServer =
        makePictureButton(this, QStringLiteral("cmdSaveServer"), QStringLiteral("save"),
                          QStringLiteral("保存服务器设置"), twipsRect(300, 4110, 1080, 450));
    cmdSaveServer->setEnabled(false);
    Command1 = makeTextButton(this, QStringLiteral("Command1"), QStringLiteral("刷新数据库(&R)"),
                              twipsRect(1560, 4110, 1650, 450));
    cmdCreateDatabase =
        makeTextButton(this, QStringLiteral("cmdCreateDatabase"), QStringLiteral("复制数据库(&C)"),
                       twipsRect(3390, 4110, 1650, 450));

    for (QLineEdit* box : {txtSmtpServer, txtEmail, txtCompany, txtData})
        selectAllOnFocus(box);
    connect(txtSmtpServer, &QLineEdit::textChanged, this, &ServerPanel::txtSmtpServer_Change);
    connect(txtEmail, &QLineEdit::textChanged, this, &ServerPanel::txtEmail_Change);
    connect(txtCompany, &QLineEdit::textChanged, this, &ServerPanel::txtCompany_Change);
    connect(txtData, &QLineEdit::textChanged, this, &ServerPanel::txtData_Change);
    connect(cmdSaveServer, &QPushButton::clicked, this, &ServerPanel::cmdSaveServer_Click);

    // Enter moves on from a filled box; in the company box it saves when
    // saving is enabled; in the database path box it opens the file picker.
    onEnterKey(txtSmtpServer, [this] {
        if (txtSmtpServer->text().isEmpty())
            return false;
        txtEmail->setFocus();
        return true;
    });
    onEnterKey(txtEmail, [this] {
        if (txtEmail->text().isEmpty())
            return false;
        txtCompany->setFocus();
        return true;
    });
    onEnterKey(txtCompany, [this] {
        if (cmdSaveServer->isEnabled())
            cmdSaveServer->click();
        return false;
    });
    onEnterKey(txtData, [this] {
        cmdSelect->click();
        return false;
    });
}

void ServerPanel::applySaveRule()
{
    cmdSaveServer->setEnabled(
        saveRule(txtSmtpServer->text(), txtEmail->text(), txtCompany->text()));
}

void ServerPanel::txtSmtpServer_Change()
{
    applySaveRule();
    emit connectRuleInputChanged();
    m_context.state.strSmtpServer = txtSmtpServer->text();
}

void ServerPanel::txtEmail_Change()
{
    applySaveRule();
    emit connectRuleInputChanged();
    m_context.state.strMailFrom = txtEmail->text();
}

void ServerPanel::txtCompany_Change()
{
    try {
        applySaveRule();
        emit connectRuleInputChanged();
        m_context.state.strCompany = txtCompany->text();
    } catch (const std::exception& error) {
        m_context.dialogs().reportError(servertext::kChangeError,
                                        QString::fromLocal8Bit(error.what()));
    }
}

void ServerPanel::txtData_Change()
{
    applySaveRule();
}

void ServerPanel::cmdSaveServer_Click()
{
    using Outcome = ServerSaveResult::Outcome;
    const ServerSaveResult result = saveServerSettings(
        m_context, {txtSmtpServer->text(), txtEmail->text(), txtCompany->text(), txtData->text()});
    switch (result.outcome) {
    case Outcome::RejectedServer:
        m_context.dialogs().inform(servertext::kBadServer, MessageIcon::Information);
        txtSmtpServer->setFocus();
        cmdSaveServer->setEnabled(false);
        return;
    case Outcome::RejectedEmail:
        m_context.dialogs().inform(servertext::kBadEmail, MessageIcon::Information);
        txtEmail->setFocus();
        return;
    case Outcome::IniFailed:
        // Nothing claims the settings saved: the button stays enabled.
        m_context.dialogs().reportError(servertext::kSaveError, result.error);
        return;
    case Outcome::UserStoreFailed:
        txtSmtpServer->setFocus();
        m_context.dialogs().reportError(servertext::kSaveError, result.error);
        return;
    case Outcome::Saved:
        cmdSaveServer->setEnabled(false);
        txtSmtpServer->setFocus();
        return;
    }
}

} // namespace tarvolin::ui
