// SPDX-License-Identifier: MIT
#include "stopflag.h"

#include <QDeadlineTimer>

namespace vt480 {

// Turns a stop request into stored atomics and a pipe write, so that waitFor() can sleep on the
// pipe and still notice a request made before it began.
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

QString StopFlag::setupError() const
{
    if (m_pipe.setupError().isEmpty())
        return {};
    return QStringLiteral("cannot set up the pipe that wakes a wait for a signal: %1")
        .arg(m_pipe.setupError());
}

void StopFlag::request(int signal) noexcept
{
    if (signal != 0) {
        int none = 0;
        // Succeeds only while 0 is stored: 2 followed by 15 leaves 2.
        m_signal.compare_exchange_strong(none, signal);
    }
    // Set before the wake, so that a woken waiter finds it true.
    m_flag.store(true);
    m_pipe.wake();
}

bool StopFlag::waitFor(int ms) const
{
    QDeadlineTimer deadline(qMax(0, ms));
    while (!requested()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        // The pipe stays readable once written: no busy loop after a request.
        m_pipe.wait(int(left));
    }
    return true;
}

} // namespace vt480
