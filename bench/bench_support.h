#pragma once

// What the benchmarks share: the memory of their process, a child's wall
// time, a dialog service that only prints, and the address lists they load.

#include "app/dialog_service.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <optional>
#include <sqlite3.h>

// The icons live in the static library's resources (outside any namespace,
// as Q_INIT_RESOURCE wants).
inline void initBenchResources()
{
    Q_INIT_RESOURCE(tarvolin);
}

namespace tarvolin::bench {

// The password of the databases the benchmarks make, and their connect
// string.
inline const QString kPassword = QStringLiteral("BenchPassw");
inline QString benchConnect()
{
    return QStringLiteral(";UID=;PWD=") + kPassword;
}

// Peak and current resident memory of this process, in bytes.
inline qint64 statusValue(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The wall time of a program run to its end with its output thrown away,
// in seconds; -1 when it failed.
inline double processSeconds(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e9;
}

// Runs a benchmark's child (this program again, with arguments) and gives
// the numbers of its one line of output; none when it failed or gave
// another count of them. Its errors go to this process's.
inline QList<QByteArray> childFigures(const QString& program, const QStringList& arguments,
                                      qsizetype count)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    child.waitForFinished(-1);
    const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 ||
        parts.size() != count)
        return {};
    return parts;
}

// Dialogs that only print what they were asked.
class SilentDialogs final : public DialogService {
    MessageAnswer message(const MessageRequest& request) override
    {
        QTextStream(stderr) << request.text << '\n';
        return MessageAnswer::Ok;
    }
    std::optional<QString> openFile(const FileDialogRequest&) override { return {}; }
    std::optional<QString> saveFile(const FileDialogRequest&) override { return {}; }
    std::optional<QString> inputText(const InputRequest&) override { return {}; }
};

// Fills the address table of a new database with rows of random addresses
// stored in random order (as a list grows over years), each with one of a
// few companies and products. The same rows for the same count.
inline bool fillAddresses(const QString& path, int rows)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO MailList (email, company, product) VALUES (?, ?, ?)", -1,
                       &insert, nullptr);
    QRandomGenerator random(20261222);
    const QByteArray companies[] = {"北京华信科技有限公司", "Shanghai Trading Co., Ltd.",
                                    "深圳市电子器件厂", "Guangzhou Import & Export"};
    const QByteArray products[] = {"电子元器件、通讯设备", "textiles, garments", "机械设备及配件",
                                   "software"};
    for (int i = 0; i < rows; ++i) {
        // Stored in random order of address, as a list grows over years.
        const QByteArray email = "user" + QByteArray::number(random.generate(), 36) + "." +
                                 QByteArray::number(i) + "@mail" +
                                 QByteArray::number(random.bounded(500)) + ".example.com";
        const QByteArray& company = companies[random.bounded(4)];
        const QByteArray& product = products[random.bounded(4)];
        sqlite3_bind_text(insert, 1, email.constData(), int(email.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, company.constData(), int(company.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, product.constData(), int(product.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return committed;
}

} // namespace tarvolin::bench
