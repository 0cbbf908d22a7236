#pragma once

#include "app/result.h"

#include <QByteArrayView>
#include <QIODevice>
#include <QSaveFile>
#include <QString>

namespace tarvolin {

// Writes a file so that it is either replaced whole or left exactly as it was.
//
// The bytes go to a temporary file beside the target (QSaveFile), without a
// buffer of Qt's own, so that every write error is seen at the write that
// meets it; a buffer flushed only when the file is closed would lose the
// error, and QSaveFile would then put an empty or cut file in place of the
// old one. commit() forces the bytes to the disk, compares the size of the
// temporary file with the bytes written and only then renames it over the
// target. Every save of a file that a user would miss goes through here.
//
// It is a device of its own, so that writers that stream (a zip, an XML
// writer) can write into it and seek in it; reading is not offered.
class CheckedSaveFile : public QIODevice {
public:
    enum class Failure {
        None,
        DiskFull,   // no space left (or the user's quota is used up)
        Write,      // any other failure to create, write or sync the file
        Incomplete, // the file on disk is not as long as what was written
        Replace,    // the new file could not be put in the old one's place
    };

    explicit CheckedSaveFile(const QString& path);
    // A save that was never committed is cancelled: the target is untouched.
    ~CheckedSaveFile() override;

    CheckedSaveFile(const CheckedSaveFile&) = delete;
    CheckedSaveFile& operator=(const CheckedSaveFile&) = delete;

    // Creates the temporary file. Only writing is supported.
    bool open(OpenMode mode = WriteOnly) override;
    // Ends the device without saving or cancelling: commit() may still follow.
    void close() override;
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    qint64 size() const override;

    // Writes every byte or fails; true when all of them were written.
    bool writeAll(QByteArrayView bytes);

    // Syncs the bytes to the disk, checks that all of them are there, and
    // replaces the target. False, with failure() and errorText() set, when any
    // of it failed or any earlier write did; the target is then as it was and
    // the temporary file is gone.
    bool commit();
    // Drops the temporary file; the target stays as it was.
    void cancelWriting();

    QString targetPath() const { return m_path; }
    Failure failure() const { return m_failure; }
    // A Chinese description of the failure, without the path (the caller's
    // message names the file): for a full disk "磁盘已满，……".
    QString errorText() const;

    // Saves bytes as the whole file: open, write, commit. A failure carries
    // errorText().
    static Result<> save(const QString& path, QByteArrayView bytes);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void fail(Failure failure, int systemError, const QString& detail);
    void failFromFile(int systemError, bool writing);

    QString m_path;
    QSaveFile m_file;
    bool m_targetExisted = false;
    bool m_finished = false; // committed or cancelled
    qint64 m_end = 0;        // the end of the bytes written so far
    Failure m_failure = Failure::None;
    QString m_detail;
};

// The texts of a failed save.
namespace savetext {
inline const QString kDiskFull = QStringLiteral("磁盘已满，文件没有保存。");
inline const QString kUnchanged = QStringLiteral("原有的文件没有改动。");
} // namespace savetext

} // namespace tarvolin
