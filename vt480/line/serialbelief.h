// SPDX-License-Identifier: MIT
#pragma once

#include "link.h"

#include <QtGlobal>

#include <map>
#include <optional>

namespace vt480 {

// Which serial number each meter of a line is believed to have, pass after pass. A serial
// number read once is no proof: a reply shifted onto the wrong request, or one the line
// garbled into a valid frame, gives a number the meter never had, and every output would then
// show a new meter. So a serial number that differs from the meter's is taken only when two
// passes in a row agree on it; the pass in between fails. The first one a meter gives (none is
// known yet) is taken at once: there is nothing to hold it against.
class SerialBelief
{
public:
    // The serial number that a pass over `unitId` read: empty when it is believed (the pass
    // may stand), else why the pass fails.
    Failure check(int unitId, qint32 serial);
    // A pass over `unitId` failed before its serial number was judged: a changed serial
    // number seen before it waits for two passes in a row again.
    void passFailed(int unitId);
    // The serial number believed of `unitId`; none before its first good pass.
    std::optional<qint32> believed(int unitId) const;

private:
    struct Meter
    {
        qint32 serial = 0; // believed
        std::optional<qint32> changedTo; // read by the pass before, awaiting its second
    };
    std::map<int, Meter> m_meters; // those that gave a serial number
};

} // namespace vt480
