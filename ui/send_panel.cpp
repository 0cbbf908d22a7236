#include "ui/send_panel.h"

#include "app/app_context.h"
#include "ui/twips.h"
#include "ui/widgets.h"

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QScrollBar>

namespace tarvolin::ui {

SendPanel::SendPanel(AppContext& context, QWidget* parent)
    : QFrame(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("pic4"));

    Label8 = makeLabel(this, QStringLiteral("Label8"), QStringLiteral("发送状态 ......"),
                       twipsRect(240, 105, 3000, 270));
    txtCommunication = new QPlainTextEdit(this);
    txtCommunication->setObjectName(QStringLiteral("txtCommunication"));
    txtCommunication->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtCommunication->setGeometry(twipsRect(240, 390, 6900, 4470));

    cmdConnect = makePictureButton(this, QStringLiteral("cmdConnect"), QStringLiteral("connect"),
                                   QStringLiteral("连接服务器"), twipsRect(7380, 390, 2100, 540));
    cmdSend = makePictureButton(this, QStringLiteral("cmdSend"), QStringLiteral("send"),
                                QStringLiteral("发送邮件"), twipsRect(7380, 1020, 2100, 540));
    cmdStop = makePictureButton(this, QStringLiteral("cmdStop"), QStringLiteral("stop"),
                                QStringLiteral("断开连接"), twipsRect(7380, 1650, 2100, 540));
    cmdConnect->setEnabled(false);
    cmdStop->setEnabled(false);
    cmdSend->setEnabled(false);

    Frame1 = new QGroupBox(QStringLiteral("发送完之后"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twipsRect(7380, 2370, 2100, 2490));
    chkNotify = makeCheckBox(Frame1, QStringLiteral("chkNotify"), QStringLiteral("声音通知"),
                             twipsRect(180, 330, 1800, 300));
    chkCloseOnline = makeCheckBox(Frame1, QStringLiteral("chkCloseOnline"),
                                  QStringLiteral("自动断线"), twipsRect(180, 690, 1800, 300));
    chkShutDown = makeCheckBox(Frame1, QStringLiteral("chkShutDown"), QStringLiteral("自动关机"),
                               twipsRect(180, 1050, 1800, 300));
    Label13 = makeLabel(Frame1, QStringLiteral("Label13"),
                        QStringLiteral("不同的SMTP服务器返回的代码不同。"),
                        twipsRect(180, 1470, 1800, 900));
    Label13->setWordWrap(true);
}

void SendPanel::AddText(const QString& text)
{
    // One block per line: appending costs the same however long the
    // transcript already is.
    txtCommunication->appendPlainText(text);
    txtCommunication->moveCursor(QTextCursor::End);
    txtCommunication->verticalScrollBar()->setValue(
        txtCommunication->verticalScrollBar()->maximum());
}

} // namespace tarvolin::ui
