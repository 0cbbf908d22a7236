#include "ui/connection_test_dialog.h"

#include "mail/send_transcript.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {

ConnectionSettings connectionOf(const SendSettings& settings)
{
    return {settings.port, settings.security, settings.user, settings.recipientsPerMessage};
}

} // namespace

void ConnectionTestDialog::TypedFirst::findPassword(const SendSettings& settings, QObject* context,
                                                    Done done)
{
    if (!m_typed.isEmpty())
        return done(std::optional(m_typed));
    if (!m_source)
        return done(failure(QStringLiteral("没有 %1 的密码").arg(settings.user)));
    m_source->findPassword(settings, context, std::move(done));
}

ConnectionTestDialog::ConnectionTestDialog(const ConnectionTestRequest& request, QWidget* parent)
    : QDialog(parent)
    , m_request(request)
    , m_passwords(request)
    , m_explanations(request.replies ? *request.replies : ReplyClassifier::shipped())
{
    setObjectName(QStringLiteral("frmConnectionTest"));
    setWindowTitle(
        QStringLiteral("测试连接 - %1:%2").arg(request.settings.server).arg(request.settings.port));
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

    m_request.settings.timeouts = {15'000, 30'000, 30'000, 30'000, 30'000, 30'000};
    m_service.setPasswordSource(&m_passwords);
    connect(&m_service, &SendService::reported, this, &ConnectionTestDialog::onEvent);
    connect(&m_service, &SendService::connectFailed, this,
            [this](const QString& reason) { finish(false, reason); });
    connect(&m_service, &SendService::testFinished, this, &ConnectionTestDialog::finish);
    connect(&m_service, &SendService::closed, this, [this] {
        if (m_running)
            finish(false, QStringLiteral("服务器关闭了连接"));
    });
    connect(&m_service, &SendService::notConnected, this, [this](const QString& reason) {
        if (reason.isEmpty()) {
            // The user gave no password: there is nothing to test.
            m_running = false;
            if (testAttribute(Qt::WA_DeleteOnClose))
                deleteLater();
            return;
        }
        show();
        finish(false, reason);
    });
}

ConnectionTestDialog::~ConnectionTestDialog()
{
    m_service.disconnect(this);
}

void ConnectionTestDialog::start()
{
    m_running = true;
    const ConnectionSettings connection = connectionOf(m_request.settings);
    addLine(QStringLiteral("端口 %1, 加密: %2, 登录: %3")
                .arg(connection.port)
                .arg(securityCaption(connection.security),
                     connection.user.isEmpty() ? QStringLiteral("不登录") : connection.user));
    // A table that could not be read is said once, by whoever meets it first.
    if (!m_request.replies) {
        if (const QString problem = ReplyClassifier::takeShippedProblem(); !problem.isEmpty())
            addLine(problem);
    }
    m_service.testConnection(m_request.settings);
}

void ConnectionTestDialog::onEvent(const SendEvent& event)
{
    if (std::holds_alternative<send_event::Connecting>(event))
        show(); // the password, if any, is given
    for (const QString& line : SendTranscript::lines(event))
        addLine(line);
    if (const auto* failed = std::get_if<send_event::ConnectFailed>(&event))
        m_refused = failed->refused;
    if (std::holds_alternative<send_event::AuthStarted>(event))
        m_explanations.setStage(ReplyStage::Login);
    else if (std::holds_alternative<send_event::SessionReady>(event))
        m_explanations.setStage(ReplyStage::MailFrom);
    // One line of explanation for each error reply of the server.
    if (const auto* reply = std::get_if<send_event::ReplyLine>(&event)) {
        for (const QString& line : m_explanations.take(reply->text))
            addLine(line);
    }
}

void ConnectionTestDialog::addLine(const QString& line)
{
    txtSteps->appendPlainText(line);
    txtSteps->verticalScrollBar()->setValue(txtSteps->verticalScrollBar()->maximum());
}

void ConnectionTestDialog::finish(bool ok, const QString& failure)
{
    if (!m_running)
        return;
    m_running = false;
    const ConnectionSettings connection = connectionOf(m_request.settings);
    if (ok) {
        lbResult->setText(connectionTestSuccessText(connection));
    } else {
        QString text = QStringLiteral("连接测试失败: ") + failure;
        if (const QString hint = connectionFailureHint(connection, m_refused); !hint.isEmpty())
            text += u'\n' + hint;
        lbResult->setText(text);
    }
    emit testDone(ok);
}

} // namespace tarvolin::ui
