#include "app/background_job.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <semaphore>

using namespace tarvolin;

class TestBackgroundJob : public QObject {
    Q_OBJECT

private slots:
    void workRunsOnItsOwnThreadAndFinishesOnTheOwners();
    void progressIsToldWhileTheWorkRuns();
    void cancelStopsTheWorkAtItsNextReport();
    void secondStartWhileRunningIsRefused();
    void destroyingARunningJobCancelsAndWaits();
    void jobWaitedForIsNotToldAsFinishedLater();
    void waitingForTheWorkTellsItsEndOnce();
};

void TestBackgroundJob::workRunsOnItsOwnThreadAndFinishesOnTheOwners()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    QThread* workThread = nullptr;
    QThread* finishThread = nullptr;
    bool runningAtFinish = true;
    connect(&job, &BackgroundJob::finished, this, [&] {
        finishThread = QThread::currentThread();
        runningAtFinish = job.isRunning();
    });
    QVERIFY(job.start([&](JobControl&) { workThread = QThread::currentThread(); }));
    QVERIFY(job.isRunning());
    QVERIFY(finished.wait());
    QCOMPARE(finished.count(), 1);
    QVERIFY(workThread != nullptr);
    QVERIFY(workThread != QThread::currentThread());
    QCOMPARE(finishThread, QThread::currentThread());
    // The owner may start the next job from its finished handler.
    QVERIFY(!runningAtFinish);
    QVERIFY(job.start([](JobControl&) {}));
    QVERIFY(finished.wait());
    QCOMPARE(finished.count(), 2);
}

void TestBackgroundJob::progressIsToldWhileTheWorkRuns()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    std::binary_semaphore release(0);
    std::binary_semaphore reported(0);
    bool goOn = false;
    QVERIFY(job.start([&](JobControl& control) {
        goOn = control.report(2, 30, 120);
        reported.release();
        release.acquire();
    }));
    reported.acquire();
    QSignalSpy progressed(&job, &BackgroundJob::progressed);
    QVERIFY(progressed.wait());
    const JobProgress progress = job.progress();
    QCOMPARE(progress.stage, 2);
    QCOMPARE(progress.done, 30);
    QCOMPARE(progress.total, 120);
    QVERIFY(goOn);
    QVERIFY(!job.isCancelling());
    release.release();
    QVERIFY(finished.wait());
    // A new job starts from nothing.
    QVERIFY(job.start([&](JobControl&) { reported.release(); }));
    reported.acquire();
    QCOMPARE(job.progress().total, 0);
    QVERIFY(finished.wait());
}

void TestBackgroundJob::cancelStopsTheWorkAtItsNextReport()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    std::atomic<qint64> stoppedAt{-1};
    QVERIFY(job.start([&](JobControl& control) {
        for (qint64 done = 0;; ++done) {
            if (!control.report(done, 0)) {
                stoppedAt = done;
                return;
            }
            QThread::yieldCurrentThread();
        }
    }));
    job.cancel();
    QVERIFY(job.isCancelling());
    QVERIFY(finished.wait());
    QVERIFY(stoppedAt >= 0);
    QVERIFY(!job.isRunning());
    QVERIFY(!job.isCancelling());
    // The next job is not cancelled by the last one's cancel.
    bool cancelled = true;
    QVERIFY(job.start([&](JobControl& control) { cancelled = control.cancelled(); }));
    QVERIFY(finished.wait());
    QVERIFY(!cancelled);
}

void TestBackgroundJob::secondStartWhileRunningIsRefused()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    std::binary_semaphore release(0);
    std::atomic<int> runs{0};
    QVERIFY(job.start([&](JobControl&) {
        ++runs;
        release.acquire();
    }));
    QVERIFY(!job.start([&](JobControl&) { ++runs; }));
    release.release();
    QVERIFY(finished.wait());
    QCOMPARE(runs.load(), 1);
}

void TestBackgroundJob::destroyingARunningJobCancelsAndWaits()
{
    std::atomic<bool> returned{false};
    bool sawCancel = false;
    {
        BackgroundJob job;
        std::binary_semaphore started(0);
        QVERIFY(job.start([&](JobControl& control) {
            started.release();
            while (control.report(0, 0))
                QThread::yieldCurrentThread();
            sawCancel = control.cancelled();
            returned = true;
        }));
        started.acquire();
    }
    QVERIFY(returned);
    QVERIFY(sawCancel);
}

// A job that returned and was waited for before the owner's thread took
// its finished() must not be taken for the next job's end.
void TestBackgroundJob::jobWaitedForIsNotToldAsFinishedLater()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    std::binary_semaphore returned(0);
    QVERIFY(job.start([&](JobControl&) { returned.release(); }));
    returned.acquire();
    QThread::msleep(50); // the thread ends; its finished() waits in the event queue
    job.cancelAndWait();
    QVERIFY(!job.isRunning());
    std::binary_semaphore release(0);
    QVERIFY(job.start([&](JobControl&) { release.acquire(); }));
    QCoreApplication::processEvents();
    QVERIFY(job.isRunning());
    QCOMPARE(finished.count(), 0);
    release.release();
    QVERIFY(finished.wait());
    QCOMPARE(finished.count(), 1);
}

// An owner that cannot go on without what the work hands back waits for
// it: finished() comes before the wait returns, and not again when the
// thread's own end arrives later; a job started from that finished() is
// not ended by it either.
void TestBackgroundJob::waitingForTheWorkTellsItsEndOnce()
{
    BackgroundJob job;
    QSignalSpy finished(&job, &BackgroundJob::finished);
    job.waitForFinished(); // nothing runs: returns at once
    QCOMPARE(finished.count(), 0);

    std::atomic<int> handedBack{0};
    std::binary_semaphore release(0);
    bool restarted = false;
    connect(&job, &BackgroundJob::finished, this, [&] {
        if (!restarted) {
            restarted = true;
            QVERIFY(job.start([&](JobControl&) { release.acquire(); }));
        }
    });
    QVERIFY(job.start([&](JobControl&) {
        QThread::msleep(20);
        handedBack = 42;
    }));
    job.waitForFinished();
    QCOMPARE(handedBack.load(), 42);
    QCOMPARE(finished.count(), 1);
    QVERIFY(job.isRunning()); // the job started from finished()
    QCoreApplication::processEvents();
    QVERIFY(job.isRunning());
    QCOMPARE(finished.count(), 1);
    release.release();
    QVERIFY(finished.wait());
    QCOMPARE(finished.count(), 2);
}

QTEST_GUILESS_MAIN(TestBackgroundJob)
#include "test_background_job.moc"
