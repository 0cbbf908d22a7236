#include "ui/connection_test_dialog.h"

#include "mail/smtp_reply.h"
#include "settings/connection_check.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {

const QString kServerSaid = QStringLiteral("服务器返回数据 -> ");

} // namespace

ConnectionTestDialog::ConnectionTestDialog(const ConnectionTestRequest& request, QWidget* parent)
    : QDialog(parent)
    , m_request(request)
{
    setObjectName(QStringLiteral("frmConnectionTest"));
    setWindowTitle(
        QStringLiteral("测试连接 - %1:%2").arg(request.server).arg(request.connection.port));
    resize(520, 320);
    auto* layout = new QVBoxLayout(this);
    txtSteps = new QPlainTextEdit(this);
    txtSteps->setObjectName(QStringLiteral("txtSteps"));
    txtSteps->setReadOnly(true);
    lbResult = new QLabel(QStringLiteral("正在测试……"), this);
    lbResult->setObjectName(QStringLiteral("lbResult"));
    lbResult->setWordWrap(true);
    cmdClose = new QPushButton(QStringLiteral("关闭(&C)"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    layout->addWidget(txtSteps);
    layout->addWidget(lbResult);
    layout->addWidget(cmdClose, 0, Qt::AlignRight);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);

    m_client.setSecurity(request.connection.security);
    m_client.setLogin({request.connection.user, request.password});
    m_client.setExtraCaCertificates(request.extraCa);
    m_client.setTimeouts({15'000, 30'000, 30'000, 30'000, 30'000, 30'000});
    connect(&m_client, &SmtpClient::transcript, this, &ConnectionTestDialog::addLine);
    connect(&m_client, &SmtpClient::connected, this, [this] {
        QString error;
        if (!m_client.testConnection(&error))
            finish(false, error);
    });
    connect(&m_client, &SmtpClient::connectFailed, this,
            [this](const QString& reason) { finish(false, reason); });
    connect(&m_client, &SmtpClient::testFinished, this, &ConnectionTestDialog::finish);
    connect(&m_client, &SmtpClient::closed, this, [this] {
        if (m_running)
            finish(false, QStringLiteral("服务器关闭了连接"));
    });
}

ConnectionTestDialog::~ConnectionTestDialog()
{
    m_client.disconnect(this);
}

void ConnectionTestDialog::start()
{
    m_running = true;
    const QString security = securityCaption(m_request.connection.security);
    addLine(QStringLiteral("端口 %1, 加密: %2, 登录: %3")
                .arg(m_request.connection.port)
                .arg(security, m_request.connection.user.isEmpty() ? QStringLiteral("不登录")
                                                                   : m_request.connection.user));
    QString error;
    if (!m_client.connectToServer(m_request.server, m_request.connection.port, &error))
        finish(false, error);
}

void ConnectionTestDialog::addLine(const QString& line)
{
    txtSteps->appendPlainText(line);
    if (line.startsWith(kServerSaid)) {
        // One line of explanation for each error code the server gave.
        static const QRegularExpression code(QStringLiteral("(?:^|\\n)([45]\\d\\d)[ -]"));
        QList<int> explained;
        auto it = code.globalMatch(line.mid(kServerSaid.size()));
        while (it.hasNext()) {
            const int value = it.next().captured(1).toInt();
            const QString meaning = explainReplyCode(value);
            if (meaning.isEmpty() || explained.contains(value))
                continue;
            explained << value;
            txtSteps->appendPlainText(QStringLiteral("    (%1: %2)").arg(value).arg(meaning));
        }
    }
    txtSteps->verticalScrollBar()->setValue(txtSteps->verticalScrollBar()->maximum());
}

void ConnectionTestDialog::finish(bool ok, const QString& failure)
{
    if (!m_running)
        return;
    m_running = false;
    if (ok) {
        lbResult->setText(connectionTestSuccessText(m_request.connection));
    } else {
        QString text = QStringLiteral("连接测试失败: ") + failure;
        if (const QString hint = connectionFailureHint(m_request.connection, failure);
            !hint.isEmpty())
            text += u'\n' + hint;
        lbResult->setText(text);
    }
    emit testDone(ok);
}

} // namespace tarvolin::ui
