#pragma once

#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

// Waits up to timeoutMs for a started thread to end while this thread's events keep flowing,
// so that queued results arrive as they would in the window. QSignalSpy cannot do this
// safely: finished() is emitted on the ending thread itself, where the spy's list and wait
// flag are touched without a lock. Here the signal only posts an event to this thread.
inline void waitFinished(QThread &thread, int timeoutMs)
{
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!thread.isFinished())
        loop.exec();
}
