// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <array>
#include <atomic>

#ifndef _WIN32
#include <csignal>
#endif

namespace vt480 {

// A stop request that a signal handler may make, and that ends a wait at once. Waits use a
// pipe that the request writes to, so a pause between passes is cut short without polling.
class StopFlag
{
public:
    StopFlag();
    ~StopFlag();
    StopFlag(const StopFlag &) = delete;
    StopFlag &operator=(const StopFlag &) = delete;

    // Empty when the flag is ready; otherwise why its pipe could not be set up. Such a flag
    // could not cut a wait short: a command fails with this text instead of using it.
    QString setupError() const { return m_setupError; }

    // async-signal-safe; `signal` is the signal that asked for the stop, 0 for none.
    void request(int signal = 0) noexcept;
    bool requested() const noexcept { return m_flag.load(); }
    // The signal behind the first request that named one; 0 when none did.
    int stopSignal() const noexcept { return m_signal.load(); }
    // Waits up to `ms` milliseconds; true when a stop was requested (before or during).
    bool waitFor(int ms) const;

    // SIGINT and SIGTERM request a stop of `flag` instead of ending the process, until the
    // guard is destroyed; then each gets its previous action back. A signal ignored when the
    // guard is made (nohup, a background job of a shell) stays ignored. POSIX only; elsewhere
    // the signals keep their defaults.
    class SignalGuard
    {
    public:
        explicit SignalGuard(StopFlag &flag);
        // Also notes the signal that stopped the flag, for exitStatus().
        ~SignalGuard();
        SignalGuard(const SignalGuard &) = delete;
        SignalGuard &operator=(const SignalGuard &) = delete;

    private:
        StopFlag &m_flag;
#ifndef _WIN32
        struct Previous
        {
            int signal;
            bool replaced = false;
            struct sigaction action = {};
        };
        std::array<Previous, 2> m_previous{{{SIGINT}, {SIGTERM}}};
#endif
    };

private:
    std::atomic<bool> m_flag{false};
    std::atomic<int> m_signal{0};
    int m_pipe[2] = {-1, -1};
    QString m_setupError;
};

// For main(), once a command has returned `status` and its clean-up is done: when SIGINT or
// SIGTERM stopped it (through a SignalGuard), the process ends by that signal, with its output
// flushed, so that a calling shell sees it killed by the signal (and a loop around it stops).
// Returns `status` when no signal stopped it, 128 + the signal if the signal does not end it.
int exitStatus(int status);

} // namespace vt480
