#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace tarvolin::test {

// A small file system of its own (a tmpfs) at a folder, for tests of a full
// disk. Mounting it needs root, as CI has; a test skips where it is refused:
//
//     SmallDisk disk(dir.filePath("disk"), 256);
//     if (!disk.isMounted())
//         QSKIP("a small tmpfs cannot be mounted here (needs root)");
class SmallDisk {
public:
    SmallDisk(const QString& mountPoint, int kilobytes)
        : m_path(mountPoint)
    {
        if (!QDir().mkpath(m_path))
            return;
        m_mounted = run(QStringLiteral("mount"),
                        {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                         QStringLiteral("size=%1k,mode=1777").arg(kilobytes),
                         QStringLiteral("tmpfs"), m_path});
    }
    ~SmallDisk()
    {
        if (m_mounted)
            run(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return m_mounted; }
    QString path() const { return m_path; }
    QString filePath(const QString& name) const { return QDir(m_path).filePath(name); }

    // Takes the free space with one file, leaving about `leaveFree` bytes (in
    // whole pages) for what comes next. False when it could not be done.
    bool fill(qint64 leaveFree = 0) const
    {
        QFile filler(filePath(QStringLiteral("filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray page(4096, '\0');
        while (filler.write(page) == page.size()) {
        }
        filler.close();
        if (leaveFree > 0)
            return filler.resize(qMax<qint64>(0, filler.size() - leaveFree));
        return true;
    }

    // The names in the folder other than the filler: what a failed save must
    // not leave behind.
    QStringList entries() const
    {
        QStringList names = QDir(m_path).entryList(QDir::Files | QDir::Dirs | QDir::Hidden |
                                                   QDir::NoDotAndDotDot | QDir::System);
        names.removeAll(QStringLiteral("filler"));
        return names;
    }

private:
    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QString m_path;
    bool m_mounted = false;
};

#ifdef Q_OS_UNIX
// A limit on the size of any file this process writes (RLIMIT_FSIZE): a write
// past it fails with "File too large", for root as for anyone. It lasts as
// long as the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_previous) == 0;
        // The signal that such a write raises would end the process.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool isActive() const { return m_ok; }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_ok = false;
};
#endif

} // namespace tarvolin::test
