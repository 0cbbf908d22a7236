#include "ui/compose_panel.h"

#include "app/app_context.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QPlainTextEdit>

namespace tarvolin::ui {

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
}

void ComposePanel::OpenEmail(const QString& path)
{
    // Mail documents arrive with the compose panel's document support.
    Q_UNUSED(path);
}

} // namespace tarvolin::ui
