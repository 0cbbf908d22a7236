// Sends each of N generated recipients a message of their own (about 1 KB,
// two fields: the company and the address) over one connection, through the
// send core, and prints one line: "each <accepted> <seconds>".
// Usage: tarvolin-each-bench PORT [RECIPIENTS]
#include "mail/recipient_messages.h"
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
        std::fprintf(stderr, "usage: tarvolin-each-bench PORT [RECIPIENTS]\n");
        return 2;
    }
    const quint16 port = quint16(args[1].toUInt());
    const int count = args.size() > 2 ? args[2].toInt() : 100000;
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
