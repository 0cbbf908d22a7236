#include "app/background_job.h"

#include <QThread>

namespace tarvolin {

bool JobControl::report(int stage, qint64 done, qint64 total)
{
    m_stage = stage;
    m_done = done;
    m_total = total;
    return !m_cancel.load();
}

BackgroundJob::BackgroundJob(QObject* parent)
    : QObject(parent)
{
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &BackgroundJob::progressed);
}

BackgroundJob::~BackgroundJob()
{
    cancelAndWait();
}

bool BackgroundJob::start(Work work)
{
    if (m_thread)
        return false;
    m_control.m_cancel = false;
    m_control.m_stage = 0;
    m_control.m_done = 0;
    m_control.m_total = 0;
    m_thread = QThread::create([this, work = std::move(work)] { work(m_control); });
    // The thread's finished() arrives queued: one of a job that was already
    // waited for (cancelAndWait) is not the end of the job run since.
    const quint64 run = ++m_runs;
    connect(m_thread, &QThread::finished, this, [this, run] {
        if (run == m_runs && m_thread)
            workReturned();
    });
    m_progressTimer.start();
    m_thread->start();
    return true;
}

void BackgroundJob::cancel()
{
    if (m_thread)
        m_control.m_cancel = true;
}

void BackgroundJob::cancelAndWait()
{
    if (!m_thread)
        return;
    m_control.m_cancel = true;
    m_progressTimer.stop();
    m_thread->disconnect(this);
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void BackgroundJob::waitForFinished()
{
    if (!m_thread)
        return;
    // The thread's queued finished() that follows finds the job ended and
    // does nothing.
    workReturned();
}

JobProgress BackgroundJob::progress() const
{
    return {m_control.m_stage.load(), m_control.m_done.load(), m_control.m_total.load()};
}

void BackgroundJob::workReturned()
{
    m_progressTimer.stop();
    // finished is sent just before the thread ends; the wait is short.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    emit finished();
}

} // namespace tarvolin
