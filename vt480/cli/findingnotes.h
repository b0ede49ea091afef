// SPDX-License-Identifier: MIT
#pragma once

#include "diagnosis.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vt480::cli {

// What serve says on stderr of a line's findings: each once when it appears and once when it
// clears, and once that the port keeps no error counters. Fed the line's findings after each
// pass; a finding is the same while its rule and ids are.
class FindingNotes
{
public:
    // The lines to say now, in the findings' order, those that cleared first:
    //   "finding: id 4 never answers while 1 and 2 do (0 of 9 requests answered since
    //    12:03:10); check its id, ..."
    //   "cleared: id 4 never answers while 1 and 2 do"
    //   "port keeps no UART error counters (a pseudo-terminal, a network line or a driver
    //    without them)"
    // `errors`: the port's counters as read at the end of a pass; null when none were read.
    QStringList update(const std::vector<Finding> &findings, const PortErrors *errors);

private:
    std::vector<Finding> m_said;
    bool m_saidNoCounters = false;
};

} // namespace vt480::cli
