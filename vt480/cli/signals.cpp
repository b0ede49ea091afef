// SPDX-License-Identifier: MIT
#include "signals.h"

#include "stopflag.h"

#include <atomic>
#include <cstdio>

namespace vt480 {

namespace {

// The signal that stopped the latest guarded command; 0 when none did.
std::atomic<int> stoppedBy{0};
std::atomic<StopFlag *> signalTarget{nullptr};
static_assert(std::atomic<StopFlag *>::is_always_lock_free, "used from a signal handler");

void onStopSignal(int signal)
{
    if (StopFlag *flag = signalTarget.load())
        flag->request(signal);
}

} // namespace

SignalGuard::SignalGuard(StopFlag &flag) : m_flag(flag)
{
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
}

SignalGuard::~SignalGuard()
{
    for (const Previous &p : m_previous) {
        // Putting back what sigaction() gave us cannot fail.
        if (p.replaced)
            sigaction(p.signal, &p.action, nullptr);
    }
    signalTarget.store(nullptr);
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
