// SPDX-License-Identifier: MIT
#include "stopflag.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace vt480 {

namespace {
// The signal that stopped the latest guarded command; 0 when none did.
std::atomic<int> stoppedBy{0};
#ifndef _WIN32
std::atomic<StopFlag *> signalTarget{nullptr};
static_assert(std::atomic<StopFlag *>::is_always_lock_free, "used from a signal handler");

void onStopSignal(int signal)
{
    if (StopFlag *flag = signalTarget.load())
        flag->request(signal);
}
#endif
} // namespace

StopFlag::StopFlag()
{
    static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");
    static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
#ifndef _WIN32
    bool ok = pipe(m_pipe) == 0;
    for (int fd : m_pipe) {
        ok = ok && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
             fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    }
    if (!ok)
        m_setupError = QStringLiteral("cannot set up the pipe that wakes a wait for a signal: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)));
#endif
}

StopFlag::~StopFlag()
{
#ifndef _WIN32
    for (int fd : m_pipe) {
        if (fd >= 0)
            close(fd);
    }
#endif
}

void StopFlag::request(int signal) noexcept
{
    if (signal != 0) {
        int none = 0;
        m_signal.compare_exchange_strong(none, signal);
    }
    m_flag.store(true);
#ifndef _WIN32
    if (m_pipe[1] >= 0) {
        const char wake = 's';
        const int saved = errno;
        [[maybe_unused]] const ssize_t n = write(m_pipe[1], &wake, 1); // full pipe: already woken
        errno = saved;
    }
#endif
}

bool StopFlag::waitFor(int ms) const
{
    QDeadlineTimer deadline(qMax(0, ms));
    while (!requested()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
#ifndef _WIN32
        pollfd p{m_pipe[0], POLLIN, 0};
        poll(&p, 1, int(left)); // the pipe stays readable once written: no busy loop after it
#else
        QThread::msleep(quint64(qMin<qint64>(left, 50)));
#endif
    }
    return true;
}

StopFlag::SignalGuard::SignalGuard(StopFlag &flag) : m_flag(flag)
{
#ifndef _WIN32
    signalTarget.store(&flag);
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    // Restarted calls: a write to the port that a signal interrupts must not look like a
    // failed port. The library's own wait for a reply starts over by itself.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (Previous &p : m_previous) {
        // Whoever started us ignores it on purpose; the check and the change are one step
        // apart, but a signal in between meets the action that was there before.
        if (sigaction(p.signal, nullptr, &p.action) == 0 && p.action.sa_handler != SIG_IGN)
            p.replaced = sigaction(p.signal, &sa, nullptr) == 0;
    }
#endif
}

StopFlag::SignalGuard::~SignalGuard()
{
#ifndef _WIN32
    for (const Previous &p : m_previous) {
        if (p.replaced)
            sigaction(p.signal, &p.action, nullptr);
    }
    signalTarget.store(nullptr);
#endif
    if (const int signal = m_flag.stopSignal())
        stoppedBy.store(signal);
}

int exitStatus(int status)
{
    const int signal = stoppedBy.load();
    if (signal == 0)
        return status;
    std::fflush(stdout);
    std::fflush(stderr);
    std::raise(signal);
    return 128 + signal;
}

} // namespace vt480
