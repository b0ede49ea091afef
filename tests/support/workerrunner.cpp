// SPDX-License-Identifier: MIT
#include "workerrunner.h"

#include "settle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

namespace {

// The worker's results re-sent on this thread, where a QSignalSpy may read them: the spy
// records on the thread that emits, and the worker's thread is not this one.
class ResultRelay : public QObject
{
    Q_OBJECT

signals:
    void result(int i, const QString &name, const QString &data);
};

} // namespace

WorkerRun runWorker(std::unique_ptr<ToolSequence> sequence, result::PortFailure portFailure,
                    const WorkerSetup &setup)
{
    qRegisterMetaType<MeterResult>();
    WorkerRun run;
    QElapsedTimer clock;
    QThread2 worker(std::move(sequence), portFailure);
    if (setup.onWorkerThread) {
        QObject::connect(
            &worker, &QThread2::sig4, &worker,
            [&](int i, const QString &name, const QString &data) {
                setup.onWorkerThread(worker, {i, name, data});
            },
            Qt::DirectConnection);
    }
    // Delivered queued on this thread, as the window receives them.
    ResultRelay relay;
    QObject::connect(&worker, &QThread2::sig4, &relay, &ResultRelay::result, Qt::QueuedConnection);
    QSignalSpy spy(&relay, &ResultRelay::result);
    QObject::connect(&relay, &ResultRelay::result, &relay, [&] { run.atMs.append(clock.elapsed()); });
    worker.on_source(true, setup.port, QStringLiteral("9600"), QString(), setup.unit);
    if (setup.beforeStart)
        setup.beforeStart(worker);
    clock.start();
    worker.start();
    waitFinished(worker, setup.boundMs);
    run.ended = worker.wait(setup.boundMs);
    QCoreApplication::processEvents(); // the last queued results
    QCoreApplication::sendPostedEvents();
    run.runningAfter = worker.running;
    for (const QList<QVariant> &args : spy)
        run.results.append({args.at(0).toInt(), args.at(1).toString(), args.at(2).toString()});
    return run;
}

#include "workerrunner.moc"
