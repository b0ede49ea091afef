// SPDX-License-Identifier: MIT
#pragma once

#include "meterresult.h"

#include <atomic>
#include <functional>

class RtuConnection;

// What a worker does after the serial number in each pass. Runs on the worker thread with
// the connection open. It handles its own failures: nothing may escape run().
// The worker closes the connection when run() returns, so that the port is free during any
// pause and a later start waiting for it hears of it at once.
class ToolSequence
{
public:
    enum class Next {
        AnotherPass,          // the next pass begins at once
        PauseThenAnotherPass, // the next pass begins after pauseAfterPassMs()
        EndRun,
    };
    using Emit = std::function<void(const MeterResult &)>;

    virtual ~ToolSequence() = default;
    virtual Next run(RtuConnection &connection, int unitId, const Emit &send,
                     std::atomic<bool> &running) = 0;

    // The longest one run() keeps the port at this baud rate (RtuConnection::longestReadMs for
    // each of its requests).
    virtual int longestRunMs(int /*baud*/) const { return 0; }
    virtual int pauseAfterPassMs() const { return 0; }
};
