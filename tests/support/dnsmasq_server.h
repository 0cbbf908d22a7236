#pragma once

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

namespace tarvolin::test {

// A real DNS server, dnsmasq, in the foreground on port 53 of an address of
// its own in 127.0.0.0/8 (QDnsLookup asks a given server on port 53 only),
// answering for the names under .test from its TXT records and nothing
// else: no upstream server, no hosts file, no configuration file. Port 53
// needs root, as CI has.
class DnsmasqServer {
public:
    static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

    static QString unavailable()
    {
        if (!QFile::exists(QString::fromLatin1(kDnsmasq)))
            return QStringLiteral("dnsmasq (package dnsmasq-base) is not installed");
        if (::geteuid() != 0)
            return QStringLiteral("a private dnsmasq on port 53 needs root");
        return {};
    }

    // TXT records as name and the record's strings ("v=spf1 -all").
    struct Txt {
        QString name;
        QStringList strings;
    };

    bool start(const QList<Txt>& records, QString* error)
    {
        // A few addresses are tried: one of them may be taken.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint32 host = QRandomGenerator::global()->bounded(1u, 250u);
            m_address = QHostAddress(QStringLiteral("127.53.%1.%2")
                                         .arg(QRandomGenerator::global()->bounded(1u, 250u))
                                         .arg(host));
            QStringList arguments = {QStringLiteral("--keep-in-foreground"),
                                     QStringLiteral("--conf-file=/dev/null"),
                                     QStringLiteral("--no-resolv"),
                                     QStringLiteral("--no-hosts"),
                                     QStringLiteral("--no-poll"),
                                     QStringLiteral("--bind-interfaces"),
                                     QStringLiteral("--pid-file="),
                                     QStringLiteral("--user=root"),
                                     QStringLiteral("--port=53"),
                                     QStringLiteral("--listen-address=") + m_address.toString(),
                                     QStringLiteral("--local=/test/"),
                                     QStringLiteral("--log-facility=-")};
            for (const Txt& record : records) {
                // Each comma begins another string of the record.
                arguments.append(QStringLiteral("--txt-record=%1,%2")
                                     .arg(record.name, record.strings.join(u',')));
            }
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.start(QString::fromLatin1(kDnsmasq), arguments);
            if (!m_process.waitForStarted(5000)) {
                *error = m_process.errorString();
                return false;
            }
            if (answers())
                return true;
            *error = QString::fromLocal8Bit(m_process.readAll());
            stop();
        }
        return false;
    }

    ~DnsmasqServer() { stop(); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QHostAddress address() const { return m_address; }

private:
    // Whether the server answers a query on its address (or has exited).
    bool answers()
    {
        // A query of the root's SOA: any answer will do.
        const QByteArray query = QByteArray::fromHex("1234010000010000000000000000060001");
        return QTest::qWaitFor(
                   [&] {
                       if (m_process.state() == QProcess::NotRunning)
                           return true;
                       QUdpSocket socket;
                       socket.writeDatagram(query, m_address, 53);
                       return socket.waitForReadyRead(200);
                   },
                   5000) &&
               m_process.state() == QProcess::Running;
    }

    QProcess m_process;
    QHostAddress m_address;
};

} // namespace tarvolin::test
