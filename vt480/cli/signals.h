// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <csignal>

namespace vt480 {

class StopFlag;

// SIGINT and SIGTERM request a stop of `flag` instead of ending the process, until the guard
// is destroyed; then each gets its previous action back. A signal ignored when the guard is
// made (nohup, a background job of a shell) stays ignored.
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
    struct Previous
    {
        int signal;
        bool replaced = false;
        struct sigaction action = {};
    };
    std::array<Previous, 2> m_previous{{{SIGINT}, {SIGTERM}}};
};

// For main(), once a command has returned `status` and its clean-up is done: when SIGINT or
// SIGTERM stopped it (through a SignalGuard), the process ends by that signal, with its output
// flushed, so that a calling shell sees it killed by the signal (and a loop around it stops).
// Returns `status` when no signal stopped it, 128 + the signal if the signal does not end it.
int exitStatus(int status);

} // namespace vt480
