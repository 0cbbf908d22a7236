#include "app/checked_save_file.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvolin {

namespace {

bool isDiskFullError(int systemError)
{
#ifdef EDQUOT
    if (systemError == EDQUOT)
        return true;
#endif
    return systemError == ENOSPC;
}

// Forces the file's bytes to the disk. A file system that cannot sync (a
// pipe, some network or virtual file systems) is no failure; any other error
// is, since the bytes may then never reach the disk.
bool syncToDisk(int handle, int* systemError)
{
#ifdef Q_OS_WIN
    // Only a full disk counts here; the handle may not support a commit.
    if (_commit(handle) == 0 || errno != ENOSPC)
        return true;
    *systemError = errno;
    return false;
#else
    int result = 0;
    do {
        result = ::fsync(handle);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    const int error = errno;
    if (error == EINVAL || error == EROFS || error == ENOTSUP || error == EOPNOTSUPP)
        return true;
    *systemError = error;
    return false;
#endif
}

// The size of the open file as the file system has it.
qint64 sizeOnDisk(QFileDevice& file)
{
#ifdef Q_OS_WIN
    return file.size();
#else
    struct stat status {};
    if (::fstat(file.handle(), &status) != 0)
        return -1;
    return qint64(status.st_size);
#endif
}

// The common reasons in the program's own language; the system's text for
// the rest.
QString knownErrorText(int systemError)
{
    switch (systemError) {
    case ENOENT:
        return QStringLiteral("文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有一部分不是文件夹");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有写入这个位置的权限");
    case EROFS:
        return QStringLiteral("文件系统是只读的");
    case ENAMETOOLONG:
        return QStringLiteral("文件名太长");
    case EFBIG:
        return QStringLiteral("文件超过了允许的大小");
    case EIO:
        return QStringLiteral("磁盘读写错误");
    default:
        return {};
    }
}

QString systemErrorText(int systemError)
{
    const QString known = knownErrorText(systemError);
    return known.isEmpty() ? QString::fromLocal8Bit(std::strerror(systemError)) : known;
}

} // namespace

CheckedSaveFile::CheckedSaveFile(const QString& path)
    : m_path(path)
    , m_file(path)
{
}

CheckedSaveFile::~CheckedSaveFile()
{
    cancelWriting();
}

bool CheckedSaveFile::open(OpenMode mode)
{
    if (isOpen() || m_file.isOpen() || (mode & ReadOnly) || !(mode & WriteOnly)) {
        fail(Failure::Write, 0, QStringLiteral("文件只能打开一次，且只能写入"));
        return false;
    }
    const QFileInfo target(m_path);
    m_targetExisted = target.exists();
    m_finished = false;
    m_failure = Failure::None;
    m_detail.clear();
    m_end = 0;
    // Only a plain file is replaced: a new file renamed over a folder fails,
    // and over a device or a pipe (/dev/null, a FIFO) it would put a plain
    // file in the place of the device for every program.
    if (m_targetExisted && !target.isFile()) {
        fail(Failure::Write, 0,
             target.isDir() ? QStringLiteral("这是一个文件夹，不是文件")
                            : QStringLiteral("这不是普通文件（例如设备或管道），不能替换"));
        m_finished = true;
        return false;
    }
    errno = 0;
    if (!m_file.open(WriteOnly | Unbuffered)) {
        failFromFile(errno, false);
        m_finished = true;
        return false;
    }
    return QIODevice::open(WriteOnly | Unbuffered);
}

void CheckedSaveFile::close()
{
    // QSaveFile must not be closed: only commit() or cancelWriting() end it.
    QIODevice::close();
}

bool CheckedSaveFile::seek(qint64 pos)
{
    if (!m_file.isOpen() || !m_file.seek(pos))
        return false;
    return QIODevice::seek(pos);
}

qint64 CheckedSaveFile::size() const
{
    return m_file.isOpen() ? m_file.size() : 0;
}

bool CheckedSaveFile::writeAll(QByteArrayView bytes)
{
    return write(bytes.data(), bytes.size()) == bytes.size();
}

qint64 CheckedSaveFile::readData(char*, qint64)
{
    return -1;
}

qint64 CheckedSaveFile::writeData(const char* data, qint64 size)
{
    if (m_failure != Failure::None || !m_file.isOpen())
        return -1;
    const qint64 start = pos();
    qint64 done = 0;
    while (done < size) {
        errno = 0;
        const qint64 written = m_file.write(data + done, size - done);
        if (written <= 0) {
            // A write that takes nothing without an error is a failure too:
            // retrying it would never end.
            failFromFile(errno, true);
            return -1;
        }
        done += written;
    }
    m_end = std::max(m_end, start + size);
    return size;
}

bool CheckedSaveFile::commit()
{
    if (m_finished || !m_file.isOpen()) {
        if (m_failure == Failure::None)
            fail(Failure::Write, 0, QStringLiteral("文件没有打开"));
        return false;
    }
    QIODevice::close();
    if (m_failure != Failure::None) {
        cancelWriting();
        return false;
    }
    int systemError = 0;
    errno = 0;
    if (!m_file.flush()) {
        failFromFile(errno, true);
    } else if (!syncToDisk(m_file.handle(), &systemError)) {
        fail(isDiskFullError(systemError) ? Failure::DiskFull : Failure::Write, systemError,
             systemErrorText(systemError));
    } else if (const qint64 onDisk = sizeOnDisk(m_file); onDisk != m_end) {
        fail(Failure::Incomplete, 0,
             QStringLiteral("磁盘上只有 %1 字节，应为 %2 字节").arg(onDisk).arg(m_end));
    }
    if (m_failure != Failure::None) {
        cancelWriting();
        return false;
    }
    m_finished = true;
    if (!m_file.commit()) {
        const QString why = m_file.errorString();
        fail(Failure::Replace, 0, why);
        return false;
    }
    return true;
}

void CheckedSaveFile::cancelWriting()
{
    QIODevice::close();
    if (m_finished)
        return;
    m_finished = true;
    if (m_file.isOpen()) {
        // A cancelled QSaveFile removes its temporary file when it commits.
        m_file.cancelWriting();
        (void)m_file.commit();
    }
}

QString CheckedSaveFile::errorText() const
{
    const QString unchanged = m_targetExisted ? savetext::kUnchanged : QString();
    switch (m_failure) {
    case Failure::None:
        return {};
    case Failure::DiskFull:
        return savetext::kDiskFull + unchanged;
    case Failure::Write:
        return QStringLiteral("写入失败：%1。").arg(m_detail) + unchanged;
    case Failure::Incomplete:
        return QStringLiteral("写入不完整：%1。").arg(m_detail) + unchanged;
    case Failure::Replace:
        return QStringLiteral("无法用新文件替换原有的文件：%1。").arg(m_detail) + unchanged;
    }
    return {};
}

Result<> CheckedSaveFile::save(const QString& path, QByteArrayView bytes)
{
    CheckedSaveFile file(path);
    if (file.open() && file.writeAll(bytes) && file.commit())
        return {};
    return tarvolin::failure(file.errorText());
}

void CheckedSaveFile::fail(Failure failure, int systemError, const QString& detail)
{
    if (m_failure != Failure::None)
        return; // the first failure is the one to report
    m_failure = isDiskFullError(systemError) ? Failure::DiskFull : failure;
    m_detail = detail;
    if (m_detail.isEmpty() || m_detail == u"Unknown error")
        m_detail = systemError != 0 ? systemErrorText(systemError) : QStringLiteral("原因不明");
    setErrorString(errorText());
}

void CheckedSaveFile::failFromFile(int systemError, bool writing)
{
    // Qt reports a full disk at a write as a resource error (at an open the
    // same error means too many open files); the system's own error number,
    // where it is still known, says the same.
    const bool diskFull =
        isDiskFullError(systemError) || (writing && m_file.error() == QFileDevice::ResourceError);
    // "No such file" for a folder that is there (a file system that makes no
    // files, as /proc) is no missing folder.
    const bool folderThere =
        systemError == ENOENT && QFileInfo(QFileInfo(m_path).absolutePath()).isDir();
    const QString known = folderThere ? QString() : knownErrorText(systemError);
    fail(diskFull ? Failure::DiskFull : Failure::Write, systemError,
         known.isEmpty() ? m_file.errorString() : known);
}

} // namespace tarvolin
