#pragma once

// Ends a benchmarked program at its first painted frame: the watched window's first paint
// event is followed, once the event loop has finished that round (painting and flushing),
// by a line "painted <CLOCK_MONOTONIC nanoseconds>" on stdout and the end of the event loop.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <ctime>

class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QObject *watched) : QObject(watched) { watched->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Paint && watched == parent()) {
            m_seen = true;
            QTimer::singleShot(0, [] {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::printf("painted %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};
