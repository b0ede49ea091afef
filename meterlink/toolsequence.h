#pragma once

#include "meterresult.h"

#include <atomic>
#include <functional>

class RtuConnection;

// What a worker does after the serial number in each pass. Runs on the worker thread with
// the connection open. It handles its own failures: nothing may escape run().
class ToolSequence
{
public:
    enum class Next { AnotherPass, EndRun };
    using Emit = std::function<void(const MeterResult &)>;

    virtual ~ToolSequence() = default;
    virtual Next run(RtuConnection &connection, int unitId, const Emit &send,
                     std::atomic<bool> &running) = 0;
};
