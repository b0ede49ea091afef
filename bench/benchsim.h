// SPDX-License-Identifier: MIT
#pragma once

#include "meter.h"

// The simulated meter every benchmark measures against: fixed values, unit 1 unless told.
// Null, with the reason on stderr, when it cannot start.
inline std::unique_ptr<SimMeter> startSim(int baud = 9600, bool paced = false, int unitId = 1)
{
    return startMeter(quietMeter({unitId}, baud, paced));
}
