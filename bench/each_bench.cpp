// Sends each of N generated recipients a message of their own (about 1 KB,
// two fields: the company and the address) through the send core: over one
// connection with the client itself, over several with the send service,
// and prints one line: "each <accepted> <seconds>" (or "each-<N>
// <accepted> <seconds>" for N connections).
// Usage: tarvolin-each-bench PORT [RECIPIENTS [CONNECTIONS]]
#include "mail/recipient_messages.h"
#include "mail/send_service.h"
#include "mail/smtp_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace tarvolin;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tarvolin-each-bench PORT [RECIPIENTS [CONNECTIONS]]\n");
        return 2;
    }
    const quint16 port = quint16(args[1].toUInt());
    const int count = args.size() > 2 ? args[2].toInt() : 100000;
    const int connections = args.size() > 3 ? args[3].toInt() : 1;
    SendJob job;
    QString body = QStringLiteral("尊敬的 {公司名称|客户}：\n");
    for (int i = 0; i < 12; ++i)
        body += QStringLiteral("本公司新到一批产品，欢迎来电洽谈。Tarvolin bench line.\n");
    body += QStringLiteral("本邮件发往 {邮件地址}。\n");
    job.mail = {QStringLiteral("bench@tarvolin.test"), QStringLiteral("特沃林"),
                QStringLiteral("{公司名称|贵公司}：新品目录"), body};
    job.recipients.reserve(count);
    for (int i = 0; i < count; ++i)
        job.recipients.append({i + 1,
                               QStringLiteral("user%1@example.test").arg(i, 6, 10, QChar(u'0')),
                               QStringLiteral("客户%1有限公司").arg(i),
                               {}});
    Result<MailTemplates> templates = MailTemplates::parse(job.mail, builtInFieldNames());
    if (!templates)
        return 2;
    job.each = std::make_shared<const RecipientMessages>(std::move(*templates), job.recipients);

    if (connections > 1) {
        SendService service;
        SendSettings settings;
        settings.server = QStringLiteral("127.0.0.1");
        settings.port = port;
        settings.localName = QStringLiteral("bench.test");
        settings.limits.connections = connections;
        int accepted = 0;
        QObject::connect(&service, &SendService::sendFinished,
                         [&](const SendResult& result) { accepted = result.accepted; });
        QObject::connect(&service, &SendService::ended, &app, &QCoreApplication::quit);
        QElapsedTimer clock;
        clock.start();
        service.sendAndQuit(settings, job);
        app.exec();
        std::printf("each-%d %d %.2f\n", connections, accepted, double(clock.elapsed()) / 1000.0);
        return accepted == count ? 0 : 1;
    }

    SmtpClient client;
    client.setLocalName(QStringLiteral("bench.test"));
    QElapsedTimer clock;
    int accepted = 0;
    QObject::connect(&client, &SmtpClient::connected, [&] {
        QString error;
        if (!client.send(job, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            app.exit(2);
        }
    });
    QObject::connect(&client, &SmtpClient::sendFinished, [&](const SendResult& result) {
        accepted = result.accepted;
        app.exit(0);
    });
    QObject::connect(&client, &SmtpClient::connectFailed, [&](const QString& reason) {
        std::fprintf(stderr, "%s\n", qPrintable(reason));
        app.exit(2);
    });
    clock.start();
    client.connectToServer(QStringLiteral("127.0.0.1"), port, nullptr);
    const int code = app.exec();
    std::printf("each %d %.2f\n", accepted, double(clock.elapsed()) / 1000.0);
    return code;
}
