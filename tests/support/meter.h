// SPDX-License-Identifier: MIT
#pragma once

#include "simmeter.h"

#include <QMetaType>
#include <QVector>

#include <memory>

// Faults as a column of a data-driven test.
Q_DECLARE_METATYPE(SimMeter::Faults)

// Fixed values: the simulated meter most tests and benchmarks want. Unit 1 unless told; with
// several ids, the further meters share the line. Unpaced unless told.
SimMeter::Options quietMeter(const QVector<int> &unitIds = {1}, int baud = 9600,
                             bool paced = false);

// A started simulated meter; null, with the reason as a warning, when it does not start.
std::unique_ptr<SimMeter> startMeter(const SimMeter::Options &options = quietMeter());
