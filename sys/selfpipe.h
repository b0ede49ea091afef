// SPDX-License-Identifier: MIT
#pragma once

#include "uniquefd.h"

#include <QString>

namespace vt480::sys {

// A pipe that one thread (or a signal handler) writes to, to wake another from poll(): the
// read end goes into the sleeper's poll set. Both ends are non-blocking and close on exec.
class SelfPipe
{
public:
    SelfPipe();

    // Empty when the pipe is ready; otherwise the system's reason it could not be made. A pipe
    // that failed wakes nobody: its owner reports this instead of using it.
    const QString &setupError() const { return m_setupError; }

    // The end to poll for POLLIN.
    int readFd() const { return m_read.get(); }
    // async-signal-safe, and keeps errno: a full pipe means the sleeper is woken already.
    void wake() const noexcept;
    // Empties the pipe, so that the next poll() sleeps again.
    void drain() const noexcept;
    // Waits up to `ms` (-1: without end) for a wake; true when woken. Leaves the wake in the
    // pipe, so that every later wait ends at once too: for a stop that stays requested.
    bool wait(int ms) const;

private:
    UniqueFd m_read;
    UniqueFd m_write;
    QString m_setupError;
};

} // namespace vt480::sys
