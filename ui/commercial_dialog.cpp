#include "ui/commercial_dialog.h"

#include "addressbook/address_validation.h"
#include "app/dialog_service.h"
#include "settings/commercial_settings.h"
#include "ui/widgets.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace commercialdialogtext {

QString labelQuestion(const QString& labelled)
{
    return QStringLiteral("广告邮件的主题必须以“广告”或“AD”开头。\n\n是否把主题改为:\n%1\n\n"
                          "选“否”则不发送。")
        .arg(labelled);
}

QString reminderQuestion(const QString& refusalAddress)
{
    return refusalReminder(refusalAddress) + QStringLiteral("\n\n继续发送吗?");
}

} // namespace commercialdialogtext

CommercialDialog::CommercialDialog(DialogService& dialogs, const CommercialSettings& current,
                                   const QString& sender, Save save, QWidget* parent)
    : QDialog(parent)
    , m_dialogs(dialogs)
    , m_sender(sender.trimmed())
    , m_save(std::move(save))
{
    setObjectName(QStringLiteral("dlgCommercial"));
    setWindowTitle(commercialdialogtext::kTitle);
    setSizeGripEnabled(true);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral("标为广告邮件的邮件, 主题要以“广告”或“AD”开头, 正文 (文本和 HTML) 的"
                       "最后加上这里的页脚, 邮件头带 List-Unsubscribe。页脚要写明发件人的名称、"
                       "联系方式和退订办法 (发邮件到退订地址); 可用字段, 如 {公司名称}, "
                       "每个接收人一封邮件时按他的值填写。"),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    txtRefusal = new QLineEdit(this);
    txtRefusal->setObjectName(QStringLiteral("txtRefusal"));
    txtRefusal->setPlaceholderText(m_sender.isEmpty() ? QStringLiteral("发件人地址")
                                                      : m_sender + QStringLiteral(" (发件人地址)"));
    form->addRow(QStringLiteral("退订地址:"), txtRefusal);
    layout->addLayout(form);

    layout->addWidget(new QLabel(QStringLiteral("页脚:"), this));
    txtFooter = new QPlainTextEdit(this);
    txtFooter->setObjectName(QStringLiteral("txtFooter"));
    layout->addWidget(txtFooter, 1);
    cmdExample = new QPushButton(QStringLiteral("插入示例"), this);
    cmdExample->setObjectName(QStringLiteral("cmdExample"));
    layout->addWidget(cmdExample, 0, Qt::AlignLeft);

    layout->addWidget(new QLabel(QStringLiteral("预览:"), this));
    txtPreview = new QTextBrowser(this);
    txtPreview->setObjectName(QStringLiteral("txtPreview"));
    txtPreview->setOpenLinks(false);
    layout->addWidget(txtPreview, 1);
    lbHeader = new QLabel(this);
    lbHeader->setObjectName(QStringLiteral("lbHeader"));
    lbHeader->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbHeader->setWordWrap(true);
    layout->addWidget(lbHeader);
    lbProblems = new QLabel(this);
    lbProblems->setObjectName(QStringLiteral("lbProblems"));
    lbProblems->setWordWrap(true);
    QPalette palette = lbProblems->palette();
    palette.setColor(QPalette::WindowText, QColor(192, 0, 0));
    lbProblems->setPalette(palette);
    layout->addWidget(lbProblems);

    auto* buttons = new QDialogButtonBox(this);
    std::tie(cmdOk, cmdCancel) = addOkCancel(buttons, this);
    layout->addWidget(buttons);

    txtFooter->setPlainText(current.footer);
    txtRefusal->setText(current.refusalAddress);
    connect(txtFooter, &QPlainTextEdit::textChanged, this, &CommercialDialog::showPreview);
    connect(txtRefusal, &QLineEdit::textChanged, this, &CommercialDialog::showPreview);
    connect(cmdExample, &QPushButton::clicked, this, [this] {
        if (txtFooter->toPlainText().trimmed().isEmpty())
            txtFooter->setPlainText(commercialtext::footerExample(settings().refusalFor(m_sender)));
    });
    connect(cmdOk, &QPushButton::clicked, this, &CommercialDialog::cmdOk_Click);
    showPreview();
    resize(560, 600);
}

CommercialSettings CommercialDialog::settings() const
{
    return {txtFooter->toPlainText(), txtRefusal->text().trimmed()};
}

void CommercialDialog::showPreview()
{
    const CommercialSettings chosen = settings();
    txtPreview->setHtml(chosen.footer.trimmed().isEmpty() ? QString() : footerHtml(chosen.footer));
    const QString refusal = chosen.refusalFor(m_sender);
    lbHeader->setText(refusal.isEmpty() ? QString()
                                        : QStringLiteral("List-Unsubscribe: ") +
                                              QString::fromLatin1(listUnsubscribeValue(refusal)));
    // The label is the mail's, not these settings'.
    MailContent probe;
    probe.sender = m_sender;
    probe.subject = commercialtext::kLabel;
    const QString problems = problemsText(commercialProblems(probe, chosen));
    lbProblems->setText(problems);
    lbProblems->setVisible(!problems.isEmpty());
    cmdExample->setEnabled(chosen.footer.trimmed().isEmpty());
}

void CommercialDialog::cmdOk_Click()
{
    const CommercialSettings chosen = settings();
    std::optional<QString> problem;
    if (!chosen.refusalAddress.isEmpty()) {
        if (const QString bad = emailProblem(chosen.refusalAddress); !bad.isEmpty())
            problem = QStringLiteral("退订地址“%1”无效: %2").arg(chosen.refusalAddress, bad);
    }
    if (saveUnlessRefused(
            m_dialogs, problem, [&] { return m_save(chosen); }, commercialtext::kSaveError))
        accept();
}

std::optional<MailContent> confirmCommercialSend(DialogService& dialogs, const MailContent& mail,
                                                 const CommercialSettings& settings,
                                                 const std::optional<QStringList>& knownFields)
{
    MailContent labelled = mail;
    if (!hasAdLabel(mail.subject)) {
        const QString subject = withAdLabel(mail.subject);
        const MessageAnswer answer = dialogs.message(
            {commercialdialogtext::labelQuestion(subject), MessageIcon::Question,
             dialogs.applicationTitle(), MessageButtons::YesNo, MessageAnswer::Yes});
        if (answer != MessageAnswer::Yes)
            return std::nullopt;
        labelled.subject = subject;
    }
    if (const QList<CommercialProblem> problems =
            commercialProblems(labelled, settings, knownFields);
        !problems.isEmpty()) {
        dialogs.reportError(commercialdialogtext::kRefused,
                            problemsText(problems) +
                                QStringLiteral("\n\n请在 广告设置… 中设置页脚和退订地址。"));
        return std::nullopt;
    }
    const QString refusal = settings.refusalFor(mail.sender);
    const MessageAnswer answer =
        dialogs.message({commercialdialogtext::reminderQuestion(refusal), MessageIcon::Information,
                         dialogs.applicationTitle(), MessageButtons::YesNo, MessageAnswer::Yes});
    if (answer != MessageAnswer::Yes)
        return std::nullopt;
    return commercialContent(labelled, settings);
}

} // namespace tarvolin::ui
