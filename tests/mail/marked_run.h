#pragma once

#include "addressbook/send_runs.h"
#include "mail/bounce_reader.h"
#include "mail/mailbox_scan.h"
#include "tests/mail/dovecot_server.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTest>

#include <memory>

namespace tarvolin::test {

// A bounce or refusal of tests/data/bounces as it stands.
inline QByteArray bounceFixture(const QString& name)
{
    QFile file(QDir(qEnvironmentVariable("TARVOLIN_SOURCE_DIR"))
                   .filePath(QStringLiteral("tests/data/bounces/") + name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A run of the database to the recipients, from the Dovecot's user, with
// the marks its messages carry, for reports that a scan trusts.
struct MarkedRun {
    qint64 run = 0;
    std::unique_ptr<RunMarks> marks;

    // Makes the run; false (after a failed check) when it could not.
    bool make(Database& database, const QStringList& recipients)
    {
        QList<Recipient> rows;
        for (const QString& address : recipients)
            rows.append({0, address, QStringLiteral("公司"), {}});
        SendRunSnapshot snapshot;
        snapshot.subject = QStringLiteral("新品介绍");
        snapshot.body = QStringLiteral("你好");
        snapshot.server = QStringLiteral("127.0.0.1");
        snapshot.sender = QString::fromLatin1(DovecotServer::kUser);
        const Result<qint64> made = SendRunStore(database).createRun(snapshot, rows);
        const Result<QByteArray> key = runMarkKey(database);
        if (!made || !key)
            return false;
        run = *made;
        marks = std::make_unique<RunMarks>(*key);
        return true;
    }

    // A report of the fixtures for a recipient of the run, its placeholders
    // (@MSGID@, @RCPT@, @TOKEN@) filled in.
    QByteArray report(const QString& name, const QString& recipient) const
    {
        QByteArray message = bounceFixture(name);
        message.replace("@MSGID@", marks->messageId(run, QStringLiteral("example.test")).toUtf8());
        message.replace("@RCPT@", recipient.toUtf8());
        message.replace("@TOKEN@", marks->refusalToken(run, recipient).toUtf8());
        return message;
    }
};

} // namespace tarvolin::test
