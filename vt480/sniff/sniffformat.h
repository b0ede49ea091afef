// SPDX-License-Identifier: MIT
#pragma once

#include "matcher.h"

#include <QString>

namespace vt480::sniff {

// One observation as one line of text, and as one JSON object (without the line's end).
//   12034 request id 1 fn 04 addr 0x0010 count 2
//   16820 reply   id 1 fn 04 addr 0x0010 count 2 turnaround 4120 us voltage_v=230.1 V
QString textLine(const Observation &o);
QString jsonLine(const Observation &o);

} // namespace vt480::sniff
