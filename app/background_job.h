#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>

class QThread;

namespace tarvolin {

// How far the work of a background job is, as the work last said: a stage
// in the work's own numbering, and what is done of the stage's total.
struct JobProgress {
    int stage = 0;
    qint64 done = 0;
    qint64 total = 0;
};

// What the work of a background job sees on its thread.
class JobControl {
public:
    // Records how far the work is; false once a cancel was asked for, after
    // which the work is to stop at once and undo what it began.
    bool report(int stage, qint64 done, qint64 total);
    bool report(qint64 done, qint64 total) { return report(0, done, total); }
    bool cancelled() const { return m_cancel.load(); }

private:
    friend class BackgroundJob;
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_stage{0};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
};

// Runs one piece of work at a time on a thread of its own, for a window
// that stays responsive meanwhile: the window asks for a cancel, is told the
// progress at intervals and is told once the work has returned, always on
// the thread that owns the job. Whatever the work hands back, it writes
// where the owner reads it after finished().
class BackgroundJob final : public QObject {
    Q_OBJECT
public:
    using Work = std::function<void(JobControl&)>;

    explicit BackgroundJob(QObject* parent = nullptr);
    // A job still running is cancelled and waited for, since its work
    // usually uses what its owner holds.
    ~BackgroundJob() override;

    // Starts the work; false, and nothing started, while a job runs.
    bool start(Work work);
    // Asks the running work to stop at its next report.
    void cancel();
    // Cancels the running work, if any, and waits until it has returned
    // (without finished() being sent).
    void cancelAndWait();
    // Waits until the running work, if any, has returned and sends
    // finished() before returning, for an owner that cannot go on without
    // what the work hands back.
    void waitForFinished();

    bool isRunning() const { return m_thread != nullptr; }
    bool isCancelling() const { return isRunning() && m_control.cancelled(); }
    JobProgress progress() const;

    static constexpr int kProgressIntervalMs = 100;

signals:
    // At intervals while the work runs.
    void progressed();
    // The work has returned (done, failed or cancelled: the work tells).
    void finished();

private:
    void workReturned();

    JobControl m_control;
    QThread* m_thread = nullptr;
    quint64 m_runs = 0;
    QTimer m_progressTimer;
};

} // namespace tarvolin
