// SPDX-License-Identifier: MIT
#pragma once

#include "meter.h"

// The simulated meter every benchmark measures against: fixed values, unit 1 unless told, and
// strict: it ignores a request that starts within 3.5 characters of the last frame, as a strict
// meter does, so that a master that does not keep the silence shows up as failed requests.
// Null, with the reason on stderr, when it cannot start.
inline std::unique_ptr<SimMeter> startSim(int baud = 9600, bool paced = false, int unitId = 1)
{
    SimMeter::Options options = quietMeter({unitId}, baud, paced);
    options.strict = true;
    return startMeter(options);
}
