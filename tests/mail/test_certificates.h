#pragma once

#include "tests/mail/real_smtp_servers.h"

#include <QSslCertificate>

namespace tarvolin::test {

// The certificates of make_certificates.sh, made afresh for the test run:
// a test authority and server certificates signed by it (good, for the
// wrong name, expired).
class TestCertificates {
public:
    bool make()
    {
        return QProcess::execute(
                   QStringLiteral("/bin/sh"),
                   {serverScript(QStringLiteral("make_certificates.sh")), m_dir.path()}) == 0;
    }
    QString certificate(const QString& name) const
    {
        return m_dir.filePath(name + QStringLiteral(".pem"));
    }
    QString key(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".key")); }
    QList<QSslCertificate> authority() const
    {
        return QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.pem")));
    }
    QString authorityFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }

    // aiosmtpd options for a server with the named certificate.
    QStringList serverOptions(const QString& name, const QString& mode) const
    {
        return {QStringLiteral("--tls"), mode,     QStringLiteral("--cert"), certificate(name),
                QStringLiteral("--key"), key(name)};
    }

private:
    QTemporaryDir m_dir;
};

} // namespace tarvolin::test
