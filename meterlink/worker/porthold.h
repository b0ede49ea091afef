// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

// A worker's hold on its serial port, shared with whatever a window starts after it. The port
// opens for one holder at a time, so a start on the port of the window's own earlier worker
// waits here for that worker to let go instead of failing.
//
// Shared through std::shared_ptr: a waiter keeps the hold alive even when the worker that
// owned it has ended and been released.
class PortHold
{
public:
    using Clock = std::chrono::steady_clock;

    // Added to the holder's own bound: thread scheduling on a busy machine.
    static constexpr std::chrono::milliseconds margin{500};

    // The holder has `port`, or is about to try it, and lets go within `bound`. Taking it
    // again moves the time limit on.
    void take(const QString &port, std::chrono::milliseconds bound);
    void letGo();
    // True while `port` is held here.
    bool holds(const QString &port) const;

    // Returns once `port` is not held here, or once the holder's time limit (its bound plus
    // the margin) has passed.
    void waitForRelease(const QString &port) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_released;
    bool m_held = false;
    QString m_port;
    Clock::time_point m_releaseBy;
};
