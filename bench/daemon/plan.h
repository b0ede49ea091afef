// SPDX-License-Identifier: MIT
#pragma once

#include "faults.h"

#include <QString>

#include <vector>

namespace soak {

// One fault of the run: after `quietS` seconds of quiet (counted from the recovery from the
// fault before), it lasts `seconds`.
struct PlannedFault
{
    FaultKind kind = FaultKind::DonglePulled;
    int seconds = 0;
    int quietS = 0;
};

// Faults of every kind in turns, each turn in an order drawn from the seed, with durations and
// quiet times drawn from it too, as many as fit into `soakS` seconds (each given `recoveryS`
// to recover, and the run `tailS` of quiet at its end). The same seed makes the same plan.
std::vector<PlannedFault> makePlan(quint32 seed, int soakS, int recoveryS, int tailS);

QString describe(const PlannedFault &f);

} // namespace soak
